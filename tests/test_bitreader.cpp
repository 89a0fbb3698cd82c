// The bit reader against a bit-by-bit reference, and the Layer III
// reservoir pointer over frames read from a stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "sorvan.h"
#include "stream_input.h"
#include "testkit.h"

namespace {

using testkit::bytes;

TEST(BitReader, SeventeenBitsFromTheLastBitOfAByte) {
  unsigned char buf[6] = {0x01, 0xa5, 0x5a, 0xff, 0, 0};
  wordpointer = buf;
  bitindex = 7;
  // The last bit of 0x01, then 0xa5 and 0x5a.
  EXPECT_EQ(getbits(17), 0x1a55aU);
  EXPECT_EQ(wordpointer, buf + 3);
  EXPECT_EQ(bitindex, 0);
}

TEST(BitReader, ZeroBitsReadNothing) {
  unsigned char buf[4] = {0xff, 0xff, 0xff, 0xff};
  wordpointer = buf;
  bitindex = 3;
  EXPECT_EQ(getbits(0), 0U);
  EXPECT_EQ(wordpointer, buf);
  EXPECT_EQ(bitindex, 3);
  EXPECT_EQ(getbits_fast(0), 0U);
  EXPECT_EQ(getbits(5), 31U);
}

TEST(BitReader, SingleBitsOfA5) {
  unsigned char buf[3] = {0xa5, 0, 0};
  wordpointer = buf;
  bitindex = 0;
  std::vector<unsigned> bits;
  for (int i = 0; i < 8; i++) bits.push_back(get1bit());
  EXPECT_EQ(bits, (std::vector<unsigned>{1, 0, 1, 0, 0, 1, 0, 1}));
  EXPECT_EQ(wordpointer, buf + 1);
  EXPECT_EQ(bitindex, 0);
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
  wordpointer = data.data();
  bitindex = 0;
  long bits = 0;
  for (const field& f : fields) {
    const unsigned got = f.kind == 0 ? getbits(f.width) : f.kind == 1 ? getbits_fast(f.width) : get1bit();
    ASSERT_EQ(got, f.value) << "at bit " << bits << ", width " << f.width << ", kind " << f.kind;
    bits += f.width;
  }
  EXPECT_EQ(wordpointer - data.data(), bits / 8);
  EXPECT_EQ(bitindex, bits % 8);
}

const parameter default_param = param;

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
    param = default_param;
    fr = frame{};
    bytes s;
    for (int n = 0; n < 4; n++) {
      bytes f = testkit::make_frame(l3);
      for (int i = 0; i < kBody; i++) f[4 + static_cast<size_t>(i)] = body_byte(n, i);
      testkit::append(s, f);
    }
    std::string notice;
    ASSERT_NO_FATAL_FAILURE(stream_input::open_file(dir.file("l3"), s, &notice));
  }
  void TearDown() override { rd->close(); }
  testkit::temp_dir dir;
};

TEST_F(Reservoir, ZeroBackstepStartsAfterTheSideInformation) {
  ASSERT_EQ(read_frame(&fr), 1);
  ASSERT_EQ(ssize, kSide);
  set_pointer(0);
  EXPECT_EQ(wordpointer, bsbuf + kSide);
  EXPECT_EQ(bitindex, 0);
  EXPECT_EQ(bsbuf[0], body_byte(0, 0));  // nothing copied over the side information
  EXPECT_EQ(getbits(8), body_byte(0, kSide));
}

TEST_F(Reservoir, CopiesThePreviousMainDataInFront) {
  ASSERT_EQ(read_frame(&fr), 1);
  EXPECT_EQ(set_pointer(0), 1);
  ASSERT_EQ(read_frame(&fr), 1);
  // 100 bytes back: the last 100 bytes of frame 0, then frame 1's main data.
  EXPECT_EQ(set_pointer(100), 1);
  for (int i = 0; i < 100; i++) ASSERT_EQ(getbits(8), body_byte(0, kBody - 100 + i)) << i;
  for (int i = kSide; i < kBody; i++) ASSERT_EQ(getbits(8), body_byte(1, i)) << i;

  // Frame 2 reaches back over all of frame 1's main data into the bytes
  // frame 1 took from frame 0: one run of 100 + 381 bytes.
  ASSERT_EQ(read_frame(&fr), 1);
  const int back = 100 + kBody - kSide;
  EXPECT_EQ(set_pointer(back), 1);
  for (int i = 0; i < 100; i++) ASSERT_EQ(getbits(8), body_byte(0, kBody - 100 + i)) << i;
  for (int i = kSide; i < kBody; i++) ASSERT_EQ(getbits(8), body_byte(1, i)) << i;
  for (int i = kSide; i < kBody; i++) ASSERT_EQ(getbits(8), body_byte(2, i)) << i;
}

TEST_F(Reservoir, ReportsMainDataFromBeforeTheStream) {
  ASSERT_EQ(read_frame(&fr), 1);
  // The first frame of a stream has nothing of this stream before it.
  EXPECT_EQ(set_pointer(1), 0);
  ASSERT_EQ(read_frame(&fr), 1);
  // Frame 0's main data is all the stream has given so far.
  EXPECT_EQ(set_pointer(kBody - kSide + 1), 0);
  EXPECT_EQ(set_pointer(kBody - kSide), 1);
  ASSERT_EQ(read_frame(&fr), 1);
  EXPECT_EQ(set_pointer(2 * (kBody - kSide)), 1);
  ASSERT_EQ(read_frame(&fr), 1);
  EXPECT_EQ(set_pointer(RESERVOIR_SIZE), 1);
}

}  // namespace
