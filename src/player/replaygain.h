// ReplayGain: the loudness the tags measured, brought to the output as a
// factor on the decoder's scale (the volume's own), so that it costs nothing
// per sample.
#pragma once

#include <optional>
#include <string>

#include "sorvan/decoder.h"

enum class replay_gain_mode { off, track, album, automatic };

// The values a stream's tags give: gains in dB, peaks as a fraction of full
// scale; each absent when no tag has it.
struct gain_values {
  std::optional<double> track_gain, track_peak, album_gain, album_peak;
};

// What a stream gets.
struct gain_choice {
  bool applied = false;  // a gain was found
  bool album = false;    // the album's (else the track's)
  double db = 0;         // what is applied: the gain, the preamp, the peak's bound
  double factor = 1;     // 10^(db / 20)
};

// The gain of the kind asked for (album or track; the other kind where that
// one is absent) plus preamp dB; with clip_guard the factor is bounded so
// that the peak of the same kind stays within full scale. None without a
// gain of either kind.
gain_choice choose_gain(const gain_values& v, bool album, double preamp, bool clip_guard);

// "ReplayGain: -6.20 dB (track)" for the stream's lines.
std::string gain_text(const gain_choice& c);

// The ReplayGain values of a stream's facts: its tags' (ID3v2 TXXX,
// APEv2), where they have none the LAME tag's.
gain_values stream_gain_values(const sorvan_info* info);

// --replaygain's argument; false when it is none of track, album, auto, off.
bool parse_gain_mode(const char* text, replay_gain_mode* mode);
