// The front-end line protocol (-R) and the front-end program names, seen
// from a front-end: commands on the player's standard input, status lines on
// its standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "messages.h"
#include "testkit.h"

namespace {

using testkit::bytes;
using clock_type = std::chrono::steady_clock;

const std::string INFO_LINE = "@I 1.0 II 44100 Joint-Stereo 2 128 417\n";
const std::string READY_LINE = "@R SORVAN\n";

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

testkit::run_options input(const std::string& text) {
  testkit::run_options o;
  o.input = text;
  return o;
}

// A header from the defaults (MPEG-1 Layer II, 44100 Hz, 128 kbit/s, joint
// stereo) with the fields that differ.
testkit::header_fields header(unsigned version, unsigned layer, unsigned bitrate_index,
                              unsigned freq_bits, unsigned mode, unsigned padding = 0) {
  testkit::header_fields h;
  h.version = version;
  h.layer = layer;
  h.bitrate_index = bitrate_index;
  h.freq_bits = freq_bits;
  h.mode = mode;
  h.padding = padding;
  return h;
}

int ms_left(clock_type::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The player run by a scripted front-end: commands are sent while it runs,
// and its standard error is read as it comes. No controlling terminal.
class front_end {
 public:
  explicit front_end(const std::vector<std::string>& args, const std::string& cwd = "",
                     const std::vector<std::string>& env = {}) {
    testkit::run_options opts;
    opts.cwd = cwd;
    opts.env = env;
    const testkit::child_process child = testkit::start_sorvan(args, opts);
    pid_ = child.pid;
    in_ = child.in;
    out_ = child.out;
    err_ = child.err;
    fcntl(out_, F_SETFL, O_NONBLOCK);
    fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  front_end(const front_end&) = delete;
  front_end& operator=(const front_end&) = delete;

  ~front_end() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
      if (fd >= 0) close(fd);
  }

  void send(const std::string& text) {
    ASSERT_GE(in_, 0);
    ASSERT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Standard output is read up to this many bytes in all (the player's
  // output then waits), until finish.
  void limit_output(size_t bytes) { out_limit_ = bytes; }

  void close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  void signal_player(int sig) { kill(pid_, sig); }

  // Waits until the player sleeps in a read of a pipe: with its stream on a
  // named pipe that holds nothing more, it has then played every frame
  // sent and taken their keys.
  bool waits_on_pipe(double seconds = 20) {
    const std::string wchan = "/proc/" + std::to_string(pid_) + "/wchan";
    const auto deadline = clock_type::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    while (ms_left(deadline) > 0) {
      const bytes b = testkit::read_file(wchan);
      if (std::string(b.begin(), b.end()).find("pipe") != std::string::npos) return true;
      pump(5);
    }
    return false;
  }

  // Reads standard error until pred holds for what has arrived.
  bool wait_for(const std::function<bool(const std::string&)>& pred, double seconds = 20) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    while (!pred(err_text_)) {
      if (!pump(ms_left(deadline)) || ms_left(deadline) == 0) return pred(err_text_);
    }
    return true;
  }

  // Closes the command input, reads to the end and returns the exit status
  // (-9 when the player had to be killed).
  int finish(double seconds = 30) {
    close_input();
    out_limit_ = SIZE_MAX;
    const auto deadline = clock_type::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    while (pump(ms_left(deadline)) && ms_left(deadline) > 0) {
    }
    bool killed = false;
    if (out_ >= 0 || err_ >= 0) {
      kill(pid_, SIGKILL);
      killed = true;
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (killed) return -9;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  const std::string& err() const { return err_text_; }
  const std::string& out() const { return out_text_; }

 private:
  // One round of reading; false once both outputs are closed.
  bool pump(int timeout_ms) {
    pollfd fds[2];
    int n = 0;
    if (out_ >= 0 && out_text_.size() < out_limit_) fds[n++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
    if (!n) return false;
    if (poll(fds, static_cast<nfds_t>(n), timeout_ms) <= 0) return true;
    char buf[65536];
    for (int i = 0; i < n; i++) {
      if (!fds[i].revents) continue;
      const size_t room = fds[i].fd == out_ ? std::min(sizeof buf, out_limit_ - out_text_.size()) : sizeof buf;
      const ssize_t r = read(fds[i].fd, buf, room);
      if (r > 0) {
        (fds[i].fd == out_ ? out_text_ : err_text_).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EAGAIN) {
        int& fd = fds[i].fd == out_ ? out_ : err_;
        close(fd);
        fd = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_text_, err_text_;
  size_t out_limit_ = SIZE_MAX;
};

// The writing end of a named pipe that the player reads a stream from, so
// that the test decides how far the stream has come.
class fifo_writer {
 public:
  explicit fifo_writer(std::string path) : path_(std::move(path)) {
    if (mkfifo(path_.c_str(), 0600)) throw std::runtime_error("mkfifo");
  }
  ~fifo_writer() { close_end(); }

  // Waits for the player to open the reading end.
  bool open_end(double seconds = 20) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    while ((fd_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK)) < 0) {
      if (errno != ENXIO || ms_left(deadline) == 0) return false;
      usleep(5000);
    }
    return true;
  }

  bool put(const bytes& data, double seconds = 20) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    size_t done = 0;
    while (done < data.size()) {
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, ms_left(deadline)) <= 0) return false;
      const ssize_t w = write(fd_, data.data() + done, data.size() - done);
      if (w < 0 && errno != EAGAIN) return false;
      if (w > 0) done += static_cast<size_t>(w);
    }
    return true;
  }

  void close_end() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

class Remote : public ::testing::Test {
 protected:
  void SetUp() override {
    // A stream whose reader has gone must not end the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
  }
  std::string stream(const std::string& name, int frames, unsigned char fill = 0) {
    const std::string path = dir.file(name);
    testkit::write_file(path, testkit::make_frames({}, frames, fill));
    return path;
  }
  testkit::temp_dir dir;
};

TEST_F(Remote, ScriptedFrontEndPlaysOneNameThenStops) {
  const std::string a = stream("a.mp2", 50);
  // The name after the options is never played: it does not even exist.
  const auto r = testkit::run_sorvan({"-R", "-t", dir.file("unused.mp2")}, input("P" + a + "\nQ\n"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.rfind(READY_LINE, 0), 0u) << "the first line is the ready line";
  EXPECT_EQ(count(r.err, INFO_LINE), 50u);
  EXPECT_EQ(count(r.err, "@I "), 50u);
  EXPECT_EQ(count(r.err, READY_LINE), 2u);
  EXPECT_GT(r.err.rfind(READY_LINE), r.err.rfind(INFO_LINE)) << "ready again after the stream";
}

// The text after P is the name; only the line end goes, and the spaces
// after P (no front-end sends a name that starts with one).
struct command_case {
  const char* name;
  std::string input;
  size_t info_lines;
  size_t ready_lines;
};

void PrintTo(const command_case& c, std::ostream* os) { *os << c.name; }

class RemoteCommands : public Remote, public ::testing::WithParamInterface<command_case> {};

TEST_P(RemoteCommands, NamesComeFromTheCommandLines) {
  const command_case& c = GetParam();
  stream(" x.mp2", 3);  // a name that begins with a space: never played
  stream("x.mp2", 7);
  front_end player({"-R", "-t", "unused.mp2"}, dir.path());
  player.send(c.input);
  EXPECT_EQ(player.finish(), 0) << player.err();
  EXPECT_EQ(count(player.err(), "@I "), c.info_lines) << player.err();
  EXPECT_EQ(count(player.err(), READY_LINE), c.ready_lines) << player.err();
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RemoteCommands,
    ::testing::Values(
        command_case{"SpacesAfterPAreSkipped", "P x.mp2\nQ\n", 7, 2},
        command_case{"SpacesAndTabAfterP", "P  \tx.mp2\nQ\n", 7, 2},
        command_case{"NameWithoutSpace", "Px.mp2\nQ\n", 7, 2},
        command_case{"CrLfLineEnd", "Px.mp2\r\nQ\n", 7, 2},
        command_case{"LastLineWithoutLineEnd", "Px.mp2", 7, 2},
        // Commands sent before a stream starts wait for their turn: they
        // are not taken as keys of the stream.
        command_case{"TwoNamesInOneWrite", "Px.mp2\nP x.mp2\nQ\n", 14, 3},
        command_case{"EmptyLineStops", "Px.mp2\n\nPx.mp2\n", 7, 2},
        command_case{"OtherLineStops", "X\nPx.mp2\n", 0, 1},
        command_case{"LineBeginningWithNulStops", std::string("\0Px.mp2\nPx.mp2\n", 15), 0, 1},
        command_case{"EndOfInputStops", "", 0, 1}),
    [](const auto& info) { return info.param.name; });

TEST_F(Remote, NamesThatCannotBePlayedAreReportedAndTheFrontEndGoesOn) {
  stream("x.mp2", 7);
  testkit::write_file(dir.file("empty.mp2"), std::string());
  front_end player({"-R", "-t", "unused.mp2"}, dir.path());
  player.send("Pmissing.mp2\nP empty.mp2\nPx.mp2\nQ\n");
  EXPECT_EQ(player.finish(), 1) << player.err();  // some names failed, one played
  // After each name, played or not, the front-end is told the player is
  // ready; a name that fails is named in an "@E" line after the message for
  // a person.
  EXPECT_EQ(player.err(), READY_LINE + "missing.mp2: No such file or directory\n" +
                              "@E missing.mp2: No such file or directory\n" + READY_LINE +
                              "no MPEG audio found in empty.mp2\n@E no MPEG audio found in empty.mp2\n" +
                              READY_LINE + player.err().substr(player.err().find("@I ")));
  EXPECT_EQ(count(player.err(), "@I "), 7u);
  EXPECT_EQ(count(player.err(), READY_LINE), 4u);
}

TEST_F(Remote, PAloneReadsTheStreamFromStandardInput) {
  // Line-feed bytes all through the stream: none of them may be taken as a
  // key that ends it.
  bytes frames = testkit::make_frames({}, 20, '\n');
  front_end player({"-R", "-t", "unused.mp2"});
  player.send("P\n" + std::string(frames.begin(), frames.end()));
  EXPECT_EQ(player.finish(), 0) << player.err();
  EXPECT_EQ(count(player.err(), INFO_LINE), 20u);
  EXPECT_EQ(count(player.err(), READY_LINE), 2u);
}

struct info_case {
  const char* name;
  testkit::header_fields header;
  const char* line;
};

void PrintTo(const info_case& c, std::ostream* os) { *os << c.name; }

class RemoteInfo : public Remote, public ::testing::WithParamInterface<info_case> {};

TEST_P(RemoteInfo, InfoLineFields) {
  const info_case& c = GetParam();
  const std::string path = dir.file("s.mpg");
  testkit::write_file(path, testkit::make_frames(c.header, 3));
  const auto r = testkit::run_sorvan({"-R", "-t", "unused"}, input("P" + path + "\nQ\n"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.err, "@I "), 3u) << r.err;
  EXPECT_EQ(count(r.err, std::string(c.line) + "\n"), 3u) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Headers, RemoteInfo,
    ::testing::Values(
        info_case{"Mpeg1LayerII", {}, "@I 1.0 II 44100 Joint-Stereo 2 128 417"},
        info_case{"Mpeg1LayerIPadded",
                  header(3, 1, 12, 1, 0, 1),
                  "@I 1.0 I 48000 Stereo 2 384 388"},
        info_case{"Mpeg2LayerIIIMono",
                  header(2, 3, 8, 1, 3),
                  "@I 2.0 III 24000 Single-Channel 1 64 192"},
        info_case{"Mpeg25LayerIIDual",
                  header(0, 2, 4, 2, 2),
                  "@I 2.0 II 8000 Dual-Channel 2 32 576"}),
    [](const auto& info) { return info.param.name; });

// An ID3 version 2.3 tag with one text frame per field (ISO-8859-1).
bytes id3v2(const std::vector<std::pair<std::string, std::string>>& frames) {
  bytes body;
  for (const auto& [id, text] : frames) {
    const size_t n = text.size() + 1;
    body.insert(body.end(), id.begin(), id.end());
    for (int shift : {24, 16, 8, 0}) body.push_back(static_cast<unsigned char>(n >> shift));
    body.insert(body.end(), {0, 0, 0});  // flags, then the encoding byte
    body.insert(body.end(), text.begin(), text.end());
  }
  bytes tag{'I', 'D', '3', 3, 0, 0};
  for (int shift : {21, 14, 7, 0}) tag.push_back(static_cast<unsigned char>((body.size() >> shift) & 0x7f));
  testkit::append(tag, body);
  return tag;
}

TEST_F(Remote, TagFieldsAreNamedLines) {
  bytes file = id3v2({{"TIT2", "Demo Song"}, {"TPE1", "Some\nOne\x01"}, {"TALB", "Album"}});
  testkit::append(file, testkit::make_frames({}, 10));
  testkit::write_file(dir.file("t.mp2"), file);
  const auto r = testkit::run_sorvan({"-R", "-t", "unused"}, input("P" + dir.file("t.mp2") + "\nQ\n"));
  EXPECT_EQ(r.status, 0) << r.err;
  // Once, before the stream's first "@I" line; control bytes become '?'.
  const size_t first_info = r.err.find("@I ");
  for (const char* line : {"@N Title Demo Song\n", "@N Artist Some?One?\n", "@N Album Album\n"}) {
    EXPECT_EQ(count(r.err, line), 1u) << line << r.err;
    EXPECT_LT(r.err.find(line), first_info) << line;
  }
  EXPECT_EQ(count(r.err, "@N "), 3u) << r.err;
}

// Where a line ends for a reader that splits lines the Unicode way
// (Python's splitlines): a line feed is the only one a front end may meet.
std::string other_line_breaks(const std::string& text) {
  std::string found;
  for (const char* brk : {"\r", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"})
    if (text.find(brk) != std::string::npos) found += printable_name(brk) + " ";
  return found;
}

std::string without_returns(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// Separators, bidirectional controls and invisible characters from a tag
// or a file name reach neither the terminal nor a front end raw: they are
// shown as \u{XXXX}, so that no reader sees a forged "@R" or "@I" line, nor
// a name that shows its end reversed.
TEST_F(Remote, ForgedLinesAndHiddenCharactersAreEscapedEverywhere) {
  const std::string sep = "\xe2\x80\xa8", para = "\xe2\x80\xa9", rlo = "\xe2\x80\xae", zwsp = "\xe2\x80\x8b",
                    isolate = "\xe2\x81\xa6";
  bytes file = testkit::id3v2_tag(
      4, {{"TIT2", testkit::id3_text(3, "Song" + sep + "@R SORVAN" + para + "@I 1.0 II 44100 Stereo 2 128 417")},
          {"TPE1", testkit::id3_text(3, "Art" + rlo + "ist" + zwsp + isolate)}});
  testkit::append(file, testkit::make_frames({}, 5));
  const std::string name = "song" + rlo + "3pm.exe" + sep + "@E x.mp2";
  testkit::write_file(dir.file(name), file);
  const std::string shown_name = "song\\u{202E}3pm.exe\\u{2028}@E x.mp2";
  const std::string title = "Song\\u{2028}@R SORVAN\\u{2029}@I 1.0 II 44100 Stereo 2 128 417";
  const std::string artist = "Art\\u{202E}ist\\u{200B}\\u{2066}";

  const auto remote = testkit::run_sorvan(
      {"-R", "-t", "unused"}, input("P" + dir.file(name) + "\nP" + dir.file(name + "-gone") + "\nQ\n"));
  EXPECT_EQ(remote.status, 1) << remote.err;
  const auto terminal = testkit::run_sorvan({"-t", dir.file(name)});
  EXPECT_EQ(terminal.status, 0) << terminal.err;
  // The terminal's progress line returns the cursor with a carriage return.
  EXPECT_EQ(other_line_breaks(remote.err), "") << remote.err;
  EXPECT_EQ(other_line_breaks(without_returns(terminal.err)), "") << terminal.err;
  for (const auto* r : {&remote, &terminal}) {
    for (const std::string& raw : {rlo, zwsp, isolate}) EXPECT_EQ(r->err.find(raw), std::string::npos) << r->err;
  }
  for (const std::string& line :
       {"\n@N Title " + title + "\n", "\n@N Artist " + artist + "\n",
        "\n@E " + printable_name(dir.path()) + "/" + shown_name + "-gone: No such file or directory\n"})
    EXPECT_EQ(count(remote.err, line), 1u) << line << remote.err;
  EXPECT_EQ(count(remote.err, READY_LINE), 3u) << remote.err;
  EXPECT_EQ(count(remote.err, "\n@I "), 5u) << remote.err;
  for (const std::string& line : {"\nTitle:   " + title + "\n", "\nArtist:  " + artist + "\n",
                                  "\nPlaying MPEG stream from " + shown_name + " ...\n"})
    EXPECT_EQ(count(terminal.err, line), 1u) << line << terminal.err;
}

TEST_F(Remote, StopSignalEndsTheStreamNotTheRun) {
  const std::string a = stream("a.mp2", 50);
  fifo_writer fifo(dir.file("fifo"));
  front_end player({"-R", "-t", "unused.mp2"});
  player.send("P" + dir.file("fifo") + "\n");
  ASSERT_TRUE(fifo.open_end());
  ASSERT_TRUE(fifo.put(testkit::make_frames({}, 100)));
  ASSERT_TRUE(player.wait_for([](const std::string& e) { return count(e, "@I ") == 100; })) << player.err();
  // Within the first second of the stream: still only the stream ends.
  player.signal_player(SIGUSR1);
  fifo.put(testkit::make_frames({}, 100), 2);
  ASSERT_TRUE(player.wait_for([](const std::string& e) { return count(e, READY_LINE) == 2; }))
      << player.err();
  player.send("P" + a + "\n");
  ASSERT_TRUE(player.wait_for([](const std::string& e) { return count(e, READY_LINE) == 3; }))
      << player.err();
  player.send("Q\n");
  EXPECT_EQ(player.finish(), 0) << player.err();
  EXPECT_EQ(count(player.err(), "@I "), 150u) << player.err();
}

TEST_F(Remote, BytesSentWhileAStreamPlaysAreKeys) {
  fifo_writer fifo(dir.file("fifo"));
  front_end player({"-R", "-t", "unused.mp2"});
  player.send("P" + dir.file("fifo") + "\n");
  ASSERT_TRUE(fifo.open_end());
  // A byte is the key of the first frame played after it came. Once the
  // "@I" line of frame N is there, frame N was the last one sent, and the
  // player waits on its pipe, it has taken frame N's key and waits for
  // frame N + 1: a byte sent now is its key.
  auto infos = [](size_t n) { return [n](const std::string& e) { return count(e, "@I ") == n; }; };

  // Frames 0 to 96 are played; '>' comes with frame 97 and skips 98 to
  // 297; frames 298 to 496 are played.
  ASSERT_TRUE(fifo.put(testkit::make_frames({}, 97)));
  ASSERT_TRUE(player.wait_for(infos(97))) << player.err();
  ASSERT_TRUE(player.waits_on_pipe());
  player.send(">");
  ASSERT_TRUE(fifo.put(testkit::make_frames({}, 400)));
  ASSERT_TRUE(player.wait_for(infos(98 + 199))) << player.err();
  ASSERT_TRUE(player.waits_on_pipe());
  EXPECT_EQ(count(player.err(), "@I "), 98u + 199u);

  // A line end ends the stream after the next frame, frame 497.
  player.send("\n");
  ASSERT_TRUE(fifo.put(testkit::make_frames({}, 100)));
  ASSERT_TRUE(player.wait_for([](const std::string& e) { return count(e, READY_LINE) == 2; }))
      << player.err();
  EXPECT_EQ(count(player.err(), "@I "), 98u + 199u + 1u);
  player.send("Q\n");
  EXPECT_EQ(player.finish(), 0) << player.err();
}

// ---------------------------------------------------------------------------
// The protocol as a program parses it: line by line.

// The lines a remote run writes that are not protocol lines: messages about
// the stream and the output (see the README).
const char* const MESSAGE_LINES[] = {
    "Using Daduvoze's buffered I/O routines for this stream.",
    "Playing file: ",
    "Audio: ",
    "Junk at the beginning",
    "Skipped ",
};

// What is wrong with the standard error of a remote run read line by line,
// or "".
std::string protocol_fault(const std::string& err) {
  if (!err.empty() && err.back() != '\n') return "the last line has no line end";
  std::istringstream lines(err);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find('\r') != std::string::npos) return "carriage return in: " + line;
    if (line.starts_with("@")) continue;
    bool known = false;
    for (const char* m : MESSAGE_LINES) known = known || line.starts_with(m);
    if (!known) return "not a protocol or message line: " + line;
  }
  return "";
}

// The whole lines (a last one still without its line end is not one yet).
std::vector<std::string> lines_starting(const std::string& err, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream lines(err.substr(0, err.rfind('\n') + 1));
  std::string line;
  while (std::getline(lines, line))
    if (line.starts_with(prefix)) found.push_back(line);
  return found;
}

TEST_F(Remote, EveryLineIsAProtocolOrMessageLine) {
  // 49 frames, then a second stream with junk in front of its first frame.
  const std::string a = stream("a.mp2", 49);
  bytes junk(100, 0x55);
  testkit::append(junk, testkit::make_frames({}, 60));
  testkit::write_file(dir.file("b.mp2"), junk);
  for (const char* mode : {"-t", "-s"}) {
    const auto r = testkit::run_sorvan({"-R", mode, "unused"}, input("P" + a + "\nP" + dir.file("b.mp2") + "\nQ\n"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(protocol_fault(r.err), "") << mode << "\n" << r.err;
    EXPECT_EQ(count(r.err, INFO_LINE), 109u) << r.err;
    EXPECT_EQ(count(r.err, READY_LINE), 3u) << r.err;
    EXPECT_TRUE(r.err.ends_with(READY_LINE)) << r.err;
  }
}

struct ending_case {
  const char* name;
  std::string last;   // what the front-end sends after the play command
  std::string error;  // the "@E" line expected, or ""
};

void PrintTo(const ending_case& c, std::ostream* os) { *os << c.name; }

class RemoteEnd : public Remote, public ::testing::WithParamInterface<ending_case> {};

// However the run ends between streams, the last stream is played out in
// full; only a line that is no command is answered, once, on a line of its
// own.
TEST_P(RemoteEnd, LastStreamPlaysOutAndMistakesAreTold) {
  const ending_case& c = GetParam();
  const std::string a = stream("a.mp2", 115);  // 3 s
  const auto whole = testkit::run_sorvan({"-s", a});
  ASSERT_EQ(whole.out.size(), 115u * 4608u);
  const auto r = testkit::run_sorvan({"-R", "-s", "unused"}, input("P" + a + "\n" + c.last));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), whole.out.size());
  EXPECT_TRUE(r.out == whole.out);
  EXPECT_EQ(protocol_fault(r.err), "") << r.err;
  const std::vector<std::string> errors = lines_starting(r.err, "@E");
  if (c.error.empty())
    EXPECT_TRUE(errors.empty()) << r.err;
  else
    EXPECT_EQ(errors, std::vector<std::string>{c.error});
}

INSTANTIATE_TEST_SUITE_P(
    Endings, RemoteEnd,
    ::testing::Values(ending_case{"Quit", "Q\n", ""}, ending_case{"QuitCrLf", "Q\r\n", ""},
                      ending_case{"EmptyLine", "\n", ""}, ending_case{"EndOfInput", "", ""},
                      ending_case{"UnknownCommand", "STOP now\n", "@E unknown command: STOP now"},
                      ending_case{"LowerCaseQ", "q\n", "@E unknown command: q"},
                      // Bytes that are not printable ASCII come out as '?'.
                      ending_case{"NotAscii", "\xc3\xa9t\x01\x7f!\n", "@E unknown command: ?" "?t?" "?!"},
                      ending_case{"NulFirst", std::string("\0Px\n", 4), "@E unknown command: ?Px"},
                      // The line is read up to 1023 bytes and told in 1000.
                      ending_case{"VeryLongLine", std::string(5000, 'x') + "\n",
                                  "@E unknown command: " + std::string(1000, 'x')}),
    [](const auto& info) { return info.param.name; });

// The keys a front-end sends while a stream plays out to standard output
// (-s). The test reads the output only as far as it lets the player go.
class RemoteControls : public Remote {
 protected:
  // "@S" lines as numbers: frame, frames-total, seconds, seconds-total.
  struct status {
    long frame, total;
    double seconds, seconds_total;
  };
  static std::vector<status> statuses(const std::string& err) {
    std::vector<status> v;
    for (const std::string& line : lines_starting(err, "@S ")) {
      status st{};
      if (std::sscanf(line.c_str(), "@S %ld %ld %lf %lf", &st.frame, &st.total, &st.seconds, &st.seconds_total) == 4)
        v.push_back(st);
    }
    return v;
  }
  static auto has(const std::string& text, size_t n = 1) {
    return [text, n](const std::string& e) { return count(e, text) >= n; };
  }
  // A Layer III stream of music-like test signal, or "" without shineenc.
  std::string shine_stream(int seconds) {
    const std::string wav = dir.file("in.wav"), mp3 = dir.file("in.mp3");
    testkit::write_file(wav, testkit::make_wav(testkit::test_signal(44100 * seconds, 2, 44100), 2, 44100));
    return testkit::shine_encode(wav, mp3, {"-b", "128"}) ? mp3 : "";
  }
  // Starts the player on name with its output held, and pauses it: the
  // index of the next frame to play.
  long start_paused(front_end& player, const std::string& name) {
    player.limit_output(0);
    player.send("P" + name + "\n");
    EXPECT_TRUE(player.wait_for(has("@I ", 20))) << player.err();
    player.send("p");
    player.limit_output(100000);
    EXPECT_TRUE(player.wait_for(paused)) << player.err();
    const auto st = statuses(player.err());
    return st.empty() ? -1 : st.back().frame;
  }
  // The pause answered: "@Z 1" and the whole status line after it.
  static bool paused(const std::string& e) {
    const size_t at = e.find("@Z 1\n@S ");
    return at != std::string::npos && e.find('\n', at + 5) != std::string::npos;
  }
};

TEST_F(RemoteControls, PauseHoldsTheOutputAndResumeLosesNothing) {
  const std::string a = stream("long.mp2", 1000);
  const auto whole = testkit::run_sorvan({"-s", a});
  front_end player({"-R", "-s", "unused"});
  player.limit_output(0);
  player.send("P" + a + "\n");
  // Less than a second of output fills the ring and the pipe: the player
  // waits for its reader.
  ASSERT_TRUE(player.wait_for(has("@I ", 20))) << player.err();
  player.send(" ");
  player.limit_output(100000);
  ASSERT_TRUE(player.wait_for(paused)) << player.err();
  player.limit_output(SIZE_MAX);
  // Paused: once the output's reader has taken what the pipe held, no more
  // comes, however long it waits.
  player.wait_for([](const std::string&) { return false; }, 0.5);
  const size_t held = player.out().size();
  player.wait_for([](const std::string&) { return false; }, 1.0);
  EXPECT_EQ(player.out().size(), held);
  EXPECT_LT(held, whole.out.size());
  // No frame is decoded while paused: the position stays.
  const auto before = statuses(player.err());
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(count(player.err(), "@I "), static_cast<size_t>(before.back().frame)) << player.err();

  player.send("p");
  ASSERT_TRUE(player.wait_for(has("@Z 0\n"))) << player.err();
  ASSERT_TRUE(player.wait_for(has(READY_LINE, 2))) << player.err();
  player.send("Q\n");
  EXPECT_EQ(player.finish(), 0) << player.err();
  EXPECT_EQ(player.out().size(), whole.out.size());
  EXPECT_TRUE(player.out() == whole.out) << "samples lost or repeated";
  EXPECT_EQ(protocol_fault(player.err()), "") << player.err();
  // The status after the pause and after the resume shows the same frame;
  // the heard time may have moved by the piece the output was writing when
  // the pause came.
  const auto all = statuses(player.err());
  const size_t z1 = player.err().find("@Z 1\n"), z0 = player.err().find("@Z 0\n");
  const auto at_pause = statuses(player.err().substr(z1)).front(), at_resume = statuses(player.err().substr(z0)).front();
  EXPECT_EQ(at_pause.frame, at_resume.frame);
  EXPECT_GE(at_resume.seconds, at_pause.seconds);
  EXPECT_LE(at_resume.seconds, at_pause.frame * 1152.0 / 44100 + 0.01);
  EXPECT_EQ(all.front().total, 1000);
  EXPECT_NEAR(all.front().seconds_total, 26.12, 0.01);
}

// "@S" counts the seconds the listener has heard: with its reader stopped
// the output holds most of a second of decoded audio, which is not heard.
TEST_F(RemoteControls, StatusSecondsLeaveOutWhatTheOutputHolds) {
  const std::string a = stream("long.mp2", 1000);
  front_end player({"-R", "-s", "unused"});
  player.limit_output(0);
  player.send("P" + a + "\n");
  // The ring (27 frames) and the pipe fill, and the player waits for its
  // reader; the reader then takes 100000 bytes, which lets the pause key
  // through.
  ASSERT_TRUE(player.wait_for(has("@I ", 20))) << player.err();
  player.wait_for([](const std::string&) { return false; }, 0.5);
  player.send("p");
  player.limit_output(100000);
  ASSERT_TRUE(player.wait_for(paused)) << player.err();
  const long at = statuses(player.err()).back().frame;
  const double tpf = 1152.0 / 44100;
  const auto paused_at = statuses(player.err()).back();
  // Out of the output are those bytes and at most a pipe's 64 KiB: 0.94 s
  // of this stream's PCM; the output holds decoded frames besides.
  ASSERT_GT(at * tpf, 0.98) << player.err();
  EXPECT_LE(paused_at.seconds, (100000 + 65536) / 176400.0 + 0.01) << player.err();
  EXPECT_GT(paused_at.seconds, 0.5) << player.err();
  player.send("p");
  player.limit_output(SIZE_MAX);
  ASSERT_TRUE(player.wait_for(has(READY_LINE, 2))) << player.err();
  player.send("Q\n");
  EXPECT_EQ(player.finish(), 0) << player.err();
  // Heard time only grows while the stream plays on.
  const auto all = statuses(player.err());
  for (size_t i = 1; i < all.size(); i++) EXPECT_GE(all[i].seconds, all[i - 1].seconds) << i;
}

TEST_F(RemoteControls, SeeksByTimeOnAFile) {
  const std::string a = stream("long.mp2", 5000);
  front_end player({"-R", "-s", "unused"});
  player.limit_output(0);
  player.send("P" + a + "\n");
  ASSERT_TRUE(player.wait_for(has("@I ", 20))) << player.err();
  player.send("p");
  player.limit_output(100000);
  ASSERT_TRUE(player.wait_for(paused)) << player.err();
  const long at = statuses(player.err()).back().frame;
  // While paused every seek answers with the new place, the frame that
  // holds it: 5 s are 191.4 frames of 1152/44100 s, 60 s 2296.9 (within
  // frame 2296), 120 s frame 4593, 115 s frame 4402; back stops at the
  // start.
  const struct {
    const char* keys;
    long expected;
  } steps[] = {
      {"\033[C", at + 191}, {"\033[D", at}, {"\033[B", 0}, {"\033[A", 2296}, {"\033OA", 4593},
      {"\033[D", 4402},
  };
  size_t seen = statuses(player.err()).size();
  for (const auto& step : steps) {
    player.send(step.keys);
    ASSERT_TRUE(player.wait_for([&](const std::string& e) { return statuses(e).size() > seen; })) << player.err();
    seen = statuses(player.err()).size();
    EXPECT_EQ(statuses(player.err()).back().frame, step.expected) << step.keys + 1;
  }
  // A cut-short sequence, a sequence that is no arrow and bytes that are
  // not ASCII are ignored; resumed, the stream plays from the new place to
  // its end.
  player.send("\033[");
  player.send("\xff\xc3\xa9\x80");
  player.send("\033[Zp");
  player.limit_output(SIZE_MAX);
  ASSERT_TRUE(player.wait_for(has(READY_LINE, 2))) << player.err();
  EXPECT_EQ(count(player.err(), "@I "), static_cast<size_t>(at + 5000 - 4402)) << player.err();

  // Past the end, paused or not, the stream ends.
  player.send("P" + a + "\n");
  ASSERT_TRUE(player.wait_for(has("@I ", static_cast<size_t>(at + 5000 - 4402 + 20)))) << player.err();
  player.send("\033[A\033[A\033[A");
  ASSERT_TRUE(player.wait_for(has(READY_LINE, 3))) << player.err();
  EXPECT_LT(count(player.err(), "@I "), static_cast<size_t>(at + 5000 - 4402 + 1000)) << player.err();
  player.send("Q\n");
  EXPECT_EQ(player.finish(), 0) << player.err();
  EXPECT_EQ(protocol_fault(player.err()), "") << player.err();
}

// A seek in Layer III lands exactly: from the landing point on the samples
// are the whole decode's, bit for bit (the reservoir, the overlap and the
// synthesis are as a decode from the start has them there).
TEST_F(RemoteControls, SeekInLayerThreeIsExact) {
  const std::string mp3 = shine_stream(8);
  if (mp3.empty()) GTEST_SKIP() << "shineenc is not installed";
  const auto whole = testkit::to_samples(testkit::run_sorvan({"-s", mp3}).out);
  front_end player({"-R", "-s", "unused"});
  const long at = start_paused(player, mp3);
  ASSERT_GT(at, 0);
  player.send("\033[Cp");
  player.limit_output(SIZE_MAX);
  ASSERT_TRUE(player.wait_for(has(READY_LINE, 2))) << player.err();
  player.send("Q\n");
  EXPECT_EQ(player.finish(), 0) << player.err();
  const long landing = statuses(player.err()).at(1).frame;
  ASSERT_EQ(landing, at + 191) << player.err();
  const auto got = testkit::to_samples(player.out());
  // 5 s of stereo at 44100 Hz.
  const size_t cut = static_cast<size_t>(at) * 2304, moved = 5 * 44100 * 2;
  ASSERT_EQ(got.size() + moved, whole.size());
  long wrong = 0;
  for (size_t i = 0; i < got.size(); i++)
    if (got[i] != whole[i < cut ? i : i + moved]) wrong++;
  EXPECT_EQ(wrong, 0);
}

// On a file the seek goes to the place itself, by the index of the frames,
// whatever an information frame's table of contents says: here a table
// rising evenly over a stream whose first half holds 90 % of the bytes.
TEST_F(RemoteControls, SeeksOnAFileGoToThePlaceWhateverTheTableOfContents) {
  const testkit::header_fields big{.layer = 3, .bitrate_index = 14, .mode = 0};     // 1044 bytes
  const testkit::header_fields small{.layer = 3, .bitrate_index = 1, .mode = 0};   // 104 bytes
  const bytes frames_big = testkit::make_frames(big, 1000), frames_small = testkit::make_frames(small, 1000);
  bytes s = testkit::info_frame(big, "Xing", 2000, static_cast<uint32_t>(1044 + frames_big.size() + frames_small.size()));
  testkit::append(s, frames_big);
  testkit::append(s, frames_small);
  testkit::write_file(dir.file("vbr.mp3"), s);
  front_end player({"-R", "-s", "unused"});
  const long at = start_paused(player, dir.file("vbr.mp3"));
  ASSERT_GT(at, 0);
  EXPECT_EQ(statuses(player.err()).back().total, 2000);
  player.send("\033[Cp");
  player.limit_output(SIZE_MAX);
  ASSERT_TRUE(player.wait_for(has(READY_LINE, 2))) << player.err();
  player.send("Q\n");
  EXPECT_EQ(player.finish(), 0) << player.err();
  // 5 s on lies within frame at + 191: the frames before the pause, then
  // that one and those after it play.
  EXPECT_EQ(count(player.err(), "@I "), static_cast<size_t>(at + 2000 - (at + 191))) << player.err();
}

TEST_F(RemoteControls, SeeksOnAPipeGoForwardOnly) {
  fifo_writer fifo(dir.file("fifo"));
  front_end player({"-R", "-t", "unused"});
  player.send("P" + dir.file("fifo") + "\n");
  ASSERT_TRUE(fifo.open_end());
  ASSERT_TRUE(fifo.put(testkit::make_frames({}, 100)));
  ASSERT_TRUE(player.wait_for(has("@I ", 100))) << player.err();
  ASSERT_TRUE(player.waits_on_pipe());
  // Back is refused (the key of frame 100)...
  player.send("\033[D");
  ASSERT_TRUE(fifo.put(testkit::make_frames({}, 1)));
  ASSERT_TRUE(player.wait_for(has("@E "))) << player.err();
  ASSERT_TRUE(player.waits_on_pipe());
  EXPECT_EQ(lines_starting(player.err(), "@E"), std::vector<std::string>{"@E Cannot seek back in this stream."});
  // ... forward reads and drops 191 frames (the key of frame 101).
  player.send("\033[C");
  ASSERT_TRUE(fifo.put(testkit::make_frames({}, 299)));
  fifo.close_end();
  ASSERT_TRUE(player.wait_for(has(READY_LINE, 2))) << player.err();
  player.send("Q\n");
  EXPECT_EQ(player.finish(), 0) << player.err();
  EXPECT_EQ(count(player.err(), "@I "), 400u - 191u);
  EXPECT_EQ(statuses(player.err()).back().frame >= 293, true) << player.err();
  EXPECT_EQ(protocol_fault(player.err()), "") << player.err();
}

// Volume keys while paused at frame F: the frames before F play as they
// are, every sample from F on scaled by the level's factor (up to the
// rounding of both), held within 16 bits.
TEST_F(RemoteControls, VolumeScalesTheSamplesFromTheKeyOn) {
  const std::string mp3 = shine_stream(4);
  if (mp3.empty()) GTEST_SKIP() << "shineenc is not installed";
  const auto whole = testkit::to_samples(testkit::run_sorvan({"-s", mp3}).out);
  const struct {
    const char* name;
    std::string keys;
    double factor;
  } cases[] = {
      {"down 6 dB", std::string(6, '-'), 0.501187},
      {"up beyond +6 dB", std::string(9, '+'), 1.995262},
      {"down to mute", std::string(60, '-'), 0},
      {"mute and back to 0 dB", std::string(41, '-') + std::string(41, '+'), 1},
  };
  for (const auto& c : cases) {
    front_end player({"-R", "-s", "unused"});
    const long at = start_paused(player, mp3);
    ASSERT_GT(at, 0);
    const long from = at * 1152 * 2;
    player.send(c.keys + "p");
    player.limit_output(SIZE_MAX);
    ASSERT_TRUE(player.wait_for(has(READY_LINE, 2))) << player.err();
    player.send("Q\n");
    EXPECT_EQ(player.finish(), 0) << player.err();
    const auto got = testkit::to_samples(player.out());
    ASSERT_EQ(got.size(), whole.size()) << c.name;
    long wrong = 0;
    for (size_t i = 0; i < got.size(); i++) {
      const double scaled = static_cast<long>(i) < from ? whole[i] : whole[i] * c.factor;
      const double expected = std::clamp(scaled, -32768.0, 32767.0);
      // Both sides are rounded to whole samples (by up to 1), and the whole
      // decode's rounding grows with the factor.
      if (std::abs(got[i] - expected) > 1.01 + std::max(1.0, c.factor) && wrong++ < 5)
        ADD_FAILURE() << c.name << " sample " << i << " (from " << from << "): " << got[i] << " for " << expected;
    }
    EXPECT_EQ(wrong, 0) << c.name;
  }
}

// Through a device that plays in real time: paused, the device holds its
// queue (or, where it cannot pause, plays it out and waits) and takes
// nothing more; resumed, it gets every sample once.
TEST_F(RemoteControls, PausedDeviceTakesNothingAndLosesNothing) {
  const std::string a = stream("a.mp2", 120);  // 3.1 s
  const auto whole = testkit::run_sorvan({"-s", a});
  for (const char* device_pause : {"", " no_pause 1"}) {
    SCOPED_TRACE(device_pause);
    const std::string record = dir.file("device.pcm");
    std::remove(record.c_str());
    testkit::write_file(dir.file("asound.conf"),
                        std::string("pcm_type.sorvantest { lib \"") + SORVAN_ALSA_TEST_PLUGIN + "\" }\n" +
                            "pcm.!default { type sorvantest formats [ S16_LE ] rates [ 44100 ] channels [ 2 ] "
                            "paced 1" + device_pause + " record \"" + record + "\" }\n");
    front_end player({"-R", "unused"}, "", {"ALSA_CONFIG_PATH=" + dir.file("asound.conf")});
    auto recorded = [&] { return testkit::file_exists(record) ? testkit::read_file(record).size() : 0; };
    player.send("P" + a + "\n");
    // Half a second into the stream.
    ASSERT_TRUE(player.wait_for([&](const std::string&) { return recorded() > 176400; })) << player.err();
    player.send(" ");
    ASSERT_TRUE(player.wait_for(paused)) << player.err();
    player.wait_for([](const std::string&) { return false; }, 0.3);
    const size_t held = recorded();
    player.wait_for([](const std::string&) { return false; }, 1.0);
    EXPECT_EQ(recorded(), held);
    EXPECT_LT(held, whole.out.size());
    player.send(" ");
    ASSERT_TRUE(player.wait_for(has(READY_LINE, 2))) << player.err();
    player.send("Q\n");
    EXPECT_EQ(player.finish(), 0) << player.err();
    const bytes device = testkit::read_file(record);
    EXPECT_EQ(device.size(), whole.out.size());
    EXPECT_TRUE(std::string(device.begin(), device.end()) == whole.out) << "samples lost or repeated";
  }
}

// A front-end that goes away while the player is paused leaves nobody to
// resume it: the stream plays on to its end, whole.
TEST_F(RemoteControls, EndOfInputWhilePausedResumes) {
  const std::string a = stream("a.mp2", 300);
  const auto whole = testkit::run_sorvan({"-s", a});
  front_end player({"-R", "-s", "unused"});
  ASSERT_GT(start_paused(player, a), 0);
  EXPECT_EQ(player.finish(), 0) << player.err();
  EXPECT_TRUE(player.out() == whole.out);
  EXPECT_EQ(count(player.err(), "@Z 0\n"), 1u) << player.err();
}

TEST_F(RemoteControls, QuitEndsTheRunAtOnce) {
  const std::string a = stream("long.mp2", 1000);
  front_end player({"-R", "-s", "unused"});
  player.limit_output(0);
  player.send("P" + a + "\n");
  ASSERT_TRUE(player.wait_for(has("@I ", 20))) << player.err();
  // q during the stream: no further command is read, and what the output
  // held is dropped.
  player.send("q");
  player.limit_output(SIZE_MAX);
  EXPECT_EQ(player.finish(), 0) << player.err();
  EXPECT_LT(player.out().size(), 1000u * 4608u / 2);
  EXPECT_TRUE(player.err().ends_with(READY_LINE)) << player.err();
  EXPECT_EQ(count(player.err(), READY_LINE), 2u);
}

TEST_F(Remote, RemoteWithoutNamesPrintsUsage) {
  const auto r = testkit::run_sorvan({"-R"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\nusage: sorvan [option(s)] [file(s) | URL(s) | -]\n"), std::string::npos) << r.err;
  EXPECT_EQ(count(r.err, READY_LINE), 0u);
}

// Started under a front-end's name, the player only performs its start-up:
// it needs no name, reads no command and plays nothing.
struct name_case {
  const char* name;
  const char* program;  // file name of the link or copy
  bool copy;
  bool full_path;  // argv[0] is the path, not the bare name
  std::vector<std::string> args;
  int status;
};

void PrintTo(const name_case& c, std::ostream* os) { *os << c.name; }

class FrontEndNames : public Remote, public ::testing::WithParamInterface<name_case> {};

TEST_P(FrontEndNames, StartUpOnly) {
  const name_case& c = GetParam();
  const std::string program = dir.file(c.program);
  if (c.copy)
    std::filesystem::copy_file(SORVAN_BIN, program);
  else
    std::filesystem::create_symlink(SORVAN_BIN, program);
  std::vector<std::string> argv{c.full_path ? program : std::string(c.program)};
  for (const auto& a : c.args) argv.push_back(a == "FILE" ? stream("a.mp2", 5) : a);
  const auto r = testkit::run_program(program, argv, input("P" + dir.file("a.mp2") + "\n"));
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out.find("Playing file"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("@I "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Decoding of"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, FrontEndNames,
    ::testing::Values(name_case{"LinkNoArguments", "divizizize", false, false, {}, 0},
                      name_case{"CopyNoArguments", "dodozur", true, false, {}, 0},
                      name_case{"LinkWithFile", "divizizize", false, false, {"-t", "FILE"}, 0},
                      name_case{"CopyInRemoteMode", "dodozur", true, false, {"-R", "-t", "FILE"}, 0},
                      // The whole argv[0] counts, not its last part.
                      name_case{"PathIsNotTheName", "divizizize", false, true, {}, 1},
                      name_case{"OtherNamePrintsUsage", "dodozur2", true, false, {}, 1}),
    [](const auto& info) { return info.param.name; });

}  // namespace
