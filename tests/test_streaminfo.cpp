// Stream information: the header lines, frame duration, the directory and
// file parts of a name, and the progress line for streams of known and
// unknown length.
#include <gtest/gtest.h>

#include <string>

#include "audio.h"
#include "frame_header.h"
#include "status.h"
#include "terminal.h"
#include "testkit.h"

namespace {

using testkit::header_fields;

// A header as the player takes it from the frame the engine shows.
frame_header decoded(const header_fields& h) {
  frame_header f{};
  sorvan_frame_info info;
  info.size = sizeof info;
  EXPECT_EQ(sorvan_header_info(testkit::header_word(h), &info), SORVAN_OK);
  mpeg::read_fields(f, testkit::header_word(h));
  f.body_size = info.frame_size - 4;
  return f;
}

class StreamInfo : public ::testing::Test {
 protected:
  // The line of a stream of total frames that lasts length seconds.
  static std::string stat_line(int frame_num, int64_t total, double seconds, int64_t input_held, long out_bytes,
                               double length = -1) {
    testing::internal::CaptureStderr();
    print_stat(frame_num, total, seconds, length, input_held, out_bytes);
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(StreamInfo, HeaderLines) {
  struct row {
    header_fields h;
    std::string text;
  } rows[] = {
      {{},
       "MPEG 1.0, Layer: II, Freq: 44100, mode: Joint-Stereo, modext: 0, BPF : 417\n"
       "Channels: 2, copyright: No, original: No, CRC: No, emphasis: 0.\n"
       "Bitrate: 128 Kbits/s, Extension value: 0\n"},
      {{.version = 0, .layer = 3, .crc = 1, .bitrate_index = 4, .freq_bits = 1, .padding = 1,
        .private_bit = 1, .mode = 3, .mode_extension = 2, .copyright = 1, .original = 1, .emphasis = 1},
       "MPEG 2.5, Layer: III, Freq: 12000, mode: Single-Channel, modext: 2, BPF : 193\n"
       "Channels: 1, copyright: Yes, original: Yes, CRC: Yes, emphasis: 1.\n"
       "Bitrate: 32 Kbits/s, Extension value: 1\n"},
      {{.version = 2, .layer = 1, .bitrate_index = 14, .freq_bits = 2, .mode = 2},
       "MPEG 2.0, Layer: I, Freq: 16000, mode: Dual-Channel, modext: 0, BPF : 768\n"
       "Channels: 2, copyright: No, original: No, CRC: No, emphasis: 0.\n"
       "Bitrate: 256 Kbits/s, Extension value: 0\n"},
      {{.layer = 3, .bitrate_index = 14, .freq_bits = 1, .mode = 0},
       "MPEG 1.0, Layer: III, Freq: 48000, mode: Stereo, modext: 0, BPF : 960\n"
       "Channels: 2, copyright: No, original: No, CRC: No, emphasis: 0.\n"
       "Bitrate: 320 Kbits/s, Extension value: 0\n"},
  };
  for (const row& r : rows) {
    frame_header f = decoded(r.h);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    print_header(&f, stderr, "\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), r.text);
  }
}

TEST_F(StreamInfo, HeaderEndsAnOpenProgressLine) {
  frame_header f = decoded({});
  // Without the key-control screen the header goes to standard error,
  // after the progress line is ended.
  const terminal no_screen{};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  print_stat(3, 10, 0, 0.261, 0, 0);
  print_header(&f, term_output(no_screen), "\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\rFrame#     3/   10 ( 30%)   Time:  0:00 [  0:00]   [IB:      0]  [OB:      0] \n"
            "MPEG 1.0, Layer: II, Freq: 44100, mode: Joint-Stereo, modext: 0, BPF : 417\n"
            "Channels: 2, copyright: No, original: No, CRC: No, emphasis: 0.\n"
            "Bitrate: 128 Kbits/s, Extension value: 0\n");
}

TEST_F(StreamInfo, SecondsPerFrame) {
  struct row {
    header_fields h;
    double tpf;
  } rows[] = {
      {{.layer = 3, .bitrate_index = 9}, 0.0261224},
      {{.version = 2, .layer = 2, .bitrate_index = 6, .freq_bits = 1}, 0.048},
      {{.layer = 1, .bitrate_index = 12, .freq_bits = 1}, 0.008},
      {{.version = 2, .layer = 3, .bitrate_index = 8}, 0.0261224},
      {{.version = 0, .layer = 3, .bitrate_index = 1, .freq_bits = 2}, 0.072},
  };
  for (const row& r : rows) {
    frame_header f = decoded(r.h);
    EXPECT_NEAR(compute_tpf(&f), r.tpf, 1e-7) << testkit::header_word(r.h);
  }
}

TEST_F(StreamInfo, DirectoryAndFileParts) {
  struct step {
    const char* path;
    int result;
    const char* dir;  // nullptr: none
    const char* file;
  } steps[] = {
      {"plain.mp3", 0, nullptr, "plain.mp3"},
      {"/music/a/x.mp3", 1, "/music/a/", "x.mp3"},
      {"/music/a/y.mp3", 0, "/music/a/", "y.mp3"},  // same directory: not shown again
      {"/music/b/z.mp3", 1, "/music/b/", "z.mp3"},
      {"standard input", 0, nullptr, "standard input"},
      {"/music/b/w.mp3", 1, "/music/b/", "w.mp3"},  // shown again after a name without one
      {"/top.mp3", 1, "/", "top.mp3"},
      {"dir/", 1, "dir/", ""},
  };
  std::string last_dir;
  for (const step& s : steps) {
    std::string dir = "?";
    const char* file = nullptr;
    EXPECT_EQ(split_dir_file(s.path, last_dir, &dir, &file), s.result != 0) << s.path;
    EXPECT_EQ(dir, s.dir ? s.dir : "") << s.path;
    EXPECT_STREQ(file, s.file);
  }
}

TEST_F(StreamInfo, ProgressOfAStreamOfKnownLength) {
  EXPECT_EQ(stat_line(0, 10000, 0, 4000, 0, 261.2),
            "\rFrame#     0/10000 (  0%)   Time:  0:00 [  4:21]   [IB:   4000]  [OB:      0] ");
  EXPECT_EQ(stat_line(5000, 10000, 130.6, 4000, 0, 261.2),
            "\rFrame#  5000/10000 ( 50%)   Time:  2:10 [  2:10]   [IB:   4000]  [OB:      0] ");
  EXPECT_EQ(stat_line(10000, 10000, 261.2, 4000, 4608, 261.2),
            "\rFrame# 10000/10000 (100%)   Time:  4:21 [  0:00]   [IB:   4000]  [OB:   4608] ");
}

// On a terminal the line never reaches its last column: the buffer levels
// go first, then the line is cut; a shorter line covers a longer one
// before it with spaces.
TEST_F(StreamInfo, ProgressLineKeepsWithinTheTerminalWidth) {
  const std::string status = "Paused Volume: -3 dB   ";
  const std::string head = "\rFrame#  5000/10000 ( 50%)   Time:  2:10 [  2:10]  ";
  const std::string levels = " [IB:   4000]  [OB:      0] ";
  int shown = 0;
  auto line = [&](const std::string& st, int width) {
    testing::internal::CaptureStderr();
    print_stat(5000, 10000, 130.6, 261.2, 4000, 0, st.c_str(), width, &shown);
    return testing::internal::GetCapturedStderr();
  };
  // text with spaces up to columns (the carriage return aside).
  auto padded = [](std::string text, size_t columns) {
    text.resize(std::max(text.size(), columns + 1), ' ');
    return text;
  };
  const struct {
    int width;
    std::string status, shown;
  } rows[] = {
      {0, status, head + levels + status},    // no terminal: no bound
      {200, status, head + levels + status},  // room for all: 101 columns
      // 78 columns fit in 79, and cover the 101 before as far as they may.
      {80, "", padded(head + levels, 79)},
      {80, status, padded(head + status, 79)},  // 101 do not fit: the levels go
      {40, status, (head + status).substr(0, 40)},
      {80, "", head + levels},
      {80, "Paused", padded(head + "Paused", head.size() - 1 + levels.size())},
  };
  for (const auto& r : rows) {
    const std::string got = line(r.status, r.width);
    EXPECT_EQ(got, r.shown) << r.width << " " << r.status;
    if (r.width > 0) {
      EXPECT_LT(got.size() - 1, static_cast<size_t>(r.width)) << r.width;
    }
  }
}

TEST_F(StreamInfo, ProgressTotalIsNeverBelowTheFrameNumber) {
  struct row {
    int64_t total;
    int frame;
    const char* shown;
  } rows[] = {
      {10000, 9999, "\rFrame#  9999/10000 ( 99%)"},
      {10000, 10000, "\rFrame# 10000/10000 (100%)"},
      {10000, 12000, "\rFrame# 12000/12000 (100%)"},  // slow play counts every repetition
      {1, 0, "\rFrame#     0/    1 (  0%)"},
  };
  for (const row& r : rows) EXPECT_EQ(stat_line(r.frame, r.total, 0, 0, 0).substr(0, 26), r.shown) << r.total;
}

TEST_F(StreamInfo, ProgressTimeIsNeverBelowZero) {
  // While the output still plays the stream before, the time heard of this
  // one is negative.
  EXPECT_NE(stat_line(10, 1000, -0.4, 0, 88200, 26).find("Time:  0:00 [  0:26]"), std::string::npos);
  EXPECT_NE(stat_line(10, 1000, 1e12, 0, 0, 26).find("Time:33333333:20 [  0:00]"), std::string::npos);
}

TEST_F(StreamInfo, ProgressOfAStreamOfUnknownLength) {
  EXPECT_EQ(stat_line(80, -1, 2.09, 100, 0), "\rFrame#    80   Time:  0:02   [IB:    100]  [OB:      0] ");
  EXPECT_EQ(stat_line(0, -1, 0, 100, 0), "\rFrame#     0   Time:  0:00   [IB:    100]  [OB:      0] ");
}

}  // namespace
