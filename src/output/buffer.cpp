// The output: the ring the player fills, the buffer process that plays what
// the player commits through a back end, and the hand-over between the two.
//
// Hand-over. The player writes each chunk into the ring at its fill
// position and hands it over once it holds CHUNK_BYTES or more; it writes no
// more than CHUNK_SLACK beyond that. So no chunk between two hand-overs is
// longer than handover_room = CHUNK_BYTES + CHUNK_SLACK bytes. Before each
// chunk the writer waits until handover_room bytes are free, so a chunk
// never reaches bytes the reader has not taken yet. The mapping has a spare
// area of handover_room bytes behind the ring: a chunk that starts near the end of the ring, as frames of
// changing sizes do, runs on into the spare area instead of past the mapping.
// On commit the part beyond the ring end is copied to the ring start (free
// too, by the same guarantee) before fill_index is published, so the reader
// finds every byte inside the ring and in order, and never reads the spare
// area.
//
// Format change. The writer lets the reader play out the ring, stores the
// new format in params, raises format_request and sends SIGUSR1; then it
// waits until the reader has reopened its output and answered with
// format_ack. Nothing is committed meanwhile, so the first bytes the device
// plays in the new format are the new format's first bytes.
//
// Wake-ups. A side that sleeps is woken only when it can go on: the reader
// stores the fill it waits for (wake_level) before it sleeps, and a commit
// sends it a command only once that much is held. So a fast decoder hands
// over one burst per wake-up, not one frame.
//
// Test mode has no buffer process: nothing is played, and the chunk is a
// scratch area that every hand-over drops.
//
// End. The writer closes its end of the channel; the reader then plays
// everything still held, however little, closes the device (which waits for
// its queue to play) and marks the ring done.
#include "output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "messages.h"
#include "xfermem.h"

volatile pid_t buffer_pid = 0;

namespace {

// The ring is a multiple of 1152 stereo 16-bit samples, so that frames of
// the fixed-ratio modes (4608, 2304, 1536, 1152 ... bytes) line up with its
// end as long as the frame size stays the same.
constexpr int RING_GRAIN = 4608;
constexpr int RING_KB = 128;
constexpr int HANDOVER_ROOM = output::CHUNK_BYTES + output::CHUNK_SLACK;
// How often the play-out at the end shows how much is left.
constexpr int PROGRESS_MS = 100;

// The player's process: the exit handler stops the buffer process from
// there only (the buffer process, a fork, runs the same handler).
pid_t player_pid = 0;

// Buffer process side. Its flags are its own, set by its signal handlers.
constexpr int outburst = 32768;  // largest write; also the usual preload level
volatile sig_atomic_t buffer_intflag = 0;
volatile sig_atomic_t usr1flag = 0;

void catch_buffer_interrupt(int) { buffer_intflag = 1; }
void catch_usr1(int) { usr1flag = 1; }

// Reaps the buffer process once it has ended.
void catch_child(int) {
  const int saved_errno = errno;
  pid_t pid;
  while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0)
    if (pid == buffer_pid) buffer_pid = 0;
  errno = saved_errno;
}

// Blocks SIGCHLD so that the buffer process cannot be reaped, and its id
// reused, between the test of buffer_pid and its use.
class child_guard {
 public:
  child_guard() {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    sigprocmask(SIG_BLOCK, &block, &old_);
  }
  ~child_guard() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  child_guard(const child_guard&) = delete;
  child_guard& operator=(const child_guard&) = delete;

 private:
  sigset_t old_;
};

long long now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// For the wake-up rule, read at nearly every hand-over: a few times cheaper,
// and a tick's precision is plenty against FAST_WAKE_MS.
long long coarse_now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Whether the process is held by a stop signal (state T). A process that a
// debugger holds (t) is left alone.
bool process_stopped(pid_t pid) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[256];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // "pid (name) state ...": the name may hold anything, the state follows
  // the last parenthesis.
  const char* end = std::strrchr(buf, ')');
  return end && end[1] == ' ' && end[2] == 'T';
}

// Ends a buffer process that no longer answers, and reaps it when it goes
// within a second (one stuck in the kernel is left to the system).
void kill_buffer_process() {
  pid_t pid;
  {
    child_guard guard;
    pid = buffer_pid;
    if (pid <= 0) return;
    kill(pid, SIGKILL);
  }
  for (int i = 0; i < 100; i++) {
    const pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) break;
    poll(nullptr, 0, 10);
  }
  child_guard guard;
  if (buffer_pid == pid) buffer_pid = 0;
}

// A writer that waits for room is woken once it has what it waits for.
void wake_writer(xfermem_desc* xf) {
  if (xfermem_get_freespace(xf) >= xf->room_level.load()) xfermem_wake(xf, XFERMEM_WRITER, XFERMEM_CMD_WAKEUP);
}

// Reader: everything committed so far is dropped.
void drop_held(xfermem_desc* xf) {
  const int fill = xf->fill_index.load(std::memory_order_acquire);
  if (fill >= 0) xf->read_index.store(fill, std::memory_order_release);
}

// Reader: acts on a pending format request; false when the back end cannot
// take the format. SIGUSR1 only makes the reader look at the request
// counter: the signal can arrive after the request has been served through a
// wake-up, and the bytes held then are already the new format's.
bool change_format(xfermem_desc* xf, output_backend& backend) {
  const int request = xf->format_request.load(std::memory_order_acquire);
  if (request == xf->format_ack.load(std::memory_order_relaxed)) return true;
  // The ring is empty and the writer touches neither index until the ack:
  // the new format starts at the ring start.
  xf->read_index.store(0, std::memory_order_release);
  xf->fill_index.store(0, std::memory_order_release);
  const audio_format f{xf->params[0], xf->params[1], xf->params[2]};
  if (!backend.change_format(f)) return false;
  xf->format_ack.store(request, std::memory_order_release);
  wake_writer(xf);
  return true;
}

// The buffer process: plays what the writer commits until the writer closes
// its end and everything is played, or an error ends it.
void buffer_loop(xfermem_desc* xf, output_backend& backend, const audio_format& first, const sigset_t& oldmask,
                 int written_before) {
  catchsignal(SIGINT, catch_buffer_interrupt);
  catchsignal(SIGUSR1, catch_usr1);
  // Stopped with its process group, never handling the stop as the
  // player's terminal screen does.
  catchsignal(SIGTSTP, SIG_DFL);
  sigprocmask(SIG_SETMASK, &oldmask, nullptr);

  if (!backend.open(first)) {
    xf->reader_done.store(XFERMEM_DONE_FAILED, std::memory_order_release);
    return;
  }

  bool failed = false;
  bool finishing = false;  // the writer has closed the channel
  bool woken = false;      // the writer has asked to be served below preload
  // A wait of the back end ends on an interrupt (a drop) and on a pause.
  backend.wait_with([xf, &finishing] {
    return !buffer_intflag && (finishing || !xf->paused.load(std::memory_order_acquire));
  });
  // A file takes the first chunk at once (on standard output the player has
  // written it already); a device waits until it holds enough to play on.
  const bool first_at_once = !backend.plays_in_time() && !backend.writes_without_open();
  int preload = first_at_once ? 1 : std::max(xf->size >> 3, outburst);
  for (;;) {
    if (buffer_intflag) {
      buffer_intflag = 0;
      drop_held(xf);
      // Once per request: a later interrupt lets the device play out. The
      // queue goes first: once the request is cleared, the player counts
      // what the device has queued again.
      if (xf->drop_device.load(std::memory_order_acquire)) xf->device_queued.store(0, std::memory_order_release);
      if (xf->drop_device.exchange(0, std::memory_order_acq_rel)) backend.drop();
      xf->device_queued.store(static_cast<int>(backend.queued()), std::memory_order_release);
    }
    if (!finishing && xf->paused.load(std::memory_order_acquire)) {
      // The device keeps its queue while paused; one that cannot pause
      // plays it out and then waits for more.
      const bool device_paused = backend.pause(true);
      while (xf->paused.load(std::memory_order_acquire) && !buffer_intflag)
        if (xfermem_block(XFERMEM_READER, xf) < 0) {
          finishing = true;
          break;
        }
      if (device_paused) backend.pause(false);
      continue;
    }
    if (usr1flag ||
        xf->format_request.load(std::memory_order_acquire) != xf->format_ack.load(std::memory_order_relaxed)) {
      usr1flag = 0;
      if (!change_format(xf, backend)) {
        failed = true;
        break;
      }
    }

    int bytes = xfermem_get_usedspace(xf);
    if (finishing && bytes == 0) break;
    // A wake-up counts only while the writer still waits. A byte left over
    // from an earlier wait, or a wait that has been served meanwhile (the
    // writer clears its flag before it commits more), must not cut a burst
    // short. The flag is read after the fill index for that reason.
    const bool writer_waits = woken && xf->waiting[XFERMEM_WRITER].load();
    woken = false;
    if (!finishing && !writer_waits) {
      if (bytes < outburst) preload = std::max(xf->size >> 3, outburst);
      if (bytes < preload) {
        xf->wake_level.store(preload);
        const int cmd = xfermem_block(XFERMEM_READER, xf);
        if (cmd == XFERMEM_CMD_WAKEUP)
          woken = true;
        else if (cmd != XFERMEM_CMD_DATA)
          finishing = true;  // the channel is closed or broken
        continue;
      }
    }
    preload = outburst;
    if (bytes == 0) {
      wake_writer(xf);
      continue;
    }

    const int read = xf->read_index.load(std::memory_order_relaxed);
    // After bytes the player has written itself, the first burst makes the
    // stream's bursts whole again: a pipe of two bursts then takes two
    // whole writes, not one and a half that keeps the other half held here.
    bytes = std::min({bytes, xf->size - read, outburst - written_before % outburst});
    written_before = 0;
    const int written = backend.write(xf->data + read, bytes);
    if (written < 0) {
      failed = true;
      break;
    }
    xf->read_index.store((read + std::min(written, bytes)) % xf->size, std::memory_order_release);
    xf->device_queued.store(static_cast<int>(backend.queued()), std::memory_order_release);
    wake_writer(xf);
  }

  // Also after a failure: a file written keeps a valid header.
  if (!backend.close()) failed = true;
  xf->reader_done.store(failed ? XFERMEM_DONE_FAILED : XFERMEM_DONE_OK, std::memory_order_release);
}

// The player leaves by exit() on errors it cannot go on from (a failed
// HTTP request, memory); the buffer process must not outlive it, writing
// what it holds after the player has gone.
void stop_buffer_process() {
  if (getpid() != player_pid) return;  // the buffer process's own exit
  const pid_t pid = buffer_pid;
  if (pid <= 0) return;
  // A stopped process takes the signal only once it goes on.
  kill(pid, SIGTERM);
  kill(pid, SIGCONT);
  for (int i = 0; i < 100; i++) {
    const pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      buffer_pid = 0;
      return;
    }
    poll(nullptr, 0, 10);
  }
  kill_buffer_process();
}

}  // namespace

output::output(const output_options& options) : options_(options), backend_(make_backend(options)) {}

output::~output() {
  if (ring_) xfermem_done(ring_);
}

void output::probe(output_caps& caps) {
  if (backend_)
    backend_->probe(caps);
  else
    caps.accept_all();
}

void output::start(const audio_format& first) {
  if (started_) return;
  started_ = true;
  format_ = first;
  if (!backend_) {
    scratch_ = std::make_unique<unsigned char[]>(HANDOVER_ROOM);
    chunk_ = scratch_.get();
    filled_ = 0;
    return;
  }

  int bytes = RING_KB * 1024 / RING_GRAIN * RING_GRAIN;
  // The free-space guarantee needs a ring longer than one chunk.
  if (bytes <= HANDOVER_ROOM) bytes = (HANDOVER_ROOM / RING_GRAIN + 1) * RING_GRAIN;
  xfermem_init(&ring_, bytes, 0, HANDOVER_ROOM);
  // A device plays in time: it gets what it waits for at once, and a
  // fast writer only refills what it plays. A pipe or a file is fed in
  // turns: a fast writer wakes the reader once the ring has no room for
  // another chunk, and sleeps then until most of it is free.
  const bool paced = backend_->plays_in_time();
  burst_level_ = paced ? 0 : bytes - HANDOVER_ROOM;
  room_level_ = paced ? HANDOVER_ROOM : std::max(bytes / 4 * 3, HANDOVER_ROOM);
  chunk_ = ring_->data;
  filled_ = 0;
  room_ = true;
  scratch_ = std::make_unique<unsigned char[]>(HANDOVER_ROOM);
  // Raw bytes to a descriptor: the player writes the first chunk itself and
  // starts the buffer process after it, so that the reader gets the first
  // byte without waiting for a second process to come up.
  if (backend_->writes_without_open()) {
    launch_pending_ = true;
    return;
  }
  launch();
}

void output::launch() {
  launch_pending_ = false;
  const audio_format first = format_;

  // SIGUSR1 and SIGINT stay blocked until the buffer process has its
  // handlers (the player may signal it before it has run at all); SIGCHLD
  // until buffer_pid holds the id that catch_child compares with.
  sigset_t block, oldmask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGCHLD);
  sigprocmask(SIG_BLOCK, &block, &oldmask);
  catchsignal(SIGCHLD, catch_child);

  player_pid = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    system_message("fork()");
    std::exit(1);
  }
  if (pid == 0) {
    // Also when the player is killed outright.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != player_pid) _exit(1);
    xfermem_init_reader(ring_);
    buffer_loop(ring_, *backend_, first, oldmask, written_first_);
    const bool ok = ring_->reader_done.load() == XFERMEM_DONE_OK;
    xfermem_close_side(ring_, XFERMEM_READER);
    xfermem_done(ring_);
    _exit(ok ? 0 : 1);
  }
  buffer_pid = pid;
  std::atexit(stop_buffer_process);
  sigprocmask(SIG_SETMASK, &oldmask, nullptr);
  xfermem_init_writer(ring_);
}

// The first chunk, written by the player before the buffer process runs:
// the bytes taken (the rest goes through the ring), or -1 after an error.
// Where the write could wait (a pipe that holds bytes), the chunk goes
// through the ring: the player must not wait for the reader.
int output::write_first() {
  pollfd p = {STDOUT_FILENO, POLLOUT, 0};
  if (poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return 0;
  // A pipe is writable with a page free: only an empty one is sure to take
  // the whole chunk without waiting.
  struct stat st {};
  if (fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)) {
    int queued = 0;
    if (ioctl(STDOUT_FILENO, FIONREAD, &queued) != 0 || queued > 0 ||
        fcntl(STDOUT_FILENO, F_GETPIPE_SZ) < filled_)
      return 0;
  }
  // A reader that has gone shows as EPIPE, as in the buffer process.
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &old);
  const int n = backend_->write(chunk_, filled_);
  sigaction(SIGPIPE, &old, nullptr);
  return n;
}

int output::gone() {
  if (!dead_) message("Output stopped: the buffer process has ended.\n");
  dead_ = true;
  return -1;
}

int output::not_answering() {
  if (!dead_) message("Output stopped: the buffer process does not answer; the audio it still held is lost.\n");
  dead_ = true;
  kill_buffer_process();
  return -1;
}

// The writer's wait: slices on the channel, so that a buffer process that
// never answers cannot hold the player. The waiting flag is raised only
// around the poll, as the reader's wake-ups expect of a sleeping writer.
template <class Ready>
output::wait_result output::wait_reader(Ready ready, bool may_stop) {
  xfermem_desc* xf = ring_;
  const int fd = xf->fd[XFERMEM_WRITER];
  int stopped_slices = 0;
  long long grace_end = -1;
  long long next_tick = now_ms() + WAIT_SLICE_MS;
  while (!ready()) {
    xf->waiting[XFERMEM_WRITER].store(1);
    // Two sides must never sleep at once: if the other one waits, wake it.
    if (xfermem_wake(xf, XFERMEM_READER, XFERMEM_CMD_WAKEUP) > 0) {
      reader_wakeups_++;
      last_wake_ms_ = coarse_now_ms();
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {keys_fd_ ? keys_fd_() : -1, POLLIN, 0}};
    const int n = poll(p, 2, WAIT_SLICE_MS);
    // The poll has found the byte (or the end): the read does not wait.
    const int cmd = n > 0 && p[0].revents ? xfermem_getcmd(fd, 1) : 0;
    xf->waiting[XFERMEM_WRITER].store(0);
    if (cmd < 0) return wait_result::ended;
    if (cmd == XFERMEM_CMD_TERMINATE && may_stop) return wait_result::terminated;
    // Keys, stops, and whether the buffer process still runs: once a
    // slice, also while wake-ups keep coming, and at once for a key.
    const long long now = now_ms();
    if (n > 0 && !p[1].revents && now < next_tick) continue;
    next_tick = now + WAIT_SLICE_MS;
    const tick_answer answer = tick_ ? tick_() : tick_answer::go_on;
    if (answer != tick_answer::go_on && may_stop) return wait_result::stopped;
    if (answer == tick_answer::stop) {
      if (grace_end < 0) {
        grace_end = now_ms() + GRACE_MS;
        xf->drop_device.store(1, std::memory_order_release);
        signal(SIGINT);
      }
    }
    const pid_t pid = buffer_pid;
    stopped_slices = pid > 0 && process_stopped(pid) ? stopped_slices + 1 : 0;
    if (stopped_slices * WAIT_SLICE_MS >= STOPPED_MS || (grace_end >= 0 && now_ms() > grace_end)) {
      not_answering();
      return wait_result::ended;
    }
  }
  return wait_result::done;
}

output::wait_result output::wait_room(bool may_stop) {
  xfermem_desc* xf = ring_;
  if (xfermem_get_freespace(xf) >= HANDOVER_ROOM) return wait_result::done;
  xf->room_level.store(room_level_);
  const wait_result w = wait_reader([xf] { return xfermem_get_freespace(xf) >= HANDOVER_ROOM; }, may_stop);
  xf->room_level.store(0);
  return w;
}

int output::signal(int sig) {
  child_guard guard;
  const pid_t pid = buffer_pid;
  return pid > 0 ? kill(pid, sig) : -1;
}

// What a drop asked for is as good as gone: the buffer process drops it as
// soon as it sees the request.
long output::held() const {
  if (!ring_ || ring_->drop_device.load(std::memory_order_acquire)) return 0;
  return xfermem_get_usedspace(ring_);
}

long output::device_queued() const {
  if (!ring_ || ring_->drop_device.load(std::memory_order_acquire)) return 0;
  return ring_->device_queued.load(std::memory_order_acquire);
}

void output::apply_window() {
  if (window_pending_) {
    window_pending_ = false;
    const long long frame_bytes = audio_frame_bytes(format_);
    const double rate = format_.rate > 0 ? static_cast<double>(format_.rate) : 0;
    skip_bytes_left_ = std::llround(window_skip_seconds_ * rate) * frame_bytes;
    play_bytes_left_ =
        window_play_seconds_ < 0 ? -1 : std::llround(std::min(window_play_seconds_, 1e12) * rate) * frame_bytes;
  }
  if (skip_bytes_left_ > 0) {
    const int n = static_cast<int>(std::min<long long>(skip_bytes_left_, filled_));
    std::memmove(chunk_, chunk_ + n, static_cast<size_t>(filled_ - n));
    filled_ -= n;
    skip_bytes_left_ -= n;
  }
  if (play_bytes_left_ >= 0) {
    if (filled_ > play_bytes_left_) filled_ = static_cast<int>(play_bytes_left_);
    play_bytes_left_ -= filled_;
  }
}

void output::window(double skip_seconds, double play_seconds) {
  window_skip_seconds_ = skip_seconds;
  window_play_seconds_ = play_seconds;
  window_pending_ = skip_seconds > 0 || play_seconds >= 0;
  skip_bytes_left_ = 0;
  play_bytes_left_ = -1;
}

bool output::window_full() const { return !window_pending_ && play_bytes_left_ == 0; }

void output::pause(bool on) {
  xfermem_desc* xf = ring_;
  if (!xf || dead_) return;
  xf->paused.store(on ? 1 : 0, std::memory_order_release);
  if (launch_pending_) return;  // the buffer process starts held still
  // The signal cuts a write short, so that the device stops soon; the
  // command wakes a buffer process that waits for data (a stalled stream).
  if (on) signal(SIGUSR1);
  xfermem_putcmd(xf->send[XFERMEM_WRITER], XFERMEM_CMD_WAKEUP);
}

void output::drop() {
  xfermem_desc* xf = ring_;
  if (!xf || dead_ || launch_pending_) return;  // nothing held yet
  xf->drop_device.store(1, std::memory_order_release);
  signal(SIGINT);
}

void output::drop_all() {
  if (!ring_ || dead_) return;
  drop();
  pause(false);
}

int output::handover(bool commit) {
  xfermem_desc* xf = ring_;
  if (!xf) {
    filled_ = 0;
    return dead_ ? -1 : 0;
  }
  int fill = xf->fill_index.load(std::memory_order_relaxed);
  if (commit && filled_ > 0) apply_window();
  if (launch_pending_) {
    // Nothing has been played yet: the chunk stays at the ring start.
    if (dead_ || !commit || filled_ == 0) {
      filled_ = 0;
      return dead_ ? -1 : 0;
    }
    const int n = write_first();
    if (n < 0) {
      launch_pending_ = false;
      return gone();
    }
    if (n > 0) std::memmove(chunk_, chunk_ + n, static_cast<size_t>(filled_ - n));
    filled_ -= n;
    written_first_ = n;
    launch();
  }
  if (!dead_ && commit && filled_ > 0 && !room_) {
    // Filled in the scratch area after a stop: into the ring once it has
    // room, dropped on another stop.
    const wait_result w = wait_room(true);
    if (w == wait_result::ended) return gone();
    if (w == wait_result::terminated) return -1;
    if (w == wait_result::done) {
      std::memcpy(xf->data + fill, scratch_.get(), static_cast<size_t>(filled_));
      room_ = true;
    }
  }
  if (!dead_ && commit && filled_ > 0 && room_) {
    const int end = fill + filled_;
    if (end > xf->size)
      std::memcpy(xf->data, xf->data + xf->size, static_cast<size_t>(std::min(end - xf->size, xf->spare)));
    fill = end % xf->size;
    xf->fill_index.store(fill, std::memory_order_release);
    if (xf->waiting[XFERMEM_READER].load()) wake_reader();
  }
  chunk_ = xf->data + fill;
  filled_ = 0;
  room_ = true;
  if (dead_) return -1;

  switch (wait_room(true)) {
    case wait_result::done: return 0;
    case wait_result::stopped:
      room_ = false;
      chunk_ = scratch_.get();
      return 0;
    case wait_result::ended: return gone();
    case wait_result::terminated: return -1;
  }
  return -1;
}

// A reader that waits is woken once it holds what it waits for. A writer
// that fills the ring faster than that is taken (a decoder running ahead
// of a pipe or file) wakes it only at the burst level: each wake-up is a
// switch between the processes, which on one core costs more than the
// bursts' system calls.
void output::wake_reader() {
  xfermem_desc* xf = ring_;
  const int held = xfermem_get_usedspace(xf);
  if (held < xf->wake_level.load()) return;
  const long long now = held < burst_level_ ? coarse_now_ms() : 0;
  if (held < burst_level_ && now - last_wake_ms_ < FAST_WAKE_MS) return;
  const int sent = xfermem_wake(xf, XFERMEM_READER, XFERMEM_CMD_DATA);
  if (sent == 0) return;
  last_wake_ms_ = now ? now : coarse_now_ms();
  reader_wakeups_++;
  if (sent < 0) gone();
}

int output::set_format(const audio_format& f) {
  format_ = f;
  xfermem_desc* xf = ring_;
  if (!xf) return dead_ ? -1 : 0;
  if (dead_) return -1;
  filled_ = 0;
  // Not started yet: the buffer process opens its back end in this format.
  if (launch_pending_) return 0;

  // The old format's bytes are played in the old format. (A terminate
  // command does not end these waits: a half-done change would have the
  // next bytes played in the wrong format.)
  if (wait_reader([xf] { return xfermem_get_usedspace(xf) == 0; }, false) != wait_result::done) return gone();

  xf->params[0] = static_cast<int>(f.rate);
  xf->params[1] = f.channels;
  xf->params[2] = f.format;
  const int request = xf->format_request.load(std::memory_order_relaxed) + 1;
  xf->format_request.store(request, std::memory_order_release);
  // The reader also sees the request when it wakes up without the signal.
  signal(SIGUSR1);
  if (wait_reader([xf, request] { return xf->format_ack.load(std::memory_order_acquire) == request; }, false) !=
      wait_result::done)
    return gone();

  chunk_ = xf->data + xf->fill_index.load(std::memory_order_acquire);
  room_ = true;
  return 0;
}

int output::finish(const std::function<void(long held)>& progress) {
  xfermem_desc* xf = ring_;
  if (!xf) return dead_ ? -1 : 0;
  if (launch_pending_) {
    // Nothing was played: there is no buffer process to wait for.
    launch_pending_ = false;
    xfermem_init_writer(xf);
    xfermem_close_side(xf, XFERMEM_WRITER);
    xfermem_done(xf);
    ring_ = nullptr;
    chunk_ = nullptr;
    filled_ = 0;
    return dead_ ? -1 : 0;
  }

  xfermem_close_side(xf, XFERMEM_WRITER);  // the reader sees the channel closed: play out, stop
  const pid_t pid = buffer_pid;
  bool reaped = pid <= 0;
  // Progress is shown only while the reader plays: once it has stopped, or
  // the output is known to be gone, the bytes held are never played. (A
  // process that ends closes its end of the channel before it can be
  // reaped, so waitpid alone may still find it running.) The line shows the
  // count the loop tested: read again, it could already be 0 and claim an
  // empty ring while the play-out goes on.
  //
  // Every wait is bounded: a stop (the tick) drops what is left and gives
  // the buffer process GRACE_MS to end, and one held by a stop signal is
  // given up after STOPPED_MS.
  int stopped_slices = 0;
  long long grace_end = -1;
  long long next_progress = 0;
  while (!reaped) {
    const pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      reaped = true;
      break;
    }
    int held = 0;
    if (!dead_ && grace_end < 0 && now_ms() >= next_progress &&
        xf->reader_done.load(std::memory_order_acquire) == XFERMEM_DONE_RUNNING &&
        (held = xfermem_get_usedspace(xf)) > 0 && progress) {
      progress(held);
      next_progress = now_ms() + PROGRESS_MS;
    }
    poll(nullptr, 0, WAIT_SLICE_MS);
    if (tick_ && tick_() == tick_answer::stop && grace_end < 0) {
      grace_end = now_ms() + GRACE_MS;
      xf->drop_device.store(1, std::memory_order_release);
      signal(SIGINT);
    }
    stopped_slices = process_stopped(pid) ? stopped_slices + 1 : 0;
    if (stopped_slices * WAIT_SLICE_MS >= STOPPED_MS || (grace_end >= 0 && now_ms() > grace_end)) {
      not_answering();
      reaped = true;
    }
  }
  {
    child_guard guard;
    buffer_pid = 0;
  }

  const int done = xf->reader_done.load(std::memory_order_acquire);
  xfermem_done(xf);
  ring_ = nullptr;
  chunk_ = nullptr;
  filled_ = 0;
  if (dead_) return -1;
  if (done != XFERMEM_DONE_OK) return gone();
  return 0;
}
