// What the input modules (the stream input, HTTP, the play-lists) take
// from the player: the settings of its HTTP client (held by the session,
// http.h), and the stop flag its signal handlers raise.
#pragma once

#include <csignal>
#include <functional>
#include <string>

// The HTTP(S) options of the command line.
struct http_settings {
  char* proxy = nullptr;   // -p: the proxy ("none" for none)
  char* auth = nullptr;    // -u, --auth-file: Basic authorization user:password
  // Seconds each phase (connecting, the request and its answer, waiting for
  // data) may take; --timeout.
  double timeout = 15;
  bool reconnect = true;   // --no-reconnect turns it off
  char* cafile = nullptr;  // --cafile: a CA added to the system's store
};

// Where the HTTP layer reports to the player.
struct http_hooks {
  // Called with every new ICY stream title (already made safe for a
  // terminal). None: the HTTP layer prints "Now playing: TITLE".
  void (*title)(const char* title) = nullptr;
  // Called at least every 100 ms while a network wait goes on (a stalled
  // station, a slow name lookup): the player takes its keys there. It may
  // set the stop flag, which ends the wait.
  std::function<void()> wait;
};

struct input_settings {
  bool quiet = false;   // -q: warnings and errors only
  std::string program = "sorvan";  // the program's name (the HTTP User-Agent)
  http_settings http;
  http_hooks hooks;
};

// Raised by the player's signal handlers (an interrupt, a stop from a
// front-end): a read that waits for a stream gives up.
inline volatile sig_atomic_t intflag = 0;
