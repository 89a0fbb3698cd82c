// The terminal and its keys: the key-control screen on the controlling
// terminal, keys from it or from a front-end's standard input, and where the
// lines about the playing stream go. One terminal record per run.
#pragma once

#include <cstdio>
#include <string>

#include "control.h"

struct screen;  // the screen library's SCREEN

// Keys of the stream that plays: from the terminal's screen, from the
// front-end's standard input, or none.
enum class key_source { none, terminal, front_end };

constexpr int KEY_CODE_ESCAPE = 27;
constexpr int KEY_CODE_RETURN = 10;  // cbreak keeps the CR-to-LF input mapping

struct terminal {
  // The key-control screen. It is set up once a run, on the first stream
  // that may use it, and suspended (endwin) between streams so that the
  // messages between them reach a terminal in its normal state.
  screen* scr = nullptr;
  FILE* tty = nullptr;
  bool screen_tried = false;
  bool screen_active = false;

  key_source keys = key_source::none;
  bool front_end_eof = false;

  // Bytes the front-end had already sent when a stream started. They were
  // written as commands, not as keys for that stream, so they wait here
  // for the command reader. Room for a few lines, as much as a stdio
  // buffer reads ahead.
  static constexpr int PENDING_SIZE = 4096;
  char pending[PENDING_SIZE] = {};
  int pending_len = 0;
  int pending_pos = 0;

  // The front-end's last command line: it holds the name a "P" command
  // asks for while that name is read.
  std::string command_line;

  // Keys taken while the player waited for its output or its input that
  // only the frame loop can act on (seeks, skips), in the order they came;
  // next_key gives them first.
  static constexpr int DEFERRED_SIZE = 16;
  int deferred[DEFERRED_SIZE] = {};
  int deferred_count = 0;

  // Control state of the stream that plays.
  bool paused = false;
  // Set once the player has been paused or its volume changed: from then on
  // the progress line carries a status field.
  bool status_shown = false;
  volume_level volume;
};

// Opens the screen (once a run; false without a usable terminal).
bool open_screen(terminal& t);
// Takes keys for a stream: the front-end's (remote, unless standard input
// carries the stream), the screen's (unless the stream is typed on this
// very terminal), or none.
void take_keys(terminal& t, bool remote, bool stream_on_stdin);
// No more keys; the screen is suspended.
void release_keys(terminal& t);

// Where the lines about the playing stream go (its name, its header): the
// key-control screen while it is open, else standard error (with the
// progress line ended). Standard output carries PCM or nothing.
FILE* term_output(const terminal& t);
// The line end for term_output().
const char* term_line_end(const terminal& t);
void term_refresh(const terminal& t);
// Clears the screen for a new stream.
void term_clear(const terminal& t);

// One key, or 0 (or less) when none is there.
int next_key(terminal& t);
// Keeps a key for next_key; false when no more fit.
bool defer_key(terminal& t, int key);
// A key from the terminal or the front-end, past the deferred ones.
int next_key_undeferred(terminal& t);
// One key, waiting up to ms for it; 0 or less when none came.
int wait_key(terminal& t, int ms);
// The descriptor the keys come from, or -1 while there are none.
int key_fd(const terminal& t);

// Moves what the front-end has sent so far into the pending bytes.
void take_pending_commands(terminal& t);
