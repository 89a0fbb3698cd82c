// The synthesis with vector instructions: the transform four values at a
// time (dct_lanes.h, the plain code's operations value for value), the
// window sums eight (SSE2: four) neighbouring samples per vector along the
// ring's positions, and the 16-bit store fused with them: the sums are
// converted, checked for the 16-bit range and interleaved in registers;
// only a slot with a sum out of range (a clip, a NaN) goes through the
// plain rounding rules. AVX2 runs both channels of a slot at once: the
// transform with a channel in each half of a register, the window with the
// taps loaded once for both. SSE2 adds the products in the plain code's
// order, AVX2 fuses them, so its samples may differ from the others' in the
// last bit where a sum lies next to a rounding boundary.
#include <cstring>
#include <utility>

#include "synth.h"

#if defined(__SSE2__)
#include <immintrin.h>

namespace synthesis {

namespace {

// The scalar rules for a slot whose sums left the fast path: the sums of
// positions 0 .. FRAMES - 1 in output order, then the frames.
template <layout L>
int store_rules(const float (*sums)[POSITIONS], int frames, unsigned char* out) {
  return store_frames<sample_kind::s16, L>(sums, 0, frames, out);
}

}  // namespace

// The kernels are instantiated where they are defined, inside the region of
// their instructions: a 16-bit kernel for the three layouts of family F,
// a kernel of sums for one and two channels.
#define SORVAN_S16_KERNELS(kernel, F)                                                                   \
  template int kernel<F, layout::stereo>(synth_state&, const float*, const float*, int, unsigned char*); \
  template int kernel<F, layout::mono>(synth_state&, const float*, const float*, int, unsigned char*);   \
  template int kernel<F, layout::mono2stereo>(synth_state&, const float*, const float*, int, unsigned char*);
#define SORVAN_SUMS_KERNELS(kernel, F)                                                                  \
  template void kernel<F, 1>(synth_state&, const float*, const float*, int, float (*)[POSITIONS]);      \
  template void kernel<F, 2>(synth_state&, const float*, const float*, int, float (*)[POSITIONS]);

// ===========================================================================
// SSE2

namespace {
namespace sse2 {

#include "dct_lanes.h"

}  // namespace sse2

// Four lanes of one channel (the AVX2 path takes it too, for one channel).
struct lanes4 {
  using V = __m128;
  using C = float;
  static V band(V a, V b) { return _mm_and_ps(a, b); }
  static V rev(V a) { return _mm_shuffle_ps(a, a, _MM_SHUFFLE(0, 1, 2, 3)); }
  // (x[A], x[B], y[C], y[D])
  template <int A, int B, int C_, int D>
  static V shuf(V x, V y) {
    return _mm_shuffle_ps(x, y, _MM_SHUFFLE(D, C_, B, A));
  }
  template <int A, int B, int C_, int D>
  static V perm(V x) {
    return _mm_shuffle_ps(x, x, _MM_SHUFFLE(D, C_, B, A));
  }
  static V unpacklo(V a, V b) { return _mm_unpacklo_ps(a, b); }
  static V unpackhi(V a, V b) { return _mm_unpackhi_ps(a, b); }
  static V mask(int a, int b, int c, int d) { return _mm_castsi128_ps(_mm_setr_epi32(-a, -b, -c, -d)); }
  static V set(float a, float b, float c, float d) { return _mm_setr_ps(a, b, c, d); }
  static V coeffs(const float* p) { return _mm_loadu_ps(p); }
  static V load(const float* p) { return _mm_loadu_ps(p); }
  static void store(float* p, V x) { _mm_storeu_ps(p, x); }
};

namespace sse2 {

// The sums of channel ch of a slot at p in output order, times the output
// scale: 8 / F vectors.
template <int F>
[[gnu::always_inline]] inline void window(const synth_state& s, int p, int ch, __m128* o) {
  constexpr int N = LANES<F>, NV = N / 4;
  const float* w = window_of<F>() + (p + 16) * 2 * N;
  const float* x = window_rows(s, p, ch);
  __m128 l[NV], r[NV];
#pragma GCC unroll 4
  for (int i = 0; i < NV; i++) {
    l[i] = _mm_mul_ps(_mm_load_ps(w + 4 * i), _mm_loadu_ps(x + 4 * i));
    r[i] = _mm_mul_ps(_mm_load_ps(w + N + 4 * i), _mm_loadu_ps(x + 1 + 4 * i));
  }
#pragma GCC unroll 15
  for (int q = 1; q < RING; q++) {
    w -= 2 * N;
    x += POS_STRIDE;
#pragma GCC unroll 4
    for (int i = 0; i < NV; i++) {
      l[i] = _mm_add_ps(l[i], _mm_mul_ps(_mm_load_ps(w + 4 * i), _mm_loadu_ps(x + 4 * i)));
      r[i] = _mm_add_ps(r[i], _mm_mul_ps(_mm_load_ps(w + N + 4 * i), _mm_loadu_ps(x + 1 + 4 * i)));
    }
  }
  const __m128 scale = _mm_set1_ps(s.scale);
#pragma GCC unroll 4
  for (int i = 0; i < NV; i++) {
    o[i] = _mm_mul_ps(l[i], scale);
    o[NV + i] = _mm_mul_ps(lanes4::rev(r[NV - 1 - i]), scale);
  }
}

template <int F, int CH>
[[gnu::always_inline]] inline void slot_sums(synth_state& s, const float* in0, const float* in1, int p,
                                             __m128 (*o)[8]) {
  for (int ch = 0; ch < CH; ch++) {
    transform_one<F, lanes4>(ch ? in1 : in0, row_a(s, p, ch), row_b(s, p, ch));
    window<F>(s, p, ch, o[ch]);
  }
}

}  // namespace sse2
}  // namespace

template <int F, layout L>
int s16_slot_sse2(synth_state& s, const float* in0, const float* in1, int p, unsigned char* out) {
  constexpr int CH = channels_of(L);
  constexpr int NV = 8 / F;  // vectors of four sums per channel
  __m128 o[CH][8];
  sse2::slot_sums<F, CH>(s, in0, in1, p, o);
  // In range when sum + 32768 rounds into 0..65535; NaN and overflow give
  // 0x80000000, which is not.
  __m128i c[CH][8];
  __m128i outside = _mm_setzero_si128();
  for (int ch = 0; ch < CH; ch++)
    for (int i = 0; i < NV; i++) {
      c[ch][i] = _mm_cvtps_epi32(o[ch][i]);
      outside = _mm_or_si128(outside, _mm_add_epi32(c[ch][i], _mm_set1_epi32(32768)));
    }
  outside = _mm_and_si128(outside, _mm_set1_epi32(static_cast<int>(0xffff0000u)));
  if (_mm_movemask_epi8(_mm_cmpeq_epi32(outside, _mm_setzero_si128())) != 0xffff) [[unlikely]] {
    float sums[2][POSITIONS];
    for (int ch = 0; ch < CH; ch++)
      for (int i = 0; i < NV; i++) _mm_storeu_ps(sums[ch] + 4 * i, o[ch][i]);
    return store_rules<L>(sums, 4 * NV, out);
  }
  for (int i = 0; i < NV; i += 2) {
    const __m128i l = _mm_packs_epi32(c[0][i], c[0][i + 1]);
    auto* at = reinterpret_cast<__m128i*>(out);
    if constexpr (L == layout::mono) {
      _mm_storeu_si128(at + i / 2, l);
    } else {
      const __m128i r = L == layout::stereo ? _mm_packs_epi32(c[CH - 1][i], c[CH - 1][i + 1]) : l;
      _mm_storeu_si128(at + i, _mm_unpacklo_epi16(l, r));
      _mm_storeu_si128(at + i + 1, _mm_unpackhi_epi16(l, r));
    }
  }
  return 0;
}

template <int F, int CH>
void sums_sse2(synth_state& s, const float* in0, const float* in1, int p, float (*sums)[POSITIONS]) {
  __m128 o[CH][8];
  sse2::slot_sums<F, CH>(s, in0, in1, p, o);
  for (int ch = 0; ch < CH; ch++)
    for (int i = 0; i < 8 / F; i++) _mm_storeu_ps(sums[ch] + 4 * i, o[ch][i]);
}

SORVAN_S16_KERNELS(s16_slot_sse2, 1)
SORVAN_S16_KERNELS(s16_slot_sse2, 2)
SORVAN_S16_KERNELS(s16_slot_sse2, 4)
SORVAN_SUMS_KERNELS(sums_sse2, 1)

// ===========================================================================
// AVX2

// Everything defined from here to the end of the region compiles for AVX2
// and FMA (clang takes its own spelling of the region).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

namespace {
namespace avx2 {

#include "dct_lanes.h"

// Four lanes of each of two channels: channel 0 in the lower half.
struct lanes4x2 {
  using V = __m256;
  using C = float;
  static V band(V a, V b) { return _mm256_and_ps(a, b); }
  static V rev(V a) { return _mm256_permute_ps(a, _MM_SHUFFLE(0, 1, 2, 3)); }
  template <int A, int B, int C_, int D>
  static V shuf(V x, V y) {
    return _mm256_shuffle_ps(x, y, _MM_SHUFFLE(D, C_, B, A));
  }
  template <int A, int B, int C_, int D>
  static V perm(V x) {
    return _mm256_shuffle_ps(x, x, _MM_SHUFFLE(D, C_, B, A));
  }
  static V unpacklo(V a, V b) { return _mm256_unpacklo_ps(a, b); }
  static V unpackhi(V a, V b) { return _mm256_unpackhi_ps(a, b); }
  static V mask(int a, int b, int c, int d) {
    return _mm256_castsi256_ps(_mm256_setr_epi32(-a, -b, -c, -d, -a, -b, -c, -d));
  }
  static V set(float a, float b, float c, float d) { return _mm256_setr_ps(a, b, c, d, a, b, c, d); }
  static V coeffs(const float* p) { return _mm256_broadcast_ps(reinterpret_cast<const __m128*>(p)); }
};

// Four lanes of one channel in double precision.
struct lanes4d {
  using V = __m256d;
  using C = double;
  static V band(V a, V b) { return _mm256_and_pd(a, b); }
  static V rev(V a) { return _mm256_permute4x64_pd(a, _MM_SHUFFLE(0, 1, 2, 3)); }
  template <int A, int B, int C_, int D>
  static V shuf(V x, V y) {
    if constexpr (A == 0 && B == 1 && C_ == 2 && D == 3)
      return _mm256_blend_pd(x, y, 0b1100);
    else
      return _mm256_blend_pd(_mm256_permute4x64_pd(x, _MM_SHUFFLE(0, 0, B, A)),
                             _mm256_permute4x64_pd(y, _MM_SHUFFLE(D, C_, 0, 0)), 0b1100);
  }
  template <int A, int B, int C_, int D>
  static V perm(V x) {
    return _mm256_permute4x64_pd(x, _MM_SHUFFLE(D, C_, B, A));
  }
  static V unpacklo(V a, V b) {
    return _mm256_blend_pd(_mm256_permute4x64_pd(a, _MM_SHUFFLE(1, 1, 0, 0)),
                           _mm256_permute4x64_pd(b, _MM_SHUFFLE(1, 1, 0, 0)), 0b1010);
  }
  static V unpackhi(V a, V b) {
    return _mm256_blend_pd(_mm256_permute4x64_pd(a, _MM_SHUFFLE(3, 3, 2, 2)),
                           _mm256_permute4x64_pd(b, _MM_SHUFFLE(3, 3, 2, 2)), 0b1010);
  }
  static V mask(int a, int b, int c, int d) { return _mm256_castsi256_pd(_mm256_setr_epi64x(-a, -b, -c, -d)); }
  static V set(double a, double b, double c, double d) { return _mm256_setr_pd(a, b, c, d); }
  static V coeffs(const double* p) { return _mm256_loadu_pd(p); }
};

inline __m256 rev8(__m256 x) { return _mm256_permutevar8x32_ps(x, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0)); }

// Both channels' slots into the rows a0, b0 and a1, b1.
template <int F>
[[gnu::always_inline]] inline void transform_pair(const float* in0, const float* in1, float* a0, float* b0,
                                                  float* a1, float* b1) {
  __m256 v[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; i++)
    v[i] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(in0 + 4 * i)), _mm_loadu_ps(in1 + 4 * i), 1);
  dct_stages<F, lanes4x2>(v, pnts);
  dct_rows<F, lanes4x2>(
      v,
      [a0, a1](__m256 x, int k) {
        _mm_storeu_ps(a0 + k, _mm256_castps256_ps128(x));
        _mm_storeu_ps(a1 + k, _mm256_extractf128_ps(x, 1));
      },
      [b0, b1](__m256 x, int k) {
        _mm_storeu_ps(b0 + k, _mm256_castps256_ps128(x));
        _mm_storeu_ps(b1 + k, _mm256_extractf128_ps(x, 1));
      });
}

template <int F, int CH>
[[gnu::always_inline]] inline void transform(synth_state& s, const float* in0, const float* in1, int p) {
  if constexpr (CH == 2)
    transform_pair<F>(in0, in1, row_a(s, p, 0), row_b(s, p, 0), row_a(s, p, 1), row_b(s, p, 1));
  else
    transform_one<F, lanes4>(in0, row_a(s, p, 0), row_b(s, p, 0));
}

// The sums of the channels of a slot at p in output order, times the
// output scale, eight per vector: 4 / F vectors per channel. The taps of a
// position are loaded once for both channels.
template <int F, int CH>
[[gnu::always_inline]] inline void window(const synth_state& s, int p, __m256 (*o)[4]) {
  constexpr int N = LANES<F>;
  const float* w = window_of<F>() + (p + 16) * 2 * N;
  const float* x = window_rows(s, p, 0);
  if constexpr (F == 4) {
    __m128 l[CH], r[CH];
    const __m128 wl = _mm_load_ps(w), wr = _mm_load_ps(w + 4);
    for (int ch = 0; ch < CH; ch++) {
      l[ch] = _mm_mul_ps(wl, _mm_loadu_ps(x + ROW * ch));
      r[ch] = _mm_mul_ps(wr, _mm_loadu_ps(x + ROW * ch + 1));
    }
#pragma GCC unroll 15
    for (int q = 1; q < RING; q++) {
      w -= 2 * N;
      x += POS_STRIDE;
      const __m128 cl = _mm_load_ps(w), cr = _mm_load_ps(w + 4);
      for (int ch = 0; ch < CH; ch++) {
        l[ch] = _mm_fmadd_ps(cl, _mm_loadu_ps(x + ROW * ch), l[ch]);
        r[ch] = _mm_fmadd_ps(cr, _mm_loadu_ps(x + ROW * ch + 1), r[ch]);
      }
    }
    for (int ch = 0; ch < CH; ch++)
      o[ch][0] = _mm256_mul_ps(_mm256_set_m128(lanes4::rev(r[ch]), l[ch]), _mm256_set1_ps(s.scale));
  } else {
    constexpr int NV = N / 8;
    __m256 l[CH][NV], r[CH][NV];
#pragma GCC unroll 2
    for (int i = 0; i < NV; i++) {
      const __m256 wl = _mm256_load_ps(w + 8 * i), wr = _mm256_load_ps(w + N + 8 * i);
      for (int ch = 0; ch < CH; ch++) {
        l[ch][i] = _mm256_mul_ps(wl, _mm256_loadu_ps(x + ROW * ch + 8 * i));
        r[ch][i] = _mm256_mul_ps(wr, _mm256_loadu_ps(x + ROW * ch + 1 + 8 * i));
      }
    }
#pragma GCC unroll 15
    for (int q = 1; q < RING; q++) {
      w -= 2 * N;
      x += POS_STRIDE;
#pragma GCC unroll 2
      for (int i = 0; i < NV; i++) {
        const __m256 wl = _mm256_load_ps(w + 8 * i), wr = _mm256_load_ps(w + N + 8 * i);
        for (int ch = 0; ch < CH; ch++) {
          l[ch][i] = _mm256_fmadd_ps(wl, _mm256_loadu_ps(x + ROW * ch + 8 * i), l[ch][i]);
          r[ch][i] = _mm256_fmadd_ps(wr, _mm256_loadu_ps(x + ROW * ch + 1 + 8 * i), r[ch][i]);
        }
      }
    }
    const __m256 scale = _mm256_set1_ps(s.scale);
    for (int ch = 0; ch < CH; ch++)
      for (int i = 0; i < NV; i++) {
        o[ch][i] = _mm256_mul_ps(l[ch][i], scale);
        o[ch][NV + i] = _mm256_mul_ps(rev8(r[ch][NV - 1 - i]), scale);
      }
  }
}

// Both channels' (or the one channel's) rows of a slot at p in double
// precision, stored in float.
template <int F>
[[gnu::always_inline]] inline void transform_precise(synth_state& s, const float* in, int p, int ch) {
  static const double* const coeff[5] = {pnts_precise[0], pnts_precise[1], pnts_precise[2], pnts_precise[3],
                                         pnts_precise[4]};
  __m256d v[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; i++) v[i] = _mm256_cvtps_pd(_mm_loadu_ps(in + 4 * i));
  dct_stages<F, lanes4d>(v, coeff);
  float* a = row_a(s, p, ch);
  float* b = row_b(s, p, ch);
  dct_rows<F, lanes4d>(
      v, [a](__m256d x, int k) { _mm_storeu_ps(a + k, _mm256_cvtpd_ps(x)); },
      [b](__m256d x, int k) { _mm_storeu_ps(b + k, _mm256_cvtpd_ps(x)); });
}

// The double-precision transform of both channels at once, two values of
// each channel per register: [channel 0: values 2j, 2j + 1 | channel 1: the
// same], so that every shuffle stays within a 128-bit half and costs one
// instruction. The operations per value are those of dct_rows_plain in
// double, so the rows are those of the plain code.
using V2 = __m256d;
inline V2 swap2(V2 v) { return _mm256_permute_pd(v, 0b0101); }
// Values X and Y (of each channel) side by side.
template <int X, int Y>
inline V2 two_of(const V2* v) {
  return _mm256_shuffle_pd(v[X / 2], v[Y / 2], (X & 1) | (Y & 1) << 1 | (X & 1) << 2 | (Y & 1) << 3);
}
// Lane 0 of each channel from a, lane 1 from b.
constexpr int LANE0 = 0b0101, LANE1 = 0b1010;

// A butterfly stage over blocks of SIZE >= 4 values (SIZE / 2 vectors) of
// the first 32 / F values, as butterflies in synth.h.
template <int SIZE, int F>
[[gnu::always_inline]] inline void stage2(V2* v, const double* c) {
  constexpr int N = SIZE / 2, ACTIVE = 16 / F;
#pragma GCC unroll 16
  for (int b = 0; b < (N > ACTIVE ? N : ACTIVE); b += N) {
    const bool reversed = (b / N) % 2 != 0;
#pragma GCC unroll 8
    for (int k = 0; k < N / 2; k++) {
      const V2 lo = v[b + k], hi = swap2(v[b + N - 1 - k]);
      v[b + k] = lo + hi;
      if (N <= ACTIVE) {
        const V2 d = reversed ? hi - lo : lo - hi;
        v[b + N - 1 - k] = swap2(d * _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(c + 2 * k)));
      }
    }
  }
}

template <int F>
[[gnu::always_inline]] inline void stages2(V2* v) {
  constexpr int NV = 16 / F;
  stage2<32, F>(v, pnts_precise[0]);
  stage2<16, F>(v, pnts_precise[1]);
  stage2<8, F>(v, pnts_precise[2]);
  stage2<4, F>(v, pnts_precise[3]);
  // Blocks of 2, one per vector, every odd one reversed.
  const V2 c = _mm256_set1_pd(pnts_precise[4][0]);
#pragma GCC unroll 16
  for (int j = 0; j < NV; j++) {
    const V2 sw = swap2(v[j]);
    v[j] = _mm256_blend_pd(v[j] + sw, (j % 2 ? v[j] - sw : sw - v[j]) * c, LANE1);
  }
  // recombine: each group of additions reads the values before it.
#pragma GCC unroll 8
  for (int j = 1; j < NV; j += 2) v[j] = _mm256_blend_pd(v[j], v[j] + swap2(v[j]), LANE0);
#pragma GCC unroll 4
  for (int j = 2; j < NV; j += 4) {
    const V2 lo = v[j];
    v[j] = lo + v[j + 1];
    v[j + 1] = _mm256_blend_pd(v[j + 1], v[j + 1] + swap2(lo), LANE0);
  }
#pragma GCC unroll 2
  for (int j = 4; j < NV; j += 8) {
    const V2 o4 = v[j], o5 = v[j + 1], o6 = v[j + 2], o7 = v[j + 3];
    v[j] = o4 + o6;
    v[j + 1] = o5 + o7;
    v[j + 2] = o6 + o5;
    v[j + 3] = _mm256_blend_pd(o7, o7 + swap2(o4), LANE0);
  }
}

// Row values I0 and I1 of family F (A_PICKS or B_PICKS), summed in double.
template <int F, bool B, int I0, int I1>
[[gnu::always_inline]] inline V2 picked_pair(const V2* v) {
  constexpr pick p0 = (B ? B_PICKS : A_PICKS)[F * I0], p1 = (B ? B_PICKS : A_PICKS)[F * I1];
  const V2 lo = two_of<p0.lo, p1.lo>(v);
  if constexpr (p0.hi < 0 && p1.hi < 0) {
    return lo;
  } else {
    const V2 sum = lo + two_of<(p0.hi < 0 ? p0.lo : p0.hi), (p1.hi < 0 ? p1.lo : p1.hi)>(v);
    return _mm256_blend_pd(lo, sum, (p0.hi < 0 ? 0 : LANE0) | (p1.hi < 0 ? 0 : LANE1));
  }
}

// Row values 2t and 2t + 1 of both channels, as float, to r0 and r1.
template <int F, bool B, int T>
[[gnu::always_inline]] inline void store_picked(const V2* v, float* r0, float* r1) {
  constexpr int LAST = B ? LANES<F> : LANES<F> - 1;  // b has one value more; its pair spills
  const __m128 f = _mm256_cvtpd_ps(picked_pair<F, B, 2 * T, (2 * T + 1 <= LAST ? 2 * T + 1 : 2 * T)>(v));
  _mm_storel_pi(reinterpret_cast<__m64*>(r0 + 2 * T), f);
  _mm_storeh_pi(reinterpret_cast<__m64*>(r1 + 2 * T), f);
}

template <int F, int... T>
[[gnu::always_inline]] inline void store_rows(const V2* v, float* a0, float* b0, float* a1, float* b1,
                                              std::integer_sequence<int, T...>) {
  (store_picked<F, false, T>(v, a0, a1), ...);
  (store_picked<F, true, T>(v, b0, b1), ...);
  store_picked<F, true, LANES<F> / 2>(v, b0, b1);
}

template <int F>
[[gnu::always_inline]] inline void transform_precise_pair(synth_state& s, const float* in0, const float* in1,
                                                          int p) {
  V2 v[16];
#pragma GCC unroll 8
  for (int q = 0; q < 8; q++) {
    const __m128d x = _mm_castps_pd(_mm_loadu_ps(in0 + 4 * q)), y = _mm_castps_pd(_mm_loadu_ps(in1 + 4 * q));
    v[2 * q] = _mm256_cvtps_pd(_mm_castpd_ps(_mm_unpacklo_pd(x, y)));
    v[2 * q + 1] = _mm256_cvtps_pd(_mm_castpd_ps(_mm_unpackhi_pd(x, y)));
  }
  stages2<F>(v);
  store_rows<F>(v, row_a(s, p, 0), row_b(s, p, 0), row_a(s, p, 1), row_b(s, p, 1),
                std::make_integer_sequence<int, LANES<F> / 2>());
}

// The full-rate rows of CH channels by the folded products (folded_tables
// in synth.h); the channels share the loads of the coefficients, but two
// channels at once want more registers than there are (two-channel slots
// take the butterflies).
template <int CH>
[[gnu::always_inline]] inline void transform_folded(const float* const* in, float* const* a, float* const* b) {
  // Per channel: v[0..15], u'[0..7], u''[0..7], read back one at a time.
  alignas(32) double t[CH][32];
  for (int ch = 0; ch < CH; ch++) {
    __m256d x[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++) x[i] = _mm256_cvtps_pd(_mm_loadu_ps(in[ch] + 4 * i));
    __m256d u[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; i++) {
      const __m256d hi = lanes4d::rev(x[7 - i]);
      u[i] = x[i] + hi;
      _mm256_store_pd(t[ch] + 4 * i, x[i] - hi);
    }
#pragma GCC unroll 2
    for (int i = 0; i < 2; i++) {
      const __m256d hi = lanes4d::rev(u[3 - i]);
      _mm256_store_pd(t[ch] + 16 + 4 * i, u[i] + hi);
      _mm256_store_pd(t[ch] + 24 + 4 * i, u[i] - hi);
    }
  }
  const folded_tables& f = folded;
  // The odd sums in two halves (n < 8, n >= 8): chains of eight dependent
  // additions instead of sixteen.
  __m256d o[CH][4], o2[CH][4], p4[CH][2], p2[CH][2];
  for (int ch = 0; ch < CH; ch++) {
    const __m256d v0 = _mm256_broadcast_sd(t[ch]), v8 = _mm256_broadcast_sd(t[ch] + 8);
#pragma GCC unroll 4
    for (int g = 0; g < 4; g++) {
      o[ch][g] = _mm256_mul_pd(_mm256_load_pd(f.odd[0] + 4 * g), v0);
      o2[ch][g] = _mm256_mul_pd(_mm256_load_pd(f.odd[8] + 4 * g), v8);
    }
    const __m256d w4 = _mm256_broadcast_sd(t[ch] + 16), w2 = _mm256_broadcast_sd(t[ch] + 24);
#pragma GCC unroll 2
    for (int g = 0; g < 2; g++) {
      p4[ch][g] = _mm256_mul_pd(_mm256_load_pd(f.by4[0] + 4 * g), w4);
      p2[ch][g] = _mm256_mul_pd(_mm256_load_pd(f.by2[0] + 4 * g), w2);
    }
  }
#pragma GCC unroll 8
  for (int n = 1; n < 8; n++) {
#pragma GCC unroll 4
    for (int g = 0; g < 4; g++) {
      const __m256d m = _mm256_load_pd(f.odd[n] + 4 * g), m8 = _mm256_load_pd(f.odd[n + 8] + 4 * g);
      for (int ch = 0; ch < CH; ch++) {
        o[ch][g] = _mm256_fmadd_pd(m, _mm256_broadcast_sd(t[ch] + n), o[ch][g]);
        o2[ch][g] = _mm256_fmadd_pd(m8, _mm256_broadcast_sd(t[ch] + n + 8), o2[ch][g]);
      }
    }
#pragma GCC unroll 2
    for (int g = 0; g < 2; g++) {
      const __m256d m4 = _mm256_load_pd(f.by4[n] + 4 * g), m2 = _mm256_load_pd(f.by2[n] + 4 * g);
      for (int ch = 0; ch < CH; ch++) {
        p4[ch][g] = _mm256_fmadd_pd(m4, _mm256_broadcast_sd(t[ch] + 16 + n), p4[ch][g]);
        p2[ch][g] = _mm256_fmadd_pd(m2, _mm256_broadcast_sd(t[ch] + 24 + n), p2[ch][g]);
      }
    }
  }
  for (int ch = 0; ch < CH; ch++)
#pragma GCC unroll 4
    for (int g = 0; g < 4; g++) o[ch][g] = o[ch][g] + o2[ch][g];
  for (int ch = 0; ch < CH; ch++) {
    // Even values beside the odd ones: a gets X16 .. X31, b X16 .. X0.
    const __m256d P0 = p4[ch][0], P1 = p4[ch][1], Q0 = p2[ch][0], Q1 = p2[ch][1];
    const __m256d ea0 = _mm256_permute2f128_pd(P0, Q0, 0x20);  // X16 X20 X18 X22
    const __m256d ea1 = _mm256_permute2f128_pd(P0, Q0, 0x31);  // X24 X28 X26 X30
    const __m256d eb0 = _mm256_permute2f128_pd(_mm256_blend_pd(P0, P1, 0b0010), Q1, 0x20);  // X16 X12 X14 X10
    const __m256d eb1 = _mm256_permute2f128_pd(P1, Q1, 0x31);  // X8 X4 X6 X2
    auto put = [](float* r, __m256d x) { _mm_storeu_ps(r, _mm256_cvtpd_ps(x)); };
    put(a[ch], _mm256_unpacklo_pd(ea0, o[ch][0]));
    put(a[ch] + 4, _mm256_unpackhi_pd(ea0, o[ch][0]));
    put(a[ch] + 8, _mm256_unpacklo_pd(ea1, o[ch][1]));
    put(a[ch] + 12, _mm256_unpackhi_pd(ea1, o[ch][1]));
    put(b[ch], _mm256_unpacklo_pd(eb0, o[ch][2]));
    put(b[ch] + 4, _mm256_unpackhi_pd(eb0, o[ch][2]));
    put(b[ch] + 8, _mm256_unpacklo_pd(eb1, o[ch][3]));
    put(b[ch] + 12, _mm256_unpackhi_pd(eb1, o[ch][3]));
    b[ch][16] = static_cast<float>(_mm256_cvtsd_f64(P1));  // X0
  }
}

// One age of the window in double: the products of the taps w and the
// row x (straight and one value further on) added to l and r.
template <int N>
[[gnu::always_inline]] inline void add_age(const double* w, const float* x, __m256d* l, __m256d* r) {
#pragma GCC unroll 4
  for (int i = 0; i < N / 4; i++) {
    l[i] = _mm256_fmadd_pd(_mm256_load_pd(w + 4 * i), _mm256_cvtps_pd(_mm_loadu_ps(x + 4 * i)), l[i]);
    r[i] = _mm256_fmadd_pd(_mm256_load_pd(w + N + 4 * i), _mm256_cvtps_pd(_mm_loadu_ps(x + 1 + 4 * i)), r[i]);
  }
}

// The sums in output order, times the output scale, in float, eight to a
// vector: 2 N / 8 vectors.
template <int N>
[[gnu::always_inline]] inline void scaled_sums(const __m256d* l, const __m256d* r, float scale_, __m256* o) {
  constexpr int NV = N / 4;
  const __m256d scale = _mm256_set1_pd(scale_);
  auto piece = [&](int k) {
    return k < NV ? _mm256_cvtpd_ps(_mm256_mul_pd(l[k], scale))
                  : lanes4::rev(_mm256_cvtpd_ps(_mm256_mul_pd(r[2 * NV - 1 - k], scale)));
  };
#pragma GCC unroll 4
  for (int j = 0; j < NV; j++) o[j] = _mm256_set_m128(piece(2 * j + 1), piece(2 * j));
}

template <int F>
[[gnu::always_inline]] inline void window_precise(const synth_state& s, int p, int ch, __m256* o) {
  constexpr int N = LANES<F>, NV = N / 4;
  const double* w = window_of<F, double>() + (p + 16) * 2 * N;
  const float* x = window_rows(s, p, ch);
  __m256d l[NV], r[NV];
#pragma GCC unroll 4
  for (int i = 0; i < NV; i++) {
    l[i] = _mm256_mul_pd(_mm256_load_pd(w + 4 * i), _mm256_cvtps_pd(_mm_loadu_ps(x + 4 * i)));
    r[i] = _mm256_mul_pd(_mm256_load_pd(w + N + 4 * i), _mm256_cvtps_pd(_mm_loadu_ps(x + 1 + 4 * i)));
  }
#pragma GCC unroll 15
  for (int q = 1; q < RING; q++) {
    w -= 2 * N;
    x += POS_STRIDE;
    add_age<N>(w, x, l, r);
  }
  scaled_sums<N>(l, r, s.scale, o);
}

// The window of the wide encodings. The taps of the central ages 7 and 8
// hold 70 % of the window's weight: their products are summed in double,
// those of the other ages (whose sums stay smaller, and so do the rounding
// errors of float) in float, eight to a vector, and added in at the end
// (ages 6 to 9 in double, 86 % of the weight, took 2-3 % more time for
// 0.00074 instead of 0.00080 LSB RMS on the worst conformance stream).
// Families keeping fewer than eight samples per side sum everything in
// double.
constexpr int FIRST_WIDE_AGE = 7, LAST_WIDE_AGE = 8;

template <int F>
[[gnu::always_inline]] inline void window_split(const synth_state& s, int p, int ch, __m256* o) {
  constexpr int N = LANES<F>, NV = N / 4, NF = N / 8;
  static_assert(NF >= 1, "eight samples per side");
  // The taps are read straight from the tables, as operands: hidden from
  // the compiler, which would otherwise copy them to the stack once for
  // both channels and read them from there.
  const float* wf = window_of<F>();
  const double* wd = window_of<F, double>();
  asm("" : "+r"(wf), "+r"(wd));
  const float* rows = window_rows(s, p, ch);
  // Ring position of age m: (p - m) mod 16; its taps: window row m.
  auto at = [&](int m) { return rows + ((p - m) & (RING - 1)) * POS_STRIDE; };
  __m256 fl[NF], fr[NF];
  auto add_float = [&](int m) {
    const float* x = at(m);
    const float* w = wf + m * 2 * N;
#pragma GCC unroll 2
    for (int i = 0; i < NF; i++) {
      fl[i] = _mm256_fmadd_ps(_mm256_load_ps(w + 8 * i), _mm256_loadu_ps(x + 8 * i), fl[i]);
      fr[i] = _mm256_fmadd_ps(_mm256_load_ps(w + N + 8 * i), _mm256_loadu_ps(x + 1 + 8 * i), fr[i]);
    }
  };
#pragma GCC unroll 2
  for (int i = 0; i < NF; i++) fl[i] = fr[i] = _mm256_setzero_ps();
#pragma GCC unroll 8
  for (int m = 0; m < FIRST_WIDE_AGE; m++) add_float(m);
#pragma GCC unroll 8
  for (int m = LAST_WIDE_AGE + 1; m < RING; m++) add_float(m);
  __m256d l[NV], r[NV];
#pragma GCC unroll 2
  for (int i = 0; i < NF; i++) {
    l[2 * i] = _mm256_cvtps_pd(_mm256_castps256_ps128(fl[i]));
    l[2 * i + 1] = _mm256_cvtps_pd(_mm256_extractf128_ps(fl[i], 1));
    r[2 * i] = _mm256_cvtps_pd(_mm256_castps256_ps128(fr[i]));
    r[2 * i + 1] = _mm256_cvtps_pd(_mm256_extractf128_ps(fr[i], 1));
  }
#pragma GCC unroll 4
  for (int m = FIRST_WIDE_AGE; m <= LAST_WIDE_AGE; m++) {
    const float* x = at(m);
    const double* w = wd + m * 2 * N;
    add_age<N>(w, x, l, r);
  }
  scaled_sums<N>(l, r, s.scale, o);
}

}  // namespace avx2
}  // namespace

namespace {
namespace avx2 {

// The 16-bit frames of the sums o of a slot (4 / F vectors per channel, in
// output order) at out; the clipped count. In range when sum + 32768
// rounds into 0..65535; NaN and overflow give 0x80000000, which is not: a
// slot with such a sum takes the plain rules.
template <int F, layout L>
[[gnu::always_inline]] inline int store_s16(const __m256 (*o)[4], unsigned char* out) {
  constexpr int CH = channels_of(L);
  constexpr int NV = 4 / F;  // vectors of eight sums per channel
  __m256i c[CH][4];
  __m256i outside = _mm256_setzero_si256();
#pragma GCC unroll 2
  for (int ch = 0; ch < CH; ch++)
#pragma GCC unroll 4
    for (int i = 0; i < NV; i++) {
      c[ch][i] = _mm256_cvtps_epi32(o[ch][i]);
      outside = _mm256_or_si256(outside, _mm256_add_epi32(c[ch][i], _mm256_set1_epi32(32768)));
    }
  if (!_mm256_testz_si256(outside, _mm256_set1_epi32(static_cast<int>(0xffff0000u)))) [[unlikely]] {
    float sums[2][POSITIONS];
    for (int ch = 0; ch < CH; ch++)
      for (int i = 0; i < NV; i++) _mm256_storeu_ps(sums[ch] + 8 * i, o[ch][i]);
    return store_rules<L>(sums, 8 * NV, out);
  }
  auto* at = reinterpret_cast<__m256i*>(out);
  if constexpr (L == layout::mono) {
    if constexpr (NV == 1) {
      const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(c[0][0], c[0][0]), _MM_SHUFFLE(3, 1, 2, 0));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
    } else {
#pragma GCC unroll 2
      for (int i = 0; i < NV; i += 2)
        _mm256_storeu_si256(at + i / 2, _mm256_permute4x64_epi64(_mm256_packs_epi32(c[0][i], c[0][i + 1]),
                                                                 _MM_SHUFFLE(3, 1, 2, 0)));
    }
  } else {
#pragma GCC unroll 4
    for (int i = 0; i < NV; i++)
      _mm256_storeu_si256(at + i, _mm256_blend_epi16(c[0][i], _mm256_slli_epi32(c[CH - 1][i], 16), 0xaa));
  }
  return 0;
}

// Two consecutive slots of one channel: the first at p, the second at
// p + 1. The transform takes them as two channels, one in each half of
// the registers. One hazard: the second slot's odd-age row goes to the
// very place whose old row (age 15) the first slot's window still reads;
// it is held back until that window has read it.
template <int F>
[[gnu::always_inline]] inline void transform_two(synth_state& s, const float* in0, const float* in1, int p,
                                                 float* held) {
  const int p1 = (p + 1) & (RING - 1);
  transform_pair<F>(in0, in1, row_a(s, p, 0), row_b(s, p, 0), row_a(s, p1, 0), held);
}
template <int F>
[[gnu::always_inline]] inline void release_held(synth_state& s, int p, const float* held) {
  float* b = row_b(s, (p + 1) & (RING - 1), 0);
#pragma GCC unroll 5
  for (int k = 0; k <= LANES<F>; k += 4) _mm_storeu_ps(b + k, _mm_load_ps(held + k));
}

// Eight window sums per vector (four at the quarter rate, which keeps
// four per side).
template <int F>
struct sum_vectors {
  static constexpr int WIDTH = 8;
  using V = __m256;
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V fmadd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
};
template <>
struct sum_vectors<4> {
  static constexpr int WIDTH = 4;
  using V = __m128;
  static V load(const float* p) { return _mm_loadu_ps(p); }
  static V mul(V a, V b) { return _mm_mul_ps(a, b); }
  static V fmadd(V a, V b, V c) { return _mm_fmadd_ps(a, b, c); }
};

// The windows of the two slots of transform_two, in output order (o[0] the
// first's). The second slot reads at position q + 1 the taps the first
// reads at q, so each row of taps is loaded once for both; every sum adds
// its products in the order of window<F, 1>, so the sums are those of two
// single slots.
template <int F>
[[gnu::always_inline]] inline void window_two(const synth_state& s, int p, __m256 (*o)[4]) {
  using S = sum_vectors<F>;
  using V = typename S::V;
  constexpr int N = LANES<F>, W = S::WIDTH, NV = N / W;
  const int p1 = (p + 1) & (RING - 1);
  const float* w = window_of<F>() + (p + 16) * 2 * N;
  const float* x = window_rows(s, p, 0);
  const float* y = window_rows(s, p1, 0);
  V l[2][NV], r[2][NV], tl[NV], tr[NV];
  {
    // Position 0: the second slot's taps there are the first's at 15.
    const float* w1 = window_of<F>() + (p1 + 16) * 2 * N;
#pragma GCC unroll 2
    for (int i = 0; i < NV; i++) {
      tl[i] = S::load(w + W * i);
      tr[i] = S::load(w + N + W * i);
      l[0][i] = S::mul(tl[i], S::load(x + W * i));
      r[0][i] = S::mul(tr[i], S::load(x + 1 + W * i));
      l[1][i] = S::mul(S::load(w1 + W * i), S::load(y + W * i));
      r[1][i] = S::mul(S::load(w1 + N + W * i), S::load(y + 1 + W * i));
    }
  }
#pragma GCC unroll 15
  for (int q = 1; q < RING; q++) {
    x += POS_STRIDE;
    y += POS_STRIDE;
    w -= 2 * N;
#pragma GCC unroll 2
    for (int i = 0; i < NV; i++) {
      l[1][i] = S::fmadd(tl[i], S::load(y + W * i), l[1][i]);
      r[1][i] = S::fmadd(tr[i], S::load(y + 1 + W * i), r[1][i]);
      tl[i] = S::load(w + W * i);
      tr[i] = S::load(w + N + W * i);
      // Kept in registers for the next position: without this GCC loads
      // each tap row twice.
      asm("" : "+x"(tl[i]), "+x"(tr[i]));
      l[0][i] = S::fmadd(tl[i], S::load(x + W * i), l[0][i]);
      r[0][i] = S::fmadd(tr[i], S::load(x + 1 + W * i), r[0][i]);
    }
  }
#pragma GCC unroll 2
  for (int k = 0; k < 2; k++) {
    if constexpr (F == 4) {
      o[k][0] = _mm256_mul_ps(_mm256_set_m128(lanes4::rev(r[k][0]), l[k][0]), _mm256_set1_ps(s.scale));
    } else {
      const __m256 scale = _mm256_set1_ps(s.scale);
      for (int i = 0; i < NV; i++) {
        o[k][i] = _mm256_mul_ps(l[k][i], scale);
        o[k][NV + i] = _mm256_mul_ps(rev8(r[k][NV - 1 - i]), scale);
      }
    }
  }
}

// window_split for both channels at once, the taps loaded once for both:
// one side of the sums (the straight rows, then the shifted ones) at a
// time, so that the sums of both channels stay in registers.
template <int F>
[[gnu::always_inline]] inline void window_split_pair(const synth_state& s, int p, __m256 (*o)[4]) {
  constexpr int N = LANES<F>, NV = N / 4, NF = N / 8;
  static_assert(NF >= 1, "eight samples per side");
  const float* wf = window_of<F>();
  const double* wd = window_of<F, double>();
  asm("" : "+r"(wf), "+r"(wd));
  const float* rows = window_rows(s, p, 0);
  auto at = [&](int m) { return rows + ((p - m) & (RING - 1)) * POS_STRIDE; };
  const __m256d scale = _mm256_set1_pd(s.scale);
  // side 0: taps [0, N) with the straight row; side 1: taps [N, 2N) with
  // the row one value further on.
#pragma GCC unroll 2
  for (int side = 0; side < 2; side++) {
    const int tap0 = side * N, row0 = side;
    __m256 f[2][NF];
#pragma GCC unroll 2
    for (int i = 0; i < NF; i++) f[0][i] = f[1][i] = _mm256_setzero_ps();
    auto add_float = [&](int m) {
      const float* x = at(m) + row0;
      const float* w = wf + m * 2 * N + tap0;
#pragma GCC unroll 2
      for (int i = 0; i < NF; i++) {
        const __m256 c = _mm256_load_ps(w + 8 * i);
        f[0][i] = _mm256_fmadd_ps(c, _mm256_loadu_ps(x + 8 * i), f[0][i]);
        f[1][i] = _mm256_fmadd_ps(c, _mm256_loadu_ps(x + ROW + 8 * i), f[1][i]);
      }
    };
#pragma GCC unroll 8
    for (int m = 0; m < FIRST_WIDE_AGE; m++) add_float(m);
#pragma GCC unroll 8
    for (int m = LAST_WIDE_AGE + 1; m < RING; m++) add_float(m);
    __m256d d[2][NV];
#pragma GCC unroll 2
    for (int ch = 0; ch < 2; ch++)
#pragma GCC unroll 2
      for (int i = 0; i < NF; i++) {
        d[ch][2 * i] = _mm256_cvtps_pd(_mm256_castps256_ps128(f[ch][i]));
        d[ch][2 * i + 1] = _mm256_cvtps_pd(_mm256_extractf128_ps(f[ch][i], 1));
      }
#pragma GCC unroll 4
    for (int m = FIRST_WIDE_AGE; m <= LAST_WIDE_AGE; m++) {
      const float* x = at(m) + row0;
      const double* w = wd + m * 2 * N + tap0;
#pragma GCC unroll 4
      for (int i = 0; i < NV; i++) {
        const __m256d c = _mm256_load_pd(w + 4 * i);
        d[0][i] = _mm256_fmadd_pd(c, _mm256_cvtps_pd(_mm_loadu_ps(x + 4 * i)), d[0][i]);
        d[1][i] = _mm256_fmadd_pd(c, _mm256_cvtps_pd(_mm_loadu_ps(x + ROW + 4 * i)), d[1][i]);
      }
    }
    // In output order: the straight side as it is, the shifted one reversed.
#pragma GCC unroll 2
    for (int ch = 0; ch < 2; ch++) {
      auto piece = [&](int k) {
        return side == 0 ? _mm256_cvtpd_ps(_mm256_mul_pd(d[ch][k], scale))
                         : lanes4::rev(_mm256_cvtpd_ps(_mm256_mul_pd(d[ch][NV - 1 - k], scale)));
      };
#pragma GCC unroll 2
      for (int j = 0; j < NV / 2; j++) o[ch][side * NV / 2 + j] = _mm256_set_m128(piece(2 * j + 1), piece(2 * j));
    }
  }
}

}  // namespace avx2
}  // namespace

template <int F, layout L>
int s16_slot_avx2(synth_state& s, const float* in0, const float* in1, int p, unsigned char* out) {
  constexpr int CH = channels_of(L);
  avx2::transform<F, CH>(s, in0, in1, p);
  __m256 o[CH][4];
  avx2::window<F, CH>(s, p, o);
  return avx2::store_s16<F, L>(o, out);
}

template <int F, layout L>
int s16_pair_avx2(synth_state& s, const float* in0, const float* in1, int p, unsigned char* out) {
  alignas(16) float held[ROW];
  avx2::transform_two<F>(s, in0, in1, p, held);
  __m256 o[2][4];
  avx2::window_two<F>(s, p, o);
  avx2::release_held<F>(s, p, held);
  const int clip = avx2::store_s16<F, L>(&o[0], out);
  return clip + avx2::store_s16<F, L>(&o[1], out + (POSITIONS / F) * frame_bytes(sample_kind::s16, L));
}

void sums_pair_avx2(synth_state& s, const float* in0, const float* in1, int p, float (*sums)[POSITIONS]) {
  alignas(16) float held[ROW];
  avx2::transform_two<1>(s, in0, in1, p, held);
  __m256 o[2][4];
  avx2::window_two<1>(s, p, o);
  avx2::release_held<1>(s, p, held);
  for (int k = 0; k < 2; k++)
    for (int i = 0; i < 4; i++) _mm256_storeu_ps(sums[k] + 8 * i, o[k][i]);
}

template <int F, int CH>
void sums_avx2(synth_state& s, const float* in0, const float* in1, int p, float (*sums)[POSITIONS]) {
  avx2::transform<F, CH>(s, in0, in1, p);
  __m256 o[CH][4];
  avx2::window<F, CH>(s, p, o);
  for (int ch = 0; ch < CH; ch++)
    for (int i = 0; i < 4 / F; i++) _mm256_storeu_ps(sums[ch] + 8 * i, o[ch][i]);
}

namespace {
namespace avx2 {

// The double-precision sums of the channels of a slot at p, in output
// order, eight per vector: 4 / F vectors per channel.
template <int F, int CH>
[[gnu::always_inline]] inline void precise_vectors(synth_state& s, const float* in0, const float* in1, int p,
                                                   __m256 (*o)[4]) {
  // Both channels at once by butterflies, two values of each to a
  // register, take less time than the folded products one channel after
  // the other; one channel alone takes the products.
  if constexpr (F == 1 && CH == 1) {
    float* a = row_a(s, p, 0);
    float* b = row_b(s, p, 0);
    transform_folded<1>(&in0, &a, &b);
  } else if constexpr (CH == 2) {
    transform_precise_pair<F>(s, in0, in1, p);
  } else {
    transform_precise<F>(s, in0, p, 0);
  }
  if constexpr (CH == 2 && F < 4) {
    window_split_pair<F>(s, p, o);
  } else {
    for (int ch = 0; ch < CH; ch++) {
      if constexpr (F == 4)
        window_precise<F>(s, p, ch, o[ch]);
      else
        window_split<F>(s, p, ch, o[ch]);
    }
  }
}

}  // namespace avx2
}  // namespace

template <int F, int CH>
void precise_sums_avx2(synth_state& s, const float* in0, const float* in1, int p, float (*sums)[POSITIONS]) {
  __m256 o[CH][4];
  avx2::precise_vectors<F, CH>(s, in0, in1, p, o);
  for (int ch = 0; ch < CH; ch++)
    for (int i = 0; i < 4 / F; i++) _mm256_storeu_ps(sums[ch] + 8 * i, o[ch][i]);
}

namespace {
namespace avx2 {

// Four-byte samples of both channels (or the one twice) interleaved: the
// frames of eight positions into 64 bytes.
inline void store_pairs(unsigned char* at, __m256i l, __m256i r) {
  const __m256i lo = _mm256_unpacklo_epi32(l, r), hi = _mm256_unpackhi_epi32(l, r);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), _mm256_permute2x128_si256(lo, hi, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + 32), _mm256_permute2x128_si256(lo, hi, 0x31));
}

// The low three bytes of eight 32-bit samples: 24 bytes, nothing beyond.
inline void store24(unsigned char* at, __m256i c) {
  const __m256i drop = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                        0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i packed =
      _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(c, drop), _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm256_castsi256_si128(packed));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(at + 16), _mm256_extracti128_si256(packed, 1));
}

}  // namespace avx2
}  // namespace

namespace {
namespace avx2 {

template <sample_kind K, layout L, int FRAMES>
[[gnu::always_inline]] inline int wide_store(const __m256 (*o)[4], unsigned char* out) {
  constexpr int CH = channels_of(L), frames = FRAMES;
  // The samples as the plain rules make them when every sum is in range:
  // f32 the sum times 2^-15, the integers the sum times 2^8 or 2^16
  // (exact) rounded in the current mode. Out of range, NaN and infinity
  // show as a non-finite float or the conversion's 0x80000000 (s32) or a
  // value beyond 24 bits (s24): such a slot takes the plain rules.
  __m256i c[2][4];
  __m256i bad = _mm256_setzero_si256();
  for (int i = 0; i < frames / 8; i++)
    for (int ch = 0; ch < CH; ch++) {
      const __m256 x = o[ch][i];
      if constexpr (K == sample_kind::f32) {
        const __m256 f = _mm256_mul_ps(x, _mm256_set1_ps(1.0f / 32768.0f));
        bad = _mm256_or_si256(bad, _mm256_castps_si256(_mm256_cmp_ps(_mm256_sub_ps(f, f), _mm256_setzero_ps(),
                                                                     _CMP_NEQ_UQ)));
        c[ch][i] = _mm256_castps_si256(f);
      } else if constexpr (K == sample_kind::s24) {
        c[ch][i] = _mm256_cvtps_epi32(_mm256_mul_ps(x, _mm256_set1_ps(256.0f)));
        bad = _mm256_or_si256(bad, _mm256_add_epi32(c[ch][i], _mm256_set1_epi32(1 << 23)));
      } else {
        c[ch][i] = _mm256_cvtps_epi32(_mm256_mul_ps(x, _mm256_set1_ps(65536.0f)));
        bad = _mm256_or_si256(bad, _mm256_cmpeq_epi32(c[ch][i], _mm256_set1_epi32(INT32_MIN)));
      }
    }
  const __m256i test = K == sample_kind::s24 ? _mm256_set1_epi32(static_cast<int>(0xff000000u)) : bad;
  if (!_mm256_testz_si256(bad, test)) [[unlikely]] {
    float sums[2][POSITIONS];
    for (int ch = 0; ch < CH; ch++)
      for (int i = 0; i < frames / 8; i++) _mm256_storeu_ps(sums[ch] + 8 * i, o[ch][i]);
    return store_frames<K, L>(sums, 0, frames, out);
  }
  constexpr int FB = frame_bytes(K, L);
  for (int i = 0; i < frames / 8; i++) {
    unsigned char* at = out + 8 * FB * i;
    const __m256i l = c[0][i], r = c[CH - 1][i];
    if constexpr (K == sample_kind::s24) {
      if constexpr (L == layout::mono) {
        store24(at, l);
      } else {
        store24(at, _mm256_permute2x128_si256(_mm256_unpacklo_epi32(l, r), _mm256_unpackhi_epi32(l, r), 0x20));
        store24(at + 24, _mm256_permute2x128_si256(_mm256_unpacklo_epi32(l, r), _mm256_unpackhi_epi32(l, r), 0x31));
      }
    } else if constexpr (L == layout::mono) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), l);
    } else {
      store_pairs(at, l, r);
    }
  }
  return 0;
}

}  // namespace avx2
}  // namespace

namespace {
namespace avx2 {

template <sample_kind K, layout L, int FRAMES>
int wide_store_from(const float (*sums)[POSITIONS], unsigned char* out) {
  constexpr int CH = channels_of(L);
  __m256 o[CH][4];
  for (int ch = 0; ch < CH; ch++)
    for (int i = 0; i < FRAMES / 8; i++) o[ch][i] = _mm256_loadu_ps(sums[ch] + 8 * i);
  return wide_store<K, L, FRAMES>(o, out);
}

}  // namespace avx2
}  // namespace

template <sample_kind K, layout L>
int wide_store_avx2(const float (*sums)[POSITIONS], int frames, unsigned char* out) {
  return frames == 8 ? avx2::wide_store_from<K, L, 8>(sums, out)
         : frames == 16 ? avx2::wide_store_from<K, L, 16>(sums, out) : avx2::wide_store_from<K, L, 32>(sums, out);
}

template <int F, sample_kind K, layout L>
int wide_slot_avx2(synth_state& s, const float* in0, const float* in1, int p, unsigned char* out) {
  constexpr int CH = channels_of(L);
  __m256 o[CH][4];
  avx2::precise_vectors<F, CH>(s, in0, in1, p, o);
  return avx2::wide_store<K, L, POSITIONS / F>(o, out);
}

template <layout L>
bool ntom_s16_avx2(const float (*sums)[POSITIONS], int32_t phase, uint32_t magic, int32_t shift, int32_t step, int count,
                   unsigned char* out) {
  constexpr int CH = channels_of(L);
  // The 16-bit frame of every position (one channel: its sample, widened),
  // when every sum rounds into range.
  // Eight entries past the end: the upsampling path loads eight frames from
  // any position.
  alignas(32) int32_t frames[POSITIONS + 8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(frames + POSITIONS), _mm256_setzero_si256());
  __m256i outside = _mm256_setzero_si256();
#pragma GCC unroll 4
  for (int i = 0; i < POSITIONS / 8; i++) {
    const __m256i l = _mm256_cvtps_epi32(_mm256_loadu_ps(sums[0] + 8 * i));
    const __m256i r = CH == 2 ? _mm256_cvtps_epi32(_mm256_loadu_ps(sums[CH - 1] + 8 * i)) : l;
    outside = _mm256_or_si256(outside, _mm256_or_si256(_mm256_add_epi32(l, _mm256_set1_epi32(32768)),
                                                       _mm256_add_epi32(r, _mm256_set1_epi32(32768))));
    const __m256i f = L == layout::mono ? l : _mm256_blend_epi16(l, _mm256_slli_epi32(r, 16), 0xaa);
    _mm256_store_si256(reinterpret_cast<__m256i*>(frames + 8 * i), f);
  }
  if (!_mm256_testz_si256(outside, _mm256_set1_epi32(static_cast<int>(0xffff0000u)))) [[unlikely]]
    return false;
  // Output sample j comes from the first position n whose phase reaches
  // past it: (n + 1) step >= (j + 1) 2^15 - phase, so n is
  // floor(((j + 1) 2^15 - phase - 1) / step); the numerator stays below
  // 2^24, where the product by the magic number divides exactly (a division
  // instruction per eight samples cost more than the rest of the loop).
  const __m256i mag = _mm256_set1_epi64x(magic);
  const __m128i by = _mm_cvtsi32_si128(shift);
  const __m256i last = _mm256_set1_epi32(POSITIONS - 1);
  __m256i next = _mm256_sub_epi32(
      _mm256_slli_epi32(_mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8), NTOM_PHASE_BITS), _mm256_set1_epi32(phase + 1));
  const __m256i advance = _mm256_set1_epi32(8 << NTOM_PHASE_BITS);
  const bool up = step >= (1 << NTOM_PHASE_BITS);
  for (int j = 0; j < count; j += 8) {
    const __m256i even = _mm256_srl_epi64(_mm256_mul_epu32(next, mag), by);
    const __m256i odd = _mm256_srl_epi64(_mm256_mul_epu32(_mm256_srli_epi64(next, 32), mag), by);
    next = _mm256_add_epi32(next, advance);
    // Past the slot's samples the index is held at the last position.
    const __m256i n = _mm256_min_epi32(_mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xaa), last);
    // Upsampling moves on by at most one position per output sample: the
    // eight frames from the first one's position hold them all.
    const __m256i f =
        up ? _mm256_permutevar8x32_epi32(
                 _mm256_loadu_si256(reinterpret_cast<const __m256i*>(frames + _mm256_cvtsi256_si32(n))),
                 _mm256_sub_epi32(n, _mm256_set1_epi32(_mm256_cvtsi256_si32(n))))
           : _mm256_i32gather_epi32(frames, n, 4);
    const int left = count - j;
    if constexpr (L == layout::mono) {
      const __m128i s16 = _mm_packs_epi32(_mm256_castsi256_si128(f), _mm256_extracti128_si256(f, 1));
      if (left >= 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * j), s16);
      else {
        alignas(16) unsigned char tail[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(tail), s16);
        std::memcpy(out + 2 * j, tail, 2 * static_cast<size_t>(left));
      }
    } else if (left >= 8) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * j), f);
    } else {
      const __m256i keep = _mm256_cmpgt_epi32(_mm256_set1_epi32(left), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
      _mm256_maskstore_epi32(reinterpret_cast<int*>(out + 4 * j), keep, f);
    }
  }
  return true;
}

void dct64_avx2(const float* in, float* a, float* b) { avx2::transform_one<1, lanes4>(in, a, b); }

void dct64_pair_avx2(const float* in0, const float* in1, float* a0, float* b0, float* a1, float* b1) {
  avx2::transform_pair<1>(in0, in1, a0, b0, a1, b1);
}

// Instantiated here, where the target applies to them.
SORVAN_S16_KERNELS(s16_slot_avx2, 1)
SORVAN_S16_KERNELS(s16_slot_avx2, 2)
SORVAN_S16_KERNELS(s16_slot_avx2, 4)
#define SORVAN_PAIR_KERNELS(F)                                                                          \
  template int s16_pair_avx2<F, layout::mono>(synth_state&, const float*, const float*, int, unsigned char*); \
  template int s16_pair_avx2<F, layout::mono2stereo>(synth_state&, const float*, const float*, int, unsigned char*);
SORVAN_PAIR_KERNELS(1)
SORVAN_PAIR_KERNELS(2)
SORVAN_PAIR_KERNELS(4)
SORVAN_SUMS_KERNELS(sums_avx2, 1)
SORVAN_SUMS_KERNELS(precise_sums_avx2, 1)
SORVAN_SUMS_KERNELS(precise_sums_avx2, 2)
SORVAN_SUMS_KERNELS(precise_sums_avx2, 4)
#define SORVAN_WIDE_STORES(K)                                                             \
  template int wide_store_avx2<K, layout::stereo>(const float (*)[POSITIONS], int, unsigned char*); \
  template int wide_store_avx2<K, layout::mono>(const float (*)[POSITIONS], int, unsigned char*);   \
  template int wide_store_avx2<K, layout::mono2stereo>(const float (*)[POSITIONS], int, unsigned char*);
#define SORVAN_WIDE_SLOTS(F, K)                                                                        \
  template int wide_slot_avx2<F, K, layout::stereo>(synth_state&, const float*, const float*, int, unsigned char*); \
  template int wide_slot_avx2<F, K, layout::mono>(synth_state&, const float*, const float*, int, unsigned char*);   \
  template int wide_slot_avx2<F, K, layout::mono2stereo>(synth_state&, const float*, const float*, int, unsigned char*);
#define SORVAN_WIDE_KIND(K) \
  SORVAN_WIDE_STORES(K)     \
  SORVAN_WIDE_SLOTS(1, K)   \
  SORVAN_WIDE_SLOTS(2, K)   \
  SORVAN_WIDE_SLOTS(4, K)
SORVAN_WIDE_KIND(sample_kind::s24)
SORVAN_WIDE_KIND(sample_kind::s32)
SORVAN_WIDE_KIND(sample_kind::f32)
template bool ntom_s16_avx2<layout::stereo>(const float (*)[POSITIONS], int32_t, uint32_t, int32_t, int32_t, int, unsigned char*);
template bool ntom_s16_avx2<layout::mono>(const float (*)[POSITIONS], int32_t, uint32_t, int32_t, int32_t, int, unsigned char*);
template bool ntom_s16_avx2<layout::mono2stereo>(const float (*)[POSITIONS], int32_t, uint32_t, int32_t, int32_t, int, unsigned char*);

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

void dct64_sse2(const float* in, float* a, float* b) { sse2::transform_one<1, lanes4>(in, a, b); }

}  // namespace synthesis
#endif
