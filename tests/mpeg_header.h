// The frame header tables of the standards, restated once for the tests, and
// a header decoder of the tests' own that walks streams the way a decoder
// meets them. Header-only, so that the tools and the fuzz targets, which do
// not link the test kit, can use it too.
#pragma once

#include <cstdint>
#include <optional>

#include "layers.h"

namespace mpeg {

// Bit rates in kbit/s, [lsf][layer - 1][bitrate_index]: ISO/IEC 11172-3
// 2.4.2.3 and, for the lower sampling frequencies, ISO/IEC 13818-3 2.4.2.3
// (Layers II and III share a row there). Index 0 is free format, 15 is
// forbidden.
inline constexpr int kbps[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};

// Sampling frequencies in Hz by the frame record's freq_index: MPEG-1,
// MPEG-2, MPEG-2.5.
inline constexpr int rates[9] = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000};

// The freq_index of a header's version bits (3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5;
// the reserved 1 is read as MPEG-2.5) and frequency bits; -1 for the
// reserved frequency bits 3.
constexpr int freq_index(unsigned version, unsigned freq_bits) {
  if (freq_bits > 2) return -1;
  return static_cast<int>(freq_bits) + (version == 3 ? 0 : version == 2 ? 3 : 6);
}

// Bytes of a whole frame, header included; 0 where the fields give no
// length: free format (bit-rate index 0) and reserved values.
constexpr int frame_bytes(int layer, int lsf, int bitrate_index, int freq_index, int padding) {
  if (layer < 1 || layer > 3 || lsf < 0 || lsf > 1 || bitrate_index < 0 || bitrate_index > 15 ||
      freq_index < 0 || freq_index > 8)
    return 0;
  const int br = kbps[lsf][layer - 1][bitrate_index];
  const int rate = rates[freq_index];
  if (!br) return 0;
  switch (layer) {
    case 1: return (12000 * br / rate + padding) * 4;
    case 2: return 144000 * br / rate + padding;
    default: return 144000 * br / (rate << lsf) + padding;  // one granule at the lower rates
  }
}

static_assert(frame_bytes(2, 0, 8, 0, 0) == 417, "Layer II, 128 kbit/s at 44.1 kHz: 417 bytes");
static_assert(frame_bytes(2, 1, 14, 8, 1) - 4 <= MAX_BODY_SIZE, "the largest body fits the frame buffers");

struct header {
  uint32_t word = 0;
  int layer = 0;
  int lsf = 0;
  int mpeg25 = 0;
  int crc = 0;  // a CRC word follows the header
  int bitrate_index = 0;
  int freq_index = 0;  // 0..8 as in rates
  int padding = 0;
  int mode = 0;
  int mode_extension = 0;
  int channels = 0;
  int bytes = 0;  // the whole frame, header included; 0 for free format

  int rate() const { return rates[freq_index]; }
  // PCM samples per channel (ISO/IEC 11172-3 2.4.3; a Layer III frame of
  // the lower rates has one granule).
  int samples() const { return layer == 1 ? 384 : layer == 3 && lsf ? 576 : 1152; }
  // Bytes of the Layer III side information, the CRC word included
  // (ISO/IEC 11172-3 2.4.1.7, ISO/IEC 13818-3 2.4.1.7).
  int side_info_bytes() const { return (lsf ? (channels == 1 ? 9 : 17) : (channels == 1 ? 17 : 32)) + (crc ? 2 : 0); }
};

// The header in a 32-bit word; none without the sync bits, or with the
// reserved version, layer, bit-rate index or sampling frequency.
inline std::optional<header> decode_header(uint32_t w) {
  if ((w & 0xFFE00000u) != 0xFFE00000u) return std::nullopt;
  const unsigned version = (w >> 19) & 3, layer_bits = (w >> 17) & 3, index = (w >> 12) & 15;
  const unsigned freq_bits = (w >> 10) & 3;
  if (version == 1 || layer_bits == 0 || index == 15 || freq_bits == 3) return std::nullopt;
  header h;
  h.word = w;
  h.layer = 4 - static_cast<int>(layer_bits);
  h.lsf = version == 3 ? 0 : 1;
  h.mpeg25 = version == 0;
  h.crc = !((w >> 16) & 1);
  h.bitrate_index = static_cast<int>(index);
  h.freq_index = freq_index(version, freq_bits);
  h.padding = (w >> 9) & 1;
  h.mode = (w >> 6) & 3;
  h.mode_extension = (w >> 4) & 3;
  h.channels = h.mode == 3 ? 1 : 2;
  h.bytes = frame_bytes(h.layer, h.lsf, h.bitrate_index, h.freq_index, h.padding);
  return h;
}

// The header in the four bytes at p.
inline std::optional<header> decode_header(const unsigned char* p) {
  return decode_header(uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]);
}

// The frame record as the frame layer fills it from a header: all channels
// played, no decoder or synthesis chosen yet.
inline frame frame_record(const header& h) {
  frame f{};
  f.layer = h.layer;
  f.lsf = h.lsf;
  f.mpeg25 = h.mpeg25;
  f.crc_present = h.crc;
  f.bitrate_index = h.bitrate_index;
  f.freq_index = h.freq_index;
  f.padding = h.padding;
  f.mode = h.mode;
  f.mode_extension = h.mode_extension;
  f.channels = h.channels;
  f.channel_select = -1;
  f.body_size = h.bytes ? h.bytes - 4 : 0;
  return f;
}

}  // namespace mpeg
