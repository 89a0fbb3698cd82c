// The player's records, each with one owner, and the bundle of them that the
// stream loop, the keys and the front-end protocol work on. sorvan_main
// makes them all; nothing of them is global.
#pragma once

#include <cstdint>

#include "audio.h"
#include "commands.h"
#include "control.h"
#include "frame_header.h"
#include "http.h"
#include "input_stream.h"
#include "names.h"
#include "output.h"
#include "settings.h"
#include "sorvan/decoder.h"
#include "terminal.h"

// What the run has come to, for its exit status and its end.
struct run_state {
  int streams_failed = 0;
  int streams_played = 0;
  bool interrupted = false;  // ended by an interrupt
  bool quit = false;         // the "q" key
  // Set once the output has ended under the player (the buffer process died
  // or could not write); the run then ends with a failure status.
  bool output_failed = false;
  // Streams in a row that gave no frame to play (missing, unplayable, or all
  // skipped). Random play has no end of its own and stops after a number of
  // them.
  int empty_in_row = 0;
  // Frames left of the -n budget; negative: no limit. The budget spent ends
  // the run.
  int budget = -1;
};

// What the streams are decoded with: the options of the decoder of the
// stream that plays (which its input owns).
struct decoding {
  sorvan_decoder* decoder = nullptr;  // the stream's, while one plays
  sorvan_options options{};  // its scale: the volume's times the gain's factor
  long volume_scale = 32768;   // the scale the volume asks for
  double gain_factor = 1;      // the ReplayGain of the stream that plays
  // The synthesis family and sub-band limit of the stream that plays.
  int reduction = 0;
  int sblimit = 32;
};

// The output and what the player knows of it: what it accepts and the
// format chosen for the stream that plays.
struct output_record {
  explicit output_record(const output_options& o) : out(o) {}
  output out;
  output_caps caps;
  audio_format format;
  // A single decoded channel goes to both channels of a two-channel output:
  // the next format is chosen with two channels too.
  bool single_on_two = false;
};

// What the progress line and the front-end show of a stream.
struct stream_figures {
  int64_t frames = -1;     // audio frames of the whole stream; -1 unknown
  double seconds = 0;      // the place after the last frame played
  double length = -1;      // seconds of the whole stream; -1 unknown
  int64_t input_held = 0;  // bytes read and not yet taken by frames
};

// The stream that plays: owned by the stream loop, one at a time.
struct stream_state {
  input_stream in;
  frame_header fr{};
  // The frame just played, counted from 0; keys move it.
  int frame_counter = 0;
  // The budget when the stream started: a step back never gives more.
  int saved_budget = -1;
  // Set when the stream's format cannot be played (no rate the output
  // takes, a conversion beyond the converter's limits); it is skipped.
  bool unplayable = false;
  // The frame in fr: its place in the source, and whether the decoder has
  // taken it yet (a frame is looked at before it is decoded or skipped).
  int64_t frame_index = 0;
  int64_t frame_offset = 0;
  int frame_size = 0;
  bool frame_taken = true;
  // Slow play (-h): the frame in fr comes this many times more, and the one
  // in fr is a repetition.
  int repeats_left = 0;
  bool repeated = false;
  // The header word of the frame before, to tell a change of the output.
  unsigned long last_head = 0;
  // Output samples of this stream handed to the output (repetitions too),
  // and the place in the stream after the last frame played.
  int64_t played_samples = 0;
  int64_t end_sample = 0;
  // The whole second the front-end's last status line showed.
  long last_status_second = 0;
  // The figures of the stream once it has ended (its decoder is gone).
  stream_figures final;
};

// Everything the stream loop, the keys and the front-end work on.
struct player {
  const settings& set;
  run_state& run;
  decoding& dec;
  output_record& out;
  terminal& term;
  name_list& names;
  stream_state& stream;
  front_ends& front;
  http_session& http;
};
