#include "adler32.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__wasm_simd128__)
#include <wasm_simd128.h>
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
#elif defined(__wasm_simd128__)
static uint32_t lanes_sum(v128_t v) {
  return (uint32_t)wasm_i32x4_extract_lane(v, 0) + (uint32_t)wasm_i32x4_extract_lane(v, 1) +
         (uint32_t)wasm_i32x4_extract_lane(v, 2) + (uint32_t)wasm_i32x4_extract_lane(v, 3);
}

// The same sums as the SSE2 loop's, in WebAssembly's own SIMD: the bytes added pairwise into
// four lanes, and weighted by dot products of their 16-bit halves.
static void vector(uint64_t* s1, uint64_t* s2, const uint8_t* buf, size_t blocks) {
  const v128_t zero = wasm_i32x4_splat(0);
  const v128_t first_weights = wasm_i16x8_make(16, 15, 14, 13, 12, 11, 10, 9);
  const v128_t second_weights = wasm_i16x8_make(8, 7, 6, 5, 4, 3, 2, 1);
  v128_t sum = zero;
  v128_t earlier = zero;
  v128_t weighted = zero;
  for (size_t k = 0; k < blocks; ++k) {
    v128_t bytes = wasm_v128_load(buf + 16 * k);
    earlier = wasm_i32x4_add(earlier, sum);
    sum = wasm_i32x4_add(
        sum, wasm_u32x4_extadd_pairwise_u16x8(wasm_u16x8_extadd_pairwise_u8x16(bytes)));
    weighted = wasm_i32x4_add(
        weighted, wasm_i32x4_dot_i16x8(wasm_u16x8_extend_low_u8x16(bytes), first_weights));
    weighted = wasm_i32x4_add(
        weighted, wasm_i32x4_dot_i16x8(wasm_u16x8_extend_high_u8x16(bytes), second_weights));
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
#if defined(__SSE2__) || defined(__wasm_simd128__)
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
