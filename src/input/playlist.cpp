// Play-lists: reading the -@ list one name at a time, and expanding M3U and
// PLS lists into their entries.
#include "playlist.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

#include "http.h"
#include "input.h"
#include "messages.h"

namespace {

// Lists inside lists are followed this deep (a list on the command line is
// depth 0).
constexpr int max_depth = 4;
// A list's whole text is read up to this size; the first bytes decide
// whether a name is a list at all.
constexpr size_t max_list_size = 1 << 20;
constexpr size_t sniff_size = 64;
// A -@ line is one name however long it is; past this its bytes are read
// and dropped, so that one line cannot take all memory.
constexpr size_t max_line_kept = 1 << 16;

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool ends_with(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// ---------------------------------------------------------------------------
// The -@ list

char* listname = nullptr;  // -@, until the list is opened
int list_fd = -1;
bool list_open = false;
bool list_remote = false;
std::string list_url;
std::string list_pending;  // bytes read past the last line
bool list_eof = false;
std::string list_line;
std::string list_title;  // of the name in list_line, from an #EXTINF line before it
// Entries of a -@ list that turned out to be in PLS form.
std::deque<std::string> list_queue;

// One line of the -@ list without its line end; false at the end of the list.
bool read_list_line(std::string* line) {
  line->clear();
  bool got = false;
  for (;;) {
    const size_t lf = list_pending.find('\n');
    const size_t take = lf == std::string::npos ? list_pending.size() : lf;
    if (line->size() < max_line_kept) line->append(list_pending, 0, std::min(take, max_line_kept - line->size()));
    got = got || !list_pending.empty();
    list_pending.erase(0, lf == std::string::npos ? take : take + 1);
    if (lf != std::string::npos) return true;
    if (list_eof) return got;
    char buf[4096];
    const ssize_t n = http_read(list_fd, buf, sizeof buf);
    // A signal (the buffer process ending) is no end of the list.
    if (n < 0 && errno == EINTR && !intflag) continue;
    if (n <= 0) {
      list_eof = true;
      continue;
    }
    list_pending.append(buf, static_cast<size_t>(n));
  }
}

void close_list() {
  if (list_fd > 0) http_close(list_fd);
  list_fd = -1;
  list_open = false;
  list_pending.clear();
  list_queue.clear();
  std::free(listname);
  listname = nullptr;
}

// Opens listname; false when there is nothing to read (an HTTP failure that
// ends only this list).
bool open_list() {
  list_eof = false;
  list_remote = false;
  if (!*listname || !std::strcmp(listname, "-")) {
    list_fd = STDIN_FILENO;
    // The option's copy of the name; nothing else refers to it.
    std::free(listname);
    listname = nullptr;
  } else if (http_is_url(listname)) {
    list_fd = http_open(listname);
    if (list_fd < 0) return false;
    http_disable_reconnect(list_fd);
    list_remote = true;
    list_url = listname;
  } else {
    list_fd = open(listname, O_RDONLY | O_CLOEXEC);
    if (list_fd < 0) {
      system_message(listname);
      std::exit(1);
    }
  }
  list_open = true;
  if (!input_opts.quiet)
    message("Using playlist from %s ...\n", listname ? printable_name(listname).c_str() : "standard input");
  return true;
}

// Cuts a -@ line at its first tab or line end. Returns whether the rest
// names a stream (not empty, not a comment).
bool list_name(std::string* text) {
  text->resize(std::min(text->size(), text->find_first_of("\t\r\n")));
  return !text->empty() && (*text)[0] != '#';
}

// ---------------------------------------------------------------------------
// Expansion of play-lists given as names

struct pending_entry {
  std::string name;
  std::string title;
  int depth = 0;
  std::vector<std::string> lists;  // the lists it came from, outermost first
};

std::deque<pending_entry> queue;
std::string current;

// Reads the rest of a descriptor (up to max_list_size) after the text already there.
void read_rest(int fd, std::string* text) {
  char buf[8192];
  while (text->size() < max_list_size) {
    const ssize_t n = http_read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR && !intflag) continue;
    if (n <= 0) break;
    text->append(buf, static_cast<size_t>(n));
  }
  if (text->size() > max_list_size) text->resize(max_list_size);
}

enum class opened { stream, list, failed };

// Looks at a name: a list (its text and kind), a stream, or a stream that
// failed to open (the message is out).
opened look_at(const std::string& name, std::string* text, playlist_kind* kind) {
  if (http_is_url(name.c_str())) {
    const int fd = http_open(name.c_str());
    if (fd < 0) return opened::failed;
    *text = http_peek(fd, sniff_size);
    *kind = playlist_detect(*text, http_content_type(fd), name);
    if (*kind == playlist_kind::none) {
      http_keep_for_next_open(name.c_str(), fd);
      return opened::stream;
    }
    text->clear();
    http_disable_reconnect(fd);
    read_rest(fd, text);
    http_close(fd);
    return opened::list;
  }
  // Only regular files are looked into: a pipe's bytes would be gone.
  const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return opened::stream;  // the stream's open reports it
  struct stat st{};
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular) {
    char buf[sniff_size];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) text->assign(buf, static_cast<size_t>(n));
  }
  *kind = playlist_detect(regular ? *text : "", "", regular ? name : "");
  if (*kind != playlist_kind::none) read_rest(fd, text);
  close(fd);
  return *kind == playlist_kind::none ? opened::stream : opened::list;
}

}  // namespace

playlist_kind playlist_detect(const std::string& start, const std::string& content_type,
                              const std::string& name) {
  std::string text = start;
  if (text.compare(0, 3, "\xef\xbb\xbf") == 0) text.erase(0, 3);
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
  std::vector<playlist_entry> entries;
  std::map<long, playlist_entry> numbered;  // PLS: FileN and TitleN by N
  std::string title;
  size_t pos = text.compare(0, 3, "\xef\xbb\xbf") == 0 ? 3 : 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = trimmed(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;
    if (kind == playlist_kind::pls) {
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = lower(trimmed(line.substr(0, eq)));
      const std::string value = trimmed(line.substr(eq + 1));
      const bool file = key.compare(0, 4, "file") == 0;
      const bool is_title = key.compare(0, 5, "title") == 0;
      if (!file && !is_title) continue;
      const std::string digits = key.substr(file ? 4 : 5);
      if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
        continue;
      playlist_entry& e = numbered[std::strtol(digits.c_str(), nullptr, 10)];
      (file ? e.name : e.title) = value;
      continue;
    }
    if (line[0] == '#') {
      // #EXTINF:seconds,title (the seconds may carry attributes; the title
      // follows the first comma).
      if (starts_with_nocase(line, "#EXTINF:")) {
        const size_t comma = line.find(',');
        title = comma == std::string::npos ? "" : trimmed(line.substr(comma + 1));
      }
      continue;
    }
    entries.push_back({line, title});
    title.clear();
  }
  for (auto& [number, e] : numbered)
    if (!e.name.empty()) entries.push_back(std::move(e));
  return entries;
}

bool playlist_resolve(const std::string& list, const std::string& entry, std::string* name) {
  if (http_is_url(list.c_str())) {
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
    message("Refused the entry \"%s\" of a remote play-list: only http and https URLs may come from there.\n",
            terminal_text(entry).c_str());
    return false;
  }
  if (http_is_url(entry.c_str()) || entry == "-" || entry[0] == '/') {
    *name = entry;
    return true;
  }
  if (starts_with_nocase(entry, "file://")) {
    *name = entry.substr(7);
    return true;
  }
  const size_t slash = list.rfind('/');
  *name = slash == std::string::npos ? entry : list.substr(0, slash + 1) + entry;
  return true;
}

void playlist_set_list(const char* name) {
  std::free(listname);
  listname = name ? strdup(name) : nullptr;
}

char* playlist_list_name(const name_source& src) {
  if (!listname && !list_open) return nullptr;
  if (!list_open && !open_list()) {
    // A list that cannot be fetched is a name that failed.
    src.failed(src.user);
    close_list();
    return nullptr;
  }
  list_title.clear();
  for (;;) {
    if (!list_queue.empty()) {
      list_line = list_queue.front();
      list_queue.pop_front();
      return list_line.data();
    }
    if (!read_list_line(&list_line)) break;
    if (starts_with_nocase(trimmed(list_line), "[playlist]")) {
      // A list in PLS form: its entries come from the whole of it.
      std::string text = "[playlist]\n" + list_pending;
      list_pending.clear();
      if (!list_eof) read_rest(list_fd, &text);
      list_eof = true;
      for (auto& e : playlist_parse(text, playlist_kind::pls)) list_queue.push_back(e.name);
      continue;
    }
    if (starts_with_nocase(list_line, "#EXTINF:")) {
      const size_t comma = list_line.find(',');
      list_title = comma == std::string::npos ? "" : trimmed(list_line.substr(comma + 1));
      continue;
    }
    if (!list_name(&list_line)) continue;
    if (!list_remote) return list_line.data();
    std::string resolved;
    if (!playlist_resolve(list_url, list_line, &resolved)) continue;
    list_line = resolved;
    return list_line.data();
  }
  close_list();
  return nullptr;
}

char* playlist_next(const name_source& src) {
  for (;;) {
    pending_entry e;
    if (!queue.empty()) {
      e = std::move(queue.front());
      queue.pop_front();
    } else {
      char* name = src.next(src.user);
      if (!name || input_opts.remote) return name;
      e.name = name;
      if (name == list_line.data()) e.title = list_title;
    }
    if (intflag) return nullptr;
    std::string text;
    playlist_kind kind = playlist_kind::none;
    const opened what = e.name.empty() || e.name == "-" ? opened::stream : look_at(e.name, &text, &kind);
    if (what == opened::failed) {
      if (!src.failed(src.user)) return nullptr;
      continue;
    }
    if (what == opened::stream) {
      if (!e.title.empty() && !input_opts.quiet)
        message("Title: %s\n", terminal_text(e.title).c_str());
      current = e.name;
      return current.data();
    }
    if (std::find(e.lists.begin(), e.lists.end(), e.name) != e.lists.end()) {
      message("The play-list %s names itself; not followed again.\n", terminal_text(e.name).c_str());
      continue;
    }
    if (e.depth >= max_depth) {
      message("The play-list %s is nested too deep; not followed.\n", terminal_text(e.name).c_str());
      continue;
    }
    std::vector<std::string> lists = e.lists;
    lists.push_back(e.name);
    std::vector<pending_entry> expanded;
    for (auto& entry : playlist_parse(text, kind)) {
      pending_entry p;
      if (!playlist_resolve(e.name, entry.name, &p.name)) continue;
      p.title = entry.title;
      p.depth = e.depth + 1;
      p.lists = lists;
      expanded.push_back(std::move(p));
    }
    queue.insert(queue.begin(), std::make_move_iterator(expanded.begin()),
                 std::make_move_iterator(expanded.end()));
  }
}
