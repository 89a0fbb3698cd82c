// The choice of the back end, the default probe, and the back end of raw
// PCM on standard output.
#include "backend.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "messages.h"

void output_backend::probe(output_caps& caps) { caps.accept_all(); }

namespace {

class stdout_backend final : public output_backend {
 public:
  bool open(const audio_format&) override {
    // A closed reader shows as EPIPE, reported once, not as a silent death
    // by signal.
    signal(SIGPIPE, SIG_IGN);
    return true;
  }
  bool change_format(const audio_format&) override { return true; }
  int write(const unsigned char* data, int bytes) override {
    const ssize_t n = ::write(STDOUT_FILENO, data, static_cast<size_t>(bytes));
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) return 0;
    system_message("Ouch ... error while writing audio data");
    return -1;
  }
  bool writes_without_open() const override { return true; }
  bool close() override { return true; }
};

}  // namespace

std::unique_ptr<output_backend> make_stdout_backend() { return std::make_unique<stdout_backend>(); }

std::unique_ptr<output_backend> make_backend(const output_options& options) {
  switch (options.mode) {
    case OUTPUT_AUDIO: return make_alsa_backend(options.device);
    case OUTPUT_STDOUT: return make_stdout_backend();
    case OUTPUT_WAV: return make_wav_backend(options.wav_name, options.program);
    default: return nullptr;
  }
}
