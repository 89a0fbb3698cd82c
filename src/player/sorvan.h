// Shared records, globals and prototypes of the player.
//
// Every module defines its own globals; this header only declares what other
// modules use. The modules are grouped below in the order a frame travels:
// driver, stream input and frame layer, output. The decoding is the
// decoder library's (sorvan/decoder.h).
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "header.h"
#include "sorvan/decoder.h"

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
enum class sample_type { s16, s24, s32, f32 };
constexpr int SAMPLE_TYPES = 4;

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
  sample_type encoding;  // asked for with --encoding; the output may take another
};

extern parameter param;

// ---------------------------------------------------------------------------
// Frame record (common): the fields of the header of the frame that plays.

struct frame_header : mpeg::frame_fields {
  // 2 for a frame that may change the output (the first of a stream or of
  // a part, a new frequency, mode class, version or layer), 1 for any other.
  int change_level;
};
// The player calls its record a frame; the decoder keeps its own.
using frame = frame_header;

extern frame fr;

using mpeg::freqs;
using mpeg::MAX_BODY_SIZE;
using mpeg::tabsel_123;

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

// The frame read last: its header (with the fields resync keeps) and the
// bytes of its body that arrived, and its whole size.
const unsigned char* frame_data();
int frame_delivered();
int frame_size();
// Whether read_frame gave the frame before once more (slow play).
extern bool frame_repeated;
// Set when the frames from here on take no main data from the frames
// before (a new stream, a gap, a seek); the player tells the decoder.
extern bool history_break;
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
// A new stream: no main data of earlier frames counts as reservoir.
void frame_history_reset();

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
// Equalizer factors (sorvan)

// The factors of "equalize.dat" in the working directory, 1.0 where it
// gives none.
void load_equalizer(float factors[2][32]);

// Most bytes the player hands the output beyond a chunk's nominal size.
constexpr int MAX_SLOT_BYTES = 2048;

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

// The next name to play: one played before again (after the "back" key),
// a front-end's, or the next of the run's names with play-lists expanded.
char* next_name();

void play_frame(int init, frame* fr);
// The frame read last goes to the decoder's history without being played
// (a skipped frame still feeds the Layer III reservoir).
void skip_frame();
// Decodes the frame read last (once more, when the frame layer repeats it).
int decode_frame(const sorvan_pcm** pcm);
// The player's decoder, made with the player's options at its first use.
sorvan_decoder* player_decoder();
// A new stream starts with no history of the previous one in the decoders.
void decoder_reset();
// A new output scale for the decoder (the volume keys).
void decoder_scale(long scale);
long decoder_scale_now();
// Gapless play: drops what the encoder added at the start and the end of
// a stream (the LAME tag's delay and padding, and the decoder's delay) from
// the bytes about to be handed to the output; *bytes becomes what is left.
void gapless_cut(unsigned char* pcm, int* bytes);
// Stream samples before the first one that gapless play keeps (0 when the
// stream is played whole): where time 0 of the stream lies.
int64_t gapless_lead(const frame* fr);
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
