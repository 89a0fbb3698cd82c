// Key control while a stream plays.
#include "keys.h"

#include <poll.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "http.h"
#include "input.h"
#include "messages.h"
#include "player.h"
#include "remote.h"
#include "status.h"
#include "stream.h"

namespace {

constexpr int SKIP_SHORT = 16;
constexpr int SKIP_LONG = 200;
constexpr double SEEK_SHORT = 5;
constexpr double SEEK_LONG = 60;
// The rest of an escape sequence comes with its first byte; a lone Escape
// is given up after this.
constexpr int ESCAPE_WAIT_MS = 50;
// How often a paused player looks at its keys and signals.
constexpr int PAUSE_POLL_MS = 100;

// a + b, held within the range of int; the budget and the frame counter move
// by key presses that nothing else bounds.
int saturating_add(int a, int b) {
  const long long sum = static_cast<long long>(a) + b;
  return static_cast<int>(std::clamp<long long>(sum, INT_MIN, INT_MAX));
}

}  // namespace

void end_stream() {
  remflag = 1;
  intflag = 1;
}

void skip_frames(player& p, int count) {
  bool more = true;
  for (int i = 0; i < count; i++) {
    if (more) {
      more = next_frame(p);
      if (more) skip_frame(p);
    }
    p.stream.frame_counter = saturating_add(p.stream.frame_counter, 1);
    p.run.budget = saturating_add(p.run.budget, -1);
  }
}

void step_back(player& p, int count) {
  stream_state& st = p.stream;
  if (!step_back_frames(p, count)) {
    st.frame_counter = 0;
    p.run.budget = st.saved_budget;
    return;
  }
  // Never more budget than the stream had when it started: frames skipped
  // with -k or -d used none, and an unlimited budget (negative) must not
  // turn into a limit.
  p.run.budget = std::min(saturating_add(p.run.budget, count), st.saved_budget);
}

namespace {

// A short answer to a key that cannot be done: an "@E" line for a
// front-end, a line of its own on the terminal.
void key_refused(const player& p, const char* text) {
  if (p.set.remote)
    remote_error("", text, std::strlen(text));
  else
    message("%s\n", text);
}

}  // namespace

void set_paused(player& p, bool on) {
  terminal& t = p.term;
  if (t.paused == on) return;
  t.paused = on;
  front_ends_emit(p, on ? command::event::kind::pause : command::event::kind::unpause);
  t.status_shown = true;
  p.out.out.pause(on);
  if (p.set.remote) {
    remote_paused(on);
    remote_status(p);
  }
  show_progress(p);
}

seek_outcome seek_key(player& p, double seconds) {
  const seek_outcome outcome = seek_by_time(p, seconds);
  switch (outcome) {
    case seek_outcome::refused: break;
    // Past the end, paused or not: the stream is over.
    case seek_outcome::at_end: end_stream(); break;
    case seek_outcome::moved: front_ends_seeked(p); break;
  }
  if (p.set.remote) remote_status(p);
  show_progress(p);
  return outcome;
}

void volume_set(player& p, int db) {
  db = std::clamp(db, VOLUME_MUTE, VOLUME_MAX_DB);
  if (volume_step(p.term.volume, db - p.term.volume.db)) {
    decoder_scale(p.dec, volume_window_scale(p.set.scale, p.term.volume));
    front_ends_emit(p, command::event::kind::volume);
  }
  p.term.status_shown = true;
  show_progress(p);
}

void quit_now(player& p) {
  // At once: what the output holds is dropped, not played out.
  p.run.quit = true;
  p.out.out.drop_all();
  end_stream();
}

namespace {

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

void show_key_help(const player& p) {
  // A front-end reads only protocol lines.
  if (p.set.remote) return;
  FILE* out = term_output(p.term);
  for (const char* line : key_help) std::fprintf(out, "%s\n", line);
  std::fflush(out);
}

// The keys act through the command core, as the socket, MPRIS and the
// front-end do, so that every surface hears of them alike. On the terminal
// a move drops what the output holds, so that the new place is heard next;
// a front-end's keys let it play out, as its protocol has it.
command::held_audio held_by_keys(const player& p) {
  return p.term.keys == key_source::terminal ? command::held_audio::drop : command::held_audio::play_out;
}

void act(player& p, const command::result& done) {
  if (!done.ok()) key_refused(p, done.error.c_str());
}

void seek_by_key(player& p, double seconds) {
  act(p, p.front.core->seek(seconds, command::seek_mode::relative, held_by_keys(p)));
}

void step_by_key(player& p, int frames) { act(p, p.front.core->step_frames(frames, held_by_keys(p))); }

// The arrow keys: Escape, '[' or 'O', then A (up), B (down), C (right) or
// D (left). Anything else after Escape is dropped, as is a sequence cut
// short.
void escape_sequence(player& p) {
  const int second = wait_key(p.term, ESCAPE_WAIT_MS);
  if (second != '[' && second != 'O') return;
  switch (wait_key(p.term, ESCAPE_WAIT_MS)) {
    case 'A': seek_by_key(p, SEEK_LONG); break;
    case 'B': seek_by_key(p, -SEEK_LONG); break;
    case 'C': seek_by_key(p, SEEK_SHORT); break;
    case 'D': seek_by_key(p, -SEEK_SHORT); break;
    default: break;
  }
}

void take_key(player& p, int key) {
  command::core& core = *p.front.core;
  switch (key) {
    case KEY_CODE_ESCAPE: escape_sequence(p); break;
    case KEY_CODE_RETURN: act(p, core.playlist_next(held_by_keys(p))); break;
    case '.': step_by_key(p, SKIP_SHORT); break;
    case '>': step_by_key(p, SKIP_LONG); break;
    case ',': step_by_key(p, -SKIP_SHORT); break;
    case '<': step_by_key(p, -SKIP_LONG); break;
    case ' ':
    case 'p': act(p, core.pause(command::pause_change::cycle)); break;
    case '+': act(p, core.step_volume(1)); break;
    case '-': act(p, core.step_volume(-1)); break;
    case 'q': act(p, core.quit()); break;
    case 'b': act(p, core.back(held_by_keys(p))); break;
    case 'h':
    case '?': show_key_help(p); break;
    default: break;
  }
}

// Keys that move the reader: the frame loop acts on them, never a wait
// inside a read or a hand-over.
bool moves_the_reader(int key) {
  return key == KEY_CODE_ESCAPE || key == '.' || key == '>' || key == ',' || key == '<';
}

}  // namespace

output::tick_answer term_wait_tick(player& p) {
  terminal& t = p.term;
  // A front-end's bytes stay one key a frame, as its protocol has it.
  const bool keys = t.keys == key_source::terminal;
  for (int key; keys && (key = next_key_undeferred(t)) > 0;) {
    // Behind a key that waits, the others wait too, in their order; a
    // quit is taken at once all the same.
    if (key != 'q' && (t.deferred_count > 0 || moves_the_reader(key)))
      defer_key(t, key);
    else
      take_key(p, key);
  }
  if (intflag || p.run.quit) return output::tick_answer::stop;
  // Paused, the frame loop waits for its keys (and serves the front ends).
  if (t.deferred_count > 0 || t.paused) return output::tick_answer::give_way;
  return output::tick_answer::go_on;
}

void term_watch_waits(player& p) {
  p.out.out.on_wait([&p] { return term_wait_tick(p); },
                    [&p] { return p.term.keys == key_source::terminal ? key_fd(p.term) : -1; });
  // A wait on the network takes the keys too; one that moves the reader
  // waits for the read to end.
  p.http.settings.hooks.wait = [&p] { term_wait_tick(p); };
}

void term_open(player& p, const char* file, bool stream_on_stdin) {
  take_keys(p.term, p.set.remote, stream_on_stdin);
  // A front-end learns of the stream from its own lines, and -q asks for
  // nothing but warnings and errors.
  if (!p.set.quiet) {
    FILE* out = term_output(p.term);
    std::fprintf(out, "Playing file: %s\n", printable_name(file ? file : "").c_str());
    std::fflush(out);
  }
}

namespace {

// A key while paused: the wait also serves the front ends, which may
// resume, seek or end the stream.
int paused_key(player& p) {
  const int key = next_key(p.term);
  if (key > 0) return key;
  pollfd keys{key_fd(p.term), POLLIN, 0};
  front_ends_wait(p, &keys, keys.fd >= 0 ? 1 : 0, PAUSE_POLL_MS);
  return next_key(p.term);
}

}  // namespace

void term_control(player& p) {
  terminal& t = p.term;
  do {
    take_key(p, t.paused ? paused_key(p) : next_key(t));
    front_ends_service(p);
    // Nobody is left to resume a player paused by a front-end that has
    // gone.
    if (t.paused && t.keys == key_source::front_end && t.front_end_eof) set_paused(p, false);
  } while (t.paused && !intflag);
}

void term_close(player& p) {
  // A stream that ends while paused (Return, a signal) lets the output
  // play on.
  if (p.term.paused) {
    p.term.paused = false;
    p.out.out.pause(false);
    if (p.set.remote) remote_paused(false);
  }
  release_keys(p.term);
}
