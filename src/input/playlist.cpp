// Play-lists: the -@ list read one line at a time, the names of a run in
// their order, shuffled or at random, and M3U and PLS lists expanded into
// their entries.
#include "playlist.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "http.h"
#include "messages.h"
#include "input.h"

namespace {

// Lists inside lists are followed this deep (a list on the command line is
// depth 0).
constexpr size_t max_depth = 4;
// The first bytes decide whether a name is a list at all.
constexpr size_t sniff_size = 64;

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool ends_with(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

bool has_bom(const std::string& text) { return text.compare(0, 3, "\xef\xbb\xbf") == 0; }

std::string shown_list(const std::string& location) {
  return location.empty() ? std::string("standard input") : printable_name(location);
}

// The title of an #EXTINF:seconds,title line (the seconds may carry
// attributes; the title follows the first comma).
std::string extinf_title(const std::string& line) {
  const size_t comma = line.find(',');
  return comma == std::string::npos ? "" : trimmed(line.substr(comma + 1));
}

// The next entry of an M3U text from *pos on; false at its end.
bool next_m3u_entry(const std::string& text, size_t* pos, playlist_entry* entry) {
  std::string title;
  while (*pos < text.size()) {
    size_t end = text.find('\n', *pos);
    if (end == std::string::npos) end = text.size();
    std::string line = trimmed(text.substr(*pos, end - *pos));
    *pos = end + 1;
    if (line.empty()) continue;
    if (line[0] == '#') {
      if (starts_with_nocase(line, "#EXTINF:")) title = extinf_title(line);
      continue;
    }
    entry->name = std::move(line);
    entry->title = std::move(title);
    return true;
  }
  return false;
}

std::vector<playlist_entry> parse_pls(const std::string& text) {
  std::map<long, playlist_entry> numbered;  // FileN and TitleN by N
  for (size_t pos = has_bom(text) ? 3 : 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = trimmed(text.substr(pos, end - pos));
    pos = end + 1;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = lower(trimmed(line.substr(0, eq)));
    const bool file = key.compare(0, 4, "file") == 0;
    const bool is_title = key.compare(0, 5, "title") == 0;
    if (!file && !is_title) continue;
    const std::string digits = key.substr(file ? 4 : 5);
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
      continue;
    playlist_entry& e = numbered[std::strtol(digits.c_str(), nullptr, 10)];
    (file ? e.name : e.title) = trimmed(line.substr(eq + 1));
  }
  std::vector<playlist_entry> entries;
  for (auto& [number, e] : numbered)
    if (!e.name.empty()) entries.push_back(std::move(e));
  return entries;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a file:// URI (empty host or "localhost"), percent-decoded;
// false for another host or an encoded zero byte.
bool file_uri_path(const std::string& uri, std::string* path) {
  std::string rest = uri.substr(7);
  if (starts_with_nocase(rest, "localhost/")) rest.erase(0, 9);
  if (rest.empty() || rest[0] != '/') return false;
  path->clear();
  for (size_t i = 0; i < rest.size(); i++) {
    const int high = rest[i] == '%' && i + 2 < rest.size() ? hex_digit(rest[i + 1]) : -1;
    const int low = high >= 0 ? hex_digit(rest[i + 2]) : -1;
    if (low < 0) {
      *path += rest[i];
      continue;
    }
    const char c = static_cast<char>(high * 16 + low);
    if (c == '\0') return false;
    *path += c;
    i += 2;
  }
  return true;
}

bool resolve_remote(const std::string& list, const std::string& entry, std::string* name) {
  // A remote list is the server's word: it may name streams of the web,
  // never this machine's files or standard input.
  // A space or control byte would write lines of its own into a request.
  const bool safe = std::none_of(entry.begin(), entry.end(),
                                 [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
  if (safe && entry != "-" && http_resolve(list, entry, name)) {
    // Bytes outside ASCII go percent-encoded, as in a URL they must: raw,
    // they could reach a terminal as control sequences.
    std::string encoded;
    for (unsigned char c : *name) {
      if (c < 0x80) {
        encoded += static_cast<char>(c);
      } else {
        char code[4];
        std::snprintf(code, sizeof code, "%%%02X", c);
        encoded += code;
      }
    }
    *name = encoded;
    return true;
  }
  message("Refused the entry \"%s\" of the remote play-list %s: only http and https URLs may come from there.\n",
          printable_name(terminal_text(entry)).c_str(), printable_name(list).c_str());
  return false;
}

// ---------------------------------------------------------------------------
// Reading lists

// Reads the rest of a descriptor after the text already there, up to
// budget bytes in all. A list cut at the bound loses its cut last line, and
// a message says so. A signal (the buffer process ending) is no end of the
// list; the stop flag is.
void read_rest(http_session& http, int fd, std::string* text, size_t budget, const std::string& location) {
  char buf[65536];
  while (text->size() <= budget) {
    const ssize_t n = http_read(http, fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR && !intflag) continue;
    if (n <= 0) return;
    text->append(buf, static_cast<size_t>(n));
  }
  text->resize(budget);
  const size_t last_line_end = text->rfind('\n');
  text->resize(last_line_end == std::string::npos ? 0 : last_line_end + 1);
  message("The play-list %s is cut at %zu MiB, the bound of the play-lists read at once; its entries after that are "
          "not played.\n",
          shown_list(location).c_str(), playlist_text_bound >> 20);
}

enum class opened { stream, list, failed };

// Looks at a name: a list (its text, up to budget bytes, and kind), a
// stream, or a stream that failed to open (the message is out).
opened look_at(http_session& http, const std::string& name, size_t budget, std::string* text, playlist_kind* kind) {
  if (http_is_url(name.c_str())) {
    const int fd = http_open(http, name.c_str());
    if (fd < 0) return opened::failed;
    *text = http_peek(http, fd, sniff_size);
    *kind = playlist_detect(*text, http_content_type(http, fd), name);
    if (*kind == playlist_kind::none) {
      http_keep_for_next_open(http, name.c_str(), fd);
      return opened::stream;
    }
    text->clear();
    http_disable_reconnect(http, fd);
    read_rest(http, fd, text, budget, name);
    http_close(http, fd);
    return opened::list;
  }
  // Only regular files are looked into: a pipe's bytes would be gone, and
  // the open of a named pipe waits for a writer (the stream's open waits,
  // once, and is the one a Ctrl-C ends).
  struct stat st{};
  if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return opened::stream;
  const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return opened::stream;  // the stream's open reports it
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular) {
    char buf[sniff_size];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) text->assign(buf, static_cast<size_t>(n));
  }
  *kind = playlist_detect(regular ? *text : "", "", regular ? name : "");
  if (*kind != playlist_kind::none) read_rest(http, fd, text, budget, name);
  close(fd);
  return *kind == playlist_kind::none ? opened::stream : opened::list;
}

// ---------------------------------------------------------------------------
// The -@ list

enum class line_read { line, too_long, end };

line_read read_list_line(http_session& http, playlist_reader& r, std::string* line) {
  line->clear();
  bool got = false, too_long = false;
  for (;;) {
    const size_t lf = r.pending.find('\n');
    const size_t take = lf == std::string::npos ? r.pending.size() : lf;
    if (line->size() + take > playlist_line_bound) too_long = true;
    if (!too_long) line->append(r.pending, 0, take);
    got = got || !r.pending.empty();
    r.pending.erase(0, lf == std::string::npos ? take : take + 1);
    if (lf != std::string::npos || (r.eof && got)) {
      if (!too_long) return line_read::line;
      line->clear();
      return line_read::too_long;
    }
    if (r.eof) return line_read::end;
    char buf[4096];
    const ssize_t n = http_read(http, r.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR && !intflag) continue;
    if (n <= 0) {
      r.eof = true;
      continue;
    }
    r.pending.append(buf, static_cast<size_t>(n));
  }
}

void close_reader(http_session& http, playlist_reader& r) {
  if (r.fd > STDIN_FILENO) http_close(http, r.fd);
  r.fd = -1;
  r.done = true;
  r.pending.clear();
  r.queued.clear();
}

// Opens the -@ list; false when there is nothing to read (an HTTP failure
// that ends only this list, its message out).
bool open_reader(http_session& http, playlist_reader& r, const std::string& name, bool quiet) {
  r.opened = true;
  r.eof = false;
  r.remote = false;
  r.location = name == "-" ? "" : name;
  // An M3U or PLS list by its name; the first line may still say so.
  r.base = playlist_detect("", "", r.location) == playlist_kind::none ? entry_base::list_or_cwd : entry_base::list;
  if (r.location.empty()) {
    r.fd = STDIN_FILENO;
  } else if (http_is_url(name.c_str())) {
    r.fd = http_open(http, name.c_str());
    if (r.fd < 0) return false;
    http_disable_reconnect(http, r.fd);
    r.remote = true;
  } else {
    // A named pipe waits here for its writer, until a stop.
    do {
      r.fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    } while (r.fd < 0 && errno == EINTR && !intflag);
    if (r.fd < 0 && errno == EINTR) return false;
    if (r.fd < 0) {
      system_message(name.c_str());
      std::exit(1);
    }
  }
  struct stat st{};
  r.regular = !r.remote && fstat(r.fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!quiet) message("Using playlist from %s ...\n", shown_list(r.location).c_str());
  return true;
}

bool resolve_in(const playlist_reader& r, const std::string& entry, entry_base base, std::string* name) {
  return playlist_resolve(r.location, entry, r.remote ? entry_base::list : base, name);
}

// Cuts a -@ line at its first tab or line end. Returns whether the rest
// names a stream (not empty, not a comment).
bool list_name(std::string* text) {
  text->resize(std::min(text->size(), text->find_first_of("\t\r\n")));
  return !text->empty() && (*text)[0] != '#';
}

playlist_step reader_next(playlist_state& p, playlist_entry* entry) {
  playlist_reader& r = p.at;
  if (!r.opened && !open_reader(*p.http, r, p.settings.list, p.settings.quiet)) {
    close_reader(*p.http, r);
    return playlist_step::failed;
  }
  std::string line;
  for (;;) {
    if (!r.queued.empty()) {
      *entry = std::move(r.queued.front());
      r.queued.pop_front();
      r.yielded++;
      return playlist_step::play;
    }
    const line_read got = read_list_line(*p.http, r, &line);
    if (got == line_read::end) break;
    if (got == line_read::too_long) {
      message("A line of the play-list %s is longer than %zu KiB; it is skipped.\n", shown_list(r.location).c_str(),
              playlist_line_bound >> 10);
      continue;
    }
    if (r.first_line) {
      r.first_line = false;
      if (has_bom(line)) line.erase(0, 3);
      if (starts_with_nocase(line, "#EXTM3U")) r.base = entry_base::list;
    }
    if (starts_with_nocase(trimmed(line), "[playlist]")) {
      // A list in PLS form: its entries come from the whole of it.
      std::string text = "[playlist]\n" + r.pending;
      r.pending.clear();
      if (!r.eof) read_rest(*p.http, r.fd, &text, playlist_text_bound, r.location);
      r.eof = true;
      for (auto& e : parse_pls(text)) {
        playlist_entry resolved{"", std::move(e.title)};
        if (resolve_in(r, e.name, entry_base::list, &resolved.name)) r.queued.push_back(std::move(resolved));
      }
      continue;
    }
    if (starts_with_nocase(line, "#EXTINF:")) {
      r.title = extinf_title(line);
      continue;
    }
    if (!list_name(&line)) continue;
    playlist_entry e;
    if (!resolve_in(r, line, r.base, &e.name)) continue;
    e.title = std::move(r.title);
    r.title.clear();
    r.yielded++;
    *entry = std::move(e);
    return playlist_step::play;
  }
  close_reader(*p.http, r);
  if (r.yielded == 0 && !intflag) {
    message("The play-list %s holds no name to play.\n", shown_list(r.location).c_str());
    return playlist_step::failed;
  }
  return playlist_step::end;
}

// The names of the -@ list, then those of the command line.
playlist_step source_next(playlist_state& p, playlist_entry* entry) {
  if (p.settings.has_list && !p.at.done) {
    const playlist_step s = reader_next(p, entry);
    if (s != playlist_step::end) return s;
  }
  if (p.next_name < p.settings.names.size()) {
    *entry = {p.settings.names[p.next_name++], ""};
    return playlist_step::play;
  }
  return playlist_step::end;
}

// The names before lists among them are expanded, in the run's order.
playlist_step ordered_next(playlist_state& p, playlist_entry* entry) {
  if (p.settings.order == 0) return source_next(p, entry);
  if (p.failed_while_collecting > 0) {
    p.failed_while_collecting--;
    return playlist_step::failed;
  }
  if (p.collected.empty()) return playlist_step::end;
  if (p.settings.order == 1) {
    if (p.next_in_order >= p.order.size()) return playlist_step::end;
    *entry = p.collected[p.order[p.next_in_order++]];
    return playlist_step::play;
  }
  *entry = p.collected[std::uniform_int_distribution<size_t>(0, p.collected.size() - 1)(p.random)];
  return playlist_step::play;
}

// The next entry of a list given as a name; false at its end.
bool next_of(playlist_open_list& l, playlist_entry* entry) {
  if (l.kind == playlist_kind::m3u) return next_m3u_entry(l.text, &l.pos, entry);
  if (l.next_item >= l.items.size()) return false;
  *entry = std::move(l.items[l.next_item++]);
  return true;
}

bool is_open(const playlist_state& p, const std::string& name) {
  return std::any_of(p.lists.begin(), p.lists.end(), [&](const playlist_open_list& l) { return l.name == name; });
}

size_t text_held(const playlist_state& p) {
  size_t held = 0;
  for (const auto& l : p.lists) held += l.text.size();
  return held;
}

}  // namespace

playlist_kind playlist_detect(const std::string& start, const std::string& content_type,
                              const std::string& name) {
  std::string text = start;
  if (has_bom(text)) text.erase(0, 3);
  text.erase(0, std::min(text.size(), text.find_first_not_of(" \t\r\n")));
  if (starts_with_nocase(text, "#EXTM3U")) return playlist_kind::m3u;
  if (starts_with_nocase(text, "[playlist]")) return playlist_kind::pls;
  // An ID3 tag or a frame sync: a stream, whatever it is called.
  if (start.compare(0, 3, "ID3") == 0 ||
      (start.size() >= 2 && static_cast<unsigned char>(start[0]) == 0xff &&
       (static_cast<unsigned char>(start[1]) & 0xe0) == 0xe0))
    return playlist_kind::none;
  const std::string type = lower(trimmed(content_type.substr(0, content_type.find(';'))));
  if (type == "audio/x-mpegurl" || type == "audio/mpegurl" || type == "application/x-mpegurl" ||
      type == "application/vnd.apple.mpegurl")
    return playlist_kind::m3u;
  if (type == "audio/x-scpls" || type == "application/pls+xml") return playlist_kind::pls;
  // A server that names the type decides by it; otherwise the name does.
  if (!type.empty() && type != "text/plain" && type != "application/octet-stream")
    return playlist_kind::none;
  const std::string path = lower(name.substr(0, name.find_first_of(http_is_url(name.c_str()) ? "?#" : "")));
  if (ends_with(path, ".m3u") || ends_with(path, ".m3u8")) return playlist_kind::m3u;
  if (ends_with(path, ".pls")) return playlist_kind::pls;
  return playlist_kind::none;
}

std::vector<playlist_entry> playlist_parse(const std::string& text, playlist_kind kind) {
  if (kind == playlist_kind::pls) return parse_pls(text);
  std::vector<playlist_entry> entries;
  playlist_entry e;
  for (size_t pos = has_bom(text) ? 3 : 0; next_m3u_entry(text, &pos, &e);) entries.push_back(std::move(e));
  return entries;
}

bool playlist_resolve(const std::string& list, const std::string& entry, entry_base base, std::string* name) {
  if (http_is_url(list.c_str())) return resolve_remote(list, entry, name);
  if (entry.empty()) return false;
  if (http_is_url(entry.c_str()) || entry == "-") {
    *name = entry;
    return true;
  }
  std::vector<std::string> tries;
  if (starts_with_nocase(entry, "file://")) {
    std::string path;
    if (!file_uri_path(entry, &path)) {
      message("Refused the entry \"%s\" of the play-list %s: only file URIs of this machine can be opened.\n",
              printable_name(terminal_text(entry)).c_str(), shown_list(list).c_str());
      return false;
    }
    tries.push_back(path);
  } else if (entry[0] == '/') {
    tries.push_back(entry);
  } else {
    const size_t slash = list.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : list.substr(0, slash + 1);
    tries.push_back(dir + entry);
    if (base == entry_base::list_or_cwd && !dir.empty()) tries.push_back(entry);
  }
  for (const auto& t : tries) {
    if (exists(t)) {
      *name = t;
      return true;
    }
  }
  if (entry.find('\\') != std::string::npos) {
    for (std::string t : tries) {
      std::replace(t.begin(), t.end(), '\\', '/');
      if (exists(t)) {
        *name = t;
        return true;
      }
    }
  }
  // Nothing there: the stream's open reports the name as the list meant it.
  *name = tries.back();
  return true;
}

uint64_t playlist_seed() {
  uint64_t seed = 0;
  for (int attempt = 0; attempt < 3; attempt++) {
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed)) return seed;
    if (errno != EINTR) break;
  }
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return (static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec)) ^
         (static_cast<uint64_t>(getpid()) << 32);
}

void playlist_start(playlist_state& p, http_session& http, playlist_settings settings) {
  p = playlist_state{};
  p.http = &http;
  p.settings = std::move(settings);
  p.random.seed(playlist_seed());
  if (p.settings.order == 0) return;
  playlist_entry e;
  for (playlist_step s; (s = source_next(p, &e)) != playlist_step::end;) {
    if (s == playlist_step::failed)
      p.failed_while_collecting++;
    else
      p.collected.push_back(std::move(e));
  }
  const size_t count = p.collected.size();
  p.order.resize(count);
  for (size_t i = 0; i < count; i++) p.order[i] = i;
  if (count < 2) return;
  // Each position is exchanged with one of the other count - 1 positions,
  // never with itself.
  std::uniform_int_distribution<size_t> other(0, count - 2);
  for (size_t i = 0; i < count; i++) {
    size_t j = other(p.random);
    if (j >= i) j++;
    std::swap(p.order[i], p.order[j]);
  }
}

size_t playlist_collected(const playlist_state& p) { return p.collected.size(); }

namespace {

// Whether the next name would come from a -@ list that has to be read from
// a pipe, a terminal or a server.
bool waits_for_list(const playlist_state& p) {
  const playlist_reader& r = p.at;
  return p.settings.order == 0 && p.lists.empty() && p.settings.has_list && !r.done && r.queued.empty() &&
         (!r.opened || !r.regular);
}

playlist_step next_step(playlist_state& p, playlist_entry* entry, bool ahead) {
  for (;;) {
    if (intflag) return playlist_step::end;
    if (ahead && !p.unlooked && waits_for_list(p)) return playlist_step::end;
    playlist_entry e;
    if (p.unlooked) {
      e = std::move(*p.unlooked);
      p.unlooked.reset();
    } else if (!p.lists.empty()) {
      playlist_open_list& top = p.lists.back();
      playlist_entry raw;
      if (!next_of(top, &raw)) {
        const bool none = top.yielded == 0;
        const std::string name = top.name;
        p.lists.pop_back();
        if (!none) continue;
        message("The play-list %s holds no name to play.\n", shown_list(name).c_str());
        return playlist_step::failed;
      }
      if (!playlist_resolve(top.name, raw.name, entry_base::list, &e.name)) continue;
      e.title = std::move(raw.title);
      top.yielded++;
    } else {
      const playlist_step s = ordered_next(p, &e);
      if (s != playlist_step::play) return s;
    }
    if (intflag) return playlist_step::end;
    if (ahead && http_is_url(e.name.c_str())) {
      p.unlooked = std::move(e);
      return playlist_step::end;
    }
    playlist_open_list list;
    const size_t held = text_held(p);
    const size_t budget = held < playlist_text_bound ? playlist_text_bound - held : 0;
    const opened what =
        e.name.empty() || e.name == "-" ? opened::stream : look_at(*p.http, e.name, budget, &list.text, &list.kind);
    if (what == opened::failed) return playlist_step::failed;
    if (what == opened::stream) {
      *entry = std::move(e);
      return playlist_step::play;
    }
    if (is_open(p, e.name)) {
      message("The play-list %s names itself; not followed again.\n", printable_name(terminal_text(e.name)).c_str());
      continue;
    }
    if (p.lists.size() >= max_depth) {
      message("The play-list %s is nested too deep; not followed.\n", printable_name(terminal_text(e.name)).c_str());
      continue;
    }
    list.name = std::move(e.name);
    if (list.kind == playlist_kind::pls) {
      list.items = parse_pls(list.text);
      // The entries are kept; the text counts against the bound no more.
      list.text.clear();
    } else if (has_bom(list.text)) {
      list.pos = 3;
    }
    p.lists.push_back(std::move(list));
  }
}

}  // namespace

playlist_step playlist_next(playlist_state& p, playlist_entry* entry) { return next_step(p, entry, false); }

playlist_step playlist_peek(playlist_state& p, playlist_entry* entry) { return next_step(p, entry, true); }
