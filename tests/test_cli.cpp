// The player as a user meets it in test mode: start-up rules, the messages
// of each stream, frame skipping and budgets, standard input and pipes, and
// what an interrupt does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit.h"

namespace {

using testkit::count_of;
using testkit::played_names;
using testkit::progress_frames;
using testkit::run_sorvan;

const std::string kBanner = "High Performance MPEG 1.0/2.0/2.5 Audio Player for Layer 1, 2 and 3.\n";
const std::string kReader = "Using Daduvoze's buffered I/O routines for this stream.\n";

// MPEG-1 Layer II, 128 kbit/s, 44100 Hz: 417-byte frames of 26.12 ms.
testkit::bytes frames(int count) { return testkit::make_frames({}, count, 0x11); }

const std::string kHeader =
    "\rMPEG 1.0, Layer: II, Freq: 44100, mode: Joint-Stereo, modext: 0, BPF : 417\n\r"
    "Channels: 2, copyright: No, original: No, CRC: No, emphasis: 0.\n\r"
    "Bitrate: 128 Kbits/s, Extension value: 0\n\r";

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    a = dir.file("a.mp2");
    b = dir.file("b.mp2");
    testkit::write_file(a, frames(40));
    testkit::write_file(b, frames(40));
  }
  testkit::temp_dir dir;
  std::string a, b;
};

TEST_F(Cli, WithoutNamesThePlayerShowsItsUsage) {
  auto res = run_sorvan({});
  EXPECT_EQ(res.status, 1);
  EXPECT_EQ(res.err.substr(0, kBanner.size()), kBanner);
  EXPECT_NE(res.err.find("\nusage: sorvan [option(s)] [file(s) | URL(s) | -]\n"), std::string::npos);
  EXPECT_NE(res.err.find("   -z    shuffle play (with wildcards)  -Z    random play\n"), std::string::npos);
  EXPECT_TRUE(res.err.ends_with("See the manpage sorvan(1) for more information.\n"));
  EXPECT_EQ(res.out, "");
  // Options alone are no names.
  EXPECT_EQ(run_sorvan({"-t", "-q"}).status, 1);
  EXPECT_EQ(run_sorvan({"-R"}).status, 1);
}

TEST_F(Cli, FrontEndNamesNeedNoArguments) {
  for (const char* name : {"divizizize", "dodozur"}) {
    testkit::run_options o;
    o.argv0 = name;
    auto res = run_sorvan({}, o);
    EXPECT_EQ(res.status, 0) << name;
    EXPECT_EQ(res.err, kBanner + "Version 0.1.0 (2026/12/23).\n" +
                           "Release for Linux with ALSA; see the README for building and options.\n")
        << name;
  }
  // The whole program name counts, not its last part.
  testkit::run_options o;
  o.argv0 = "/usr/bin/divizizize";
  auto res = run_sorvan({}, o);
  EXPECT_EQ(res.status, 1);
  EXPECT_NE(res.err.find("usage: divizizize"), std::string::npos);
}

TEST_F(Cli, DownsamplingAndFixedRateConflict) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"-r", "22050", "-2"}, {"-4", "--rate", "8000"}, {"-q", "-r", "1", "--2to1"}}) {
    args.push_back(a);
    auto res = run_sorvan(args);
    EXPECT_EQ(res.status, 1) << args[0];
    EXPECT_NE(res.err.find("Down sampling and fixed rate options not allowed together!\n"), std::string::npos);
    EXPECT_EQ(res.err.find("Playing"), std::string::npos);
  }
}

TEST_F(Cli, MessagesOfAStream) {
  auto res = run_sorvan({"-t", a});
  EXPECT_EQ(res.status, 0);
  const std::string start = kBanner + "Version 0.1.0 (2026/12/23).\n" +
                            "Release for Linux with ALSA; see the README for building and options.\n" + kReader +
                            "\nDirectory: " + dir.path() + "/" + "\nPlaying MPEG stream from a.mp2 ...\n";
  EXPECT_EQ(res.err.substr(0, start.size()), start);
  EXPECT_EQ(progress_frames(res.err), (std::vector<int>{0, 8, 16, 24, 32}));
  // Test mode plays nothing and holds no output.
  EXPECT_NE(res.err.find("\rFrame#     0/   39 (  0%)   Time:  0:00   [IB:  16263]  [OB:      0] "),
            std::string::npos)
      << res.err;
  EXPECT_NE(res.err.find("\rFrame#    32/   39 ( 82%)   Time:  0:00 "), std::string::npos);
  // 40 frames of 26.12 ms; after the closing line only the progress lines
  // of the play-out at the end, with the frame count the stream ended with.
  const testkit::run_end end = testkit::split_run_end(res.err, 40);
  EXPECT_TRUE(end.before.ends_with("\n[0:01] Decoding of a.mp2 finished.\n")) << res.err;
  EXPECT_EQ(testkit::playout_fault(end.playout, 40 * 4608), "") << res.err;
  for (const testkit::progress_line& l : end.playout) EXPECT_EQ(l.total, 39);
  // The header of the first frame and the playing-file line on standard output.
  EXPECT_EQ(res.out, "Playing file: a.mp2\n\r\n" + kHeader);
}

TEST_F(Cli, QuietLeavesOnlyThePlayingFileLine) {
  auto res = run_sorvan({"-t", "-q", a});
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.out, "Playing file: a.mp2\n\r\n");
  EXPECT_EQ(res.err.find("High Performance"), std::string::npos);
  EXPECT_EQ(res.err.find("Directory"), std::string::npos);
  EXPECT_EQ(res.err.find("Playing MPEG"), std::string::npos);
  EXPECT_EQ(res.err.find("finished"), std::string::npos);
  EXPECT_EQ(res.err.substr(0, kReader.size()), kReader);
}

TEST_F(Cli, StandardOutputCarryingSamplesGetsNoText) {
  auto res = run_sorvan({"-s", a});
  EXPECT_EQ(res.status, 0);
  // The samples and nothing else: 40 frames of 1152 stereo 16-bit samples.
  EXPECT_EQ(res.out.size(), 40u * 1152 * 2 * 2);
  EXPECT_EQ(res.out.find("Playing file"), std::string::npos);
  EXPECT_EQ(res.out.find("MPEG 1.0"), std::string::npos);
  EXPECT_NE(res.err.find("Playing file: a.mp2\n\r\n"), std::string::npos);
  EXPECT_NE(res.err.find(kHeader), std::string::npos);
  // After the first frame the output holds its 4608 bytes: the buffer
  // process waits until a whole burst is held.
  EXPECT_NE(res.err.find("\rFrame#     0/   39 (  0%)   Time:  0:00   [IB:  16263]  [OB:   4608] "),
            std::string::npos)
      << res.err;
}

TEST_F(Cli, DirectoryIsShownWhenItChanges) {
  const std::string other = dir.file("sub");
  testkit::run_program("/bin/mkdir", {"mkdir", other});
  testkit::write_file(other + "/c.mp2", testkit::make_frames({.bitrate_index = 12}, 2));
  auto res = run_sorvan({"-t", a, b, other + "/c.mp2", a});
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(count_of(res.err, "\nDirectory: " + dir.path() + "/\n"), 2);
  EXPECT_EQ(count_of(res.err, "\nDirectory: " + other + "/\n"), 1);
  EXPECT_EQ(played_names(res.err), (std::vector<std::string>{"a.mp2", "b.mp2", "c.mp2", "a.mp2"}));
  // Every stream: the reader's notice, and the header of its first frame.
  EXPECT_EQ(count_of(res.err, kReader), 4);
  EXPECT_EQ(count_of(res.out, kHeader), 3);
  EXPECT_EQ(count_of(res.out, "\rMPEG 1.0"), 4);
}

TEST_F(Cli, SkippingAndBudgets) {
  struct row {
    std::vector<std::string> options;
    std::vector<int> progress;
    int headers;
    const char* finished;
  } rows[] = {
      {{}, {0, 8, 16, 24, 32, 0, 8, 16, 24, 32}, 2, "[0:01] Decoding of b.mp2"},
      {{"-k", "10"}, {16, 24, 32, 16, 24, 32}, 2, "[0:01] Decoding of b.mp2"},
      {{"-k", "10", "-d", "3"}, {24, 24}, 2, "[0:01] Decoding of b.mp2"},
      {{"-d", "3"}, {0, 24, 0, 24}, 2, "[0:01] Decoding of b.mp2"},
      {{"-k", "50"}, {}, 0, "[0:01] Decoding of b.mp2"},
      // The budget is shared: the second stream ends after reading one frame.
      {{"-n", "5"}, {0}, 1, "[0:00] Decoding of b.mp2"},
      {{"-n", "45"}, {0, 8, 16, 24, 32, 0}, 2, "[0:00] Decoding of b.mp2"},
      {{"-n", "0"}, {}, 0, "[0:00] Decoding of b.mp2"},
      // Every frame three times: 120 deliveries a stream.
      {{"-h", "3"}, {0, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104, 112,
                     0, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104, 112}, 2,
       "[0:03] Decoding of b.mp2"},
      // Negative values are huge as unsigned counts: nothing is played.
      {{"-k", "-1"}, {}, 0, "[0:01] Decoding of b.mp2"},
  };
  for (const row& r : rows) {
    std::vector<std::string> args{"-t"};
    args.insert(args.end(), r.options.begin(), r.options.end());
    args.push_back(a);
    args.push_back(b);
    auto res = run_sorvan(args);
    const std::string what = r.options.empty() ? "none" : r.options[0] + r.options[1];
    EXPECT_EQ(res.status, 0) << what;
    EXPECT_EQ(progress_frames(res.err), r.progress) << what;
    EXPECT_EQ(count_of(res.out, kHeader), r.headers) << what;
    EXPECT_NE(res.err.find(r.finished), std::string::npos) << what << "\n" << res.err;
    EXPECT_EQ(played_names(res.err), (std::vector<std::string>{"a.mp2", "b.mp2"})) << what;
  }
}

TEST_F(Cli, ResyncOffEndsTheStreamAtDamage) {
  testkit::bytes s = frames(10);
  testkit::append(s, {0, 0, 0});
  testkit::append(s, frames(10));
  testkit::write_file(a, s);
  auto on = run_sorvan({"-t", a});
  EXPECT_NE(on.err.find("Illegal Audio-MPEG-Header 0x000000ff at offset 0x104a.\nSkipped 3 bytes in input.\n"),
            std::string::npos)
      << on.err;
  EXPECT_EQ(progress_frames(on.err), (std::vector<int>{0, 8, 16}));
  auto off = run_sorvan({"-t", "-y", a, b});
  EXPECT_EQ(off.status, 0);
  EXPECT_NE(off.err.find("Illegal Audio-MPEG-Header 0x000000ff at offset 0x104a.\n\n[0:00] Decoding of a.mp2"),
            std::string::npos)
      << off.err;
  EXPECT_EQ(off.err.find("Skipped"), std::string::npos);
  EXPECT_EQ(progress_frames(off.err), (std::vector<int>{0, 8, 0, 8, 16, 24, 32}));
}

TEST_F(Cli, MissingFile) {
  auto res = run_sorvan({"-t", a, dir.file("missing.mp2"), b});
  EXPECT_EQ(res.status, 1);
  EXPECT_NE(res.err.find(dir.file("missing.mp2") + ": No such file or directory\n"), std::string::npos);
  EXPECT_EQ(played_names(res.err), (std::vector<std::string>{"a.mp2"}));
}

TEST_F(Cli, EmptyAndTruncatedFiles) {
  testkit::write_file(a, std::string());
  testkit::bytes s = frames(9);
  s.resize(s.size() - 200);
  testkit::write_file(b, s);
  auto res = run_sorvan({"-t", a, b});
  EXPECT_EQ(res.status, 0);
  EXPECT_NE(res.err.find("[0:00] Decoding of a.mp2 finished."), std::string::npos);
  EXPECT_EQ(progress_frames(res.err), (std::vector<int>{0, 8}));  // the cut last frame counts
  EXPECT_EQ(count_of(res.out, kHeader), 1);
}

TEST_F(Cli, StandardInput) {
  const std::string data = testkit::as_string(frames(40));
  for (auto args : std::vector<std::vector<std::string>>{{"-t", "-"}, {"-t", ""}}) {
    testkit::run_options o;
    o.input = data;
    auto res = run_sorvan(args, o);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(played_names(res.err), (std::vector<std::string>{"standard input"}));
    EXPECT_EQ(res.err.find("Directory"), std::string::npos);
    EXPECT_EQ(progress_frames(res.err), (std::vector<int>{0, 8, 16, 24, 32}));
    // A pipe has no length: frame number and time only.
    EXPECT_NE(res.err.find("\rFrame#     8   Time:  0:00   [IB:"), std::string::npos) << res.err;
    EXPECT_EQ(res.err.find('%'), std::string::npos);
    EXPECT_NE(res.err.find("[0:01] Decoding of standard input finished."), std::string::npos);
    EXPECT_EQ(res.out, "Playing file: standard input\n\r\n" + kHeader);
  }
}

TEST_F(Cli, PipeInSmallPiecesGivesTheSameFramesAsTheFile) {
  // Junk, damage and frames of two sizes, read from the file and from a pipe
  // that delivers 100 bytes at a time (as `cat x | sorvan -t -` may).
  testkit::bytes s(300, 0x20);
  testkit::append(s, frames(20));
  testkit::append(s, testkit::make_frames({.bitrate_index = 12, .padding = 1}, 20, 0x22));
  testkit::append(s, {0x00, 0xee, 0x01});
  testkit::append(s, frames(20));
  testkit::write_file(a, s);
  auto from_file = run_sorvan({"-t", a});
  testkit::run_options o;
  o.paced_input = testkit::in_pieces(testkit::as_string(s), 100, 0.001);
  auto from_pipe = run_sorvan({"-t", "-"}, o);
  EXPECT_EQ(from_pipe.status, 0);
  EXPECT_EQ(progress_frames(from_pipe.err), progress_frames(from_file.err));
  EXPECT_EQ(progress_frames(from_file.err).back(), 56);
  auto messages = [](const std::string& err) {
    std::string m;
    for (const char* key : {"Junk", "Illegal", "Skipped"})
      for (size_t p = err.find(key); p != std::string::npos; p = err.find(key, p + 1)) m += err.substr(p, err.find('\n', p) - p);
    return m;
  };
  EXPECT_EQ(messages(from_pipe.err), messages(from_file.err));
  EXPECT_NE(messages(from_file.err).find("Skipped 3 bytes"), std::string::npos);
}

// Standard input that delivers a few frames and then stalls for a while, so
// that the stream is still playing when the interrupt comes; then b.mp2.
testkit::run_options stalled_stdin(double interrupt_at) {
  testkit::run_options o;
  o.paced_input = {{0, testkit::as_string(frames(10))}, {4.0, testkit::as_string(frames(10))}};
  o.signals = {{interrupt_at, SIGINT}};
  o.timeout_seconds = 30;
  return o;
}

TEST_F(Cli, InterruptWithinTheFirstSecondEndsTheRun) {
  auto res = run_sorvan({"-t", "-", b}, stalled_stdin(0.3));
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(played_names(res.err), (std::vector<std::string>{"standard input"}));
  EXPECT_NE(res.err.find("Decoding of standard input finished."), std::string::npos);
}

TEST_F(Cli, InterruptAfterTheFirstSecondSkipsToTheNextStream) {
  auto res = run_sorvan({"-t", "-", b}, stalled_stdin(1.8));
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(played_names(res.err), (std::vector<std::string>{"standard input", "b.mp2"}));
  EXPECT_NE(res.err.find("Decoding of b.mp2 finished."), std::string::npos);
  // Standard input was left at the interrupt, before its second part came.
  EXPECT_EQ(progress_frames(res.err), (std::vector<int>{0, 8, 0, 8, 16, 24, 32}));
}

}  // namespace
