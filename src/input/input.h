// What the input modules (the stream input, HTTP, the play-lists) take
// from the player: settings it sets once at start-up,
// before any name is read, and the stop flag its signal handlers raise.
#pragma once

#include <csignal>
#include <string>

struct input_settings {
  bool quiet = false;   // -q: warnings and errors only
  bool remote = false;  // -R: a front-end chooses the names
  std::string program = "sorvan";  // the program's name (the HTTP User-Agent)
};

// The settings of the input modules.
inline input_settings input_opts;

// Raised by the player's signal handlers (an interrupt, a stop from a
// front-end): a read that waits for a stream gives up.
inline volatile sig_atomic_t intflag = 0;
