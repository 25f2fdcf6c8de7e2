/* The extended-length ("\\?\") form of a path, so that Windows' file calls take up to 32,767
 * UTF-16 units whatever the system's long-path policy. C, so that the decoder's wrapper
 * (decoder/xdelta3_wide.c) and the patcher's Windows half share it. */
#ifndef TARVELION_LONG_PATH_H
#define TARVELION_LONG_PATH_H

#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A malloc'ed copy of `path` made absolute by GetFullPathNameW (against the current
 * directory; "/" becomes "\", "." and ".." are resolved) and then given the "\\?\" prefix:
 * "\\?\C:\dir\name" for a drive, "\\?\UNC\server\share\name" for a network share. A path
 * already in "\\?\" form is copied unchanged, and so is a device ("\\.\NUL"), which the prefix
 * would not name. NULL, with the last error set, when the path cannot be resolved. */
wchar_t* tarvelion_long_path(const wchar_t* path);

#ifdef __cplusplus
}
#endif

#endif
