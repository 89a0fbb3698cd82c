// Playback controls below the keys: the software volume and the times of
// --start and --duration.
#pragma once

#include <cstddef>
#include <cstdint>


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

// What a seek came to.
enum class seek_outcome { moved, refused, at_end };
