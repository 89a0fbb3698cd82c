// The core of the polyphase synthesis (ISO/IEC 11172-3, Annex A, synthesis
// subband filter) shared by the rate families of decode.cpp, decode_2to1.cpp,
// decode_4to1.cpp and decode_ntom.cpp: the transform of a slot into the ring,
// the window sums, the clipping, and the five companions that rearrange the
// output of a base function. The family in use keeps the ring; the
// rate-reduced families and the converter repeat the full-rate arithmetic
// term for term, so the samples they keep are bit-identical to those of
// synth_1to1.
//
// Each channel keeps a ring of the last 16 transform outputs in two halves
// of 17 x 16 floats (row = transform output, column = time slot). A slot
// writes one column of each half; the window offset follows the ring
// position, so nothing is ever moved.
//
// The window sums are float values in units of the 16-bit LSB (at the
// default scale); the sample type of an output encoding only decides how a
// sum is stored (store below), so every encoding plays the same decoded
// values.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "simd.h"
#include "synthesis.h"

namespace synthesis {

constexpr int POSITIONS = 32;     // full-rate sample positions per slot
static_assert(RING == 16, "the ring position is taken modulo 16 with & 15");

// Bytes of one sample; one interleaved left/right pair is twice that, and
// channel 1 sits one sample after channel 0.
constexpr int sample_bytes(sample_kind k) {
  return k == sample_kind::s16 ? 2 : k == sample_kind::s24 ? 3 : 4;
}
constexpr int FRAME_BYTES = 2 * sample_bytes(sample_kind::s16);  // the 16-bit pair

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
inline int16_t get16(const unsigned char* p) {
  int16_t s;
  std::memcpy(&s, p, sizeof s);
  return s;
}

// The three dot products of the window, in the order of the taps, summed in
// T: float for 16-bit output, double for the wide encodings (see precise).
template <class T = float>
inline float window_rising(const float* __restrict w, const float* __restrict r) {
  T sum = T(w[0]) * r[0];
#pragma GCC unroll 8
  for (int k = 1; k < 15; k += 2) {
    sum -= T(w[k]) * r[k];
    sum += T(w[k + 1]) * r[k + 1];
  }
  sum -= T(w[15]) * r[15];
  return static_cast<float>(sum);
}

template <class T = float>
inline float window_middle(const float* __restrict w, const float* __restrict r) {
  T sum = T(w[0]) * r[0];
#pragma GCC unroll 8
  for (int k = 2; k < 16; k += 2) sum += T(w[k]) * r[k];
  return static_cast<float>(sum);
}

// Samples 17..31 read the rows 15..1 with the mirrored half of the window.
template <class T = float>
inline float window_falling(const float* __restrict w, const float* __restrict r) {
  T sum = T(-w[-1]) * r[0];
#pragma GCC unroll 16
  for (int k = 1; k < 16; k++) sum -= T(w[-1 - k]) * r[k];
  return static_cast<float>(sum);
}

// The wide encodings keep more than 16 bits of every sample, where the
// rounding errors of float arithmetic in the transform and the window sums
// (a few thousandths of an LSB of 16 bits on loud signals) would show: they
// compute both in double. 16-bit output keeps the faster float arithmetic,
// whose errors its rounding hides.
constexpr bool precise(sample_kind k) { return k != sample_kind::s16; }

// Where the window starts reading after a slot went into the ring: the half
// that holds the rows in order, and the window offset.
struct window_start {
  const float* rows;
  int offset;
  const float* window;  // the decoder's decwin
  int path;             // enum simd_path
};

// The pieces below are forced inline: each public synthesis function is one
// body with its loops, as if written out, and its companions call it directly.

// The ring taken over by another family: silent, at its first position.
void ring_restart(synth_state& s, int family);

// Equalizes the slot, moves the ring (channel 0 only) and transforms the
// slot into it.
template <bool PRECISE = false>
[[gnu::always_inline]] inline window_start transform_slot(synth_state& s, float* bandPtr, int channel,
                                                          int family) {
  if (s.ring_family != family) [[unlikely]]
    ring_restart(s, family);
  if (s.use_equalizer) do_equalizer(bandPtr, s.equalizer[channel == 0 ? 0 : 1]);
  ring_buffers& buffs = s.ring.buffs;
  int& bo = s.ring.bo;

  float(*buf)[HALF];
  if (channel == 0) {
    bo = (bo - 1) & (RING - 1);
    buf = buffs[0];
  } else {
    buf = buffs[1];
  }

  auto transform = [&s](float* out0, float* out1, const float* in) {
    if constexpr (PRECISE)
      dct64_precise(out0, out1, in);
    else
      dct64(out0, out1, in, s.simd);
  };
  if (bo & 1) {
    transform(buf[1] + ((bo + 1) & (RING - 1)), buf[0] + bo, bandPtr);
    return {buf[0], bo, s.decwin, s.simd};
  }
  transform(buf[0] + bo, buf[1] + bo + 1, bandPtr);
  return {buf[1], bo + 1, s.decwin, s.simd};
}

#if defined(__SSE2__)
// The 32 sums of a slot with vector instructions (synth_simd.cpp); sums is
// 16-byte aligned, the rows of the ring 32-byte aligned.
// The start's fields come one by one: in registers, where a structure of
// three would go through memory on every call.
void window_sums_sse2(const float* rows, int offset, const float* window, float* sums);
void window_sums_avx2(const float* rows, int offset, const float* window, float* sums);
// The sums as to_pcm stores them into the channel's half of 32 interleaved
// little-endian pairs from frames (the other half is kept); returns the
// clipped count.
int store_pcm_sse2(const float* sums, unsigned char* frames, int channel);
int store_pcm_avx2(const float* sums, unsigned char* frames, int channel);

// All 32 sums of a slot with the chosen vector path.
inline void window_sums(window_start start, float* sums) {
  if (start.path >= SIMD_AVX2)
    window_sums_avx2(start.rows, start.offset, start.window, sums);
  else
    window_sums_sse2(start.rows, start.offset, start.window, sums);
}
#endif

// Walks every FACTOR-th of the 32 positions of a slot in output order and
// hands `at` a callable that computes the position's sum; a caller that
// drops the position never calls it, and no sum is computed. The vector
// paths compute all 32 float sums at once, so that every family keeps
// exactly the samples of the full-rate one on those paths too.
template <int FACTOR, class T = float, class Visit>
[[gnu::always_inline]] inline void walk_window(window_start start, Visit&& at) {
  static_assert(FACTOR == 1 || FACTOR == 2 || FACTOR == 4, "positions 0 and 16 are kept");
#if defined(__SSE2__)
  if constexpr (std::is_same_v<T, float>) {
    if (start.path >= SIMD_SSE2) {
      alignas(16) float sums[POSITIONS];
      window_sums(start, sums);
      for (int n = 0; n < POSITIONS; n += FACTOR) at([&sums, n] { return sums[n]; });
      return;
    }
  }
#endif
  const float* w = start.window + 16 - start.offset;
  const float* r = start.rows;
  for (int n = 0; n < 16; n += FACTOR, w += 32 * FACTOR, r += RING * FACTOR)
    at([w, r] { return window_rising<T>(w, r); });

  at([w, r] { return window_middle<T>(w, r); });

  r -= RING * FACTOR;
  w += -32 * FACTOR + 2 * start.offset;
  for (int n = 16 + FACTOR; n < POSITIONS; n += FACTOR, w -= 32 * FACTOR, r -= RING * FACTOR)
    at([w, r] { return window_falling<T>(w, r); });
}

// A fixed-rate base function: every FACTOR-th full-rate sample, 32 / FACTOR
// per call, at a stride of one interleaved pair of K samples.
template <int FACTOR, sample_kind K = sample_kind::s16>
[[gnu::always_inline]] inline int synth_fixed(synth_state& s, float* bandPtr, int channel,
                                              unsigned char* out, int* pnt, int family) {
  constexpr int BYTES = sample_bytes(K);
  using sum_type = std::conditional_t<precise(K), double, float>;
  unsigned char* p = out + *pnt;
  if (channel != 0) p += BYTES;
  const window_start start = transform_slot<precise(K)>(s, bandPtr, channel, family);

  int clip = 0;
#if defined(__SSE2__)
  if constexpr (FACTOR == 1 && K == sample_kind::s16) {
    if (start.path >= SIMD_SSE2) {
      alignas(16) float sums[POSITIONS];
      window_sums(start, sums);
      clip = start.path >= SIMD_AVX2 ? store_pcm_avx2(sums, out + *pnt, channel != 0)
                                      : store_pcm_sse2(sums, out + *pnt, channel != 0);
      *pnt += POSITIONS * FRAME_BYTES;
      return clip;
    }
  }
#endif
  walk_window<FACTOR, sum_type>(start, [&](auto sum) {
    store<K>(p, sum(), clip);
    p += 2 * BYTES;
  });

  *pnt += POSITIONS / FACTOR * 2 * BYTES;
  return clip;
}

// How many samples a call of a base function writes: always the same in the
// fixed-rate families; as many as the bytes it wrote tell in the converter.
enum class sample_count { fixed, varies };

// The companions of base function BASE, which writes at most MAX_SAMPLES
// samples of kind K per channel and call. All but mono2stereo run BASE into
// a scratch of one slot of interleaved pairs on the stack and rearrange it;
// each returns the clip count of its BASE call. BASE is called directly,
// never through a pointer. The 8-bit members exist for 16-bit bases only.
template <synth_func BASE, int MAX_SAMPLES, sample_count COUNT, sample_kind K = sample_kind::s16>
struct companions {
  static constexpr int BYTES = sample_bytes(K);
  static constexpr int FRAME_BYTES = 2 * BYTES;
  static constexpr int CHANNEL_BYTES = BYTES;
  static constexpr int SCRATCH_BYTES = MAX_SAMPLES * FRAME_BYTES;
  static_assert(SCRATCH_BYTES <= MAX_SLOT_BYTES, "scratch stays small on the stack");

  // Runs BASE for the channel into a scratch with its own fill from 0; sets
  // count to the samples it wrote for that channel.
  [[gnu::always_inline]] static int into_scratch(synth_state& s, float* bandPtr, int channel,
                                                 unsigned char* scratch, int& count) {
    int scratch_fill = 0;
    const int clip = BASE(s, bandPtr, channel, scratch, &scratch_fill);
    count = written(scratch_fill);
    return clip;
  }

  static int written(int bytes) {
    if constexpr (COUNT == sample_count::fixed) {
      (void)bytes;
      return MAX_SAMPLES;
    } else {
      return bytes / FRAME_BYTES;
    }
  }

  // The 8-bit code of the 16-bit sample at p: a signed index, s >> 3 in -4096..4095.
  static unsigned char code_at(const unsigned char* codes, const unsigned char* p) {
    return codes[get16(p) >> 3];
  }

  // The channel's codes, interleaved with those of the other channel.
  [[gnu::always_inline]] static int eight_bit(synth_state& s, float* bandPtr, int channel,
                                              unsigned char* out, int* pnt) {
    unsigned char scratch[SCRATCH_BYTES];
    int count;
    const int clip = into_scratch(s, bandPtr, channel, scratch, count);
    unsigned char* p = out + *pnt + channel;
    const unsigned char* from = scratch + CHANNEL_BYTES * channel;
    for (int n = 0; n < count; n++) p[2 * n] = code_at(s.conv16to8, from + FRAME_BYTES * n);
    *pnt += 2 * count;
    return clip;
  }

  // Channel 0 alone.
  [[gnu::always_inline]] static int mono(synth_state& s, float* bandPtr, unsigned char* out, int* pnt) {
    unsigned char scratch[SCRATCH_BYTES];
    int count;
    const int clip = into_scratch(s, bandPtr, 0, scratch, count);
    unsigned char* p = out + *pnt;
    for (int n = 0; n < count; n++) std::memcpy(p + BYTES * n, scratch + FRAME_BYTES * n, BYTES);
    *pnt += BYTES * count;
    return clip;
  }

  // Channel 0 written in place, then copied into the channel-1 slots.
  [[gnu::always_inline]] static int mono2stereo(synth_state& s, float* bandPtr, unsigned char* out,
                                                int* pnt) {
    unsigned char* p = out + *pnt;
    const int before = *pnt;
    const int clip = BASE(s, bandPtr, 0, out, pnt);
    const int count = written(*pnt - before);
    for (int n = 0; n < count; n++)
      std::memcpy(p + FRAME_BYTES * n + CHANNEL_BYTES, p + FRAME_BYTES * n, BYTES);
    return clip;
  }

  // Channel 0 alone, one code per sample.
  [[gnu::always_inline]] static int eight_bit_mono(synth_state& s, float* bandPtr, unsigned char* out,
                                                   int* pnt) {
    unsigned char scratch[SCRATCH_BYTES];
    int count;
    const int clip = into_scratch(s, bandPtr, 0, scratch, count);
    unsigned char* p = out + *pnt;
    for (int n = 0; n < count; n++) p[n] = code_at(s.conv16to8, scratch + FRAME_BYTES * n);
    *pnt += count;
    return clip;
  }

  // Channel 0's code in both channels.
  [[gnu::always_inline]] static int eight_bit_mono2stereo(synth_state& s, float* bandPtr,
                                                          unsigned char* out, int* pnt) {
    unsigned char scratch[SCRATCH_BYTES];
    int count;
    const int clip = into_scratch(s, bandPtr, 0, scratch, count);
    unsigned char* p = out + *pnt;
    for (int n = 0; n < count; n++)
      p[2 * n] = p[2 * n + 1] = code_at(s.conv16to8, scratch + FRAME_BYTES * n);
    *pnt += 2 * count;
    return clip;
  }
};

// The functions of a family for every sample kind, from BASE<K>::run, the
// family's base function for kind K; the table is indexed by sample_kind.
template <template <sample_kind> class BASE, int MAX_SAMPLES, sample_count COUNT>
struct sample_sets {
  template <sample_kind K>
  using members = companions<&BASE<K>::run, MAX_SAMPLES, COUNT, K>;
  template <sample_kind K>
  static int mono(synth_state& s, float* bandPtr, unsigned char* out, int* pnt) {
    return members<K>::mono(s, bandPtr, out, pnt);
  }
  template <sample_kind K>
  static int mono2stereo(synth_state& s, float* bandPtr, unsigned char* out, int* pnt) {
    return members<K>::mono2stereo(s, bandPtr, out, pnt);
  }
  template <sample_kind K>
  static constexpr synth_set set_of() {
    return {&BASE<K>::run, &mono<K>, &mono2stereo<K>};
  }
  static constexpr synth_set table[SAMPLE_KINDS] = {
      set_of<sample_kind::s16>(), set_of<sample_kind::s24>(), set_of<sample_kind::s32>(),
      set_of<sample_kind::f32>()};
};

}  // namespace synthesis
