// ReplayGain: the choice of a stream's gain and where its values come from.
#include "replaygain.h"

#include <cmath>
#include <cstdio>
#include <cstring>


gain_choice choose_gain(const gain_values& v, bool album, double preamp, bool clip_guard) {
  gain_choice c;
  const std::optional<double>& wanted = album ? v.album_gain : v.track_gain;
  const std::optional<double>& other = album ? v.track_gain : v.album_gain;
  if (!wanted && !other) return c;
  c.applied = true;
  c.album = wanted ? album : !album;
  c.db = *(wanted ? wanted : other) + preamp;
  c.factor = std::pow(10.0, c.db / 20.0);
  // The peak measured with the gain chosen; the other kind's where it has
  // none (a track's peak is never above its album's).
  const std::optional<double>& peak = c.album ? (v.album_peak ? v.album_peak : v.track_peak)
                                              : (v.track_peak ? v.track_peak : v.album_peak);
  if (clip_guard && peak && *peak > 0 && c.factor * *peak > 1.0) {
    c.factor = 1.0 / *peak;
    c.db = 20.0 * std::log10(c.factor);
  }
  return c;
}

std::string gain_text(const gain_choice& c) {
  char line[64];
  std::snprintf(line, sizeof line, "ReplayGain: %+.2f dB (%s)", c.db, c.album ? "album" : "track");
  return line;
}

gain_values stream_gain_values(const sorvan_info* info) {
  gain_values g;
  if (!info) return g;
  if (info->has_track_gain) g.track_gain = info->track_gain;
  if (info->has_track_peak) g.track_peak = info->track_peak;
  if (info->has_album_gain) g.album_gain = info->album_gain;
  if (info->has_album_peak) g.album_peak = info->album_peak;
  return g;
}

bool parse_gain_mode(const char* text, replay_gain_mode* mode) {
  static const struct {
    const char* name;
    replay_gain_mode mode;
  } names[] = {{"off", replay_gain_mode::off},
               {"track", replay_gain_mode::track},
               {"album", replay_gain_mode::album},
               {"auto", replay_gain_mode::automatic}};
  for (const auto& n : names)
    if (!std::strcmp(text, n.name)) {
      *mode = n.mode;
      return true;
    }
  return false;
}
