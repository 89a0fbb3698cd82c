// The public decoder interface as another program meets it: only
// sorvan/decoder.h, with streams made by the test kit and the test
// encoders. Decoders must not share state (two interleaved, eight in
// threads), the push interface must not depend on how the bytes come, it
// must give what whole frames give and what the player writes, and errors
// come back as codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sorvan/decoder.h"
#include "testkit.h"

namespace {

using testkit::bytes;
using testkit::header_fields;

using decoder = std::unique_ptr<sorvan_decoder, decltype(&sorvan_decoder_free)>;

sorvan_options defaults() {
  sorvan_options o;
  sorvan_options_default(&o);
  return o;
}

decoder make_decoder(const sorvan_options& o) {
  int error = 0;
  sorvan_decoder* d = sorvan_decoder_new(&o, &error);
  EXPECT_NE(d, nullptr) << sorvan_strerror(error);
  return decoder(d, sorvan_decoder_free);
}

// What decoding gave: the PCM, and per frame the result and the format,
// so that a difference shows where it begins.
struct decoded {
  std::string pcm;
  std::vector<std::string> frames;
  bool operator==(const decoded&) const = default;
};

void take(decoded& out, int result, const sorvan_pcm* p) {
  std::string f = std::to_string(result);
  if (result == SORVAN_OK) {
    out.pcm.append(reinterpret_cast<const char*>(p->data), p->bytes);
    f += " " + std::to_string(p->bytes) + " bytes " + std::to_string(p->rate) + " Hz " + std::to_string(p->channels) +
         " ch, layer " + std::to_string(p->layer) + ", clipped " + std::to_string(p->clipped);
  }
  out.frames.push_back(f);
}

// The first frame where two decodes differ, for the failure message.
std::string first_difference(const decoded& a, const decoded& b) {
  for (size_t i = 0; i < std::min(a.frames.size(), b.frames.size()); i++)
    if (a.frames[i] != b.frames[i]) return "frame " + std::to_string(i) + ": " + a.frames[i] + " / " + b.frames[i];
  if (a.frames.size() != b.frames.size())
    return std::to_string(a.frames.size()) + " frames / " + std::to_string(b.frames.size());
  for (size_t i = 0; i < std::min(a.pcm.size(), b.pcm.size()); i++)
    if (a.pcm[i] != b.pcm[i]) return "PCM byte " + std::to_string(i);
  return a.pcm.size() == b.pcm.size() ? "" : "PCM length";
}

#define EXPECT_SAME_DECODE(a, b) EXPECT_TRUE((a) == (b)) << first_difference((a), (b))

// The frames of a stream without tags, by their headers.
std::vector<bytes> split_frames(const bytes& s) {
  std::vector<bytes> frames;
  size_t pos = 0;
  while (pos + 4 <= s.size()) {
    const uint32_t w = uint32_t{s[pos]} << 24 | uint32_t{s[pos + 1]} << 16 | uint32_t{s[pos + 2]} << 8 | s[pos + 3];
    const int size = testkit::body_size(testkit::parse_header(w)) + 4;
    if (size <= 4) break;
    const size_t end = std::min(s.size(), pos + static_cast<size_t>(size));
    frames.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(pos), s.begin() + static_cast<std::ptrdiff_t>(end));
    pos = end;
  }
  return frames;
}

// Frame by frame through sorvan_decode_frame.
decoded decode_frames(sorvan_decoder* d, const std::vector<bytes>& frames) {
  decoded out;
  for (const bytes& f : frames) {
    const sorvan_pcm* pcm = nullptr;
    { const int r_ = sorvan_decode_frame(d, f.data(), f.size(), 0, &pcm); take(out, r_, pcm); }
  }
  return out;
}
decoded decode_frames(const sorvan_options& o, const std::vector<bytes>& frames) {
  decoder d = make_decoder(o);
  return d ? decode_frames(d.get(), frames) : decoded{};
}

void read_all(sorvan_decoder* d, decoded& out) {
  const sorvan_pcm* pcm = nullptr;
  for (int guard = 0; guard < 1000000; guard++) {
    const int r = sorvan_read(d, &pcm);
    if (r == SORVAN_NEED_MORE || r == SORVAN_END) return;
    take(out, r, pcm);
  }
  ADD_FAILURE() << "sorvan_read never stops";
}

// Pushed in pieces of the given sizes (the last one repeated).
decoded decode_pushed(sorvan_decoder* d, const bytes& s, const std::vector<size_t>& pieces) {
  decoded out;
  size_t at = 0;
  for (size_t k = 0; at < s.size(); k++) {
    const size_t n = std::min(pieces[std::min(k, pieces.size() - 1)], s.size() - at);
    EXPECT_EQ(sorvan_feed(d, s.data() + at, n), SORVAN_OK);
    at += n;
    read_all(d, out);
  }
  sorvan_feed_end(d);
  read_all(d, out);
  const sorvan_pcm* pcm = nullptr;
  EXPECT_EQ(sorvan_read(d, &pcm), SORVAN_END);
  return out;
}
decoded decode_pushed(const sorvan_options& o, const bytes& s, const std::vector<size_t>& pieces = {4096}) {
  decoder d = make_decoder(o);
  return d ? decode_pushed(d.get(), s, pieces) : decoded{};
}

// ---------------------------------------------------------------------------
// Streams

// Layer I frames of a noise-like signal: random allocations (up to 4 bits
// per sample in the lower 16 subbands), scale factors and samples; no
// reserved values. h: MPEG-1 Layer I, stereo or single channel.
bytes layer1_stream(const header_fields& h, int count, unsigned seed) {
  std::mt19937 rng(seed);
  const int channels = h.mode == 3 ? 1 : 2;
  bytes s;
  for (int i = 0; i < count; i++) {
    testkit::bit_writer w;
    w.put(testkit::header_word(h), 32);
    int alloc[32][2] = {};
    for (int sb = 0; sb < 32; sb++)
      for (int ch = 0; ch < channels; ch++) {
        alloc[sb][ch] = sb < 16 ? static_cast<int>(rng() % 4) : 0;
        w.put(static_cast<uint32_t>(alloc[sb][ch]), 4);
      }
    for (int sb = 0; sb < 32; sb++)
      for (int ch = 0; ch < channels; ch++)
        if (alloc[sb][ch]) w.put(12 + rng() % 51, 6);  // mostly below full scale
    for (int k = 0; k < 12; k++)
      for (int sb = 0; sb < 32; sb++)
        for (int ch = 0; ch < channels; ch++)
          if (const int a = alloc[sb][ch]) w.put(rng() % ((1u << (a + 1)) - 1), a + 1);
    testkit::append(s, w.padded(static_cast<size_t>(testkit::body_size(h)) + 4));
  }
  return s;
}

header_fields layer1(unsigned freq_bits, unsigned bitrate_index, unsigned mode) {
  header_fields h;
  h.layer = 1;
  h.freq_bits = freq_bits;
  h.bitrate_index = bitrate_index;
  h.mode = mode;
  return h;
}

// Streams of the test encoders from the test kit's signal; empty when the
// encoder is missing.
class encoders {
 public:
  bytes layer3(int rate, int channels, int kbps, bool force_mono = false) {
    const std::string wav = dir_.file("in" + std::to_string(n_) + ".wav");
    const std::string out = dir_.file("out" + std::to_string(n_++) + ".mp3");
    testkit::write_file(wav, testkit::make_wav(testkit::test_signal(rate, channels, rate), channels, rate));
    std::vector<std::string> options = {"-b", std::to_string(kbps)};
    if (force_mono) options.push_back("-m");
    if (!testkit::shine_encode(wav, out, options)) return {};
    return testkit::read_file(out);
  }
  bytes layer2(int rate, int channels, int kbps, const std::string& mode) {
    const std::string tool = testkit::build_dir() + "/tools/mp2enc";
    if (!testkit::file_exists(tool)) return {};
    const std::string wav = dir_.file("in" + std::to_string(n_) + ".wav");
    const std::string out = dir_.file("out" + std::to_string(n_++) + ".mp2");
    testkit::write_file(wav, testkit::make_wav(testkit::test_signal(rate, channels, rate), channels, rate));
    const testkit::run_result r = testkit::run_program(tool, {tool, "-b", std::to_string(kbps), "-m", mode, wav, out});
    if (r.status != 0) return {};
    return testkit::read_file(out);
  }

 private:
  testkit::temp_dir dir_;
  int n_ = 0;
};

// A decode of its own: a stream with the options it is decoded with.
struct job {
  std::string name;
  bytes stream;
  sorvan_options options;
};

sorvan_options with(void (*set)(sorvan_options&)) {
  sorvan_options o = defaults();
  set(o);
  return o;
}

// Eight streams of every layer and of several rates, each with other
// options; a Layer II stream of the library encoder stands in for Layer I
// where it is missing, so that there are always eight.
std::vector<job> eight_jobs(encoders& enc) {
  std::vector<job> j;
  auto add = [&](const std::string& name, bytes s, sorvan_options o) {
    if (s.empty()) s = layer1_stream(layer1(1, 12, 0), 40, static_cast<unsigned>(j.size()));
    j.push_back({name, std::move(s), o});
  };
  // The test encoder leaves the Layer III reservoir empty; a conformance
  // stream that fills it takes the first place where it is present.
  if (const std::string compl_path = testkit::vector_file("l3-compl.bit"); !compl_path.empty())
    add("l3_compl_reservoir", testkit::read_file(compl_path), defaults());
  else
    add("l3_44k_stereo", enc.layer3(44100, 2, 128), defaults());
  add("l3_32k_mono_f32", enc.layer3(32000, 1, 64), with([](sorvan_options& o) { o.encoding = SORVAN_F32; }));
  add("l3_22k_half_rate", enc.layer3(22050, 2, 64), with([](sorvan_options& o) { o.reduction = SORVAN_HALF_RATE; }));
  add("l3_48k_mix_s24", enc.layer3(48000, 2, 160), with([](sorvan_options& o) {
        o.channels = SORVAN_MIX;
        o.encoding = SORVAN_S24;
      }));
  add("l2_48k_joint_eq_s32", enc.layer2(48000, 2, 192, "joint"), with([](sorvan_options& o) {
        o.encoding = SORVAN_S32;
        o.use_equalizer = 1;
        for (int ch = 0; ch < 2; ch++)
          for (int sb = 0; sb < 32; sb++) o.equalizer[ch][sb] = sb < 8 ? 1.5f : 0.25f;
      }));
  add("l2_24k_mono_to_44k", enc.layer2(24000, 1, 64, "mono"), with([](sorvan_options& o) {
        o.reduction = SORVAN_CONVERT_RATE;
        o.rate = 44100;
      }));
  add("l1_48k_quarter_scale", layer1_stream(layer1(1, 12, 0), 60, 1), with([](sorvan_options& o) {
        o.reduction = SORVAN_QUARTER_RATE;
        o.scale = 16384;
      }));
  add("l1_32k_mono_u8_both", layer1_stream(layer1(2, 8, 3), 60, 2), with([](sorvan_options& o) {
        o.output_channels = 2;
        o.encoding = SORVAN_U8;
      }));
  return j;
}

std::vector<size_t> random_pieces(size_t total, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<size_t> p;
  for (size_t sum = 0; sum < total; sum += p.back()) p.push_back(1 + rng() % 3000);
  return p;
}

// ---------------------------------------------------------------------------

// Two Layer III streams (reservoir, overlap and synthesis state in every
// frame) decoded frame by frame in turn by two decoders, and pushed in turn
// in pieces.
TEST(DecoderApiState, TwoInterleavedDecodersGiveWhatEachGivesAlone) {
  encoders enc;
  const bytes a = enc.layer3(44100, 2, 128), b = enc.layer3(48000, 1, 96, true);
  if (a.empty() || b.empty()) GTEST_SKIP() << "shineenc missing";
  const std::vector<bytes> fa = split_frames(a), fb = split_frames(b);
  const decoded alone_a = decode_frames(defaults(), fa), alone_b = decode_frames(defaults(), fb);
  ASSERT_FALSE(alone_a.pcm.empty());
  ASSERT_NE(alone_a.pcm, alone_b.pcm);

  decoder da = make_decoder(defaults()), db = make_decoder(defaults());
  decoded ia, ib;
  for (size_t i = 0; i < std::max(fa.size(), fb.size()); i++) {
    const sorvan_pcm* pcm = nullptr;
    if (i < fa.size()) { const int r_ = sorvan_decode_frame(da.get(), fa[i].data(), fa[i].size(), 0, &pcm); take(ia, r_, pcm); }
    if (i < fb.size()) { const int r_ = sorvan_decode_frame(db.get(), fb[i].data(), fb[i].size(), 0, &pcm); take(ib, r_, pcm); }
  }
  EXPECT_SAME_DECODE(ia, alone_a);
  EXPECT_SAME_DECODE(ib, alone_b);

  const decoded pushed_a = decode_pushed(defaults(), a), pushed_b = decode_pushed(defaults(), b);
  decoder pa = make_decoder(defaults()), pb = make_decoder(defaults());
  decoded ja, jb;
  for (size_t at = 0; at < std::max(a.size(), b.size()); at += 700) {
    if (at < a.size()) sorvan_feed(pa.get(), a.data() + at, std::min<size_t>(700, a.size() - at));
    read_all(pa.get(), ja);
    if (at < b.size()) sorvan_feed(pb.get(), b.data() + at, std::min<size_t>(700, b.size() - at));
    read_all(pb.get(), jb);
  }
  sorvan_feed_end(pa.get());
  sorvan_feed_end(pb.get());
  read_all(pa.get(), ja);
  read_all(pb.get(), jb);
  EXPECT_SAME_DECODE(ja, pushed_a);
  EXPECT_SAME_DECODE(jb, pushed_b);
}

// The same with streams whose frames take main data from the frames before
// (the conformance streams use the reservoir; the encoder streams above do
// not): each decoder's reservoir must hold its own stream's bytes.
TEST(DecoderApiState, TwoInterleavedReservoirStreamsGiveWhatEachGivesAlone) {
  const std::string pa = testkit::vector_file("l3-si_huff.bit"), pb = testkit::vector_file("l3-test45.bit");
  if (pa.empty() || pb.empty()) GTEST_SKIP() << "conformance streams absent";
  const std::vector<bytes> fa = split_frames(testkit::read_file(pa)), fb = split_frames(testkit::read_file(pb));
  const decoded alone_a = decode_frames(defaults(), fa), alone_b = decode_frames(defaults(), fb);
  ASSERT_FALSE(alone_a.pcm.empty());
  decoder da = make_decoder(defaults()), db = make_decoder(defaults());
  decoded ia, ib;
  for (size_t i = 0; i < std::max(fa.size(), fb.size()); i++) {
    const sorvan_pcm* pcm = nullptr;
    if (i < fb.size()) { const int r_ = sorvan_decode_frame(db.get(), fb[i].data(), fb[i].size(), 0, &pcm); take(ib, r_, pcm); }
    if (i < fa.size()) { const int r_ = sorvan_decode_frame(da.get(), fa[i].data(), fa[i].size(), 0, &pcm); take(ia, r_, pcm); }
  }
  EXPECT_SAME_DECODE(ia, alone_a);
  EXPECT_SAME_DECODE(ib, alone_b);
}

// Eight decoders in eight threads, created there (the shared tables are
// built by whichever comes first), each decoding its stream twice: once
// pushed, once frame by frame.
TEST(DecoderApiState, EightThreadsGiveWhatEachGivesAlone) {
  encoders enc;
  const std::vector<job> jobs = eight_jobs(enc);
  struct result {
    decoded pushed, frames;
  };
  std::vector<result> threaded(jobs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < jobs.size(); i++)
    threads.emplace_back([&, i] {
      threaded[i].pushed = decode_pushed(jobs[i].options, jobs[i].stream, {1000});
      threaded[i].frames = decode_frames(jobs[i].options, split_frames(jobs[i].stream));
    });
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < jobs.size(); i++) {
    SCOPED_TRACE(jobs[i].name);
    const decoded pushed = decode_pushed(jobs[i].options, jobs[i].stream, {1000});
    ASSERT_FALSE(pushed.pcm.empty());
    EXPECT_SAME_DECODE(threaded[i].pushed, pushed);
    EXPECT_SAME_DECODE(threaded[i].frames, decode_frames(jobs[i].options, split_frames(jobs[i].stream)));
  }
}

// However the bytes come: a tagged stream pushed whole, byte by byte and in
// random pieces.
TEST(DecoderApiPush, SamePcmHoweverTheBytesCome) {
  encoders enc;
  std::vector<job> jobs = eight_jobs(enc);
  jobs.resize(4);
  for (job& j : jobs) {
    SCOPED_TRACE(j.name);
    bytes s = testkit::id3v2_tag(3, {{"TIT2", testkit::id3_text(0, "Pieces")}});
    testkit::append(s, j.stream);
    testkit::append(s, testkit::id3v1_tag("Pieces", "", "", "", 1));
    const decoded whole = decode_pushed(j.options, s, {s.size()});
    ASSERT_FALSE(whole.pcm.empty());
    EXPECT_SAME_DECODE(decode_pushed(j.options, s, {1}), whole);
    for (unsigned seed = 1; seed <= 2; seed++) EXPECT_SAME_DECODE(decode_pushed(j.options, s, random_pieces(s.size(), seed)), whole);
  }
}

// The push interface finds the frames that a caller's own frame layer
// hands over, and decodes them alike.
TEST(DecoderApiPush, GivesWhatWholeFramesGive) {
  encoders enc;
  for (const job& j : eight_jobs(enc)) {
    SCOPED_TRACE(j.name);
    const decoded pushed = decode_pushed(j.options, j.stream);
    ASSERT_FALSE(pushed.pcm.empty());
    EXPECT_SAME_DECODE(pushed, decode_frames(j.options, split_frames(j.stream)));
  }
}

// The library gives what the player writes, for streams of every layer.
TEST(DecoderApiPush, ConformanceStreamsAsThePlayerWritesThem) {
  const char* const names[] = {"l1-fl1", "l1-fl2", "l1-fl7", "l2-fl10", "l2-fl13", "l2-test32",
                               "l3-compl", "l3-he_free", "l3-he_mode", "l3-sin1k0db", "M2L3_bitrate_16_all"};
  int run = 0;
  for (const char* name : names) {
    const std::string path = testkit::vector_file(std::string(name) + ".bit");
    if (path.empty()) continue;
    SCOPED_TRACE(name);
    run++;
    const testkit::run_result player = testkit::run_sorvan({"-q", "-s", path});
    ASSERT_EQ(player.status, 0) << player.err;
    const decoded lib = decode_pushed(defaults(), testkit::read_file(path), {16384});
    ASSERT_EQ(lib.pcm.size(), player.out.size());
    EXPECT_TRUE(lib.pcm == player.out);
  }
  if (!run) GTEST_SKIP() << "conformance streams absent";
}

// ---------------------------------------------------------------------------

TEST(DecoderApiErrors, BadOptionsAreRefusedWithTheirText) {
  struct bad {
    std::string name;
    sorvan_options options;
    bool rate;  // a rate conversion, which may be judged only once the stream's rate is known
  };
  const bad cases[] = {
      {"encoding 99", with([](sorvan_options& o) { o.encoding = 99; }), false},
      {"reduction 7", with([](sorvan_options& o) { o.reduction = 7; }), false},
      {"channels 5", with([](sorvan_options& o) { o.channels = 5; }), false},
      {"output channels 3", with([](sorvan_options& o) { o.output_channels = 3; }), false},
      {"simd 4", with([](sorvan_options& o) { o.simd = 4; }), false},
      {"simd -1", with([](sorvan_options& o) { o.simd = -1; }), false},
      {"rate 0", with([](sorvan_options& o) {
         o.reduction = SORVAN_CONVERT_RATE;
         o.rate = 0;
       }), true},
      {"rate 10 MHz", with([](sorvan_options& o) {
         o.reduction = SORVAN_CONVERT_RATE;
         o.rate = 10000000;
       }), true},
  };
  const std::vector<bytes> frames = split_frames(layer1_stream(layer1(1, 12, 0), 3, 5));
  const decoded good_decode = decode_frames(defaults(), frames);
  for (const bad& b : cases) {
    SCOPED_TRACE(b.name);
    int error = 0;
    sorvan_decoder* d = sorvan_decoder_new(&b.options, &error);
    if (d && b.rate) {
      const sorvan_pcm* pcm = nullptr;
      EXPECT_EQ(sorvan_decode_frame(d, frames[0].data(), frames[0].size(), 0, &pcm), SORVAN_BAD_RATE);
      EXPECT_STRNE(sorvan_last_error(d), "");
      sorvan_decoder_free(d);
      continue;
    }
    EXPECT_EQ(d, nullptr);
    if (d) {
      sorvan_decoder_free(d);
      continue;
    }
    if (b.rate) {
      EXPECT_TRUE(error == SORVAN_BAD_OPTION || error == SORVAN_BAD_RATE) << error;
    } else {
      EXPECT_EQ(error, SORVAN_BAD_OPTION);
    }
    ASSERT_NE(sorvan_strerror(error), nullptr);
    EXPECT_STRNE(sorvan_strerror(error), "");
    // A decoder keeps its options when new ones are refused.
    decoder good = make_decoder(defaults());
    EXPECT_LT(sorvan_decoder_configure(good.get(), &b.options), 0);
    EXPECT_SAME_DECODE(decode_frames(good.get(), frames), good_decode);
  }
  // Every code has a text of its own.
  const int codes[] = {SORVAN_BAD_OPTION, SORVAN_NO_MEMORY,    SORVAN_BAD_FRAME,
                       SORVAN_BAD_RATE,   SORVAN_NO_DATA,      SORVAN_RATE_TOO_HIGH};
  for (int a : codes)
    for (int b : codes)
      if (a != b) {
        EXPECT_STRNE(sorvan_strerror(a), sorvan_strerror(b));
      }
  EXPECT_NE(sorvan_strerror(-1000), nullptr);
}

// A conversion within the rate limit but up by more than 1:8 is refused
// once the stream's rate is known; the frame after the refusal still
// decodes when the options change.
TEST(DecoderApiErrors, ConversionUpByMoreThanEight) {
  header_fields h;  // MPEG-2.5 Layer III 8000 Hz
  h.version = 0;
  h.layer = 3;
  h.bitrate_index = 4;
  h.freq_bits = 2;
  const bytes f = testkit::make_frame(h, 0);
  sorvan_options o = defaults();
  o.reduction = SORVAN_CONVERT_RATE;
  o.rate = 88200;
  decoder d = make_decoder(o);
  const sorvan_pcm* pcm = nullptr;
  EXPECT_EQ(sorvan_decode_frame(d.get(), f.data(), f.size(), 0, &pcm), SORVAN_RATE_TOO_HIGH);
  EXPECT_STREQ(sorvan_last_error(d.get()), sorvan_strerror(SORVAN_RATE_TOO_HIGH));
  o.rate = 64000;
  ASSERT_EQ(sorvan_decoder_configure(d.get(), &o), SORVAN_OK);
  ASSERT_EQ(sorvan_decode_frame(d.get(), f.data(), f.size(), 0, &pcm), SORVAN_OK);
  EXPECT_EQ(pcm->rate, 64000);
  EXPECT_EQ(pcm->bytes, 576u * 8 * 2 * 2);  // eight times the samples, two channels of 16 bits

  struct rates {
    long in, out;
    int result;
  };
  for (const rates& r : {rates{8000, 64000, SORVAN_OK}, rates{8000, 64001, SORVAN_RATE_TOO_HIGH},
                         rates{44100, 8000, SORVAN_OK}, rates{44100, 0, SORVAN_BAD_RATE},
                         rates{0, 44100, SORVAN_BAD_RATE}, rates{44100, SORVAN_RATE_LIMIT, SORVAN_BAD_RATE}})
    EXPECT_EQ(sorvan_rate_check(r.in, r.out), r.result) << r.in << " to " << r.out;
}

TEST(DecoderApiErrors, GarbageFramesAreBadFramesNeverACrash) {
  decoder d = make_decoder(defaults());
  const sorvan_pcm* pcm = nullptr;
  EXPECT_EQ(sorvan_decode_again(d.get(), &pcm), SORVAN_NO_DATA);
  const unsigned char not_a_header[8] = {0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0};
  EXPECT_EQ(sorvan_decode_frame(d.get(), not_a_header, sizeof not_a_header, 0, &pcm), SORVAN_BAD_FRAME);
  const unsigned char reserved_rate[4] = {0xFF, 0xFB, 0x9C, 0x04};  // frequency bits 3
  EXPECT_EQ(sorvan_decode_frame(d.get(), reserved_rate, sizeof reserved_rate, 0, &pcm), SORVAN_BAD_FRAME);
  EXPECT_EQ(sorvan_decode_frame(d.get(), reserved_rate, 2, 0, &pcm), SORVAN_BAD_FRAME);
  EXPECT_STRNE(sorvan_last_error(d.get()), "");
  EXPECT_EQ(sorvan_decode_again(d.get(), &pcm), SORVAN_NO_DATA);
  // Headers of every kind with random bodies, whole and cut short.
  std::mt19937 rng(3);
  for (int i = 0; i < 3000; i++) {
    bytes f(4 + rng() % 3000);
    for (auto& c : f) c = static_cast<unsigned char>(rng());
    f[0] = 0xFF;
    f[1] |= 0xE0;
    const size_t length = i % 4 ? f.size() : rng() % f.size();
    const int r = sorvan_decode_frame(d.get(), f.data(), length, i % 3 ? 0 : f.size(), &pcm);
    EXPECT_TRUE(r == SORVAN_OK || r == SORVAN_BAD_FRAME) << r;
    if (i % 50 == 0) sorvan_decode_again(d.get(), &pcm);
  }
  // Garbage pushed is no audio.
  decoder p = make_decoder(defaults());
  bytes junk(200000);
  for (auto& c : junk) c = static_cast<unsigned char>(rng() % 0xFF);
  EXPECT_TRUE(decode_pushed(p.get(), junk, {999}).pcm.empty());
}

// Options at the ends of their types (a scale of LONG_MAX or below zero,
// equalizer factors that are infinite or not numbers) decode without
// undefined behaviour, and no non-number reaches float output (which is
// not clipped: finite values beyond full scale stay).
TEST(DecoderApiErrors, ExtremeScaleAndEqualizer) {
  encoders enc;
  std::vector<bytes> streams = {layer1_stream(layer1(1, 12, 0), 10, 9), enc.layer3(44100, 2, 128)};
  if (streams[1].empty()) streams.pop_back();
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  for (long scale : {std::numeric_limits<long>::max(), -std::numeric_limits<long>::max(), 0L, 32768L})
    for (int encoding : {SORVAN_S16, SORVAN_S32, SORVAN_F32, SORVAN_ULAW})
      for (const bytes& s : streams) {
        SCOPED_TRACE(testing::Message() << "scale " << scale << " encoding " << encoding);
        sorvan_options o = defaults();
        o.scale = scale;
        o.encoding = encoding;
        o.use_equalizer = scale == 32768;
        for (int sb = 0; sb < 32; sb++) {
          o.equalizer[0][sb] = sb % 2 ? nan : inf;
          o.equalizer[1][sb] = sb % 2 ? 1e38f : -inf;
        }
        int error = 0;
        sorvan_decoder* raw = sorvan_decoder_new(&o, &error);
        if (!raw) {  // refusing such options is as good
          EXPECT_EQ(error, SORVAN_BAD_OPTION);
          continue;
        }
        decoder d(raw, sorvan_decoder_free);
        const decoded out = decode_pushed(d.get(), s, {s.size()});
        ASSERT_FALSE(out.pcm.empty());
        if (encoding == SORVAN_F32)
          for (size_t k = 0; k + 4 <= out.pcm.size(); k += 4) {
            float f;
            std::memcpy(&f, out.pcm.data() + k, 4);
            ASSERT_TRUE(std::isfinite(f)) << f << " at " << k;
          }
      }
}

TEST(DecoderApiErrors, NothingToReadBeforeTheInputAndAfterItsEnd) {
  decoder d = make_decoder(defaults());
  const sorvan_pcm* pcm = nullptr;
  EXPECT_EQ(sorvan_read(d.get(), &pcm), SORVAN_NEED_MORE);
  EXPECT_EQ(sorvan_feed(d.get(), nullptr, 0), SORVAN_OK);
  EXPECT_EQ(sorvan_read(d.get(), &pcm), SORVAN_NEED_MORE);
  EXPECT_STREQ(sorvan_tags_of(d.get())->title, "");
  EXPECT_EQ(sorvan_tags_of(d.get())->count, 0u);
  EXPECT_EQ(sorvan_info_of(d.get())->ready, 0);
  EXPECT_EQ(sorvan_info_of(d.get())->info_kind, SORVAN_INFO_NONE);
  sorvan_feed_end(d.get());
  EXPECT_EQ(sorvan_read(d.get(), &pcm), SORVAN_END);
  EXPECT_EQ(sorvan_read(d.get(), &pcm), SORVAN_END);
}

// A reset forgets the stream: the same stream then gives the same PCM, on
// both interfaces, also after a reset in the middle of a stream.
TEST(DecoderApiState, ResetThenTheSameStreamGivesTheSamePcm) {
  encoders enc;
  for (const job& j : eight_jobs(enc)) {
    SCOPED_TRACE(j.name);
    decoder d = make_decoder(j.options);
    const decoded first = decode_pushed(d.get(), j.stream, {2000});
    sorvan_decoder_reset(d.get());
    EXPECT_SAME_DECODE(decode_pushed(d.get(), j.stream, {2000}), first);

    const std::vector<bytes> frames = split_frames(j.stream);
    const decoded fresh = decode_frames(j.options, frames);
    decoder e = make_decoder(j.options);
    decode_frames(e.get(), std::vector<bytes>(frames.begin() + 3, frames.begin() + 9));
    sorvan_decoder_reset(e.get());
    EXPECT_SAME_DECODE(decode_frames(e.get(), frames), fresh);
    // And a push half-way, then a reset: nothing of it is left.
    decoder f = make_decoder(j.options);
    sorvan_feed(f.get(), j.stream.data(), j.stream.size() / 2);
    decoded ignored;
    read_all(f.get(), ignored);
    sorvan_decoder_reset(f.get());
    EXPECT_SAME_DECODE(decode_pushed(f.get(), j.stream, {2000}), first);
  }
}

// Frames skipped on the way to a start position feed the reservoir: the
// first decoded frame has its main data, and once overlap and filter
// histories are renewed (at the end of that frame) the PCM is that of a
// decode from the start, but for rounding (the filter bank's sums run in
// another order at another phase of its ring buffer).
void expect_skipped_frames_feed_the_reservoir(const std::vector<bytes>& frames, size_t first) {
  ASSERT_GT(frames.size(), first + 5);
  decoder full = make_decoder(defaults()), skipping = make_decoder(defaults());
  int largest = 0;
  for (size_t i = 0; i < frames.size(); i++) {
    SCOPED_TRACE(i);
    const sorvan_pcm* a = nullptr;
    ASSERT_EQ(sorvan_decode_frame(full.get(), frames[i].data(), frames[i].size(), 0, &a), SORVAN_OK);
    const std::vector<int16_t> want = testkit::to_samples(std::string(reinterpret_cast<const char*>(a->data), a->bytes));
    if (i < first) {
      EXPECT_EQ(sorvan_skip_frame(skipping.get(), frames[i].data(), frames[i].size(), 0), SORVAN_OK);
      continue;
    }
    const sorvan_pcm* b = nullptr;
    ASSERT_EQ(sorvan_decode_frame(skipping.get(), frames[i].data(), frames[i].size(), 0, &b), SORVAN_OK);
    EXPECT_EQ(b->notice, nullptr) << b->notice;
    const std::vector<int16_t> got = testkit::to_samples(std::string(reinterpret_cast<const char*>(b->data), b->bytes));
    ASSERT_EQ(got.size(), want.size());
    // Of the first decoded frame, its last 32 samples: their overlap comes
    // from its first granule and the filter bank's 16 slots of history from
    // its second.
    for (size_t k = i > first ? 0 : got.size() - got.size() * 32 / 1152; k < got.size(); k++)
      largest = std::max(largest, std::abs(got[k] - want[k]));
  }
  EXPECT_LE(largest, 1);
}

TEST(DecoderApiState, SkippedFramesFeedTheReservoir) {
  encoders enc;
  const bytes shine = enc.layer3(44100, 2, 128);
  if (shine.empty()) GTEST_SKIP() << "shineenc missing";
  expect_skipped_frames_feed_the_reservoir(split_frames(shine), 14);
  // The test encoder leaves the reservoir empty; in this conformance stream
  // main data begins before the frame in front from its 14th frame on.
  if (const std::string path = testkit::vector_file("l3-compl.bit"); !path.empty())
    expect_skipped_frames_feed_the_reservoir(split_frames(testkit::read_file(path)), 14);
}

// A change of output format within a stream keeps the decoder's history:
// after it, the PCM is that of a decoder that had the new format from the
// start: byte for byte where both formats take the same filter bank (16
// and 8 bits; the wide ones), within rounding where the wide formats' more
// precise transform takes over a history made by the other.
TEST(DecoderApiState, ConfigureKeepsTheHistory) {
  encoders enc;
  std::vector<job> jobs = eight_jobs(enc);
  struct change {
    int from, to;
    bool exact;
  };
  const change changes[] = {{SORVAN_S16, SORVAN_ULAW, true},
                            {SORVAN_U8, SORVAN_S16, true},
                            {SORVAN_F32, SORVAN_S32, true},
                            {SORVAN_S24, SORVAN_F32, true},
                            {SORVAN_S16, SORVAN_F32, false}};
  for (const job& j : {jobs[0], jobs[6]}) {
    const std::vector<bytes> frames = split_frames(j.stream);
    const std::vector<bytes> first(frames.begin(), frames.begin() + 10), rest(frames.begin() + 10, frames.end());
    for (const change& c : changes) {
      SCOPED_TRACE(testing::Message() << j.name << ": " << c.from << " to " << c.to);
      sorvan_options before = j.options, later = j.options;
      before.encoding = c.from;
      later.encoding = c.to;
      decoder d = make_decoder(before), from_start = make_decoder(later);
      decode_frames(d.get(), first);
      decode_frames(from_start.get(), first);
      ASSERT_EQ(sorvan_decoder_configure(d.get(), &later), SORVAN_OK);
      const decoded after = decode_frames(d.get(), rest), want = decode_frames(from_start.get(), rest);
      if (c.exact) {
        EXPECT_SAME_DECODE(after, want);
        continue;
      }
      ASSERT_EQ(after.pcm.size(), want.pcm.size());
      float largest = 0;
      for (size_t k = 0; k + 4 <= after.pcm.size(); k += 4) {
        float x, y;
        std::memcpy(&x, after.pcm.data() + k, 4);
        std::memcpy(&y, want.pcm.data() + k, 4);
        largest = std::max(largest, std::fabs(x - y));
      }
      EXPECT_LT(largest, 1.0f / 32768);
    }
  }
}

// Slow play: a Layer I or II frame decoded once more is the frame decoded
// twice (no reservoir ties it to the frame before).
TEST(DecoderApiState, DecodeAgainIsTheFrameOnceMore) {
  encoders enc;
  std::vector<job> jobs = eight_jobs(enc);
  for (const job& j : {jobs[4], jobs[5], jobs[6], jobs[7]}) {
    SCOPED_TRACE(j.name);
    decoder again = make_decoder(j.options), twice = make_decoder(j.options);
    decoded a, b;
    for (const bytes& f : split_frames(j.stream)) {
      const sorvan_pcm* pcm = nullptr;
      { const int r_ = sorvan_decode_frame(again.get(), f.data(), f.size(), 0, &pcm); take(a, r_, pcm); }
      { const int r_ = sorvan_decode_again(again.get(), &pcm); take(a, r_, pcm); }
      for (int k = 0; k < 2; k++) { const int r_ = sorvan_decode_frame(twice.get(), f.data(), f.size(), 0, &pcm); take(b, r_, pcm); }
    }
    ASSERT_FALSE(a.pcm.empty());
    EXPECT_SAME_DECODE(a, b);
  }
}

// Decoding into the caller's memory gives what the decoder's own memory
// gives, writes nothing beyond the room it was given, and goes to its own
// memory when the frame does not fit. Rooms change from frame to frame as
// a ring's free space does; a guard of bytes follows each room.
TEST(DecoderApiInto, SamePcmInTheCallersMemoryAndNothingBeyondItsRoom) {
  encoders enc;
  constexpr unsigned char GUARD = 0xA5;
  constexpr size_t GUARD_BYTES = 4096;
  // 65536 fits every frame; 6656 a 16-bit two-channel frame of 1152.
  const std::vector<size_t> rooms = {65536, 6656, 6655, 4608, 1000, 0};
  for (const job& j : eight_jobs(enc)) {
    SCOPED_TRACE(j.name);
    const std::vector<bytes> frames = split_frames(j.stream);
    const decoded want = decode_frames(j.options, frames);
    ASSERT_FALSE(want.pcm.empty());
    decoder d = make_decoder(j.options);
    ASSERT_TRUE(d);
    decoded got;
    std::vector<unsigned char> out(65536 + GUARD_BYTES);
    for (size_t i = 0; i < frames.size(); i++) {
      const size_t room = rooms[i % rooms.size()];
      std::memset(out.data(), GUARD, out.size());
      const sorvan_pcm* pcm = nullptr;
      const int r = sorvan_decode_frame_into(d.get(), frames[i].data(), frames[i].size(), 0, room ? out.data() : nullptr,
                                             room, &pcm);
      take(got, r, pcm);
      for (size_t k = room; k < room + GUARD_BYTES; k++)
        if (out[k] != GUARD) {
          ADD_FAILURE() << "frame " << i << ": byte " << k << " written beyond a room of " << room;
          break;
        }
      if (r != SORVAN_OK) continue;
      const bool direct = pcm->data == out.data();
      if (room == 65536) {
        EXPECT_TRUE(direct) << "frame " << i;
      } else if (room < pcm->bytes) {
        EXPECT_FALSE(direct) << "frame " << i;
      }
    }
    EXPECT_SAME_DECODE(want, got);
  }
}

// The room the interface names for a 16-bit frame of 1152 samples takes it
// straight; the memory is the caller's for that call only: the next calls
// decode into the decoder's own.
TEST(DecoderApiInto, NamedRoomFitsAndTheMemoryIsLentForOneCall) {
  encoders enc;
  const bytes s = enc.layer3(44100, 2, 128);
  if (s.empty()) GTEST_SKIP() << "shineenc missing";
  const std::vector<bytes> frames = split_frames(s);
  ASSERT_GE(frames.size(), 3u);
  decoder d = make_decoder(defaults());
  std::vector<unsigned char> out(4608 + 2048);
  const sorvan_pcm* pcm = nullptr;
  ASSERT_EQ(sorvan_decode_frame_into(d.get(), frames[0].data(), frames[0].size(), 0, out.data(), out.size(), &pcm),
            SORVAN_OK);
  EXPECT_EQ(pcm->data, out.data());
  EXPECT_EQ(pcm->bytes, 4608u);
  std::memset(out.data(), 0x5A, out.size());
  ASSERT_EQ(sorvan_decode_again(d.get(), &pcm), SORVAN_OK);
  EXPECT_NE(pcm->data, out.data());
  ASSERT_EQ(sorvan_decode_frame(d.get(), frames[1].data(), frames[1].size(), 0, &pcm), SORVAN_OK);
  EXPECT_NE(pcm->data, out.data());
  EXPECT_EQ(std::count(out.begin(), out.end(), 0x5A), static_cast<std::ptrdiff_t>(out.size()))
      << "a later call wrote into the memory lent before";
}

TEST(DecoderApiInto, MemoryMissingForARoomIsABadArgument) {
  const bytes f = testkit::make_frame(layer1(1, 12, 0), 0);
  decoder d = make_decoder(defaults());
  const sorvan_pcm* pcm = nullptr;
  EXPECT_EQ(sorvan_decode_frame_into(d.get(), f.data(), f.size(), 0, nullptr, 4096, &pcm), SORVAN_BAD_ARGUMENT);
  EXPECT_EQ(pcm, nullptr);
  EXPECT_EQ(sorvan_decode_frame_into(nullptr, f.data(), f.size(), 0, nullptr, 0, &pcm), SORVAN_BAD_ARGUMENT);
  // No room at all is the decoder's own memory, as sorvan_decode_frame.
  ASSERT_EQ(sorvan_decode_frame_into(d.get(), f.data(), f.size(), 0, nullptr, 0, &pcm), SORVAN_OK);
  EXPECT_NE(pcm->data, nullptr);
}

// ---------------------------------------------------------------------------

TEST(DecoderApiHeader, FieldsOfAHeaderWord) {
  auto fields = [](unsigned version, unsigned layer, unsigned bitrate_index, unsigned freq_bits, unsigned mode,
                   unsigned padding, unsigned crc) {
    header_fields h;
    h.version = version;
    h.layer = layer;
    h.bitrate_index = bitrate_index;
    h.freq_bits = freq_bits;
    h.mode = mode;
    h.padding = padding;
    h.crc = crc;
    return h;
  };
  struct row {
    header_fields h;
    int version, layer;
    long rate;
    int channels, bitrate, samples, size;
  };
  const row rows[] = {
      {header_fields{}, 1, 2, 44100, 2, 128, 1152, 417},
      {fields(2, 3, 8, 1, 3, 1, 1), 2, 3, 24000, 1, 64, 576, 193},
      {fields(0, 3, 4, 2, 0, 0, 0), 25, 3, 8000, 2, 32, 576, 288},
      {fields(3, 1, 12, 1, 2, 1, 0), 1, 1, 48000, 2, 384, 384, 388},
      {fields(3, 3, 14, 2, 1, 0, 0), 1, 3, 32000, 2, 320, 1152, 1440},
      {fields(2, 2, 0, 0, 3, 0, 0), 2, 2, 22050, 1, 0, 1152, 0},  // free format: the stream tells the size
  };
  for (const row& r : rows) {
    const uint32_t w = testkit::header_word(r.h);
    SCOPED_TRACE(testing::Message() << std::hex << w);
    sorvan_frame_info info{};
    info.size = sizeof info;
    ASSERT_EQ(sorvan_header_info(w, &info), SORVAN_OK);
    EXPECT_EQ(info.version, r.version);
    EXPECT_EQ(info.layer, r.layer);
    EXPECT_EQ(info.rate, r.rate);
    EXPECT_EQ(info.channels, r.channels);
    EXPECT_EQ(info.mode, static_cast<int>(r.h.mode));
    EXPECT_EQ(info.bitrate, r.bitrate);
    EXPECT_EQ(info.samples, r.samples);
    EXPECT_EQ(info.frame_size, r.size);
    EXPECT_EQ(info.padding, static_cast<int>(r.h.padding));
    EXPECT_EQ(info.crc, static_cast<int>(r.h.crc));
  }
  header_fields flags;
  flags.private_bit = 1;
  flags.copyright = 1;
  flags.original = 1;
  flags.emphasis = 3;
  flags.mode_extension = 2;
  sorvan_frame_info info{};
  info.size = sizeof info;
  ASSERT_EQ(sorvan_header_info(testkit::header_word(flags), &info), SORVAN_OK);
  EXPECT_EQ(info.private_bit, 1);
  EXPECT_EQ(info.copyright, 1);
  EXPECT_EQ(info.original, 1);
  EXPECT_EQ(info.emphasis, 3);
  EXPECT_EQ(info.mode_extension, 2);
  // No sync, layer bits 00, bit-rate index 15, frequency bits 3.
  header_fields no_layer, bad_rate, bad_freq;
  no_layer.layer = 4;
  bad_rate.bitrate_index = 15;
  bad_freq.freq_bits = 3;
  for (unsigned long w : {0x7FFB9004UL, static_cast<unsigned long>(testkit::header_word(no_layer)),
                          static_cast<unsigned long>(testkit::header_word(bad_rate)),
                          static_cast<unsigned long>(testkit::header_word(bad_freq))})
    EXPECT_EQ(sorvan_header_info(w, &info), SORVAN_BAD_FRAME) << std::hex << w;
}

// ---------------------------------------------------------------------------

TEST(DecoderApiTags, TextTagsAndTheInformationFrame) {
  header_fields l3;
  l3.layer = 3;
  l3.bitrate_index = 9;
  l3.mode = 1;
  bytes s = testkit::id3v2_tag(3, {{"TIT2", testkit::id3_text(0, "Song Title")}, {"TPE1", testkit::id3_text(0, "Band")}});
  testkit::append(s, testkit::info_frame(l3, "Xing", 1234, 567890, 576, 1105));
  for (int i = 0; i < 5; i++) testkit::append(s, testkit::make_frame(l3, 0));
  testkit::append(s, testkit::id3v1_tag("Other", "Other", "An Album", "2001", 17));
  decoder d = make_decoder(defaults());
  const decoded out = decode_pushed(d.get(), s, {300});
  // The information frame is no audio: five frames play.
  EXPECT_EQ(out.frames.size(), 5u);
  const sorvan_tags* tags = sorvan_tags_of(d.get());
  EXPECT_STREQ(tags->title, "Song Title");
  EXPECT_STREQ(tags->artist, "Band");
  EXPECT_STREQ(tags->album, "An Album");  // ID3v1 fills in what ID3v2 left empty
  EXPECT_STREQ(tags->year, "2001");
  EXPECT_STREQ(tags->genre, "Rock");
  const sorvan_info* info = sorvan_info_of(d.get());
  EXPECT_EQ(info->ready, 1);
  EXPECT_EQ(info->info_kind, SORVAN_INFO_XING);
  EXPECT_EQ(info->info_frames, 1234);
  EXPECT_EQ(info->info_bytes, 567890);
  EXPECT_EQ(info->has_toc, 1);
  EXPECT_EQ(info->has_lame, 1);
  EXPECT_EQ(info->delay, 576);
  EXPECT_EQ(info->padding, 1105);
  // A reset forgets them.
  sorvan_decoder_reset(d.get());
  EXPECT_STREQ(sorvan_tags_of(d.get())->title, "");
  EXPECT_EQ(sorvan_info_of(d.get())->ready, 0);
  EXPECT_EQ(sorvan_info_of(d.get())->info_kind, SORVAN_INFO_NONE);
}

}  // namespace
