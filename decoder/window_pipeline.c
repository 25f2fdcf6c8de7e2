/* The ordered window pipeline (window_pipeline.h).
 *
 * Who owns what. One mutex, `mu`, guards every field of the pipeline except those marked
 * "fixed" (set by tvp_start before the first thread starts and read-only afterwards;
 * pthread_create orders them before every read). Whoever changes a field that another thread
 * may be waiting on signals that thread's condition (the last column) before unlocking.
 *
 *   field                written by                        read by          wakes
 *   work, out_budget,    tvp_start (fixed)                 everyone
 *   chain_args, threads
 *   handed               caller (tvp_hand_over)            everyone         chains; decoders
 *                                                                           when kinds is 0
 *   input_ended          caller (tvp_end_input)            chains           chains
 *   taken                caller (tvp_next)                 everyone
 *   released             caller (tvp_release)              decoders         decoders
 *   passed[c]            chain c                           decoders, caller decoders, when
 *                                                                           the least rises;
 *                                                                           caller, when
 *                                                                           k is taken's
 *   chain_failed[c]      chain c, leaving passed[c] at     caller           caller
 *                        the failing window
 *   held                 caller (+ hand over, - release),  caller
 *                        chains (+ their steps)
 *   out_held, pool,      decoders (- pool at a claim,      decoders         decoders
 *   pooled               + decoded bytes), caller
 *                        (- release, + pool)
 *   stopping             tvp_stop                          all threads      everyone
 *   slot(k).held         caller at hand over, chains (+)   caller
 *   slot(k).ret[c]       chain c, before passed[c] > k     caller
 *   slot(k).claimed      the decoder that claims k         decoders
 *   slot(k).decoded,     that decoder, when decode         caller           caller, when
 *   .ret[kinds], .out    returns                                            k is taken's
 *
 * Window k's own data (the caller's ring entry, and the buffer a decoder fills between its
 * claim and `decoded`) is not under the lock. It changes hands by these events, each a store
 * and a load of a guarded field, so the mutex orders what was written before the event before
 * what is read after it:
 *   - the caller fills the entry, then raises `handed` past k;
 *   - chain c works on its own kind's part after it has seen handed > k, then raises passed[c]
 *     past k; the chains never touch each other's parts;
 *   - the decoder that sets slot(k).claimed (only once every passed[c] > k) reads the whole
 *     entry and fills its buffer, then sets slot(k).decoded;
 *   - the caller reads the result once it has seen decoded (or chain_failed[c] with
 *     passed[c] == k), and writes the window out.
 * Reuse: entry and slot k % TVP_RING are handed over again (for window k + TVP_RING) only after
 * tvp_release of window k. Window k is released only after it was taken ready without a
 * failure, which needs passed[c] > k for every chain c (each chain steps through every window,
 * also those whose section of its kind is stored plain) and `decoded`, which its decoder sets
 * when it is done with the window. After a failure nothing is reused: tvp_stop joins every
 * thread before the caller frees anything. */
#include "window_pipeline.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#ifdef TVP_SHAKE
#include <sched.h>
#include <time.h>
#endif

enum { TVP_POOL = 16 }; /* spare output buffers kept, at most */

struct tvp_pipeline;

/* What a chain thread starts with. */
typedef struct {
  struct tvp_pipeline *p;
  int kind;
} tvp_chain_arg;

typedef struct {
  size_t held;
  int ret[TVP_MAX_KINDS + 1];
  int claimed;
  int decoded;
  tvp_buffer out;
} tvp_slot;

struct tvp_pipeline {
  tvp_work work;
  size_t out_budget;
  tvp_chain_arg chain_args[TVP_MAX_KINDS];
  pthread_t threads[TVP_MAX_KINDS + TVP_MAX_DECODERS];
  int nthreads;

  pthread_mutex_t mu;
  pthread_cond_t more_windows; /* chains wait on it */
  pthread_cond_t decodable;    /* decoding threads wait on it */
  pthread_cond_t outcome_in;   /* the caller waits on it */
  uint64_t handed;
  int input_ended;
  uint64_t taken;
  uint64_t released;
  uint64_t passed[TVP_MAX_KINDS];
  int chain_failed[TVP_MAX_KINDS];
  size_t held;
  size_t out_held;
  tvp_buffer pool[TVP_POOL];
  int pooled;
  int stopping;
  tvp_slot slots[TVP_RING];
};

#ifdef TVP_SHAKE
/* Test builds only: a yield or a short sleep at random points, most of them with the lock
 * held, so that one run meets schedules a fast machine seldom shows. The work's shake_seed
 * sets the seed. */
static unsigned shake_seed(unsigned seed, unsigned salt) { return seed * 2654435761u + salt; }
static void shake(unsigned *state) {
  unsigned r;
  *state = *state * 1103515245u + 12345u;
  r = (*state >> 16) & 0x7fff;
  if (r % 4 == 0) {
    sched_yield();
  } else if (r % 17 == 0) {
    struct timespec pause = {0, (long)(r % 200) * 1000};
    nanosleep(&pause, NULL);
  }
}
#define TVP_SHAKE_STATE(name, p, salt) unsigned name = shake_seed((p)->work.shake_seed, salt)
#define TVP_SHAKE_AT(state) shake(&(state))
#else
#define TVP_SHAKE_STATE(name, p, salt) int name = 0
#define TVP_SHAKE_AT(state) (void)(state)
#endif

static tvp_slot *slot_of(tvp_pipeline *p, uint64_t window) { return &p->slots[window % TVP_RING]; }

/* Under mu: the windows before this one have passed every chain. */
static uint64_t chains_passed(const tvp_pipeline *p) {
  uint64_t limit = p->handed;
  int c;
  for (c = 0; c < p->work.kinds; ++c) {
    if (p->passed[c] < limit) {
      limit = p->passed[c];
    }
  }
  return limit;
}

static void *run_chain(void *arg) {
  tvp_pipeline *p = ((tvp_chain_arg *)arg)->p;
  int kind = ((tvp_chain_arg *)arg)->kind;
  void *chain = p->work.chain_begin != NULL ? p->work.chain_begin(p->work.ctx, kind) : NULL;
  uint64_t k;
  TVP_SHAKE_STATE(shake_state, p, (unsigned)kind);

  for (k = 0;; ++k) {
    size_t held = 0;
    uint64_t before;
    int ret;
    pthread_mutex_lock(&p->mu);
    TVP_SHAKE_AT(shake_state);
    while (!p->stopping && k >= p->handed && !p->input_ended) {
      pthread_cond_wait(&p->more_windows, &p->mu);
    }
    if (p->stopping || k >= p->handed) {
      pthread_mutex_unlock(&p->mu);
      break;
    }
    pthread_mutex_unlock(&p->mu);
    TVP_SHAKE_AT(shake_state);

    ret = p->work.chain_step(p->work.ctx, chain, kind, k, &held);

    pthread_mutex_lock(&p->mu);
    TVP_SHAKE_AT(shake_state);
    slot_of(p, k)->ret[kind] = ret;
    slot_of(p, k)->held += held;
    p->held += held;
    if (ret != 0) {
      p->chain_failed[kind] = 1; /* passed[kind] stays at k: no window from k on goes further */
    } else {
      before = chains_passed(p);
      p->passed[kind] = k + 1;
      if (chains_passed(p) != before) {
        pthread_cond_broadcast(&p->decodable);
      }
    }
    /* A failure, or a pass of the window the caller waits for (whose outcome may be known now:
     * a later chain may have failed on it), is news for the caller. */
    if (ret != 0 || k == p->taken) {
      pthread_cond_signal(&p->outcome_in);
    }
    pthread_mutex_unlock(&p->mu);
    if (ret != 0) {
      break;
    }
  }
  if (p->work.chain_end != NULL) {
    p->work.chain_end(p->work.ctx, chain);
  }
  return NULL;
}

/* Under mu: the earliest window a decoding thread may claim now, if any. One window beyond the
 * released ones is always allowed; the others while the decoded bytes are within budget. */
static int next_claim(tvp_pipeline *p, uint64_t *window) {
  uint64_t k, limit = chains_passed(p);
  for (k = p->released; k < limit; ++k) {
    if (k > p->released && p->out_held >= p->out_budget) {
      return 0;
    }
    if (!slot_of(p, k)->claimed) {
      *window = k;
      return 1;
    }
  }
  return 0;
}

static void *run_decoder(void *arg) {
  tvp_pipeline *p = (tvp_pipeline *)arg;
  void *decoder = p->work.decoder_begin != NULL ? p->work.decoder_begin(p->work.ctx) : NULL;
  TVP_SHAKE_STATE(shake_state, p, (unsigned)((uintptr_t)&decoder >> 4));

  for (;;) {
    tvp_buffer out = {NULL, 0, 0};
    uint64_t k = 0;
    int found, ret;
    pthread_mutex_lock(&p->mu);
    TVP_SHAKE_AT(shake_state);
    while (!(found = next_claim(p, &k)) && !p->stopping) {
      pthread_cond_wait(&p->decodable, &p->mu);
    }
    if (!found || p->stopping) {
      pthread_mutex_unlock(&p->mu);
      break;
    }
    slot_of(p, k)->claimed = 1;
    if (p->pooled > 0) {
      out = p->pool[--p->pooled];
      p->out_held -= out.cap;
    }
    pthread_mutex_unlock(&p->mu);
    TVP_SHAKE_AT(shake_state);

    out.len = 0;
    ret = p->work.decode(p->work.ctx, decoder, k, &out);

    pthread_mutex_lock(&p->mu);
    TVP_SHAKE_AT(shake_state);
    slot_of(p, k)->ret[p->work.kinds] = ret;
    slot_of(p, k)->out = out;
    slot_of(p, k)->decoded = 1;
    p->out_held += out.cap;
    if (k == p->taken) {
      pthread_cond_signal(&p->outcome_in);
    }
    pthread_mutex_unlock(&p->mu);
  }
  if (p->work.decoder_end != NULL) {
    p->work.decoder_end(p->work.ctx, decoder);
  }
  return NULL;
}

tvp_pipeline *tvp_start(const tvp_work *work, int decoders, size_t out_budget) {
  tvp_pipeline *p;
  int c, i;
  if (work->kinds < 0 || work->kinds > TVP_MAX_KINDS || decoders < 1 ||
      decoders > TVP_MAX_DECODERS || (p = (tvp_pipeline *)calloc(1, sizeof *p)) == NULL) {
    return NULL;
  }
  p->work = *work;
  p->out_budget = out_budget;
  for (c = 0; c < work->kinds; ++c) {
    p->chain_args[c].p = p;
    p->chain_args[c].kind = c;
  }
  if (pthread_mutex_init(&p->mu, NULL) != 0) {
    free(p);
    return NULL;
  }
  pthread_cond_init(&p->more_windows, NULL);
  pthread_cond_init(&p->decodable, NULL);
  pthread_cond_init(&p->outcome_in, NULL);
  /* Every fixed field is set: the threads may start. */
  for (c = 0; c < work->kinds; ++c) {
    if (pthread_create(&p->threads[p->nthreads], NULL, run_chain, &p->chain_args[c]) != 0) {
      tvp_stop(p);
      return NULL;
    }
    p->nthreads += 1;
  }
  for (i = 0; i < decoders; ++i) {
    if (pthread_create(&p->threads[p->nthreads], NULL, run_decoder, p) != 0) {
      tvp_stop(p);
      return NULL;
    }
    p->nthreads += 1;
  }
  return p;
}

int tvp_has_room(tvp_pipeline *p, size_t budget) {
  int room;
  pthread_mutex_lock(&p->mu);
  room = p->handed - p->released < TVP_RING && (p->held < budget || p->handed == p->released);
  pthread_mutex_unlock(&p->mu);
  return room;
}

void tvp_hand_over(tvp_pipeline *p, size_t held) {
  tvp_slot *s;
  pthread_mutex_lock(&p->mu);
  s = slot_of(p, p->handed);
  memset(s, 0, sizeof *s);
  s->held = held;
  p->held += held;
  p->handed += 1;
  pthread_cond_broadcast(p->work.kinds > 0 ? &p->more_windows : &p->decodable);
  pthread_mutex_unlock(&p->mu);
}

/* Only the caller writes `handed`, so the caller may read it without the lock. */
uint64_t tvp_handed(const tvp_pipeline *p) { return p->handed; }

void tvp_end_input(tvp_pipeline *p) {
  pthread_mutex_lock(&p->mu);
  p->input_ended = 1;
  pthread_cond_broadcast(&p->more_windows);
  pthread_mutex_unlock(&p->mu);
}

/* Under mu: TVP_NONE, TVP_PENDING, or TVP_READY with the result filled in. */
static int outcome(tvp_pipeline *p, tvp_result *result) {
  uint64_t k = p->taken;
  tvp_slot *s = slot_of(p, k);
  int c;
  if (k >= p->handed) {
    return TVP_NONE;
  }
  result->window = k;
  result->out.bytes = NULL;
  result->out.cap = result->out.len = 0;
  for (c = 0; c < p->work.kinds; ++c) {
    if (p->passed[c] > k) {
      continue;
    }
    if (!p->chain_failed[c]) {
      return TVP_PENDING;
    }
    /* Chain c failed at window passed[c], which is k: every window before k was taken. */
    result->ret = s->ret[c];
    result->stage = c;
    return TVP_READY;
  }
  if (!s->decoded) {
    return TVP_PENDING;
  }
  result->ret = s->ret[p->work.kinds];
  result->stage = p->work.kinds;
  if (result->ret == 0) {
    /* The buffer is the caller's now; it comes back through tvp_release. */
    result->out = s->out;
    s->out.bytes = NULL;
    s->out.cap = 0;
  }
  return TVP_READY;
}

int tvp_next(tvp_pipeline *p, int wait, tvp_result *result) {
  int state;
  pthread_mutex_lock(&p->mu);
  while ((state = outcome(p, result)) == TVP_PENDING && wait) {
    pthread_cond_wait(&p->outcome_in, &p->mu);
  }
  if (state == TVP_READY) {
    p->taken += 1;
  }
  pthread_mutex_unlock(&p->mu);
  return state;
}

void tvp_release(tvp_pipeline *p, tvp_buffer out) {
  pthread_mutex_lock(&p->mu);
  p->held -= slot_of(p, p->released)->held;
  p->out_held -= out.cap;
  p->released += 1;
  if (out.bytes != NULL && p->pooled < TVP_POOL && p->out_held + out.cap <= p->out_budget) {
    p->pool[p->pooled++] = out;
    p->out_held += out.cap;
    out.bytes = NULL;
  }
  pthread_cond_broadcast(&p->decodable);
  pthread_mutex_unlock(&p->mu);
  free(out.bytes);
}

void tvp_stop(tvp_pipeline *p) {
  uint64_t k;
  int i;
  pthread_mutex_lock(&p->mu);
  p->stopping = 1;
  pthread_cond_broadcast(&p->more_windows);
  pthread_cond_broadcast(&p->decodable);
  pthread_mutex_unlock(&p->mu);
  for (i = 0; i < p->nthreads; ++i) {
    pthread_join(p->threads[i], NULL);
  }
  /* Decoded windows that were never written, and the pool. */
  for (k = p->released; k < p->handed; ++k) {
    free(slot_of(p, k)->out.bytes);
  }
  while (p->pooled > 0) {
    free(p->pool[--p->pooled].bytes);
  }
  pthread_cond_destroy(&p->outcome_in);
  pthread_cond_destroy(&p->decodable);
  pthread_cond_destroy(&p->more_windows);
  pthread_mutex_destroy(&p->mu);
  free(p);
}
