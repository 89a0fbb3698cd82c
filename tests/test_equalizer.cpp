// The equalizer: reading "equalize.dat" and scaling the subbands of every
// synthesis call when the switch is on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <random>
#include <string>
#include <vector>

#include "sorvan.h"
#include "synth_testutil.h"
#include "testkit.h"

namespace {

constexpr int SB = 32;

// Runs in a fresh directory: the file is read from the current one.
class EqualizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    saved_cwd_ = cwd;
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    param.use_equalizer = 0;
    make_decode_tables(32768);
  }
  void TearDown() override {
    EXPECT_EQ(chdir(saved_cwd_.c_str()), 0);
    param.use_equalizer = 0;
    for (auto& c : equalizer)
      for (float& f : c) f = 1.0f;
  }

  // Loads the given file text; returns what was printed on standard error.
  std::string load(const std::string& text) {
    testkit::write_file(dir_.file("equalize.dat"), text);
    ::testing::internal::CaptureStderr();
    load_equalizer();
    return ::testing::internal::GetCapturedStderr();
  }

  testkit::temp_dir dir_;
  std::string saved_cwd_;
};

struct factor {
  int band;
  float left, right;
};

struct parse_case {
  const char* what;
  std::string text;
  std::vector<factor> set;  // every band not listed stays at 1.0
};

std::string lines(int count, const std::string& line) {
  std::string s;
  for (int i = 0; i < count; i++) s += line;
  return s;
}

std::vector<factor> all_bands(float left, float right) {
  std::vector<factor> f;
  for (int b = 0; b < SB; b++) f.push_back({b, left, right});
  return f;
}

// A line of exactly `length` characters, its line end included.
std::string padded_line(const std::string& numbers, size_t length) {
  std::string s = numbers;
  s.resize(length - 1, ' ');
  return s + "\n";
}

TEST_F(EqualizerTest, ParsesTheFileLineByLine) {
  const parse_case cases[] = {
      {"two lines", "1.0 1.0\n0.5 0.25\n", {{1, 0.5f, 0.25f}}},
      {"all zero", lines(32, "0 0\n"), all_bands(0, 0)},
      {"right channel off", lines(32, "1 0\n"), all_bands(1, 0)},
      {"lines after the 32nd are ignored", lines(40, "-2 3e-1\n"), all_bands(-2, 0.3f)},
      {"a comment keeps its band's place",
       lines(5, "2 3\n") + "# 0 0\n" + "0.5 0.5\n",
       {{0, 2, 3}, {1, 2, 3}, {2, 2, 3}, {3, 2, 3}, {4, 2, 3}, {6, 0.5f, 0.5f}}},
      {"one number sets the left channel only", "0.5\n\n7 8\n", {{0, 0.5f, 1}, {2, 7, 8}}},
      {"unreadable lines keep 1.0",
       "abc 0.5\n   \n # 0 0\n0.5abc 2\n\t 4 5 junk 6\n.25 +1.5E1\n",
       {{3, 0.5f, 1}, {4, 4, 5}, {5, 0.25f, 15}}},
      {"nan and inf keep 1.0", "nan 0.5\ninf -inf\n1e39 2\n-INF nan\n", {{0, 1, 0.5f}, {2, 1, 2}}},
      {"no line end at the end of the file", "0.5 0.5", {{0, 0.5f, 0.5f}}},
      {"254 characters with the line end: one piece",
       padded_line("0.5 0.25", 254) + "2 2\n",
       {{0, 0.5f, 0.25f}, {1, 2, 2}}},
      {"255 characters: the line end alone is the next piece",
       padded_line("0.5 0.25", 255) + "2 2\n",
       {{0, 0.5f, 0.25f}, {2, 2, 2}}},
      {"a long line counts as several",
       std::string("0.5 0.25") + std::string(246, ' ') + "0.75 0.125\n3 3\n",
       {{0, 0.5f, 0.25f}, {1, 0.75f, 0.125f}, {2, 3, 3}}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Loading starts from 1.0 whatever an earlier load left.
    for (auto& ch : equalizer)
      for (float& f : ch) f = 9.0f;
    EXPECT_EQ(load(c.text), "");
    std::array<std::array<float, SB>, 2> want;
    for (auto& ch : want) ch.fill(1.0f);
    for (const auto& f : c.set) {
      want[0][f.band] = f.left;
      want[1][f.band] = f.right;
    }
    for (int ch = 0; ch < 2; ch++)
      for (int b = 0; b < SB; b++)
        EXPECT_EQ(equalizer[ch][b], want[ch][b]) << "channel " << ch << " band " << b;
  }
}

TEST_F(EqualizerTest, AMissingFileNamesTheFileTriedAndLeavesNeutralFactors) {
  for (auto& ch : equalizer)
    for (float& f : ch) f = 0.0f;
  ::testing::internal::CaptureStderr();
  load_equalizer();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Can't open 'equalize.dat'\n");
  for (auto& ch : equalizer)
    for (float f : ch) EXPECT_EQ(f, 1.0f);
}

TEST_F(EqualizerTest, ScalesEachBandOfItsChannelInPlace) {
  load("1 1\n0.5 2\n-1 0\n");
  std::array<float, SB> left, right;
  for (int b = 0; b < SB; b++) left[b] = right[b] = static_cast<float>(b + 1);
  do_equalizer(left.data(), 0);
  do_equalizer(right.data(), 1);
  EXPECT_EQ(left[0], 1.0f);
  EXPECT_EQ(left[1], 1.0f);
  EXPECT_EQ(left[2], -3.0f);
  EXPECT_EQ(right[1], 4.0f);
  EXPECT_EQ(right[2], 0.0f);
  for (int b = 3; b < SB; b++) EXPECT_EQ(left[b], b + 1.0f);
}

// ---------------------------------------------------------------------------
// The switch, in every family.

using mono_pcm = std::vector<int16_t>;

using synth_test::sample_at;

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
    int fill = 0, copy = 0;
    f(l.data(), 0, buf, &copy);
    f(rt.data(), 1, buf, &fill);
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
    load(lines(32, "1 0\n"));
    param.use_equalizer = 0;
    synth_ntom_set_step(44100, 48000);
    const stereo_run off = run(f, gen);
    EXPECT_FALSE(off.inputs_changed);
    EXPECT_FALSE(silent(off.right));

    param.use_equalizer = 1;
    synth_ntom_set_step(44100, 48000);
    const stereo_run on = run(f, gen);
    EXPECT_TRUE(on.inputs_changed) << "the caller's subbands are scaled in place";
    EXPECT_TRUE(silent(on.right));
    EXPECT_EQ(on.left, off.left);
  }
}

TEST_F(EqualizerTest, OneChannelOutputUsesTheLeftFactors) {
  const synth_mono_func monos[] = {synth_1to1_mono, synth_2to1_mono, synth_4to1_mono,
                                   synth_ntom_mono};
  synth_ntom_set_step(44100, 44100);
  param.use_equalizer = 1;
  for (const char* file : {"0 1\n", "1 0\n"}) {
    load(lines(32, file));
    for (synth_mono_func f : monos) {
      std::mt19937 gen(43);
      unsigned char buf[MAX_SLOT_BYTES];
      std::vector<int16_t> out;
      for (int s = 0; s < 32; s++) {
        std::array<float, SB> x{};
        if (s >= 16) x = random_slot(gen);
        int fill = 0;
        f(x.data(), buf, &fill);
        if (s < 16) continue;
        for (int n = 0; n < fill / 2; n++) out.push_back(sample_at(buf + 2 * n));
      }
      EXPECT_EQ(silent(out), file[0] == '0') << file;
    }
  }
}

}  // namespace
