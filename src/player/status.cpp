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

void print_tags(FILE* out) {
  const tags::text_fields f = stream_tags();
  const struct {
    const char* label;
    const std::string& text;
  } rows[] = {{"Title:   ", f.title}, {"Artist:  ", f.artist}, {"Album:   ", f.album}, {"Year:    ", f.year},
              {"Genre:   ", f.genre}, {"Track:   ", f.track},  {"Comment: ", f.comment}};
  for (const auto& row : rows)
    if (!row.text.empty()) std::fprintf(out, "%s%s\n", row.label, escape_text(row.text).c_str());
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

double compute_bpf(const frame_header* fr) {
  if (!header_known(fr)) return 1.0;
  if (!fr->bitrate_index) return freeformat_body > 0 ? freeformat_body + 4.0 : 1.0;
  const double rate = bitrate_of(fr);
  const double f = static_cast<double>(freqs[fr->freq_index]);
  switch (fr->layer) {
    case 1: return 48000.0 * rate / f;
    case 2: return 144000.0 * rate / f;
    case 3: return 144000.0 * rate / (f * (1 << fr->lsf));
    default: return 1.0;
  }
}

double compute_tpf(const frame_header* fr) {
  // Samples per frame, by layer.
  static const int bs[4] = {0, 384, 1152, 1152};
  if (!header_known(fr)) return 0.0;
  const double f = static_cast<double>(freqs[fr->freq_index]);
  if (fr->layer == 3) return bs[3] / (f * (1 << fr->lsf));
  return bs[fr->layer] / f;
}

double listening_time(const frame_header* fr, int frame_num, long out_bytes, const audio_format* f) {
  double delay = 0;
  if (out_bytes > 0 && f && f->rate > 0 && f->channels > 0) {
    delay = static_cast<double>(out_bytes) / static_cast<double>(f->rate) / f->channels;
    delay /= audio_sample_bytes(f->format);
  }
  return frame_num * compute_tpf(fr) - delay;
}

namespace {

// Characters of the progress line shown last, for the padding over it.
int last_stat_length = 0;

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

void print_stat(const frame_header* fr, int frame_num, long out_bytes, const audio_format* f, const char* status,
                int width) {
  const double bpf = compute_bpf(fr);
  // The line is put together first and written at once: one write on the
  // unbuffered standard error, not one per field.
  line_text head, buffers;
  // An information frame counts the frames of a VBR stream; else the
  // current frame's length gives the estimate, where a cut last frame
  // counts once its header is there (the slack of a header's 4 bytes keeps
  // the rounding of the average frame size from adding one more).
  const tags::info_frame* info = stream_info();
  int64_t total = info && info->frames ? static_cast<int64_t>(info->frames) : 0;
  if (total <= 0) {
    total = static_cast<int64_t>(std::ceil(static_cast<double>(bsr_filesize - 4) / bpf));
    if (total <= 0) total = static_cast<int64_t>(static_cast<double>(bsr_filesize - bsr_pt) / bpf);
    // An information frame without a count is in the size but not played.
    if (info && total > 0) total--;
  }
  double secs = listening_time(fr, frame_num, out_bytes, f);
  if (!(secs > 0)) secs = 0;
  if (secs > 2e9) secs = 2e9;
  const long s = static_cast<long>(secs);
  if (total > 0) {
    // The size gives an estimate only (free-running padding, tags, junk):
    // never a total below the frames already counted.
    total = std::max<int64_t>(total, frame_num);
    const int64_t percent = static_cast<int64_t>(frame_num) * 100 / total;
    head.add("\rFrame# %5d/%5lld (%3lld%c)   ", frame_num, static_cast<long long>(total),
             static_cast<long long>(percent), '%');
    const double left = std::clamp(static_cast<double>(total) * compute_tpf(fr) - secs, 0.0, 2e9);
    const long l = static_cast<long>(left);
    head.add("Time:%3ld:%02ld [%3ld:%02ld]  ", s / 60, s % 60, l / 60, l % 60);
  } else {
    // A stream of unknown length (a pipe, a socket): no total to show.
    head.add("\rFrame# %5d   ", frame_num);
    head.add("Time:%3ld:%02ld  ", s / 60, s % 60);
  }
  buffers.add(" [IB:%7ld] ", static_cast<long>(bsr_endpt - bsr_pt));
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
    while (shown < std::min(last_stat_length, room) && line.length < static_cast<int>(sizeof line.text) - 1) {
      line.text[++shown] = ' ';
      line.length = shown + 1;
    }
    line.length = shown + 1;
    line.text[line.length] = 0;
  }
  last_stat_length = shown;
  std::fputs(line.text, stderr);
  progress_line_opened();
}

int get_songlen(const frame_header* fr, int frames) {
  if (!fr) return 0;
  double n = frames;
  const tags::info_frame* info = stream_info();
  if (frames < 0 && info && info->frames) {
    n = info->frames;
  } else if (frames < 0) {
    if (!rd || rd->filelen < 0) return 0;
    n = static_cast<double>(static_cast<int64_t>(static_cast<double>(rd->filelen) / compute_bpf(fr)));
  }
  const double secs = n * compute_tpf(fr);
  return secs < 2e9 ? static_cast<int>(secs) : 2000000000;
}
