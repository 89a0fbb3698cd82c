// The decoder's frame record and frame buffer: header fields and the
// choices that follow from them, the zeros behind every body, bodies cut
// short, and a frame decoded once more.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "decoder.h"
#include "layers.h"
#include "testkit.h"

namespace {

using testkit::bytes;
using testkit::header_fields;

std::unique_ptr<decoder_state_alone> new_state() {
  layers_init();
  auto d = std::make_unique<decoder_state_alone>();
  return d;
}

int body_of(const header_fields& h) { return static_cast<int>(testkit::make_frame(h).size()) - 4; }

TEST(FrameRecord, HeaderFieldsAndJointBound) {
  struct row {
    header_fields h;
    int joint_bound;
  } rows[] = {
      {{.layer = 1, .crc = 1, .bitrate_index = 5, .mode = 1, .mode_extension = 2}, 12},  // 4 * extension + 4
      {{.layer = 1, .bitrate_index = 5, .mode = 0}, 32},
      {{.layer = 2, .bitrate_index = 8, .mode = 1, .mode_extension = 3}, 16},
      // Not joint: the bound is the allocation table's subband count.
      {{.layer = 2, .bitrate_index = 8, .mode = 0}, -1},
  };
  for (const row& r : rows) {
    frame fr{};
    const uint32_t word = testkit::header_word(r.h);
    ASSERT_TRUE(frame_from_header(fr, word, body_of(r.h))) << std::hex << word;
    EXPECT_EQ(fr.layer, static_cast<int>(r.h.layer));
    EXPECT_EQ(fr.crc_present, static_cast<int>(r.h.crc));
    EXPECT_EQ(fr.mode_extension, static_cast<int>(r.h.mode_extension));
    EXPECT_EQ(fr.body_size, body_of(r.h));
    if (r.h.layer == 2) {
      EXPECT_NE(fr.alloc_table, nullptr);
      EXPECT_GT(fr.sblimit, 0);
    }
    EXPECT_EQ(fr.joint_bound, r.joint_bound < 0 ? fr.sblimit : r.joint_bound) << std::hex << word;
  }
}

TEST(FrameRecord, RefusesWhatNoLayerDecodes) {
  frame fr{};
  const uint32_t good = testkit::header_word({.layer = 2});
  EXPECT_FALSE(frame_from_header(fr, good & 0x7fffffffu, 100));  // no sync
  EXPECT_FALSE(frame_from_header(fr, testkit::header_word({.layer = 4}), 100));
  EXPECT_FALSE(frame_from_header(fr, testkit::header_word({.bitrate_index = 15}), 100));
  EXPECT_FALSE(frame_from_header(fr, testkit::header_word({.freq_bits = 3}), 100));
  EXPECT_FALSE(frame_from_header(fr, good, MAX_BODY_SIZE + 1));
  EXPECT_FALSE(frame_from_header(fr, good, -1));
  EXPECT_TRUE(frame_from_header(fr, good, MAX_BODY_SIZE));
}

TEST(FrameRecord, LayerThreeSideInformationSize) {
  struct row {
    int lsf, channels, crc, size;
  } rows[] = {{0, 2, 0, 32}, {0, 1, 0, 17}, {0, 2, 1, 34}, {0, 1, 1, 19},
              {1, 2, 0, 17}, {1, 1, 0, 9},  {1, 2, 1, 19}, {1, 1, 1, 11}};
  for (const row& r : rows)
    EXPECT_EQ(mpeg::side_info_size(r.lsf, r.channels, r.crc), r.size) << r.lsf << " " << r.channels << " " << r.crc;
}

// Loads a body as the decoder does before decoding it.
void load(decoder_state& d, const header_fields& h, const bytes& body, int delivered) {
  ASSERT_TRUE(frame_from_header(d.fr, testkit::header_word(h), static_cast<int>(body.size())));
  frame_buffer_next(d, d.fr.body_size, d.fr.layer);
  frame_body_load(d, body.data(), delivered, d.fr.body_size);
}

TEST(FrameBuffers, GuardBytesBehindEveryBodyAreZero) {
  // Large bodies of 0xAA, then small ones: the buffer that held a large one
  // must read as zeros after each small body.
  const header_fields big{.version = 0, .layer = 2, .bitrate_index = 14, .freq_bits = 2, .padding = 1};
  const header_fields small{.layer = 2, .bitrate_index = 1};
  auto d = new_state();
  const header_fields order[] = {big, big, small, small};
  for (const header_fields& h : order) {
    const int size = body_of(h);
    load(*d, h, bytes(static_cast<size_t>(size), h.bitrate_index == 14 ? 0xaa : 0x33), size);
    ASSERT_EQ(d->bits.wordpointer, d->buf.bsbuf);
    for (int i = size; i < BODY_ROOM; i++) ASSERT_EQ(d->buf.bsbuf[i], 0) << size << " " << i;
  }
}

// A Layer III body shorter than its side information: the reservoir copy
// goes past the body's end, and what it left there must not stay behind the
// bodies that follow.
TEST(FrameBuffers, ReservoirCopyPastATinyBodyIsCleared) {
  const header_fields l3{.layer = 3, .bitrate_index = 9, .mode = 0};
  const header_fields free_l3{.layer = 3, .bitrate_index = 0, .mode = 0};
  auto d = new_state();
  d->buf.ssize = 32;
  load(*d, l3, bytes(static_cast<size_t>(body_of(l3)), 0xaa), body_of(l3));
  set_pointer(*d, 0);
  const bytes tiny(10, 0x00);
  ASSERT_TRUE(frame_from_header(d->fr, testkit::header_word(free_l3), 10));
  frame_buffer_next(*d, 10, 3);
  frame_body_load(*d, tiny.data(), 10, 10);
  EXPECT_EQ(set_pointer(*d, 100), 1);
  ASSERT_EQ(d->buf.bsbuf[31], 0xaa);  // the copy's end, past the body
  d->buf.ssize = 0;
  const header_fields small{.layer = 2, .bitrate_index = 1};
  const int size = body_of(small);
  load(*d, small, bytes(static_cast<size_t>(size), 0x00), 5);
  for (int i = 5; i < BODY_ROOM; i++) ASSERT_EQ(d->buf.bsbuf[i], 0) << i;
}

TEST(FrameBuffers, BodyCutShortReadsZerosAndCountsItsBits) {
  const header_fields h{.layer = 2, .crc = 1};
  const int size = body_of(h);
  auto d = new_state();
  load(*d, h, bytes(static_cast<size_t>(size), 0x5a), size);
  EXPECT_EQ(delivered_bits(*d), LONG_MAX);
  load(*d, h, bytes(static_cast<size_t>(size), 0x5a), 100);
  EXPECT_EQ(delivered_bits(*d), (100 - 2) * 8L);  // after the CRC word
  EXPECT_EQ(d->buf.bsbuf[99], 0x5a);
  for (int i = 100; i < size; i++) ASSERT_EQ(d->buf.bsbuf[i], 0) << i;
}

// A Layer III frame's reservoir copy lands on its side information; a
// repetition must read the side information as it arrived. Frame 1 ends in
// 0xFF bytes; frame 2 says its main data begins 100 bytes back, so the
// first decode copies 0xFF over its side information. Read from there, the
// repetition would find big_values of 511 and say so.
TEST(DecodeAgain, LayerThreeReadsItsOwnSideInformation) {
  const header_fields l3{.layer = 3, .bitrate_index = 9, .mode = 0};
  bytes first = testkit::make_frame(l3, 0xff);
  std::memset(first.data() + 4, 0, 32);  // side information: nothing to decode
  bytes second = testkit::make_frame(l3, 0x00);
  second[4] = 100 >> 1;  // main_data_begin, 9 bits
  second[5] = (100 & 1) << 7;

  sorvan_decoder* d = sorvan_decoder_new(nullptr, nullptr);
  ASSERT_NE(d, nullptr);
  const sorvan_pcm* pcm;
  EXPECT_EQ(sorvan_decode_again(d, &pcm), SORVAN_NO_DATA);
  ASSERT_EQ(sorvan_skip_frame(d, first.data(), first.size(), 0), SORVAN_OK);
  ASSERT_EQ(sorvan_decode_frame(d, second.data(), second.size(), 0, &pcm), SORVAN_OK);
  EXPECT_EQ(pcm->notice, nullptr);
  ASSERT_EQ(d->core.buf.bsbuf[0], 0xff);  // the copy did land there
  ASSERT_EQ(sorvan_decode_again(d, &pcm), SORVAN_OK);
  EXPECT_EQ(pcm->notice, nullptr) << pcm->notice;
  EXPECT_EQ(pcm->bytes, 1152u * 4);
  sorvan_decoder_free(d);
}

}  // namespace
