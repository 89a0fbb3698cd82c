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
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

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
  explicit front_end(const std::vector<std::string>& args, const std::string& cwd = "") {
    testkit::run_options opts;
    opts.cwd = cwd;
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

  void close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  void signal_player(int sig) { kill(pid_, sig); }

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
    if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
    if (!n) return false;
    if (poll(fds, static_cast<nfds_t>(n), timeout_ms) <= 0) return true;
    char buf[65536];
    for (int i = 0; i < n; i++) {
      if (!fds[i].revents) continue;
      const ssize_t r = read(fds[i].fd, buf, sizeof buf);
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
  // After each name, played or not, the front-end is told the player is ready.
  EXPECT_EQ(player.err(), READY_LINE + "missing.mp2: No such file or directory\n" + READY_LINE +
                              "no MPEG audio found in empty.mp2\n" + READY_LINE +
                              player.err().substr(player.err().find("@I ")));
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
  // A byte is the key of the first frame played after it came. The "@I"
  // line of a frame comes before its key is taken, its progress line after:
  // once the line of counter N is shown and frame N was the last one sent,
  // the player waits for frame N + 1, and a byte sent now is its key.
  auto shown = [](int counter) {
    return [counter](const std::string& e) {
      const std::vector<int> p = testkit::progress_frames(e);
      return std::find(p.begin(), p.end(), counter) != p.end();
    };
  };

  // Frames 0 to 96 are played; '>' comes with frame 97 and skips 98 to
  // 297; frames 298 to 496 are played.
  ASSERT_TRUE(fifo.put(testkit::make_frames({}, 97)));
  ASSERT_TRUE(player.wait_for(shown(96))) << player.err();
  player.send(">");
  ASSERT_TRUE(fifo.put(testkit::make_frames({}, 400)));
  ASSERT_TRUE(player.wait_for(shown(496))) << player.err();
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
