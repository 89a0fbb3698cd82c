// Playback controls of the driver: software volume, the stream position and
// seeking by time, start offset and length, the names already played, and
// the front-end's status lines.
#pragma once

#include <cstdint>
#include <cstdio>

#include "sorvan.h"

// ---------------------------------------------------------------------------
// Volume: whole dB from VOLUME_MIN_DB to VOLUME_MAX_DB, and one step below
// the minimum, VOLUME_MUTE, which is silence. It lives in the synthesis
// window's scale, so that a change costs one table rebuild and nothing per
// sample.

constexpr int VOLUME_MAX_DB = 6;
constexpr int VOLUME_MIN_DB = -40;
constexpr int VOLUME_MUTE = VOLUME_MIN_DB - 1;

int volume_db();
// Moves the volume by steps dB, held within VOLUME_MUTE..VOLUME_MAX_DB, and
// rebuilds the window when it changed. Returns whether it changed.
bool volume_step(int steps);
// The window scale for a level: outscale * 10^(db / 20), 0 for mute.
double volume_scale(long base, int db);
// "Volume: -3 dB" or "Volume: mute" into text (size bytes).
void volume_text(char* text, std::size_t size);

// ---------------------------------------------------------------------------
// Times of --start and --duration: [[h:]m:]s[.fraction].

// Parses TIME into seconds; false (and *seconds untouched) when it is not
// one. Hours and minutes are whole numbers; minutes and seconds below 60
// when a larger unit is given.
bool parse_time(const char* text, double* seconds);

extern double start_seconds;     // < 0: from the beginning
extern double duration_seconds;  // < 0: to the end

// Frames of a stream that are read without being decoded before --start:
// all but the last one or two before it, which are decoded for the state
// that the first played samples need.
int start_skip_frames(frame* fr);
// Sets up the output window of a stream once its output format is known
// (ai), at its first decoded frame, frame_counter: the samples before
// --start are dropped and at most --duration are played.
void start_output_window(frame* fr, int frame_counter);

// ---------------------------------------------------------------------------
// Stream position

// A new stream begins: forget the previous stream's layout.
void position_reset();
// Called for every frame read into fr that is played: the first gives the
// stream's start offset.
void position_note(frame* fr);
// Frames in the whole stream, or 0 when its length is unknown.
int64_t position_total_frames(frame* fr);

enum class seek_outcome { moved, refused, at_end };
// Moves the stream by seconds (negative: back). *frame_counter is the frame
// just played and becomes the one before the next frame to play; the
// reservoir starts afresh, so that no frame decodes with another place's
// main data. Back on a stream that cannot seek is refused; forward there
// reads and drops frames.
seek_outcome seek_by_time(frame* fr, int* frame_counter, double seconds);

// ---------------------------------------------------------------------------
// Names played, for "back to the previous name"

// Records a name about to play; returns the copy kept, which stays valid
// while it plays.
char* history_played(const char* name);
// The name to play instead of asking for the next one, or nullptr.
char* history_next();
// Asks to play again the current name (restart) or the one before it.
void history_back(bool restart);

// ---------------------------------------------------------------------------
// Front-end status lines (standard error, one line each)

// "@S frame frames-total seconds seconds-total"; position is the index of
// the next frame to play.
void remote_status(frame* fr, int position);
// "@S" once the playing time has passed another whole second.
void remote_status_tick(frame* fr, int position);
// "@Z 1" paused, "@Z 0" playing again.
void remote_paused(bool paused);
// "@N Field text", text made one printable line of valid UTF-8 (control
// characters and broken sequences become '?', at most tags::FIELD_MAX
// bytes).
constexpr int REMOTE_TEXT_MAX = 1000;
void remote_field(const char* field, const char* text);
// "@N" lines of the stream's tags (Title, Artist, Album, Year, Genre).
void remote_tags();
// "@N Title" of a stream title that comes while the stream plays (ICY).
void remote_stream_title(const char* title);
// "@E prefix text", text made one printable ASCII line.
void remote_error(const char* prefix, const char* text, std::size_t length);
// The sanitised form of length bytes of text into out (size bytes): bytes
// that are not printable ASCII become '?', at most REMOTE_TEXT_MAX of them.
void remote_sanitise(const char* text, std::size_t length, char* out, std::size_t size);
