// Stream reader, frame layer, bit reader and stream information.
// (Skeleton: filled in by the frame-layer work.)
#include <cstdio>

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

unsigned long firsthead = 0;
unsigned long oldhead = 0;
unsigned char* bsbuf = nullptr;
unsigned char* bsbufold = nullptr;
int fsizeold = 0;
int ssize = 0;

unsigned char* wordpointer = nullptr;
int bitindex = 0;

int open_stream(const char*, int) { return 0; }
void read_frame_init() {}
int head_check(unsigned long) { return 0; }
int read_frame(frame*) { return 0; }
int decode_header(frame*, unsigned long) { return 0; }
int set_pointer(int) { return 0; }
void print_header(frame*) {}
int split_dir_file(const char*, char**, char**) { return 0; }
double compute_bpf(frame*) { return 1.0; }
double compute_tpf(frame*) { return 1.0; }
void print_stat(frame*, int, long, audio_info_struct*) {}
int get_songlen(frame*, int) { return 0; }
