// The player as a user meets it in test mode: start-up rules, the messages
// of each stream, frame skipping and budgets, names that cannot be played,
// standard input and pipes, what an interrupt does, and exit statuses.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "messages.h"
#include "sorvan/decoder.h"
#include "testkit.h"

namespace {

using testkit::count_of;
using testkit::played_names;
using testkit::progress_frames;
using testkit::run_sorvan;

const std::string kBanner = "High Performance MPEG 1.0/2.0/2.5 Audio Player for Layer 1, 2 and 3.\n";
const std::string kTitle = kBanner + "Version 0.1.0 (2026/12/23).\n" +
                           "Release for Linux with ALSA; see the manual page sorvan(1) for the options.\n";
const std::string kReader = "Using Daduvoze's buffered I/O routines for this stream.\n";
const std::string kUsageLine = "usage: sorvan [option(s)] [file(s) | URL(s) | -]\n";

// MPEG-1 Layer II, 128 kbit/s, 44100 Hz: 417-byte frames of 26.12 ms, 4608
// bytes of PCM each.
constexpr size_t kFramePcm = 1152 * 2 * 2;
testkit::bytes frames(int count, unsigned char fill = 0x11) { return testkit::make_frames({}, count, fill); }

const std::string kHeader =
    "MPEG 1.0, Layer: II, Freq: 44100, mode: Joint-Stereo, modext: 0, BPF : 417\n"
    "Channels: 2, copyright: No, original: No, CRC: No, emphasis: 0.\n"
    "Bitrate: 128 Kbits/s, Extension value: 0\n";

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

TEST_F(Cli, WithoutNamesThePlayerShowsItsShortUsage) {
  for (auto args : std::vector<std::vector<std::string>>{{}, {"-t", "-q"}, {"-R"}}) {
    auto res = run_sorvan(args);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, kTitle + "\n" + kUsageLine + "Run \"sorvan --help\" for the options and the exit statuses.\n");
    EXPECT_EQ(res.out, "");
  }
}

TEST_F(Cli, HelpIsTheWholeUsageOnStandardOutput) {
  for (const char* form : {"--help", "-?"}) {
    auto res = run_sorvan({form, a});
    EXPECT_EQ(res.status, 0) << form;
    EXPECT_EQ(res.err, "") << form;
    EXPECT_EQ(res.out.substr(0, kTitle.size() + 1 + kUsageLine.size()), kTitle + "\n" + kUsageLine);
    EXPECT_EQ(played_names(res.err).size(), 0u);
  }
  const std::string help = run_sorvan({"--help"}).out;
  // Every option the parser knows, in both of its forms where it has two,
  // listed once (joined branches have doubled lines before).
  for (const char* name :
       {"-t, --test", "-s, --stdout", "-a, --audiodevice", "-q, --quiet", "-v, --verbose", "-k, --skip",
        "-n, --frames", "-d, --doublespeed", "-h, --halfspeed", "-c, --check", "-y, --resync", "-f, --scale",
        "-r, --rate", "-2, --2to1", "-4, --4to1", "-0, --single0, --left", "-1, --single1, --right",
        "-m, --singlemix, --mix, --mono", "--stereo", "--8bit", "--reopen", "--equalizer", "--aggressive",
        "-g, --gain", "-o, --output", "--headphones", "--speaker", "--lineout", "-b, --buffer", "-p, --proxy",
        "-u, --auth", "--auth-file", "--timeout", "--no-reconnect", "--cafile", "--no-gapless", "--encoding",
        "--wav", "--start", "--duration", "-@, --list",
        "-z, --shuffle", "-Z, --random", "-R, --remote", "--ipc", "--idle", "--mpris", "-?, --help",
        "--version"}) {
    // Where the name stands as a whole word, from `from` on.
    const std::string n = name;
    auto word_at = [&](size_t from) {
      for (size_t at = help.find(n, from); at != std::string::npos; at = help.find(n, at + 1)) {
        const char after = at + n.size() < help.size() ? help[at + n.size()] : ' ';
        if ((at == 0 || help[at - 1] == ' ') && !std::isalnum(static_cast<unsigned char>(after)) && after != '-')
          return at;
      }
      return std::string::npos;
    };
    const size_t at = word_at(0);
    EXPECT_NE(at, std::string::npos) << name;
    if (at != std::string::npos) {
      EXPECT_EQ(word_at(at + 1), std::string::npos) << name << " twice";
    }
  }
  // What the options really do, and the manual page the project installs.
  EXPECT_NE(help.find("the output buffer is always 126 KB"), std::string::npos);
  EXPECT_NE(help.find("up to 95999 Hz"), std::string::npos);
  EXPECT_NE(help.find("The manual page sorvan(1) says more"), std::string::npos);
  EXPECT_TRUE(testkit::file_exists(testkit::source_dir() + "/man/sorvan.1"));
  EXPECT_NE(help.find("exit status: 0 every name played; 1 a usage error, or a name failed;\n"
                      "2 no name could be played; 130 ended by Ctrl-C; 255 the audio device\n"),
            std::string::npos);
  for (size_t start = 0, end; (end = help.find('\n', start)) != std::string::npos; start = end + 1)
    EXPECT_LE(end - start, 79u) << help.substr(start, end - start);
}

// The program's version and the library's, and nothing is played even with
// names after it.
TEST_F(Cli, VersionNamesTheProgramAndTheLibrary) {
  const auto res = run_sorvan({"--version", a});
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.out, "sorvan 0.1.0 (2026/12/23), libsorvan " + std::string(sorvan_version()) + "\n");
  EXPECT_EQ(res.err, "");
}

TEST_F(Cli, FrontEndNamesNeedNoArguments) {
  for (const char* name : {"divizizize", "dodozur"}) {
    testkit::run_options o;
    o.argv0 = name;
    auto res = run_sorvan({}, o);
    EXPECT_EQ(res.status, 0) << name;
    EXPECT_EQ(res.err, kTitle) << name;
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
  // Every line on standard error; standard output carries PCM or nothing.
  EXPECT_EQ(res.out, "");
  const std::string start = kTitle + kReader + "Directory: " + dir.path() + "/\n" +
                            "Playing MPEG stream from a.mp2 ...\n" + "Playing file: a.mp2\n" + kHeader +
                            "Audio: 1:1 conversion, rate: 44100, encoding: signed 16 bit, channels: 2\n";
  EXPECT_EQ(res.err.substr(0, start.size()), start);
  EXPECT_EQ(progress_frames(res.err), (std::vector<int>{0, 8, 16, 24, 32}));
  // Test mode plays nothing and holds no output.
  EXPECT_NE(res.err.find("\rFrame#     0/   40 (  0%)   Time:  0:00 [  0:01]   [IB:  16263]  [OB:      0] "),
            std::string::npos)
      << res.err;
  EXPECT_NE(res.err.find("\rFrame#    32/   40 ( 80%)   Time:  0:00 "), std::string::npos);
  // 40 frames of 26.12 ms; the progress line is ended before the closing
  // line, and after the closing line only the progress lines of the
  // play-out at the end, with the frame count the stream ended with.
  const testkit::run_end end = testkit::split_run_end(res.err, 40);
  EXPECT_TRUE(end.before.ends_with(" \n[0:01] Decoding of a.mp2 finished.\n")) << res.err;
  EXPECT_EQ(testkit::playout_fault(end.playout, 40 * 4608), "") << res.err;
  for (const testkit::progress_line& l : end.playout) EXPECT_EQ(l.total, 40);
  EXPECT_TRUE(res.err.ends_with("\n"));
  EXPECT_EQ(res.err.find("\n\n"), std::string::npos) << "no blank lines";
  EXPECT_EQ(res.err.find("\r\n"), std::string::npos);
}

TEST_F(Cli, ProgressTotalsNeverFallBelowTheFrameNumber) {
  // A cut last frame counts; junk in front makes the size promise more
  // frames than there are, frames of a lower rate after the first ones
  // more frames than the size gives.
  testkit::bytes cut = frames(40);
  cut.resize(cut.size() - 200);
  testkit::bytes low = frames(8);
  testkit::append(low, testkit::make_frames({.bitrate_index = 1}, 60));
  struct row {
    const char* name;
    testkit::bytes data;
  } rows[] = {{"cut", cut}, {"lower rate later", low}};
  for (const row& r : rows) {
    testkit::write_file(a, r.data);
    auto res = run_sorvan({"-t", a});
    ASSERT_EQ(res.status, 0) << r.name;
    size_t lines = 0;
    for (size_t at = res.err.find("\rFrame#"); at != std::string::npos; at = res.err.find("\rFrame#", at + 1)) {
      testkit::progress_line l;
      ASSERT_GT(testkit::parse_progress_line(res.err, at, &l), 0u) << r.name;
      EXPECT_GE(l.total, l.frame) << r.name;
      EXPECT_LE(l.percent, 100) << r.name;
      lines++;
    }
    EXPECT_GT(lines, 4u) << r.name;
  }
  testkit::write_file(a, cut);
  EXPECT_NE(run_sorvan({"-t", a}).err.find("\rFrame#    32/   40 ( 80%)"), std::string::npos);
}

// Standard error that is no terminal (a log file, a pipe) gets no progress
// line unless --progress asks for one: every other line is the same.
TEST_F(Cli, ProgressLineOnlyOnATerminalOrWhenAskedFor) {
  testkit::run_options plain;
  plain.progress = false;
  const auto without = run_sorvan({"-t", a}, plain);
  plain.progress = true;
  const auto asked = run_sorvan({"-t", a}, plain);
  EXPECT_EQ(without.status, 0);
  EXPECT_EQ(without.err.find("Frame#"), std::string::npos) << without.err;
  EXPECT_EQ(without.err.find('\r'), std::string::npos) << without.err;
  EXPECT_EQ(progress_frames(asked.err), (std::vector<int>{0, 8, 16, 24, 32}));
  // The progress lines taken out, with the line end that closes the last.
  std::string rest = asked.err;
  for (size_t at; (at = rest.find("\rFrame#")) != std::string::npos;) {
    size_t end = rest.find_first_of("\r\n", at + 1);
    if (end != std::string::npos && rest[end] == '\n') end++;
    rest.erase(at, end == std::string::npos ? std::string::npos : end - at);
  }
  EXPECT_EQ(without.err, rest) << asked.err;
}

TEST_F(Cli, QuietPrintsOnlyWarningsAndErrors) {
  auto res = run_sorvan({"-t", "-q", a, b});
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err, "");
  // Junk in front of the frames and a missing name still speak.
  testkit::bytes junk(100, 0x20);
  testkit::append(junk, frames(10));
  testkit::write_file(a, junk);
  res = run_sorvan({"-s", "-q", a, dir.file("none.mp2")});
  EXPECT_EQ(res.status, 1);
  EXPECT_EQ(res.err, "Junk at the beginning\n" + dir.file("none.mp2") + ": No such file or directory\n");
  EXPECT_EQ(res.out.size(), 10 * kFramePcm);
}

TEST_F(Cli, StandardOutputCarryingSamplesGetsNoText) {
  auto res = run_sorvan({"-s", a});
  EXPECT_EQ(res.status, 0);
  // The samples and nothing else: 40 frames of 1152 stereo 16-bit samples.
  EXPECT_EQ(res.out.size(), 40u * kFramePcm);
  EXPECT_EQ(res.out.find("Playing file"), std::string::npos);
  EXPECT_NE(res.err.find("Playing file: a.mp2\n" + kHeader), std::string::npos);
  // After the first frame the output holds nothing: the player has written
  // that frame to standard output itself.
  EXPECT_NE(res.err.find("\rFrame#     0/   40 (  0%)   Time:  0:00 [  0:01]   [IB:  16263]  [OB:      0] "),
            std::string::npos)
      << res.err;
}

TEST_F(Cli, DirectoryIsShownWhenItChanges) {
  const std::string other = dir.file("sub");
  mkdir(other.c_str(), 0755);
  testkit::write_file(other + "/c.mp2", testkit::make_frames({.bitrate_index = 12}, 2));
  auto res = run_sorvan({"-t", a, b, other + "/c.mp2", a});
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(count_of(res.err, "\nDirectory: " + dir.path() + "/\n"), 2);
  EXPECT_EQ(count_of(res.err, "\nDirectory: " + other + "/\n"), 1);
  EXPECT_EQ(played_names(res.err), (std::vector<std::string>{"a.mp2", "b.mp2", "c.mp2", "a.mp2"}));
  // Every stream: the reader's notice, and the header of its first frame.
  EXPECT_EQ(count_of(res.err, kReader), 4);
  EXPECT_EQ(count_of(res.err, kHeader), 3);
  EXPECT_EQ(count_of(res.err, "\nMPEG 1.0"), 4);
}

TEST_F(Cli, SkippingAndBudgets) {
  using names = std::vector<std::string>;
  struct row {
    std::vector<std::string> options;
    std::vector<int> progress;
    int headers;
    const char* finished;
    names played;
  } rows[] = {
      {{}, {0, 8, 16, 24, 32, 0, 8, 16, 24, 32}, 2, "[0:01] Decoding of b.mp2", {"a.mp2", "b.mp2"}},
      {{"-k", "10"}, {16, 24, 32, 16, 24, 32}, 2, "[0:01] Decoding of b.mp2", {"a.mp2", "b.mp2"}},
      {{"-k", "10", "-d", "3"}, {24, 24}, 2, "[0:01] Decoding of b.mp2", {"a.mp2", "b.mp2"}},
      {{"-d", "3"}, {0, 24, 0, 24}, 2, "[0:01] Decoding of b.mp2", {"a.mp2", "b.mp2"}},
      {{"-k", "50"}, {}, 0, "[0:01] Decoding of b.mp2", {"a.mp2", "b.mp2"}},
      // The budget is shared, and once spent the run ends: b.mp2 is not
      // even opened.
      {{"-n", "5"}, {0}, 1, "[0:00] Decoding of a.mp2", {"a.mp2"}},
      {{"-n", "40"}, {0, 8, 16, 24, 32}, 1, "[0:01] Decoding of a.mp2", {"a.mp2"}},
      {{"-n", "45"}, {0, 8, 16, 24, 32, 0}, 2, "[0:00] Decoding of b.mp2", {"a.mp2", "b.mp2"}},
      {{"-n", "0"}, {}, 0, "", {}},
      // Every frame three times: 120 deliveries a stream, which ends at the
      // stream's own end.
      {{"-h", "3"}, {0, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104, 112,
                     0, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104, 112}, 2,
       "[0:01] Decoding of b.mp2", {"a.mp2", "b.mp2"}},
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
    EXPECT_EQ(count_of(res.err, kHeader), r.headers) << what;
    EXPECT_NE(res.err.find(r.finished), std::string::npos) << what << "\n" << res.err;
    EXPECT_EQ(played_names(res.err), r.played) << what;
  }
}

TEST_F(Cli, ResyncOffEndsTheStreamAtDamage) {
  testkit::bytes s = frames(10);
  testkit::append(s, {0, 0, 0});
  testkit::append(s, frames(10));
  testkit::write_file(a, s);
  auto on = run_sorvan({"-t", a});
  EXPECT_NE(on.err.find(" \nIllegal Audio-MPEG-Header 0x000000ff at offset 0x104a.\nSkipped 3 bytes in input.\n"),
            std::string::npos)
      << on.err;
  EXPECT_EQ(progress_frames(on.err), (std::vector<int>{0, 8, 16}));
  auto off = run_sorvan({"-t", "-y", a, b});
  EXPECT_EQ(off.status, 0);
  EXPECT_NE(off.err.find("Illegal Audio-MPEG-Header 0x000000ff at offset 0x104a.\n[0:00] Decoding of a.mp2"),
            std::string::npos)
      << off.err;
  EXPECT_EQ(off.err.find("Skipped"), std::string::npos);
  EXPECT_EQ(progress_frames(off.err), (std::vector<int>{0, 8, 0, 8, 16, 24, 32}));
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
    EXPECT_NE(res.err.find("Playing file: standard input\n" + kHeader), std::string::npos);
    EXPECT_EQ(res.out, "");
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

// ---------------------------------------------------------------------------
// Names that cannot be played are reported and skipped; the exit status
// tells whether all, some or none of the names played.

class BadNames : public Cli {
 protected:
  void SetUp() override {
    Cli::SetUp();
    text = dir.file("notes.txt");
    testkit::write_file(text, std::string("These are not the frames you are looking for.\n"));
    empty = dir.file("empty.mp2");
    testkit::write_file(empty, std::string());
    sub = dir.file("sub");
    mkdir(sub.c_str(), 0755);
    // MPEG-2.5 at 8000 Hz: -r 72000 would be a conversion of 1:9.
    low = dir.file("st8000.mp2");
    testkit::write_file(low, testkit::make_frames({.version = 0, .bitrate_index = 8, .freq_bits = 2}, 10));
    list = dir.file("names.lst");
    testkit::write_file(list, a + "\n" + dir.file("gone.mp2") + "\n   \n" + a + "\n");
  }
  std::string text, empty, sub, low, list;
};

TEST_F(BadNames, AreReportedAndSkipped) {
  using strings = std::vector<std::string>;
  struct row {
    const char* what;
    strings options, names;
    int status;
    std::string message;  // exact text of the report
    strings good;         // the names whose PCM the run gives, in order
  };
  const std::string none = dir.file("missing.mp2");
  const row rows[] = {
      {"missing first", {}, {none, a}, 1, none + ": No such file or directory\n", {a}},
      {"missing last", {}, {a, none}, 1, none + ": No such file or directory\n", {a}},
      {"only missing", {}, {none}, 2, none + ": No such file or directory\n", {}},
      {"text file", {}, {text, a}, 1, "Junk at the beginning\nno MPEG audio found in " + text + "\n", {a}},
      {"empty file", {}, {empty, b}, 1, "no MPEG audio found in " + empty + "\n", {b}},
      {"directory", {}, {sub, a}, 1, sub + ": Is a directory\n", {a}},
      // Its first bytes are the player's own unmapped page 0.
      {"read error", {}, {"/proc/self/mem", a}, 1, "/proc/self/mem: Input/output error\n", {a}},
      {"endless zeros", {}, {"/dev/zero", a}, 1,
       "Junk at the beginning\nGiving up searching valid MPEG header\nno MPEG audio found in /dev/zero\n", {a}},
      {"conversion beyond 1:8", {"-r", "72000"}, {low, a}, 1, "max. 1:8 conversion allowed!\n", {a}},
      {"list with a missing name and a line of spaces", {"-@", list}, {}, 1,
       dir.file("gone.mp2") + ": No such file or directory\n   : No such file or directory\n", {a, a}},
      {"all bad", {}, {none, empty, sub}, 2,
       none + ": No such file or directory\n" + kReader + "Directory: " + dir.path() + "/\n" +
           "Playing MPEG stream from empty.mp2 ...\nPlaying file: empty.mp2\nno MPEG audio found in " + empty + "\n" +
           sub + ": Is a directory\n",
       {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    strings args{"-s"};
    args.insert(args.end(), r.options.begin(), r.options.end());
    args.insert(args.end(), r.names.begin(), r.names.end());
    const auto res = run_sorvan(args);
    EXPECT_EQ(res.status, r.status) << res.err;
    EXPECT_NE(res.err.find(r.message), std::string::npos) << res.err;
    // The output is that of the good names alone, with the same options.
    std::string want;
    if (!r.good.empty()) {
      strings alone{"-s"};
      alone.insert(alone.end(), r.options.begin(), r.options.end() - (r.options.size() == 2 && r.options[0] == "-@" ? 2 : 0));
      alone.insert(alone.end(), r.good.begin(), r.good.end());
      want = run_sorvan(alone).out;
    }
    EXPECT_EQ(res.out.size(), want.size());
    EXPECT_TRUE(res.out == want);
  }
}

TEST_F(BadNames, UnreadableFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  chmod(b.c_str(), 0);
  const auto res = run_sorvan({"-t", b, a});
  EXPECT_EQ(res.status, 1);
  EXPECT_NE(res.err.find(b + ": Permission denied\n"), std::string::npos) << res.err;
  EXPECT_EQ(played_names(res.err), (std::vector<std::string>{"a.mp2"}));
}

TEST(Names, ArePrintedWithTheirControlBytesEscaped) {
  const struct {
    std::string name, shown;
  } rows[] = {
      {"plain.mp3", "plain.mp3"},
      {"\x1b]0;owned\x07\x1b[2J.mp3", "\\x1b]0;owned\\x07\\x1b[2J.mp3"},
      {"clip\x1b]52;c;aGk=\x07", "clip\\x1b]52;c;aGk=\\x07"},
      {"tab\tnew\nline\r\x7f", "tab\\x09new\\x0aline\\x0d\\x7f"},
      {"back\\slash", "back\\x5cslash"},
      // UTF-8 stays, but not the C1 controls it can encode (U+009B is CSI)
      // nor bytes that are no UTF-8.
      {"Bj\xc3\xb6rk \xe2\x80\x94 \xf0\x9f\x8e\xb5.mp3", "Bj\xc3\xb6rk \xe2\x80\x94 \xf0\x9f\x8e\xb5.mp3"},
      {"c1\xc2\x9b" "2J", "c1\\xc2\\x9b2J"},
      {"latin1 \xe9t\xe9", "latin1 \\xe9t\\xe9"},
      {"cut \xe2\x80", "cut \\xe2\\x80"},
      {"overlong \xc0\xaf \xe0\x80\xaf", "overlong \\xc0\\xaf \\xe0\\x80\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
  };
  for (const auto& r : rows) EXPECT_EQ(printable_name(r.name), r.shown) << r.shown;
}

TEST_F(Cli, NamesWithTerminalControlsAreEscapedWherePrinted) {
  const std::string evil = "\x1b]0;owned\x07\x1b[2J";
  const std::string shown = "\\x1b]0;owned\\x07\\x1b[2J";
  const std::string evil_dir = dir.file(evil);
  mkdir(evil_dir.c_str(), 0755);
  testkit::write_file(evil_dir + "/" + evil + ".mp2", frames(5));
  const std::string list = dir.file("list");
  testkit::write_file(list, evil_dir + "/" + evil + ".mp2\n" + evil_dir + "/" + evil + "-gone.mp2\n");
  const auto res = run_sorvan({"-t", "-@", list, evil_dir + "/" + evil + "-empty"});
  EXPECT_EQ(res.status, 1);
  EXPECT_EQ(res.err.find('\x1b'), std::string::npos) << res.err;
  EXPECT_EQ(res.err.find('\x07'), std::string::npos);
  const std::string shown_dir = printable_name(dir.path()) + "/" + shown;
  for (const std::string& line :
       {"Directory: " + shown_dir + "/\n", "Playing MPEG stream from " + shown + ".mp2 ...\n",
        "Playing file: " + shown + ".mp2\n", "Decoding of " + shown + ".mp2 finished.\n",
        shown_dir + "/" + shown + "-gone.mp2: No such file or directory\n",
        shown_dir + "/" + shown + "-empty: No such file or directory\n"})
    EXPECT_NE(res.err.find(line), std::string::npos) << line << "\n" << res.err;
}

// ---------------------------------------------------------------------------
// Runs that must end by themselves.

TEST_F(Cli, RandomPlayEnds) {
  struct row {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string err;
    size_t pcm;
  } rows[] = {
      {"the budget spent", {"-q", "-Z", "-n", "3", a, b}, 0, "", 3 * kFramePcm},
      {"every frame skipped", {"-q", "-Z", "-k", "10000", a, b}, 0,
       "Random play stopped: 100 streams in a row gave no frame to play.\n", 0},
      {"only missing names", {"-q", "-Z", dir.file("x"), dir.file("y")}, 2, "", 0},
  };
  for (const row& r : rows) {
    std::vector<std::string> args{"-s"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    testkit::run_options o;
    o.timeout_seconds = 20;
    const auto res = run_sorvan(args, o);
    EXPECT_EQ(res.status, r.status) << r.what;
    if (!r.err.empty()) {
      EXPECT_EQ(res.err, r.err) << r.what;
    }
    EXPECT_EQ(res.out.size(), r.pcm) << r.what;
  }
  // A missing name among good ones does not stop random play: the
  // interrupt ends it, in the first second of some stream (all of c.mp2
  // is its first second).
  const std::string c = dir.file("c.mp2");
  testkit::write_file(c, frames(10));
  testkit::run_options o;
  o.signals = {{1.0, SIGINT}};
  o.timeout_seconds = 20;
  const auto res = run_sorvan({"-t", "-Z", c, dir.file("x")}, o);
  EXPECT_EQ(res.status, 130);
  EXPECT_GT(count_of(res.err, "Decoding of c.mp2 finished."), 2) << res.err;
  EXPECT_GT(count_of(res.err, dir.file("x") + ": No such file or directory\n"), 2);
}

// ---------------------------------------------------------------------------
// Interrupts. In test mode the window of the first second is counted in
// decoded time.

struct interrupt_case {
  const char* name;
  std::vector<testkit::input_piece> input;  // standard input, "-" is the first name
  double interrupt_at;
  int status;
  std::vector<std::string> played;
};

void PrintTo(const interrupt_case& c, std::ostream* os) { *os << c.name; }

class Interrupt : public Cli, public ::testing::WithParamInterface<interrupt_case> {};

TEST_P(Interrupt, OfAStreamOnStandardInput) {
  const interrupt_case& c = GetParam();
  testkit::run_options o;
  o.paced_input = c.input;
  o.signals = {{c.interrupt_at, SIGINT}};
  o.timeout_seconds = 30;
  const auto start = std::chrono::steady_clock::now();
  const auto res = run_sorvan({"-t", "-", b}, o);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(res.status, c.status) << res.err;
  EXPECT_EQ(played_names(res.err), c.played);
  // The stalled pipe is left at once: nothing waits for its next piece.
  EXPECT_LT(took, 3.5);
}

const std::string kTen = testkit::as_string(testkit::make_frames({}, 10, 0x11));
const std::string kSixty = testkit::as_string(testkit::make_frames({}, 60, 0x11));

INSTANTIATE_TEST_SUITE_P(
    Cases, Interrupt,
    ::testing::Values(
        // A writer that has sent nothing yet: the first interrupt acts.
        interrupt_case{"BeforeAnyData", {{5.0, kTen}}, 0.5, 130, {"standard input"}},
        // 0.26 s decoded, then the pipe stalls: still the first second, how
        // long the wait may have been.
        interrupt_case{"InTheFirstSecondOfSound", {{0, kTen}, {5.0, kTen}}, 1.8, 130, {"standard input"}},
        // 1.57 s decoded: the next name plays, and the run ends well.
        interrupt_case{"AfterTheFirstSecond", {{0, kSixty}, {5.0, kTen}}, 1.0, 0, {"standard input", "b.mp2"}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// A reader of standard output that takes the samples at twice the real-time
// pace, as a sound card would at once: the decoder runs ahead of it by the
// output buffer and the pipe, and the window of the first second is counted
// in what the reader has taken.

constexpr double kRealTime = 44100.0 * 4;  // bytes a second
constexpr double kPace = 2;

struct paced_result {
  int status = -1;
  std::string out, err;
  size_t out_at_exit = 0;  // the bytes read when the player had ended
};

// interrupt_at: the listening position (seconds of audio read) at which the
// player gets SIGINT; negative for none.
paced_result run_paced(const std::vector<std::string>& args, double interrupt_at) {
  paced_result r;
  testkit::child_process child = testkit::start_sorvan(args);
  close(child.in);
  const auto start = std::chrono::steady_clock::now();
  bool interrupted = interrupt_at < 0, out_open = true, err_open = true, running = true;
  const auto deadline = start + std::chrono::seconds(60);
  char buf[4096];
  while ((out_open || err_open) && std::chrono::steady_clock::now() < deadline) {
    if (running) {
      int status;
      if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
        running = false;
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out_at_exit = r.out.size();
      }
    }
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Once the player has ended, whatever else comes is read at once.
    const bool may_read = !running || static_cast<double>(r.out.size()) < t * kRealTime * kPace;
    pollfd fds[2] = {{child.err, POLLIN, 0}, {may_read && out_open ? child.out : -1, POLLIN, 0}};
    poll(fds, 2, 2);
    if (fds[0].revents) {
      const ssize_t n = read(child.err, buf, sizeof buf);
      if (n > 0) r.err.append(buf, static_cast<size_t>(n));
      else err_open = false;
    }
    if (fds[1].revents) {
      const ssize_t n = read(child.out, buf, sizeof buf);
      if (n > 0) r.out.append(buf, static_cast<size_t>(n));
      else out_open = false;
    }
    if (!interrupted && static_cast<double>(r.out.size()) >= interrupt_at * kRealTime) {
      kill(child.pid, SIGINT);
      interrupted = true;
    }
  }
  if (running) {
    kill(child.pid, SIGKILL);
    waitpid(child.pid, nullptr, 0);
  }
  close(child.out);
  close(child.err);
  return r;
}

class PacedOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    // 3.0 s each, different sounds.
    a = dir.file("a.mp2");
    b = dir.file("b.mp2");
    testkit::write_file(a, frames(115, 0x11));
    testkit::write_file(b, frames(115, 0x5a));
    pcm_a = run_sorvan({"-s", a}).out;
    pcm_ab = run_sorvan({"-s", a, b}).out;
    ASSERT_EQ(pcm_a.size(), 115 * kFramePcm);
    ASSERT_EQ(pcm_ab.size(), 2 * pcm_a.size());
    ASSERT_FALSE(pcm_ab.substr(0, pcm_a.size()) == pcm_ab.substr(pcm_a.size()));
  }
  // The end of the run's output: b without its first two frames, whose
  // sound carries some of what came before.
  static std::string tail(const std::string& pcm) { return pcm.substr(pcm.size() - 113 * kFramePcm); }
  testkit::temp_dir dir;
  std::string a, b, pcm_a, pcm_ab;
};

TEST_F(PacedOutput, InterruptInTheFirstSecondHeardEndsTheRun) {
  // The decoder is about a second ahead of what has been heard.
  const paced_result r = run_paced({"-s", a, b}, 0.3);
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_EQ(played_names(r.err), (std::vector<std::string>{"a.mp2"}));
  EXPECT_LT(r.out.size(), pcm_a.size());
  EXPECT_TRUE(r.out == pcm_a.substr(0, r.out.size()));
}

TEST_F(PacedOutput, InterruptLaterSkipsToTheNextStream) {
  const paced_result r = run_paced({"-s", a, b}, 1.5);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(played_names(r.err), (std::vector<std::string>{"a.mp2", "b.mp2"}));
  // Part of a, then the whole of b.
  ASSERT_GT(r.out.size(), pcm_a.size() + static_cast<size_t>(1.5 * kRealTime));
  EXPECT_LT(r.out.size(), pcm_ab.size());
  EXPECT_TRUE(tail(r.out) == tail(pcm_ab));
}

TEST_F(PacedOutput, InterruptNearTheEndOfWhatIsHeardSkipsOnlyThat) {
  // Heard: 2.4 s of a. The decoder is already within b's first second, but
  // the listener is not: b plays, and so does the rest of a that the output
  // held.
  const paced_result r = run_paced({"-s", a, b}, 2.4);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(played_names(r.err), (std::vector<std::string>{"a.mp2", "b.mp2"}));
  EXPECT_EQ(r.out.size(), pcm_ab.size());
  EXPECT_TRUE(r.out == pcm_ab);
}

TEST_F(PacedOutput, NoExitLeavesTheBufferProcessBehind) {
  // The player gives up on a name it cannot fetch and exits while the
  // output still holds most of a second of a.
  const paced_result r = run_paced({"-s", a, "http://127.0.0.1:1/x.mp3"}, -1);
  EXPECT_EQ(r.status, 1) << r.err;
  // After the player has gone, only what was already in the pipe arrives.
  EXPECT_LE(r.out.size() - r.out_at_exit, 65536u) << r.err;
  EXPECT_TRUE(r.out == pcm_a.substr(0, r.out.size()));
}

}  // namespace
