// The rate-reduced families and the n-to-m converter at step 1 against the
// full-rate synthesis, sample for sample.
//
// A state keeps the ring of the one family in use, and the rounding of a sum
// may depend on where in the ring a slot sits: each family runs in a state
// of its own, all four fed the very same slots from a fresh start.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <random>
#include <vector>

#include "synth_testutil.h"
#include "synthesis.h"

namespace {

using synth_test::random_slot;
using synth_test::SB;
using synth_test::slot_input;
using family_output = synth_test::slot_pair;

family_output run(synth_func f, const slot_input& left, const slot_input& right, synth_state& s) {
  return synth_test::run_slot_pair(f, left, right, s);
}

struct lockstep_slot {
  family_output full, half, quarter, ntom;
};

// A state for each family, on the path under test.
struct family_states {
  std::array<std::unique_ptr<synth_state>, 4> s;
  family_states() {
    synthesis_tables_init();
    for (auto& p : s) {
      p = std::make_unique<synth_state>();
      synth_state_init(*p, 32768);
      synth_select_simd(*p, testkit::simd_choice());
    }
  }
  lockstep_slot all_families(const slot_input& left, const slot_input& right) {
    return {run(synth_1to1, left, right, *s[0]), run(synth_2to1, left, right, *s[1]),
            run(synth_4to1, left, right, *s[2]), run(synth_ntom, left, right, *s[3])};
  }
};

TEST(RateFamilies, KeepEveryFthSampleOfTheFullRateExactly) {
  family_states states;
  ASSERT_EQ(synth_ntom_set_step(*states.s[3], 44100, 44100), 0);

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
    const lockstep_slot out = states.all_families(left, right);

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
