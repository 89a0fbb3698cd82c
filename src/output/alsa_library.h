// ALSA's functions as the device back end calls them, loaded when a device
// is opened: a run that writes to a file or standard output never maps
// libasound.
#pragma once

#include <alsa/asoundlib.h>

#include <string>

struct alsa_library {
  decltype(&::snd_lib_error_set_handler) snd_lib_error_set_handler;
  decltype(&::snd_strerror) snd_strerror;
  decltype(&::snd_pcm_open) snd_pcm_open;
  decltype(&::snd_pcm_close) snd_pcm_close;
  decltype(&::snd_pcm_nonblock) snd_pcm_nonblock;
  decltype(&::snd_pcm_state) snd_pcm_state;
  decltype(&::snd_pcm_avail) snd_pcm_avail;
  decltype(&::snd_pcm_delay) snd_pcm_delay;
  decltype(&::snd_pcm_wait) snd_pcm_wait;
  decltype(&::snd_pcm_writei) snd_pcm_writei;
  decltype(&::snd_pcm_recover) snd_pcm_recover;
  decltype(&::snd_pcm_pause) snd_pcm_pause;
  decltype(&::snd_pcm_prepare) snd_pcm_prepare;
  decltype(&::snd_pcm_drop) snd_pcm_drop;
  decltype(&::snd_pcm_drain) snd_pcm_drain;
  decltype(&::snd_pcm_hw_params_malloc) snd_pcm_hw_params_malloc;
  decltype(&::snd_pcm_hw_params_free) snd_pcm_hw_params_free;
  decltype(&::snd_pcm_hw_params_any) snd_pcm_hw_params_any;
  decltype(&::snd_pcm_hw_params) snd_pcm_hw_params;
  decltype(&::snd_pcm_hw_params_set_access) snd_pcm_hw_params_set_access;
  decltype(&::snd_pcm_hw_params_set_format) snd_pcm_hw_params_set_format;
  decltype(&::snd_pcm_hw_params_test_format) snd_pcm_hw_params_test_format;
  decltype(&::snd_pcm_hw_params_set_channels) snd_pcm_hw_params_set_channels;
  decltype(&::snd_pcm_hw_params_set_channels_near) snd_pcm_hw_params_set_channels_near;
  decltype(&::snd_pcm_hw_params_set_rate) snd_pcm_hw_params_set_rate;
  decltype(&::snd_pcm_hw_params_set_rate_near) snd_pcm_hw_params_set_rate_near;
  decltype(&::snd_pcm_hw_params_set_buffer_time_near) snd_pcm_hw_params_set_buffer_time_near;
};

// The functions, loaded on the first call; null when the library or one of
// them is missing, with why in *error.
const alsa_library* load_alsa_library(std::string* error);
