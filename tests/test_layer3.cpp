// Layer III stages one by one: tables, side information, scale factors,
// Huffman decoding with requantisation, intensity stereo, alias reduction
// and the hybrid synthesis.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "layer3_bits.h"

using l3test::bit_source;
using l3test::granule_fields;
using testkit::bit_writer;

namespace {

// Checks the Layer III decoding stages one at a time against results worked out independently:
// closed formulas in double precision, a plain decoding of the standard's rules, or bit streams
// built by hand. The bit-level tests write fields with a bit_writer and construct a bit_source on
// the data before calling the decoder, because the calls take no source and read through the
// shared decoder of l3test::dec(). That decoder also holds the subband limits, the overlap buffers
// and the fault text, so tests that alter it put it back or clear it. The fixtures for
// requantisation, stereo and hybrid synthesis derive from this one and add sample buffers and
// helpers.
class layer3 : public ::testing::Test {
 protected:
  // Runs once before the first test of a suite. The derived fixtures inherit it, so their suites
  // also start with the full limit even when a suite before them had set a smaller one. Tests
  // written with plain TEST do not get it.
  static void SetUpTestSuite() { l3test::set_limits(SBLIMIT); }
};

// ---------------------------------------------------------------------------
// Tables

TEST(layer3_tables, limits_follow_the_synthesis_subband_limit) {
  // A limit of 0 clips every entry to 0, which is why the first-entry checks below are skipped for
  // it; with 8 or 32 the entry for band 0 is 1. The maximum starts at -1, so it can only equal the
  // limit if entries were really looked at.
  for (int limit : {0, 8, 32}) {
    l3test::set_limits(limit);
    int largest = -1;
    for (int f = 0; f < FREQ_COUNT; f++) {
      for (int v : l3test::dec().l3.longLimit[f]) largest = std::max(largest, v);
      for (int v : l3test::dec().l3.shortLimit[f]) largest = std::max(largest, v);
      if (limit) {
        EXPECT_EQ(l3test::dec().l3.shortLimit[f][0], 1) << f;
        EXPECT_EQ(l3test::dec().l3.longLimit[f][0], 1) << f;
      }
    }
    EXPECT_EQ(largest, limit);
  }
  l3test::set_limits(SBLIMIT);
  // One past band 3 of 44.1 kHz ends at line 12 of each window: subband 2 holds
  // interleaved position 36 upwards.
  EXPECT_EQ(l3test::dec().l3.shortLimit[0][3], 2);
  EXPECT_EQ(l3test::dec().l3.longLimit[0][22], 32);
}

TEST_F(layer3, power_tables_have_their_telling_values) {
  EXPECT_EQ(ispow[0], 0.0f);
  EXPECT_EQ(ispow[1], 1.0f);
  EXPECT_FLOAT_EQ(ispow[8], 16.0f);
  // The written-out table holds what the formula gives, entry for entry.
  int differ = 0;
  for (int i = 0; i <= ISPOW_MAX; i++)
    if (ispow[i] != static_cast<float>(std::pow(static_cast<double>(i), 4.0 / 3.0)) && differ++ < 5)
      ADD_FAILURE() << "ispow[" << i << "] = " << ispow[i];
  EXPECT_EQ(differ, 0);
  EXPECT_EQ(ispow[ISPOW_MAX + 1], 0.0f);
  EXPECT_EQ(gainpow2[256 - 210], 1.0f);
  for (int i : {0, 1, 45, 100, 377}) {
    EXPECT_FLOAT_EQ(gainpow2[i], static_cast<float>(std::pow(2.0, -(i - 256 + 210) / 4.0))) << i;
  }
  // Gain 0, mixing and mid/side, sub-block gain 7, scale factor 31 (an lsf
  // intensity channel) shifted by 2: the largest index still holds a gain.
  const int worst = 256 + 4 + 2 + 8 * 7 + (31 << 2);
  ASSERT_LT(worst, GAINPOW2_SIZE);
  EXPECT_GT(gainpow2[worst], 0.0f);
  EXPECT_TRUE(std::isfinite(gainpow2[worst]));
}

// The windows of ISO/IEC 11172-3 2.4.3.4 per block type.
double iso_window(int bt, int n) {
  // The half-sample offset makes each sine window symmetric: sine36(0) equals sine36(35), and
  // sine12(0) equals sine12(11).
  auto sine36 = [](int i) { return std::sin(M_PI / 36 * (i + 0.5)); };
  auto sine12 = [](int i) { return std::sin(M_PI / 12 * (i + 0.5)); };
  switch (bt) {
    case 0: return sine36(n);
    // Start window: the long rise over samples 0 to 17, a flat 1 over 18 to 23, then the falling
    // half of the short sine, since n - 18 runs from 6 to 11, and zeros from 30 on. Type 3 is its
    // mirror image. The default case is the short window, which has only 12 samples.
    case 1: return n < 18 ? sine36(n) : n < 24 ? 1.0 : n < 30 ? sine12(n - 18) : 0.0;
    case 3: return n < 6 ? 0.0 : n < 12 ? sine12(n - 6) : n < 18 ? 1.0 : sine36(n);
    default: return n < 12 ? sine12(n) : 0.0;
  }
}

TEST_F(layer3, windows_are_the_standard_windows_scaled_for_the_fast_imdct) {
  for (int bt : {0, 1, 3})
    for (int n = 0; n < 36; n++) {
      // The fast transform leaves a division by 2 cos(...) to the window table. The cosine would
      // be zero at n = 8.5, so no integer n divides by zero, but at n = 8 the divisor is only
      // about 0.087 and the entry grows to about 7.7. That is why the tolerance below scales with
      // the expected value.
      const double expect = iso_window(bt, n) / (2 * std::cos(M_PI * (2 * n + 19) / 72));
      EXPECT_NEAR(win[bt][n], expect, 1e-5 * std::max(1.0, std::fabs(expect))) << bt << " " << n;
      // The second table carries the sign change of odd time samples in odd subbands, so the
      // transform needs no separate pass for it. Only the sign differs, hence the exact
      // comparison.
      EXPECT_EQ(win1[bt][n], (n & 1) ? -win[bt][n] : win[bt][n]);
    }
  // The same scaling for the 12-point transform; here the cosine would vanish at n = 2.5, again
  // between two samples. Entries past the twelfth are not used by a short window and are expected
  // to be zero below.
  for (int n = 0; n < 12; n++)
    EXPECT_NEAR(win[2][n], iso_window(2, n) / (2 * std::cos(M_PI * (2 * n + 7) / 24)), 1e-5);
  EXPECT_EQ(win1[0][1], -win[0][1]);
  EXPECT_EQ(win[2][12], 0.0f);
  EXPECT_EQ(win1[2][13], 0.0f);
  for (int i = 0; i < 8; i++) {
    // Each coefficient pair is a cosine and sine of one angle, so the alias butterfly is a
    // rotation and keeps the energy of the two lines it mixes.
    EXPECT_NEAR(aa_cs[i] * aa_cs[i] + aa_ca[i] * aa_ca[i], 1.0, 1e-6);
    EXPECT_LT(aa_ca[i], 0.0f);
  }
}

TEST_F(layer3, band_maps_cover_each_granule) {
  for (int f = 0; f < FREQ_COUNT; f++) {
    int pairs[3] = {};
    for (int k = 0; k < 3; k++) {
      // Entries of maps 0 (mixed) and 1 (short) are four ints: number of pairs, first line, window
      // (3 for a long band) and band. Entries of map 2 (long) are only two ints, so a stride of 4
      // would skip every second band there.
      const int step = k == 2 ? 2 : 4;
      for (const int* e = map[f][k]; e < mapend[f][k]; e += step) pairs[k] += e[0];
    }
    // Mixed: 8 long bands at the MPEG-1 rates, 6 at the lsf rates, 3 at
    // 8 kHz (with two partial short bands), then short bands 3 to 12.
    const int long_bands = f < 3 ? 8 : f < 8 ? 6 : 3;
    // Bands 3 to 12 in three windows make the 30. At 8 kHz bands 1 and 2 add another 6 entries,
    // giving 3 + 6 + 30 = 39; at 44.1 kHz the total is 8 + 30 = 38. The pure short map has 13
    // bands times 3 windows, the long map 22 bands.
    EXPECT_EQ((mapend[f][0] - map[f][0]) / 4, long_bands + (f == 8 ? 6 : 0) + 30) << f;
    EXPECT_EQ((mapend[f][1] - map[f][1]) / 4, 39);
    EXPECT_EQ((mapend[f][2] - map[f][2]) / 2, 22);
    for (int k = 0; k < 3; k++) EXPECT_EQ(pairs[k], 288) << f << " map " << k;
    // The mixed map's long part is exactly lines 0..35, in order; the short
    // part tiles lines 36..575, every line once.
    std::vector<int> hits(GRANULE_SIZE, 0);
    int line = 0;
    for (const int* e = map[f][0]; e < mapend[f][0]; e += 4) {
      if (e[2] == 3) {
        EXPECT_EQ(e[1], line) << f;
        line += 2 * e[0];
        EXPECT_LE(line, 36) << f;
      }
      for (int v = 0; v < 2 * e[0]; v++) hits[static_cast<size_t>(e[1] + (e[2] == 3 ? v : 3 * v))]++;
    }
    EXPECT_EQ(line, 36) << f;
    EXPECT_EQ(hits, std::vector<int>(GRANULE_SIZE, 1)) << f;
    EXPECT_EQ(mixedSplit[f].long_bands, long_bands) << f;
    EXPECT_EQ(mixedSplit[f].first_short_band, f == 8 ? 1 : 3) << f;
  }
  // Mixed map, 44.1 kHz: entry 8 is short band 3, window 0.
  const int* e = map[0][0] + 4 * 8;
  EXPECT_EQ(e[1], 36);
  EXPECT_EQ(e[2], 0);
  EXPECT_EQ(e[3], 3);
  // 22.05 kHz: entry 6 is short band 3, window 0, at line 36.
  EXPECT_EQ(map[3][0][4 * 6 + 1], 36);
  EXPECT_EQ(map[3][0][4 * 6 + 3], 3);
  // 8 kHz: entries 3 to 5 are the upper 4 lines of short band 1 (2 pairs),
  // windows 0 to 2, from line 36.
  for (int w = 0; w < 3; w++) {
    const int* p = map[8][0] + 4 * (3 + w);
    EXPECT_EQ(p[0], 2);
    EXPECT_EQ(p[1], 36 + w);
    EXPECT_EQ(p[2], w);
    EXPECT_EQ(p[3], 1);
  }
  // Short map, 44.1 kHz, band 12 window 2: starts at 3 * 136 + 2, 28 pairs.
  const int* last = mapend[0][1] - 4;
  // 28 pairs are 56 lines at a stride of 3 starting from 410, so the last one is 410 + 3 * 55 =
  // 575, exactly the end of the granule.
  EXPECT_EQ(last[0], 28);
  EXPECT_EQ(last[1], 3 * 136 + 2);
  EXPECT_EQ(last[2], 2);
  EXPECT_EQ(last[3], 12);
}

TEST_F(layer3, intensity_ratios) {
  EXPECT_EQ(tan1_1[0], 0.0f);
  EXPECT_EQ(tan2_1[0], 1.0f);
  // MPEG-1 positions stand for an angle of pos * pi / 12. Position 3 is 45 degrees with tangent 1,
  // so both sides get 1 / (1 + 1) = 0.5.
  EXPECT_FLOAT_EQ(tan1_1[3], 0.5f);
  EXPECT_FLOAT_EQ(tan2_1[3], 0.5f);
  EXPECT_FLOAT_EQ(tan1_1[6], 1.0f);
  // Position 6 is 90 degrees. Pi / 2 has no exact floating-point form, so its tangent is huge but
  // finite and the right share is a tiny remainder and not an exact 0; the check allows for that.
  EXPECT_LT(std::fabs(tan2_1[6]), 1e-15f);
  EXPECT_FLOAT_EQ(tan2_2[0], static_cast<float>(std::sqrt(2.0)));
  // Positions past 6 have no meaning as a direction but fit in the field, so the tables have
  // entries for them too. At position 9 the tangent is -1 up to rounding and 1 + tan almost
  // vanishes; the ratio must come out huge but finite.
  for (int i = 0; i < IS_POS_COUNT_1; i++) {
    EXPECT_TRUE(std::isfinite(tan1_1[i]) && std::isfinite(tan2_2[i])) << i;
  }
  for (int j = 0; j < 2; j++) {
    EXPECT_EQ(pow1_1[j][0], 1.0f);
    EXPECT_EQ(pow2_1[j][0], 1.0f);
    // Odd positions lower the left channel, even ones the right.
    EXPECT_FLOAT_EQ(pow1_1[j][1], static_cast<float>(std::pow(2.0, -(j + 1) / 4.0)));
    EXPECT_EQ(pow2_1[j][1], 1.0f);
    EXPECT_FLOAT_EQ(pow2_1[j][4], static_cast<float>(std::pow(2.0, -2 * (j + 1) / 4.0)));
    EXPECT_FLOAT_EQ(pow1_2[j][0], static_cast<float>(std::sqrt(2.0)));
    // The last position takes the most steps off a channel; the factor has to stay above zero and
    // not underflow.
    EXPECT_GT(pow2_1[j][IS_POS_COUNT_2 - 1], 0.0f);
  }
}

// The lsf scalefac_compress decoding of ISO/IEC 13818-3 2.4.3.2, straight.
struct lsf_lengths {
  // Field widths in bits for the four groups of scale factors, in transmission order. The table
  // number below selects how many factors each group holds, from 0 to 2 without and 3 to 5 with
  // intensity stereo.
  int slen[4];
  int table;
  int preflag;
};
lsf_lengths iso_lengths(int sfc, bool intensity) {
  lsf_lengths r{};
  if (!intensity) {
    if (sfc < 400) {
      // The mixed-radix split packs four widths into one number. For 399: 399 >> 4 = 24 gives 4
      // and 4, the remainder 15 gives 3 and 3, so the widths are 4, 4, 3, 3.
      r = {{(sfc >> 4) / 5, (sfc >> 4) % 5, (sfc % 16) >> 2, sfc % 4}, 0, 0};
    } else if (sfc < 500) {
      sfc -= 400;
      r = {{(sfc >> 2) / 5, (sfc >> 2) % 5, sfc % 4, 0}, 1, 0};
    } else {
      sfc -= 500;
      // Only this range switches the pre-emphasis on. For 511 the rest is 11, which gives widths 3
      // and 2 and two empty groups.
      r = {{sfc / 3, sfc % 3, 0, 0}, 2, 1};
    }
  } else {
    // With intensity stereo the lowest bit is not part of the widths, so 510 and 511 decode alike.
    // For 359 the halved value is 179, which gives widths 4, 5 and 5 in table 3.
    sfc >>= 1;
    if (sfc < 180) {
      r = {{sfc / 36, (sfc % 36) / 6, (sfc % 36) % 6, 0}, 3, 0};
    } else if (sfc < 244) {
      sfc -= 180;
      r = {{(sfc % 64) >> 4, (sfc % 16) >> 2, sfc % 4, 0}, 4, 0};
    } else {
      sfc -= 244;
      r = {{sfc / 3, sfc % 3, 0, 0}, 5, 0};
    }
  }
  return r;
}

TEST_F(layer3, lsf_scale_factor_lengths_match_the_standard) {
  for (int sfc = 0; sfc < 512; sfc++) {
    for (bool intensity : {false, true}) {
      // The packed word holds four 3-bit widths from bit 0 up, the group table in bits 12 to 14
      // and the pre-emphasis flag in bit 15. Three bits suffice because no width exceeds 5. The
      // intensity table is indexed by the halved value, so two neighbouring codes share an entry.
      const unsigned word = intensity ? i_slen2[sfc >> 1] : n_slen2[sfc];
      const lsf_lengths e = iso_lengths(sfc, intensity);
      for (int i = 0; i < 4; i++) EXPECT_EQ(static_cast<int>((word >> (3 * i)) & 7), e.slen[i]) << sfc;
      EXPECT_EQ(static_cast<int>((word >> 12) & 7), e.table) << sfc;
      EXPECT_EQ(static_cast<int>((word >> 15) & 1), e.preflag) << sfc;
    }
  }
}

// ---------------------------------------------------------------------------
// Huffman trees

int tree_leaves(const short* t, int pos, int depth, int& max_depth, std::vector<int>& leaves) {
  // A tree is a flat array in which a value of 0 or more is a leaf. A negative entry -k is an
  // inner node: its 0-branch follows at once and takes k entries, and its 1-branch starts right
  // after those. The walk returns the position after the subtree, which lets the caller check k
  // against the space the 0-branch really takes.
  if (t[pos] >= 0) {
    leaves.push_back(t[pos]);
    max_depth = std::max(max_depth, depth);
    return pos + 1;
  }
  const int k = -t[pos];
  const int end0 = tree_leaves(t, pos + 1, depth + 1, max_depth, leaves);
  EXPECT_EQ(end0, pos + 1 + k) << "0-subtree takes exactly k entries";
  return tree_leaves(t, end0, depth + 1, max_depth, leaves);
}

TEST(layer3_huffman, trees_hold_every_value_once) {
  struct tree_case {
    int table;
    int dim;
  };
  // The second number is how many values each half of a pair can take, so a tree must have its
  // square as leaves. Tables 0, 4 and 14 are left out because they hold only a single leaf and are
  // checked separately below.
  const tree_case cases[] = {{1, 2},  {2, 3},  {3, 3},  {5, 4},   {6, 4},  {7, 6},
                             {8, 6},  {9, 6},  {10, 8}, {11, 8},  {12, 8}, {13, 16},
                             {15, 16}, {16, 16}, {24, 16}};
  int longest = 0;
  for (const tree_case& c : cases) {
    std::vector<int> leaves;
    int depth = 0;
    tree_leaves(ht[c.table].tree, 0, 0, depth, leaves);
    ASSERT_EQ(static_cast<int>(leaves.size()), c.dim * c.dim) << c.table;
    std::sort(leaves.begin(), leaves.end());
    // Leaves are stored as 16 * x + y. After sorting, the list must match the nested x, y order
    // exactly, for 3 values 0, 1, 2, 16, 17, 18, 32, 33, 34, so a value that is missing or present
    // twice fails.
    for (int x = 0; x < c.dim; x++)
      for (int y = 0; y < c.dim; y++) EXPECT_EQ(leaves[x * c.dim + y], 16 * x + y) << c.table;
    longest = std::max(longest, depth);
  }
  EXPECT_EQ(longest, 19);
  for (int t = 0; t < 2; t++) {
    std::vector<int> leaves;
    int depth = 0;
    tree_leaves(htc[t].tree, 0, 0, depth, leaves);
    std::sort(leaves.begin(), leaves.end());
    ASSERT_EQ(leaves.size(), 16u);
    for (int i = 0; i < 16; i++) EXPECT_EQ(leaves[i], i);
    // Sixteen leaves with a greatest depth of 4 leave room for one shape only: each code of the
    // second quadruple table is 4 bits long. The first one has codes of different lengths, up to 6
    // bits.
    EXPECT_EQ(depth, t ? 4 : 6);
  }
  // Read with the rule above: bit 1 skips the 5 entries of the 0-branch and reaches leaf 0, pair
  // (0, 0). Bits 01 reach 16, pair (1, 0), bits 000 reach 17, pair (1, 1), and bits 001 reach 1,
  // pair (0, 1). The tree itself ends with the seventh entry.
  const short table1[8] = {-5, -3, -1, 17, 1, 16, 0, 0};
  EXPECT_EQ(std::memcmp(ht[1].tree, table1, sizeof table1), 0);
  // A leaf at the root is a code of length zero: decoding yields (0, 0) without taking a bit. The
  // requantisation tests rely on this for tables 0, 4 and 14.
  EXPECT_EQ(ht[0].tree[0], 0);
  EXPECT_EQ(ht[4].tree, ht[0].tree);
  EXPECT_EQ(ht[14].tree, ht[0].tree);
  // Extra bits are added to a decoded 15. The widest field of 13 bits reaches 15 + 8191 = 8206,
  // the value used above for the last power table entry.
  const unsigned linbits[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                1, 2, 3, 4, 6, 8, 10, 13, 4, 5, 6, 7, 8, 9, 11, 13};
  for (int t = 0; t < 32; t++) EXPECT_EQ(ht[t].linbits, linbits[t]) << t;
}

TEST(layer3_huffman, code_words_of_the_standard) {
  struct word {
    int table, x, y;
    uint32_t code;
    int len;
  };
  // A few entries of ISO/IEC 11172-3 Table B.7.
  const word words[] = {{1, 0, 0, 0b1, 1},          {1, 1, 1, 0b000, 3},
                        {2, 2, 2, 0b000000, 6},     {6, 0, 0, 0b111, 3},
                        {13, 0, 0, 0b1, 1},         {15, 15, 15, 0b0000000000000, 13},
                        {16, 15, 15, 0b00000011, 8},    {24, 15, 15, 0b0011, 4},
                        {24, 0, 0, 0b1111, 4},      {13, 15, 12, 1, 19}};
  for (const word& w : words) {
    uint32_t code = 0;
    int len = 0;
    // Searches the tree from its root for the leaf 16 * x + y and collects the branch bits on the
    // way. The length is compared too, since codes such as 0 and 000 have the same number value.
    ASSERT_TRUE(l3test::find_code(ht[w.table].tree, 0, 16 * w.x + w.y, 0, 0, code, len));
    EXPECT_EQ(len, w.len) << w.table << " " << w.x << "," << w.y;
    EXPECT_EQ(code, w.code) << w.table << " " << w.x << "," << w.y;
  }
}

// ---------------------------------------------------------------------------
// Side information

TEST_F(layer3, mpeg1_side_info_fields) {
  for (int channels : {1, 2}) {
    // Indexed by channel, then granule. The second channel's fields matter only when two channels
    // are written, so their checks below sit behind the channel count.
    granule_fields g[2][2];
    g[0][0].part2_3_length = 1234;
    g[0][0].big_values = 100;
    g[0][0].global_gain = 200;
    g[0][0].region0_count = 3;
    g[0][0].region1_count = 2;
    g[0][0].table_select[0] = 7;
    g[0][0].table_select[2] = 31;
    g[0][1].window_switching = 1;
    g[0][1].block_type = 2;
    g[0][1].mixed = 1;
    g[0][1].subblock_gain[0] = 1;
    g[0][1].subblock_gain[2] = 7;
    g[0][1].scalefac_scale = 1;
    g[1][1].count1table_select = 1;
    g[1][1].preflag = 1;
    const unsigned scfsi[2] = {0b1010, 0b0101};
    const bit_writer w = l3test::side_info_1(300, channels, scfsi, g);
    bit_source src(w.data());
    side_info si{};
    III_get_side_info_1(l3test::dec(), &si, channels, 0, 0, -1);
    // The fixed sizes of MPEG-1 side information are 17 bytes for one channel and 32 for two.
    // Reading any other number of bits would put the main data that follows out of step.
    EXPECT_EQ(src.consumed(), channels == 1 ? 17 * 8 : 32 * 8);
    EXPECT_EQ(si.main_data_begin, 300u);
    const granule_info& a = si.granules[0][0];
    // Granule 0 has nothing before it to share, so it gets -1 in place of a transmitted mask; only
    // granule 1 takes the four bits from the stream.
    EXPECT_EQ(a.scfsi, -1);
    EXPECT_EQ(si.granules[0][1].scfsi, 0b1010);
    EXPECT_EQ(a.part2_3_length, 1234u);
    EXPECT_EQ(a.big_values, 100u);
    EXPECT_EQ(a.gain_base, gainpow2 + 256 - 200);
    EXPECT_EQ(a.table_select[0], 7u);
    EXPECT_EQ(a.table_select[2], 31u);
    EXPECT_EQ(a.region1_begin, 16u / 2);  // long_start[r0 + 1] at 44.1 kHz
    EXPECT_EQ(a.region2_begin, 30u / 2);  // long_start[r0 + r1 + 2]
    const granule_info& b = si.granules[0][1];
    EXPECT_EQ(b.block_type, 2u);
    EXPECT_EQ(b.mixed_block_flag, 1u);
    EXPECT_EQ(b.table_select[2], 0u);
    EXPECT_EQ(b.region1_begin, 18u);
    EXPECT_EQ(b.region2_begin, 288u);
    // One step of sub-block gain is 8 table entries, a factor of 2^(-8/4) = 1/4. Gain 7 for window
    // 2 therefore moves the pointer by 56 entries.
    EXPECT_EQ(b.window_gain[0], b.gain_base + 8);
    EXPECT_EQ(b.window_gain[1], b.gain_base);
    EXPECT_EQ(b.window_gain[2], b.gain_base + 56);
    EXPECT_EQ(b.scalefac_scale, 1u);
    if (channels == 2) {
      EXPECT_EQ(si.granules[1][1].scfsi, 0b0101);
      EXPECT_EQ(si.granules[1][1].count1table_select, 1u);
      EXPECT_EQ(si.granules[1][1].preflag, 1u);
    }
  }
}

TEST_F(layer3, gain_base_carries_mixing_and_mid_side) {
  struct gain_case {
    int mid_side, select, offset;
  };
  // Mid/side moves the pointer by 2 entries, a factor of 1 / sqrt(2), so the later sum and
  // difference need no scaling. Selection 3 moves it by 4 entries, which halves the values for
  // mixing two channels into one. Both offsets add up, while selecting a single channel changes
  // nothing.
  for (const gain_case& c : {gain_case{0, -1, 0}, gain_case{2, -1, 2}, gain_case{0, 3, 4},
                             gain_case{2, 3, 6}, gain_case{0, 1, 0}}) {
    granule_fields g[2][2];
    g[0][0].global_gain = 0;  // the largest index
    const unsigned scfsi[2] = {};
    const bit_writer w = l3test::side_info_1(0, 2, scfsi, g);
    bit_source src(w.data());
    side_info si{};
    III_get_side_info_1(l3test::dec(), &si, 2, c.mid_side, 0, c.select);
    EXPECT_EQ(si.granules[0][0].gain_base, gainpow2 + 256 + c.offset);
  }
}

TEST_F(layer3, region_boundaries) {
  struct region_case {
    int freq_index;
    unsigned r0, r1;
    unsigned region1, region2;
  };
  // 44.1 kHz long_start: 0 4 8 12 16 20 24 30 36 44 ... 342 418 576.
  const region_case cases[] = {
      {0, 0, 0, 2, 4},
      {0, 3, 2, 8, 15},     // long_start[4] = 16, long_start[7] = 30
      {0, 15, 5, 81, 288},  // long_start[16] = 162, [22] = 576
      {0, 15, 7, 81, 288},  // index 24 lies past the 23 entries: line 576
      {8, 15, 7, 238, 288},
  };
  for (const region_case& c : cases) {
    granule_fields g[2][2];
    g[0][0].region0_count = c.r0;
    g[0][0].region1_count = c.r1;
    const unsigned scfsi[2] = {};
    const bit_writer w = l3test::side_info_1(0, 1, scfsi, g);
    bit_source src(w.data());
    side_info si{};
    III_get_side_info_1(l3test::dec(), &si, 1, 0, c.freq_index, 0);
    EXPECT_EQ(si.granules[0][0].region1_begin, c.region1) << c.r0 << " " << c.r1;
    EXPECT_EQ(si.granules[0][0].region2_begin, c.region2) << c.r0 << " " << c.r1;
  }
}

TEST_F(layer3, big_values_above_288_are_cut_with_a_message) {
  granule_fields g[2][2];
  g[0][0].big_values = 300;
  const unsigned scfsi[2] = {};
  const bit_writer w = l3test::side_info_1(0, 1, scfsi, g);
  bit_source src(w.data());
  side_info si{};
  // Empties the message buffer first, so that the comparison below sees only what this call
  // reports. 300 pairs would be 600 lines, more than the 576 a granule holds; the count is cut to
  // 288 and the call goes on.
  l3test::take_notices();
  III_get_side_info_1(l3test::dec(), &si, 1, 0, 0, 0);
  EXPECT_EQ(l3test::take_notices(), "big_values too large!\n");
  EXPECT_EQ(si.granules[0][0].big_values, 288u);
}

// The player ends with this text (exit status 1); the decoder refuses the
// frame with it.
TEST_F(layer3, window_switching_with_block_type_0_is_a_fault_of_the_frame) {
  granule_fields g[2][2];
  g[0][0].window_switching = 1;
  g[0][0].block_type = 0;
  const unsigned scfsi[2] = {};
  const bit_writer w = l3test::side_info_1(0, 1, scfsi, g);
  bit_source src(w.data());
  side_info si{};
  l3test::take_notices();
  III_get_side_info_1(l3test::dec(), &si, 1, 0, 0, 0);
  // The fault is kept in the decoder as a text pointer and not returned, so a caller has to look
  // here after the call. The message buffer is emptied once more at the end so that nothing
  // carries over to a later test.
  ASSERT_NE(l3test::dec().fault, nullptr);
  EXPECT_STREQ(l3test::dec().fault, "Blocktype == 0 and window-switching == 1 not allowed.");
  l3test::take_notices();
}

TEST_F(layer3, lsf_side_info_fields) {
  struct lsf_case {
    int channels, freq_index;
    unsigned block_type, region1;
  };
  const lsf_case cases[] = {{1, 8, 1, 54}, {2, 8, 3, 54}, {1, 3, 1, 27},
                            {2, 3, 3, 27}, {1, 8, 2, 18}, {2, 5, 2, 18}};
  for (const lsf_case& c : cases) {
    granule_fields g[2];
    for (granule_fields& x : g) {
      x.window_switching = 1;
      x.block_type = c.block_type;
      x.scalefac_compress = 511;
      x.scalefac_scale = 1;
      x.count1table_select = 1;
    }
    // One granule per frame, and fields of other widths than in MPEG-1: 255 fills the 8-bit main
    // data offset and 511 the 9-bit scale factor code, so a field read too narrow loses its top
    // bits.
    const bit_writer w = l3test::side_info_2(255, c.channels, g);
    bit_source src(w.data());
    side_info si{};
    III_get_side_info_2(l3test::dec(), &si, c.channels, 0, c.freq_index, 0);
    EXPECT_EQ(src.consumed(), c.channels == 1 ? 9 * 8 : 17 * 8);
    EXPECT_EQ(si.main_data_begin, 255u);
    for (int ch = 0; ch < c.channels; ch++) {
      const granule_info& gi = si.granules[ch][0];
      EXPECT_EQ(gi.scalefac_compress, 511u);
      EXPECT_EQ(gi.region1_begin, c.region1) << c.freq_index << " " << c.block_type;
      EXPECT_EQ(gi.region2_begin, 288u);
      EXPECT_EQ(gi.scalefac_scale, 1u);
      EXPECT_EQ(gi.count1table_select, 1u);
    }
  }
}

// ---------------------------------------------------------------------------
// Scale factors

TEST_F(layer3, mpeg1_scale_factors_per_block_kind) {
  struct sf_case {
    unsigned block_type, mixed;
    int expect_bits;
    int s0_count, s1_count, zeros;
  };
  // scalefac_compress 15: slen1 4, slen2 3.
  const sf_case cases[] = {{0, 0, 11 * 4 + 10 * 3, 11, 10, 1},
                           {2, 0, 18 * 7, 18, 18, 3},
                           {2, 1, 17 * 4 + 18 * 3, 17, 18, 3}};
  for (const sf_case& c : cases) {
    bit_writer w;
    for (int i = 0; i < c.s0_count; i++) w.put(static_cast<unsigned>(15 - i % 16), 4);
    for (int i = 0; i < c.s1_count; i++) w.put(static_cast<unsigned>(i % 8), 3);
    bit_source src(w.data());
    granule_info gi{};
    gi.scfsi = -1;
    gi.scalefac_compress = 15;
    gi.block_type = c.block_type;
    gi.mixed_block_flag = c.mixed;
    int sf[SCALEFAC_COUNT];
    // A slot the decoder leaves out keeps its -1 and fails the comparison, even where the right
    // value would be 0.
    std::fill(std::begin(sf), std::end(sf), -1);
    EXPECT_EQ(III_get_scale_factors_1(l3test::dec().bits, sf, &gi), c.expect_bits);
    EXPECT_EQ(src.consumed(), c.expect_bits);
    int k = 0;
    for (int i = 0; i < c.s0_count; i++, k++) EXPECT_EQ(sf[k], 15 - i % 16);
    for (int i = 0; i < c.s1_count; i++, k++) EXPECT_EQ(sf[k], i % 8);
    for (int i = 0; i < c.zeros; i++, k++) EXPECT_EQ(sf[k], 0);
  }
}

TEST_F(layer3, scfsi_keeps_the_scale_factors_of_granule_0) {
  // scfsi 0b1010: bands 0-5 and 11-15 are shared with granule 0 and not
  // transmitted; bands 6-10 (4 bits) and 16-20 (3 bits) are read.
  bit_writer w;
  for (int i = 0; i < 5; i++) w.put(9, 4);
  for (int i = 0; i < 5; i++) w.put(5, 3);
  bit_source src(w.data());
  granule_info gi{};
  // The mask is read from its highest bit down: bit 8 stands for bands 0 to 5, 4 for 6 to 10, 2
  // for 11 to 15 and 1 for 16 to 20. A set bit leaves the array untouched, so the caller must pass
  // the array still holding granule 0's values.
  gi.scfsi = 0b1010;
  gi.scalefac_compress = 15;
  int sf[SCALEFAC_COUNT];
  for (int i = 0; i < SCALEFAC_COUNT; i++) sf[i] = 100 + i;  // granule 0's values
  EXPECT_EQ(III_get_scale_factors_1(l3test::dec().bits, sf, &gi), 5 * 4 + 5 * 3);
  EXPECT_EQ(src.consumed(), 35);
  for (int i = 0; i < 6; i++) EXPECT_EQ(sf[i], 100 + i);
  for (int i = 6; i < 11; i++) EXPECT_EQ(sf[i], 9);
  for (int i = 11; i < 16; i++) EXPECT_EQ(sf[i], 100 + i);
  for (int i = 16; i < 21; i++) EXPECT_EQ(sf[i], 5);
  EXPECT_EQ(sf[21], 0);
}

TEST_F(layer3, lsf_scale_factors) {
  struct lsf_sf_case {
    unsigned sfc;
    int intensity;
    unsigned block_type, mixed;
    unsigned preflag;
    int entries;  // read or zero-filled before the trailing zeros
    int zeros;
  };
  const lsf_sf_case cases[] = {
      {0, 0, 0, 0, 0, 21, 1},      {399, 0, 0, 0, 0, 21, 1},   {500, 0, 0, 0, 1, 21, 1},
      {511, 0, 2, 0, 1, 36, 3},    {511, 0, 2, 1, 1, 33, 5},   {511, 1, 0, 0, 0, 21, 1},
      {359, 1, 2, 1, 0, 33, 5},    {200, 0, 2, 1, 0, 33, 5},
  };
  std::mt19937 rng(7);
  for (const lsf_sf_case& c : cases) {
    const unsigned word = c.intensity ? i_slen2[c.sfc >> 1] : n_slen2[c.sfc];
    // Selects the column of the group table: 0 for long, 1 for short and 2 for mixed blocks.
    const int n = c.block_type == 2 ? (c.mixed ? 2 : 1) : 0;
    const int table = static_cast<int>((word >> 12) & 7);
    const lsf_lengths e = iso_lengths(static_cast<int>(c.sfc), c.intensity != 0);
    // nr_of_sfb_block of ISO/IEC 13818-3 for the expected layout.
    static const int nr[6][3][4] = {{{6, 5, 5, 5}, {9, 9, 9, 9}, {6, 9, 9, 9}},
                                    {{6, 5, 7, 3}, {9, 9, 12, 6}, {6, 9, 12, 6}},
                                    {{11, 10, 0, 0}, {18, 18, 0, 0}, {15, 18, 0, 0}},
                                    {{7, 7, 7, 0}, {12, 12, 12, 0}, {6, 15, 12, 0}},
                                    {{6, 6, 6, 3}, {12, 9, 9, 6}, {6, 12, 9, 6}},
                                    {{8, 8, 5, 0}, {15, 12, 9, 0}, {6, 18, 9, 0}}};
    bit_writer w;
    std::vector<int> expect;
    // The intensity position that marks each band as not intensity-coded:
    // the field's largest value; none for a field of 0 bits.
    std::vector<int> expect_illegal;
    int bits = 0;
    for (int p = 0; p < 4; p++) {
      // Writes the stream and the expected result together, group by group. For code 399 in a long
      // block the groups of 6, 5, 5 and 5 factors with widths 4, 4, 3 and 3 take 24 + 20 + 15 + 15
      // = 74 bits.
      for (int i = 0; i < nr[table][n][p]; i++) {
        const int len = e.slen[p];
        const int v = len ? static_cast<int>(rng() % (1u << len)) : 0;
        if (len) w.put(static_cast<unsigned>(v), len);
        bits += len;
        expect.push_back(v);
        // A 3-bit field marks a band with 7. A 0-bit field cannot carry a mark, as its only value,
        // 0, is a legal position, so it gets a separate constant.
        expect_illegal.push_back(len ? (1 << len) - 1 : NO_ILLEGAL_POSITION);
      }
    }
    ASSERT_EQ(static_cast<int>(expect.size()), c.entries);
    for (int i = 0; i < c.zeros; i++) {
      expect.push_back(0);
      expect_illegal.push_back(NO_ILLEGAL_POSITION);
    }
    bit_source src(w.data());
    granule_info gi{};
    gi.scalefac_compress = c.sfc;
    gi.block_type = c.block_type;
    gi.mixed_block_flag = c.mixed;
    // The flag is not transmitted in these streams but follows from the scale factor code.
    // Starting from a value that is neither 0 nor 1 shows that the call sets it in both
    // directions.
    gi.preflag = 7;
    // One slot more than the decoder may fill; it stays at its start value unless the call writes
    // too far.
    int sf[SCALEFAC_COUNT + 1];
    std::fill(std::begin(sf), std::end(sf), -1);
    EXPECT_EQ(III_get_scale_factors_2(l3test::dec().bits, sf, &gi, c.intensity), bits) << c.sfc;
    EXPECT_EQ(src.consumed(), bits);
    EXPECT_EQ(gi.preflag, c.preflag) << c.sfc;
    for (size_t i = 0; i < expect.size(); i++) EXPECT_EQ(sf[i], expect[i]) << c.sfc << " " << i;
    EXPECT_EQ(sf[expect.size()], -1) << "nothing written past the map's entries";

    // The first pass has used up its bits, so the same data is opened again for the call that also
    // returns the marking values.
    bit_source again(w.data());
    int illegal[SCALEFAC_COUNT + 1];
    std::fill(std::begin(illegal), std::end(illegal), -7);
    III_get_scale_factors_2(l3test::dec().bits, sf, &gi, c.intensity, illegal);
    for (size_t i = 0; i < expect.size(); i++)
      EXPECT_EQ(illegal[i], expect_illegal[i]) << c.sfc << " " << i;
    EXPECT_EQ(illegal[expect.size()], -7) << "nothing written past the map's entries";
  }
}

// ---------------------------------------------------------------------------
// Huffman decoding and requantisation

// A long-block granule with gain 1, everything in region 0.
granule_info plain_granule(unsigned part2_3_length, unsigned big_values, unsigned table) {
  // Starts from all zeros, which means a long block, the first quadruple table, no pre-emphasis
  // and the small scale factor step. Region starts at 288 keep all pairs in region 0, and gain 210
  // is the unit gain, so a decoded 1 comes out as exactly 1.0 until a test changes something.
  granule_info gi{};
  gi.scfsi = -1;
  gi.part2_3_length = part2_3_length;
  gi.big_values = big_values;
  gi.table_select[0] = gi.table_select[1] = gi.table_select[2] = table;
  gi.region1_begin = 288;
  gi.region2_begin = 288;
  gi.gain_base = gainpow2 + 256 - 210;
  for (const float*& w : gi.window_gain) w = gi.gain_base;
  return gi;
}

struct requant : layer3 {
  float xr[2][GRANULE_SIZE];
  int sf[SCALEFAC_COUNT] = {};
  void fill(float v) {
    for (auto& ch : xr)
      for (float& x : ch) x = v;
  }
  // Decodes into channel 0 only. The last argument is the number of bits the scale factors have
  // already taken from part2_3_length; what remains is the budget for the Huffman data. The
  // consumed count is stored in the fixture because the source ends with this call.
  int run(const bit_writer& w, granule_info& gi, int freq_index = 0, int sf_bits = 0) {
    bit_source src(w.data());
    const int r = III_dequantize_sample(l3test::dec(), xr[0], sf, &gi, freq_index, sf_bits);
    consumed = src.consumed();
    return r;
  }
  long consumed = 0;
};

TEST_F(requant, empty_granule_is_all_zero_and_reads_nothing) {
  fill(5.0f);
  // 12 bits in all, 12 of them spent on scale factors, leave a budget of zero. The set bits in the
  // stream must stay unread, and the 5.0 in the buffer must be cleared over all lines. The subband
  // limit is still 1, the table entry for band 0.
  granule_info gi = plain_granule(12, 0, 1);
  bit_writer w;
  w.put(0xfff, 12);
  EXPECT_EQ(run(w, gi, 0, 12), 0);
  EXPECT_EQ(consumed, 0);
  for (float v : xr[0]) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(gi.long_band_end, 0u);
  EXPECT_EQ(gi.subband_limit, 1u);
}

TEST_F(requant, tables_0_and_4_read_no_bits) {
  for (unsigned table : {0u, 4u, 14u}) {
    fill(5.0f);
    granule_info gi = plain_granule(0, 40, table);
    bit_writer w;
    w.put(0xffff, 16);
    EXPECT_EQ(run(w, gi), 0);
    EXPECT_EQ(consumed, 0);
    for (float v : xr[0]) ASSERT_EQ(v, 0.0f);
  }
}

TEST_F(requant, linbits_extend_a_value_of_15) {
  // Table 25 (tree 24, linbits 5): pair (15, 3), extra bits 10010, sign of x
  // negative, y = 3 positive.
  bit_writer w;
  // The stream order is the pair code, the extra bits of x, the sign of x, then the sign of y.
  // 10010 is 18, so x becomes 15 + 18 = 33, while y = 3 is below 15 and has no extra bits. The
  // total is 7 + 5 + 1 + 1 = 14 bits.
  const int code = l3test::put_pair_code(w, 25, 15, 3);
  w.put(0b10010, 5);
  w.put(1, 1);
  w.put(0, 1);
  granule_info gi = plain_granule(static_cast<unsigned>(w.bit_count()), 1, 25);
  gi.gain_base = gainpow2 + 256 - 214;  // gain 2
  EXPECT_EQ(code, 7);
  EXPECT_EQ(run(w, gi), 0);
  EXPECT_EQ(consumed, w.bit_count());
  EXPECT_FLOAT_EQ(xr[0][0], -2 * ispow[33]);
  EXPECT_FLOAT_EQ(xr[0][1], 2 * ispow[3]);
  EXPECT_EQ(xr[0][2], 0.0f);
  EXPECT_EQ(gi.long_band_end, 1u);
  EXPECT_EQ(gi.subband_limit, 1u);
}

TEST_F(requant, regions_use_their_own_tables_and_scale_factors) {
  // Region 0: pairs 0-1 with table 5, region 1: pair 2 with table 13,
  // region 2: pair 3 with table 16 (linbits 1).
  bit_writer w;
  // A zero has no sign bit, so (3, 0) and (0, 2) are each followed by a single sign, while (9, 1)
  // has two.
  l3test::put_pair_code(w, 5, 3, 0);
  w.put(0, 1);
  l3test::put_pair_code(w, 5, 0, 2);
  w.put(1, 1);
  l3test::put_pair_code(w, 13, 9, 1);
  w.put(0, 1);
  w.put(1, 1);
  l3test::put_pair_code(w, 16, 15, 0);
  w.put(1, 1);  // linbit
  w.put(0, 1);
  granule_info gi = plain_granule(static_cast<unsigned>(w.bit_count()), 4, 5);
  gi.region1_begin = 2;
  gi.region2_begin = 3;
  gi.table_select[1] = 13;
  gi.table_select[2] = 16;
  gi.scalefac_scale = 1;
  sf[1] = 1;  // band 1 (lines 4-7): gain 2^(-2/4) with scalefac_scale
  gi.preflag = 1;
  EXPECT_EQ(run(w, gi), 0);
  EXPECT_EQ(consumed, w.bit_count());
  // With scalefac_scale set, a scale factor of 1 is shifted by 2 and moves 4 gain entries, a
  // factor of 2^(-4/4) = 0.5. Pre-emphasis is on as well but adds nothing in bands this low.
  const float g1 = gainpow2[256 - 210 + (1 << 2)];
  EXPECT_FLOAT_EQ(xr[0][0], ispow[3]);
  EXPECT_FLOAT_EQ(xr[0][3], -ispow[2]);
  EXPECT_FLOAT_EQ(xr[0][4], ispow[9] * g1);
  EXPECT_FLOAT_EQ(xr[0][5], -ispow[1] * g1);
  EXPECT_FLOAT_EQ(xr[0][6], ispow[16] * g1);
  EXPECT_EQ(gi.long_band_end, 2u);
}

TEST_F(requant, preemphasis_adds_to_the_scale_factor) {
  // 22 bands of 44.1 kHz; band 17 has pretab 3. Put value 1 at line 196 (band 17).
  bit_writer w;
  const int pairs = 196 / 2 + 1;
  for (int i = 0; i < pairs - 1; i++) l3test::put_pair_code(w, 1, 0, 0);
  l3test::put_pair_code(w, 1, 1, 0);
  w.put(0, 1);
  granule_info gi = plain_granule(static_cast<unsigned>(w.bit_count()), pairs, 1);
  gi.preflag = 1;
  sf[17] = 1;
  EXPECT_EQ(run(w, gi), 0);
  // Pre-emphasis adds to the scale factor before the shift: (1 + 3) << 1 moves 8 entries, a factor
  // of 1/4.
  EXPECT_FLOAT_EQ(xr[0][196], gainpow2[256 - 210 + ((1 + 3) << 1)]);
  EXPECT_EQ(gi.long_band_end, 18u);
  EXPECT_EQ(gi.subband_limit, static_cast<unsigned>(l3test::dec().l3.longLimit[0][18]));
}

TEST_F(requant, count1_ending_exactly_at_the_budget) {
  for (int table : {0, 1}) {
    fill(5.0f);
    bit_writer w;
    l3test::put_quad_code(w, table, 0b1010);
    w.put(1, 1);  // v negative
    w.put(0, 1);  // x positive
    granule_info gi = plain_granule(static_cast<unsigned>(w.bit_count()), 0, 1);
    gi.count1table_select = static_cast<unsigned>(table);
    EXPECT_EQ(run(w, gi), 0);
    EXPECT_EQ(consumed, w.bit_count());
    EXPECT_EQ(xr[0][0], -1.0f);
    EXPECT_EQ(xr[0][1], 0.0f);
    EXPECT_EQ(xr[0][2], 1.0f);
    for (int i = 3; i < GRANULE_SIZE; i++) ASSERT_EQ(xr[0][i], 0.0f);
  }
}

TEST_F(requant, quadruple_cut_where_the_budget_ends) {
  // Long and short blocks: v is written, w has no bit left for its sign.
  for (unsigned bt : {0u, 2u}) {
    fill(5.0f);
    bit_writer w;
    const int code = l3test::put_quad_code(w, 1, 0b1100);
    w.put(0, 1);
    w.put(1, 1);  // would be w's sign: beyond the budget
    w.put(0xff, 8);
    // The budget covers the 4-bit code and one sign. The first value is complete and stays; the
    // second has no sign within the budget, so it becomes 0 and the next bit is left for whatever
    // follows.
    granule_info gi = plain_granule(static_cast<unsigned>(code + 1), 0, 1);
    gi.count1table_select = 1;
    gi.block_type = bt;
    EXPECT_EQ(run(w, gi), 0);
    EXPECT_EQ(consumed, code + 1);
    EXPECT_EQ(xr[0][0], 1.0f);
    for (int i = 1; i < GRANULE_SIZE; i++) ASSERT_EQ(xr[0][i], 0.0f) << bt << " " << i;
  }
}

TEST_F(requant, count1_tree_cut_by_the_budget_reads_nothing_more) {
  bit_writer w;
  w.put(0b000, 3);  // table A: a 6-bit code cut after 3 bits
  // The budget ends inside the code, so no leaf is reached. The three bits count as read and the
  // unfinished quadruple leaves no value behind.
  granule_info gi = plain_granule(3, 0, 1);
  fill(5.0f);
  EXPECT_EQ(run(w, gi), 0);
  EXPECT_EQ(consumed, 3);
  for (float v : xr[0]) ASSERT_EQ(v, 0.0f);
}

TEST_F(requant, surplus_bits_are_skipped) {
  bit_writer w;
  w.put(0x12345, 20);
  w.put(0xabcde, 20);
  // The budget is 45 - 5 = 40 bits and table 0 takes none of them. They still have to be passed
  // over, or the next granule would start reading at the wrong place.
  granule_info gi = plain_granule(40 + 5, 288, 0);  // no count1 region: all skipped
  EXPECT_EQ(run(w, gi, 0, 5), 0);
  EXPECT_EQ(consumed, 40);
}

TEST_F(requant, overrun_is_reported_with_its_excess) {
  bit_writer w;
  l3test::put_pair_code(w, 1, 1, 1);  // 3 bits and two signs
  w.put(0, 2);
  // The scale factors alone exceed the length, so the budget starts at 0 - 2 = -2. The pair takes
  // 3 + 2 = 5 more bits and leaves -7, the number in the message. The return value 1 reports the
  // failure, though the decoded pair has already been stored.
  granule_info gi = plain_granule(0, 1, 1);
  l3test::take_notices();
  EXPECT_EQ(run(w, gi, 0, 2), 1);
  EXPECT_EQ(l3test::take_notices(), "sorvan: Can't rewind stream by 7 bits!\n");
  EXPECT_EQ(xr[0][0], 1.0f);
  EXPECT_EQ(xr[0][1], 1.0f);
  EXPECT_EQ(xr[0][2], 0.0f);

  granule_info g2 = plain_granule(0, 1, 1);
  bit_source src(w.data());
  l3test::take_notices();
  EXPECT_EQ(III_dequantize_sample_ms(l3test::dec(), xr, sf, &g2, 0, 2), 1);
  EXPECT_EQ(l3test::take_notices(), "sorvan_ms: Can't rewind stream by 7 bits!\n");
}

TEST_F(requant, mid_side_turns_mid_and_side_into_left_and_right) {
  for (int i = 0; i < GRANULE_SIZE; i++) {
    xr[0][i] = static_cast<float>(i);
    xr[1][i] = -99.0f;
  }
  bit_writer w;
  l3test::put_pair_code(w, 1, 1, 1);
  w.put(0, 1);
  w.put(1, 1);
  granule_info gi = plain_granule(static_cast<unsigned>(w.bit_count()), 1, 1);
  gi.big_values = 1;
  bit_source src(w.data());
  // big_values 1, then count1 from zero bits: table A code 1 would be (0000)
  // but the budget is spent.
  EXPECT_EQ(III_dequantize_sample_ms(l3test::dec(), xr, sf, &gi, 0, 0), 0);
  EXPECT_EQ(xr[0][0], 0.0f + 1.0f);
  EXPECT_EQ(xr[1][0], 0.0f - 1.0f);
  EXPECT_EQ(xr[0][1], 1.0f - 1.0f);
  EXPECT_EQ(xr[1][1], 1.0f + 1.0f);
  for (int i = 2; i < GRANULE_SIZE; i++) {
    ASSERT_EQ(xr[0][i], static_cast<float>(i));
    ASSERT_EQ(xr[1][i], static_cast<float>(i));
  }
}

TEST_F(requant, short_blocks_interleave_windows_with_their_gains) {
  // Pure short block, 44.1 kHz: pair 0 = window 0 lines 0,1 at positions 0, 3;
  // pair 2 = window 1 lines 0,1 at positions 1, 4.
  fill(5.0f);
  bit_writer w;
  l3test::put_pair_code(w, 1, 1, 0);
  w.put(0, 1);
  l3test::put_pair_code(w, 1, 0, 0);
  l3test::put_pair_code(w, 1, 0, 1);
  w.put(1, 1);
  granule_info gi = plain_granule(static_cast<unsigned>(w.bit_count()), 3, 1);
  gi.block_type = 2;
  gi.region1_begin = 18;
  gi.window_gain[1] = gi.gain_base + 8;  // sub-block gain 1: factor 1/4
  // Short block scale factors are ordered by band, then window, so index 1 is window 1 of band 0.
  // Its value adds 2 entries to the 8 of the sub-block gain, a factor of 2^(-10/4), about 0.18.
  sf[1] = 1;                             // band 0 window 1
  EXPECT_EQ(run(w, gi), 0);
  EXPECT_EQ(xr[0][0], 1.0f);
  EXPECT_EQ(xr[0][3], 0.0f);
  EXPECT_EQ(xr[0][1], 0.0f);
  EXPECT_FLOAT_EQ(xr[0][4], -gainpow2[256 - 210 + 8 + 2]);
  for (int i : {2, 5, 6, 100, 575}) EXPECT_EQ(xr[0][i], 0.0f) << i;
  // Each window keeps its own end: windows 0 and 1 have values in band 0, window 2 has none. The
  // subband limit follows the highest of the three.
  EXPECT_EQ(gi.short_band_end[0], 1u);
  EXPECT_EQ(gi.short_band_end[1], 1u);
  EXPECT_EQ(gi.short_band_end[2], 0u);
  EXPECT_EQ(gi.subband_limit, static_cast<unsigned>(l3test::dec().l3.shortLimit[0][1]));
}

TEST_F(requant, mixed_blocks_start_with_short_bands_ended_at_3) {
  granule_info gi = plain_granule(0, 0, 1);
  gi.block_type = 2;
  gi.mixed_block_flag = 1;
  fill(5.0f);
  EXPECT_EQ(run(bit_writer{}, gi), 0);
  // The short part of this mixed block begins at band 3, so an empty window reports 3 and not 0.
  // The subband limit is looked up from that value.
  for (unsigned e : gi.short_band_end) EXPECT_EQ(e, 3u);
  EXPECT_EQ(gi.long_band_end, 0u);
  EXPECT_EQ(gi.subband_limit, static_cast<unsigned>(l3test::dec().l3.shortLimit[0][3]));
  for (float v : xr[0]) ASSERT_EQ(v, 0.0f);
}

TEST_F(requant, lsf_mixed_map_fills_each_line_once_with_its_scale_factor) {
  // 288 pairs of (1, 1) through the lsf mixed map: every line gets a value
  // and nothing past the granule is written. The long part is the first 36
  // lines (6 long bands at 22.05 kHz, 3 at 8 kHz), the short part follows
  // from band 3 (at 8 kHz from the upper part of band 1), and each takes the
  // scale factor of its map entry.
  for (int& v : sf) v = 0;
  // Neighbouring entries get different factors, so a line scaled with the entry before or after
  // its own fails.
  for (int k = 0; k < SCALEFAC_COUNT; k++) sf[k] = k % 5;
  auto expected_entry = [](int freq_index, int p) {
    const band_table& b = bandInfo[freq_index];
    const int long_width = freq_index == 8 ? 12 : 6, first_short = freq_index == 8 ? 1 : 3;
    const int long_bands = 36 / long_width;
    if (p < 36) return p / long_width;
    int band = 0;
    while (b.short_start[band + 1] <= p) band++;
    const int start = std::max(b.short_start[band], 36);
    return long_bands + 3 * (band - first_short) + (p - start) % 3;
  };
  for (int freq_index : {3, 8}) {
    for (bool ms : {false, true}) {
      struct {
        float xr[2][GRANULE_SIZE];
        float after[64];
      } buf;
      // A mid signal of zero makes the left output equal to the decoded value, so plain and
      // mid/side decoding can share the check below. The block after the two channels shows any
      // write past the granule.
      for (float& v : buf.xr[0]) v = 0.0f;
      for (float& v : buf.xr[1]) v = 7.0f;
      for (float& v : buf.after) v = 7.0f;
      bit_writer w;
      for (int i = 0; i < 288; i++) {
        l3test::put_pair_code(w, 1, 1, 1);
        w.put(0, 2);
      }
      granule_info gi = plain_granule(static_cast<unsigned>(w.bit_count()), 288, 1);
      gi.block_type = 2;
      gi.mixed_block_flag = 1;
      gi.region1_begin = 18;
      bit_source src(w.data());
      const int r = ms ? III_dequantize_sample_ms(l3test::dec(), buf.xr, sf, &gi, freq_index, 0)
                       : III_dequantize_sample(l3test::dec(), buf.xr[0], sf, &gi, freq_index, 0);
      EXPECT_EQ(r, 0);
      EXPECT_EQ(src.consumed(), w.bit_count());
      for (float v : buf.after) ASSERT_EQ(v, 7.0f);
      if (!ms) {
        for (float v : buf.xr[1]) ASSERT_EQ(v, 7.0f);
      }
      for (int p = 0; p < GRANULE_SIZE; p++) {
        const int s = sf[expected_entry(freq_index, p)];
        // The small scale factor step moves 2 gain entries for each unit, a factor of 2^(-1/2).
        ASSERT_FLOAT_EQ(buf.xr[0][p], static_cast<float>(std::pow(2.0, -0.5 * s)))
            << freq_index << " line " << p;
      }
    }
  }
}

TEST_F(requant, largest_gain_indexes_stay_in_the_table) {
  // global_gain 0 mixed under mid/side, sub-block gain 7, scale factor 31
  // with scalefac_scale: the gain is tiny but a number.
  bit_writer w;
  l3test::put_pair_code(w, 1, 1, 1);
  w.put(0, 2);
  granule_info gi = plain_granule(static_cast<unsigned>(w.bit_count()), 1, 1);
  gi.block_type = 2;
  gi.region1_begin = 18;
  gi.scalefac_scale = 1;
  // Adds the mixing and mid/side offsets to the index of global gain 0; the sub-block gain and the
  // scale factor are put on top by the decoder's own pointer steps.
  gi.gain_base = gainpow2 + 256 + 4 + 2;
  for (const float*& g : gi.window_gain) g = gi.gain_base + 8 * 7;
  for (int& v : sf) v = MAX_SCALEFAC;
  EXPECT_EQ(run(w, gi), 0);
  EXPECT_TRUE(std::isfinite(xr[0][0]));
  EXPECT_GT(xr[0][0], 0.0f);
}

// ---------------------------------------------------------------------------
// Intensity stereo

struct stereo : layer3 {
  float xr[2][GRANULE_SIZE];
  int sf[SCALEFAC_COUNT];
  granule_info gi{};
  // The left values run from 1 to 7 and are never zero, so a right value that is still 0 shows a
  // line the stereo step did not touch. The step works in place, which is why tests with loops
  // call this again for each case. It does not reset the granule, so fields set earlier stay in
  // force.
  void SetUp() override {
    for (int i = 0; i < GRANULE_SIZE; i++) {
      xr[0][i] = 1.0f + static_cast<float>(i % 7);
      xr[1][i] = 0.0f;
    }
    std::fill(std::begin(sf), std::end(sf), 7);
  }
};

TEST_F(stereo, all_positions_7_leave_both_channels_alone) {
  for (unsigned bt : {0u, 2u}) {
    gi.block_type = bt;
    // The last arguments are the mid/side mode and the lsf flag. No list of marking values is
    // passed here, and position 7 then means not intensity-coded in both modes.
    III_i_stereo(xr, sf, &gi, 0, 0, 0);
    III_i_stereo(xr, sf, &gi, 0, 0, 1);
    for (int i = 0; i < GRANULE_SIZE; i++) {
      ASSERT_EQ(xr[0][i], 1.0f + static_cast<float>(i % 7));
      ASSERT_EQ(xr[1][i], 0.0f);
    }
  }
}

TEST_F(stereo, mpeg1_positions_split_the_left_values) {
  struct is_case {
    int pos;
    double l, r;
  };
  for (const is_case& c : {is_case{0, 0.0, 1.0}, is_case{3, 0.5, 0.5}, is_case{6, 1.0, 0.0}}) {
    SetUp();
    gi.long_band_end = 0;  // the right channel is all zero
    std::fill(std::begin(sf), std::end(sf), c.pos);
    III_i_stereo(xr, sf, &gi, 0, 0, 0);
    for (int i = 0; i < GRANULE_SIZE; i++) {
      const double v = 1.0 + i % 7;
      ASSERT_NEAR(xr[0][i], c.l * v, 1e-6) << c.pos << " " << i;
      ASSERT_NEAR(xr[1][i], c.r * v, 1e-6) << c.pos << " " << i;
    }
  }
}

TEST_F(stereo, long_bands_above_the_last_non_zero_one) {
  // Right channel non-zero up to band 9: bands 10 to 20 take their own
  // positions, band 21 that of band 20.
  gi.long_band_end = 10;
  // Odd bands get position 0, which moves the value entirely to the right channel, and even bands
  // get 7, which changes nothing. A band that is handled thus differs clearly from its neighbours.
  // Bands below 10 keep their values whatever their position says, because the right channel has
  // data of its own there.
  for (int b = 0; b < 22; b++) sf[b] = b % 2 ? 0 : 7;
  sf[20] = 0;
  sf[21] = 7;  // ignored: band 21 uses band 20's
  III_i_stereo(xr, sf, &gi, 0, 0, 0);
  const band_table& bi = bandInfo[0];
  for (int b = 0; b < 22; b++) {
    const int pos = b < 10 ? 7 : b == 21 ? sf[20] : sf[b];
    for (int n = bi.long_start[b]; n < bi.long_start[b + 1]; n++) {
      const float v = 1.0f + static_cast<float>(n % 7);
      if (pos == 7) {
        ASSERT_EQ(xr[0][n], v) << b;
        ASSERT_EQ(xr[1][n], 0.0f) << b;
      } else {
        ASSERT_EQ(xr[0][n], 0.0f) << b;
        ASSERT_EQ(xr[1][n], v) << b;
      }
    }
  }
}

TEST_F(stereo, bands_12_and_21_with_right_channel_values_stay_untouched) {
  // long_band_end 22: band 21 holds right-channel values, nothing is
  // intensity-coded (and nothing lies past line 575).
  std::fill(std::begin(sf), std::end(sf), 0);
  gi.long_band_end = 22;
  III_i_stereo(xr, sf, &gi, 0, 0, 0);
  for (int i = 0; i < GRANULE_SIZE; i++) ASSERT_EQ(xr[1][i], 0.0f);
  // Short blocks whose band 12 holds values in window 1 only.
  gi.block_type = 2;
  // Windows are judged one by one: window 0 has no right-channel value in band 12, so that band is
  // split using the position of band 11, here 0. Ends of 13 leave no band for windows 1 and 2.
  gi.short_band_end[0] = 12;
  gi.short_band_end[1] = 13;
  gi.short_band_end[2] = 13;
  III_i_stereo(xr, sf, &gi, 0, 0, 0);
  const band_table& bi = bandInfo[0];
  for (int k = 0; k < bi.short_width[12]; k++) {
    EXPECT_EQ(xr[0][bi.short_start[12] + 3 * k], 0.0f);  // window 0: processed
    EXPECT_NE(xr[1][bi.short_start[12] + 3 * k], 0.0f);
    EXPECT_EQ(xr[1][bi.short_start[12] + 3 * k + 1], 0.0f);  // windows 1, 2: not
    EXPECT_EQ(xr[1][bi.short_start[12] + 3 * k + 2], 0.0f);
  }
}

TEST_F(stereo, lsf_position_0_gives_both_channels_the_value) {
  for (int ms : {0, 2}) {
    SetUp();
    std::fill(std::begin(sf), std::end(sf), 0);
    gi.scalefac_compress = 1;
    III_i_stereo(xr, sf, &gi, 3, ms, 1);
    // Under mid/side the gain already contains 1 / sqrt(2), and intensity lines do not go through
    // the sum and difference that would make up for it, so the factor sqrt(2) is applied here.
    const float f = ms ? static_cast<float>(std::sqrt(2.0)) : 1.0f;
    for (int i = 0; i < GRANULE_SIZE; i++) {
      ASSERT_FLOAT_EQ(xr[0][i], f * (1.0f + static_cast<float>(i % 7)));
      ASSERT_FLOAT_EQ(xr[1][i], xr[0][i]);
    }
  }
}

TEST_F(stereo, lsf_five_bit_positions_use_the_ratio_of_the_standard) {
  // Odd positions lower the left channel by (pos + 1) / 2 steps: 31 gives 16 steps of 2^(-1/4), a
  // factor of 1/16. The step size comes from the lowest bit of scalefac_compress, set to 0 below.
  std::fill(std::begin(sf), std::end(sf), 31);  // io^16 on the left
  gi.scalefac_compress = 0;
  III_i_stereo(xr, sf, &gi, 3, 0, 1);
  EXPECT_FLOAT_EQ(xr[0][0], static_cast<float>(std::pow(2.0, -0.25 * 16)));
  EXPECT_EQ(xr[1][0], 1.0f);
}

// lsf: the largest value of a band's field marks it as not intensity-coded,
// a 0-bit field gives the legal position 0 (both channels get the value);
// the last band (21, or 12 of a window) takes the position of the band below
// only when that band is intensity-coded itself, else position 0.
TEST_F(stereo, lsf_illegal_positions_follow_each_field) {
  const band_table& bi = bandInfo[3];
  struct lsf_case {
    const char* what;
    unsigned block_type;
    unsigned end;  // long_band_end, or short_band_end of window 0 (others 13)
    int band20;    // position in band 20 (long) or 11 of window 0 (short)
    double last_left, last_right;  // factors in band 21 / band 12 of window 0
  } const cases[] = {
      {"band 21 takes band 20's odd position", 0, 18, 3, std::pow(2.0, -0.5), 1.0},
      {"band 21 above a non-intensity band 20: position 0", 0, 21, 3, 1.0, 1.0},
      {"band 21 takes band 20's illegal position", 0, 18, 7, 1.0, 0.0},
      {"band 12 above a non-intensity band 11: position 0", 2, 12, 3, 1.0, 1.0},
      {"band 12 takes band 11's even position", 2, 10, 2, 1.0, std::pow(2.0, -0.25)},
  };
  for (const lsf_case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // The granule is cleared for each case because the fixture's set-up leaves it alone, and an
    // end left by one case would change the next.
    gi = {};
    gi.block_type = c.block_type;
    gi.long_band_end = c.end;
    gi.short_band_end[0] = c.end;
    gi.short_band_end[1] = gi.short_band_end[2] = 13;
    int illegal[SCALEFAC_COUNT];
    // Fields of 3 bits (illegal 7) holding 7, long band 19 of 0 bits, the
    // trailing entries of 0 bits.
    std::fill(std::begin(illegal), std::end(illegal), 7);
    std::fill(std::begin(sf), std::end(sf), 7);
    if (c.block_type != 2) illegal[19] = NO_ILLEGAL_POSITION, sf[19] = 0;
    const int last = c.block_type == 2 ? 36 : 21;
    for (int i = last; i < SCALEFAC_COUNT; i++) illegal[i] = NO_ILLEGAL_POSITION, sf[i] = 0;
    // Index 33 is window 0 of short band 11, as the entries run 3 * band + window. Index 20 is
    // simply long band 20.
    sf[c.block_type == 2 ? 33 : 20] = c.band20;
    // io = 2^(-1/4): position 3 puts io^2 on the left, 2 io on the right.
    gi.scalefac_compress = 0;
    III_i_stereo(xr, sf, &gi, 3, 0, 1, illegal);
    const int start = c.block_type == 2 ? bi.short_start[12] : bi.long_start[21];
    const int step = c.block_type == 2 ? 3 : 1;
    const int width = c.block_type == 2 ? bi.short_width[12] : bi.long_width[21];
    for (int k = 0; k < width; k++) {
      const int i = start + step * k;
      const double v = 1.0 + i % 7;
      EXPECT_NEAR(xr[0][i], c.last_left * v, 1e-5) << i;
      EXPECT_NEAR(xr[1][i], c.last_right * v, 1e-5) << i;
    }
    if (c.block_type != 2 && c.end == 18) {
      for (int i = bi.long_start[18]; i < bi.long_start[19]; i++) {
        EXPECT_EQ(xr[0][i], 1.0f + static_cast<float>(i % 7)) << "band 18 holds the illegal 7";
        EXPECT_EQ(xr[1][i], 0.0f);
      }
      for (int i = bi.long_start[19]; i < bi.long_start[20]; i++)
        EXPECT_EQ(xr[1][i], xr[0][i]) << "band 19: a 0-bit field, position 0";
    }
  }
}

// lsf mixed blocks: the long part is 6 long bands at 22.05 kHz and 3 at
// 8 kHz, the short part's positions follow in the scale factors' order
// (8 kHz: the upper part of short band 1 and band 2 have no field of their
// own and take position 0).
TEST_F(stereo, lsf_mixed_blocks_take_the_positions_of_their_bands) {
  for (int freq_index : {3, 8}) {
    SCOPED_TRACE(freq_index);
    SetUp();
    gi = {};
    gi.block_type = 2;
    gi.mixed_block_flag = 1;
    // With no short band holding a right-channel value, the long part is processed as well,
    // starting at long band 1.
    gi.long_band_end = 1;  // the right channel holds values in long band 0 only
    for (unsigned& e : gi.short_band_end) e = 0;
    int illegal[SCALEFAC_COUNT];
    std::fill(std::begin(illegal), std::end(illegal), 31);
    for (int k = 0; k < SCALEFAC_COUNT; k++) sf[k] = 1 + k % 6;  // never 31: all legal
    // Rearranges both arrays to the order of the 8 kHz map before the stereo call. The expected
    // values below read the same rearranged array, so they follow this layout.
    if (freq_index == 8) III_mixed_8k_layout(sf, illegal);
    III_i_stereo(xr, sf, &gi, freq_index, 0, 1, illegal);
    const band_table& bi = bandInfo[freq_index];
    const int long_width = freq_index == 8 ? 12 : 6, long_bands = 36 / long_width;
    const int first_short = freq_index == 8 ? 1 : 3;
    for (int p = 0; p < GRANULE_SIZE; p++) {
      const double v = 1.0 + p % 7;
      int k;
      if (p < 36) {
        k = p / long_width;
      } else {
        int band = 0;
        while (bi.short_start[band + 1] <= p) band++;
        const int start = std::max(bi.short_start[band], 36);
        k = long_bands + 3 * (std::min(band, 11) - first_short) + (p - start) % 3;
      }
      if (p < long_width) {  // long band 0 lies below the right channel's last value
        ASSERT_EQ(xr[1][p], 0.0f) << p;
        continue;
      }
      const int pos = sf[k];
      const double io = std::pow(2.0, -0.25);
      const double l = pos & 1 ? std::pow(io, (pos + 1) / 2) : 1.0;
      const double r = pos & 1 ? 1.0 : std::pow(io, pos / 2);
      ASSERT_NEAR(xr[0][p], l * v, 1e-5) << "line " << p << " entry " << k;
      ASSERT_NEAR(xr[1][p], r * v, 1e-5) << "line " << p << " entry " << k;
    }
  }
}

TEST_F(stereo, mixed_blocks_process_long_bands_only_below_short_band_4) {
  gi.block_type = 2;
  gi.mixed_block_flag = 1;
  std::fill(std::begin(sf), std::end(sf), 0);
  for (unsigned window_end : {3u, 4u}) {
    SetUp();
    std::fill(std::begin(sf), std::end(sf), 0);
    gi.short_band_end[0] = gi.short_band_end[1] = 3;
    gi.short_band_end[2] = window_end;
    gi.long_band_end = 0;
    III_i_stereo(xr, sf, &gi, 0, 0, 0);
    // Line 0 belongs to long band 0.
    EXPECT_EQ(xr[1][0], window_end > 3 ? 0.0f : 1.0f) << window_end;
    EXPECT_NE(xr[1][GRANULE_SIZE - 1], 0.0f);
  }
}

TEST_F(stereo, impossible_mpeg1_positions_stay_finite) {
  // Positions 8 to 15 (9: ratios near 2e15) with the loudest value a granule can hold.
  const float loudest = ispow[ISPOW_MAX] * gainpow2[256 - 255];
  for (int pos = 8; pos < 16; pos++) {
    for (int ms : {0, 2}) {
      for (int i = 0; i < GRANULE_SIZE; i++) {
        xr[0][i] = loudest;
        xr[1][i] = 0.0f;
      }
      std::fill(std::begin(sf), std::end(sf), pos);
      gi.block_type = 0;
      gi.long_band_end = 0;
      III_i_stereo(xr, sf, &gi, 0, ms, 0);
      gi.subband_limit = 32;
      III_antialias(xr[0], &gi, l3test::dec().synth.simd);
      III_antialias(xr[1], &gi, l3test::dec().synth.simd);
      float out[SSLIMIT][SBLIMIT];
      for (int c = 0; c < 2; c++) {
        III_hybrid(l3test::dec().l3, xr[c], out, c, &gi, l3test::dec().synth.simd);
        for (auto& row : out)
          for (float v : row) ASSERT_TRUE(std::isfinite(v)) << pos;
      }
    }
  }
  std::memset(l3test::dec().l3.overlap, 0, sizeof l3test::dec().l3.overlap);
}

// ---------------------------------------------------------------------------
// Alias reduction

TEST_F(layer3, alias_butterflies_per_block_kind) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  float xr[GRANULE_SIZE], orig[GRANULE_SIZE];
  for (float& v : orig) v = u(rng);
  struct alias_case {
    unsigned bt, mixed, limit;
    int boundaries;
  };
  for (const alias_case& c : {alias_case{0, 0, 1, 0}, alias_case{0, 0, 32, 31},
                              alias_case{1, 0, 5, 4}, alias_case{2, 0, 32, 0},
                              alias_case{2, 1, 32, 1}, alias_case{3, 0, 0, 0}}) {
    std::memcpy(xr, orig, sizeof xr);
    granule_info gi{};
    gi.block_type = c.bt;
    gi.mixed_block_flag = c.mixed;
    gi.subband_limit = c.limit;
    III_antialias(xr, &gi, l3test::dec().synth.simd);
    float expect[GRANULE_SIZE];
    std::memcpy(expect, orig, sizeof expect);
    for (int sb = 1; sb <= c.boundaries; sb++)
      for (int k = 0; k < 8; k++) {
        static const double ci[8] = {-0.6, -0.535, -0.33, -0.185, -0.095, -0.041, -0.0142, -0.0037};
        const double s = std::sqrt(1 + ci[k] * ci[k]);
        const double up = orig[18 * sb - 1 - k], dn = orig[18 * sb + k];
        expect[18 * sb - 1 - k] = static_cast<float>(up / s - dn * ci[k] / s);
        expect[18 * sb + k] = static_cast<float>(dn / s + up * ci[k] / s);
      }
    for (int i = 0; i < GRANULE_SIZE; i++)
      ASSERT_NEAR(xr[i], expect[i], 1e-6) << c.bt << " " << c.limit << " " << i;
  }
}

// ---------------------------------------------------------------------------
// Hybrid synthesis

// The 36-point IMDCT of ISO/IEC 11172-3 2.4.3.4, windowed, in double precision.
void imdct36_reference(const double* x, int bt, double* y) {
  for (int i = 0; i < 36; i++) {
    double s = 0;
    for (int k = 0; k < 18; k++) s += x[k] * std::cos(M_PI / 72 * (2 * i + 19) * (2 * k + 1));
    y[i] = s * iso_window(bt, i);
  }
}

// Three 12-point IMDCTs, windowed and placed at 6 + 6w.
void imdct12_reference(const double* x, double* y) {
  for (int i = 0; i < 36; i++) y[i] = 0;
  for (int w = 0; w < 3; w++)
    for (int m = 0; m < 12; m++) {
      double s = 0;
      // The coefficients of the three windows are interleaved, so window w owns every third one
      // starting at w.
      for (int k = 0; k < 6; k++) s += x[3 * k + w] * std::cos(M_PI / 24 * (2 * m + 7) * (2 * k + 1));
      // Adds, because the windows overlap by half: they cover samples 6 to 17, 12 to 23 and 18 to
      // 29. Samples 0 to 5 and 30 to 35 stay zero.
      y[6 + 6 * w + m] += s * std::sin(M_PI / 12 * (m + 0.5));
    }
}

TEST_F(layer3, dct36_and_dct12_match_the_imdct_formula) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1000.0f, 1000.0f);
  for (int trial = 0; trial < 20; trial++) {
    for (int bt = 0; bt < 4; bt++) {
      for (int odd = 0; odd < 2; odd++) {
        // The output buffer is 32 floats wide because each sample of a subband goes into the next
        // time row, at the same column. prev is the overlap added to this granule, next receives
        // the one for the following granule.
        float in[18], prev[18], next[18], ts[32 * 18];
        double x[18], y[36];
        for (int k = 0; k < 18; k++) {
          in[k] = u(rng);
          x[k] = in[k];
          prev[k] = u(rng);
        }
        const float* w = odd ? win1[bt] : win[bt];
        if (bt == 2) {
          dct12(in, prev, next, w, ts);
          imdct12_reference(x, y);
        } else {
          dct36(in, prev, next, w, ts);
          imdct36_reference(x, bt, y);
        }
        for (int i = 0; i < 18; i++) {
          const double sign = odd && (i & 1) ? -1.0 : 1.0;
          // The odd subband negates every odd time sample of the transform,
          // not the overlap it is added to.
          ASSERT_NEAR(ts[32 * i], prev[i] + sign * y[i], 0.02) << bt << " " << i;
          ASSERT_NEAR(next[i], sign * y[18 + i], 0.02) << bt << " " << i;
        }
      }
    }
  }
}

TEST_F(layer3, short_subbands_keep_the_first_overlap_values) {
  float in[18] = {}, prev[18], next[18], ts[32 * 18];
  for (int i = 0; i < 18; i++) {
    prev[i] = static_cast<float>(i + 1);
    in[i] = 100.0f;
  }
  dct12(in, prev, next, win[2], ts);
  // The first short window starts at sample 6, so these outputs are the old overlap unchanged and
  // can be compared exactly. In the same way nothing reaches samples 30 to 35, which leaves the
  // last six overlap values at zero.
  for (int i = 0; i < 6; i++) EXPECT_EQ(ts[32 * i], prev[i]);
  for (int i = 12; i < 18; i++) EXPECT_EQ(next[i], 0.0f);
}

struct hybrid : layer3 {
  float in[GRANULE_SIZE];
  float out[SSLIMIT][SBLIMIT];
  void SetUp() override {
    std::memset(l3test::dec().l3.overlap, 0, sizeof l3test::dec().l3.overlap);
  }
  void TearDown() override { std::memset(l3test::dec().l3.overlap, 0, sizeof l3test::dec().l3.overlap); }
};

TEST_F(hybrid, zero_granule_after_a_loud_one_plays_out_the_overlap) {
  granule_info gi{};
  gi.subband_limit = 32;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (float& v : in) v = u(rng);
  III_hybrid(l3test::dec().l3, in, out, 0, &gi, l3test::dec().synth.simd);
  float overlap[GRANULE_SIZE];
  std::memcpy(overlap, l3test::dec().l3.overlap[0], sizeof overlap);
  ASSERT_NE(overlap[0], 0.0f);
  for (float& v : in) v = 0.0f;
  gi.subband_limit = 0;
  III_hybrid(l3test::dec().l3, in, out, 0, &gi, l3test::dec().synth.simd);
  for (int sb = 0; sb < SBLIMIT; sb++)
    for (int i = 0; i < SSLIMIT; i++) ASSERT_EQ(out[i][sb], overlap[18 * sb + i]);
  for (float v : l3test::dec().l3.overlap[0]) ASSERT_EQ(v, 0.0f);
}

TEST_F(hybrid, only_subbands_below_the_limit_are_transformed_in_pairs) {
  granule_info gi{};
  gi.subband_limit = 3;
  for (float& v : in) v = 1.0f;
  // Old overlap of channel 1.
  for (int i = 0; i < GRANULE_SIZE; i++) l3test::dec().l3.overlap[1][i] = static_cast<float>(i);
  III_hybrid(l3test::dec().l3, in, out, 1, &gi, l3test::dec().synth.simd);
  for (int sb = 0; sb < SBLIMIT; sb++) {
    bool transformed = false;
    for (int i = 0; i < SSLIMIT; i++)
      if (out[i][sb] != static_cast<float>(18 * sb + i)) transformed = true;
    EXPECT_EQ(transformed, sb < 4) << sb;
    for (int i = 0; i < SSLIMIT && sb >= 4; i++) ASSERT_EQ(l3test::dec().l3.overlap[1][18 * sb + i], 0.0f);
  }
}

TEST_F(hybrid, mixed_blocks_use_long_windows_in_subbands_0_and_1) {
  granule_info gi{};
  gi.block_type = 2;
  gi.mixed_block_flag = 1;
  gi.subband_limit = 4;
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (float& v : in) v = u(rng);
  float copy[GRANULE_SIZE];
  std::memcpy(copy, in, sizeof copy);
  III_hybrid(l3test::dec().l3, in, out, 0, &gi, l3test::dec().synth.simd);
  for (int sb = 0; sb < 4; sb++) {
    double x[18], y[36];
    for (int k = 0; k < 18; k++) x[k] = copy[18 * sb + k];
    if (sb < 2)
      imdct36_reference(x, 0, y);
    else
      imdct12_reference(x, y);
    for (int i = 0; i < 18; i++) {
      const double sign = (sb & 1) && (i & 1) ? -1.0 : 1.0;
      ASSERT_NEAR(out[i][sb], sign * y[i], 1e-4) << sb << " " << i;
      ASSERT_NEAR(l3test::dec().l3.overlap[0][18 * sb + i], sign * y[18 + i], 1e-4) << sb << " " << i;
    }
  }
}

TEST_F(hybrid, odd_subbands_come_out_with_alternating_sign) {
  granule_info gi{};
  gi.subband_limit = 2;
  for (float& v : in) v = 0.0f;
  in[3] = 1.0f;       // subband 0
  in[18 + 3] = 1.0f;  // subband 1, same value
  III_hybrid(l3test::dec().l3, in, out, 0, &gi, l3test::dec().synth.simd);
  for (int i = 0; i < SSLIMIT; i++) EXPECT_EQ(out[i][1], (i & 1) ? -out[i][0] : out[i][0]) << i;
}

}  // namespace
