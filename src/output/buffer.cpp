// Output routing: the PCM output buffer of the decoder, the buffer process
// that plays what the decoder commits to the shared ring, and the hand-over
// between the two.
//
// Hand-over. The synthesis writes straight into the ring, at pcm_sample =
// data + fill_index, and the decoders hand over (audio_flush) as soon as
// pcm_point has reached audiobufsize after a time slot; one time slot of both
// channels adds at most MAX_SLOT_BYTES. So no chunk between two hand-overs is
// longer than audiobufsize + MAX_SLOT_BYTES - 1 bytes, whatever the frame
// size or the conversion ratio (up to 36864 bytes a frame at 1:8). Before
// each chunk the writer waits until handover_room = audiobufsize +
// MAX_SLOT_BYTES bytes are free, so a chunk never reaches bytes the reader
// has not taken yet. The mapping has a spare area of handover_room bytes
// behind the ring: a chunk that starts near the end of the ring, as frames of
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
// Test mode has no buffer process: nothing is played, and the synthesis
// writes into a scratch area that every hand-over drops.
//
// End. The writer closes its end of the channel; the reader then plays
// everything still held, however little, closes the device (which waits for
// its queue to play) and marks the ring done.
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio.h"
#include "wav.h"
#include "messages.h"
#include "xfermem.h"

unsigned char* pcm_sample = nullptr;
int pcm_point = 0;
int audiobufsize = 16384;
xfermem_desc* buffermem = nullptr;
volatile pid_t buffer_pid = 0;

namespace {

// The ring is a multiple of 1152 stereo 16-bit samples, so that frames of
// the fixed-ratio modes (4608, 2304, 1536, 1152 ... bytes) line up with its
// end as long as the frame size stays the same.
constexpr int RING_GRAIN = 4608;
constexpr int MIN_BUFFER_KB = 32;

// Decoder side.
int init_done = 0;
pid_t player_pid = 0;
int handover_room = 0;
// Set once the buffer process is found gone; every later hand-over fails
// at once without waiting or printing again.
int output_dead = 0;
// The synthesis target of test mode: room for one chunk.
std::vector<unsigned char> test_scratch;

// Buffer process side. Its flags are its own, distinct from the decoder's.
constexpr int outburst = 32768;  // largest write; also the usual preload level
int preload = outburst;
volatile sig_atomic_t buffer_intflag = 0;
volatile sig_atomic_t usr1flag = 0;

// The output window of the stream (output_window): bytes still to drop and
// still to play (-1: no limit); negative skip_bytes_left until the first
// bytes give the output format.
double window_skip_seconds = 0;
double window_play_seconds = -1;
bool window_pending = false;
long long skip_bytes_left = 0;
long long play_bytes_left = -1;

void catch_buffer_interrupt(int) { buffer_intflag = 1; }
void catch_usr1(int) { usr1flag = 1; }

int output_gone() {
  if (!output_dead) message("Output stopped: the buffer process has ended.\n");
  output_dead = 1;
  return -1;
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

void wake_writer(xfermem_desc* xf) {
  if (xf->waiting[XFERMEM_WRITER].load()) xfermem_putcmd(xf->fd[XFERMEM_READER], XFERMEM_CMD_WAKEUP);
}

// Reader: everything committed so far is dropped.
void drop_held(xfermem_desc* xf) {
  const int fill = xf->fill_index.load(std::memory_order_acquire);
  if (fill >= 0) xf->read_index.store(fill, std::memory_order_release);
}

// Reader: acts on a pending format request; false when the output cannot be
// reopened. SIGUSR1 only makes the reader look at the request counter: the
// signal can arrive after the request has been served through a wake-up,
// and the bytes held then are already the new format's.
bool change_format(xfermem_desc* xf, audio_info_struct* ai, int mode) {
  const int request = xf->format_request.load(std::memory_order_acquire);
  if (request == xf->format_ack.load(std::memory_order_relaxed)) return true;
  // The ring is empty and the writer touches neither index until the ack:
  // the new format starts at the ring start.
  xf->read_index.store(0, std::memory_order_release);
  xf->fill_index.store(0, std::memory_order_release);
  if (mode == OUTPUT_AUDIO) audio_close(ai);
  ai->rate = xf->params[0];
  ai->channels = xf->params[1];
  ai->format = xf->params[2];
  if (mode == OUTPUT_AUDIO && audio_open(ai) < 0) {
    system_message("audio");
    return false;
  }
  if (mode == OUTPUT_WAV && !wav_format(ai->rate, ai->channels, ai->format)) return false;
  xf->format_ack.store(request, std::memory_order_release);
  wake_writer(xf);
  return true;
}

// Reader: writes up to bytes from the ring at read_index; the bytes taken,
// or -1 after an error that ends the output.
int write_out(xfermem_desc* xf, audio_info_struct* ai, int mode, int bytes) {
  unsigned char* from = xf->data + xf->read_index.load(std::memory_order_relaxed);
  int written = bytes;
  if (mode == OUTPUT_STDOUT) {
    const ssize_t n = write(STDOUT_FILENO, from, static_cast<size_t>(bytes));
    written = n < 0 ? -1 : static_cast<int>(n);
  } else if (mode == OUTPUT_AUDIO) {
    written = audio_play_samples(ai, from, bytes);
  } else if (mode == OUTPUT_WAV) {
    return wav_write(from, static_cast<size_t>(bytes)) ? bytes : -1;  // wav_write says why
  }
  if (written < 0) {
    if (errno == EINTR) return 0;  // retried in the next pass
    system_message("Ouch ... error while writing audio data");
    return -1;
  }
  return std::min(written, bytes);
}

}  // namespace

sighandler_fn catchsignal(int signum, sighandler_fn handler) {
  struct sigaction new_sa = {};
  struct sigaction old_sa = {};
  new_sa.sa_handler = handler;
  sigemptyset(&new_sa.sa_mask);
  new_sa.sa_flags = 0;
  if (sigaction(signum, &new_sa, &old_sa) < 0) return SIG_ERR;
  return old_sa.sa_handler;
}

void buffer_loop(audio_info_struct* ai, const void* oldmask) {
  xfermem_desc* xf = buffermem;
  const int mode = param.output_mode;
  catchsignal(SIGINT, catch_buffer_interrupt);
  catchsignal(SIGUSR1, catch_usr1);
  // Stopped with its process group, never handling the stop as the
  // decoder's terminal screen does.
  catchsignal(SIGTSTP, SIG_DFL);
  // A closed standard output shows as EPIPE, reported once, not as a silent
  // death by signal.
  if (mode == OUTPUT_STDOUT || mode == OUTPUT_WAV) catchsignal(SIGPIPE, SIG_IGN);
  if (oldmask) sigprocmask(SIG_SETMASK, static_cast<const sigset_t*>(oldmask), nullptr);

  if (mode == OUTPUT_AUDIO && audio_open(ai) < 0) {
    system_message("audio");
    xf->reader_done.store(XFERMEM_DONE_FAILED, std::memory_order_release);
    return;
  }

  bool failed = false;
  bool finishing = false;  // the writer has closed the channel
  bool woken = false;      // the writer has asked to be served below preload
  preload = std::max(xf->size >> 3, outburst);
  for (;;) {
    if (buffer_intflag) {
      buffer_intflag = 0;
      drop_held(xf);
      if (xf->drop_device.load(std::memory_order_acquire) && mode == OUTPUT_AUDIO) audio_drop(ai);
    }
    if (!finishing && xf->paused.load(std::memory_order_acquire)) {
      // The device keeps its queue while paused; one that cannot pause
      // plays it out and then waits for more.
      const bool device_paused = mode == OUTPUT_AUDIO && audio_pause(ai, 1) == 0;
      while (xf->paused.load(std::memory_order_acquire) && !buffer_intflag)
        if (xfermem_block(XFERMEM_READER, xf) < 0) {
          finishing = true;
          break;
        }
      if (device_paused) audio_pause(ai, 0);
      continue;
    }
    if (usr1flag || xf->format_request.load(std::memory_order_acquire) !=
                        xf->format_ack.load(std::memory_order_relaxed)) {
      usr1flag = 0;
      if (!change_format(xf, ai, mode)) {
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
    bytes = std::min({bytes, xf->size - read, outburst});
    const int written = write_out(xf, ai, mode, bytes);
    if (written < 0) {
      failed = true;
      break;
    }
    xf->read_index.store((read + written) % xf->size, std::memory_order_release);
    wake_writer(xf);
  }

  if (mode == OUTPUT_AUDIO) audio_close(ai);
  // Also after a failure: what was written keeps a valid header.
  if (mode == OUTPUT_WAV && !wav_close()) failed = true;
  xf->reader_done.store(failed ? XFERMEM_DONE_FAILED : XFERMEM_DONE_OK, std::memory_order_release);
}

namespace {

// The player leaves by exit() on errors it cannot go on from (a failed
// HTTP request, memory); the buffer process must not outlive it, writing
// what it holds after the player has gone.
void stop_buffer_process() {
  if (getpid() != player_pid) return;  // the buffer process's own exit
  const pid_t pid = buffer_pid;
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  buffer_pid = 0;
}

}  // namespace

void init_output() {
  if (init_done) return;
  init_done = 1;
  handover_room = audiobufsize + MAX_SLOT_BYTES;
  if (param.output_mode == OUTPUT_TEST) {
    test_scratch.assign(static_cast<size_t>(handover_room), 0);
    pcm_sample = test_scratch.data();
    pcm_point = 0;
    return;
  }

  if (param.buffer < MIN_BUFFER_KB) param.buffer = MIN_BUFFER_KB;
  int bytes = param.buffer * 1024 / RING_GRAIN * RING_GRAIN;
  // The free-space guarantee needs a ring longer than one chunk.
  if (bytes <= handover_room) bytes = (handover_room / RING_GRAIN + 1) * RING_GRAIN;
  xfermem_init(&buffermem, bytes, 0, handover_room);
  pcm_sample = buffermem->data;
  pcm_point = 0;

  // SIGUSR1 stays blocked until the buffer process has its handler; SIGCHLD
  // until buffer_pid holds the id that catch_child compares with.
  sigset_t block, oldmask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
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
    xfermem_init_reader(buffermem);
    buffer_loop(&ai, &oldmask);
    const bool ok = buffermem->reader_done.load() == XFERMEM_DONE_OK;
    xfermem_init_writer(buffermem);
    xfermem_done(buffermem);
    _exit(ok ? 0 : 1);
  }
  buffer_pid = pid;
  std::atexit(stop_buffer_process);
  sigprocmask(SIG_SETMASK, &oldmask, nullptr);
  xfermem_init_writer(buffermem);
  param.output_mode = OUTPUT_BUFFER;
}

int buffer_signal(int sig) {
  child_guard guard;
  const pid_t pid = buffer_pid;
  return pid > 0 ? kill(pid, sig) : -1;
}

namespace {

// Applies the output window to the chunk at pcm_sample.
void window_chunk() {
  if (window_pending) {
    window_pending = false;
    const long long frame_bytes = audio_sample_bytes(ai.format) * (ai.channels == 2 ? 2 : 1);
    const double rate = ai.rate > 0 ? static_cast<double>(ai.rate) : 0;
    skip_bytes_left = std::llround(window_skip_seconds * rate) * frame_bytes;
    play_bytes_left =
        window_play_seconds < 0 ? -1 : std::llround(std::min(window_play_seconds, 1e12) * rate) * frame_bytes;
  }
  if (skip_bytes_left > 0) {
    const int n = static_cast<int>(std::min<long long>(skip_bytes_left, pcm_point));
    std::memmove(pcm_sample, pcm_sample + n, static_cast<size_t>(pcm_point - n));
    pcm_point -= n;
    skip_bytes_left -= n;
  }
  if (play_bytes_left >= 0) {
    if (pcm_point > play_bytes_left) pcm_point = static_cast<int>(play_bytes_left);
    play_bytes_left -= pcm_point;
  }
}

}  // namespace

void output_window(double skip_seconds, double play_seconds) {
  window_skip_seconds = skip_seconds;
  window_play_seconds = play_seconds;
  window_pending = skip_seconds > 0 || play_seconds >= 0;
  skip_bytes_left = 0;
  play_bytes_left = -1;
}

int output_window_full() { return !window_pending && play_bytes_left == 0; }

void output_pause(int on) {
  xfermem_desc* xf = buffermem;
  if (!xf || output_dead) return;
  xf->paused.store(on ? 1 : 0, std::memory_order_release);
  if (on)
    buffer_signal(SIGUSR1);  // cuts a write short, so that the device stops soon
  else
    xfermem_putcmd(xf->fd[XFERMEM_WRITER], XFERMEM_CMD_WAKEUP);
}

void output_drop_all() {
  xfermem_desc* xf = buffermem;
  if (!xf || output_dead) return;
  xf->drop_device.store(1, std::memory_order_release);
  buffer_signal(SIGINT);
  output_pause(0);
}

int output_handover(int commit) {
  xfermem_desc* xf = buffermem;
  if (!xf) {
    pcm_point = 0;
    return output_dead ? -1 : 0;
  }
  int fill = xf->fill_index.load(std::memory_order_relaxed);
  if (commit) gapless_cut(pcm_sample, &pcm_point);
  // The window counts the stream's time as gapless play has it.
  if (commit && pcm_point > 0) window_chunk();
  if (!output_dead && commit && pcm_point > 0) {
    const int end = fill + pcm_point;
    if (end > xf->size)
      std::memcpy(xf->data, xf->data + xf->size, static_cast<size_t>(std::min(end - xf->size, xf->spare)));
    fill = end % xf->size;
    xf->fill_index.store(fill, std::memory_order_release);
    if (xf->waiting[XFERMEM_READER].load() && xfermem_get_usedspace(xf) >= xf->wake_level.load() &&
        xfermem_putcmd(xf->fd[XFERMEM_WRITER], XFERMEM_CMD_DATA) < 0)
      output_gone();
  }
  pcm_sample = xf->data + fill;
  pcm_point = 0;
  if (output_dead) return -1;

  while (xfermem_get_freespace(xf) < handover_room) {
    const int cmd = xfermem_block(XFERMEM_WRITER, xf);
    if (cmd < 0) return output_gone();
    if (cmd == XFERMEM_CMD_TERMINATE) return -1;
  }
  return 0;
}

int output_set_format(const audio_info_struct* a) {
  xfermem_desc* xf = buffermem;
  if (!xf) return output_dead ? -1 : 0;
  if (output_dead) return -1;
  pcm_point = 0;

  // The old format's bytes are played in the old format. (A terminate
  // command does not end these waits: a half-done change would have the
  // next bytes played in the wrong format.)
  while (xfermem_get_usedspace(xf) > 0)
    if (xfermem_block(XFERMEM_WRITER, xf) < 0) return output_gone();

  xf->params[0] = static_cast<int>(a->rate);
  xf->params[1] = a->channels;
  xf->params[2] = a->format;
  const int request = xf->format_request.load(std::memory_order_relaxed) + 1;
  xf->format_request.store(request, std::memory_order_release);
  // The reader also sees the request when it wakes up without the signal.
  buffer_signal(SIGUSR1);
  while (xf->format_ack.load(std::memory_order_acquire) != request)
    if (xfermem_block(XFERMEM_WRITER, xf) < 0) return output_gone();

  pcm_sample = xf->data + xf->fill_index.load(std::memory_order_acquire);
  return 0;
}

int end_output(int last_frame_count) {
  xfermem_desc* xf = buffermem;
  if (!xf) return output_dead ? -1 : 0;

  xfermem_init_reader(xf);  // the reader sees the channel closed: play out, stop
  const pid_t pid = buffer_pid;
  bool reaped = pid <= 0;
  // Progress is shown only while the reader plays: once it has stopped, or
  // the output is known to be gone, the bytes held are never played. (A
  // process that ends closes its end of the channel before it can be
  // reaped, so waitpid alone may still find it running.) The line shows the
  // count the loop tested: read again, it could already be 0 and claim an
  // empty ring while the play-out goes on.
  int held = 0;
  while (!reaped && !output_dead && xf->reader_done.load(std::memory_order_acquire) == XFERMEM_DONE_RUNNING &&
         (held = xfermem_get_usedspace(xf)) > 0) {
    const pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      reaped = true;
      break;
    }
    // A front-end reads only whole lines: no progress line for it.
    if (!param.remote) print_stat(&fr, last_frame_count, held, &ai);
    poll(nullptr, 0, 100);
  }
  while (!reaped) {
    const pid_t r = waitpid(pid, nullptr, 0);
    if (r == pid || (r < 0 && errno != EINTR)) reaped = true;
  }
  {
    child_guard guard;
    buffer_pid = 0;
  }

  const int done = xf->reader_done.load(std::memory_order_acquire);
  xfermem_done(xf);
  buffermem = nullptr;
  pcm_sample = nullptr;
  pcm_point = 0;
  if (output_dead) return -1;
  if (done != XFERMEM_DONE_OK) return output_gone();
  return 0;
}

void audio_flush(int output_mode, audio_info_struct* a) {
  if (pcm_point <= 0) return;
  switch (output_mode) {
    case OUTPUT_BUFFER:
      // The chunk goes to the ring like a frame's end; an interrupted frame
      // is dropped, a dead output ends the stream.
      if (output_handover(!intflag) < 0) intflag = 1;
      return;
    default:
      break;
  }
  gapless_cut(pcm_sample, &pcm_point);
  switch (output_mode) {
    case OUTPUT_STDOUT: {
      int done = 0;
      while (done < pcm_point) {
        const ssize_t n = write(STDOUT_FILENO, pcm_sample + done, static_cast<size_t>(pcm_point - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          system_message("Ouch ... error while writing audio data");
          intflag = 1;
          break;
        }
        done += static_cast<int>(n);
      }
      break;
    }
    case OUTPUT_AUDIO:
      if (audio_play_samples(a, pcm_sample, pcm_point) < 0 && errno != EINTR) {
        system_message("Ouch ... error while writing audio data");
        intflag = 1;
      }
      break;
    default:
      break;
  }
  pcm_point = 0;
}
