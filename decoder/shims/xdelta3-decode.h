/* xdelta3's decoder as our build compiles it: the same code, with the per-window Adler-32 check
 * done by decoder/adler32.c, which sums 16 bytes a step where xdelta3's own sums one. Same
 * checksum, same verdicts. (Only xdelta3-decode.h's call is redirected; the encoder keeps its
 * own.) */
#include "adler32.h"

#define adler32 tarvelion_adler32
#include_next "xdelta3-decode.h"
#undef adler32
