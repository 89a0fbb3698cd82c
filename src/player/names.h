// The play-list record: the names to play (the command line's, the -@
// list's, shuffled or at random, or a front-end's), play-lists among them
// expanded, and the names played, for "back".
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "playlist.h"

struct player;

struct name_list {
  // The names of the run (the -@ list, the command line) in their order.
  playlist_state run;

  // Names played, for "back to the previous name".
  std::deque<std::string> played;
  size_t current = 0;
  long wanted = -1;  // the index to play next, or -1

  // The directory of the name before, shown only when it changes.
  std::string last_dir;

  // --loop: the names the first pass gave, played again by the later ones.
  std::vector<playlist_entry> pass;
  bool replaying = false;
  size_t replay_next = 0;
  long passes_left = 0;   // after this one; -1 without end
  int pass_steps = 0;     // names given in this pass, played or failed
  // The next step read ahead to see the next name's album.
  std::optional<std::pair<playlist_step, playlist_entry>> ahead;
  std::string last_album;  // of the stream played before
};

// Takes the command line's names from argv[first] on and the -@ list; with
// -z or -Z the list is read whole here.
void names_start(player& p, int argc, char* argv[], int first);
// The next name to play: one played before again (after the "back" key),
// or the next one with play-lists expanded; nullptr at the end. It stays
// valid while it plays.
char* next_name(player& p);
// Whether the stream played before or the next name shares album (the
// stream's own; "" shares nothing). Remembers album for the next stream.
bool album_nearby(player& p, const std::string& album);
// The names collected for -z and -Z (for random play's bound).
size_t shuffled_count(const name_list& n);

// Records a name about to play; returns the copy kept, which stays valid
// while it plays.
char* history_played(name_list& n, const char* name);
// The name to play instead of asking for the next one, or nullptr.
char* history_next(name_list& n);
// Asks to play again the current name (restart) or the one before it.
void history_back(name_list& n, bool restart);
