// The play-list record: where the names come from, and the names played.
#include "names.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "commands.h"
#include "http.h"
#include "input.h"
#include "messages.h"
#include "player.h"
#include "remote.h"
#include "sorvan/decoder.h"
#include "stream.h"

namespace {

constexpr std::size_t HISTORY_MAX = 1000;

// The list's next step (ahead: read ahead, opening nothing but regular
// files). At its end a loop starts the next pass (may_wrap), unless the pass
// gave nothing to play: then every pass would fail the same way.
playlist_step step_of(player& p, playlist_entry* entry, bool ahead, bool may_wrap) {
  name_list& n = p.names;
  if (n.ahead) {
    const playlist_step s = n.ahead->first;
    *entry = std::move(n.ahead->second);
    n.ahead.reset();
    return s;
  }
  for (;;) {
    playlist_step s = playlist_step::end;
    if (!n.replaying) {
      s = ahead ? playlist_peek(n.run, entry) : playlist_next(n.run, entry);
      if (s == playlist_step::play && p.set.loops != 1) n.pass.push_back(*entry);
    } else if (n.replay_next < n.pass.size() && !intflag) {
      *entry = n.pass[n.replay_next++];
      s = playlist_step::play;
    }
    if (s != playlist_step::end) {
      n.pass_steps++;
      return s;
    }
    if (!may_wrap || p.set.loops == 1 || n.passes_left == 0 || intflag) return s;
    if (p.run.empty_in_row >= n.pass_steps) {
      if (n.pass_steps > 0) message("Loop stopped: no name of the list gave a frame to play.\n");
      return s;
    }
    if (n.passes_left > 0) n.passes_left--;
    n.replaying = true;
    n.replay_next = 0;
    n.pass_steps = 0;
    if (p.set.shuffle == 1) std::shuffle(n.pass.begin(), n.pass.end(), n.run.random);
  }
}

// The album of a regular file's tags, read by a decoder of its own; "" for
// what cannot be looked at without taking from what it plays (standard
// input, URLs, pipes).
std::string album_of(const std::string& name) {
  struct stat st {};
  if (name.find("://") != std::string::npos || stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  int error = 0;
  sorvan_decoder* d = sorvan_open_file(name.c_str(), nullptr, &error);
  if (!d) return "";
  const sorvan_tags* t = sorvan_tags_of(d);
  std::string album = t && t->album ? t->album : "";
  sorvan_decoder_free(d);
  return album;
}

// The name that plays after the current one, without taking it: one played
// before (after "back"), else the list's next within this pass.
std::string next_name_ahead(player& p) {
  name_list& n = p.names;
  if (n.wanted >= 0 && static_cast<std::size_t>(n.wanted) < n.played.size()) return n.played[n.wanted];
  if (n.current + 1 < n.played.size()) return n.played[n.current + 1];
  if (p.set.remote) return "";
  if (!n.ahead) {
    playlist_entry e;
    const playlist_step s = step_of(p, &e, true, false);
    if (s == playlist_step::end) return "";
    n.ahead.emplace(s, std::move(e));
  }
  return n.ahead->first == playlist_step::play ? n.ahead->second.name : "";
}

}  // namespace

void names_start(player& p, int argc, char* argv[], int first) {
  playlist_settings names;
  names.has_list = p.set.has_list;
  names.list = p.set.list;
  names.names.assign(argv + first, argv + argc);
  names.order = p.set.remote ? 0 : p.set.shuffle;
  names.quiet = p.set.quiet;
  playlist_start(p.names.run, p.http, std::move(names));
  p.names.passes_left = p.set.loops < 0 ? -1 : p.set.loops - 1;
}

size_t shuffled_count(const name_list& n) { return playlist_collected(n.run); }

char* next_name(player& p) {
  name_list& n = p.names;
  // A name a front end asked for plays first; after a stop nothing more of
  // the list.
  if (const char* asked = front_ends_next_name(p, false)) return history_played(n, asked);
  if (front_ends_stopped(p)) return nullptr;
  // Names played before come again after "b", in their order.
  if (char* again = history_next(n)) return again;
  // A front-end's names are played as they come.
  if (p.set.remote) {
    char* name = handle_remote(p);
    return name ? history_played(n, name) : nullptr;
  }
  // At the end of a pass the names front ends appended come before the
  // next pass.
  for (bool wrap = false;;) {
    playlist_entry entry;
    switch (step_of(p, &entry, false, wrap)) {
      case playlist_step::play:
        if (!entry.title.empty() && !p.set.quiet) message("Title: %s\n", printable_name(terminal_text(entry.title)).c_str());
        return history_played(n, entry.name.c_str());
      case playlist_step::failed:
        // A name that could not be opened counts as a stream that failed.
        if (!stream_done(p, true, false)) return nullptr;
        continue;
      case playlist_step::end: {
        // Then the names front ends appended.
        if (const char* appended = front_ends_next_name(p, true)) return history_played(n, appended);
        if (wrap || p.set.loops == 1) return nullptr;
        wrap = true;
        continue;
      }
    }
  }
}

bool album_nearby(player& p, const std::string& album) {
  const bool before = !album.empty() && album == p.names.last_album;
  p.names.last_album = album;
  return before || (!album.empty() && album_of(next_name_ahead(p)) == album);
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
