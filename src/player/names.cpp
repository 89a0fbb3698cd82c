// The play-list record: where the names come from, and the names played.
#include "names.h"

#include "player.h"
#include "remote.h"
#include "stream.h"

namespace {

constexpr std::size_t HISTORY_MAX = 1000;

}  // namespace

void names_start(player& p, int argc, char* argv[], int first) {
  playlist_settings names;
  names.has_list = p.set.has_list;
  names.list = p.set.list;
  names.names.assign(argv + first, argv + argc);
  names.order = p.set.remote ? 0 : p.set.shuffle;
  names.quiet = p.set.quiet;
  playlist_start(p.names.run, std::move(names));
}

size_t shuffled_count(const name_list& n) { return playlist_collected(n.run); }

char* next_name(player& p) {
  name_list& n = p.names;
  // Names played before come again after "b", in their order.
  if (char* again = history_next(n)) return again;
  // A front-end's names are played as they come.
  if (p.set.remote) {
    char* name = handle_remote(p);
    return name ? history_played(n, name) : nullptr;
  }
  for (;;) {
    playlist_entry entry;
    switch (playlist_next(n.run, &entry)) {
      case playlist_step::play: return history_played(n, entry.name.c_str());
      case playlist_step::failed:
        // A name that could not be opened counts as a stream that failed.
        if (!stream_done(p, true, false)) return nullptr;
        continue;
      case playlist_step::end: return nullptr;
    }
  }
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
