// Stream reader, frame layer, bit reader and stream information.
// (Skeleton: filled in by the frame-layer work.)
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "audio.h"
#include "sorvan.h"

frame fr;
const int tabsel_123[2][3][16] = {};
const long freqs[9] = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000};

reader readers[1] = {};
reader* rd = nullptr;
int filept = -1;
int filept_opened = 0;
int64_t bsr_filesize = 0;
int64_t bsr_startpt = 0;
int64_t bsr_endpt = 0;
int64_t bsr_pt = 0;

namespace {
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
}  // namespace

unsigned long firsthead = 0;
unsigned long oldhead = 0;
unsigned char* bsbuf = bsspace[1] + RESERVOIR_SIZE;
unsigned char* bsbufold = bsspace[0] + RESERVOIR_SIZE;
int fsizeold = 0;
int ssize = 0;

unsigned char* wordpointer = nullptr;
int bitindex = 0;

int open_stream(const char*, int) { return 0; }
void read_frame_init() {}
int head_check(unsigned long) { return 0; }
int read_frame(frame*) { return 0; }
int decode_header(frame*, unsigned long) { return 0; }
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
void print_header(frame*) {}
int split_dir_file(const char*, char**, char**) { return 0; }
double compute_bpf(frame*) { return 1.0; }
double compute_tpf(frame*) { return 1.0; }
void print_stat(frame*, int, long, audio_info_struct*) {}
int get_songlen(frame*, int) { return 0; }
