// Output format negotiation: which (channels, encoding, rate) combinations
// the output accepts, and the choice of one for a stream.
#include "audio.h"

#include <cstring>

#include "messages.h"

const int audio_encodings[NUM_ENCODINGS] = {FMT_S16,  FMT_U16, FMT_U8,  FMT_S8,   FMT_ULAW,
                                            FMT_ALAW, FMT_S24, FMT_S32, FMT_FLOAT};

namespace {

const int channels[NUM_CHANNELS] = {1, 2};

constexpr int FIXED_RATE_SLOT = NUM_RATES - 1;

// Search order: the 16-bit codes first (indices 0 and 1), then the 8-bit
// ones; the wide codes (FIRST_WIDE on) are tried only when asked for.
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
bool fit_wide(const output_caps& caps, const format_wishes& w, audio_format* f, int r, int c) {
  for (int k : wide_order[static_cast<int>(w.encoding)])
    if (k >= 0 && audio_fit_cap_helper(caps, f, r, k, k + 1, c)) return true;
  return false;
}

// One pass of the search for channel index c: with a fixed rate F the tries
// (F, wide), (F, 16-bit), (F, 8-bit); otherwise the wide codes asked for at
// the wanted rate R, R/2 and R/4, then the 16-bit codes at those rates, then
// the 8-bit ones. first16 is the first 16-bit encoding index (FIRST_8BIT when
// --8bit empties that range).
bool fit_series(output_caps& caps, const format_wishes& w, audio_format* f, long rate, int first16, int c) {
  if (w.fixed_rate) {
    const int r = caps.rate_index(w.fixed_rate);
    return fit_wide(caps, w, f, r, c) || audio_fit_cap_helper(caps, f, r, first16, FIRST_8BIT, c) ||
           audio_fit_cap_helper(caps, f, r, FIRST_8BIT, FIRST_WIDE, c);
  }
  const long fixed = w.fixed_rate;
  for (int shift = 0; shift <= 2; shift++)
    if (fit_wide(caps, w, f, caps.slot_for(rate >> shift, fixed), c)) return true;
  for (int shift = 0; shift <= 2; shift++)
    if (audio_fit_cap_helper(caps, f, caps.slot_for(rate >> shift, fixed), first16, FIRST_8BIT, c)) return true;
  for (int shift = 0; shift <= 2; shift++)
    if (audio_fit_cap_helper(caps, f, caps.slot_for(rate >> shift, fixed), FIRST_8BIT, FIRST_WIDE, c)) return true;
  return false;
}

}  // namespace

void output_caps::set_fixed_rate(long rate) {
  if (rate) rates[FIXED_RATE_SLOT] = rate;
}

void output_caps::accept_all() { std::memset(accepted, 1, sizeof accepted); }

int output_caps::get(int channel_index, int encoding_index, int rate_index) const {
  return in_matrix(channel_index, encoding_index, rate_index) ? accepted[channel_index][encoding_index][rate_index]
                                                              : 0;
}

void output_caps::set(int channel_index, int encoding_index, int rate_index, int on) {
  if (in_matrix(channel_index, encoding_index, rate_index))
    accepted[channel_index][encoding_index][rate_index] = on ? 1 : 0;
}

int output_caps::rate_index(long rate) const {
  for (int i = 0; i < NUM_RATES; i++)
    if (rates[i] == rate) return i;
  return -1;
}

int output_caps::slot_for(long rate, long fixed_rate) {
  if (!device && !fixed_rate && rate > 0 && rate_index(rate) < 0) rates[FIXED_RATE_SLOT] = rate;
  return rate_index(rate);
}

int audio_fit_cap_helper(const output_caps& caps, audio_format* f, int rate_index, int first, int end,
                         int channel_index) {
  if (rate_index < 0 || rate_index >= NUM_RATES) return 0;
  if (channel_index < 0 || channel_index >= NUM_CHANNELS) return 0;
  if (first < 0) first = 0;
  if (end > NUM_ENCODINGS) end = NUM_ENCODINGS;
  for (int k = first; k < end; k++) {
    if (caps.accepted[channel_index][k][rate_index]) {
      f->rate = caps.rates[rate_index];
      f->format = audio_encodings[k];
      f->channels = channels[channel_index];
      return 1;
    }
  }
  return 0;
}

int audio_fit_capabilities(output_caps& caps, const format_wishes& w, audio_format* f, int stream_channels,
                           long rate) {
  const int first16 = w.eight_bit ? FIRST_8BIT : 0;

  int c = stream_channels - 1;
  if (w.single_channel) c = 0;
  if (w.stereo) c = 1;
  if (c < 0 || c >= NUM_CHANNELS) c = stream_channels > 1 ? 1 : 0;

  if (fit_series(caps, w, f, rate, first16, c)) return 0;

  // The other channel count, unless the options demand this one.
  if (c == 1 && !w.stereo)
    c = 0;
  else if (c == 0 && !w.single_channel)
    c = 1;
  if (fit_series(caps, w, f, rate, first16, c)) return 0;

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

int audio_frame_bytes(const audio_format& f) { return audio_sample_bytes(f.format) * (f.channels == 2 ? 2 : 1); }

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
