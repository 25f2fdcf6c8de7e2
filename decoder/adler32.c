#include "adler32.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

enum {
  kBase = 65521,  // the largest prime below 2^16
  kMax = 5552,    // the most bytes before the 32-bit sums could overflow
};

static void scalar(uint64_t* s1, uint64_t* s2, const uint8_t* buf, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    *s1 += buf[i];
    *s2 += *s1;
  }
}

#if defined(__SSE2__)
static uint32_t lanes_sum(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return (uint32_t)_mm_cvtsi128_si32(v);
}

// `blocks` 16-byte blocks, at most kMax / 16 of them. Byte i of a block counts 16 - i times
// into s2 for its own block, and 16 times more for every block after it.
static void vector(uint64_t* s1, uint64_t* s2, const uint8_t* buf, size_t blocks) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i first_weights = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i second_weights = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  __m128i sum = zero;       // bytes so far
  __m128i earlier = zero;   // for each block, the bytes of the blocks before it
  __m128i weighted = zero;  // bytes by their place within their block
  for (size_t k = 0; k < blocks; ++k) {
    __m128i bytes = _mm_loadu_si128((const __m128i*)(buf + 16 * k));
    earlier = _mm_add_epi32(earlier, sum);
    sum = _mm_add_epi32(sum, _mm_sad_epu8(bytes, zero));
    weighted =
        _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(bytes, zero), first_weights));
    weighted =
        _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(bytes, zero), second_weights));
  }
  *s2 += 16 * blocks * *s1 + 16 * (uint64_t)lanes_sum(earlier) + lanes_sum(weighted);
  *s1 += lanes_sum(sum);
}
#endif

unsigned long tarvelion_adler32(unsigned long adler, const uint8_t* buf, size_t len) {
  uint64_t s1 = adler & 0xffff;
  uint64_t s2 = (adler >> 16) & 0xffff;
  while (len > 0) {
    size_t n = len < kMax ? len : kMax;
#if defined(__SSE2__)
    size_t blocks = n / 16;
    vector(&s1, &s2, buf, blocks);
    scalar(&s1, &s2, buf + 16 * blocks, n - 16 * blocks);
#else
    scalar(&s1, &s2, buf, n);
#endif
    s1 %= kBase;
    s2 %= kBase;
    buf += n;
    len -= n;
  }
  return (unsigned long)((s2 << 16) | s1);
}
