// Shared-memory transfer ring between the decoder and the buffer process.
#pragma once

#include <atomic>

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
  // The command channel: a pipe to each side. fd[side] is where that side
  // waits for commands, send[side] where it sends them to the other side.
  int fd[2];
  int send[2];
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
  // The free space the writer waits for while it sleeps (0: it waits for
  // something else): a write that leaves less does not wake the writer.
  std::atomic<int> room_level;
  // Set by the reader after each write and drop: bytes the device holds
  // that it has not played yet.
  std::atomic<int> device_queued;
};
static_assert(std::atomic<int>::is_always_lock_free, "the indices are shared between processes");

enum { XFERMEM_DONE_RUNNING = 0, XFERMEM_DONE_OK = 1, XFERMEM_DONE_FAILED = 2 };

void xfermem_init(xfermem_desc** xf, int bufsize, int msize, int skipbuf);
void xfermem_done(xfermem_desc* xf);
// In the process of one side, after the fork: closes the other side's send
// end, so that this side's wait ends once the other side has gone. Both
// read ends stay open in both processes: a command sent to a side that has
// gone is lost instead of raising SIGPIPE.
void xfermem_init_writer(xfermem_desc* xf);
void xfermem_init_reader(xfermem_desc* xf);
// Closes the descriptors this side still holds (its own send end included:
// the other side sees the channel closed).
void xfermem_close_side(xfermem_desc* xf, int side);
int xfermem_get_freespace(xfermem_desc* xf);
int xfermem_get_usedspace(xfermem_desc* xf);
int xfermem_getcmd(int fd, int block);
int xfermem_putcmd(int fd, unsigned char cmd);
int xfermem_block(int side, xfermem_desc* xf);
// Sends cmd to the side sleeper if it waits, once a wait: the flag is
// cleared by the one who sends. 1 when sent, 0 when that side does not wait,
// -1 when the channel is broken.
int xfermem_wake(xfermem_desc* xf, int sleeper, unsigned char cmd);

using sighandler_fn = void (*)(int);
// sigaction with an empty mask and no flags; the old handler, or SIG_ERR.
sighandler_fn catchsignal(int signum, sighandler_fn handler);
