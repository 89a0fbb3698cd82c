// Streams from Debian's shineenc (MPEG-1, MPEG-2 and MPEG-2.5 at several
// rates, bit rates and channel modes) decoded through do_layer3 and the
// reference synthesis, and played by the player with -s, and compared with
// the encoder's input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "layer3_stream.h"

namespace {

struct shine_case {
  int rate;
  int channels;
  int kbps;
  const char* mode;  // "", "-j" joint stereo, "-d" dual channel
  bool lsf;
  double min_snr_db;
};

void PrintTo(const shine_case& c, std::ostream* os) {
  *os << c.rate << " Hz, " << c.channels << " ch, " << c.kbps << " kbit/s " << c.mode;
}

std::vector<int16_t> test_signal(int rate, int channels, int seconds) {
  std::vector<int16_t> pcm;
  unsigned noise = 7;
  for (int i = 0; i < rate * seconds; i++) {
    const double t = static_cast<double>(i) / rate;
    const double env = 0.6 + 0.4 * std::sin(2 * M_PI * 0.7 * t);
    // A chirp (no period, so the delay is unambiguous) over a steady tone.
    const double sweep = 200.0 * t + 0.5 * (rate / 12.0 - 200.0) / seconds * t * t;
    for (int c = 0; c < channels; c++) {
      noise = noise * 1103515245u + 12345u;
      const double f1 = c ? 330.0 : 440.0;
      const double v = env * (0.3 * std::sin(2 * M_PI * f1 * t) + 0.2 * std::sin(2 * M_PI * sweep + c)) +
                       0.005 * ((noise >> 16) / 32768.0 - 1.0);
      pcm.push_back(static_cast<int16_t>(std::lround(v * 32767)));
    }
  }
  return pcm;
}

struct input_match {
  long delay = 0;
  double gain = 0;
  double snr_db = 0;
};

// How the decoded pcm matches the encoder's input: the shift that best
// matches it (the codec delay), then, after fitting the gain, the
// signal-to-noise ratio. shineenc's streams decode about 1 dB louder than its
// input (its own quantisation; the conformance streams show this decoder's
// level exact), hence the gain.
input_match match_input(const std::vector<int16_t>& input, const std::vector<int16_t>& pcm, int channels,
                        long per_frame) {
  const long in_len = static_cast<long>(input.size()) / channels;
  const long out_len = static_cast<long>(pcm.size()) / channels;
  auto sums = [&](long delay, long from, long to, double& xx, double& xy, double& yy) {
    xx = xy = yy = 0;
    for (long i = from; i < to; i++)
      for (int ch = 0; ch < channels; ch++) {
        const double x = input[static_cast<size_t>(i * channels + ch)];
        const double y = pcm[static_cast<size_t>((i + delay) * channels + ch)];
        xx += x * x;
        xy += x * y;
        yy += y * y;
      }
  };
  const long from = per_frame * 2, to = std::min(in_len, out_len - 2 * per_frame) - per_frame * 2;
  input_match m;
  double best_e = -1;
  for (long delay = 0; delay < 2 * per_frame; delay++) {
    double xx, xy, yy;
    sums(delay, from, from + 16384, xx, xy, yy);
    const double e = xx - 2 * xy + yy;
    if (best_e < 0 || e < best_e) m.delay = delay, best_e = e;
  }
  double xx, xy, yy;
  sums(m.delay, from, to, xx, xy, yy);
  m.gain = xy / yy;
  const double noise = xx - 2 * m.gain * xy + m.gain * m.gain * yy;
  m.snr_db = 10 * std::log10(xx / std::max(noise, 1.0));
  return m;
}

// shineenc's encoder delay plus the decoder's 529 samples (the filter bank's
// 512-tap window and the IMDCT's 18-sample overlap, less one), the same at
// every rate.
constexpr long CODEC_DELAY = 1057;

class layer3_shine : public ::testing::TestWithParam<shine_case> {
 protected:
  void SetUp() override {
    const shine_case& c = GetParam();
    if (!testkit::file_exists("/usr/bin/shineenc")) GTEST_SKIP() << "shineenc is not installed";
    const int seconds = 3;
    input_ = test_signal(c.rate, c.channels, seconds);
    testkit::write_file(dir_.file("in.wav"), testkit::make_wav(input_, c.channels, c.rate));
    std::vector<std::string> options = {"-q", "-b", std::to_string(c.kbps)};
    if (*c.mode) options.push_back(c.mode);
    ASSERT_TRUE(testkit::shine_encode(dir_.file("in.wav"), mp3(), options));
  }
  std::string mp3() const { return dir_.file("out.mp3"); }
  long per_frame() const { return GetParam().lsf ? 576 : 1152; }

  void expect_input(const std::vector<int16_t>& pcm, const char* path) {
    const shine_case& c = GetParam();
    const input_match m = match_input(input_, pcm, c.channels, per_frame());
    std::printf("%-8s %5d Hz %d ch %3d kbit/s %-2s: delay %ld, gain %.3f, SNR %.1f dB\n", path, c.rate,
                c.channels, c.kbps, c.mode, m.delay, m.gain, m.snr_db);
    EXPECT_EQ(m.delay, CODEC_DELAY);
    EXPECT_GT(m.gain, 0.85);
    EXPECT_LT(m.gain, 1.0);
    EXPECT_GT(m.snr_db, c.min_snr_db);
  }

  testkit::temp_dir dir_;
  std::vector<int16_t> input_;
};

// do_layer3 and the reference filter bank: the Layer III decoder alone.
TEST_P(layer3_shine, decodes_the_encoders_input) {
  const shine_case& c = GetParam();
  const l3stream::decoded d = l3stream::decode_stream(testkit::read_file(mp3()));
  ASSERT_GT(d.frames, 0);
  EXPECT_EQ(d.unsupplied_samples, 0);
  ASSERT_EQ(static_cast<long>(d.pcm.size()), d.frames * per_frame() * c.channels);
  const long in_len = static_cast<long>(input_.size()) / c.channels;
  const long out_len = static_cast<long>(d.pcm.size()) / c.channels;
  // Every frame decodes; the encoder pads the end to whole frames (and at
  // 44.1 kHz its last frame is a few bytes short, so it is not counted).
  EXPECT_GT(out_len, in_len - 2 * per_frame());
  EXPECT_LT(out_len, in_len + 3 * per_frame());
  expect_input(d.pcm, "decoder");
}

// The whole player with -s: frame layer, decoder, synthesis and the buffer
// process. Every frame is played, the cut last one too; the samples are the
// reference decoding's, within 1 LSB (both round, and the float error of the
// player's sums may move one across a half).
TEST_P(layer3_shine, plays_the_encoders_input_with_s) {
  const shine_case& c = GetParam();
  const testkit::run_result run = testkit::run_sorvan({"-q", "-s", mp3()});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<int16_t> pcm = testkit::to_samples(run.out);
  const testkit::bytes stream = testkit::read_file(mp3());
  EXPECT_EQ(static_cast<long>(pcm.size()), l3stream::frames_in(stream) * per_frame() * c.channels);
  expect_input(pcm, "player");

  const l3stream::decoded d = l3stream::decode_stream(stream);
  ASSERT_LE(d.pcm.size(), pcm.size());
  int max_diff = 0;
  for (size_t i = 0; i < d.pcm.size(); i++) max_diff = std::max(max_diff, std::abs(pcm[i] - d.pcm[i]));
  EXPECT_LE(max_diff, 1);
}

// Rates and bit rates at which shineenc writes well-formed streams.
INSTANTIATE_TEST_SUITE_P(
    streams, layer3_shine,
    ::testing::Values(shine_case{44100, 2, 128, "", false, 25}, shine_case{44100, 2, 128, "-j", false, 25},
                      shine_case{48000, 1, 64, "", false, 25}, shine_case{48000, 2, 192, "-d", false, 25},
                      shine_case{22050, 2, 64, "", true, 25}, shine_case{24000, 1, 40, "", true, 25},
                      shine_case{24000, 2, 96, "-j", true, 25}, shine_case{12000, 2, 32, "", true, 25},
                      shine_case{11025, 1, 24, "", true, 25}, shine_case{8000, 1, 16, "", true, 25}),
    [](const auto& info) {
      const shine_case& c = info.param;
      std::string mode = c.mode[0] ? std::string(c.mode + 1) : "s";
      return std::to_string(c.rate) + "_" + std::to_string(c.channels) + "ch_" + std::to_string(c.kbps) + "_" +
             mode;
    });

}  // namespace
