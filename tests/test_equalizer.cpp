// The equalizer file: the player reading "equalize.dat" into the factors it
// hands to the decoder. (The synthesis applying factors is tested with the
// synthesis, in test_synth.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <string>
#include <vector>

#include "sorvan/decoder.h"
#include "stream.h"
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
  }
  void TearDown() override { EXPECT_EQ(chdir(saved_cwd_.c_str()), 0); }

  // Loads the given file text; returns what was printed on standard error.
  std::string load(const std::string& text) {
    testkit::write_file(dir_.file("equalize.dat"), text);
    ::testing::internal::CaptureStderr();
    load_equalizer(equalizer);
    return ::testing::internal::GetCapturedStderr();
  }

  // The factors the player hands to the decoder (sorvan_options.equalizer).
  float equalizer[2][32];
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
  load_equalizer(equalizer);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Can't open 'equalize.dat'\n");
  for (auto& ch : equalizer)
    for (float f : ch) EXPECT_EQ(f, 1.0f);
}

// The file of the synthesis test (test_synth, EqualizerScalesEachBandOfItsChannelInPlace):
// line b sets band b, left then right; the other bands keep 1.0.
TEST_F(EqualizerTest, LoadsTheFactorsTheSynthesisTestApplies) {
  EXPECT_EQ(load("1 1\n0.5 2\n-1 0\n"), "");
  const float left[3] = {1, 0.5f, -1}, right[3] = {1, 2, 0};
  for (int b = 0; b < SB; b++) {
    EXPECT_EQ(equalizer[0][b], b < 3 ? left[b] : 1.0f) << b;
    EXPECT_EQ(equalizer[1][b], b < 3 ? right[b] : 1.0f) << b;
  }
}

// The factors fit the decoder's options as they are.
static_assert(sizeof(sorvan_options::equalizer) == sizeof(float[2][32]), "2 channels x 32 bands");

}  // namespace
