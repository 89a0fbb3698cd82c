// The synthesis tables: butterfly coefficients of the fast DCT and the
// scaled synthesis window.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "synthesis.h"

namespace {

constexpr int WINDOW_SIZE = 512 + 32;
static_assert(sizeof(synth_state::decwin) == WINDOW_SIZE * sizeof(float), "the window of a state");

// A decoder's synthesis state; its window is the one under test.
synth_state state;
const float* const decwin = state.decwin;

// The shared tables (built once) and the state for an output scale.
void make_decode_tables(long scale) {
  synthesis_tables_init();
  synth_state_init(state, scale);
}

std::vector<float> window_copy() { return std::vector<float>(decwin, decwin + WINDOW_SIZE); }

std::vector<float> cosine_copy() {
  std::vector<float> all;
  for (int t = 0; t < 5; t++) all.insert(all.end(), pnts[t], pnts[t] + (16 >> t));
  return all;
}

class TabinitTest : public ::testing::Test {
 protected:
  void TearDown() override { make_decode_tables(32768); }
};

TEST_F(TabinitTest, CosineTablesFollowTheirFormula) {
  make_decode_tables(32768);
  for (int t = 0; t < 5; t++) {
    for (int k = 0; k < (16 >> t); k++) {
      const double expected = 1.0 / (2.0 * std::cos((2 * k + 1) * M_PI / (64 >> t)));
      EXPECT_EQ(pnts[t][k], static_cast<float>(expected)) << "table " << t << " entry " << k;
    }
  }
  EXPECT_FLOAT_EQ(pnts[0][0], 0.50060302f);
  EXPECT_FLOAT_EQ(pnts[0][15], 10.190008f);
  EXPECT_FLOAT_EQ(pnts[1][7], 5.1011486f);
  EXPECT_FLOAT_EQ(pnts[2][3], 2.5629156f);
  EXPECT_FLOAT_EQ(pnts[3][0], 0.54119611f);
  EXPECT_FLOAT_EQ(pnts[3][1], 1.3065630f);
  EXPECT_FLOAT_EQ(pnts[4][0], 0.70710677f);
}

TEST_F(TabinitTest, WindowTellingValuesAtDefaultScale) {
  make_decode_tables(32768);
  EXPECT_EQ(decwin[0], 0.0f);
  EXPECT_TRUE(std::signbit(decwin[0])) << "intwinbase[0] = 0 times a negative factor";
  struct {
    int index;
    float value;
  } const cases[] = {
      {1, 14.5f},        // i = 32
      {7, 18744.5f},     // i = 224
      {8, -37519.0f},    // i = 256, the window's centre
      {24, -37519.0f},   // its copy 16 entries further on
      {32, 0.5f},        // i = 1
      {512, 2.5f},       // i = 16, row 16
      {520, -32009.5f},  // i = 272, j = 240
  };
  for (const auto& c : cases) EXPECT_EQ(decwin[c.index], c.value) << "decwin[" << c.index << "]";
}

TEST_F(TabinitTest, EveryRowHoldsItsSixteenValuesTwice) {
  make_decode_tables(32768);
  for (int row = 0; row < 17; row++)
    for (int c = 0; c < 16; c++)
      EXPECT_EQ(decwin[32 * row + c], decwin[32 * row + c + 16]) << "row " << row << " col " << c;
}

TEST_F(TabinitTest, ScaleZeroSilencesAndNegativeScaleInverts) {
  make_decode_tables(32768);
  const std::vector<float> normal = window_copy();

  make_decode_tables(0);
  for (int i = 0; i < WINDOW_SIZE; i++) EXPECT_EQ(decwin[i], 0.0f) << i;

  make_decode_tables(-32768);
  for (int i = 0; i < WINDOW_SIZE; i++) EXPECT_EQ(decwin[i], -normal[i]) << i;
}

// -f -2147483648: the sign factor times the scale is 2^31, beyond a 32-bit
// product; the window must still be the exact scaled values.
TEST_F(TabinitTest, MostNegativeScaleIsComputedWithoutOverflow) {
  make_decode_tables(-2147483648L);
  // w(i) = intwinbase[j] / 65536 * (sigma * scale), sigma = -1 where i / 64 is even.
  EXPECT_EQ(decwin[8], 75038.0f * 32768.0f);  // i = 256, sigma -1: the product is +2^31
  EXPECT_EQ(decwin[32], -32768.0f);           // i = 1, intwinbase -1, sigma -1
  EXPECT_EQ(decwin[1], -29.0f * 32768.0f);    // i = 32, intwinbase -29, sigma -1
  EXPECT_EQ(decwin[2], 213.0f * 32768.0f);    // i = 64, intwinbase -213, sigma +1
}

TEST_F(TabinitTest, RebuildingRecomputesTheWindowAndKeepsTheCosines) {
  make_decode_tables(32768);
  const std::vector<float> window = window_copy();
  const std::vector<float> cosines = cosine_copy();

  make_decode_tables(12345);
  EXPECT_EQ(cosine_copy(), cosines);
  EXPECT_NE(window_copy(), window);

  make_decode_tables(32768);
  EXPECT_EQ(window_copy(), window);
  EXPECT_EQ(cosine_copy(), cosines);
}

// The window a state gets is the one make_decode_window builds into any
// array, for every scale, and building it touches nothing outside the 544
// entries.
TEST_F(TabinitTest, AStatesWindowIsTheWindowForItsScale) {
  for (long scale : {32768L, 0L, -32768L, 12345L, 65536L, -2147483648L}) {
    SCOPED_TRACE(scale);
    make_decode_tables(scale);
    std::vector<float> own(WINDOW_SIZE + 2, -7.0f);
    make_decode_window(own.data() + 1, scale);
    EXPECT_EQ(own.front(), -7.0f);
    EXPECT_EQ(own.back(), -7.0f);
    EXPECT_EQ(std::vector<float>(own.begin() + 1, own.end() - 1), window_copy());
  }
}

// A state's window is its own: building another state's window for another
// scale leaves it as it was.
TEST_F(TabinitTest, EachStateKeepsItsOwnWindow) {
  make_decode_tables(32768);
  const std::vector<float> window = window_copy();
  synth_state other;
  synth_state_init(other, 12345);
  EXPECT_EQ(window_copy(), window);
  EXPECT_NE(std::vector<float>(other.decwin, other.decwin + WINDOW_SIZE), window);
}

}  // namespace
