// Stream reader, frame layer, bit reader and stream information.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio.h"
#include "messages.h"
#include "sorvan.h"

// Without the macro forms, the screen library's names cannot collide with
// the standard library's.
#define NCURSES_NOMACROS

frame fr;

// Bit rates in kbit/s, [lsf][layer - 1][bitrate_index]: ISO/IEC 11172-3
// Table 3-B.2 (lsf 0) and, for the lower sampling frequencies, ISO/IEC
// 13818-3 Table B.1 (lsf 1; Layers II and III share a row). Index 0 is free
// format, index 15 is forbidden; both hold 0.
const int tabsel_123[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};

// Sampling frequencies: MPEG-1, MPEG-2 (ISO/IEC 13818-3), MPEG-2.5.
const long freqs[9] = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000};

int filept = -1;
int filept_opened = 0;
int64_t bsr_filesize = 0;
int64_t bsr_startpt = 0;
int64_t bsr_endpt = 0;
int64_t bsr_pt = 0;

namespace {

// ---------------------------------------------------------------------------
// Buffered reader

constexpr int64_t BSR_SIZE = 524288;
// When the buffer is full, a refill keeps this much of what was delivered
// before the read position, so that a source that cannot seek can still
// step back over a few hundred frames (keys "," and "<": 200 frames of at
// most 2881 bytes, plus the frames read again).
constexpr int64_t BSR_KEEP = 262144;
static_assert(BSR_KEEP < BSR_SIZE, "a refill must leave room for new data");
unsigned char bsr_buffer[BSR_SIZE];
// Regular files (also on standard input) seek; pipes, terminals and sockets
// do not.
bool bsr_seekable = false;
// errno of the read that failed (EISDIR, EIO, ...): the stream ends there,
// and the player reports it rather than taking it for the stream's end.
int read_errno = 0;

// One read, repeated when a signal interrupts it. An interrupt that asks the
// player to end the stream (SIGINT, the remote stop) is let through, so that
// a source that has stalled cannot hold the player.
ssize_t read_some(void* buf, size_t count) {
  ssize_t n;
  do {
    n = read(filept, buf, count);
  } while (n < 0 && errno == EINTR && !intflag);
  return n;
}

// Reads more of the stream after bsr_endpt. Returns the number of new bytes;
// 0 at the end of the stream or on a failed read.
int64_t bsr_append() {
  if (bsr_endpt - bsr_startpt >= BSR_SIZE) {
    // Full: drop the oldest bytes, keeping the unread rest and up to
    // BSR_KEEP bytes before the read position.
    const int64_t drop = std::max<int64_t>(bsr_pt - bsr_startpt - BSR_KEEP, 0);
    if (!drop) return 0;
    std::memmove(bsr_buffer, bsr_buffer + drop, static_cast<size_t>(bsr_endpt - bsr_startpt - drop));
    bsr_startpt += drop;
  }
  const int64_t held = bsr_endpt - bsr_startpt;
  const ssize_t n = read_some(bsr_buffer + held, static_cast<size_t>(BSR_SIZE - held));
  if (n < 0 && errno != EINTR) read_errno = errno;
  if (n <= 0) return 0;
  bsr_endpt += n;
  return n;
}

// Starts the buffer afresh at pos (a seekable source only).
void bsr_update(int64_t pos) {
  lseek(filept, static_cast<off_t>(pos), SEEK_SET);
  bsr_pt = bsr_startpt = bsr_endpt = pos;
  bsr_append();
}

int64_t bsr_lseek(int64_t pos) {
  if (pos < 0) return pos;
  if (pos >= bsr_startpt && pos <= bsr_endpt) {
    bsr_pt = pos;
    return pos;
  }
  if (bsr_seekable) {
    bsr_update(pos);
    return bsr_pt;
  }
  // Data before the buffer is gone for good on a source that cannot seek.
  if (pos < bsr_startpt) return -1;
  // Forward: read and discard up to pos (or to the end of the stream).
  while (bsr_endpt < pos) {
    bsr_pt = bsr_endpt;
    if (!bsr_append()) break;
  }
  bsr_pt = std::min(pos, bsr_endpt);
  return bsr_pt;
}

// Delivers count bytes unless the stream ends or fails first: pipes and
// sockets deliver in pieces, and a short result would end the stream.
int64_t bsr_read(unsigned char* buf, int64_t count) {
  int64_t got = 0;
  while (got < count) {
    const int64_t avail = bsr_endpt - bsr_pt;
    if (avail > 0) {
      const int64_t n = std::min(avail, count - got);
      std::memcpy(buf + got, bsr_buffer + (bsr_pt - bsr_startpt), static_cast<size_t>(n));
      bsr_pt += n;
      got += n;
    } else if (!bsr_append()) {
      break;
    }
  }
  return got;
}

int stream_init(reader*) {
  if (!param.quiet) message("Using Daduvoze's buffered I/O routines for this stream.\n");
  read_errno = 0;
  const off_t size = lseek(filept, 0, SEEK_END);
  bsr_seekable = size >= 0;
  bsr_filesize = bsr_seekable ? size : 0;
  bsr_pt = bsr_startpt = bsr_endpt = 0;
  if (bsr_seekable)
    bsr_update(0);
  else
    bsr_append();
  return 0;
}

void stream_close() {
  if (filept_opened) close(filept);
}

int stream_head_read(unsigned char* hbuf, unsigned long* head) {
  if (bsr_read(hbuf, 4) != 4) return 0;
  *head = static_cast<unsigned long>(hbuf[0]) << 24 | static_cast<unsigned long>(hbuf[1]) << 16 |
          static_cast<unsigned long>(hbuf[2]) << 8 | hbuf[3];
  return 1;
}

int stream_head_shift(unsigned char* hbuf, unsigned long* head) {
  hbuf[0] = hbuf[1];
  hbuf[1] = hbuf[2];
  hbuf[2] = hbuf[3];
  if (bsr_read(hbuf + 3, 1) != 1) return 0;
  *head = ((*head << 8) | hbuf[3]) & 0xffffffffUL;
  return 1;
}

int64_t stream_skip_bytes(int64_t len) { return bsr_lseek(bsr_pt + len); }

int stream_read_frame_body(int size) {
  if (size < 0 || size > MAX_BODY_SIZE) return 0;
  const int64_t n = bsr_read(bsbuf, size);
  if (n <= 0) return 0;
  // A truncated last frame is decoded with a zero tail; behind every body
  // the guard bytes are zero, for decoders reading past its end.
  std::memset(bsbuf + n, 0, static_cast<size_t>(size - n + BODY_GUARD));
  wordpointer = bsbuf;
  bitindex = 0;
  return 1;
}

int64_t stream_tell() { return bsr_pt; }
int64_t stream_rewind() { return bsr_lseek(0); }

// Everything up to and including the private bit except the padding bit.
constexpr unsigned long HDRCMPMASK = 0xfffffd00UL;

int stream_back_frame(frame* fr, int num) {
  if (!firsthead) return 0;
  const int64_t back = (static_cast<int64_t>(fr->body_size) + 8) * (static_cast<int64_t>(num) + 2);
  if (bsr_lseek(bsr_pt - back) < 0) return -1;
  unsigned char hbuf[4];
  unsigned long word;
  if (!stream_head_read(hbuf, &word)) return -1;
  while ((word & HDRCMPMASK) != (firsthead & HDRCMPMASK))
    if (!stream_head_shift(hbuf, &word)) return -1;
  if (bsr_lseek(bsr_pt - 4) < 0) return -1;
  read_frame(fr);
  read_frame(fr);
  if (fr->layer == 3) set_pointer(RESERVOIR_SIZE);
  return 0;
}

// ---------------------------------------------------------------------------
// Frame buffers

// Two alternating frame buffers: while a frame is decoded, the previous
// body stays intact for the Layer III reservoir. Each has the reservoir room
// in front of the body and zeroed guard bytes behind it.
unsigned char bsspace[2][FRAME_BUFFER_SIZE];
int bsnum = 0;
// Bytes of this stream's Layer III main data that end at the end of the
// previous body (history_old) and of the current one (history_cur). Main
// data that reaches back further would be another stream's, or nothing.
int history_old = 0;
int history_cur = 0;
int body_cur = 0;

// Half-speed play: remaining repetitions of the current frame, and the
// Layer III side information that the reservoir copy overwrites.
int halfphase = 0;
// CRC word and side information of a two-channel MPEG-1 frame: 2 + 32.
constexpr int MAX_SSIZE = 34;
unsigned char ssave[MAX_SSIZE];

}  // namespace

reader readers[1] = {{stream_init, stream_close, stream_head_read, stream_head_shift,
                      stream_skip_bytes, stream_read_frame_body, stream_back_frame, stream_tell,
                      stream_rewind, -1}};
reader* rd = nullptr;

int open_stream(const char* name, int fd) {
  filept_opened = 1;
  if (!name) {
    if (fd < 0) {
      filept = 0;
      filept_opened = 0;
    } else {
      filept = fd;
    }
  } else if (!std::strncmp(name, "http://", 7)) {
    filept = http_open(name);
  } else {
    filept = open(name, O_RDONLY);
    if (filept < 0) {
      system_message(name);
      return -1;
    }
    // A directory opens; its read would fail only later.
    struct stat st;
    if (fstat(filept, &st) == 0 && S_ISDIR(st.st_mode)) {
      close(filept);
      errno = EISDIR;
      system_message(name);
      return -1;
    }
  }
  if (filept < 0) return -1;
  for (reader& r : readers) {
    r.filelen = -1;
    const int result = r.init(&r);
    if (result >= 0) {
      rd = &r;
      return result;
    }
  }
  return -1;
}

int stream_read_error() { return read_errno; }

unsigned long firsthead = 0;
unsigned long oldhead = 0;
unsigned char* bsbuf = bsspace[1] + RESERVOIR_SIZE;
unsigned char* bsbufold = bsspace[0] + RESERVOIR_SIZE;
int fsizeold = 0;
int ssize = 0;

unsigned char* wordpointer = nullptr;
int bitindex = 0;

void read_frame_init() {
  oldhead = 0;
  firsthead = 0;
  // A repetition left over from the previous stream is not replayed.
  halfphase = 0;
  frame_history_reset();
}

int head_check(unsigned long head) {
  if ((head & 0xffe00000UL) != 0xffe00000UL) return 0;
  if (!((head >> 17) & 3)) return 0;
  if (((head >> 12) & 0xf) == 0xf) return 0;
  if (((head >> 10) & 0x3) == 0x3) return 0;
  return 1;
}

int read_frame(frame* fr) {
  if (param.halfspeed) {
    if (halfphase > 0) {
      halfphase--;
      wordpointer = bsbuf;
      bitindex = 0;
      if (fr->layer == 3) std::memcpy(bsbuf, ssave, static_cast<size_t>(ssize));
      return 1;
    }
    halfphase = param.halfspeed > 0 ? param.halfspeed - 1 : 0;
  }
  fsizeold = fr->body_size;

  unsigned char hbuf[4];
  unsigned long newhead;
  for (;;) {
    if (!rd->head_read(hbuf, &newhead)) return 0;

    // 2: the output may have to change. Besides the frequency and the mode
    // class, the channel count (single channel or not), the version and the
    // layer decide how a frame is synthesised.
    fr->change_level = 2;
    if (oldhead && (newhead & 0xc00) == (oldhead & 0xc00) &&
        (((newhead & 0xc0) == 0) == ((oldhead & 0xc0) == 0)) &&
        (((newhead & 0xc0) == 0xc0) == ((oldhead & 0xc0) == 0xc0)) &&
        (newhead & 0x1e0000) == (oldhead & 0x1e0000))
      fr->change_level = 1;

    if (firsthead || head_check(newhead)) break;

    message("Junk at the beginning\n");
    if (newhead == 0x52494646UL) {  // "RIFF"
      if (!rd->head_read(hbuf, &newhead)) return 0;
      while (newhead != 0x64617461UL)  // "data"
        if (!rd->head_shift(hbuf, &newhead)) return 0;
      // The data chunk's length.
      if (!rd->head_read(hbuf, &newhead)) return 0;
      message("Skipped RIFF header!\n");
      continue;
    }
    if ((newhead & 0xffffff00UL) == 0x54414700UL) {  // "TAG": 128-byte ID3 version 1 tag
      rd->skip_bytes(124);
      message("Skipped ID3 Tag!\n");
      continue;
    }
    // A header may begin up to 65536 bytes after the first rejected word.
    constexpr int JUNK_LIMIT = 65536;
    int shifted = 0;
    while (shifted < JUNK_LIMIT) {
      if (!rd->head_shift(hbuf, &newhead)) return 0;
      shifted++;
      if (head_check(newhead)) break;
    }
    if (!head_check(newhead)) {
      message("Giving up searching valid MPEG header\n");
      return 0;
    }
    break;
  }

  // A later header is held to the same test as the first: one with layer
  // bits 00, bit-rate index 15 or frequency bits 11 would announce a body
  // of no meaningful size.
  if (!head_check(newhead)) {
    if (!param.quiet)
      message("Illegal Audio-MPEG-Header 0x%08lx at offset 0x%lx.\n", newhead,
              static_cast<long>(rd->tell() - 4));
    if (!param.resync) return 0;
    int skipped = 0;
    do {
      if (!rd->head_shift(hbuf, &newhead)) return 0;
      skipped++;
    } while ((newhead & HDRCMPMASK) != (oldhead & HDRCMPMASK) &&
             (newhead & HDRCMPMASK) != (firsthead & HDRCMPMASK));
    if (!param.quiet) message("Skipped %d bytes in input.\n", skipped);
  }

  if (!firsthead) firsthead = newhead;
  if (!decode_header(fr, newhead)) return 0;
  frame_buffer_swap(fr->body_size, fr->layer);
  if (!rd->read_frame_body(fr->body_size)) return 0;
  if (fr->layer == 3 && param.halfspeed)
    std::memcpy(ssave, bsbuf, static_cast<size_t>(ssize));
  return 1;
}

int decode_header(frame* fr, unsigned long newhead) {
  // With resync on, a later header cannot change the version, layer or
  // frequency: a damaged one could otherwise pair the body formula of one
  // version with the frequency of another. The protection bit is a field of
  // every frame (streams switch their CRC on and off), and no size depends
  // on it, so it is always taken from the header.
  fr->crc_present = ((newhead >> 16) & 1) ^ 1;
  if (!param.resync || !oldhead) {
    if (newhead & (1UL << 20)) {
      fr->lsf = (newhead & (1UL << 19)) ? 0 : 1;
      fr->mpeg25 = 0;
    } else {
      // 00 is MPEG-2.5; the reserved 01 is taken as MPEG-2.5 too.
      fr->lsf = 1;
      fr->mpeg25 = 1;
    }
    fr->layer = 4 - static_cast<int>((newhead >> 17) & 3);
    if (((newhead >> 10) & 3) == 3) {
      std::fprintf(stderr, "Stream error\n");
      std::exit(1);
    }
    const int freq_bits = static_cast<int>((newhead >> 10) & 3);
    fr->freq_index = fr->mpeg25 ? 6 + freq_bits : freq_bits + 3 * fr->lsf;
  }
  fr->bitrate_index = static_cast<int>((newhead >> 12) & 0xf);
  fr->padding = static_cast<int>((newhead >> 9) & 1);
  fr->private_bit = static_cast<int>((newhead >> 8) & 1);
  fr->mode = static_cast<int>((newhead >> 6) & 3);
  fr->mode_extension = static_cast<int>((newhead >> 4) & 3);
  fr->copyright = static_cast<int>((newhead >> 3) & 1);
  fr->original = static_cast<int>((newhead >> 2) & 1);
  fr->emphasis = static_cast<int>(newhead & 3);
  fr->channels = fr->mode == 3 ? 1 : 2;
  oldhead = newhead;

  if (!fr->bitrate_index) {
    message("Free format not supported.\n");
    return 0;
  }
  // Index 15 is forbidden; read_frame never passes it, direct callers may,
  // as they may pass a record whose kept fields were never decoded.
  if (fr->bitrate_index == 15) return 0;
  if (fr->lsf < 0 || fr->lsf > 1 || fr->freq_index < 0 || fr->freq_index > 8) return 0;

  const int rate = tabsel_123[fr->lsf][std::clamp(fr->layer, 1, 3) - 1][fr->bitrate_index];
  const long freq = freqs[fr->freq_index];
  switch (fr->layer) {
    case 1:
      fr->decoder = do_layer1;
      fr->joint_bound = fr->mode == 1 ? fr->mode_extension * 4 + 4 : 32;
      // Layer I counts in slots of 4 bytes.
      fr->body_size = static_cast<int>((rate * 12000L / freq + fr->padding) * 4 - 4);
      break;
    case 2:
      fr->decoder = do_layer2;
      get_II_stuff(fr);
      fr->joint_bound = fr->mode == 1 ? fr->mode_extension * 4 + 4 : fr->sblimit;
      fr->body_size = static_cast<int>(rate * 144000L / freq + fr->padding - 4);
      break;
    case 3:
      fr->decoder = do_layer3;
      // Side information: ISO/IEC 11172-3 2.4.1.7, ISO/IEC 13818-3 2.4.1.7.
      if (fr->lsf)
        ssize = fr->channels == 1 ? 9 : 17;
      else
        ssize = fr->channels == 1 ? 17 : 32;
      if (fr->crc_present) ssize += 2;
      fr->body_size = static_cast<int>(rate * 144000L / (freq << fr->lsf) + fr->padding - 4);
      break;
    default:
      message("Sorry, unknown layer type.\n");
      return 0;
  }
  return 1;
}

// Makes the next frame's buffer current. A Layer III body's own main data
// (after its side information) counts as history for the frame after it.
void frame_buffer_swap(int body_size, int layer) {
  bsbufold = bsbuf;
  bsbuf = bsspace[bsnum] + RESERVOIR_SIZE;
  bsnum = 1 - bsnum;
  body_cur = body_size;
  history_old = history_cur;
  history_cur = layer == 3 ? std::max(0, body_size - ssize) : 0;
}

void frame_history_reset() { history_cur = 0; }

int set_pointer(int backstep) {
  backstep = std::clamp(backstep, 0, RESERVOIR_SIZE);
  wordpointer = bsbuf + ssize - backstep;
  if (backstep)
    std::memmove(wordpointer, bsbufold + fsizeold - backstep, static_cast<size_t>(backstep));
  bitindex = 0;
  const int valid = backstep <= history_old;
  history_cur = std::min(backstep, history_old) + std::max(0, body_cur - ssize);
  return valid;
}

// ---------------------------------------------------------------------------
// Stream information

namespace {

const char* const layer_names[4] = {"Unknown", "I", "II", "III"};
const char* const mode_names[4] = {"Stereo", "Joint-Stereo", "Dual-Channel", "Single-Channel"};
char* lastdir = nullptr;

bool header_known(const frame* fr) {
  return fr->layer >= 1 && fr->layer <= 3 && fr->lsf >= 0 && fr->lsf <= 1 &&
         fr->freq_index >= 0 && fr->freq_index <= 8 && fr->bitrate_index >= 0 &&
         fr->bitrate_index <= 15;
}

int bitrate_of(const frame* fr) { return tabsel_123[fr->lsf][fr->layer - 1][fr->bitrate_index]; }

}  // namespace

void print_header(frame* fr) {
  if (!header_known(fr)) return;
  FILE* out = term_output();
  const char* nl = term_line_end();
  const char* version = fr->mpeg25 ? "2.5" : fr->lsf ? "2.0" : "1.0";
  std::fprintf(out, "MPEG %s, Layer: %s, Freq: %ld, mode: %s, modext: %d, BPF : %d%s", version,
               layer_names[fr->layer], freqs[fr->freq_index], mode_names[fr->mode & 3],
               fr->mode_extension, fr->body_size + 4, nl);
  std::fprintf(out, "Channels: %d, copyright: %s, original: %s, CRC: %s, emphasis: %d.%s",
               fr->channels, fr->copyright ? "Yes" : "No", fr->original ? "Yes" : "No",
               fr->crc_present ? "Yes" : "No", fr->emphasis, nl);
  std::fprintf(out, "Bitrate: %d Kbits/s, Extension value: %d%s", bitrate_of(fr), fr->private_bit, nl);
  std::fflush(out);
  term_refresh();
}

int split_dir_file(const char* path, char** dir, char** file) {
  const char* slash = std::strrchr(path, '/');
  if (!slash) {
    std::free(lastdir);
    lastdir = nullptr;
    *dir = nullptr;
    *file = const_cast<char*>(path);
    return 0;
  }
  *file = const_cast<char*>(slash + 1);
  const size_t len = static_cast<size_t>(slash - path) + 1;
  char* copy = static_cast<char*>(std::malloc(len + 1));
  if (!copy) {
    std::perror("memory");
    std::exit(1);
  }
  std::memcpy(copy, path, len);
  copy[len] = 0;
  if (lastdir && !std::strcmp(lastdir, copy)) {
    std::free(copy);
    *dir = lastdir;
    return 0;
  }
  std::free(lastdir);
  lastdir = copy;
  *dir = copy;
  return 1;
}

double compute_bpf(frame* fr) {
  if (!header_known(fr)) return 1.0;
  const double rate = bitrate_of(fr);
  const double f = static_cast<double>(freqs[fr->freq_index]);
  switch (fr->layer) {
    case 1: return 48000.0 * rate / f;
    case 2: return 144000.0 * rate / f;
    case 3: return 144000.0 * rate / (f * (1 << fr->lsf));
    default: return 1.0;
  }
}

double compute_tpf(frame* fr) {
  // Samples per frame, by layer.
  static const int bs[4] = {0, 384, 1152, 1152};
  if (!header_known(fr)) return 0.0;
  const double f = static_cast<double>(freqs[fr->freq_index]);
  if (fr->layer == 3) return bs[3] / (f * (1 << fr->lsf));
  return bs[fr->layer] / f;
}

double listening_time(frame* fr, int frame_num, long out_bytes, audio_info_struct* ai) {
  double delay = 0;
  if (out_bytes > 0 && ai && ai->rate > 0 && ai->channels > 0) {
    delay = static_cast<double>(out_bytes) / static_cast<double>(ai->rate) / ai->channels;
    if (ai->format & 0x100) delay /= 2;
  }
  return frame_num * compute_tpf(fr) - delay;
}

void print_stat(frame* fr, int frame_num, long out_bytes, audio_info_struct* ai) {
  // -q asks for warnings and errors only. (A front-end's own -R mode is
  // quiet too but reads the progress line.)
  if (param.quiet && !param.remote) return;
  const double bpf = compute_bpf(fr);
  // A cut last frame counts as a frame once its header is there: the slack
  // of a header's 4 bytes keeps the rounding of the average frame size from
  // adding one more.
  auto total = static_cast<int64_t>(std::ceil(static_cast<double>(bsr_filesize - 4) / bpf));
  if (total <= 0) total = static_cast<int64_t>(static_cast<double>(bsr_filesize - bsr_pt) / bpf);
  if (total > 0) {
    // The size gives an estimate only (free-running padding, tags, junk):
    // never a total below the frames already counted.
    total = std::max<int64_t>(total, frame_num);
    const int64_t percent = static_cast<int64_t>(frame_num) * 100 / total;
    std::fprintf(stderr, "\rFrame# %5d/%5lld (%3lld%c)   ", frame_num,
                 static_cast<long long>(total), static_cast<long long>(percent), '%');
  } else {
    // A stream of unknown length (a pipe, a socket): no total to show.
    std::fprintf(stderr, "\rFrame# %5d   ", frame_num);
  }
  double secs = listening_time(fr, frame_num, out_bytes, ai);
  if (!(secs > 0)) secs = 0;
  if (secs > 2e9) secs = 2e9;
  const long s = static_cast<long>(secs);
  std::fprintf(stderr, "Time:%3ld:%02ld  ", s / 60, s % 60);
  std::fprintf(stderr, " [IB:%7ld] ", static_cast<long>(bsr_endpt - bsr_pt));
  if (param.buffer) std::fprintf(stderr, " [OB:%7ld] ", out_bytes);
  progress_line_opened();
}

int get_songlen(frame* fr, int frames) {
  if (!fr) return 0;
  double n = frames;
  if (frames < 0) {
    if (!rd || rd->filelen < 0) return 0;
    n = static_cast<double>(static_cast<int64_t>(static_cast<double>(rd->filelen) / compute_bpf(fr)));
  }
  const double secs = n * compute_tpf(fr);
  return secs < 2e9 ? static_cast<int>(secs) : 2000000000;
}
