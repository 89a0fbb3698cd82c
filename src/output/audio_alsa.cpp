// Device layer over ALSA: an output opened for a rate, a channel count and
// one of the six encodings, blocking writes of whole sample frames, and a
// close that waits until everything written has been played.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "audio.h"
#include "messages.h"

namespace {

// ALSA prints its own diagnostics on standard error (for example "Unknown
// PCM default"); the player reports failures itself.
void alsa_quiet(const char*, int, const char*, int, const char*, ...) {}

void silence_alsa() {
  static bool done = false;
  if (!done) snd_lib_error_set_handler(alsa_quiet);
  done = true;
}

// The configuration space refined by audio_set_format, audio_set_channels
// and audio_set_rate and installed by audio_reset_parameters. Allocated
// once, on the first open.
snd_pcm_hw_params_t* pending = nullptr;

// A rate the probe's first open can use before any stream has set one.
constexpr unsigned int PROBE_RATE = 44100;
// About half a second queued in the device: enough to ride out scheduling
// delays, short enough that a dropped stream stops soon.
constexpr unsigned int QUEUE_MICROSECONDS = 500000;

snd_pcm_format_t alsa_format(int code) {
  switch (code) {
    case FMT_S16: return SND_PCM_FORMAT_S16;
    case FMT_U16: return SND_PCM_FORMAT_U16;
    case FMT_U8: return SND_PCM_FORMAT_U8;
    case FMT_S8: return SND_PCM_FORMAT_S8;
    case FMT_ULAW: return SND_PCM_FORMAT_MU_LAW;
    case FMT_ALAW: return SND_PCM_FORMAT_A_LAW;
    case FMT_S24: return SND_PCM_FORMAT_S24_3LE;
    case FMT_S32: return SND_PCM_FORMAT_S32_LE;
    case FMT_FLOAT: return SND_PCM_FORMAT_FLOAT_LE;
    default: return SND_PCM_FORMAT_UNKNOWN;
  }
}

constexpr int all_formats[] = {FMT_S16,  FMT_U16, FMT_U8,  FMT_S8,   FMT_ULAW,
                               FMT_ALAW, FMT_S24, FMT_S32, FMT_FLOAT};

// Bytes of one sample frame.
int frame_bytes(const audio_info_struct* ai) {
  return audio_sample_bytes(ai->format) * (ai->channels == 2 ? 2 : 1);
}

}  // namespace

void audio_info_struct_init(audio_info_struct* ai) {
  ai->rate = -1;
  ai->gain = -1;
  ai->output = -1;
  ai->device = nullptr;
  ai->channels = -1;
  ai->format = -1;
}

int audio_open(audio_info_struct* ai) {
  silence_alsa();
  const char* name = ai->device && *ai->device ? ai->device : "default";
  ai->handle = nullptr;
  int err = snd_pcm_open(&ai->handle, name, SND_PCM_STREAM_PLAYBACK, 0);
  if (err < 0) {
    message("Unable to open audio channel.\n%s: %s\n", printable_name(name).c_str(), snd_strerror(err));
    std::exit(-1);
  }
  err = audio_reset_parameters(ai);
  if (err < 0) {
    snd_pcm_close(ai->handle);
    ai->handle = nullptr;
    errno = -err;
    return -1;
  }
  return 1;
}

int audio_reset_parameters(audio_info_struct* ai) {
  if (!ai->handle) return -EBADF;
  if (!pending) {
    int err = snd_pcm_hw_params_malloc(&pending);
    if (err < 0) return err;
  }
  int err = snd_pcm_hw_params_any(ai->handle, pending);
  if (err < 0) return err;
  err = snd_pcm_hw_params_set_access(ai->handle, pending, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (err < 0) return err;
  if ((err = audio_set_format(ai)) < 0) return err;
  if ((err = audio_set_channels(ai)) < 0) return err;
  if ((err = audio_set_rate(ai)) < 0) return err;
  unsigned int queue = QUEUE_MICROSECONDS;
  snd_pcm_hw_params_set_buffer_time_near(ai->handle, pending, &queue, nullptr);
  err = snd_pcm_hw_params(ai->handle, pending);
  return err < 0 ? err : 0;
}

int audio_rate_best_match(audio_info_struct*) { return 0; }

// The three setters refine the configuration that audio_reset_parameters
// installs; called on their own they only check that the device has one.
int audio_set_rate(audio_info_struct* ai) {
  if (!ai->handle || !pending) return -EBADF;
  if (ai->rate > 0) {
    return snd_pcm_hw_params_set_rate(ai->handle, pending, static_cast<unsigned int>(ai->rate), 0);
  }
  unsigned int rate = PROBE_RATE;
  return snd_pcm_hw_params_set_rate_near(ai->handle, pending, &rate, nullptr);
}

int audio_set_channels(audio_info_struct* ai) {
  if (!ai->handle || !pending) return -EBADF;
  if (ai->channels > 0) return snd_pcm_hw_params_set_channels(ai->handle, pending, ai->channels == 2 ? 2 : 1);
  unsigned int n = 1;
  return snd_pcm_hw_params_set_channels_near(ai->handle, pending, &n);
}

int audio_set_format(audio_info_struct* ai) {
  if (!ai->handle || !pending) return -EBADF;
  if (ai->format >= 0) return snd_pcm_hw_params_set_format(ai->handle, pending, alsa_format(ai->format));
  for (int code : all_formats)
    if (snd_pcm_hw_params_set_format(ai->handle, pending, alsa_format(code)) == 0) return 0;
  return -EINVAL;
}

int audio_get_formats(audio_info_struct* ai) {
  if (!ai->handle || ai->rate <= 0) return -1;
  snd_pcm_hw_params_t* hw = nullptr;
  if (snd_pcm_hw_params_malloc(&hw) < 0) return -1;
  int result = -1;
  if (snd_pcm_hw_params_any(ai->handle, hw) >= 0 &&
      snd_pcm_hw_params_set_access(ai->handle, hw, SND_PCM_ACCESS_RW_INTERLEAVED) >= 0 &&
      snd_pcm_hw_params_set_channels(ai->handle, hw, ai->channels == 2 ? 2 : 1) >= 0 &&
      snd_pcm_hw_params_set_rate(ai->handle, hw, static_cast<unsigned int>(ai->rate), 0) >= 0) {
    result = 0;
    for (int code : all_formats)
      if (snd_pcm_hw_params_test_format(ai->handle, hw, alsa_format(code)) == 0) result |= code;
  }
  snd_pcm_hw_params_free(hw);
  return result;
}

// Writes whole sample frames; returns the bytes written, or -1 with errno
// set (EINTR when a signal came before anything was written). A fragment
// shorter than one sample frame cannot be played and counts as written.
int audio_play_samples(audio_info_struct* ai, unsigned char* buf, int len) {
  if (!ai->handle) {
    errno = EBADF;
    return -1;
  }
  const int fb = frame_bytes(ai);
  const snd_pcm_uframes_t frames = static_cast<snd_pcm_uframes_t>(len / fb);
  if (frames == 0) return len;
  snd_pcm_uframes_t done = 0;
  while (done < frames) {
    const snd_pcm_sframes_t r = snd_pcm_writei(ai->handle, buf + done * fb, frames - done);
    if (r >= 0) {
      done += static_cast<snd_pcm_uframes_t>(r);
      continue;
    }
    if (r == -EINTR) break;
    // An underrun (the decoder fell behind) or a suspend: resume and go on.
    if ((r == -EPIPE || r == -ESTRPIPE) && snd_pcm_recover(ai->handle, static_cast<int>(r), 1) == 0)
      continue;
    if (done) break;
    errno = static_cast<int>(-r);
    return -1;
  }
  if (done == 0) {
    errno = EINTR;
    return -1;
  }
  return static_cast<int>(done) * fb;
}

int audio_close(audio_info_struct* ai) {
  if (!ai->handle) return 0;
  snd_pcm_drain(ai->handle);
  snd_pcm_close(ai->handle);
  ai->handle = nullptr;
  return 0;
}

int audio_pause(audio_info_struct* ai, int on) {
  if (!ai->handle) return -1;
  const snd_pcm_state_t state = snd_pcm_state(ai->handle);
  if (on && state != SND_PCM_STATE_RUNNING) return -1;
  if (!on && state != SND_PCM_STATE_PAUSED) return -1;
  return snd_pcm_pause(ai->handle, on) < 0 ? -1 : 0;
}

void audio_drop(audio_info_struct* ai) {
  if (ai->handle) snd_pcm_drop(ai->handle);
}
