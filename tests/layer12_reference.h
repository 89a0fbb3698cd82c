// Test support for the Layer I and II decoders: a header parser of its own,
// the synthesis filter bank of ISO/IEC 11172-3 Annex A computed from its
// defining formula in double precision, and a whole-stream decode that runs
// do_layer1 / do_layer2 with that filter bank standing in for the player's
// synthesis. The decoders can thus be held against reference PCM and encoder
// input on their own, whatever state the real synthesis is in.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "mpeg_header.h"
#include "reference_synth.h"
#include "sorvan.h"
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
    f.decoder = do_layer1;
    f.joint_bound = h.mode == 1 ? h.mode_extension * 4 + 4 : 32;
  } else {
    f.decoder = do_layer2;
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

inline int iso_synth(float* s, int channel, unsigned char*, int* fill) {
  const auto o = sink->syn[channel].slot(s);
  sink->out[channel].insert(sink->out[channel].end(), o.begin(), o.end());
  *fill += 128;
  return 0;
}

inline int iso_synth_mono(float* s, unsigned char*, int* fill) {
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
  const int saved_bufsize = audiobufsize;
  audiobufsize = 1 << 30;
  pcm_point = 0;
  static unsigned char out_dummy[16];
  pcm_sample = out_dummy;
  std::vector<unsigned char> body(MAX_BODY_SIZE + BODY_GUARD);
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
    wordpointer = body.data();
    bitindex = 0;
    if (f.crc_present) getbits(16);
    f.decoder(&f, OUTPUT_TEST, nullptr);
    pcm_point = 0;
    ++d.frames;
    pos += static_cast<size_t>(h->bytes);
  }
  audiobufsize = saved_bufsize;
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

// A whole file decoded the way the player does it, without the output:
// open_stream, read_frame, the layer decoder and synth_1to1 (or
// synth_1to1_mono). `why` says what failed when the frame reader or the
// synthesis delivers nothing.
struct player_decoded {
  std::string why;  // empty when the decode ran
  int frames = 0;
  int channels = 0;
  int layer = 0;
  std::vector<int16_t> pcm;  // interleaved
};

inline player_decoded decode_with_player(const std::string& path) {
  player_decoded d;
  make_decode_tables(outscale);
  init_layer2();
  // A synthesis that is not built appends nothing.
  unsigned char scratch[MAX_SLOT_BYTES];
  float probe[32] = {0.5f};
  int fill = 0;
  synth_1to1(probe, 0, scratch, &fill);
  if (fill == 0) {
    d.why = "synth_1to1 produces no samples";
    return d;
  }
  // Clear the filter bank's history: 16 slots fill it.
  float zero[32] = {};
  for (int i = 0; i < 32; ++i) {
    fill = 0;
    synth_1to1(zero, 0, scratch, &fill);
    fill = 0;
    synth_1to1(zero, 1, scratch, &fill);
  }
  rd = nullptr;
  open_stream(path.c_str(), -1);
  if (!rd) {
    d.why = "open_stream sets no reader";
    return d;
  }
  read_frame_init();
  const int saved_bufsize = audiobufsize;
  audiobufsize = 1 << 30;
  std::vector<unsigned char> out(2 * 1152 * 2 + MAX_SLOT_BYTES);
  while (read_frame(&fr)) {
    if (!d.frames) {
      d.channels = fr.channels;
      d.layer = fr.layer;
    }
    fr.synth = synth_1to1;
    fr.synth_mono = synth_1to1_mono;
    fr.channel_select = -1;
    fr.synth_sblimit = 32;
    pcm_sample = out.data();
    pcm_point = 0;
    if (fr.crc_present) getbits(16);
    if (fr.layer == 1) do_layer1(&fr, OUTPUT_TEST, nullptr);
    else do_layer2(&fr, OUTPUT_TEST, nullptr);
    for (int i = 0; i + 1 < pcm_point; i += 2) {
      int16_t v;
      std::memcpy(&v, out.data() + i, 2);
      d.pcm.push_back(v);
    }
    ++d.frames;
  }
  pcm_point = 0;
  audiobufsize = saved_bufsize;
  rd->close();
  if (!d.frames) d.why = "read_frame reads no frames";
  return d;
}

}  // namespace layer12_reference
