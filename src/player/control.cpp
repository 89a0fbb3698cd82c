// Playback controls: volume, stream position and seeking by time, start
// offset and length, the names played, and the front-end's status lines.
#include "control.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "audio.h"
#include "tags.h"
#include "xfermem.h"

double start_seconds = -1;
double duration_seconds = -1;

// ---------------------------------------------------------------------------
// Volume

namespace {

int volume = 0;

}  // namespace

int volume_db() { return volume; }

double volume_scale(long base, int db) {
  if (db <= VOLUME_MUTE) return 0;
  return static_cast<double>(base) * std::pow(10.0, db / 20.0);
}

bool volume_step(int steps) {
  const int wanted = std::clamp(volume + steps, VOLUME_MUTE, VOLUME_MAX_DB);
  if (wanted == volume) return false;
  volume = wanted;
  // The window takes the scale as a long; the largest level stays within it
  // for every scale whose window is meaningful (|outscale| <= 2^31).
  const double scale = std::clamp(volume_scale(outscale, volume), static_cast<double>(LONG_MIN) / 2,
                                  static_cast<double>(LONG_MAX) / 2);
  decoder_scale(std::lround(scale));
  return true;
}

void volume_text(char* text, std::size_t size) {
  if (volume <= VOLUME_MUTE)
    std::snprintf(text, size, "Volume: mute");
  else
    std::snprintf(text, size, "Volume: %+d dB", volume);
}

// ---------------------------------------------------------------------------
// Times

namespace {

// A whole number of at most 9 digits at *p; advances p. -1 when none.
long whole_number(const char*& p) {
  if (*p < '0' || *p > '9') return -1;
  long v = 0;
  int digits = 0;
  while (*p >= '0' && *p <= '9') {
    if (++digits > 9) return -1;
    v = v * 10 + (*p++ - '0');
  }
  return v;
}

}  // namespace

bool parse_time(const char* text, double* seconds) {
  if (!text || !*text) return false;
  long parts[3];
  int count = 0;
  const char* p = text;
  for (;;) {
    const long v = whole_number(p);
    if (v < 0) return false;
    parts[count++] = v;
    if (*p != ':') break;
    if (count == 3) return false;
    p++;
  }
  double fraction = 0;
  if (*p == '.') {
    p++;
    double unit = 0.1;
    if (*p < '0' || *p > '9') return false;
    for (; *p >= '0' && *p <= '9'; p++, unit /= 10) fraction += (*p - '0') * unit;
  }
  if (*p) return false;
  // The smaller units below 60 where a larger one is given.
  for (int i = 1; i < count; i++)
    if (parts[i] >= 60) return false;
  double total = 0;
  for (int i = 0; i < count; i++) total = total * 60 + static_cast<double>(parts[i]);
  *seconds = total + fraction;
  return true;
}

namespace {

// Frames decoded, with their output dropped, before the first sample of
// --start: the synthesis window spans 16 time slots, more than one Layer I
// frame holds, and the Layer III overlap needs the granule before.
constexpr int WARM_UP_FRAMES = 2;
// The first decoded frame is a multiple of this: the synthesis ring then
// stands where a decode from the stream's start has it (8 frames are a
// whole number of turns of its 16 slots for 12, 18 or 36 slots a frame),
// so that the samples come out exactly as they do there, rounding and all.
constexpr int PHASE_FRAMES = 8;

// Seconds of the stream before its time 0 (what gapless play drops).
double lead_seconds(frame* fr) {
  if (fr->freq_index < 0 || fr->freq_index > 8) return 0;
  return static_cast<double>(gapless_lead(fr)) / static_cast<double>(freqs[fr->freq_index]);
}

int start_frame_of(frame* fr) {
  const double tpf = compute_tpf(fr);
  if (start_seconds <= 0 || !(tpf > 0)) return 0;
  const double at = (start_seconds + lead_seconds(fr)) / tpf;
  return static_cast<int>(std::min(std::floor(at), static_cast<double>(INT_MAX)));
}

}  // namespace

int start_skip_frames(frame* fr) {
  const int first = start_frame_of(fr) - WARM_UP_FRAMES;
  return first > 0 ? first / PHASE_FRAMES * PHASE_FRAMES : 0;
}

void start_output_window(frame* fr, int frame_counter) {
  if (start_seconds <= 0 && duration_seconds < 0) {
    output_window(0, -1);
    return;
  }
  // The output begins at the first decoded frame, or at time 0 where
  // gapless play drops what lies before.
  const double lead = lead_seconds(fr);
  const double skip = start_seconds > 0 ? start_seconds + lead - std::max(frame_counter * compute_tpf(fr), lead) : 0;
  output_window(std::max(0.0, skip), duration_seconds);
}

// ---------------------------------------------------------------------------
// Stream position

namespace {

int64_t stream_start = -1;  // offset of the first frame's header
// Lengths of the frames played so far, for their average.
int64_t noted_bytes = 0;
int64_t noted_frames = 0;
long last_status_second = 0;

// Sync word, version, layer and sampling frequency: what every frame of the
// stream shares. The bit rate may change (VBR), the protection bit too.
constexpr unsigned long FRAME_MASK = 0xfffe0c00UL;
// How far past the landing point a frame header is looked for.
constexpr int SYNC_LIMIT = 65536;

bool seekable() { return bsr_filesize > 0 && stream_start >= 0; }

// Bytes of one frame: the average length of the frames played so far
// (exact for a stream of equal frames), the header's nominal size before.
double bytes_per_frame(frame* fr) {
  if (noted_frames > 0) return static_cast<double>(noted_bytes) / static_cast<double>(noted_frames);
  return compute_bpf(fr);
}

// The frame length (header included) a header word announces, or 0.
int frame_length(frame* fr, unsigned long word) {
  if (!head_check(word) || !((word >> 12) & 0xf)) return 0;
  // decode_header keeps what it decodes; a probe must leave no trace.
  frame probe = *fr;
  const unsigned long saved_old = oldhead;
  const int ok = decode_header(&probe, word);
  oldhead = saved_old;
  return ok ? probe.body_size + 4 : 0;
}

bool matches_stream(unsigned long word) { return (word & FRAME_MASK) == (firsthead & FRAME_MASK); }

// Positions the reader at the next frame header at or after its position:
// one that matches the stream and is followed by another that does (or by
// the end of the stream).
bool sync_to_frame(frame* fr) {
  unsigned char h[4];
  unsigned long word;
  if (!rd->head_read(h, &word)) return false;
  for (int shifted = 0; shifted < SYNC_LIMIT; shifted++) {
    if (matches_stream(word)) {
      const int length = frame_length(fr, word);
      if (length > 0) {
        const int64_t here = rd->tell() - 4;
        bool confirmed = here + length >= bsr_filesize;
        if (!confirmed && rd->skip_bytes(length - 4) >= 0) {
          unsigned char n[4];
          unsigned long next;
          confirmed = rd->head_read(n, &next) && matches_stream(next);
        }
        rd->skip_bytes(here - rd->tell());
        if (confirmed) return true;
        rd->skip_bytes(4);
      }
    }
    if (!rd->head_shift(h, &word)) return false;
  }
  return false;
}

void move_to_end() { rd->skip_bytes(bsr_filesize - rd->tell()); }

}  // namespace

void position_reset() {
  stream_start = -1;
  noted_bytes = noted_frames = 0;
  last_status_second = 0;
  output_window(0, -1);
}

void position_note(frame* fr) {
  if (stream_start < 0) stream_start = rd->tell() - (fr->body_size + 4);
  noted_bytes += fr->body_size + 4;
  noted_frames++;
}

int64_t position_total_frames(frame* fr) {
  const tags::info_frame* info = stream_info();
  if (info && info->frames) return info->frames;
  if (bsr_filesize <= 0 || stream_start < 0) return 0;
  const double bpf = bytes_per_frame(fr);
  if (!(bpf > 0)) return 0;
  return static_cast<int64_t>(static_cast<double>(bsr_filesize - stream_start) / bpf);
}

seek_outcome seek_by_time(frame* fr, int* frame_counter, double seconds) {
  const double tpf = compute_tpf(fr);
  if (!(tpf > 0) || rd == nullptr) return seek_outcome::refused;
  const double frames = std::clamp(seconds / tpf, -1e9, 1e9);
  const int delta = static_cast<int>(std::lround(frames));
  const int next = *frame_counter + 1;

  if (!seekable()) {
    // Forward only, frame by frame: the reservoir stays fed.
    if (delta < 0) return seek_outcome::refused;
    for (int i = 0; i < delta; i++) {
      if (!read_frame(fr)) return seek_outcome::at_end;
      skip_frame();
      *frame_counter = *frame_counter + 1;
    }
    return seek_outcome::moved;
  }

  // By the information frame's table of contents where there is one;
  // else from where the stream is, by its average frame length: exact for
  // a stream of equal frames, and the error of a variable one grows only
  // with the distance. Half a frame early, so that the first header found
  // is the frame aimed at.
  const double bpf = bytes_per_frame(fr);
  const int target = std::max(0, next + delta);
  const int64_t total = position_total_frames(fr);
  const tags::info_frame* info = stream_info();
  const bool by_table = info && info->has_toc && total > 0;
  int64_t offset = rd->tell() + static_cast<int64_t>((target - next - 0.5) * bpf);
  if (by_table) offset = stream_seek_offset(std::min(1.0, static_cast<double>(target) / static_cast<double>(total)));
  if (target == 0) offset = stream_start;
  offset = std::max(offset, stream_start);
  if (offset >= bsr_filesize) {
    move_to_end();
    return seek_outcome::at_end;
  }
  rd->skip_bytes(offset - rd->tell());
  if (!sync_to_frame(fr)) {
    move_to_end();
    return seek_outcome::at_end;
  }
  // Main data of the frames before the landing point is not there.
  frame_history_reset();
  const int64_t landed = rd->tell() - stream_start;
  const auto index =
      by_table ? target : static_cast<int64_t>(std::llround(static_cast<double>(landed) / bpf));
  *frame_counter = static_cast<int>(std::clamp<int64_t>(index, 0, INT_MAX)) - 1;
  // The frame layer counts the frame it reads next as this one.
  stream_frame_index = *frame_counter;
  return seek_outcome::moved;
}

// ---------------------------------------------------------------------------
// Names played

namespace {

constexpr std::size_t HISTORY_MAX = 1000;
// A deque: adding or dropping at its ends moves no other name, so that the
// name that plays stays where it is.
std::deque<std::string> names;
std::size_t current = 0;
long wanted = -1;  // the index to play next, or -1

}  // namespace

char* history_played(const char* name) {
  if (names.size() >= HISTORY_MAX) {
    names.pop_front();
    if (wanted > 0) wanted--;
  }
  names.emplace_back(name ? name : "");
  current = names.size() - 1;
  return names.back().data();
}

char* history_next() {
  if (wanted >= 0 && static_cast<std::size_t>(wanted) < names.size()) {
    current = static_cast<std::size_t>(wanted);
    wanted = -1;
    return names[current].data();
  }
  wanted = -1;
  if (current + 1 < names.size()) return names[++current].data();
  return nullptr;
}

void history_back(bool restart) {
  if (names.empty()) return;
  wanted = static_cast<long>(restart || current == 0 ? current : current - 1);
}

// ---------------------------------------------------------------------------
// Front-end status lines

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
  const std::string t = tags::safe_text(text ? text : "");
  std::fprintf(stderr, "@N %s %s\n", f, t.c_str());
}

void remote_tags() {
  const tags::text_fields f = stream_tags();
  const struct {
    const char* name;
    const std::string& text;
  } rows[] = {{"Title", f.title}, {"Artist", f.artist}, {"Album", f.album}, {"Year", f.year}, {"Genre", f.genre}};
  for (const auto& row : rows)
    if (!row.text.empty()) remote_field(row.name, row.text.c_str());
}

void remote_stream_title(const char* title) { remote_field("Title", title); }

void remote_error(const char* prefix, const char* text, std::size_t length) {
  char t[REMOTE_TEXT_MAX + 1];
  remote_sanitise(text, length, t, sizeof t);
  std::fprintf(stderr, "@E %s%s\n", prefix, t);
}

void remote_status(frame* fr, int position) {
  const double tpf = compute_tpf(fr);
  const int64_t total = position_total_frames(fr);
  std::fprintf(stderr, "@S %d %lld %.2f %.2f\n", std::max(position, 0), static_cast<long long>(total),
               std::max(position, 0) * tpf, static_cast<double>(total) * tpf);
}

void remote_status_tick(frame* fr, int position) {
  const long second = static_cast<long>(std::max(position, 0) * compute_tpf(fr));
  if (second == last_status_second) return;
  last_status_second = second;
  remote_status(fr, position);
}

void remote_paused(bool paused) { std::fprintf(stderr, "@Z %d\n", paused ? 1 : 0); }
