/* The source image's blocks the decoder has read lately: a fixed number of slots of one block
 * each, allocated once, the least recently used one handed out for the next block to read.
 *
 * Single-threaded: the cache belongs to the one decode that made it (web/decode_entry.c). A
 * slot's bytes stay where they are until the slot is handed out again. */
#ifndef TARVELION_BLOCK_CACHE_H
#define TARVELION_BLOCK_CACHE_H

#include <stddef.h>
#include <stdint.h>

typedef struct {
  uint64_t blkno; /* UINT64_MAX while empty */
  size_t size;    /* bytes read into it */
  uint64_t used;  /* when it was last looked up or filled, by the cache's clock */
} tvb_slot;

typedef struct {
  uint8_t *bytes; /* slots * blksize */
  tvb_slot *slots;
  size_t count;
  size_t blksize;
  uint64_t clock;
} tvb_cache;

/* Zero on success, nonzero when the memory is not there (the cache is then empty). */
int tvb_open(tvb_cache *cache, size_t count, size_t blksize);
void tvb_close(tvb_cache *cache);

/* The slot holding block `blkno`, or -1. */
long tvb_find(tvb_cache *cache, uint64_t blkno);

/* The slot to read the next block into: the least recently used one, emptied. It holds block
 * `blkno` once tvb_filled has been called; a read that fails leaves it empty. */
size_t tvb_take(tvb_cache *cache);
void tvb_filled(tvb_cache *cache, size_t slot, uint64_t blkno, size_t size);

static inline uint8_t *tvb_bytes(const tvb_cache *cache, size_t slot) {
  return cache->bytes + slot * cache->blksize;
}

#endif
