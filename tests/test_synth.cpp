// The fast cosine transform and the polyphase synthesis, held against the
// synthesis subband filter of ISO/IEC 11172-3 (Annex A) computed directly in
// double precision; clipping and the output contract of every member of the
// fixed-rate families.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "reference_synth.h"
#include "synth.h"
#include "synth_testutil.h"
#include "synthesis.h"

namespace {

using synth_test::random_slot;
using synth_test::sample_at;
using synth_test::SB;
using synth_test::slot_input;
using synth_test::state;

// The synthesis subband filter as the standard's flow chart states it: shift
// the 1024-value V, matrix the 32 subband samples into V[0..63], build U from
// V, window with D and sum 16 terms per output sample.
using standard_filter = reference_synth::filter;

// Rounding (to nearest, halves to even) and clipping of the synthesis,
// applied to a reference value.
int16_t pcm_rule(double v) {
  const double r = std::nearbyint(v);
  if (r > 32767.0) return 32767;
  if (r < -32768.0) return -32768;
  return static_cast<int16_t>(r);
}

// Accepts out when some value within tol of ref yields it.
::testing::AssertionResult near_reference(int16_t out, double ref, double tol) {
  if (pcm_rule(ref - tol) <= out && out <= pcm_rule(ref + tol))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << out << ", standard filter " << ref;
}

using stereo_slot = synth_test::slot_pair;

// One time slot of both channels through a two-channel function, called as
// the frame decoders call it: 2 * samples interleaved values.
stereo_slot run_stereo(synth_func f, slot_input left, slot_input right, int samples) {
  stereo_slot out = synth_test::run_slot_pair(f, left, right);
  EXPECT_EQ(out.fill, 4 * samples);
  return out;
}

// Sixteen silent slots leave nothing but zeros in the ring and bring the
// ring position back to where it was.
void flush(synth_func f, int samples = 32) {
  for (int i = 0; i < 16; i++) run_stereo(f, {}, {}, samples);
}

class SynthTest : public ::testing::Test {
 protected:
  void SetUp() override { synth_test::init_state(32768); }
  void TearDown() override { synth_test::init_state(32768); }
};

// ---------------------------------------------------------------------------
// dct64

using Dct64Test = SynthTest;

// The rows of a ring position: room for 24 values, as in the ring.
using row = std::array<float, synthesis::ROW>;

// X[n], the unnormalised DCT-II of x.
double dct_of(const slot_input& x, int n) {
  double sum = 0;
  for (int k = 0; k < SB; k++) sum += x[k] * std::cos(n * (2 * k + 1) * M_PI / 64);
  return sum;
}

TEST_F(Dct64Test, EqualsTheDctIIOfItsInput) {
  std::mt19937 gen(7);
  for (int trial = 0; trial < 20; trial++) {
    const slot_input x = random_slot(gen, 1.0f);
    row a{}, b{};
    dct64(x.data(), a.data(), b.data(), state().simd);
    double magnitude = 0;
    for (float v : x) magnitude += std::fabs(v);
    const double tol = 1e-6 * magnitude;
    for (int m = 0; m < 16; m++) EXPECT_NEAR(a[m], dct_of(x, 16 + m), tol) << "a " << m;
    for (int m = 0; m <= 16; m++) EXPECT_NEAR(b[m], dct_of(x, 16 - m), tol) << "b " << m;
  }
}

// Row a keeps its constant 0 at 16; row b may spill three values past 16.
TEST_F(Dct64Test, WritesOnlyItsRowsAndKeepsTheInput) {
  std::mt19937 gen(3);
  slot_input x = random_slot(gen, 1.0f);
  const slot_input saved = x;
  row a, b;
  a.fill(-7.0f), b.fill(-7.0f);
  dct64(x.data(), a.data(), b.data(), state().simd);
  EXPECT_EQ(x, saved);
  for (int i = 0; i < synthesis::ROW; i++) {
    EXPECT_EQ(a[i] == -7.0f, i >= 16) << "a " << i;
    if (i <= 16 || i >= 20) {
      EXPECT_EQ(b[i] == -7.0f, i >= 20) << "b " << i;
    }
  }
}

TEST_F(Dct64Test, ZeroAndImpulseInputs) {
  row a, b;
  slot_input x{};
  a.fill(1.0f), b.fill(1.0f);
  dct64(x.data(), a.data(), b.data(), state().simd);
  for (int m = 0; m < 16; m++) EXPECT_EQ(a[m], 0.0f) << m;
  for (int m = 0; m <= 16; m++) EXPECT_EQ(b[m], 0.0f) << m;

  x[0] = 1.0f;
  dct64(x.data(), a.data(), b.data(), state().simd);
  for (int m = 0; m < 16; m++) EXPECT_NEAR(a[m], std::cos((16 + m) * M_PI / 64), 2e-7);
  for (int m = 0; m <= 16; m++) EXPECT_NEAR(b[m], std::cos((16 - m) * M_PI / 64), 2e-7);
  EXPECT_EQ(b[16], 1.0f);
  EXPECT_EQ(a[0], b[0]);
  EXPECT_FLOAT_EQ(a[0], 0.70710677f);
}

// ---------------------------------------------------------------------------
// The window against the standard's table

// The taps are 32768 D[i]: with the printed nine decimals of each D[i]
// times 65536 rounding back to an integer, they are that integer halved.
TEST_F(SynthTest, WindowIsTheStandardsTableAtFullScale) {
  for (int i = 0; i < 512; i++) {
    const auto want = static_cast<float>(std::nearbyint(65536 * reference_synth::D[i]) / 2);
    ASSERT_EQ(synth_window_tap(i), want) << "D[" << i << "]";
  }
}

// ---------------------------------------------------------------------------
// synth_1to1 against the standard's filter

// The float error of the transform and the window sums, 32 single-precision
// ulps of full scale (32768), on top of the rounding.
constexpr double TOLERANCE = 32 * 32768.0 * std::numeric_limits<float>::epsilon() / 2;

using Synth1to1Test = SynthTest;

TEST_F(Synth1to1Test, MatchesTheStandardFilterOnRandomInput) {
  flush(synth_1to1);
  standard_filter ref_left, ref_right;
  std::mt19937 gen(11);
  for (int s = 0; s < 3000; s++) {
    // Loud and quiet stretches; output peaks near full scale.
    const float amplitude = (s / 200) % 2 ? 0.05f : 0.002f;
    const slot_input left = random_slot(gen, amplitude);
    const slot_input right = random_slot(gen, amplitude);
    const stereo_slot out = run_stereo(synth_1to1, left, right, 32);
    const auto want_left = ref_left.slot(left.data());
    const auto want_right = ref_right.slot(right.data());
    EXPECT_EQ(out.clip, 0);
    for (int n = 0; n < SB; n++) {
      ASSERT_TRUE(near_reference(out.pcm[2 * n], 32768 * want_left[n], TOLERANCE))
          << "slot " << s << " left sample " << n;
      ASSERT_TRUE(near_reference(out.pcm[2 * n + 1], 32768 * want_right[n], TOLERANCE))
          << "slot " << s << " right sample " << n;
    }
  }
}

TEST_F(Synth1to1Test, MatchesTheStandardFilterOnImpulses) {
  for (int band = 0; band < SB; band++) {
    for (float amplitude : {0.8f, -0.3f}) {
      flush(synth_1to1);
      standard_filter ref;
      for (int s = 0; s < 18; s++) {
        slot_input x{};
        if (s == 0) x[band] = amplitude;
        const stereo_slot out = run_stereo(synth_1to1, x, {}, 32);
        const auto want = ref.slot(x.data());
        for (int n = 0; n < SB; n++) {
          ASSERT_TRUE(near_reference(out.pcm[2 * n], 32768 * want[n], TOLERANCE))
              << "band " << band << " slot " << s << " sample " << n;
          ASSERT_EQ(out.pcm[2 * n + 1], 0);
        }
      }
    }
  }
}

TEST_F(Synth1to1Test, SixteenSilentSlotsLeaveExactZeros) {
  std::mt19937 gen(5);
  for (int s = 0; s < 40; s++)
    run_stereo(synth_1to1, random_slot(gen, 3.0f), random_slot(gen, 3.0f), 32);
  for (int s = 0; s < 16; s++) run_stereo(synth_1to1, {}, {}, 32);
  const stereo_slot out = run_stereo(synth_1to1, {}, {}, 32);
  EXPECT_EQ(out.pcm, std::vector<int16_t>(64, 0));
}

TEST_F(Synth1to1Test, ScaleZeroSilencesAndNegativeScaleInverts) {
  std::mt19937 gen(9);
  std::vector<slot_input> inputs;
  for (int s = 0; s < 64; s++) inputs.push_back(random_slot(gen, 0.05f));
  auto run = [&](long scale) {
    synth_test::set_scale(scale);
    flush(synth_1to1);
    std::vector<int16_t> all;
    for (const auto& x : inputs) {
      const stereo_slot out = run_stereo(synth_1to1, x, x, 32);
      all.insert(all.end(), out.pcm.begin(), out.pcm.end());
    }
    return all;
  };
  const std::vector<int16_t> normal = run(32768);
  const std::vector<int16_t> silent = run(0);
  const std::vector<int16_t> inverted = run(-32768);
  ASSERT_EQ(normal.size(), inverted.size());
  int nonzero = 0;
  for (size_t i = 0; i < normal.size(); i++) {
    EXPECT_EQ(silent[i], 0) << i;
    // Negating the scale negates every value of the transform and every sum exactly.
    EXPECT_EQ(inverted[i], -normal[i]) << i;
    nonzero += normal[i] != 0;
  }
  EXPECT_GT(nonzero, 1000);
}

// The one-channel and the two-channel functions of a family share the ring
// and move it alike: a one-channel slot among two-channel ones leaves the
// left channel as a two-channel slot with the same left input does.
TEST_F(Synth1to1Test, OneChannelSlotsMoveTheRingAsTwoChannelOnes) {
  std::mt19937 gen(13);
  std::vector<std::pair<slot_input, slot_input>> in;
  for (int s = 0; s < 40; s++) in.emplace_back(random_slot(gen, 0.05f), random_slot(gen, 0.05f));
  auto left_with_mono_at = [&](int mono_slot) {
    flush(synth_1to1);
    std::vector<int16_t> left;
    for (int s = 0; s < static_cast<int>(in.size()); s++) {
      if (s == mono_slot) {
        unsigned char buf[64];
        int fill = 0;
        slot_input x = in[s].first;
        synth_1to1_mono(state(), x.data(), buf, &fill);
        for (int n = 0; n < SB; n++) left.push_back(sample_at(buf + 2 * n));
        continue;
      }
      const stereo_slot out = run_stereo(synth_1to1, in[s].first, in[s].second, 32);
      const std::vector<int16_t> l = synth_test::channel_of(out.pcm, 0);
      left.insert(left.end(), l.begin(), l.end());
    }
    return left;
  };
  EXPECT_EQ(left_with_mono_at(20), left_with_mono_at(-1));
}

// One ring serves the family in use: another family takes it over from
// silence, and so does the first one when it comes back, as if each started
// a stream of its own.
TEST_F(Synth1to1Test, AChangeOfFamilyStartsTheNewOneFromSilence) {
  std::mt19937 gen(31);
  std::vector<std::pair<slot_input, slot_input>> in;
  for (int s = 0; s < 60; s++) in.emplace_back(random_slot(gen, 0.3f), random_slot(gen, 0.3f));
  struct stretch {
    synth_func f;
    size_t from, to;
  } const stretches[] = {{synth_1to1, 0, 20}, {synth_2to1, 20, 30}, {synth_4to1, 30, 40},
                         {synth_ntom, 40, 50}, {synth_1to1, 50, 60}};
  auto run = [&](synth_state& s, const stretch& st) {
    std::vector<int16_t> all;
    for (size_t i = st.from; i < st.to; i++) {
      const stereo_slot out = synth_test::run_slot_pair(st.f, in[i].first, in[i].second, s);
      all.insert(all.end(), out.pcm.begin(), out.pcm.end());
    }
    return all;
  };
  auto fresh = [] {
    auto s = std::make_unique<synth_state>();
    synth_state_init(*s, 32768);
    synth_select_simd(*s, state().simd + 1);
    return s;
  };
  const auto changing = fresh();
  for (const stretch& st : stretches) {
    SCOPED_TRACE(testing::Message() << "slots " << st.from << " to " << st.to);
    const std::vector<int16_t> got = run(*changing, st);
    EXPECT_EQ(got, run(*fresh(), st));
    EXPECT_NE(std::count(got.begin(), got.end(), 0), static_cast<long>(got.size()));
  }
}

// Each decoder's state holds its own histories and window: slots through one
// state leave the output of another untouched.
TEST_F(Synth1to1Test, StatesKeepTheirOwnHistoriesAndWindows) {
  std::mt19937 gen(19);
  std::vector<std::pair<slot_input, slot_input>> loud, quiet;
  for (int s = 0; s < 40; s++) {
    loud.emplace_back(random_slot(gen, 0.05f), random_slot(gen, 0.05f));
    quiet.emplace_back(random_slot(gen, 0.01f), random_slot(gen, 0.01f));
  }
  auto alone = [](const std::vector<std::pair<slot_input, slot_input>>& in, long scale) {
    auto s = std::make_unique<synth_state>();
    synth_state_init(*s, scale);
    std::vector<int16_t> all;
    for (const auto& [l, r] : in) {
      const stereo_slot out = synth_test::run_slot_pair(synth_1to1, l, r, *s);
      all.insert(all.end(), out.pcm.begin(), out.pcm.end());
    }
    return all;
  };
  const std::vector<int16_t> want_a = alone(loud, 32768), want_b = alone(quiet, 16384);
  auto a = std::make_unique<synth_state>(), b = std::make_unique<synth_state>();
  synth_state_init(*a, 32768);
  synth_state_init(*b, 16384);
  std::vector<int16_t> got_a, got_b;
  for (size_t i = 0; i < loud.size(); i++) {
    const stereo_slot oa = synth_test::run_slot_pair(synth_1to1, loud[i].first, loud[i].second, *a);
    const stereo_slot ob = synth_test::run_slot_pair(synth_1to1, quiet[i].first, quiet[i].second, *b);
    got_a.insert(got_a.end(), oa.pcm.begin(), oa.pcm.end());
    got_b.insert(got_b.end(), ob.pcm.begin(), ob.pcm.end());
  }
  EXPECT_EQ(got_a, want_a);
  EXPECT_EQ(got_b, want_b);
  EXPECT_NE(want_a, want_b);
}

// ---------------------------------------------------------------------------
// Clipping and conversion, exactly.
//
// A slot whose 32 subband samples all equal y / 32 makes the transform put
// exactly y into the last value of its odd-age row and exact zeros
// everywhere else; only sample 16 of the following slots then reads it, as
// one product window tap * y, times the scale factor (scale / 32768, in
// float). At the scale 65536 and y = 1 that is twice the tap, 65536 D[i],
// an integer: so every sum is known exactly and the scale can steer a tap
// onto the clipping bounds.

struct dc_response {
  std::array<int16_t, 16> pcm16;  // sample 16 of the impulse slot and the 15 after it
  std::array<int, 16> clip;
};

dc_response run_dc_impulse(float y) {
  flush(synth_1to1);
  dc_response r;
  for (int s = 0; s < 16; s++) {
    slot_input x{};
    if (s == 0) x.fill(y / 32);
    const stereo_slot out = run_stereo(synth_1to1, x, {}, 32);
    r.clip[s] = out.clip;
    r.pcm16[s] = out.pcm[2 * 16];
    for (int n = 0; n < SB; n++)
      if (n != 16) {
        EXPECT_EQ(out.pcm[2 * n], 0) << "slot " << s << " sample " << n;
      }
  }
  return r;
}

// The sum of sample 16 for a slot whose tap is tap2 / 2.
float dc_sum(int tap2, float y, long scale) {
  const float f = static_cast<float>(static_cast<double>(scale) / 32768);
  const float product = static_cast<float>(tap2) / 2 * y;
  return tap2 == 0 ? 0.0f : product * f;
}

// A scale near boundary * 65536 / tap2 at which the slot with tap tap2 meets
// the sum boundary exactly, or 0.
long scale_meeting(float boundary, int tap2) {
  const long centre = std::lround(boundary * 65536.0 / tap2);
  for (long d = 0; d < 100000; d++)
    for (long scale : {centre - d, centre + d})
      if (dc_sum(tap2, 1.0f, scale) == boundary) return scale;
  return 0;
}

TEST_F(SynthTest, ClippingAndRoundingAreExact) {
  // Taps in units of 1 / 65536, in the order the slots meet them. All but the
  // largest, 64019 (D[240] = 0.976852417), fit the 16-bit range.
  synth_test::set_scale(65536);
  const dc_response probe = run_dc_impulse(1.0f);
  std::array<int, 16> tap_of_slot;
  std::vector<int> taps;
  int smallest = 0;  // the tap of 5, with its sign
  for (int s = 0; s < 16; s++) {
    tap_of_slot[s] = probe.pcm16[s];
    if (probe.clip[s]) tap_of_slot[s] = probe.pcm16[s] > 0 ? 64019 : -64019;
    if (tap_of_slot[s] != 0) taps.push_back(std::abs(tap_of_slot[s]));
    if (std::abs(tap_of_slot[s]) == 5) smallest = tap_of_slot[s];
  }
  std::sort(taps.begin(), taps.end());
  ASSERT_EQ(taps, (std::vector<int>{5, 45, 104, 146, 1567, 9727, 9975, 64019}));

  // The smallest tap times the largest scales lands on every bound.
  auto meeting = [smallest](float boundary) { return scale_meeting(boundary, smallest); };
  struct clip_case {
    long scale;
    float y;
    float boundary;  // a sum that must occur exactly (0: none)
    const char* what;
  } const cases[] = {
      {meeting(32767.0f), 1.0f, 32767.0f, "32767.0: kept, not counted"},
      {meeting(32767.25f), 1.0f, 32767.25f, "32767.25: rounds to 32767, not counted"},
      {meeting(32767.5f), 1.0f, 32767.5f, "32767.5: rounds to 32768, stored as 32767 and counted"},
      {meeting(-32768.0f), 1.0f, -32768.0f, "-32768.0: kept, not counted"},
      {meeting(-32768.5f), 1.0f, -32768.5f, "-32768.5: rounds to the even -32768, not counted"},
      {meeting(-32768.5f) / 1000 * 1001, 1.0f, 0.0f, "below -32768.5: stored as -32768 and counted"},
      {65536, 0.1f, -0.5f, "halves round to the even neighbour: taps -5 and 45 give -0.5 and 4.5"},
      {65536, -0.1f, 0.5f, "the same halves of the other sign"},
      {65536, -0.3f, 0.0f, "negative fractions round to nearest"},
      {65536, 0.0123f, 0.0f, "positive fractions round to nearest"},
      {65536, 3e38f, 0.0f, "sums overflowing to infinity clip"},
      {65536, -3e38f, 0.0f, "sums overflowing to minus infinity clip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.scale, 0);
    synth_test::set_scale(c.scale);
    const dc_response r = run_dc_impulse(c.y);
    bool boundary_met = c.boundary == 0.0f;
    for (int s = 0; s < 16; s++) {
      const float sum = dc_sum(tap_of_slot[s], c.y, c.scale);
      boundary_met |= sum == c.boundary;
      EXPECT_EQ(r.pcm16[s], pcm_rule(sum)) << "slot " << s << " sum " << sum;
      const double rounded = std::nearbyint(sum);
      EXPECT_EQ(r.clip[s], rounded > 32767.0 || rounded < -32768.0 ? 1 : 0) << "slot " << s;
    }
    EXPECT_TRUE(boundary_met) << c.boundary;
  }
}

// A damaged stream can deliver NaN or infinite subband samples; they must
// come out as 0 (NaN) or clipped (infinities), never as a conversion of a
// non-number.
TEST_F(SynthTest, NanAndInfinitiesNeverReachTheConversion) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (float bad : {nan, inf, -inf}) {
    SCOPED_TRACE(bad);
    flush(synth_1to1);
    int clipped = 0;
    for (int s = 0; s < 17; s++) {
      slot_input x{};
      if (s == 0) x[3] = bad;
      const stereo_slot out = run_stereo(synth_1to1, x, x, 32);
      int full_scale = 0;
      for (int16_t v : out.pcm) {
        if (std::isnan(bad)) {
          EXPECT_EQ(v, 0);
        }
        EXPECT_TRUE(v == 0 || v == 32767 || v == -32768) << v;
        full_scale += v != 0;
      }
      EXPECT_EQ(out.clip, full_scale) << "slot " << s;
      clipped += out.clip;
    }
    if (!std::isnan(bad)) {
      EXPECT_GT(clipped, 0);
    }
    // Sixteen slots later the ring is clean again.
    const stereo_slot after = run_stereo(synth_1to1, {}, {}, 32);
    EXPECT_EQ(after.pcm, std::vector<int16_t>(64, 0));
  }
}

// The wide encodings under the same inputs: NaN stores 0, infinities the
// range's ends (float: +-1.0), each counted as clipped.
TEST_F(SynthTest, WideEncodingsStoreNanAsZeroAndClipInfinities) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct kind_case {
    sample_kind kind;
    int bytes;
    double top;  // the value of full scale in the stored type
  } const kinds[] = {{sample_kind::s24, 3, 8388607}, {sample_kind::s32, 4, 2147483647}, {sample_kind::f32, 4, 1.0}};
  auto value_at = [](const kind_case& k, const unsigned char* p) -> double {
    if (k.kind == sample_kind::f32) {
      float f;
      std::memcpy(&f, p, 4);
      return f;
    }
    int64_t v = 0;
    for (int i = 0; i < k.bytes; i++) v |= static_cast<int64_t>(p[i]) << (8 * i);
    const int bits = 8 * k.bytes;
    return static_cast<double>(static_cast<int64_t>(static_cast<uint64_t>(v) << (64 - bits)) >> (64 - bits));
  };
  for (const kind_case& k : kinds) {
    const synth_func f = synth_1to1_sets[static_cast<int>(k.kind)].stereo;
    for (float bad : {nan, inf, -inf}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(k.kind)) + " " + std::to_string(bad));
      for (int s = 0; s < 16; s++) synth_test::run_slot_pair(f, {}, {});  // a clean ring
      int clipped = 0, full_scale = 0;
      for (int s = 0; s < 17; s++) {
        slot_input x{}, silent{};
        if (s == 0) x[3] = bad;
        unsigned char buf[MAX_SLOT_BYTES];
        int fill = 0;
        const int clip = f(state(), x.data(), silent.data(), buf, &fill);
        ASSERT_EQ(fill, 32 * 2 * k.bytes);
        for (int n = 0; n < 32; n++) {
          const double v = value_at(k, buf + 2 * k.bytes * n);
          ASSERT_EQ(value_at(k, buf + 2 * k.bytes * n + k.bytes), 0.0);
          if (std::isnan(bad)) {
            ASSERT_EQ(v, 0.0);
          }
          ASSERT_TRUE(v == 0 || v == k.top || v == -k.top - (k.kind == sample_kind::f32 ? 0 : 1)) << v;
          full_scale += v != 0;
        }
        clipped += clip;
      }
      EXPECT_EQ(clipped, full_scale);
      if (!std::isnan(bad)) {
        EXPECT_GT(clipped, 0);
      }
    }
    for (int s = 0; s < 16; s++) synth_test::run_slot_pair(f, {}, {});
  }
}

// ---------------------------------------------------------------------------
// The equalizer: the factors of a state scale the subbands of every call
// when its switch is on. (Reading them from "equalize.dat" is the player's,
// tested in test_equalizer.)

using EqualizerTest = SynthTest;

// Factors of each band, left and right; every band not listed keeps 1.0.
struct band_factor {
  int band;
  float left, right;
};

void set_factors(std::initializer_list<band_factor> factors) {
  for (auto& channel : state().equalizer)
    for (float& f : channel) f = 1.0f;
  for (const band_factor& f : factors) {
    state().equalizer[0][f.band] = f.left;
    state().equalizer[1][f.band] = f.right;
  }
}

// The same factors in every band.
void set_all_factors(float left, float right) {
  for (int b = 0; b < SB; b++) {
    state().equalizer[0][b] = left;
    state().equalizer[1][b] = right;
  }
}

TEST_F(EqualizerTest, ScalesEachBandOfItsChannelInPlace) {
  set_factors({{0, 1, 1}, {1, 0.5f, 2}, {2, -1, 0}});
  std::array<float, SB> left, right;
  for (int b = 0; b < SB; b++) left[b] = right[b] = static_cast<float>(b + 1);
  do_equalizer(left.data(), state().equalizer[0]);
  do_equalizer(right.data(), state().equalizer[1]);
  EXPECT_EQ(left[0], 1.0f);
  EXPECT_EQ(left[1], 1.0f);
  EXPECT_EQ(left[2], -3.0f);
  EXPECT_EQ(right[1], 4.0f);
  EXPECT_EQ(right[2], 0.0f);
  for (int b = 3; b < SB; b++) EXPECT_EQ(left[b], b + 1.0f);
  for (int b = 3; b < SB; b++) EXPECT_EQ(right[b], b + 1.0f);
}

// The switch, in every family.

std::array<float, SB> random_slot(std::mt19937& gen) { return synth_test::random_slot(gen, 0.05f); }

struct stereo_run {
  std::vector<int16_t> left, right;
  bool inputs_changed = false;
};

// 16 slots of random input through both channels of f, after 16 silent ones
// (which clear the ring); the output of the random slots.
stereo_run run(synth_func f, std::mt19937 gen) {
  unsigned char buf[MAX_SLOT_BYTES];
  stereo_run r;
  for (int s = 0; s < 32; s++) {
    std::array<float, SB> l{}, rt{};
    if (s >= 16) l = random_slot(gen), rt = random_slot(gen);
    const auto l0 = l, r0 = rt;
    int fill = 0;
    f(state(), l.data(), rt.data(), buf, &fill);
    r.inputs_changed |= l != l0 || rt != r0;
    if (s < 16) continue;
    for (int n = 0; n < fill / 4; n++) {
      r.left.push_back(sample_at(buf + 4 * n));
      r.right.push_back(sample_at(buf + 4 * n + 2));
    }
  }
  return r;
}

bool silent(const std::vector<int16_t>& v) {
  for (int16_t s : v)
    if (s != 0) return false;
  return true;
}

TEST_F(EqualizerTest, EveryFamilyAppliesTheFactorsOnlyWhenSwitchedOn) {
  const synth_func bases[] = {synth_1to1, synth_2to1, synth_4to1, synth_ntom};
  std::mt19937 gen(41);
  for (synth_func f : bases) {
    set_all_factors(1, 0);
    state().use_equalizer = 0;
    synth_ntom_set_step(state(), 44100, 48000);
    const stereo_run off = run(f, gen);
    EXPECT_FALSE(off.inputs_changed);
    EXPECT_FALSE(silent(off.right));

    state().use_equalizer = 1;
    synth_ntom_set_step(state(), 44100, 48000);
    const stereo_run on = run(f, gen);
    EXPECT_TRUE(on.inputs_changed) << "the caller's subbands are scaled in place";
    EXPECT_TRUE(silent(on.right));
    EXPECT_EQ(on.left, off.left);
  }
}

TEST_F(EqualizerTest, OneChannelOutputUsesTheLeftFactors) {
  const synth_mono_func monos[] = {synth_1to1_mono, synth_2to1_mono, synth_4to1_mono,
                                   synth_ntom_mono};
  synth_ntom_set_step(state(), 44100, 44100);
  state().use_equalizer = 1;
  for (const char* file : {"0 1", "1 0"}) {
    set_all_factors(file[0] == '1' ? 1.0f : 0.0f, file[2] == '1' ? 1.0f : 0.0f);
    for (synth_mono_func f : monos) {
      std::mt19937 gen(43);
      unsigned char buf[MAX_SLOT_BYTES];
      std::vector<int16_t> out;
      for (int s = 0; s < 32; s++) {
        std::array<float, SB> x{};
        if (s >= 16) x = random_slot(gen);
        int fill = 0;
        f(state(), x.data(), buf, &fill);
        if (s < 16) continue;
        for (int n = 0; n < fill / 2; n++) out.push_back(sample_at(buf + 2 * n));
      }
      EXPECT_EQ(silent(out), file[0] == '0') << "factors " << file;
    }
  }
}


// ---------------------------------------------------------------------------
// Members of the fixed-rate families: what each writes where.

struct family {
  const char* name;
  int samples;
  synth_func base;
  synth_func eight;
  synth_mono_func mono;
  synth_mono_func mono2stereo;
  synth_mono_func eight_mono;
  synth_mono_func eight_mono2stereo;
};

void PrintTo(const family& f, std::ostream* os) { *os << f.name; }

const family families[] = {
    {"1to1", 32, synth_1to1, synth_1to1_8bit, synth_1to1_mono, synth_1to1_mono2stereo,
     synth_1to1_8bit_mono, synth_1to1_8bit_mono2stereo},
    {"2to1", 16, synth_2to1, synth_2to1_8bit, synth_2to1_mono, synth_2to1_mono2stereo,
     synth_2to1_8bit_mono, synth_2to1_8bit_mono2stereo},
    {"4to1", 8, synth_4to1, synth_4to1_8bit, synth_4to1_mono, synth_4to1_mono2stereo,
     synth_4to1_8bit_mono, synth_4to1_8bit_mono2stereo},
};

class MemberTest : public ::testing::TestWithParam<family> {
 protected:
  void SetUp() override {
    synth_test::init_state(32768);
    state().conv16to8 = conv16to8_table(eight_bit_code::ulaw);
    prepare();
    reference_ = run_stereo(GetParam().base, in_.last_left, in_.last_right, GetParam().samples);
    left_ = synth_test::channel_of(reference_.pcm, 0);
    right_ = synth_test::channel_of(reference_.pcm, 1);
    left_clip_ = 0;
    prepare();
    slot_input l = in_.last_left;
    unsigned char scratch[MAX_SLOT_BYTES];
    int fill = 0;
    left_clip_ = GetParam().mono(state(), l.data(), scratch, &fill);
    ASSERT_GT(left_clip_, 0);
    ASSERT_LT(left_clip_, reference_.clip);
  }

  // The same state before the last slot every time: 16 silent slots, then
  // 15 slots of history (31 slots, and the flush restores the phase).
  void prepare() {
    const int n = GetParam().samples;
    flush(GetParam().base, n);
    for (const auto& [l, r] : in_.history) run_stereo(GetParam().base, l, r, n);
  }

  static constexpr int START = 10;  // any even fill position
  const synth_test::companion_inputs in_{17};
  stereo_slot reference_;
  std::vector<int16_t> left_, right_;  // reference_ by channel
  int left_clip_ = 0;
};

TEST_P(MemberTest, EightBitInterleavesCodesByChannel) {
  prepare();
  synth_test::expect_eight_bit(GetParam().eight, in_.last_left, in_.last_right, left_, right_,
                               reference_.clip, START);
}

TEST_P(MemberTest, MonoMembersWriteChannelZero) {
  const family& f = GetParam();
  for (const auto& m :
       synth_test::mono_members(f.mono, f.mono2stereo, f.eight_mono, f.eight_mono2stereo)) {
    SCOPED_TRACE(m.name);
    prepare();
    synth_test::expect_mono_member(m, in_.last_left, left_, left_clip_, START);
  }
}

INSTANTIATE_TEST_SUITE_P(Families, MemberTest, ::testing::ValuesIn(families),
                         [](const auto& info) { return std::string("f") + info.param.name; });

// ---------------------------------------------------------------------------
// One channel two slots at a time: the pair functions write, byte for byte
// and with the same clip counts, what two calls of the one-channel function
// write, and leave the ring so that the slots after them come out alike. The
// pairs start at even and at odd ring positions (a pair at 15 wraps), over a
// loud history with clips, a NaN and an infinity, with and without the
// equalizer.
struct pair_case {
  const char* name;
  synth_pair_func pair;
  synth_mono_func single;
  long from, to;  // the converter's rates, or 0
  bool eight_bit = false;
};

void PrintTo(const pair_case& c, std::ostream* os) { *os << c.name; }

const pair_case pair_cases[] = {
    {"1to1", synth_1to1_mono_pair, synth_1to1_mono, 0, 0},
    {"1to1_mono2stereo", synth_1to1_mono2stereo_pair, synth_1to1_mono2stereo, 0, 0},
    {"2to1", synth_2to1_mono_pair, synth_2to1_mono, 0, 0},
    {"2to1_mono2stereo", synth_2to1_mono2stereo_pair, synth_2to1_mono2stereo, 0, 0},
    {"4to1", synth_4to1_mono_pair, synth_4to1_mono, 0, 0},
    {"4to1_mono2stereo", synth_4to1_mono2stereo_pair, synth_4to1_mono2stereo, 0, 0},
    {"ntom_up", synth_ntom_mono_pair, synth_ntom_mono, 44100, 48000},
    {"ntom_down", synth_ntom_mono_pair, synth_ntom_mono, 48000, 22050},
    {"ntom_up_mono2stereo", synth_ntom_mono2stereo_pair, synth_ntom_mono2stereo, 22050, 44100},
    {"1to1_8bit", synth_1to1_8bit_mono_pair, synth_1to1_8bit_mono, 0, 0, true},
    {"2to1_8bit_mono2stereo", synth_2to1_8bit_mono2stereo_pair, synth_2to1_8bit_mono2stereo, 0, 0, true},
    {"4to1_8bit", synth_4to1_8bit_mono_pair, synth_4to1_8bit_mono, 0, 0, true},
    {"ntom_up_8bit", synth_ntom_8bit_mono_pair, synth_ntom_8bit_mono, 44100, 48000, true},
    {"ntom_down_8bit_mono2stereo", synth_ntom_8bit_mono2stereo_pair, synth_ntom_8bit_mono2stereo, 48000, 22050,
     true},
};

class PairTest : public ::testing::TestWithParam<pair_case> {};

TEST_P(PairTest, TwoSlotsAtOnceWriteWhatTwoSinglesWrite) {
  const pair_case& c = GetParam();
  synth_test::init_state(32768);
  std::mt19937 gen(53);
  std::vector<slot_input> in;
  for (int i = 0; i < 70; i++) in.push_back(random_slot(gen, i % 7 == 3 ? 3.0f : 0.4f));
  in[40][5] = std::numeric_limits<float>::quiet_NaN();
  in[45][2] = std::numeric_limits<float>::infinity();
  struct run_output {
    std::vector<unsigned char> bytes;
    std::vector<int> clips;  // per pair (two singles: their sum)
  };
  // lead single slots first, then pairs, then a few single slots again.
  auto run = [&](int lead, bool paired, bool equalize) {
    auto s = std::make_unique<synth_state>();
    synth_state_init(*s, 32768);
    synth_select_simd(*s, state().simd + 1);
    if (c.from) synth_ntom_set_step(*s, c.from, c.to);
    if (c.eight_bit) s->conv16to8 = conv16to8_table(eight_bit_code::ulaw);
    if (equalize) {
      for (int b = 0; b < SB; b++) s->equalizer[0][b] = 0.5f + 0.05f * b;
      std::fill(std::begin(s->equalizer[1]), std::end(s->equalizer[1]), 0.0f);
      s->use_equalizer = true;
    }
    run_output r;
    std::vector<unsigned char> buf(4 * MAX_SLOT_BYTES);
    auto single = [&](size_t i) {
      slot_input x = in[i];
      int fill = 0;
      const int clip = c.single(*s, x.data(), buf.data(), &fill);
      r.bytes.insert(r.bytes.end(), buf.begin(), buf.begin() + fill);
      return clip;
    };
    const size_t tail = in.size() - 5;
    size_t i = 0;
    for (; i < static_cast<size_t>(lead); i++) r.clips.push_back(single(i));
    for (; i + 1 < tail; i += 2) {
      if (paired) {
        slot_input x = in[i], y = in[i + 1];
        int fill = 0;
        r.clips.push_back(c.pair(*s, x.data(), y.data(), buf.data(), &fill));
        r.bytes.insert(r.bytes.end(), buf.begin(), buf.begin() + fill);
      } else {
        const int first = single(i);
        r.clips.push_back(first + single(i + 1));
      }
    }
    for (; i < in.size(); i++) r.clips.push_back(single(i));
    return r;
  };
  for (int lead : {0, 1})
    for (bool equalize : {false, true}) {
      SCOPED_TRACE(testing::Message() << "lead " << lead << (equalize ? ", equalizer" : ""));
      const run_output want = run(lead, false, equalize), got = run(lead, true, equalize);
      ASSERT_EQ(got.bytes.size(), want.bytes.size());
      EXPECT_TRUE(got.bytes == want.bytes);
      EXPECT_EQ(got.clips, want.clips);
      int clipped = 0;
      for (int n : want.clips) clipped += n;
      EXPECT_GT(clipped, 0) << "loud slots clip";
    }
}

INSTANTIATE_TEST_SUITE_P(Families, PairTest, ::testing::ValuesIn(pair_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
