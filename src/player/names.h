// The play-list record: the names to play (the command line's, the -@
// list's, shuffled or at random, or a front-end's), play-lists among them
// expanded, and the names played, for "back".
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

struct player;

struct name_list {
  // The names of the command line, from argv[next_arg] on.
  int argc = 0;
  char** argv = nullptr;
  int next_arg = 0;

  // -z and -Z: every name of the run, and the order -z plays them in.
  std::vector<std::string> shuffled;
  std::vector<int> order;
  size_t next_shuffled = 0;

  // Names played, for "back to the previous name".
  std::deque<std::string> played;
  size_t current = 0;
  long wanted = -1;  // the index to play next, or -1

  // The directory of the name before, shown only when it changes.
  std::string last_dir;
};

// Takes the command line's names from argv[first] on; with -z or -Z, reads
// every name of the run (the -@ list's too) and shuffles them.
void names_start(player& p, int argc, char* argv[], int first);
// The next name to play: one played before again (after the "back" key),
// or the next one with play-lists expanded; nullptr at the end. It stays
// valid while it plays.
char* next_name(player& p);
// Counts the names of the shuffled list (for random play's bound).
size_t shuffled_count(const name_list& n);

// Records a name about to play; returns the copy kept, which stays valid
// while it plays.
char* history_played(name_list& n, const char* name);
// The name to play instead of asking for the next one, or nullptr.
char* history_next(name_list& n);
// Asks to play again the current name (restart) or the one before it.
void history_back(name_list& n, bool restart);

// Shuffles count positions into n.order: each is exchanged with one of the
// other count - 1 positions, never with itself.
void shuffle_order(name_list& n, int count);
