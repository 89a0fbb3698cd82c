// What the player shows of the stream that plays.
#include "status.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "messages.h"

namespace {

const char* const layer_names[4] = {"Unknown", "I", "II", "III"};
const char* const mode_names[4] = {"Stereo", "Joint-Stereo", "Dual-Channel", "Single-Channel"};

bool header_known(const frame_header* fr) {
  return fr->layer >= 1 && fr->layer <= 3 && fr->lsf >= 0 && fr->lsf <= 1 && fr->freq_index >= 0 &&
         fr->freq_index <= 8 && fr->bitrate_index >= 0 && fr->bitrate_index <= 15;
}

int bitrate_of(const frame_header* fr) { return tabsel_123[fr->lsf][fr->layer - 1][fr->bitrate_index]; }

}  // namespace

void print_header(const frame_header* fr, FILE* out, const char* nl) {
  if (!header_known(fr)) return;
  const char* version = fr->mpeg25 ? "2.5" : fr->lsf ? "2.0" : "1.0";
  std::fprintf(out, "MPEG %s, Layer: %s, Freq: %ld, mode: %s, modext: %d, BPF : %d%s", version,
               layer_names[fr->layer], freqs[fr->freq_index], mode_names[fr->mode & 3], fr->mode_extension,
               fr->body_size + 4, nl);
  std::fprintf(out, "Channels: %d, copyright: %s, original: %s, CRC: %s, emphasis: %d.%s", fr->channels,
               fr->copyright ? "Yes" : "No", fr->original ? "Yes" : "No", fr->crc_present ? "Yes" : "No",
               fr->emphasis, nl);
  std::fprintf(out, "Bitrate: %d Kbits/s, Extension value: %d%s", bitrate_of(fr), fr->private_bit, nl);
  std::fflush(out);
}

void print_tags(FILE* out, const sorvan_tags* t) {
  if (!t) return;
  const struct {
    const char* label;
    const char* text;
  } rows[] = {{"Title:   ", t->title}, {"Artist:  ", t->artist}, {"Album:   ", t->album}, {"Year:    ", t->year},
              {"Genre:   ", t->genre}, {"Track:   ", t->track},  {"Comment: ", t->comment}};
  for (const auto& row : rows)
    if (row.text && *row.text) std::fprintf(out, "%s%s\n", row.label, escape_text(row.text).c_str());
}

bool split_dir_file(const char* path, std::string& last_dir, std::string* dir, const char** file) {
  const char* slash = std::strrchr(path, '/');
  if (!slash) {
    last_dir.clear();
    dir->clear();
    *file = path;
    return false;
  }
  *file = slash + 1;
  *dir = std::string(path, static_cast<size_t>(slash - path) + 1);
  if (*dir == last_dir) return false;
  last_dir = *dir;
  return true;
}

double compute_tpf(const frame_header* fr) {
  // Samples per frame, by layer.
  static const int bs[4] = {0, 384, 1152, 1152};
  if (!header_known(fr)) return 0.0;
  const double f = static_cast<double>(freqs[fr->freq_index]);
  if (fr->layer == 3) return bs[3] / (f * (1 << fr->lsf));
  return bs[fr->layer] / f;
}

namespace {

// A printf into a fixed line, cut at its size.
struct line_text {
  char text[256];
  int length = 0;
  template <typename... T>
  void add(const char* format, T... args) {
    const int k = std::snprintf(text + length, sizeof text - static_cast<size_t>(length), format, args...);
    if (k > 0) length = std::min(length + k, static_cast<int>(sizeof text) - 1);
  }
};

}  // namespace

void print_stat(int frame_num, int64_t total, double secs, double length, int64_t input_held, long out_bytes,
                const char* status, int width, int* shown_before) {
  // The line is put together first and written at once: one write on the
  // unbuffered standard error, not one per field.
  line_text head, buffers;
  if (!(secs > 0)) secs = 0;
  if (secs > 2e9) secs = 2e9;
  const long s = static_cast<long>(secs);
  if (total > 0) {
    // Never a total below the frames already counted (slow play counts
    // every repetition).
    total = std::max<int64_t>(total, frame_num);
    const int64_t percent = static_cast<int64_t>(frame_num) * 100 / total;
    head.add("\rFrame# %5d/%5lld (%3lld%c)   ", frame_num, static_cast<long long>(total),
             static_cast<long long>(percent), '%');
    const double left = std::clamp(length - secs, 0.0, 2e9);
    const long l = static_cast<long>(left);
    head.add("Time:%3ld:%02ld [%3ld:%02ld]  ", s / 60, s % 60, l / 60, l % 60);
  } else {
    // A stream of unknown length (a pipe, a socket): no total to show.
    head.add("\rFrame# %5d   ", frame_num);
    head.add("Time:%3ld:%02ld  ", s / 60, s % 60);
  }
  buffers.add(" [IB:%7ld] ", static_cast<long>(input_held));
  buffers.add(" [OB:%7ld] ", out_bytes);
  const int status_length = static_cast<int>(std::strlen(status));
  // Columns, the leading carriage return aside; the last column is left
  // free, where a terminal would wrap the line.
  const int room = width > 0 ? width - 1 : INT_MAX;
  const bool with_buffers = head.length - 1 + buffers.length + status_length <= room;
  line_text line;
  line.add("%s%s%s", head.text, with_buffers ? buffers.text : "", status);
  int shown = std::min(line.length - 1, room);
  if (width > 0) {
    // Spaces over the rest of a longer line before.
    while (shown_before && shown < std::min(*shown_before, room) && line.length < static_cast<int>(sizeof line.text) - 1) {
      line.text[++shown] = ' ';
      line.length = shown + 1;
    }
    line.length = shown + 1;
    line.text[line.length] = 0;
  }
  if (shown_before) *shown_before = shown;
  std::fputs(line.text, stderr);
  progress_line_opened();
}
