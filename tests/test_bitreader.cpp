// The bit reader against a bit-by-bit reference, and the Layer III
// reservoir pointer over the frames of a stream, loaded into a decoder's
// frame buffers as the decoder loads them.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "layers.h"
#include "testkit.h"

namespace {

using testkit::bytes;

TEST(BitReader, SeventeenBitsFromTheLastBitOfAByte) {
  unsigned char buf[6] = {0x01, 0xa5, 0x5a, 0xff, 0, 0};
  bit_reader br{buf, 7};
  // The last bit of 0x01, then 0xa5 and 0x5a.
  EXPECT_EQ(getbits(br, 17), 0x1a55aU);
  EXPECT_EQ(br.wordpointer, buf + 3);
  EXPECT_EQ(br.bitindex, 0);
}

TEST(BitReader, ZeroBitsReadNothing) {
  unsigned char buf[4] = {0xff, 0xff, 0xff, 0xff};
  bit_reader br{buf, 3};
  EXPECT_EQ(getbits(br, 0), 0U);
  EXPECT_EQ(br.wordpointer, buf);
  EXPECT_EQ(br.bitindex, 3);
  EXPECT_EQ(getbits_fast(br, 0), 0U);
  EXPECT_EQ(getbits(br, 5), 31U);
}

TEST(BitReader, SingleBitsOfA5) {
  unsigned char buf[3] = {0xa5, 0, 0};
  bit_reader br{buf, 0};
  std::vector<unsigned> bits;
  for (int i = 0; i < 8; i++) bits.push_back(get1bit(br));
  EXPECT_EQ(bits, (std::vector<unsigned>{1, 0, 1, 0, 0, 1, 0, 1}));
  EXPECT_EQ(br.wordpointer, buf + 1);
  EXPECT_EQ(br.bitindex, 0);
}

TEST(BitReader, MixedFieldsMatchTheWrittenBits) {
  // Fields of random widths written with the test kit's writer, read back
  // with the three readers in the same order.
  std::mt19937 rng(7);
  struct field {
    int kind;  // 0 getbits, 1 getbits_fast, 2 get1bit
    int width;
    uint32_t value;
  };
  std::vector<field> fields;
  testkit::bit_writer w;
  for (int i = 0; i < 5000; i++) {
    const int kind = static_cast<int>(rng() % 3);
    const int width = kind == 2 ? 1 : kind == 1 ? static_cast<int>(rng() % 10) : static_cast<int>(rng() % 18);
    const uint32_t value = width ? static_cast<uint32_t>(rng()) & ((1u << width) - 1) : 0;
    fields.push_back({kind, width, value});
    w.put(value, width);
  }
  bytes data = w.padded(w.data().size() + 2);  // the reader touches two bytes more
  bit_reader br{data.data(), 0};
  long bits = 0;
  for (const field& f : fields) {
    const unsigned got = f.kind == 0 ? getbits(br, f.width) : f.kind == 1 ? getbits_fast(br, f.width) : get1bit(br);
    ASSERT_EQ(got, f.value) << "at bit " << bits << ", width " << f.width << ", kind " << f.kind;
    bits += f.width;
  }
  EXPECT_EQ(br.wordpointer - data.data(), bits / 8);
  EXPECT_EQ(br.bitindex, bits % 8);
}

// MPEG-1 Layer III, 128 kbit/s, 44100 Hz, stereo: 413-byte bodies of which
// the first 32 bytes are side information.
const testkit::header_fields l3 = {.layer = 3, .bitrate_index = 9, .mode = 0};
constexpr int kBody = 413;
constexpr int kSide = 32;

// Body byte i of frame n.
unsigned char body_byte(int n, int i) { return static_cast<unsigned char>(n * 31 + i * 7 + 1); }

class Reservoir : public ::testing::Test {
 protected:
  void SetUp() override {
    layers_init();
    d_ = std::make_unique<decoder_state_alone>();
    for (int n = 0; n < 4; n++) {
      bytes f = testkit::make_frame(l3);
      for (int i = 0; i < kBody; i++) f[4 + static_cast<size_t>(i)] = body_byte(n, i);
      frames_.push_back(f);
    }
  }
  // The next frame into the frame buffers, as the decoder takes it: the
  // previous body becomes the reservoir's source, the side information
  // size is the header's. False when the stream has no more frames.
  bool next_frame() {
    if (next_ >= frames_.size()) return false;
    const bytes& f = frames_[next_];
    const unsigned long head = static_cast<unsigned long>(f[0]) << 24 | static_cast<unsigned long>(f[1]) << 16 |
                               static_cast<unsigned long>(f[2]) << 8 | f[3];
    const int body = static_cast<int>(f.size()) - 4;
    if (!frame_from_header(d_->fr, head, body)) return false;
    d_->buf.ssize = mpeg::side_info_size(d_->fr.lsf, d_->fr.channels, d_->fr.crc_present);
    frame_buffer_next(*d_, body, 3);
    frame_body_load(*d_, f.data() + 4, body, body);
    ++next_;
    return true;
  }
  int set_pointer(int backstep) { return ::set_pointer(*d_, backstep); }
  unsigned getbits(int n) { return ::getbits(d_->bits, n); }

  std::unique_ptr<decoder_state_alone> d_;
  std::vector<bytes> frames_;
  size_t next_ = 0;
};

TEST_F(Reservoir, ZeroBackstepStartsAfterTheSideInformation) {
  ASSERT_TRUE(next_frame());
  ASSERT_EQ(d_->buf.ssize, kSide);
  set_pointer(0);
  EXPECT_EQ(d_->bits.wordpointer, d_->buf.bsbuf + kSide);
  EXPECT_EQ(d_->bits.bitindex, 0);
  EXPECT_EQ(d_->buf.bsbuf[0], body_byte(0, 0));  // nothing copied over the side information
  EXPECT_EQ(getbits(8), body_byte(0, kSide));
}

TEST_F(Reservoir, CopiesThePreviousMainDataInFront) {
  ASSERT_TRUE(next_frame());
  EXPECT_EQ(set_pointer(0), 1);
  ASSERT_TRUE(next_frame());
  // 100 bytes back: the last 100 bytes of frame 0, then frame 1's main data.
  EXPECT_EQ(set_pointer(100), 1);
  for (int i = 0; i < 100; i++) ASSERT_EQ(getbits(8), body_byte(0, kBody - 100 + i)) << i;
  for (int i = kSide; i < kBody; i++) ASSERT_EQ(getbits(8), body_byte(1, i)) << i;

  // Frame 2 reaches back over all of frame 1's main data into the bytes
  // frame 1 took from frame 0: one run of 100 + 381 bytes.
  ASSERT_TRUE(next_frame());
  const int back = 100 + kBody - kSide;
  EXPECT_EQ(set_pointer(back), 1);
  for (int i = 0; i < 100; i++) ASSERT_EQ(getbits(8), body_byte(0, kBody - 100 + i)) << i;
  for (int i = kSide; i < kBody; i++) ASSERT_EQ(getbits(8), body_byte(1, i)) << i;
  for (int i = kSide; i < kBody; i++) ASSERT_EQ(getbits(8), body_byte(2, i)) << i;
}

TEST_F(Reservoir, AFrameDecodedAgainReadsTheSameBytes) {
  ASSERT_TRUE(next_frame());
  set_pointer(0);
  ASSERT_TRUE(next_frame());
  // The first decode moves 300 reservoir bytes over the side information.
  EXPECT_EQ(set_pointer(300), 1);
  std::vector<unsigned> first;
  for (int i = 0; i < 300 + kBody - kSide; i++) first.push_back(getbits(8));
  // Once more: the side information from its copy, then the same run.
  frame_rewind(*d_);
  for (int i = 0; i < kSide; i++) ASSERT_EQ(getbits(8), body_byte(1, i)) << i;
  EXPECT_EQ(set_pointer(300), 1);
  for (size_t i = 0; i < first.size(); i++) ASSERT_EQ(getbits(8), first[i]) << i;
  EXPECT_EQ(first[0], body_byte(0, kBody - 300));
}

TEST_F(Reservoir, ReportsMainDataFromBeforeTheStream) {
  ASSERT_TRUE(next_frame());
  // The first frame of a stream has nothing of this stream before it.
  EXPECT_EQ(set_pointer(1), 0);
  ASSERT_TRUE(next_frame());
  // Frame 0's main data is all the stream has given so far.
  EXPECT_EQ(set_pointer(kBody - kSide + 1), 0);
  EXPECT_EQ(set_pointer(kBody - kSide), 1);
  ASSERT_TRUE(next_frame());
  EXPECT_EQ(set_pointer(2 * (kBody - kSide)), 1);
  ASSERT_TRUE(next_frame());
  EXPECT_EQ(set_pointer(RESERVOIR_SIZE), 1);
}

}  // namespace
