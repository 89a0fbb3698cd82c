// ReplayGain: the choice of a stream's gain and where its values come from.
#include "replaygain.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "frames.h"
#include "tags.h"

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

namespace {

void take(std::optional<double>& to, const tags::gain_value& v) {
  if (!to && v.present) to = v.value;
}

}  // namespace

gain_values stream_gain_values() {
  gain_values g;
  const tags::replay_gain t = stream_tag_set().gain;
  take(g.track_gain, t.track_gain);
  take(g.track_peak, t.track_peak);
  take(g.album_gain, t.album_gain);
  take(g.album_peak, t.album_peak);
  if (const tags::info_frame* info = stream_info()) {
    take(g.track_gain, info->lame_track_gain);
    take(g.album_gain, info->lame_album_gain);
    take(g.track_peak, info->lame_peak);
  }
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
