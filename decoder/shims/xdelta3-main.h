/* xdelta3's command-line program as our build compiles it: the same code, except for how a
 * decode reads a source that is a file of known size. The whole file is mapped read-only
 * (decoder/system_*.h) and the source blocks are read straight from the mapping instead of being
 * copied into xdelta3's 64 MiB block cache. The cache holds only 32 blocks of 2 MiB, so a patch
 * whose copies range over more of the source than that (one made with a larger -B, say) has to
 * re-read a 2 MiB block for every few bytes it copies from far away; with the mapping every
 * block stays at hand, and the bytes go to the target window in one copy from the page cache
 * instead of two. With the source at hand, the windows are then decoded on several threads
 * (decoder/window_decode.inc). Any other source (a pipe, an unmappable file) and every other
 * command take xdelta3's own path. Apart from that, the program takes no options from the
 * environment (below). */
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include "system_win32.h"
#else
#include "system_posix.h"
#endif

static void tvd_arm(xd3_stream *stream, xd3_source *source, xoff_t size);
static int tarvelion_decode_input(xd3_stream *stream);

static const uint8_t *tarvelion_source_map;
static xoff_t tarvelion_source_map_size;

/* The block of blkno as xdelta3's main_getblk_func gives it: full blocks, a short last one, and
 * no bytes past the end. */
static int tarvelion_getblk_mapped(xd3_stream *stream, xd3_source *source, xoff_t blkno) {
  xoff_t pos = blkno * source->blksize;
  xoff_t left = pos < tarvelion_source_map_size ? tarvelion_source_map_size - pos : 0;
  (void)stream;
  source->curblkno = blkno;
  source->curblk = tarvelion_source_map + (left > 0 ? pos : 0);
  source->onblk = (usize_t)(left < source->blksize ? left : source->blksize);
  return 0;
}

/* xd3_set_source_and_size, then, when decoding from a regular file of that size, reads through
 * the mapping from here on. A source that cannot be mapped stays on xdelta3's path. */
static int tarvelion_set_source(xd3_stream *stream, xd3_source *source, xoff_t size, int decoding) {
  const uint8_t *map;
  int ret = xd3_set_source_and_size(stream, source, size);

  if (ret != 0 || !decoding || (map = tarvelion_map_file((main_file *)source->ioh, size)) == NULL) {
    return ret;
  }
  tarvelion_source_map = map;
  tarvelion_source_map_size = size;
  stream->getblk = tarvelion_getblk_mapped;
  tvd_arm(stream, source, size);
  return 0;
}

/* xdelta3 takes further options from the XDELTA environment variable, put before those of its
 * command line. The patcher hands its environment on to the decoder, so a player's XDELTA=-c
 * would send the image to standard output and leave none behind, -n would skip the window
 * checksums that catch a wrong source image, and -f would let the decoder overwrite a file that
 * is already there. Our decoder takes its options from its command line only: its one look at
 * the environment for options finds no XDELTA. */
static char *tarvelion_getenv(const char *name) {
  return strcmp(name, "XDELTA") == 0 ? NULL : getenv(name);
}

/* Its one caller, main_set_source, has the command at hand as `cmd`. */
#define xd3_set_source_and_size(stream, source, size) \
  tarvelion_set_source(stream, source, size, cmd == CMD_DECODE)
/* main_input's decoding loop calls this in xd3_decode_input's place. */
#define xd3_decode_input tarvelion_decode_input
#define getenv tarvelion_getenv
#include_next "xdelta3-main.h"
#undef getenv
#undef xd3_decode_input
#undef xd3_set_source_and_size

/* The decode loop on the window pipeline: code of this unit, not a header. */
#include "window_decode.inc"
