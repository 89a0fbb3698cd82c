// Polyphase synthesis at the full rate (ISO/IEC 11172-3, Annex A, synthesis
// subband filter), and the 16-to-8-bit conversion table.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio.h"
#include "sorvan.h"
#include "synth.h"

namespace {

constexpr int FACTOR = 1;  // every sample
constexpr int SAMPLES = synthesis::POSITIONS / FACTOR;

alignas(64) synthesis::ring_buffers buffs;
int bo = 1;

using members = synthesis::companions<synth_1to1, SAMPLES, synthesis::sample_count::fixed>;

template <sample_kind K>
struct base {
  static int run(float* bandPtr, int channel, unsigned char* out, int* pnt) {
    return synthesis::synth_fixed<FACTOR, K>(bandPtr, channel, out, pnt, buffs, bo);
  }
};

constexpr int CONV_ENTRIES = 8192;  // indexes -4096..4095: a 16-bit sample >> 3
unsigned char* conv16to8_buf = nullptr;

}  // namespace

unsigned char* conv16to8 = nullptr;

int synth_1to1(float* bandPtr, int channel, unsigned char* out, int* pnt) {
  return base<sample_kind::s16>::run(bandPtr, channel, out, pnt);
}

const synth_set* const synth_1to1_sets =
    synthesis::sample_sets<base, SAMPLES, synthesis::sample_count::fixed>::table;

int synth_1to1_8bit(float* bandPtr, int channel, unsigned char* out, int* pnt) {
  return members::eight_bit(bandPtr, channel, out, pnt);
}

int synth_1to1_mono(float* bandPtr, unsigned char* out, int* pnt) {
  return members::mono(bandPtr, out, pnt);
}

int synth_1to1_mono2stereo(float* bandPtr, unsigned char* out, int* pnt) {
  return members::mono2stereo(bandPtr, out, pnt);
}

int synth_1to1_8bit_mono(float* bandPtr, unsigned char* out, int* pnt) {
  return members::eight_bit_mono(bandPtr, out, pnt);
}

int synth_1to1_8bit_mono2stereo(float* bandPtr, unsigned char* out, int* pnt) {
  return members::eight_bit_mono2stereo(bandPtr, out, pnt);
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

void synth_1to1_reset() {
  std::memset(buffs, 0, sizeof buffs);
  bo = 1;
}
