/* The rule for the number of decoding threads (decoding_threads.h). */
#include "decoding_threads.h"

#include "window_pipeline.h"

enum { DEFAULT_DECODERS = 2 };

int tarvelion_decoding_threads(const char *setting) {
  if (setting != NULL && setting[0] >= '1' && setting[0] <= '0' + TVP_MAX_DECODERS &&
      setting[1] == 0) {
    return setting[0] - '0';
  }
  return tarvelion_processors() > 1 ? DEFAULT_DECODERS : 1;
}
