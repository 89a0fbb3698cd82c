// The core of the polyphase synthesis (ISO/IEC 11172-3, Annex A, synthesis
// subband filter) shared by the rate families of decode.cpp, decode_2to1.cpp,
// decode_4to1.cpp and decode_ntom.cpp: the transform of a slot into the ring,
// the window sums, the rounding and clipping, and the companions that write
// one channel or 8-bit codes.
//
// The standard's output sample j of a slot is sum over the ages m = 0..15 of
// D[32 m + j] times V_m[j] for even m and V_m[32 + j] for odd m, V_m the
// matrixed values of the slot m slots back. V[0..31] takes X[16..31], 0 and
// -X[15..1], V[32..63] -X[16..0] and X[1..15] (X the DCT-II of the slot), so
// one slot leaves two rows per channel: a = X[16..31] (and a constant 0) for
// its even ages, b = X[16..0] for its odd ages. Samples 0..15 read a[j] or
// b[j], samples 32 - i (i = 1..16) read a[i] or b[i]: every window sum is a
// dot product along the ring's positions with a row read straight or one
// value further on, so the sums of 8 (or 4) neighbouring samples are one
// vector each, with no reduction across lanes.
//
// A family keeping every F-th sample keeps every F-th value of both rows: its
// rows hold 16 / F + 1 values, and its transform computes only what they
// need, with the very operations of the full-rate one, so the samples it
// keeps are bit-identical to those of synth_1to1 on the same path.
//
// The window sums are values in units of the 16-bit LSB (at the default
// scale); the sample type of an output encoding only decides how a sum is
// stored, so every encoding plays the same decoded values.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "simd.h"
#include "synthesis.h"

namespace synthesis {

constexpr int POSITIONS = 32;  // full-rate sample positions per slot
// The converter's phase unit is 2^NTOM_PHASE_BITS: a phase reaching it
// means one output sample is due.
constexpr int NTOM_PHASE_BITS = 15;
static_assert(RING == 16, "ring positions are taken modulo 16 with & 15");
// Floats from one ring position to the next of the same half and channel.
constexpr int POS_STRIDE = 2 * ROW;
static_assert(ROW >= 17 + 3, "a row holds 17 values and the spill of a four-wide store");

// Lanes of the window sums of a family keeping every F-th sample: as many
// from the straight row as from the shifted one.
template <int F>
constexpr int LANES = 16 / F;
template <int F>
constexpr int family_of() {
  return F == 1 ? FAMILY_1TO1 : F == 2 ? FAMILY_2TO1 : FAMILY_4TO1;
}

// The window of family F: row k (0..31) holds the taps of age k & 15, first
// the LANES<F> of samples 0, F, 2F, ... (read with the straight row), then
// those of samples 32 - F, 32 - 2F, ... (read with the shifted row). The
// rows repeat after 16, so the window of a slot at ring position p reads
// row p + 16 - q with ring position q: one pointer for the whole slot.
// Values in units of the 16-bit LSB at full scale; the double tables hold
// the same (exact) values.
template <int F, class T>
struct window_table {
  alignas(64) T taps[32][2 * LANES<F>];
};
extern const window_table<1, float> window_full;
extern const window_table<2, float> window_half;
extern const window_table<4, float> window_quarter;
extern const window_table<1, double> window_full_precise;
extern const window_table<2, double> window_half_precise;
extern const window_table<4, double> window_quarter_precise;
template <int F, class T = float>
inline const T* window_of() {
  if constexpr (std::is_same_v<T, float>)
    return F == 1 ? &window_full.taps[0][0] : F == 2 ? &window_half.taps[0][0] : &window_quarter.taps[0][0];
  else
    return F == 1 ? &window_full_precise.taps[0][0]
                  : F == 2 ? &window_half_precise.taps[0][0] : &window_quarter_precise.taps[0][0];
}

// The full-rate transform of a one-channel wide slot on AVX2 as folded
// matrix products in double: with u = x[n] + x[31 - n] and v = x[n] - x[31 - n]
// (n < 16), the odd X[k] are products of v, and with u' = u[n] + u[15 - n]
// and u'' = u[n] - u[15 - n] (n < 8) the X[k] of k = 0 mod 4 products of u'
// and those of k = 2 mod 4 of u''. The coefficients are cosines of at most
// 1, so the sums keep the precision of double whatever the signal; the
// lanes hold the values k in the orders below, which the rows' shuffles
// want.
constexpr int FOLDED_ODD[16] = {17, 21, 19, 23, 25, 29, 27, 31, 15, 11, 13, 9, 7, 3, 5, 1};
constexpr int FOLDED_BY4[8] = {16, 20, 24, 28, 0, 12, 8, 4};
constexpr int FOLDED_BY2[8] = {18, 22, 26, 30, 14, 10, 6, 2};
struct folded_tables {
  alignas(64) double odd[16][16];  // [n][lane]: the coefficient of v[n]
  alignas(64) double by4[8][8];    // of u'[n]
  alignas(64) double by2[8][8];    // of u''[n]
};
extern folded_tables folded;

// Bytes of one sample.
constexpr int sample_bytes(sample_kind k) {
  return k == sample_kind::s16 ? 2 : k == sample_kind::s24 ? 3 : 4;
}

// What one call writes: both channels interleaved, the one channel alone,
// or the one channel into both output channels.
enum class layout { stereo, mono, mono2stereo };
constexpr int channels_of(layout l) { return l == layout::stereo ? 2 : 1; }
// Bytes of the frame one position writes.
constexpr int frame_bytes(sample_kind k, layout l) {
  return sample_bytes(k) * (l == layout::mono ? 1 : 2);
}

// ---------------------------------------------------------------------------
// Rounding and clipping.
//
// A sum is stored rounded to the nearest integer (ties to even); a sum whose
// rounded value lies beyond the 16-bit range is clipped and counted. The
// in-range test comes first and is the only one on the common path; NaN
// fails every comparison and ends up as 0 (it would make the float-to-integer
// conversion undefined), infinities clip.
//
// Adding 1.5 * 2^23 leaves a float whose last mantissa bit has the weight 1,
// so the addition itself rounds in the current (nearest) mode; taking the
// constant off again is exact for every |v| < 2^22. No library call, no
// dependence on -fno-math-errno as lrintf would have.
constexpr float ROUNDING_BIAS = 12582912.0f;
inline int32_t round_nearest(float v) {
  // Without -ffast-math the compiler may not fold the two into v.
  return static_cast<int32_t>((v + ROUNDING_BIAS) - ROUNDING_BIAS);
}

inline int16_t to_pcm(float v, int& clip) {
  if (v >= -32768.5f && v < 32767.5f) [[likely]]
    return static_cast<int16_t>(round_nearest(v));
  if (v >= 32767.5f) {
    clip++;
    return 32767;
  }
  if (v < -32768.5f) {
    clip++;
    return -32768;
  }
  return 0;
}

// The wider integer encodings round in double precision, where the biased
// addition is exact for every |v| < 2^51: 24 and 32 bits of sum scaled up.
constexpr double ROUNDING_BIAS_WIDE = 6755399441055744.0;  // 1.5 * 2^52
inline int64_t round_nearest_wide(double v) {
  return static_cast<int64_t>((v + ROUNDING_BIAS_WIDE) - ROUNDING_BIAS_WIDE);
}

// A sum scaled to a signed integer range of BITS bits and rounded, with
// the clipping rule of to_pcm. NaN becomes 0.
template <int BITS>
inline int32_t to_wide(float v, int& clip) {
  constexpr double SCALE = static_cast<double>(1LL << (BITS - 16));
  constexpr double MAX = static_cast<double>((1LL << (BITS - 1)) - 1);
  constexpr double MIN = -MAX - 1;
  const double x = static_cast<double>(v) * SCALE;
  if (x >= MIN - 0.5 && x < MAX + 0.5) [[likely]]
    return static_cast<int32_t>(round_nearest_wide(x));
  if (x >= MAX + 0.5) {
    clip++;
    return static_cast<int32_t>(MAX);
  }
  if (x < MIN - 0.5) {
    clip++;
    return static_cast<int32_t>(MIN);
  }
  return 0;
}

// Float output: full scale is +-1.0 and finite values are never clipped.
// Non-numbers must not reach a device or a file: NaN becomes 0, an infinite
// sum (only damaged data gets there) is clipped to full scale and counted.
inline float to_float(float v, int& clip) {
  const float f = v * (1.0f / 32768.0f);
  if (f - f == 0.0f) [[likely]]
    return f;  // finite
  if (f != f) return 0.0f;
  clip++;
  return f > 0 ? 1.0f : -1.0f;
}

inline void put16(unsigned char* p, int16_t s) { std::memcpy(p, &s, sizeof s); }
inline int16_t get16(const unsigned char* p) {
  int16_t s;
  std::memcpy(&s, p, sizeof s);
  return s;
}

// One sum stored in the sample type of K at p (little-endian, as the
// machine is).
template <sample_kind K>
[[gnu::always_inline]] inline void store(unsigned char* p, float v, int& clip) {
  if constexpr (K == sample_kind::s16) {
    put16(p, to_pcm(v, clip));
  } else if constexpr (K == sample_kind::s24) {
    const int32_t s = to_wide<24>(v, clip);
    p[0] = static_cast<unsigned char>(s);
    p[1] = static_cast<unsigned char>(s >> 8);
    p[2] = static_cast<unsigned char>(s >> 16);
  } else if constexpr (K == sample_kind::s32) {
    const int32_t s = to_wide<32>(v, clip);
    std::memcpy(p, &s, sizeof s);
  } else {
    const float f = to_float(v, clip);
    std::memcpy(p, &f, sizeof f);
  }
}

// The sums of positions [from, to) of a slot (channels, output order) as
// frames of layout L; the clipped count. One position's frame: channel 0,
// then channel 1, or channel 0 twice.
template <sample_kind K, layout L>
inline int store_frames(const float (*sums)[POSITIONS], int from, int to, unsigned char* out) {
  constexpr int BYTES = sample_bytes(K);
  int clip = 0;
  for (int n = from; n < to; n++) {
    unsigned char* p = out + frame_bytes(K, L) * (n - from);
    store<K>(p, sums[0][n], clip);
    if constexpr (L == layout::stereo) store<K>(p + BYTES, sums[1][n], clip);
    if constexpr (L == layout::mono2stereo) std::memcpy(p + BYTES, p, BYTES);
  }
  return clip;
}

// ---------------------------------------------------------------------------
// The transform in plain code: the reference the vector paths reproduce
// value for value.

// Where a row value comes from in the transform's last stage: a[lo], plus
// a[hi] where hi >= 0.
struct pick {
  int8_t lo, hi;
};
// X[16 + m] for m = 0..15, and X[16 - m] for m = 0..16.
constexpr pick A_PICKS[16] = {{1, -1},  {25, 17}, {9, -1},  {21, 25}, {5, -1},  {29, 21},
                              {13, -1}, {19, 29}, {3, -1},  {27, 19}, {11, -1}, {23, 27},
                              {7, -1},  {31, 23}, {15, -1}, {31, -1}};
constexpr pick B_PICKS[17] = {{1, -1},  {17, 30}, {14, -1}, {30, 22}, {6, -1},  {22, 26},
                              {10, -1}, {26, 18}, {2, -1},  {18, 28}, {12, -1}, {28, 20},
                              {4, -1},  {20, 24}, {8, -1},  {24, 16}, {0, -1}};

// One butterfly stage over blocks of SIZE of the first ACTIVE values: the
// sum goes to the lower half of a block, the difference (reversed in every
// odd-numbered block) times the coefficient to the mirrored position of the
// upper half. Where SIZE exceeds ACTIVE, every value a family keeps comes
// from the sums of the first block: only they are computed.
template <int SIZE, int ACTIVE, class T, class C>
inline void butterflies(const T* __restrict in, T* __restrict out, const C* __restrict coeff) {
  if constexpr (SIZE > ACTIVE) {
#pragma GCC unroll 16
    for (int k = 0; k < SIZE / 2; k++) out[k] = in[k] + in[SIZE - 1 - k];
  } else {
#pragma GCC unroll 16
    for (int b = 0; b < ACTIVE; b += SIZE) {
      const bool reversed = (b / SIZE) % 2 != 0;
#pragma GCC unroll 16
      for (int k = 0; k < SIZE / 2; k++) {
        const T lo = in[b + k];
        const T hi = in[b + SIZE - 1 - k];
        out[b + k] = lo + hi;
        out[b + SIZE - 1 - k] = (reversed ? hi - lo : lo - hi) * coeff[k];
      }
    }
  }
}

// The partial sums of the last stage; each in-place addition reads the
// values before it.
template <int ACTIVE, class T>
inline void recombine(T* a) {
#pragma GCC unroll 8
  for (int b = 2; b < ACTIVE; b += 4) a[b] += a[b + 1];
#pragma GCC unroll 4
  for (int b = 4; b < ACTIVE; b += 8) {
    a[b] += a[b + 2];
    a[b + 2] += a[b + 1];
    a[b + 1] += a[b + 3];
  }
#pragma GCC unroll 2
  for (int b = 8; b < ACTIVE; b += 16) {
    a[b] += a[b + 4];
    a[b + 4] += a[b + 2];
    a[b + 2] += a[b + 6];
    a[b + 6] += a[b + 1];
    a[b + 1] += a[b + 5];
    a[b + 5] += a[b + 3];
    a[b + 3] += a[b + 7];
  }
}

template <class T>
inline float picked(const T* a, pick p) {
  return static_cast<float>(p.hi < 0 ? a[p.lo] : a[p.lo] + a[p.hi]);
}

// The rows of family F of one channel's slot: a[0..16/F - 1] and
// b[0..16/F], every F-th value of the full rows. T is the arithmetic type
// (double: the wide encodings), coeff its coefficient tables.
template <int F, class T>
inline void dct_rows_plain(const float* in, float* a_row, float* b_row, const T* const* coeff) {
  constexpr int ACTIVE = 32 / F;
  T x[32], a[32], r[32];
#pragma GCC unroll 32
  for (int k = 0; k < 32; k++) x[k] = in[k];
  butterflies<32, ACTIVE>(x, a, coeff[0]);
  butterflies<16, ACTIVE>(a, r, coeff[1]);
  butterflies<8, ACTIVE>(r, a, coeff[2]);
  butterflies<4, ACTIVE>(a, r, coeff[3]);
  butterflies<2, ACTIVE>(r, a, coeff[4]);
  recombine<ACTIVE>(a);
#pragma GCC unroll 16
  for (int m = 0; m < LANES<F>; m++) a_row[m] = picked(a, A_PICKS[F * m]);
#pragma GCC unroll 17
  for (int m = 0; m <= LANES<F>; m++) b_row[m] = picked(a, B_PICKS[F * m]);
}

// The window sums of one channel in plain code, times the output scale:
// rows is the channel's row at position 0 of the half the slot reads, w the
// window row p + 16. The sums in output order: samples 0, F, ..., 16 - F,
// then 16, ..., 32 - F.
template <int F, class T, class W>
inline void window_plain(const float* rows, const W* w, float scale, float* sums) {
  constexpr int N = LANES<F>;
  T l[N], r[N];
  for (int i = 0; i < N; i++) {
    l[i] = static_cast<T>(w[i]) * rows[i];
    r[i] = static_cast<T>(w[N + i]) * rows[i + 1];
  }
  for (int q = 1; q < RING; q++) {
    const float* x = rows + q * POS_STRIDE;
    const W* c = w - q * 2 * N;
    for (int i = 0; i < N; i++) {
      l[i] += static_cast<T>(c[i]) * x[i];
      r[i] += static_cast<T>(c[N + i]) * x[i + 1];
    }
  }
  for (int i = 0; i < N; i++) {
    sums[i] = static_cast<float>(l[i] * static_cast<T>(scale));
    sums[N + i] = static_cast<float>(r[N - 1 - i] * static_cast<T>(scale));
  }
}

// ---------------------------------------------------------------------------
// One slot: the ring, then the path's transform, window and store.

// The ring taken over by another family: silent, at its first position.
void ring_restart(synth_state& s, int family);

// Equalizes the slot's channels, takes the ring over for the family when
// another one held it, and moves it on; the position the slot goes to.
[[gnu::always_inline]] inline int begin_slot(synth_state& s, int family, float* in0, float* in1) {
  if (s.ring.family != family) [[unlikely]]
    ring_restart(s, family);
  if (s.use_equalizer) {
    do_equalizer(in0, s.equalizer[0]);
    if (in1) do_equalizer(in1, s.equalizer[1]);
  }
  const int p = s.ring.pos;
  s.ring.pos = (p + 1) & (RING - 1);
  return p;
}

// The rows of channel ch that a slot at position p writes: the even ages'
// into half p & 1, the odd ages' into the other.
inline float* row_a(synth_state& s, int p, int ch) { return s.ring.rows[p & 1][p][ch]; }
inline float* row_b(synth_state& s, int p, int ch) { return s.ring.rows[(p & 1) ^ 1][p][ch]; }
// Where the window of a slot at p reads channel ch: position 0 of half p & 1.
inline const float* window_rows(const synth_state& s, int p, int ch) { return s.ring.rows[p & 1][0][ch]; }

// The sums of the channels of a slot at p on the plain path.
template <int F, int CH>
inline void sums_plain(synth_state& s, const float* in0, const float* in1, int p, float (*sums)[POSITIONS]) {
  for (int ch = 0; ch < CH; ch++) {
    dct_rows_plain<F, float>(ch ? in1 : in0, row_a(s, p, ch), row_b(s, p, ch), pnts);
    window_plain<F, float>(window_rows(s, p, ch), window_of<F>() + (p + 16) * 2 * LANES<F>, s.scale, sums[ch]);
  }
}

// The wide encodings keep more than 16 bits of every sample, where the
// rounding errors of float arithmetic in the transform and the window sums
// (a few thousandths of an LSB of 16 bits on loud signals) would show: they
// compute both in double, the rows stored in float. 16-bit output keeps the
// faster float arithmetic, whose errors its rounding hides.
template <int F, int CH>
inline void precise_sums_plain(synth_state& s, const float* in0, const float* in1, int p,
                               float (*sums)[POSITIONS]) {
  static const double* const coeff[5] = {pnts_precise[0], pnts_precise[1], pnts_precise[2], pnts_precise[3],
                                         pnts_precise[4]};
  for (int ch = 0; ch < CH; ch++) {
    dct_rows_plain<F, double>(ch ? in1 : in0, row_a(s, p, ch), row_b(s, p, ch), coeff);
    window_plain<F, double>(window_rows(s, p, ch), window_of<F, double>() + (p + 16) * 2 * LANES<F>, s.scale,
                            sums[ch]);
  }
}

#if defined(__SSE2__)
// The vector paths (synth_simd.cpp). The 16-bit kernels transform, window
// and store a slot at p in one go (out: where it goes); the others leave
// the sums of the channels in output order.
template <int F, layout L>
int s16_slot_sse2(synth_state& s, const float* in0, const float* in1, int p, unsigned char* out);
template <int F, layout L>
int s16_slot_avx2(synth_state& s, const float* in0, const float* in1, int p, unsigned char* out);
// Two consecutive slots of one channel, at p and p + 1: in0 and in1 are
// their subband samples; out takes the first slot's frames, then the
// second's. What two calls of s16_slot_avx2 write.
template <int F, layout L>
int s16_pair_avx2(synth_state& s, const float* in0, const float* in1, int p, unsigned char* out);
// The full-rate sums of two consecutive slots of one channel at p and p + 1
// (sums[0] the first's), as two calls of sums_avx2 leave them.
void sums_pair_avx2(synth_state& s, const float* in0, const float* in1, int p, float (*sums)[POSITIONS]);
template <int F, int CH>
void sums_sse2(synth_state& s, const float* in0, const float* in1, int p, float (*sums)[POSITIONS]);
template <int F, int CH>
void sums_avx2(synth_state& s, const float* in0, const float* in1, int p, float (*sums)[POSITIONS]);
template <int F, int CH>
void precise_sums_avx2(synth_state& s, const float* in0, const float* in1, int p, float (*sums)[POSITIONS]);
// The frames of positions [0, frames) of the wide kind K from the sums (as
// store_frames), frames a multiple of 8; the clipped count.
template <sample_kind K, layout L>
int wide_store_avx2(const float (*sums)[POSITIONS], int frames, unsigned char* out);
// A wide slot of family F at p transformed, windowed and stored as kind K
// in one go (the sums stay in registers); the clipped count.
template <int F, sample_kind K, layout L>
int wide_slot_avx2(synth_state& s, const float* in0, const float* in1, int p, unsigned char* out);
// The converter's 16-bit samples of a slot from its sums: the count
// samples that the phase before the slot and the step make; false, with
// nothing written, when a sum is out of range (it takes the plain rules).
template <layout L>
bool ntom_s16_avx2(const float (*sums)[POSITIONS], int32_t phase, uint32_t magic, int32_t shift, int32_t step, int count,
                   unsigned char* out);
// The full-rate transform of one channel, and of two at once.
void dct64_sse2(const float* in, float* a, float* b);
void dct64_avx2(const float* in, float* a, float* b);
void dct64_pair_avx2(const float* in0, const float* in1, float* a0, float* b0, float* a1, float* b1);
#endif

// The full-rate float sums of a slot at p on the state's path.
template <int CH>
inline void full_sums(synth_state& s, const float* in0, const float* in1, int p, float (*sums)[POSITIONS]) {
#if defined(__SSE2__)
  if (s.simd >= SIMD_AVX2) return sums_avx2<1, CH>(s, in0, in1, p, sums);
  if (s.simd >= SIMD_SSE2) return sums_sse2<1, CH>(s, in0, in1, p, sums);
#endif
  sums_plain<1, CH>(s, in0, in1, p, sums);
}

// The double-precision sums of a slot at p, rounded to float.
template <int F, int CH>
inline void precise_sums(synth_state& s, const float* in0, const float* in1, int p, float (*sums)[POSITIONS]) {
#if defined(__SSE2__)
  if (s.simd >= SIMD_AVX2) return precise_sums_avx2<F, CH>(s, in0, in1, p, sums);
#endif
  precise_sums_plain<F, CH>(s, in0, in1, p, sums);
}

// A fixed-rate slot: every F-th full-rate sample, 32 / F frames of layout L
// and kind K at out + *fill.
template <int F, sample_kind K, layout L>
[[gnu::always_inline]] inline int synth_fixed(synth_state& s, float* in0, float* in1, unsigned char* out,
                                              int* fill) {
  constexpr int CH = channels_of(L);
  constexpr int FRAMES = POSITIONS / F;
  const int p = begin_slot(s, family_of<F>(), in0, CH == 2 ? in1 : nullptr);
  unsigned char* at = out + *fill;
  *fill += FRAMES * frame_bytes(K, L);
  if constexpr (K == sample_kind::s16) {
#if defined(__SSE2__)
    if (s.simd >= SIMD_AVX2) return s16_slot_avx2<F, L>(s, in0, in1, p, at);
    if (s.simd >= SIMD_SSE2) return s16_slot_sse2<F, L>(s, in0, in1, p, at);
#endif
    float sums[2][POSITIONS];
    sums_plain<F, CH>(s, in0, in1, p, sums);
    return store_frames<K, L>(sums, 0, FRAMES, at);
  } else {
#if defined(__SSE2__)
    if (s.simd >= SIMD_AVX2) return wide_slot_avx2<F, K, L>(s, in0, in1, p, at);
#endif
    float sums[2][POSITIONS];
    precise_sums_plain<F, CH>(s, in0, in1, p, sums);
    return store_frames<K, L>(sums, 0, FRAMES, at);
  }
}

// Two consecutive fixed-rate 16-bit slots of one channel. The vector path
// takes them together; the others slot by slot.
template <int F, layout L>
[[gnu::always_inline]] inline int synth_fixed_pair(synth_state& s, float* first, float* second, unsigned char* out,
                                                   int* fill) {
  static_assert(channels_of(L) == 1, "two slots of one channel");
#if defined(__SSE2__)
  if (s.simd >= SIMD_AVX2) {
    const int p = begin_slot(s, family_of<F>(), first, nullptr);
    begin_slot(s, family_of<F>(), second, nullptr);
    unsigned char* at = out + *fill;
    *fill += 2 * (POSITIONS / F) * frame_bytes(sample_kind::s16, L);
    return s16_pair_avx2<F, L>(s, first, second, p, at);
  }
#endif
  const int clip = synth_fixed<F, sample_kind::s16, L>(s, first, nullptr, out, fill);
  return clip + synth_fixed<F, sample_kind::s16, L>(s, second, nullptr, out, fill);
}

// ---------------------------------------------------------------------------
// 8-bit output: the 16-bit samples of a base function, as codes.

// How many samples a call of a base function writes: always the same in the
// fixed-rate families; as many as the bytes it wrote tell in the converter.
enum class sample_count { fixed, varies };

// The 8-bit members over the 16-bit base functions STEREO, MONO and PAIR
// (two slots of one channel), which write at most MAX_SAMPLES samples per
// channel and slot: each runs its base into a scratch on the stack and
// looks the samples up; it returns the clip count of its base call.
template <synth_func STEREO, synth_mono_func MONO, synth_pair_func PAIR, int MAX_SAMPLES, sample_count COUNT>
struct eight_bit_members {
  // Both channels of a slot, or two slots of one channel.
  static constexpr int SCRATCH_BYTES = MAX_SAMPLES * 4;
  static_assert(SCRATCH_BYTES <= MAX_SLOT_BYTES, "scratch stays small on the stack");

  // Samples per channel in `bytes` of `slots` slots.
  static int samples(int bytes, int per_sample, int slots) {
    if constexpr (COUNT == sample_count::fixed) {
      (void)bytes, (void)per_sample;
      return slots * MAX_SAMPLES;
    } else {
      (void)slots;
      return bytes / per_sample;
    }
  }
  // The 8-bit code of the 16-bit sample at p: a signed index, s >> 3 in -4096..4095.
  static unsigned char code_at(const unsigned char* codes, const unsigned char* p) {
    return codes[get16(p) >> 3];
  }

  // Both channels' codes, interleaved.
  static int stereo(synth_state& s, float* left, float* right, unsigned char* out, int* pnt) {
    unsigned char scratch[SCRATCH_BYTES];
    int bytes = 0;
    const int clip = STEREO(s, left, right, scratch, &bytes);
    const int count = 2 * samples(bytes, 4, 1);
    unsigned char* p = out + *pnt;
    for (int n = 0; n < count; n++) p[n] = code_at(s.conv16to8, scratch + 2 * n);
    *pnt += count;
    return clip;
  }
  // The one channel's codes, once (twice: into both output channels), of
  // one slot or of two (second not null).
  template <int TIMES>
  static int mono_slots(synth_state& s, float* first, float* second, unsigned char* out, int* pnt) {
    unsigned char scratch[SCRATCH_BYTES];
    int bytes = 0;
    const int clip = second ? PAIR(s, first, second, scratch, &bytes) : MONO(s, first, scratch, &bytes);
    const int count = samples(bytes, 2, second ? 2 : 1);
    unsigned char* p = out + *pnt;
    for (int n = 0; n < count; n++)
      for (int t = 0; t < TIMES; t++) p[TIMES * n + t] = code_at(s.conv16to8, scratch + 2 * n);
    *pnt += TIMES * count;
    return clip;
  }
  template <int TIMES>
  static int mono(synth_state& s, float* bands, unsigned char* out, int* pnt) {
    return mono_slots<TIMES>(s, bands, nullptr, out, pnt);
  }
  template <int TIMES>
  static int mono_pair(synth_state& s, float* first, float* second, unsigned char* out, int* pnt) {
    return mono_slots<TIMES>(s, first, second, out, pnt);
  }
};

// The functions of a family for every sample kind, from BASE<K, L>::run, the
// family's base function for kind K and layout L; the table is indexed by
// sample_kind.
template <template <sample_kind, layout> class BASE>
struct sample_sets {
  template <sample_kind K>
  static int stereo(synth_state& s, float* left, float* right, unsigned char* out, int* pnt) {
    return BASE<K, layout::stereo>::run(s, left, right, out, pnt);
  }
  template <sample_kind K, layout L>
  static int single(synth_state& s, float* bands, unsigned char* out, int* pnt) {
    return BASE<K, L>::run(s, bands, nullptr, out, pnt);
  }
  template <sample_kind K>
  static constexpr synth_set set_of() {
    return {&stereo<K>, &single<K, layout::mono>, &single<K, layout::mono2stereo>};
  }
  static constexpr synth_set table[SAMPLE_KINDS] = {set_of<sample_kind::s16>(), set_of<sample_kind::s24>(),
                                                    set_of<sample_kind::s32>(), set_of<sample_kind::f32>()};
};

}  // namespace synthesis

// The named functions of the fixed-rate family `name`, which keeps every
// F-th sample, and its table of sample kinds. The helpers' names carry F:
// the table is a member of a template over them, which the linker would
// take for one and the same in every family's file were they named alike.
#define SORVAN_FIXED_FAMILY(name, F)                                                                     \
  namespace {                                                                                            \
  template <sample_kind K, synthesis::layout L>                                                          \
  struct fixed_base_##F {                                                                                   \
    static int run(synth_state& s, float* in0, float* in1, unsigned char* out, int* pnt) {               \
      return synthesis::synth_fixed<F, K, L>(s, in0, in1, out, pnt);                                     \
    }                                                                                                    \
  };                                                                                                     \
  using fixed_eight_##F = synthesis::eight_bit_members<synth_##name, synth_##name##_mono, synth_##name##_mono_pair, \
                                                    synthesis::POSITIONS / F, synthesis::sample_count::fixed>; \
  }                                                                                                      \
  int synth_##name(synth_state& s, float* left, float* right, unsigned char* out, int* pnt) {            \
    return fixed_base_##F<sample_kind::s16, synthesis::layout::stereo>::run(s, left, right, out, pnt);      \
  }                                                                                                      \
  int synth_##name##_mono(synth_state& s, float* bands, unsigned char* out, int* pnt) {                  \
    return fixed_base_##F<sample_kind::s16, synthesis::layout::mono>::run(s, bands, nullptr, out, pnt);     \
  }                                                                                                      \
  int synth_##name##_mono2stereo(synth_state& s, float* bands, unsigned char* out, int* pnt) {           \
    return fixed_base_##F<sample_kind::s16, synthesis::layout::mono2stereo>::run(s, bands, nullptr, out, pnt); \
  }                                                                                                      \
  int synth_##name##_8bit(synth_state& s, float* left, float* right, unsigned char* out, int* pnt) {     \
    return fixed_eight_##F::stereo(s, left, right, out, pnt);                                               \
  }                                                                                                      \
  int synth_##name##_8bit_mono(synth_state& s, float* bands, unsigned char* out, int* pnt) {             \
    return fixed_eight_##F::mono<1>(s, bands, out, pnt);                                                    \
  }                                                                                                      \
  int synth_##name##_8bit_mono2stereo(synth_state& s, float* bands, unsigned char* out, int* pnt) {      \
    return fixed_eight_##F::mono<2>(s, bands, out, pnt);                                                    \
  }                                                                                                      \
  int synth_##name##_mono_pair(synth_state& s, float* first, float* second, unsigned char* out, int* pnt) { \
    return synthesis::synth_fixed_pair<F, synthesis::layout::mono>(s, first, second, out, pnt);          \
  }                                                                                                      \
  int synth_##name##_mono2stereo_pair(synth_state& s, float* first, float* second, unsigned char* out,   \
                                      int* pnt) {                                                        \
    return synthesis::synth_fixed_pair<F, synthesis::layout::mono2stereo>(s, first, second, out, pnt);   \
  }                                                                                                      \
  int synth_##name##_8bit_mono_pair(synth_state& s, float* first, float* second, unsigned char* out,     \
                                    int* pnt) {                                                          \
    return fixed_eight_##F::mono_pair<1>(s, first, second, out, pnt);                                    \
  }                                                                                                      \
  int synth_##name##_8bit_mono2stereo_pair(synth_state& s, float* first, float* second, unsigned char* out, \
                                           int* pnt) {                                                   \
    return fixed_eight_##F::mono_pair<2>(s, first, second, out, pnt);                                    \
  }                                                                                                      \
  const synth_set* const synth_##name##_sets = synthesis::sample_sets<fixed_base_##F>::table;
