// The core of the polyphase synthesis (ISO/IEC 11172-3, Annex A, synthesis
// subband filter) shared by the rate families of decode.cpp, decode_2to1.cpp,
// decode_4to1.cpp and decode_ntom.cpp: the transform of a slot into the ring,
// the window sums, the clipping, and the five companions that rearrange the
// output of a base function. Each family keeps its own ring; the rate-reduced
// families and the converter repeat the full-rate arithmetic term for term, so
// the samples they keep are bit-identical to those of synth_1to1.
//
// Each channel keeps a ring of the last 16 transform outputs in two halves
// of 17 x 16 floats (row = transform output, column = time slot). A slot
// writes one column of each half; the window offset follows the ring
// position, so nothing is ever moved.
#pragma once

#include <cstdint>
#include <cstring>

#include "simd.h"
#include "sorvan.h"

namespace synthesis {

constexpr int POSITIONS = 32;     // full-rate sample positions per slot
constexpr int RING = 16;          // slots held by the ring
constexpr int HALF = 17 * RING;   // 17 transform outputs x 16 slots
constexpr int FRAME_BYTES = 4;    // one interleaved left/right pair, 16 bits each
constexpr int CHANNEL_BYTES = 2;  // channel 1 sits 2 bytes after channel 0
static_assert(RING == 16, "the ring position is taken modulo 16 with & 15");

// One family's ring: 2 channels x 2 halves, zero at program start.
using ring_buffers = float[2][2][HALF];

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

inline void put16(unsigned char* p, int16_t s) { std::memcpy(p, &s, sizeof s); }
inline int16_t get16(const unsigned char* p) {
  int16_t s;
  std::memcpy(&s, p, sizeof s);
  return s;
}

// The three dot products of the window, in the order of the taps.
inline float window_rising(const float* __restrict w, const float* __restrict r) {
  float sum = w[0] * r[0];
#pragma GCC unroll 8
  for (int k = 1; k < 15; k += 2) {
    sum -= w[k] * r[k];
    sum += w[k + 1] * r[k + 1];
  }
  sum -= w[15] * r[15];
  return sum;
}

inline float window_middle(const float* __restrict w, const float* __restrict r) {
  float sum = w[0] * r[0];
#pragma GCC unroll 8
  for (int k = 2; k < 16; k += 2) sum += w[k] * r[k];
  return sum;
}

// Samples 17..31 read the rows 15..1 with the mirrored half of the window.
inline float window_falling(const float* __restrict w, const float* __restrict r) {
  float sum = (-w[-1]) * r[0];
#pragma GCC unroll 16
  for (int k = 1; k < 16; k++) sum -= w[-1 - k] * r[k];
  return sum;
}

// Where the window starts reading after a slot went into the ring: the half
// that holds the rows in order, and the window offset.
struct window_start {
  const float* rows;
  int offset;
};

// The pieces below are forced inline: each public synthesis function is one
// body with its loops, as if written out, and its companions call it directly.

// Equalizes the slot, moves the ring (channel 0 only) and transforms the
// slot into it.
[[gnu::always_inline]] inline window_start transform_slot(float* bandPtr, int channel,
                                                          ring_buffers& buffs, int& bo) {
  if (param.use_equalizer) do_equalizer(bandPtr, channel);

  float(*buf)[HALF];
  if (channel == 0) {
    bo = (bo - 1) & (RING - 1);
    buf = buffs[0];
  } else {
    buf = buffs[1];
  }

  if (bo & 1) {
    dct64(buf[1] + ((bo + 1) & (RING - 1)), buf[0] + bo, bandPtr);
    return {buf[0], bo};
  }
  dct64(buf[0] + bo, buf[1] + bo + 1, bandPtr);
  return {buf[1], bo + 1};
}

#if defined(__SSE2__)
// The 32 sums of a slot with vector instructions (synth_simd.cpp); sums is
// 16-byte aligned, the rows of the ring 32-byte aligned.
void window_sums_sse2(window_start start, float* sums);
void window_sums_avx2(window_start start, float* sums);
// The sums as to_pcm stores them, at a stride of one interleaved pair;
// returns the clipped count.
int store_pcm_sse2(const float* sums, unsigned char* p);

// All 32 sums of a slot with the chosen vector path.
inline void window_sums(window_start start, float* sums) {
  if (simd_active >= SIMD_AVX2)
    window_sums_avx2(start, sums);
  else
    window_sums_sse2(start, sums);
}
#endif

// Walks every FACTOR-th of the 32 positions of a slot in output order and
// hands `at` a callable that computes the position's sum; a caller that
// drops the position never calls it, and no sum is computed. The vector
// paths compute all 32 sums at once, so that every family keeps exactly
// the samples of the full-rate one on those paths too.
template <int FACTOR, class Visit>
[[gnu::always_inline]] inline void walk_window(window_start start, Visit&& at) {
  static_assert(FACTOR == 1 || FACTOR == 2 || FACTOR == 4, "positions 0 and 16 are kept");
#if defined(__SSE2__)
  if (simd_active >= SIMD_SSE2) {
    alignas(16) float sums[POSITIONS];
    window_sums(start, sums);
    for (int n = 0; n < POSITIONS; n += FACTOR) at([&sums, n] { return sums[n]; });
    return;
  }
#endif
  const float* w = decwin + 16 - start.offset;
  const float* r = start.rows;
  for (int n = 0; n < 16; n += FACTOR, w += 32 * FACTOR, r += RING * FACTOR)
    at([w, r] { return window_rising(w, r); });

  at([w, r] { return window_middle(w, r); });

  r -= RING * FACTOR;
  w += -32 * FACTOR + 2 * start.offset;
  for (int n = 16 + FACTOR; n < POSITIONS; n += FACTOR, w -= 32 * FACTOR, r -= RING * FACTOR)
    at([w, r] { return window_falling(w, r); });
}


// A fixed-rate base function: every FACTOR-th full-rate sample, 32 / FACTOR
// per call, at a stride of one interleaved pair.
template <int FACTOR>
[[gnu::always_inline]] inline int synth_fixed(float* bandPtr, int channel, unsigned char* out,
                                              int* pnt, ring_buffers& buffs, int& bo) {
  unsigned char* p = out + *pnt;
  if (channel != 0) p += CHANNEL_BYTES;
  const window_start start = transform_slot(bandPtr, channel, buffs, bo);

  int clip = 0;
#if defined(__SSE2__)
  if (FACTOR == 1 && simd_active >= SIMD_SSE2) {
    alignas(16) float sums[POSITIONS];
    window_sums(start, sums);
    clip = store_pcm_sse2(sums, p);
    *pnt += POSITIONS * FRAME_BYTES;
    return clip;
  }
#endif
  walk_window<FACTOR>(start, [&](auto sum) {
    put16(p, to_pcm(sum(), clip));
    p += FRAME_BYTES;
  });

  *pnt += POSITIONS / FACTOR * FRAME_BYTES;
  return clip;
}

// How many samples a call of a base function writes: always the same in the
// fixed-rate families; as many as the bytes it wrote tell in the converter.
enum class sample_count { fixed, varies };

// The companions of base function BASE, which writes at most MAX_SAMPLES
// samples per channel and call. All but mono2stereo run BASE into a scratch
// of one slot of interleaved pairs on the stack and rearrange it; each
// returns the clip count of its BASE call. BASE is called directly, never
// through a pointer.
template <synth_func BASE, int MAX_SAMPLES, sample_count COUNT>
struct companions {
  static constexpr int SCRATCH_BYTES = MAX_SAMPLES * FRAME_BYTES;
  static_assert(SCRATCH_BYTES <= MAX_SLOT_BYTES, "scratch stays small on the stack");

  // Runs BASE for the channel into a scratch with its own fill from 0; sets
  // count to the samples it wrote for that channel.
  [[gnu::always_inline]] static int into_scratch(float* bandPtr, int channel,
                                                 unsigned char* scratch, int& count) {
    int scratch_fill = 0;
    const int clip = BASE(bandPtr, channel, scratch, &scratch_fill);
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
  static unsigned char code_at(const unsigned char* p) { return conv16to8[get16(p) >> 3]; }

  // The channel's codes, interleaved with those of the other channel.
  [[gnu::always_inline]] static int eight_bit(float* bandPtr, int channel, unsigned char* out,
                                              int* pnt) {
    unsigned char scratch[SCRATCH_BYTES];
    int count;
    const int clip = into_scratch(bandPtr, channel, scratch, count);
    unsigned char* p = out + *pnt + channel;
    const unsigned char* s = scratch + CHANNEL_BYTES * channel;
    for (int n = 0; n < count; n++) p[2 * n] = code_at(s + FRAME_BYTES * n);
    *pnt += 2 * count;
    return clip;
  }

  // Channel 0 alone, 16 bits.
  [[gnu::always_inline]] static int mono(float* bandPtr, unsigned char* out, int* pnt) {
    unsigned char scratch[SCRATCH_BYTES];
    int count;
    const int clip = into_scratch(bandPtr, 0, scratch, count);
    unsigned char* p = out + *pnt;
    for (int n = 0; n < count; n++) std::memcpy(p + 2 * n, scratch + FRAME_BYTES * n, 2);
    *pnt += 2 * count;
    return clip;
  }

  // Channel 0 written in place, then copied into the channel-1 slots.
  [[gnu::always_inline]] static int mono2stereo(float* bandPtr, unsigned char* out, int* pnt) {
    unsigned char* p = out + *pnt;
    const int before = *pnt;
    const int clip = BASE(bandPtr, 0, out, pnt);
    const int count = written(*pnt - before);
    for (int n = 0; n < count; n++)
      std::memcpy(p + FRAME_BYTES * n + CHANNEL_BYTES, p + FRAME_BYTES * n, 2);
    return clip;
  }

  // Channel 0 alone, one code per sample.
  [[gnu::always_inline]] static int eight_bit_mono(float* bandPtr, unsigned char* out, int* pnt) {
    unsigned char scratch[SCRATCH_BYTES];
    int count;
    const int clip = into_scratch(bandPtr, 0, scratch, count);
    unsigned char* p = out + *pnt;
    for (int n = 0; n < count; n++) p[n] = code_at(scratch + FRAME_BYTES * n);
    *pnt += count;
    return clip;
  }

  // Channel 0's code in both channels.
  [[gnu::always_inline]] static int eight_bit_mono2stereo(float* bandPtr, unsigned char* out,
                                                          int* pnt) {
    unsigned char scratch[SCRATCH_BYTES];
    int count;
    const int clip = into_scratch(bandPtr, 0, scratch, count);
    unsigned char* p = out + *pnt;
    for (int n = 0; n < count; n++) p[2 * n] = p[2 * n + 1] = code_at(scratch + FRAME_BYTES * n);
    *pnt += 2 * count;
    return clip;
  }
};

}  // namespace synthesis
