// The play-list record: where the names come from, their order, and the
// names played.
#include "names.h"

#include <cstdlib>
#include <ctime>

#include "player.h"
#include "playlist.h"
#include "remote.h"
#include "stream.h"

namespace {

constexpr std::size_t HISTORY_MAX = 1000;

char* list_or_argument(player& p);

// A name that could not be opened counts as a stream that failed.
bool name_failed(void* user) { return stream_done(*static_cast<player*>(user), true, false); }

char* list_or_argument_source(void* user) { return list_or_argument(*static_cast<player*>(user)); }

name_source source_of(player& p, char* (*next)(void*)) { return {next, name_failed, &p}; }

char* list_or_argument(player& p) {
  if (char* name = playlist_list_name(source_of(p, list_or_argument_source))) return name;
  name_list& n = p.names;
  if (n.next_arg < n.argc) return n.argv[n.next_arg++];
  return nullptr;
}

// The next name before play-lists are expanded.
char* next_raw_name(void* user) {
  player& p = *static_cast<player*>(user);
  if (p.set.remote) return handle_remote(p);
  if (!p.set.shuffle) return list_or_argument(p);
  name_list& n = p.names;
  if (n.next_shuffled >= n.shuffled.size()) return nullptr;
  if (p.set.shuffle == 1) return n.shuffled[static_cast<size_t>(n.order[n.next_shuffled++])].data();
  return n.shuffled[static_cast<size_t>(random() % static_cast<long>(n.shuffled.size()))].data();
}

}  // namespace

void names_start(player& p, int argc, char* argv[], int first) {
  name_list& n = p.names;
  n.argc = argc;
  n.argv = argv;
  n.next_arg = first;
  if (!p.set.shuffle || p.set.remote) return;
  while (char* name = list_or_argument(p)) n.shuffled.emplace_back(name);
  shuffle_order(n, static_cast<int>(n.shuffled.size()));
}

size_t shuffled_count(const name_list& n) { return n.shuffled.size(); }

void shuffle_order(name_list& n, int count) {
  srandom(static_cast<unsigned>(std::time(nullptr)));
  n.order.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; i++) n.order[static_cast<size_t>(i)] = i;
  if (count < 2) return;
  const long range = 4L * (count - 1);
  for (int i = 0; i < count; i++) {
    int j = static_cast<int>((random() % range) / 4);
    if (j >= i) j++;
    std::swap(n.order[static_cast<size_t>(i)], n.order[static_cast<size_t>(j)]);
  }
}

char* next_name(player& p) {
  // Names played before come again after "b", in their order.
  if (char* again = history_next(p.names)) return again;
  char* name = playlist_next(source_of(p, next_raw_name));
  return name ? history_played(p.names, name) : nullptr;
}

// A deque: adding or dropping at its ends moves no other name, so that the
// name that plays stays where it is.
char* history_played(name_list& n, const char* name) {
  if (n.played.size() >= HISTORY_MAX) {
    n.played.pop_front();
    if (n.wanted > 0) n.wanted--;
  }
  n.played.emplace_back(name ? name : "");
  n.current = n.played.size() - 1;
  return n.played.back().data();
}

char* history_next(name_list& n) {
  if (n.wanted >= 0 && static_cast<std::size_t>(n.wanted) < n.played.size()) {
    n.current = static_cast<std::size_t>(n.wanted);
    n.wanted = -1;
    return n.played[n.current].data();
  }
  n.wanted = -1;
  if (n.current + 1 < n.played.size()) return n.played[++n.current].data();
  return nullptr;
}

void history_back(name_list& n, bool restart) {
  if (n.played.empty()) return;
  n.wanted = static_cast<long>(restart || n.current == 0 ? n.current : n.current - 1);
}
