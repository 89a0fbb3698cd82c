// Play-lists: the -@ list of names, and M3U/M3U8 and PLS lists given as
// names (on the command line, in the -@ list, or inside another list),
// which are expanded into their entries.
#pragma once

#include <string>
#include <vector>

struct playlist_entry {
  std::string name;
  std::string title;  // from #EXTINF or TitleN; may be empty
};

enum class playlist_kind { none, m3u, pls };

// Which kind of list a text is: by its first bytes, else by the answer's
// Content-Type, else by the name's extension.
playlist_kind playlist_detect(const std::string& start, const std::string& content_type,
                              const std::string& name);
// The entries of a list's text, in order.
std::vector<playlist_entry> playlist_parse(const std::string& text, playlist_kind kind);
// An entry's name as it is to be opened: relative entries resolved against
// the list's URL or directory. An entry of a list fetched over HTTP(S) must
// be an http(s) URL or a relative one; false (after a message) for others.
bool playlist_resolve(const std::string& list, const std::string& entry, std::string* name);

// Where the names come from: the player's own list of them, and how it
// counts a name that cannot be opened.
struct name_source {
  char* (*next)(void* user);   // the next name, nullptr at the end
  bool (*failed)(void* user);  // counts a failed name; false when the run is to end
  void* user;
};

// The -@ list to read names from (nullptr: none); a copy is kept.
void playlist_set_list(const char* listname);
// The next name of the -@ list, opening it on the first call; nullptr once
// it has been read to its end (it is then closed).
char* playlist_list_name(const name_source& src);
// The next stream to play: names from src, play-lists among them replaced
// by their entries. nullptr at the end. The name stays valid until the next
// call.
char* playlist_next(const name_source& src);
