// The terminal and its keys: keys from the controlling terminal (in a key
// mode that neither clears nor takes over the screen, so that everything
// printed stays in the scrollback) or from a front-end's standard input,
// and where the lines about the playing stream go. One terminal record per
// run.
#pragma once

#include <cstdio>
#include <string>

#include "control.h"

// Keys of the stream that plays: from the terminal, from the
// front-end's standard input, or none.
enum class key_source { none, terminal, front_end };

constexpr int KEY_CODE_ESCAPE = 27;
constexpr int KEY_CODE_RETURN = 10;  // cbreak keeps the CR-to-LF input mapping

struct terminal {
  // The controlling terminal, opened once a run on the first stream that
  // may take its keys; it is in the key mode only while a stream takes
  // them, so that the messages between streams meet it in its normal state.
  FILE* tty = nullptr;
  bool keys_tried = false;
  bool key_mode = false;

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

  // The progress line: written when standard error is a terminal (or
  // --progress asks for it), and never wider than that terminal.
  bool progress = false;
  bool progress_on_terminal = false;
  int columns = 0;  // 0: no bound
  int progress_shown = 0;  // characters of the line shown last, for the padding over it

  // Control state of the stream that plays.
  bool paused = false;
  // Set once the player has been paused or its volume changed: from then on
  // the progress line carries a status field.
  bool status_shown = false;
  volume_level volume;
};

// Opens the controlling terminal for keys (once a run; false without a
// usable one: none, or a type the terminal library does not know).
bool open_terminal_keys(terminal& t);
// Takes keys for a stream: the front-end's (remote, unless standard input
// carries the stream), the terminal's (unless the stream is typed on this
// very terminal), or none.
void take_keys(terminal& t, bool remote, bool stream_on_stdin);
// No more keys; the terminal is back in its normal mode.
void release_keys(terminal& t);

// Decides whether the progress line is written (asked: --progress) and
// follows the width of standard error's terminal from then on.
void progress_setup(terminal& t, bool asked);
// The columns the progress line may take (0: no bound), as the terminal
// has them now; a terminal that became narrower than the open line gets
// a fresh line.
int progress_width(terminal& t);

// Where the lines about the playing stream go (its name, its header):
// standard error, with the progress line ended. Standard output carries
// PCM or nothing.
FILE* term_output(const terminal& t);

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
