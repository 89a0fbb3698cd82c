// The Layer I decoder on hand-made frame bodies: allocation and scale factor
// syntax, requantisation, joint stereo, channel selection and the hand-over
// to the synthesis, recorded by stand-in synthesis functions.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "layer12_fixture.h"
#include "layers.h"
#include "testkit.h"

namespace {

using layer12_fixture::calls;
using layer12_fixture::clips_per_call;
using layer12_fixture::expect_near;
using layer12_fixture::SB;
using synth_recorder::slot_call;

// ISO/IEC 11172-3 2.4.3.2.1: with nb = allocation + 1 bits, the sample with
// its most significant bit inverted is a two's complement fraction s''';
// s'' = 2^nb / (2^nb - 1) * (s''' + 2^(1 - nb)), times the scale factor of
// Table B.1, 2 * 2^(-index/3). Index 63 is not a scale factor: silence.
double iso_value(unsigned sample, unsigned allocation, unsigned index) {
  if (index == 63) return 0.0;
  const int nb = static_cast<int>(allocation) + 1;
  const double half = std::ldexp(1.0, nb - 1);
  const double fraction = (static_cast<double>(sample ^ (1u << (nb - 1))) >= half
                               ? static_cast<double>(sample ^ (1u << (nb - 1))) - 2 * half
                               : static_cast<double>(sample ^ (1u << (nb - 1)))) /
                          half;
  const double full = std::ldexp(1.0, nb);
  return full / (full - 1) * (fraction + std::ldexp(1.0, 1 - nb)) * 2.0 * std::pow(2.0, -static_cast<double>(index) / 3.0);
}

// A Layer I body from its fields. Subbands from jsbound on carry one
// allocation (alloc[0]) and one sample, but two scale indices.
struct layer1_body {
  int channels = 2;
  int jsbound = SB;
  unsigned alloc[2][SB] = {};
  unsigned scale[2][SB] = {};
  // Sample of a block, subband and channel (0 in shared subbands).
  std::function<unsigned(int block, int sb, int ch)> sample = [](int, int, int) { return 0u; };

  unsigned shared_or(int ch, int sb) const { return sb >= jsbound ? alloc[0][sb] : alloc[ch][sb]; }

  testkit::bytes build() const {
    testkit::bit_writer w;
    if (channels == 1) {
      for (int sb = 0; sb < SB; ++sb) w.put(alloc[0][sb], 4);
      for (int sb = 0; sb < SB; ++sb)
        if (alloc[0][sb]) w.put(scale[0][sb], 6);
      for (int b = 0; b < 12; ++b)
        for (int sb = 0; sb < SB; ++sb)
          if (alloc[0][sb]) w.put(sample(b, sb, 0), static_cast<int>(alloc[0][sb]) + 1);
    } else {
      for (int sb = 0; sb < SB; ++sb) {
        w.put(alloc[0][sb], 4);
        if (sb < jsbound) w.put(alloc[1][sb], 4);
      }
      for (int sb = 0; sb < SB; ++sb)
        for (int ch = 0; ch < 2; ++ch)
          if (shared_or(ch, sb)) w.put(scale[ch][sb], 6);
      for (int b = 0; b < 12; ++b)
        for (int sb = 0; sb < SB; ++sb)
          for (int ch = 0; ch < (sb < jsbound ? 2 : 1); ++ch)
            if (shared_or(ch, sb)) w.put(sample(b, sb, ch), static_cast<int>(shared_or(ch, sb)) + 1);
    }
    return w.padded(static_cast<size_t>(w.bit_count() + 7) / 8);
  }
};

class Layer1 : public layer12_fixture::recording_test<do_layer1> {
 protected:
  static frame make_frame(int channels, int joint_bound = SB) {
    frame f{};
    f.layer = 1;
    f.channels = channels;
    f.joint_bound = joint_bound;
    layer12_fixture::use_recorders(f);
    return f;
  }
};

TEST_F(Layer1, AllZeroAllocationsReadOnlyTheAllocationFields) {
  struct row {
    int channels, joint_bound;
    long bits;  // 4 bits per allocation field
  } rows[] = {{2, 32, 64 * 4}, {1, 32, 32 * 4}, {2, 4, (8 + 28) * 4}, {2, 16, (32 + 16) * 4}};
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.channels << " channels, bound " << r.joint_bound);
    frame f = make_frame(r.channels, r.joint_bound);
    testkit::bytes body(64, 0);
    EXPECT_EQ(decode(f, body), r.bits);
    ASSERT_EQ(calls.size(), r.channels == 2 ? 24u : 12u);
    for (const slot_call& c : calls)
      for (float v : c.bands) EXPECT_EQ(v, 0.0f);
  }
}

TEST_F(Layer1, HandsEachBlockToTheSynthesisAsTheContractSays) {
  clips_per_call = 1;
  frame stereo = make_frame(2);
  decode(stereo, testkit::bytes(64, 0));
  synth_recorder::expect_stereo_hand_over(12);
  EXPECT_EQ(fill(), 12 * 128);
  EXPECT_EQ(result_, 24) << "the clip counts of all calls are summed";

  fill() = 0;
  frame mono = make_frame(1);
  decode(mono, testkit::bytes(64, 0));
  synth_recorder::expect_mono_hand_over(12);
  EXPECT_EQ(result_, 12);
}

// The decoder never flushes (the old one did when its buffer filled; the
// caller empties the PCM buffer between frames now): a frame's output goes
// on from the fill position it finds.
TEST_F(Layer1, AppendsFromTheFillPositionItFinds) {
  fill() = 256;  // two stereo slots already there
  frame f = make_frame(2);
  decode(f, testkit::bytes(64, 0));
  ASSERT_EQ(calls.size(), 24u);
  for (size_t i = 0; i < calls.size(); i += 2) EXPECT_EQ(calls[i].fill, 256 + static_cast<int>(i / 2) * 128);
  EXPECT_EQ(fill(), 256 + 12 * 128);
}

TEST_F(Layer1, JointStereoSharesOneSampleBetweenTwoScaleFactors) {
  // Mode extension 0: bound 4.
  layer1_body b;
  b.jsbound = 4;
  b.alloc[0][1] = 1, b.alloc[1][1] = 3;  // separate pair below the bound
  b.scale[0][1] = 9, b.scale[1][1] = 2;
  b.alloc[0][4] = 2;  // shared: one 3-bit sample
  b.scale[0][4] = 3, b.scale[1][4] = 6;
  b.alloc[0][31] = 14;  // shared: one 15-bit sample
  b.scale[0][31] = 0, b.scale[1][31] = 62;
  b.sample = [](int block, int sb, int ch) -> unsigned {
    switch (sb) {
      case 1: return ch ? static_cast<unsigned>(14 - block) : static_cast<unsigned>(block % 3);
      case 4: return static_cast<unsigned>(block % 7);
      default: return static_cast<unsigned>(block * 2500 + 1);
    }
  };
  frame f = make_frame(2, 4);
  // 36 allocations, 6 indices, and per block 2 + 4 + 3 + 15 sample bits.
  EXPECT_EQ(decode(f, b.build()), 36 * 4 + 6 * 6 + 12 * 24);
  ASSERT_EQ(calls.size(), 24u);
  for (int block = 0; block < 12; ++block) {
    SCOPED_TRACE(block);
    const auto& l = calls[2 * block].bands;
    const auto& r = calls[2 * block + 1].bands;
    for (int sb = 0; sb < SB; ++sb) {
      for (int ch = 0; ch < 2; ++ch) {
        const float got = ch ? r[sb] : l[sb];
        const unsigned a = b.shared_or(ch, sb);
        if (!a) {
          EXPECT_EQ(got, 0.0f) << "subband " << sb;
          continue;
        }
        const unsigned s = b.sample(block, sb, sb < 4 ? ch : 0);
        expect_near(got, iso_value(s, a, b.scale[ch][sb]));
      }
    }
  }
}

TEST_F(Layer1, OneChannelReadsThirtyTwoAllocations) {
  layer1_body b;
  b.channels = 1;
  b.alloc[0][0] = 4, b.scale[0][0] = 1;
  b.alloc[0][31] = 1, b.scale[0][31] = 0;
  b.sample = [](int block, int sb, int) -> unsigned {
    return sb ? static_cast<unsigned>(block % 3) : static_cast<unsigned>(block + 17);
  };
  frame f = make_frame(1);
  EXPECT_EQ(decode(f, b.build()), 32 * 4 + 2 * 6 + 12 * (5 + 2));
  ASSERT_EQ(calls.size(), 12u);
  for (int block = 0; block < 12; ++block) {
    EXPECT_EQ(calls[block].channel, -1);
    expect_near(calls[block].bands[0], iso_value(block + 17, 4, 1));
    expect_near(calls[block].bands[31], iso_value(block % 3, 1, 0));
    for (int sb = 1; sb < 31; ++sb) EXPECT_EQ(calls[block].bands[sb], 0.0f);
  }
}

TEST_F(Layer1, AllocationOneGivesThreeLevels) {
  layer1_body b;
  b.channels = 1;
  b.alloc[0][7] = 1;
  b.scale[0][7] = 3;  // the scale factor 1.0
  b.sample = [](int block, int, int) { return static_cast<unsigned>(block % 3); };
  frame f = make_frame(1);
  decode(f, b.build());
  ASSERT_EQ(calls.size(), 12u);
  const double expected[3] = {-2.0 / 3, 0.0, 2.0 / 3};
  for (int block = 0; block < 12; ++block) expect_near(calls[block].bands[7], expected[block % 3]);

  b.scale[0][7] = 0;  // the scale factor 2.0
  decode(f, b.build());
  for (int block = 0; block < 12; ++block) expect_near(calls[block].bands[7], 2 * expected[block % 3]);
}

TEST_F(Layer1, ForbiddenCodesStayInsideTheTables) {
  // Allocation 15 is read as 16-bit samples; scale index 63 gives silence.
  layer1_body b;
  b.channels = 1;
  b.alloc[0][2] = 15, b.scale[0][2] = 3;
  b.alloc[0][3] = 15, b.scale[0][3] = 63;
  b.sample = [](int block, int, int) { return block % 2 ? 65535u : 0u; };
  frame f = make_frame(1);
  EXPECT_EQ(decode(f, b.build()), 32 * 4 + 2 * 6 + 12 * 2 * 16);
  ASSERT_EQ(calls.size(), 12u);
  for (int block = 0; block < 12; ++block) {
    expect_near(calls[block].bands[2], (block % 2 ? 32768.0 : -32767.0) * 2.0 / 65535);
    EXPECT_EQ(calls[block].bands[3], 0.0f);
  }
}

TEST_F(Layer1, ReducedSynthesisGetsZerosAboveItsLimit) {
  for (int channels : {1, 2}) {
    SCOPED_TRACE(testing::Message() << channels << " channels");
    layer1_body b;
    b.channels = channels;
    b.jsbound = 8;
    for (int ch = 0; ch < 2; ++ch)
      for (int sb = 0; sb < SB; ++sb) {
        b.alloc[ch][sb] = static_cast<unsigned>((sb + ch) % 6 + 1);
        b.scale[ch][sb] = static_cast<unsigned>(sb + 3 * ch);
      }
    // The extreme codes 0 and 2^(n+1) - 2, never the centre: no sample is 0.
    b.sample = [&b](int block, int sb, int ch) {
      return block % 2 ? 0u : (2u << b.shared_or(ch, sb)) - 2;
    };
    const testkit::bytes body = b.build();

    frame full = make_frame(channels, 8);
    const long bits = decode(full, body);
    const std::vector<slot_call> reference = calls;
    frame half = make_frame(channels, 8);
    half.synth_sblimit = 16;
    EXPECT_EQ(decode(half, body), bits) << "subbands 16 to 31 are still read";
    ASSERT_EQ(calls.size(), reference.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      for (int sb = 0; sb < 16; ++sb) EXPECT_EQ(calls[i].bands[sb], reference[i].bands[sb]);
      for (int sb = 16; sb < SB; ++sb) {
        EXPECT_NE(reference[i].bands[sb], 0.0f);
        EXPECT_EQ(calls[i].bands[sb], 0.0f);
      }
    }
  }
}

TEST_F(Layer1, ChannelSelectionPicksOrMixesChannels) {
  layer1_body b;
  b.jsbound = 4;
  for (int sb = 0; sb < SB; ++sb) {
    b.alloc[0][sb] = static_cast<unsigned>(sb % 4 + 1);
    b.alloc[1][sb] = static_cast<unsigned>(sb % 3 + 2);
    b.scale[0][sb] = static_cast<unsigned>(sb);
    b.scale[1][sb] = static_cast<unsigned>(40 - sb);
  }
  b.sample = [](int block, int sb, int ch) { return static_cast<unsigned>((block * 7 + sb * 3 + ch) % 3); };
  const testkit::bytes body = b.build();
  frame both = make_frame(2, 4);
  const long bits = decode(both, body);
  const std::vector<slot_call> stereo = calls;

  for (int select : {0, 1, 3}) {
    SCOPED_TRACE(testing::Message() << "channel_select " << select);
    frame f = make_frame(2, 4);
    f.channel_select = select;
    EXPECT_EQ(decode(f, body), bits);
    ASSERT_EQ(calls.size(), 12u);
    for (int block = 0; block < 12; ++block) {
      EXPECT_EQ(calls[block].channel, -1) << "one channel goes through synth_mono";
      for (int sb = 0; sb < SB; ++sb) {
        const float l = stereo[2 * block].bands[sb], r = stereo[2 * block + 1].bands[sb];
        const float want = select == 3 ? 0.5f * (l + r) : select ? r : l;
        EXPECT_FLOAT_EQ(calls[block].bands[sb], want) << "block " << block << " subband " << sb;
      }
    }
  }

  // A one-channel stream has only channel 0, whatever was selected.
  layer1_body m = b;
  m.channels = 1;
  const testkit::bytes mono_body = m.build();
  frame plain = make_frame(1);
  decode(plain, mono_body);
  const std::vector<slot_call> mono = calls;
  for (int select : {1, 3}) {
    frame f = make_frame(1);
    f.channel_select = select;
    decode(f, mono_body);
    ASSERT_EQ(calls.size(), 12u);
    for (int block = 0; block < 12; ++block) EXPECT_EQ(calls[block].bands, mono[block].bands);
  }
}

// One channel goes to a synthesis that takes pairs two blocks at a time;
// both channels stay slot by slot.
TEST_F(Layer1, OneChannelGoesInPairsOfBlocks) {
  layer1_body b;
  b.jsbound = 4;
  for (int sb = 0; sb < SB; ++sb) {
    b.alloc[0][sb] = b.alloc[1][sb] = static_cast<unsigned>(sb % 5 + 1);
    b.scale[0][sb] = b.scale[1][sb] = static_cast<unsigned>(sb);
  }
  b.sample = [](int block, int sb, int ch) { return static_cast<unsigned>((block * 5 + sb + ch) % 3); };
  const testkit::bytes body = b.build();
  for (int select : {-1, 0, 1, 3}) {
    SCOPED_TRACE(testing::Message() << "channel_select " << select);
    frame f = make_frame(2, 4);
    f.channel_select = select;
    expect_pairs_as_singles(f, body);
  }
}

TEST_F(Layer1, OverlongFramesAreReadInsideTheGuard) {
  // All ones: every allocation 15, every index 63. The shortest Layer I
  // body (32 kbit/s at 48000 Hz, 28 bytes) ends inside the allocations; a
  // long one (412 bytes) inside the samples. Either way the reads end in the
  // zero guard, however many bits the fields claim.
  for (size_t size : {28u, 412u}) {
    SCOPED_TRACE(size);
    frame f = make_frame(2);
    const long bits = decode(f, testkit::bytes(size, 0xFF));
    EXPECT_LE(bits / 8 + 2, BODY_ROOM);
    EXPECT_EQ(calls.size(), 24u);
    for (const slot_call& c : calls)
      for (float v : c.bands) EXPECT_TRUE(std::isfinite(v));
  }
  frame f = make_frame(2);
  EXPECT_EQ(decode(f, testkit::bytes(412, 0xFF)), 64 * 4 + 64 * 6 + 12 * 64 * 16);
}

// The Layer I conformance streams of ISO/IEC 11172-4.
class Layer1Conformance : public ::testing::TestWithParam<const char*> {};

TEST_P(Layer1Conformance, MatchesTheReference) { layer12_fixture::expect_full_accuracy(GetParam(), 1); }

TEST_P(Layer1Conformance, ThroughTheLibrarysFrameLayerAndSynthesis) {
  layer12_fixture::expect_full_accuracy_through_the_library(GetParam(), 1);
}

INSTANTIATE_TEST_SUITE_P(Streams, Layer1Conformance,
                         ::testing::Values("l1-fl1", "l1-fl2", "l1-fl3", "l1-fl4", "l1-fl5", "l1-fl6",
                                           "l1-fl7", "l1-fl8"),
                         layer12_fixture::conformance_name);

}  // namespace
