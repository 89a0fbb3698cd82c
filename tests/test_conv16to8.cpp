// The 16-to-8-bit conversion table, indexed by a 16-bit sample >> 3.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "synthesis.h"

namespace {

constexpr int LOW = -4096, HIGH = 4096;  // index range: -32768 >> 3 .. 32767 >> 3

// The tables are built once for the program, before the first test: what
// building them printed.
std::string printed_while_building;

struct build_tables : ::testing::Environment {
  void SetUp() override {
    ::testing::internal::CaptureStderr();
    synthesis_tables_init();
    printed_while_building = ::testing::internal::GetCapturedStderr();
  }
};
::testing::Environment* const tables = ::testing::AddGlobalTestEnvironment(new build_tables);

// The table a decoder's state takes for the 8-bit output.
const unsigned char* conv16to8 = nullptr;
void make_conv16to8_table(eight_bit_code code) { conv16to8 = conv16to8_table(code); }

int code_of_sample(int sample) { return conv16to8[sample >> 3]; }

TEST(Conv16to8, LinearEightBitCodes) {
  make_conv16to8_table(eight_bit_code::s8);
  for (int i = LOW; i < HIGH; i++) EXPECT_EQ(static_cast<signed char>(conv16to8[i]), i >> 5) << i;
  EXPECT_EQ(code_of_sample(32767), 127);
  EXPECT_EQ(code_of_sample(-32768), 0x80);
  EXPECT_EQ(code_of_sample(-1), 0xff);
  EXPECT_EQ(code_of_sample(255), 0);

  make_conv16to8_table(eight_bit_code::u8);
  for (int i = LOW; i < HIGH; i++) EXPECT_EQ(conv16to8[i], (i >> 5) + 128) << i;
  EXPECT_EQ(code_of_sample(0), 128);
  EXPECT_EQ(code_of_sample(32767), 255);
  EXPECT_EQ(code_of_sample(-32768), 0);
}

TEST(Conv16to8, MuLawFollowsTheContinuousCurve) {
  EXPECT_EQ(printed_while_building, "") << "no code leaves 0..255";
  make_conv16to8_table(eight_bit_code::ulaw);
  const struct {
    int index, code;
  } rows[] = {{-4096, 2}, {-4095, 1}, {-2048, 16}, {-256, 63}, {-16, 112},  {-1, 126},
              {0, 255},   {1, 254},   {16, 240},   {256, 191}, {2048, 144}, {4095, 129}};
  for (const auto& r : rows) EXPECT_EQ(conv16to8[r.index], r.code) << r.index;
  EXPECT_EQ(code_of_sample(0), 255);
  EXPECT_EQ(code_of_sample(-32768), 2);
  // Codes fall away from 255 for louder positive samples and from 127 for
  // louder negative ones.
  for (int i = 1; i < HIGH; i++) EXPECT_LE(conv16to8[i], conv16to8[i - 1]) << i;
  for (int i = -2; i > LOW; i--) EXPECT_LE(conv16to8[i], conv16to8[i + 1]) << i;
}

// ITU-T G.711 A-law, checked by decoding: the even bits come inverted, the
// top bit is the sign (1 positive), then a 3-bit segment and a 4-bit step.
// Each code stands for an interval of 13-bit magnitudes; a negative sample
// x is coded by the magnitude -x - 1 (the quantizer has no zero level).
TEST(Conv16to8, ALawIsG711) {
  make_conv16to8_table(eight_bit_code::alaw);
  EXPECT_EQ(conv16to8[0], 0xd5);   // the smallest positive level
  EXPECT_EQ(conv16to8[-1], 0x55);  // the smallest negative level
  EXPECT_EQ(conv16to8[4095], 0xaa);
  EXPECT_EQ(conv16to8[-4096], 0x2a);
  std::set<int> codes;
  for (int i = LOW; i < HIGH; i++) {
    const int c = conv16to8[i] ^ 0x55;
    codes.insert(conv16to8[i]);
    const bool positive = c & 0x80;
    const int segment = (c >> 4) & 7;
    const int step = c & 15;
    const int first = segment == 0 ? 2 * step : (16 + step) << segment;
    const int width = segment == 0 ? 2 : 1 << segment;
    const int magnitude = i >= 0 ? i : -i - 1;
    EXPECT_EQ(positive, i >= 0) << i;
    EXPECT_GE(magnitude, first) << i;
    EXPECT_LT(magnitude, first + width) << i;
  }
  EXPECT_EQ(codes.size(), 256u) << "every code is reachable";
}

// Every code has a table of its own, built once and shared by all decoders:
// asking again gives the same table, unchanged by building the tables again.
TEST(Conv16to8, EachCodeHasOneTableBuiltOnce) {
  const eight_bit_code codes[] = {eight_bit_code::u8, eight_bit_code::s8, eight_bit_code::ulaw,
                                  eight_bit_code::alaw};
  std::set<const unsigned char*> tables_seen;
  std::vector<std::vector<unsigned char>> contents;
  for (eight_bit_code c : codes) {
    const unsigned char* const table = conv16to8_table(c);
    tables_seen.insert(table);
    contents.emplace_back(table + LOW, table + HIGH);
  }
  EXPECT_EQ(tables_seen.size(), 4u);
  for (size_t i = 0; i < contents.size(); i++)
    for (size_t j = i + 1; j < contents.size(); j++) EXPECT_NE(contents[i], contents[j]) << i << " " << j;
  synthesis_tables_init();
  for (size_t i = 0; i < 4; i++) {
    const unsigned char* const table = conv16to8_table(codes[i]);
    EXPECT_TRUE(tables_seen.count(table)) << i;
    EXPECT_EQ(std::vector<unsigned char>(table + LOW, table + HIGH), contents[i]) << i;
  }
}

}  // namespace
