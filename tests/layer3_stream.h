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
#include <memory>
#include <string>
#include <vector>

#include "layer3.h"
#include "mpeg_header.h"
#include "reference_synth.h"
#include "testkit.h"

namespace l3stream {

// Synthesis subband filter of ISO/IEC 11172-3 Annex A, one channel, double
// precision, appending rounded and clipped 16-bit samples and the exact
// values (full scale 1.0).
class reference_synthesis {
 public:
  void run(const float* s, std::vector<int16_t>& out, std::vector<double>& exact) {
    for (double v : filter_.slot(s)) {
      out.push_back(reference_synth::to_pcm16(v));
      exact.push_back(v);
    }
  }

 private:
  reference_synth::filter filter_;
};

inline reference_synthesis* filters[2];
inline std::vector<int16_t> channel_out[2];
inline std::vector<double> channel_exact[2];
inline int synth_calls = 0;

inline int record_synth(synth_state&, float* left, float* right, unsigned char*, int*) {
  synth_calls += 2;
  filters[0]->run(left, channel_out[0], channel_exact[0]);
  filters[1]->run(right, channel_out[1], channel_exact[1]);
  return 0;
}
inline int record_synth_mono(synth_state&, float* bands, unsigned char*, int*) {
  synth_calls++;
  filters[0]->run(bands, channel_out[0], channel_exact[0]);
  return 0;
}

struct decoded {
  std::vector<int16_t> pcm;  // interleaved as the reference: the stream's own layout
  std::vector<double> exact;  // the same values unrounded, full scale 1.0 (reference synthesis only)
  int frames = 0;
  long expected_samples = 0;  // frames x samples per frame x channels
  // Samples of the frames at the start whose main data reaches back before
  // the stream: they play as silence, where the reference decoder skips them.
  long unsupplied_samples = 0;
  bool free_format = false;
};

// Splits a Layer III stream into frames and decodes each like the player does.
// With real_synth the decoder's synth_1to1 functions make the PCM instead of
// the reference filter bank.
inline decoded decode_stream(const testkit::bytes& data, bool real_synth = false) {
  decoded d;
  reference_synthesis left, right;
  filters[0] = &left;
  filters[1] = &right;
  layers_init();
  // A fresh decoder: no reservoir, no overlap, silent filter histories.
  const auto dec = std::make_unique<decoder_state_alone>();
  synth_select_simd(dec->synth, testkit::simd_choice());
  layer3_set_limits(dec->l3, SBLIMIT);
  size_t pos = 0;
  long history = 0;  // main-data bytes the stream has delivered so far
  bool started = false;
  while (pos + 4 <= data.size()) {
    const auto h = mpeg::decode_header(data.data() + pos);
    if (!h || h->layer != 3) {
      pos++;
      continue;
    }
    if (!h->bytes) {
      d.free_format = true;
      break;
    }
    frame& f = dec->fr;
    f = mpeg::frame_record(*h);
    f.synth = real_synth ? synth_1to1 : record_synth;
    f.synth_mono = real_synth ? synth_1to1_mono : record_synth_mono;
    f.synth_sblimit = SBLIMIT;
    const int size = h->bytes;
    const int body = size - 4;
    if (pos + static_cast<size_t>(size) > data.size()) break;

    dec->buf.ssize = h->side_info_bytes();
    frame_buffer_next(*dec, body, 3);
    frame_body_load(*dec, data.data() + pos + 4, body, body);
    if (f.crc_present) getbits(dec->bits, 16);
    const unsigned char* si = dec->buf.bsbuf + (f.crc_present ? 2 : 0);
    const long main_data_begin = f.lsf ? si[0] : (si[0] << 1) | (si[1] >> 7);
    const long samples = static_cast<long>(h->samples()) * h->channels;
    if (main_data_begin > history && !started)
      d.unsupplied_samples += samples;
    else
      started = true;
    history = std::min(history + body - dec->buf.ssize, 4096L);
    for (int c = 0; c < 2; c++) {
      channel_out[c].clear();
      channel_exact[c].clear();
    }
    dec->pcm_fill = 0;
    dec->notice_len = 0;
    dec->fault = nullptr;
    do_layer3(*dec);
    const size_t n = channel_out[0].size();
    if (real_synth) {
      for (int i = 0; i + 1 < dec->pcm_fill; i += 2)
        d.pcm.push_back(static_cast<int16_t>(dec->pcm[i] | (dec->pcm[i + 1] << 8)));
    } else if (f.channels == 1) {
      d.pcm.insert(d.pcm.end(), channel_out[0].begin(), channel_out[0].end());
      d.exact.insert(d.exact.end(), channel_exact[0].begin(), channel_exact[0].end());
    } else {
      for (size_t i = 0; i < n; i++) {
        d.pcm.push_back(channel_out[0][i]);
        d.pcm.push_back(i < channel_out[1].size() ? channel_out[1][i] : 0);
        d.exact.push_back(channel_exact[0][i]);
        d.exact.push_back(i < channel_exact[1].size() ? channel_exact[1][i] : 0.0);
      }
    }
    d.frames++;
    d.expected_samples += samples;
    pos += static_cast<size_t>(size);
  }
  return d;
}

// Frames of a Layer III stream as a decoder meets them: a last frame cut
// short still counts (it decodes with a zero tail), a header alone does not.
inline long frames_in(const testkit::bytes& s) {
  long frames = 0;
  size_t pos = 0;
  while (pos + 4 < s.size()) {
    const auto h = mpeg::decode_header(s.data() + pos);
    if (!h || h->layer != 3 || !h->bytes) {
      pos++;
      continue;
    }
    pos += static_cast<size_t>(h->bytes);
    frames++;
  }
  return frames;
}

}  // namespace l3stream
