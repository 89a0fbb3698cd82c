// The Layer II decoder: table choice, requantisation table, the allocation,
// scale factor and sample syntax on hand-made bodies (through stand-in
// synthesis functions that record what they are handed), and whole streams:
// the conformance streams and streams of the mp2enc tool, decoded through
// the filter bank of the standard.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "layer12_fixture.h"
#include "layer12_reference.h"
#include "layers.h"
#include "tables.h"
#include "testkit.h"

namespace {

using layer12_fixture::calls;
using layer12_fixture::clips_per_call;
using layer12_fixture::expect_near;
using layer12_fixture::SB;
using synth_recorder::slot_call;

double scale_factor(unsigned index) { return index == 63 ? 0.0 : 2.0 * std::pow(2.0, -static_cast<double>(index) / 3.0); }

// The requantisation of ISO/IEC 11172-3 2.4.3.3.5: the nb-bit code with its
// most significant bit inverted is a two's complement fraction s''';
// s'' = C * (s''' + D) with C = 2^nb / levels and D = 1/2 for grouped
// samples (levels 3, 5, 9 with nb = 2, 3, 4), D = 2^(1 - nb) for the others
// (2^nb - 1 levels); then times the scale factor.
double iso_fraction(unsigned code, int nb) {
  const unsigned msb = 1u << (nb - 1);
  const unsigned inverted = code ^ msb;
  const double v = inverted >= msb ? static_cast<double>(inverted) - 2.0 * msb : inverted;
  return v / msb;
}
double iso_raw(unsigned code, int nb, unsigned index) {
  const double full = std::ldexp(1.0, nb);
  return full / (full - 1) * (iso_fraction(code, nb) + std::ldexp(1.0, 1 - nb)) * scale_factor(index);
}
double iso_grouped(unsigned level, int levels, unsigned index) {
  const int nb = levels == 3 ? 2 : levels == 5 ? 3 : 4;
  return std::ldexp(1.0, nb) / levels * (iso_fraction(level, nb) + 0.5) * scale_factor(index);
}

// Allocation field widths per subband, from the standards' tables.
std::vector<int> widths(std::initializer_list<std::pair<int, int>> runs) {
  std::vector<int> w;
  for (auto [count, nbal] : runs) w.insert(w.end(), static_cast<size_t>(count), nbal);
  return w;
}
const std::vector<int> NBAL_B2A = widths({{11, 4}, {12, 3}, {4, 2}});
const std::vector<int> NBAL_B2C = widths({{2, 4}, {6, 3}});
const std::vector<int> NBAL_B2D = widths({{2, 4}, {10, 3}});

// A Layer II body from its fields. Subbands from jsbound on have one
// allocation (alloc[0]) and one set of samples for both channels.
struct layer2_body {
  std::vector<int> nbal;
  int channels = 1;
  int jsbound = SB;
  unsigned alloc[2][SB] = {};
  unsigned scfsi[2][SB] = {};
  std::vector<unsigned> scales[2][SB];  // the transmitted indices
  // Writes the codes of one granule, subband and channel (0 when shared).
  std::function<void(testkit::bit_writer&, int g, int sb, int ch)> samples;
  mutable long bit_count = 0;  // of the last build

  int sblimit() const { return static_cast<int>(nbal.size()); }
  int bound() const { return channels == 2 ? std::min(jsbound, sblimit()) : sblimit(); }
  unsigned allocation(int ch, int sb) const { return sb >= bound() ? alloc[0][sb] : alloc[ch][sb]; }

  testkit::bytes build() const {
    testkit::bit_writer w;
    for (int sb = 0; sb < sblimit(); ++sb)
      for (int ch = 0; ch < (sb < bound() ? channels : 1); ++ch) w.put(alloc[ch][sb], nbal[sb]);
    for (int sb = 0; sb < sblimit(); ++sb)
      for (int ch = 0; ch < channels; ++ch)
        if (allocation(ch, sb)) w.put(scfsi[ch][sb], 2);
    for (int sb = 0; sb < sblimit(); ++sb)
      for (int ch = 0; ch < channels; ++ch)
        if (allocation(ch, sb))
          for (unsigned v : scales[ch][sb]) w.put(v, 6);
    for (int g = 0; g < 12; ++g)
      for (int sb = 0; sb < sblimit(); ++sb)
        for (int ch = 0; ch < (sb < bound() ? channels : 1); ++ch)
          if (allocation(ch, sb)) samples(w, g, sb, ch);
    bit_count = w.bit_count();
    return w.padded(static_cast<size_t>(w.bit_count() + 7) / 8);
  }
};

class Layer2 : public layer12_fixture::recording_test<do_layer2> {
 protected:
  // A frame record as the header decoder fills it; a mode extension of -1
  // means plain stereo (or one channel), 0 to 3 joint stereo.
  static frame make_frame(int freq_index, int bitrate_index, int channels, int mode_extension = -1,
                          int lsf = 0) {
    frame f{};
    f.layer = 2;
    f.lsf = lsf;
    f.freq_index = freq_index;
    f.bitrate_index = bitrate_index;
    f.channels = channels;
    f.mode = channels == 1 ? 3 : mode_extension >= 0 ? 1 : 0;
    f.mode_extension = std::max(mode_extension, 0);
    get_II_stuff(&f);
    f.joint_bound = f.mode == 1 ? f.mode_extension * 4 + 4 : f.sblimit;
    layer12_fixture::use_recorders(f);
    return f;
  }
};

testkit::bytes random_body(unsigned seed, size_t size) {
  std::mt19937 gen(seed);
  testkit::bytes b(size);
  for (auto& c : b) c = static_cast<unsigned char>(gen());
  return b;
}

TEST(Layer2Tables, GetIIStuffChoosesTheTableOfTheStandard) {
  struct row {
    int lsf, freq_index, channels, bitrate_index;
    const al_table* table;
    int sblimit;
  } rows[] = {
      {0, 1, 2, 4, alloc_2.data(), 8},    // 48000 Hz, 64 kbit/s stereo
      {0, 0, 1, 3, alloc_0.data(), 27},   // 44100 Hz, 56 kbit/s mono
      {0, 0, 2, 8, alloc_0.data(), 27},   // 44100 Hz, 128 kbit/s stereo
      {0, 0, 2, 10, alloc_1.data(), 30},  // 44100 Hz, 192 kbit/s stereo
      {0, 0, 2, 2, alloc_2.data(), 8},    // 44100 Hz, 48 kbit/s stereo
      {0, 0, 1, 6, alloc_1.data(), 30},   // 44100 Hz, 96 kbit/s mono
      {0, 1, 1, 14, alloc_0.data(), 27},  // 48000 Hz, 384 kbit/s mono
      {0, 2, 2, 1, alloc_3.data(), 12},   // 32000 Hz, 32 kbit/s stereo
      {0, 2, 1, 2, alloc_3.data(), 12},   // 32000 Hz, 48 kbit/s mono
      {0, 2, 1, 9, alloc_1.data(), 30},   // 32000 Hz, 160 kbit/s mono
      {1, 3, 2, 14, alloc_4.data(), 30},  // 22050 Hz
      {1, 5, 1, 1, alloc_4.data(), 30},   // 16000 Hz
      {1, 8, 2, 8, alloc_4.data(), 30},   // 8000 Hz (MPEG-2.5)
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "lsf " << r.lsf << " freq " << r.freq_index << " channels "
                                    << r.channels << " bit rate " << r.bitrate_index);
    frame f{};
    f.lsf = r.lsf;
    f.freq_index = r.freq_index;
    f.channels = r.channels;
    f.bitrate_index = r.bitrate_index;
    get_II_stuff(&f);
    EXPECT_EQ(f.alloc_table, r.table);
    EXPECT_EQ(f.sblimit, r.sblimit);
  }
}

TEST(Layer2Tables, MulsHoldsStepTimesScaleFactor) {
  layers_init();
  EXPECT_EQ(muls[2][3], static_cast<float>(2.0 / 3.0)) << "index 3 is the scale factor 1";
  for (int k = 0; k < 27; ++k) EXPECT_EQ(muls[k][63], 0.0f) << "row " << k;
  // Scale factors of ISO/IEC 11172-3 Table B.1 times the row's step.
  EXPECT_FLOAT_EQ(muls[2][1], 2.0 / 3 * 1.58740105196820);
  EXPECT_FLOAT_EQ(muls[4][2], 2.0 / 15 * 1.25992104989487);
  EXPECT_FLOAT_EQ(muls[16][62], 2.0 / 65535 * 0.00000120155435);
  EXPECT_FLOAT_EQ(muls[1][0], -4.0 / 3);
  EXPECT_FLOAT_EQ(muls[17][3], -0.8);
  EXPECT_FLOAT_EQ(muls[20][6], 0.4);
  EXPECT_FLOAT_EQ(muls[21][3], -8.0 / 9);
  EXPECT_FLOAT_EQ(muls[26][0], 16.0 / 9);
  for (int k = 0; k < 27; ++k) EXPECT_EQ(muls[k][0], 2 * muls[k][3]);
}

TEST_F(Layer2, GroupedCodesExpandToThreeSamples) {
  // Table B.2a, one channel: subband 0 code 1 has 3 levels, subband 3
  // code 2 has 5 levels and code 4 has 9 levels.
  struct row {
    int sb;
    unsigned alloc;
    int levels, bits;
    unsigned code;
  } rows[] = {
      {0, 1, 3, 5, 0},   {0, 1, 3, 5, 13},  {0, 1, 3, 5, 26},  {0, 1, 3, 5, 5},   {0, 1, 3, 5, 27},
      {0, 1, 3, 5, 31},  {3, 2, 5, 7, 0},   {3, 2, 5, 7, 62},  {3, 2, 5, 7, 124}, {3, 2, 5, 7, 7},
      {3, 2, 5, 7, 125}, {3, 2, 5, 7, 127}, {3, 4, 9, 10, 0},  {3, 4, 9, 10, 364}, {3, 4, 9, 10, 728},
      {3, 4, 9, 10, 685}, {3, 4, 9, 10, 729}, {3, 4, 9, 10, 1023},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.levels << " levels, code " << r.code);
    layer2_body b;
    b.nbal = NBAL_B2A;
    b.alloc[0][r.sb] = r.alloc;
    b.scfsi[0][r.sb] = 2;
    b.scales[0][r.sb] = {3};  // the scale factor 1
    b.samples = [&](testkit::bit_writer& w, int, int, int) { w.put(r.code, r.bits); };
    frame f = make_frame(0, 3, 1);  // 44100 Hz, 56 kbit/s mono: Table B.2a
    EXPECT_EQ(decode(f, b.build()), 88 + 2 + 6 + 12 * r.bits);
    ASSERT_EQ(calls.size(), 36u);
    // The first sample is the lowest base-L digit of the code.
    const int l = r.levels;
    const bool valid = r.code < static_cast<unsigned>(l * l * l);
    const unsigned digit[3] = {r.code % l, r.code / l % l, r.code / (l * l) % l};
    for (size_t i = 0; i < calls.size(); ++i) {
      const double want = valid ? iso_grouped(digit[i % 3], l, 3) : 0.0;
      expect_near(calls[i].bands[r.sb], want);
    }
  }
}

TEST_F(Layer2, RawSamplesAreCentredAndScaled) {
  // Table B.2a subband 0: code 2 has 7 levels in 3 bits, code 15 65535 in 16.
  struct row {
    unsigned alloc;
    int bits;
    unsigned sample;
    unsigned index;
  } rows[] = {{2, 3, 0, 3}, {2, 3, 3, 3}, {2, 3, 6, 0}, {15, 16, 0, 3},
              {15, 16, 32767, 3}, {15, 16, 65534, 10}, {2, 3, 6, 63}};
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.bits << " bits, sample " << r.sample << ", index " << r.index);
    layer2_body b;
    b.nbal = NBAL_B2A;
    b.alloc[0][0] = r.alloc;
    b.scfsi[0][0] = 2;
    b.scales[0][0] = {r.index};
    b.samples = [&](testkit::bit_writer& w, int, int, int) {
      for (int j = 0; j < 3; ++j) w.put(r.sample, r.bits);
    };
    frame f = make_frame(0, 3, 1);
    EXPECT_EQ(decode(f, b.build()), 88 + 2 + 6 + 12 * 3 * r.bits);
    ASSERT_EQ(calls.size(), 36u);
    for (const slot_call& c : calls) expect_near(c.bands[0], iso_raw(r.sample, r.bits, r.index));
  }
}

TEST_F(Layer2, ScaleFactorSelectionSharesIndicesBetweenThirds) {
  struct row {
    unsigned scfsi;
    std::vector<unsigned> sent;
    unsigned third[3];  // index of granules 0-3, 4-7, 8-11
  } rows[] = {
      {0, {1, 4, 7}, {1, 4, 7}},
      {1, {2, 9}, {2, 2, 9}},
      {2, {5}, {5, 5, 5}},
      {3, {3, 12}, {3, 12, 12}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "scfsi " << r.scfsi);
    // Subband 0 under test, subband 1 after it to show the field widths.
    layer2_body b;
    b.nbal = NBAL_B2A;
    b.alloc[0][0] = 2;  // 7 levels, 3 bits
    b.scfsi[0][0] = r.scfsi;
    b.scales[0][0] = r.sent;
    b.alloc[0][1] = 3;  // 15 levels, 4 bits
    b.scfsi[0][1] = 0;
    b.scales[0][1] = {0, 6, 9};
    b.samples = [](testkit::bit_writer& w, int g, int sb, int) {
      for (int j = 0; j < 3; ++j) w.put(sb ? static_cast<unsigned>(g + j) : 6u, sb ? 4 : 3);
    };
    frame f = make_frame(0, 3, 1);
    const long header_bits = 88 + 2 * 2 + 6 * (static_cast<long>(r.sent.size()) + 3);
    EXPECT_EQ(decode(f, b.build()), header_bits + 12 * 3 * (3 + 4));
    ASSERT_EQ(calls.size(), 36u);
    for (int g = 0; g < 12; ++g)
      for (int j = 0; j < 3; ++j) {
        const slot_call& c = calls[static_cast<size_t>(3 * g + j)];
        expect_near(c.bands[0], iso_raw(6, 3, r.third[g / 4]));
        const unsigned second[3] = {0, 6, 9};
        expect_near(c.bands[1], iso_raw(static_cast<unsigned>(g + j), 4, second[g / 4]));
      }
  }
}

TEST_F(Layer2, JointStereoSharesSamplesBetweenChannels) {
  // 44100 Hz, 128 kbit/s (Table B.2a), mode extension 0: bound 4.
  layer2_body b;
  b.nbal = NBAL_B2A;
  b.channels = 2;
  b.jsbound = 4;
  b.alloc[0][1] = 2, b.alloc[1][1] = 0;  // left only below the bound
  b.scfsi[0][1] = 2, b.scales[0][1] = {4};
  b.alloc[0][5] = 3;  // shared, 7 levels in 3 bits
  b.scfsi[0][5] = 0, b.scales[0][5] = {0, 3, 6};
  b.scfsi[1][5] = 2, b.scales[1][5] = {9};
  b.alloc[0][20] = 1;  // shared, 3 levels grouped
  b.scfsi[0][20] = 3, b.scales[0][20] = {1, 2};
  b.scfsi[1][20] = 1, b.scales[1][20] = {5, 8};
  b.samples = [](testkit::bit_writer& w, int g, int sb, int) {
    if (sb == 20) return w.put(static_cast<unsigned>(g * 2), 5);
    for (int j = 0; j < 3; ++j) w.put(static_cast<unsigned>((g + j) % 7), 3);
  };
  frame f = make_frame(0, 8, 2, 0);
  ASSERT_EQ(f.joint_bound, 4);
  // 4 pairs and 23 shared fields, 5 selections, 1 + 3 + 1 + 2 + 2 indices.
  const long bits = (2 * (4 * 4) + 7 * 4 + 12 * 3 + 4 * 2) + 5 * 2 + 9 * 6 + 12 * (9 + 9 + 5);
  EXPECT_EQ(decode(f, b.build()), bits);
  ASSERT_EQ(calls.size(), 72u);
  const unsigned left5[3] = {0, 3, 6}, left20[3] = {1, 2, 2}, right20[3] = {5, 5, 8};
  for (int g = 0; g < 12; ++g)
    for (int j = 0; j < 3; ++j) {
      SCOPED_TRACE(testing::Message() << "granule " << g << " row " << j);
      const auto& l = calls[static_cast<size_t>(2 * (3 * g + j))].bands;
      const auto& r = calls[static_cast<size_t>(2 * (3 * g + j) + 1)].bands;
      expect_near(l[1], iso_raw(static_cast<unsigned>((g + j) % 7), 3, 4));
      EXPECT_EQ(r[1], 0.0f);
      expect_near(l[5], iso_raw(static_cast<unsigned>((g + j) % 7), 3, left5[g / 4]));
      expect_near(r[5], iso_raw(static_cast<unsigned>((g + j) % 7), 3, 9));
      const unsigned code = static_cast<unsigned>(g * 2);
      const unsigned digit[3] = {code % 3, code / 3 % 3, code / 9 % 3};
      expect_near(l[20], iso_grouped(digit[j], 3, left20[g / 4]));
      expect_near(r[20], iso_grouped(digit[j], 3, right20[g / 4]));
      for (int sb : {0, 2, 3, 4, 6, 19, 21, 26, 27, 31}) {
        EXPECT_EQ(l[sb], 0.0f) << sb;
        EXPECT_EQ(r[sb], 0.0f) << sb;
      }
    }
}

TEST_F(Layer2, JointBoundBeyondTheTableReadsPlainStereo) {
  // Mode extension 3 gives the bound 16; Tables B.2c and B.2d have only 8
  // and 12 subbands, so every subband carries a pair of allocations.
  struct row {
    int freq_index, bitrate_index;
    const std::vector<int>* nbal;
  } rows[] = {{1, 4, &NBAL_B2C}, {2, 1, &NBAL_B2D}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.nbal->size());
    const int top = static_cast<int>(r.nbal->size()) - 1;
    layer2_body b;
    b.nbal = *r.nbal;
    b.channels = 2;
    b.alloc[0][top] = 1;  // left: 3 levels grouped
    b.alloc[1][top] = 3;  // right: 9 levels grouped
    b.scfsi[0][top] = b.scfsi[1][top] = 2;
    b.scales[0][top] = {3};
    b.scales[1][top] = {6};
    b.samples = [](testkit::bit_writer& w, int, int, int ch) { w.put(ch ? 728u : 26u, ch ? 10 : 5); };
    frame f = make_frame(r.freq_index, r.bitrate_index, 2, 3);
    ASSERT_EQ(f.sblimit, top + 1);
    ASSERT_EQ(f.joint_bound, 16);
    const testkit::bytes body = b.build();
    EXPECT_EQ(decode(f, body), b.bit_count);
    ASSERT_EQ(calls.size(), 72u);
    for (size_t i = 0; i < calls.size(); i += 2) {
      expect_near(calls[i].bands[top], 2.0 / 3);
      expect_near(calls[i + 1].bands[top], 8.0 / 9 * 0.5);
    }
  }
}

TEST_F(Layer2, HandsEachGranuleToTheSynthesisAsTheContractSays) {
  clips_per_call = 1;
  frame stereo = make_frame(0, 8, 2);
  decode(stereo, testkit::bytes(16, 0));
  synth_recorder::expect_stereo_hand_over(36);
  EXPECT_EQ(fill(), 36 * 128);
  EXPECT_EQ(result_, 72) << "the clip counts of all calls are summed";

  fill() = 0;
  frame mono = make_frame(0, 3, 1);
  decode(mono, testkit::bytes(16, 0));
  synth_recorder::expect_mono_hand_over(36);
  EXPECT_EQ(result_, 36);

  // No flush (the old decoder flushed after every row that reached the
  // buffer size; the caller empties the PCM buffer between frames now): the
  // output goes on from the fill position the frame finds.
  fill() = 3 * 128;
  decode(stereo, testkit::bytes(16, 0));
  ASSERT_EQ(calls.size(), 72u);
  for (size_t i = 0; i < calls.size(); i += 2) EXPECT_EQ(calls[i].fill, static_cast<int>(3 + i / 2) * 128);
  EXPECT_EQ(fill(), (3 + 36) * 128);
}

TEST_F(Layer2, ReducedSynthesisGetsZerosAboveItsLimit) {
  // Random fields: every kind of allocation, selection and code.
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    const testkit::bytes body = random_body(seed, 1200);
    frame full = make_frame(0, 10, 2);  // Table B.2b, 30 subbands
    const long bits = decode(full, body);
    const std::vector<slot_call> reference = calls;
    frame quarter = make_frame(0, 10, 2);
    quarter.synth_sblimit = 8;
    EXPECT_EQ(decode(quarter, body), bits) << "the subbands above 8 are still read";
    ASSERT_EQ(calls.size(), reference.size());
    int above = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
      for (int sb = 0; sb < 8; ++sb) EXPECT_EQ(calls[i].bands[sb], reference[i].bands[sb]);
      for (int sb = 8; sb < SB; ++sb) {
        EXPECT_EQ(calls[i].bands[sb], 0.0f);
        above += reference[i].bands[sb] != 0.0f;
      }
      EXPECT_EQ(reference[i].bands[30], 0.0f) << "beyond the table";
      EXPECT_EQ(reference[i].bands[31], 0.0f) << "beyond the table";
    }
    EXPECT_GT(above, 0);
  }
}

TEST_F(Layer2, ChannelSelectionPicksOrMixesChannels) {
  const testkit::bytes body = random_body(7, 1500);
  frame both = make_frame(0, 8, 2, 1);  // joint stereo, bound 8
  const long bits = decode(both, body);
  const std::vector<slot_call> stereo = calls;
  ASSERT_EQ(stereo.size(), 72u);
  for (int select : {0, 1, 3}) {
    SCOPED_TRACE(testing::Message() << "channel_select " << select);
    frame f = make_frame(0, 8, 2, 1);
    f.channel_select = select;
    EXPECT_EQ(decode(f, body), bits);
    ASSERT_EQ(calls.size(), 36u);
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].channel, -1) << "one channel goes through synth_mono";
      for (int sb = 0; sb < SB; ++sb) {
        const float l = stereo[2 * i].bands[sb], r = stereo[2 * i + 1].bands[sb];
        EXPECT_FLOAT_EQ(calls[i].bands[sb], select == 3 ? 0.5f * (l + r) : select ? r : l);
      }
    }
  }
  // A one-channel stream has only channel 0, whatever was selected.
  frame plain = make_frame(0, 3, 1);
  decode(plain, body);
  const std::vector<slot_call> mono = calls;
  for (int select : {1, 3}) {
    frame f = make_frame(0, 3, 1);
    f.channel_select = select;
    decode(f, body);
    ASSERT_EQ(calls.size(), 36u);
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].bands, mono[i].bands);
  }
}

// One channel goes to a synthesis that takes pairs two slots at a time,
// across the granules' rows; both channels stay slot by slot.
TEST_F(Layer2, OneChannelGoesInPairsOfSlots) {
  const testkit::bytes body = random_body(11, 1500);
  struct row {
    int channels, select;
  } const rows[] = {{2, -1}, {2, 0}, {2, 1}, {2, 3}, {1, -1}};
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.channels << " channel(s), channel_select " << r.select);
    frame f = make_frame(0, r.channels == 2 ? 8 : 3, r.channels);
    f.channel_select = r.select;
    expect_pairs_as_singles(f, body);
  }
}

TEST_F(Layer2, ReadsStayInsideTheGuardWhateverTheFieldsClaim) {
  // All ones: the widest quantiser in every subband. Short bodies leave
  // most of the fields to the zero guard; none may read past it.
  struct row {
    int freq_index, bitrate_index, channels, lsf;
  } rows[] = {{0, 3, 1, 0}, {0, 10, 2, 0}, {1, 4, 2, 0}, {2, 1, 2, 0}, {0, 8, 2, 1}, {2, 9, 1, 0}};
  for (const row& r : rows) {
    for (size_t size : {size_t{20}, size_t{420}, static_cast<size_t>(MAX_BODY_SIZE)}) {
      SCOPED_TRACE(testing::Message() << "table of " << r.freq_index << "/" << r.bitrate_index << "/"
                                      << r.channels << "/" << r.lsf << ", body " << size);
      frame f = make_frame(r.lsf ? 3 + r.freq_index : r.freq_index, r.bitrate_index, r.channels, -1, r.lsf);
      const long bits = decode(f, testkit::bytes(size, 0xFF));
      EXPECT_LE(bits / 8 + 2, BODY_ROOM);
      EXPECT_EQ(calls.size(), r.channels == 2 ? 72u : 36u);
    }
  }
  // Random bodies under frame records with fields out of their ranges.
  std::mt19937 gen(99);
  for (unsigned i = 0; i < 300; ++i) {
    const int lsf = static_cast<int>(gen() % 2);
    frame f = make_frame(lsf ? 3 + static_cast<int>(gen() % 6) : static_cast<int>(gen() % 3),
                         static_cast<int>(gen() % 16), 1 + static_cast<int>(gen() % 2),
                         static_cast<int>(gen() % 5) - 1, lsf);
    f.joint_bound = static_cast<int>(gen() % 41) - 4;
    f.synth_sblimit = static_cast<int>(gen() % 41) - 4;
    f.sblimit += static_cast<int>(gen() % 9) - 4;
    f.channel_select = static_cast<int>(gen() % 7) - 2;
    const long bits = decode(f, random_body(i, gen() % MAX_BODY_SIZE));
    ASSERT_LE(bits / 8 + 2, BODY_ROOM) << "case " << i;
    for (const slot_call& c : calls)
      for (float v : c.bands) ASSERT_TRUE(std::isfinite(v)) << "case " << i;
  }
}

// ---------------------------------------------------------------------------
// Whole streams through the filter bank of the standard.

// The Layer II conformance streams of ISO/IEC 11172-4 and 13818-4.
class Layer2Conformance : public ::testing::TestWithParam<const char*> {};

TEST_P(Layer2Conformance, MatchesTheReference) { layer12_fixture::expect_full_accuracy(GetParam(), 2); }

TEST_P(Layer2Conformance, ThroughTheLibrarysFrameLayerAndSynthesis) {
  layer12_fixture::expect_full_accuracy_through_the_library(GetParam(), 2);
}

INSTANTIATE_TEST_SUITE_P(Streams, Layer2Conformance,
                         ::testing::Values("l2-fl10", "l2-fl11", "l2-fl12", "l2-fl13", "l2-fl14", "l2-fl15",
                                           "l2-fl16", "l2-test32"),
                         layer12_fixture::conformance_name);

// Streams of the mp2enc tool (libtwolame).
struct encoding {
  const char* name;
  int rate, channels;
  const char* mode;
  int kbps;
  bool crc;
  int sblimit;     // subbands of the table the header calls for
  double min_snr;  // dB, per channel, against the encoder's input (some 5 dB
                   // below what the standard's own filter bank gives)
};

const encoding encodings[] = {
    {"mpeg1_44k_stereo_192_crc", 44100, 2, "stereo", 192, true, 30, 30},
    {"mpeg1_44k_mono_56", 44100, 1, "mono", 56, false, 27, 24},
    {"mpeg1_44k_joint_128_crc", 44100, 2, "joint", 128, true, 27, 27},
    {"mpeg1_48k_joint_64_crc", 48000, 2, "joint", 64, true, 8, 18},
    {"mpeg1_48k_stereo_384", 48000, 2, "stereo", 384, false, 27, 36},
    {"mpeg1_32k_dual_64_crc", 32000, 2, "dual", 64, true, 12, 23},
    {"mpeg1_32k_mono_160", 32000, 1, "mono", 160, false, 30, 35},
    {"mpeg2_22k_joint_96_crc", 22050, 2, "joint", 96, true, 30, 23},
    {"mpeg2_24k_mono_32", 24000, 1, "mono", 32, false, 30, 22},
    {"mpeg2_16k_stereo_64_crc", 16000, 2, "stereo", 64, true, 30, 22},
};

void PrintTo(const encoding& e, std::ostream* os) { *os << e.name; }

constexpr double SECONDS = 1.5;

// A few sines with changing amplitude plus a little noise, different in the
// two channels.
std::vector<int16_t> test_signal(int rate, int channels) {
  std::mt19937 gen(5);
  std::normal_distribution<double> noise(0.0, 0.002);
  const int n = static_cast<int>(SECONDS * rate);
  std::vector<int16_t> s;
  for (int i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double env = 0.5 + 0.4 * std::sin(2 * M_PI * 0.7 * t);
    for (int ch = 0; ch < channels; ++ch) {
      const double f = ch ? 440.0 : 330.0;
      const double v = 0.3 * env * std::sin(2 * M_PI * f * t) +
                       0.15 * (1 - env) * std::sin(2 * M_PI * 3.7 * f * t) +
                       0.05 * std::sin(2 * M_PI * 8.9 * f * t + ch) + noise(gen);
      s.push_back(static_cast<int16_t>(std::lround(v * 32767)));
    }
  }
  return s;
}

class Mp2encStreams : public ::testing::TestWithParam<encoding> {
 protected:
  void SetUp() override {
    tool_ = testkit::build_dir() + "/tools/mp2enc";
    if (!testkit::file_exists(tool_)) GTEST_SKIP() << "mp2enc not built (libtwolame absent)";
    layers_init();
    const encoding& e = GetParam();
    input_ = test_signal(e.rate, e.channels);
    const std::string wav = dir_.file("in.wav"), out = dir_.file("out.mp2");
    testkit::write_file(wav, testkit::make_wav(input_, e.channels, e.rate));
    std::vector<std::string> argv = {tool_, "-b", std::to_string(e.kbps), "-m", e.mode};
    if (e.crc) argv.push_back("-e");
    argv.push_back(wav);
    argv.push_back(out);
    const testkit::run_result r = testkit::run_program(tool_, argv);
    ASSERT_EQ(r.status, 0) << r.err;
    stream_ = testkit::read_file(out);
    ASSERT_FALSE(stream_.empty());
  }

  std::string tool_;
  testkit::temp_dir dir_;
  std::vector<int16_t> input_;
  testkit::bytes stream_;
};

TEST_P(Mp2encStreams, FramesFollowEachOtherAsTheirHeadersSay) {
  const encoding& e = GetParam();
  size_t pos = 0;
  int frames = 0;
  while (pos + 4 <= stream_.size()) {
    SCOPED_TRACE(testing::Message() << "frame " << frames << " at " << pos);
    const auto h = layer12_reference::parse_header(stream_.data() + pos);
    ASSERT_TRUE(h.has_value()) << "no valid header where the previous frame ends";
    EXPECT_EQ(h->layer, 2);
    EXPECT_EQ(h->lsf, e.rate < 32000 ? 1 : 0);
    EXPECT_EQ(h->rate(), e.rate);
    EXPECT_EQ(mpeg::kbps[h->lsf][1][h->bitrate_index], e.kbps);
    EXPECT_EQ(h->crc, e.crc ? 1 : 0);
    EXPECT_EQ(h->padding, 0);
    const std::string mode = e.mode;
    // Joint-stereo streams may say plain stereo in some frames.
    if (mode == "joint") EXPECT_LE(h->mode, 1);
    else EXPECT_EQ(h->mode, mode == "stereo" ? 0 : mode == "dual" ? 2 : 3);
    frame f = layer12_reference::frame_of(*h);
    EXPECT_EQ(f.sblimit, e.sblimit);
    pos += static_cast<size_t>(h->bytes);
    ++frames;
  }
  EXPECT_EQ(pos, stream_.size()) << "the last frame ends with the file";
  const int samples = static_cast<int>(input_.size()) / e.channels;
  EXPECT_EQ(frames, (samples + 1151) / 1152) << "the frames that hold the input";
}

// CRC-16 of ISO/IEC 11172-3 2.4.3.1 (polynomial 0x8005, preset all ones).
struct crc16 {
  unsigned value = 0xFFFF;
  void put(unsigned bits, int n) {
    for (int i = n - 1; i >= 0; --i) {
      const unsigned in = (bits >> i) & 1, top = (value >> 15) & 1;
      value = (value << 1) & 0xFFFF;
      if (in ^ top) value ^= 0x8005;
    }
  }
};

// The CRC word covers the header's last 16 bits, the allocation fields and
// the scale factor selections. Its check only holds when the table of the
// header (get_II_stuff) has the field widths the encoder used.
class Mp2encCrcStreams : public Mp2encStreams {};

TEST_P(Mp2encCrcStreams, CrcWordsCoverTheAllocationsOfTheChosenTable) {
  size_t pos = 0;
  int frames = 0;
  while (pos + 4 <= stream_.size()) {
    SCOPED_TRACE(testing::Message() << "frame " << frames);
    const auto h = layer12_reference::parse_header(stream_.data() + pos);
    ASSERT_TRUE(h.has_value());
    const frame f = layer12_reference::frame_of(*h);
    const unsigned char* p = stream_.data() + pos;
    crc16 crc;
    crc.put(p[2], 8);
    crc.put(p[3], 8);
    const unsigned stored = static_cast<unsigned>(p[4]) << 8 | p[5];
    std::vector<unsigned char> body(p + 6, p + h->bytes);
    body.resize(body.size() + 4, 0);
    bit_reader br{body.data(), 0};
    std::vector<unsigned> alloc;
    const al_table* t = f.alloc_table;
    const int bound = f.channels == 2 ? std::min(f.joint_bound, f.sblimit) : f.sblimit;
    for (int sb = 0; sb < f.sblimit; ++sb) {
      const int nbal = t->bits;
      for (int ch = 0; ch < f.channels; ++ch) {
        if (sb >= bound && ch == 1) {
          alloc.push_back(alloc.back());
          continue;
        }
        const unsigned a = getbits(br, nbal);
        crc.put(a, nbal);
        alloc.push_back(a);
      }
      t += 1 << nbal;
    }
    for (unsigned a : alloc)
      if (a) crc.put(getbits(br, 2), 2);
    EXPECT_EQ(crc.value, stored);
    pos += static_cast<size_t>(h->bytes);
    ++frames;
  }
  EXPECT_GT(frames, 0);
}

// Decoded through the standard's filter bank, the stream gives back the
// encoder's input after a fixed delay, all of it, with a signal-to-noise
// ratio that a working decoder reaches easily at these bit rates.
TEST_P(Mp2encStreams, DecodedSignalFollowsTheInput) {
  const encoding& e = GetParam();
  const layer12_reference::decoded d = layer12_reference::decode_stream(stream_);
  ASSERT_TRUE(d.complete);
  ASSERT_EQ(d.channels, e.channels);
  const size_t n = input_.size() / static_cast<size_t>(e.channels);
  for (int ch = 0; ch < e.channels; ++ch)
    ASSERT_EQ(d.out[ch].size(), static_cast<size_t>(d.frames) * 1152);

  // The delay of encoder and decoder: the lag of the best match.
  auto input = [&](int ch, size_t i) { return input_[i * static_cast<size_t>(e.channels) + static_cast<size_t>(ch)] / 32768.0; };
  int lag = -1;
  double best = -1;
  for (int l = 0; l < 2 * 1152; ++l) {
    double dot = 0;
    for (size_t i = 0; i + static_cast<size_t>(l) < d.out[0].size() && i < n; i += 3)
      dot += input(0, i) * d.out[0][i + static_cast<size_t>(l)];
    if (dot > best) best = dot, lag = l;
  }
  ASSERT_GE(lag, 0);
  EXPECT_EQ(lag, 481) << "the delay of the analysis and synthesis filter banks";
  // The encoder emits the frames that hold the input, not its delay.
  const size_t common = std::min(n, d.out[0].size() - static_cast<size_t>(lag));
  EXPECT_GT(common, n - 1152);

  for (int ch = 0; ch < e.channels; ++ch) {
    double signal = 0, noise = 0;
    for (size_t i = 0; i < common; ++i) {
      const double x = input(ch, i), y = d.out[ch][i + static_cast<size_t>(lag)];
      signal += x * x;
      noise += (x - y) * (x - y);
    }
    const double snr = 10 * std::log10(signal / noise);
    std::printf("%s channel %d: delay %d, SNR %.1f dB\n", e.name, ch, lag, snr);
    EXPECT_GT(snr, e.min_snr) << "channel " << ch;
  }
}

// The same through the library's frame layer and synthesis (the player's
// decode), which has no delay of its own against the standard's filter bank.
TEST_P(Mp2encStreams, ThroughTheLibrarysFrameLayerAndSynthesis) {
  const encoding& e = GetParam();
  const std::string path = dir_.file("out.mp2");
  const layer12_reference::library_decoded d = layer12_reference::decode_with_library(path);
  ASSERT_TRUE(d.why.empty()) << d.why;
  ASSERT_EQ(d.channels, e.channels);
  ASSERT_EQ(d.pcm.size(), static_cast<size_t>(d.frames) * 1152 * static_cast<size_t>(e.channels));
  const size_t n = input_.size() / static_cast<size_t>(e.channels);
  const size_t lag = 481;
  const size_t common = std::min(n, d.pcm.size() / static_cast<size_t>(e.channels) - lag);
  for (int ch = 0; ch < e.channels; ++ch) {
    double signal = 0, noise = 0;
    for (size_t i = 0; i < common; ++i) {
      const double x = input_[i * static_cast<size_t>(e.channels) + static_cast<size_t>(ch)];
      const double y = d.pcm[(i + lag) * static_cast<size_t>(e.channels) + static_cast<size_t>(ch)];
      signal += x * x;
      noise += (x - y) * (x - y);
    }
    const double snr = 10 * std::log10(signal / noise);
    std::printf("%s channel %d through the library: SNR %.1f dB\n", e.name, ch, snr);
    EXPECT_GT(snr, e.min_snr) << "channel " << ch;
  }
}

TEST(Mp2enc, RawInputEncodesLikeTheWaveFile) {
  const std::string tool = testkit::build_dir() + "/tools/mp2enc";
  if (!testkit::file_exists(tool)) GTEST_SKIP() << "mp2enc not built (libtwolame absent)";
  testkit::temp_dir dir;
  const testkit::bytes wav = testkit::make_wav(test_signal(32000, 2), 2, 32000);
  testkit::write_file(dir.file("in.wav"), wav);
  testkit::write_file(dir.file("in.raw"), testkit::bytes(wav.begin() + 44, wav.end()));
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), tool);
    return testkit::run_program(tool, args);
  };
  ASSERT_EQ(run({"-b", "128", dir.file("in.wav"), dir.file("a.mp2")}).status, 0);
  ASSERT_EQ(run({"--raw", "-r", "32000", "-c", "2", "-b", "128", dir.file("in.raw"), dir.file("b.mp2")}).status, 0);
  const testkit::bytes a = testkit::read_file(dir.file("a.mp2"));
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, testkit::read_file(dir.file("b.mp2")));

  // What it cannot do ends with status 1 and a message.
  testkit::write_file(dir.file("mono.wav"), testkit::make_wav(test_signal(32000, 1), 1, 32000));
  const testkit::run_result joint = run({"-m", "joint", dir.file("mono.wav"), dir.file("c.mp2")});
  EXPECT_EQ(joint.status, 1);
  EXPECT_NE(joint.err.find("mono"), std::string::npos) << joint.err;
  EXPECT_EQ(run({dir.file("in.raw"), dir.file("c.mp2")}).status, 1) << "not a WAV file without --raw";
}

std::string encoding_name(const testing::TestParamInfo<encoding>& info) { return info.param.name; }

std::vector<encoding> with_crc() {
  std::vector<encoding> v;
  for (const encoding& e : encodings)
    if (e.crc) v.push_back(e);
  return v;
}

INSTANTIATE_TEST_SUITE_P(Encodings, Mp2encStreams, ::testing::ValuesIn(encodings), encoding_name);
INSTANTIATE_TEST_SUITE_P(Encodings, Mp2encCrcStreams, ::testing::ValuesIn(with_crc()), encoding_name);

}  // namespace
