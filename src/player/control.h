// Playback controls below the keys: the software volume, the times of
// --start and --duration, and the stream position with seeking by time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frames.h"

class output;

// ---------------------------------------------------------------------------
// Volume: whole dB from VOLUME_MAX_DB down to VOLUME_MIN_DB, and one step
// below the minimum, VOLUME_MUTE, which is silence. It lives in the
// synthesis window's scale, so that a change costs one table rebuild and
// nothing per sample.

constexpr int VOLUME_MAX_DB = 6;
constexpr int VOLUME_MIN_DB = -40;
constexpr int VOLUME_MUTE = VOLUME_MIN_DB - 1;

struct volume_level {
  int db = 0;
};

// Moves the volume by steps dB, held within VOLUME_MUTE..VOLUME_MAX_DB.
// Returns whether it changed.
bool volume_step(volume_level& v, int steps);
// The window scale for a level: base * 10^(db / 20), 0 for mute.
double volume_scale(long base, int db);
// That scale as the decoder takes it: rounded, and held within what the
// window's long takes for every base whose window is meaningful (|base| <=
// 2^31).
long volume_window_scale(long base, const volume_level& v);
// "Volume: -3 dB" or "Volume: mute" into text (size bytes).
void volume_text(const volume_level& v, char* text, std::size_t size);

// ---------------------------------------------------------------------------
// Times of --start and --duration: [[h:]m:]s[.fraction].

// Parses TIME into seconds; false (and *seconds untouched) when it is not
// one. Hours and minutes are whole numbers; minutes and seconds below 60
// when a larger unit is given.
bool parse_time(const char* text, double* seconds);

// Frames of a stream that are read without being decoded before --start
// (start_seconds; lead: the seconds gapless play drops at the stream's
// start): all but the last one or two before it, which are decoded for the
// state that the first played samples need.
int start_skip_frames(const frame_header& fr, double start_seconds, double lead);
// Sets up the output window of a stream once its output format is known,
// at its first decoded frame, frame_counter: the samples before --start are
// dropped and at most --duration are played.
void start_output_window(output& out, const frame_header& fr, int frame_counter, double start_seconds,
                         double duration_seconds, double lead);

// ---------------------------------------------------------------------------
// Stream position

struct stream_position {
  int64_t stream_start = -1;  // offset of the first frame's header
  // Lengths of the frames played so far, for their average.
  int64_t noted_bytes = 0;
  int64_t noted_frames = 0;
  // The whole second the front-end's last status line showed.
  long last_status_second = 0;
};

// Called for every frame read into fr that is played: the first gives the
// stream's start offset.
void position_note(stream_position& p, const frame_header& fr);
// Whether the stream can be moved to any place (a file, not a pipe).
bool position_seekable(const stream_position& p);
// Frames in the whole stream, or 0 when its length is unknown.
int64_t position_total_frames(const stream_position& p, const frame_header& fr);

enum class seek_outcome { moved, refused, at_end };
// Moves the stream by seconds (negative: back). *frame_counter is the frame
// just played and becomes the one before the next frame to play; the
// reservoir starts afresh, so that no frame decodes with another place's
// main data. Back on a stream that cannot seek is refused; forward there
// reads frames and passes them to skip (which feeds the reservoir).
seek_outcome seek_by_time(stream_position& p, frame_header& fr, int* frame_counter, double seconds,
                          void (*skip)(void* user), void* user);
