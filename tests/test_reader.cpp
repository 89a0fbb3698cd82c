// The buffered stream reader in process, on regular files and on pipes:
// whole reads from sources that deliver in pieces, skips and back steps,
// interrupted reads, standard input, and offsets beyond 4 GiB.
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

#include "frames.h"
#include "input.h"
#include "stream_input.h"
#include "testkit.h"

namespace {

using testkit::bytes;

const input_settings default_options = input_opts;

// Byte i of the pattern; 251 is prime, so no power-of-two boundary repeats it.
unsigned char pattern_at(int64_t i) { return static_cast<unsigned char>((i * 7) % 251); }

bytes pattern(size_t n) {
  bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = pattern_at(static_cast<int64_t>(i));
  return b;
}

unsigned long word_at(int64_t i) {
  return static_cast<unsigned long>(pattern_at(i)) << 24 | static_cast<unsigned long>(pattern_at(i + 1)) << 16 |
         static_cast<unsigned long>(pattern_at(i + 2)) << 8 | pattern_at(i + 3);
}

class Reader : public ::testing::Test {
 protected:
  void SetUp() override {
    input_opts = default_options;
    intflag = 0;
  }
  void TearDown() override {
    close_stream();
    intflag = 0;
  }
  void close_stream() {
    if (open_) rd->close();
    open_ = false;
  }
  void open_file(const bytes& data) {
    close_stream();
    ASSERT_NO_FATAL_FAILURE(stream_input::open_file(dir.file("stream"), data, &notice));
    open_ = true;
  }
  void open_pipe(testkit::pipe_feeder& feeder) {
    close_stream();
    stream_input::open_fd(feeder.read_fd(), &notice);
    open_ = true;
  }
  unsigned long next_word() {
    unsigned char hbuf[4];
    unsigned long w = 0;
    EXPECT_EQ(rd->head_read(hbuf, &w), 1);
    return w;
  }

  testkit::temp_dir dir;
  bool open_ = false;
  std::string notice;
  frame_header fr{};
};

TEST_F(Reader, AnnouncesItselfForEveryStream) {
  open_file(pattern(10));
  EXPECT_EQ(notice, "Using Daduvoze's buffered I/O routines for this stream.\n");
  EXPECT_EQ(bsr_filesize, 10);
  testkit::pipe_feeder feeder(pattern(10), 10, 0);
  open_pipe(feeder);
  EXPECT_EQ(notice, "Using Daduvoze's buffered I/O routines for this stream.\n");
  EXPECT_EQ(bsr_filesize, 0);  // a pipe has no length
}

TEST_F(Reader, HeadReadAndShiftAcrossTinyPieces) {
  testkit::pipe_feeder feeder(pattern(64), 1, 500);
  open_pipe(feeder);
  unsigned char hbuf[4];
  unsigned long w = 0;
  ASSERT_EQ(rd->head_read(hbuf, &w), 1);
  EXPECT_EQ(w, word_at(0));
  for (int i = 1; i <= 20; i++) {
    ASSERT_EQ(rd->head_shift(hbuf, &w), 1);
    ASSERT_EQ(w, word_at(i)) << i;
  }
  EXPECT_EQ(rd->tell(), 24);
}

TEST_F(Reader, ForwardSkipsOnAPipeReadAndDiscardExactly) {
  const size_t size = 1500000;  // well past one buffer
  testkit::pipe_feeder feeder(pattern(size), 4000, 100);
  open_pipe(feeder);
  EXPECT_EQ(next_word(), word_at(0));
  EXPECT_EQ(rd->skip_bytes(124), 128);
  EXPECT_EQ(next_word(), word_at(128));
  EXPECT_EQ(rd->skip_bytes(10000), 10132);
  EXPECT_EQ(next_word(), word_at(10132));
  EXPECT_EQ(rd->skip_bytes(700000), 710136);
  EXPECT_EQ(rd->tell(), 710136);
  EXPECT_EQ(next_word(), word_at(710136));
  // Past the end: the skip stops there, and nothing more can be read.
  EXPECT_EQ(rd->skip_bytes(10000000), static_cast<int64_t>(size));
  unsigned char hbuf[4];
  unsigned long w;
  EXPECT_EQ(rd->head_read(hbuf, &w), 0);
}

TEST_F(Reader, StepsBackOnAPipeOnlyWithinWhatItHolds) {
  testkit::pipe_feeder feeder(pattern(2000000), 65536, 0);
  open_pipe(feeder);
  ASSERT_EQ(rd->skip_bytes(1500000), 1500000);
  EXPECT_EQ(next_word(), word_at(1500000));
  // A short step back stays within the kept data.
  EXPECT_EQ(rd->skip_bytes(-100004), 1400000);
  EXPECT_EQ(next_word(), word_at(1400000));
  // The start is long gone: refused, and the position stays.
  EXPECT_EQ(rd->rewind(), -1);
  EXPECT_EQ(rd->skip_bytes(-1000000), -1);
  EXPECT_EQ(rd->tell(), 1400004);
  EXPECT_EQ(next_word(), word_at(1400004));
}

TEST_F(Reader, SeeksAnywhereInAFile) {
  open_file(pattern(1500000));
  EXPECT_EQ(bsr_filesize, 1500000);
  ASSERT_EQ(rd->skip_bytes(1200000), 1200000);
  EXPECT_EQ(next_word(), word_at(1200000));
  EXPECT_EQ(rd->rewind(), 0);
  EXPECT_EQ(next_word(), word_at(0));
  EXPECT_EQ(rd->skip_bytes(-8), -4);  // a negative target changes nothing
  EXPECT_EQ(rd->tell(), 4);
}

TEST_F(Reader, LongStreamsReadTheSameFromPipeAndFile) {
  // About 1.3 MB of frames of two sizes, crossing several buffer refills.
  bytes s;
  for (int i = 0; i < 1500; i++)
    testkit::append(s, testkit::make_frame({.bitrate_index = i % 3 ? 8u : 14u, .padding = (i % 5) == 0},
                                           static_cast<unsigned char>(i)));
  auto read_all = [&] {
    std::vector<std::pair<int64_t, bytes>> frames;
    while (read_frame(&fr)) frames.push_back({rd->tell(), bytes(stream_input::frame_body(), stream_input::frame_body() + fr.body_size)});
    return frames;
  };
  open_file(s);
  const auto from_file = read_all();
  ASSERT_EQ(from_file.size(), 1500u);
  testkit::pipe_feeder feeder(s, 3001, 0);
  open_pipe(feeder);
  EXPECT_TRUE(read_all() == from_file);
}

bytes numbered_frames(int count) {
  bytes all;
  for (int i = 0; i < count; i++) testkit::append(all, testkit::make_frame({}, static_cast<unsigned char>(i + 1)));
  return all;
}

TEST_F(Reader, BackFrame) {
  // Nothing read yet: nothing to do.
  open_file(numbered_frames(20));
  EXPECT_EQ(rd->back_frame(&fr, 16, nullptr, nullptr), 0);
  EXPECT_EQ(rd->tell(), 0);

  // Near the start the target is below offset 0.
  ASSERT_EQ(read_frame(&fr), 1);
  ASSERT_EQ(read_frame(&fr), 1);
  EXPECT_EQ(rd->back_frame(&fr, 16, nullptr, nullptr), -1);
  EXPECT_EQ(rd->tell(), 2 * 417);

  // From frame 10: (413 + 8) * 6 bytes back lands inside frame 3; the next
  // header is frame 4's, which fills the reservoir, and frame 5 follows.
  for (int i = 2; i < 10; i++) ASSERT_EQ(read_frame(&fr), 1);
  EXPECT_EQ(rd->back_frame(&fr, 4, nullptr, nullptr), 0);
  EXPECT_EQ(rd->tell(), 6 * 417);
  EXPECT_EQ(stream_input::frame_body()[0], 6);
}

TEST_F(Reader, BackFrameOnAPipe) {
  testkit::pipe_feeder feeder(numbered_frames(20), 417, 200);
  open_pipe(feeder);
  for (int i = 0; i < 10; i++) ASSERT_EQ(read_frame(&fr), 1);
  EXPECT_EQ(rd->back_frame(&fr, 4, nullptr, nullptr), 0);
  EXPECT_EQ(rd->tell(), 6 * 417);
  EXPECT_EQ(stream_input::frame_body()[0], 6);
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
  open_pipe(feeder);
  signals_seen = 0;
  int frames = 0;
  {
    interrupting sig(count_signal, 150);
    while (read_frame(&fr)) frames++;
  }
  EXPECT_EQ(signals_seen, 1);
  EXPECT_EQ(frames, 10);
}

TEST_F(Reader, InterruptThatEndsTheStreamIsNotHeldByAStalledSource) {
  const bytes s = numbered_frames(10);
  testkit::pipe_feeder feeder(s, s.size() / 2, 1500000);
  open_pipe(feeder);
  signals_seen = 0;
  int frames = 0;
  const auto start = std::chrono::steady_clock::now();
  {
    interrupting sig(interrupt_stream, 150);
    while (read_frame(&fr)) frames++;
  }
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(signals_seen, 1);
  EXPECT_LT(frames, 10);
  EXPECT_LT(waited, 1.0);
  close_stream();  // lets the writer finish
}

TEST_F(Reader, StandardInputIsNotClosed) {
  const int saved = dup(0);
  testkit::pipe_feeder feeder(numbered_frames(2), 1000, 0);
  dup2(feeder.read_fd(), 0);
  close(feeder.read_fd());
  stream_input::open_fd(-1, &notice);  // standard input
  EXPECT_EQ(filept, 0);
  EXPECT_EQ(filept_opened, 0);
  int frames = 0;
  while (read_frame(&fr)) frames++;
  EXPECT_EQ(frames, 2);
  rd->close();
  EXPECT_NE(fcntl(0, F_GETFD), -1);
  dup2(saved, 0);
  close(saved);
}

TEST_F(Reader, OffsetsBeyondFourGibibytes) {
  // A sparse file: frames, damage and frames 5 GiB in.
  const int64_t far = int64_t{5} << 30;
  const std::string path = dir.file("sparse");
  const int wfd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(wfd, 0);
  bytes tail = numbered_frames(2);
  testkit::append(tail, {0x01, 0x02, 0x03, 0x04, 0x05});
  testkit::append(tail, numbered_frames(1));
  const bool written = pwrite(wfd, tail.data(), tail.size(), far) == static_cast<ssize_t>(tail.size());
  close(wfd);
  if (!written) GTEST_SKIP() << "no sparse file of 5 GiB here";
  ASSERT_NO_FATAL_FAILURE(stream_input::open_path(path, &notice));
  open_ = true;
  EXPECT_EQ(bsr_filesize, far + static_cast<int64_t>(tail.size()));
  ASSERT_EQ(rd->skip_bytes(far), far);
  testing::internal::CaptureStderr();
  int frames = 0;
  while (read_frame(&fr)) frames++;
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(frames, 3);
  EXPECT_EQ(err,
            "Illegal Audio-MPEG-Header 0x01020304 at offset 0x140000342.\n"
            "Skipped 5 bytes in input.\n");
  EXPECT_EQ(rd->tell(), far + static_cast<int64_t>(tail.size()));
}

}  // namespace
