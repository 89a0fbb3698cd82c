// The back ends of the output: where the buffer process puts the PCM (a
// sound device, standard output, a WAV file). Each is one class behind this
// interface, chosen at run time; another back end is one more file and a
// line in make_backend.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "audio.h"

class output_backend {
 public:
  virtual ~output_backend() = default;
  // Fills caps with the combinations it accepts; called by the player before
  // any stream. The default accepts everything.
  virtual void probe(output_caps& caps);
  // In the buffer process: opens what it writes to, in the first format.
  // false after a message.
  virtual bool open(const audio_format&) { return true; }
  // The samples that follow are of the format; false after a message.
  virtual bool change_format(const audio_format& format) = 0;
  // Writes up to bytes: the bytes taken, 0 when a signal cut the write
  // short before anything was written, -1 after a message.
  virtual int write(const unsigned char* data, int bytes) = 0;
  // Holds the sound still (on), keeping what is queued, or lets it go on;
  // false where it cannot.
  virtual bool pause(bool) { return false; }
  // Drops what is queued at once.
  virtual void drop() {}
  // Bytes taken and not played yet, as far as the back end knows.
  virtual long queued() { return 0; }
  // A device plays in real time: it is started only once a preload is held,
  // so that it does not run dry at once. A pipe or a file takes the first
  // chunk at once: its reader sees the first byte soonest.
  virtual bool plays_in_time() const { return false; }
  // Writes need nothing of open() and keep no state (raw bytes to standard
  // output): the player may write the first chunk itself.
  virtual bool writes_without_open() const { return false; }
  // Plays out what is queued and closes; false after a message.
  virtual bool close() = 0;

  // A back end that waits (for room in the device, for its play-out) asks
  // this at least every WAIT_MS; false ends the wait: a write then returns
  // 0, a close drops what is left.
  void wait_with(std::function<bool()> keep_waiting) { keep_waiting_ = std::move(keep_waiting); }
  static constexpr int WAIT_MS = 100;

 protected:
  bool keep_waiting() const { return !keep_waiting_ || keep_waiting_(); }

 private:
  std::function<bool()> keep_waiting_;
};

enum output_modes {
  OUTPUT_TEST = 0,    // decode only: no buffer process, no back end
  OUTPUT_AUDIO = 1,   // the sound device
  OUTPUT_STDOUT = 2,  // raw PCM on standard output (-s)
  OUTPUT_WAV = 4,     // a WAV file (--wav)
};

// What the output is to write to: from the options.
struct output_options {
  int mode = OUTPUT_AUDIO;      // enum output_modes
  std::string device;           // -a: ALSA device; "" the default
  std::string wav_name;         // --wav: the file; "-" standard output
  std::string program = "sorvan";  // the program's name in messages
};

// The back end for the options; nullptr in test mode. The WAV file is
// opened here (the run ends with a message when it cannot be).
std::unique_ptr<output_backend> make_backend(const output_options& options);

std::unique_ptr<output_backend> make_alsa_backend(const std::string& device);
std::unique_ptr<output_backend> make_stdout_backend();
std::unique_ptr<output_backend> make_wav_backend(const std::string& name, const std::string& program);
