// The player's records, each with one owner, and the bundle of them that the
// stream loop, the keys and the front-end protocol work on. sorvan_main
// makes them all; nothing of them is global.
#pragma once

#include <cstdint>

#include "audio.h"
#include "commands.h"
#include "control.h"
#include "frames.h"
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

// The decoder of the streams played and what it decodes with: one for the
// run, reset for every stream.
struct decoding {
  decoding() = default;
  ~decoding() { sorvan_decoder_free(decoder); }
  decoding(const decoding&) = delete;
  decoding& operator=(const decoding&) = delete;

  sorvan_decoder* decoder = nullptr;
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

// The gapless trim of the stream that plays, in samples at the stream's
// rate counted from its first audio frame: what lies outside [begin, end)
// is not played.
struct gapless_trim {
  bool on = false;
  int64_t begin = 0, end = 0;
  int64_t part = -1;        // the part_first_frame it was set up for
  int64_t frame_start = 0;  // the position of the frame in its part
  double out_per_in = 1;    // output samples per stream sample
  int sample_bytes = 4;     // bytes of one output sample, all channels
};

// The stream that plays: owned by the stream loop, one at a time.
struct stream_state {
  frame_header fr{};
  // The frame just played, counted from 0; keys move it.
  int frame_counter = 0;
  // The budget when the stream started: a step back never gives more.
  int saved_budget = -1;
  // Set when the stream's format cannot be played (no rate the output
  // takes, a conversion beyond the converter's limits); it is skipped.
  bool unplayable = false;
  gapless_trim trim;
  stream_position position;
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
};
