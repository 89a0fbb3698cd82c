#include "alsa_library.h"

#include "library.h"

namespace {

bool bind_all(shared_library& lib, alsa_library& f) {
#define BIND(name) lib.bind(f.name, #name)
  return BIND(snd_lib_error_set_handler) && BIND(snd_strerror) && BIND(snd_pcm_open) && BIND(snd_pcm_close) &&
         BIND(snd_pcm_nonblock) && BIND(snd_pcm_state) && BIND(snd_pcm_avail) && BIND(snd_pcm_delay) && BIND(snd_pcm_wait) &&
         BIND(snd_pcm_writei) && BIND(snd_pcm_recover) && BIND(snd_pcm_pause) && BIND(snd_pcm_prepare) &&
         BIND(snd_pcm_drop) && BIND(snd_pcm_drain) && BIND(snd_pcm_hw_params_malloc) &&
         BIND(snd_pcm_hw_params_free) && BIND(snd_pcm_hw_params_any) && BIND(snd_pcm_hw_params) &&
         BIND(snd_pcm_hw_params_set_access) && BIND(snd_pcm_hw_params_set_format) &&
         BIND(snd_pcm_hw_params_test_format) && BIND(snd_pcm_hw_params_set_channels) &&
         BIND(snd_pcm_hw_params_set_channels_near) && BIND(snd_pcm_hw_params_set_rate) &&
         BIND(snd_pcm_hw_params_set_rate_near) && BIND(snd_pcm_hw_params_set_buffer_time_near);
#undef BIND
}

}  // namespace

const alsa_library* load_alsa_library(std::string* error) {
  return load_library_once<alsa_library>("libasound.so.2", bind_all, error);
}
