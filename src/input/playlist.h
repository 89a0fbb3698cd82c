// Play-lists: the names a run plays, from the -@ list and the command line,
// in their order, shuffled (-z) or at random (-Z), with M3U/M3U8 and PLS
// lists among them (given as names, in the -@ list, or inside another list)
// replaced by their entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

struct http_session;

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

// Where the relative entries of a local list are looked for: an M3U or PLS
// list names them relative to itself; a plain list of names (-@) relative
// to its directory or, where nothing is there, to the current directory, so
// that lists written in the current directory keep working.
enum class entry_base { list, list_or_cwd };

// An entry's name as it is to be opened. Entries of a list fetched over
// HTTP(S) resolve against its URL and must be http(s) URLs or relative ones.
// Local entries: file:// URIs are percent-decoded, relative names resolve by
// base, and a name with '\' that does not exist as written is tried with '/'
// (lists written on Windows). False, after a message, for an entry that
// cannot be opened from there.
bool playlist_resolve(const std::string& list, const std::string& entry, entry_base base,
                      std::string* name);

// A play-list is read up to this size, together with the lists it lies in
// (a message says so when the bound cuts it; the line cut there is
// dropped); a line of a -@ list up to line_bound (a longer line is skipped
// with a message).
constexpr size_t playlist_text_bound = size_t{64} << 20;
constexpr size_t playlist_line_bound = size_t{64} << 10;

// What the run plays and how (from the options).
struct playlist_settings {
  bool has_list = false;  // -@ given
  std::string list;       // its name: a file, an http(s) URL, "" or "-" for standard input
  std::vector<std::string> names;  // the names of the command line
  int order = 0;                   // 0 as given, 1 shuffled once (-z), 2 at random (-Z)
  bool quiet = false;
};

// The -@ list, read one line at a time.
struct playlist_reader {
  bool opened = false, done = false;
  int fd = -1;
  bool regular = false;  // a regular file: reading ahead waits for nobody
  std::string location;  // the list's name or URL; "" for standard input
  bool remote = false;
  entry_base base = entry_base::list_or_cwd;
  std::string pending;  // bytes read past the last line
  bool eof = false;
  bool first_line = true;  // "#EXTM3U" there makes it an M3U list
  std::string title;  // from an #EXTINF line, for the next name
  std::deque<playlist_entry> queued;  // the entries of a list in PLS form
  size_t yielded = 0;  // names it gave
};

// A list given as a name whose entries are being played.
struct playlist_open_list {
  std::string name;
  std::string text;
  playlist_kind kind = playlist_kind::none;
  size_t pos = 0;                     // M3U: the next line
  std::vector<playlist_entry> items;  // PLS: the entries in number order
  size_t next_item = 0;
  size_t yielded = 0;
};

struct playlist_state {
  playlist_settings settings;
  http_session* http = nullptr;  // remote lists are read through it
  playlist_reader at;
  size_t next_name = 0;  // of settings.names
  // -z and -Z: every name collected first, then played in `order`.
  std::vector<playlist_entry> collected;
  std::vector<size_t> order;
  size_t next_in_order = 0;
  int failed_while_collecting = 0;
  std::mt19937_64 random;
  // The lists given as names being expanded, outermost first.
  std::vector<playlist_open_list> lists;
  // A URL met while looking ahead, not yet looked at.
  std::optional<playlist_entry> unlooked;
};

// Starts a run's names: with -z or -Z the -@ list is read whole here.
// Exits with a message when a local -@ list cannot be opened.
void playlist_start(playlist_state& p, http_session& http, playlist_settings settings);

enum class playlist_step {
  play,    // *entry is the next stream (its title for the caller to show)
  failed,  // a name failed (its message is out): a list that could not be
           // fetched or holds no name to play
  end,     // no more names, or the stop flag is set
};
playlist_step playlist_next(playlist_state& p, playlist_entry* entry);
// The same for a step read ahead, which opens nothing but regular files: at a
// URL, or where the -@ list would have to wait for a pipe, it gives end and
// leaves the rest to playlist_next.
playlist_step playlist_peek(playlist_state& p, playlist_entry* entry);

// The names collected for -z and -Z (0 otherwise).
size_t playlist_collected(const playlist_state& p);

// A seed from the system's random source (the clock and the process number
// where it cannot be read): runs started in the same second differ.
uint64_t playlist_seed();
