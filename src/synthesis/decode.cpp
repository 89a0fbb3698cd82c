// Polyphase synthesis at the full rate (ISO/IEC 11172-3, Annex A, synthesis
// subband filter), and the 16-to-8-bit conversion table.
#include <cmath>
#include <cstring>
#include <mutex>

#include "synth.h"

SORVAN_FIXED_FAMILY(1to1, 1)

namespace {

constexpr int CONV_ENTRIES = 8192;  // indexes -4096..4095: a 16-bit sample >> 3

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
  code = code < 0 ? 0 : code > 255 ? 255 : code;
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

// One table per kind of code, built once for every decoder.
unsigned char conv_tables[4][CONV_ENTRIES];

void build_conv_table(eight_bit_code kind, unsigned char* table) {
  for (int i = -CONV_ENTRIES / 2; i < CONV_ENTRIES / 2; i++) {
    unsigned char code;
    switch (kind) {
      case eight_bit_code::ulaw:
        code = mulaw_code(i);
        break;
      case eight_bit_code::alaw:
        code = alaw_code(i);
        break;
      case eight_bit_code::s8:
        code = static_cast<unsigned char>(i >> 5);  // -128..127, two's complement
        break;
      default:
        code = static_cast<unsigned char>((i >> 5) + 128);
        break;
    }
    table[i + CONV_ENTRIES / 2] = code;
  }
}

}  // namespace

const unsigned char* conv16to8_table(eight_bit_code code) {
  // Each table is built the first time an output asks for it.
  static std::once_flag once[4];
  const int k = static_cast<int>(code) & 3;
  std::call_once(once[k], [k] { build_conv_table(static_cast<eight_bit_code>(k), conv_tables[k]); });
  return conv_tables[k] + CONV_ENTRIES / 2;
}
