// Test support for the Layer I and II decoders: on hand-made frame bodies,
// a fixture that decodes one body through do_layer1 or do_layer2 with the
// recording stand-ins for the synthesis; on whole streams, the conformance
// checks against reference PCM.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "layer12_reference.h"
#include "layers.h"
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

// A frame decoder of the layers.
using layer_decoder = int (*)(decoder_state&);

// Runs Decoder on one body in a decoder of its own, with the stand-ins'
// output. The decoders never flush: a frame's PCM goes on from the
// decoder's fill position (fill()), which the caller empties.
template <layer_decoder Decoder>
class recording_test : public ::testing::Test {
 protected:
  void SetUp() override {
    layers_init();
    dec_ = std::make_unique<decoder_state_alone>();
    synth_select_simd(dec_->synth, testkit::simd_choice());
    calls.clear();
    clips_per_call = 0;
  }

  // Decodes a body that is followed by the zero guard of the frame buffers
  // (and nothing else, so that any read beyond it is caught); returns the
  // number of bits read.
  long decode(frame& f, const testkit::bytes& body) {
    calls.clear();
    buffer_.assign(body.begin(), body.end());
    buffer_.resize(body.size() + BODY_ROOM, 0);
    dec_->fr = f;
    dec_->bits = {buffer_.data(), 0};
    result_ = Decoder(*dec_);
    return (dec_->bits.wordpointer - buffer_.data()) * 8L + dec_->bits.bitindex;
  }
  // The fill position of the decoder's PCM buffer.
  int& fill() { return dec_->pcm_fill; }

  // A decode of f through a synthesis that takes one channel's slots in
  // pairs hands over what it does slot by slot; both channels keep going
  // slot by slot.
  void expect_pairs_as_singles(frame f, const testkit::bytes& body) {
    f.synth_mono_pair = nullptr;
    fill() = 0;
    decode(f, body);
    const std::vector<synth_recorder::slot_call> singles = calls;
    f.synth_mono_pair = synth_recorder::record_mono_pair;
    fill() = 0;
    decode(f, body);
    ASSERT_FALSE(singles.empty());
    if (singles[0].channel == -1) return synth_recorder::expect_pairs_as_singles(singles, calls);
    ASSERT_EQ(calls.size(), singles.size());
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].channel, singles[i].channel) << "slot " << i;
  }

  int result_ = 0;

 private:
  std::unique_ptr<decoder_state_alone> dec_;
  std::vector<unsigned char> buffer_;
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

// Through the library's frame layer and synthesis (the player's decode):
// full accuracy.
inline void expect_full_accuracy_through_the_library(const std::string& name, int layer) {
  const std::string bit = testkit::vector_file(name + ".bit");
  const std::string ref = testkit::vector_file(name + ".pcm");
  if (bit.empty() || ref.empty()) GTEST_SKIP() << "conformance vectors absent";
  const layer12_reference::library_decoded d = layer12_reference::decode_with_library(bit);
  ASSERT_TRUE(d.why.empty()) << d.why;
  ASSERT_EQ(d.layer, layer);
  const size_t per_frame = layer == 1 ? 384 : 1152;
  EXPECT_EQ(d.pcm.size(), static_cast<size_t>(d.frames) * per_frame * static_cast<size_t>(d.channels));
  const auto diff = layer12_reference::compare(d.pcm, testkit::to_samples(testkit::read_file(ref)));
  std::printf("%s through the library: %d frames, RMS %.4f LSB, max %.0f LSB\n", name.c_str(), d.frames,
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
