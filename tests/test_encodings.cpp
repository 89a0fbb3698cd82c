// Output encodings (--encoding): every encoding stores the same float
// values of the synthesis, the integer ones rounded to nearest and clipped,
// the float one scaled to full scale 1.0 and never clipped; the float output
// against a double-precision reference synthesis.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "layer12_reference.h"
#include "layer3_stream.h"
#include "testkit.h"

namespace {

std::vector<double> floats_of(const std::string& b) {
  std::vector<double> v(b.size() / 4);
  for (size_t i = 0; i < v.size(); i++) {
    float f;
    std::memcpy(&f, b.data() + 4 * i, 4);
    v[i] = f;
  }
  return v;
}

// Little-endian signed integers of the given byte width.
std::vector<int64_t> integers_of(const std::string& b, int width) {
  std::vector<int64_t> v(b.size() / static_cast<size_t>(width));
  for (size_t i = 0; i < v.size(); i++) {
    uint64_t u = 0;
    for (int k = 0; k < width; k++)
      u |= static_cast<uint64_t>(static_cast<unsigned char>(b[i * static_cast<size_t>(width) + k])) << (8 * k);
    const int bits = 8 * width;
    v[i] = static_cast<int64_t>(u << (64 - bits)) >> (64 - bits);  // sign-extended
  }
  return v;
}

// What an integer encoding of `bits` makes of a float sample: rounded to
// nearest with halves to even, clipped to the range.
int64_t rounded(double f, int bits) {
  const double top = std::ldexp(1.0, bits - 1);
  const double x = std::nearbyint(f * top);
  return static_cast<int64_t>(std::clamp(x, -top, top - 1));
}

std::string absolute(const std::string& path) {
  char* p = realpath(path.c_str(), nullptr);
  std::string s = p ? p : path;
  std::free(p);
  return s;
}

struct integer_encoding {
  const char* name;
  int bits;
};
const integer_encoding integer_encodings[] = {{"s16", 16}, {"s24", 24}, {"s32", 32}};

// The options that change what the synthesis gets or how it runs, each run
// in every encoding: the wide integers must be the float values rounded.
// 16-bit output sums in float, not in double: it may differ by 1 where the
// float value lies within a tenth of an LSB of a half.
TEST(Encodings, IntegerEncodingsRoundTheFloatValuesUnderEveryOption) {
  const std::string bit = testkit::vector_file("l3-sin1k0db.bit");
  if (bit.empty()) GTEST_SKIP() << "conformance vectors not present";
  testkit::temp_dir dir;
  // Subbands 0 and 1 louder, 2 quieter, the right channel of band 0 off.
  testkit::write_file(dir.file("equalize.dat"), std::string("1.5 0\n1.25 1.25\n0.5 0.5\n"));
  struct option_case {
    const char* what;
    std::vector<std::string> args;
  } const cases[] = {
      {"plain", {}},
      {"-m", {"-m"}},
      {"-0", {"-0"}},
      {"-1", {"-1"}},
      {"-1 --stereo: one channel into both", {"-1", "--stereo"}},
      {"-m -2", {"-m", "-2"}},
      {"-2", {"-2"}},
      {"-4", {"-4"}},
      {"-r 32000", {"-r", "32000"}},
      {"-f 50000", {"-f", "50000"}},
      {"--equalizer", {"--equalizer"}},
  };
  // 40 frames: the sine is at full scale and clips in 16 bits.
  const std::string stream = absolute(bit);
  testkit::run_options opts;
  opts.cwd = dir.path();
  bool beyond_full_scale = false;
  for (const option_case& c : cases) {
    SCOPED_TRACE(c.what);
    auto run = [&](const char* encoding) {
      std::vector<std::string> args = {"-q", "-s", "-n", "40", "--encoding", encoding};
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.push_back(stream);
      return testkit::run_sorvan(args, opts);
    };
    const testkit::run_result f32 = run("f32");
    ASSERT_EQ(f32.status, 0) << f32.err;
    const std::vector<double> f = floats_of(f32.out);
    ASSERT_GT(f.size(), 1000u);
    for (double v : f) beyond_full_scale |= std::fabs(v) > 1.0;
    for (const integer_encoding& e : integer_encodings) {
      SCOPED_TRACE(e.name);
      const testkit::run_result r = run(e.name);
      ASSERT_EQ(r.status, 0) << r.err;
      const std::vector<int64_t> got = integers_of(r.out, e.bits / 8);
      ASSERT_EQ(got.size(), f.size());
      ASSERT_EQ(r.out.size() % static_cast<size_t>(e.bits / 8), 0u);
      for (size_t i = 0; i < f.size(); i++) {
        const int64_t want = rounded(f[i], e.bits);
        if (e.bits == 16 && got[i] != want) {
          const double x = f[i] * 32768;
          ASSERT_LT(std::fabs(x - std::floor(x) - 0.5), 0.1) << "value " << i << ", float " << x;
          ASSERT_EQ(std::llabs(got[i] - want), 1) << "value " << i << ", float " << x;
          continue;
        }
        ASSERT_EQ(got[i], want) << "value " << i << ", float " << f[i];
      }
    }
  }
  EXPECT_TRUE(beyond_full_scale) << "the float output is clipped";
}

TEST(Encodings, UnknownEncodingAndEightBitWithAWideOneAreRefused) {
  const testkit::run_result unknown = testkit::run_sorvan({"-q", "-s", "--encoding", "s20", "x.mp3"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("unknown encoding 's20' (s16, s24, s32 or f32)"), std::string::npos)
      << unknown.err;
  EXPECT_TRUE(unknown.out.empty());
  const testkit::run_result eight = testkit::run_sorvan({"-q", "-s", "--8bit", "--encoding", "f32", "x.mp3"});
  EXPECT_EQ(eight.status, 1);
  EXPECT_NE(eight.err.find("--8bit goes with --encoding s16 only."), std::string::npos) << eight.err;
}

// The float output holds the synthesis before any rounding: within 0.002 LSB
// (16 bits) RMS of the same decoded subband samples through a synthesis in
// double precision.
struct float_case {
  const char* name;
  int layer;
};

void PrintTo(const float_case& c, std::ostream* os) { *os << c.name; }

class FloatOutput : public testing::TestWithParam<float_case> {};

TEST_P(FloatOutput, IsTheDoublePrecisionSynthesisWithinTwoThousandthsOfAnLsb) {
  const float_case& c = GetParam();
  const std::string bit = testkit::vector_file(std::string(c.name) + ".bit");
  if (bit.empty()) GTEST_SKIP() << "conformance vectors not present";
  const testkit::run_result run = testkit::run_sorvan({"-q", "-s", "--encoding", "f32", bit});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<double> got = floats_of(run.out);

  std::vector<double> want;
  const testkit::bytes stream = testkit::read_file(bit);
  if (c.layer == 3) {
    want = l3stream::decode_stream(stream).exact;
  } else {
    layers_init();  // the shared tables, the requantisation of Layers I and II among them
    const layer12_reference::decoded d = layer12_reference::decode_stream(stream);
    for (size_t i = 0; i < d.out[0].size(); i++)
      for (int ch = 0; ch < d.channels; ch++) want.push_back(d.out[ch][i]);
  }
  // The reference decoding leaves out a last frame cut short, which the
  // player decodes with a zero tail.
  ASSERT_LE(want.size(), got.size());
  ASSERT_LE(got.size() - want.size(), 2u * 1152);
  double sum = 0, worst = 0;
  for (size_t i = 0; i < want.size(); i++) {
    const double d = (got[i] - want[i]) * 32768;
    sum += d * d;
    worst = std::max(worst, std::fabs(d));
  }
  const double rms = std::sqrt(sum / static_cast<double>(want.size()));
  std::printf("%-22s f32 against double precision: RMS %.5f LSB, max %.4f LSB\n", c.name, rms, worst);
  EXPECT_LT(rms, 0.002);
}

const float_case float_cases[] = {
    {"l1-fl1", 1},      {"l1-fl2", 1},      {"l1-fl3", 1},      {"l1-fl4", 1},
    {"l1-fl5", 1},      {"l1-fl6", 1},      {"l1-fl7", 1},      {"l1-fl8", 1},
    {"l2-fl10", 2},     {"l2-fl11", 2},     {"l2-fl12", 2},     {"l2-fl13", 2},
    {"l2-fl14", 2},     {"l2-fl15", 2},     {"l2-fl16", 2},     {"l2-test32", 2},
    {"l3-compl", 3},    {"l3-he_32khz", 3}, {"l3-he_44khz", 3}, {"l3-he_48khz", 3},
    {"l3-hecommon", 3}, {"l3-si", 3},       {"l3-si_block", 3}, {"l3-si_huff", 3},
    {"l3-sin1k0db", 3}, {"l3-test45", 3},   {"M2L3_bitrate_16_all", 3}, {"M2L3_bitrate_22_all", 3},
};

INSTANTIATE_TEST_SUITE_P(Streams, FloatOutput, testing::ValuesIn(float_cases),
                         [](const testing::TestParamInfo<float_case>& info) {
                           std::string n = info.param.name;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace
