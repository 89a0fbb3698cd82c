// The rate-reduced families and the n-to-m converter at step 1 against the
// full-rate synthesis, sample for sample.
//
// Each family keeps its own ring, and the rounding of a sum depends on where
// in the ring a slot sits. Every test of this program therefore feeds all
// four families the very same slots from the start of the program.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "synth_testutil.h"
#include "synthesis.h"

namespace {

using synth_test::random_slot;
using synth_test::SB;
using synth_test::slot_input;
using family_output = synth_test::slot_pair;

family_output run(synth_func f, const slot_input& left, const slot_input& right) {
  family_output out = synth_test::run_slot_pair(f, left, right);
  EXPECT_EQ(out.channel0_fill, out.fill);
  return out;
}

struct lockstep_slot {
  family_output full, half, quarter, ntom;
};

// The one way this program calls the synthesis.
lockstep_slot all_families(const slot_input& left, const slot_input& right) {
  return {run(synth_1to1, left, right), run(synth_2to1, left, right), run(synth_4to1, left, right),
          run(synth_ntom, left, right)};
}

TEST(RateFamilies, KeepEveryFthSampleOfTheFullRateExactly) {
  synth_test::init_state(32768);
  ASSERT_EQ(synth_ntom_set_step(synth_test::state(), 44100, 44100), 0);

  std::mt19937 gen(23);
  for (int s = 0; s < 3000; s++) {
    // Quiet, loud and clipping stretches, and impulses into single bands.
    const int stretch = (s / 150) % 4;
    slot_input left, right;
    if (stretch == 3) {
      left.fill(0), right.fill(0);
      left[s % SB] = 1.0f;
      right[(s * 7) % SB] = -0.5f;
    } else {
      const float amplitude = stretch == 0 ? 0.003f : stretch == 1 ? 0.06f : 0.5f;
      left = random_slot(gen, amplitude);
      right = random_slot(gen, amplitude);
    }
    const lockstep_slot out = all_families(left, right);

    ASSERT_EQ(out.full.pcm.size(), 64u);
    ASSERT_EQ(out.half.pcm.size(), 32u);
    ASSERT_EQ(out.quarter.pcm.size(), 16u);
    for (int n = 0; n < 16; n++) {
      ASSERT_EQ(out.half.pcm[2 * n], out.full.pcm[4 * n]) << "slot " << s << " left " << 2 * n;
      ASSERT_EQ(out.half.pcm[2 * n + 1], out.full.pcm[4 * n + 1])
          << "slot " << s << " right " << 2 * n;
    }
    for (int n = 0; n < 8; n++) {
      ASSERT_EQ(out.quarter.pcm[2 * n], out.full.pcm[8 * n]) << "slot " << s << " left " << 4 * n;
      ASSERT_EQ(out.quarter.pcm[2 * n + 1], out.full.pcm[8 * n + 1])
          << "slot " << s << " right " << 4 * n;
    }
    ASSERT_EQ(out.ntom.pcm, out.full.pcm) << "slot " << s;
    ASSERT_EQ(out.ntom.clip, out.full.clip) << "slot " << s;
    ASSERT_LE(out.half.clip, out.full.clip);
    ASSERT_LE(out.quarter.clip, out.half.clip);
  }
}

}  // namespace
