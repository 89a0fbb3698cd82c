// Polyphase synthesis at 1/2 of the stream's rate: the full-rate filter
// bank evaluated only at every second sample. The callers confine the
// decoded subbands to the lower half, so no further filtering is done here.
#include <cstring>

#include "sorvan.h"

namespace {

constexpr int FACTOR = 2;             // every second sample of the full rate
constexpr int SAMPLES = 32 / FACTOR;  // output samples per channel and slot
constexpr int RING = 16;              // slots held by the ring
constexpr int HALF = 17 * RING;       // 17 transform outputs x 16 slots
constexpr int FRAME_BYTES = 4;        // one interleaved left/right pair, 16 bits each
constexpr int CHANNEL_BYTES = 2;      // channel 1 sits 2 bytes after channel 0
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

// The dot products of the full-rate synthesis, term for term, so that the
// samples kept are bit-identical to those of synth_1to1.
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

// Mono and 8-bit members run the base function into this scratch: one slot
// of 16 interleaved pairs.
constexpr int SCRATCH_BYTES = SAMPLES * FRAME_BYTES;
static_assert(SCRATCH_BYTES <= 128, "scratch stays small on the stack");

}  // namespace

int synth_2to1(float* bandPtr, int channel, unsigned char* out, int* pnt) {
  if (param.use_equalizer) do_equalizer(bandPtr, channel);

  unsigned char* p = out + *pnt;
  float(*buf)[HALF];
  if (channel == 0) {
    bo = (bo - 1) & (RING - 1);
    buf = buffs[0];
  } else {
    p += CHANNEL_BYTES;
    buf = buffs[1];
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

  int clip = 0;
  const float* w = decwin + 16 - t;
  for (int n = 0; n < 16; n += FACTOR, w += 32 * FACTOR, r += RING * FACTOR, p += FRAME_BYTES)
    put16(p, to_pcm(window_rising(w, r), clip));

  put16(p, to_pcm(window_middle(w, r), clip));
  p += FRAME_BYTES;

  r -= RING * FACTOR;
  w += -32 * FACTOR + 2 * t;
  for (int n = 16 + FACTOR; n < 32;
       n += FACTOR, w -= 32 * FACTOR, r -= RING * FACTOR, p += FRAME_BYTES)
    put16(p, to_pcm(window_falling(w, r), clip));

  *pnt += SAMPLES * FRAME_BYTES;
  return clip;
}

int synth_2to1_8bit(float* bandPtr, int channel, unsigned char* out, int* pnt) {
  unsigned char scratch[SCRATCH_BYTES];
  int scratch_fill = 0;
  const int clip = synth_2to1(bandPtr, channel, scratch, &scratch_fill);
  unsigned char* p = out + *pnt + channel;
  const unsigned char* s = scratch + CHANNEL_BYTES * channel;
  for (int n = 0; n < SAMPLES; n++) p[2 * n] = conv16to8[get16(s + FRAME_BYTES * n) >> 3];
  *pnt += 2 * SAMPLES;
  return clip;
}

int synth_2to1_mono(float* bandPtr, unsigned char* out, int* pnt) {
  unsigned char scratch[SCRATCH_BYTES];
  int scratch_fill = 0;
  const int clip = synth_2to1(bandPtr, 0, scratch, &scratch_fill);
  unsigned char* p = out + *pnt;
  for (int n = 0; n < SAMPLES; n++) std::memcpy(p + 2 * n, scratch + FRAME_BYTES * n, 2);
  *pnt += 2 * SAMPLES;
  return clip;
}

int synth_2to1_mono2stereo(float* bandPtr, unsigned char* out, int* pnt) {
  unsigned char* p = out + *pnt;
  const int clip = synth_2to1(bandPtr, 0, out, pnt);
  for (int n = 0; n < SAMPLES; n++)
    std::memcpy(p + FRAME_BYTES * n + CHANNEL_BYTES, p + FRAME_BYTES * n, 2);
  return clip;
}

int synth_2to1_8bit_mono(float* bandPtr, unsigned char* out, int* pnt) {
  unsigned char scratch[SCRATCH_BYTES];
  int scratch_fill = 0;
  const int clip = synth_2to1(bandPtr, 0, scratch, &scratch_fill);
  unsigned char* p = out + *pnt;
  for (int n = 0; n < SAMPLES; n++) p[n] = conv16to8[get16(scratch + FRAME_BYTES * n) >> 3];
  *pnt += SAMPLES;
  return clip;
}

int synth_2to1_8bit_mono2stereo(float* bandPtr, unsigned char* out, int* pnt) {
  unsigned char scratch[SCRATCH_BYTES];
  int scratch_fill = 0;
  const int clip = synth_2to1(bandPtr, 0, scratch, &scratch_fill);
  unsigned char* p = out + *pnt;
  for (int n = 0; n < SAMPLES; n++) {
    const unsigned char code = conv16to8[get16(scratch + FRAME_BYTES * n) >> 3];
    p[2 * n] = code;
    p[2 * n + 1] = code;
  }
  *pnt += 2 * SAMPLES;
  return clip;
}
