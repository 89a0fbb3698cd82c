// 32-point fast cosine transform: the matrixing step of the polyphase
// synthesis (ISO/IEC 11172-3, Annex A, synthesis subband filter), as the
// tests and tools call it. The stages themselves are in synth.h (plain
// code) and dct_lanes.h (four values at a time).
//
// Five butterfly stages over the coefficients of pnts (80 multiplications),
// a recombination of partial sums, and 33 outputs: with X[n] the
// unnormalised DCT-II of the input, the row a gets X[16 + m] (m = 0..15),
// the row b X[16 - m] (m = 0..16).
#include "synth.h"

void dct64(const float* in, float* a, float* b, int path) {
#if defined(__SSE2__)
  if (path >= SIMD_AVX2) return synthesis::dct64_avx2(in, a, b);
  if (path >= SIMD_SSE2) return synthesis::dct64_sse2(in, a, b);
#endif
  (void)path;
  synthesis::dct_rows_plain<1, float>(in, a, b, pnts);
}

void dct64_pair(const float* in0, const float* in1, float* a0, float* b0, float* a1, float* b1, int path) {
#if defined(__SSE2__)
  if (path >= SIMD_AVX2) return synthesis::dct64_pair_avx2(in0, in1, a0, b0, a1, b1);
#endif
  dct64(in0, a0, b0, path);
  dct64(in1, a1, b1, path);
}
