// The output: a ring in shared memory that the player fills, the buffer
// process that plays what the player commits through a back end, and the
// hand-over between the two. One output record per run, owned by the
// player.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <functional>
#include <memory>

#include "audio.h"
#include "backend.h"

struct xfermem_desc;

// The buffer process while it runs, else 0: the player's signal handlers
// stop it or pass a stop on (SIGINT), and the SIGCHLD handler clears it once
// the process is reaped.
extern volatile pid_t buffer_pid;

class output {
 public:
  // The back end is made (a WAV file opened) at once; the buffer process
  // starts with the first stream.
  explicit output(const output_options& options);
  ~output();
  output(const output&) = delete;
  output& operator=(const output&) = delete;

  const output_options& options() const { return options_; }
  // Whether something takes the output at its own pace (a device, or a
  // reader of standard output): what the ring holds is not heard yet.
  bool paced() const { return options_.mode != OUTPUT_TEST; }

  // What the back end accepts, into caps (whose fixed-rate slot is set).
  void probe(output_caps& caps);

  // Starts the buffer process (once a run), with the format it opens its
  // back end in. Test mode starts none: nothing is played. On standard
  // output the first chunk is written by the player at its hand-over and
  // the buffer process starts then, in the format of that moment.
  void start(const audio_format& first);
  // Lets the buffer process play out what it holds, then hands it the
  // format, and returns once it has reopened its back end in it; the next
  // bytes committed are the first it plays in the new format. Returns 0, or
  // -1 when the output has ended.
  int set_format(const audio_format& format);

  // The chunk being filled: at most chunk_room() bytes may be written at
  // chunk_end() before they are counted with chunk_add(). A chunk is handed
  // over once it holds CHUNK_BYTES or more.
  static constexpr int CHUNK_BYTES = 16384;
  // Most bytes written beyond a chunk's nominal size before its hand-over.
  static constexpr int CHUNK_SLACK = 2048;
  unsigned char* chunk_end() { return chunk_ + filled_; }
  size_t chunk_room() const { return static_cast<size_t>(CHUNK_BYTES + CHUNK_SLACK - filled_); }
  void chunk_add(size_t bytes) { filled_ += static_cast<int>(bytes); }
  int chunk_filled() const { return filled_; }
  // Hands the chunk to the buffer process: commits it when commit is set
  // (drops it otherwise), starts the next chunk at the new fill position,
  // and waits until the ring has room for the largest chunk (a wait the
  // tick may cut short: see on_wait). Returns 0, or -1 when the output has
  // ended (the buffer process is gone, does not answer, or asked the
  // player to stop).
  int handover(bool commit);

  // Bytes committed that the buffer process has not taken yet.
  long held() const;
  // The bytes the device has taken and not played (as of the buffer
  // process's last write; 0 once a drop is asked for). With those held:
  // what a drop keeps from being heard.
  long device_queued() const;
  // Holds the output still (on) or lets it play on: the buffer process
  // pauses the device where it can, else it stops feeding it. Nothing held
  // is lost.
  void pause(bool on);
  // A seek: the buffer process drops what it holds, the device's queue
  // too; a pause holds on.
  void drop();
  // A quit: drop(), and the output plays on (the pause ends).
  void drop_all();
  // Sends sig to the buffer process while it runs (never to an id that may
  // have been reaped and reused); the result of kill, or -1 when it is gone.
  int signal(int sig);

  // The part of the next stream's output that is played: the first
  // skip_seconds are dropped, then at most play_seconds (< 0: all) are kept,
  // counted in whole sample frames of the output format at its first bytes.
  void window(double skip_seconds, double play_seconds);
  // Whether the window's length has been played in full.
  bool window_full() const;

  // End of the run: lets the buffer process play out everything committed,
  // calling progress(bytes held) every 100 ms meanwhile, waits for it and
  // releases the ring. Returns 0, or -1 when the output had ended early.
  int finish(const std::function<void(long held)>& progress);

  // The ring while the buffer process runs (for the tests of the hand-over).
  const xfermem_desc* ring() const { return ring_; }
  // Wake-ups of the buffer process by the writer (for those tests too).
  long reader_wakeups() const { return reader_wakeups_; }
  // A writer that has held what the reader waits for within this long of
  // the last wake-up fills the ring to the burst level first.
  static constexpr int FAST_WAKE_MS = 50;

  // Called every WAIT_SLICE_MS while the player waits for the buffer
  // process (room in the ring, a format change, the play-out at the end),
  // so that keys and interrupts are seen there. give_way ends a wait for
  // room (a key wants the player); stop ends it too, and makes a format
  // change or the play-out ask the buffer process to drop what it holds,
  // giving it GRACE_MS to do so. A chunk whose wait for room was cut short
  // is filled in a scratch area until the ring has room again.
  enum class tick_answer { go_on, give_way, stop };
  // keys_fd gives a descriptor whose input is looked at at once (the
  // keys), or -1.
  void on_wait(std::function<tick_answer()> tick, std::function<int()> keys_fd = {}) {
    tick_ = std::move(tick);
    keys_fd_ = std::move(keys_fd);
  }
  static constexpr int WAIT_SLICE_MS = 20;
  static constexpr int GRACE_MS = 3000;
  // A buffer process found stopped (SIGSTOP) this long is taken for gone.
  static constexpr int STOPPED_MS = 1000;

 private:
  enum class wait_result { done, stopped, ended, terminated };
  void launch();
  int write_first();
  int gone();
  int not_answering();
  void apply_window();
  // Waits until ready() or an end: may_stop lets a stop end the wait,
  // else a stop asks for a drop and the wait goes on for GRACE_MS.
  template <class Ready>
  wait_result wait_reader(Ready ready, bool may_stop);
  wait_result wait_room(bool may_stop);
  void wake_reader();

  output_options options_;
  std::unique_ptr<output_backend> backend_;
  audio_format format_;  // of the bytes committed now
  xfermem_desc* ring_ = nullptr;
  bool started_ = false;
  // The buffer process is to start with the first chunk (see start).
  bool launch_pending_ = false;
  int written_first_ = 0;  // bytes of it the player wrote
  // Set once the buffer process is found gone; every later hand-over fails
  // at once without waiting or printing again.
  bool dead_ = false;
  // The chunk: test mode fills a scratch area that every hand-over drops.
  std::unique_ptr<unsigned char[]> scratch_;
  unsigned char* chunk_ = nullptr;
  int filled_ = 0;
  // Whether the ring has room for a whole chunk at the fill position; when
  // a stop cut that wait short, the chunk is filled in the scratch area.
  bool room_ = true;
  // The fill at which a fast writer wakes the reader (0: at its own level),
  // the free space a writer waits for once it waits for room, and the time
  // of the last wake-up of the reader.
  int burst_level_ = 0;
  int room_level_ = 0;
  long long last_wake_ms_ = 0;
  long reader_wakeups_ = 0;
  std::function<tick_answer()> tick_;
  std::function<int()> keys_fd_;
  // The output window of the stream: bytes still to drop and still to play
  // (-1: no limit), computed from the seconds at the first bytes.
  double window_skip_seconds_ = 0;
  double window_play_seconds_ = -1;
  bool window_pending_ = false;
  long long skip_bytes_left_ = 0;
  long long play_bytes_left_ = -1;
};
