// The terminal and its keys.
//
// Keys are read from the controlling terminal, never from standard input,
// so that standard input may carry a stream or a play-list and standard
// output the PCM; only a front-end's own bytes on standard input count as
// keys.
#include "terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

// The screen library's functions, without its macros (clear, refresh, ...)
// that would rewrite any call of that name in this file.
#define NCURSES_NOMACROS
#include <curses.h>

#include "messages.h"
#include "output.h"

// The terminal-type lookup of the screen library's terminfo layer. Declared
// here rather than taken from term.h, which also defines a macro for every
// terminal capability (lines, columns, bell, tab, newline, ...) that would
// rewrite those words anywhere in this file.
struct term;
extern "C" {
int setupterm(const char* name, int fd, int* error);
term* set_curterm(term* terminal);
int del_curterm(term* terminal);
char* tigetstr(const char* name);
}

namespace {

// What the signal and exit handlers need to leave the terminal usable:
// whether the screen is open and in which process, the terminal's settings
// from before the screen opened, and the sequences that end the screen's
// modes (the screen library cannot run in a signal handler).
volatile sig_atomic_t screen_open = 0;
pid_t screen_owner = 0;
termios saved_tty_mode{};
int saved_tty_fd = -1;
constexpr int RESET_SIZE = 128;
char reset_sequence[RESET_SIZE];
int reset_length = 0;

// Leaves the terminal as it was found when the process ends while a stream
// plays (an error exit). The buffer process, a fork, inherits this handler
// and the screen's memory but must never touch the terminal.
void restore_terminal() {
  if (screen_open && getpid() == screen_owner) {
    endwin();
    screen_open = 0;
  }
}

void note_reset_sequence() {
  reset_length = 0;
  for (const char* cap : {"rmcup", "cnorm", "sgr0"}) {
    const char* seq = tigetstr(cap);
    // Absent capabilities come back as null or as (char*)-1.
    if (!seq || seq == reinterpret_cast<char*>(-1)) continue;
    const int n = static_cast<int>(std::strlen(seq));
    if (reset_length + n > RESET_SIZE) continue;
    std::memcpy(reset_sequence + reset_length, seq, static_cast<size_t>(n));
    reset_length += n;
  }
}

// SIGTERM, SIGHUP and the decoder's crashes: restore the terminal with
// async-signal-safe calls only, stop the buffer process, and end as the
// signal would have ended the process.
void catch_fatal(int sig) {
  if (screen_open && getpid() == screen_owner && saved_tty_fd >= 0) {
    // Nothing is left to do about a failed write here.
    [[maybe_unused]] const ssize_t n = write(saved_tty_fd, reset_sequence, static_cast<size_t>(reset_length));
    tcsetattr(saved_tty_fd, TCSANOW, &saved_tty_mode);
  }
  if (getpid() == screen_owner) {
    const pid_t pid = buffer_pid;
    if (pid > 0) kill(pid, SIGTERM);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

void install_fatal_handlers() {
  for (int sig : {SIGTERM, SIGHUP, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    struct sigaction sa = {};
    sa.sa_handler = catch_fatal;
    sigemptyset(&sa.sa_mask);
    // A second fault inside the handler ends the process at once.
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigaction(sig, &sa, nullptr);
  }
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

}  // namespace

bool open_screen(terminal& t) {
  if (t.screen_tried) return t.scr != nullptr;
  t.screen_tried = true;
  const char* type = std::getenv("TERM");
  if (!type || !*type) return false;
  // No controlling terminal (a daemon, cron, CI): ENXIO, and no keys.
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  t.tty = fdopen(fd, "r+");
  if (!t.tty) {
    close(fd);
    return false;
  }
  // Unbuffered: text written here is on the terminal at once, and a forked
  // process has nothing of it left to flush.
  std::setvbuf(t.tty, nullptr, _IONBF, 0);
  // The terminal type is looked up first: newterm would also fail on an
  // unknown type (where initscr ends the program), but leaves memory behind.
  int lookup = 0;
  if (setupterm(type, fd, &lookup) != OK) {
    std::fclose(t.tty);
    t.tty = nullptr;
    return false;
  }
  del_curterm(set_curterm(nullptr));  // newterm sets up its own
  tcgetattr(fd, &saved_tty_mode);
  // Before newterm: the screen library installs handlers of its own only
  // for signals still at their default (it keeps Ctrl-Z: the screen and
  // the key mode come back after fg).
  install_fatal_handlers();
  t.scr = newterm(nullptr, t.tty, t.tty);
  if (!t.scr) {
    std::fclose(t.tty);
    t.tty = nullptr;
    return false;
  }
  saved_tty_fd = fd;
  note_reset_sequence();
  cbreak();
  noecho();
  nodelay(stdscr, TRUE);
  screen_owner = getpid();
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
  } else if (!(stream_on_stdin && isatty(STDIN_FILENO)) && open_screen(t)) {
    // A stream typed on this very terminal gets no keys.
    t.keys = key_source::terminal;
    t.screen_active = true;
    screen_open = 1;
    term_clear(t);
  }
}

void release_keys(terminal& t) {
  t.keys = key_source::none;
  t.deferred_count = 0;
  if (t.screen_active) {
    endwin();
    t.screen_active = false;
    screen_open = 0;
  }
}

FILE* term_output(const terminal& t) {
  if (t.screen_active) return t.tty;
  end_progress_line();
  return stderr;
}

// The screen's terminal is in the screen library's mode, where a line end
// alone need not return the cursor.
const char* term_line_end(const terminal& t) { return t.screen_active ? "\r\n" : "\n"; }

void term_refresh(const terminal& t) {
  if (t.screen_active) wrefresh(stdscr);
}

void term_clear(const terminal& t) {
  if (!t.screen_active) return;
  wclear(stdscr);
  wrefresh(stdscr);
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
    case key_source::terminal: return wgetch(stdscr);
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
