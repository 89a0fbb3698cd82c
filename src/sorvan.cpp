// The player's driver. (Skeleton.)
#include "sorvan.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

// The screen library's functions, without its macros (clear, refresh, ...)
// that would rewrite any call of that name in this file.
#define NCURSES_NOMACROS
#include <curses.h>

#include "audio.h"
#include "xfermem.h"

parameter param = {0, 0, 0, 0, OUTPUT_AUDIO, 0, 0, 1, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0};
const char* prgName = "sorvan";
long outscale = 32768;
int numframes = -1;
int startFrame = 0;
volatile sig_atomic_t intflag = 0;
volatile sig_atomic_t remflag = 0;
int frontend_type = 0;
char* listname = nullptr;
int pcm_to_stdout = 0;

void usage(const char*) { std::exit(1); }
void print_title() {}
void set_verbose(const char*) { param.verbose++; }
void set_output(const char*) {}
void catch_interrupt(int) { intflag = 1; }
void catch_child(int) {}
char* find_next_file(int, char**) { return nullptr; }
void init_input(int, char**) {}
void shuffle_files(int) {}
char* get_next_file(int, char**) { return nullptr; }
void play_frame(int, frame* fr) {
  if (param.remote) print_rheader(fr);
}
void set_synth_functions(frame*) {}
void reset_audio() {}
// ===========================================================================
// Front-end control and keyboard control
//
// A front-end drives the player over its standard streams (-R): commands
// come on standard input, "@R" and "@I" lines go to standard error. On a
// terminal, single keys steer the stream that plays. Keys are read from the
// controlling terminal, never from standard input, so that standard input
// may carry a stream or a play-list and standard output the PCM; only a
// front-end's own bytes on standard input count as keys.

namespace {

// Fields of the "@I" line, indexed by fr.lsf, fr.layer and fr.mode.
const char* const mpeg_type[2] = {"1.0", "2.0"};
const char* const layers[4] = {"Unknown", "I", "II", "III"};
const char* const modes[4] = {"Stereo", "Joint-Stereo", "Dual-Channel", "Single-Channel"};

template <std::size_t N>
const char* table_name(const char* const (&table)[N], int index) {
  return index >= 0 && static_cast<std::size_t>(index) < N ? table[index] : "Unknown";
}

// The last command line: up to 1023 characters and the end mark.
constexpr int REMOTE_LINE_SIZE = 1024;
char remote_buffer[REMOTE_LINE_SIZE];

// Bytes the front-end had already sent when a stream started. They were
// written as commands, not as keys for that stream, so they wait here for
// handle_remote. Room for a few lines, as much as a stdio buffer reads ahead.
constexpr int PENDING_SIZE = 4096;
static_assert(PENDING_SIZE >= REMOTE_LINE_SIZE, "a whole command line can wait");
char pending[PENDING_SIZE];
int pending_len = 0;
int pending_pos = 0;

// Keys of the stream that plays: from the terminal's screen, from the
// front-end's standard input, or none.
enum class key_source { none, terminal, front_end };
key_source keys = key_source::none;
bool front_end_eof = false;

constexpr int KEY_CODE_ESCAPE = 27;
constexpr int KEY_CODE_RETURN = 10;  // cbreak keeps the CR-to-LF input mapping
constexpr int SKIP_SHORT = 16;
constexpr int SKIP_LONG = 200;

// The key-control screen on the controlling terminal. It is set up once a
// run, on the first stream that may use it, and suspended (endwin) between
// streams so that the messages between them reach a terminal in its normal
// state.
SCREEN* screen = nullptr;
FILE* tty = nullptr;
bool screen_tried = false;
bool screen_active = false;
pid_t screen_owner = 0;

// Leaves the terminal as it was found when the process ends while a stream
// plays (an error exit). The buffer process, a fork, inherits this handler
// and the screen's memory but must never touch the terminal.
void restore_terminal() {
  if (screen_active && getpid() == screen_owner) {
    endwin();
    screen_active = false;
  }
}

bool open_screen() {
  if (screen_tried) return screen != nullptr;
  screen_tried = true;
  const char* term = std::getenv("TERM");
  if (!term || !*term) return false;
  // No controlling terminal (a daemon, cron, CI): ENXIO, and no keys.
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  tty = fdopen(fd, "r+");
  if (!tty) {
    close(fd);
    return false;
  }
  // Unbuffered: text written here is on the terminal at once, and a forked
  // process has nothing of it left to flush.
  std::setvbuf(tty, nullptr, _IONBF, 0);
  // newterm, unlike initscr, returns null for a terminal type it does not
  // know instead of ending the program.
  screen = newterm(nullptr, tty, tty);
  if (!screen) {
    std::fclose(tty);
    tty = nullptr;
    return false;
  }
  cbreak();
  noecho();
  nodelay(stdscr, TRUE);
  screen_owner = getpid();
  std::atexit(restore_terminal);
  return true;
}

// a + b, held within the range of int; the budget and the frame counter move
// by key presses that nothing else bounds.
int saturating_add(int a, int b) {
  const long long sum = static_cast<long long>(a) + b;
  return static_cast<int>(std::clamp<long long>(sum, INT_MIN, INT_MAX));
}

// Gives any byte on standard input that is already there, without waiting.
bool input_ready() {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP)) && !(p.revents & POLLNVAL);
}

void take_pending_commands() {
  if (pending_pos) {
    std::memmove(pending, pending + pending_pos, static_cast<std::size_t>(pending_len - pending_pos));
    pending_len -= pending_pos;
    pending_pos = 0;
  }
  while (pending_len < PENDING_SIZE && input_ready()) {
    const ssize_t n =
        read(STDIN_FILENO, pending + pending_len, static_cast<std::size_t>(PENDING_SIZE - pending_len));
    if (n <= 0) break;
    pending_len += static_cast<int>(n);
  }
}

// One key from the front-end's standard input, or 0 when none is there.
int front_end_key() {
  if (front_end_eof || !input_ready()) return 0;
  unsigned char c;
  const ssize_t n = read(STDIN_FILENO, &c, 1);
  if (n == 1) return c;
  if (n == 0) front_end_eof = true;
  return 0;
}

int next_key() {
  switch (keys) {
    case key_source::terminal: return wgetch(stdscr);
    case key_source::front_end: return front_end_key();
    case key_source::none: break;
  }
  return 0;
}

// One byte of the command input, or -1 at its end. Bytes that waited since
// a stream started come first; then the descriptor is read one byte at a
// time, so that nothing after the line is taken away from a stream that
// follows on standard input.
int command_byte() {
  if (pending_pos < pending_len) return static_cast<unsigned char>(pending[pending_pos++]);
  for (;;) {
    unsigned char c;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) {
      // An interrupt while waiting ends the run; a remote stop has no
      // stream to stop and only wakes the read.
      if (intflag && !remflag) return -1;
      remflag = 0;
      intflag = 0;
      continue;
    }
    return -1;
  }
}

// Reads a command line into remote_buffer without its line end; returns its
// length (0 also when nothing could be read).
int read_command_line() {
  int length = 0;
  while (length < REMOTE_LINE_SIZE - 1) {
    const int c = command_byte();
    if (c < 0) break;
    remote_buffer[length++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  remote_buffer[length] = 0;
  // Only a line end is removed (LF, or CR LF); a last line without one is
  // kept whole.
  if (length > 0 && remote_buffer[length - 1] == '\n') {
    remote_buffer[--length] = 0;
    if (length > 0 && remote_buffer[length - 1] == '\r') remote_buffer[--length] = 0;
  }
  return length;
}

// Ends only the stream that plays, as a stop from the front-end does: the
// stream loop clears both flags, so that the run goes on even within the
// first second of a stream.
void end_stream() {
  remflag = 1;
  intflag = 1;
}

// Reads count frames without playing them. Once the stream has ended the
// rest are counted all the same: the frame loop then stops at its next
// pass.
void skip_frames(frame* fr, int* frame_counter, int count) {
  bool more = true;
  for (int i = 0; i < count; i++) {
    if (more) {
      more = read_frame(fr) > 0;
      // A skipped Layer III frame still feeds the bit reservoir.
      if (more && fr->layer == 3) set_pointer(RESERVOIR_SIZE);
    }
    *frame_counter = saturating_add(*frame_counter, 1);
    numframes = saturating_add(numframes, -1);
  }
}

void step_back(frame* fr, int* frame_counter, int saved_budget, int count) {
  const int failed = rd && rd->back_frame ? rd->back_frame(fr, count) : -1;
  if (failed) {
    *frame_counter = 0;
    numframes = saved_budget;
    return;
  }
  *frame_counter = std::max(0, *frame_counter - count);
  // Never more budget than the stream had when it started: frames skipped
  // with -k or -d used none, and an unlimited budget (negative) must not
  // turn into a limit.
  numframes = std::min(saturating_add(numframes, count), saved_budget);
}

}  // namespace

FILE* term_output() {
  if (screen_active) return tty;
  return pcm_to_stdout ? stderr : stdout;
}

void term_open(const char* file) {
  keys = key_source::none;
  front_end_eof = false;
  const bool stream_on_stdin = filept == STDIN_FILENO;
  if (param.remote) {
    // The front-end's bytes are keys, unless standard input is the stream.
    if (!stream_on_stdin) {
      take_pending_commands();
      keys = key_source::front_end;
    }
  } else if (!(stream_on_stdin && isatty(STDIN_FILENO)) && open_screen()) {
    // A stream typed on this very terminal gets no keys.
    keys = key_source::terminal;
    screen_active = true;
    wclear(stdscr);
    wrefresh(stdscr);
  }
  FILE* out = term_output();
  std::fprintf(out, "Playing file: %s\n\r\n", file ? file : "");
  std::fflush(out);
  if (screen_active) wrefresh(stdscr);
}

void term_control(frame* fr, int* frame_counter, int saved_budget) {
  switch (next_key()) {
    case KEY_CODE_ESCAPE: next_key(); break;  // the second byte of a two-byte sequence
    case KEY_CODE_RETURN: end_stream(); break;
    case '.': skip_frames(fr, frame_counter, SKIP_SHORT); break;
    case '>': skip_frames(fr, frame_counter, SKIP_LONG); break;
    case ',': step_back(fr, frame_counter, saved_budget, SKIP_SHORT); break;
    case '<': step_back(fr, frame_counter, saved_budget, SKIP_LONG); break;
    default: break;
  }
}

void term_refresh() {
  if (screen_active) wrefresh(stdscr);
}

void term_close() {
  keys = key_source::none;
  if (screen_active) {
    endwin();
    screen_active = false;
  }
}

char* handle_remote() {
  if (frontend_type == 1 || frontend_type == 2) return nullptr;
  const int length = read_command_line();
  // A stop that came while no stream played has nothing left to stop.
  if (remflag) {
    remflag = 0;
    intflag = 0;
  }
  if (length > 0 && remote_buffer[0] == 'P') return remote_buffer + 1;
  // Stop: the buffer process drops what it holds, if it still runs.
  const pid_t pid = buffer_pid;
  if (pid > 0) kill(pid, SIGINT);
  return nullptr;
}

void catch_remote(int) {
  const int saved_errno = errno;
  remflag = 1;
  intflag = 1;
  const pid_t pid = buffer_pid;
  if (pid > 0) kill(pid, SIGINT);
  errno = saved_errno;
}

void print_rheader(frame* fr) {
  const int lsf = fr->lsf ? 1 : 0;
  const int layer = fr->layer;
  int bitrate = 0;
  if (layer >= 1 && layer <= 3 && fr->bitrate_index >= 0 && fr->bitrate_index < 16)
    bitrate = tabsel_123[lsf][layer - 1][fr->bitrate_index];
  const long rate =
      fr->freq_index >= 0 && fr->freq_index < static_cast<int>(std::size(freqs)) ? freqs[fr->freq_index] : 0;
  std::fprintf(stderr, "@I %s %s %ld %s %d %d %d\n", mpeg_type[lsf], table_name(layers, layer), rate,
               table_name(modes, fr->mode), fr->channels, bitrate, fr->body_size + 4);
}

// End of front-end control and keyboard control
// ===========================================================================

int sorvan_main(int, char**) { return 0; }

#ifndef SORVAN_NO_MAIN
int main(int argc, char* argv[]) { return sorvan_main(argc, argv); }
#endif
