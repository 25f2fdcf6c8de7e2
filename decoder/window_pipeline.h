/* Decoding a patch's windows side by side.
 *
 * xdelta3 decodes one window at a time: it reads the window, undoes the secondary compression of
 * its three sections (data, instructions, addresses), runs the instructions into the target
 * window, checks the window's Adler-32 and writes the window out. On one core that takes several
 * times as long as copying the image. Here the same steps run on several threads:
 *
 *   - the caller's stream still reads every window header itself, in order, but skips the window
 *     bodies (XD3_SKIP_WINDOW), whose bytes are kept aside in a ring of windows. It reads as far
 *     ahead as a memory budget allows, so that the chains below keep busy while long runs of
 *     cheap windows are written;
 *   - one thread per section kind undoes the secondary compression. A compressor carries its
 *     state from one window to the next, so each kind is one chain, in window order;
 *   - a few threads decode whole windows, each in a stream of its own that is fed the window
 *     again with its sections already plain, its header rewritten to say so;
 *   - the caller writes the windows out in order, as it would have.
 *
 * Every step is xdelta3's own code on the same bytes, so the output is the same. Outcomes are
 * taken in window order: the first failure ends the decode with xdelta3's own code and message,
 * after the windows before it have been written, as xdelta3 itself would.
 *
 * Only decoding against a mapped source runs this way (see shims/xdelta3-main.h); the decoding
 * threads read the source through that mapping. Included by that shim, after xdelta3-main.h. */
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

enum {
  TVP_KINDS = 3,        /* data, instructions, addresses: the order xdelta3 undoes them in */
  TVP_RING = 1024,      /* windows read and not yet written, at most */
  TVP_DECODE_AHEAD = 8, /* windows decoded and not yet written, at most */
  TVP_DECODERS = 8,     /* decoding threads, at most */
};

/* What the windows read and not yet written may hold of sections, stored and plain. */
static const size_t tvp_budget = 128u << 20;

static const uint8_t tvp_kind_bit[TVP_KINDS] = {VCD_DATACOMP, VCD_INSTCOMP, VCD_ADDRCOMP};

typedef struct {
  /* The header, as the caller's stream read it. */
  uint8_t win_ind;
  uint8_t del_ind;
  usize_t cpylen;
  xoff_t cpyoff;
  usize_t tgtlen;
  xoff_t winstart;
  uint32_t adler32;
  usize_t size[TVP_KINDS];
  /* The three sections as stored, back to back. */
  uint8_t *stored;
  size_t stored_len;
  size_t stored_cap;
  /* Each section made plain, in buf..buf_max: a slice of `stored`, or copied2 if it was
   * compressed. */
  xd3_desect plain[TVP_KINDS];
  int plain_done[TVP_KINDS];
  int plain_ret[TVP_KINDS];
  const char *plain_msg[TVP_KINDS];
  size_t held; /* bytes of sections counted against the budget */
  /* The decoded window. */
  int claimed;
  int decoded;
  int ret;
  const char *msg;
  uint8_t *out;
  usize_t out_len;
  usize_t out_space;
} tvp_window;

/* The one lock over the ring and the counters below, and its one condition: "something has
 * changed", broadcast to every thread. */
static pthread_mutex_t tvp_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t tvp_changed = PTHREAD_COND_INITIALIZER;

static struct {
  int armed;
  int stopping;
  /* Set when armed. */
  const xd3_sec_type *sec_type;
  int flags;
  usize_t winsize;
  usize_t blksize;
  xoff_t max_winsize;
  xoff_t source_size;
  const char *source_name;
  pthread_t threads[TVP_KINDS + TVP_DECODERS];
  int nthreads;
  /* Windows [written, read) are in the ring, window k at k % TVP_RING. */
  tvp_window ring[TVP_RING];
  uint64_t read;
  uint64_t written;
  int read_ended;
  size_t held;
  /* Output buffers of written windows, for the next ones. */
  uint8_t *spare_out[TVP_DECODE_AHEAD + 1];
  usize_t spare_space[TVP_DECODE_AHEAD + 1];
  int spares;
  /* The caller's thread only. */
  int capturing;
  int step_now;
  int showing;
  uint8_t *caller_next_out;
  int hiding_window;
  usize_t caller_window;
  int failed;
  int fail_ret;
  const char *fail_msg;
} tvp;

static void tvp_lock(void) { pthread_mutex_lock(&tvp_mu); }

static void tvp_unlock_changed(void) {
  pthread_cond_broadcast(&tvp_changed);
  pthread_mutex_unlock(&tvp_mu);
}

/* A stream for the threads, configured as the caller's is for decoding. */
static int tvp_stream_init(xd3_stream *stream, xd3_source *source) {
  xd3_config config;
  int ret;
  memset(stream, 0, sizeof *stream);
  memset(&config, 0, sizeof config);
  config.alloc = main_alloc;
  config.freef = main_free1;
  config.winsize = tvp.winsize;
  config.flags = tvp.flags;
  config.getblk = tarvelion_getblk_mapped;
  if ((ret = xd3_config_stream(stream, &config)) != 0 || source == NULL) {
    return ret;
  }
  memset(source, 0, sizeof *source);
  source->blksize = tvp.blksize;
  source->max_winsize = tvp.max_winsize;
  source->name = tvp.source_name;
  return xd3_set_source_and_size(stream, source, tvp.source_size);
}

/* One chain: undoes the compression of one section kind, window after window. */
static void *tvp_run_chain(void *arg) {
  int kind = (int)(intptr_t)arg;
  xd3_stream stream;
  xd3_sec_stream *sec = NULL;
  uint64_t k;
  int broken = tvp_stream_init(&stream, NULL);
  stream.sec_type = tvp.sec_type;

  for (k = 0;; ++k) {
    tvp_window *w;
    const char *msg = NULL;
    int ret;
    tvp_lock();
    while (!tvp.stopping && k >= tvp.read && !tvp.read_ended) {
      pthread_cond_wait(&tvp_changed, &tvp_mu);
    }
    if (tvp.stopping || k >= tvp.read) {
      pthread_mutex_unlock(&tvp_mu);
      break;
    }
    w = &tvp.ring[k % TVP_RING];
    pthread_mutex_unlock(&tvp_mu);
    if ((w->del_ind & tvp_kind_bit[kind]) == 0) {
      continue; /* stored plain; the reader has marked it done */
    }
    if (broken) {
      ret = broken;
      msg = "error initializing secondary stream";
    } else if ((ret = xd3_decode_secondary(&stream, &w->plain[kind], &sec)) != 0) {
      msg = stream.msg;
    }
    tvp_lock();
    w->plain_ret[kind] = ret;
    w->plain_msg[kind] = msg;
    w->plain_done[kind] = 1;
    if (ret == 0) {
      size_t plain = (size_t)(w->plain[kind].buf_max - w->plain[kind].buf);
      w->held += plain;
      tvp.held += plain;
    }
    tvp_unlock_changed();
    if (ret != 0) {
      break; /* the windows after this one are never written */
    }
  }
  if (sec != NULL) {
    tvp.sec_type->destroy(&stream, sec);
  }
  stream.sec_type = NULL;
  xd3_free_stream(&stream);
  return NULL;
}

static size_t tvp_put_number(uint8_t *p, xoff_t n) {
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
static long long tvp_plain_window(const tvp_window *w, int first, uint8_t **buf, size_t *cap) {
  static const uint8_t file_header[5] = {VCDIFF_MAGIC1, VCDIFF_MAGIC2, VCDIFF_MAGIC3,
                                         VCDIFF_VERSION, 0};
  uint8_t head[sizeof file_header + 1 + 3 * 10]; /* indicator, copy window, length */
  uint8_t lengths[10 + 1 + TVP_KINDS * 10 + 4];  /* target, delta indicator, sizes */
  size_t nhead = 0, nlengths = 0, body = 0, plain[TVP_KINDS], n;
  int kind, i;

  for (kind = 0; kind < TVP_KINDS; ++kind) {
    plain[kind] = (size_t)(w->plain[kind].buf_max - w->plain[kind].buf);
    body += plain[kind];
  }
  nlengths += tvp_put_number(lengths, w->tgtlen);
  lengths[nlengths++] = 0;
  for (kind = 0; kind < TVP_KINDS; ++kind) {
    nlengths += tvp_put_number(lengths + nlengths, plain[kind]);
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
    nhead += tvp_put_number(head + nhead, w->cpylen);
    nhead += tvp_put_number(head + nhead, w->cpyoff);
  }
  nhead += tvp_put_number(head + nhead, (xoff_t)(nlengths + body));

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
  for (kind = 0; kind < TVP_KINDS; ++kind) {
    if (plain[kind] > 0) {
      memcpy(*buf + n, w->plain[kind].buf, plain[kind]);
      n += plain[kind];
    }
  }
  return (long long)n;
}

/* Decodes window w in `stream`; its output goes to w->out. */
static int tvp_decode_window(xd3_stream *stream, tvp_window *w, const uint8_t *in, size_t len) {
  int ret;
  /* The window's place in the target, which only VCD_TARGET windows look at. */
  stream->dec_winstart = w->winstart;
  stream->dec_tgtlen = 0;
  stream->dec_buffer = stream->next_out = w->out;
  stream->space_out = w->out_space;
  w->out_len = 0;
  xd3_avail_input(stream, in, (usize_t)len);
  for (;;) {
    ret = xd3_decode_input(stream);
    if (ret == XD3_GOTHEADER || ret == XD3_WINSTART) {
      continue;
    }
    if (ret == XD3_OUTPUT) {
      w->out_len = stream->avail_out;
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
  w->out = stream->dec_buffer;
  w->out_space = stream->space_out;
  stream->dec_buffer = stream->next_out = NULL;
  stream->space_out = 0;
  return ret;
}

static int tvp_plain_ready(const tvp_window *w) {
  int kind;
  for (kind = 0; kind < TVP_KINDS; ++kind) {
    if (!w->plain_done[kind] || w->plain_ret[kind] != 0) {
      return 0;
    }
  }
  return 1;
}

/* A decoding thread: takes the earliest window whose sections are plain. */
static void *tvp_run_decoder(void *unused) {
  xd3_stream stream;
  xd3_source source;
  uint8_t *buf = NULL;
  size_t cap = 0;
  int fresh = 1;
  int broken = tvp_stream_init(&stream, &source);
  (void)unused;

  for (;;) {
    tvp_window *w = NULL;
    uint64_t k;
    long long len;
    int ret;
    const char *msg = NULL;
    tvp_lock();
    for (;;) {
      for (k = tvp.written; k < tvp.read && k < tvp.written + TVP_DECODE_AHEAD; ++k) {
        tvp_window *c = &tvp.ring[k % TVP_RING];
        if (!c->claimed && tvp_plain_ready(c)) {
          w = c;
          break;
        }
      }
      if (w != NULL || tvp.stopping) {
        break;
      }
      pthread_cond_wait(&tvp_changed, &tvp_mu);
    }
    if (w == NULL) {
      pthread_mutex_unlock(&tvp_mu);
      break;
    }
    w->claimed = 1;
    if (tvp.spares > 0) {
      tvp.spares -= 1;
      w->out = tvp.spare_out[tvp.spares];
      w->out_space = tvp.spare_space[tvp.spares];
    }
    pthread_mutex_unlock(&tvp_mu);

    if (broken) {
      ret = ENOMEM;
      msg = "window pipeline: cannot set up a stream";
    } else if ((len = tvp_plain_window(w, fresh, &buf, &cap)) <= 0) {
      ret = len == 0 ? ENOMEM : XD3_INTERNAL;
      msg = len == 0 ? "window pipeline: out of memory" : "decoder section size overflow";
    } else if ((ret = tvp_decode_window(&stream, w, buf, (size_t)len)) != 0) {
      msg = stream.msg;
    }
    fresh = 0;
    if (ret != 0 && !broken) {
      /* A failed stream is in no state for the next window: start over with a new one. */
      xd3_free_stream(&stream);
      broken = tvp_stream_init(&stream, &source);
      fresh = 1;
    }
    tvp_lock();
    w->ret = ret;
    w->msg = msg;
    w->decoded = 1;
    tvp_unlock_changed();
  }
  free(buf);
  xd3_free_stream(&stream);
  return NULL;
}

/* Lets go of a window's sections, stored and plain. */
static void tvp_free_sections(tvp_window *w) {
  int kind;
  free(w->stored);
  w->stored = NULL;
  w->stored_cap = 0;
  for (kind = 0; kind < TVP_KINDS; ++kind) {
    free(w->plain[kind].copied2);
    w->plain[kind].copied2 = NULL;
    w->plain[kind].alloc2 = 0;
  }
}

/* Stops and joins the threads and lets go of the ring. */
static void tvp_stop(void) {
  int i;
  tvp_lock();
  tvp.stopping = 1;
  tvp_unlock_changed();
  for (i = 0; i < tvp.nthreads; ++i) {
    pthread_join(tvp.threads[i], NULL);
  }
  tvp.nthreads = 0;
  tvp.armed = 0;
  for (i = 0; i < TVP_RING; ++i) {
    tvp_window *w = &tvp.ring[i];
    tvp_free_sections(w);
    free(w->out);
    memset(w, 0, sizeof *w);
  }
  while (tvp.spares > 0) {
    free(tvp.spare_out[--tvp.spares]);
  }
  tvp.held = 0;
}

/* main_input has written the window shown last: its buffers go. */
static void tvp_release_written(void) {
  tvp_window *w = &tvp.ring[tvp.written % TVP_RING];
  tvp_free_sections(w);
  tvp_lock();
  if (tvp.spares < TVP_DECODE_AHEAD + 1) {
    tvp.spare_out[tvp.spares] = w->out;
    tvp.spare_space[tvp.spares] = w->out_space;
    tvp.spares += 1;
  } else {
    free(w->out);
  }
  w->out = NULL;
  w->out_space = 0;
  tvp.held -= w->held;
  w->held = 0;
  tvp.written += 1;
  tvp_unlock_changed();
}

static void tvp_stop_at_exit(void) {
  if (tvp.nthreads > 0) {
    tvp_stop();
  }
}

/* The caller's stream has just read the header of the next window. */
static void tvp_begin_window(xd3_stream *stream) {
  tvp_window *w = &tvp.ring[tvp.read % TVP_RING];
  int kind;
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
  for (kind = 0; kind < TVP_KINDS; ++kind) {
    w->plain_done[kind] = 0;
    w->plain_ret[kind] = 0;
    w->plain_msg[kind] = NULL;
  }
  w->claimed = w->decoded = w->ret = 0;
  w->msg = NULL;
  w->out_len = 0;
  tvp.capturing = 1;
  /* xdelta3 goes on into the window at once, input or not: an empty window ends without any,
   * and impossible section sizes are refused before any is read. */
  tvp.step_now = 1;
}

static int tvp_capture(const uint8_t *bytes, size_t n) {
  tvp_window *w = &tvp.ring[tvp.read % TVP_RING];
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
static void tvp_end_window(void) {
  tvp_window *w = &tvp.ring[tvp.read % TVP_RING];
  uint8_t *at = w->stored;
  int kind;
  for (kind = 0; kind < TVP_KINDS; ++kind) {
    w->plain[kind].buf = w->plain[kind].buf_max = at;
    if (w->size[kind] > 0) {
      w->plain[kind].buf_max = at += w->size[kind];
    }
    w->plain_done[kind] = (w->del_ind & tvp_kind_bit[kind]) == 0;
  }
  tvp.capturing = 0;
  tvp.step_now = 1; /* on to the end of the window, which needs no input */
  tvp_lock();
  w->held = w->stored_len;
  tvp.held += w->stored_len;
  tvp.read += 1;
  tvp_unlock_changed();
}

static void tvp_fail_reading(int ret, const char *msg) {
  tvp.failed = 1;
  tvp.fail_ret = ret;
  tvp.fail_msg = msg;
  tvp_lock();
  tvp.read_ended = 1;
  tvp_unlock_changed();
}

/* One step of the caller's stream over its input. */
static void tvp_read_some(xd3_stream *stream) {
  const uint8_t *before = stream->next_in;
  int ret;
  tvp.step_now = 0;
  ret = xd3_decode_input(stream);
  if (tvp.capturing && tvp_capture(before, (size_t)(stream->next_in - before)) != 0) {
    tvp_fail_reading(ENOMEM, "window pipeline: out of memory");
    return;
  }
  switch (ret) {
    case XD3_INPUT:
    case XD3_WINFINISH:
      break;
    case XD3_WINSTART:
      tvp_begin_window(stream);
      break;
    case XD3_OUTPUT: /* what a skipped window returns once its sections are past */
      tvp_end_window();
      break;
    default:
      tvp_fail_reading(ret, stream->msg);
      break;
  }
}

/* Whether window w's outcome is known, and if so, what it is: the first failure in xdelta3's
 * order (data, instructions, addresses, then the decoding), or 0. */
static int tvp_outcome(const tvp_window *w, int *ret, const char **msg) {
  int kind;
  for (kind = 0; kind < TVP_KINDS; ++kind) {
    if (!w->plain_done[kind]) {
      return 0;
    }
    if (w->plain_ret[kind] != 0) {
      *ret = w->plain_ret[kind];
      *msg = w->plain_msg[kind];
      return 1;
    }
  }
  if (!w->decoded) {
    return 0;
  }
  *ret = w->ret;
  *msg = w->msg;
  return 1;
}

static int tvp_fail(xd3_stream *stream, int ret, const char *msg) {
  tvp_stop();
  if (msg != NULL) {
    stream->msg = msg;
  }
  return ret;
}

/* xd3_decode_input, as main_input calls it. Until armed, and once done, it is xdelta3's own. */
static int tarvelion_decode_input(xd3_stream *stream) {
  if (!tvp.armed) {
    return xd3_decode_input(stream);
  }
  if (tvp.hiding_window) {
    stream->current_window = tvp.caller_window;
    tvp.hiding_window = 0;
  }
  if (tvp.showing) {
    /* main_input has written the window shown last time. */
    stream->next_out = tvp.caller_next_out;
    tvp.showing = 0;
    tvp_release_written();
  }
  for (;;) {
    int ret = 0;
    const char *msg = NULL;
    int pending, room;
    tvp_lock();
    pending = tvp.written < tvp.read;
    room = tvp.read - tvp.written < TVP_RING && (tvp.held < tvp_budget || !pending);
    if (pending && tvp_outcome(&tvp.ring[tvp.written % TVP_RING], &ret, &msg)) {
      tvp_window *w = &tvp.ring[tvp.written % TVP_RING];
      pthread_mutex_unlock(&tvp_mu);
      if (ret != 0) {
        return tvp_fail(stream, ret, msg);
      }
      tvp.caller_next_out = stream->next_out;
      stream->next_out = w->out;
      stream->avail_out = w->out_len;
      stream->total_out += w->out_len;
      tvp.showing = 1;
      return XD3_OUTPUT;
    }
    pthread_mutex_unlock(&tvp_mu);
    if (tvp.failed && !pending) {
      return tvp_fail(stream, tvp.fail_ret, tvp.fail_msg);
    }
    if (!tvp.failed && (tvp.step_now || (stream->avail_in > 0 && (tvp.capturing || room)))) {
      tvp_read_some(stream);
      continue;
    }
    if (pending && (tvp.failed || stream->avail_in > 0 || (stream->flags & XD3_FLUSH) != 0)) {
      /* Nothing to read until the next window is written: wait for it. */
      tvp_lock();
      if (!tvp_outcome(&tvp.ring[tvp.written % TVP_RING], &ret, &msg)) {
        pthread_cond_wait(&tvp_changed, &tvp_mu);
      }
      pthread_mutex_unlock(&tvp_mu);
      continue;
    }
    if ((stream->flags & XD3_FLUSH) == 0) {
      /* More input, please. main_input stops reading at a zero-length read once a window
       * after the first has started, so until the last window is written it sees window 0. */
      tvp.caller_window = stream->current_window;
      tvp.hiding_window = 1;
      stream->current_window = 0;
      return XD3_INPUT;
    }
    /* The input has ended and every window read is written; xdelta3 judges what is left. */
    tvp_stop();
    return XD3_INPUT;
  }
}

/* Called by main_set_source when a decode's source is mapped, after the first window's
 * header has been read. Starts the threads, and from here on the caller's stream skips window
 * bodies. Without threads, the decode stays on xdelta3's own path. */
static void tvp_arm(xd3_stream *stream, xd3_source *source, xoff_t size) {
  int cpus = tarvelion_processors();
  int decoders = cpus > 1 ? (cpus - 1 < TVP_DECODERS ? cpus - 1 : TVP_DECODERS) : 1;
  int kind, i;

  if (option_verbose != 0 ||
      (stream->flags & (XD3_SKIP_WINDOW | XD3_SKIP_EMIT | XD3_JUST_HDR)) != 0) {
    return;
  }
  tvp.sec_type = stream->sec_type;
  tvp.flags = stream->flags & XD3_ADLER32_NOVER;
  tvp.winsize = stream->winsize;
  tvp.blksize = source->blksize;
  tvp.max_winsize = source->max_winsize;
  tvp.source_size = size;
  tvp.source_name = source->name;
  tvp.stopping = 0;
  tvp.read = tvp.written = 0;
  tvp.read_ended = 0;
  for (kind = 0; tvp.sec_type != NULL && kind < TVP_KINDS; ++kind) {
    if (pthread_create(&tvp.threads[tvp.nthreads], NULL, tvp_run_chain, (void *)(intptr_t)kind)) {
      tvp_stop();
      return;
    }
    tvp.nthreads += 1;
  }
  for (i = 0; i < decoders; ++i) {
    if (pthread_create(&tvp.threads[tvp.nthreads], NULL, tvp_run_decoder, NULL)) {
      tvp_stop();
      return;
    }
    tvp.nthreads += 1;
  }
  atexit(tvp_stop_at_exit);
  tvp_begin_window(stream);
  stream->flags |= XD3_SKIP_WINDOW;
  tvp.armed = 1;
}
