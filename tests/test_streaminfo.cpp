// Stream information: the header lines, frame length and duration, the
// directory and file parts of a name, the song length, and the progress
// line for streams of known and unknown length.
#include <gtest/gtest.h>

#include <string>

#include "audio.h"
#include "frames.h"
#include "status.h"
#include "terminal.h"
#include "testkit.h"

namespace {

using testkit::header_fields;

frame_header decoded(const header_fields& h) {
  frame_header f{};
  const unsigned long saved_old = oldhead;
  oldhead = 0;  // decoded in full, as a first header
  EXPECT_EQ(decode_header(&f, testkit::header_word(h)), 1);
  oldhead = saved_old;
  return f;
}

class StreamInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    bsr_filesize = 0;
    bsr_pt = bsr_startpt = bsr_endpt = 0;
  }
  void TearDown() override {
    bsr_filesize = 0;
    bsr_pt = bsr_startpt = bsr_endpt = 0;
  }
  static std::string stat_line(frame_header f, int frame_num, long out_bytes, const audio_format* info) {
    testing::internal::CaptureStderr();
    print_stat(&f, frame_num, out_bytes, info);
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
  bsr_filesize = 4170;
  // Without the key-control screen the header goes to standard error,
  // after the progress line is ended.
  const terminal no_screen{};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  print_stat(&f, 3, 0, nullptr);
  print_header(&f, term_output(no_screen), "\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\rFrame#     3/   10 ( 30%)   Time:  0:00 [  0:00]   [IB:      0]  [OB:      0] \n"
            "MPEG 1.0, Layer: II, Freq: 44100, mode: Joint-Stereo, modext: 0, BPF : 417\n"
            "Channels: 2, copyright: No, original: No, CRC: No, emphasis: 0.\n"
            "Bitrate: 128 Kbits/s, Extension value: 0\n");
}

TEST_F(StreamInfo, BytesAndSecondsPerFrame) {
  struct row {
    header_fields h;
    double bpf, tpf;
  } rows[] = {
      {{.layer = 3, .bitrate_index = 9}, 417.9591837, 0.0261224},
      {{.version = 2, .layer = 2, .bitrate_index = 6, .freq_bits = 1}, 288.0, 0.048},
      {{.layer = 1, .bitrate_index = 12, .freq_bits = 1}, 384.0, 0.008},
      {{.version = 2, .layer = 3, .bitrate_index = 8}, 208.9795918, 0.0261224},
      {{.version = 0, .layer = 3, .bitrate_index = 1, .freq_bits = 2}, 72.0, 0.072},
  };
  for (const row& r : rows) {
    frame_header f = decoded(r.h);
    EXPECT_NEAR(compute_bpf(&f), r.bpf, 1e-6) << testkit::header_word(r.h);
    EXPECT_NEAR(compute_tpf(&f), r.tpf, 1e-7) << testkit::header_word(r.h);
  }
}

TEST_F(StreamInfo, SongLength) {
  frame_header l1 = decoded({.layer = 1, .bitrate_index = 12, .freq_bits = 1});
  EXPECT_EQ(get_songlen(&l1, 383), 3);  // 383 * 0.008 s
  EXPECT_EQ(get_songlen(&l1, 0), 0);
  EXPECT_EQ(get_songlen(nullptr, 383), 0);

  // A negative count asks for the whole stream, which needs a length.
  reader* const saved = rd;
  rd = nullptr;
  EXPECT_EQ(get_songlen(&l1, -1), 0);
  rd = &readers[0];
  const int64_t saved_len = rd->filelen;
  rd->filelen = -1;
  EXPECT_EQ(get_songlen(&l1, -1), 0);
  frame_header l3 = decoded({.layer = 3, .bitrate_index = 9});
  rd->filelen = 4180000;  // 10000 frames of 417.96 bytes, 26.12 ms each
  EXPECT_EQ(get_songlen(&l3, -1), 261);
  rd->filelen = saved_len;
  rd = saved;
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
  const frame_header l3 = decoded({.layer = 3, .bitrate_index = 9});
  bsr_filesize = 4179592;  // 10000 frames of 417.96 bytes
  bsr_pt = 1000;
  bsr_endpt = 5000;
  EXPECT_EQ(stat_line(l3, 0, 0, nullptr),
            "\rFrame#     0/10000 (  0%)   Time:  0:00 [  4:21]   [IB:   4000]  [OB:      0] ");
  EXPECT_EQ(stat_line(l3, 5000, 0, nullptr),
            "\rFrame#  5000/10000 ( 50%)   Time:  2:10 [  2:10]   [IB:   4000]  [OB:      0] ");
  EXPECT_EQ(stat_line(l3, 9999, 0, nullptr),
            "\rFrame#  9999/10000 ( 99%)   Time:  4:21 [  0:00]   [IB:   4000]  [OB:      0] ");
}

// On a terminal the line never reaches its last column: the buffer levels
// go first, then the line is cut; a shorter line covers a longer one
// before it with spaces.
TEST_F(StreamInfo, ProgressLineKeepsWithinTheTerminalWidth) {
  const frame_header l3 = decoded({.layer = 3, .bitrate_index = 9});
  bsr_filesize = 4179592;
  bsr_pt = 1000;
  bsr_endpt = 5000;
  const std::string status = "Paused Volume: -3 dB   ";
  const std::string head = "\rFrame#  5000/10000 ( 50%)   Time:  2:10 [  2:10]  ";
  const std::string levels = " [IB:   4000]  [OB:      0] ";
  auto line = [&](const std::string& st, int width) {
    testing::internal::CaptureStderr();
    print_stat(&l3, 5000, 0, nullptr, st.c_str(), width);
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
  const frame_header l3 = decoded({.layer = 3, .bitrate_index = 9});
  struct row {
    int64_t size;
    int frame;
    const char* shown;
  } rows[] = {
      {4179592, 10000, "\rFrame# 10000/10000 (100%)"},
      {4179592 + 100, 10000, "\rFrame# 10000/10001 ( 99%)"},  // a cut last frame
      {4179592 + 3, 9999, "\rFrame#  9999/10000 ( 99%)"},     // no room for a header
      {1254000, 3100, "\rFrame#  3100/ 3100 (100%)"},       // frames smaller than the first
      {1254000, 3000, "\rFrame#  3000/ 3001 ( 99%)"},
  };
  for (const row& r : rows) {
    bsr_filesize = r.size;
    EXPECT_EQ(stat_line(l3, r.frame, 0, nullptr).substr(0, 26), r.shown) << r.size;
  }
}

TEST_F(StreamInfo, ProgressAllowsForWhatTheOutputStillHolds) {
  const frame_header l1 = decoded({.layer = 1, .bitrate_index = 12, .freq_bits = 1});  // 8 ms a frame
  bsr_filesize = 384000;                                                    // 1000 frames
  audio_format info;
  info.rate = 44100;
  info.channels = 2;
  info.format = FMT_S16;
  // 88200 bytes of 16-bit stereo at 44100 Hz are half a second.
  EXPECT_NE(stat_line(l1, 370, 0, &info).find("Time:  0:02 ["), std::string::npos);
  EXPECT_NE(stat_line(l1, 370, 88200, &info).find("Time:  0:02 ["), std::string::npos);
  EXPECT_NE(stat_line(l1, 310, 88200, &info).find("Time:  0:01 ["), std::string::npos);
  EXPECT_NE(stat_line(l1, 10, 88200, &info).find("Time:  0:00 ["), std::string::npos);  // never below 0
  // 8-bit samples: one byte each, a whole second.
  info.format = FMT_U8;
  EXPECT_NE(stat_line(l1, 370, 88200, &info).find("Time:  0:01 ["), std::string::npos);
  // Without a usable rate the delay is not counted.
  info.rate = 0;
  EXPECT_NE(stat_line(l1, 370, 88200, &info).find("Time:  0:02 ["), std::string::npos);
  EXPECT_NE(stat_line(l1, 370, 88200, &info).find("[OB:  88200]"), std::string::npos);
}

TEST_F(StreamInfo, ProgressOfAStreamOfUnknownLength) {
  const frame_header l3 = decoded({.layer = 3, .bitrate_index = 9});
  bsr_pt = 40000;
  bsr_endpt = 40100;
  EXPECT_EQ(stat_line(l3, 80, 0, nullptr), "\rFrame#    80   Time:  0:02   [IB:    100]  [OB:      0] ");
  EXPECT_EQ(stat_line(l3, 0, 0, nullptr), "\rFrame#     0   Time:  0:00   [IB:    100]  [OB:      0] ");
  // A file shorter than one frame holds one cut frame.
  bsr_filesize = 300;
  bsr_pt = 0;
  EXPECT_EQ(stat_line(l3, 0, 0, nullptr).substr(0, 26), "\rFrame#     0/    1 (  0%)");
}

}  // namespace
