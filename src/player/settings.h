// The settings record: what the command line asks for. Filled once by the
// option parser, owned by the run (sorvan_main) and read-only from then on;
// every module gets it as a parameter.
#pragma once

#include <string>

#include "audio.h"
#include "backend.h"
#include "input.h"
#include "replaygain.h"

struct settings {
  std::string program = "sorvan";  // argv[0] without its directory
  // A front-end started the player under one of its own names: it answers
  // one command and ends.
  bool front_end_name = false;

  // Output.
  output_options output;       // -t, -s, --wav, -a
  sample_type encoding = sample_type::s16;  // --encoding; the output may take another
  bool eight_bit = false;      // --8bit
  long fixed_rate = 0;         // -r; 0: the stream's own
  int downsample = 0;          // -2: 1, -4: 2
  int single_mode = -1;        // -0, -1: that channel; -m: 3 (mixed); -1: both
  bool stereo = false;         // --stereo
  bool reopen = false;         // --reopen
  long scale = 32768;          // -f
  bool equalizer = false;      // --equalizer
  bool gapless = true;         // --no-gapless turns it off
  int start_volume = 0;        // --volume: dB, where the keys start
  // ReplayGain: --replaygain, --preamp (dB on top of the tag's gain),
  // --no-clip-guard (the peak no longer bounds the gain).
  replay_gain_mode replay_gain = replay_gain_mode::off;
  double preamp = 0;
  bool clip_guard = true;
  int simd = 0;                // $SORVAN_SIMD: enum sorvan_simd
  // Accepted for compatibility and without effect on ALSA: -g, -o and the
  // output-port options.
  long gain = -1;
  int output_port = -1;

  // What plays.
  int skip_frames = 0;         // -k: of every stream
  int frame_budget = -1;       // -n: frames of the whole run; -1 no limit
  int doublespeed = 0;         // -d: every n'th frame
  int halfspeed = 0;           // -h: every frame n times
  bool resync = true;          // -y turns it off
  double start_seconds = -1;   // --start; < 0 from the beginning
  double duration_seconds = -1;  // --duration; < 0 to the end

  // The run.
  bool quiet = false;          // -q; -R implies it
  bool progress = false;       // --progress: the progress line also when standard error is no terminal
  bool remote = false;         // -R
  int shuffle = 0;             // -z: 1, -Z: 2
  long loops = 1;              // --loop: times the list plays; -1 without end
  bool check_range = false;    // -c
  bool aggressive = false;     // --aggressive
  std::string list;            // -@
  bool has_list = false;
  std::string ipc_path;        // --ipc: the control socket; "" for none
  bool idle = false;           // --idle: wait for a name from a front end
  bool mpris = false;          // --mpris
  http_settings http;          // -p, -u, --auth-file, --timeout, --no-reconnect, --cafile

  bool one_channel_decoded() const { return single_mode >= 0; }
};
