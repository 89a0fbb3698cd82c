// Test support for the Layer I and II decoders: on hand-made frame bodies,
// a fixture that decodes one body through do_layer1 or do_layer2 with the
// recording stand-ins for the synthesis; on whole streams, the conformance
// checks against reference PCM.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "layer12_reference.h"
#include "sorvan.h"
#include "synth_recorder.h"
#include "testkit.h"

namespace layer12_fixture {

using synth_recorder::calls;
using synth_recorder::clips_per_call;
using synth_recorder::SB;

// The fields of a frame record that route a decode to the stand-ins, every
// channel and every subband through the synthesis.
inline void use_recorders(frame& f) {
  f.channel_select = -1;
  f.synth_sblimit = SB;
  synth_recorder::route_to_recorders(f);
}

// Runs Decoder on one body with the stand-ins' output and an output buffer
// too large to flush (unless a test makes it smaller).
template <decoder_func Decoder>
class recording_test : public ::testing::Test {
 protected:
  void SetUp() override {
    init_layer2();
    calls.clear();
    clips_per_call = 0;
    pcm_sample = out_;
    pcm_point = 0;
    saved_bufsize_ = audiobufsize;
    audiobufsize = 1 << 30;
  }
  void TearDown() override {
    audiobufsize = saved_bufsize_;
    pcm_point = 0;
  }

  // Decodes a body that is followed by the zero guard of the frame buffers
  // (and nothing else, so that any read beyond it is caught); returns the
  // number of bits read.
  long decode(frame& f, const testkit::bytes& body) {
    calls.clear();
    buffer_.assign(body.begin(), body.end());
    buffer_.resize(body.size() + BODY_GUARD, 0);
    wordpointer = buffer_.data();
    bitindex = 0;
    result_ = Decoder(&f, OUTPUT_TEST, nullptr);
    return (wordpointer - buffer_.data()) * 8L + bitindex;
  }

  int result_ = 0;

 private:
  unsigned char out_[36 * 128] = {};  // one Layer II frame of the stand-ins' fill
  std::vector<unsigned char> buffer_;
  int saved_bufsize_ = 0;
};

inline void expect_near(float actual, double expected) {
  EXPECT_NEAR(actual, expected, 1e-6 * std::max(1.0, std::fabs(expected)));
}

// Conformance streams of ISO/IEC 11172-4 and 13818-4 (`name`.bit with its
// reference `name`.pcm) of the given layer, skipped when the vectors are
// absent.

// Decoded with the filter bank of the standard in double precision and
// rounded: every frame decodes, and the result is within full accuracy of
// the reference.
inline void expect_full_accuracy(const std::string& name, int layer) {
  const std::string bit = testkit::vector_file(name + ".bit");
  const std::string ref = testkit::vector_file(name + ".pcm");
  if (bit.empty() || ref.empty()) GTEST_SKIP() << "conformance vectors absent";
  init_layer2();
  const layer12_reference::decoded d = layer12_reference::decode_stream(testkit::read_file(bit));
  ASSERT_TRUE(d.complete) << "a frame header failed to parse";
  ASSERT_GT(d.frames, 0);
  const size_t per_frame = layer == 1 ? 384 : 1152;
  EXPECT_EQ(d.pcm.size(), static_cast<size_t>(d.frames) * per_frame * static_cast<size_t>(d.channels));
  const std::vector<int16_t> reference = testkit::to_samples(testkit::read_file(ref));
  ASSERT_GE(reference.size(), d.pcm.size()) << "the reference carries the filter bank's tail";
  const auto diff = layer12_reference::compare(d.pcm, reference);
  std::printf("%s: %d frames, %d channel(s), %d Hz, RMS %.4f LSB, max %.0f LSB\n", name.c_str(), d.frames,
              d.channels, d.rate, diff.rms, diff.max);
  EXPECT_LT(diff.rms, layer12_reference::FULL_ACCURACY_RMS);
  EXPECT_LT(diff.max, layer12_reference::FULL_ACCURACY_MAX);
}

// Through the player's frame reader and synthesis: full accuracy.
inline void expect_full_accuracy_through_player(const std::string& name, int layer) {
  const std::string bit = testkit::vector_file(name + ".bit");
  const std::string ref = testkit::vector_file(name + ".pcm");
  if (bit.empty() || ref.empty()) GTEST_SKIP() << "conformance vectors absent";
  const layer12_reference::player_decoded d = layer12_reference::decode_with_player(bit);
  ASSERT_TRUE(d.why.empty()) << d.why;
  ASSERT_EQ(d.layer, layer);
  const size_t per_frame = layer == 1 ? 384 : 1152;
  EXPECT_EQ(d.pcm.size(), static_cast<size_t>(d.frames) * per_frame * static_cast<size_t>(d.channels));
  const auto diff = layer12_reference::compare(d.pcm, testkit::to_samples(testkit::read_file(ref)));
  std::printf("%s through the player: %d frames, RMS %.4f LSB, max %.0f LSB\n", name.c_str(), d.frames,
              diff.rms, diff.max);
  EXPECT_LT(diff.rms, layer12_reference::FULL_ACCURACY_RMS);
  EXPECT_LT(diff.max, layer12_reference::FULL_ACCURACY_MAX);
}

// Test names from stream names ("l1-fl1" gives l1_fl1).
inline std::string conformance_name(const testing::TestParamInfo<const char*>& info) {
  std::string n = info.param;
  std::replace(n.begin(), n.end(), '-', '_');
  return n;
}

}  // namespace layer12_fixture
