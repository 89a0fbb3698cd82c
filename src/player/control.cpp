// Playback controls: volume, start offset and length, the stream position
// and seeking by time.
#include "control.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "output.h"
#include "status.h"
#include "tags.h"

// ---------------------------------------------------------------------------
// Volume

double volume_scale(long base, int db) {
  if (db <= VOLUME_MUTE) return 0;
  return static_cast<double>(base) * std::pow(10.0, db / 20.0);
}

bool volume_step(volume_level& v, int steps) {
  const int wanted = std::clamp(v.db + steps, VOLUME_MUTE, VOLUME_MAX_DB);
  if (wanted == v.db) return false;
  v.db = wanted;
  return true;
}

long volume_window_scale(long base, const volume_level& v) {
  const double scale = std::clamp(volume_scale(base, v.db), static_cast<double>(LONG_MIN) / 2,
                                  static_cast<double>(LONG_MAX) / 2);
  return std::lround(scale);
}

void volume_text(const volume_level& v, char* text, std::size_t size) {
  if (v.db <= VOLUME_MUTE)
    std::snprintf(text, size, "Volume: mute");
  else
    std::snprintf(text, size, "Volume: %+d dB", v.db);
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

int start_frame_of(const frame_header& fr, double start_seconds, double lead) {
  const double tpf = compute_tpf(&fr);
  if (start_seconds <= 0 || !(tpf > 0)) return 0;
  const double at = (start_seconds + lead) / tpf;
  return static_cast<int>(std::min(std::floor(at), static_cast<double>(INT_MAX)));
}

}  // namespace

int start_skip_frames(const frame_header& fr, double start_seconds, double lead) {
  const int first = start_frame_of(fr, start_seconds, lead) - WARM_UP_FRAMES;
  return first > 0 ? first / PHASE_FRAMES * PHASE_FRAMES : 0;
}

void start_output_window(output& out, const frame_header& fr, int frame_counter, double start_seconds,
                         double duration_seconds, double lead) {
  if (start_seconds <= 0 && duration_seconds < 0) {
    out.window(0, -1);
    return;
  }
  // The output begins at the first decoded frame, or at time 0 where
  // gapless play drops what lies before.
  const double skip =
      start_seconds > 0 ? start_seconds + lead - std::max(frame_counter * compute_tpf(&fr), lead) : 0;
  out.window(std::max(0.0, skip), duration_seconds);
}

// ---------------------------------------------------------------------------
// Stream position

namespace {

// Sync word, version, layer and sampling frequency: what every frame of the
// stream shares. The bit rate may change (VBR), the protection bit too.
constexpr unsigned long FRAME_MASK = 0xfffe0c00UL;
// How far past the landing point a frame header is looked for.
constexpr int SYNC_LIMIT = 65536;

}  // namespace

bool position_seekable(const stream_position& p) { return bsr_filesize > 0 && p.stream_start >= 0; }

namespace {

// Bytes of one frame: the average length of the frames played so far
// (exact for a stream of equal frames), the header's nominal size before.
double bytes_per_frame(const stream_position& p, const frame_header& fr) {
  if (p.noted_frames > 0) return static_cast<double>(p.noted_bytes) / static_cast<double>(p.noted_frames);
  return compute_bpf(&fr);
}

// The frame length (header included) a header word announces, or 0.
int frame_length(const frame_header& fr, unsigned long word) {
  if (!head_check(word) || !((word >> 12) & 0xf)) return 0;
  // decode_header keeps what it decodes; a probe must leave no trace.
  frame_header probe = fr;
  const unsigned long saved_old = oldhead;
  const int ok = decode_header(&probe, word);
  oldhead = saved_old;
  return ok ? probe.body_size + 4 : 0;
}

bool matches_stream(unsigned long word) { return (word & FRAME_MASK) == (firsthead & FRAME_MASK); }

// Positions the reader at the next frame header at or after its position:
// one that matches the stream and is followed by another that does (or by
// the end of the stream).
bool sync_to_frame(const frame_header& fr) {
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

void position_note(stream_position& p, const frame_header& fr) {
  if (p.stream_start < 0) p.stream_start = rd->tell() - (fr.body_size + 4);
  p.noted_bytes += fr.body_size + 4;
  p.noted_frames++;
}

int64_t position_total_frames(const stream_position& p, const frame_header& fr) {
  const tags::info_frame* info = stream_info();
  if (info && info->frames) return info->frames;
  if (bsr_filesize <= 0 || p.stream_start < 0) return 0;
  const double bpf = bytes_per_frame(p, fr);
  if (!(bpf > 0)) return 0;
  return static_cast<int64_t>(static_cast<double>(bsr_filesize - p.stream_start) / bpf);
}

seek_outcome seek_by_time(stream_position& p, frame_header& fr, int* frame_counter, double seconds,
                          void (*skip)(void*), void* user) {
  const double tpf = compute_tpf(&fr);
  if (!(tpf > 0) || rd == nullptr) return seek_outcome::refused;
  const double frames = std::clamp(seconds / tpf, -1e9, 1e9);
  const int delta = static_cast<int>(std::lround(frames));
  const int next = *frame_counter + 1;

  if (!position_seekable(p)) {
    // Forward only, frame by frame: the reservoir stays fed.
    if (delta < 0) return seek_outcome::refused;
    for (int i = 0; i < delta; i++) {
      if (!read_frame(&fr)) return seek_outcome::at_end;
      skip(user);
      *frame_counter = *frame_counter + 1;
    }
    return seek_outcome::moved;
  }

  // By the information frame's table of contents where there is one;
  // else from where the stream is, by its average frame length: exact for
  // a stream of equal frames, and the error of a variable one grows only
  // with the distance. Half a frame early, so that the first header found
  // is the frame aimed at.
  const double bpf = bytes_per_frame(p, fr);
  const int target = std::max(0, next + delta);
  const int64_t total = position_total_frames(p, fr);
  const tags::info_frame* info = stream_info();
  const bool by_table = info && info->has_toc && total > 0;
  int64_t offset = rd->tell() + static_cast<int64_t>((target - next - 0.5) * bpf);
  if (by_table) offset = stream_seek_offset(std::min(1.0, static_cast<double>(target) / static_cast<double>(total)));
  if (target == 0) offset = p.stream_start;
  offset = std::max(offset, p.stream_start);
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
  const int64_t landed = rd->tell() - p.stream_start;
  const auto index =
      by_table ? target : static_cast<int64_t>(std::llround(static_cast<double>(landed) / bpf));
  *frame_counter = static_cast<int>(std::clamp<int64_t>(index, 0, INT_MAX)) - 1;
  // The frame layer counts the frame it reads next as this one.
  stream_frame_index = *frame_counter;
  return seek_outcome::moved;
}
