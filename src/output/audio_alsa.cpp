// The ALSA back end: a device opened for a rate, a channel count and an
// encoding, blocking writes of whole sample frames, and a close that waits
// until everything written has been played.
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "alsa_library.h"
#include "backend.h"
#include "messages.h"

namespace {

// Loaded with the first device opened.
const alsa_library* alsa = nullptr;

// ALSA prints its own diagnostics on standard error (for example "Unknown
// PCM default"); the player reports failures itself.
void alsa_quiet(const char*, int, const char*, int, const char*, ...) {}

// A rate the probe's first open can use before any stream has set one.
constexpr unsigned int PROBE_RATE = 44100;
// About half a second queued in the device: enough to ride out scheduling
// delays, short enough that a dropped stream stops soon.
constexpr unsigned int QUEUE_MICROSECONDS = 500000;
// How often the play-out at the close looks at the device, and how long
// it lets a device play nothing before it gives the play-out up.
constexpr int DRAIN_STEP_MS = 10;
constexpr int DRAIN_STALL_MS = 2000;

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

class alsa_backend final : public output_backend {
 public:
  explicit alsa_backend(std::string device) : device_(std::move(device)) {}
  ~alsa_backend() override {
    if (handle_) alsa->snd_pcm_close(handle_);
    if (pending_) alsa->snd_pcm_hw_params_free(pending_);
  }
  alsa_backend(const alsa_backend&) = delete;
  alsa_backend& operator=(const alsa_backend&) = delete;

  void probe(output_caps& caps) override {
    // The probe's own open has no format yet: the device's first one.
    if (!open_device({}) ) {
      system_message("audio");
      std::exit(1);
    }
    caps.device = true;
    for (int c = 0; c < NUM_CHANNELS; c++) {
      for (int r = 0; r < NUM_RATES; r++) {
        const int f = formats(caps.rates[r], c + 1);
        if (f < 0) continue;
        for (int e = 0; e < NUM_ENCODINGS; e++)
          if ((f & audio_encodings[e]) == audio_encodings[e]) caps.set(c, e, r, 1);
      }
    }
    close();
  }

  bool open(const audio_format& format) override {
    if (open_device(format)) return true;
    system_message("audio");
    return false;
  }

  bool change_format(const audio_format& format) override {
    close();
    return open(format);
  }

  // Writes whole sample frames. A fragment shorter than one sample frame
  // cannot be played and counts as written.
  int write(const unsigned char* data, int bytes) override {
    const int written = play(data, bytes);
    if (written >= 0) return written;
    if (errno == EINTR) return 0;
    system_message("Ouch ... error while writing audio data");
    return -1;
  }

  bool plays_in_time() const override { return true; }

  bool pause(bool on) override {
    if (!handle_) return false;
    const snd_pcm_state_t state = alsa->snd_pcm_state(handle_);
    if (on && state != SND_PCM_STATE_RUNNING) return false;
    if (!on && state != SND_PCM_STATE_PAUSED) return false;
    return alsa->snd_pcm_pause(handle_, on) == 0;
  }

  void drop() override {
    // Prepared again at once: what comes after the drop (a seek's new
    // place) must be playable.
    if (handle_ && alsa->snd_pcm_drop(handle_) == 0) alsa->snd_pcm_prepare(handle_);
  }

  long queued() override {
    snd_pcm_sframes_t frames = 0;
    if (!handle_ || alsa->snd_pcm_delay(handle_, &frames) < 0 || frames < 0) return 0;
    return static_cast<long>(frames) * audio_frame_bytes(format_);
  }

  // The play-out is waited for in steps, so that a stop can drop it, and
  // so is a device that plays nothing more for DRAIN_STALL_MS: no key
  // reaches the player at the end of the run.
  bool close() override {
    if (!handle_) return true;
    int err = alsa->snd_pcm_drain(handle_);
    snd_pcm_sframes_t last_avail = -1;
    int still_ms = 0;
    while (err == -EAGAIN && alsa->snd_pcm_state(handle_) == SND_PCM_STATE_DRAINING) {
      if (!keep_waiting()) {
        alsa->snd_pcm_drop(handle_);
        break;
      }
      poll(nullptr, 0, DRAIN_STEP_MS);
      const snd_pcm_sframes_t avail = alsa->snd_pcm_avail(handle_);
      still_ms = avail == last_avail ? still_ms + DRAIN_STEP_MS : 0;
      last_avail = avail;
      if (still_ms >= DRAIN_STALL_MS) {
        message("The audio device plays nothing more; the rest it held is dropped.\n");
        alsa->snd_pcm_drop(handle_);
        break;
      }
      err = alsa->snd_pcm_drain(handle_);
    }
    alsa->snd_pcm_close(handle_);
    handle_ = nullptr;
    return true;
  }

 private:
  // Opens the device in the format (its fields -1: whatever the device takes
  // first). A device that cannot be opened at all ends the run (status 255);
  // one that refuses the format gives false with errno set.
  bool open_device(const audio_format& format) {
    if (!alsa) {
      std::string why;
      alsa = load_alsa_library(&why);
      if (!alsa) {
        message("Unable to open audio channel.\nThe ALSA library cannot be loaded (%s).\n", why.c_str());
        std::exit(-1);
      }
    }
    alsa->snd_lib_error_set_handler(alsa_quiet);
    const char* name = device_.empty() ? "default" : device_.c_str();
    format_ = format;
    int err = alsa->snd_pcm_open(&handle_, name, SND_PCM_STREAM_PLAYBACK, 0);
    if (err < 0) {
      handle_ = nullptr;
      message("Unable to open audio channel.\n%s: %s\n", printable_name(name).c_str(), alsa->snd_strerror(err));
      std::exit(-1);
    }
    err = set_parameters();
    if (err < 0) {
      alsa->snd_pcm_close(handle_);
      handle_ = nullptr;
      errno = -err;
      return false;
    }
    // The waits for room are the back end's own, bounded ones: a blocking
    // write can wait without end on a device that takes nothing, and a
    // signal need not cut it short.
    alsa->snd_pcm_nonblock(handle_, 1);
    return true;
  }

  int set_parameters() {
    if (!pending_) {
      const int err = alsa->snd_pcm_hw_params_malloc(&pending_);
      if (err < 0) return err;
    }
    int err = alsa->snd_pcm_hw_params_any(handle_, pending_);
    if (err < 0) return err;
    err = alsa->snd_pcm_hw_params_set_access(handle_, pending_, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (err < 0) return err;
    if ((err = set_format()) < 0) return err;
    if ((err = set_channels()) < 0) return err;
    if ((err = set_rate()) < 0) return err;
    unsigned int queue = QUEUE_MICROSECONDS;
    alsa->snd_pcm_hw_params_set_buffer_time_near(handle_, pending_, &queue, nullptr);
    err = alsa->snd_pcm_hw_params(handle_, pending_);
    return err < 0 ? err : 0;
  }

  int set_rate() {
    if (format_.rate > 0)
      return alsa->snd_pcm_hw_params_set_rate(handle_, pending_, static_cast<unsigned int>(format_.rate), 0);
    unsigned int rate = PROBE_RATE;
    return alsa->snd_pcm_hw_params_set_rate_near(handle_, pending_, &rate, nullptr);
  }

  int set_channels() {
    if (format_.channels > 0)
      return alsa->snd_pcm_hw_params_set_channels(handle_, pending_, format_.channels == 2 ? 2 : 1);
    unsigned int n = 1;
    return alsa->snd_pcm_hw_params_set_channels_near(handle_, pending_, &n);
  }

  int set_format() {
    if (format_.format >= 0) return alsa->snd_pcm_hw_params_set_format(handle_, pending_, alsa_format(format_.format));
    for (int code : audio_encodings)
      if (alsa->snd_pcm_hw_params_set_format(handle_, pending_, alsa_format(code)) == 0) return 0;
    return -EINVAL;
  }

  // The encodings (a set of audio_formats codes) the open device takes at
  // the rate and channel count; -1 when it takes none of them.
  int formats(long rate, int channels) {
    if (!handle_ || rate <= 0) return -1;
    snd_pcm_hw_params_t* hw = nullptr;
    if (alsa->snd_pcm_hw_params_malloc(&hw) < 0) return -1;
    int result = -1;
    if (alsa->snd_pcm_hw_params_any(handle_, hw) >= 0 &&
        alsa->snd_pcm_hw_params_set_access(handle_, hw, SND_PCM_ACCESS_RW_INTERLEAVED) >= 0 &&
        alsa->snd_pcm_hw_params_set_channels(handle_, hw, channels == 2 ? 2 : 1) >= 0 &&
        alsa->snd_pcm_hw_params_set_rate(handle_, hw, static_cast<unsigned int>(rate), 0) >= 0) {
      result = 0;
      for (int code : audio_encodings)
        if (alsa->snd_pcm_hw_params_test_format(handle_, hw, alsa_format(code)) == 0) result |= code;
    }
    alsa->snd_pcm_hw_params_free(hw);
    return result;
  }

  // The bytes written, or -1 with errno set (EINTR when a signal came before
  // anything was written).
  int play(const unsigned char* buf, int len) {
    if (!handle_) {
      errno = EBADF;
      return -1;
    }
    const int fb = audio_frame_bytes(format_);
    const snd_pcm_uframes_t frames = static_cast<snd_pcm_uframes_t>(len / fb);
    if (frames == 0) return len;
    snd_pcm_uframes_t done = 0;
    while (done < frames) {
      const snd_pcm_sframes_t r = alsa->snd_pcm_writei(handle_, buf + done * fb, frames - done);
      if (r > 0) {
        done += static_cast<snd_pcm_uframes_t>(r);
        continue;
      }
      if (r == 0 || r == -EAGAIN) {
        // The device is full: what it took is taken, else wait for room.
        if (done || !keep_waiting()) break;
        alsa->snd_pcm_wait(handle_, WAIT_MS);
        continue;
      }
      if (r == -EINTR) break;
      // An underrun (the decoder fell behind) or a suspend: resume and go on.
      if ((r == -EPIPE || r == -ESTRPIPE) && alsa->snd_pcm_recover(handle_, static_cast<int>(r), 1) == 0) continue;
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

  std::string device_;
  snd_pcm_t* handle_ = nullptr;
  // The configuration space refined by the setters and installed by
  // set_parameters. Allocated once, on the first open.
  snd_pcm_hw_params_t* pending_ = nullptr;
  audio_format format_;
};

}  // namespace

std::unique_ptr<output_backend> make_alsa_backend(const std::string& device) {
  return std::make_unique<alsa_backend>(device);
}
