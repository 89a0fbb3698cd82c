// Frame playback through the whole player: the output format and synthesis
// chosen for a stream and its options (format line, size and values of the
// PCM), format changes between frames and streams, clip reports, and the
// n-to-m conversion whose frames outgrow the hand-over's free-space
// guarantee. Streams come from the mp2enc tool (libtwolame), shineenc and
// the conformance vectors; each case skips when its source is missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "layer12_reference.h"
#include "mpeg_header.h"
#include "testkit.h"

namespace {

using testkit::bytes;
using samples = std::vector<int16_t>;

// ---------------------------------------------------------------------------
// Streams

using frame_header = mpeg::header;

// Headers with a bit rate; free format is not played here.
std::optional<frame_header> parse_header(const unsigned char* p) {
  const auto h = mpeg::decode_header(p);
  if (!h || !h->bytes) return std::nullopt;
  return h;
}

// The frames of a stream one after the other; a last frame cut short still
// counts, as the player decodes it with a zero tail.
std::vector<frame_header> frames_of(const bytes& s) {
  std::vector<frame_header> frames;
  size_t pos = 0;
  while (pos + 4 <= s.size()) {
    const auto h = parse_header(s.data() + pos);
    if (!h) break;
    frames.push_back(*h);
    pos += static_cast<size_t>(h->bytes);
  }
  return frames;
}

// Each frame's bytes.
std::vector<bytes> split_frames(const bytes& s) {
  std::vector<bytes> out;
  size_t pos = 0;
  for (const frame_header& f : frames_of(s)) {
    const size_t end = std::min(s.size(), pos + static_cast<size_t>(f.bytes));
    out.emplace_back(s.begin() + static_cast<long>(pos), s.begin() + static_cast<long>(end));
    pos = end;
  }
  return out;
}

// Whether a frame may change the output: the first frame of a stream, or a
// different sampling frequency, mode class (stereo / joint or dual / single
// channel), version or layer than the frame before.
bool major_change(const frame_header* before, const frame_header& now) {
  if (!before) return true;
  const uint32_t a = before->word, b = now.word;
  const bool same = (a & 0xC00) == (b & 0xC00) && ((a & 0xC0) == 0) == ((b & 0xC0) == 0) &&
                    ((a & 0xC0) == 0xC0) == ((b & 0xC0) == 0xC0) &&
                    (a & 0x1E0000) == (b & 0x1E0000);
  return !same;
}

long total_samples(const std::vector<frame_header>& frames) {
  long n = 0;
  for (const auto& f : frames) n += f.samples();
  return n;
}

std::string mp2enc_path() { return testkit::build_dir() + "/tools/mp2enc"; }

// Samples of the given rate and channels encoded by the mp2enc tool; empty
// when it fails.
bytes mp2enc(const testkit::temp_dir& dir, const std::string& name, int rate, int channels,
             int kbps, const std::string& mode, const samples& pcm) {
  const std::string wav = dir.file(name + ".wav"), out = dir.file(name + ".mp2");
  testkit::write_file(wav, testkit::make_wav(pcm, channels, rate));
  const auto r = testkit::run_program(
      mp2enc_path(), {mp2enc_path(), "-b", std::to_string(kbps), "-m", mode, wav, out});
  if (r.status != 0) return {};
  return testkit::read_file(out);
}

// MPEG-2 Layer II frames turned into MPEG-2.5 frames at half the rate and
// half the bit rate: the same body, the same frame size and the same
// allocation table (ISO/IEC 13818-3 Table B.1 serves all the lower rates),
// so the same subband samples play at 8000 or 11025 Hz. The CRC word, which
// covers the bit-rate bits, must be absent.
bytes as_mpeg25(bytes s) {
  size_t pos = 0;
  while (pos + 4 <= s.size()) {
    const auto h = parse_header(s.data() + pos);
    if (!h || h->layer != 2 || !h->lsf || h->freq_index > 5 || !(h->word & 0x10000)) return {};
    const unsigned index = (h->word >> 12) & 15;
    const int half = mpeg::kbps[1][1][index] / 2;
    unsigned new_index = 0;
    while (new_index < 15 && mpeg::kbps[1][1][new_index] != half) new_index++;
    if (new_index == 15) return {};
    s[pos + 1] = static_cast<unsigned char>(s[pos + 1] & ~0x18);  // version bits 00
    s[pos + 2] = static_cast<unsigned char>((s[pos + 2] & 0x0F) | new_index << 4);
    pos += static_cast<size_t>(h->bytes);
  }
  return s;
}

// ---------------------------------------------------------------------------
// Runs and their messages

struct played {
  testkit::run_result run;
  samples pcm;
  std::vector<std::string> format_lines;  // "Audio: ..." without the line end
  int warnings = 0;                       // n-to-m warnings
};

std::vector<std::string> lines_starting(const std::string& err, const std::string& prefix) {
  std::vector<std::string> found;
  size_t pos = 0;
  while ((pos = err.find(prefix, pos)) != std::string::npos) {
    const size_t end = err.find('\n', pos);
    found.push_back(err.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    pos += prefix.size();
  }
  return found;
}

// A run with -s.
played play(std::vector<std::string> args) {
  played p;
  args.insert(args.begin(), "-s");
  p.run = testkit::run_sorvan(args);
  p.pcm = testkit::to_samples(p.run.out);
  p.format_lines = lines_starting(p.run.err, "Audio: ");
  p.warnings = testkit::count_of(p.run.err, "Warning, flexibel rate not heavily tested!\n");
  return p;
}

std::string describe(const played& p) {
  return "status " + std::to_string(p.run.status) + ", " + std::to_string(p.run.out.size()) +
         " bytes, stderr:\n" + p.run.err.substr(0, 3000);
}

// The step of the n-to-m converter: output samples per input sample in
// units of 1/32768.
int64_t ntom_step(long from, long to) { return static_cast<int64_t>(to) * 32768 / from; }

// How often the sample-and-hold converter emits each input position: the
// phase starts at 16384 on every format choice (a major header change), and
// every position adds the step; each whole unit reached is one output sample.
std::vector<int> emissions(const std::vector<frame_header>& frames, int64_t step) {
  std::vector<int> counts;
  int64_t phase = 16384;
  const frame_header* before = nullptr;
  for (const auto& f : frames) {
    if (major_change(before, f)) phase = 16384;
    before = &f;
    for (int i = 0; i < f.samples(); i++) {
      phase += step;
      counts.push_back(static_cast<int>(phase >> 15));
      phase &= 32767;
    }
  }
  return counts;
}

long sum_of(const std::vector<int>& v) {
  long n = 0;
  for (int x : v) n += x;
  return n;
}

// The 1:1 output held: sample frame i (channels values) repeated counts[i]
// times.
samples held(const samples& plain, int channels, const std::vector<int>& counts) {
  samples out;
  for (size_t i = 0; i < counts.size(); i++)
    for (int k = 0; k < counts[i]; k++)
      for (int c = 0; c < channels; c++) {
        const size_t at = i * static_cast<size_t>(channels) + static_cast<size_t>(c);
        out.push_back(at < plain.size() ? plain[at] : 0);
      }
  return out;
}

// Equal sample sequences; otherwise the sizes and the first difference.
testing::AssertionResult same_samples(const samples& got, const samples& want) {
  if (got == want) return testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) i++;
  auto r = testing::AssertionFailure()
           << got.size() << " values instead of " << want.size() << ", first difference at " << i;
  if (i < got.size() && i < want.size()) r << " (" << got[i] << " instead of " << want[i] << ")";
  return r;
}

samples channel_of(const samples& interleaved, int channels, int c) {
  samples out;
  for (size_t i = static_cast<size_t>(c); i < interleaved.size();
       i += static_cast<size_t>(channels))
    out.push_back(interleaved[i]);
  return out;
}

// Sample sequences of the same length that differ by at most tolerance.
testing::AssertionResult close_samples(const samples& got, const samples& want, long tolerance) {
  if (got.size() != want.size())
    return testing::AssertionFailure() << got.size() << " values instead of " << want.size();
  for (size_t i = 0; i < got.size(); i++)
    if (std::labs(static_cast<long>(got[i]) - want[i]) > tolerance)
      return testing::AssertionFailure()
             << "value " << i << " is " << got[i] << " instead of " << want[i];
  return testing::AssertionSuccess();
}

long max_difference(const samples& a, const samples& b, size_t from = 0) {
  long m = 0;
  for (size_t i = from; i < std::min(a.size(), b.size()); i++)
    m = std::max(m, std::labs(static_cast<long>(a[i]) - b[i]));
  return m;
}

double rms_of(const samples& s) {
  double sum = 0;
  for (int16_t v : s) sum += static_cast<double>(v) * v;
  return s.empty() ? 0 : std::sqrt(sum / static_cast<double>(s.size()));
}

// ---------------------------------------------------------------------------
// The test streams (mp2enc, shineenc), each made once per test program
// when a test first asks for it.

struct stream_file {
  std::string path;
  std::vector<frame_header> frames;
};

struct recipe {
  const char* name;
  int rate, channels, kbps;
  const char* mode;
  bool mpeg25;  // relabelled to half the rate
  bool shine;   // Layer III of shineenc instead
};

const recipe recipes[] = {
    {"s44", 44100, 2, 192, "stereo", false, false},
    {"m44", 44100, 1, 96, "mono", false, false},
    {"s48", 48000, 2, 192, "stereo", false, false},
    {"j44", 44100, 2, 128, "joint", false, false},
    {"s22", 22050, 2, 96, "stereo", false, false},
    {"m22", 22050, 1, 64, "mono", false, false},
    {"s8", 16000, 2, 64, "stereo", true, false},
    {"m8", 16000, 1, 32, "mono", true, false},
    {"s11", 22050, 2, 64, "stereo", true, false},
    {"d44", 44100, 2, 192, "dual", false, false},
    // Layer III, MPEG-2.5 at 8000 Hz and MPEG-1 at 44100 Hz.
    {"l3s8", 8000, 2, 32, "stereo", false, true},
    {"l3s44", 44100, 2, 128, "stereo", false, true},
};

class encoded_streams {
 public:
  // The stream, or null with why() telling what is missing.
  const stream_file* get(const std::string& name) {
    for (const auto& [n, f] : files_)
      if (n == name) return &f;
    if (name == "sj44") return stereo_and_joint();
    for (const recipe& r : recipes) {
      if (name != r.name) continue;
      constexpr double SECONDS = 1.5;
      const samples pcm =
          testkit::test_signal(static_cast<int>(SECONDS * r.rate), r.channels, r.rate);
      bytes data;
      if (r.shine) {
        const std::string wav = dir_.file(name + ".wav"), mp3 = dir_.file(name + "_enc.mp3");
        testkit::write_file(wav, testkit::make_wav(pcm, r.channels, r.rate));
        if (!testkit::shine_encode(wav, mp3, {"-b", std::to_string(r.kbps)})) {
          why_ = "shineenc missing or failed";
          return nullptr;
        }
        data = testkit::read_file(mp3);
      } else {
        if (!testkit::file_exists(mp2enc_path())) {
          why_ = "mp2enc not built (libtwolame absent)";
          return nullptr;
        }
        data = mp2enc(dir_, name + "_enc", r.rate, r.channels, r.kbps, r.mode, pcm);
        if (r.mpeg25) data = as_mpeg25(data);
      }
      if (data.empty()) {
        why_ = "no stream " + name + " made";
        return nullptr;
      }
      stream_file f{dir_.file(name + ".mpa"), frames_of(data)};
      testkit::write_file(f.path, data);
      files_.emplace_back(name, f);
      return &files_.back().second;
    }
    why_ = "no recipe " + name;
    return nullptr;
  }
  const std::string& why() const { return why_; }
  const testkit::temp_dir& dir() const { return dir_; }

 private:
  // Three stereo frames, three joint-stereo ones, and so on, from two
  // encodings of one signal: a major header change every three frames at
  // the same output format.
  const stream_file* stereo_and_joint() {
    const stream_file* s = get("s44");
    const stream_file* j = get("j44");
    if (!s || !j) return nullptr;
    const std::vector<bytes> sf = split_frames(testkit::read_file(s->path));
    const std::vector<bytes> jf = split_frames(testkit::read_file(j->path));
    bytes mixed;
    for (size_t i = 0; i < std::min(sf.size(), jf.size()); i++)
      testkit::append(mixed, (i / 3) % 2 ? jf[i] : sf[i]);
    stream_file f{dir_.file("sj44.mp2"), frames_of(mixed)};
    testkit::write_file(f.path, mixed);
    files_.emplace_back("sj44", f);
    return &files_.back().second;
  }

  testkit::temp_dir dir_;
  std::string why_;
  std::deque<std::pair<std::string, stream_file>> files_;  // stable addresses
};

encoded_streams& streams() {
  static encoded_streams s;
  return s;
}

// ---------------------------------------------------------------------------
// Format choice and synthesis selection

struct format_case {
  const char* name;
  const char* stream;
  std::vector<std::string> options;
  const char* ratio;  // as the format line shows it
  long rate;          // of the output
  int channels;       // of the output
  int sample_bytes;   // 1: unsigned 8 bit, 2: signed 16 bit
  bool ntom;          // n-to-m mode (with the warning)

  std::string line() const {
    return std::string("Audio: ") + ratio + " conversion, rate: " + std::to_string(rate) +
           ", encoding: " + (sample_bytes == 1 ? "unsigned 8 bit" : "signed 16 bit") +
           ", channels: " + std::to_string(channels);
  }
};

void PrintTo(const format_case& c, std::ostream* os) { *os << c.name; }

// Output bytes the format implies: the fixed ratios drop 1/2 or 3/4 of the
// samples, the n-to-m mode emits what its phase arithmetic says.
long expected_bytes(const stream_file& s, long rate, int channels, int sample_bytes, bool ntom) {
  long per_channel = 0;
  if (ntom) {
    per_channel = sum_of(emissions(s.frames, ntom_step(s.frames.at(0).rate(), rate)));
  } else {
    int shift = 0;
    while ((s.frames.at(0).rate() >> shift) != rate) shift++;
    per_channel = total_samples(s.frames) >> shift;
  }
  return per_channel * channels * sample_bytes;
}

const format_case format_cases[] = {
    {"plain", "s44", {}, "1:1", 44100, 2, 2, false},
    {"half", "s44", {"-2"}, "2:1", 22050, 2, 2, false},
    {"quarter", "s44", {"-4"}, "4:1", 11025, 2, 2, false},
    {"rate_half", "s44", {"-r", "22050"}, "2:1", 22050, 2, 2, false},
    {"rate_quarter", "s44", {"-r", "11025"}, "4:1", 11025, 2, 2, false},
    {"rate_same", "s44", {"-r", "44100"}, "1:1", 44100, 2, 2, false},
    {"rate_48000", "s44", {"-r", "48000"}, "1:1.0884", 48000, 2, 2, true},
    {"rate_32000", "s44", {"-r", "32000"}, "1.3781:1", 32000, 2, 2, true},
    {"rate_8000", "s44", {"-r", "8000"}, "5.5125:1", 8000, 2, 2, true},
    {"rate_44100_from_48000", "s48", {"-r", "44100"}, "1.0884:1", 44100, 2, 2, true},
    {"mix", "s44", {"-m"}, "1:1", 44100, 1, 2, false},
    {"left", "s44", {"-0"}, "1:1", 44100, 1, 2, false},
    {"right", "s44", {"-1"}, "1:1", 44100, 1, 2, false},
    {"left_on_both", "s44", {"-0", "--stereo"}, "1:1", 44100, 2, 2, false},
    {"mix_half", "s44", {"-m", "-2"}, "2:1", 22050, 1, 2, false},
    {"eight_bit", "s44", {"--8bit"}, "1:1", 44100, 2, 1, false},
    {"eight_bit_mix", "s44", {"--8bit", "-m"}, "1:1", 44100, 1, 1, false},
    {"mono", "m44", {}, "1:1", 44100, 1, 2, false},
    {"mono_on_both", "m44", {"--stereo"}, "1:1", 44100, 2, 2, false},
    {"mono_half_on_both", "m44", {"-2", "--stereo"}, "2:1", 22050, 2, 2, false},
    {"mpeg25_1_to_6", "s8", {"-r", "48000"}, "1:6.0000", 48000, 2, 2, true},
    {"mpeg25_1_to_8", "s8", {"-r", "64000"}, "1:8.0000", 64000, 2, 2, true},
    {"mpeg25_11025_to_48000", "s11", {"-r", "48000"}, "1:4.3537", 48000, 2, 2, true},
    {"layer3_mpeg25_1_to_6", "l3s8", {"-r", "48000"}, "1:6.0000", 48000, 2, 2, true},
    {"lower_rate_half", "s22", {"-2"}, "2:1", 11025, 2, 2, false},
    // Without a device the synthesis rates below 8000 Hz are taken too.
    {"quarter_of_22050", "s22", {"-4"}, "4:1", 5512, 2, 2, false},
    {"half_of_11025", "s11", {"-2"}, "2:1", 5512, 2, 2, false},
    {"quarter_of_8000_eight_bit", "s8", {"-4", "--8bit"}, "4:1", 2000, 2, 1, false},
};

class FormatChoice : public testing::TestWithParam<format_case> {};

// One format choice for a stream of one header: one format line, the
// n-to-m warning once in that mode, and the output size of the format.
TEST_P(FormatChoice, FormatLineAndOutputSize) {
  const format_case& c = GetParam();
  const stream_file* s = streams().get(c.stream);
  if (!s) GTEST_SKIP() << streams().why();
  std::vector<std::string> args = c.options;
  args.push_back(s->path);
  const played p = play(args);
  ASSERT_EQ(p.run.status, 0) << describe(p);
  EXPECT_EQ(p.format_lines, std::vector<std::string>{c.line()}) << p.run.err;
  EXPECT_EQ(p.warnings, c.ntom ? 1 : 0) << p.run.err;
  EXPECT_EQ(static_cast<long>(p.run.out.size()),
            expected_bytes(*s, c.rate, c.channels, c.sample_bytes, c.ntom));
}

std::string case_name(const testing::TestParamInfo<format_case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Options, FormatChoice, testing::ValuesIn(format_cases), case_name);

// ---------------------------------------------------------------------------
// Channel selection and mixing

TEST(ChannelSelection, MonoStreamOnBothChannels) {
  const stream_file* s = streams().get("m44");
  if (!s) GTEST_SKIP() << streams().why();
  const played mono = play({s->path});
  const played both = play({"--stereo", s->path});
  ASSERT_EQ(mono.run.status, 0) << describe(mono);
  ASSERT_EQ(both.run.status, 0) << describe(both);
  EXPECT_GT(rms_of(mono.pcm), 1000);
  EXPECT_TRUE(same_samples(channel_of(both.pcm, 2, 0), mono.pcm));
  EXPECT_TRUE(same_samples(channel_of(both.pcm, 2, 1), mono.pcm));
}

// Streams of each layer with two different channels.
struct layer_stream {
  const char* name;
  int layer;
};

void PrintTo(const layer_stream& l, std::ostream* os) { *os << l.name; }

// Layer I frames of the test writer (ISO/IEC 11172-3 2.4.1.5): 384 kbit/s
// stereo, the lower 16 subbands of each channel allocated with other word
// lengths and scale factors per channel, pseudo-random samples, quiet
// enough never to clip.
bytes layer1_frames(int count) {
  testkit::header_fields h;
  h.layer = 1;
  h.mode = 0;
  h.bitrate_index = 12;
  constexpr int SUBBANDS = 32, USED = 16, BLOCKS = 12;
  auto allocation = [](int ch, int sb) {
    return sb < USED ? 3 + ch + sb % 3 : 0;
  };  // word length - 1
  uint32_t noise = 99;
  bytes s;
  for (int f = 0; f < count; f++) {
    testkit::bit_writer w;
    w.put(testkit::header_word(h), 32);
    for (int sb = 0; sb < SUBBANDS; sb++)
      for (int ch = 0; ch < 2; ch++) w.put(static_cast<uint32_t>(allocation(ch, sb)), 4);
    for (int sb = 0; sb < USED; sb++)
      for (int ch = 0; ch < 2; ch++)
        w.put(static_cast<uint32_t>(18 + 2 * sb % 9 + 5 * ch + f % 4), 6);
    for (int b = 0; b < BLOCKS; b++)
      for (int sb = 0; sb < USED; sb++)
        for (int ch = 0; ch < 2; ch++) {
          const int bits = allocation(ch, sb) + 1;
          noise = noise * 1664525u + 1013904223u;
          w.put(noise >> (32 - bits), bits);
        }
    testkit::append(s, w.padded(static_cast<size_t>(testkit::body_size(h)) + 4));
  }
  return s;
}

// The path of a two-channel stream of the given layer, or "" with why.
std::string two_channel_stream(int layer, std::string* why) {
  if (layer == 2) {
    const stream_file* s = streams().get("s44");
    if (!s) *why = streams().why();
    return s ? s->path : "";
  }
  if (layer == 1) {
    const std::string path = streams().dir().file("layer1.mp1");
    testkit::write_file(path, layer1_frames(40));
    return path;
  }
  const stream_file* s = streams().get("l3s44");
  if (!s) *why = streams().why();
  return s ? s->path : "";
}

class Mix : public testing::TestWithParam<layer_stream> {};

// The mix of -m is the average of the two channels. Each of the three runs
// rounds its own sums, so the mix may differ from the halved sum of the
// left-only and right-only outputs by less than 2 LSB.
TEST_P(Mix, IsTheHalvedSumOfTheChannels) {
  std::string why;
  const std::string path = two_channel_stream(GetParam().layer, &why);
  if (path.empty()) GTEST_SKIP() << why;
  const played mix = play({"-m", path}), left = play({"-0", path}), right = play({"-1", path});
  for (const played* p : {&mix, &left, &right}) ASSERT_EQ(p->run.status, 0) << describe(*p);
  const std::vector<frame_header> frames = frames_of(testkit::read_file(path));
  ASSERT_EQ(static_cast<long>(mix.pcm.size()), total_samples(frames));
  ASSERT_EQ(left.pcm.size(), mix.pcm.size());
  ASSERT_EQ(right.pcm.size(), mix.pcm.size());
  ASSERT_GT(max_difference(left.pcm, right.pcm), 100) << "the channels of the test stream differ";
  long worst = 0;
  for (size_t i = 0; i < mix.pcm.size(); i++) {
    const long twice = 2L * mix.pcm[i] - left.pcm[i] - right.pcm[i];
    worst = std::max(worst, std::labs(twice));
  }
  EXPECT_LE(worst, 3) << "twice the largest difference from the halved sum";
  EXPECT_GT(rms_of(mix.pcm), 100);
}

const layer_stream mix_layers[] = {{"layer1", 1}, {"layer2", 2}, {"layer3", 3}};

std::string layer_name(const testing::TestParamInfo<layer_stream>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Layers, Mix, testing::ValuesIn(mix_layers), layer_name);

class ChannelSelection : public testing::TestWithParam<layer_stream> {};

// -0 and -1 decode one channel into a one-channel output; with --stereo the
// one decoded channel goes to both output channels. Either way the values
// are those of that channel in the two-channel output. -m --stereo puts the
// mix on both channels.
TEST_P(ChannelSelection, SelectedChannelIsThatChannelOfTheStereoOutput) {
  std::string why;
  const std::string path = two_channel_stream(GetParam().layer, &why);
  if (path.empty()) GTEST_SKIP() << why;
  const played both = play({path}), mix = play({"-m", path});
  ASSERT_EQ(both.run.status, 0) << describe(both);
  ASSERT_EQ(mix.run.status, 0) << describe(mix);
  ASSERT_EQ(static_cast<long>(both.pcm.size()),
            2 * total_samples(frames_of(testkit::read_file(path))));
  const samples left = channel_of(both.pcm, 2, 0), right = channel_of(both.pcm, 2, 1);
  ASSERT_NE(left, right) << "the channels of the test stream differ";

  struct selection {
    std::vector<std::string> options;
    const samples& want;
    int channels;
  };
  const selection cases[] = {
      {{"-0"}, left, 1},
      {{"-1"}, right, 1},
      {{"-0", "--stereo"}, left, 2},
      {{"-1", "--stereo"}, right, 2},
      {{"-m", "--stereo"}, mix.pcm, 2},
  };
  for (const selection& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    std::vector<std::string> args = c.options;
    args.push_back(path);
    const played p = play(args);
    ASSERT_EQ(p.run.status, 0) << describe(p);
    ASSERT_EQ(p.format_lines.size(), 1u);
    EXPECT_NE(p.format_lines[0].find("channels: " + std::to_string(c.channels)), std::string::npos);
    for (int ch = 0; ch < c.channels; ch++)
      EXPECT_TRUE(same_samples(channel_of(p.pcm, c.channels, ch), c.want))
          << "output channel " << ch;
  }
}

INSTANTIATE_TEST_SUITE_P(Layers, ChannelSelection, testing::ValuesIn(mix_layers), layer_name);

// ---------------------------------------------------------------------------
// 8-bit output

struct eight_bit_case {
  const char* name;
  const char* stream;
  std::vector<std::string> options;
};

void PrintTo(const eight_bit_case& c, std::ostream* os) { *os << c.name; }

class EightBit : public testing::TestWithParam<eight_bit_case> {};

// Unsigned 8-bit output is the high byte of the 16-bit output with its sign
// bit flipped, one byte per sample, for every synthesis family.
TEST_P(EightBit, IsTheHighByteOfTheSixteenBitOutput) {
  const eight_bit_case& c = GetParam();
  const stream_file* s = streams().get(c.stream);
  if (!s) GTEST_SKIP() << streams().why();
  std::vector<std::string> args = c.options;
  args.push_back(s->path);
  const played wide = play(args);
  args.insert(args.begin(), "--8bit");
  const played narrow = play(args);
  ASSERT_EQ(wide.run.status, 0) << describe(wide);
  ASSERT_EQ(narrow.run.status, 0) << describe(narrow);
  ASSERT_EQ(narrow.format_lines.size(), 1u);
  EXPECT_NE(narrow.format_lines[0].find("encoding: unsigned 8 bit"), std::string::npos)
      << narrow.format_lines[0];
  ASSERT_FALSE(wide.pcm.empty());
  ASSERT_EQ(narrow.run.out.size(), wide.pcm.size());
  size_t mismatches = 0, first = 0;
  for (size_t i = 0; i < wide.pcm.size(); i++) {
    const auto want = static_cast<unsigned char>((static_cast<uint16_t>(wide.pcm[i]) >> 8) ^ 0x80);
    if (static_cast<unsigned char>(narrow.run.out[i]) != want && !mismatches++) first = i;
  }
  EXPECT_EQ(mismatches, 0u) << "first at " << first;
}

const eight_bit_case eight_bit_cases[] = {
    {"stereo", "s44", {}},
    {"mix", "s44", {"-m"}},
    {"left_on_both", "s44", {"-0", "--stereo"}},
    {"half", "s44", {"-2"}},
    {"quarter_mix", "s44", {"-4", "-m"}},
    {"ntom", "s44", {"-r", "48000"}},
    {"ntom_mono", "m8", {"-r", "48000"}},
    {"ntom_mono_on_both", "m8", {"-r", "48000", "--stereo"}},
};

std::string eight_bit_name(const testing::TestParamInfo<eight_bit_case>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Families, EightBit, testing::ValuesIn(eight_bit_cases), eight_bit_name);

// ---------------------------------------------------------------------------
// N-to-m up-conversion through the hand-over

struct up_case {
  const char* name;
  const char* stream;
  long rate;
  std::vector<std::string> options;
};

void PrintTo(const up_case& c, std::ostream* os) { *os << c.name; }

class UpConversion : public testing::TestWithParam<up_case> {};

// Up to 1:8 a frame makes up to 36864 bytes, more than the ring takes in one
// piece at the frame's end: the decoders hand over in the middle of the
// frame. Sample-and-hold repeats every 1:1 sample as often as the phase
// arithmetic says, so the up-converted output is the 1:1 output held: any
// sample lost, overwritten or moved shows.
TEST_P(UpConversion, IsTheOneToOneOutputHeld) {
  const up_case& c = GetParam();
  const stream_file* s = streams().get(c.stream);
  if (!s) GTEST_SKIP() << streams().why();
  std::vector<std::string> args = c.options;
  args.push_back(s->path);
  const played plain = play(args);
  args.insert(args.begin(), {"-r", std::to_string(c.rate)});
  const played up = play(args);
  ASSERT_EQ(plain.run.status, 0) << describe(plain);
  ASSERT_EQ(up.run.status, 0) << describe(up);
  const long per_channel = total_samples(s->frames);
  ASSERT_EQ(plain.pcm.size() % static_cast<size_t>(per_channel), 0u);
  const int channels = static_cast<int>(plain.pcm.size() / static_cast<size_t>(per_channel));
  const std::vector<int> counts = emissions(s->frames, ntom_step(s->frames[0].rate(), c.rate));
  EXPECT_EQ(static_cast<long>(up.run.out.size()), sum_of(counts) * channels * 2);
  EXPECT_GT(rms_of(plain.pcm), 100);
  EXPECT_TRUE(same_samples(up.pcm, held(plain.pcm, channels, counts)));
}

const up_case up_cases[] = {
    {"mpeg25_1_to_6", "s8", 48000, {}},
    {"mpeg25_1_to_8", "s8", 64000, {}},
    {"mpeg25_11025_to_48000", "s11", 48000, {}},
    {"mpeg1_44100_to_48000", "s44", 48000, {}},
    {"mono_1_to_6", "m8", 48000, {}},
    {"mono_on_both_1_to_8", "m8", 64000, {"--stereo"}},
    {"mix_11025_to_48000", "s11", 48000, {"-m"}},
    {"left_on_both_1_to_6", "s8", 48000, {"-0", "--stereo"}},
    {"right_11025_to_32000", "s11", 32000, {"-1"}},
    {"layer3_mpeg25_1_to_6", "l3s8", 48000, {}},
    {"layer3_mpeg25_1_to_8", "l3s8", 64000, {}},
    // The phase starts again at every major header change.
    {"stereo_and_joint_44100_to_48000", "sj44", 48000, {}},
};

std::string up_name(const testing::TestParamInfo<up_case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Rates, UpConversion, testing::ValuesIn(up_cases), up_name);

// Standard output read slowly, in small pieces: the buffer process waits on
// the pipe, the ring fills and the decoder waits for room before each
// piece of a frame. Nothing is lost or overwritten on the way.
TEST(UpConversionSlowReader, GetsTheBytesOfAFastOne) {
  const stream_file* s = streams().get("s11");
  if (!s) GTEST_SKIP() << streams().why();
  const played fast = play({"-r", "48000", s->path});
  ASSERT_EQ(fast.run.status, 0) << describe(fast);

  const std::string command =
      std::string("'") + SORVAN_BIN + "' -q -s -r 48000 '" + s->path + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string slow;
  char piece[2048];
  size_t n;
  while ((n = std::fread(piece, 1, sizeof piece, pipe)) > 0) {
    slow.append(piece, n);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_TRUE(same_samples(testkit::to_samples(slow), fast.pcm));
}

// ---------------------------------------------------------------------------
// Device output

// The tests' own ALSA device type, which accepts only what its
// configuration lists; "" when it is not built.
std::string test_device_library() {
  const std::string lib = testkit::build_dir() + "/tests/libasound_module_pcm_sorvantest.so";
  return testkit::file_exists(lib) ? lib : "";
}

struct device_case {
  const char* name;
  const char* stream;
  // The device behind the file plugin that records what is played: empty
  // for one that takes everything, else the lists of the test device.
  const char* accepts;
  std::vector<std::string> options;
  std::vector<std::string> same_as;  // standard output options giving the same bytes
  const char* line;
  const char* note = nullptr;  // the line saying that the output took another encoding
};

void PrintTo(const device_case& c, std::ostream* os) { *os << c.name; }

class DeviceOutput : public testing::TestWithParam<device_case> {};

// What the device takes decides the format; the device then gets the bytes
// that standard output gets for that format.
TEST_P(DeviceOutput, GetsTheBytesOfTheFittedFormat) {
  const device_case& c = GetParam();
  const stream_file* s = streams().get(c.stream);
  if (!s) GTEST_SKIP() << streams().why();
  testkit::temp_dir dir;
  const std::string conf = dir.file("asound.conf"), pcm = dir.file("device.raw");
  std::string slave = "{ type null }";
  std::string config;
  if (*c.accepts) {
    const std::string lib = test_device_library();
    if (lib.empty()) GTEST_SKIP() << "the test device is not built";
    config = "pcm_type.sorvantest { lib \"" + lib + "\" }\n";
    slave = std::string("{ type sorvantest ") + c.accepts + " }";
  }
  // Without the test device a plug converts nothing but lets any format in.
  const std::string file =
      "type file\n file \"" + pcm + "\"\n format \"raw\"\n slave.pcm " + slave + "\n";
  config += *c.accepts ? "pcm.!default {\n " + file + "}\n"
                       : "pcm.!default {\n type plug\n slave.pcm {\n " + file + "}\n}\n";
  testkit::write_file(conf, config);
  testkit::run_options opts;
  opts.env = {"ALSA_CONFIG_PATH=" + conf};
  std::vector<std::string> args = c.options;
  args.push_back(s->path);
  const testkit::run_result device = testkit::run_sorvan(args, opts);
  ASSERT_EQ(device.status, 0) << device.err;
  EXPECT_EQ(lines_starting(device.err, "Audio: "), std::vector<std::string>{c.line}) << device.err;
  EXPECT_EQ(lines_starting(device.err, "Note: "),
            c.note ? std::vector<std::string>{c.note} : std::vector<std::string>{})
      << device.err;
  args = c.same_as;
  args.push_back(s->path);
  const played out = play(args);
  ASSERT_EQ(out.run.status, 0) << describe(out);
  EXPECT_EQ(out.format_lines, std::vector<std::string>{c.line});
  ASSERT_FALSE(out.pcm.empty());
  EXPECT_TRUE(same_samples(testkit::to_samples(testkit::read_file(pcm)), out.pcm));
}

const device_case device_cases[] = {
    // 1:8, 36864 bytes a frame, through the ring to the device.
    {"one_to_eight",
     "s8",
     "",
     {"-r", "64000"},
     {"-r", "64000"},
     "Audio: 1:8.0000 conversion, rate: 64000, encoding: signed 16 bit, channels: 2"},
    // A single-channel stream on a device of two channels: the channel goes
    // to both.
    {"mono_on_two_channels",
     "m44",
     "formats [ S16_LE ] rates [ 44100 ] channels [ 2 ]",
     {},
     {"--stereo"},
     "Audio: 1:1 conversion, rate: 44100, encoding: signed 16 bit, channels: 2"},
    // A stereo stream on a device of one channel: the channels are mixed.
    {"stereo_on_one_channel",
     "s44",
     "formats [ S16_LE ] rates [ 44100 ] channels [ 1 ]",
     {},
     {"-m"},
     "Audio: 1:1 conversion, rate: 44100, encoding: signed 16 bit, channels: 1"},
    // Only half the stream's rate: 2:1 without being asked.
    {"half_rate_device",
     "s44",
     "formats [ S16_LE ] rates [ 22050 ] channels [ 1 2 ]",
     {},
     {"-2"},
     "Audio: 2:1 conversion, rate: 22050, encoding: signed 16 bit, channels: 2"},
    // Only 8-bit samples: unsigned 8 bit at the stream's rate.
    {"eight_bit_device",
     "s44",
     "formats [ U8 ] rates [ 44100 ] channels [ 2 ]",
     {},
     {"--8bit"},
     "Audio: 1:1 conversion, rate: 44100, encoding: unsigned 8 bit, channels: 2"},
    // The wide encodings where the device takes them, the nearest one where
    // it does not (with a note), 16 bits where it takes no wide one.
    {"s24_device",
     "s44",
     "formats [ S16_LE S24_3LE S32_LE ] rates [ 44100 ] channels [ 2 ]",
     {"--encoding", "s24"},
     {"--encoding", "s24"},
     "Audio: 1:1 conversion, rate: 44100, encoding: signed 24 bit, channels: 2"},
    {"s24_on_a_32_bit_device",
     "s44",
     "formats [ S16_LE FLOAT_LE S32_LE ] rates [ 44100 ] channels [ 2 ]",
     {"--encoding", "s24"},
     {"--encoding", "s32"},
     "Audio: 1:1 conversion, rate: 44100, encoding: signed 32 bit, channels: 2",
     "Note: the output takes no signed 24 bit; the nearest it takes is signed 32 bit."},
    {"f32_device",
     "m44",
     "formats [ S16_LE FLOAT_LE ] rates [ 44100 ] channels [ 1 ]",
     {"--encoding", "f32"},
     {"--encoding", "f32"},
     "Audio: 1:1 conversion, rate: 44100, encoding: 32 bit float, channels: 1"},
    {"s32_on_a_16_bit_device",
     "s44",
     "formats [ S16_LE ] rates [ 44100 ] channels [ 2 ]",
     {"--encoding", "s32"},
     {},
     "Audio: 1:1 conversion, rate: 44100, encoding: signed 16 bit, channels: 2",
     "Note: the output takes no signed 32 bit; the nearest it takes is signed 16 bit."},
};

std::string device_name(const testing::TestParamInfo<device_case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Devices, DeviceOutput, testing::ValuesIn(device_cases), device_name);

// ---------------------------------------------------------------------------
// Streams one after the other

// Another stream of the same format keeps the output as it is: its header
// is shown, no format line follows, and its samples follow the first
// stream's. With --reopen the output is reopened all the same.
TEST(SecondStream, SameFormatKeepsTheOutput) {
  const stream_file* s = streams().get("s44");
  if (!s) GTEST_SKIP() << streams().why();
  const played once = play({s->path});
  ASSERT_EQ(once.run.status, 0) << describe(once);
  for (const bool reopen : {false, true}) {
    SCOPED_TRACE(reopen ? "--reopen" : "without --reopen");
    std::vector<std::string> args = {s->path, s->path};
    if (reopen) args.insert(args.begin(), "--reopen");
    const played twice = play(args);
    ASSERT_EQ(twice.run.status, 0) << describe(twice);
    EXPECT_EQ(testkit::count_of(twice.run.err, "MPEG 1.0, Layer: II, Freq: 44100"), 2)
        << twice.run.err;
    EXPECT_EQ(twice.format_lines,
              std::vector<std::string>(reopen ? 2 : 1, once.format_lines.at(0)));
    ASSERT_EQ(twice.pcm.size(), 2 * once.pcm.size());
    const samples first(twice.pcm.begin(), twice.pcm.begin() + static_cast<long>(once.pcm.size()));
    EXPECT_TRUE(same_samples(first, once.pcm));
    // The second stream starts on the first one's filter history; past one
    // frame only its own samples count, summed in another order of the
    // synthesis ring (1 LSB apart at most).
    const size_t skip = 2 * 1152;
    const samples second(twice.pcm.begin() + static_cast<long>(once.pcm.size() + skip),
                         twice.pcm.end());
    EXPECT_TRUE(close_samples(
        second, samples(once.pcm.begin() + static_cast<long>(skip), once.pcm.end()), 1));
  }
}

// A stream of another format drains the output and reopens it: a format
// line for each change, and every sample of every stream in order.
TEST(SecondStream, OtherFormatReopensTheOutput) {
  const stream_file* a = streams().get("s44");
  const stream_file* b = streams().get("m22");
  if (!a || !b) GTEST_SKIP() << streams().why();
  const played alone_a = play({a->path}), alone_b = play({b->path});
  ASSERT_EQ(alone_a.run.status, 0) << describe(alone_a);
  ASSERT_EQ(alone_b.run.status, 0) << describe(alone_b);
  const played p = play({a->path, b->path, a->path});
  ASSERT_EQ(p.run.status, 0) << describe(p);
  EXPECT_EQ(p.format_lines,
            (std::vector<std::string>{alone_a.format_lines.at(0), alone_b.format_lines.at(0),
                                      alone_a.format_lines.at(0)}));
  const size_t na = alone_a.pcm.size(), nb = alone_b.pcm.size();
  ASSERT_EQ(p.pcm.size(), 2 * na + nb);
  EXPECT_TRUE(
      same_samples(samples(p.pcm.begin(), p.pcm.begin() + static_cast<long>(na)), alone_a.pcm));
  // Past its first frame each later stream plays as it does alone, up to
  // the order of the sums in the synthesis ring.
  const size_t skip_b = 1152, skip_a = 2 * 1152;
  EXPECT_TRUE(close_samples(
      samples(p.pcm.begin() + static_cast<long>(na + skip_b),
              p.pcm.begin() + static_cast<long>(na + nb)),
      samples(alone_b.pcm.begin() + static_cast<long>(skip_b), alone_b.pcm.end()), 1));
  EXPECT_TRUE(close_samples(
      samples(p.pcm.begin() + static_cast<long>(na + nb + skip_a), p.pcm.end()),
      samples(alone_a.pcm.begin() + static_cast<long>(skip_a), alone_a.pcm.end()), 1));
}

// With -r 22050 a 44100 Hz stream plays 2:1 and a 48000 Hz stream n-to-m on
// the same output format: no new format line, but the synthesis must follow
// the mode, or the second stream plays at the wrong speed.
TEST(SecondStream, SameFormatOtherModeChangesTheSynthesis) {
  const stream_file* s44 = streams().get("s44");
  const stream_file* s48 = streams().get("s48");
  if (!s44 || !s48) GTEST_SKIP() << streams().why();
  const played half = play({"-r", "22050", s44->path}), ntom = play({"-r", "22050", s48->path});
  ASSERT_EQ(half.run.status, 0) << describe(half);
  ASSERT_EQ(ntom.run.status, 0) << describe(ntom);
  ASSERT_EQ(static_cast<long>(half.pcm.size()),
            total_samples(s44->frames));  // 2 channels, half the samples
  ASSERT_EQ(static_cast<long>(ntom.pcm.size()),
            2 * sum_of(emissions(s48->frames, ntom_step(48000, 22050))));
  EXPECT_EQ(ntom.format_lines,
            std::vector<std::string>{
                "Audio: 2.1769:1 conversion, rate: 22050, encoding: signed 16 bit, channels: 2"});

  // Each family has its own filter history, untouched by the other: each
  // stream's part equals its run alone.
  struct order {
    const stream_file* first;
    const played& first_alone;
    const stream_file* second;
    const played& second_alone;
  };
  for (const order& o : {order{s44, half, s48, ntom}, order{s48, ntom, s44, half}}) {
    SCOPED_TRACE(o.first == s44 ? "44100 Hz first" : "48000 Hz first");
    const played p = play({"-r", "22050", o.first->path, o.second->path});
    ASSERT_EQ(p.run.status, 0) << describe(p);
    EXPECT_EQ(p.format_lines, o.first_alone.format_lines);
    EXPECT_EQ(p.warnings, 1);
    const size_t n1 = o.first_alone.pcm.size();
    ASSERT_EQ(p.pcm.size(), n1 + o.second_alone.pcm.size());
    EXPECT_TRUE(same_samples(samples(p.pcm.begin(), p.pcm.begin() + static_cast<long>(n1)),
                             o.first_alone.pcm));
    EXPECT_TRUE(same_samples(samples(p.pcm.begin() + static_cast<long>(n1), p.pcm.end()),
                             o.second_alone.pcm));
  }
}

// --reopen reopens the output on every frame that may change it, also when
// the format stays: a joint-stereo stream whose frames switch between
// stereo and joint stereo gets a format line for each switch.
TEST(Reopen, EveryMajorHeaderChangeReopens) {
  const stream_file* s = streams().get("sj44");
  if (!s) GTEST_SKIP() << streams().why();
  const std::string& path = s->path;
  const std::vector<frame_header>& frames = s->frames;
  int changes = 0;
  for (size_t i = 0; i < frames.size(); i++)
    changes += major_change(i ? &frames[i - 1] : nullptr, frames[i]);
  ASSERT_GT(changes, 4);

  const played kept = play({path}), reopened = play({"--reopen", path});
  ASSERT_EQ(kept.run.status, 0) << describe(kept);
  ASSERT_EQ(reopened.run.status, 0) << describe(reopened);
  EXPECT_EQ(kept.format_lines.size(), 1u);
  EXPECT_EQ(reopened.format_lines,
            std::vector<std::string>(static_cast<size_t>(changes), kept.format_lines.at(0)));
  EXPECT_EQ(static_cast<long>(kept.pcm.size()), 2 * total_samples(frames));
  EXPECT_TRUE(same_samples(reopened.pcm, kept.pcm));
}

// ---------------------------------------------------------------------------
// Clip reports and refused formats

// -c reports each frame whose synthesis clipped, with the count of clipped
// samples, and stays silent for the frames that did not clip.
TEST(ClipReport, OneLinePerClippingFrame) {
  if (!testkit::file_exists(mp2enc_path())) GTEST_SKIP() << "mp2enc not built (libtwolame absent)";
  // Silence, a loud tone, silence: played four times louder than normal.
  constexpr int RATE = 44100;
  samples pcm;
  for (int i = 0; i < 3 * RATE / 2; i++) {
    const bool loud = i >= RATE / 2 && i < RATE;
    const auto v = static_cast<int16_t>(loud ? std::lround(20000 * std::sin(i * 0.05)) : 0);
    pcm.push_back(v);
    pcm.push_back(v);
  }
  const bytes stream = mp2enc(streams().dir(), "loud", RATE, 2, 192, "stereo", pcm);
  ASSERT_FALSE(stream.empty());
  const std::string path = streams().dir().file("loud.mp2");
  testkit::write_file(path, stream);
  const std::vector<frame_header> frames = frames_of(stream);

  const played p = play({"-c", "-f", "131072", path});
  ASSERT_EQ(p.run.status, 0) << describe(p);
  ASSERT_EQ(static_cast<long>(p.pcm.size()), 2 * total_samples(frames));
  // The clipped samples of each frame are those at the limits.
  std::vector<int> want;
  constexpr size_t FRAME_VALUES = 2 * 1152;
  for (size_t f = 0; f * FRAME_VALUES < p.pcm.size(); f++) {
    int clipped = 0;
    for (size_t i = f * FRAME_VALUES; i < (f + 1) * FRAME_VALUES; i++)
      clipped += p.pcm[i] == 32767 || p.pcm[i] == -32768;
    if (clipped) want.push_back(clipped);
  }
  ASSERT_GT(want.size(), 5u);
  ASSERT_LT(want.size(), frames.size() - 10) << "the silent frames do not clip";
  // The count stands right before the text (a progress line may precede it
  // on the same line).
  std::vector<int> got;
  const std::string text = " samples clipped\n";
  for (size_t at = p.run.err.find(text); at != std::string::npos;
       at = p.run.err.find(text, at + 1)) {
    size_t from = at;
    while (from > 0 && std::isdigit(static_cast<unsigned char>(p.run.err[from - 1]))) from--;
    got.push_back(from < at ? std::stoi(p.run.err.substr(from, at - from)) : -1);
  }
  EXPECT_EQ(got, want);

  const played quiet = play({"-f", "131072", path});
  EXPECT_EQ(testkit::count_of(quiet.run.err, "samples clipped"), 0) << "reports only with -c";
}

// A 22050 Hz stream with -4 wants 5512 Hz: only a device can refuse it.
// One that takes 22050 and 44100 Hz has neither that rate nor its half or
// quarter; standard output takes it.
TEST(NoSupportedRate, QuarterOfTheLowerRatesOnADevice) {
  const stream_file* s = streams().get("s22");
  if (!s) GTEST_SKIP() << streams().why();
  const std::string lib = test_device_library();
  if (lib.empty()) GTEST_SKIP() << "the test device is not built";
  testkit::temp_dir dir;
  const std::string conf = dir.file("asound.conf");
  testkit::write_file(conf, "pcm_type.sorvantest { lib \"" + lib + "\" }\n"
                            "pcm.!default { type sorvantest formats [ S16_LE U8 ] rates [ 22050 44100 ] "
                            "channels [ 1 2 ] }\n");
  testkit::run_options opts;
  opts.env = {"ALSA_CONFIG_PATH=" + conf};
  for (const bool eight_bit : {false, true}) {
    SCOPED_TRACE(eight_bit ? "--8bit" : "16 bit");
    std::vector<std::string> args = {"-4", s->path};
    if (eight_bit) args.insert(args.begin(), "--8bit");
    const testkit::run_result device = testkit::run_sorvan(args, opts);
    EXPECT_EQ(device.status, 2);  // the stream is skipped: nothing played
    EXPECT_NE(device.err.find("No supported rate found!\n"), std::string::npos) << device.err;
    const played p = play(args);
    EXPECT_EQ(p.run.status, 0) << describe(p);
    EXPECT_EQ(p.format_lines.size(), 1u) << p.run.err;
    EXPECT_FALSE(p.run.out.empty());
  }
}

// WAV files and test mode take those rates as standard output does.
TEST(NoSupportedRate, LowRatesInWavFilesAndTestMode) {
  const stream_file* s = streams().get("s11");
  if (!s) GTEST_SKIP() << streams().why();
  const auto wav = testkit::run_sorvan({"-q", "-2", "--wav", "-", s->path});
  ASSERT_EQ(wav.status, 0) << wav.err;
  ASSERT_GT(wav.out.size(), 44u);
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(wav.out[i])); };
  EXPECT_EQ(byte(24) | byte(25) << 8 | byte(26) << 16 | byte(27) << 24, 5512u);  // the header's rate
  const played raw = play({"-2", s->path});
  EXPECT_EQ(wav.out.substr(44), raw.run.out);
  const auto test = testkit::run_sorvan({"-t", "-4", s->path});
  EXPECT_EQ(test.status, 0) << test.err;
  EXPECT_NE(test.err.find("Audio: 4:1 conversion, rate: 2756, encoding: signed 16 bit, channels: 2\n"),
            std::string::npos)
      << test.err;
}

// ---------------------------------------------------------------------------
// Channel count changing between frames

// Layer II frames of 44100 Hz, single channel and two channels in turns:
// two of every five frames single channel. The two-channel frames are dual
// channel or joint stereo, whose mode bits (10, 01) differ from single
// channel (11) in one bit only.
bool single_channel_frame(size_t i) { return i % 5 == 1 || i % 5 == 2; }

// From the mp2enc streams of one signal in mono and dual channel.
std::string switching_encoded(std::string* why) {
  const stream_file* m = streams().get("m44");
  const stream_file* s = streams().get("d44");
  if (!m || !s) {
    *why = streams().why();
    return "";
  }
  const std::vector<bytes> mf = split_frames(testkit::read_file(m->path));
  const std::vector<bytes> sf = split_frames(testkit::read_file(s->path));
  bytes out;
  for (size_t i = 0; i < std::min(mf.size(), sf.size()); i++)
    testkit::append(out, single_channel_frame(i) ? mf[i] : sf[i]);
  const std::string path = streams().dir().file("switching_encoded.mp2");
  testkit::write_file(path, out);
  return path;
}

// From the test writer: bodies of repeated bytes, which make allocations,
// scale factors and samples of every kind.
std::string switching_written(std::string*) {
  bytes out;
  for (size_t i = 0; i < 30; i++) {
    testkit::header_fields h;
    h.mode = single_channel_frame(i) ? 3 : 1;
    h.mode_extension = static_cast<unsigned>(i % 4);
    h.bitrate_index = single_channel_frame(i) ? 6 : 10;
    testkit::append(out, testkit::make_frame(h, static_cast<unsigned char>(0x11 + 6 * i)));
  }
  const std::string path = streams().dir().file("switching_written.mp2");
  testkit::write_file(path, out);
  return path;
}

struct switching_case {
  const char* name;
  std::string (*make)(std::string* why);
};

void PrintTo(const switching_case& c, std::ostream* os) { *os << c.name; }

class ChannelCountChange : public testing::TestWithParam<switching_case> {};

// Every frame is decoded in its own channel count: the output follows the
// stream's channels, with a format line at each change, and holds what the
// decoder and the synthesis make of the frames run in this process frame by
// frame (the same functions; their synthesis ring starts at another
// position, which may move a rounded sum by 1 LSB).
TEST_P(ChannelCountChange, EveryFramePlaysInItsOwnChannelCount) {
  std::string why;
  const std::string path = GetParam().make(&why);
  if (path.empty()) GTEST_SKIP() << why;
  const std::vector<frame_header> frames = frames_of(testkit::read_file(path));
  std::vector<std::string> lines;
  for (size_t i = 0; i < frames.size(); i++)
    if (!i || frames[i].channels != frames[i - 1].channels)
      lines.push_back("Audio: 1:1 conversion, rate: 44100, encoding: signed 16 bit, channels: " +
                      std::to_string(frames[i].channels));
  ASSERT_GT(lines.size(), 6u);

  const played p = play({path});
  ASSERT_EQ(p.run.status, 0) << describe(p);
  EXPECT_EQ(p.format_lines, lines);
  const layer12_reference::library_decoded want = layer12_reference::decode_with_library(path);
  ASSERT_TRUE(want.why.empty()) << want.why;
  ASSERT_EQ(want.frames, static_cast<int>(frames.size()));
  EXPECT_TRUE(close_samples(p.pcm, want.pcm, 1));
  EXPECT_GT(rms_of(p.pcm), 100);
}

// With an output whose channel count the options fix, the channel changes
// need no new format: one format line, and every frame in that count (with
// --stereo a single-channel frame is the same on both sides).
TEST_P(ChannelCountChange, FixedOutputChannelsStay) {
  std::string why;
  const std::string path = GetParam().make(&why);
  if (path.empty()) GTEST_SKIP() << why;
  const std::vector<frame_header> frames = frames_of(testkit::read_file(path));
  const played mix = play({"-m", path}), both = play({"--stereo", path});
  ASSERT_EQ(mix.run.status, 0) << describe(mix);
  ASSERT_EQ(both.run.status, 0) << describe(both);
  EXPECT_EQ(mix.format_lines,
            std::vector<std::string>{
                "Audio: 1:1 conversion, rate: 44100, encoding: signed 16 bit, channels: 1"});
  EXPECT_EQ(both.format_lines,
            std::vector<std::string>{
                "Audio: 1:1 conversion, rate: 44100, encoding: signed 16 bit, channels: 2"});
  ASSERT_EQ(static_cast<long>(mix.pcm.size()), total_samples(frames));
  ASSERT_EQ(static_cast<long>(both.pcm.size()), 2 * total_samples(frames));
  size_t at = 0;
  for (size_t i = 0; i < frames.size(); i++) {
    const size_t n = 2 * static_cast<size_t>(frames[i].samples());
    if (frames[i].channels == 1) {
      bool same = true;
      for (size_t k = at; k < at + n; k += 2) same = same && both.pcm[k] == both.pcm[k + 1];
      EXPECT_TRUE(same) << "frame " << i;
    }
    at += n;
  }
}

const switching_case switching_cases[] = {{"encoded", switching_encoded},
                                          {"written", switching_written}};

std::string switching_name(const testing::TestParamInfo<switching_case>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Streams, ChannelCountChange, testing::ValuesIn(switching_cases),
                         switching_name);

// A stream whose frames switch between MPEG-1 at 44100 Hz and MPEG-2 at
// 22050 Hz: the same frequency bits and mode, another version. With resync
// off (-y) every header counts in full, so each part plays at its own rate,
// and past its first frame (the filter history of the part before) as the
// frames play in their own stream.
TEST(VersionChange, EveryPartPlaysAtItsOwnRate) {
  const stream_file* a = streams().get("s44");
  const stream_file* b = streams().get("s22");
  if (!a || !b) GTEST_SKIP() << streams().why();
  const std::vector<bytes> af = split_frames(testkit::read_file(a->path));
  const std::vector<bytes> bf = split_frames(testkit::read_file(b->path));
  constexpr size_t PART = 8;  // frames
  ASSERT_GE(af.size(), 2 * PART);
  ASSERT_GE(bf.size(), 2 * PART);
  bytes stream;
  for (size_t i = 0; i < PART; i++) testkit::append(stream, af[i]);
  for (size_t i = PART; i < 2 * PART; i++) testkit::append(stream, bf[i]);
  for (size_t i = PART; i < 2 * PART; i++) testkit::append(stream, af[i]);
  const std::string path = streams().dir().file("versions.mp2");
  testkit::write_file(path, stream);

  const played alone_a = play({a->path}), alone_b = play({b->path}), p = play({"-y", path});
  for (const played* r : {&alone_a, &alone_b, &p}) ASSERT_EQ(r->run.status, 0) << describe(*r);
  EXPECT_EQ(p.format_lines,
            (std::vector<std::string>{alone_a.format_lines.at(0), alone_b.format_lines.at(0),
                                      alone_a.format_lines.at(0)}));
  constexpr size_t FRAME_VALUES = 2 * 1152;
  ASSERT_EQ(p.pcm.size(), 3 * PART * FRAME_VALUES);
  auto part = [&](const samples& s, size_t first_frame, size_t last_frame) {
    return samples(s.begin() + static_cast<long>(first_frame * FRAME_VALUES),
                   s.begin() + static_cast<long>(last_frame * FRAME_VALUES));
  };
  EXPECT_TRUE(same_samples(part(p.pcm, 0, PART), part(alone_a.pcm, 0, PART)));
  EXPECT_TRUE(
      close_samples(part(p.pcm, PART + 1, 2 * PART), part(alone_b.pcm, PART + 1, 2 * PART), 1));
  EXPECT_TRUE(
      close_samples(part(p.pcm, 2 * PART + 1, 3 * PART), part(alone_a.pcm, PART + 1, 2 * PART), 1));
}

// The Layer III conformance stream that switches between single channel,
// dual channel, stereo and joint stereo from frame to frame.
TEST(ChannelCountChangeConformance, ModeSwitchingLayer3Stream) {
  const std::string bit = testkit::vector_file("l3-he_mode.bit");
  const std::string ref = testkit::vector_file("l3-he_mode.pcm");
  if (bit.empty() || ref.empty()) GTEST_SKIP() << "conformance vectors not present";
  const std::vector<frame_header> frames = frames_of(testkit::read_file(bit));
  ASSERT_FALSE(frames.empty());
  long values = 0;
  std::vector<std::string> lines;
  for (size_t i = 0; i < frames.size(); i++) {
    values += static_cast<long>(frames[i].samples()) * frames[i].channels;
    if (!i || frames[i].channels != frames[i - 1].channels)
      lines.push_back("Audio: 1:1 conversion, rate: 44100, encoding: signed 16 bit, channels: " +
                      std::to_string(frames[i].channels));
  }
  ASSERT_GE(lines.size(), 3u);
  const played p = play({bit});
  ASSERT_EQ(p.run.status, 0) << describe(p);
  EXPECT_EQ(p.format_lines, lines);
  ASSERT_EQ(static_cast<long>(p.pcm.size()), values);
  const samples want = testkit::to_samples(testkit::read_file(ref));
  const size_t n = std::min(p.pcm.size(), want.size());
  ASSERT_GT(n, p.pcm.size() / 2);
  EXPECT_TRUE(close_samples(samples(p.pcm.begin(), p.pcm.begin() + static_cast<long>(n)),
                            samples(want.begin(), want.begin() + static_cast<long>(n)), 1));
}

// ---------------------------------------------------------------------------
// The Layer I and II conformance streams, byte by byte

class ConformanceOutput : public testing::TestWithParam<const char*> {};

// Both the player and the reference round, and the float error of the
// player's sums may move one across a half: every value within 1 LSB, also
// for one channel alone; the mix within 1.5 LSB of the halved
// sum of the reference's channels. Single-channel streams play the same
// whatever channel is asked for.
TEST_P(ConformanceOutput, WithinOneLsbOfTheReference) {
  const std::string name = GetParam();
  const std::string bit = testkit::vector_file(name + ".bit");
  const std::string ref = testkit::vector_file(name + ".pcm");
  if (bit.empty() || ref.empty()) GTEST_SKIP() << "conformance vectors not present";
  const std::vector<frame_header> frames = frames_of(testkit::read_file(bit));
  ASSERT_FALSE(frames.empty());
  const int channels = frames[0].channels;
  const long per_channel = total_samples(frames);
  const samples want = testkit::to_samples(testkit::read_file(ref));

  const played all = play({bit}), left = play({"-0", bit}), right = play({"-1", bit}),
               mix = play({"-m", bit});
  for (const played* p : {&all, &left, &right, &mix}) ASSERT_EQ(p->run.status, 0) << describe(*p);
  ASSERT_EQ(static_cast<long>(all.pcm.size()), per_channel * channels);
  ASSERT_LE(all.pcm.size(), want.size()) << "the reference carries the filter bank's tail";
  const samples common(want.begin(), want.begin() + static_cast<long>(all.pcm.size()));
  EXPECT_TRUE(close_samples(all.pcm, common, 1));
  if (channels == 1) {
    for (const played* p : {&left, &right, &mix}) EXPECT_TRUE(same_samples(p->pcm, all.pcm));
    return;
  }
  for (const played* p : {&left, &right, &mix})
    ASSERT_EQ(static_cast<long>(p->pcm.size()), per_channel);
  EXPECT_TRUE(close_samples(left.pcm, channel_of(common, 2, 0), 1)) << "-0";
  EXPECT_TRUE(close_samples(right.pcm, channel_of(common, 2, 1), 1)) << "-1";
  long worst = 0;
  for (size_t i = 0; i < mix.pcm.size(); i++)
    worst = std::max(worst, std::labs(2L * mix.pcm[i] - common[2 * i] - common[2 * i + 1]));
  EXPECT_LE(worst, 3) << "twice the largest difference of the mix from the halved sum";
  std::printf("%-9s max |diff| LSB: both %ld, -0 %ld, -1 %ld; mix from the halved sum %.1f\n",
              name.c_str(), max_difference(all.pcm, common),
              max_difference(left.pcm, channel_of(common, 2, 0)),
              max_difference(right.pcm, channel_of(common, 2, 1)), worst / 2.0);
}

const char* const layer12_streams[] = {
    "l1-fl1",  "l1-fl2",  "l1-fl3",  "l1-fl4",  "l1-fl5",  "l1-fl6",  "l1-fl7",  "l1-fl8",
    "l2-fl10", "l2-fl11", "l2-fl12", "l2-fl13", "l2-fl14", "l2-fl15", "l2-fl16", "l2-test32"};

std::string vector_name(const testing::TestParamInfo<const char*>& info) {
  std::string n = info.param;
  std::replace(n.begin(), n.end(), '-', '_');
  return n;
}

INSTANTIATE_TEST_SUITE_P(LayerI_II, ConformanceOutput, testing::ValuesIn(layer12_streams),
                         vector_name);

// ---------------------------------------------------------------------------
// The synthesis subband limit

// A tone in the middle of one subband of 44100 Hz (689 Hz wide), encoded
// loud enough that the encoder allocates that subband.
std::string tone_stream(int subband, std::string* why) {
  if (!testkit::file_exists(mp2enc_path())) {
    *why = "mp2enc not built (libtwolame absent)";
    return "";
  }
  constexpr int RATE = 44100;
  const double f = (subband + 0.5) * RATE / 64.0;
  samples pcm;
  for (int i = 0; i < RATE; i++)
    pcm.push_back(static_cast<int16_t>(std::lround(16000 * std::sin(2 * M_PI * f * i / RATE))));
  const std::string name = "tone" + std::to_string(subband);
  const bytes data = mp2enc(streams().dir(), name, RATE, 1, 192, "mono", pcm);
  if (data.empty()) {
    *why = "mp2enc failed";
    return "";
  }
  const std::string path = streams().dir().file(name + ".mp2");
  testkit::write_file(path, data);
  return path;
}

// Lower output rates synthesise only the subbands below the output's
// Nyquist frequency: 16 of 32 at 2:1, 32 * m / n in the n-to-m mode (23 at
// 44100 -> 32000, 5 at 44100 -> 8000), all of them when up-converting. A
// tone in the last subband kept plays, one in the first subband dropped
// does not.
TEST(SubbandLimit, ContentAboveTheLimitIsNotSynthesised) {
  std::string why;
  std::vector<std::string> tone(32);
  for (int sb : {4, 5, 15, 16, 22, 23, 29}) {
    tone[static_cast<size_t>(sb)] = tone_stream(sb, &why);
    if (tone[static_cast<size_t>(sb)].empty()) GTEST_SKIP() << why;
  }
  struct limit_case {
    int subband;
    std::vector<std::string> options;
    bool kept;
  };
  const limit_case cases[] = {
      {22, {"-r", "32000"}, true}, {23, {"-r", "32000"}, false},
      {15, {"-2"}, true},          {16, {"-2"}, false},
      {4, {"-r", "8000"}, true},   {5, {"-r", "8000"}, false},
      {29, {"-r", "48000"}, true}, {29, {}, true},
  };
  for (const limit_case& c : cases) {
    const std::string& stream = tone[static_cast<size_t>(c.subband)];
    SCOPED_TRACE("subband " + std::to_string(c.subband) + " " + testing::PrintToString(c.options));
    const played full = play({stream});
    std::vector<std::string> args = c.options;
    args.push_back(stream);
    const played p = play(args);
    ASSERT_EQ(full.run.status, 0) << describe(full);
    ASSERT_EQ(p.run.status, 0) << describe(p);
    ASSERT_GT(rms_of(full.pcm), 3000) << "the encoder kept the tone";
    // A dropped subband leaves only what the encoder put into the subband
    // below (some 2 % of the level where the tone sits next to the limit).
    if (c.kept)
      EXPECT_GT(rms_of(p.pcm), 0.5 * rms_of(full.pcm));
    else
      EXPECT_LT(rms_of(p.pcm), 0.05 * rms_of(full.pcm));
  }
}

}  // namespace
