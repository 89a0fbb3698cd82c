// The MPEG audio frame header: its fields, rates and frame sizes. Facts of
// the format shared by every part that finds or decodes frames; no state.
#pragma once

#include <algorithm>

namespace mpeg {

// Bit rates in kbit/s by [lsf][layer - 1][bitrate_index]; index 0 is free
// format, 15 forbidden.
inline constexpr int tabsel_123[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};

// Sampling frequencies: MPEG-1, MPEG-2 (ISO/IEC 13818-3), MPEG-2.5.
inline constexpr long freqs[9] = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000};

// The largest body a header can announce: Layer II, 160 kbit/s at 8000 Hz
// with padding, 160 * 144000 / 8000 + 1 - 4 = 2877 bytes.
constexpr int MAX_BODY_SIZE = 2880;

// Sync bits, version, layer and sampling frequency: what a stream keeps from
// frame to frame.
constexpr unsigned long KIND_MASK = 0xffe00000UL | 0x1e0c00UL;
// Version, layer and sampling frequency alone.
constexpr unsigned long FORMAT_MASK = 0x1e0c00UL;

// Whether a word can be a header: sync, a layer, a bit rate and a frequency
// that are not reserved.
constexpr bool head_check(unsigned long head) {
  return (head & 0xffe00000UL) == 0xffe00000UL && ((head >> 17) & 3) &&
         ((head >> 12) & 0xf) != 0xf && ((head >> 10) & 0x3) != 0x3;
}

constexpr bool same_kind(unsigned long a, unsigned long b) { return !((a ^ b) & KIND_MASK); }

// The big-endian word of four bytes: a header as it stands in the stream.
constexpr unsigned long word_of(const unsigned char* b) {
  return static_cast<unsigned long>(b[0]) << 24 | static_cast<unsigned long>(b[1]) << 16 |
         static_cast<unsigned long>(b[2]) << 8 | b[3];
}

// The fields of a frame's header, as both the player and the decoder keep
// them.
struct frame_fields {
  int channels;
  int lsf;
  int mpeg25;
  int layer;
  int crc_present;
  int bitrate_index;
  int freq_index;
  int padding;
  int private_bit;
  int mode;
  int mode_extension;
  int copyright;
  int original;
  int emphasis;
  int body_size;  // the frame's length less its header
};

// The fields of a header word that sizes depend on.
struct header_kind {
  int layer, lsf, mpeg25, freq_index, bitrate_index, padding;
};
constexpr header_kind kind_of(unsigned long head) {
  header_kind k{};
  if (head & (1UL << 20)) {
    k.lsf = (head & (1UL << 19)) ? 0 : 1;
  } else {
    // 00 is MPEG-2.5; the reserved 01 is taken as MPEG-2.5 too.
    k.lsf = 1;
    k.mpeg25 = 1;
  }
  k.layer = 4 - static_cast<int>((head >> 17) & 3);
  const int freq_bits = static_cast<int>((head >> 10) & 3);
  k.freq_index = k.mpeg25 ? 6 + freq_bits : freq_bits + 3 * k.lsf;
  k.bitrate_index = static_cast<int>((head >> 12) & 0xf);
  k.padding = static_cast<int>((head >> 9) & 1);
  return k;
}

// Reads the fields of a header word into f, all but the body size. The
// version, layer and frequency only when format is set: a stream that keeps
// those of its first header (resync) reads the rest alone.
constexpr void read_fields(frame_fields& f, unsigned long head, bool format = true) {
  const header_kind k = kind_of(head);
  f.crc_present = static_cast<int>(((head >> 16) & 1) ^ 1);
  if (format) {
    f.lsf = k.lsf;
    f.mpeg25 = k.mpeg25;
    f.layer = k.layer;
    f.freq_index = k.freq_index;
  }
  f.bitrate_index = k.bitrate_index;
  f.padding = k.padding;
  f.private_bit = static_cast<int>((head >> 8) & 1);
  f.mode = static_cast<int>((head >> 6) & 3);
  f.mode_extension = static_cast<int>((head >> 4) & 3);
  f.copyright = static_cast<int>((head >> 3) & 1);
  f.original = static_cast<int>((head >> 2) & 1);
  f.emphasis = static_cast<int>(head & 3);
  f.channels = f.mode == 3 ? 1 : 2;
}

// Body size (frame length less the header) of a header with a bit rate.
constexpr int body_size_of(int layer, int lsf, int freq_index, int bitrate_index, int padding) {
  const int rate = tabsel_123[lsf][std::clamp(layer, 1, 3) - 1][bitrate_index];
  const long freq = freqs[freq_index];
  switch (layer) {
    case 1: return static_cast<int>((rate * 12000L / freq + padding) * 4 - 4);  // slots of 4 bytes
    case 2: return static_cast<int>(rate * 144000L / freq + padding - 4);
    default: return static_cast<int>(rate * 144000L / (freq << lsf) + padding - 4);
  }
}
// Bytes a padding bit adds.
constexpr int padding_bytes(int layer, int padding) { return padding * (layer == 1 ? 4 : 1); }

// Bytes of Layer III side information (ISO/IEC 11172-3 2.4.1.7, ISO/IEC
// 13818-3 2.4.1.7), with the CRC word in front of it.
constexpr int side_info_size(int lsf, int channels, int crc_present) {
  return (lsf ? (channels == 1 ? 9 : 17) : (channels == 1 ? 17 : 32)) + (crc_present ? 2 : 0);
}

// Samples per channel a frame holds.
constexpr int samples_of(int layer, int lsf) { return layer == 1 ? 384 : layer == 3 && lsf ? 576 : 1152; }

}  // namespace mpeg
