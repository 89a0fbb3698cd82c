// Layer III conformance streams decoded frame by frame through do_layer3
// and a reference synthesis filter bank (layer3_stream.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "layer3_stream.h"

namespace {

using l3stream::decoded;
using l3stream::decode_stream;

// The parameter is a vector's base name: the test adds .bit for the coded stream and .pcm for the
// reference samples, so both files must share that name.
class layer3_conformance : public ::testing::TestWithParam<const char*> {};

TEST_P(layer3_conformance, decodes_within_full_accuracy) {
  const std::string name = GetParam();
  const std::string bit = testkit::vector_file(name + ".bit");
  const std::string pcm = testkit::vector_file(name + ".pcm");
  if (bit.empty() || pcm.empty()) GTEST_SKIP() << "conformance vectors are absent";
  const decoded d = decode_stream(testkit::read_file(bit));
  // A free-format stream stops the test here; l3-he_free has its own test below, which checks only
  // the flag.
  ASSERT_FALSE(d.free_format);
  ASSERT_GT(d.frames, 0);
  // Every frame decodes completely: no granule overran its budget.
  EXPECT_EQ(static_cast<long>(d.pcm.size()), d.expected_samples);
  const std::vector<int16_t> ref = testkit::to_samples(testkit::read_file(pcm));
  // The frames without main data at the start are silent here and absent
  // from the reference.
  const size_t skip = static_cast<size_t>(d.unsupplied_samples);
  for (size_t i = 0; i < skip; i++) ASSERT_EQ(d.pcm[i], 0) << "sample " << i;
  // ref[0] lines up with d.pcm[skip], and only the stretch both sides have is compared, so a
  // reference of another length does not fail by itself.
  const size_t n = std::min(ref.size(), d.pcm.size() - skip);
  // With nothing to compare, the mean below would divide by zero.
  ASSERT_GT(n, 0u);
  double sum = 0;
  int max_diff = 0;
  for (size_t i = 0; i < n; i++) {
    const int diff = d.pcm[skip + i] - ref[i];
    // The square is taken in double because a large difference overflows int: 50000 squared is
    // 2.5e9, above the 32-bit limit.
    sum += static_cast<double>(diff) * diff;
    max_diff = std::max(max_diff, std::abs(diff));
  }
  // The result is in 16-bit steps of 2^-15, so the limit 2^-15 / sqrt(12) becomes 1 / sqrt(12) =
  // 0.2887. If no sample is off by more than 1, about one in twelve may differ.
  const double rms = std::sqrt(sum / static_cast<double>(n));
  RecordProperty("rms_lsb", std::to_string(rms));
  RecordProperty("max_lsb", max_diff);
  std::printf("%-22s frames %5d  RMS %.4f LSB  max %d LSB\n", name.c_str(), d.frames, rms, max_diff);
  // Full accuracy of ISO/IEC 11172-4: RMS below 2^-15 / sqrt(12), every
  // difference below 2^-14 of full scale.
  EXPECT_LT(rms, 0.2887);
  // 2^-14 of full scale is two steps, and a whole number below 2 is at most 1.
  EXPECT_LE(max_diff, 1);
}

INSTANTIATE_TEST_SUITE_P(vectors, layer3_conformance,
                         ::testing::Values("l3-compl", "l3-he_32khz", "l3-he_44khz", "l3-he_48khz",
                                           "l3-he_mode", "l3-hecommon", "l3-si", "l3-si_block",
                                           "l3-si_huff", "l3-sin1k0db", "M2L3_bitrate_16_all", "l3-test45",
                                           "M2L3_bitrate_22_all"),
                         [](const auto& info) {
                           std::string s = info.param;
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so l3-si_huff becomes l3_si_huff.
                           for (char& c : s)
                             if (c == '-') c = '_';
                           return s;
                         });

// The same through the player's own synthesis.
TEST(layer3_conformance_synth, decodes_through_synth_1to1) {
  const std::string bit = testkit::vector_file("l3-compl.bit");
  const std::string pcm = testkit::vector_file("l3-compl.pcm");
  if (bit.empty() || pcm.empty()) GTEST_SKIP() << "conformance vectors are absent";
  const decoded d = decode_stream(testkit::read_file(bit), true);
  ASSERT_FALSE(d.pcm.empty()) << "synth_1to1 produces no samples";
  // Fatal here, unlike the same check in the parameterised test: a decode of the wrong length ends
  // before any sample is compared.
  ASSERT_EQ(static_cast<long>(d.pcm.size()), d.expected_samples);
  const std::vector<int16_t> ref = testkit::to_samples(testkit::read_file(pcm));
  // The leading samples are stepped over without checking that they are silent.
  const size_t skip = static_cast<size_t>(d.unsupplied_samples);
  const size_t n = std::min(ref.size(), d.pcm.size() - skip);
  double sum = 0;
  int max_diff = 0;
  for (size_t i = 0; i < n; i++) {
    const int diff = d.pcm[skip + i] - ref[i];
    sum += static_cast<double>(diff) * diff;
    max_diff = std::max(max_diff, std::abs(diff));
  }
  const double rms = std::sqrt(sum / static_cast<double>(n));
  std::printf("l3-compl through synth_1to1: RMS %.4f LSB  max %d LSB\n", rms, max_diff);
  EXPECT_LT(rms, 0.2887);
  EXPECT_LE(max_diff, 1);
}

TEST(layer3_conformance_free, free_format_stream_is_recognised) {
  const std::string bit = testkit::vector_file("l3-he_free.bit");
  if (bit.empty()) GTEST_SKIP() << "conformance vectors are absent";
  // No reference is needed, since the decoded samples are not looked at.
  EXPECT_TRUE(decode_stream(testkit::read_file(bit)).free_format);
}

}  // namespace
