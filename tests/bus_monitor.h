// What dbus-monitor sees of the player's object on a private session bus,
// read without waiting longer than asked.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "testkit.h"

namespace testkit {

// The tools' output with every run of white space made one space: their
// indentation depends on the nesting.
inline std::string squeezed(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    if (!space)
      out += c;
    else if (out.empty() || out.back() != ' ')
      out += ' ';
  }
  return out;
}

// Reads what is there on fd without waiting longer than ms; false at its end.
inline bool read_some(int fd, std::string* into, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return true;
  char b[4096];
  const ssize_t n = read(fd, b, sizeof b);
  if (n <= 0) return false;
  into->append(b, static_cast<size_t>(n));
  return true;
}

// dbus-monitor on the signals of the MPRIS object, bus.env giving the bus.
class bus_monitor {
 public:
  explicit bus_monitor(const run_options& bus) {
    child_ = start_program("/usr/bin/dbus-monitor",
                           {"dbus-monitor", "--session", "type='signal',path='/org/mpris/MediaPlayer2'"}, bus);
    close(child_.in);
  }
  ~bus_monitor() {
    kill(child_.pid, SIGTERM);
    close(child_.out);
    close(child_.err);
    waitpid(child_.pid, nullptr, 0);
  }
  // Whether text (white space squeezed) has come, within seconds; between
  // reads, each_pass runs (a server the test drives itself).
  template <typename F>
  bool wait_for(const std::string& text, F each_pass, double seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (seen().find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
      each_pass();
      if (!read_some(child_.out, &raw_, 5)) break;
    }
    return seen().find(text) != std::string::npos;
  }
  bool wait_for(const std::string& text, double seconds = 10) {
    return wait_for(text, [] {}, seconds);
  }
  std::string seen() const { return squeezed(raw_.substr(from_)); }
  // Forgets what was seen so far.
  void clear() { from_ = raw_.size(); }

 private:
  child_process child_;
  std::string raw_;
  size_t from_ = 0;
};

}  // namespace testkit
