// Reading a test stream the way the player reads its input: opened by
// input_open (a file, or a pipe's descriptor), each frame looked at, then
// decoded or passed over, the finder's and the decoder's notes printed as
// the player prints them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame_header.h"
#include "http.h"
#include "input.h"
#include "input_stream.h"
#include "testkit.h"

namespace stream_input {

// The decoder's options as the player sets them (quiet as -q).
inline sorvan_options player_options(bool quiet = false, bool resync = true) {
  sorvan_options o;
  sorvan_options_default(&o);
  o.quiet = quiet ? 1 : 0;
  o.resync = resync ? 1 : 0;
  o.open_without_audio = 1;
  o.every_frame = 1;
  return o;
}

// What the player knows of one frame it read.
struct frame_seen {
  int64_t offset;   // where it begins in the stream
  int size;         // its bytes, header included
  int64_t index;    // its number among the stream's audio frames
  unsigned long head;
  bool part_start;
};

// A test that reads streams as the player does: a stream opened replaces
// the last, and the last is closed at the end. A notice, when asked for,
// takes what the input says at the open; notes of the frames found go to
// standard error as the player's do.
class reading_test : public ::testing::Test {
 protected:
  void SetUp() override { intflag = 0; }
  void TearDown() override {
    input_close(in);
    intflag = 0;
  }

  // The stream as a regular file.
  void open_file(const testkit::bytes& data, std::string* notice = nullptr) {
    data_ = data;
    const std::string path = dir.file("stream" + std::to_string(count_++));
    testkit::write_file(path, data);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << path;
    open_fd(fd, notice);
  }
  // A file as it is.
  void open_path(const std::string& path, std::string* notice = nullptr) {
    data_ = testkit::read_file(path);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << path;
    open_fd(fd, notice);
  }
  // The stream through a pipe that delivers it in pieces (data: what it
  // delivers, for the frames' bodies).
  void open_pipe(testkit::pipe_feeder& feeder, const testkit::bytes& data, std::string* notice = nullptr) {
    data_ = data;
    open_fd(feeder.read_fd(), notice);
  }
  // A descriptor (-1: standard input).
  void open_fd(int fd, std::string* notice = nullptr) {
    if (notice) testing::internal::CaptureStderr();
    input_open(in, http, nullptr, fd, options, options.quiet != 0);
    if (notice) *notice = testing::internal::GetCapturedStderr();
    last_head_ = 0;
  }

  // The next frame, looked at (its header into fr) and then decoded (or
  // passed over with decode false); false at the end.
  bool read_frame(bool decode = true) {
    // What the search for the first frame said, where the player says it.
    if (!in.open_notices.empty()) std::fputs(in.open_notices.c_str(), stderr);
    in.open_notices.clear();
    if (!in.decoder) return false;
    const sorvan_pcm* next = nullptr;
    const int r = sorvan_peek(in.decoder, &next);
    if (const char* n = sorvan_notices(in.decoder)) std::fputs(n, stderr);
    if (r != SORVAN_OK) return false;
    mpeg::read_fields(fr, next->header);
    fr.body_size = next->frame_size - 4;
    last = {next->offset, next->frame_size, next->frame_index, next->header, next->part_start != 0};
    last_head_ = next->header;
    const int d = decode ? sorvan_read(in.decoder, &pcm) : sorvan_skip(in.decoder);
    if (const char* n = sorvan_notices(in.decoder)) std::fputs(n, stderr);
    return d == SORVAN_OK || d == SORVAN_BAD_FRAME;
  }
  // Every frame to the end (at most limit).
  std::vector<frame_seen> read_all(int limit = 100000) {
    std::vector<frame_seen> frames;
    while (limit-- > 0 && read_frame()) frames.push_back(last);
    return frames;
  }
  // The body of the frame read last, from the stream's bytes.
  const unsigned char* frame_body() const { return data_.data() + last.offset + 4; }
  unsigned char marker() const { return *frame_body(); }

  testkit::temp_dir dir;
  sorvan_options options = player_options();
  http_session http;
  input_stream in;
  // The header of the frame read last, as the player keeps it.
  frame_header fr{};
  frame_seen last{};
  const sorvan_pcm* pcm = nullptr;

 private:
  testkit::bytes data_;
  unsigned long last_head_ = 0;
  int count_ = 0;
};

}  // namespace stream_input
