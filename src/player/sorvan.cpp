// The player's driver: command line, start-up, the list of streams and the
// loops over streams and frames.
#include "sorvan.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

// The screen library's functions, without its macros (clear, refresh, ...)
// that would rewrite any call of that name in this file.
#define NCURSES_NOMACROS
#include <curses.h>

#include "audio.h"
#include "control.h"
#include "getlopt.h"
#include "http.h"
#include "messages.h"
#include "playlist.h"
#include "tags.h"
#include "version.h"
#include "wav.h"
#include "xfermem.h"

parameter param = {
    .use_equalizer = 0,
    .aggressive = 0,
    .shuffle = 0,
    .remote = 0,
    .output_mode = OUTPUT_AUDIO,
    .quiet = 0,
    .buffer = 0,
    .resync = 1,
    .verbose = 0,
    .single_mode = -1,
    .stereo_output = 0,
    .output_8bit = 0,
    .fixed_rate = 0,
    .downsample = 0,
    .check_range = 0,
    .doublespeed = 0,
    .halfspeed = 0,
    .reopen = 0,
    .encoding = sample_type::s16,
};
const char* prgName = "sorvan";
long outscale = 32768;
int numframes = -1;
int startFrame = 0;
volatile sig_atomic_t intflag = 0;
volatile sig_atomic_t remflag = 0;
int frontend_type = 0;
char* listname = nullptr;
int pcm_to_stdout = 0;

namespace {

// Exit statuses; 255 (the audio device cannot be opened) comes from the
// output module.
constexpr int EXIT_FAILED = 1;          // a usage error, or a name that failed
constexpr int EXIT_NOTHING_PLAYED = 2;  // every name failed
constexpr int EXIT_INTERRUPTED = 130;   // ended by an interrupt, as shells count it

constexpr long MAX_FIXED_RATE = SORVAN_RATE_LIMIT - 1;

// --no-gapless: the encoder's delay and padding are played.
int no_gapless = 0;

// The command line, kept for the option handlers that report how an option
// was written.
int cmd_argc = 0;
char** cmd_argv = nullptr;

// The option as it was written, for messages: its long name when the
// argument followed "--name" in the next element, else its letter.
const char* option_as_written(const char* arg, const char* letter) {
  if (cmd_argv && loptind >= 2 && loptind <= cmd_argc && arg == cmd_argv[loptind - 1] &&
      std::strncmp(cmd_argv[loptind - 2], "--", 2) == 0)
    return cmd_argv[loptind - 2] + 2;
  return letter;
}

// An option's number: the whole argument must be one, within min..max. The
// parser's own conversion would take "48k" as 48 and "abc" as 0.
long option_number(const char* arg, const char* letter, long min, long max) {
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(arg, &end, 10);
  const bool digits = std::isdigit(static_cast<unsigned char>(arg[0])) ||
                      ((arg[0] == '-' || arg[0] == '+') && std::isdigit(static_cast<unsigned char>(arg[1])));
  if (!digits || *end || errno == ERANGE || v < min || v > max) {
    message("%s: Bad number \"%s\" for option \"%s\" (a whole number from %ld to %ld).\n", prgName,
            printable_name(arg).c_str(), option_as_written(arg, letter), min, max);
    std::exit(EXIT_FAILED);
  }
  return v;
}

int count_option(const char* arg, const char* letter) {
  return static_cast<int>(option_number(arg, letter, 0, INT_MAX));
}

void set_skip(const char* arg) { startFrame = count_option(arg, "k"); }
void set_frames(const char* arg) { numframes = count_option(arg, "n"); }
void set_doublespeed(const char* arg) { param.doublespeed = count_option(arg, "d"); }
void set_halfspeed(const char* arg) { param.halfspeed = count_option(arg, "h"); }
void set_buffer(const char* arg) { param.buffer = count_option(arg, "b"); }
// 0 is the stream's own rate; the conversion takes rates below 96000 Hz.
void set_rate(const char* arg) { param.fixed_rate = static_cast<int>(option_number(arg, "r", 0, MAX_FIXED_RATE)); }
// A negative scale inverts the samples; the window tables are computed in
// double, so any int is safe.
void set_gain(const char* arg) { ai.gain = option_number(arg, "g", INT_MIN, INT_MAX); }
void set_scale(const char* arg) { outscale = option_number(arg, "f", INT_MIN, INT_MAX); }

// --start and --duration: a time, or the run does not start.
void set_time(const char* arg, double* target, const char* name) {
  if (!parse_time(arg, target)) {
    message("%s: Bad time \"%s\" for option \"%s\" ([[h:]m:]s[.fraction]).\n", prgName,
            printable_name(arg).c_str(), name);
    std::exit(EXIT_FAILED);
  }
}
void set_start(const char* arg) { set_time(arg, &start_seconds, "start"); }
void set_duration(const char* arg) { set_time(arg, &duration_seconds, "duration"); }

// --wav FILE: the output goes into a WAV file, opened once the options are read.
const char* wav_name = nullptr;
void set_wav(const char* arg) {
  wav_name = arg;
  param.output_mode = OUTPUT_WAV;
}

void set_encoding(const char* arg) {
  static const struct {
    const char* name;
    sample_type kind;
  } names[] = {{"s16", sample_type::s16}, {"s24", sample_type::s24}, {"s32", sample_type::s32},
               {"f32", sample_type::f32}};
  for (const auto& n : names)
    if (std::strcmp(arg, n.name) == 0) {
      param.encoding = n.kind;
      return;
    }
  std::fprintf(stderr, "%s: unknown encoding '%s' (s16, s24, s32 or f32)\n", prgName, arg);
  std::exit(1);
}

// -u: the parser has stored its copy in httpauth, and loptarg still points
// at the text in the argument list, which every user can read in the process
// list. The password (after the first colon, or the whole text without one)
// is overwritten there; the user name may stay visible.
void hide_auth(const char*) {
  char* colon = std::strchr(loptarg, ':');
  char* password = colon ? colon + 1 : loptarg;
  std::memset(password, 'x', std::strlen(password));
}

void set_timeout(const char* arg) {
  char* end = nullptr;
  const double seconds = std::strtod(arg, &end);
  // A day bounds it: the wait is counted in milliseconds of a long long.
  if (end == arg || *end || !(seconds > 0 && seconds <= 86400)) {
    std::fprintf(stderr, "%s: The timeout must be a number of seconds above 0, not \"%s\".\n",
                 prgName, arg);
    std::exit(1);
  }
  http_timeout = seconds;
}

void set_auth_file(const char* arg) { http_auth_file(arg); }

// The option rows; the order matters where two rows share a short name or a
// target (the first match wins).
const option_entry opts[] = {
    {'k', "skip", LOPT_ARG, set_skip, nullptr, 0},
    {'a', "audiodevice", LOPT_ARG | LOPT_STRING, nullptr, &ai.device, 0},
    {'2', "2to1", 0, nullptr, &param.downsample, 1},
    {'4', "4to1", 0, nullptr, &param.downsample, 2},
    {'t', "test", 0, nullptr, &param.output_mode, OUTPUT_TEST},
    {'s', "stdout", 0, nullptr, &param.output_mode, OUTPUT_STDOUT},
    {'c', "check", 0, nullptr, &param.check_range, 1},
    {'v', "verbose", 0, set_verbose, nullptr, 0},
    {'q', "quiet", 0, nullptr, &param.quiet, 1},
    {'y', "resync", 0, nullptr, &param.resync, 0},
    {'0', "single0", 0, nullptr, &param.single_mode, 0},
    {0, "left", 0, nullptr, &param.single_mode, 0},
    {'1', "single1", 0, nullptr, &param.single_mode, 1},
    {0, "right", 0, nullptr, &param.single_mode, 1},
    {'m', "singlemix", 0, nullptr, &param.single_mode, 3},
    {0, "mix", 0, nullptr, &param.single_mode, 3},
    {0, "mono", 0, nullptr, &param.single_mode, 3},
    {0, "stereo", 0, nullptr, &param.stereo_output, 1},
    {0, "reopen", 0, nullptr, &param.reopen, 1},
    {'g', "gain", LOPT_ARG, set_gain, nullptr, 0},
    {'r', "rate", LOPT_ARG, set_rate, nullptr, 0},
    {0, "8bit", 0, nullptr, &param.output_8bit, 1},
    {0, "encoding", LOPT_ARG, set_encoding, nullptr, 1},  // value 1: not the end of the options
    {0, "wav", LOPT_ARG, set_wav, nullptr, 1},
    {0, "headphones", 0, nullptr, &ai.output, 0},
    {0, "speaker", 0, nullptr, &ai.output, 1},
    {0, "lineout", 0, nullptr, &ai.output, 2},
    {'o', "output", LOPT_ARG | LOPT_STRING, set_output, nullptr, 0},
    {'f', "scale", LOPT_ARG, set_scale, nullptr, 0},
    {'n', "frames", LOPT_ARG, set_frames, nullptr, 0},
    {'b', "buffer", LOPT_ARG, set_buffer, nullptr, 0},
    {'R', "remote", 0, nullptr, &param.remote, 1},
    {'d', "doublespeed", LOPT_ARG, set_doublespeed, nullptr, 0},
    {'h', "halfspeed", LOPT_ARG, set_halfspeed, nullptr, 0},
    {'p', "proxy", LOPT_ARG | LOPT_STRING, nullptr, &proxyurl, 0},
    {'@', "list", LOPT_ARG | LOPT_STRING, nullptr, &listname, 0},
    {'z', "shuffle", 0, nullptr, &param.shuffle, 1},
    {'Z', "random", 0, nullptr, &param.shuffle, 2},
    {0, "equalizer", 0, nullptr, &param.use_equalizer, 1},
    {0, "aggressive", 0, nullptr, &param.aggressive, 2},
    {'u', "auth", LOPT_ARG | LOPT_STRING, hide_auth, &httpauth, 0},
    {0, "auth-file", LOPT_ARG, set_auth_file, nullptr, 1},  // value: not read as the end of the options
    {0, "timeout", LOPT_ARG, set_timeout, nullptr, 1},
    {0, "no-reconnect", 0, nullptr, &http_reconnect, 0},
    {0, "cafile", LOPT_ARG | LOPT_STRING, nullptr, &http_cafile, 0},
    {'?', "help", 0, usage, nullptr, 0},
    {0, "no-gapless", 0, nullptr, &no_gapless, 1},
    // A row without a target returns its value, which must not be 0 (the
    // end of the options).
    {0, "start", LOPT_ARG, set_start, nullptr, 1},
    {0, "duration", LOPT_ARG, set_duration, nullptr, 1},
    {0, nullptr, 0, nullptr, nullptr, 0},
};
constexpr int OPTION_ROWS = 49;
static_assert(sizeof opts / sizeof opts[0] == OPTION_ROWS + 1, "49 rows and the end row");

// The names of the run (the -@ list, the command line), in their order.
playlist_state names_of_run;

}  // namespace

namespace {

void print_title_to(FILE* out) {
  std::fprintf(out, "High Performance MPEG 1.0/2.0/2.5 Audio Player for Layer 1, 2 and 3.\n");
  std::fprintf(out, "Version %s (%s).\n", prgVersion, prgDate);
  std::fprintf(out, "Release for Linux with ALSA; see the README for building and options.\n");
}

const char* const usage_lines[] = {
    "A name \"-\" (or an empty name) is standard input; http:// and https:// names",
    "are fetched.",
    "",
    "options [defaults in brackets]:",
    "  -t, --test              decode only, output nothing",
    "  -s, --stdout            write the PCM to standard output (raw, machine order)",
    "  -a, --audiodevice d     ALSA device [default]",
    "  -q, --quiet             print only warnings and errors, no progress line",
    "  -v, --verbose           accepted, no effect",
    "  -k, --skip n            skip the first n frames of every stream [0]",
    "  -n, --frames n          decode only n frames in the whole run [all]",
    "  -d, --doublespeed n     play every n'th frame only",
    "  -h, --halfspeed n       play every frame n times",
    "  -c, --check             report clipped samples",
    "  -y, --resync            do not resynchronise after damaged headers",
    "  -f, --scale n           output scale factor [32768]",
    "  -r, --rate n            force the output rate: up to 95999 Hz and at most",
    "                          8 times the stream's rate [the stream's own]",
    "  -2, --2to1              halve the rate in the synthesis",
    "  -4, --4to1              quarter the rate in the synthesis",
    "  -0, --single0, --left   decode the left channel only",
    "  -1, --single1, --right  decode the right channel only",
    "  -m, --singlemix, --mix, --mono",
    "                          mix both channels to mono",
    "      --stereo            prefer two output channels",
    "      --8bit              8-bit output",
    "      --reopen            reopen the output at every major header change",
    "      --equalizer         apply equalize.dat from the current directory",
    "      --aggressive        raise the process priority",
    "  -g, --gain n            accepted, no effect on ALSA",
    "  -o, --output h|s|l      accepted, no effect on ALSA (as are --headphones,",
    "                          --speaker and --lineout)",
    "  -b, --buffer n          accepted; the output buffer is always 126 KB",
    "  -p, --proxy p           HTTP proxy, \"none\" for none",
    "                          [$MP3_HTTP_PROXY, $http_proxy or $HTTP_PROXY]",
    "  -u, --auth a            HTTP Basic authorization user:password (seen by",
    "                          every user in the process list at start-up)",
    "      --auth-file f       user:password from the file f (or $SORVAN_HTTP_AUTH)",
    "      --timeout s         bound of each HTTP wait in seconds [15]",
    "      --no-reconnect      a dropped HTTP stream stays ended",
    "      --cafile f          trust the CA certificates in f for HTTPS",
    "      --encoding e        sample type of the output: s16, s24, s32 or f32 [s16]",
    "      --wav f             write a WAV file f instead of playing (-: standard",
    "                          output)",
    "      --start t           start every stream at the time t ([[h:]m:]s[.frac])",
    "      --duration t        play at most the time t of every stream",
    "  -@, --list f            read names from the play-list f (a file, - or a URL)",
    "  -z, --shuffle           play the names once in shuffled order",
    "  -Z, --random            play names at random",
    "  -R, --remote            serve a front-end on standard input and error",
    "      --no-gapless        keep the encoder's delay and padding",
    "  -?, --help              print this text",
    "",
    "Ctrl-C skips to the next stream; within the first second of a stream it",
    "ends the run.",
    "",
    "exit status: 0 every name played; 1 a usage error, or a name failed;",
    "2 no name could be played; 130 ended by Ctrl-C; 255 the audio device",
    "could not be opened.",
    "",
    "The manual page sorvan(1) says more: the keys, the front-end protocol, the",
    "environment.",
};

}  // namespace

void print_title() { print_title_to(stderr); }

void usage(const char*) {
  print_title_to(stdout);
  std::printf("\nusage: %s [option(s)] [file(s) | URL(s) | -]\n", prgName);
  for (const char* l : usage_lines) std::printf("%s\n", l);
  std::exit(0);
}

void short_usage() {
  std::fprintf(stderr, "usage: %s [option(s)] [file(s) | URL(s) | -]\n", prgName);
  std::fprintf(stderr, "Run \"%s --help\" for the options and the exit statuses.\n", prgName);
  std::exit(EXIT_FAILED);
}

void set_verbose(const char*) { param.verbose++; }

void set_output(const char* arg) {
  switch (arg[0]) {
    case 'h': ai.output = 0; return;
    case 's': ai.output = 1; return;
    case 'l': ai.output = 2; return;
    default: break;
  }
  message("%s: Unknown argument \"%s\" to option \"%s\".\n", prgName, printable_name(arg).c_str(),
          option_as_written(arg, "o"));
  std::exit(EXIT_FAILED);
}

void catch_interrupt(int) { intflag = 1; }

void catch_child(int) {
  const int saved_errno = errno;
  pid_t pid;
  while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0)
    if (pid == buffer_pid) buffer_pid = 0;
  errno = saved_errno;
}

char* next_name() {
  // Names played before come again after "b", in their order.
  if (char* again = history_next()) return again;
  // A front-end's names are played as they come.
  if (param.remote) {
    char* name = handle_remote();
    return name ? history_played(name) : nullptr;
  }
  for (;;) {
    playlist_entry entry;
    switch (playlist_next(names_of_run, &entry)) {
      case playlist_step::play: return history_played(entry.name.c_str());
      case playlist_step::failed:
        if (!name_failed()) return nullptr;
        continue;
      case playlist_step::end: return nullptr;
    }
  }
}

// ---------------------------------------------------------------------------
// Frame playback and synthesis selection

namespace {

// The decoder of the streams played, and the options it decodes with.
sorvan_decoder* decoder = nullptr;
sorvan_options decoding;
bool decoding_set = false;  // the options are the run's, not the defaults

// The decoder's defaults, with the vector path SORVAN_SIMD names (scalar,
// sse2 or avx2; anything else leaves the best the processor has).
void decoding_defaults() {
  sorvan_options_default(&decoding);
  if (const char* want = std::getenv("SORVAN_SIMD")) {
    const char* const names[] = {"scalar", "sse2", "avx2"};
    const int choices[] = {SORVAN_SIMD_SCALAR, SORVAN_SIMD_SSE2, SORVAN_SIMD_AVX2};
    for (int i = 0; i < 3; i++)
      if (!std::strcmp(want, names[i])) decoding.simd = choices[i];
  }
}
// The synthesis family and sub-band limit of the stream that plays.
int reduction = 0;
int synth_sblimit = 32;

// Set when the stream's format cannot be played (no rate the output takes,
// a conversion beyond the converter's limits); the stream is skipped.
int stream_unplayable = 0;

// Set once the output has ended under the decoder (the buffer process died
// or could not write); the run then ends with a failure status.
int output_failed = 0;

// The gapless trim of the stream that plays, in samples at the stream's
// rate counted from its first audio frame: what lies outside [begin, end)
// is not played.
struct gapless_trim {
  bool on = false;
  int64_t begin = 0, end = 0;
  int64_t part = -1;         // the part_first_frame it was set up for
  int64_t frame_start = 0;   // the position of the frame in its part
  double out_per_in = 1;     // output samples per stream sample
  int64_t out_done = 0;      // output samples of this frame so far
  int sample_bytes = 4;      // bytes of one output sample, all channels
} trim;

// The decoder delay of Layer III: the overlap of the IMDCT and the
// synthesis filter bank, by the usual convention.
constexpr int DECODER_DELAY = 529;

int samples_per_frame(const frame* fr) { return fr->layer == 1 ? 384 : fr->layer == 3 && fr->lsf ? 576 : 1152; }

// The information frame whose LAME tag sets a trim up, or nullptr.
const tags::info_frame* trim_info(const frame* fr) {
  const tags::info_frame* info = part_info();
  if (no_gapless || !info || !info->lame || fr->layer != 3 || !info->frames) return nullptr;
  const int64_t length =
      static_cast<int64_t>(info->frames) * samples_per_frame(fr) - info->delay - info->padding;
  return length > 0 ? info : nullptr;
}

// Sets the trim up from the information frame's LAME tag, once the output
// format of the stream is known.
void gapless_start(const frame* fr) {
  trim = {};
  trim.part = part_first_frame;
  const tags::info_frame* info = trim_info(fr);
  if (!info) return;
  const int64_t length =
      static_cast<int64_t>(info->frames) * samples_per_frame(fr) - info->delay - info->padding;
  trim.on = true;
  trim.begin = info->delay + DECODER_DELAY;
  trim.end = trim.begin + length;
  const long rate = freqs[fr->freq_index];
  trim.out_per_in = reduction < 3 ? 1.0 / (1 << reduction)
                                      : static_cast<double>(ai.rate) / static_cast<double>(rate);
  trim.sample_bytes = (ai.channels == 1 ? 1 : 2) * audio_sample_bytes(ai.format);
}

}  // namespace

void gapless_cut(unsigned char* pcm, int* bytes) {
  if (!trim.on || *bytes <= 0) return;
  const int64_t count = *bytes / trim.sample_bytes;
  auto first_at = [](int64_t pos) {
    return static_cast<int64_t>(std::ceil(static_cast<double>(pos - trim.frame_start) * trim.out_per_in)) -
           trim.out_done;
  };
  const int64_t lo = std::clamp<int64_t>(first_at(trim.begin), 0, count);
  const int64_t hi = std::clamp<int64_t>(first_at(trim.end), lo, count);
  trim.out_done += count;
  if (lo == 0 && hi == count) return;
  std::memmove(pcm, pcm + lo * trim.sample_bytes, static_cast<size_t>((hi - lo) * trim.sample_bytes));
  *bytes = static_cast<int>((hi - lo) * trim.sample_bytes);
}

int64_t gapless_lead(const frame* fr) {
  const tags::info_frame* info = trim_info(fr);
  return info ? info->delay + DECODER_DELAY : 0;
}

void decoder_reset() {
  sorvan_decoder_reset(player_decoder());
  trim = {};
}

void decoder_scale(long scale) {
  decoding.scale = scale;
  if (decoder) sorvan_decoder_set_scale(decoder, scale);
}

long decoder_scale_now() { return decoding.scale; }

void load_equalizer(float factors[2][32]) {
  constexpr int SUBBANDS = 32;
  constexpr const char* EQUALIZER_FILE = "equalize.dat";
  // A line, its line end included, is read in pieces of at most 254
  // characters; a longer line counts as several.
  constexpr int LINE_PIECE = 254;
  for (int c = 0; c < 2; c++)
    for (int b = 0; b < SUBBANDS; b++) factors[c][b] = 1.0f;

  std::FILE* fe = std::fopen(EQUALIZER_FILE, "r");
  if (!fe) {
    std::fprintf(stderr, "Can't open '%s'\n", EQUALIZER_FILE);
    return;
  }
  // Line i sets subband i: left factor, then right. A comment ("#") or a
  // line without a readable number keeps 1.0; so does a factor read as nan
  // or inf, which would poison every later sample of its subband.
  char line[LINE_PIECE + 1];
  for (int i = 0; i < SUBBANDS; i++) {
    if (!std::fgets(line, sizeof line, fe)) break;  // fewer lines: the rest keep 1.0
    if (line[0] == '#') continue;
    float left = 1.0f;
    float right = 1.0f;
    const int read = std::sscanf(line, "%f %f", &left, &right);
    if (read >= 1 && std::isfinite(left)) factors[0][i] = left;
    if (read >= 2 && std::isfinite(right)) factors[1][i] = right;
  }
  std::fclose(fe);
}

namespace {

// The channels the decoder gives: the one the options chose, both mixed
// for a one-channel output, else both.
int channel_choice() { return param.single_mode >= 0 ? param.single_mode : ai.channels == 1 ? SORVAN_MIX : SORVAN_BOTH; }

// The decoder's options for the output format and the synthesis family.
void configure_decoder() {
  const int bytes = audio_sample_bytes(ai.format);
  switch (ai.format) {
    case FMT_S24: decoding.encoding = SORVAN_S24; break;
    case FMT_S32: decoding.encoding = SORVAN_S32; break;
    case FMT_FLOAT: decoding.encoding = SORVAN_F32; break;
    case FMT_ULAW: decoding.encoding = SORVAN_ULAW; break;
    case FMT_ALAW: decoding.encoding = SORVAN_ALAW; break;
    case FMT_S8: decoding.encoding = SORVAN_S8; break;
    case FMT_U8: decoding.encoding = SORVAN_U8; break;
    default: decoding.encoding = bytes == 1 ? SORVAN_U8 : SORVAN_S16; break;
  }
  decoding.channels = channel_choice();
  decoding.output_channels = ai.channels == 2 ? 2 : 1;
  decoding.reduction = reduction;
  decoding.rate = reduction == SORVAN_CONVERT_RATE ? ai.rate : 0;
  sorvan_decoder_configure(player_decoder(), &decoding);
}

// Hands the decoded PCM to the output in chunks of its nominal size.
void hand_to_output(const sorvan_pcm& pcm) {
  if (param.output_mode == OUTPUT_TEST) return;  // nothing is played
  const unsigned char* from = pcm.data;
  size_t left = pcm.bytes;
  const size_t room = static_cast<size_t>(audiobufsize + MAX_SLOT_BYTES);
  while (left > 0 && !intflag) {
    const size_t n = std::min(left, room - static_cast<size_t>(pcm_point));
    std::memcpy(pcm_sample + pcm_point, from, n);
    pcm_point += static_cast<int>(n);
    from += n;
    left -= n;
    if (pcm_point >= audiobufsize) audio_flush(param.output_mode, &ai);
  }
}

// Tells the decoder of a break in the main data the frame layer saw.
void take_history_break() {
  if (!history_break) return;
  history_break = false;
  sorvan_decoder_forget_reservoir(player_decoder());
}

}  // namespace

sorvan_decoder* player_decoder() {
  if (!decoder) {
    int error;
    if (!decoding_set) decoding_defaults();
    decoder = sorvan_decoder_new(&decoding, &error);
    if (!decoder) {
      message("%s\n", sorvan_strerror(error));
      std::exit(EXIT_FAILED);
    }
  }
  return decoder;
}

void skip_frame() {
  take_history_break();
  if (frame_repeated) return;
  sorvan_skip_frame(player_decoder(), frame_data(), static_cast<size_t>(frame_delivered()),
                    static_cast<size_t>(frame_size()));
}

int decode_frame(const sorvan_pcm** pcm) {
  take_history_break();
  if (frame_repeated) return sorvan_decode_again(player_decoder(), pcm);
  return sorvan_decode_frame(player_decoder(), frame_data(), static_cast<size_t>(frame_delivered()),
                             static_cast<size_t>(frame_size()), pcm);
}

void reset_audio() {
  if (output_set_format(&ai) < 0) {
    output_failed = 1;
    intflag = 1;
  }
}

void play_frame(int init, frame* fr) {
  if (fr->change_level || init) {
    if (param.remote && init) remote_tags();
    if (param.remote) print_rheader(fr);
    if (init && !param.quiet) {
      print_tags(term_output());
      print_header(fr);
    }
  }

  if (fr->change_level >= 2 || init) {
    const long old_rate = ai.rate;
    const int old_channels = ai.channels, old_format = ai.format;
    const int old_reduction = reduction, old_sblimit = synth_sblimit;

    const long stream_rate = freqs[fr->freq_index];
    const long wanted = stream_rate >> param.downsample;
    if (audio_fit_capabilities(&ai, fr->channels, wanted) < 0) {
      stream_unplayable = 1;
      return;
    }
    reduction = param.downsample;
    if (ai.rate != wanted) {
      if (ai.rate == (wanted >> 1)) {
        reduction++;
      } else if (ai.rate == (wanted >> 2)) {
        reduction += 2;
      } else {
        reduction = 3;
        message("Warning, flexibel rate not heavily tested!\n");
      }
      if (reduction > 3) reduction = 3;
    }
    const long n = stream_rate, m = ai.rate;
    if (reduction == 3) {
      if (const int r = sorvan_rate_check(n, m); r < 0) {
        message("%s\n", sorvan_strerror(r));
        // Nothing has changed for the output yet.
        ai.rate = old_rate;
        ai.channels = old_channels;
        ai.format = old_format;
        reduction = old_reduction;
        stream_unplayable = 1;
        return;
      }
      synth_sblimit = m < n ? static_cast<int>(32 * m / n) : 32;
    } else {
      synth_sblimit = 32 >> reduction;
    }

    init_output();

    const bool format_changed =
        ai.rate != old_rate || ai.channels != old_channels || ai.format != old_format;
    // The synthesis family and the Layer III limits follow the mode and the
    // sub-band limit too, which can change while the output format stays.
    if (format_changed || param.reopen || reduction != old_reduction || synth_sblimit != old_sblimit) {
      param.stereo_output &= ~2;
      if (channel_choice() != SORVAN_BOTH && ai.channels == 2) param.stereo_output |= 2;
    }
    // Also when nothing else changed: a new rate restarts the converter.
    configure_decoder();
    if (format_changed || param.reopen) {
      reset_audio();
      if (!param.quiet) {
        char ratio[64];
        if (reduction == 3 && m < n)
          std::snprintf(ratio, sizeof ratio, "%2.4f:1",
                        static_cast<double>(static_cast<float>(n) / static_cast<float>(m)));
        else if (reduction == 3)
          std::snprintf(ratio, sizeof ratio, "1:%2.4f",
                        static_cast<double>(static_cast<float>(m) / static_cast<float>(n)));
        else
          std::snprintf(ratio, sizeof ratio, "%d:1", 1 << reduction);
        message("Audio: %s conversion, rate: %ld, encoding: %s, channels: %d\n", ratio, ai.rate,
                audio_encoding_name(ai.format), ai.channels);
      }
      const int asked = audio_format_of(param.encoding);
      if (param.encoding != sample_type::s16 && ai.format != asked)
        message("Note: the output takes no %s; the nearest it takes is %s.\n", audio_encoding_name(asked),
                audio_encoding_name(ai.format));
    }
    if (intflag) return;
  }
  if (init || trim.part != part_first_frame) gapless_start(fr);
  trim.frame_start = (stream_frame_index - part_first_frame) * samples_per_frame(fr);
  trim.out_done = 0;

  const sorvan_pcm* pcm = nullptr;
  const int result = decode_frame(&pcm);
  if (pcm && pcm->notice) std::fputs(pcm->notice, stderr);
  if (result == SORVAN_BAD_FRAME) {
    // A granule no decoder can make sense of ends the run, as it always has.
    std::fprintf(stderr, "%s\n", sorvan_last_error(decoder));
    std::exit(1);
  }
  const int clip = result == SORVAN_OK ? pcm->clipped : 0;
  if (result == SORVAN_OK) hand_to_output(*pcm);

  if (output_handover(!intflag) < 0) {
    output_failed = 1;
    intflag = 1;
  }
  if (intflag) return;

  if (clip > 0 && param.check_range) message("%d samples clipped\n", clip);
}

// ===========================================================================
// Front-end control and keyboard control
//
// A front-end drives the player over its standard streams (-R): commands
// come on standard input, "@R" and "@I" lines go to standard error. On a
// terminal, single keys steer the stream that plays. Keys are read from the
// controlling terminal, never from standard input, so that standard input
// may carry a stream or a play-list and standard output the PCM; only a
// front-end's own bytes on standard input count as keys.

// The terminal-type lookup of the screen library's terminfo layer. Declared
// here rather than taken from term.h, which also defines a macro for every
// terminal capability (lines, columns, bell, tab, newline, ...) that would
// rewrite those words anywhere in this file.
struct term;
extern "C" {
int setupterm(const char* name, int fd, int* error);
term* set_curterm(term* terminal);
int del_curterm(term* terminal);
char* tigetstr(const char* name);
}

namespace {

// Fields of the "@I" line, indexed by fr.lsf, fr.layer and fr.mode.
const char* const mpeg_type[2] = {"1.0", "2.0"};
const char* const layers[4] = {"Unknown", "I", "II", "III"};
const char* const modes[4] = {"Stereo", "Joint-Stereo", "Dual-Channel", "Single-Channel"};

template <std::size_t N>
const char* table_name(const char* const (&table)[N], int index) {
  return index >= 0 && static_cast<std::size_t>(index) < N ? table[index] : "Unknown";
}

// The last command line: up to 1023 characters and the end mark.
constexpr int REMOTE_LINE_SIZE = 1024;
char remote_buffer[REMOTE_LINE_SIZE];

// Bytes the front-end had already sent when a stream started. They were
// written as commands, not as keys for that stream, so they wait here for
// handle_remote. Room for a few lines, as much as a stdio buffer reads ahead.
constexpr int PENDING_SIZE = 4096;
static_assert(PENDING_SIZE >= REMOTE_LINE_SIZE, "a whole command line can wait");
char pending[PENDING_SIZE];
int pending_len = 0;
int pending_pos = 0;

// Keys of the stream that plays: from the terminal's screen, from the
// front-end's standard input, or none.
enum class key_source { none, terminal, front_end };
key_source keys = key_source::none;
bool front_end_eof = false;

constexpr int KEY_CODE_ESCAPE = 27;
constexpr int KEY_CODE_RETURN = 10;  // cbreak keeps the CR-to-LF input mapping
constexpr int SKIP_SHORT = 16;
constexpr int SKIP_LONG = 200;
constexpr double SEEK_SHORT = 5;
constexpr double SEEK_LONG = 60;
// The rest of an escape sequence comes with its first byte; a lone Escape
// is given up after this.
constexpr int ESCAPE_WAIT_MS = 50;
// How often a paused player looks at its keys and signals.
constexpr int PAUSE_POLL_MS = 100;
// "b" restarts the current name once it has played this long.
constexpr double BACK_RESTART_SECONDS = 3;

// Control state of the stream that plays, and of the run.
bool paused = false;
bool quit_run = false;
// Set once the player has been paused or its volume changed: from then on
// the progress line carries a status field.
bool status_shown = false;

// The key-control screen on the controlling terminal. It is set up once a
// run, on the first stream that may use it, and suspended (endwin) between
// streams so that the messages between them reach a terminal in its normal
// state.
SCREEN* screen = nullptr;
FILE* tty = nullptr;
bool screen_tried = false;
bool screen_active = false;
pid_t screen_owner = 0;

// Leaves the terminal as it was found when the process ends while a stream
// plays (an error exit). The buffer process, a fork, inherits this handler
// and the screen's memory but must never touch the terminal.
void restore_terminal() {
  if (screen_active && getpid() == screen_owner) {
    endwin();
    screen_active = false;
  }
}

// What a signal handler needs to leave the terminal usable without the
// screen library, which cannot run there: the terminal's settings from
// before the screen opened, and the sequences that end the screen's modes.
termios saved_tty_mode{};
int saved_tty_fd = -1;
constexpr int RESET_SIZE = 128;
char reset_sequence[RESET_SIZE];
int reset_length = 0;

void note_reset_sequence() {
  reset_length = 0;
  for (const char* cap : {"rmcup", "cnorm", "sgr0"}) {
    const char* seq = tigetstr(cap);
    // Absent capabilities come back as null or as (char*)-1.
    if (!seq || seq == reinterpret_cast<char*>(-1)) continue;
    const int n = static_cast<int>(std::strlen(seq));
    if (reset_length + n > RESET_SIZE) continue;
    std::memcpy(reset_sequence + reset_length, seq, static_cast<size_t>(n));
    reset_length += n;
  }
}

// SIGTERM, SIGHUP and the decoder's crashes: restore the terminal with
// async-signal-safe calls only, stop the buffer process, and end as the
// signal would have ended the process.
void catch_fatal(int sig) {
  if (screen_active && getpid() == screen_owner && saved_tty_fd >= 0) {
    // Nothing is left to do about a failed write here.
    [[maybe_unused]] const ssize_t n = write(saved_tty_fd, reset_sequence, static_cast<size_t>(reset_length));
    tcsetattr(saved_tty_fd, TCSANOW, &saved_tty_mode);
  }
  if (getpid() == screen_owner) {
    const pid_t pid = buffer_pid;
    if (pid > 0) kill(pid, SIGTERM);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

void install_fatal_handlers() {
  for (int sig : {SIGTERM, SIGHUP, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    struct sigaction sa = {};
    sa.sa_handler = catch_fatal;
    sigemptyset(&sa.sa_mask);
    // A second fault inside the handler ends the process at once.
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigaction(sig, &sa, nullptr);
  }
}

bool open_screen() {
  if (screen_tried) return screen != nullptr;
  screen_tried = true;
  const char* type = std::getenv("TERM");
  if (!type || !*type) return false;
  // No controlling terminal (a daemon, cron, CI): ENXIO, and no keys.
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  tty = fdopen(fd, "r+");
  if (!tty) {
    close(fd);
    return false;
  }
  // Unbuffered: text written here is on the terminal at once, and a forked
  // process has nothing of it left to flush.
  std::setvbuf(tty, nullptr, _IONBF, 0);
  // The terminal type is looked up first: newterm would also fail on an
  // unknown type (where initscr ends the program), but leaves memory behind.
  int lookup = 0;
  if (setupterm(type, fd, &lookup) != OK) {
    std::fclose(tty);
    tty = nullptr;
    return false;
  }
  del_curterm(set_curterm(nullptr));  // newterm sets up its own
  tcgetattr(fd, &saved_tty_mode);
  // Before newterm: the screen library installs handlers of its own only
  // for signals still at their default (it keeps Ctrl-Z: the screen and
  // the key mode come back after fg).
  install_fatal_handlers();
  screen = newterm(nullptr, tty, tty);
  if (!screen) {
    std::fclose(tty);
    tty = nullptr;
    return false;
  }
  saved_tty_fd = fd;
  note_reset_sequence();
  cbreak();
  noecho();
  nodelay(stdscr, TRUE);
  screen_owner = getpid();
  std::atexit(restore_terminal);
  return true;
}

// a + b, held within the range of int; the budget and the frame counter move
// by key presses that nothing else bounds.
int saturating_add(int a, int b) {
  const long long sum = static_cast<long long>(a) + b;
  return static_cast<int>(std::clamp<long long>(sum, INT_MIN, INT_MAX));
}

// Whether standard input has a byte (or its end) to give without waiting.
bool input_ready() {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP)) && !(p.revents & POLLNVAL);
}

void take_pending_commands() {
  if (pending_pos) {
    std::memmove(pending, pending + pending_pos, static_cast<std::size_t>(pending_len - pending_pos));
    pending_len -= pending_pos;
    pending_pos = 0;
  }
  while (pending_len < PENDING_SIZE && input_ready()) {
    const ssize_t n =
        read(STDIN_FILENO, pending + pending_len, static_cast<std::size_t>(PENDING_SIZE - pending_len));
    if (n <= 0) break;
    pending_len += static_cast<int>(n);
  }
}

// One key from the front-end's standard input, or 0 when none is there.
int front_end_key() {
  if (front_end_eof || !input_ready()) return 0;
  unsigned char c;
  const ssize_t n = read(STDIN_FILENO, &c, 1);
  if (n == 1) return c;
  if (n == 0) front_end_eof = true;
  return 0;
}

int next_key() {
  switch (keys) {
    case key_source::terminal: return wgetch(stdscr);
    case key_source::front_end: return front_end_key();
    case key_source::none: break;
  }
  return 0;
}

// One key, waiting up to ms for it; 0 or less when none came.
int wait_key(int ms) {
  const int key = next_key();
  if (key > 0) return key;
  int fd = -1;
  if (keys == key_source::terminal) fd = fileno(tty);
  if (keys == key_source::front_end && !front_end_eof) fd = STDIN_FILENO;
  pollfd p{fd, POLLIN, 0};
  poll(fd >= 0 ? &p : nullptr, fd >= 0 ? 1 : 0, ms);
  return next_key();
}

// One byte of the command input, or -1 at its end. Bytes that waited since
// a stream started come first; then the descriptor is read one byte at a
// time, so that nothing after the line is taken away from a stream that
// follows on standard input.
int command_byte() {
  if (pending_pos < pending_len) return static_cast<unsigned char>(pending[pending_pos++]);
  for (;;) {
    unsigned char c;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) {
      // An interrupt while waiting ends the run; a remote stop has no
      // stream to stop and only wakes the read.
      if (intflag && !remflag) return -1;
      remflag = 0;
      intflag = 0;
      continue;
    }
    return -1;
  }
}

// Reads a command line into remote_buffer without its line end; returns its
// length (0 also when nothing could be read).
int read_command_line() {
  int length = 0;
  while (length < REMOTE_LINE_SIZE - 1) {
    const int c = command_byte();
    if (c < 0) break;
    remote_buffer[length++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  remote_buffer[length] = 0;
  // Only a line end is removed (LF, or CR LF); a last line without one is
  // kept whole.
  if (length > 0 && remote_buffer[length - 1] == '\n') {
    remote_buffer[--length] = 0;
    if (length > 0 && remote_buffer[length - 1] == '\r') remote_buffer[--length] = 0;
  }
  return length;
}

// Ends only the stream that plays, as a stop from the front-end does: the
// stream loop clears both flags, so that the run goes on even within the
// first second of a stream.
void end_stream() {
  remflag = 1;
  intflag = 1;
}

// Reads count frames without playing them. Once the stream has ended the
// rest are counted all the same: the frame loop then stops at its next
// pass.
void skip_frames(frame* fr, int* frame_counter, int count) {
  bool more = true;
  for (int i = 0; i < count; i++) {
    if (more) {
      more = read_frame(fr) > 0;
      if (more) skip_frame();
    }
    *frame_counter = saturating_add(*frame_counter, 1);
    numframes = saturating_add(numframes, -1);
  }
}

// The progress line, with the status field once a control has been used.
void show_progress(frame* fr, int frame_counter) {
  if (param.remote) return;
  // A seek to the start leaves the counter before the first frame.
  print_stat(fr, std::max(frame_counter, 0), buffermem ? xfermem_get_usedspace(buffermem) : 0, &ai);
  if (status_shown) {
    char volume_field[32];
    volume_text(volume_field, sizeof volume_field);
    std::fprintf(stderr, "%-7s%-15s", paused ? "Paused" : "", volume_field);
  }
}

// A short answer to a key that cannot be done: an "@E" line for a
// front-end, a line of its own on the terminal.
void key_refused(const char* text) {
  if (param.remote)
    remote_error("", text, std::strlen(text));
  else
    message("%s\n", text);
}

void set_paused(frame* fr, int frame_counter, bool on) {
  if (paused == on) return;
  paused = on;
  status_shown = true;
  output_pause(on ? 1 : 0);
  if (param.remote) {
    remote_paused(on);
    remote_status(fr, frame_counter + 1);
  }
  show_progress(fr, frame_counter);
  term_refresh();
}

void seek_key(frame* fr, int* frame_counter, double seconds) {
  switch (seek_by_time(fr, frame_counter, seconds)) {
    case seek_outcome::refused: key_refused("Cannot seek back in this stream."); break;
    // Past the end, paused or not: the stream is over.
    case seek_outcome::at_end: end_stream(); break;
    case seek_outcome::moved: break;
  }
  if (param.remote) remote_status(fr, *frame_counter + 1);
  show_progress(fr, *frame_counter);
}

void volume_key(frame* fr, int frame_counter, int steps) {
  volume_step(steps);
  status_shown = true;
  show_progress(fr, frame_counter);
}

const char* const key_help[] = {
    "Keys:",
    "  space, p      pause / resume",
    "  left, right   seek 5 s back / forward",
    "  down, up      seek 60 s back / forward",
    "  - +           volume down / up by 1 dB (mute to +6 dB)",
    "  , .           step 16 frames back / forward",
    "  < >           step 200 frames back / forward",
    "  Return        next name",
    "  b             previous name (this one again after 3 s)",
    "  q             quit",
    "  h ?           this list",
};

void show_key_help() {
  // A front-end reads only protocol lines.
  if (param.remote) return;
  FILE* out = term_output();
  std::fputs("\r\n", out);
  for (const char* line : key_help) std::fprintf(out, "%s\r\n", line);
  std::fflush(out);
}

// The arrow keys: Escape, '[' or 'O', then A (up), B (down), C (right) or
// D (left). Anything else after Escape is dropped, as is a sequence cut
// short.
void escape_sequence(frame* fr, int* frame_counter) {
  const int second = wait_key(ESCAPE_WAIT_MS);
  if (second != '[' && second != 'O') return;
  switch (wait_key(ESCAPE_WAIT_MS)) {
    case 'A': seek_key(fr, frame_counter, SEEK_LONG); break;
    case 'B': seek_key(fr, frame_counter, -SEEK_LONG); break;
    case 'C': seek_key(fr, frame_counter, SEEK_SHORT); break;
    case 'D': seek_key(fr, frame_counter, -SEEK_SHORT); break;
    default: break;
  }
}

void step_back(frame* fr, int* frame_counter, int saved_budget, int count) {
  const int failed = rd && rd->back_frame ? rd->back_frame(fr, count) : -1;
  if (failed) {
    *frame_counter = 0;
    numframes = saved_budget;
    return;
  }
  *frame_counter = std::max(0, saturating_add(*frame_counter, -count));
  // Never more budget than the stream had when it started: frames skipped
  // with -k or -d used none, and an unlimited budget (negative) must not
  // turn into a limit.
  numframes = std::min(saturating_add(numframes, count), saved_budget);
}

}  // namespace

FILE* term_output() {
  if (screen_active) return tty;
  end_progress_line();
  return stderr;
}

// The screen's terminal is in the screen library's mode, where a line end
// alone need not return the cursor.
const char* term_line_end() { return screen_active ? "\r\n" : "\n"; }

void term_open(const char* file) {
  keys = key_source::none;
  front_end_eof = false;
  const bool stream_on_stdin = filept == STDIN_FILENO;
  if (param.remote) {
    // The front-end's bytes are keys, unless standard input is the stream.
    if (!stream_on_stdin) {
      take_pending_commands();
      keys = key_source::front_end;
    }
  } else if (!(stream_on_stdin && isatty(STDIN_FILENO)) && open_screen()) {
    // A stream typed on this very terminal gets no keys.
    keys = key_source::terminal;
    screen_active = true;
    wclear(stdscr);
    wrefresh(stdscr);
  }
  // A front-end learns of the stream from its own lines, and -q asks for
  // nothing but warnings and errors.
  if (!param.quiet) {
    FILE* out = term_output();
    std::fprintf(out, "Playing file: %s%s", printable_name(file ? file : "").c_str(), term_line_end());
    std::fflush(out);
  }
  if (screen_active) wrefresh(stdscr);
}

void term_control(frame* fr, int* frame_counter, int saved_budget) {
  // While paused no frame is decoded: the keys are waited for here.
  do {
    const int key = paused ? wait_key(PAUSE_POLL_MS) : next_key();
    switch (key) {
      case KEY_CODE_ESCAPE: escape_sequence(fr, frame_counter); break;
      case KEY_CODE_RETURN: end_stream(); break;
      case '.': skip_frames(fr, frame_counter, SKIP_SHORT); break;
      case '>': skip_frames(fr, frame_counter, SKIP_LONG); break;
      case ',': step_back(fr, frame_counter, saved_budget, SKIP_SHORT); break;
      case '<': step_back(fr, frame_counter, saved_budget, SKIP_LONG); break;
      case ' ':
      case 'p': set_paused(fr, *frame_counter, !paused); break;
      case '+': volume_key(fr, *frame_counter, 1); break;
      case '-': volume_key(fr, *frame_counter, -1); break;
      case 'q':
        // At once: what the output holds is dropped, not played out.
        quit_run = true;
        output_drop_all();
        end_stream();
        break;
      case 'b':
        history_back((*frame_counter + 1) * compute_tpf(fr) > BACK_RESTART_SECONDS);
        end_stream();
        break;
      case 'h':
      case '?': show_key_help(); break;
      default: break;
    }
    // Nobody is left to resume a player paused by a front-end that has
    // gone.
    if (paused && keys == key_source::front_end && front_end_eof) set_paused(fr, *frame_counter, false);
  } while (paused && !intflag);
}

void term_refresh() {
  if (screen_active) wrefresh(stdscr);
}

void term_close() {
  // A stream that ends while paused (Return, a signal) lets the output
  // play on.
  if (paused) {
    paused = false;
    output_pause(0);
    if (param.remote) remote_paused(false);
  }
  keys = key_source::none;
  if (screen_active) {
    endwin();
    screen_active = false;
  }
}

char* handle_remote() {
  if (frontend_type == 1 || frontend_type == 2) return nullptr;
  const int length = read_command_line();
  // A stop that came while no stream played has nothing left to stop.
  if (remflag) {
    remflag = 0;
    intflag = 0;
  }
  if (length > 0 && remote_buffer[0] == 'P') {
    // The front-end plays what its user chose. Front-ends write "P name"
    // as well as "Pname"; a name that starts with a space or tab is none
    // they could send.
    char* chosen = remote_buffer + 1;
    while (*chosen == ' ' || *chosen == '\t') chosen++;
    http_named_by_user(chosen);
    return chosen;
  }
  // The end of the run: the last stream's audio plays out. Only Q and an
  // empty line are meant to end it; anything else is told as a mistake.
  if (length > 0 && std::strcmp(remote_buffer, "Q") != 0)
    remote_error("unknown command: ", remote_buffer, static_cast<std::size_t>(length));
  return nullptr;
}

void catch_remote(int) {
  const int saved_errno = errno;
  remflag = 1;
  intflag = 1;
  const pid_t pid = buffer_pid;
  if (pid > 0) kill(pid, SIGINT);
  errno = saved_errno;
}

void print_rheader(frame* fr) {
  const int lsf = fr->lsf ? 1 : 0;
  const int layer = fr->layer;
  int bitrate = 0;
  if (layer >= 1 && layer <= 3 && fr->bitrate_index >= 0 && fr->bitrate_index < 16)
    bitrate = tabsel_123[lsf][layer - 1][fr->bitrate_index];
  const long rate =
      fr->freq_index >= 0 && fr->freq_index < static_cast<int>(std::size(freqs)) ? freqs[fr->freq_index] : 0;
  std::fprintf(stderr, "@I %s %s %ld %s %d %d %d\n", mpeg_type[lsf], table_name(layers, layer), rate,
               table_name(modes, fr->mode), fr->channels, bitrate, fr->body_size + 4);
}

// End of front-end control and keyboard control
// ===========================================================================

namespace {

// What the run came to, for its exit status.
int streams_failed = 0;
int streams_played = 0;
bool run_interrupted = false;
// Whether something takes the output at its own pace (a sound device, or a
// reader of standard output): what the output holds is then not heard yet.
bool output_paced = false;
// Streams in a row that gave no frame to play (missing, unplayable, or all
// skipped). Random play has no end of its own and stops after
// random_empty_limit() of them.
int empty_in_row = 0;

int random_empty_limit() {
  return static_cast<int>(std::max<size_t>(100, 10 * playlist_collected(names_of_run)));
}

// The position in the stream that the listener hears (the progress line's
// time before it is limited to 0): negative while the output still plays
// the stream before.
double heard_seconds(int frame_counter) {
  const long held = output_paced && buffermem ? xfermem_get_usedspace(buffermem) : 0;
  return listening_time(&fr, frame_counter, held, &ai);
}

int exit_status() {
  if (run_interrupted) return EXIT_INTERRUPTED;
  if (output_failed) return EXIT_FAILED;
  if (streams_failed) return streams_played ? EXIT_FAILED : EXIT_NOTHING_PLAYED;
  return 0;
}

// After a stream (or a name that could not be opened): counts it and says
// whether the run goes on.
bool stream_done(bool failed, bool gave_frames) {
  if (failed)
    streams_failed++;
  else
    streams_played++;
  if (param.remote) std::fprintf(stderr, "@R SORVAN\n");
  empty_in_row = gave_frames ? 0 : empty_in_row + 1;
  if (param.shuffle == 2 && !param.remote && empty_in_row >= random_empty_limit()) {
    message("Random play stopped: %d streams in a row gave no frame to play.\n", empty_in_row);
    return false;
  }
  return true;
}

}  // namespace

bool name_failed() { return stream_done(true, false); }

int sorvan_main(int argc, char* argv[]) {
  cmd_argc = argc;
  cmd_argv = argv;
  // A program started without any argument vector gets the usual name.
  const char* const arg0 = argc > 0 && argv[0] ? argv[0] : "sorvan";
  if (!std::strcmp(arg0, "divizizize")) frontend_type = 1;
  if (!std::strcmp(arg0, "dodozur")) frontend_type = 2;
  audio_info_struct_init(&ai);
  const char* slash = std::strrchr(arg0, '/');
  prgName = slash ? slash + 1 : arg0;

  int result;
  while ((result = getlopt(argc, argv, opts)) != LOPT_END) {
    if (result == LOPT_NOARG) {
      message("%s: Missing argument for option \"%s\".\n", prgName, printable_name(loptarg).c_str());
      short_usage();
    }
    if (result == LOPT_UNKNOWN) {
      message("%s: Unknown option \"%s\".\n", prgName, printable_name(loptarg).c_str());
      short_usage();
    }
  }
  // The names on the command line and the play-list's name are the user's
  // own: the -u credentials may go to their hosts.
  for (int i = loptind; i < argc; i++) http_named_by_user(argv[i]);
  if (listname) http_named_by_user(listname);
  pcm_to_stdout = param.output_mode == OUTPUT_STDOUT ||
                  (param.output_mode == OUTPUT_WAV && std::strcmp(wav_name, "-") == 0);
  output_paced = param.output_mode != OUTPUT_TEST;

  if (loptind >= argc && !listname && !frontend_type) {
    print_title();
    std::fputc('\n', stderr);
    short_usage();
  }

  if (param.remote) {
    param.verbose = 0;
    param.quiet = 1;
    catchsignal(SIGUSR1, catch_remote);
    // Stream titles of internet radio reach a front-end as "@N" lines.
    http_title_hook = remote_stream_title;
    std::fprintf(stderr, "@R SORVAN\n");
  }
  if (!param.quiet) print_title();
  if (param.output_8bit && param.encoding != sample_type::s16) {
    std::fprintf(stderr, "%s: --8bit goes with --encoding s16 only.\n", prgName);
    std::exit(1);
  }
  if (param.fixed_rate && param.downsample) {
    message("Down sampling and fixed rate options not allowed together!\n");
    std::exit(EXIT_FAILED);
  }
  if (param.output_mode == OUTPUT_WAV) wav_open(wav_name);
  // Every run plays through the buffer process, at verbosity 1.
  param.buffer = 128;
  param.verbose = 1;

  audio_capabilities(&ai);
  decoding_defaults();
  decoding_set = true;
  decoding.scale = outscale;
  if (param.use_equalizer) {
    decoding.use_equalizer = 1;
    load_equalizer(decoding.equalizer);
  }
  if (param.aggressive) setpriority(PRIO_PROCESS, static_cast<id_t>(getpid()), -20);

  playlist_settings names;
  names.has_list = listname != nullptr;
  if (listname) names.list = listname;
  names.names.assign(argv + loptind, argv + argc);
  names.order = param.remote ? 0 : param.shuffle;
  names.quiet = param.quiet;
  playlist_start(names_of_run, std::move(names));
  player_decoder();
  catchsignal(SIGINT, catch_interrupt);

  if (frontend_type) {
    handle_remote();
    std::exit(0);
  }

  int frame_counter = 0;
  char* name;
  // The -n budget spent ends the run (random play would not end otherwise);
  // a front-end decides itself when to stop.
  while ((param.remote || numframes != 0) && (name = next_name())) {
    int init = 1;
    frame_counter = 0;
    if (!*name || !std::strcmp(name, "-")) name = nullptr;
    const char* shown = name ? name : "standard input";
    stream_unplayable = 0;
    if (open_stream(name, -1) < 0) {
      // A stream that timed out or was refused ends alone; a stop while it
      // opened ends the run, unless it came from the front-end.
      if (remflag) {
        remflag = 0;
        intflag = 0;
      }
      if (intflag) {
        run_interrupted = true;
        break;
      }
      if (!stream_done(true, false)) break;
      continue;
    }
    decoder_reset();
    position_reset();

    char* dir = nullptr;
    char* file = nullptr;
    const int new_dir = split_dir_file(shown, &dir, &file);
    if (!param.quiet) {
      if (new_dir) message("Directory: %s\n", printable_name(dir).c_str());
      message("Playing MPEG stream from %s ...\n", printable_name(file).c_str());
    }

    read_frame_init();
    const int saved_budget = numframes;

    term_open(file);

    int frames_read = 0;
    int frames_played = 0;
    bool stream_ended = false;
    // Whether an interrupt or a stop ends the stream now. An interrupt while
    // the listener still hears the stream before, whose decoding is over,
    // has ended that one: this one plays.
    const auto interrupted = [&] {
      if (intflag && !remflag && !output_failed && !stream_unplayable && heard_seconds(frame_counter) < 0)
        intflag = 0;
      return intflag != 0;
    };
    // The counter and the budget wrap around instead of overflowing (-h
    // with a huge count).
    for (frame_counter = 0;; frame_counter = static_cast<int>(static_cast<unsigned>(frame_counter) + 1u)) {
      if (interrupted() || stream_unplayable || !numframes || output_window_full()) break;
      if (!read_frame(&fr)) {
        stream_ended = true;
        break;
      }
      frames_read++;
      // A frame read while the interrupt came is not played.
      if (interrupted()) break;
      // Compared as unsigned: a counter moved by keys stays in order.
      const auto counter = static_cast<unsigned>(frame_counter);
      if (counter < static_cast<unsigned>(startFrame) ||
          counter < static_cast<unsigned>(start_skip_frames(&fr)) ||
          (param.doublespeed && counter % static_cast<unsigned>(param.doublespeed))) {
        // A skipped Layer III frame still feeds the bit reservoir.
        skip_frame();
        continue;
      }
      numframes = static_cast<int>(static_cast<unsigned>(numframes) - 1u);
      position_note(&fr);
      if (init) start_output_window(&fr, frame_counter);
      play_frame(init, &fr);
      if (stream_unplayable) break;
      init = 0;
      frames_played++;
      term_control(&fr, &frame_counter, saved_budget);
      if (param.remote)
        remote_status_tick(&fr, frame_counter + 1);
      else if (!(frame_counter % 8))
        show_progress(&fr, frame_counter);
      term_refresh();
    }
    term_close();

    // An interrupt or a stop may cut a read short: no fault of the stream.
    const bool stopped = intflag || remflag;
    bool failed = stream_unplayable;
    if (const int error = stream_read_error(); error && !stopped) {
      errno = error;
      system_message(shown);
      failed = true;
    } else if (stream_ended && !frames_read && !stopped && !failed) {
      message("no MPEG audio found in %s\n", printable_name(shown).c_str());
      failed = true;
    }
    if (!param.quiet && !failed) {
      const int secs = get_songlen(&fr, frame_counter);
      message("[%d:%02d] Decoding of %s finished.\n", secs / 60, secs % 60, printable_name(file).c_str());
    }
    end_progress_line();
    rd->close();
    const bool go_on = stream_done(failed, frames_played > 0);
    if (remflag) {
      intflag = 0;
      remflag = 0;
    }
    if (intflag && !output_failed) {
      // An interrupt within the first second the listener hears of a
      // stream ends the run; later it skips to the next stream.
      const double heard = heard_seconds(frame_counter);
      if (heard >= 0 && heard < 1.0) {
        run_interrupted = true;
        // Nothing more is to be heard: the output drops what it holds.
        buffer_signal(SIGINT);
        break;
      }
      intflag = 0;
    }
    // Without an output there is nothing left to play to.
    if (output_failed || quit_run || !go_on) break;
  }

  if (end_output(frame_counter) < 0) output_failed = 1;
  // An interrupt while the output plays out what it held (a failed output
  // raises the flag too, to end the stream).
  if (intflag && !remflag && !output_failed) run_interrupted = true;
  end_progress_line();
  std::exit(exit_status());
}

#ifndef SORVAN_NO_MAIN
int main(int argc, char* argv[]) { return sorvan_main(argc, argv); }
#endif
