// Audio settings record, device layer and output format negotiation.
#pragma once

#include <alsa/asoundlib.h>

#include "sorvan.h"

enum audio_formats {
  FMT_S16 = 0x110,
  FMT_U16 = 0x120,
  FMT_U8 = 0x01,
  FMT_S8 = 0x02,
  FMT_ULAW = 0x04,
  FMT_ALAW = 0x08,
  FMT_S24 = 0x1000,    // 3 bytes a sample, little-endian (S24_3LE)
  FMT_S32 = 0x2000,    // S32_LE
  FMT_FLOAT = 0x4000,  // IEEE float, full scale +-1.0 (FLOAT_LE)
};

// Bit shared by the 16-bit format codes.
constexpr int FMT_16BIT = 0x100;

// Bytes of one sample in the format; the unchosen format -1 counts as 16-bit.
int audio_sample_bytes(int format);
// The synthesis sample type that writes the format, and the format of a
// sample type; 8-bit formats are made from 16-bit samples.
sample_type audio_sample_type(int format);
int audio_format_of(sample_type k);

struct audio_info_struct {
  snd_pcm_t* handle;  // the device layer's port; null while closed
  long rate;
  long gain;
  int output;
  char* device;  // ALSA device name (-a); null means "default"
  int channels;
  int format;
};

extern audio_info_struct ai;

// Device layer (audio_alsa).
void audio_info_struct_init(audio_info_struct* ai);
int audio_open(audio_info_struct* ai);
int audio_reset_parameters(audio_info_struct* ai);
int audio_rate_best_match(audio_info_struct* ai);
int audio_set_rate(audio_info_struct* ai);
int audio_set_channels(audio_info_struct* ai);
int audio_set_format(audio_info_struct* ai);
int audio_get_formats(audio_info_struct* ai);
int audio_play_samples(audio_info_struct* ai, unsigned char* buf, int len);
int audio_close(audio_info_struct* ai);
// Pauses (on) or resumes a playing device, keeping its queue; -1 when the
// device cannot pause or is not playing.
int audio_pause(audio_info_struct* ai, int on);
// Drops the device's queue at once.
void audio_drop(audio_info_struct* ai);

// Format negotiation (audio).
// Dimensions of the capability matrix: channel counts {1, 2}, the nine
// encodings (the six of 16 and 8 bits in search order, then the wide ones),
// nine standard rates and the fixed-rate slot.
constexpr int NUM_CHANNELS = 2;
constexpr int NUM_ENCODINGS = 9;
constexpr int NUM_RATES = 10;

void audio_capabilities(audio_info_struct* ai);
// Chooses the output format for a stream; -1 (with a message) when the
// output takes none of the candidates.
int audio_fit_capabilities(audio_info_struct* ai, int stream_channels, long rate);
int rate2num(long rate);
int audio_fit_cap_helper(audio_info_struct* ai, int rate_index, int first, int end, int channel_index);
const char* audio_encoding_name(int format);
// One entry of the capability matrix [channel index][encoding index][rate
// index]: 1 when the output accepts that combination. The probe fills it;
// the setter lets a test describe an output without opening one.
int audio_capability(int channel_index, int encoding_index, int rate_index);
void audio_set_capability(int channel_index, int encoding_index, int rate_index, int accepted);
