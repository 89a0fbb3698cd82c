// The player's side of the command core: what the control socket and MPRIS
// ask, done with the keys' actions on the player's records, and what the
// player tells them (command.h). One record for the run.
#pragma once

#include <poll.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "command.h"

struct player;

struct front_ends {
  command::hub hub;
  std::unique_ptr<command::core> core;  // on the player's records; made by front_ends_open

  // Names a front end asked for: one to play at once (loadfile replace),
  // and names to play after all others (append).
  std::optional<std::string> play_now;
  std::deque<std::string> appended;
  bool names_forgotten = false;  // stop: nothing more of the list plays
  std::string next_taken;        // the name just handed to the names record

  uint64_t track = 0;     // streams started
  std::string path;       // the name that plays; "" while idle
  bool playing = false;   // a stream is open
  bool loaded = false;    // its first frame has played
  // Why the stream ends when a command ended it (stop, quit, another name).
  std::optional<command::end_reason> ending;
  bool restart_due = false;  // playback-restart after the next frame played
  std::string station, stream_title;  // of internet radio, as last told
};

// Opens what the settings ask for: the control socket (the run ends with
// a message when it cannot be had) and MPRIS (one line when it cannot, and
// the player plays on).
void front_ends_open(player& p);
// Closes them: the socket goes.
void front_ends_close(player& p);

// What the player tells the front ends.
void front_ends_emit(player& p, command::event e);
// A stream is about to be opened; it has ended (error: its message).
void front_ends_start(player& p, const char* name);
void front_ends_end(player& p, bool failed, const std::string& error);
// After every frame played: file-loaded and playback-restart where due,
// and new ICY titles.
void front_ends_played(player& p);
// A seek has moved the stream: playback-restart after the next frame.
void front_ends_seeked(player& p);

// Serves the front ends without waiting (once a frame).
void front_ends_service(player& p);
// A wait of the player's on own (count descriptors) that serves the front
// ends too; poll's count of own's ready ones.
int front_ends_wait(player& p, pollfd* own, int count, int timeout_ms);

// A name a front end asked to play now (or, once the others are played,
// one it appended); nullptr for none. stopped: whether the names to come
// were forgotten.
const char* front_ends_next_name(player& p, bool others_left);
bool front_ends_stopped(const player& p);
// --idle with nothing to play: waits for a name from a front end; nullptr
// when the run is to end (quit, Ctrl-C). The name is recorded as played.
char* front_ends_idle(player& p);
