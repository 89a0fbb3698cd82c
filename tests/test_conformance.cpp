// The conformance streams of the MPEG audio standard, decoded with -s and
// compared with their reference PCM: every frame decoded, and within the
// suite's "full accuracy" bounds (RMS of the difference below 2^-15/sqrt(12)
// of full scale, 0.289 LSB at 16 bits; every difference below 2^-14, at most
// 1 LSB). The figures of each stream are printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <cstdio>
#include <string>

#include "testkit.h"

namespace {

using testkit::bytes;

struct stream_shape {
  long frames = 0;
  long samples = 0;  // 16-bit values the whole stream decodes to
  // Values of the Layer III frames at the start whose main data reaches
  // back before the stream: the player decodes them as silence, the
  // reference decoder leaves them out.
  long unsupplied = 0;
};

// Walks the frame headers of a stream the way a decoder sees them; a last
// frame cut short still counts (it is decoded with a zero tail).
stream_shape shape_of(const bytes& s) {
  stream_shape shape;
  long history = 0;  // Layer III main-data bytes delivered so far
  size_t pos = 0;
  while (pos + 4 <= s.size()) {
    uint32_t h = static_cast<uint32_t>(s[pos]) << 24 | s[pos + 1] << 16 | s[pos + 2] << 8 | s[pos + 3];
    if ((h & 0xFFE00000u) != 0xFFE00000u) {
      pos++;
      continue;
    }
    const testkit::header_fields f = testkit::parse_header(h);
    if (f.layer == 4 || f.bitrate_index == 0 || f.bitrate_index == 15 || f.freq_bits == 3 ||
        f.version == 1) {
      pos++;
      continue;
    }
    const int layer = static_cast<int>(f.layer), mode = static_cast<int>(f.mode);
    const int lsf = f.version == 3 ? 0 : 1;
    const long size = 4 + testkit::body_size(f);
    int per_channel = layer == 1 ? 384 : layer == 3 && lsf ? 576 : 1152;
    const long values = per_channel * (mode == 3 ? 1 : 2);
    if (layer == 3 && pos + 6 <= s.size()) {
      const int crc = ((h >> 16) & 1) ? 0 : 2;
      const size_t si = pos + 4 + static_cast<size_t>(crc);
      const long main_data_begin = lsf ? s[si] : (s[si] << 1 | s[si + 1] >> 7);
      const long side = (lsf ? (mode == 3 ? 9 : 17) : (mode == 3 ? 17 : 32)) + crc;
      if (main_data_begin > history && shape.unsupplied == shape.samples)
        shape.unsupplied += values;
      history = std::min(history + size - 4 - side, 4096L);
    }
    shape.frames++;
    shape.samples += values;
    pos += static_cast<size_t>(size);
  }
  return shape;
}

struct vector_case {
  const char* name;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const vector_case& c, std::ostream* os) { *os << c.name; }

class Conformance : public testing::TestWithParam<vector_case> {};

TEST_P(Conformance, DecodesEveryFrameWithinFullAccuracy) {
  const std::string name = GetParam().name;
  const std::string bit = testkit::vector_file(name + ".bit");
  const std::string ref = testkit::vector_file(name + ".pcm");
  if (bit.empty() || ref.empty()) GTEST_SKIP() << "conformance vectors not present";

  auto run = testkit::run_sorvan({"-q", "-s", bit});
  ASSERT_EQ(run.status, 0) << run.err;
  auto got = testkit::to_samples(run.out);
  auto want = testkit::to_samples(testkit::read_file(ref));
  stream_shape shape = shape_of(testkit::read_file(bit));
  EXPECT_EQ(static_cast<long>(got.size()), shape.samples)
      << name << ": " << shape.frames << " frames";

  const size_t skip = static_cast<size_t>(shape.unsupplied);
  ASSERT_LE(skip, got.size());
  for (size_t i = 0; i < skip; i++) ASSERT_EQ(got[i], 0) << name << ": value " << i;
  size_t n = std::min(got.size() - skip, want.size());
  ASSERT_GT(n, 0u);
  double sum = 0;
  long maxdiff = 0;
  for (size_t i = 0; i < n; i++) {
    long d = static_cast<long>(got[skip + i]) - want[i];
    sum += static_cast<double>(d * d);
    maxdiff = std::max(maxdiff, std::labs(d));
  }
  double rms = std::sqrt(sum / static_cast<double>(n));
  std::printf("conformance %-22s frames %5ld  rms %.3f LSB  max %ld LSB\n", name.c_str(),
              shape.frames, rms, maxdiff);
  RecordProperty("rms_lsb", std::to_string(rms));
  RecordProperty("max_lsb", std::to_string(maxdiff));
  EXPECT_LT(rms, 1 / std::sqrt(12.0)) << name;
  EXPECT_LE(maxdiff, 1) << name;
}

const vector_case layer12_cases[] = {
    {"l1-fl1"}, {"l1-fl2"}, {"l1-fl3"}, {"l1-fl4"}, {"l1-fl5"}, {"l1-fl6"},
    {"l1-fl7"}, {"l1-fl8"}, {"l2-fl10"}, {"l2-fl11"}, {"l2-fl12"}, {"l2-fl13"},
    {"l2-fl14"}, {"l2-fl15"}, {"l2-fl16"}, {"l2-test32"},
};

const vector_case layer3_cases[] = {
    {"l3-compl"},   {"l3-he_32khz"}, {"l3-he_44khz"}, {"l3-he_48khz"},
    {"l3-hecommon"}, {"l3-he_mode"},  {"l3-si"},       {"l3-si_block"},
    {"l3-si_huff"}, {"l3-sin1k0db"}, {"M2L3_bitrate_16_all"}, {"M2L3_bitrate_22_all"},
    {"l3-test45"},
};

std::string case_name(const testing::TestParamInfo<vector_case>& info) {
  std::string n = info.param.name;
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(LayerI_II, Conformance, testing::ValuesIn(layer12_cases), case_name);
INSTANTIATE_TEST_SUITE_P(LayerIII, Conformance, testing::ValuesIn(layer3_cases), case_name);

TEST(ConformanceJoined, EveryStreamOfARunDecodesAsAlone) {
  // Nothing of one stream's decoder history reaches the next one.
  const std::string first = testkit::vector_file("l3-si.bit");
  const std::string second = testkit::vector_file("l3-si_huff.bit");
  if (first.empty() || second.empty()) GTEST_SKIP() << "conformance vectors not present";
  const auto both = testkit::run_sorvan({"-q", "-s", first, second});
  const auto alone = testkit::run_sorvan({"-q", "-s", second});
  ASSERT_EQ(both.status, 0) << both.err;
  ASSERT_GT(both.out.size(), alone.out.size());
  EXPECT_TRUE(both.out.substr(both.out.size() - alone.out.size()) == alone.out);
}

// Free format: the frame walk of shape_of knows no frame sizes without a bit
// rate, so the frames are counted from the output here.
TEST(ConformanceFreeFormat, DecodesWithinFullAccuracy) {
  const std::string bit = testkit::vector_file("l3-he_free.bit");
  const std::string ref = testkit::vector_file("l3-he_free.pcm");
  if (bit.empty() || ref.empty()) GTEST_SKIP() << "conformance vectors not present";
  auto run = testkit::run_sorvan({"-q", "-s", bit});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("Free format"), std::string::npos) << run.err;
  auto got = testkit::to_samples(run.out);
  auto want = testkit::to_samples(testkit::read_file(ref));
  // Whole stereo frames, one more than the reference holds.
  EXPECT_EQ(got.size() % 2304, 0u);
  EXPECT_EQ(got.size(), want.size() + 2304);
  const size_t n = std::min(got.size(), want.size());
  ASSERT_GT(n, 0u);
  double sum = 0;
  long maxdiff = 0;
  for (size_t i = 0; i < n; i++) {
    const long d = static_cast<long>(got[i]) - want[i];
    sum += static_cast<double>(d * d);
    maxdiff = std::max(maxdiff, std::labs(d));
  }
  const double rms = std::sqrt(sum / static_cast<double>(n));
  std::printf("conformance l3-he_free  rms %.3f LSB  max %ld LSB\n", rms, maxdiff);
  EXPECT_LT(rms, 1 / std::sqrt(12.0));
  EXPECT_LE(maxdiff, 1);
}

}  // namespace
