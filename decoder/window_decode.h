/* xdelta3's decode loop on the window pipeline (window_pipeline.h).
 *
 * xdelta3 decodes one window at a time: it reads the window, undoes the secondary compression of
 * its three sections (data, instructions, addresses), runs the instructions into the target
 * window, checks the window's Adler-32 and writes the window out. Here:
 *
 *   - the caller's stream still reads every window header itself, in order, but skips the window
 *     bodies (XD3_SKIP_WINDOW), whose bytes are kept in the pipeline's ring. It reads as far
 *     ahead as a memory budget allows, so that the chains keep busy while long runs of cheap
 *     windows are written;
 *   - the pipeline's chains undo the secondary compression, one section kind each
 *     (xd3_decode_secondary, in a stream of the chain's own);
 *   - its decoding threads decode whole windows, each in a stream of its own that is fed the
 *     window again with its sections already plain and its header rewritten to say so;
 *   - the caller writes the windows out in order, as it would have.
 *
 * Every step is xdelta3's own code on the same bytes, so the output is the same. Outcomes come
 * in window order: the first failure ends the decode with xdelta3's own code and message, after
 * the windows before it have been written, as xdelta3 itself would.
 *
 * Only decoding against a mapped source runs this way (see shims/xdelta3-main.h); the decoding
 * threads read the source through that mapping. Included by that shim, after xdelta3-main.h,
 * so it sees xdelta3's own functions. xdelta3's hooks carry no pointer of ours, so this side's
 * state is the one `tvd` below; the pipeline's is its own, passed in. */
#include <stdlib.h>
#include <string.h>

#include "decoding_threads.h"
#include "window_pipeline.h"

enum {
  TVD_KINDS = 3, /* data, instructions, addresses: the order xdelta3 undoes them in */
};

/* What the windows handed over and not yet written may hold of sections, stored and plain,
 * and of decoded bytes. */
static const size_t tvd_budget = 128u << 20;
static const size_t tvd_out_budget = 64u << 20;

static const uint8_t tvd_kind_bit[TVD_KINDS] = {VCD_DATACOMP, VCD_INSTCOMP, VCD_ADDRCOMP};

/* One window's entry in the ring. Filled by the caller before it hands the window over; then
 * chain k writes only plain[k] and msg[k], the decoding thread only msg[TVD_KINDS], and the
 * caller reads it all again once the pipeline has given the window back (window_pipeline.c
 * says why that is safe). */
typedef struct {
  /* The header, as the caller's stream read it. */
  uint8_t win_ind;
  uint8_t del_ind;
  usize_t cpylen;
  xoff_t cpyoff;
  usize_t tgtlen;
  xoff_t winstart;
  uint32_t adler32;
  usize_t size[TVD_KINDS];
  /* The three sections as stored, back to back. */
  uint8_t *stored;
  size_t stored_len;
  size_t stored_cap;
  /* Each section made plain, in buf..buf_max: a slice of `stored`, or copied2 if it was
   * compressed. */
  xd3_desect plain[TVD_KINDS];
  const char *msg[TVD_KINDS + 1];
} tvd_window;

static struct {
  tvp_pipeline *pipe; /* NULL until armed, and once done */
  /* Set when armed, read-only while the pipeline runs. */
  const xd3_sec_type *sec_type;
  int flags;
  usize_t winsize;
  usize_t blksize;
  xoff_t max_winsize;
  xoff_t source_size;
  const char *source_name;
  tvd_window ring[TVP_RING];
  /* The caller's thread only. */
  int capturing;
  int step_now;
  int showing;
  tvp_buffer shown;
  uint64_t shown_window;
  uint8_t *caller_next_out;
  int hiding_window;
  usize_t caller_window;
  int failed;
  int fail_ret;
  const char *fail_msg;
} tvd;

static tvd_window *tvd_entry(uint64_t window) { return &tvd.ring[window % TVP_RING]; }

/* A stream for the threads, configured as the caller's is for decoding. */
static int tvd_stream_init(xd3_stream *stream, xd3_source *source) {
  xd3_config config;
  int ret;
  memset(stream, 0, sizeof *stream);
  memset(&config, 0, sizeof config);
  config.alloc = main_alloc;
  config.freef = main_free1;
  config.winsize = tvd.winsize;
  config.flags = tvd.flags;
  config.getblk = tarvelion_getblk_mapped;
  if ((ret = xd3_config_stream(stream, &config)) != 0 || source == NULL) {
    return ret;
  }
  memset(source, 0, sizeof *source);
  source->blksize = tvd.blksize;
  source->max_winsize = tvd.max_winsize;
  source->name = tvd.source_name;
  return xd3_set_source_and_size(stream, source, tvd.source_size);
}

/* A chain: a stream for xdelta3's secondary decoder, and that decoder's state, which carries
 * from one window to the next. Its step is xdelta3's own xd3_decode_secondary, as the caller's
 * stream would run it, the djw and fgk padding check included (shims/xdelta3-second.h): the
 * same verdict and message, stored for the window's turn. */
typedef struct {
  xd3_stream stream;
  xd3_sec_stream *sec;
  int broken;
} tvd_chain;

static void *tvd_chain_begin(void *ctx, int kind) {
  tvd_chain *chain = (tvd_chain *)calloc(1, sizeof *chain);
  (void)ctx;
  (void)kind;
  if (chain != NULL) {
    chain->broken = tvd_stream_init(&chain->stream, NULL);
    chain->stream.sec_type = tvd.sec_type;
  }
  return chain;
}

static int tvd_chain_step(void *ctx, void *arg, int kind, uint64_t window, size_t *held) {
  tvd_chain *chain = (tvd_chain *)arg;
  tvd_window *w = tvd_entry(window);
  int ret;
  (void)ctx;
  if ((w->del_ind & tvd_kind_bit[kind]) == 0) {
    return 0; /* stored plain */
  }
  if (chain == NULL || chain->broken) {
    w->msg[kind] = "error initializing secondary stream";
    return chain == NULL ? ENOMEM : chain->broken;
  }
  if ((ret = xd3_decode_secondary(&chain->stream, &w->plain[kind], &chain->sec)) != 0) {
    w->msg[kind] = chain->stream.msg;
    return ret;
  }
  *held = (size_t)(w->plain[kind].buf_max - w->plain[kind].buf);
  return 0;
}

static void tvd_chain_end(void *ctx, void *arg) {
  tvd_chain *chain = (tvd_chain *)arg;
  (void)ctx;
  if (chain == NULL) {
    return;
  }
  if (chain->sec != NULL) {
    tvd.sec_type->destroy(&chain->stream, chain->sec);
  }
  chain->stream.sec_type = NULL;
  xd3_free_stream(&chain->stream);
  free(chain);
}

static size_t tvd_put_number(uint8_t *p, xoff_t n) {
  uint8_t digits[10];
  size_t len = 0, i;
  do {
    digits[len++] = (uint8_t)(n & 0x7f);
    n >>= 7;
  } while (n != 0);
  for (i = 0; i < len; ++i) {
    p[i] = (uint8_t)(digits[len - 1 - i] | (i + 1 < len ? 0x80 : 0));
  }
  return len;
}

/* The window as a stream without secondary compression reads it: the same header with a zero
 * delta indicator and the plain sizes, then the plain sections; `first` puts a file header
 * before it. Returns the length in *buf, 0 when out of memory, or -1 when the plain sections
 * are too large to be one window. */
static long long tvd_plain_window(const tvd_window *w, int first, uint8_t **buf, size_t *cap) {
  static const uint8_t file_header[5] = {VCDIFF_MAGIC1, VCDIFF_MAGIC2, VCDIFF_MAGIC3,
                                         VCDIFF_VERSION, 0};
  uint8_t head[sizeof file_header + 1 + 3 * 10]; /* indicator, copy window, length */
  uint8_t lengths[10 + 1 + TVD_KINDS * 10 + 4];  /* target, delta indicator, sizes */
  size_t nhead = 0, nlengths = 0, body = 0, plain[TVD_KINDS], n;
  int kind, i;

  for (kind = 0; kind < TVD_KINDS; ++kind) {
    plain[kind] = (size_t)(w->plain[kind].buf_max - w->plain[kind].buf);
    body += plain[kind];
  }
  nlengths += tvd_put_number(lengths, w->tgtlen);
  lengths[nlengths++] = 0;
  for (kind = 0; kind < TVD_KINDS; ++kind) {
    nlengths += tvd_put_number(lengths + nlengths, plain[kind]);
  }
  if ((w->win_ind & VCD_ADLER32) != 0) {
    for (i = 0; i < 4; ++i) {
      lengths[nlengths++] = (uint8_t)(w->adler32 >> (24 - 8 * i));
    }
  }
  if (body + nlengths > USIZE_T_MAX) {
    return -1;
  }
  if (first) {
    memcpy(head, file_header, sizeof file_header);
    nhead = sizeof file_header;
  }
  head[nhead++] = w->win_ind;
  if ((w->win_ind & VCD_SRCORTGT) != 0) {
    nhead += tvd_put_number(head + nhead, w->cpylen);
    nhead += tvd_put_number(head + nhead, w->cpyoff);
  }
  nhead += tvd_put_number(head + nhead, (xoff_t)(nlengths + body));

  n = nhead + nlengths + body;
  if (n > *cap) {
    uint8_t *grown = (uint8_t *)realloc(*buf, n);
    if (grown == NULL) {
      return 0;
    }
    *buf = grown;
    *cap = n;
  }
  memcpy(*buf, head, nhead);
  memcpy(*buf + nhead, lengths, nlengths);
  n = nhead + nlengths;
  for (kind = 0; kind < TVD_KINDS; ++kind) {
    if (plain[kind] > 0) {
      memcpy(*buf + n, w->plain[kind].buf, plain[kind]);
      n += plain[kind];
    }
  }
  return (long long)n;
}

/* A decoding thread's stream, which has decoded windows before unless `fresh`, and the buffer
 * its windows are rewritten into. */
typedef struct {
  xd3_stream stream;
  xd3_source source;
  int broken;
  int fresh;
  uint8_t *in;
  size_t in_cap;
} tvd_decoder;

static void *tvd_decoder_begin(void *ctx) {
  tvd_decoder *d = (tvd_decoder *)calloc(1, sizeof *d);
  (void)ctx;
  if (d != NULL) {
    d->broken = tvd_stream_init(&d->stream, &d->source);
    d->fresh = 1;
  }
  return d;
}

/* Runs the rewritten window through `stream`; the target window goes to `out`. */
static int tvd_run_window(xd3_stream *stream, const tvd_window *w, const uint8_t *in, size_t len,
                          tvp_buffer *out) {
  int ret;
  /* The window's place in the target, which only VCD_TARGET windows look at. */
  stream->dec_winstart = w->winstart;
  stream->dec_tgtlen = 0;
  stream->dec_buffer = stream->next_out = out->bytes;
  stream->space_out = (usize_t)out->cap;
  xd3_avail_input(stream, in, (usize_t)len);
  for (;;) {
    ret = xd3_decode_input(stream);
    if (ret == XD3_GOTHEADER || ret == XD3_WINSTART) {
      continue;
    }
    if (ret == XD3_OUTPUT) {
      out->len = stream->avail_out;
      xd3_consume_output(stream);
      continue;
    }
    if (ret == XD3_WINFINISH) {
      ret = 0;
    } else if (ret == XD3_INPUT) {
      stream->msg = "window pipeline: window ended early";
      ret = XD3_INTERNAL;
    }
    break;
  }
  out->bytes = stream->dec_buffer;
  out->cap = stream->space_out;
  stream->dec_buffer = stream->next_out = NULL;
  stream->space_out = 0;
  return ret;
}

static int tvd_decode(void *ctx, void *arg, uint64_t window, tvp_buffer *out) {
  tvd_decoder *d = (tvd_decoder *)arg;
  tvd_window *w = tvd_entry(window);
  long long len;
  int ret;
  (void)ctx;
  if (d == NULL || d->broken) {
    w->msg[TVD_KINDS] = "window pipeline: cannot set up a stream";
    return ENOMEM;
  }
  if ((len = tvd_plain_window(w, d->fresh, &d->in, &d->in_cap)) <= 0) {
    w->msg[TVD_KINDS] =
        len == 0 ? "window pipeline: out of memory" : "decoder section size overflow";
    return len == 0 ? ENOMEM : XD3_INTERNAL;
  }
  d->fresh = 0;
  if ((ret = tvd_run_window(&d->stream, w, d->in, (size_t)len, out)) != 0) {
    w->msg[TVD_KINDS] = d->stream.msg;
    /* A failed stream is in no state for the next window: start over with a new one. */
    xd3_free_stream(&d->stream);
    d->broken = tvd_stream_init(&d->stream, &d->source);
    d->fresh = 1;
  }
  return ret;
}

static void tvd_decoder_end(void *ctx, void *arg) {
  tvd_decoder *d = (tvd_decoder *)arg;
  (void)ctx;
  if (d != NULL) {
    free(d->in);
    xd3_free_stream(&d->stream);
    free(d);
  }
}

/* Lets go of a window's sections, stored and plain. */
static void tvd_free_sections(tvd_window *w) {
  int kind;
  free(w->stored);
  w->stored = NULL;
  w->stored_cap = 0;
  for (kind = 0; kind < TVD_KINDS; ++kind) {
    free(w->plain[kind].copied2);
    w->plain[kind].copied2 = NULL;
    w->plain[kind].alloc2 = 0;
  }
}

/* Stops and joins the threads and lets go of the ring. */
static void tvd_stop(void) {
  int i;
  if (tvd.pipe == NULL) {
    return;
  }
  tvp_stop(tvd.pipe);
  tvd.pipe = NULL;
  free(tvd.shown.bytes);
  tvd.shown.bytes = NULL;
  for (i = 0; i < TVP_RING; ++i) {
    tvd_free_sections(&tvd.ring[i]);
  }
}

static void tvd_stop_at_exit(void) { tvd_stop(); }

/* The caller's stream has just read the header of the next window. */
static void tvd_begin_window(xd3_stream *stream) {
  tvd_window *w = tvd_entry(tvp_handed(tvd.pipe));
  w->win_ind = stream->dec_win_ind;
  w->del_ind = stream->dec_del_ind;
  w->cpylen = stream->dec_cpylen;
  w->cpyoff = stream->dec_cpyoff;
  w->tgtlen = stream->dec_tgtlen;
  w->winstart = stream->dec_winstart;
  w->adler32 = stream->dec_adler32;
  w->size[0] = stream->data_sect.size;
  w->size[1] = stream->inst_sect.size;
  w->size[2] = stream->addr_sect.size;
  w->stored_len = 0;
  memset(w->msg, 0, sizeof w->msg);
  tvd.capturing = 1;
  /* xdelta3 goes on into the window at once, input or not: an empty window ends without any,
   * and impossible section sizes are refused before any is read. */
  tvd.step_now = 1;
}

static int tvd_capture(const uint8_t *bytes, size_t n) {
  tvd_window *w = tvd_entry(tvp_handed(tvd.pipe));
  if (w->stored_len + n > w->stored_cap) {
    size_t cap = w->stored_cap * 2 > w->stored_len + n ? w->stored_cap * 2 : w->stored_len + n;
    uint8_t *grown = (uint8_t *)realloc(w->stored, cap);
    if (grown == NULL) {
      return ENOMEM;
    }
    w->stored = grown;
    w->stored_cap = cap;
  }
  memcpy(w->stored + w->stored_len, bytes, n);
  w->stored_len += n;
  return 0;
}

/* The caller's stream has skipped past the window's sections: hand the window on. */
static void tvd_end_window(void) {
  tvd_window *w = tvd_entry(tvp_handed(tvd.pipe));
  uint8_t *at = w->stored;
  int kind;
  for (kind = 0; kind < TVD_KINDS; ++kind) {
    w->plain[kind].buf = w->plain[kind].buf_max = at;
    if (w->size[kind] > 0) {
      w->plain[kind].buf_max = at += w->size[kind];
    }
  }
  tvd.capturing = 0;
  tvd.step_now = 1; /* on to the end of the window, which needs no input */
  tvp_hand_over(tvd.pipe, w->stored_len);
}

static void tvd_fail_reading(int ret, const char *msg) {
  tvd.failed = 1;
  tvd.fail_ret = ret;
  tvd.fail_msg = msg;
  tvp_end_input(tvd.pipe);
}

/* One step of the caller's stream over its input. */
static void tvd_read_some(xd3_stream *stream) {
  const uint8_t *before = stream->next_in;
  int ret;
  tvd.step_now = 0;
  ret = xd3_decode_input(stream);
  if (tvd.capturing && tvd_capture(before, (size_t)(stream->next_in - before)) != 0) {
    tvd_fail_reading(ENOMEM, "window pipeline: out of memory");
    return;
  }
  switch (ret) {
    case XD3_INPUT:
    case XD3_WINFINISH:
      break;
    case XD3_WINSTART:
      tvd_begin_window(stream);
      break;
    case XD3_OUTPUT: /* what a skipped window returns once its sections are past */
      tvd_end_window();
      break;
    default:
      tvd_fail_reading(ret, stream->msg);
      break;
  }
}

static int tvd_fail(xd3_stream *stream, int ret, const char *msg) {
  tvd_stop();
  if (msg != NULL) {
    stream->msg = msg;
  }
  return ret;
}

/* xd3_decode_input, as main_input calls it. Until armed, and once done, it is xdelta3's own. */
static int tarvelion_decode_input(xd3_stream *stream) {
  if (tvd.pipe == NULL) {
    return xd3_decode_input(stream);
  }
  if (tvd.hiding_window) {
    stream->current_window = tvd.caller_window;
    tvd.hiding_window = 0;
  }
  if (tvd.showing) {
    /* main_input has written the window shown last time. */
    stream->next_out = tvd.caller_next_out;
    tvd.showing = 0;
    tvd_free_sections(tvd_entry(tvd.shown_window));
    tvp_release(tvd.pipe, tvd.shown);
    tvd.shown.bytes = NULL;
  }
  for (int wait = 0;;) {
    tvp_result result;
    int state = tvp_next(tvd.pipe, wait, &result);
    wait = 0;
    if (state == TVP_READY) {
      if (result.ret != 0) {
        return tvd_fail(stream, result.ret, tvd_entry(result.window)->msg[result.stage]);
      }
      tvd.shown = result.out;
      tvd.shown_window = result.window;
      tvd.caller_next_out = stream->next_out;
      stream->next_out = result.out.bytes;
      stream->avail_out = (usize_t)result.out.len;
      stream->total_out += result.out.len;
      tvd.showing = 1;
      return XD3_OUTPUT;
    }
    if (tvd.failed && state == TVP_NONE) {
      return tvd_fail(stream, tvd.fail_ret, tvd.fail_msg);
    }
    if (!tvd.failed && (tvd.step_now || (stream->avail_in > 0 &&
                                         (tvd.capturing || tvp_has_room(tvd.pipe, tvd_budget))))) {
      tvd_read_some(stream);
      continue;
    }
    if (state == TVP_PENDING &&
        (tvd.failed || stream->avail_in > 0 || (stream->flags & XD3_FLUSH) != 0)) {
      /* Nothing to read until the next window is written: wait for it. */
      wait = 1;
      continue;
    }
    if ((stream->flags & XD3_FLUSH) == 0) {
      /* More input, please. main_input stops reading at a zero-length read once a window
       * after the first has started, so until the last window is written it sees window 0. */
      tvd.caller_window = stream->current_window;
      tvd.hiding_window = 1;
      stream->current_window = 0;
      return XD3_INPUT;
    }
    /* The input has ended and every window read is written; xdelta3 judges what is left. */
    tvd_stop();
    return XD3_INPUT;
  }
}

/* Called by main_set_source when a decode's source is mapped, after the first window's
 * header has been read. Starts the threads, and from here on the caller's stream skips window
 * bodies. Without threads, the decode stays on xdelta3's own path. */
static void tvd_arm(xd3_stream *stream, xd3_source *source, xoff_t size) {
  tvp_work work;
  if (option_verbose != 0 ||
      (stream->flags & (XD3_SKIP_WINDOW | XD3_SKIP_EMIT | XD3_JUST_HDR)) != 0) {
    return;
  }
  tvd.sec_type = stream->sec_type;
  tvd.flags = stream->flags & XD3_ADLER32_NOVER;
  tvd.winsize = stream->winsize;
  tvd.blksize = source->blksize;
  tvd.max_winsize = source->max_winsize;
  tvd.source_size = size;
  tvd.source_name = source->name;

  memset(&work, 0, sizeof work);
  work.kinds = tvd.sec_type != NULL ? TVD_KINDS : 0;
  work.chain_begin = tvd_chain_begin;
  work.chain_step = tvd_chain_step;
  work.chain_end = tvd_chain_end;
  work.decoder_begin = tvd_decoder_begin;
  work.decode = tvd_decode;
  work.decoder_end = tvd_decoder_end;
  if ((tvd.pipe = tvp_start(&work, tarvelion_decoding_threads(getenv("TARVELION_DECODE_THREADS")),
                            tvd_out_budget)) == NULL) {
    return;
  }
  atexit(tvd_stop_at_exit);
  tvd_begin_window(stream);
  stream->flags |= XD3_SKIP_WINDOW;
}
