// The 16-to-8-bit conversion table, indexed by a 16-bit sample >> 3.
#include <gtest/gtest.h>

#include <set>

#include "audio.h"
#include "sorvan.h"

// The synthesis modules read the driver's settings record; this program uses
// nothing else of the driver, so it names the record to have it linked.
parameter* driver_settings() { return &param; }

namespace {

constexpr int LOW = -4096, HIGH = 4096;  // index range: -32768 >> 3 .. 32767 >> 3

int code_of_sample(int sample) { return conv16to8[sample >> 3]; }

TEST(Conv16to8, LinearEightBitCodes) {
  make_conv16to8_table(FMT_S8);
  for (int i = LOW; i < HIGH; i++) EXPECT_EQ(static_cast<signed char>(conv16to8[i]), i >> 5) << i;
  EXPECT_EQ(code_of_sample(32767), 127);
  EXPECT_EQ(code_of_sample(-32768), 0x80);
  EXPECT_EQ(code_of_sample(-1), 0xff);
  EXPECT_EQ(code_of_sample(255), 0);

  make_conv16to8_table(FMT_U8);
  for (int i = LOW; i < HIGH; i++) EXPECT_EQ(conv16to8[i], (i >> 5) + 128) << i;
  EXPECT_EQ(code_of_sample(0), 128);
  EXPECT_EQ(code_of_sample(32767), 255);
  EXPECT_EQ(code_of_sample(-32768), 0);
}

TEST(Conv16to8, MuLawFollowsTheContinuousCurve) {
  ::testing::internal::CaptureStderr();
  make_conv16to8_table(FMT_ULAW);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no code leaves 0..255";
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
  make_conv16to8_table(FMT_ALAW);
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

TEST(Conv16to8, OtherEncodingsGiveZerosAndTheTableIsReused) {
  make_conv16to8_table(FMT_ULAW);
  unsigned char* const table = conv16to8;
  make_conv16to8_table(0x40);
  EXPECT_EQ(conv16to8, table);
  for (int i = LOW; i < HIGH; i++) EXPECT_EQ(conv16to8[i], 0) << i;
}

}  // namespace
