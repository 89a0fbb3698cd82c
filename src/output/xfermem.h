// Shared-memory transfer ring between the decoder and the buffer process.
#pragma once

#include <atomic>

#include "sorvan.h"

enum { XFERMEM_WRITER = 0, XFERMEM_READER = 1 };

enum {
  XFERMEM_CMD_WAKEUP = 2,
  XFERMEM_CMD_TERMINATE = 3,
  XFERMEM_CMD_DATA = 4,
};

// The descriptor sits at the start of the shared area; behind it come the
// metadata (metasize bytes), the ring (size bytes) and the spare area (spare
// bytes). fill_index is written by the writer, read_index by the reader;
// each side reads the other's with acquire ordering and publishes its own
// with release, so the bytes behind an index are visible before the index.
// The waiting flags are sequentially consistent: each side stores its own
// flag and then loads the other's, and only a total order guarantees that
// two sides going to sleep at once see each other and one of them wakes the
// other.
struct xfermem_desc {
  std::atomic<int> fill_index;
  std::atomic<int> read_index;
  int fd[2];
  std::atomic<int> waiting[2];
  unsigned char* data;
  unsigned char* metadata;
  int size;
  int metasize;
  int params[3];
  int spare;  // bytes after the ring that the writer may run into
  // Format-change handshake: the writer stores params and then raises
  // format_request; the reader reopens its output with params and then sets
  // format_ack to the same value. Nothing is committed in between.
  std::atomic<int> format_request;
  std::atomic<int> format_ack;
  // Set by the reader when it stops: XFERMEM_DONE_OK once everything
  // committed has been played, XFERMEM_DONE_FAILED after an error.
  std::atomic<int> reader_done;
  // Set by the writer: the reader holds the output still (paused), or
  // drops the device's queue with the ring on the next interrupt (a quit).
  std::atomic<int> paused;
  std::atomic<int> drop_device;
  // The fill the reader waits for while it sleeps: a commit below it does
  // not wake the reader.
  std::atomic<int> wake_level;
};
static_assert(std::atomic<int>::is_always_lock_free, "the indices are shared between processes");

enum { XFERMEM_DONE_RUNNING = 0, XFERMEM_DONE_OK = 1, XFERMEM_DONE_FAILED = 2 };

void xfermem_init(xfermem_desc** xf, int bufsize, int msize, int skipbuf);
void xfermem_done(xfermem_desc* xf);
void xfermem_init_writer(xfermem_desc* xf);
void xfermem_init_reader(xfermem_desc* xf);
int xfermem_get_freespace(xfermem_desc* xf);
int xfermem_get_usedspace(xfermem_desc* xf);
int xfermem_getcmd(int fd, int block);
int xfermem_putcmd(int fd, unsigned char cmd);
int xfermem_block(int side, xfermem_desc* xf);

// Output routing (buffer).
extern xfermem_desc* buffermem;
extern volatile pid_t buffer_pid;
void init_output();
void buffer_loop(audio_info_struct* ai, const void* oldmask);
// Hand-over of the decoded bytes at pcm_sample (pcm_point of them) to the
// buffer process: commits them when commit is set (drops them otherwise),
// moves pcm_sample to the new fill position with pcm_point 0, and waits
// until the ring has room for the largest output that may come before the
// next hand-over. Returns 0, or -1 when the output has ended (the buffer
// process is gone or asked the decoder to stop).
int output_handover(int commit);
// Lets the buffer process play out what it holds, then hands it the format
// of *ai, and returns once it has reopened its output in that format; the
// next bytes committed are the first it plays in the new format. Returns 0,
// or -1 when the output has ended.
int output_set_format(const audio_info_struct* ai);
// End of the run: lets the buffer process play out everything committed,
// closes the channel, waits for the process and releases the ring. Returns
// 0, or -1 when the output had ended early (the buffer process died).
int end_output(int last_frame_count);
// Sends sig to the buffer process while it runs (never to an id that may
// have been reaped and reused); the result of kill, or -1 when it is gone.
int buffer_signal(int sig);
// Holds the output still (on) or lets it play on: the buffer process pauses
// the device where it can, else it stops feeding it. Nothing held is lost.
void output_pause(int on);
// A quit: the buffer process drops what it holds, the device's queue too.
void output_drop_all();
// The part of the next stream's output that is played: the first
// skip_seconds are dropped, then at most play_seconds (< 0: all) are kept,
// counted in whole sample frames of the output format at its first bytes.
void output_window(double skip_seconds, double play_seconds);
// Whether the window's length has been played in full.
int output_window_full();
using sighandler_fn = void (*)(int);
sighandler_fn catchsignal(int signum, sighandler_fn handler);
