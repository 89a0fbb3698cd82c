// The synthesis tables: butterfly coefficients of the fast DCT, and the
// output scale a state applies. (The window taps are held against the
// standard's table in test_synth.)
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "synthesis.h"

namespace {

// A decoder's synthesis state.
synth_state state;

// The shared tables (built once) and the state for an output scale.
void make_decode_tables(long scale) {
  synthesis_tables_init();
  synth_state_init(state, scale);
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

// The scale relative to full scale, in float; -f -2147483648 is exact
// (computed in double, where the division cannot overflow).
TEST_F(TabinitTest, AStatesScaleIsTheOutputScaleOverFullScale) {
  struct scale_case {
    long scale;
    float factor;
  } const cases[] = {
      {32768, 1.0f},   {0, 0.0f},        {-32768, -1.0f},
      {65536, 2.0f},   {16384, 0.5f},    {-2147483648L, -65536.0f},
      {12345, static_cast<float>(12345.0 / 32768)},
  };
  for (const scale_case& c : cases) {
    make_decode_tables(c.scale);
    EXPECT_EQ(state.scale, c.factor) << c.scale;
    synth_set_scale(state, 32768);
    EXPECT_EQ(state.scale, 1.0f);
    synth_set_scale(state, c.scale);
    EXPECT_EQ(state.scale, c.factor) << c.scale;
  }
}

// A state's scale is its own: setting another state's leaves it as it was.
TEST_F(TabinitTest, EachStateKeepsItsOwnScale) {
  make_decode_tables(32768);
  synth_state other;
  synth_state_init(other, 12345);
  EXPECT_EQ(state.scale, 1.0f);
  EXPECT_NE(other.scale, 1.0f);
}

}  // namespace
