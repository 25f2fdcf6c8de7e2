/* xdelta3's decoder as the web edition compiles it: the same code, with the undoing of each
 * section's secondary compression handed to web/decode_entry.c (tvw_section_given), so that it
 * can be done in other workers, ahead of the decoder (web/section_worker.js).
 *
 * A secondary compressor carries its state from one window to the next within a section kind
 * (data, instructions, addresses), so for each kind one stream does all of it, the windows in
 * order: a sections worker's, which decodes nothing else (XD3_SKIP_EMIT). The decoder's own
 * stream reads the same bytes and takes each section as that stream made it plain, or fails
 * with that stream's code and words where it failed. Either way the work is xdelta3's own
 * xd3_decode_secondary on the same bytes in the same order, so the output and the verdicts are
 * xdelta3's.
 *
 * The per-window Adler-32 check is decoder/adler32.c's, as in the native decoder: the same
 * checksum, sixteen bytes a step. */
#include "adler32.h"
#include "section_hook.h"

static int tvw_decode_secondary(xd3_stream *stream, xd3_desect *sect, xd3_sec_stream **sec) {
  int kind = sect == &stream->data_sect   ? TVW_DATA
             : sect == &stream->inst_sect ? TVW_INST
                                          : TVW_ADDR;
  const uint8_t *bytes = NULL;
  size_t size = 0;
  const char *msg = NULL;
  int ret = tvw_section_given(kind, &bytes, &size, &msg);
  if (ret == TVW_DECODE_HERE) {
    ret = xd3_decode_secondary(stream, sect, sec);
    tvw_section_done(kind, ret, sect->buf, sect->size);
    return ret;
  }
  if (ret == TVW_LEAVE) return 0;
  if (ret != 0) {
    stream->msg = msg;
    return ret;
  }
  sect->buf = bytes;
  sect->buf_max = bytes + size;
  sect->size = (usize_t)size;
  return 0;
}

#define xd3_decode_secondary tvw_decode_secondary
#define adler32 tarvelion_adler32
#include_next "xdelta3-decode.h"
#undef adler32
#undef xd3_decode_secondary
