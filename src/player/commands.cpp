// The command core on the player's records, and the front ends' part in
// the player's run.
#include "commands.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "control.h"
#include "http.h"
#include "input.h"
#include "ipc.h"
#include "keys.h"
#include "messages.h"
#include "names.h"
#include "mpris.h"
#include "options.h"
#include "player.h"
#include "remote.h"
#include "status.h"
#include "stream.h"
#include "tags.h"

namespace {

// How often an idle player looks at Ctrl-C between the front ends' wakes.
constexpr int IDLE_POLL_MS = 200;

constexpr const char* NOTHING_PLAYS = "Nothing plays.";
// Back restarts the name that plays once it has played this long.
constexpr double BACK_RESTART_SECONDS = 3;

// Volume percent of full-scale amplitude and the keys' whole dB.
double percent_of(const volume_level& v) {
  return v.db <= VOLUME_MUTE ? 0 : 100 * std::pow(10.0, v.db / 20.0);
}
int db_of(double percent) {
  if (percent <= 0) return VOLUME_MUTE;
  const int db = static_cast<int>(std::lround(20 * std::log10(percent / 100)));
  return db < VOLUME_MIN_DB ? VOLUME_MUTE : std::min(db, VOLUME_MAX_DB);
}

std::optional<double> duration_of(const player& p) {
  const double length = figures_of(p).length;
  if (!(length > 0)) return std::nullopt;
  return length;
}

// Names still to come on the command line (a list's entries are known only
// as they are read).
size_t names_to_come(const player& p) {
  const playlist_state& run = p.names.run;
  if (p.set.remote || run.settings.order != 0 || p.set.has_list) return 0;
  return run.settings.names.size() - std::min(run.next_name, run.settings.names.size());
}

class player_core final : public command::core {
 public:
  explicit player_core(player& p) : p_(p) {}

  command::result loadfile(const std::string& name, command::load_mode mode) override {
    front_ends& f = p_.front;
    http_named_by_user(p_.http, name.c_str());
    if (mode == command::load_mode::append) {
      f.appended.push_back(name);
      return command::success();
    }
    f.play_now = name;
    f.names_forgotten = false;
    end_playing(command::end_reason::stop, command::held_audio::drop);
    return command::success();
  }

  command::result stop() override {
    front_ends& f = p_.front;
    f.play_now.reset();
    f.appended.clear();
    f.names_forgotten = true;
    end_playing(command::end_reason::stop, command::held_audio::drop);
    return command::success();
  }

  command::result quit() override {
    p_.front.ending = command::end_reason::quit;
    quit_now(p_);
    return command::success();
  }

  command::result playlist_next(command::held_audio held) override {
    if (!p_.front.playing) return command::failure(NOTHING_PLAYS);
    end_playing(command::end_reason::stop, held);
    return command::success();
  }

  command::result playlist_prev() override {
    name_list& n = p_.names;
    if (!p_.front.playing) return command::failure(NOTHING_PLAYS);
    if (n.current == 0) return command::failure("No name before this one.");
    history_back(n, false);
    end_playing(command::end_reason::stop, command::held_audio::drop);
    return command::success();
  }

  command::result back(command::held_audio held) override {
    if (!p_.front.playing) return command::failure(NOTHING_PLAYS);
    history_back(p_.names, figures_of(p_).seconds > BACK_RESTART_SECONDS);
    end_playing(command::end_reason::stop, held);
    return command::success();
  }

  command::result seek(double seconds, command::seek_mode mode, command::held_audio held) override {
    if (!p_.front.loaded) return command::failure(NOTHING_PLAYS);
    const bool drop = held == command::held_audio::drop;
    // Seconds to move from the last frame decoded.
    double by = seconds;
    if (mode == command::seek_mode::relative) {
      // From what is heard: what the output holds ahead of it goes.
      const audio_format& f = p_.out.format;
      if (drop && f.rate > 0)
        by -= static_cast<double>(unheard_bytes(p_)) / audio_frame_bytes(f) / static_cast<double>(f.rate);
    } else {
      double target = seconds;
      if (mode == command::seek_mode::absolute_percent) {
        const auto length = duration_of(p_);
        if (!length) return command::failure("The length of this stream is not known.");
        target = *length * seconds / 100;
      }
      by = std::max(0.0, target) - figures_of(p_).seconds;
    }
    const seek_outcome done = seek_key(p_, by);
    if (done == seek_outcome::refused) return command::failure(SEEK_REFUSED);
    // Past the end the stream has ended as it would have.
    if (done == seek_outcome::at_end) p_.front.ending = command::end_reason::eof;
    // A pause holds on over the drop.
    if (drop) p_.out.out.drop();
    return command::success();
  }

  command::result pause(command::pause_change change) override {
    // Also before the first frame: a key may come while the stream stalls.
    if (!p_.front.playing) return command::failure(NOTHING_PLAYS);
    const bool on = change == command::pause_change::cycle ? !p_.term.paused : change == command::pause_change::on;
    set_paused(p_, on);
    return command::success();
  }

  command::result set_volume(double percent) override {
    volume_set(p_, db_of(percent));
    return command::success();
  }

  command::result step_volume(int db) override {
    volume_set(p_, std::clamp(db, -2 * VOLUME_MAX_DB + VOLUME_MUTE, 2 * VOLUME_MAX_DB - VOLUME_MUTE) +
                       p_.term.volume.db);
    return command::success();
  }

  command::result step_frames(int frames, command::held_audio held) override {
    if (!p_.front.loaded) return command::failure(NOTHING_PLAYS);
    if (frames >= 0)
      skip_frames(p_, frames);
    else
      step_back(p_, frames == INT_MIN ? INT_MAX : -frames);
    if (held == command::held_audio::drop) p_.out.out.drop();
    return command::success();
  }

  command::status state() override {
    const front_ends& f = p_.front;
    command::status s;
    s.idle = !f.playing;
    s.paused = p_.term.paused;
    s.volume = percent_of(p_.term.volume);
    s.track = f.track;
    s.playlist_count = static_cast<int>(std::min<size_t>(
        p_.names.played.size() + names_to_come(p_) + f.appended.size() + (f.play_now ? 1 : 0), INT32_MAX));
    s.can_go_previous = f.playing && p_.names.current > 0;
    s.can_go_next = f.playing;
    if (!f.playing) return s;
    s.path = f.path;
    s.playlist_pos = static_cast<int>(std::min<size_t>(p_.names.current, INT32_MAX));
    if (!f.loaded) return s;
    s.time_pos = std::max(0.0, heard_place(p_));
    s.duration = duration_of(p_);
    const sorvan_decoder* d = p_.stream.in.decoder;
    s.can_seek = d && p_.stream.in.seekable;
    if (const sorvan_tags* t = sorvan_tags_of(d))
      for (const auto& [key, value] : {std::pair{"title", t->title}, {"artist", t->artist}, {"album", t->album},
                                       {"year", t->year}, {"genre", t->genre}})
        if (value && *value) s.metadata.emplace_back(key, value);
    if (!f.stream_title.empty()) s.metadata.emplace_back("icy-title", f.stream_title);
    if (!f.station.empty()) s.metadata.emplace_back("icy-name", f.station);
    return s;
  }

 private:
  // Ends the stream that plays for a command, or nothing while idle.
  void end_playing(command::end_reason why, command::held_audio held) {
    if (!p_.front.playing) return;
    p_.front.ending = why;
    if (held == command::held_audio::drop) p_.out.out.drop_all();
    end_stream();
  }

  player& p_;
};

}  // namespace

void front_ends_open(player& p) {
  front_ends& f = p.front;
  f.core = std::make_unique<player_core>(p);
  if (!p.set.ipc_path.empty()) {
    std::string error;
    auto socket = ipc::server::open(p.set.ipc_path, &error);
    if (!socket) {
      message("%s: --ipc: %s\n", p.set.program.c_str(), error.c_str());
      std::exit(EXIT_FAILED);
    }
    f.hub.add(std::move(socket));
  }
  if (p.set.mpris) {
    std::string error;
    if (auto bus = mpris::server::open(&error))
      f.hub.add(std::move(bus));
    else
      message("MPRIS: %s; playing on without it.\n", error.c_str());
  }
}

void front_ends_close(player& p) { p.front.hub.close_all(); }

void front_ends_emit(player& p, command::event e) {
  if (!p.front.hub.empty()) p.front.hub.emit(e, *p.front.core);
}

void front_ends_start(player& p, const char* name) {
  front_ends& f = p.front;
  f.track++;
  f.path = name ? name : "-";
  f.playing = true;
  f.loaded = false;
  f.ending.reset();
  f.restart_due = false;
  f.station.clear();
  f.stream_title.clear();
  front_ends_emit(p, command::event::kind::start_file);
}

void front_ends_end(player& p, bool failed, const std::string& error) {
  front_ends& f = p.front;
  command::end_reason why = command::end_reason::eof;
  if (f.ending)
    why = *f.ending;
  else if (p.run.quit)
    why = command::end_reason::quit;
  else if (failed)
    why = command::end_reason::error;
  else if (intflag)
    why = command::end_reason::stop;
  front_ends_emit(p, command::event(why, why == command::end_reason::error ? error : std::string()));
  f.playing = false;
  f.loaded = false;
  f.path.clear();
  f.ending.reset();
}

void front_ends_played(player& p) {
  front_ends& f = p.front;
  // The keys' commands ask for this with no front end too.
  if (!f.loaded) {
    f.loaded = true;
    f.restart_due = true;
    front_ends_emit(p, command::event::kind::file_loaded);
    front_ends_emit(p, command::event::kind::metadata_update);
  }
  if (f.restart_due) {
    f.restart_due = false;
    front_ends_emit(p, command::event::kind::playback_restart);
  }
  if (f.hub.empty()) return;
  // Internet radio names its station at the start and its titles as they
  // come.
  std::string station = http_station(p.http, p.stream.in.fd), title = http_stream_title(p.http, p.stream.in.fd);
  if (station != f.station || title != f.stream_title) {
    f.station = std::move(station);
    f.stream_title = std::move(title);
    front_ends_emit(p, command::event::kind::metadata_update);
  }
}

void front_ends_seeked(player& p) {
  p.front.restart_due = true;
  front_ends_emit(p, command::event::kind::seek);
}

void front_ends_service(player& p) {
  if (!p.front.hub.empty()) p.front.hub.service(*p.front.core);
}

int front_ends_wait(player& p, pollfd* own, int count, int timeout_ms) {
  if (p.front.hub.empty()) {
    const int r = poll(count ? own : nullptr, static_cast<nfds_t>(count), timeout_ms);
    return r < 0 ? 0 : r;
  }
  return p.front.hub.wait(*p.front.core, own, count, timeout_ms);
}

const char* front_ends_next_name(player& p, bool appended_too) {
  front_ends& f = p.front;
  if (f.play_now) {
    f.next_taken = std::move(*f.play_now);
    f.play_now.reset();
    return f.next_taken.c_str();
  }
  if (appended_too && !f.appended.empty() && !f.names_forgotten) {
    f.next_taken = std::move(f.appended.front());
    f.appended.pop_front();
    return f.next_taken.c_str();
  }
  return nullptr;
}

bool front_ends_stopped(const player& p) { return p.front.names_forgotten; }

char* front_ends_idle(player& p) {
  front_ends& f = p.front;
  if (f.hub.empty()) return nullptr;
  f.names_forgotten = false;
  front_ends_emit(p, command::event::kind::idle);
  while (!p.run.quit && !intflag) {
    if (const char* name = front_ends_next_name(p, true)) return history_played(p.names, name);
    front_ends_wait(p, nullptr, 0, IDLE_POLL_MS);
  }
  return nullptr;
}
