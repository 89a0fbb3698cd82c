// The player's input in process, on regular files and on pipes: sources
// that deliver in pieces, steps back by frames, interrupted reads, standard
// input, and a reconnect's gap.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http.h"
#include "input.h"
#include "stream_input.h"
#include "testkit.h"

namespace {

using testkit::bytes;

class Reader : public stream_input::reading_test {};

bytes numbered_frames(int count) {
  bytes all;
  for (int i = 0; i < count; i++) testkit::append(all, testkit::make_frame({}, static_cast<unsigned char>(i + 1)));
  return all;
}

TEST_F(Reader, AnnouncesItselfForEveryStream) {
  std::string notice;
  open_file(numbered_frames(1), &notice);
  EXPECT_EQ(notice, "Using Daduvoze's buffered I/O routines for this stream.\n");
  EXPECT_EQ(in.size, 417);
  testkit::pipe_feeder feeder(numbered_frames(1), 10, 0);
  open_pipe(feeder, numbered_frames(1), &notice);
  EXPECT_EQ(notice, "Using Daduvoze's buffered I/O routines for this stream.\n");
  EXPECT_EQ(in.size, -1);  // a pipe has no length
  options.quiet = 1;
  open_file(numbered_frames(1), &notice);
  EXPECT_EQ(notice, "");
}

TEST_F(Reader, LongStreamsReadTheSameFromPipesOfAnyPiecesAndFile) {
  // About 1.3 MB of frames of two sizes, crossing many reads.
  bytes s;
  for (int i = 0; i < 1500; i++)
    testkit::append(s, testkit::make_frame({.bitrate_index = i % 3 ? 8u : 14u, .padding = (i % 5) == 0},
                                           static_cast<unsigned char>(i)));
  auto frames_of = [&] {
    std::vector<std::pair<int64_t, unsigned char>> frames;
    while (read_frame(false)) frames.push_back({last.offset, marker()});
    return frames;
  };
  open_file(s);
  const auto from_file = frames_of();
  ASSERT_EQ(from_file.size(), 1500u);
  EXPECT_EQ(in.read_bytes, static_cast<int64_t>(s.size()));
  for (size_t piece : {size_t{1}, size_t{3001}}) {
    testkit::pipe_feeder feeder(s, piece, 0);
    open_pipe(feeder, s);
    EXPECT_TRUE(frames_of() == from_file) << piece;
  }
}

// Steps back by frames as the keys do: to the place count frames before
// the next sample, exact on a file and on a pipe within what it holds.
TEST_F(Reader, StepsBackByFramesOnAFileAndAPipe) {
  const bytes s = numbered_frames(20);
  for (bool pipe : {false, true}) {
    testkit::pipe_feeder feeder(s, 417, 200);
    if (pipe)
      open_pipe(feeder, s);
    else
      open_file(s);
    for (int i = 0; i < 10; i++) ASSERT_TRUE(read_frame());
    ASSERT_EQ(sorvan_tell(in.decoder), 10 * 1152);
    ASSERT_EQ(sorvan_seek(in.decoder, sorvan_tell(in.decoder) - 4 * 1152), SORVAN_OK) << pipe;
    ASSERT_TRUE(read_frame());
    EXPECT_EQ(last.index, 6) << pipe;
    EXPECT_EQ(marker(), 7) << pipe;
    EXPECT_EQ(last.offset, 6 * 417) << pipe;
    EXPECT_EQ(pcm->position, 6 * 1152) << pipe;
  }
}

std::atomic<int> signals_seen{0};
void count_signal(int) { signals_seen++; }
void interrupt_stream(int) {
  signals_seen++;
  intflag = 1;
}

// Installs a handler without SA_RESTART, as the player does, and sends the
// signal to this thread after delay_ms, while it waits in read.
class interrupting {
 public:
  interrupting(void (*handler)(int), int delay_ms) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR2, &sa, &old_);
    const pthread_t target = pthread_self();
    sender_ = std::thread([target, delay_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      pthread_kill(target, SIGUSR2);
    });
  }
  ~interrupting() {
    sender_.join();
    sigaction(SIGUSR2, &old_, nullptr);
  }

 private:
  struct sigaction old_ {};
  std::thread sender_;
};

TEST_F(Reader, InterruptedReadIsRepeated) {
  const bytes s = numbered_frames(10);
  // Half the stream, a pause during which the signal comes, the rest.
  testkit::pipe_feeder feeder(s, s.size() / 2, 400000);
  open_pipe(feeder, s);
  signals_seen = 0;
  int frames = 0;
  {
    interrupting sig(count_signal, 150);
    while (read_frame()) frames++;
  }
  EXPECT_EQ(signals_seen, 1);
  EXPECT_EQ(frames, 10);
  EXPECT_EQ(in.read_errno, 0);
}

TEST_F(Reader, InterruptThatEndsTheStreamIsNotHeldByAStalledSource) {
  const bytes s = numbered_frames(10);
  testkit::pipe_feeder feeder(s, s.size() / 2, 1500000);
  open_pipe(feeder, s);
  signals_seen = 0;
  int frames = 0;
  const auto start = std::chrono::steady_clock::now();
  {
    interrupting sig(interrupt_stream, 150);
    while (read_frame()) frames++;
  }
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(signals_seen, 1);
  EXPECT_LT(frames, 10);
  EXPECT_LT(waited, 1.0);
  EXPECT_EQ(in.read_errno, 0);  // no fault of the stream
  input_close(in);              // lets the writer finish
}

TEST_F(Reader, ReadErrorIsKeptForTheMessage) {
  // A directory given as a descriptor opens; its read fails.
  const int fd = open(dir.file("").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  open_fd(fd);
  EXPECT_FALSE(read_frame());
  EXPECT_EQ(in.read_errno, EISDIR);
}

TEST_F(Reader, StandardInputIsNotClosed) {
  const int saved = dup(0);
  testkit::pipe_feeder feeder(numbered_frames(2), 1000, 0);
  dup2(feeder.read_fd(), 0);
  close(feeder.read_fd());
  open_fd(-1);  // standard input
  EXPECT_TRUE(input_on_stdin(in));
  EXPECT_FALSE(in.own_fd);
  int frames = 0;
  while (read_frame()) frames++;
  EXPECT_EQ(frames, 2);
  input_close(in);
  EXPECT_NE(fcntl(0, F_GETFD), -1);
  dup2(saved, 0);
  close(saved);
}

TEST_F(Reader, WhatTheInputHoldsAfterAFrame) {
  open_file(numbered_frames(3));
  ASSERT_TRUE(read_frame());
  // The whole file was read at once; two frames of it are still to come.
  EXPECT_EQ(input_held(in, last.offset, last.size), 2 * 417);
}

}  // namespace
