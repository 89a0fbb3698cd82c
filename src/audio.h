// Audio settings record, device layer and output format negotiation.
#pragma once

#include <alsa/asoundlib.h>

enum audio_formats {
  FMT_S16 = 0x110,
  FMT_U16 = 0x120,
  FMT_U8 = 0x01,
  FMT_S8 = 0x02,
  FMT_ULAW = 0x04,
  FMT_ALAW = 0x08,
};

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

// Format negotiation (audio).
void audio_capabilities(audio_info_struct* ai);
void audio_fit_capabilities(audio_info_struct* ai, int stream_channels, long rate);
int rate2num(long rate);
const char* audio_encoding_name(int format);
