// Output format negotiation: which (channels, encoding, rate) combinations
// the output accepts, and the choice of one for a stream.
#include "audio.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "messages.h"
#include "sorvan.h"

audio_info_struct ai;

namespace {

const int channels[NUM_CHANNELS] = {1, 2};

// The nine sampling rates of ISO/IEC 11172-3 and 13818-3 (with MPEG-2.5) in
// ascending order; the tenth slot holds the fixed rate of -r, 8000 otherwise.
long rates[NUM_RATES] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 8000};
constexpr int FIXED_RATE_SLOT = NUM_RATES - 1;

// Search order: the 16-bit codes first (indices 0 and 1), then the 8-bit
// ones; the wide codes (FIRST_WIDE on) are tried only when asked for.
const int encodings[NUM_ENCODINGS] = {FMT_S16,  FMT_U16, FMT_U8,  FMT_S8,   FMT_ULAW,
                                      FMT_ALAW, FMT_S24, FMT_S32, FMT_FLOAT};
constexpr int FIRST_8BIT = 2;
constexpr int FIRST_WIDE = 6;
constexpr int E_S24 = 6, E_S32 = 7, E_FLOAT = 8;

// The wide encodings nearest to the one asked for, in order: the asked one,
// then more bits before fewer (float counts as 24 bits of precision).
const int wide_order[SAMPLE_TYPES][3] = {
    {-1, -1, -1},                // s16: none
    {E_S24, E_S32, E_FLOAT},     // s24
    {E_S32, E_FLOAT, E_S24},     // s32
    {E_FLOAT, E_S32, E_S24},     // f32
};

unsigned char capabilities[NUM_CHANNELS][NUM_ENCODINGS][NUM_RATES];
// Whether a device was probed. Standard output, WAV files and test mode take
// any rate the synthesis makes (-2 and -4 on the lowest rates give 5512 or
// 2756 Hz), so there the rate asked for gets the free slot of the table.
bool device_limits = false;

int rate_slot(long rate) {
  if (!device_limits && !param.fixed_rate && rate > 0 && rate2num(rate) < 0) rates[FIXED_RATE_SLOT] = rate;
  return rate2num(rate);
}

struct val2name {
  int val;
  const char* name;
};

const val2name audio_val2name[] = {
    {FMT_S16, "signed 16 bit"}, {FMT_U16, "unsigned 16 bit"}, {FMT_U8, "unsigned 8 bit"},
    {FMT_S8, "signed 8 bit"},   {FMT_ULAW, "mu-law (8 bit)"}, {FMT_ALAW, "a-law (8 bit)"},
    {FMT_S24, "signed 24 bit"}, {FMT_S32, "signed 32 bit"},   {FMT_FLOAT, "32 bit float"},
    {-1, nullptr},
};
static_assert(sizeof audio_val2name / sizeof audio_val2name[0] == NUM_ENCODINGS + 1);

bool in_matrix(int c, int e, int r) {
  return c >= 0 && c < NUM_CHANNELS && e >= 0 && e < NUM_ENCODINGS && r >= 0 && r < NUM_RATES;
}

// The wide encodings nearest to the asked one at rate index r, in order.
bool fit_wide(audio_info_struct* ai, int r, int c) {
  for (int k : wide_order[static_cast<int>(param.encoding)])
    if (k >= 0 && audio_fit_cap_helper(ai, r, k, k + 1, c)) return true;
  return false;
}

// One pass of the search for channel index c: with a fixed rate F the tries
// (F, wide), (F, 16-bit), (F, 8-bit); otherwise the wide codes asked for at
// the wanted rate R, R/2 and R/4, then the 16-bit codes at those rates, then
// the 8-bit ones. first16 is the first 16-bit encoding index (FIRST_8BIT when
// --8bit empties that range).
bool fit_series(audio_info_struct* ai, long rate, int first16, int c) {
  if (param.fixed_rate) {
    const int r = rate2num(param.fixed_rate);
    return fit_wide(ai, r, c) || audio_fit_cap_helper(ai, r, first16, FIRST_8BIT, c) ||
           audio_fit_cap_helper(ai, r, FIRST_8BIT, FIRST_WIDE, c);
  }
  for (int shift = 0; shift <= 2; shift++)
    if (fit_wide(ai, rate_slot(rate >> shift), c)) return true;
  for (int shift = 0; shift <= 2; shift++)
    if (audio_fit_cap_helper(ai, rate_slot(rate >> shift), first16, FIRST_8BIT, c)) return true;
  for (int shift = 0; shift <= 2; shift++)
    if (audio_fit_cap_helper(ai, rate_slot(rate >> shift), FIRST_8BIT, FIRST_WIDE, c)) return true;
  return false;
}

}  // namespace

int audio_capability(int channel_index, int encoding_index, int rate_index) {
  return in_matrix(channel_index, encoding_index, rate_index)
             ? capabilities[channel_index][encoding_index][rate_index]
             : 0;
}

void audio_set_capability(int channel_index, int encoding_index, int rate_index, int accepted) {
  if (in_matrix(channel_index, encoding_index, rate_index))
    capabilities[channel_index][encoding_index][rate_index] = accepted ? 1 : 0;
}

void audio_capabilities(audio_info_struct* ai) {
  // A fixed rate gets its slot in every mode, so that -r with a rate outside
  // the standard nine also works for standard output and test mode.
  if (param.fixed_rate) rates[FIXED_RATE_SLOT] = param.fixed_rate;

  device_limits = param.output_mode == OUTPUT_AUDIO;
  if (!device_limits) {
    std::memset(capabilities, 1, sizeof capabilities);
    return;
  }
  std::memset(capabilities, 0, sizeof capabilities);

  audio_info_struct probe = *ai;  // ai itself keeps its unchosen values
  if (audio_open(&probe) < 0) {
    system_message("audio");
    std::exit(1);
  }
  for (int i = 0; i < NUM_CHANNELS; i++) {
    for (int j = 0; j < NUM_RATES; j++) {
      probe.channels = channels[i];
      probe.rate = rates[j];
      const int f = audio_get_formats(&probe);
      if (f < 0) continue;
      for (int k = 0; k < NUM_ENCODINGS; k++)
        if ((f & encodings[k]) == encodings[k]) capabilities[i][k][j] = 1;
    }
  }
  audio_close(&probe);
}

int rate2num(long rate) {
  for (int i = 0; i < NUM_RATES; i++)
    if (rates[i] == rate) return i;
  return -1;
}

int audio_fit_cap_helper(audio_info_struct* ai, int rate_index, int first, int end,
                         int channel_index) {
  if (rate_index < 0 || rate_index >= NUM_RATES) return 0;
  if (channel_index < 0 || channel_index >= NUM_CHANNELS) return 0;
  if (first < 0) first = 0;
  if (end > NUM_ENCODINGS) end = NUM_ENCODINGS;
  for (int k = first; k < end; k++) {
    if (capabilities[channel_index][k][rate_index]) {
      ai->rate = rates[rate_index];
      ai->format = encodings[k];
      ai->channels = channels[channel_index];
      return 1;
    }
  }
  return 0;
}

int audio_fit_capabilities(audio_info_struct* ai, int stream_channels, long rate) {
  const int first16 = param.output_8bit ? FIRST_8BIT : 0;

  int c = stream_channels - 1;
  if (param.single_mode >= 0) c = 0;
  if (param.stereo_output) c = 1;
  if (c < 0 || c >= NUM_CHANNELS) c = stream_channels > 1 ? 1 : 0;

  if (fit_series(ai, rate, first16, c)) return 0;

  // The other channel count, unless the options demand this one.
  if (c == 1 && !param.stereo_output)
    c = 0;
  else if (c == 0 && param.single_mode < 0)
    c = 1;
  if (fit_series(ai, rate, first16, c)) return 0;

  message("No supported rate found!\n");
  return -1;
}

int audio_sample_bytes(int format) {
  switch (format) {
    case FMT_S24: return 3;
    case FMT_S32:
    case FMT_FLOAT: return 4;
    default: return format == -1 || (format & FMT_16BIT) ? 2 : 1;
  }
}

sample_type audio_sample_type(int format) {
  switch (format) {
    case FMT_S24: return sample_type::s24;
    case FMT_S32: return sample_type::s32;
    case FMT_FLOAT: return sample_type::f32;
    default: return sample_type::s16;
  }
}

int audio_format_of(sample_type k) {
  switch (k) {
    case sample_type::s24: return FMT_S24;
    case sample_type::s32: return FMT_S32;
    case sample_type::f32: return FMT_FLOAT;
    default: return FMT_S16;
  }
}

const char* audio_encoding_name(int format) {
  for (const val2name* v = audio_val2name; v->name; v++)
    if (v->val == format) return v->name;
  return "Unknown";
}
