// The one command core behind every way of driving the player: the keys,
// the front-end lines of -R, the JSON socket (--ipc) and MPRIS (--mpris).
//
// The player implements command::core. Each front end turns what its clients
// send into calls of it, and passes on what the player emits (command::event)
// to its clients. Everything runs on the player's thread: the player puts the
// front ends' descriptors into each of its waits and calls service() when it
// wakes (or once a frame while it plays); service() never waits, so that no
// client can stop the music or make the player deaf to its keys.
#pragma once

#include <poll.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace command {

// What a command came to: success, or the reason it was refused in words
// for a user ("Cannot seek back in this stream.").
struct result {
  std::string error;  // empty: success
  bool ok() const { return error.empty(); }
};
inline result success() { return {}; }
inline result failure(std::string text) { return {std::move(text)}; }

enum class load_mode { replace, append };  // play now, or add to the names to come
enum class seek_mode { relative, absolute, absolute_percent };
enum class pause_change { off, on, cycle };
// What becomes of the audio the output holds when a command moves the
// stream or ends it: dropped, so that the new place is heard next (and a
// relative seek counts from what is heard); or played out first, as the -R
// protocol has it for its keys (a relative seek counts from the last frame
// decoded).
enum class held_audio { drop, play_out };

// What the player shows of itself. A front end asks for it when it needs it
// (a request, an event to pass on); the player builds it fresh each time.
struct status {
  bool idle = true;  // nothing plays: before the first name, between names, or waiting under --idle
  bool paused = false;
  // Percent of full-scale amplitude: 100 is the player's default level, 0
  // silence. A front end sets 0..100; the keys may raise it above 100. The
  // value read back is the nearest level the player has.
  double volume = 100;
  std::optional<double> time_pos;  // seconds of the stream that the listener has heard; none while idle
  std::optional<double> duration;  // seconds; none when unknown (a live stream, a pipe)
  std::string path;                // the name as given: a file name or a URL; empty while idle
  // The tag fields of the stream ("title", "artist", "album", "year",
  // "genre", ...), and of internet radio "icy-title" (the title that plays)
  // and "icy-name" (the station). Values as the tags gave them: a front end
  // makes them safe for its clients with escape_text.
  std::vector<std::pair<std::string, std::string>> metadata;
  int playlist_pos = -1;  // the index of the name that plays among playlist_count, -1 for none
  int playlist_count = 0;
  // Counts the streams started in this run, from 1; a new value for every
  // start-file (MPRIS's track id).
  uint64_t track = 0;
  bool can_seek = false;  // to any place, back too (a file; a pipe only goes forward)
  bool can_go_next = false;
  bool can_go_previous = false;

  // The value of a metadata key, or nullptr.
  const std::string* field(std::string_view key) const;
};

// The last component of a file name ("dir/a.mp3" gives "a.mp3"); a URL is
// kept whole.
std::string file_part(std::string_view path);

enum class end_reason { eof, stop, quit, error };

// What the player emits, fanned out to every front end.
struct event {
  enum class kind {
    start_file,        // a name is about to be opened (status.track is new)
    file_loaded,       // its first frame was read: duration, metadata and the format are known
    end_file,          // the stream ended; reason, and the text of an error
    pause,
    unpause,
    seek,              // a seek began
    playback_restart,  // the first audio after a seek (or a start) goes to the output
    metadata_update,   // new tags, or an ICY title or station name
    idle,              // nothing is left to play and the player waits (--idle)
    volume,            // the volume changed
  };
  event(kind what) : what(what) {}
  event(end_reason reason, std::string error = {})
      : what(kind::end_file), reason(reason), error(std::move(error)) {}
  kind what;
  end_reason reason = end_reason::eof;  // end_file only
  std::string error;                    // end_file with reason error: what went wrong
};

// The player's side. Each call acts at once or records what the player's
// loop does next; none may wait. Calls come from the front ends' service()
// and from the keys, on the player's thread, and may emit events (which
// front ends only queue).
class core {
 public:
  virtual ~core() = default;
  virtual result loadfile(const std::string& name, load_mode mode) = 0;
  // Ends the stream that plays and forgets the names to come: the player
  // then waits (--idle) or ends.
  virtual result stop() = 0;
  virtual result quit() = 0;
  virtual result playlist_next(held_audio held) = 0;
  virtual result playlist_prev() = 0;
  // absolute_percent: seconds is a percentage 0..100 of the duration.
  virtual result seek(double seconds, seek_mode mode, held_audio held) = 0;
  virtual result pause(pause_change change) = 0;
  virtual result set_volume(double percent) = 0;
  // The keys' own steps: volume by whole dB, the stream by frames, and back:
  // the name before, or this one again once it has played a few seconds
  // (or when it is the first).
  virtual result step_volume(int db) = 0;
  virtual result step_frames(int frames, held_audio held) = 0;
  virtual result back(held_audio held) = 0;
  virtual status state() = 0;
};

// One way of driving the player from outside (the socket, MPRIS).
class front_end {
 public:
  virtual ~front_end() = default;
  // Appends the descriptors to wait on, with the events wanted.
  virtual void add_fds(std::vector<pollfd>& fds) const = 0;
  // The longest wait that suits this front end in milliseconds, -1 for any.
  virtual int timeout_ms() const { return -1; }
  // Does whatever is ready without waiting: takes requests, calls the core,
  // sends answers and the events queued.
  virtual void service(core& player) = 0;
  // An event of the player. May come from within service() (a command's
  // own event), so it only queues what it must send.
  virtual void notify(const event& e, core& player) = 0;
};

// The front ends of a run, as one for the player's waits.
class hub {
 public:
  void add(std::unique_ptr<front_end> end) { ends_.push_back(std::move(end)); }
  bool empty() const { return ends_.empty(); }
  // Closes every front end (a socket's file goes with it).
  void close_all() { ends_.clear(); }
  void add_fds(std::vector<pollfd>& fds) const;
  // The shortest of the front ends' timeouts, and never longer than limit
  // (-1: no limit of the caller's).
  int timeout_ms(int limit) const;
  void service(core& player);
  void emit(const event& e, core& player);
  // One wait of the player's: own (the player's descriptors, whose revents
  // it fills) and the front ends' together, for at most timeout_ms (-1: no
  // bound of the caller's; a front end may shorten it), then service().
  // Returns poll's result for own: the count of its ready descriptors, 0
  // on a timeout or a signal.
  int wait(core& player, pollfd* own, int count, int timeout_ms);

 private:
  std::vector<std::unique_ptr<front_end>> ends_;
};

}  // namespace command
