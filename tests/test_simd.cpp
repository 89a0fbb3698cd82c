// The vector paths against the scalar one, in one process: the Layer III
// transforms and the butterflies of dct64 do the same operations per value
// and must give the very same values; the window adds its products in
// another order, so its samples may differ by one step where a sum lies
// next to a rounding boundary, and nowhere by more. (The other test
// programs run whole on every path against their own expected output.)
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "layer3.h"
#include "layers.h"
#include "simd.h"
#include "synth.h"
#include "synth_testutil.h"
#include "synthesis.h"

namespace {

// The Layer III state the hybrid synthesis works on (overlap and its index).
layer3_state l3;

class simd : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (simd_best() < GetParam()) GTEST_SKIP() << "the processor lacks " << simd_name(GetParam());
    layers_init();
    synth_test::init_state(32768);
    layer3_set_limits(l3, SBLIMIT);
    layer3_reset(l3);
  }
};

// Puts the path on the shared synthesis state.
void use(int path) { synth_select_simd(synth_test::state(), path + 1); }

TEST(simd_choice, each_state_takes_its_path_and_falls_back_to_what_the_processor_runs) {
  struct choice_case {
    int choice, path;
  } const cases[] = {
      {0, simd_best()},
      {1, SIMD_SCALAR},
      {2, std::min<int>(SIMD_SSE2, simd_best())},
      {3, std::min<int>(SIMD_AVX2, simd_best())},
      {4, simd_best()},
      {-1, simd_best()},
  };
  for (const choice_case& c : cases) {
    synth_state s{};
    synth_state_init(s, 32768);
    EXPECT_EQ(s.simd, simd_best()) << "a fresh state takes the best path";
    synth_select_simd(s, c.choice);
    EXPECT_EQ(s.simd, c.path) << "choice " << c.choice;
    synth_state_reset(s);
    EXPECT_EQ(s.simd, c.path) << "a reset keeps the path";
  }
  EXPECT_STREQ(simd_name(SIMD_SCALAR), "scalar");
  EXPECT_STREQ(simd_name(SIMD_SSE2), "sse2");
  EXPECT_STREQ(simd_name(SIMD_AVX2), "avx2");
}

// One granule of one channel through alias reduction and the hybrid
// synthesis, twice (the second granule overlaps the first).
struct hybrid_result {
  std::vector<float> reduced, out, overlap;
};

hybrid_result run_hybrid(int path, const granule_info& gi, const std::vector<float>& input) {
  std::memset(l3.overlap, 0, sizeof l3.overlap);
  hybrid_result r;
  for (int g = 0; g < 2; g++) {
    float xr[GRANULE_SIZE];
    std::copy(input.begin() + g * GRANULE_SIZE, input.begin() + (g + 1) * GRANULE_SIZE, xr);
    III_antialias(xr, &gi, path);
    r.reduced.insert(r.reduced.end(), xr, xr + GRANULE_SIZE);
    float out[SSLIMIT][SBLIMIT];
    III_hybrid(l3, xr, out, 0, &gi, path);
    r.out.insert(r.out.end(), &out[0][0], &out[0][0] + GRANULE_SIZE);
  }
  r.overlap.assign(l3.overlap[0], l3.overlap[0] + GRANULE_SIZE);
  return r;
}

TEST_P(simd, layer3_transforms_equal_the_scalar_path) {
  struct shape {
    unsigned block_type, mixed, limit;
  } const shapes[] = {
      {0, 0, 32}, {0, 0, 31}, {0, 0, 5}, {0, 0, 1}, {0, 0, 0}, {1, 0, 32},
      {3, 0, 17}, {2, 0, 32}, {2, 1, 32}, {2, 1, 7},
  };
  std::mt19937 gen(13);
  std::uniform_real_distribution<float> u(-1000.0f, 1000.0f);
  for (const shape& s : shapes) {
    SCOPED_TRACE(testing::Message() << "block type " << s.block_type << " mixed " << s.mixed
                                    << " limit " << s.limit);
    granule_info gi{};
    gi.block_type = s.block_type;
    gi.mixed_block_flag = s.mixed;
    gi.subband_limit = s.limit;
    // Values above the limit are zero, as the requantiser leaves them.
    std::vector<float> input(2 * GRANULE_SIZE, 0.0f);
    for (int g = 0; g < 2; g++)
      for (unsigned i = 0; i < SSLIMIT * s.limit; i++) input[g * GRANULE_SIZE + i] = u(gen);
    const hybrid_result want = run_hybrid(SIMD_SCALAR, gi, input);
    const hybrid_result got = run_hybrid(GetParam(), gi, input);
    EXPECT_EQ(got.reduced, want.reduced);
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.overlap, want.overlap);
  }
}

// The transform's rows, one channel or two at once (the two-channel
// synthesis), against the plain code's.
TEST_P(simd, dct64_equals_the_scalar_path) {
  using row = std::array<float, synthesis::ROW>;
  std::mt19937 gen(5);
  for (float amplitude : {1.0f, 30000.0f, 1e30f}) {
    for (int trial = 0; trial < 2; trial++) {
      SCOPED_TRACE(testing::Message() << amplitude << " trial " << trial);
      const synth_test::slot_input x = synth_test::random_slot(gen, amplitude);
      const synth_test::slot_input y = synth_test::random_slot(gen, amplitude);
      row want_a{}, want_b{}, want_a1{}, want_b1{};
      dct64(x.data(), want_a.data(), want_b.data(), SIMD_SCALAR);
      dct64(y.data(), want_a1.data(), want_b1.data(), SIMD_SCALAR);
      row a{}, b{}, a0{}, b0{}, a1{}, b1{};
      dct64(x.data(), a.data(), b.data(), GetParam());
      dct64_pair(x.data(), y.data(), a0.data(), b0.data(), a1.data(), b1.data(), GetParam());
      for (int i = 0; i <= 16; i++) {
        EXPECT_EQ(a[i], want_a[i]) << "a " << i;
        EXPECT_EQ(b[i], want_b[i]) << "b " << i;
        EXPECT_EQ(a0[i], want_a[i]) << "pair a0 " << i;
        EXPECT_EQ(b0[i], want_b[i]) << "pair b0 " << i;
        EXPECT_EQ(a1[i], want_a1[i]) << "pair a1 " << i;
        EXPECT_EQ(b1[i], want_b1[i]) << "pair b1 " << i;
      }
    }
  }
}

// A run of slots through synth_1to1 from a clean ring.
struct synth_run {
  std::vector<int16_t> pcm;
  std::vector<int> clips;
};

synth_run run_synth(int path, const std::vector<synth_test::slot_input>& slots) {
  use(path);
  for (int i = 0; i < 16; i++) synth_test::run_slot_pair(synth_1to1, {}, {});
  synth_run r;
  for (size_t i = 0; i + 1 < slots.size(); i += 2) {
    const synth_test::slot_pair s = synth_test::run_slot_pair(synth_1to1, slots[i], slots[i + 1]);
    r.pcm.insert(r.pcm.end(), s.pcm.begin(), s.pcm.end());
    r.clips.push_back(s.clip);
  }
  return r;
}

TEST_P(simd, window_is_within_one_step_of_the_scalar_path) {
  std::mt19937 gen(21);
  std::vector<synth_test::slot_input> slots;
  // Quiet, loud (some sums clip) and very loud slots, both channels.
  for (float amplitude : {0.01f, 0.5f, 3.0f})
    for (int i = 0; i < 40; i++) slots.push_back(synth_test::random_slot(gen, amplitude));
  const synth_run want = run_synth(SIMD_SCALAR, slots);
  const synth_run got = run_synth(GetParam(), slots);
  ASSERT_EQ(got.pcm.size(), want.pcm.size());
  int differ = 0;
  for (size_t i = 0; i < want.pcm.size(); i++) {
    ASSERT_LE(std::abs(got.pcm[i] - want.pcm[i]), 1) << "sample " << i;
    differ += got.pcm[i] != want.pcm[i];
  }
  EXPECT_LT(differ, static_cast<int>(want.pcm.size()) / 100);
  int clipped = 0;
  for (int c : want.clips) clipped += c;
  EXPECT_GT(clipped, 0);
  EXPECT_EQ(got.clips, want.clips);
}

// Two decoders on different paths in one process: slots through one state
// in turn with the other give each the output it has alone, so nothing of a
// path is shared between states.
TEST_P(simd, states_on_different_paths_keep_their_own) {
  std::mt19937 gen(29);
  std::vector<synth_test::slot_input> slots;
  for (int i = 0; i < 80; i++) slots.push_back(synth_test::random_slot(gen, 0.5f));
  auto fresh = [](int path) {
    auto s = std::make_unique<synth_state>();
    synth_state_init(*s, 32768);
    synth_select_simd(*s, path + 1);
    return s;
  };
  auto slot = [&](synth_state& s, size_t i) {
    return synth_test::run_slot_pair(synth_1to1, slots[i], slots[i + 1], s).pcm;
  };
  const auto vector_alone = fresh(GetParam()), scalar_alone = fresh(SIMD_SCALAR);
  const auto vector_state = fresh(GetParam()), scalar_state = fresh(SIMD_SCALAR);
  for (size_t i = 0; i + 1 < slots.size(); i += 2) {
    const std::vector<int16_t> v = slot(*vector_state, i);
    const std::vector<int16_t> c = slot(*scalar_state, i);
    ASSERT_EQ(v, slot(*vector_alone, i)) << "slot " << i;
    ASSERT_EQ(c, slot(*scalar_alone, i)) << "slot " << i;
  }
}

TEST_P(simd, window_clips_infinities_and_silences_nan_like_the_scalar_path) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (float bad : {nan, inf, -inf, 1e30f}) {
    SCOPED_TRACE(bad);
    std::vector<synth_test::slot_input> slots(40);
    slots[0][3] = bad;
    slots[1][7] = bad;
    const synth_run want = run_synth(SIMD_SCALAR, slots);
    const synth_run got = run_synth(GetParam(), slots);
    EXPECT_EQ(got.pcm, want.pcm);
    EXPECT_EQ(got.clips, want.clips);
  }
}

// The wide encodings' transform runs in double precision: the rows a
// vector path leaves in the ring are those of the plain code, value for
// value, in every family, for both channels at once and for one. One
// channel at the full rate on AVX2 takes other products (folded matrix
// products in double), whose roundings may move a row value to the
// neighbouring float, and no further.
TEST_P(simd, wide_transform_rows_equal_the_scalar_path) {
  struct family {
    const char* name;
    const synth_set* sets;
    int lanes;  // values of row a; row b has one more
  };
  const family families[] = {{"1to1", synth_1to1_sets, 16}, {"2to1", synth_2to1_sets, 8}, {"4to1", synth_4to1_sets, 4}};
  std::mt19937 gen(41);
  for (const family& f : families)
    for (int channels : {1, 2})
      for (float amplitude : {1.0f, 3.0f, 1e30f}) {
        SCOPED_TRACE(testing::Message() << f.name << " channels " << channels << " amplitude " << amplitude);
        synth_test::slot_input x = synth_test::random_slot(gen, amplitude);
        synth_test::slot_input y = synth_test::random_slot(gen, amplitude);
        auto rows_on = [&](int path) {
          auto s = std::make_unique<synth_state>();
          synth_state_init(*s, 32768);
          synth_select_simd(*s, path + 1);
          synth_test::slot_input l = x, r = y;
          std::vector<unsigned char> out(MAX_SLOT_BYTES);
          int fill = 0;
          const synth_set& set = f.sets[static_cast<int>(sample_kind::f32)];
          if (channels == 2)
            set.stereo(*s, l.data(), r.data(), out.data(), &fill);
          else
            set.mono(*s, l.data(), out.data(), &fill);
          return s;
        };
        const auto want = rows_on(SIMD_SCALAR), got = rows_on(GetParam());
        const bool folded = GetParam() == SIMD_AVX2 && f.lanes == 16 && channels == 1 && simd_best() >= SIMD_AVX2;
        auto expect_row = [&](float g, float w, const char* row, int ch, int i) {
          if (folded) {
            const float step = std::nextafter(std::fabs(w), INFINITY) - std::fabs(w);
            EXPECT_LE(std::fabs(g - w), step) << row << " " << ch << " " << i << ": " << g << " against " << w;
          } else {
            EXPECT_EQ(g, w) << row << " " << ch << " " << i;
          }
        };
        for (int ch = 0; ch < channels; ch++) {
          for (int i = 0; i < f.lanes; i++)
            expect_row(synthesis::row_a(*got, 0, ch)[i], synthesis::row_a(*want, 0, ch)[i], "a", ch, i);
          for (int i = 0; i <= f.lanes; i++)
            expect_row(synthesis::row_b(*got, 0, ch)[i], synthesis::row_b(*want, 0, ch)[i], "b", ch, i);
        }
      }
}

#if defined(__SSE2__)
// The vector store of the wide encodings writes what the plain rules write,
// byte for byte and with the same clip count, for sums at the edges of each
// range (the roundings next to them, the clip thresholds), NaN, infinities
// and negative zero, in every layout; one such sum anywhere in a slot, or
// none.
template <sample_kind K, synthesis::layout L>
void expect_wide_store_as_plain(const char* name) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float edges[] = {0.0f, -0.0f, 0.5f, 1.5f, -2.5f, 32767.49f, 32767.5f, 32768.0f, -32768.5f, -32769.0f,
                         // s24: 2^23 - 0.5 and - 2^23 - 0.5 after the scale of 2^8
                         32767.998046875f, -32768.001953125f, 32767.99609375f,
                         // s32: 2^31 and - 2^31 after the scale of 2^16
                         32768.0f * 1.0000001f, -32768.0f, -32768.0f * 1.0000001f,
                         1e30f, -1e30f, nan, inf, -inf, 1.0f / 65536.0f, 3.0f / 512.0f};
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> dist(-30000.0f, 30000.0f);
  for (int frames : {8, 16, 32})
    for (float edge : edges)
      for (int at : {-1, 0, frames - 1, 2 * frames - 1}) {  // where the edge goes (-1: nowhere)
        SCOPED_TRACE(testing::Message() << name << " frames " << frames << " sum " << edge << " at " << at);
        float sums[2][synthesis::POSITIONS];
        for (auto& ch : sums)
          for (float& v : ch) v = dist(gen);
        if (at >= 0) sums[at / frames][at % frames] = edge;
        if (at == -1) sums[0][1] = edge;  // and the first channel of a one-channel layout
        std::vector<unsigned char> want(MAX_SLOT_BYTES, 0xa5), got(MAX_SLOT_BYTES, 0xa5);
        const int want_clip = synthesis::store_frames<K, L>(sums, 0, frames, want.data());
        const int got_clip = synthesis::wide_store_avx2<K, L>(sums, frames, got.data());
        EXPECT_EQ(got_clip, want_clip);
        ASSERT_EQ(got, want) << "nothing beyond the frames either";
      }
}

TEST(wide_store, writes_what_the_plain_rules_write) {
  if (simd_best() < SIMD_AVX2) GTEST_SKIP() << "the processor lacks AVX2";
  using synthesis::layout;
  expect_wide_store_as_plain<sample_kind::s24, layout::stereo>("s24 stereo");
  expect_wide_store_as_plain<sample_kind::s24, layout::mono>("s24 mono");
  expect_wide_store_as_plain<sample_kind::s24, layout::mono2stereo>("s24 mono2stereo");
  expect_wide_store_as_plain<sample_kind::s32, layout::stereo>("s32 stereo");
  expect_wide_store_as_plain<sample_kind::s32, layout::mono>("s32 mono");
  expect_wide_store_as_plain<sample_kind::s32, layout::mono2stereo>("s32 mono2stereo");
  expect_wide_store_as_plain<sample_kind::f32, layout::stereo>("f32 stereo");
  expect_wide_store_as_plain<sample_kind::f32, layout::mono>("f32 mono");
  expect_wide_store_as_plain<sample_kind::f32, layout::mono2stereo>("f32 mono2stereo");
}
#endif

INSTANTIATE_TEST_SUITE_P(paths, simd, ::testing::Values(SIMD_SSE2, SIMD_AVX2),
                         [](const auto& info) { return std::string(simd_name(info.param)); });

}  // namespace
