// Adler-32 (RFC 1950) for the decoder's per-window check: SSE2 on x86-64, WebAssembly SIMD in
// the web edition's decoder, plain C elsewhere.
#ifndef TARVELION_ADLER32_H
#define TARVELION_ADLER32_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The checksum `adler` continued over `len` bytes at `buf`; start with 1.
unsigned long tarvelion_adler32(unsigned long adler, const uint8_t* buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif
