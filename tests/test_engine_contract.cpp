// The interface's contract: every function with a NULL decoder, NULL
// records and out-of-range sizes answers with a code (or the documented
// no-op), never a crash or undefined behaviour; a feed after the end is
// refused. Run under the sanitizers, this is the table the header promises.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "sorvan/decoder.h"
#include "testkit.h"

namespace {

struct call {
  const char* name;
  std::function<int()> run;
  int expected;
};

void expect_all(const std::vector<call>& calls) {
  for (const call& c : calls) EXPECT_EQ(c.run(), c.expected) << c.name;
}

TEST(EngineContract, NullDecoderIsABadArgumentEverywhere) {
  const sorvan_pcm* pcm = nullptr;
  unsigned char frame[4] = {0xff, 0xfb, 0x90, 0x00};
  size_t got = 7;
  short out[8];
  expect_all({
      {"configure", [] { return sorvan_decoder_configure(nullptr, nullptr); }, SORVAN_BAD_ARGUMENT},
      {"set_scale", [] { return sorvan_decoder_set_scale(nullptr, 1); }, SORVAN_BAD_ARGUMENT},
      {"reset", [] { return sorvan_decoder_reset(nullptr); }, SORVAN_BAD_ARGUMENT},
      {"forget_reservoir", [] { return sorvan_decoder_forget_reservoir(nullptr); }, SORVAN_BAD_ARGUMENT},
      {"read", [&] { return sorvan_read(nullptr, &pcm); }, SORVAN_BAD_ARGUMENT},
      {"skip", [] { return sorvan_skip(nullptr); }, SORVAN_BAD_ARGUMENT},
      {"read_samples", [&] { return sorvan_read_samples(nullptr, out, 4, &got); }, SORVAN_BAD_ARGUMENT},
      {"seek", [] { return sorvan_seek(nullptr, 0); }, SORVAN_BAD_ARGUMENT},
      {"feed", [&] { return sorvan_feed(nullptr, frame, 4); }, SORVAN_BAD_ARGUMENT},
      {"feed_end", [] { return sorvan_feed_end(nullptr); }, SORVAN_BAD_ARGUMENT},
      {"decode_frame", [&] { return sorvan_decode_frame(nullptr, frame, 4, 0, &pcm); }, SORVAN_BAD_ARGUMENT},
      {"skip_frame", [&] { return sorvan_skip_frame(nullptr, frame, 4, 0); }, SORVAN_BAD_ARGUMENT},
      {"decode_again", [&] { return sorvan_decode_again(nullptr, &pcm); }, SORVAN_BAD_ARGUMENT},
  });
  EXPECT_EQ(pcm, nullptr);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(sorvan_tell(nullptr), -1);
  int exact = 5;
  EXPECT_EQ(sorvan_length(nullptr, &exact), -1);
  EXPECT_EQ(exact, -1);
  EXPECT_EQ(sorvan_frame_count(nullptr, nullptr), -1);
  EXPECT_EQ(sorvan_info_of(nullptr), nullptr);
  EXPECT_EQ(sorvan_tags_of(nullptr), nullptr);
  EXPECT_EQ(sorvan_notices(nullptr), nullptr);
  EXPECT_STRNE(sorvan_last_error(nullptr), "");
  sorvan_decoder_free(nullptr);
  sorvan_audio_free(nullptr);
  sorvan_options_default(nullptr);
}

TEST(EngineContract, NullRecordsAndBadSizesAreRefused) {
  int error = 0;
  sorvan_decoder* d = sorvan_decoder_new(nullptr, &error);
  ASSERT_NE(d, nullptr);
  sorvan_options small;
  sorvan_options_default(&small);
  small.size = sizeof small - 1;  // a record of no version of this interface
  sorvan_io io{};
  io.size = sizeof io;
  sorvan_io no_read = io;
  sorvan_frame_info info{};
  info.size = sizeof info - 4;
  sorvan_audio* audio = reinterpret_cast<sorvan_audio*>(&error);
  unsigned char free_format[8] = {0xff, 0xfb, 0x00, 0x00, 0, 0, 0, 0};
  size_t got;
  expect_all({
      {"new with a short options record", [&] {
         int e;
         return sorvan_decoder_new(&small, &e) ? 0 : e;
       }, SORVAN_BAD_ARGUMENT},
      {"configure with a short options record", [&] { return sorvan_decoder_configure(d, &small); }, SORVAN_BAD_ARGUMENT},
      {"feed of NULL bytes", [&] { return sorvan_feed(d, nullptr, 100); }, SORVAN_BAD_ARGUMENT},
      {"read without a record", [&] { return sorvan_read(d, nullptr); }, SORVAN_BAD_ARGUMENT},
      {"read_samples without got", [&] { return sorvan_read_samples(d, free_format, 1, nullptr); }, SORVAN_BAD_ARGUMENT},
      {"read_samples into NULL", [&] { return sorvan_read_samples(d, nullptr, 1, &got); }, SORVAN_BAD_ARGUMENT},
      {"header_info into NULL", [] { return sorvan_header_info(0xfffb9000UL, nullptr); }, SORVAN_BAD_ARGUMENT},
      {"header_info with a short record", [&] { return sorvan_header_info(0xfffb9000UL, &info); }, SORVAN_BAD_ARGUMENT},
      {"header_info of a word wider than 32 bits", [&] {
         info.size = sizeof info;
         return sorvan_header_info(0x1fffb9000UL, &info);
       }, SORVAN_BAD_FRAME},
      {"decode_frame of NULL bytes", [&] { return sorvan_decode_frame(d, nullptr, 10, 0, nullptr); }, SORVAN_BAD_ARGUMENT},
      // A free-format size the caller claims is checked before any sum.
      {"free format of 2^63 bytes", [&] {
         return sorvan_decode_frame(d, free_format, sizeof free_format, size_t{1} << 63, nullptr);
       }, SORVAN_BAD_FRAME},
      {"free format of the largest size", [&] {
         return sorvan_skip_frame(d, free_format, sizeof free_format, std::numeric_limits<size_t>::max());
       }, SORVAN_BAD_FRAME},
      {"decode_file into NULL", [] { return sorvan_decode_file("x.mp3", nullptr, 0, -1, nullptr); }, SORVAN_BAD_ARGUMENT},
      {"decode_file of NULL", [&] { return sorvan_decode_file(nullptr, nullptr, 0, -1, &audio); }, SORVAN_BAD_ARGUMENT},
      {"decode_memory of NULL bytes", [&] { return sorvan_decode_memory(nullptr, 10, nullptr, 0, -1, &audio); }, SORVAN_BAD_ARGUMENT},
      {"open_file of NULL", [] {
         int e;
         return sorvan_open_file(nullptr, nullptr, &e) ? 0 : e;
       }, SORVAN_BAD_ARGUMENT},
      {"open_fd of -1", [] {
         int e;
         return sorvan_open_fd(-1, nullptr, &e) ? 0 : e;
       }, SORVAN_BAD_ARGUMENT},
      {"open_memory of NULL bytes", [] {
         int e;
         return sorvan_open_memory(nullptr, 10, nullptr, &e) ? 0 : e;
       }, SORVAN_BAD_ARGUMENT},
      {"open_callbacks of NULL", [] {
         int e;
         return sorvan_open_callbacks(nullptr, nullptr, nullptr, &e) ? 0 : e;
       }, SORVAN_BAD_ARGUMENT},
      {"open_callbacks without read", [&] {
         int e;
         return sorvan_open_callbacks(&no_read, nullptr, nullptr, &e) ? 0 : e;
       }, SORVAN_BAD_ARGUMENT},
      {"open_memory of no audio", [] {
         int e;
         const unsigned char zeros[4000] = {};
         return sorvan_open_memory(zeros, sizeof zeros, nullptr, &e) ? 0 : e;
       }, SORVAN_NO_AUDIO},
      {"open_file of a missing file", [] {
         int e;
         return sorvan_open_file("/nonexistent/x.mp3", nullptr, &e) ? 0 : e;
       }, SORVAN_IO_ERROR},
      {"open_file of a directory", [] {
         int e;
         return sorvan_open_file("/", nullptr, &e) ? 0 : e;
       }, SORVAN_IO_ERROR},
      {"init in NULL memory", [] {
         int e;
         return sorvan_decoder_init(nullptr, 1 << 20, nullptr, &e) ? 0 : e;
       }, SORVAN_BAD_ARGUMENT},
      {"init in too little memory", [] {
         int e;
         alignas(64) static unsigned char room[64];
         return sorvan_decoder_init(room, sizeof room, nullptr, &e) ? 0 : e;
       }, SORVAN_BAD_ARGUMENT},
      {"init in memory off the alignment", [] {
         int e;
         const size_t n = sorvan_decoder_size(nullptr) + 64;
         std::vector<unsigned char> room(n + 64);
         unsigned char* at = room.data() + (64 - reinterpret_cast<uintptr_t>(room.data()) % 64) + 8;
         return sorvan_decoder_init(at, n - 8, nullptr, &e) ? 0 : e;
       }, SORVAN_BAD_ARGUMENT},
      {"open_callbacks with a short record", [&] {
         int e;
         sorvan_io short_io = io;
         short_io.read = [](void*, void*, size_t) -> long { return 0; };
         short_io.size = offsetof(sorvan_io, read_at) - 1;
         return sorvan_open_callbacks(&short_io, nullptr, nullptr, &e) ? 0 : e;
       }, SORVAN_BAD_ARGUMENT},
      {"a read callback that claims more than it was asked for", [&] {
         int e;
         sorvan_io liar = io;
         liar.read = [](void*, void*, size_t n) -> long { return static_cast<long>(n) + 1; };
         return sorvan_open_callbacks(&liar, nullptr, nullptr, &e) ? 0 : e;
       }, SORVAN_IO_ERROR},
      {"a read callback with a result of no meaning", [&] {
         int e;
         sorvan_io odd = io;
         odd.read = [](void*, void*, size_t) -> long { return -77; };
         return sorvan_open_callbacks(&odd, nullptr, nullptr, &e) ? 0 : e;
       }, SORVAN_IO_ERROR},
      {"decode_memory of no bytes", [&] { return sorvan_decode_memory(nullptr, 0, nullptr, 0, -1, &audio); }, SORVAN_NO_AUDIO},
      {"decode_frame of 0 bytes", [&] { return sorvan_decode_frame(d, free_format, 0, 0, nullptr); }, SORVAN_BAD_FRAME},
      {"decode_frame of 3 bytes", [&] { return sorvan_decode_frame(d, free_format, 3, 0, nullptr); }, SORVAN_BAD_FRAME},
      {"free format below a header's size", [&] {
         return sorvan_decode_frame(d, free_format, sizeof free_format, 3, nullptr);
       }, SORVAN_BAD_FRAME},
      {"decode_again before any frame", [&] { return sorvan_decode_again(d, nullptr); }, SORVAN_NO_DATA},
      {"rate_check of a rate of 0", [] { return sorvan_rate_check(0, 44100); }, SORVAN_BAD_RATE},
      {"rate_check of the widest rates", [] {
         return sorvan_rate_check(std::numeric_limits<long>::min(), std::numeric_limits<long>::max());
       }, SORVAN_BAD_RATE},
  });
  EXPECT_STREQ(sorvan_strerror(12345), "unknown error");
  EXPECT_EQ(audio, nullptr);
  // A feed after the end is an error, and the bytes are not taken.
  EXPECT_EQ(sorvan_feed_end(d), SORVAN_OK);
  EXPECT_EQ(sorvan_feed(d, free_format, sizeof free_format), SORVAN_BAD_ARGUMENT);
  const sorvan_pcm* pcm;
  EXPECT_EQ(sorvan_read(d, &pcm), SORVAN_END);
  sorvan_decoder_free(d);
}

// A decoder that reads its own source takes no pushed bytes; one of pushed
// bytes has nothing to seek back to.
TEST(EngineContract, CallsOutOfOrderAreRefused) {
  testkit::header_fields l3;
  l3.layer = 3;
  l3.bitrate_index = 9;
  const testkit::bytes s = testkit::make_frames(l3, 10);
  int error;
  sorvan_decoder* d = sorvan_open_memory(s.data(), s.size(), nullptr, &error);
  ASSERT_NE(d, nullptr) << sorvan_strerror(error);
  EXPECT_EQ(sorvan_feed(d, s.data(), 4), SORVAN_BAD_ARGUMENT);
  EXPECT_EQ(sorvan_feed_end(d), SORVAN_BAD_ARGUMENT);
  sorvan_decoder_free(d);

  d = sorvan_decoder_new(nullptr, nullptr);
  ASSERT_EQ(sorvan_feed(d, s.data(), s.size()), SORVAN_OK);
  const sorvan_pcm* pcm;
  ASSERT_EQ(sorvan_read(d, &pcm), SORVAN_OK);
  ASSERT_EQ(sorvan_read(d, &pcm), SORVAN_OK);
  // Pushed bytes go back within what the decoder still holds.
  EXPECT_EQ(sorvan_seek(d, 0), SORVAN_OK);
  EXPECT_EQ(sorvan_tell(d), 0);
  sorvan_decoder_free(d);
  EXPECT_STREQ(sorvan_version(), "2.2.0");
}

}  // namespace
