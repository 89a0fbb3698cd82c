// 32-point fast cosine transform: the matrixing step of the polyphase
// synthesis (ISO/IEC 11172-3, Annex A, synthesis subband filter).
//
// Five butterfly stages over the coefficients of pnts (80 multiplications),
// a recombination of partial sums, and 33 outputs: with X[n] the
// unnormalised DCT-II of the input, out0[16 m] = X[16 - m] (m = 0..16) and
// out1[16 m] = X[16 + m] (m = 0..15). The standard's V[0..63] follows by
// V[m] = out1[16 m], V[32 + m] = -out0[16 m] and its symmetries.
#include "simd.h"
#include "synthesis.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <type_traits>

namespace {

constexpr int POINTS = 32;
constexpr int OUT_STRIDE = 16;  // one row of a synthesis buffer half

// One butterfly stage over blocks of `size`: the sum goes to the lower half
// of a block, the difference (reversed in every odd-numbered block) times
// the coefficient to the mirrored position of the upper half. T is the
// arithmetic type, C that of the coefficients.
template <int size, class In, class T, class C>
inline void butterflies(const In* __restrict in, T* __restrict out, const C* __restrict coeff) {
  static_assert(POINTS % size == 0 && size >= 2, "blocks tile the 32 values");
#pragma GCC unroll 16
  for (int b = 0; b < POINTS; b += size) {
    const bool reversed = (b / size) % 2 != 0;
#pragma GCC unroll 16
    for (int k = 0; k < size / 2; k++) {
      const T lo = in[b + k];
      const T hi = in[b + size - 1 - k];
      out[b + k] = lo + hi;
      out[b + size - 1 - k] = (reversed ? hi - lo : lo - hi) * coeff[k];
    }
  }
}

#if defined(__SSE2__)
// The same stages four values at a time, with the same operations on every
// value, so the results are those of the scalar stages. A reversed block's
// hi - lo times c is computed as (lo - hi) times -c, which is exact.
[[gnu::always_inline]] inline __m128 reversed(__m128 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)); }

// Stages of 32, 16 and 8 values on the eight vectors of the input, kept in
// registers: a block of `size` is size / 4 vectors, its upper half read and
// written reversed.
template <int size>
[[gnu::always_inline]] inline void butterflies_sse2(__m128* v, const float* coeff) {
  constexpr int n = size / 4;  // vectors per block
#pragma GCC unroll 8
  for (int b = 0; b < 8; b += n) {
    const bool rev = (b / n) % 2 != 0;
#pragma GCC unroll 4
    for (int k = 0; k < n / 2; k++) {
      const __m128 lo = v[b + k];
      const __m128 hi = reversed(v[b + n - 1 - k]);
      v[b + k] = _mm_add_ps(lo, hi);
      const __m128 d = rev ? _mm_sub_ps(hi, lo) : _mm_sub_ps(lo, hi);
      v[b + n - 1 - k] = reversed(_mm_mul_ps(d, _mm_loadu_ps(coeff + 4 * k)));
    }
  }
}

// Blocks of 4: lanes 0 and 1 the sums, 2 and 3 the differences of 1, 2 and
// 0, 3 (each block of a pair with its own direction).
[[gnu::always_inline]] inline void butterflies4_sse2(__m128* v, const float* coeff) {
  const __m128 normal = _mm_setr_ps(0.0f, 0.0f, coeff[1], coeff[0]);
  const __m128 turned = _mm_setr_ps(0.0f, 0.0f, -coeff[1], -coeff[0]);
#pragma GCC unroll 8
  for (int b = 0; b < 8; b++) {
    const __m128 r = reversed(v[b]);
    const __m128 m = _mm_mul_ps(_mm_sub_ps(r, v[b]), b % 2 ? turned : normal);
    v[b] = _mm_shuffle_ps(_mm_add_ps(v[b], r), m, _MM_SHUFFLE(3, 2, 1, 0));
  }
}

// Blocks of 2, a normal and a reversed one per vector.
[[gnu::always_inline]] inline void butterflies2_sse2(__m128* v, const float* coeff) {
  const __m128 c = _mm_setr_ps(0.0f, coeff[0], 0.0f, -coeff[0]);
#pragma GCC unroll 8
  for (int b = 0; b < 8; b++) {
    const __m128 sw = _mm_shuffle_ps(v[b], v[b], _MM_SHUFFLE(2, 3, 0, 1));
    const __m128 t = _mm_shuffle_ps(_mm_add_ps(v[b], sw), _mm_mul_ps(_mm_sub_ps(sw, v[b]), c),
                                    _MM_SHUFFLE(3, 1, 2, 0));
    v[b] = _mm_shuffle_ps(t, t, _MM_SHUFFLE(3, 1, 2, 0));
  }
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256 rev(__m256 x) {
  return _mm256_permutevar8x32_ps(x, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
}

// The five stages on four 8-value registers: the operations per value are
// those of the SSE2 stages (a reversed block's difference times -c).
[[gnu::target("avx2")]] void stages_avx2(const float* samples, float* a, const float* const* coeff) {
  __m256 v[4];
#pragma GCC unroll 4
  for (int i = 0; i < 4; i++) v[i] = _mm256_loadu_ps(samples + 8 * i);
  // 32: one block, 16 value pairs.
#pragma GCC unroll 4
  for (int k = 0; k < 2; k++) {
    const __m256 lo = v[k], hi = rev(v[3 - k]);
    v[k] = _mm256_add_ps(lo, hi);
    v[3 - k] = rev(_mm256_mul_ps(_mm256_sub_ps(lo, hi), _mm256_loadu_ps(coeff[0] + 8 * k)));
  }
  // 16: two blocks of two registers, the second reversed.
  {
    const __m256 c = _mm256_loadu_ps(coeff[1]);
    const __m256 hi0 = rev(v[1]), hi1 = rev(v[3]);
    const __m256 lo0 = v[0], lo1 = v[2];
    v[0] = _mm256_add_ps(lo0, hi0);
    v[1] = rev(_mm256_mul_ps(_mm256_sub_ps(lo0, hi0), c));
    v[2] = _mm256_add_ps(lo1, hi1);
    v[3] = rev(_mm256_mul_ps(_mm256_sub_ps(hi1, lo1), c));
  }
  // 8: one block per register; its upper half takes the differences.
  {
    const float* c = coeff[2];
    const __m256 normal = _mm256_setr_ps(0.0f, 0.0f, 0.0f, 0.0f, c[3], c[2], c[1], c[0]);
    const __m256 turned = _mm256_setr_ps(0.0f, 0.0f, 0.0f, 0.0f, -c[3], -c[2], -c[1], -c[0]);
#pragma GCC unroll 4
    for (int b = 0; b < 4; b++) {
      const __m256 r = rev(v[b]);
      const __m256 d = _mm256_mul_ps(_mm256_sub_ps(r, v[b]), b % 2 ? turned : normal);
      v[b] = _mm256_blend_ps(_mm256_add_ps(v[b], r), d, 0xf0);
    }
  }
  // 4: as on SSE2 in each half, the upper half's block reversed.
  {
    const float* c = coeff[3];
    const __m256 m4 = _mm256_setr_ps(0.0f, 0.0f, c[1], c[0], 0.0f, 0.0f, -c[1], -c[0]);
#pragma GCC unroll 4
    for (int b = 0; b < 4; b++) {
      const __m256 r = _mm256_shuffle_ps(v[b], v[b], _MM_SHUFFLE(0, 1, 2, 3));
      const __m256 m = _mm256_mul_ps(_mm256_sub_ps(r, v[b]), m4);
      v[b] = _mm256_shuffle_ps(_mm256_add_ps(v[b], r), m, _MM_SHUFFLE(3, 2, 1, 0));
    }
  }
  // 2: as on SSE2.
  {
    const float c0 = coeff[4][0];
    const __m256 c = _mm256_setr_ps(0.0f, c0, 0.0f, -c0, 0.0f, c0, 0.0f, -c0);
#pragma GCC unroll 4
    for (int b = 0; b < 4; b++) {
      const __m256 sw = _mm256_shuffle_ps(v[b], v[b], _MM_SHUFFLE(2, 3, 0, 1));
      const __m256 t = _mm256_shuffle_ps(_mm256_add_ps(v[b], sw), _mm256_mul_ps(_mm256_sub_ps(sw, v[b]), c),
                                         _MM_SHUFFLE(3, 1, 2, 0));
      v[b] = _mm256_shuffle_ps(t, t, _MM_SHUFFLE(3, 1, 2, 0));
    }
  }
#pragma GCC unroll 4
  for (int i = 0; i < 4; i++) _mm256_storeu_ps(a + 8 * i, v[i]);
}
#endif

template <class T, class C>
[[gnu::always_inline]] inline void transform(float* out0, float* out1, const float* samples,
                                             const C* const* coeff, int path) {
  T a[POINTS];
  T r[POINTS];

  auto scalar_stages = [&] {
    butterflies<32>(samples, a, coeff[0]);
    butterflies<16>(a, r, coeff[1]);
    butterflies<8>(r, a, coeff[2]);
    butterflies<4>(a, r, coeff[3]);
    butterflies<2>(r, a, coeff[4]);
  };
#if defined(__SSE2__)
  if constexpr (std::is_same_v<T, float>) {
    if (path >= SIMD_AVX2) {
      stages_avx2(samples, a, coeff);
    } else if (path >= SIMD_SSE2) {
      __m128 v[8];
#pragma GCC unroll 8
      for (int i = 0; i < 8; i++) v[i] = _mm_loadu_ps(samples + 4 * i);
      butterflies_sse2<32>(v, coeff[0]);
      butterflies_sse2<16>(v, coeff[1]);
      butterflies_sse2<8>(v, coeff[2]);
      butterflies4_sse2(v, coeff[3]);
      butterflies2_sse2(v, coeff[4]);
#pragma GCC unroll 8
      for (int i = 0; i < 8; i++) _mm_storeu_ps(a + 4 * i, v[i]);
    } else {
      scalar_stages();
    }
  } else {
    scalar_stages();
  }
#else
  (void)path;
  scalar_stages();
#endif

  // Recombination: each in-place addition reads the values already updated.
#pragma GCC unroll 8
  for (int b = 2; b < POINTS; b += 4) a[b] += a[b + 1];
#pragma GCC unroll 4
  for (int b = 4; b < POINTS; b += 8) {
    a[b] += a[b + 2];
    a[b + 2] += a[b + 1];
    a[b + 1] += a[b + 3];
  }
#pragma GCC unroll 2
  for (int b = 8; b < POINTS; b += 16) {
    a[b] += a[b + 4];
    a[b + 4] += a[b + 2];
    a[b + 2] += a[b + 6];
    a[b + 6] += a[b + 1];
    a[b + 1] += a[b + 5];
    a[b + 5] += a[b + 3];
    a[b + 3] += a[b + 7];
  }

  out0[OUT_STRIDE * 0] = static_cast<float>(a[1]);
  out0[OUT_STRIDE * 1] = static_cast<float>(a[17] + a[30]);
  out0[OUT_STRIDE * 2] = static_cast<float>(a[14]);
  out0[OUT_STRIDE * 3] = static_cast<float>(a[30] + a[22]);
  out0[OUT_STRIDE * 4] = static_cast<float>(a[6]);
  out0[OUT_STRIDE * 5] = static_cast<float>(a[22] + a[26]);
  out0[OUT_STRIDE * 6] = static_cast<float>(a[10]);
  out0[OUT_STRIDE * 7] = static_cast<float>(a[26] + a[18]);
  out0[OUT_STRIDE * 8] = static_cast<float>(a[2]);
  out0[OUT_STRIDE * 9] = static_cast<float>(a[18] + a[28]);
  out0[OUT_STRIDE * 10] = static_cast<float>(a[12]);
  out0[OUT_STRIDE * 11] = static_cast<float>(a[28] + a[20]);
  out0[OUT_STRIDE * 12] = static_cast<float>(a[4]);
  out0[OUT_STRIDE * 13] = static_cast<float>(a[20] + a[24]);
  out0[OUT_STRIDE * 14] = static_cast<float>(a[8]);
  out0[OUT_STRIDE * 15] = static_cast<float>(a[24] + a[16]);
  out0[OUT_STRIDE * 16] = static_cast<float>(a[0]);

  out1[OUT_STRIDE * 0] = static_cast<float>(a[1]);
  out1[OUT_STRIDE * 1] = static_cast<float>(a[25] + a[17]);
  out1[OUT_STRIDE * 2] = static_cast<float>(a[9]);
  out1[OUT_STRIDE * 3] = static_cast<float>(a[21] + a[25]);
  out1[OUT_STRIDE * 4] = static_cast<float>(a[5]);
  out1[OUT_STRIDE * 5] = static_cast<float>(a[29] + a[21]);
  out1[OUT_STRIDE * 6] = static_cast<float>(a[13]);
  out1[OUT_STRIDE * 7] = static_cast<float>(a[19] + a[29]);
  out1[OUT_STRIDE * 8] = static_cast<float>(a[3]);
  out1[OUT_STRIDE * 9] = static_cast<float>(a[27] + a[19]);
  out1[OUT_STRIDE * 10] = static_cast<float>(a[11]);
  out1[OUT_STRIDE * 11] = static_cast<float>(a[23] + a[27]);
  out1[OUT_STRIDE * 12] = static_cast<float>(a[7]);
  out1[OUT_STRIDE * 13] = static_cast<float>(a[31] + a[23]);
  out1[OUT_STRIDE * 14] = static_cast<float>(a[15]);
  out1[OUT_STRIDE * 15] = static_cast<float>(a[31]);
}

}  // namespace

void dct64(float* out0, float* out1, const float* samples, int path) {
  transform<float>(out0, out1, samples, pnts, path);
}

void dct64_precise(float* out0, float* out1, const float* samples) {
  static const double* const coeff[5] = {pnts_precise[0], pnts_precise[1], pnts_precise[2],
                                         pnts_precise[3], pnts_precise[4]};
  transform<double>(out0, out1, samples, coeff, SIMD_SCALAR);
}
