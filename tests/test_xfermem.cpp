// The transfer ring: space counts, the command channel and the wait that
// wakes a waiting peer.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "xfermem.h"

namespace {

struct ring {
  explicit ring(int size, int spare = 1024) { xfermem_init(&xf, size, 0, spare); }
  ~ring() {
    for (int side : {XFERMEM_WRITER, XFERMEM_READER}) {
      close_end(side);
      close(xf->fd[side]);
    }
    xfermem_done(xf);
  }
  ring(const ring&) = delete;
  ring& operator=(const ring&) = delete;
  // Closes this process's copy of the end one side sends on: the other
  // side's wait sees that side gone.
  void close_end(int side) {
    if (open[side]) close(xf->send[side]);
    open[side] = false;
  }
  xfermem_desc* xf = nullptr;
  bool open[2] = {true, true};
};

// The exit status of a child, 128 + signal when it was killed.
int wait_status(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Polls until flag holds value or a second has passed.
bool wait_for(const std::atomic<int>& flag, int value) {
  for (int i = 0; i < 1000; i++) {
    if (flag.load() == value) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(XfermemSpace, Counts) {
  struct row {
    int size, fill, read, used, free;
  };
  const row rows[] = {
      {129024, 0, 0, 0, 129023},  // a new ring: one byte always stays unused
      {1000, 100, 200, 900, 99},  // the fill position has wrapped
      {1000, 200, 100, 100, 899},
      {1000, 999, 0, 999, 0},     // full
      {1000, 0, 999, 1, 998},
      {1000, 999, 999, 0, 999},
      {1000, -1, 500, 0, 0},      // the writer resets the ring
      {1000, 500, -1, 0, 0},
  };
  for (const row& r : rows) {
    ring g(r.size);
    g.xf->fill_index = r.fill;
    g.xf->read_index = r.read;
    SCOPED_TRACE(testing::Message() << "size " << r.size << " fill " << r.fill << " read " << r.read);
    EXPECT_EQ(xfermem_get_usedspace(g.xf), r.used);
    EXPECT_EQ(xfermem_get_freespace(g.xf), r.free);
  }
  EXPECT_EQ(xfermem_get_usedspace(nullptr), 0);
  EXPECT_EQ(xfermem_get_freespace(nullptr), 0);
}

TEST(XfermemArea, SharedWithTheForkedReaderAndLaidOutInOrder) {
  xfermem_desc* xf = nullptr;
  xfermem_init(&xf, 4608, 64, 2048);
  EXPECT_EQ(xf->metadata, reinterpret_cast<unsigned char*>(xf) + sizeof(xfermem_desc));
  EXPECT_EQ(xf->data, xf->metadata + 64);
  EXPECT_EQ(xf->size, 4608);
  EXPECT_EQ(xf->spare, 2048);
  const pid_t pid = fork();
  if (pid == 0) {
    // The whole ring and spare area belong to the mapping.
    for (int i = 0; i < 4608 + 2048; i++) xf->data[i] = static_cast<unsigned char>(i * 7);
    xf->fill_index.store(4000, std::memory_order_release);
    _exit(0);
  }
  ASSERT_EQ(wait_status(pid), 0);
  EXPECT_EQ(xf->fill_index.load(), 4000);
  EXPECT_EQ(xfermem_get_usedspace(xf), 4000);
  for (int i : {0, 1, 4607, 4608 + 2047}) EXPECT_EQ(xf->data[i], static_cast<unsigned char>(i * 7));
  xfermem_init_writer(xf);
  xfermem_init_reader(xf);
  xfermem_done(xf);
}

TEST(XfermemGetcmd, PollingReturnsAtOnceAndCommandsArriveAsUnsignedBytes) {
  ring g(4608);
  EXPECT_EQ(xfermem_getcmd(g.xf->fd[XFERMEM_READER], 0), 0);
  EXPECT_EQ(xfermem_putcmd(g.xf->send[XFERMEM_WRITER], XFERMEM_CMD_DATA), 1);
  EXPECT_EQ(xfermem_putcmd(g.xf->send[XFERMEM_WRITER], 200), 1);
  EXPECT_EQ(xfermem_getcmd(g.xf->fd[XFERMEM_READER], 0), XFERMEM_CMD_DATA);
  EXPECT_EQ(xfermem_getcmd(g.xf->fd[XFERMEM_READER], 1), 200);
  EXPECT_EQ(xfermem_getcmd(g.xf->fd[XFERMEM_READER], 0), 0);
}

TEST(XfermemGetcmd, BlockingWaitsThroughSignalsUntilTheByteComes) {
  ring g(4608);
  // A signal handler without SA_RESTART interrupts the wait; it must go on.
  sighandler_fn old = catchsignal(SIGALRM, [](int) {});
  const pid_t pid = fork();
  if (pid == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    _exit(xfermem_putcmd(g.xf->send[XFERMEM_WRITER], XFERMEM_CMD_WAKEUP) == 1 ? 0 : 1);
  }
  ualarm(100000, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(xfermem_getcmd(g.xf->fd[XFERMEM_READER], 1), XFERMEM_CMD_WAKEUP);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  ualarm(0, 0);
  EXPECT_EQ(wait_status(pid), 0);
  catchsignal(SIGALRM, old);
}

TEST(XfermemGetcmd, ClosedChannelEndsEveryWaitAtOnce) {
  ring g(4608);
  const pid_t pid = fork();
  if (pid == 0) {
    // The reader's process takes its side and goes away.
    xfermem_init_reader(g.xf);
    _exit(0);
  }
  ASSERT_EQ(wait_status(pid), 0);
  xfermem_init_writer(g.xf);
  g.open[XFERMEM_READER] = false;
  EXPECT_EQ(xfermem_getcmd(g.xf->fd[XFERMEM_WRITER], 0), -1);
  EXPECT_EQ(xfermem_getcmd(g.xf->fd[XFERMEM_WRITER], 1), -1);
  // A command to a side that has gone is lost; it raises no SIGPIPE, which
  // would end the sender.
  EXPECT_EQ(xfermem_putcmd(g.xf->send[XFERMEM_WRITER], XFERMEM_CMD_DATA), 1);
}

TEST(XfermemGetcmd, WorksOnDescriptorsAbove1024) {
  rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 1600) GTEST_SKIP() << "descriptor limit too low";
  const rlimit saved = lim;
  lim.rlim_cur = 1600;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ASSERT_EQ(dup2(fds[0], 1500), 1500);
  ASSERT_EQ(dup2(fds[1], 1501), 1501);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(xfermem_getcmd(1500, 0), 0);
  EXPECT_EQ(xfermem_putcmd(1501, XFERMEM_CMD_TERMINATE), 1);
  EXPECT_EQ(xfermem_getcmd(1500, 1), XFERMEM_CMD_TERMINATE);
  close(1500);
  close(1501);
  setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(XfermemBlock, WakesAWaitingPeerBeforeWaiting) {
  ring g(4608);
  g.xf->waiting[XFERMEM_READER] = 1;  // the reader sleeps
  const pid_t pid = fork();
  if (pid == 0) _exit(xfermem_block(XFERMEM_WRITER, g.xf));
  EXPECT_EQ(xfermem_getcmd(g.xf->fd[XFERMEM_READER], 1), XFERMEM_CMD_WAKEUP);
  EXPECT_TRUE(wait_for(g.xf->waiting[XFERMEM_WRITER], 1));
  EXPECT_EQ(xfermem_putcmd(g.xf->send[XFERMEM_READER], XFERMEM_CMD_DATA), 1);
  EXPECT_EQ(wait_status(pid), XFERMEM_CMD_DATA);
  EXPECT_EQ(g.xf->waiting[XFERMEM_WRITER].load(), 0);
}

TEST(XfermemBlock, SendsNothingWhenThePeerIsBusy) {
  ring g(4608);
  const pid_t pid = fork();
  if (pid == 0) _exit(xfermem_block(XFERMEM_READER, g.xf));
  EXPECT_TRUE(wait_for(g.xf->waiting[XFERMEM_READER], 1));
  EXPECT_EQ(xfermem_getcmd(g.xf->fd[XFERMEM_WRITER], 0), 0);
  EXPECT_EQ(xfermem_putcmd(g.xf->send[XFERMEM_WRITER], XFERMEM_CMD_WAKEUP), 1);
  EXPECT_EQ(wait_status(pid), XFERMEM_CMD_WAKEUP);
}

TEST(XfermemBlock, ClosedChannelGivesMinusOne) {
  ring g(4608);
  const pid_t pid = fork();
  if (pid == 0) {
    // The reader's process keeps only its own end, then dies while its
    // waiting flag is still set.
    xfermem_init_reader(g.xf);
    g.xf->waiting[XFERMEM_READER] = 1;
    _exit(0);
  }
  ASSERT_EQ(wait_status(pid), 0);
  xfermem_init_writer(g.xf);
  g.open[XFERMEM_READER] = false;
  EXPECT_EQ(xfermem_block(XFERMEM_WRITER, g.xf), -1);
  EXPECT_EQ(g.xf->waiting[XFERMEM_WRITER].load(), 0);
}

}  // namespace
