// The run: the records of the player made from the command line, the loop
// over the names, and the exit status.
#include "sorvan.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "http.h"
#include "input.h"
#include "keys.h"
#include "messages.h"
#include "options.h"
#include "player.h"
#include "remote.h"
#include "status.h"
#include "stream.h"
#include "xfermem.h"

namespace {

void catch_interrupt(int) { intflag = 1; }

int exit_status(const run_state& run) {
  if (run.interrupted) return EXIT_INTERRUPTED;
  if (run.output_failed) return EXIT_FAILED;
  if (run.streams_failed) return run.streams_played ? EXIT_FAILED : EXIT_NOTHING_PLAYED;
  return 0;
}

// The settings as the command line gives them; the index of the first name
// in *first.
settings read_settings(int argc, char* argv[], int* first) {
  settings s;
  // A program started without any argument vector gets the usual name.
  const char* const arg0 = argc > 0 && argv[0] ? argv[0] : "sorvan";
  s.front_end_name = !std::strcmp(arg0, "divizizize") || !std::strcmp(arg0, "dodozur");
  const char* slash = std::strrchr(arg0, '/');
  s.program = slash ? slash + 1 : arg0;
  s.output.program = s.program;
  // The vector path SORVAN_SIMD names (scalar, sse2 or avx2; anything else
  // leaves the best the processor has).
  if (const char* want = std::getenv("SORVAN_SIMD")) {
    const char* const names[] = {"scalar", "sse2", "avx2"};
    const int choices[] = {SORVAN_SIMD_SCALAR, SORVAN_SIMD_SSE2, SORVAN_SIMD_AVX2};
    for (int i = 0; i < 3; i++)
      if (!std::strcmp(want, names[i])) s.simd = choices[i];
  }
  *first = parse_options(argc, argv, s);
  return s;
}

// What the input modules take of the settings.
void set_input_options(const settings& s, input_settings& in) {
  in.quiet = s.quiet;
  in.program = s.program;
  in.http = s.http;
}

// The checks of the settings that come after the title; each ends the run.
void check_settings(const settings& s) {
  if (s.eight_bit && s.encoding != sample_type::s16) {
    std::fprintf(stderr, "%s: --8bit goes with --encoding s16 only.\n", s.program.c_str());
    std::exit(1);
  }
  if (s.fixed_rate && s.downsample) {
    message("Down sampling and fixed rate options not allowed together!\n");
    std::exit(EXIT_FAILED);
  }
}

// The decoder's options of the run.
void set_up_decoding(const settings& s, decoding& d) {
  sorvan_options_default(&d.options);
  d.options.simd = s.simd;
  decoder_scale(d, volume_window_scale(s.scale, volume_level{s.start_volume}));
  d.options.gapless = s.gapless ? 1 : 0;
  d.options.resync = s.resync ? 1 : 0;
  d.options.quiet = s.quiet ? 1 : 0;
  // The player tells of a name without audio itself, after the notes of
  // the search, and counts every frame.
  d.options.open_without_audio = 1;
  d.options.every_frame = 1;
  if (s.equalizer) {
    d.options.use_equalizer = 1;
    load_equalizer(d.options.equalizer);
  }
}

}  // namespace

void sorvan_main(int argc, char* argv[]) {
  int first = 0;
  settings s = read_settings(argc, argv, &first);
  http_session http;
  // The names on the command line and the play-list's name are the user's
  // own: the -u credentials may go to their hosts.
  for (int i = first; i < argc; i++) http_named_by_user(http, argv[i]);
  if (s.has_list) http_named_by_user(http, s.list.c_str());

  // With --idle the names may all come from a front end.
  if (first >= argc && !s.has_list && !s.front_end_name && !s.idle) {
    print_title(stderr);
    std::fputc('\n', stderr);
    short_usage(s);
  }

  if (s.remote) {
    s.quiet = true;
    catchsignal(SIGUSR1, catch_remote);
    // Stream titles of internet radio reach a front-end as "@N" lines.
    http.settings.hooks.title = remote_stream_title;
    remote_ready();
  }
  if (!s.quiet) print_title(stderr);
  check_settings(s);
  set_input_options(s, http.settings);

  output_record out(s.output);
  out.caps.set_fixed_rate(s.fixed_rate);
  out.out.probe(out.caps);
  decoding dec;
  set_up_decoding(s, dec);
  if (s.aggressive) setpriority(PRIO_PROCESS, static_cast<id_t>(getpid()), -20);

  run_state run;
  run.budget = s.frame_budget;
  terminal term;
  progress_setup(term, s.progress);
  term.volume.db = s.start_volume;
  name_list names;
  stream_state stream;
  front_ends front;
  player p{s, run, dec, out, term, names, stream, front, http};

  term_watch_waits(p);
  names_start(p, argc, argv, first);
  catchsignal(SIGINT, catch_interrupt);

  // A front-end under one of its own names has nothing to play.
  if (s.front_end_name) std::exit(0);
  front_ends_open(p);

  // The -n budget spent ends the run (random play would not end otherwise);
  // a front-end decides itself when to stop.
  while (s.remote || run.budget != 0) {
    char* name = next_name(p);
    if (!name && s.idle && !run.quit) name = front_ends_idle(p);
    if (!name || !play_stream(p, name)) break;
  }

  // A front-end reads only whole lines: no progress lines for it while the
  // output plays out.
  const auto progress = [&](long held) {
    if (!s.remote && !s.quiet && term.progress) show_progress_line(p, held);
  };
  if (out.out.finish(progress) < 0) run.output_failed = true;
  // An interrupt while the output plays out what it held (a failed output
  // raises the flag too, to end the stream).
  if (intflag && !remflag && !run.output_failed) run.interrupted = true;
  end_progress_line();
  front_ends_close(p);
  std::exit(exit_status(run));
}
