// The command line: the option table and its handlers, and the usage texts.
#include "options.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "control.h"
#include "getlopt.h"
#include "http.h"
#include "messages.h"
#include "sorvan/decoder.h"
#include "version.h"

namespace {

constexpr long MAX_FIXED_RATE = SORVAN_RATE_LIMIT - 1;

settings& the(option_parser& p) { return *static_cast<settings*>(p.context); }

// The option as it was written, for messages: its long name when the
// argument followed "--name" in the next element, else its letter.
const char* option_as_written(const option_parser& p, const char* arg, const char* letter) {
  if (p.index >= 2 && p.index <= p.argc && arg == p.argv[p.index - 1] &&
      std::strncmp(p.argv[p.index - 2], "--", 2) == 0)
    return p.argv[p.index - 2] + 2;
  return letter;
}

// An option's number: the whole argument must be one, within min..max. The
// parser's own conversion would take "48k" as 48 and "abc" as 0.
long option_number(option_parser& p, const char* arg, const char* letter, long min, long max) {
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(arg, &end, 10);
  const bool digits = std::isdigit(static_cast<unsigned char>(arg[0])) ||
                      ((arg[0] == '-' || arg[0] == '+') && std::isdigit(static_cast<unsigned char>(arg[1])));
  if (!digits || *end || errno == ERANGE || v < min || v > max) {
    message("%s: Bad number \"%s\" for option \"%s\" (a whole number from %ld to %ld).\n", the(p).program.c_str(),
            printable_name(arg).c_str(), option_as_written(p, arg, letter), min, max);
    std::exit(EXIT_FAILED);
  }
  return v;
}

int count_option(option_parser& p, const char* arg, const char* letter) {
  return static_cast<int>(option_number(p, arg, letter, 0, INT_MAX));
}

// --start and --duration: a time, or the run does not start.
void set_time(option_parser& p, const char* arg, double* target, const char* name) {
  if (!parse_time(arg, target)) {
    message("%s: Bad time \"%s\" for option \"%s\" ([[h:]m:]s[.fraction]).\n", the(p).program.c_str(),
            printable_name(arg).c_str(), name);
    std::exit(EXIT_FAILED);
  }
}

void set_encoding(option_parser& p, const char* arg) {
  static const struct {
    const char* name;
    sample_type kind;
  } names[] = {{"s16", sample_type::s16}, {"s24", sample_type::s24}, {"s32", sample_type::s32},
               {"f32", sample_type::f32}};
  for (const auto& n : names)
    if (std::strcmp(arg, n.name) == 0) {
      the(p).encoding = n.kind;
      return;
    }
  std::fprintf(stderr, "%s: unknown encoding '%s' (s16, s24, s32 or f32)\n", the(p).program.c_str(), arg);
  std::exit(1);
}

void set_output_port(option_parser& p, const char* arg) {
  switch (arg[0]) {
    case 'h': the(p).output_port = 0; return;
    case 's': the(p).output_port = 1; return;
    case 'l': the(p).output_port = 2; return;
    default: break;
  }
  message("%s: Unknown argument \"%s\" to option \"%s\".\n", the(p).program.c_str(), printable_name(arg).c_str(),
          option_as_written(p, arg, "o"));
  std::exit(EXIT_FAILED);
}

// A text option's own copy: the argument list may be overwritten.
void set_string(option_parser&, const char* arg, char** target) {
  std::free(*target);
  *target = strdup(arg);
}

// -u: the settings keep a copy of the credentials, and the argument still
// stands in the argument list, which every user can read in the process
// list. The password (after the first colon, or the whole text without one)
// is overwritten there; the user name may stay visible.
void hide_auth(option_parser& p, const char* arg) {
  set_string(p, arg, &the(p).http.auth);
  char* colon = std::strchr(p.arg, ':');
  char* password = colon ? colon + 1 : p.arg;
  std::memset(password, 'x', std::strlen(password));
}

void set_timeout(option_parser& p, const char* arg) {
  char* end = nullptr;
  const double seconds = std::strtod(arg, &end);
  // A day bounds it: the wait is counted in milliseconds of a long long.
  if (end == arg || *end || !(seconds > 0 && seconds <= 86400)) {
    std::fprintf(stderr, "%s: The timeout must be a number of seconds above 0, not \"%s\".\n",
                 the(p).program.c_str(), arg);
    std::exit(1);
  }
  the(p).http.timeout = seconds;
}

// --preamp: dB, a decimal number.
void set_preamp(option_parser& p, const char* arg) {
  char* end = nullptr;
  errno = 0;
  const double db = std::strtod(arg, &end);
  if (end == arg || *end || errno == ERANGE || !(db >= -60 && db <= 60)) {
    message("%s: Bad number \"%s\" for option \"%s\" (dB from -60 to 60).\n", the(p).program.c_str(),
            printable_name(arg).c_str(), option_as_written(p, arg, "preamp"));
    std::exit(EXIT_FAILED);
  }
  the(p).preamp = db;
}

void set_replay_gain(option_parser& p, const char* arg) {
  if (parse_gain_mode(arg, &the(p).replay_gain)) return;
  message("%s: Unknown argument \"%s\" to option \"%s\" (track, album, auto or off).\n", the(p).program.c_str(),
          printable_name(arg).c_str(), option_as_written(p, arg, "replaygain"));
  std::exit(EXIT_FAILED);
}

// --loop: how often the list plays, or "inf".
void set_loop(option_parser& p, const char* arg) {
  the(p).loops = std::strcmp(arg, "inf") ? option_number(p, arg, "loop", 1, LONG_MAX) : -1;
}

[[noreturn]] void usage(option_parser& p, const char*);

// The program's and the decoder library's versions on standard output.
[[noreturn]] void version(option_parser& p, const char*) {
  std::printf("%s %s (%s), libsorvan %s\n", the(p).program.c_str(), prgVersion, prgDate, sorvan_version());
  std::exit(0);
}

using P = option_parser&;
using A = const char*;

// The option rows; the order matters where two rows share a short name or a
// target (the first match wins).
const option_entry opts[] = {
    {'k', "skip", LOPT_ARG, [](P p, A a) { the(p).skip_frames = count_option(p, a, "k"); }, nullptr, 0},
    {'a', "audiodevice", LOPT_ARG, [](P p, A a) { the(p).output.device = a; }, nullptr, 0},
    {'2', "2to1", 0, [](P p, A) { the(p).downsample = 1; }, nullptr, 0},
    {'4', "4to1", 0, [](P p, A) { the(p).downsample = 2; }, nullptr, 0},
    {'t', "test", 0, [](P p, A) { the(p).output.mode = OUTPUT_TEST; }, nullptr, 0},
    {'s', "stdout", 0, [](P p, A) { the(p).output.mode = OUTPUT_STDOUT; }, nullptr, 0},
    {'c', "check", 0, [](P p, A) { the(p).check_range = true; }, nullptr, 0},
    {'v', "verbose", 0, [](P, A) {}, nullptr, 0},  // accepted, no effect
    {'q', "quiet", 0, [](P p, A) { the(p).quiet = true; }, nullptr, 0},
    {'y', "resync", 0, [](P p, A) { the(p).resync = false; }, nullptr, 0},
    {'0', "single0", 0, [](P p, A) { the(p).single_mode = 0; }, nullptr, 0},
    {0, "left", 0, [](P p, A) { the(p).single_mode = 0; }, nullptr, 0},
    {'1', "single1", 0, [](P p, A) { the(p).single_mode = 1; }, nullptr, 0},
    {0, "right", 0, [](P p, A) { the(p).single_mode = 1; }, nullptr, 0},
    {'m', "singlemix", 0, [](P p, A) { the(p).single_mode = 3; }, nullptr, 0},
    {0, "mix", 0, [](P p, A) { the(p).single_mode = 3; }, nullptr, 0},
    {0, "mono", 0, [](P p, A) { the(p).single_mode = 3; }, nullptr, 0},
    {0, "stereo", 0, [](P p, A) { the(p).stereo = true; }, nullptr, 0},
    {0, "reopen", 0, [](P p, A) { the(p).reopen = true; }, nullptr, 0},
    // A negative scale inverts the samples; the window tables are computed
    // in double, so any int is safe.
    {'g', "gain", LOPT_ARG, [](P p, A a) { the(p).gain = option_number(p, a, "g", INT_MIN, INT_MAX); }, nullptr, 0},
    // 0 is the stream's own rate; the conversion takes rates below 96000 Hz.
    {'r', "rate", LOPT_ARG, [](P p, A a) { the(p).fixed_rate = option_number(p, a, "r", 0, MAX_FIXED_RATE); },
     nullptr, 0},
    {0, "8bit", 0, [](P p, A) { the(p).eight_bit = true; }, nullptr, 0},
    {0, "encoding", LOPT_ARG, set_encoding, nullptr, 0},
    {0, "wav", LOPT_ARG,
     [](P p, A a) {
       the(p).output.wav_name = a;
       the(p).output.mode = OUTPUT_WAV;
     },
     nullptr, 0},
    {0, "headphones", 0, [](P p, A) { the(p).output_port = 0; }, nullptr, 0},
    {0, "speaker", 0, [](P p, A) { the(p).output_port = 1; }, nullptr, 0},
    {0, "lineout", 0, [](P p, A) { the(p).output_port = 2; }, nullptr, 0},
    {'o', "output", LOPT_ARG, set_output_port, nullptr, 0},
    {'f', "scale", LOPT_ARG, [](P p, A a) { the(p).scale = option_number(p, a, "f", INT_MIN, INT_MAX); }, nullptr,
     0},
    {'n', "frames", LOPT_ARG, [](P p, A a) { the(p).frame_budget = count_option(p, a, "n"); }, nullptr, 0},
    // Accepted; the ring always holds 126 KB.
    {'b', "buffer", LOPT_ARG, [](P p, A a) { count_option(p, a, "b"); }, nullptr, 0},
    {'R', "remote", 0, [](P p, A) { the(p).remote = true; }, nullptr, 0},
    {'d', "doublespeed", LOPT_ARG, [](P p, A a) { the(p).doublespeed = count_option(p, a, "d"); }, nullptr, 0},
    {'h', "halfspeed", LOPT_ARG, [](P p, A a) { the(p).halfspeed = count_option(p, a, "h"); }, nullptr, 0},
    {'p', "proxy", LOPT_ARG, [](P p, A a) { set_string(p, a, &the(p).http.proxy); }, nullptr, 0},
    {'@', "list", LOPT_ARG,
     [](P p, A a) {
       the(p).list = a;
       the(p).has_list = true;
     },
     nullptr, 0},
    {'z', "shuffle", 0, [](P p, A) { the(p).shuffle = 1; }, nullptr, 0},
    {'Z', "random", 0, [](P p, A) { the(p).shuffle = 2; }, nullptr, 0},
    {0, "equalizer", 0, [](P p, A) { the(p).equalizer = true; }, nullptr, 0},
    {0, "aggressive", 0, [](P p, A) { the(p).aggressive = true; }, nullptr, 0},
    {'u', "auth", LOPT_ARG, hide_auth, nullptr, 0},
    {0, "auth-file", LOPT_ARG, [](P p, A a) { http_auth_file(a, the(p).http); }, nullptr, 0},
    {0, "timeout", LOPT_ARG, set_timeout, nullptr, 0},
    {0, "no-reconnect", 0, [](P p, A) { the(p).http.reconnect = false; }, nullptr, 0},
    {0, "cafile", LOPT_ARG, [](P p, A a) { set_string(p, a, &the(p).http.cafile); }, nullptr, 0},
    {'?', "help", 0, usage, nullptr, 0},
    {0, "version", 0, version, nullptr, 0},
    {0, "progress", 0, [](P p, A) { the(p).progress = true; }, nullptr, 0},
    {0, "no-gapless", 0, [](P p, A) { the(p).gapless = false; }, nullptr, 0},
    {0, "start", LOPT_ARG, [](P p, A a) { set_time(p, a, &the(p).start_seconds, "start"); }, nullptr, 0},
    {0, "duration", LOPT_ARG, [](P p, A a) { set_time(p, a, &the(p).duration_seconds, "duration"); }, nullptr, 0},
    {0, "ipc", LOPT_ARG, [](P p, A a) { the(p).ipc_path = a; }, nullptr, 0},
    {0, "idle", 0, [](P p, A) { the(p).idle = true; }, nullptr, 0},
    {0, "mpris", 0, [](P p, A) { the(p).mpris = true; }, nullptr, 0},
    {0, "replaygain", LOPT_ARG, set_replay_gain, nullptr, 0},
    {0, "preamp", LOPT_ARG, set_preamp, nullptr, 0},
    {0, "no-clip-guard", 0, [](P p, A) { the(p).clip_guard = false; }, nullptr, 0},
    {0, "volume", LOPT_ARG,
     [](P p, A a) { the(p).start_volume = static_cast<int>(option_number(p, a, "volume", VOLUME_MUTE, VOLUME_MAX_DB)); },
     nullptr, 0},
    {0, "loop", LOPT_ARG, set_loop, nullptr, 0},
    {0, nullptr, 0, nullptr, nullptr, 0},
};
constexpr int OPTION_ROWS = 59;
static_assert(sizeof opts / sizeof opts[0] == OPTION_ROWS + 1, "59 rows and the end row");

const char* const usage_lines[] = {
    "A name \"-\" (or an empty name) is standard input; http:// and https:// names",
    "are fetched.",
    "",
    "options [defaults in brackets]:",
    "  -t, --test              decode only, output nothing",
    "  -s, --stdout            write the PCM to standard output (raw, machine order)",
    "  -a, --audiodevice d     ALSA device [default]",
    "  -q, --quiet             print only warnings and errors, no progress line",
    "      --progress          the progress line also when standard error is no",
    "                          terminal",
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
    "                          [$MP3_HTTP_PROXY, $http(s)_proxy; $no_proxy]",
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
    "      --volume db         start volume in whole dB, -41 (mute) to 6 [0]",
    "      --replaygain m      ReplayGain from the tags: track, album, auto (album",
    "                          gain where the names next to a stream share its",
    "                          album) or off [off]",
    "      --preamp db         dB added to the ReplayGain [0]",
    "      --no-clip-guard     let the ReplayGain push the peak past full scale",
    "      --loop n            play the list n times (inf: without end) [1]",
    "  -@, --list f            read names from the play-list f (a file, - or a URL)",
    "  -z, --shuffle           play the names once in shuffled order",
    "  -Z, --random            play names at random",
    "  -R, --remote            serve a front-end on standard input and error",
    "      --no-gapless        keep the encoder's delay and padding",
    "      --ipc path          take JSON commands on a Unix socket at path",
    "      --idle              wait for a name from the socket or the bus when",
    "                          none is left",
    "      --mpris             appear on the D-Bus session bus for media keys",
    "  -?, --help              print this text",
    "      --version           print the player's and the library's versions",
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

// The whole usage text on standard output; exits with status 0.
void usage(option_parser& p, const char*) {
  print_title(stdout);
  std::printf("\nusage: %s [option(s)] [file(s) | URL(s) | -]\n", the(p).program.c_str());
  for (const char* l : usage_lines) std::printf("%s\n", l);
  std::exit(0);
}

}  // namespace

void print_title(FILE* out) {
  std::fprintf(out, "High Performance MPEG 1.0/2.0/2.5 Audio Player for Layer 1, 2 and 3.\n");
  std::fprintf(out, "Version %s (%s).\n", prgVersion, prgDate);
  std::fprintf(out, "Release for Linux with ALSA; see the manual page sorvan(1) for the options.\n");
}

void short_usage(const settings& s) {
  std::fprintf(stderr, "usage: %s [option(s)] [file(s) | URL(s) | -]\n", s.program.c_str());
  std::fprintf(stderr, "Run \"%s --help\" for the options and the exit statuses.\n", s.program.c_str());
  std::exit(EXIT_FAILED);
}

int parse_options(int argc, char* argv[], settings& s) {
  option_parser p;
  p.argc = argc;
  p.argv = argv;
  p.context = &s;
  int result;
  while ((result = getlopt(p, opts)) != LOPT_END) {
    if (result == LOPT_NOARG) {
      message("%s: Missing argument for option \"%s\".\n", s.program.c_str(), printable_name(p.arg).c_str());
      short_usage(s);
    }
    if (result == LOPT_UNKNOWN) {
      message("%s: Unknown option \"%s\".\n", s.program.c_str(), printable_name(p.arg).c_str());
      short_usage(s);
    }
  }
  return p.index;
}
