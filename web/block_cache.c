/*
 * Caches blocks in fixed slots found by linear scan. After a miss in tvb_find, the caller gets a
 * slot from tvb_take, reads into it and reports it with tvb_filled. Lookups and takes stamp slots
 * from one rising clock, and the lowest stamp is reused first.
 */
#include "block_cache.h"

#include <stdlib.h>

int tvb_open(tvb_cache *cache, size_t count, size_t blksize) {
  cache->bytes = malloc(count * blksize);
  cache->slots = calloc(count, sizeof(tvb_slot));
  cache->count = count;
  cache->blksize = blksize;
  cache->clock = 0;
  if (cache->bytes == NULL || cache->slots == NULL) {
    tvb_close(cache);
    return 1;
  }
  /* Zeroed slots would otherwise pass for block 0. Their zero stamps make them go first in
     tvb_take. */
  for (size_t i = 0; i < count; i++) cache->slots[i].blkno = UINT64_MAX;
  return 0;
}

void tvb_close(tvb_cache *cache) {
  free(cache->bytes);
  free(cache->slots);
  cache->bytes = NULL;
  cache->slots = NULL;
  cache->count = 0;
}

long tvb_find(tvb_cache *cache, uint64_t blkno) {
  for (size_t i = 0; i < cache->count; i++) {
    if (cache->slots[i].blkno == blkno) {
      cache->slots[i].used = ++cache->clock;
      return (long)i;
    }
  }
  return -1;
}

size_t tvb_take(tvb_cache *cache) {
  size_t oldest = 0;
  for (size_t i = 1; i < cache->count; i++) {
    if (cache->slots[i].used < cache->slots[oldest].used) oldest = i;
  }
  cache->slots[oldest].blkno = UINT64_MAX;
  cache->slots[oldest].size = 0;
  /* Stamped now, so the next take prefers another slot even before this one is filled. */
  cache->slots[oldest].used = ++cache->clock;
  return oldest;
}

void tvb_filled(tvb_cache *cache, size_t slot, uint64_t blkno, size_t size) {
  cache->slots[slot].blkno = blkno;
  cache->slots[slot].size = size;
}
