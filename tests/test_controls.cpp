// Playback controls below the keys: times of --start and --duration, the
// volume's range and scale, the front-end's text lines, and the samples a
// start offset and a length give on standard output.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "control.h"
#include "remote.h"
#include "testkit.h"

namespace {

struct time_case {
  const char* text;
  bool valid;
  double seconds;
};

TEST(ParseTime, FormsAndMistakes) {
  const time_case cases[] = {
      {"0", true, 0},
      {"12", true, 12},
      {"1.5", true, 1.5},
      {"0.025", true, 0.025},
      {"2:03", true, 123},
      {"1:02:03.25", true, 3723.25},
      {"90", true, 90},  // seconds alone may pass a minute
      {"100:00", true, 6000},
      {"", false, 0},
      {"-1", false, 0},
      {"1.", false, 0},
      {".5", false, 0},
      {"1:60", false, 0},
      {"1:00:60", false, 0},
      {"1:2:3:4", false, 0},
      {"1::2", false, 0},
      {"2:", false, 0},
      {"1e3", false, 0},
      {"1.5s", false, 0},
      {" 1", false, 0},
      {"9999999999", false, 0},
  };
  for (const time_case& c : cases) {
    double seconds = -7;
    EXPECT_EQ(parse_time(c.text, &seconds), c.valid) << c.text;
    EXPECT_DOUBLE_EQ(seconds, c.valid ? c.seconds : -7) << c.text;
  }
}

TEST(Volume, StepsStopAtMuteAndSixDecibels) {
  volume_level v;
  ASSERT_EQ(v.db, 0);
  for (int i = 0; i < VOLUME_MAX_DB; i++) EXPECT_TRUE(volume_step(v, 1));
  EXPECT_FALSE(volume_step(v, 1));
  EXPECT_EQ(v.db, VOLUME_MAX_DB);
  EXPECT_TRUE(volume_step(v, -1000));
  EXPECT_EQ(v.db, VOLUME_MUTE);
  EXPECT_FALSE(volume_step(v, -1));
  char text[32];
  volume_text(v, text, sizeof text);
  EXPECT_STREQ(text, "Volume: mute");
  EXPECT_TRUE(volume_step(v, 1));
  volume_text(v, text, sizeof text);
  EXPECT_STREQ(text, "Volume: -40 dB");
  // The decoder's scale follows the level: zero when muted.
  volume_step(v, -1);
  EXPECT_EQ(volume_window_scale(32768, v), 0);
  volume_step(v, -VOLUME_MUTE);
  EXPECT_EQ(v.db, 0);
  EXPECT_EQ(volume_window_scale(32768, v), 32768);
  // The largest level of the largest scale stays within the decoder's long.
  volume_step(v, VOLUME_MAX_DB);
  EXPECT_EQ(volume_window_scale(LONG_MAX, v), std::lround(static_cast<double>(LONG_MAX) / 2));
}

TEST(Volume, ScaleIsTheDecibelFactor) {
  EXPECT_DOUBLE_EQ(volume_scale(32768, 0), 32768);
  EXPECT_NEAR(volume_scale(32768, -6), 32768 * 0.501187, 0.1);
  EXPECT_NEAR(volume_scale(32768, 6), 32768 * 1.995262, 0.1);
  EXPECT_EQ(volume_scale(32768, VOLUME_MUTE), 0);
}

TEST(RemoteText, OnePrintableLine) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"Demo Song", "Demo Song"},
      {"two\nlines\r", "two?lines?"},
      {"tab\there", "tab?here"},
      {"caf\xc3\xa9", "caf??"},
      {std::string("nul\0x", 5), "nul?x"},
      {"\x1b[2J", "?[2J"},
  };
  for (const auto& c : cases) {
    char out[64];
    remote_sanitise(c.in.data(), c.in.size(), out, sizeof out);
    EXPECT_STREQ(out, c.out) << c.in;
  }
  // Cut at the buffer and at the line's limit.
  char small[4];
  remote_sanitise("abcdef", 6, small, sizeof small);
  EXPECT_STREQ(small, "abc");
  const std::string longer(3 * REMOTE_TEXT_MAX, 'x');
  std::vector<char> big(longer.size() + 1);
  remote_sanitise(longer.data(), longer.size(), big.data(), big.size());
  EXPECT_EQ(std::string(big.data()), std::string(REMOTE_TEXT_MAX, 'x'));
}

// ---------------------------------------------------------------------------
// --start and --duration through the player: the samples are the ones a
// whole decode gives at those times, cut inside frames.

class StartAndLength : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string wav = dir.file("in.wav");
    testkit::write_file(wav, testkit::make_wav(testkit::test_signal(RATE * 6, 2, RATE), 2, RATE));
    mp3 = dir.file("in.mp3");
    if (!testkit::shine_encode(wav, mp3, {"-b", "128"})) GTEST_SKIP() << "shineenc is not installed";
    whole = testkit::run_sorvan({"-s", mp3}).out;
    ASSERT_GT(whole.size(), static_cast<size_t>(5 * RATE * 4));
  }
  static constexpr int RATE = 44100;
  testkit::temp_dir dir;
  std::string mp3, whole;
};

TEST_F(StartAndLength, ExactSamplesOnStandardOutput) {
  const struct {
    std::vector<std::string> options;
    long first, count;  // in sample frames; count -1: to the end
  } cases[] = {
      {{"--start", "1.5"}, 66150, -1},
      {{"--start", "0:02.25", "--duration", "1.1"}, 99225, 48510},
      // Inside the first frames: nothing to skip, only to cut.
      {{"--start", "0.01"}, 441, -1},
      {{"--duration", "0.0001"}, 0, 4},
      {{"--duration", "0"}, 0, 0},
      // Past the end: nothing; longer than the stream: the rest.
      {{"--start", "10"}, 0, 0},
      {{"--start", "5", "--duration", "60"}, 220500, -1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-s"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(mp3);
    const auto r = testkit::run_sorvan(args);
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t from = std::min(whole.size(), static_cast<size_t>(c.first) * 4);
    const std::string expected =
        c.first == 0 && c.count == 0 ? "" : whole.substr(from, c.count < 0 ? std::string::npos : c.count * 4);
    EXPECT_EQ(r.out.size(), expected.size()) << c.options[1];
    EXPECT_TRUE(r.out == expected) << c.options[1];
  }
}

// The cut counts whole sample frames of the output's own width.
TEST_F(StartAndLength, WiderSamplesAreCutAtTheSameTimes) {
  for (const auto& [encoding, width] : {std::pair{"s24", 3}, std::pair{"s32", 4}, std::pair{"f32", 4}}) {
    const auto all = testkit::run_sorvan({"-s", "--encoding", encoding, mp3});
    const auto part =
        testkit::run_sorvan({"-s", "--encoding", encoding, "--start", "1.25", "--duration", "0.5", mp3});
    EXPECT_EQ(part.status, 0) << part.err;
    const size_t frame = 2 * static_cast<size_t>(width);
    EXPECT_TRUE(part.out == all.out.substr(55125 * frame, 22050 * frame)) << encoding;
  }
}

TEST_F(StartAndLength, EveryStreamOfTheRun) {
  const auto r = testkit::run_sorvan({"-s", "--start", "4", "--duration", "0.5", mp3, mp3});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string piece = whole.substr(4 * RATE * 4, RATE / 2 * 4);
  ASSERT_EQ(r.out.size(), 2 * piece.size());
  EXPECT_TRUE(r.out.substr(0, piece.size()) == piece);
  // The synthesis ring of a later stream starts where the stream before
  // left it, which moves the rounding: the same samples within 1.
  const auto expected = testkit::to_samples(piece);
  const auto second = testkit::to_samples(r.out.substr(piece.size()));
  int worst = 0;
  for (size_t i = 0; i < expected.size(); i++) worst = std::max(worst, std::abs(expected[i] - second[i]));
  EXPECT_LE(worst, 1);
}

TEST_F(StartAndLength, WavFileHoldsTheSameSamples) {
  const std::string wav = dir.file("out.wav");
  // Past the end: no samples (no frame decoded gives no format, and then
  // not even a header).
  const auto r = testkit::run_sorvan({"--wav", wav, "--start", "1:00.5", mp3});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_LE(testkit::read_file(wav).size(), 44u);
  const auto r2 = testkit::run_sorvan({"--wav", wav, "--start", "0.5", "--duration", "2", mp3});
  EXPECT_EQ(r2.status, 0) << r2.err;
  const std::string file = testkit::as_string(testkit::read_file(wav));
  ASSERT_GE(file.size(), 44u);
  EXPECT_TRUE(file.substr(44) == whole.substr(RATE / 2 * 4, 2 * RATE * 4));
}

TEST(StartOption, BadTimesAreRefused) {
  for (const char* option : {"--start", "--duration"}) {
    for (const char* value : {"x", "1:75", "-2", ""}) {
      const auto r = testkit::run_sorvan({"-t", option, value, "none.mp2"});
      EXPECT_EQ(r.status, 1) << option << " " << value;
      EXPECT_NE(r.err.find(std::string("Bad time \"") + value + "\" for option \"" + (option + 2) + "\""),
                std::string::npos)
          << r.err;
    }
  }
}

}  // namespace
