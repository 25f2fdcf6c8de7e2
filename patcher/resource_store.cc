/*
 * Scans the embedded files for an exact path match.
 */
#include "resource_store.h"

namespace tarvelion {

std::string_view readResource(std::string_view path) {
  for (const EmbeddedFile& file : embeddedFiles()) {
    // The first match wins; no bytes are copied.
    if (file.path == path) return {file.begin, static_cast<size_t>(file.end - file.begin)};
  }
  return {};
}

}  // namespace tarvelion
