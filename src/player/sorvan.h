// Shared records, globals and prototypes of the player.
//
// Every module defines its own globals; this header only declares what other
// modules use. The modules are grouped below in the order a frame travels:
// driver, stream input and frame layer, layer decoders, synthesis, output.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct audio_info_struct;  // audio.h
namespace tags {
struct info_frame;  // tags.h
struct text_fields;
}

// ---------------------------------------------------------------------------
// Settings record (getlopt / driver)

enum output_modes {
  OUTPUT_TEST = 0,
  OUTPUT_AUDIO = 1,
  OUTPUT_STDOUT = 2,
  OUTPUT_BUFFER = 3,
  OUTPUT_WAV = 4,  // a WAV file (--wav)
};

// Sample types of the output (--encoding): 16, 24 (3 bytes) and 32 bits
// signed, and float with full scale +-1.0; all little-endian.
enum class sample_kind { s16, s24, s32, f32 };
constexpr int SAMPLE_KINDS = 4;

struct parameter {
  int use_equalizer;
  int aggressive;
  int shuffle;
  int remote;
  int output_mode;
  int quiet;
  int buffer;
  int resync;
  int verbose;
  int single_mode;
  int stereo_output;
  int output_8bit;
  int fixed_rate;
  int downsample;
  int check_range;
  int doublespeed;
  int halfspeed;
  int reopen;
  sample_kind encoding;  // asked for with --encoding; the output may take another
};

extern parameter param;

// ---------------------------------------------------------------------------
// Frame record (common)

struct frame;

// Synthesis contract: append PCM at out + *fill, advance *fill, return clips.
using synth_func = int (*)(float* subbands, int channel, unsigned char* out, int* fill);
using synth_mono_func = int (*)(float* subbands, unsigned char* out, int* fill);
using decoder_func = int (*)(frame* fr, int output_mode, audio_info_struct* ai);

// One entry of a Layer II allocation table (tables.h).
struct al_table {
  short bits;
  short d;
};

struct frame {
  const al_table* alloc_table;
  synth_func synth;
  synth_mono_func synth_mono;
  int channels;
  int joint_bound;
  int channel_select;
  int sblimit;
  int synth_sblimit;
  int lsf;
  int mpeg25;
  int reduction;
  int change_level;
  int layer;
  decoder_func decoder;
  int crc_present;
  int bitrate_index;
  int freq_index;
  int padding;
  int private_bit;
  int mode;
  int mode_extension;
  int copyright;
  int original;
  int emphasis;
  int body_size;
};

// The largest body a header can announce: Layer II, 160 kbit/s at 8000 Hz
// with padding, 160 * 144000 / 8000 + 1 - 4 = 2877 bytes.
constexpr int MAX_BODY_SIZE = 2880;
// Layer III main data reaches up to 511 bytes back (the bit reservoir); the
// copy of set_pointer lands in front of the body.
constexpr int RESERVOIR_SIZE = 512;
// Zero bytes kept after every body. Damaged allocations or Huffman data can
// make a decoder read past the body; every such read lands here and reads
// zeros. Layer II reads at most 36096 bits (4512 bytes) from the body start,
// Layer I 12928 bits, Layer III (three granules within budget and one
// overrun) well under 4096 bytes past its main data; the bit reader touches
// two more bytes.
constexpr int BODY_GUARD = 4608;
constexpr int FRAME_BUFFER_SIZE = RESERVOIR_SIZE + MAX_BODY_SIZE + BODY_GUARD;

extern frame fr;
extern const int tabsel_123[2][3][16];
extern const long freqs[9];

// ---------------------------------------------------------------------------
// Stream readers (common)

struct reader {
  int (*init)(reader*);
  void (*close)();
  int (*head_read)(unsigned char* hbuf, unsigned long* head);
  int (*head_shift)(unsigned char* hbuf, unsigned long* head);
  int64_t (*skip_bytes)(int64_t len);
  int (*read_frame_body)(int size);
  int (*back_frame)(frame* fr, int num);
  int64_t (*tell)();
  int64_t (*rewind)();
  int64_t filelen;
};

extern reader readers[];
extern reader* rd;
extern int filept;
extern int filept_opened;
extern int64_t bsr_filesize;
extern int64_t bsr_startpt;
extern int64_t bsr_endpt;
extern int64_t bsr_pt;

// Opens a stream (a file, an HTTP URL, standard input for a null name, or
// fd); -1, with the system's message, when it cannot be read.
int open_stream(const char* name, int fd);
// errno of a read of the stream that failed, or 0.
int stream_read_error();

// ---------------------------------------------------------------------------
// Frame layer (common)

extern unsigned long firsthead;
extern unsigned long oldhead;
extern unsigned char* bsbuf;
extern unsigned char* bsbufold;
extern int fsizeold;
extern int ssize;

// Bytes of the current body the stream delivered (less than body_size when
// the stream ends inside the frame).
extern int body_bytes;
// Bits of a Layer I or II body after its CRC word that the stream
// delivered: LONG_MAX for a whole frame, fewer for the last frame of a
// stream cut short, whose blocks past them play as silence.
long delivered_bits(const frame* fr);
// The number of the current frame among the stream's audio frames, from 0
// (an information frame is not counted).
extern int64_t stream_frame_index;
// The stream_frame_index of the first audio frame of the part that plays (a
// stream of joined files has one part per file).
extern int64_t part_first_frame;
// Body size without padding of the current free-format stream; 0 when
// unknown.
extern int freeformat_body;

void read_frame_init();
int head_check(unsigned long head);
int read_frame(frame* fr);
int decode_header(frame* fr, unsigned long head);
// Buffer swap of read_frame: the body about to be read goes into the other
// buffer, the current one becomes the previous (bsbufold).
void frame_buffer_swap(int body_size, int layer);
// A new stream: no main data of earlier frames counts as reservoir.
void frame_history_reset();

// ---------------------------------------------------------------------------
// Bit reader (common). Branch-free: the buffers' guard bytes absorb every
// read past the end of a body.

extern unsigned char* wordpointer;
extern int bitindex;

inline unsigned int getbits(int number_of_bits) {
  if (!number_of_bits) return 0;
  unsigned long rval = (static_cast<unsigned long>(wordpointer[0]) << 16) |
                       (static_cast<unsigned long>(wordpointer[1]) << 8) | wordpointer[2];
  rval = (rval << bitindex) & 0xffffffUL;
  bitindex += number_of_bits;
  rval >>= 24 - number_of_bits;
  wordpointer += bitindex >> 3;
  bitindex &= 7;
  return static_cast<unsigned int>(rval);
}

inline unsigned int getbits_fast(int number_of_bits) {
  unsigned long rval = (static_cast<unsigned long>(wordpointer[0]) << 8) | wordpointer[1];
  rval = (rval << bitindex) & 0xffffUL;
  bitindex += number_of_bits;
  rval >>= 16 - number_of_bits;
  wordpointer += bitindex >> 3;
  bitindex &= 7;
  return static_cast<unsigned int>(rval);
}

inline unsigned int get1bit() {
  unsigned int rval = (static_cast<unsigned int>(*wordpointer) << bitindex) & 0xffU;
  bitindex++;
  wordpointer += bitindex >> 3;
  bitindex &= 7;
  return rval >> 7;
}

// Positions the reader backstep bytes before this frame's main data, copying
// them from the previous frame. Returns 1 when all of those bytes were
// delivered by the current stream, 0 when some of them predate it (the
// first frames of a stream joined in the middle, or of a new stream).
int set_pointer(int backstep);

// ---------------------------------------------------------------------------
// Stream information (common)

void print_header(frame* fr);
int split_dir_file(const char* path, char** dir, char** file);
double compute_bpf(frame* fr);
double compute_tpf(frame* fr);
void print_stat(frame* fr, int frame_num, long out_bytes, audio_info_struct* ai);
// The stream's time that the listener hears after frame_num frames, while the
// output still holds out_bytes: negative while those are of the stream before.
double listening_time(frame* fr, int frame_num, long out_bytes, audio_info_struct* ai);
int get_songlen(frame* fr, int frames);
// The title, artist, album, year and genre the stream's tags give, one line
// each.
void print_tags(FILE* out);
// Those fields, the tag at the start first, then the one at the end.
tags::text_fields stream_tags();
// The stream's information frame (Xing, Info, VBRI), or nullptr.
const tags::info_frame* stream_info();
// The information frame of the part that plays, or nullptr.
const tags::info_frame* part_info();
// The stream offset for a position 0..1 of the playing time, from the
// information frame's table of contents; -1 without one.
int64_t stream_seek_offset(double fraction);

// ---------------------------------------------------------------------------
// HTTP (httpget)

extern char* proxyurl;
extern unsigned long proxyip;
extern unsigned int proxyport;
extern char* httpauth;

int http_open(const char* url);
// Marks a name the user gave (a command-line argument, the play-list name, a
// front-end's play command) as a place the -u credentials may go, when it is
// an "http://" URL: they are sent to its host and port only. Relocation
// targets and play-list entries elsewhere come from servers and do not get
// them. Other names are ignored.
void http_named_by_user(const char* name);

// Helpers of the opener, declared here for its tests.
// Splits "[http://]host[:port][/path]": *host gets a malloc'd copy of the name
// (the caller frees it), *address the IPv4 address in network byte order.
// Returns a pointer into url at the path, or nullptr when the host is unknown.
const char* url2hostport(const char* url, char** host, unsigned long* address,
                         unsigned int* port);
// Sends the whole string; exits on failure.
void writestring(int fd, const char* string);
// Reads one line (at most size - 1 bytes, line break kept, zero-terminated)
// one byte at a time, so nothing after the line is consumed. Returns its
// length; exits at end of file or on a read error.
int readstring(char* buffer, int size, int fd);
// Base64 of the string source into destination, which holds at least
// 4 * ((strlen(source) + 2) / 3) + 1 bytes.
void encode64(const char* source, char* destination);

// ---------------------------------------------------------------------------
// Layer decoders (layer1, layer2, layer3)

extern float muls[27][64];

int do_layer1(frame* fr, int output_mode, audio_info_struct* ai);
int do_layer2(frame* fr, int output_mode, audio_info_struct* ai);
int do_layer3(frame* fr, int output_mode, audio_info_struct* ai);
void init_layer2();
void get_II_stuff(frame* fr);
void init_layer3(int synth_sblimit);
// Forgets the IMDCT overlap of the previous frames.
void layer3_reset();

// The hand-over of one Layer I or II time slot (layer1): which channels the
// frame gives (0 or 1 alone, LAYER12_MIX, or LAYER12_BOTH), and the
// synthesis of one slot of them.
constexpr int LAYER12_BOTH = -1;
constexpr int LAYER12_MIX = 3;
int I_channel_choice(const frame* fr);
int I_synth_slot(const frame* fr, int single, float* left, float* right);

// ---------------------------------------------------------------------------
// Synthesis (tabinit, dct64, decode*, equalizer)

extern float decwin[512 + 32];
extern float* pnts[5];
// The same coefficients in double precision, for dct64_precise.
extern double pnts_precise[5][16];
extern float equalizer[2][32];
extern unsigned char* conv16to8;

void make_decode_tables(long scale);
void dct64(float* out0, float* out1, const float* samples);
// The same transform computed in double precision (outputs stored as float):
// the synthesis of the wide encodings, whose float output is to be within a
// small fraction of a 16-bit LSB of the exact filter.
void dct64_precise(float* out0, float* out1, const float* samples);
void do_equalizer(float* bandPtr, int channel);
void load_equalizer();
void make_conv16to8_table(int mode);

int synth_1to1(float* bandPtr, int channel, unsigned char* out, int* pnt);
int synth_1to1_8bit(float* bandPtr, int channel, unsigned char* out, int* pnt);
int synth_1to1_mono(float* bandPtr, unsigned char* out, int* pnt);
int synth_1to1_mono2stereo(float* bandPtr, unsigned char* out, int* pnt);
int synth_1to1_8bit_mono(float* bandPtr, unsigned char* out, int* pnt);
int synth_1to1_8bit_mono2stereo(float* bandPtr, unsigned char* out, int* pnt);

int synth_2to1(float* bandPtr, int channel, unsigned char* out, int* pnt);
int synth_2to1_8bit(float* bandPtr, int channel, unsigned char* out, int* pnt);
int synth_2to1_mono(float* bandPtr, unsigned char* out, int* pnt);
int synth_2to1_mono2stereo(float* bandPtr, unsigned char* out, int* pnt);
int synth_2to1_8bit_mono(float* bandPtr, unsigned char* out, int* pnt);
int synth_2to1_8bit_mono2stereo(float* bandPtr, unsigned char* out, int* pnt);

int synth_4to1(float* bandPtr, int channel, unsigned char* out, int* pnt);
int synth_4to1_8bit(float* bandPtr, int channel, unsigned char* out, int* pnt);
int synth_4to1_mono(float* bandPtr, unsigned char* out, int* pnt);
int synth_4to1_mono2stereo(float* bandPtr, unsigned char* out, int* pnt);
int synth_4to1_8bit_mono(float* bandPtr, unsigned char* out, int* pnt);
int synth_4to1_8bit_mono2stereo(float* bandPtr, unsigned char* out, int* pnt);

// The n-to-m conversion takes rates below this one.
constexpr long NTOM_RATE_LIMIT = 96000;
// Sets the conversion step; -1 (with a message) for rates it cannot convert
// between: one out of range, or more than 1:8 up.
int synth_ntom_set_step(long input_rate, long output_rate);
int synth_ntom(float* bandPtr, int channel, unsigned char* out, int* pnt);
int synth_ntom_8bit(float* bandPtr, int channel, unsigned char* out, int* pnt);
int synth_ntom_mono(float* bandPtr, unsigned char* out, int* pnt);
int synth_ntom_mono2stereo(float* bandPtr, unsigned char* out, int* pnt);
int synth_ntom_8bit_mono(float* bandPtr, unsigned char* out, int* pnt);
int synth_ntom_8bit_mono2stereo(float* bandPtr, unsigned char* out, int* pnt);

// Each family forgets its filter history (and the n-to-m converter its
// phase): the next stream starts from silence.
void synth_1to1_reset();
void synth_2to1_reset();
void synth_4to1_reset();
void synth_ntom_reset();

// Most bytes one synthesis call pair (both channels of one time slot) can
// append: 256 samples per channel at 1:8, two channels, 32 bits.
constexpr int MAX_SLOT_BYTES = 2048;


// One synthesis family's functions for one sample type: both channels, one
// channel alone, one channel into both output channels. The 16-bit entries
// behave as the named functions above.
struct synth_set {
  synth_func stereo;
  synth_mono_func mono;
  synth_mono_func mono2stereo;
};
// Each is indexed by sample_kind.
extern const synth_set* const synth_1to1_sets;
extern const synth_set* const synth_2to1_sets;
extern const synth_set* const synth_4to1_sets;
extern const synth_set* const synth_ntom_sets;

// ---------------------------------------------------------------------------
// PCM output buffer and output routing (buffer)

extern unsigned char* pcm_sample;
extern int pcm_point;
extern int audiobufsize;

void audio_flush(int output_mode, audio_info_struct* ai);

// ---------------------------------------------------------------------------
// Driver (sorvan)

extern const char* prgName;
extern long outscale;
extern int numframes;
extern int startFrame;
extern volatile sig_atomic_t intflag;
extern volatile sig_atomic_t remflag;
extern int frontend_type;
extern char* listname;
// Set at start-up when standard output carries the PCM stream (-s).
extern int pcm_to_stdout;

// The whole usage text on standard output; exits with status 0.
[[noreturn]] void usage(const char* arg);
// The usage line and where to find more, on standard error; exits with 1.
[[noreturn]] void short_usage();
void print_title();
void set_verbose(const char* arg);
void set_output(const char* arg);
void catch_interrupt(int sig);
void catch_child(int sig);

char* find_next_file(int argc, char* argv[]);
void init_input(int argc, char* argv[]);
void shuffle_files(int count);
char* get_next_file(int argc, char* argv[]);
// The next name to play: one played before again (after the "back" key),
// or the next of get_next_file's names with play-lists expanded.
char* next_name(int argc, char* argv[]);

void play_frame(int init, frame* fr);
// A new stream starts with no history of the previous one in the decoders.
void decoder_reset();
// Gapless play: drops what the encoder added at the start and the end of
// a stream (the LAME tag's delay and padding, and the decoder's delay) from
// the bytes about to be handed to the output; *bytes becomes what is left.
void gapless_cut(unsigned char* pcm, int* bytes);
// Stream samples before the first one that gapless play keeps (0 when the
// stream is played whole): where time 0 of the stream lies.
int64_t gapless_lead(const frame* fr);
void set_synth_functions(frame* fr);
void reset_audio();

// Key control while a stream plays (a terminal, or the front-end's input).
void term_open(const char* file);
// Takes one key; may end the stream, or move the frame counter and budget.
void term_control(frame* fr, int* frame_counter, int saved_budget);
void term_refresh();
void term_close();
// Where the lines about the playing stream go (its name, its header): the
// key-control terminal while its screen is open, else standard error (with
// the progress line ended). Standard output carries PCM or nothing.
FILE* term_output();
// The line end for term_output().
const char* term_line_end();

char* handle_remote();
void catch_remote(int sig);
void print_rheader(frame* fr);

// Counts a name that could not be opened; false when the run is to end
// (random play that found nothing to play for too long).
bool name_failed();

// The player's entry point; main only calls it.
int sorvan_main(int argc, char* argv[]);
