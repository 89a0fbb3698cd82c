// Helpers shared by the tests: running the player, temporary files, and a
// writer of MPEG audio frame headers and bodies with chosen fields.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

using bytes = std::vector<unsigned char>;

struct run_result {
  int status = -1;     // exit status, or 128 + signal number
  std::string out;     // standard output
  std::string err;     // standard error
};

// A piece of standard input written not before at_seconds after the start.
struct input_piece {
  double at_seconds = 0;
  std::string data;
};

// A signal sent to the program at_seconds after the start.
struct timed_signal {
  double at_seconds = 0;
  int signal = 0;
};

struct run_options {
  std::string input;                 // fed to standard input (then closed)
  std::vector<std::string> env;      // extra NAME=VALUE entries
  std::string argv0;                 // program name to pass (default: the binary's path)
  double timeout_seconds = 60;       // killed after this
  // Written after `input`, one write each, in order; standard input is
  // closed after the last piece.
  std::vector<input_piece> paced_input;
  std::vector<timed_signal> signals;
  std::string cwd;                   // working directory of the program (default: the test's)
  // The player runs with --progress: its standard error is a pipe here, and
  // the tests read its progress lines as a terminal would show them.
  bool progress = true;
};

// data cut into pieces of piece_size bytes, the k-th due at k * interval
// seconds: a pipe that delivers a stream in small parts.
std::vector<input_piece> in_pieces(const std::string& data, size_t piece_size, double interval);

// Runs the built player with the given arguments.
run_result run_sorvan(const std::vector<std::string>& args, const run_options& opts = {});
// Runs any program (path, argv[0..]).
run_result run_program(const std::string& path, const std::vector<std::string>& argv,
                       const run_options& opts = {});

// A program started in the background with pipes to its standard input,
// output and error, set up as for a run: no controlling terminal, the
// tests' ALSA configuration, opts.env and opts.cwd (the rest of opts is not
// used). The caller writes, reads and closes the pipes and reaps the process.
struct child_process {
  int pid = -1;
  int in = -1;   // writing end of its standard input
  int out = -1;  // reading end of its standard output
  int err = -1;  // reading end of its standard error
};
child_process start_program(const std::string& path, const std::vector<std::string>& argv,
                            const run_options& opts = {});
// The built player so started (argv[0] as for run_sorvan).
child_process start_sorvan(const std::vector<std::string>& args, const run_options& opts = {});

// Reading the player's messages: the frame numbers of its progress lines
// ("Frame# n"), the names of "Playing MPEG stream from NAME ...", and how
// often a text occurs.
std::vector<int> progress_frames(const std::string& err);
std::vector<std::string> played_names(const std::string& err);
int count_of(const std::string& text, const std::string& what);

// One progress line, "\rFrame# %5d[/%5d (%3d%)]   Time:%3d:%02d   [IB:%7ld] [ [OB:%7ld] ]",
// split into its fields.
struct progress_line {
  int frame = 0;
  int total = -1;           // -1: a stream of unknown length shows no total
  int percent = -1;
  int seconds = 0;          // the time shown
  int left = -1;            // the time left in brackets; -1 without a total
  long input_bytes = 0;     // [IB: n]
  long output_bytes = -1;   // [OB: n]; -1 when the line has none
};
// Parses the progress line that starts at text[at]; its length, or 0 when no
// whole progress line starts there.
size_t parse_progress_line(const std::string& text, size_t at, progress_line* line);

// Standard error of a run, split where the end of the run begins. While the
// buffer process plays out what it still holds at the end, the player shows
// a progress line with the last stream's frame counter and the bytes held
// every 100 ms; how many (none, one or a few) depends on the timing. They are
// the progress lines at the very end that show last_counter: a stream's own
// progress lines never show the counter the stream ends with, because the
// counter moves on after each of them. In a run that is not quiet they
// follow the last stream's closing line.
struct run_end {
  std::string before;                  // everything before the play-out lines
  std::vector<progress_line> playout;  // the play-out lines, in order
};
run_end split_run_end(const std::string& err, int last_counter);

// What is wrong with play-out lines, or "" when nothing: each shows bytes
// still held (more than 0, at most max_held), and never more than the line
// before, because the decoder commits nothing once the last stream has
// ended.
std::string playout_fault(const std::vector<progress_line>& lines, long max_held);

// text with the fields of its progress lines that depend on how far the
// buffer process has come masked: the bytes the output holds, and the time
// shown, which is the decoded time less what the output holds.
std::string without_output_levels(const std::string& text);

// A fresh directory below the build tree, removed when the object goes.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const bytes& data);
void write_file(const std::string& path, const std::string& data);
bytes read_file(const std::string& path);
bool file_exists(const std::string& path);

// Paths of the source tree, the build tree and the conformance vectors.
std::string source_dir();
std::string build_dir();
std::string vectors_dir();
// The path of a conformance file, or "" when the vectors are absent.
std::string vector_file(const std::string& name);

// The vector path the tests of internal pieces put on the states they make
// (the choice of synth_select_simd): the one SORVAN_SIMD names, as the
// player takes it (tests/CMakeLists.txt runs those tests once per path),
// else 0, the best the processor has.
int simd_choice();

// Fields of a frame header; the defaults make an MPEG-1 Layer II 128 kbit/s
// 44100 Hz joint-stereo frame without CRC.
struct header_fields {
  unsigned version = 3;      // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5, 1 reserved
  unsigned layer = 2;        // 1, 2, 3; 4 writes layer bits 00
  unsigned crc = 0;          // 1: a CRC word follows (protection bit 0)
  unsigned bitrate_index = 8;
  unsigned freq_bits = 0;    // 0..3 as in the header
  unsigned padding = 0;
  unsigned private_bit = 0;
  unsigned mode = 1;
  unsigned mode_extension = 0;
  unsigned copyright = 0;
  unsigned original = 0;
  unsigned emphasis = 0;
};

uint32_t header_word(const header_fields& h);
// The fields of a header word (the sync bits are not checked).
header_fields parse_header(uint32_t word);
// Body size the header announces (frame length without its 4 header bytes).
int body_size(const header_fields& h);
// One frame: header, then a body of the announced size filled with `fill`.
bytes make_frame(const header_fields& h, unsigned char fill = 0);
// count frames in a row.
bytes make_frames(const header_fields& h, int count, unsigned char fill = 0);
void append(bytes& to, const bytes& what);
// The frames of a stream that holds frames only (no tags, no free format),
// cut by their headers; a last frame cut short is left out.
std::vector<bytes> split_frames(const bytes& s);

// Bit writer for hand-made bodies, most significant bit first.
class bit_writer {
 public:
  void put(uint32_t value, int bits);
  const bytes& data() const { return data_; }
  int bit_count() const { return bits_; }
  // Pads with zero bits to the given byte length.
  bytes padded(size_t length) const;

 private:
  bytes data_;
  int bits_ = 0;
};

// A 16-bit PCM WAV file.
bytes make_wav(const std::vector<int16_t>& samples, int channels, int rate);

// frames_per_channel samples per channel of a test signal: a few sines
// whose amplitudes change, plus a little noise (interleaved, left first).
std::vector<int16_t> test_signal(int frames_per_channel, int channels, int rate);

// Encodes a WAV file with Debian's shineenc (extra options such as
// {"-b", "128"} or {"-m"}). Returns false when shineenc is missing or fails.
bool shine_encode(const std::string& wav, const std::string& mp3,
                  const std::vector<std::string>& options = {});

std::string as_string(const bytes& b);

// A pipe whose write end a thread feeds with data, piece_size bytes per
// write and a pause between writes, then closes: the way pipes and sockets
// deliver a stream. Whoever takes read_fd() closes it. The writer stops
// when the object goes, delivered or not.
class pipe_feeder {
 public:
  pipe_feeder(bytes data, size_t piece_size, int pause_microseconds);
  ~pipe_feeder();
  pipe_feeder(const pipe_feeder&) = delete;
  pipe_feeder& operator=(const pipe_feeder&) = delete;
  int read_fd() const { return read_fd_; }

 private:
  int read_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

// ---------------------------------------------------------------------------
// Tags and information frames, as taggers and encoders write them.

// One ID3v2 frame: its name (three letters for 2.2, four after) and data.
struct id3_frame {
  std::string id;
  bytes data;
  unsigned flags = 0;  // the second flag byte (2.3 and 2.4)
};
// An ID3v2 tag of major version 2, 3 or 4 with the given header flags and
// zero padding after the frames. A 2.4 tag with the footer flag (0x10) gets
// its "3DI" footer.
bytes id3v2_tag(int version, const std::vector<id3_frame>& frames, unsigned flags = 0, size_t padding = 0);
// The data of a text frame: encoding byte, then the text as given.
bytes id3_text(unsigned char encoding, const std::string& text);
// One string of an ID3v2 text from UTF-8, in the encoding given (0 Latin-1,
// code points above 0xFF as '?'; 1 UTF-16 little-endian after its
// byte-order mark; 2 UTF-16BE; 3 UTF-8), with its terminator when asked.
bytes id3_string(unsigned char encoding, const std::string& utf8, bool terminated = false);
// A text frame's data holding several values, terminated one from the next
// (how 2.4 writes them; "/" separates nothing).
bytes id3_values(unsigned char encoding, const std::vector<std::string>& values);
// A TXXX frame's data: description and value.
bytes id3_txxx(unsigned char encoding, const std::string& description, const std::string& value);
// A COMM frame's data: language, description and text.
bytes id3_comment(unsigned char encoding, const std::string& description, const std::string& text,
                  const std::string& language = "eng");
// A picture frame's data holding size bytes of 0xFF, as compressed images
// are full of them.
bytes id3_picture(size_t size);
// Unsynchronisation: a 0x00 after every 0xFF.
bytes unsynchronised(const bytes& data);
// A 128-byte ID3v1 tag (fields cut or zero-padded to 30, 30, 30, 4 bytes).
bytes id3v1_tag(const std::string& title, const std::string& artist, const std::string& album,
                const std::string& year, unsigned char genre);
// A 227-byte TAG+ block.
bytes tagplus_block(const std::string& title, const std::string& artist, const std::string& album);
// One APEv2 item: its key and value as bytes (several values of a text
// item stand apart by '\0'); flags 0 is text, 2 binary, 4 an external
// locator.
struct ape_item {
  std::string key;
  std::string value;
  uint32_t flags = 0;
};
// An APEv2 tag (version 2000) of the items, with header and/or footer.
bytes ape_tag(const std::vector<ape_item>& items, bool header = true, bool footer = true);
// An APEv2 tag with one item, "Title", whose value bytes look like a frame
// header, with header and/or footer.
bytes ape_tag(bool header, bool footer);

// ReplayGain values to write into a tag: gains in dB, peaks as a fraction
// of full scale; each left out when absent.
struct gain_tags {
  std::optional<double> track_gain = {}, track_peak = {}, album_gain = {}, album_peak = {};
};
// As taggers write them: REPLAYGAIN_TRACK_GAIN "-6.20 dB",
// REPLAYGAIN_TRACK_PEAK "0.988000", ... as TXXX frames (UTF-8) or APEv2
// items.
std::vector<id3_frame> id3_gain_frames(const gain_tags& gains);
std::vector<ape_item> ape_gain_items(const gain_tags& gains);
// A Lyrics3 version 2 tag holding one lyrics field.
bytes lyrics3_tag(const std::string& lyrics);

// A Layer III frame with the header h carrying an information header:
// "Xing", "Info" or "VBRI", the frame and byte counts, a table of contents
// that rises evenly, and (delay >= 0, Xing and Info only) a LAME extension
// with the given delay and padding.
bytes info_frame(const header_fields& h, const std::string& kind, uint32_t frames, uint32_t bytes_count,
                 int delay = -1, int padding = 0);
// The LAME extension of an information frame, as LAME writes it.
struct lame_fields {
  int delay = 576;   // 0..4095 samples
  int padding = 0;   // 0..4095 samples
  // ReplayGain in dB (-51.1 .. 51.1, kept to 0.1 dB): the "radio" field
  // (track) and the "audiophile" field (album), originator "set
  // automatically"; absent fields stay zero.
  std::optional<double> track_gain = {}, album_gain = {};
  float peak = 0;    // written as a big-endian float; 0: none
};
// The same with a LAME extension of the given fields (Xing and Info only).
bytes info_frame(const header_fields& h, const std::string& kind, uint32_t frames, uint32_t bytes_count,
                 const lame_fields& lame);
// A stream of frames (beginning with a frame, as shineenc writes them) behind
// an information frame of that kind with the LAME extension: its header is
// the stream's first, its counts are the stream's frames and all bytes.
bytes with_info_frame(const bytes& stream, const lame_fields& lame, const std::string& kind = "Info");

// Little-endian 16-bit samples from bytes.
std::vector<int16_t> to_samples(const std::string& pcm);
std::vector<int16_t> to_samples(const bytes& pcm);

}  // namespace testkit
