// The terminal and its keys.
//
// Keys are read from the controlling terminal, never from standard input,
// so that standard input may carry a stream or a play-list and standard
// output the PCM; only a front-end's own bytes on standard input count as
// keys.
#include "terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "messages.h"
#include "output.h"
#include "terminfo_library.h"

namespace {

// What the signal and exit handlers need to leave the terminal usable:
// whether the key mode is on and in which process, and the terminal's
// settings from before it.
volatile sig_atomic_t key_mode_on = 0;
pid_t key_mode_owner = 0;
termios saved_tty_mode{};
termios key_tty_mode{};
int saved_tty_fd = -1;

// The key mode: every byte is given at once and not echoed; signals
// (Ctrl-C, Ctrl-Z) and the output's line ends stay as they were, so that
// every line the player prints starts at column 0 and stays in the
// terminal's scrollback.
void enter_key_mode() {
  if (saved_tty_fd < 0) return;
  tcsetattr(saved_tty_fd, TCSANOW, &key_tty_mode);
  key_mode_on = 1;
}

// Async-signal-safe: tcsetattr only.
void leave_key_mode() {
  if (key_mode_on && saved_tty_fd >= 0 && getpid() == key_mode_owner) tcsetattr(saved_tty_fd, TCSANOW, &saved_tty_mode);
  key_mode_on = 0;
}

// Leaves the terminal as it was found when the process ends while a stream
// plays (an error exit). The buffer process, a fork, inherits this handler
// but must never touch the terminal.
void restore_terminal() { leave_key_mode(); }

// SIGTERM, SIGHUP and the decoder's crashes: restore the terminal, stop
// the buffer process, and end as the signal would have ended the process.
void catch_fatal(int sig) {
  leave_key_mode();
  if (getpid() == key_mode_owner) {
    const pid_t pid = buffer_pid;
    if (pid > 0) kill(pid, SIGTERM);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

// Ctrl-Z: the shell gets the terminal as it was; after fg the key mode is
// back (when keys were taken).
void catch_stop(int) {
  const int saved_errno = errno;
  const bool was_on = key_mode_on;
  leave_key_mode();
  signal(SIGTSTP, SIG_DFL);
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
  raise(SIGTSTP);
  // Continued.
  signal(SIGTSTP, catch_stop);
  if (was_on && getpid() == key_mode_owner) enter_key_mode();
  errno = saved_errno;
}

void install_handlers() {
  for (int sig : {SIGTERM, SIGHUP, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    struct sigaction sa = {};
    sa.sa_handler = catch_fatal;
    sigemptyset(&sa.sa_mask);
    // A second fault inside the handler ends the process at once.
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigaction(sig, &sa, nullptr);
  }
  struct sigaction sa = {};
  sa.sa_handler = catch_stop;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTSTP, &sa, nullptr);
}

volatile sig_atomic_t resized = 0;
void catch_resize(int) { resized = 1; }

int terminal_columns() {
  winsize w{};
  return ioctl(STDERR_FILENO, TIOCGWINSZ, &w) == 0 ? w.ws_col : 0;
}

// Whether standard input has a byte (or its end) to give without waiting.
bool input_ready() {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP)) && !(p.revents & POLLNVAL);
}

// One key from the front-end's standard input, or 0 when none is there.
int front_end_key(terminal& t) {
  if (t.front_end_eof || !input_ready()) return 0;
  unsigned char c;
  const ssize_t n = read(STDIN_FILENO, &c, 1);
  if (n == 1) return c;
  if (n == 0) t.front_end_eof = true;
  return 0;
}

// One key typed at the terminal, or 0 when none is there.
int terminal_key(const terminal& t) {
  if (!t.tty) return 0;
  pollfd p{fileno(t.tty), POLLIN, 0};
  if (poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) return 0;
  unsigned char c;
  return read(fileno(t.tty), &c, 1) == 1 ? c : 0;
}

}  // namespace

bool open_terminal_keys(terminal& t) {
  if (t.keys_tried) return t.tty != nullptr;
  t.keys_tried = true;
  const char* type = std::getenv("TERM");
  if (!type || !*type) return false;
  // No controlling terminal (a daemon, cron, CI): ENXIO, and no keys.
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  // A terminal it does not know gets no keys.
  std::string why;
  const terminfo_library* terminfo = load_terminfo_library(&why);
  if (!terminfo) {
    close(fd);
    message("No key controls: the terminfo library cannot be loaded (%s).\n", why.c_str());
    return false;
  }
  int lookup = 0;
  termios mode{};
  if (terminfo->setupterm(type, fd, &lookup) != 0 || tcgetattr(fd, &mode) != 0) {
    close(fd);
    return false;
  }
  terminfo->del_curterm(terminfo->set_curterm(nullptr));  // only the lookup was wanted
  t.tty = fdopen(fd, "r+");
  if (!t.tty) {
    close(fd);
    return false;
  }
  saved_tty_mode = mode;
  key_tty_mode = mode;
  key_tty_mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  key_tty_mode.c_cc[VMIN] = 1;
  key_tty_mode.c_cc[VTIME] = 0;
  saved_tty_fd = fd;
  key_mode_owner = getpid();
  install_handlers();
  std::atexit(restore_terminal);
  return true;
}

void take_keys(terminal& t, bool remote, bool stream_on_stdin) {
  t.keys = key_source::none;
  t.front_end_eof = false;
  if (remote) {
    // The front-end's bytes are keys, unless standard input is the stream.
    if (!stream_on_stdin) {
      take_pending_commands(t);
      t.keys = key_source::front_end;
    }
  } else if (!(stream_on_stdin && isatty(STDIN_FILENO)) && open_terminal_keys(t)) {
    // A stream typed on this very terminal gets no keys.
    t.keys = key_source::terminal;
    t.key_mode = true;
    enter_key_mode();
  }
}

void release_keys(terminal& t) {
  t.keys = key_source::none;
  t.deferred_count = 0;
  if (t.key_mode) {
    leave_key_mode();
    t.key_mode = false;
  }
}

void progress_setup(terminal& t, bool asked) {
  t.progress_on_terminal = isatty(STDERR_FILENO);
  t.progress = asked || t.progress_on_terminal;
  if (!t.progress_on_terminal) return;
  t.columns = terminal_columns();
  struct sigaction sa = {};
  sa.sa_handler = catch_resize;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &sa, nullptr);
}

int progress_width(terminal& t) {
  if (!t.progress_on_terminal) return 0;
  if (resized) {
    resized = 0;
    const int now = terminal_columns();
    // The open line may have wrapped: the next starts on a line of its own.
    if (now < t.columns) end_progress_line();
    t.columns = now;
  }
  return t.columns;
}

FILE* term_output(const terminal&) {
  end_progress_line();
  return stderr;
}

void take_pending_commands(terminal& t) {
  if (t.pending_pos) {
    std::memmove(t.pending, t.pending + t.pending_pos, static_cast<std::size_t>(t.pending_len - t.pending_pos));
    t.pending_len -= t.pending_pos;
    t.pending_pos = 0;
  }
  while (t.pending_len < terminal::PENDING_SIZE && input_ready()) {
    const ssize_t n = read(STDIN_FILENO, t.pending + t.pending_len,
                           static_cast<std::size_t>(terminal::PENDING_SIZE - t.pending_len));
    if (n <= 0) break;
    t.pending_len += static_cast<int>(n);
  }
}

bool defer_key(terminal& t, int key) {
  if (t.deferred_count >= terminal::DEFERRED_SIZE) return false;
  t.deferred[t.deferred_count++] = key;
  return true;
}

int next_key(terminal& t) {
  if (t.deferred_count > 0) {
    const int key = t.deferred[0];
    std::memmove(t.deferred, t.deferred + 1, static_cast<std::size_t>(t.deferred_count - 1) * sizeof t.deferred[0]);
    t.deferred_count--;
    return key;
  }
  return next_key_undeferred(t);
}

int next_key_undeferred(terminal& t) {
  switch (t.keys) {
    case key_source::terminal: return terminal_key(t);
    case key_source::front_end: return front_end_key(t);
    case key_source::none: break;
  }
  return 0;
}

int key_fd(const terminal& t) {
  if (t.keys == key_source::terminal) return fileno(t.tty);
  if (t.keys == key_source::front_end && !t.front_end_eof) return STDIN_FILENO;
  return -1;
}

int wait_key(terminal& t, int ms) {
  const int key = next_key(t);
  if (key > 0) return key;
  const int fd = key_fd(t);
  pollfd p{fd, POLLIN, 0};
  poll(fd >= 0 ? &p : nullptr, fd >= 0 ? 1 : 0, ms);
  return next_key(t);
}
