// Streams from Debian's shineenc (MPEG-1, MPEG-2 and MPEG-2.5 at several
// rates, bit rates and channel modes) decoded through do_layer3 and the
// reference synthesis, and compared with the encoder's input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

class layer3_shine : public ::testing::TestWithParam<shine_case> {};

TEST_P(layer3_shine, decodes_the_encoders_input) {
  const shine_case& c = GetParam();
  if (testkit::run_program("/bin/sh", {"sh", "-c", "command -v shineenc"}).status != 0)
    GTEST_SKIP() << "shineenc is not installed";
  testkit::temp_dir dir;
  const int seconds = 3;
  const std::vector<int16_t> input = test_signal(c.rate, c.channels, seconds);
  testkit::write_file(dir.file("in.wav"), testkit::make_wav(input, c.channels, c.rate));
  std::vector<std::string> argv = {"shineenc", "-q", "-b", std::to_string(c.kbps)};
  if (*c.mode) argv.push_back(c.mode);
  argv.push_back(dir.file("in.wav"));
  argv.push_back(dir.file("out.mp3"));
  ASSERT_EQ(testkit::run_program("/usr/bin/shineenc", argv).status, 0);

  const l3stream::decoded d = l3stream::decode_stream(testkit::read_file(dir.file("out.mp3")));
  ASSERT_GT(d.frames, 0);
  EXPECT_EQ(d.unsupplied_samples, 0);
  const long per_frame = c.lsf ? 576 : 1152;
  ASSERT_EQ(static_cast<long>(d.pcm.size()), d.frames * per_frame * c.channels);
  const long in_len = static_cast<long>(input.size()) / c.channels;
  const long out_len = static_cast<long>(d.pcm.size()) / c.channels;
  // Every frame decodes; the encoder pads the end to whole frames (and at
  // 44.1 kHz its last frame is a few bytes short, so it is not counted).
  EXPECT_GT(out_len, in_len - 2 * per_frame);
  EXPECT_LT(out_len, in_len + 3 * per_frame);

  // The codec delay: the shift that best matches the input. shineenc's
  // streams decode about 1 dB louder than its input (its own quantisation;
  // the conformance streams show this decoder's level exact), so the
  // comparison fits the gain first.
  auto sums = [&](long delay, long from, long to, double& xx, double& xy, double& yy) {
    xx = xy = yy = 0;
    for (long i = from; i < to; i++)
      for (int ch = 0; ch < c.channels; ch++) {
        const double x = input[static_cast<size_t>(i * c.channels + ch)];
        const double y = d.pcm[static_cast<size_t>((i + delay) * c.channels + ch)];
        xx += x * x;
        xy += x * y;
        yy += y * y;
      }
  };
  const long from = per_frame * 2, to = std::min(in_len, out_len - 2 * per_frame) - per_frame * 2;
  long best = 0;
  double best_e = -1;
  for (long delay = 0; delay < 2 * per_frame; delay++) {
    double xx, xy, yy;
    sums(delay, from, from + 16384, xx, xy, yy);
    const double e = xx - 2 * xy + yy;
    if (best_e < 0 || e < best_e) best = delay, best_e = e;
  }
  double xx, xy, yy;
  sums(best, from, to, xx, xy, yy);
  const double gain = xy / yy;
  const double noise = xx - 2 * gain * xy + gain * gain * yy;
  const double snr = 10 * std::log10(xx / std::max(noise, 1.0));
  std::printf("%5d Hz %d ch %3d kbit/s %-2s: delay %ld, gain %.3f, SNR %.1f dB\n", c.rate, c.channels,
              c.kbps, c.mode, best, gain, snr);
  // shineenc's encoder delay plus the decoder's 529 samples (the
  // filter bank's 512-tap window and the IMDCT's 18-sample overlap, less
  // one), the same at every rate.
  EXPECT_EQ(best, 1057);
  EXPECT_GT(gain, 0.85);
  EXPECT_LT(gain, 1.0);
  EXPECT_GT(snr, c.min_snr_db);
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
