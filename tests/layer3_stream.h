// Decodes whole Layer III streams for the tests: the frames are split here
// and handed over as the frame layer does (body buffers swapped, reservoir
// history kept), and the subband samples go through a reference synthesis
// filter bank computed in double precision straight from the flow chart of
// ISO/IEC 11172-3 Annex A, so that the tests judge the Layer III decoder
// alone, whatever state the fast synthesis is in.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "layer3.h"
#include "testkit.h"

namespace l3stream {


// The synthesis window D of ISO/IEC 11172-3 Table B.3 for j = 0..256, times
// 65536, with the sign inverted where j / 64 is odd; the rest by symmetry.
inline constexpr int window_base[257] = {
    0,      -1,     -1,     -1,     -1,     -1,     -1,     -2,     -2,     -2,     -2,
    -3,     -3,     -4,     -4,     -5,     -5,     -6,     -7,     -7,     -8,     -9,
    -10,    -11,    -13,    -14,    -16,    -17,    -19,    -21,    -24,    -26,    -29,
    -31,    -35,    -38,    -41,    -45,    -49,    -53,    -58,    -63,    -68,    -73,
    -79,    -85,    -91,    -97,    -104,   -111,   -117,   -125,   -132,   -139,   -147,
    -154,   -161,   -169,   -176,   -183,   -190,   -196,   -202,   -208,   -213,   -218,
    -222,   -225,   -227,   -228,   -228,   -227,   -224,   -221,   -215,   -208,   -200,
    -189,   -177,   -163,   -146,   -127,   -106,   -83,    -57,    -29,    2,      36,
    72,     111,    153,    197,    244,    294,    347,    401,    459,    519,    581,
    645,    711,    779,    848,    919,    991,    1064,   1137,   1210,   1283,   1356,
    1428,   1498,   1567,   1634,   1698,   1759,   1817,   1870,   1919,   1962,   2001,
    2032,   2057,   2075,   2085,   2087,   2080,   2063,   2037,   2000,   1952,   1893,
    1822,   1739,   1644,   1535,   1414,   1280,   1131,   970,    794,    605,    402,
    185,    -45,    -288,   -545,   -814,   -1095,  -1388,  -1692,  -2006,  -2330,  -2663,
    -3004,  -3351,  -3705,  -4063,  -4425,  -4788,  -5153,  -5517,  -5879,  -6237,  -6589,
    -6935,  -7271,  -7597,  -7910,  -8209,  -8491,  -8755,  -8998,  -9219,  -9416,  -9585,
    -9727,  -9838,  -9916,  -9959,  -9966,  -9935,  -9863,  -9750,  -9592,  -9389,  -9139,
    -8840,  -8492,  -8092,  -7640,  -7134,  -6574,  -5959,  -5288,  -4561,  -3776,  -2935,
    -2037,  -1082,  -70,    998,    2122,   3300,   4533,   5818,   7154,   8540,   9975,
    11455,  12980,  14548,  16155,  17799,  19478,  21189,  22929,  24694,  26482,  28289,
    30112,  31947,  33791,  35640,  37489,  39336,  41176,  43006,  44821,  46617,  48390,
    50137,  51853,  53534,  55178,  56778,  58333,  59838,  61289,  62684,  64019,  65290,
    66494,  67629,  68692,  69679,  70590,  71420,  72169,  72835,  73415,  73908,  74313,
    74630,  74856,  74992,  75038};

// Synthesis subband filter of ISO/IEC 11172-3 Annex A, one channel, double precision.
class reference_synthesis {
 public:
  reference_synthesis() {
    for (int i = 0; i < 512; i++) {
      const int j = i <= 256 ? i : 512 - i;
      const int sign = ((i / 64) & 1) ? -1 : 1;
      d_[i] = sign * window_base[j] / 65536.0;
    }
    for (int i = 0; i < 64; i++)
      for (int k = 0; k < 32; k++) n_[i][k] = std::cos((16 + i) * (2 * k + 1) * M_PI / 64.0);
  }
  // 32 subband samples in, 32 PCM samples appended (rounded, clipped).
  void run(const float* s, std::vector<int16_t>& out) {
    for (int i = 1023; i >= 64; i--) v_[i] = v_[i - 64];
    for (int i = 0; i < 64; i++) {
      double sum = 0;
      for (int k = 0; k < 32; k++) sum += n_[i][k] * s[k];
      v_[i] = sum;
    }
    double u[512];
    for (int i = 0; i < 8; i++)
      for (int j = 0; j < 32; j++) {
        u[64 * i + j] = v_[128 * i + j];
        u[64 * i + 32 + j] = v_[128 * i + 96 + j];
      }
    for (int j = 0; j < 32; j++) {
      double sum = 0;
      for (int i = 0; i < 16; i++) sum += u[j + 32 * i] * d_[j + 32 * i];
      const double x = std::nearbyint(sum * 32768.0);
      out.push_back(static_cast<int16_t>(x > 32767 ? 32767 : x < -32768 ? -32768 : x));
    }
  }

 private:
  double d_[512];
  double n_[64][32];
  double v_[1024] = {};
};

inline reference_synthesis* synth_state[2];
inline std::vector<int16_t> channel_out[2];
inline int synth_calls = 0;

inline int record_synth(float* bands, int channel, unsigned char*, int*) {
  synth_calls++;
  synth_state[channel & 1]->run(bands, channel_out[channel & 1]);
  return 0;
}
inline int record_synth_mono(float* bands, unsigned char*, int*) {
  synth_calls++;
  synth_state[0]->run(bands, channel_out[0]);
  return 0;
}

struct decoded {
  std::vector<int16_t> pcm;  // interleaved as the reference: the stream's own layout
  int frames = 0;
  long expected_samples = 0;  // frames x samples per frame x channels
  // Samples of the frames at the start whose main data reaches back before
  // the stream: they play as silence, where the reference decoder skips them.
  long unsupplied_samples = 0;
  bool free_format = false;
};

inline constexpr int bitrates[2][15] = {
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},  // MPEG-1
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}};     // MPEG-2, 2.5

// Splits a Layer III stream into frames and decodes each like the player does.
// With real_synth the player's synth_1to1 functions make the PCM instead of
// the reference filter bank.
inline unsigned char pcm_space[1 << 16];

inline decoded decode_stream(const testkit::bytes& data, bool real_synth = false) {
  decoded d;
  reference_synthesis left, right;
  synth_state[0] = &left;
  synth_state[1] = &right;
  init_layer3(SBLIMIT);
  frame_history_reset();
  std::memset(block, 0, sizeof block);
  blc[0] = blc[1] = 0;
  fsizeold = 0;
  frame f{};
  f.synth = real_synth ? synth_1to1 : record_synth;
  f.synth_mono = real_synth ? synth_1to1_mono : record_synth_mono;
  if (real_synth) make_decode_tables(32768);
  pcm_sample = pcm_space;
  pcm_point = 0;
  const int saved_bufsize = audiobufsize;
  audiobufsize = static_cast<int>(sizeof pcm_space);  // one frame never reaches it
  size_t pos = 0;
  long history = 0;  // main-data bytes the stream has delivered so far
  bool started = false;
  while (pos + 4 <= data.size()) {
    const uint32_t h = (uint32_t{data[pos]} << 24) | (uint32_t{data[pos + 1]} << 16) |
                       (uint32_t{data[pos + 2]} << 8) | data[pos + 3];
    if ((h >> 21) != 0x7ff) {
      pos++;
      continue;
    }
    const unsigned version = (h >> 19) & 3, layer = (h >> 17) & 3, br = (h >> 12) & 15;
    const unsigned fbits = (h >> 10) & 3;
    if (version == 1 || layer != 1 || br == 15 || fbits == 3) {
      pos++;
      continue;
    }
    if (br == 0) {
      d.free_format = true;
      return d;
    }
    f.lsf = version == 3 ? 0 : 1;
    f.mpeg25 = version == 0;
    f.freq_index = static_cast<int>(fbits + (f.lsf ? (f.mpeg25 ? 6 : 3) : 0));
    f.crc_present = !((h >> 16) & 1);
    f.padding = (h >> 9) & 1;
    f.mode = (h >> 6) & 3;
    f.mode_extension = (h >> 4) & 3;
    f.channels = f.mode == 3 ? 1 : 2;
    f.channel_select = -1;
    const long rate = freqs[f.freq_index];
    const int size = static_cast<int>((f.lsf ? 72000L : 144000L) * bitrates[f.lsf][br] / rate) + f.padding;
    const int body = size - 4;
    if (pos + static_cast<size_t>(size) > data.size()) break;

    ssize = (f.lsf ? (f.channels == 1 ? 9 : 17) : (f.channels == 1 ? 17 : 32)) + (f.crc_present ? 2 : 0);
    frame_buffer_swap(body, 3);
    std::memcpy(bsbuf, data.data() + pos + 4, static_cast<size_t>(body));
    std::memset(bsbuf + body, 0, BODY_GUARD);
    wordpointer = bsbuf;
    bitindex = 0;
    if (f.crc_present) getbits(16);
    const unsigned char* si = bsbuf + (f.crc_present ? 2 : 0);
    const long main_data_begin = f.lsf ? si[0] : (si[0] << 1) | (si[1] >> 7);
    const long samples = (f.lsf ? 576L : 1152L) * f.channels;
    if (main_data_begin > history && !started)
      d.unsupplied_samples += samples;
    else
      started = true;
    history = std::min(history + body - ssize, 4096L);
    channel_out[0].clear();
    channel_out[1].clear();
    pcm_point = 0;
    do_layer3(&f, OUTPUT_TEST, nullptr);
    fsizeold = body;
    const size_t n = channel_out[0].size();
    if (real_synth) {
      for (int i = 0; i + 1 < pcm_point; i += 2)
        d.pcm.push_back(static_cast<int16_t>(pcm_space[i] | (pcm_space[i + 1] << 8)));
    } else if (f.channels == 1) {
      d.pcm.insert(d.pcm.end(), channel_out[0].begin(), channel_out[0].end());
    } else {
      for (size_t i = 0; i < n; i++) {
        d.pcm.push_back(channel_out[0][i]);
        d.pcm.push_back(i < channel_out[1].size() ? channel_out[1][i] : 0);
      }
    }
    d.frames++;
    d.expected_samples += samples;
    pos += static_cast<size_t>(size);
  }
  audiobufsize = saved_bufsize;
  pcm_point = 0;
  return d;
}

}  // namespace l3stream
