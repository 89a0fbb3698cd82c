// Helpers of the output tests: a scenario run in a forked child (ALSA reads
// its configuration once per process, init_output works once per process,
// and the buffer process writes to the standard output of its parent), with
// its standard output kept write by write, and ALSA configurations.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "messages.h"
#include "testkit.h"

namespace output_test {

struct child_result {
  int status = -1;                 // exit status, 128 + signal, or -9 when timed out
  testkit::bytes out;              // everything written to standard output
  std::vector<size_t> out_writes;  // the size of every single write to it
  std::string err;                 // standard error
};

struct child_options {
  double timeout_seconds = 60;
};

constexpr size_t MAX_ERR = 4096;

// Runs fn in a forked child; its result is the child's exit status. Standard
// output is a sequenced-packet socket, so that every write arrives as one
// record and its size can be checked.
inline child_result run_child(const std::function<int()>& fn, const child_options& opts = {}) {
  int out[2], err[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, out) < 0 || pipe(err) < 0) std::abort();
  const int big = 1 << 20;
  setsockopt(out[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(out[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    setpgid(0, 0);
    // The progress line's state is shared with every fork: one an earlier
    // child left open is closed where it does not show.
    if (const int null = open("/dev/null", O_WRONLY); null >= 0) {
      dup2(null, 2);
      close(null);
    }
    end_progress_line();
    std::fflush(stderr);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    signal(SIGPIPE, SIG_DFL);
    int status = 1;
    try {
      status = fn();
    } catch (...) {
      std::fprintf(stderr, "exception in the child\n");
    }
    std::fflush(nullptr);
    _exit(status);
  }
  setpgid(pid, pid);
  close(out[1]);
  close(err[1]);

  child_result r;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>(opts.timeout_seconds * 1000));
  std::vector<unsigned char> buf(1 << 17);
  bool killed = false;
  while (out[0] >= 0 || err[0] >= 0) {
    pollfd fds[2];
    int n = 0;
    if (out[0] >= 0) fds[n++] = {out[0], POLLIN, 0};
    if (err[0] >= 0) fds[n++] = {err[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds, n, static_cast<int>(left)) < 0) continue;
    for (int i = 0; i < n; i++) {
      if (!fds[i].revents) continue;
      const ssize_t got = read(fds[i].fd, buf.data(), buf.size());
      if (got > 0) {
        if (fds[i].fd == out[0]) {
          r.out.insert(r.out.end(), buf.begin(), buf.begin() + got);
          r.out_writes.push_back(static_cast<size_t>(got));
        } else if (r.err.size() < MAX_ERR) {
          // Kept short: a fault that floods standard error must not flood the report.
          r.err.append(reinterpret_cast<const char*>(buf.data()),
                       std::min(static_cast<size_t>(got), MAX_ERR - r.err.size()));
        }
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        int& fd = fds[i].fd == out[0] ? out[0] : err[0];
        close(fd);
        fd = -1;
      }
    }
  }
  if (out[0] >= 0) close(out[0]);
  if (err[0] >= 0) close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (killed) kill(-pid, SIGKILL);
  if (killed) r.status = -9;
  else if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) r.status = 128 + WTERMSIG(status);
  return r;
}

// An ALSA configuration whose default device is the file plugin over the
// null device: everything played lands in file_pattern, where %r, %c and %f
// stand for the rate, the channel count and the format name of each open.
inline std::string file_device_config(const std::string& file_pattern) {
  return "pcm.!default {\n"
         "  type plug\n"
         "  slave.pcm {\n"
         "    type file\n"
         "    file \"" + file_pattern + "\"\n"
         "    format \"raw\"\n"
         "    slave.pcm { type null }\n"
         "  }\n"
         "}\n";
}

// Loads the tests' own device type (see tests/alsa) for a configuration.
inline std::string test_device_type() {
  return std::string("pcm_type.sorvantest { lib \"") + SORVAN_ALSA_TEST_PLUGIN + "\" }\n";
}

// Writes the configuration and points ALSA at it alone; call in the child,
// before the first ALSA call of the process.
inline void use_alsa_config(const std::string& path, const std::string& text) {
  testkit::write_file(path, text);
  setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
}

// A deterministic byte stream without a period that lines up with a ring.
class pattern {
 public:
  explicit pattern(uint32_t seed = 12345) : state_(seed) {}
  unsigned char next() {
    state_ = state_ * 1664525u + 1013904223u;
    return static_cast<unsigned char>(state_ >> 24);
  }
  testkit::bytes take(size_t n) {
    testkit::bytes b(n);
    for (auto& c : b) c = next();
    return b;
  }

 private:
  uint32_t state_;
};

}  // namespace output_test
