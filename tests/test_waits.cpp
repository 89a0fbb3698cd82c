// Waits that must end: the open of a named pipe nobody writes to, and a
// buffer process that stops answering. Each run is bounded by the harness:
// a player that would hang is killed and the case fails.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "testkit.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

// A named pipe without a writer, given as a name or as the -@ list: the
// first SIGINT ends the wait (status 130), with nothing said about an
// interrupted call.
struct pipe_case {
  const char* name;
  bool as_list;
};

void PrintTo(const pipe_case& c, std::ostream* os) { *os << c.name; }

class NamedPipe : public ::testing::TestWithParam<pipe_case> {};

TEST_P(NamedPipe, FirstInterruptEndsTheOpen) {
  testkit::temp_dir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> args{"-t"};
  if (GetParam().as_list) args.push_back("-@");
  args.push_back(fifo);
  testkit::run_options o;
  o.signals = {{0.5, SIGINT}};
  o.timeout_seconds = 10;
  const auto start = clock_type::now();
  const auto r = testkit::run_sorvan(args, o);
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_LT(seconds_since(start), 3.0);
  EXPECT_EQ(r.err.find("Interrupted"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Forms, NamedPipe,
                         ::testing::Values(pipe_case{"AsAName", false}, pipe_case{"AsTheList", true}),
                         [](const auto& info) { return info.param.name; });

// The state letter and parent of a process, from /proc; false when it is gone.
bool process_state(pid_t pid, char* state, pid_t* parent) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  char buf[512];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* end = std::strrchr(buf, ')');
  int ppid = 0;
  if (!end || std::sscanf(end + 1, " %c %d", state, &ppid) != 2) return false;
  *parent = static_cast<pid_t>(ppid);
  return true;
}

bool running(pid_t pid) {
  char state = 0;
  pid_t parent = 0;
  return process_state(pid, &state, &parent) && state != 'Z';
}

// The children of a process, from /proc.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  DIR* d = opendir("/proc");
  if (!d) return found;
  while (const dirent* e = readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    char state = 0;
    pid_t ppid = 0;
    if (process_state(pid, &state, &ppid) && ppid == parent) found.push_back(pid);
  }
  closedir(d);
  return found;
}

// The player plays a stream through the paced test device; its buffer
// process is then stopped (SIGSTOP), and maybe the player interrupted. The
// player notices, ends the buffer process and itself with a message, and
// leaves nothing behind.
struct stopped_case {
  const char* name;
  bool interrupt;  // a SIGINT to the player after the stop
  int status;
};

void PrintTo(const stopped_case& c, std::ostream* os) { *os << c.name; }

class StoppedBufferProcess : public ::testing::TestWithParam<stopped_case> {};

TEST_P(StoppedBufferProcess, IsNoticedAndThePlayerEnds) {
  const stopped_case& c = GetParam();
  testkit::temp_dir dir;
  const std::string stream = dir.file("long.mp2");
  testkit::write_file(stream, testkit::make_frames({}, 800));  // 21 s
  testkit::write_file(dir.file("asound.conf"),
                      std::string("pcm_type.sorvantest { lib \"") + SORVAN_ALSA_TEST_PLUGIN + "\" }\n" +
                          "pcm.!default { type sorvantest formats [ S16_LE ] rates [ 44100 ] channels [ 2 ] "
                          "paced 1 }\n");
  testkit::run_options o;
  o.env = {"ALSA_CONFIG_PATH=" + dir.file("asound.conf")};
  testkit::child_process child = testkit::start_sorvan({stream}, o);
  close(child.in);
  for (int fd : {child.out, child.err}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

  std::string err;
  auto drain = [&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(child.err, buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
    while (read(child.out, buf, sizeof buf) > 0) {
    }
  };
  int status = -1;
  bool reaped = false;
  auto ended = [&] {
    int st;
    if (!reaped && waitpid(child.pid, &st, WNOHANG) == child.pid) {
      reaped = true;
      status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return reaped;
  };
  auto wait_until = [&](double seconds, const auto& done) {
    const auto start = clock_type::now();
    while (!done() && seconds_since(start) < seconds) {
      drain();
      poll(nullptr, 0, 10);
    }
    drain();
    return done();
  };

  // Half a second into the stream, the buffer process plays.
  std::vector<pid_t> buffer;
  ASSERT_TRUE(wait_until(10, [&] {
    buffer = children_of(child.pid);
    return buffer.size() == 1 && err.find("Playing MPEG stream") != std::string::npos;
  })) << err;
  poll(nullptr, 0, 500);
  ASSERT_EQ(kill(buffer[0], SIGSTOP), 0);
  const auto stopped_at = clock_type::now();
  if (c.interrupt) {
    poll(nullptr, 0, 100);
    kill(child.pid, SIGINT);
  }
  const bool done = wait_until(10, ended);
  const double took = seconds_since(stopped_at);
  if (!done) {
    kill(child.pid, SIGKILL);
    waitpid(child.pid, nullptr, 0);
  }
  // Nothing is left behind, stopped or not.
  poll(nullptr, 0, 100);
  const bool buffer_left = running(buffer[0]);
  if (buffer_left) {
    kill(buffer[0], SIGKILL);
    kill(buffer[0], SIGCONT);
  }
  close(child.out);
  close(child.err);
  ASSERT_TRUE(done) << "the player hung: " << err;
  EXPECT_EQ(status, c.status) << err;
  EXPECT_LT(took, 4.0);
  EXPECT_EQ(testkit::count_of(err, "Output stopped: the buffer process does not answer; the audio it still held "
                                   "is lost.\n"),
            1)
      << err;
  EXPECT_FALSE(buffer_left);
}

INSTANTIATE_TEST_SUITE_P(Ways, StoppedBufferProcess,
                         ::testing::Values(stopped_case{"ByItself", false, 1},
                                           stopped_case{"AndAnInterrupt", true, 130}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
