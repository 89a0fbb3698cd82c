// Opening a test stream the way the player opens its input: open_stream on
// a descriptor, then read_frame_init.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "frames.h"
#include "input.h"
#include "testkit.h"

namespace stream_input {

// Opens fd (-1: standard input). With a notice, what the reader says at the
// open (which I/O routines serve the stream) goes there instead of to
// standard error.
inline void open_fd(int fd, std::string* notice = nullptr) {
  if (notice) testing::internal::CaptureStderr();
  open_stream(nullptr, fd);
  if (notice) *notice = testing::internal::GetCapturedStderr();
  read_frame_init();
}

// Opens the file at path as it is; one that does not open is a fatal failure.
inline void open_path(const std::string& path, std::string* notice = nullptr) {
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << path;
  open_fd(fd, notice);
}

// The body of the frame read last.
inline const unsigned char* frame_body() { return frame_data() + 4; }

// Writes data to path and opens it.
inline void open_file(const std::string& path, const testkit::bytes& data, std::string* notice = nullptr) {
  testkit::write_file(path, data);
  open_path(path, notice);
}

// A test that reads streams through the frame layer: the input settings and
// the frame record start as the player's, a stream opened replaces the last,
// and the last is closed at the end. A notice, when asked for, takes what
// the reader says at the open.
class reading_test : public ::testing::Test {
 protected:
  void SetUp() override { input_opts = initial_options(); }
  void TearDown() override { close_stream(); }

  void close_stream() {
    if (open_) rd->close();
    open_ = false;
  }
  // The stream as a regular file.
  void open_file(const testkit::bytes& data, std::string* notice = nullptr) {
    close_stream();
    ASSERT_NO_FATAL_FAILURE(stream_input::open_file(dir.file("stream" + std::to_string(count_++)), data, notice));
    open_ = true;
  }
  // The stream through a pipe that delivers it in pieces.
  void open_pipe(testkit::pipe_feeder& feeder, std::string* notice = nullptr) {
    close_stream();
    stream_input::open_fd(feeder.read_fd(), notice);
    open_ = true;
  }

  testkit::temp_dir dir;
  // The frame record the player keeps for the stream.
  frame_header fr{};

 private:
  static const input_settings& initial_options() {
    static const input_settings initial = input_opts;
    return initial;
  }
  bool open_ = false;
  int count_ = 0;
};

}  // namespace stream_input
