// Test support for the Layer I and II decoders: a header parser of its own,
// the synthesis filter bank of ISO/IEC 11172-3 Annex A computed from its
// defining formula in double precision, and a whole-stream decode that runs
// do_layer1 / do_layer2 with that filter bank standing in for the player's
// synthesis. The decoders can thus be held against reference PCM and encoder
// input on their own, whatever state the real synthesis is in. Whole files
// decoded by the library (its frame layer and synthesis) are compared too.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mpeg_header.h"
#include "layers.h"
#include "reference_synth.h"
#include "sorvan/decoder.h"
#include "testkit.h"

namespace layer12_reference {

using header = mpeg::header;

// Layer I or II headers only; no free format.
inline std::optional<header> parse_header(const unsigned char* p) {
  const auto h = mpeg::decode_header(p);
  if (!h || h->layer == 3 || !h->bytes) return std::nullopt;
  return h;
}

// The frame record as the header decoder fills it for Layers I and II.
inline frame frame_of(const header& h) {
  frame f = mpeg::frame_record(h);
  f.synth_sblimit = 32;
  if (h.layer == 1) {
    f.joint_bound = h.mode == 1 ? h.mode_extension * 4 + 4 : 32;
  } else {
    get_II_stuff(&f);
    f.joint_bound = h.mode == 1 ? h.mode_extension * 4 + 4 : f.sblimit;
  }
  return f;
}

// Where the stand-in synthesis functions put their output.
struct pcm_sink {
  reference_synth::filter syn[2];
  std::vector<double> out[2];  // full scale 1.0
};
inline pcm_sink* sink = nullptr;

inline int iso_synth(synth_state&, float* left, float* right, unsigned char*, int* fill) {
  for (int channel = 0; channel < 2; channel++) {
    const auto o = sink->syn[channel].slot(channel ? right : left);
    sink->out[channel].insert(sink->out[channel].end(), o.begin(), o.end());
  }
  *fill += 128;
  return 0;
}

inline int iso_synth_mono(synth_state&, float* s, unsigned char*, int* fill) {
  const auto o = sink->syn[0].slot(s);
  sink->out[0].insert(sink->out[0].end(), o.begin(), o.end());
  *fill += 64;
  return 0;
}

struct decoded {
  int frames = 0;
  int channels = 0;
  int rate = 0;
  int samples_per_frame = 0;
  std::vector<header> headers;
  std::vector<double> out[2];   // per channel, full scale 1.0
  std::vector<int16_t> pcm;     // interleaved, rounded to nearest
  bool complete = true;         // every frame had a valid header
};

// Decodes every frame of a Layer I or II stream with the ISO synthesis. A
// final frame cut short is decoded with zeros for its missing bytes.
inline decoded decode_stream(const testkit::bytes& s) {
  decoded d;
  pcm_sink local;
  sink = &local;
  layers_init();
  const auto dec = std::make_unique<decoder_state_alone>();
  synth_select_simd(dec->synth, testkit::simd_choice());
  std::vector<unsigned char> body(BODY_ROOM);
  size_t pos = 0;
  while (pos + 4 <= s.size()) {
    const auto h = parse_header(s.data() + pos);
    if (!h) {
      d.complete = false;
      break;
    }
    if (!d.frames) {
      d.channels = h->channels;
      d.rate = h->rate();
      d.samples_per_frame = h->samples();
    }
    d.headers.push_back(*h);
    frame f = frame_of(*h);
    f.synth = iso_synth;
    f.synth_mono = iso_synth_mono;
    std::fill(body.begin(), body.end(), 0);
    const size_t avail = std::min<size_t>(static_cast<size_t>(f.body_size), s.size() - pos - 4);
    std::copy(s.begin() + static_cast<long>(pos) + 4, s.begin() + static_cast<long>(pos + 4 + avail), body.begin());
    dec->fr = f;
    dec->bits = {body.data(), 0};
    dec->pcm_fill = 0;
    if (f.crc_present) getbits(dec->bits, 16);
    if (f.layer == 1) do_layer1(*dec);
    else do_layer2(*dec);
    ++d.frames;
    pos += static_cast<size_t>(h->bytes);
  }
  sink = nullptr;
  d.out[0] = std::move(local.out[0]);
  d.out[1] = std::move(local.out[1]);
  const size_t n = d.out[0].size();
  for (size_t i = 0; i < n; ++i)
    for (int ch = 0; ch < d.channels; ++ch) {
      const double v = std::nearbyint(d.out[ch][i] * 32768.0);
      d.pcm.push_back(static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0)));
    }
  return d;
}

struct difference {
  double rms = 0;     // LSB
  double max = 0;     // LSB
  size_t compared = 0;
};

inline difference compare(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  difference d;
  d.compared = std::min(a.size(), b.size());
  double sum = 0;
  for (size_t i = 0; i < d.compared; ++i) {
    const double e = static_cast<double>(a[i]) - b[i];
    sum += e * e;
    d.max = std::max(d.max, std::fabs(e));
  }
  d.rms = d.compared ? std::sqrt(sum / static_cast<double>(d.compared)) : 0;
  return d;
}

// Full accuracy of ISO/IEC 11172-4 in 16-bit LSB: RMS below 2^-15 / sqrt(12), every difference below 2^-14.
inline const double FULL_ACCURACY_RMS = 1.0 / std::sqrt(12.0);
inline constexpr double FULL_ACCURACY_MAX = 2.0;

// A whole file decoded by the library, as the player has it decoded: the
// frames (found by the header parser above) handed to a decoder of the
// default options (16 bits, both channels, full scale), which loads each
// body, skips its CRC word and runs the layer decoder and its synthesis. A
// last frame cut short goes in as such. `why` says what failed when the
// decoder delivers nothing.
struct library_decoded {
  std::string why;  // empty when the decode ran
  int frames = 0;
  int channels = 0;
  int layer = 0;
  std::vector<int16_t> pcm;  // interleaved
};

inline library_decoded decode_with_library(const std::string& path) {
  library_decoded d;
  int error = 0;
  sorvan_decoder* dec = sorvan_decoder_new(nullptr, &error);
  if (!dec) {
    d.why = std::string("no decoder: ") + sorvan_strerror(error);
    return d;
  }
  const testkit::bytes data = testkit::read_file(path);
  size_t pos = 0;
  while (pos + 4 <= data.size()) {
    const auto h = parse_header(data.data() + pos);
    if (!h) break;
    const size_t length = std::min(static_cast<size_t>(h->bytes), data.size() - pos);
    const sorvan_pcm* p;
    const int r = sorvan_decode_frame(dec, data.data() + pos, length, static_cast<size_t>(h->bytes), &p);
    if (r != SORVAN_OK) {
      d.why = std::string("sorvan_decode_frame: ") + sorvan_last_error(dec);
      break;
    }
    const sorvan_pcm& pcm = *p;
    if (!d.frames) {
      d.channels = pcm.channels;
      d.layer = pcm.layer;
    }
    const size_t n = pcm.bytes / 2;
    for (size_t i = 0; i < n; ++i) {
      int16_t v;
      std::memcpy(&v, pcm.data + 2 * i, 2);
      d.pcm.push_back(v);
    }
    ++d.frames;
    pos += static_cast<size_t>(h->bytes);
  }
  sorvan_decoder_free(dec);
  if (!d.frames && d.why.empty()) d.why = "the decoder gives no frames";
  return d;
}

}  // namespace layer12_reference
