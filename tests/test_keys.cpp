// Keys typed at a real terminal while a stream plays. The player runs in a
// pane of a private tmux server; its progress lines (standard error) and
// the playing time at the end of each stream show what the keys did.
//
// Frame arithmetic used below: every frame is MPEG-1 Layer II at 44100 Hz,
// 417 bytes, 1152/44100 s long; a progress line is shown for every frame
// counter that is a multiple of 8, after the key of that frame was taken.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "http_fixture.h"
#include "testkit.h"

namespace {

using testkit::bytes;
using clock_type = std::chrono::steady_clock;

constexpr int LONG_FRAMES = 5000;  // 130.6 s: "[2:10]"
constexpr int SHORT_FRAMES = 10;
constexpr long RING_BYTES = 129024;  // the output's ring: 128 KB in whole 4608-byte frames

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string text_of(const std::string& path) {
  const bytes b = testkit::read_file(path);
  return std::string(b.begin(), b.end());
}

// The frame counters of the streams' progress lines, in order. The lines
// shown while the output plays out at the end of the run follow the last
// stream's closing line (see testkit::split_run_end).
std::vector<int> progress(const std::string& err) {
  std::vector<int> counters;
  const size_t closing = err.rfind(" finished.\n");
  const size_t end = closing == std::string::npos ? err.size() : closing;
  for (size_t at = err.find("Frame#"); at < end; at = err.find("Frame#", at + 1)) {
    size_t p = at + 6;
    while (p < err.size() && err[p] == ' ') p++;
    int value = 0;
    bool digits = false;
    for (; p < err.size() && err[p] >= '0' && err[p] <= '9'; p++, digits = true) value = value * 10 + (err[p] - '0');
    if (digits) counters.push_back(value);
  }
  return counters;
}

// The "[m:ss] Decoding of NAME finished." lines, in order.
std::vector<std::string> finished_lines(const std::string& err) {
  std::vector<std::string> lines;
  for (size_t at = err.find("] Decoding of "); at != std::string::npos; at = err.find("] Decoding of ", at + 1)) {
    const size_t start = err.rfind('[', at);
    const size_t end = err.find(" finished.", at);
    if (start != std::string::npos && end != std::string::npos)
      lines.push_back(err.substr(start, end + 10 - start));
  }
  return lines;
}

// Counters 8 apart from first to last.
std::vector<int> every8(int first, int last) {
  std::vector<int> v;
  for (int i = first; i <= last; i += 8) v.push_back(i);
  return v;
}

std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<int> first_of(const std::vector<int>& v, size_t n) {
  return std::vector<int>(v.begin(), v.begin() + static_cast<long>(std::min(n, v.size())));
}

// One pane of a private tmux server; the server goes with the object.
class terminal {
 public:
  terminal(std::string tmux, const std::string& dir) : tmux_(std::move(tmux)), dir_(dir) {
    sock_ = dir + "/sock";
    testkit::write_file(dir + "/tmux.conf", std::string("set -g remain-on-exit on\n"));
  }
  ~terminal() { run({"kill-server"}); }
  terminal(const terminal&) = delete;
  terminal& operator=(const terminal&) = delete;

  bool start(const std::string& command) {
    return run({"-f", dir_ + "/tmux.conf", "new-session", "-d", "-s", "t", "-x", "80", "-y", "24", "-c", dir_,
                command})
               .status == 0;
  }

  // Types the bytes: printable runs literally, LF as Return, 27 as Escape.
  void type(const std::string& keys) {
    std::string run_of;
    auto flush = [&] {
      if (!run_of.empty()) run({"send-keys", "-t", "t", "-l", run_of});
      run_of.clear();
    };
    for (char c : keys) {
      if (c == '\n' || c == 27) {
        flush();
        run({"send-keys", "-t", "t", c == '\n' ? "Enter" : "Escape"});
      } else {
        run_of += c;
      }
    }
    flush();
  }

  // A key by its tmux name (C-z, ...).
  void press(const std::string& key) { run({"send-keys", "-t", "t", key}); }

  // Waits until the pane's terminal holds at least n unread input bytes.
  bool wait_input(int n, double seconds = 10) {
    const std::string tty = query("#{pane_tty}");
    const int fd = open(tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    const auto deadline = clock_type::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    int queued = 0;
    while ((ioctl(fd, FIONREAD, &queued) != 0 || queued < n) && clock_type::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    close(fd);
    return queued >= n;
  }

  std::string screen() { return run({"capture-pane", "-p", "-t", "t"}).out; }
  // Every line the pane has shown, its scrollback too, with lines the
  // terminal wrapped joined again.
  std::string history() { return run({"capture-pane", "-p", "-J", "-S", "-", "-E", "-", "-t", "t"}).out; }

  // The exit status once the program in the pane has ended, or -1.
  int wait_end(double seconds = 60) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    while (clock_type::now() < deadline) {
      if (query("#{pane_dead}") == "1") return std::atoi(query("#{pane_dead_status}").c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

 private:
  testkit::run_result run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"tmux", "-S", sock_};
    argv.insert(argv.end(), args.begin(), args.end());
    testkit::run_options o;
    o.timeout_seconds = 20;
    return testkit::run_program(tmux_, argv, o);
  }

  std::string query(const std::string& format) {
    std::string out = run({"display-message", "-p", "-t", "t", format}).out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  std::string tmux_, dir_, sock_;
};

class Keys : public ::testing::Test {
 protected:
  void SetUp() override {
    tmux_path = find_program("tmux");
    if (tmux_path.empty()) GTEST_SKIP() << "tmux is not installed";
    // The tests may themselves run inside tmux.
    unsetenv("TMUX");
    signal(SIGPIPE, SIG_IGN);
    testkit::write_file(dir.file("long.mp2"), testkit::make_frames({}, LONG_FRAMES));
    testkit::write_file(dir.file("short.mp2"), testkit::make_frames({}, SHORT_FRAMES));
    term = std::make_unique<terminal>(tmux_path, dir.path());
  }

  // The command of the pane: the player with its output in files. With
  // typed keys, the player starts only once all of them wait in the
  // terminal (taken in raw, so that they can be counted), and then takes
  // one key after every frame it plays: the key after N fillers belongs to
  // frame N.
  std::string player(const std::string& args, bool after_typing = true, const std::string& env = "") {
    std::string cmd;
    if (after_typing) cmd = "stty -icanon -echo; while [ ! -e go ]; do sleep 0.01; done; ";
    // Descriptor 3 keeps the terminal open in the pane even when none of
    // the standard streams is on it: tmux takes a terminal that nobody has
    // open for a pane that ended, and hangs it up.
    // Standard error goes to a file: --progress keeps the progress lines
    // the tests count.
    return cmd + "exec 3<>/dev/tty " + env + quoted(SORVAN_BIN) + " --progress " + args + " >out 2>err";
  }

  bool start_after_typing(const std::string& command, const std::string& keys) {
    if (!term->start(command)) return false;
    term->type(keys);
    if (!term->wait_input(static_cast<int>(keys.size()))) return false;
    testkit::write_file(dir.file("go"), std::string());
    return true;
  }

  std::string err() { return text_of(dir.file("err")); }
  std::string out() { return text_of(dir.file("out")); }

  std::string tmux_path;
  testkit::temp_dir dir;
  std::unique_ptr<terminal> term;
};

struct key_case {
  const char* name;
  std::string args;
  std::string keys;
  std::vector<int> progress;  // the first progress counters
  bool whole_progress;        // ... or all of them
  std::vector<std::string> finished;
  int last_counter;  // the counter the last stream ends with
};

// The end of the run on standard error: the last stream's closing line,
// then only the play-out lines, which show the counter it ended with.
void expect_run_end(const std::string& err, int last_counter) {
  const testkit::run_end end = testkit::split_run_end(err, last_counter);
  EXPECT_TRUE(end.before.ends_with(" finished.\n")) << err;
  EXPECT_EQ(testkit::playout_fault(end.playout, RING_BYTES), "") << err;
}

void PrintTo(const key_case& c, std::ostream* os) { *os << c.name; }

std::string fill(int n) { return std::string(static_cast<size_t>(n), 'a'); }

class KeyEffects : public Keys, public ::testing::WithParamInterface<key_case> {};

TEST_P(KeyEffects, CountersAndPlayingTime) {
  const key_case& c = GetParam();
  ASSERT_TRUE(start_after_typing(player(c.args), c.keys));
  EXPECT_EQ(term->wait_end(), 0) << err();
  const std::vector<int> shown = progress(err());
  if (c.whole_progress)
    EXPECT_EQ(shown, c.progress);
  else
    EXPECT_EQ(first_of(shown, c.progress.size()), c.progress);
  EXPECT_EQ(finished_lines(err()), c.finished);
  expect_run_end(err(), c.last_counter);
  // Nothing of the screen reaches standard output.
  EXPECT_EQ(out().find('\033'), std::string::npos);
  EXPECT_EQ(out().find("Playing file"), std::string::npos);
}

const std::string LONG_DONE = "[2:10] Decoding of long.mp2 finished.";

INSTANTIATE_TEST_SUITE_P(
    Typed, KeyEffects,
    ::testing::Values(
        // Return ends the stream, within its first second, and the next
        // stream follows: frame 3 ends the first, at counter 4. The keys go
        // on working in the second: '>' at its frame 4.
        key_case{"ReturnEndsOnlyTheStream", "-t long.mp2 long.mp2", fill(3) + "\n" + fill(4) + ">",
                 {0, 0, 208, 216}, false, {"[0:00] Decoding of long.mp2 finished.", LONG_DONE}, LONG_FRAMES},
        // Frame 3: frames 4 to 19 are read unplayed, counter 19.
        key_case{"DotSkips16", "-t long.mp2", fill(3) + ".", {0, 24, 32, 40}, false, {LONG_DONE}, LONG_FRAMES},
        // Frame 9: counter 209.
        key_case{"GreaterSkips200", "-t long.mp2", fill(9) + ">", {0, 8, 216, 224}, false, {LONG_DONE},
                 LONG_FRAMES},
        // Frame 40: counter 24, shown at once.
        key_case{"CommaStepsBack16", "-t long.mp2", fill(40) + ",", {0, 8, 16, 24, 32, 24, 32, 40}, false,
                 {LONG_DONE}, LONG_FRAMES},
        // Frame 304: counter 104. The reader goes (413 + 8) x 202 bytes back,
        // finds the next header there and reads two frames: playback goes on
        // with frame 104 at counter 105, so the stream ends at counter 5001.
        key_case{"LessStepsBack200", "-t long.mp2", fill(304) + "<", every8(0, 296) + std::vector<int>{104, 112},
                 false, {LONG_DONE}, LONG_FRAMES + 1},
        // Frame 9 lies less than 16 frames into the stream: the reader
        // cannot step back, and the count starts again at 0 where the
        // stream is. 4991 frames counted in all.
        key_case{"CommaNearTheStartRestartsTheCount", "-t long.mp2", fill(9) + ",", {0, 8, 0, 8, 16}, false,
                 {LONG_DONE}, 4991},
        // Frame 99: 4901 frames counted in all; the stream ends at its end.
        key_case{"LessNearTheStartRestartsTheCount", "-t long.mp2", fill(99) + "<",
                 every8(0, 96) + std::vector<int>{0, 8}, false, {LONG_DONE}, 4901},
        // The '>' after Escape is dropped; the '.' of frame 1 counts.
        key_case{"EscapeDropsTheNextByte", "-t long.mp2", "\033>.", {0, 24, 32}, false, {LONG_DONE}, LONG_FRAMES},
        // '>' at frame 2 of 10: the skip runs past the end, the counter goes
        // to 202 all the same, and the frame loop ends at the next pass, at
        // counter 203; the stream's place is its end.
        key_case{"SkipPastTheEnd", "-t short.mp2", "aa>", {0}, true,
                 {"[0:00] Decoding of short.mp2 finished."}, 203},
        // -n 10, frame 4: five frames of the budget left, then 16 taken by
        // the skip: -11, and the budget never ends the stream.
        key_case{"SkipBeyondTheBudget", "-t -n 10 long.mp2", fill(4) + ".", {0, 24, 32}, false, {LONG_DONE},
                 LONG_FRAMES},
        // -n 30, frame 20: 9 frames of the budget left, 25 after the step
        // back; counter 4, so the stream ends at counter 30.
        key_case{"StepBackGivesBudgetBack", "-t -n 30 long.mp2", fill(20) + ",", {0, 8, 16, 8, 16, 24}, true,
                 {"[0:00] Decoding of long.mp2 finished."}, 30},
        // The arrows seek by time: at frame 3, 5 s on is frame 195 (191
        // frames of 1152/44100 s after frame 4), shown as counter 194.
        key_case{"RightSeeksFiveSeconds", "-t long.mp2", fill(3) + "\033[C", {0, 194, 200, 208}, false,
                 {LONG_DONE}, LONG_FRAMES},
        // At frame 300, 60 s back would lie before the start: frame 0.
        key_case{"DownSeeksToTheStart", "-t long.mp2", fill(300) + "\033[B", every8(0, 296) + std::vector<int>{0, 0, 8},
                 false, {LONG_DONE}, LONG_FRAMES},
        // -k 100: the first played frame, 100, steps back to counter 84;
        // the 100 skipped frames used no budget, and the unlimited budget
        // stays unlimited.
        key_case{"StepBackAfterSkippedStart", "-t -k 100 long.mp2", ",", {104, 112, 120}, false, {LONG_DONE},
                 LONG_FRAMES}),
    [](const auto& info) { return info.param.name; });

// The controls the player adds to the frame keys, on the terminal.
TEST_F(Keys, PauseAndVolumeShowOnTheProgressLine) {
  // Frame 2 pauses; while paused the volume goes down 2 dB, then playing
  // resumes; at frame 20 up again.
  ASSERT_TRUE(start_after_typing(player("-t long.mp2"), fill(2) + "p--p" + fill(17) + "+"));
  EXPECT_EQ(term->wait_end(), 0) << err();
  const std::string e = err();
  EXPECT_NE(e.find("Paused Volume: +0 dB"), std::string::npos) << e;
  EXPECT_NE(e.find("Paused Volume: -2 dB"), std::string::npos) << e;
  EXPECT_NE(e.find("       Volume: -2 dB"), std::string::npos) << e;
  EXPECT_NE(e.find("       Volume: -1 dB"), std::string::npos) << e;
  EXPECT_EQ(first_of(progress(e), 8), (std::vector<int>{0, 2, 2, 2, 2, 8, 16, 20})) << e;
  EXPECT_EQ(finished_lines(e), std::vector<std::string>{LONG_DONE});
}

// --volume sets where the volume keys start.
TEST_F(Keys, VolumeKeysStartAtTheStartVolume) {
  ASSERT_TRUE(start_after_typing(player("-t --volume -6 long.mp2"), fill(2) + "+" + fill(8) + "--"));
  EXPECT_EQ(term->wait_end(), 0) << err();
  const std::string e = err();
  EXPECT_NE(e.find("Volume: -5 dB"), std::string::npos) << e;
  EXPECT_NE(e.find("Volume: -7 dB"), std::string::npos) << e;
  EXPECT_EQ(e.find("Volume: +0 dB"), std::string::npos) << e;
}

struct name_keys_case {
  const char* name;
  std::string args;
  std::string keys;
  std::vector<std::string> finished;
};

void PrintTo(const name_keys_case& c, std::ostream* os) { *os << c.name; }

class NameKeys : public Keys, public ::testing::WithParamInterface<name_keys_case> {};

TEST_P(NameKeys, WhichNamesPlay) {
  const name_keys_case& c = GetParam();
  ASSERT_TRUE(start_after_typing(player(c.args), c.keys));
  EXPECT_EQ(term->wait_end(), 0) << err();
  EXPECT_EQ(finished_lines(err()), c.finished) << err();
}

const std::string SHORT_DONE = "[0:00] Decoding of short.mp2 finished.";

INSTANTIATE_TEST_SUITE_P(
    Typed, NameKeys,
    ::testing::Values(
        // q ends the whole run, not only the stream.
        name_keys_case{"QuitEndsTheRun", "-t long.mp2 short.mp2 long.mp2", fill(3) + "q",
                       {"[0:00] Decoding of long.mp2 finished."}},
        // b early in a stream goes back to the name before; the names then
        // follow in their order again.
        name_keys_case{"BackToThePreviousName", "-t short.mp2 long.mp2", fill(10) + "b",
                       {SHORT_DONE, "[0:00] Decoding of long.mp2 finished.", SHORT_DONE, LONG_DONE}},
        // After 3 s it starts the current name again (frame 200: 5.2 s).
        name_keys_case{"BackRestartsAfterThreeSeconds", "-t long.mp2 short.mp2", fill(200) + "b",
                       {"[0:05] Decoding of long.mp2 finished.", LONG_DONE, SHORT_DONE}},
        // At the first name there is nothing before: it starts again.
        name_keys_case{"BackAtTheFirstName", "-t long.mp2", "b", {"[0:00] Decoding of long.mp2 finished.", LONG_DONE}},
        // --loop: Return ends long in the first pass, b in the second goes
        // back to the short name before it, and the loop plays on from there.
        name_keys_case{"KeysAcrossTheLoop", "-t --loop 2 short.mp2 long.mp2", fill(10) + "\n" + fill(10) + "b",
                       {SHORT_DONE, "[0:00] Decoding of long.mp2 finished.", SHORT_DONE,
                        "[0:00] Decoding of long.mp2 finished.", SHORT_DONE, LONG_DONE}}),
    [](const auto& info) { return info.param.name; });

// The player on the pane's own terminal (80 columns) with two tagged
// files: what it printed stays in the scrollback, every line starts at
// column 0, and the progress line, with the volume field after a key,
// never wraps.
TEST_F(Keys, TheTerminalKeepsWhatItShowed) {
  for (const char* name : {"one", "two"}) {
    bytes file = testkit::id3v2_tag(3, {{"TIT2", testkit::id3_text(3, std::string("Song ") + name)},
                                        {"TPE1", testkit::id3_text(3, "Band")}});
    testkit::append(file, testkit::make_frames({}, 400));
    testkit::write_file(dir.file(std::string(name) + ".mp2"), file);
  }
  // The keys are typed once the terminal echoes nothing more; the pane
  // stays a moment after the run, so that tmux takes all it printed.
  const std::string cmd = "stty -icanon -echo; echo ready; while [ ! -e go ]; do sleep 0.01; done; " +
                          quoted(SORVAN_BIN) + " -t one.mp2 two.mp2; echo done; sleep 0.5";
  ASSERT_TRUE(term->start(cmd));
  const auto deadline = clock_type::now() + std::chrono::seconds(20);
  while (term->screen().find("ready") == std::string::npos && clock_type::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string keys = fill(20) + "+";
  term->type(keys);
  ASSERT_TRUE(term->wait_input(static_cast<int>(keys.size())));
  testkit::write_file(dir.file("go"), std::string());
  ASSERT_EQ(term->wait_end(), 0);
  const std::string shown = term->history();
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = shown.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(shown.substr(start, end - start));
  auto count_starting = [&](const std::string& text) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(text, 0) == 0; });
  };
  // Each stream's lines, from the first column.
  for (const char* start : {"Playing MPEG stream from ", "Playing file: ", "Artist:  Band", "MPEG 1.0, Layer: II",
                            "Channels: 2", "Bitrate: 128 Kbits/s", "Frame#   "})
    EXPECT_EQ(count_starting(start), 2) << start << "\n" << shown;
  for (const char* start : {"Title:   Song one", "Title:   Song two", "[0:10] Decoding of one.mp2 finished.",
                            "[0:10] Decoding of two.mp2 finished.", "High Performance MPEG", "done"})
    EXPECT_EQ(count_starting(start), 1) << start << "\n" << shown;
  EXPECT_NE(shown.find("Volume: +1 dB"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Time:  0:10 [  0:00]"), std::string::npos) << shown;
  for (const std::string& l : lines) EXPECT_LT(l.size(), 80u) << l;
  EXPECT_EQ(shown.find('\033'), std::string::npos);
}

TEST_F(Keys, HelpListsTheKeys) {
  ASSERT_TRUE(start_after_typing(player("-t long.mp2"), "hp"));
  const auto deadline = clock_type::now() + std::chrono::seconds(20);
  while (err().find("q             quit") == std::string::npos && clock_type::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // With the other lines on standard error, each a line of its own.
  const std::string e = err();
  EXPECT_NE(e.find("\nKeys:\n  space, p      pause / resume\n"), std::string::npos) << e;
  EXPECT_NE(e.find("\n  left, right   seek 5 s back / forward\n"), std::string::npos) << e;
  term->type("q");
  EXPECT_EQ(term->wait_end(), 0) << err();
}

// The terminal's settings after the player ends by a signal while its
// screen is open (paused, so that it waits in the key mode) are the ones
// it found, and it ends as that signal ends a process.
class FatalSignal : public Keys, public ::testing::WithParamInterface<int> {};

TEST_P(FatalSignal, TerminalIsRestored) {
  const int sig = GetParam();
  const std::string cmd = "stty -g >before; sh -c 'echo $$ >pid; exec 3<>/dev/tty " + quoted(SORVAN_BIN) + " --progress" +
                          " -t long.mp2 >out 2>err'; echo $? >status; stty -g >after";
  ASSERT_TRUE(term->start(cmd));
  const auto deadline = clock_type::now() + std::chrono::seconds(20);
  while (err().find("Playing file") == std::string::npos && clock_type::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  term->type("p");
  while (err().find("Paused") == std::string::npos && clock_type::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(err().find("Paused"), std::string::npos) << err();
  const int pid = std::atoi(text_of(dir.file("pid")).c_str());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, sig), 0);
  EXPECT_EQ(term->wait_end(), 0);
  EXPECT_EQ(text_of(dir.file("status")), std::to_string(128 + sig) + "\n");
  EXPECT_FALSE(text_of(dir.file("before")).empty());
  EXPECT_EQ(text_of(dir.file("after")), text_of(dir.file("before")));
}

// SIGSEGV stands for a crash of the decoder: the same handler runs.
INSTANTIATE_TEST_SUITE_P(Signals, FatalSignal, ::testing::Values(SIGTERM, SIGHUP, SIGSEGV),
                         [](const auto& info) {
                           return std::string(info.param == SIGTERM ? "Sigterm" : info.param == SIGHUP ? "Sighup" : "Sigsegv");
                         });

// Ctrl-Z stops the player with the terminal handed back to the shell; fg
// brings the screen and the keys back, and the end leaves the settings the
// player found.
TEST_F(Keys, StopAndContinueKeepTheKeys) {
  ASSERT_TRUE(term->start("bash --norc --noprofile -i"));
  term->type("stty -icanon -echo; stty -g >before; while [ ! -e go ]; do sleep 0.01; done; " +
             quoted(SORVAN_BIN) + " --progress -t long.mp2 >out 2>err\n");
  term->type("p");
  ASSERT_TRUE(term->wait_input(1));
  testkit::write_file(dir.file("go"), std::string());
  auto wait_until = [&](const std::function<bool()>& done) {
    const auto deadline = clock_type::now() + std::chrono::seconds(20);
    while (!done() && clock_type::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  ASSERT_TRUE(wait_until([&] { return err().find("Paused") != std::string::npos; })) << err();
  term->press("C-z");
  ASSERT_TRUE(wait_until([&] { return term->screen().find("Stopped") != std::string::npos; })) << term->screen();
  term->type("fg\n");
  // The shell names the job it continues; the player then takes its keys
  // again (its "Stopped" line stays in the scrollback).
  ASSERT_TRUE(wait_until([&] { return testkit::count_of(term->screen(), "2> err") >= 2; })) << term->screen();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  term->type("+");
  ASSERT_TRUE(wait_until([&] { return err().find("Volume: +1 dB") != std::string::npos; })) << err();
  term->type("q");
  ASSERT_TRUE(wait_until([&] { return !finished_lines(err()).empty(); })) << err() << term->screen();
  EXPECT_EQ(finished_lines(err()), std::vector<std::string>{"[0:00] Decoding of long.mp2 finished."});
  // The shell keeps the settings a job that ended has left. (A command of
  // its own: bash goes on with the rest of a command list when a job in it
  // is stopped.)
  term->type("stty -g >after\n");
  ASSERT_TRUE(wait_until([&] { return !text_of(dir.file("after")).empty(); })) << term->screen();
  EXPECT_EQ(text_of(dir.file("after")), text_of(dir.file("before")));
}

struct no_keys_case {
  const char* name;
  std::string env;
};

void PrintTo(const no_keys_case& c, std::ostream* os) { *os << c.name; }

class NoUsableTerminal : public Keys, public ::testing::WithParamInterface<no_keys_case> {};

TEST_P(NoUsableTerminal, PlaysOnWithoutKeys) {
  ASSERT_TRUE(start_after_typing(player("-t long.mp2", true, GetParam().env), fill(3) + "\n>"));
  EXPECT_EQ(term->wait_end(), 0) << err();
  EXPECT_EQ(first_of(progress(err()), 3), (std::vector<int>{0, 8, 16}));
  EXPECT_EQ(finished_lines(err()), std::vector<std::string>{LONG_DONE});
  expect_run_end(err(), LONG_FRAMES);
  EXPECT_NE(err().find("Playing file: long.mp2\n"), std::string::npos) << err();
  EXPECT_EQ(out(), "");
}

INSTANTIATE_TEST_SUITE_P(Types, NoUsableTerminal,
                         ::testing::Values(no_keys_case{"UnknownType", "env TERM=no-such-terminal "},
                                           no_keys_case{"NoType", "env -u TERM "}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Keys, InterruptActsWhileAStreamTypedOnTheTerminalWaits) {
  // Standard input is the terminal and nothing has been typed: the first
  // Ctrl-C ends the stream in its first second, and so the run. The shell
  // around the player ignores the interrupt and keeps its status.
  ASSERT_TRUE(term->start("trap '' INT; exec 3<>/dev/tty; " + quoted(SORVAN_BIN) +
                          " -t - short.mp2 >out 2>err; echo $? >status"));
  const auto deadline = clock_type::now() + std::chrono::seconds(10);
  // The reader's notice comes just before its first read.
  const std::string reading = "Using Daduvoze's buffered I/O routines for this stream.\n";
  while (err().find(reading) == std::string::npos && clock_type::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(err().find(reading), std::string::npos) << err();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  term->type("\x03");
  term->wait_end(10);
  EXPECT_EQ(text_of(dir.file("status")), "130\n") << err();
  EXPECT_EQ(err().find("short.mp2"), std::string::npos) << err();
}

TEST_F(Keys, StdoutFromATerminalEqualsStdoutWithout) {
  ASSERT_TRUE(term->start(player("-s long.mp2", false)));
  EXPECT_EQ(term->wait_end(), 0) << err();
  const auto alone = testkit::run_sorvan({"-s", dir.file("long.mp2")});
  EXPECT_EQ(alone.status, 0);
  EXPECT_EQ(out(), alone.out);
  // The playing-file line goes to standard error as it does without one.
  EXPECT_NE(err().find("Playing file: long.mp2\n"), std::string::npos) << err();
  EXPECT_NE(alone.err.find("Playing file: long.mp2\n"), std::string::npos) << alone.err;
}

// The stream comes through a named pipe on standard input, so that the test
// decides how far it has come when it types a key: the player takes the
// key after the first frame it reads once the key is there.
class LiveKeys : public Keys {
 protected:
  void SetUp() override {
    Keys::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  }
  void TearDown() override {
    if (fifo >= 0) close(fifo);
  }

  bool open_fifo() {
    const auto deadline = clock_type::now() + std::chrono::seconds(20);
    while ((fifo = open(dir.file("fifo").c_str(), O_WRONLY | O_NONBLOCK)) < 0) {
      if (errno != ENXIO || clock_type::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  bool put(int frames) {
    const bytes data = testkit::make_frames({}, frames);
    size_t done = 0;
    while (done < data.size()) {
      pollfd p{fifo, POLLOUT, 0};
      if (poll(&p, 1, 20000) <= 0) return false;
      const ssize_t w = write(fifo, data.data() + done, data.size() - done);
      if (w < 0 && errno != EAGAIN) return false;
      if (w > 0) done += static_cast<size_t>(w);
    }
    return true;
  }

  // Waits until the progress line of this counter has been shown `times`
  // times: the player has then played the frame and waits for the next.
  bool shown(int counter, int times = 1) {
    const auto deadline = clock_type::now() + std::chrono::seconds(20);
    while (clock_type::now() < deadline) {
      const auto p = progress(err());
      if (std::count(p.begin(), p.end(), counter) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  bool key(const std::string& k) {
    term->type(k);
    return term->wait_input(1);
  }

  int fifo = -1;
};

TEST_F(LiveKeys, SkipsAndStepsWhileTheStreamPlays) {
  ASSERT_TRUE(term->start(player("-t - <fifo", false)));
  ASSERT_TRUE(open_fifo());

  ASSERT_TRUE(put(41));  // frames 0..40
  ASSERT_TRUE(shown(40)) << err();
  EXPECT_NE(err().find("Playing file: standard input\n"), std::string::npos) << err();

  ASSERT_TRUE(key("."));  // at frame 41: 42..57 skipped
  ASSERT_TRUE(put(40));   // up to frame 80
  ASSERT_TRUE(shown(80)) << err();

  ASSERT_TRUE(key(">"));  // at frame 81: 82..281 skipped
  ASSERT_TRUE(put(208));  // up to frame 288
  ASSERT_TRUE(shown(288)) << err();

  ASSERT_TRUE(key(","));  // at frame 289: counter 273
  ASSERT_TRUE(put(8));    // up to frame 296
  ASSERT_TRUE(shown(296)) << err();

  ASSERT_TRUE(key("<"));  // at frame 297: counter 97
  ASSERT_TRUE(put(LONG_FRAMES - 297));
  close(fifo);
  fifo = -1;

  EXPECT_EQ(term->wait_end(), 0) << err();
  EXPECT_EQ(first_of(progress(err()), 16),
            (std::vector<int>{0, 8, 16, 24, 32, 40, 64, 72, 80, 288, 280, 288, 296, 104, 112, 120}));
  EXPECT_EQ(finished_lines(err()), std::vector<std::string>{"[2:10] Decoding of standard input finished."});
  // The step back of 200 lands one frame further back (see LessStepsBack200).
  expect_run_end(err(), LONG_FRAMES + 1);
  EXPECT_EQ(out().find('\033'), std::string::npos);
  EXPECT_EQ(out().find("Playing file"), std::string::npos);
}

TEST_F(LiveKeys, ReturnWhileTheStreamPlays) {
  ASSERT_TRUE(term->start(player("-t - long.mp2 <fifo", false)));
  ASSERT_TRUE(open_fifo());
  ASSERT_TRUE(put(41));
  ASSERT_TRUE(shown(40)) << err();
  ASSERT_TRUE(key("\n"));  // at frame 41; the loop ends on reading frame 42
  // The pipe stays open with more frames: only the key ends this stream.
  ASSERT_TRUE(put(100));
  EXPECT_EQ(term->wait_end(), 0) << err();
  EXPECT_EQ(finished_lines(err()),
            (std::vector<std::string>{"[0:01] Decoding of standard input finished.", LONG_DONE}));
  expect_run_end(err(), LONG_FRAMES);
}


// The player on the paced test device, which records what it is given: a
// stop of the job and fg never freeze it, and a device that stops taking
// data leaves the keys and the interrupt working.
class DeviceKeys : public Keys {
 protected:
  // An ALSA configuration of the paced device, stalled after stall_after
  // frames (-1: never).
  std::string device_env(long stall_after) {
    std::string conf = std::string("pcm_type.sorvantest { lib \"") + SORVAN_ALSA_TEST_PLUGIN + "\" }\n" +
                       "pcm.!default { type sorvantest formats [ S16_LE ] rates [ 44100 ] channels [ 2 ] paced 1 " +
                       "record \"" + dir.file("device.pcm") + "\"";
    if (stall_after >= 0) conf += " stall_after " + std::to_string(stall_after);
    testkit::write_file(dir.file("asound.conf"), conf + " }\n");
    return "env ALSA_CONFIG_PATH=" + quoted(dir.file("asound.conf")) + " ";
  }
  size_t recorded() {
    struct stat st{};
    return stat(dir.file("device.pcm").c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  }
  // Ended (a zombie its shell has not reaped yet counts).
  static bool gone(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    return !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
  }
  static bool wait_until(const std::function<bool()>& done, double seconds = 10) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    while (!done() && clock_type::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  }
};

constexpr size_t QUARTER_SECOND = 44100;  // bytes of 16-bit stereo at 44100 Hz

TEST_F(DeviceKeys, StopAndContinueNeverFreezeThePlayer) {
  ASSERT_TRUE(term->start("bash --norc --noprofile -i"));
  term->type(device_env(-1) + "sh -c 'echo $$ >pid; exec " + quoted(SORVAN_BIN) + " long.mp2 >out 2>err'\n");
  ASSERT_TRUE(wait_until([&] { return recorded() > QUARTER_SECOND; })) << err();
  const int pid = std::atoi(text_of(dir.file("pid")).c_str());
  ASSERT_GT(pid, 0);
  // Stops of different lengths: some longer than the device's queue.
  for (int stop_ms : {150, 700, 300, 900, 50, 600}) {
    SCOPED_TRACE(stop_ms);
    term->press("C-z");
    ASSERT_TRUE(wait_until([&] { return term->screen().find("Stopped") != std::string::npos; }))
        << term->screen();
    std::this_thread::sleep_for(std::chrono::milliseconds(stop_ms));
    term->type("clear; fg\n");
    const size_t before = recorded();
    ASSERT_TRUE(wait_until([&] { return recorded() > before + QUARTER_SECOND; }))
        << "no audio after fg\n" << term->screen() << err();
  }
  term->type("q");
  EXPECT_TRUE(wait_until([&] { return gone(pid); }, 5)) << err();
}

// A seek or a step on the terminal: what the output held is dropped, so
// that the new place is heard within 100 ms of audio after the key. The
// device's heard record has what its clock played, in order; the decode
// of the whole stream tells where it leaves off.
struct seek_case {
  const char* name;
  std::string key;
  double moves_seconds;  // where the heard audio lands, from the key on (nan: not checked)
  double key_at_seconds;  // heard before the key
};

void PrintTo(const seek_case& c, std::ostream* os) { *os << c.name; }

class SeekLatency : public DeviceKeys, public ::testing::WithParamInterface<seek_case> {};

TEST_P(SeekLatency, NewPlaceIsHeardAtOnce) {
  const seek_case& c = GetParam();
  constexpr size_t SECOND = 4 * 44100;
  const std::string wav = dir.file("a.wav"), mp3 = dir.file("a.mp3");
  testkit::write_file(wav, testkit::make_wav(testkit::test_signal(44100 * 20, 2, 44100), 2, 44100));
  if (!testkit::shine_encode(wav, mp3, {"-b", "128"})) GTEST_SKIP() << "shineenc is not installed";
  const std::string whole = testkit::run_sorvan({"-s", mp3}).out;
  ASSERT_GT(whole.size(), 15 * SECOND);
  const std::string heard_file = dir.file("heard.pcm");
  std::string env = device_env(-1);
  std::string conf = text_of(dir.file("asound.conf"));
  conf.insert(conf.rfind(" }"), " heard \"" + heard_file + "\"");
  testkit::write_file(dir.file("asound.conf"), conf);
  auto heard = [&] {
    struct stat st{};
    return stat(heard_file.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  };

  ASSERT_TRUE(term->start(player("a.mp3", false, env)));
  ASSERT_TRUE(wait_until([&] { return heard() >= static_cast<size_t>(c.key_at_seconds * SECOND); }, 20)) << err();
  // Counted from when the key is on the terminal (tmux itself takes a
  // while to put it there).
  term->type(c.key);
  const size_t at_key = heard();
  ASSERT_TRUE(wait_until([&] { return heard() >= at_key + 2 * SECOND; })) << err();
  term->type("q");
  EXPECT_EQ(term->wait_end(10), 0) << err();

  const std::string h = text_of(heard_file);
  // Where the heard audio first differs from the whole decode.
  size_t left_off = 0;
  while (left_off + 4 <= h.size() && h.compare(left_off, 4, whole, left_off, 4) == 0) left_off += 4;
  ASSERT_GE(left_off, at_key) << "the audio before the key is not the stream's";
  EXPECT_LE(left_off - at_key, SECOND / 10) << "old audio heard after the key: "
                                             << (left_off - at_key) * 1000 / SECOND << " ms";
  if (std::isnan(c.moves_seconds)) return;
  // Half a second later the heard audio is the stream's again, at the new
  // place counted from what was heard (within half a second of it: the
  // key's frame and the seek's rounding).
  const size_t probe = left_off + SECOND / 2;
  ASSERT_LT(probe + 4096, h.size());
  const long expected = static_cast<long>(probe) + static_cast<long>(c.moves_seconds * SECOND);
  // After a seek the synthesis stands elsewhere in its ring: samples
  // within 1 of the whole decode's.
  auto sample = [](const std::string& b, size_t at) {
    return static_cast<int>(static_cast<int16_t>(static_cast<unsigned char>(b[at]) |
                                                 (static_cast<unsigned char>(b[at + 1]) << 8)));
  };
  auto alike = [&](size_t at) {
    for (size_t i = 0; i < 4096; i += 2)
      if (std::abs(sample(h, probe + i) - sample(whole, at + i)) > 1) return false;
    return true;
  };
  long found = -1;
  for (long d = -static_cast<long>(SECOND / 2); d <= static_cast<long>(SECOND / 2) && found < 0; d += 4) {
    const long at = expected + d;
    if (at >= 0 && static_cast<size_t>(at) + 4096 <= whole.size() && alike(static_cast<size_t>(at))) found = at;
  }
  EXPECT_GE(found, 0) << "the heard audio is not the stream's near " << expected / static_cast<long>(SECOND) << " s";
}

INSTANTIATE_TEST_SUITE_P(Keys, SeekLatency,
                         ::testing::Values(seek_case{"FiveSecondsOn", "\033[C", 5.0, 2},
                                           // Frames from the decoder's place: only what is
                                           // heard at once counts.
                                           seek_case{"StepOf200", ">", std::nan(""), 2},
                                           seek_case{"FiveSecondsBack", "\033[D", -5.0, 6}),
                         [](const auto& info) { return info.param.name; });

// A station that stalls: the keys are taken while the player waits for
// its data, so that space pauses the device at once.
TEST_F(DeviceKeys, SpacePausesWhileTheStreamStalls) {
  constexpr size_t SECOND = 4 * 44100;
  testkit::write_file(dir.file("radio.mp2"), testkit::make_frames({}, 400));
  std::unique_ptr<http_fixture::http_server> server;
  try {
    server = std::make_unique<http_fixture::http_server>(dir.path());
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  // 80 frames (2.1 s), then nothing for 20 s.
  const std::string url = server->url("/stall/radio.mp2?after=" + std::to_string(80 * 417) + "&sleep=20");
  const std::string heard_file = dir.file("heard.pcm");
  const std::string env = device_env(-1);
  std::string conf = text_of(dir.file("asound.conf"));
  conf.insert(conf.rfind(" }"), " heard \"" + heard_file + "\" events \"" + dir.file("events") + "\"");
  testkit::write_file(dir.file("asound.conf"), conf);
  auto heard = [&] {
    struct stat st{};
    return stat(heard_file.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  };
  ASSERT_TRUE(term->start(player("--timeout 30 " + quoted(url), false, env)));
  // With less than the ring and the device's queue left to hear, the
  // player has room for more: it waits for the station.
  ASSERT_TRUE(wait_until([&] { return heard() >= SECOND * 15 / 10; })) << err();
  term->type(" ");
  const size_t at_key = heard();
  const auto key_time = clock_type::now();
  ASSERT_TRUE(wait_until([&] { return testkit::file_exists(dir.file("events")) && text_of(dir.file("events")) == "pause\n"; }, 3))
      << "the device was not paused";
  EXPECT_LT(std::chrono::duration<double>(clock_type::now() - key_time).count(), 0.3);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const size_t paused_at = heard();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(heard(), paused_at) << "the device plays on while paused";
  // Soon after the key (the network wait looks at the keys every 100 ms);
  // 2.1 s were sent, so the device still had more to play.
  EXPECT_LE(paused_at - at_key, SECOND * 3 / 10);
  EXPECT_LT(paused_at, 80 * 4608u - SECOND / 10);
  term->type("q");
  EXPECT_GE(term->wait_end(5), 0) << err();
}

struct stall_case {
  const char* name;
  long stall_after;  // frames the device plays before it takes nothing more
  std::string key;   // typed, or a tmux key name after "@"
  int status;           // -1: 0 or 130
  const char* message;  // on standard error, or nullptr
};

void PrintTo(const stall_case& c, std::ostream* os) { *os << c.name; }

class StalledDevice : public DeviceKeys, public ::testing::WithParamInterface<stall_case> {};

TEST_P(StalledDevice, KeysAndInterruptEndTheWait) {
  const stall_case& c = GetParam();
  ASSERT_TRUE(term->start(player("long.mp2", false, device_env(c.stall_after))));
  // The device has taken its fill and plays no more.
  const size_t full = static_cast<size_t>(c.stall_after) * 4;
  ASSERT_TRUE(wait_until([&] { return recorded() >= full; })) << err();
  size_t last = 0;
  ASSERT_TRUE(wait_until([&] {
    const size_t now = recorded();
    const bool still = now == last;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return still;
  })) << err();
  const auto pressed = clock_type::now();
  if (c.key[0] == '@')
    term->press(c.key.substr(1));
  else
    term->type(c.key);
  const int status = term->wait_end(8);
  const double took = std::chrono::duration<double>(clock_type::now() - pressed).count();
  if (c.status >= 0) {
    EXPECT_EQ(status, c.status) << err();
  } else {
    EXPECT_TRUE(status == 0 || status == 130) << status << err();
  }
  EXPECT_LT(took, 4.0) << err();
  if (c.message) {
    EXPECT_NE(err().find(c.message), std::string::npos) << err();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, StalledDevice,
    ::testing::Values(
        // Quit: what the device holds is dropped.
        stall_case{"Quit", 22050, "q", 0, nullptr},
        // Early in the stream: whether the interrupt ends the run (130) or
        // only the stream (0) depends on whether the buffer process, which
        // gets it too, has dropped what it held before the player looks.
        stall_case{"InterruptEarly", 2205, "@C-c", -1, nullptr},
        // Two seconds heard: the interrupt skips to the next name; there is
        // none, and the play-out at the end is given up.
        stall_case{"InterruptLater", 88200, "@C-c", 0,
                   "The audio device plays nothing more; the rest it held is dropped.\n"}),
    [](const auto& info) { return info.param.name; });

}  // namespace

namespace {

// Without a controlling terminal (as in CI) nothing waits for keys and
// nothing is read as one, not even from standard input.
struct detached_case {
  const char* name;
  std::vector<std::string> args;
  bool line_on_stdout;  // else on standard error, which carries every line
};

void PrintTo(const detached_case& c, std::ostream* os) { *os << c.name; }

class NoTerminal : public ::testing::TestWithParam<detached_case> {};

TEST_P(NoTerminal, PlaysOnWithoutKeys) {
  const detached_case& c = GetParam();
  // Every byte of the stream is a key: Return or a skip.
  bytes stream = testkit::make_frames({}, LONG_FRAMES / 2, '\n');
  testkit::append(stream, testkit::make_frames({}, LONG_FRAMES / 2, '>'));
  testkit::run_options o;
  o.input.assign(stream.begin(), stream.end());
  const auto r = testkit::run_sorvan(c.args, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(finished_lines(r.err), std::vector<std::string>{"[2:10] Decoding of standard input finished."});
  EXPECT_EQ(every8(0, LONG_FRAMES - 1), progress(r.err));
  expect_run_end(r.err, LONG_FRAMES);
  const std::string line = "Playing file: standard input\n";
  EXPECT_NE((c.line_on_stdout ? r.out : r.err).find(line), std::string::npos);
  EXPECT_EQ((c.line_on_stdout ? r.err : r.out).find(line), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Detached, NoTerminal,
                         ::testing::Values(detached_case{"TestMode", {"-t", "-"}, false},
                                           detached_case{"ToStdout", {"-s", "-"}, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
