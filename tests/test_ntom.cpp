// The n-to-m converter: its set-up, how many samples each call emits, which
// full-rate sample each of them holds, clip counting per stored copy, and
// the output contract of its companions.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "sorvan/decoder.h"
#include "synth_testutil.h"
#include "synthesis.h"

namespace {

using synth_test::random_slot;
using synth_test::SB;
using synth_test::slot_input;
using synth_test::state;

constexpr int64_t PHASE_ONE = 32768;

struct slot_output {
  std::vector<int16_t> left, right;
  int clip = 0;
};

slot_output run_stereo(const slot_input& left, const slot_input& right) {
  const synth_test::slot_pair pair = synth_test::run_slot_pair(synth_ntom, left, right);
  EXPECT_EQ(pair.fill % 4, 0);
  return {synth_test::channel_of(pair.pcm, 0), synth_test::channel_of(pair.pcm, 1), pair.clip};
}

// Sets the rates, then 16 silent slots: a clean ring, the ring position back
// where it was, and the phase 16384 advanced by 16 slots.
void start(long in, long out) {
  synth_ntom_set_step(state(), in, out);
  for (int i = 0; i < 16; i++) run_stereo({}, {});
}

int64_t phase_after(int64_t calls, int64_t step) {
  return (PHASE_ONE / 2 + SB * calls * step) % PHASE_ONE;
}

class NtomTest : public ::testing::Test {
 protected:
  void SetUp() override { synth_test::init_state(32768); }
};

struct rate_case {
  long in, out;
  int64_t step;
};

void PrintTo(const rate_case& c, std::ostream* os) { *os << c.in << " -> " << c.out; }

// The examples, the limits, and an output rate whose product with 32768
// passes 32 bits.
const rate_case rate_cases[] = {
    {44100, 48000, 35665}, {48000, 22050, 15052}, {8000, 48000, 196608}, {6000, 48000, 262144},
    {44100, 44100, 32768}, {48000, 90000, 61440}, {95999, 12000, 4096},  {22050, 11025, 16384},
    // Steps that are not a ratio of small numbers: the phases run through
    // many values.
    {32000, 44100, 45158}, {11025, 48000, 142663}, {24000, 44100, 60211}, {44100, 8000, 5944},
};

TEST_F(NtomTest, EmitsWhatThePhaseAccumulatorCounts) {
  for (const auto& c : rate_cases) {
    SCOPED_TRACE(testing::Message() << c.in << " -> " << c.out);
    synth_ntom_set_step(state(), c.in, c.out);
    int64_t total = 0;
    int least = 1 << 30, most = 0;
    // One second of input, and the total after it.
    const int calls = static_cast<int>(c.in / SB);
    for (int k = 0; k < calls; k++) {
      const int64_t phase = phase_after(k, c.step);
      const slot_output out = run_stereo({}, {});
      const int count = static_cast<int>(out.left.size());
      ASSERT_EQ(count, (phase + SB * c.step) / PHASE_ONE) << "call " << k;
      least = std::min(least, count);
      most = std::max(most, count);
      total += count;
    }
    EXPECT_EQ(total, (PHASE_ONE / 2 + SB * int64_t{calls} * c.step) / PHASE_ONE);
    // The step truncates: a second comes out a few samples short at most.
    const double exact = static_cast<double>(calls) * SB * c.out / c.in;
    EXPECT_LE(total, exact + 1);
    EXPECT_GE(total, exact - calls * SB / 32768.0 - 1);
    if (c.in == 44100 && c.out == 48000) {
      EXPECT_EQ(least, 34);
      EXPECT_EQ(most, 35);
      EXPECT_NEAR(static_cast<double>(total) / calls, 34.83, 0.01);
    }
    if (c.in == 48000 && c.out == 22050) {
      EXPECT_EQ(least, 14);
      EXPECT_EQ(most, 15);
    }
    if (c.step == 262144) {
      EXPECT_EQ(least, 256);
      EXPECT_EQ(most, 256);
    }
  }
}

// Every emitted sample holds the full-rate sample of its position (step
// 32768 gives the full rate); clipped samples count once per stored copy.
TEST_F(NtomTest, HoldsTheFullRateSampleOfEachPosition) {
  std::mt19937 gen(29);
  std::vector<std::pair<slot_input, slot_input>> slots;
  for (int s = 0; s < 16; s++) {
    // Loud enough that a good share of samples clip.
    const float amplitude = s % 2 ? 0.6f : 0.02f;
    slots.emplace_back(random_slot(gen, amplitude), random_slot(gen, amplitude));
  }

  start(44100, 44100);
  std::vector<slot_output> full;
  for (const auto& [l, r] : slots) {
    full.push_back(run_stereo(l, r));
    ASSERT_EQ(full.back().left.size(), 32u);
  }
  auto clipped = [](int16_t v) { return v == 32767 || v == -32768; };
  int full_clips = 0;
  for (const auto& f : full) {
    int seen = 0;
    for (int n = 0; n < SB; n++) seen += clipped(f.left[n]) + clipped(f.right[n]);
    ASSERT_EQ(seen, f.clip) << "full-scale samples are the clipped ones";
    full_clips += f.clip;
  }
  ASSERT_GT(full_clips, 20);

  for (const auto& c : rate_cases) {
    SCOPED_TRACE(testing::Message() << c.in << " -> " << c.out);
    start(c.in, c.out);
    for (size_t s = 0; s < slots.size(); s++) {
      const slot_output out = run_stereo(slots[s].first, slots[s].second);
      const int64_t phase = phase_after(16 + static_cast<int64_t>(s), c.step);
      std::vector<int16_t> want_left, want_right;
      int want_clip = 0;
      for (int n = 0; n < SB; n++) {
        const int64_t copies =
            (phase + (n + 1) * c.step) / PHASE_ONE - (phase + n * c.step) / PHASE_ONE;
        for (int64_t i = 0; i < copies; i++) {
          want_left.push_back(full[s].left[n]);
          want_right.push_back(full[s].right[n]);
          want_clip += clipped(full[s].left[n]) + clipped(full[s].right[n]);
        }
      }
      ASSERT_EQ(out.left, want_left) << "slot " << s;
      ASSERT_EQ(out.right, want_right) << "slot " << s;
      ASSERT_EQ(out.clip, want_clip) << "slot " << s;
    }
  }
}

TEST_F(NtomTest, AClippedSampleEmittedThreeTimesCountsThree) {
  // A full-scale DC slot: the window centre alone makes sample 16 of the
  // following slots clip, and nothing else is nonzero.
  start(16000, 48000);  // step 98304: every position three times
  slot_input dc;
  dc.fill(1.0f);
  int clips = 0, full_scale = 0;
  for (int s = 0; s < 16; s++) {
    const slot_output out = run_stereo(s == 0 ? dc : slot_input{}, {});
    ASSERT_EQ(out.left.size(), 96u);
    for (int16_t v : out.left) full_scale += v == 32767 || v == -32768;
    clips += out.clip;
  }
  EXPECT_GT(clips, 0);
  EXPECT_EQ(clips % 3, 0);
  EXPECT_EQ(clips, full_scale);
}

// ---------------------------------------------------------------------------
// Rates it cannot convert between are refused with a code and nothing
// printed; the step in use stays (the player prints the code's text, which
// the public interface gives, and skips the stream).

// The output of one silent slot at the current step, from a fresh phase.
size_t bytes_of_a_slot(long in, long out) {
  EXPECT_EQ(synth_ntom_set_step(state(), in, out), 0);
  return run_stereo({}, {}).left.size();
}

TEST_F(NtomTest, RefusesIllegalRates) {
  const std::pair<long, long> illegal[] = {
      {96000, 48000}, {48000, 96000}, {0, 48000},       {48000, 0},
      {-5, 48000},    {44100, -5},    {-44100, -48000}, {200000, 44100},
  };
  for (const auto& [in, out] : illegal) {
    SCOPED_TRACE(testing::Message() << in << " -> " << out);
    const size_t before = bytes_of_a_slot(44100, 88200);
    testing::internal::CaptureStderr();
    EXPECT_EQ(synth_ntom_set_step(state(), in, out), NTOM_ILLEGAL_RATES);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(sorvan_strerror(SORVAN_BAD_RATE), "NtoM converter: illegal rates");
    EXPECT_EQ(run_stereo({}, {}).left.size(), before) << "the step stays";
  }
}

TEST_F(NtomTest, RefusesMoreThanOneToEight) {
  const std::pair<long, long> too_far[] = {{5000, 48000}, {11025, 95999}, {5999, 48000}};
  for (const auto& [in, out] : too_far) {
    SCOPED_TRACE(testing::Message() << in << " -> " << out);
    bytes_of_a_slot(48000, 44100);
    testing::internal::CaptureStderr();
    EXPECT_EQ(synth_ntom_set_step(state(), in, out), NTOM_TOO_FAR);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(sorvan_strerror(SORVAN_RATE_TOO_HIGH), "max. 1:8 conversion allowed!");
  }
}

// ---------------------------------------------------------------------------
// Companions: the base output, rearranged.

class NtomMemberTest : public NtomTest, public ::testing::WithParamInterface<rate_case> {
 protected:
  void SetUp() override {
    NtomTest::SetUp();
    state().conv16to8 = conv16to8_table(eight_bit_code::ulaw);
    prepare();
    reference_ = run_stereo(in_.last_left, in_.last_right);
    prepare();
    slot_input l = in_.last_left;
    unsigned char scratch[MAX_SLOT_BYTES];
    int fill = 0;
    left_clip_ = synth_ntom_mono(state(), l.data(), scratch, &fill);
  }

  // 16 silent slots and the history before the slot under test, every time.
  void prepare() {
    start(GetParam().in, GetParam().out);
    for (const auto& [l, r] : in_.history) run_stereo(l, r);
  }

  static constexpr int START = 6;
  const synth_test::companion_inputs in_{31};
  slot_output reference_;
  int left_clip_ = 0;
};

TEST_P(NtomMemberTest, EightBitInterleavesCodesByChannel) {
  prepare();
  synth_test::expect_eight_bit(synth_ntom_8bit, in_.last_left, in_.last_right, reference_.left,
                               reference_.right, reference_.clip, START);
}

TEST_P(NtomMemberTest, MonoMembersWriteChannelZero) {
  for (const auto& m :
       synth_test::mono_members(synth_ntom_mono, synth_ntom_mono2stereo, synth_ntom_8bit_mono,
                                synth_ntom_8bit_mono2stereo)) {
    SCOPED_TRACE(m.name);
    prepare();
    synth_test::expect_mono_member(m, in_.last_left, reference_.left, left_clip_, START);
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, NtomMemberTest,
                         ::testing::Values(rate_case{44100, 48000, 35665},
                                           rate_case{48000, 22050, 15052},
                                           rate_case{6000, 48000, 262144}),
                         [](const auto& info) {
                           return std::to_string(info.param.in) + "to" +
                                  std::to_string(info.param.out);
                         });

}  // namespace
