/* The decoder's entry points for the web edition's workers: xdelta3's stream interface, driven
 * one step at a time. A step runs the decoder until it needs what only the worker can do: the
 * next piece of the patch, an output chunk written, a block of the source image read, or the
 * next window's sections. A block still in the cache is handed over here, without a return to
 * the worker. xdelta3 may ask for the blocks in any order; the per-window checksum stays on,
 * so a wrong source image fails at the window it spoils.
 *
 * A run is one of the streams over the same patch (web/shims/xdelta3-decode.h says why):
 *   - a sections stream (web/section_worker.js) undoes the secondary compression of the
 *     sections of some kinds, window after window, and decodes nothing else;
 *   - the decoder's (web/decoder_worker.js) decodes the windows, each window's sections given to
 *     it, plain or with the failure a sections stream met, before the window's sections are
 *     read.
 *
 * Single-threaded: the worker calls these one after another, and the run is its own from
 * tvw_open to tvw_close. */
#include <emscripten.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "block_cache.h"
#include "section_hook.h"
#include "xdelta3.h"

enum {
  TVW_BLOCK_SIZE = 1 << 20,   /* a source block */
  TVW_BLOCKS = 32,            /* blocks kept: 32 MiB of the source image */
  TVW_INPUT_SIZE = 1 << 20,   /* the patch is handed over in pieces of this size */
  TVW_SOURCE_WINDOW = 1 << 26 /* xdelta3's default -B, as its own program sets it */
};

/* What a step ends with. */
enum {
  TVW_INPUT = 1,
  TVW_OUTPUT = 2,
  TVW_BLOCK = 3,
  TVW_FAILED = 4,
  TVW_WINDOW = 5,  /* the decoder: a window begins; its sections are wanted (tvw_window) */
  TVW_SECTIONS = 6 /* the sections stream: a window's sections are plain (tvw_section_*) */
};

/* A section of the window under way. */
enum { TVW_NONE = 0, TVW_PLAIN = 1 };

typedef struct {
  xd3_stream stream;
  xd3_source source;
  tvb_cache cache;
  uint64_t source_size;
  uint8_t *input;
  int source_set;
  int wrote;           /* the decoder has given output */
  size_t pending_slot; /* the slot the worker is reading a block into */
  uint64_t pending_blkno;
  int sections; /* the section kinds this stream undoes, one bit each; 0 for the decoder's */
  /* The window's sections: plain (at, size), undone here or given by the worker; failed_kind
   * the one that failed, -1 while none has. Cleared when a window begins. */
  int state[TVW_KINDS];
  const uint8_t *at[TVW_KINDS];
  size_t size[TVW_KINDS];
  int failed_kind;
  int failed_ret;
  char failed_msg[256];
  /* The decoder's copies of the sections given, kept from one window to the next. */
  uint8_t *given[TVW_KINDS];
  size_t given_cap[TVW_KINDS];
  char message[256];
} tvw_run;

static tvw_run *run;

static int fail(const char *text) {
  snprintf(run->message, sizeof run->message, "%s", text);
  return TVW_FAILED;
}

/* xdelta3's own words for a failure, as its program prints them. */
static int fail_with(int ret) {
  const char *code = xd3_strerror(ret);
  snprintf(run->message, sizeof run->message, "%s: %s", xd3_errstring(&run->stream),
           code != NULL ? code : strerror(ret));
  return TVW_FAILED;
}

/* The source is set once the patch's header is in, as xdelta3's program does. */
static int set_source(void) {
  xd3_source *source = &run->source;
  source->blksize = TVW_BLOCK_SIZE;
  source->name = "source";
  source->curblkno = (xoff_t)-1;
  source->curblk = NULL;
  source->max_winsize = TVW_SOURCE_WINDOW;
  int ret = xd3_set_source_and_size(&run->stream, source, run->source_size);
  if (ret != 0) return fail_with(ret);
  run->source_set = 1;
  return 0;
}

static void use_slot(size_t slot) {
  run->source.curblkno = run->cache.slots[slot].blkno;
  run->source.curblk = tvb_bytes(&run->cache, slot);
  run->source.onblk = (usize_t)run->cache.slots[slot].size;
}

static void window_begins(void) {
  for (int k = 0; k < TVW_KINDS; ++k) run->state[k] = TVW_NONE;
  run->failed_kind = -1;
}

int tvw_section_given(int kind, const uint8_t **bytes, size_t *size, const char **msg) {
  if (run->sections) return run->sections & (1 << kind) ? TVW_DECODE_HERE : TVW_LEAVE;
  if (run->failed_kind >= 0 && kind < run->failed_kind) return TVW_LEAVE;
  if (kind == run->failed_kind) {
    *msg = run->failed_msg;
    return run->failed_ret;
  }
  if (run->state[kind] != TVW_PLAIN) {
    *msg = "the window's sections were not given";
    return XD3_INTERNAL;
  }
  *bytes = run->at[kind];
  *size = run->size[kind];
  return 0;
}

void tvw_section_done(int kind, int ret, const uint8_t *bytes, size_t size) {
  if (ret != 0) {
    run->failed_kind = kind;
    run->failed_ret = ret;
    return;
  }
  run->state[kind] = TVW_PLAIN;
  run->at[kind] = bytes;
  run->size[kind] = size;
}

/* Starts a decode from a source image of `source_size` bytes, or with `sections` (1 << kind
 * for each kind it undoes) a sections stream of one. Zero on success; otherwise tvw_message
 * says why, and tvw_close must still be called. */
EMSCRIPTEN_KEEPALIVE int tvw_open(double source_size, int sections) {
  if (run != NULL) return 1;
  run = calloc(1, sizeof *run);
  if (run == NULL) return 1;
  run->source_size = (uint64_t)source_size;
  run->sections = sections;
  window_begins();
  run->input = malloc(TVW_INPUT_SIZE);
  /* A sections stream reads no source: it needs no blocks. */
  int no_cache = !sections && tvb_open(&run->cache, TVW_BLOCKS, TVW_BLOCK_SIZE) != 0;
  if (run->input == NULL || no_cache) {
    fail("out of memory");
    return 1;
  }
  xd3_config config;
  xd3_init_config(&config, XD3_ADLER32 | (sections ? XD3_SKIP_EMIT : 0));
  config.winsize = TVW_INPUT_SIZE;
  int ret = xd3_config_stream(&run->stream, &config);
  if (ret != 0) {
    fail_with(ret);
    return 1;
  }
  return 0;
}

EMSCRIPTEN_KEEPALIVE void tvw_close(void) {
  if (run == NULL) return;
  xd3_free_stream(&run->stream);
  tvb_close(&run->cache);
  for (int k = 0; k < TVW_KINDS; ++k) free(run->given[k]);
  free(run->input);
  free(run);
  run = NULL;
}

EMSCRIPTEN_KEEPALIVE const char *tvw_message(void) { return run != NULL ? run->message : ""; }

/* Where the worker puts the next piece of the patch, and how much fits. */
EMSCRIPTEN_KEEPALIVE uint8_t *tvw_input_buffer(void) { return run->input; }
EMSCRIPTEN_KEEPALIVE size_t tvw_input_capacity(void) { return TVW_INPUT_SIZE; }

/* Hands over `size` bytes put in the input buffer; `last` when the patch ends with them.
 * Returns 1 when the decode is over without a step (the patch ended right after a window),
 * 0 when steps follow. */
EMSCRIPTEN_KEEPALIVE int tvw_give_input(size_t size, int last) {
  if (last) run->stream.flags |= XD3_FLUSH;
  xd3_avail_input(&run->stream, run->input, (usize_t)size);
  return size == 0 && run->stream.current_window > 0;
}

/* Runs the decoder until it needs the worker: TVW_INPUT (the input buffer is free again),
 * TVW_OUTPUT (tvw_output_* name the chunk; tvw_output_done once it is written), TVW_BLOCK
 * (tvw_block_* name the block to read; tvw_block_ready once it is there), TVW_WINDOW (the
 * decoder: tvw_section_room or tvw_section_failed for the window's sections, then the next
 * step), TVW_SECTIONS (the sections stream: tvw_section_* name the window's plain sections;
 * tvw_output_done once they are taken) or TVW_FAILED. */
EMSCRIPTEN_KEEPALIVE int tvw_step(void) {
  for (;;) {
    int ret = xd3_decode_input(&run->stream);
    switch (ret) {
      case XD3_INPUT:
        return TVW_INPUT;
      case XD3_OUTPUT:
        if (run->sections) return TVW_SECTIONS;
        run->wrote = 1;
        return TVW_OUTPUT;
      case XD3_GOTHEADER:
        if (!run->source_set && set_source() != 0) return TVW_FAILED;
        /* fall through: the first window begins */
      case XD3_WINSTART:
        window_begins();
        if (!run->sections) return TVW_WINDOW;
        break;
      case XD3_WINFINISH:
        break;
      case XD3_GETSRCBLK: {
        uint64_t blkno = run->source.getblkno;
        long slot = tvb_find(&run->cache, blkno);
        if (slot >= 0) {
          use_slot((size_t)slot);
          break;
        }
        run->pending_blkno = blkno;
        run->pending_slot = tvb_take(&run->cache);
        return TVW_BLOCK;
      }
      default:
        return fail_with(ret);
    }
  }
}

/* The step codes, which the workers' stepping (web/decoder_steps.js) asks for by name. */
EMSCRIPTEN_KEEPALIVE int tvw_step_input(void) { return TVW_INPUT; }
EMSCRIPTEN_KEEPALIVE int tvw_step_output(void) { return TVW_OUTPUT; }
EMSCRIPTEN_KEEPALIVE int tvw_step_block(void) { return TVW_BLOCK; }
EMSCRIPTEN_KEEPALIVE int tvw_step_failed(void) { return TVW_FAILED; }
EMSCRIPTEN_KEEPALIVE int tvw_step_window(void) { return TVW_WINDOW; }
EMSCRIPTEN_KEEPALIVE int tvw_step_sections(void) { return TVW_SECTIONS; }

EMSCRIPTEN_KEEPALIVE uint8_t *tvw_output_data(void) { return run->stream.next_out; }
EMSCRIPTEN_KEEPALIVE size_t tvw_output_size(void) { return run->stream.avail_out; }
EMSCRIPTEN_KEEPALIVE void tvw_output_done(void) { xd3_consume_output(&run->stream); }
/* Bytes of output given so far. */
EMSCRIPTEN_KEEPALIVE double tvw_output_total(void) { return (double)run->stream.total_out; }

/* The window the decoder is in, counted from 0: the one a block is asked for. */
EMSCRIPTEN_KEEPALIVE double tvw_window(void) { return (double)run->stream.current_window; }

/* The block to read: where it starts in the source, how many bytes (fewer for the last block,
 * none past the end), and where to put them. */
EMSCRIPTEN_KEEPALIVE double tvw_block_offset(void) {
  return (double)(run->pending_blkno * TVW_BLOCK_SIZE);
}
EMSCRIPTEN_KEEPALIVE size_t tvw_block_length(void) {
  uint64_t start = run->pending_blkno * TVW_BLOCK_SIZE;
  if (start >= run->source_size) return 0;
  uint64_t left = run->source_size - start;
  return left < TVW_BLOCK_SIZE ? (size_t)left : TVW_BLOCK_SIZE;
}
EMSCRIPTEN_KEEPALIVE uint8_t *tvw_block_buffer(void) {
  return tvb_bytes(&run->cache, run->pending_slot);
}
/* The block is in the buffer, all tvw_block_length bytes of it. */
EMSCRIPTEN_KEEPALIVE void tvw_block_ready(void) {
  tvb_filled(&run->cache, run->pending_slot, run->pending_blkno, tvw_block_length());
  use_slot(run->pending_slot);
}

/* Ends a decode whose patch is all handed over: zero when it is complete; otherwise
 * tvw_message says why, in xdelta3's words. */
EMSCRIPTEN_KEEPALIVE int tvw_finish(void) {
  if (!run->wrote) {
    fail("nothing to output: patch.tvl");
    return 1;
  }
  int ret = xd3_close_stream(&run->stream);
  if (ret != 0) {
    fail_with(ret);
    return 1;
  }
  return 0;
}

/* The window's sections, for a sections stream: how many plain bytes of each kind (-1 for a
 * section that was not compressed, which the decoder reads as it is, or is not this stream's),
 * and where. Valid until tvw_output_done. */
EMSCRIPTEN_KEEPALIVE double tvw_section_size(int kind) {
  return run->state[kind] == TVW_PLAIN ? (double)run->size[kind] : -1;
}
EMSCRIPTEN_KEEPALIVE const uint8_t *tvw_section_data(int kind) { return run->at[kind]; }

/* Where a sections stream failed: the section kind (-1 outside the sections, where the decoder
 * fails the same way by itself), xdelta3's code and its words. */
EMSCRIPTEN_KEEPALIVE int tvw_failed_kind(void) { return run->failed_kind; }
EMSCRIPTEN_KEEPALIVE int tvw_failed_code(void) { return run->failed_ret; }
EMSCRIPTEN_KEEPALIVE const char *tvw_failed_text(void) { return xd3_errstring(&run->stream); }

/* For the decoder at TVW_WINDOW: room for the window's plain section of `kind`, `size` bytes,
 * which the worker fills before the next step. NULL when the memory is not there. */
EMSCRIPTEN_KEEPALIVE uint8_t *tvw_section_room(int kind, size_t size) {
  if (size > run->given_cap[kind] || run->given[kind] == NULL) {
    uint8_t *bigger = realloc(run->given[kind], size > 0 ? size : 1);
    if (bigger == NULL) return NULL;
    run->given[kind] = bigger;
    run->given_cap[kind] = size;
  }
  tvw_section_done(kind, 0, run->given[kind], size);
  return run->given[kind];
}

/* For the decoder at TVW_WINDOW: the window's section of `kind` failed with xdelta3's code
 * `ret`, in the words the worker has put in tvw_failed_words (at most 255 bytes of UTF-8). */
EMSCRIPTEN_KEEPALIVE char *tvw_failed_words(void) { return run->failed_msg; }
EMSCRIPTEN_KEEPALIVE void tvw_section_failed(int kind, int ret) {
  run->failed_kind = kind;
  run->failed_ret = ret;
  run->failed_msg[sizeof run->failed_msg - 1] = '\0';
}
