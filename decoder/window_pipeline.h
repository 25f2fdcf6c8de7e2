/* An ordered pipeline for a patch's windows.
 *
 * One thread, the caller, hands windows over in order and takes them back in the same order
 * once they are done. In between, each window passes every chain (one thread per section kind,
 * windows strictly in order, because a secondary compressor carries its state from one window
 * to the next) and then one of a few decoding threads, which may work on several windows at
 * once. The work itself is the caller's: the pipeline only runs it, keeps the order, bounds the
 * memory held, and stops at the first failure in window order.
 *
 * The caller keeps the windows' own data in a ring of TVP_RING entries, window k at
 * k % TVP_RING. It fills entry k before tvp_hand_over and may reuse it for window k + TVP_RING
 * only after tvp_release of window k; by then no thread of the pipeline will look at window k
 * again. (window_pipeline.c states the rule in full.) */
#ifndef TARVELION_WINDOW_PIPELINE_H
#define TARVELION_WINDOW_PIPELINE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  TVP_MAX_KINDS = 3, /* chains, at most */
  TVP_RING = 1024,   /* windows handed over and not yet released, at most */
  TVP_MAX_DECODERS = 8,
};

/* A decoded window's bytes. Buffers come from malloc; the pipeline keeps a few for reuse. */
typedef struct {
  uint8_t *bytes;
  size_t cap;
  size_t len;
} tvp_buffer;

/* The work, run on the pipeline's threads. Each function gets `ctx`; a chain or a decoding
 * thread gets its own state from its begin function (NULL is allowed) and hands it to end. */
typedef struct {
  void *ctx;
  int kinds; /* chains to run, 0..TVP_MAX_KINDS */
  void *(*chain_begin)(void *ctx, int kind);
  /* Chain `kind`'s step for `window`, windows in order; adds to *held the bytes of memory the
   * window now holds beyond what was handed over. 0 or an error code. */
  int (*chain_step)(void *ctx, void *chain, int kind, uint64_t window, size_t *held);
  void (*chain_end)(void *ctx, void *chain);
  void *(*decoder_begin)(void *ctx);
  /* Decodes `window` into `out` (which it may grow with realloc), once every chain has passed
   * it. 0 or an error code. */
  int (*decode)(void *ctx, void *decoder, uint64_t window, tvp_buffer *out);
  void (*decoder_end)(void *ctx, void *decoder);
  /* Test builds of the pipeline (TVP_SHAKE) only: seeds its pauses at random points. */
  unsigned shake_seed;
} tvp_work;

typedef struct tvp_pipeline tvp_pipeline;

/* Starts the chains and `decoders` decoding threads (1..TVP_MAX_DECODERS), which decode ahead
 * of the caller while the decoded windows not yet released hold less than `out_budget` bytes
 * (the next window to be released is always decoded). NULL when the threads cannot be had;
 * nothing is left running then. */
tvp_pipeline *tvp_start(const tvp_work *work, int decoders, size_t out_budget);

/* Whether the caller may hand over another window: fewer than TVP_RING are out, and the memory
 * they hold is under `budget` bytes (one window is always allowed). */
int tvp_has_room(tvp_pipeline *p, size_t budget);

/* Window number tvp_handed(p) is filled in and holds `held` bytes: the threads may start on
 * it. */
void tvp_hand_over(tvp_pipeline *p, size_t held);
uint64_t tvp_handed(const tvp_pipeline *p);

/* No more windows will be handed over. */
void tvp_end_input(tvp_pipeline *p);

enum {
  TVP_NONE,    /* every window handed over has been taken */
  TVP_PENDING, /* the next window's outcome is not known yet */
  TVP_READY,   /* the next window's outcome is in the result */
};

/* The outcome of the next window in order, not yet taken. */
typedef struct {
  uint64_t window;
  int ret;        /* 0, or the first failure: */
  int stage;      /* the chain that failed (0..kinds-1), or kinds for the decoding */
  tvp_buffer out; /* the decoded bytes when ret is 0; the caller's until tvp_release */
} tvp_result;

/* TVP_NONE, TVP_PENDING or TVP_READY; with `wait`, never TVP_PENDING: waits for the outcome.
 * A window whose outcome has been returned ready is taken: the next call is about the next
 * window. */
int tvp_next(tvp_pipeline *p, int wait, tvp_result *result);

/* The window taken last has been written; its entry may be reused, and `out` goes back to
 * the pipeline. */
void tvp_release(tvp_pipeline *p, tvp_buffer out);

/* Stops and joins every thread and frees the pipeline. */
void tvp_stop(tvp_pipeline *p);

#ifdef __cplusplus
}
#endif

#endif
