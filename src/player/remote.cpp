// The front-end protocol: command lines in, "@" lines out.
#include "remote.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "http.h"
#include "input.h"
#include "messages.h"
#include "output.h"
#include "player.h"
#include "status.h"
#include "stream.h"
#include "tags.h"

volatile sig_atomic_t remflag = 0;

void catch_remote(int) {
  const int saved_errno = errno;
  remflag = 1;
  intflag = 1;
  const pid_t pid = buffer_pid;
  if (pid > 0) kill(pid, SIGINT);
  errno = saved_errno;
}

namespace {

// The last command line: up to 1023 characters and the end mark. It holds
// the name a "P" command asks for until the next command.
constexpr int REMOTE_LINE_SIZE = 1024;
static_assert(terminal::PENDING_SIZE >= REMOTE_LINE_SIZE, "a whole command line can wait");

// Fields of the "@I" line, indexed by fr.lsf, fr.layer and fr.mode.
const char* const mpeg_type[2] = {"1.0", "2.0"};
const char* const layers[4] = {"Unknown", "I", "II", "III"};
const char* const modes[4] = {"Stereo", "Joint-Stereo", "Dual-Channel", "Single-Channel"};

template <std::size_t N>
const char* table_name(const char* const (&table)[N], int index) {
  return index >= 0 && static_cast<std::size_t>(index) < N ? table[index] : "Unknown";
}

// One byte of the command input, or -1 at its end. Bytes that waited since
// a stream started come first; then the descriptor is read one byte at a
// time, so that nothing after the line is taken away from a stream that
// follows on standard input.
int command_byte(terminal& t) {
  if (t.pending_pos < t.pending_len) return static_cast<unsigned char>(t.pending[t.pending_pos++]);
  for (;;) {
    unsigned char c;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) {
      // An interrupt while waiting ends the run; a remote stop has no
      // stream to stop and only wakes the read.
      if (intflag && !remflag) return -1;
      remflag = 0;
      intflag = 0;
      continue;
    }
    return -1;
  }
}

// Reads a command line into line without its line end; returns its length
// (0 also when nothing could be read).
int read_command_line(terminal& t, std::string& line) {
  line.clear();
  while (line.size() < REMOTE_LINE_SIZE - 1) {
    const int c = command_byte(t);
    if (c < 0) break;
    line += static_cast<char>(c);
    if (c == '\n') break;
  }
  // Only a line end is removed (LF, or CR LF); a last line without one is
  // kept whole.
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return static_cast<int>(line.size());
}

}  // namespace

char* handle_remote(player& p) {
  if (p.set.front_end_name) return nullptr;
  std::string& line = p.term.command_line;
  const int length = read_command_line(p.term, line);
  // A stop that came while no stream played has nothing left to stop.
  if (remflag) {
    remflag = 0;
    intflag = 0;
  }
  if (length > 0 && line[0] == 'P') {
    // The front-end plays what its user chose. Front-ends write "P name"
    // as well as "Pname"; a name that starts with a space or tab is none
    // they could send.
    char* chosen = line.data() + 1;
    while (*chosen == ' ' || *chosen == '\t') chosen++;
    http_named_by_user(p.http, chosen);
    return chosen;
  }
  // The end of the run: the last stream's audio plays out. Only Q and an
  // empty line are meant to end it; anything else is told as a mistake.
  if (length > 0 && std::strcmp(line.c_str(), "Q") != 0) remote_error("unknown command: ", line.data(), static_cast<std::size_t>(length));
  return nullptr;
}

void remote_sanitise(const char* text, std::size_t length, char* out, std::size_t size) {
  if (!size) return;
  std::size_t n = 0;
  for (std::size_t i = 0; text && i < length && n + 1 < size && n < REMOTE_TEXT_MAX; i++) {
    const auto c = static_cast<unsigned char>(text[i]);
    out[n++] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
  }
  out[n] = 0;
}

void remote_field(const char* field, const char* text) {
  char f[64];
  remote_sanitise(field, field ? std::strlen(field) : 0, f, sizeof f);
  // A field name is one word.
  for (char* p = f; *p; p++)
    if (*p == ' ') *p = '_';
  const std::string t = escape_text(tags::safe_text(text ? text : ""));
  std::fprintf(stderr, "@N %s %s\n", f, t.c_str());
}

void remote_tags(const std::string& station, const sorvan_tags* t) {
  // A station names itself in its answer's header, before any tag.
  if (!station.empty()) remote_station(station.c_str());
  if (!t) return;
  const struct {
    const char* name;
    const char* text;
  } rows[] = {{"Title", t->title}, {"Artist", t->artist}, {"Album", t->album},     {"Year", t->year},
              {"Genre", t->genre}, {"Track", t->track},   {"Comment", t->comment}};
  for (const auto& row : rows)
    if (row.text && *row.text) remote_field(row.name, row.text);
}

void remote_stream_title(const char* title) { remote_field("Title", title); }

void remote_station(const char* name) { remote_field("ICY-NAME", name); }

void remote_error(const char* prefix, const char* text, std::size_t length) {
  char t[REMOTE_TEXT_MAX + 1];
  remote_sanitise(text, length, t, sizeof t);
  std::fprintf(stderr, "@E %s%s\n", prefix, t);
}

void remote_failure(const std::string& text) { std::fprintf(stderr, "@E %s\n", escape_text(text).c_str()); }

void remote_ready() { std::fprintf(stderr, "@R SORVAN\n"); }

void remote_status(const player& p) {
  const stream_figures f = figures_of(p);
  const int position = std::max(p.stream.frame_counter + 1, 0);
  std::fprintf(stderr, "@S %d %lld %.2f %.2f\n", position, static_cast<long long>(std::max<int64_t>(f.frames, 0)),
               std::max(0.0, heard_place(p)), std::max(f.length, 0.0));
}

void remote_status_tick(player& p) {
  const long second = static_cast<long>(std::max(0.0, heard_place(p)));
  if (second == p.stream.last_status_second) return;
  p.stream.last_status_second = second;
  remote_status(p);
}

void remote_paused(bool paused) { std::fprintf(stderr, "@Z %d\n", paused ? 1 : 0); }

void print_rheader(const frame_header& fr) {
  const int lsf = fr.lsf ? 1 : 0;
  const int layer = fr.layer;
  int bitrate = 0;
  if (layer >= 1 && layer <= 3 && fr.bitrate_index >= 0 && fr.bitrate_index < 16)
    bitrate = tabsel_123[lsf][layer - 1][fr.bitrate_index];
  const long rate =
      fr.freq_index >= 0 && fr.freq_index < static_cast<int>(std::size(freqs)) ? freqs[fr.freq_index] : 0;
  std::fprintf(stderr, "@I %s %s %ld %s %d %d %d\n", mpeg_type[lsf], table_name(layers, layer), rate,
               table_name(modes, fr.mode), fr.channels, bitrate, fr.body_size + 4);
}
