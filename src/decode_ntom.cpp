// N-to-M rate conversion: the full-rate polyphase synthesis, sampled and
// held by a fixed-point phase accumulator. Each of the 32 positions of a slot
// is dropped, emitted once or repeated (up to 8 times at 1:8); no
// interpolation, no filtering (the callers lower the subband limit when the
// output rate is lower).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sorvan.h"

namespace {

constexpr int POSITIONS = 32;     // full-rate sample positions per slot
constexpr int RING = 16;          // slots held by the ring
constexpr int HALF = 17 * RING;   // 17 transform outputs x 16 slots
constexpr int FRAME_BYTES = 4;    // one interleaved left/right pair, 16 bits each
constexpr int CHANNEL_BYTES = 2;  // channel 1 sits 2 bytes after channel 0
static_assert(RING == 16, "the ring position is taken modulo 16 with & 15");

alignas(64) float buffs[2][2][HALF];
int bo = 1;

// A sum is stored truncated toward zero; beyond the 16-bit range it is
// clipped and counted. The in-range test comes first and is the only one
// on the common path; NaN fails every comparison and ends up as 0 (it would
// make the float-to-integer conversion undefined), infinities clip.
inline int16_t to_pcm(float v, int& clip) {
  if (v >= -32768.0f && v <= 32767.0f) [[likely]]
    return static_cast<int16_t>(v);
  if (v > 32767.0f) {
    clip++;
    return 32767;
  }
  if (v < -32768.0f) {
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

// The dot products of the full-rate synthesis, term for term: at step 32768
// the output is bit-identical to that of synth_1to1.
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

// The phase unit: a phase reaching it means one output sample is due.
constexpr int32_t PHASE_ONE = 32768;
constexpr int32_t MAX_STEP = 8 * PHASE_ONE;  // 1:8 up-conversion, accepted
constexpr long RATE_LIMIT = 96000;           // rates of 96000 Hz and more are refused
constexpr int MAX_SAMPLES = POSITIONS * MAX_STEP / PHASE_ONE;  // 256 per channel and slot
static_assert(MAX_SAMPLES * FRAME_BYTES == MAX_SLOT_BYTES, "one slot pair fits the caller's room");

// Scratch of the mono and 8-bit members: the most one call can emit.
constexpr int SCRATCH_BYTES = MAX_SAMPLES * FRAME_BYTES;
static_assert(SCRATCH_BYTES <= 1024, "scratch stays small on the stack");

int32_t ntom_step = PHASE_ONE;
int32_t ntom_val[2] = {PHASE_ONE / 2, PHASE_ONE / 2};

}  // namespace

void synth_ntom_set_step(long input_rate, long output_rate) {
  // Rates of 0 or below would make a step of 0 or below and a subband limit
  // of 0 or below downstream.
  if (output_rate >= RATE_LIMIT || input_rate >= RATE_LIMIT || input_rate <= 0 ||
      output_rate <= 0) {
    std::fprintf(stderr, "NtoM converter: illegal rates\n");
    std::exit(1);
  }
  // Exact: the product passes 32 bits from an output rate of 65536 Hz on.
  const int64_t step = static_cast<int64_t>(output_rate) * PHASE_ONE / input_rate;
  if (step > MAX_STEP) {
    std::fprintf(stderr, "max. 1:8 conversion allowed!\n");
    std::exit(1);
  }
  ntom_step = static_cast<int32_t>(step);
  ntom_val[0] = ntom_val[1] = PHASE_ONE / 2;
}

int synth_ntom(float* bandPtr, int channel, unsigned char* out, int* pnt) {
  if (param.use_equalizer) do_equalizer(bandPtr, channel);

  unsigned char* p = out + *pnt;
  float(*buf)[HALF];
  int32_t phase;
  if (channel == 0) {
    bo = (bo - 1) & (RING - 1);
    buf = buffs[0];
    phase = ntom_val[0];
    ntom_val[1] = ntom_val[0];  // channel 1 of this slot emits as many samples
  } else {
    p += CHANNEL_BYTES;
    buf = buffs[1];
    phase = ntom_val[1];
  }

  const float* r;
  int t;
  if (bo & 1) {
    dct64(buf[1] + ((bo + 1) & (RING - 1)), buf[0] + bo, bandPtr);
    r = buf[0];
    t = bo;
  } else {
    dct64(buf[0] + bo, buf[1] + bo + 1, bandPtr);
    r = buf[1];
    t = bo + 1;
  }

  // Every stored copy of a clipped sum counts, repeated ones included.
  int clip = 0;
  int count = 0;
  const int32_t step = ntom_step;
  auto emit = [&](float sum) {
    int clipped = 0;
    const int16_t s = to_pcm(sum, clipped);
    do {
      put16(p, s);
      p += FRAME_BYTES;
      clip += clipped;
      count++;
      phase -= PHASE_ONE;
    } while (phase >= PHASE_ONE);
  };

  const float* w = decwin + 16 - t;
  for (int n = 0; n < 16; n++, w += 32, r += RING) {
    phase += step;
    if (phase >= PHASE_ONE) emit(window_rising(w, r));
  }

  phase += step;
  if (phase >= PHASE_ONE) emit(window_middle(w, r));

  r -= RING;
  w += -32 + 2 * t;
  for (int n = 17; n < POSITIONS; n++, w -= 32, r -= RING) {
    phase += step;
    if (phase >= PHASE_ONE) emit(window_falling(w, r));
  }

  ntom_val[channel == 0 ? 0 : 1] = phase;
  *pnt += FRAME_BYTES * count;
  return clip;
}

int synth_ntom_8bit(float* bandPtr, int channel, unsigned char* out, int* pnt) {
  unsigned char scratch[SCRATCH_BYTES];
  int scratch_fill = 0;
  const int clip = synth_ntom(bandPtr, channel, scratch, &scratch_fill);
  const int count = scratch_fill / FRAME_BYTES;
  unsigned char* p = out + *pnt + channel;
  const unsigned char* s = scratch + CHANNEL_BYTES * channel;
  for (int n = 0; n < count; n++) p[2 * n] = conv16to8[get16(s + FRAME_BYTES * n) >> 3];
  *pnt += 2 * count;
  return clip;
}

int synth_ntom_mono(float* bandPtr, unsigned char* out, int* pnt) {
  unsigned char scratch[SCRATCH_BYTES];
  int scratch_fill = 0;
  const int clip = synth_ntom(bandPtr, 0, scratch, &scratch_fill);
  const int count = scratch_fill / FRAME_BYTES;
  unsigned char* p = out + *pnt;
  for (int n = 0; n < count; n++) std::memcpy(p + 2 * n, scratch + FRAME_BYTES * n, 2);
  *pnt += 2 * count;
  return clip;
}

int synth_ntom_mono2stereo(float* bandPtr, unsigned char* out, int* pnt) {
  unsigned char* p = out + *pnt;
  const int before = *pnt;
  const int clip = synth_ntom(bandPtr, 0, out, pnt);
  const int count = (*pnt - before) / FRAME_BYTES;
  for (int n = 0; n < count; n++)
    std::memcpy(p + FRAME_BYTES * n + CHANNEL_BYTES, p + FRAME_BYTES * n, 2);
  return clip;
}

int synth_ntom_8bit_mono(float* bandPtr, unsigned char* out, int* pnt) {
  unsigned char scratch[SCRATCH_BYTES];
  int scratch_fill = 0;
  const int clip = synth_ntom(bandPtr, 0, scratch, &scratch_fill);
  const int count = scratch_fill / FRAME_BYTES;
  unsigned char* p = out + *pnt;
  for (int n = 0; n < count; n++) p[n] = conv16to8[get16(scratch + FRAME_BYTES * n) >> 3];
  *pnt += count;
  return clip;
}

int synth_ntom_8bit_mono2stereo(float* bandPtr, unsigned char* out, int* pnt) {
  unsigned char scratch[SCRATCH_BYTES];
  int scratch_fill = 0;
  const int clip = synth_ntom(bandPtr, 0, scratch, &scratch_fill);
  const int count = scratch_fill / FRAME_BYTES;
  unsigned char* p = out + *pnt;
  for (int n = 0; n < count; n++) {
    const unsigned char code = conv16to8[get16(scratch + FRAME_BYTES * n) >> 3];
    p[2 * n] = code;
    p[2 * n + 1] = code;
  }
  *pnt += 2 * count;
  return clip;
}
