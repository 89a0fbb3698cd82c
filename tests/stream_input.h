// Opening a test stream the way the player opens its input: open_stream on
// a descriptor, then read_frame_init.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "sorvan.h"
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

// Writes data to path and opens it.
inline void open_file(const std::string& path, const testkit::bytes& data, std::string* notice = nullptr) {
  testkit::write_file(path, data);
  open_path(path, notice);
}

}  // namespace stream_input
