// The window of the full-rate synthesis with vector instructions: the 32
// sums of one slot, and their conversion to 16-bit samples with the rounding
// and clipping of to_pcm. The sums are added in another order than the
// scalar loops do, so they may differ from them in the last bits.
#include "synth.h"

#if defined(__SSE2__)
#include <immintrin.h>

namespace synthesis {

namespace {

// The four sums of a, b, c, d in one vector.
[[gnu::always_inline]] inline __m128 sum4(__m128 a, __m128 b, __m128 c, __m128 d) {
  _MM_TRANSPOSE4_PS(a, b, c, d);
  return _mm_add_ps(_mm_add_ps(a, b), _mm_add_ps(c, d));
}

// The products of each position folded into four lanes: their sums are the
// position's sum, negated from 17 on.
[[gnu::always_inline]] inline void add_up(const __m128* acc, float* sums) {
  const __m128 negate = _mm_set1_ps(-0.0f);
  for (int n = 0; n < 16; n += 4) _mm_store_ps(sums + n, sum4(acc[n], acc[n + 1], acc[n + 2], acc[n + 3]));
  const __m128 negate_last3 = _mm_castsi128_ps(_mm_setr_epi32(0, INT32_MIN, INT32_MIN, INT32_MIN));
  _mm_store_ps(sums + 16, _mm_xor_ps(sum4(acc[16], acc[17], acc[18], acc[19]), negate_last3));
  for (int n = 20; n < 32; n += 4)
    _mm_store_ps(sums + n, _mm_xor_ps(sum4(acc[n], acc[n + 1], acc[n + 2], acc[n + 3]), negate));
}

// Where position n reads: the window (w0 = window + 16 - offset) and the rows.
// Rising positions (0..15) alternate the sign of the taps, the middle one (16)
// takes the even taps, the falling ones (17..31) read the window backwards.
[[gnu::always_inline]] inline const float* window_of(const float* w0, int offset, int n) {
  return n <= 16 ? w0 + 32 * n : w0 + 512 - 32 + 2 * offset - 32 * (n - 17);
}
[[gnu::always_inline]] inline const float* rows_of(const float* rows, int n) {
  return rows + RING * (n <= 16 ? n : 32 - n);
}

// Set bits of a lane mask.
constexpr int ones_of_4[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

}  // namespace

void window_sums_sse2(const float* rows, int offset, const float* window, float* sums) {
  const float* w0 = window + 16 - offset;
  const __m128 odd = _mm_castsi128_ps(_mm_setr_epi32(0, INT32_MIN, 0, INT32_MIN));
  const __m128 even = _mm_castsi128_ps(_mm_setr_epi32(-1, 0, -1, 0));
  alignas(16) __m128 acc[POSITIONS];
  auto taps = [&](int n, auto&& tap) {
    const float* w = window_of(w0, offset, n);
    const float* r = rows_of(rows, n);
    __m128 a = _mm_mul_ps(tap(w, 0), _mm_load_ps(r));
    for (int i = 4; i < 16; i += 4) a = _mm_add_ps(a, _mm_mul_ps(tap(w, i), _mm_load_ps(r + i)));
    acc[n] = a;
  };
#pragma GCC unroll 16
  for (int n = 0; n < 16; n++)
    taps(n, [odd](const float* w, int i) { return _mm_xor_ps(_mm_loadu_ps(w + i), odd); });
  taps(16, [even](const float* w, int i) { return _mm_and_ps(_mm_loadu_ps(w + i), even); });
#pragma GCC unroll 16
  for (int n = 17; n < POSITIONS; n++)
    taps(n, [](const float* w, int i) {
      const __m128 t = _mm_loadu_ps(w - 4 - i);
      return _mm_shuffle_ps(t, t, _MM_SHUFFLE(0, 1, 2, 3));
    });
  add_up(acc, sums);
}

[[gnu::target("avx2,fma")]] void window_sums_avx2(const float* rows, int offset, const float* window,
                                                  float* sums) {
  const float* w0 = window + 16 - offset;
  const __m256 odd = _mm256_castsi256_ps(
      _mm256_setr_epi32(0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN));
  const __m256 even = _mm256_castsi256_ps(_mm256_setr_epi32(-1, 0, -1, 0, -1, 0, -1, 0));
  const __m256i back = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  __m256 acc[POSITIONS];
#pragma GCC unroll 32
  for (int n = 0; n < POSITIONS; n++) {
    const float* w = window_of(w0, offset, n);
    const float* r = rows_of(rows, n);
    __m256 lo, hi;
    if (n < 16) {
      lo = _mm256_xor_ps(_mm256_loadu_ps(w), odd);
      hi = _mm256_xor_ps(_mm256_loadu_ps(w + 8), odd);
    } else if (n == 16) {
      lo = _mm256_and_ps(_mm256_loadu_ps(w), even);
      hi = _mm256_and_ps(_mm256_loadu_ps(w + 8), even);
    } else {
      lo = _mm256_permutevar8x32_ps(_mm256_loadu_ps(w - 8), back);
      hi = _mm256_permutevar8x32_ps(_mm256_loadu_ps(w - 16), back);
    }
    acc[n] = _mm256_fmadd_ps(hi, _mm256_load_ps(r + 8), _mm256_mul_ps(lo, _mm256_load_ps(r)));
  }
  // Eight positions at a time: the halves of positions n and n + 4 folded
  // into one vector, then a 4x4 transpose in each half and three adds.
  const __m256 negate_last7 = _mm256_castsi256_ps(_mm256_setr_epi32(
      0, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN));
  const __m256 negate = _mm256_set1_ps(-0.0f);
#pragma GCC unroll 4
  for (int g = 0; g < POSITIONS; g += 8) {
    __m256 p[4];
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++)
      p[j] = _mm256_add_ps(_mm256_permute2f128_ps(acc[g + j], acc[g + j + 4], 0x20),
                           _mm256_permute2f128_ps(acc[g + j], acc[g + j + 4], 0x31));
    const __m256 t0 = _mm256_unpacklo_ps(p[0], p[1]), t1 = _mm256_unpackhi_ps(p[0], p[1]);
    const __m256 t2 = _mm256_unpacklo_ps(p[2], p[3]), t3 = _mm256_unpackhi_ps(p[2], p[3]);
    const __m256 c0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 c1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 c2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 c3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    __m256 sum = _mm256_add_ps(_mm256_add_ps(c0, c1), _mm256_add_ps(c2, c3));
    if (g == 16) sum = _mm256_xor_ps(sum, negate_last7);
    if (g == 24) sum = _mm256_xor_ps(sum, negate);
    _mm256_storeu_ps(sums + g, sum);
  }
}

int store_pcm_sse2(const float* sums, unsigned char* frames, int channel) {
  const __m128 high = _mm_set1_ps(32767.5f), low = _mm_set1_ps(-32768.5f);
  const __m128 top = _mm_set1_ps(32767.0f), bottom = _mm_set1_ps(-32768.0f);
  // Each 32-bit frame keeps the other channel's half.
  const __m128i keep = channel ? _mm_set1_epi32(0xffff) : _mm_set1_epi32(static_cast<int>(0xffff0000u));
  int clip = 0;
#pragma GCC unroll 8
  for (int n = 0; n < POSITIONS; n += 4) {
    __m128 v = _mm_load_ps(sums + n);
    v = _mm_and_ps(v, _mm_cmpord_ps(v, v));  // NaN gives 0
    clip += ones_of_4[_mm_movemask_ps(_mm_or_ps(_mm_cmpge_ps(v, high), _mm_cmplt_ps(v, low)))];
    // In the current (nearest, ties to even) rounding mode, as round_nearest.
    __m128i s = _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(v, bottom), top));
    s = channel ? _mm_slli_epi32(s, 16) : _mm_and_si128(s, _mm_set1_epi32(0xffff));
    unsigned char* at = frames + FRAME_BYTES * n;
    const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm_or_si128(_mm_and_si128(old, keep), s));
  }
  return clip;
}

// As store_pcm_sse2, eight sums at a time.
[[gnu::target("avx2,popcnt")]] int store_pcm_avx2(const float* sums, unsigned char* frames, int channel) {
  const __m256 high = _mm256_set1_ps(32767.5f), low = _mm256_set1_ps(-32768.5f);
  const __m256 top = _mm256_set1_ps(32767.0f), bottom = _mm256_set1_ps(-32768.0f);
  const __m256i keep =
      channel ? _mm256_set1_epi32(0xffff) : _mm256_set1_epi32(static_cast<int>(0xffff0000u));
  int clip = 0;
#pragma GCC unroll 4
  for (int n = 0; n < POSITIONS; n += 8) {
    __m256 v = _mm256_loadu_ps(sums + n);
    v = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q));  // NaN gives 0
    clip += __builtin_popcount(static_cast<unsigned>(_mm256_movemask_ps(
        _mm256_or_ps(_mm256_cmp_ps(v, high, _CMP_GE_OQ), _mm256_cmp_ps(v, low, _CMP_LT_OQ)))));
    __m256i s = _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(v, bottom), top));
    s = channel ? _mm256_slli_epi32(s, 16) : _mm256_and_si256(s, _mm256_set1_epi32(0xffff));
    unsigned char* at = frames + FRAME_BYTES * n;
    const __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), _mm256_or_si256(_mm256_and_si256(old, keep), s));
  }
  return clip;
}

}  // namespace synthesis
#endif
