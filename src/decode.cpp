// Polyphase synthesis at the full rate (ISO/IEC 11172-3, Annex A, synthesis
// subband filter), and the 16-to-8-bit conversion table.
//
// Each channel keeps a ring of the last 16 transform outputs in two halves
// of 17 x 16 floats (row = transform output, column = time slot). A slot
// writes one column of each half; the window offset follows the ring
// position, so nothing is ever moved.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio.h"
#include "sorvan.h"

namespace {

constexpr int SAMPLES = 32;       // output samples per channel and slot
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

// The three dot products of the window, in the order of the taps: the
// rate-reduced families repeat exactly these sums for the samples they keep.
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
// of 32 interleaved pairs.
constexpr int SCRATCH_BYTES = SAMPLES * FRAME_BYTES;
static_assert(SCRATCH_BYTES <= 128, "scratch stays small on the stack");

constexpr int CONV_ENTRIES = 8192;  // indexes -4096..4095: a 16-bit sample >> 3
unsigned char* conv16to8_buf = nullptr;

}  // namespace

unsigned char* conv16to8 = nullptr;

int synth_1to1(float* bandPtr, int channel, unsigned char* out, int* pnt) {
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
  for (int n = 0; n < 16; n++, w += 32, r += RING, p += FRAME_BYTES)
    put16(p, to_pcm(window_rising(w, r), clip));

  put16(p, to_pcm(window_middle(w, r), clip));
  p += FRAME_BYTES;

  r -= RING;
  w += -32 + 2 * t;
  for (int n = 17; n < SAMPLES; n++, w -= 32, r -= RING, p += FRAME_BYTES)
    put16(p, to_pcm(window_falling(w, r), clip));

  *pnt += SAMPLES * FRAME_BYTES;
  return clip;
}

int synth_1to1_8bit(float* bandPtr, int channel, unsigned char* out, int* pnt) {
  unsigned char scratch[SCRATCH_BYTES];
  int scratch_fill = 0;
  const int clip = synth_1to1(bandPtr, channel, scratch, &scratch_fill);
  unsigned char* p = out + *pnt + channel;
  const unsigned char* s = scratch + CHANNEL_BYTES * channel;
  for (int n = 0; n < SAMPLES; n++) p[2 * n] = conv16to8[get16(s + FRAME_BYTES * n) >> 3];
  *pnt += 2 * SAMPLES;
  return clip;
}

int synth_1to1_mono(float* bandPtr, unsigned char* out, int* pnt) {
  unsigned char scratch[SCRATCH_BYTES];
  int scratch_fill = 0;
  const int clip = synth_1to1(bandPtr, 0, scratch, &scratch_fill);
  unsigned char* p = out + *pnt;
  for (int n = 0; n < SAMPLES; n++) std::memcpy(p + 2 * n, scratch + FRAME_BYTES * n, 2);
  *pnt += 2 * SAMPLES;
  return clip;
}

int synth_1to1_mono2stereo(float* bandPtr, unsigned char* out, int* pnt) {
  unsigned char* p = out + *pnt;
  const int clip = synth_1to1(bandPtr, 0, out, pnt);
  for (int n = 0; n < SAMPLES; n++)
    std::memcpy(p + FRAME_BYTES * n + CHANNEL_BYTES, p + FRAME_BYTES * n, 2);
  return clip;
}

int synth_1to1_8bit_mono(float* bandPtr, unsigned char* out, int* pnt) {
  unsigned char scratch[SCRATCH_BYTES];
  int scratch_fill = 0;
  const int clip = synth_1to1(bandPtr, 0, scratch, &scratch_fill);
  unsigned char* p = out + *pnt;
  for (int n = 0; n < SAMPLES; n++) p[n] = conv16to8[get16(scratch + FRAME_BYTES * n) >> 3];
  *pnt += SAMPLES;
  return clip;
}

int synth_1to1_8bit_mono2stereo(float* bandPtr, unsigned char* out, int* pnt) {
  unsigned char scratch[SCRATCH_BYTES];
  int scratch_fill = 0;
  const int clip = synth_1to1(bandPtr, 0, scratch, &scratch_fill);
  unsigned char* p = out + *pnt;
  for (int n = 0; n < SAMPLES; n++) {
    const unsigned char code = conv16to8[get16(scratch + FRAME_BYTES * n) >> 3];
    p[2 * n] = code;
    p[2 * n + 1] = code;
  }
  *pnt += 2 * SAMPLES;
  return clip;
}

namespace {

// Mu-law from the continuous companding curve with mu = 255 (not from the
// segment tables of G.711): 255 for silence, codes falling away from it for
// positive samples and from 127 for negative ones.
unsigned char mulaw_code(int i) {
  const double g = 127.0 / std::log(256.0);
  int code;
  if (i < 0) {
    const double x = 1.0 - i * 255.0 * 8.0 / 32768.0;
    code = 127 - static_cast<int>(std::log(x) * g);
  } else {
    const double x = i * 255.0 * 8.0 / 32768.0 + 1.0;
    code = 255 - static_cast<int>(std::log(x) * g);
  }
  if (code < 0 || code > 255) std::fprintf(stderr, "Converror %d %d\n", i, code);
  if (code == 0) code = 2;
  return static_cast<unsigned char>(code & 0xff);
}

// A-law of ITU-T G.711 on the 13-bit linear sample i: a mid-riser quantizer,
// so negative samples are coded by their one's complement magnitude. Eight
// segments, each twice as wide as the one below, the lowest two with the same
// step; the sign bit is 1 for positive samples and the even bits are inverted
// on the line (0x55).
unsigned char alaw_code(int i) {
  const bool positive = i >= 0;
  const int magnitude = positive ? i : -i - 1;  // 0..4095
  int segment = 0;
  while (segment < 7 && magnitude >= (32 << segment)) segment++;
  const int shift = segment == 0 ? 1 : segment;
  const int mantissa = (magnitude >> shift) & 0x0f;
  const int code = (positive ? 0x80 : 0x00) | (segment << 4) | mantissa;
  return static_cast<unsigned char>(code ^ 0x55);
}

}  // namespace

void make_conv16to8_table(int mode) {
  if (!conv16to8_buf) {
    conv16to8_buf = static_cast<unsigned char*>(std::malloc(CONV_ENTRIES));
    if (!conv16to8_buf) {
      std::fprintf(stderr, "Can't allocate 16 to 8 converter table!\n");
      std::exit(1);
    }
    conv16to8 = conv16to8_buf + CONV_ENTRIES / 2;
  }

  for (int i = -CONV_ENTRIES / 2; i < CONV_ENTRIES / 2; i++) {
    unsigned char code;
    switch (mode) {
      case FMT_ULAW:
        code = mulaw_code(i);
        break;
      case FMT_ALAW:
        code = alaw_code(i);
        break;
      case FMT_S8:
        code = static_cast<unsigned char>(i >> 5);  // -128..127, two's complement
        break;
      case FMT_U8:
        code = static_cast<unsigned char>((i >> 5) + 128);
        break;
      default:
        code = 0;
        break;
    }
    conv16to8[i] = code;
  }
}
