// Layer III through the whole player: the channel choices (-0, -1, -m), the
// reduced rates (-2, -4), the n-to-m conversion (-r) and the equalizer, each
// held against the plain stereo output of the same stream; the player's
// frame loop run in this process, which allocates nothing per frame; and the
// bundled demo.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "audio.h"
// The player's tests see the player alone: of the Layer III helpers only
// the writers of hand-made frames.
#define L3TEST_WRITERS_ONLY
#include "layer3_bits.h"
#include "player.h"
#include "stream.h"
#include "testkit.h"

// Playing a frame makes no allocation: operator new counts (see
// allocation_counter.h), and without the sanitizers (whose allocator must
// stay in place) malloc, calloc and realloc too, replaced over the C
// library's own as its manual allows, so that C-level allocations count as
// well.
#ifndef __SANITIZE_ADDRESS__
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

void* malloc(size_t n) noexcept {
  allocations++;
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) noexcept {
  allocations++;
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) noexcept {
  allocations++;
  return __libc_realloc(p, n);
}
void free(void* p) noexcept { __libc_free(p); }
}
#endif

namespace {

using testkit::bytes;

std::vector<int16_t> channel_of(const std::vector<int16_t>& pcm, int channel) {
  std::vector<int16_t> out;
  for (size_t i = static_cast<size_t>(channel); i < pcm.size(); i += 2) out.push_back(pcm[i]);
  return out;
}

int max_difference(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  int d = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); i++) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

double rms(const std::vector<int16_t>& a) {
  double sum = 0;
  for (int16_t v : a) sum += static_cast<double>(v) * v;
  return a.empty() ? 0 : std::sqrt(sum / static_cast<double>(a.size()));
}

// 10 log10 of signal energy over the energy of the difference.
double snr_db(const std::vector<int16_t>& signal, const std::vector<int16_t>& test) {
  double s = 0, n = 0;
  for (size_t i = 0; i < std::min(signal.size(), test.size()); i++) {
    const double d = static_cast<double>(test[i]) - signal[i];
    s += static_cast<double>(signal[i]) * signal[i];
    n += d * d;
  }
  return 10 * std::log10(s / std::max(n, 1.0));
}

// The player's PCM with -s and the given options; the run must succeed.
// Bytes of the whole Layer III frame whose header is at p (its bit rate
// given), 0 for anything else.
int layer3_frame_bytes(const unsigned char* p) {
  const uint32_t word = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  if ((word & 0xFFE00000u) != 0xFFE00000u) return 0;
  const testkit::header_fields h = testkit::parse_header(word);
  if (h.version == 1 || h.layer != 3 || h.bitrate_index == 0 || h.bitrate_index == 15 || h.freq_bits == 3)
    return 0;
  return testkit::body_size(h) + 4;
}

// Frames of a Layer III stream as a decoder meets them: a last frame cut
// short still counts (it decodes with a zero tail), a header alone does not.
long frames_in(const bytes& s) {
  long frames = 0;
  size_t pos = 0;
  while (pos + 4 < s.size()) {
    const int n = layer3_frame_bytes(s.data() + pos);
    if (!n) {
      pos++;
      continue;
    }
    pos += static_cast<size_t>(n);
    frames++;
  }
  return frames;
}

// Samples (all channels) of the frames at the start of a Layer III stream
// whose main data reaches back before the stream: they play as silence,
// where the reference decoder skips them.
long unsupplied_samples(const bytes& s) {
  long unsupplied = 0, history = 0;  // main-data bytes the stream has delivered so far
  size_t pos = 0;
  while (pos + 4 <= s.size()) {
    const int n = layer3_frame_bytes(s.data() + pos);
    if (!n) {
      pos++;
      continue;
    }
    if (pos + static_cast<size_t>(n) > s.size()) break;
    const testkit::header_fields h = testkit::parse_header(
        uint32_t{s[pos]} << 24 | uint32_t{s[pos + 1]} << 16 | uint32_t{s[pos + 2]} << 8 | s[pos + 3]);
    const bool lsf = h.version != 3;
    const int channels = h.mode == 3 ? 1 : 2;
    const int side = (lsf ? (channels == 1 ? 9 : 17) : (channels == 1 ? 17 : 32)) + (h.crc ? 2 : 0);
    const unsigned char* si = s.data() + pos + 4 + (h.crc ? 2 : 0);
    const long main_data_begin = lsf ? si[0] : (si[0] << 1) | (si[1] >> 7);
    if (main_data_begin <= history) break;
    unsupplied += (lsf ? 576L : 1152L) * channels;
    history = std::min(history + n - 4 - side, 4096L);
    pos += static_cast<size_t>(n);
  }
  return unsupplied;
}

std::vector<int16_t> play(const std::vector<std::string>& options, const std::string& file,
                          const testkit::run_options& opts = {}) {
  std::vector<std::string> args = {"-q", "-s"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(file);
  const testkit::run_result r = testkit::run_sorvan(args, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  return testkit::to_samples(r.out);
}

// ---------------------------------------------------------------------------
// A stereo stream whose channels differ in block type

// Values of the first lines of one granule, table 15 for every region.
void put_lines(l3test::granule_fields& g, testkit::bit_writer& main, const std::vector<int>& values) {
  const long begin = main.bit_count();
  g.table_select[0] = g.table_select[1] = g.table_select[2] = 15;
  const size_t pairs = (values.size() + 1) / 2;
  for (size_t p = 0; p < pairs; p++) {
    const int x = values[2 * p], y = 2 * p + 1 < values.size() ? values[2 * p + 1] : 0;
    l3test::put_pair_code(main, 15, std::abs(x), std::abs(y));
    if (x) main.put(x < 0, 1);
    if (y) main.put(y < 0, 1);
  }
  g.big_values = static_cast<unsigned>(pairs);
  g.part2_3_length = static_cast<unsigned>(main.bit_count() - begin);
}

// Sets the block type: 0 long, 1 start, 2 short (mixed on request), 3 stop.
void set_block(l3test::granule_fields& g, unsigned type, bool mixed) {
  g.window_switching = type != 0;
  g.block_type = type;
  g.mixed = type == 2 && mixed;
}

// MPEG-1, 44.1 kHz, 128 kbit/s, every frame without padding and with its
// main data in itself. Left and right run through the four block types out
// of step with each other; every third frame is joint stereo with mid/side,
// where both channels have the same blocks.
bytes block_switching_stream(int frames) {
  testkit::header_fields h;
  h.version = 3;
  h.layer = 3;
  h.bitrate_index = 9;
  h.original = 1;
  const int body = testkit::body_size(h);
  bytes stream;
  unsigned seed = 99;
  auto next = [&](int range) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>((seed >> 16) % static_cast<unsigned>(2 * range + 1)) - range;
  };
  for (int f = 0; f < frames; f++) {
    const bool ms = f % 3 == 2;
    h.mode = ms ? 1 : 0;
    h.mode_extension = ms ? 2 : 0;
    l3test::granule_fields g[2][2];
    const unsigned scfsi[2] = {0, 0};
    testkit::bit_writer main;
    for (int gr = 0; gr < 2; gr++)
      for (int ch = 0; ch < 2; ch++) {
        const int step = 2 * f + gr;
        const unsigned left_type = static_cast<unsigned>(step % 4);
        const unsigned type = ch == 0 || ms ? left_type : static_cast<unsigned>((step + 2) % 4);
        set_block(g[ch][gr], type, ch == 1 && f % 2 && !ms);
        g[ch][gr].global_gain = 178;  // 2^-8 times |x|^(4/3)
        std::vector<int> values(48);
        for (size_t i = 0; i < values.size(); i++) values[i] = next(ch ? 9 : 14) / (i < 12 ? 1 : 3);
        put_lines(g[ch][gr], main, values);
      }
    testkit::bytes b = l3test::side_info_1(0, 2, scfsi, g).padded(32);
    testkit::append(b, main.data());
    EXPECT_LE(b.size(), static_cast<size_t>(body));
    b.resize(static_cast<size_t>(body), 0);
    const uint32_t word = testkit::header_word(h);
    for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(static_cast<unsigned char>(word >> shift));
    testkit::append(stream, b);
  }
  return stream;
}

// One channel selected is the same channel of the stereo output: each
// channel goes through the hybrid synthesis with its own block type.
TEST(layer3_player, selected_channel_is_that_channel_of_the_stereo_output) {
  testkit::temp_dir dir;
  const int frames = 24;
  testkit::write_file(dir.file("blocks.mp3"), block_switching_stream(frames));
  const std::vector<int16_t> stereo = play({}, dir.file("blocks.mp3"));
  ASSERT_EQ(stereo.size(), static_cast<size_t>(frames) * 1152 * 2);
  const std::vector<int16_t> left = channel_of(stereo, 0), right = channel_of(stereo, 1);
  ASSERT_GT(rms(left), 300.0);
  ASSERT_GT(rms(right), 300.0);
  // The channels really differ (a copy of one into the other would pass the rest).
  ASSERT_LT(snr_db(left, right), 3.0);
  EXPECT_LT(*std::max_element(stereo.begin(), stereo.end()), 32767) << "no clipping in the fixture";

  struct selection {
    const char* option;
    const std::vector<int16_t>& want;
  };
  for (const selection& s : {selection{"-0", left}, selection{"-1", right}}) {
    const std::vector<int16_t> got = play({s.option}, dir.file("blocks.mp3"));
    ASSERT_EQ(got.size(), s.want.size()) << s.option;
    EXPECT_LE(max_difference(got, s.want), 1) << s.option;
  }
}

// The same on conformance streams, one with mid/side stereo: the selected
// channel against the reference decoder's (full accuracy: 1 LSB at most). The frames at the start whose main data lies before the
// stream play as silence and are absent from the reference.
TEST(layer3_player, selected_channel_matches_the_conformance_reference) {
  for (const char* name : {"l3-hecommon", "l3-sin1k0db"}) {
    const std::string bit = testkit::vector_file(std::string(name) + ".bit");
    const std::string pcm = testkit::vector_file(std::string(name) + ".pcm");
    if (bit.empty() || pcm.empty()) GTEST_SKIP() << "conformance vectors are absent";
    const std::vector<int16_t> ref = testkit::to_samples(testkit::read_file(pcm));
    const long skip = unsupplied_samples(testkit::read_file(bit)) / 2;
    for (int channel : {0, 1}) {
      const std::vector<int16_t> got = play({channel ? "-1" : "-0"}, bit);
      const std::vector<int16_t> want = channel_of(ref, channel);
      ASSERT_GE(static_cast<long>(got.size()), skip + static_cast<long>(want.size()) - 1152) << name;
      for (long i = 0; i < skip; i++) ASSERT_EQ(got[static_cast<size_t>(i)], 0) << name << " sample " << i;
      const std::vector<int16_t> played(got.begin() + skip, got.end());
      EXPECT_LE(max_difference(played, want), 1) << name << " channel " << channel;
    }
  }
}

// ---------------------------------------------------------------------------
// Output adaptations on an encoded stream

class layer3_output : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testkit::file_exists("/usr/bin/shineenc")) return;
    dir_ = new testkit::temp_dir;
    const int rate = 44100;
    const std::vector<int16_t> input = testkit::test_signal(3 * rate, 2, rate);
    testkit::write_file(dir_->file("in.wav"), testkit::make_wav(input, 2, rate));
    if (!testkit::shine_encode(dir_->file("in.wav"), dir_->file("s.mp3"), {"-q", "-b", "128"})) return;
    stereo_ = new std::vector<int16_t>(play({}, dir_->file("s.mp3")));
  }
  static void TearDownTestSuite() {
    delete stereo_;
    delete dir_;
    stereo_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!stereo_) GTEST_SKIP() << "shineenc is not installed";
    ASSERT_EQ(stereo_->size() % (1152 * 2), 0u);
    ASSERT_GT(rms(*stereo_), 1000.0);
  }
  static std::string stream() { return dir_->file("s.mp3"); }
  static const std::vector<int16_t>& stereo() { return *stereo_; }
  static long frames() { return static_cast<long>(stereo_->size()) / (1152 * 2); }

  static testkit::temp_dir* dir_;
  static std::vector<int16_t>* stereo_;  // 1:1 output with both channels
};

testkit::temp_dir* layer3_output::dir_ = nullptr;
std::vector<int16_t>* layer3_output::stereo_ = nullptr;

TEST_F(layer3_output, mixed_to_mono_is_the_mean_of_both_channels) {
  const std::vector<int16_t> mix = play({"-m"}, stream());
  ASSERT_EQ(mix.size(), stereo().size() / 2);
  std::vector<int16_t> mean;
  for (size_t i = 0; i + 1 < stereo().size(); i += 2)
    mean.push_back(static_cast<int16_t>((stereo()[i] + stereo()[i + 1]) / 2));
  // Three roundings and the halving: 2 LSB at most.
  EXPECT_LE(max_difference(mix, mean), 2);
}

// -2 and -4 synthesise every second or fourth sample from the subbands below
// 16 or 8: what the full-rate output gives at those samples once its upper
// subbands are gone. The test signal lies below 2 kHz, far under the cut.
TEST_F(layer3_output, reduced_rates_keep_every_nth_sample_of_the_low_bands) {
  for (int factor : {2, 4}) {
    const std::vector<int16_t> got = play({factor == 2 ? "-2" : "-4"}, stream());
    ASSERT_EQ(got.size(), stereo().size() / static_cast<size_t>(factor)) << "-" << factor;
    std::vector<int16_t> decimated;
    for (size_t i = 0; i + 1 < stereo().size(); i += 2 * static_cast<size_t>(factor)) {
      decimated.push_back(stereo()[i]);
      decimated.push_back(stereo()[i + 1]);
    }
    const double snr = snr_db(decimated, got);
    std::printf("-%d against every %dth full-rate sample: SNR %.1f dB\n", factor, factor, snr);
    EXPECT_GT(snr, 30.0) << "-" << factor;
  }
}

// -r 48000 on a 44.1 kHz stream: sample and hold of the full-rate output,
// driven by the phase step floor(48000 * 32768 / 44100) from half a sample.
TEST_F(layer3_output, conversion_to_48000_holds_the_full_rate_samples) {
  const testkit::run_result r = testkit::run_sorvan({"-s", "-r", "48000", stream()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Audio: 1:1.0884 conversion, rate: 48000"), std::string::npos) << r.err;
  const std::vector<int16_t> got = testkit::to_samples(r.out);
  const int64_t step = 48000LL * 32768 / 44100;
  std::vector<int16_t> want;
  int64_t phase = 16384;
  for (size_t n = 0; n + 1 < stereo().size(); n += 2)
    for (phase += step; phase >= 32768; phase -= 32768) {
      want.push_back(stereo()[n]);
      want.push_back(stereo()[n + 1]);
    }
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(max_difference(got, want), 0);
}

// equalize.dat in the current directory: halving every left subband halves
// the left output, zeros silence the right; without the file the output
// stays the plain one.
TEST_F(layer3_output, equalizer_file_scales_the_subbands) {
  testkit::temp_dir cwd;
  testkit::run_options opts;
  opts.cwd = cwd.path();

  const testkit::run_result missing = testkit::run_sorvan({"-q", "-s", "--equalizer", stream()}, opts);
  ASSERT_EQ(missing.status, 0);
  EXPECT_EQ(testkit::count_of(missing.err, "Can't open '"), 1) << missing.err;
  EXPECT_EQ(testkit::to_samples(missing.out), stereo());

  std::string file;
  for (int band = 0; band < 32; band++) file += "0.5 0\n";
  testkit::write_file(cwd.file("equalize.dat"), file);
  const std::vector<int16_t> got = play({"--equalizer"}, stream(), opts);
  ASSERT_EQ(got.size(), stereo().size());
  std::vector<int16_t> half_left;
  for (int16_t v : channel_of(stereo(), 0)) half_left.push_back(static_cast<int16_t>(v / 2));
  EXPECT_LE(max_difference(channel_of(got, 0), half_left), 1);
  EXPECT_EQ(rms(channel_of(got, 1)), 0.0);
}

// ---------------------------------------------------------------------------
// Allocation

// The player's own loop in this process, as with -t: input_open, next_frame
// and play_frame over two streams of different formats, with the buffer
// process running. Each stream has a decoder of its own, which sets itself
// up by its first frame; after that nothing is allocated (the length is
// measured first, as the progress line has it: the index of the frames is
// then whole).
TEST_F(layer3_output, playing_frames_allocates_nothing_after_the_first) {
  const int rate = 22050;
  testkit::write_file(dir_->file("mono.wav"), testkit::make_wav(testkit::test_signal(rate, 1, rate), 1, rate));
  ASSERT_TRUE(testkit::shine_encode(dir_->file("mono.wav"), dir_->file("m.mp3"), {"-q", "-b", "64"}));

  settings set;
  set.output.mode = OUTPUT_TEST;
  set.quiet = true;
  run_state run;
  decoding dec;
  sorvan_options_default(&dec.options);
  dec.options.open_without_audio = 1;
  dec.options.every_frame = 1;
  output_record out(set.output);
  out.out.probe(out.caps);
  terminal term;
  name_list names;
  stream_state playing;
  front_ends front;
  http_session http;
  player p{set, run, dec, out, term, names, playing, front, http};
  testing::internal::CaptureStderr();  // the format lines
  long frames = 0, counted = 0;
  for (const std::string& file : {stream(), dir_->file("m.mp3"), stream()}) {
    ASSERT_EQ(input_open(p.stream.in, http, file.c_str(), -1, dec.options, true), 0);
    dec.decoder = p.stream.in.decoder;
    p.stream.frame_taken = true;
    p.stream.last_head = 0;
    int exact;
    ASSERT_GT(sorvan_frame_count(dec.decoder, &exact), 0);
    for (bool init = true;; init = false) {
      const long before = allocations.load();
      if (!next_frame(p)) break;
      play_frame(p, init);
      if (!init) counted += allocations.load() - before;
      frames++;
    }
    input_close(p.stream.in);
    dec.decoder = nullptr;
  }
  EXPECT_EQ(out.out.finish(nullptr), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(frames, 2 * frames_in(testkit::read_file(stream())) +
                        frames_in(testkit::read_file(dir_->file("m.mp3"))));
  EXPECT_EQ(counted, 0);
}

// ---------------------------------------------------------------------------
// The bundled demo, as the README plays it

TEST(layer3_player, demo_decodes_to_six_seconds_of_stereo) {
  const std::string demo = testkit::source_dir() + "/demo/demo.mp3";
  ASSERT_TRUE(testkit::file_exists(demo));
  const testkit::run_result r = testkit::run_sorvan({"-c", "-s", demo});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("MPEG 1.0, Layer: III, Freq: 44100"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("channels: 2\n"), std::string::npos) << r.err;
  const std::vector<int16_t> pcm = testkit::to_samples(r.out);
  EXPECT_EQ(static_cast<long>(pcm.size()), frames_in(testkit::read_file(demo)) * 1152 * 2);
  const double seconds = static_cast<double>(pcm.size()) / 2 / 44100;
  EXPECT_GT(seconds, 5.95);
  EXPECT_LT(seconds, 6.1);
  // Music all along: every second has sound, none of it clipped.
  for (size_t s = 0; s + 88200 <= pcm.size(); s += 88200) {
    const std::vector<int16_t> second(pcm.begin() + static_cast<long>(s), pcm.begin() + static_cast<long>(s + 88200));
    EXPECT_GT(rms(second), 300.0) << "second " << s / 88200;
  }
  EXPECT_EQ(r.err.find("samples clipped"), std::string::npos);
}

}  // namespace
