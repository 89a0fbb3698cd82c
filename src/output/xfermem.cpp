// Shared-memory transfer ring: one writer (the decoder) and one reader (the
// buffer process) over a mapping of /dev/zero, with a pipe to each side
// beside it that carries one-byte commands so that a side that has to wait
// can sleep until the other has moved. (Pipes rather than a socket pair: a
// wake-up through a pipe costs about half as much.)
#include "xfermem.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

size_t area_size(int size, int metasize, int spare) {
  return sizeof(xfermem_desc) + static_cast<size_t>(metasize) + static_cast<size_t>(size) +
         static_cast<size_t>(spare);
}

}  // namespace

void xfermem_init(xfermem_desc** xf, int bufsize, int msize, int skipbuf) {
  const size_t total = area_size(bufsize, msize, skipbuf);
  const int zero = open("/dev/zero", O_RDWR);
  if (zero < 0) {
    perror("open(/dev/zero)");
    std::exit(1);
  }
  void* area = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, zero, 0);
  if (area == MAP_FAILED) {
    perror("mmap()");
    std::exit(1);
  }
  close(zero);

  xfermem_desc* d = new (area) xfermem_desc;
  int to_writer[2], to_reader[2];
  if (pipe2(to_writer, O_CLOEXEC) < 0 || pipe2(to_reader, O_CLOEXEC) < 0) {
    perror("pipe()");
    munmap(area, total);
    std::exit(1);
  }
  d->fd[XFERMEM_WRITER] = to_writer[0];
  d->send[XFERMEM_READER] = to_writer[1];
  d->fd[XFERMEM_READER] = to_reader[0];
  d->send[XFERMEM_WRITER] = to_reader[1];
  d->read_index.store(0);
  d->fill_index.store(0);
  d->waiting[XFERMEM_WRITER].store(0);
  d->waiting[XFERMEM_READER].store(0);
  d->metadata = static_cast<unsigned char*>(area) + sizeof(xfermem_desc);
  d->data = d->metadata + msize;
  d->size = bufsize;
  d->metasize = msize;
  d->spare = skipbuf;
  d->params[0] = d->params[1] = d->params[2] = -1;
  d->format_request.store(0);
  d->format_ack.store(0);
  d->reader_done.store(XFERMEM_DONE_RUNNING);
  d->paused.store(0);
  d->drop_device.store(0);
  d->wake_level.store(0);
  d->room_level.store(0);
  d->device_queued.store(0);
  *xf = d;
}

void xfermem_done(xfermem_desc* xf) {
  if (!xf) return;
  munmap(xf, area_size(xf->size, xf->metasize, xf->spare));
}

// Each process closes only its own copies; the numbers in the shared record
// stay as they are for the other process.
void xfermem_init_writer(xfermem_desc* xf) {
  if (xf) close(xf->send[XFERMEM_READER]);
}

void xfermem_init_reader(xfermem_desc* xf) {
  if (xf) close(xf->send[XFERMEM_WRITER]);
}

void xfermem_close_side(xfermem_desc* xf, int side) {
  if (!xf || (side != XFERMEM_WRITER && side != XFERMEM_READER)) return;
  close(xf->send[side]);
  close(xf->fd[XFERMEM_WRITER]);
  close(xf->fd[XFERMEM_READER]);
}

// One byte is always left unused, so that equal indices mean an empty ring:
// used + free = size - 1.
int xfermem_get_freespace(xfermem_desc* xf) {
  if (!xf) return 0;
  const int fill = xf->fill_index.load(std::memory_order_acquire);
  const int read = xf->read_index.load(std::memory_order_acquire);
  if (fill < 0 || read < 0) return 0;
  return fill < read ? read - fill - 1 : xf->size - fill + read - 1;
}

int xfermem_get_usedspace(xfermem_desc* xf) {
  if (!xf) return 0;
  const int fill = xf->fill_index.load(std::memory_order_acquire);
  const int read = xf->read_index.load(std::memory_order_acquire);
  if (fill < 0 || read < 0) return 0;
  return fill >= read ? fill - read : xf->size - read + fill;
}

int xfermem_getcmd(int fd, int block) {
  for (;;) {
    // A blocking wait is the read itself: one system call per wake-up.
    if (!block) {
      pollfd p = {fd, POLLIN, 0};
      const int ready = poll(&p, 1, 0);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return -2;
      }
      if (ready == 0) return 0;
    }
    unsigned char cmd;
    const ssize_t n = read(fd, &cmd, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -3;
    }
    if (n == 0) return -1;  // the other end is closed
    if (n == 1) return cmd;
    return -4;
  }
}

int xfermem_putcmd(int fd, unsigned char cmd) {
  for (;;) {
    const ssize_t n = write(fd, &cmd, 1);
    if (n == 1) return 1;
    if (n < 0 && errno != EINTR) return -1;
  }
}

int xfermem_block(int side, xfermem_desc* xf) {
  if (!xf || (side != XFERMEM_WRITER && side != XFERMEM_READER)) return -1;
  xf->waiting[side].store(1);
  // Two sides must never sleep at once: if the other one waits, wake it.
  xfermem_wake(xf, 1 - side, XFERMEM_CMD_WAKEUP);
  const int cmd = xfermem_getcmd(xf->fd[side], 1);
  xf->waiting[side].store(0);
  return cmd > 0 ? cmd : -1;
}

// A second command to a side that has not run yet would only wake it once
// more for nothing later: a system call and a switch between the processes.
int xfermem_wake(xfermem_desc* xf, int sleeper, unsigned char cmd) {
  if (!xf->waiting[sleeper].exchange(0)) return 0;
  return xfermem_putcmd(xf->send[1 - sleeper], cmd) == 1 ? 1 : -1;
}

sighandler_fn catchsignal(int signum, sighandler_fn handler) {
  struct sigaction new_sa = {};
  struct sigaction old_sa = {};
  new_sa.sa_handler = handler;
  sigemptyset(&new_sa.sa_mask);
  new_sa.sa_flags = 0;
  if (sigaction(signum, &new_sa, &old_sa) < 0) return SIG_ERR;
  return old_sa.sa_handler;
}
