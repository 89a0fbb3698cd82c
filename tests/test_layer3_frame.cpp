// The Layer III frame decoder on hand-made frames: channel selection and
// mixing, stereo modes, scfsi, the bit reservoir, frames that end early and
// frames whose main data lies before the stream.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "allocation_counter.h"
#include "layer3_bits.h"
#include "synth_recorder.h"

using l3test::granule_fields;
using testkit::bit_writer;

namespace {

using synth_recorder::calls;
using synth_recorder::slot_call;

// Value pairs (table 15, positive signs) after scale factors already in
// main; sets big_values and part2_3_length of g from where the granule began.
void put_pairs(granule_fields& g, bit_writer& main, long begin,
               const std::vector<std::pair<int, int>>& pairs, unsigned table = 15) {
  g.table_select[0] = g.table_select[1] = g.table_select[2] = table;
  for (auto [x, y] : pairs) {
    l3test::put_pair_code(main, static_cast<int>(table), x, y);
    if (x) main.put(0, 1);
    if (y) main.put(0, 1);
  }
  g.big_values = static_cast<unsigned>(pairs.size());
  g.part2_3_length = static_cast<unsigned>(main.bit_count() - begin);
}

// A granule whose values sit at the given lines (long blocks, gain 1).
void put_lines(granule_fields& g, bit_writer& main, const std::vector<std::pair<int, int>>& lines) {
  int top = 0;
  for (auto [line, v] : lines) top = std::max(top, line / 2 + 1);
  std::vector<std::pair<int, int>> pairs(static_cast<size_t>(top), {0, 0});
  for (auto [line, v] : lines) {
    auto& p = pairs[static_cast<size_t>(line / 2)];
    (line & 1 ? p.second : p.first) = v;
  }
  put_pairs(g, main, main.bit_count(), pairs);
}

struct made_frame {
  bool lsf = false;
  int channels = 2;
  int freq_index = 0;
  int mode = 0;
  int mode_extension = 0;
  unsigned main_data_begin = 0;
  unsigned scfsi[2] = {};
  granule_fields g[2][2];  // [channel][granule]
  bit_writer main;

  // One channel (mode 3).
  static made_frame mono() {
    made_frame m;
    m.channels = 1;
    m.mode = 3;
    return m;
  }

  int side_bytes() const { return lsf ? (channels == 1 ? 9 : 17) : (channels == 1 ? 17 : 32); }
  testkit::bytes body(int size = 1000) const {
    testkit::bytes b;
    if (lsf) {
      const granule_fields gl[2] = {g[0][0], g[1][0]};
      b = l3test::side_info_2(main_data_begin, channels, gl).padded(static_cast<size_t>(side_bytes()));
    } else {
      b = l3test::side_info_1(main_data_begin, channels, scfsi, g).padded(static_cast<size_t>(side_bytes()));
    }
    testkit::append(b, main.data());
    b.resize(static_cast<size_t>(size), 0);
    return b;
  }
};

struct layer3_frame : ::testing::Test {
  static void SetUpTestSuite() { l3test::set_limits(SBLIMIT); }
  void SetUp() override {
    calls.clear();
    synth_recorder::clips_per_call = 1;  // the decoder returns the sum
    std::memset(l3test::dec().l3.overlap, 0, sizeof l3test::dec().l3.overlap);
    // The decoder never flushes: the output path is not under test.
    l3test::dec().pcm_fill = 0;
    l3test::take_notices();
  }
  void TearDown() override {
    std::memset(l3test::dec().l3.overlap, 0, sizeof l3test::dec().l3.overlap);
  }
  // The frame record of m, its synthesis recorded.
  static frame record_of(const made_frame& m, int channel_select = -1) {
    frame f{};
    f.channels = m.channels;
    f.lsf = m.lsf;
    f.freq_index = m.freq_index;
    f.mode = m.mode;
    f.mode_extension = m.mode_extension;
    f.channel_select = channel_select;
    synth_recorder::route_to_recorders(f);
    return f;
  }
  // pairs: a synthesis that takes one channel's slots two at a time.
  int decode(const made_frame& m, int channel_select = -1, bool fresh = true, int size = 1000, bool pairs = false) {
    l3test::load_body(m.body(size), m.side_bytes(), fresh);
    frame f = record_of(m, channel_select);
    if (pairs) f.synth_mono_pair = synth_recorder::record_mono_pair;
    return l3test::decode_frame(f);
  }
  // Decodes a silent mono frame of 200 bytes whose body ends with the first
  // count bytes of data, which the next frame can take as its reservoir;
  // what it played is forgotten. Returns its record.
  frame reservoir_ends_with(const testkit::bytes& data, int count) {
    made_frame first = made_frame::mono();
    put_lines(first.g[0][0], first.main, {});
    put_lines(first.g[0][1], first.main, {});
    const int size = 200;
    testkit::bytes body = first.body(size);
    std::memcpy(body.data() + size - count, data.data(), static_cast<size_t>(count));
    l3test::load_body(body, first.side_bytes(), true);
    frame f = record_of(first);
    l3test::decode_frame(f);
    calls.clear();
    std::memset(l3test::dec().l3.overlap, 0, sizeof l3test::dec().l3.overlap);
    return f;
  }
  // The subband samples handed to the synthesis for one channel (-1: mono).
  static std::vector<float> output(int channel) {
    std::vector<float> v;
    for (const slot_call& c : calls)
      if (c.channel == channel) v.insert(v.end(), c.bands.begin(), c.bands.end());
    return v;
  }
};

// Two channels with different content in both granules.
made_frame two_channel_frame() {
  made_frame m;
  put_lines(m.g[0][0], m.main, {{0, 3}, {5, 1}});
  put_lines(m.g[1][0], m.main, {{40, 2}, {41, 7}});
  put_lines(m.g[0][1], m.main, {{2, 1}});
  put_lines(m.g[1][1], m.main, {{100, 4}});
  return m;
}

void expect_near(const std::vector<float>& a, const std::vector<float>& b, float scale = 1.0f) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); i++) ASSERT_NEAR(a[i], scale * b[i], 1e-5) << i;
}

bool all_zero(const std::vector<float>& v) {
  for (float x : v)
    if (x != 0.0f) return false;
  return true;
}

TEST_F(layer3_frame, one_channel_mpeg1_frame_is_36_mono_slots) {
  made_frame m = made_frame::mono();
  put_lines(m.g[0][0], m.main, {{0, 5}});
  put_lines(m.g[0][1], m.main, {{1, 5}});
  for (int select : {-1, 1, 3}) {
    SetUp();
    EXPECT_EQ(decode(m, select), 36);
    synth_recorder::expect_mono_hand_over(36);
    EXPECT_FALSE(all_zero(output(-1)));
  }
}

// Where the synthesis takes pairs, one channel's slots go to it two at a
// time and hand over what they do slot by slot; both channels ignore them.
TEST_F(layer3_frame, one_channel_goes_in_pairs_of_slots) {
  made_frame mono = made_frame::mono();
  put_lines(mono.g[0][0], mono.main, {{0, 5}, {7, 2}});
  put_lines(mono.g[0][1], mono.main, {{1, 5}});
  const made_frame stereo = two_channel_frame();
  struct pair_case {
    const made_frame* m;
    int select;
  } const cases[] = {{&mono, -1}, {&stereo, 0}, {&stereo, 1}, {&stereo, 3}, {&stereo, -1}};
  for (const pair_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.m->channels << " channel(s), channel_select " << c.select);
    SetUp();
    const int clips = decode(*c.m, c.select);
    const std::vector<slot_call> singles = calls;
    SetUp();
    EXPECT_EQ(decode(*c.m, c.select, true, 1000, true), clips);
    if (c.m->channels == 2 && c.select == -1)
      synth_recorder::expect_stereo_hand_over(36);
    else
      synth_recorder::expect_pairs_as_singles(singles, calls);
  }
}

TEST_F(layer3_frame, two_channels_are_synthesised_from_one_fill_position) {
  struct count_case {
    bool lsf;
    size_t pairs;
  };
  for (const count_case& c : {count_case{false, 36}, count_case{true, 18}}) {
    SetUp();
    made_frame m;
    m.lsf = c.lsf;
    m.freq_index = c.lsf ? 3 : 0;
    put_lines(m.g[0][0], m.main, {{0, 5}});
    put_lines(m.g[1][0], m.main, {{3, 5}});
    if (!c.lsf) {
      put_lines(m.g[0][1], m.main, {{0, 5}});
      put_lines(m.g[1][1], m.main, {{3, 5}});
    }
    EXPECT_EQ(decode(m), static_cast<int>(2 * c.pairs));
    synth_recorder::expect_stereo_hand_over(c.pairs);
    EXPECT_EQ(l3test::dec().pcm_fill, static_cast<int>(128 * c.pairs));
  }
}

TEST_F(layer3_frame, single_channel_selection_decodes_both_but_plays_one) {
  const made_frame m = two_channel_frame();
  decode(m, -1);
  const std::vector<float> left = output(0), right = output(1);
  ASSERT_FALSE(all_zero(left));
  ASSERT_FALSE(all_zero(right));

  SetUp();
  decode(m, 0);
  EXPECT_EQ(calls.size(), 36u);
  expect_near(output(-1), left);  // granule 1 decoded right: the right channel's bits were consumed

  SetUp();
  decode(m, 1);
  EXPECT_EQ(calls.size(), 36u);
  expect_near(output(-1), right);
}

TEST_F(layer3_frame, right_channel_alone_uses_its_own_block_type) {
  // Left: long blocks; right: short blocks with values in subbands 0 and 3.
  made_frame m;
  for (int gr = 0; gr < 2; gr++) {
    put_lines(m.g[0][gr], m.main, {{1, 2}});
    granule_fields& r = m.g[1][gr];
    r.window_switching = 1;
    r.block_type = 2;
    const long begin = m.main.bit_count();
    std::vector<std::pair<int, int>> pairs(30, {0, 0});
    pairs[0] = {3, 1};
    pairs[29] = {0, 6};
    put_pairs(r, m.main, begin, pairs);
  }
  decode(m, -1);
  const std::vector<float> right = output(1);
  SetUp();
  decode(m, 1);
  expect_near(output(-1), right);
}

TEST_F(layer3_frame, mixing_sums_two_halved_channels_over_the_wider_limit) {
  // Identical channels: the mix equals either channel.
  made_frame same;
  for (int gr = 0; gr < 2; gr++)
    for (int ch = 0; ch < 2; ch++) put_lines(same.g[ch][gr], same.main, {{7, 3}});
  decode(same, 0);
  const std::vector<float> left = output(-1);
  SetUp();
  decode(same, 3);
  expect_near(output(-1), left);

  // Left in subband 0 only, right in subband 10 only: both reach the mix.
  made_frame m;
  for (int gr = 0; gr < 2; gr++) {
    put_lines(m.g[0][gr], m.main, {{2, 4}});
    put_lines(m.g[1][gr], m.main, {{185, 4}});
  }
  SetUp();
  decode(m, 3);
  bool low = false, high = false;
  for (const slot_call& c : calls) {
    low |= c.bands[0] != 0.0f;
    high |= c.bands[10] != 0.0f;
  }
  EXPECT_TRUE(low);
  EXPECT_TRUE(high);
}

TEST_F(layer3_frame, joint_stereo_without_extension_is_plain_stereo) {
  made_frame m = two_channel_frame();
  decode(m);
  const std::vector<float> left = output(0), right = output(1);
  m.mode = 1;
  m.mode_extension = 0;
  SetUp();
  decode(m);
  expect_near(output(0), left);
  expect_near(output(1), right);
}

TEST_F(layer3_frame, mid_side_rebuilds_left_and_right) {
  // Mid and side equal: left = (M + S) / sqrt 2 = sqrt 2 M, right = 0.
  made_frame ms;
  ms.mode = 1;
  ms.mode_extension = 2;
  for (int gr = 0; gr < 2; gr++)
    for (int ch = 0; ch < 2; ch++) put_lines(ms.g[ch][gr], ms.main, {{4, 2}});
  decode(ms);
  const std::vector<float> left = output(0), right = output(1);
  made_frame plain;
  for (int gr = 0; gr < 2; gr++) {
    put_lines(plain.g[0][gr], plain.main, {{4, 2}});
    put_lines(plain.g[1][gr], plain.main, {});
  }
  SetUp();
  decode(plain);
  expect_near(left, output(0), static_cast<float>(std::sqrt(2.0)));
  EXPECT_TRUE(all_zero(right));
}

TEST_F(layer3_frame, mpeg1_intensity_stereo_splits_the_left_channel) {
  // Right channel: no values, every intensity position 3 (half to each side).
  made_frame is;
  is.mode = 1;
  is.mode_extension = 1;
  made_frame plain;
  for (int gr = 0; gr < 2; gr++) {
    put_lines(is.g[0][gr], is.main, {{10, 6}, {300, 2}});
    put_lines(plain.g[0][gr], plain.main, {{10, 6}, {300, 2}});
    granule_fields& r = is.g[1][gr];
    r.scalefac_compress = 10;  // slen 2 and 3
    const long begin = is.main.bit_count();
    for (int b = 0; b < 11; b++) is.main.put(3, 2);
    for (int b = 11; b < 21; b++) is.main.put(3, 3);
    put_pairs(r, is.main, begin, {});
    put_lines(plain.g[1][gr], plain.main, {});
  }
  decode(is);
  const std::vector<float> left = output(0), right = output(1);
  SetUp();
  decode(plain);
  const std::vector<float> mono = output(0);
  ASSERT_FALSE(all_zero(mono));
  expect_near(left, mono, 0.5f);
  expect_near(right, mono, 0.5f);
}

TEST_F(layer3_frame, lsf_intensity_stereo_with_position_0_copies_the_left_channel) {
  made_frame is;
  is.lsf = true;
  is.freq_index = 4;
  is.mode = 1;
  is.mode_extension = 1;
  put_lines(is.g[0][0], is.main, {{20, 5}});
  // Intensity scalefac_compress 2 * 244: partitions of 0 bits, all positions 0.
  is.g[1][0].scalefac_compress = 2 * 244;
  put_pairs(is.g[1][0], is.main, is.main.bit_count(), {});
  decode(is);
  const std::vector<float> left = output(0), right = output(1);
  ASSERT_FALSE(all_zero(left));
  expect_near(right, left);
}

TEST_F(layer3_frame, scfsi_reuses_the_scale_factors_of_granule_0) {
  // Mono; granule 0 sends scale factor 2 for every band; granule 1 either
  // shares them (scfsi 1111) or sends them again. Both must decode alike.
  auto make = [](bool share) {
    made_frame m = made_frame::mono();
    m.scfsi[0] = share ? 15 : 0;
    for (int gr = 0; gr < 2; gr++) {
      granule_fields& g = m.g[0][gr];
      g.scalefac_compress = 15;  // slen 4, 3
      const long begin = m.main.bit_count();
      if (gr == 0 || !share) {
        for (int b = 0; b < 11; b++) m.main.put(2, 4);
        for (int b = 11; b < 21; b++) m.main.put(2, 3);
      }
      put_pairs(g, m.main, begin, {{1, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {5, 5}});
    }
    return m;
  };
  decode(make(false));
  const std::vector<float> sent = output(-1);
  SetUp();
  decode(make(true));
  expect_near(output(-1), sent);
}

TEST_F(layer3_frame, granule_over_its_budget_ends_the_frame) {
  // First granule: part2_3_length smaller than the Huffman data it holds.
  made_frame m = made_frame::mono();
  put_lines(m.g[0][0], m.main, {{0, 9}, {20, 3}});
  m.g[0][0].part2_3_length -= 3;
  EXPECT_EQ(decode(m), 0);
  EXPECT_EQ(l3test::take_notices(), "sorvan: Can't rewind stream by 3 bits!\n");
  EXPECT_TRUE(calls.empty());
  for (float v : l3test::dec().l3.overlap[0]) ASSERT_EQ(v, 0.0f);  // no overlap of the failed granule

  // Second granule fails: the first one's 18 slots are out.
  SetUp();
  made_frame s = two_channel_frame();
  s.g[1][1].part2_3_length -= 1;
  EXPECT_EQ(decode(s), 36);
  EXPECT_NE(l3test::take_notices(), "");
  EXPECT_EQ(calls.size(), 36u);
}

TEST_F(layer3_frame, main_data_from_the_reservoir) {
  // Frame 2 puts 40 bytes of its main data at the end of frame 1's body.
  made_frame m = made_frame::mono();
  put_lines(m.g[0][0], m.main, {{0, 4}, {30, 2}});
  put_lines(m.g[0][1], m.main, {{9, 1}});
  decode(m);
  const std::vector<float> direct = output(-1);

  SetUp();
  const testkit::bytes data = m.main.padded(60);
  frame f = reservoir_ends_with(data, 40);

  made_frame second = m;
  second.main_data_begin = 40;
  second.main = bit_writer{};
  for (size_t i = 40; i < data.size(); i++) second.main.put(data[i], 8);
  l3test::load_body(second.body(200), second.side_bytes(), false);
  l3test::decode_frame(f);
  expect_near(output(-1), direct);
}

TEST_F(layer3_frame, frame_cut_short_plays_only_the_granules_that_arrived) {
  // The stream ends after granule 0's main data: granule 1 plays as a
  // granule without values would, not as a decode of the zero tail.
  const made_frame whole = two_channel_frame();
  made_frame first_only = whole;
  first_only.main = bit_writer{};
  put_lines(first_only.g[0][0], first_only.main, {{0, 3}, {5, 1}});
  put_lines(first_only.g[1][0], first_only.main, {{40, 2}, {41, 7}});
  put_lines(first_only.g[0][1], first_only.main, {});
  put_lines(first_only.g[1][1], first_only.main, {});
  decode(first_only);
  const std::vector<float> want0 = output(0), want1 = output(1);

  const long granule0_bits = whole.g[0][0].part2_3_length + whole.g[1][0].part2_3_length;
  for (long extra_bits : {0L, whole.g[0][1].part2_3_length - 1L}) {
    SetUp();
    l3test::load_body(whole.body(), whole.side_bytes(), true);
    l3test::dec().buf.body_bytes = whole.side_bytes() + static_cast<int>((granule0_bits + extra_bits + 7) / 8);
    frame f = record_of(whole);
    l3test::decode_frame(f);
    expect_near(output(0), want0);
    expect_near(output(1), want1);
  }

  // All bytes there: the whole frame.
  SetUp();
  decode(whole);
  const std::vector<float> full = output(0);
  SetUp();
  l3test::load_body(whole.body(), whole.side_bytes(), true);
  l3test::dec().buf.body_bytes = whole.side_bytes() + static_cast<int>((whole.main.bit_count() + 7) / 8);
  frame f = record_of(whole);
  l3test::decode_frame(f);
  expect_near(output(0), full);

  // Main data wholly in the reservoir: a frame cut after its side
  // information still decodes in full.
  made_frame m = made_frame::mono();
  put_lines(m.g[0][0], m.main, {{4, 2}});
  put_lines(m.g[0][1], m.main, {{9, 1}});
  ASSERT_LE(m.main.bit_count(), 40 * 8);
  SetUp();
  decode(m);
  const std::vector<float> direct = output(-1);
  SetUp();
  frame g = reservoir_ends_with(m.main.padded(40), 40);
  made_frame reservoir = m;
  reservoir.main_data_begin = 40;
  reservoir.main = bit_writer{};
  l3test::load_body(reservoir.body(200), reservoir.side_bytes(), false);
  l3test::dec().buf.body_bytes = reservoir.side_bytes();
  l3test::decode_frame(g);
  expect_near(output(-1), direct);
}

TEST_F(layer3_frame, main_data_from_nowhere_plays_as_silence_and_keeps_timing) {
  made_frame loud = made_frame::mono();
  put_lines(loud.g[0][0], loud.main, {{3, 15}, {50, 15}});
  put_lines(loud.g[0][1], loud.main, {{3, 15}, {50, 15}});
  decode(loud);
  float overlap[GRANULE_SIZE];
  std::memcpy(overlap, l3test::dec().l3.overlap[0], sizeof overlap);

  // A new stream whose first frame reaches 100 bytes back.
  SetUp();
  std::memcpy(l3test::dec().l3.overlap[0], overlap, sizeof overlap);
  made_frame cut = loud;
  cut.main_data_begin = 100;
  EXPECT_EQ(decode(cut, -1, true), 36);
  ASSERT_EQ(calls.size(), 36u);
  // Granule 0 plays the old overlap out, granule 1 is silent.
  for (int i = 0; i < 18; i++)
    for (int sb = 0; sb < SBLIMIT; sb++) ASSERT_EQ(calls[static_cast<size_t>(i)].bands[sb], overlap[18 * sb + i]);
  for (size_t i = 18; i < 36; i++)
    for (float v : calls[i].bands) ASSERT_EQ(v, 0.0f);
  for (float v : l3test::dec().l3.overlap[0]) ASSERT_EQ(v, 0.0f);
}

TEST_F(layer3_frame, decoding_allocates_nothing) {
  // Joint stereo with mid/side and intensity, short and long blocks.
  made_frame m = two_channel_frame();
  m.mode = 1;
  m.mode_extension = 3;
  m.g[0][1].window_switching = 1;
  m.g[0][1].block_type = 2;
  calls.reserve(1000);
  l3test::load_body(m.body(), m.side_bytes(), true);
  frame f{};
  f.channels = 2;
  f.mode = 1;
  f.mode_extension = 3;
  f.channel_select = -1;
  f.synth = [](synth_state&, float*, float*, unsigned char*, int*) { return 0; };
  f.synth_mono = [](synth_state&, float*, unsigned char*, int*) { return 0; };
  const long before = allocations.load();
  l3test::decode_frame(f);
  const long during = allocations.load() - before;
  l3test::take_notices();
  EXPECT_EQ(during, 0);
}

}  // namespace
