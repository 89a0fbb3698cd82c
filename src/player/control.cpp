// Playback controls: the volume, and the times of --start and --duration.
#include "control.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

// ---------------------------------------------------------------------------
// Volume

double volume_scale(long base, int db) {
  if (db <= VOLUME_MUTE) return 0;
  return static_cast<double>(base) * std::pow(10.0, db / 20.0);
}

bool volume_step(volume_level& v, int steps) {
  const int wanted = std::clamp(v.db + steps, VOLUME_MUTE, VOLUME_MAX_DB);
  if (wanted == v.db) return false;
  v.db = wanted;
  return true;
}

long volume_window_scale(long base, const volume_level& v) {
  const double scale = std::clamp(volume_scale(base, v.db), static_cast<double>(LONG_MIN) / 2,
                                  static_cast<double>(LONG_MAX) / 2);
  return std::lround(scale);
}

void volume_text(const volume_level& v, char* text, std::size_t size) {
  if (v.db <= VOLUME_MUTE)
    std::snprintf(text, size, "Volume: mute");
  else
    std::snprintf(text, size, "Volume: %+d dB", v.db);
}

// ---------------------------------------------------------------------------
// Times

namespace {

// A whole number of at most 9 digits at *p; advances p. -1 when none.
long whole_number(const char*& p) {
  if (*p < '0' || *p > '9') return -1;
  long v = 0;
  int digits = 0;
  while (*p >= '0' && *p <= '9') {
    if (++digits > 9) return -1;
    v = v * 10 + (*p++ - '0');
  }
  return v;
}

}  // namespace

bool parse_time(const char* text, double* seconds) {
  if (!text || !*text) return false;
  long parts[3];
  int count = 0;
  const char* p = text;
  for (;;) {
    const long v = whole_number(p);
    if (v < 0) return false;
    parts[count++] = v;
    if (*p != ':') break;
    if (count == 3) return false;
    p++;
  }
  double fraction = 0;
  if (*p == '.') {
    p++;
    double unit = 0.1;
    if (*p < '0' || *p > '9') return false;
    for (; *p >= '0' && *p <= '9'; p++, unit /= 10) fraction += (*p - '0') * unit;
  }
  if (*p) return false;
  // The smaller units below 60 where a larger one is given.
  for (int i = 1; i < count; i++)
    if (parts[i] >= 60) return false;
  double total = 0;
  for (int i = 0; i < count; i++) total = total * 60 + static_cast<double>(parts[i]);
  *seconds = total + fraction;
  return true;
}
