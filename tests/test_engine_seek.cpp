// The engine as a player or a loader uses it: sources opened by the
// decoder, the length, the gapless trim and seeks. A seek must give the
// samples of a decode from the start bit for bit, at any place, on every
// kind of stream (constant and variable bit rate, with and without a table
// of contents, MPEG-2, Layers I and II, a stream that uses the reservoir)
// and with every reduction of the rate; the length must be the samples a
// decode gives. The conformance streams through a file must give what the
// player writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sorvan/decoder.h"
#include "testkit.h"

namespace {

using testkit::bytes;
using decoder = std::unique_ptr<sorvan_decoder, decltype(&sorvan_decoder_free)>;

sorvan_options defaults() {
  sorvan_options o;
  sorvan_options_default(&o);
  return o;
}

decoder open_memory(const bytes& s, const sorvan_options& o) {
  int error = 0;
  sorvan_decoder* d = sorvan_open_memory(s.data(), s.size(), &o, &error);
  EXPECT_NE(d, nullptr) << sorvan_strerror(error);
  return decoder(d, sorvan_decoder_free);
}

size_t unit_of(const sorvan_decoder* d) {
  const sorvan_info* i = sorvan_info_of(d);
  const int bytes[] = {2, 3, 4, 4, 1, 1, 1, 1};
  return static_cast<size_t>(bytes[i->encoding] * i->output_channels);
}

// Everything a decoder gives from where it stands, with the places the
// records claim checked against the bytes that came before them.
std::string read_rest(sorvan_decoder* d) {
  std::string pcm;
  int64_t place = sorvan_tell(d);
  const sorvan_pcm* p;
  const int bytes[] = {2, 3, 4, 4, 1, 1, 1, 1};
  for (int r; (r = sorvan_read(d, &p)) != SORVAN_END;) {
    if (r != SORVAN_OK) {
      ADD_FAILURE() << "read: " << sorvan_strerror(r);
      break;
    }
    EXPECT_EQ(p->position, place);
    place += static_cast<int64_t>(p->bytes) / (p->channels * bytes[p->encoding]);
    pcm.append(reinterpret_cast<const char*>(p->data), p->bytes);
  }
  return pcm;
}

class encoders {
 public:
  bytes layer3(int rate, int channels, int kbps, int seconds = 3) {
    const std::string wav = dir_.file("in" + std::to_string(n_) + ".wav");
    const std::string out = dir_.file("out" + std::to_string(n_++) + ".mp3");
    testkit::write_file(wav, testkit::make_wav(testkit::test_signal(rate * seconds, channels, rate), channels, rate));
    if (!testkit::shine_encode(wav, out, {"-b", std::to_string(kbps)})) return {};
    return testkit::read_file(out);
  }
  bytes layer2(int rate, int channels, int kbps, const std::string& mode) {
    const std::string tool = testkit::build_dir() + "/tools/mp2enc";
    if (!testkit::file_exists(tool)) return {};
    const std::string wav = dir_.file("in" + std::to_string(n_) + ".wav");
    const std::string out = dir_.file("out" + std::to_string(n_++) + ".mp2");
    testkit::write_file(wav, testkit::make_wav(testkit::test_signal(rate * 2, channels, rate), channels, rate));
    const testkit::run_result r = testkit::run_program(tool, {tool, "-b", std::to_string(kbps), "-m", mode, wav, out});
    return r.status == 0 ? testkit::read_file(out) : bytes{};
  }
  const testkit::temp_dir& dir() const { return dir_; }

 private:
  testkit::temp_dir dir_;
  int n_ = 0;
};


// Frames of two encodings of one signal in runs of varying length: a
// stream whose bit rate varies (the encoder leaves the reservoir empty, so
// any frame follows any other).
bytes variable_rate(const bytes& a, const bytes& b) {
  const std::vector<bytes> fa = testkit::split_frames(a), fb = testkit::split_frames(b);
  bytes out;
  for (size_t i = 0; i < std::min(fa.size(), fb.size()); i++) testkit::append(out, (i / 3 + i / 7) % 2 ? fb[i] : fa[i]);
  return out;
}

testkit::header_fields first_header(const bytes& s) {
  return testkit::parse_header(uint32_t{s[0]} << 24 | uint32_t{s[1]} << 16 | uint32_t{s[2]} << 8 | s[3]);
}

struct seek_case {
  std::string name;
  bytes stream;
  sorvan_options options;
};

sorvan_options with(void (*set)(sorvan_options&)) {
  sorvan_options o = defaults();
  set(o);
  return o;
}

std::vector<seek_case> seek_cases(encoders& enc) {
  std::vector<seek_case> c;
  auto add = [&](const std::string& name, const bytes& s, const sorvan_options& o) {
    if (!s.empty()) c.push_back({name, s, o});
  };
  const bytes cbr = enc.layer3(44100, 2, 128);
  add("cbr_44k_stereo", cbr, defaults());
  add("cbr_to_32k", cbr, with([](sorvan_options& o) {
        o.reduction = SORVAN_CONVERT_RATE;
        o.rate = 32000;
      }));
  add("cbr_half_f32", cbr, with([](sorvan_options& o) {
        o.reduction = SORVAN_HALF_RATE;
        o.encoding = SORVAN_F32;
      }));
  add("cbr_quarter_mono", cbr, with([](sorvan_options& o) {
        o.reduction = SORVAN_QUARTER_RATE;
        o.output_channels = 1;
      }));
  const bytes faster = enc.layer3(44100, 2, 192);
  if (!cbr.empty() && !faster.empty()) {
    const bytes vbr = variable_rate(cbr, faster);
    add("vbr_no_toc", vbr, defaults());
    bytes toc = testkit::info_frame(first_header(vbr), "Xing", static_cast<uint32_t>(testkit::split_frames(vbr).size()),
                                    static_cast<uint32_t>(vbr.size()));
    testkit::append(toc, vbr);
    add("vbr_toc", toc, defaults());
  }
  const bytes mpeg2 = enc.layer3(22050, 1, 48);
  add("mpeg2_22k_mono", mpeg2, defaults());
  add("mpeg2_to_48k", mpeg2, with([](sorvan_options& o) {
        o.reduction = SORVAN_CONVERT_RATE;
        o.rate = 48000;
      }));
  add("layer2_48k", enc.layer2(48000, 2, 192, "joint"), defaults());
  // Frames of changing kinds where a header inside a damaged frame starts a
  // part and a later frame's look-back would reach back past it: a seek
  // must find the frames a read from the start finds. (Fuzz inputs: their
  // first 8 bytes steer the fuzz target.)
  for (const char* name : {"length-place-a042a5df"}) {
    const bytes input = testkit::read_file(testkit::source_dir() + "/tests/fuzz/corpus_source/" + name);
    if (input.size() > 8) add(name, bytes(input.begin() + 8, input.end()), with([](sorvan_options& o) {
                                o.output_channels = 1;  // the frames' channel counts differ
                              }));
  }
  for (const char* name : {"l3-compl", "l1-fl2", "l2-fl13", "M2L3_bitrate_22_all"}) {
    const std::string path = testkit::vector_file(std::string(name) + ".bit");
    if (!path.empty()) add(name, testkit::read_file(path), defaults());
  }
  return c;
}

// Seeks to places (random, and the edges) and reads on from each: the
// samples equal those of the decode from the start.
void expect_exact_seeks(const seek_case& c, unsigned seed) {
  SCOPED_TRACE(c.name);
  decoder full = open_memory(c.stream, c.options);
  ASSERT_TRUE(full);
  const size_t unit = unit_of(full.get());
  const std::string want = read_rest(full.get());
  ASSERT_FALSE(want.empty());
  const int64_t total = static_cast<int64_t>(want.size() / unit);

  decoder d = open_memory(c.stream, c.options);
  int exact = 0;
  ASSERT_EQ(sorvan_length(d.get(), &exact), total);
  EXPECT_EQ(exact, 1);
  std::mt19937 rng(seed);
  std::vector<int64_t> places = {0, total - 1, total, 1, 576, 1152 * 3 + 17};
  while (places.size() < 50) places.push_back(static_cast<int64_t>(rng() % static_cast<unsigned>(total)));
  for (const int64_t place : places) {
    SCOPED_TRACE(place);
    ASSERT_EQ(sorvan_seek(d.get(), place), SORVAN_OK);
    EXPECT_EQ(sorvan_tell(d.get()), std::min(place, total));
    std::string got;
    const sorvan_pcm* p;
    const size_t wanted = std::min<size_t>(3000 * unit, want.size() - static_cast<size_t>(std::min(place, total)) * unit);
    while (got.size() < wanted) {
      const int r = sorvan_read(d.get(), &p);
      ASSERT_EQ(r, SORVAN_OK) << sorvan_strerror(r);
      if (got.empty()) {
        EXPECT_EQ(p->position, place);
      }
      got.append(reinterpret_cast<const char*>(p->data), p->bytes);
    }
    got.resize(wanted);
    ASSERT_TRUE(got == want.substr(static_cast<size_t>(place) * unit, wanted)) << "differs after the seek";
    if (place >= total) {
      EXPECT_EQ(sorvan_read(d.get(), &p), SORVAN_END);
    }
  }
}

TEST(EngineSeek, EveryPlaceGivesTheSamplesOfADecodeFromTheStart) {
  encoders enc;
  const std::vector<seek_case> cases = seek_cases(enc);
  ASSERT_GE(cases.size(), 4u);
  unsigned seed = 1;
  for (const seek_case& c : cases) expect_exact_seeks(c, seed++);
}

// A LAME tag's delay and padding are cut: the samples are those of the
// untrimmed decode from delay + 529 on, as many as the frames hold less
// delay and padding; the player cuts the same.
TEST(EngineGapless, TheLameTagsTrimIsCutAndTheLengthIsTheTrimmedOne) {
  encoders enc;
  const bytes audio = enc.layer3(44100, 2, 128);
  if (audio.empty()) GTEST_SKIP() << "shineenc is missing";
  const uint32_t frames = static_cast<uint32_t>(testkit::split_frames(audio).size());
  const int delay = 576, padding = 1000;
  bytes s = testkit::info_frame(first_header(audio), "Info", frames, static_cast<uint32_t>(audio.size()), delay, padding);
  testkit::append(s, audio);
  const int64_t length = int64_t{frames} * 1152 - delay - padding;

  sorvan_options untrimmed = defaults();
  untrimmed.gapless = 0;
  decoder whole = open_memory(s, untrimmed);
  const std::string all = read_rest(whole.get());
  ASSERT_GE(all.size(), size_t{frames} * 1152 * 4);

  decoder d = open_memory(s, defaults());
  const sorvan_info* info = sorvan_info_of(d.get());
  EXPECT_EQ(info->info_kind, SORVAN_INFO_INFO);
  EXPECT_EQ(info->has_lame, 1);
  EXPECT_EQ(info->delay, delay);
  EXPECT_EQ(info->padding, padding);
  int exact;
  EXPECT_EQ(sorvan_length(d.get(), &exact), length);
  const std::string trimmed = read_rest(d.get());
  ASSERT_EQ(trimmed.size(), static_cast<size_t>(length) * 4);
  EXPECT_TRUE(trimmed == all.substr(static_cast<size_t>(delay + 529) * 4, static_cast<size_t>(length) * 4));

  const std::string path = enc.dir().file("gapless.mp3");
  testkit::write_file(path, s);
  EXPECT_TRUE(testkit::run_sorvan({"-q", "-s", path}).out == trimmed) << "the player cuts otherwise";
  // Seeks in the trimmed samples.
  expect_exact_seeks({"gapless", s, defaults()}, 7);
  expect_exact_seeks({"gapless_to_48k", s, with([](sorvan_options& o) {
                        o.reduction = SORVAN_CONVERT_RATE;
                        o.rate = 48000;
                      })},
                     8);
}

// An information frame that counts more frames than there are: the length
// and every place are those of the frames that are there.
TEST(EngineLength, ALyingFrameCountIsClampedToTheStream) {
  testkit::header_fields l3;
  l3.layer = 3;
  l3.bitrate_index = 9;
  bytes s = testkit::info_frame(l3, "Xing", 631, 100000);
  testkit::append(s, testkit::make_frames(l3, 230));
  decoder d = open_memory(s, defaults());
  int exact;
  EXPECT_EQ(sorvan_frame_count(d.get(), &exact), 230);
  EXPECT_EQ(sorvan_length(d.get(), &exact), 230 * 1152);
  EXPECT_EQ(exact, 1);
  ASSERT_EQ(sorvan_seek(d.get(), 631 * 1152), SORVAN_OK);
  EXPECT_EQ(sorvan_tell(d.get()), 230 * 1152);
  const sorvan_pcm* p;
  EXPECT_EQ(sorvan_read(d.get(), &p), SORVAN_END);
}

// On a source read only forward the information frame's count is all there
// is to know: a count of 2^32 - 1 frames gives its length at once (not after
// a loop over every frame it claims), trimmed as the LAME tag says.
TEST(EngineLength, AHugeClaimedCountOnAForwardSourceIsMeasuredAtOnce) {
  testkit::header_fields l3;
  l3.layer = 3;
  l3.bitrate_index = 9;
  constexpr uint32_t CLAIMED = 0xFFFFFFFFu;
  for (const int padding : {0, 1000}) {
    SCOPED_TRACE(padding);
    bytes s = testkit::info_frame(l3, "Xing", CLAIMED, 100000, 576, padding);
    testkit::append(s, testkit::make_frames(l3, 10));
    struct forward {
      const bytes* b;
      size_t at = 0;
    } src{&s};
    sorvan_io io{};
    io.size = sizeof io;
    io.read = [](void* user, void* buffer, size_t n) -> long {
      auto& f = *static_cast<forward*>(user);
      const size_t k = std::min(n, f.b->size() - f.at);
      std::memcpy(buffer, f.b->data() + f.at, k);
      f.at += k;
      return static_cast<long>(k);
    };
    int error;
    decoder d(sorvan_open_callbacks(&io, &src, nullptr, &error), sorvan_decoder_free);
    ASSERT_TRUE(d) << sorvan_strerror(error);
    // The kept samples start behind the delay and the decoder's own 529 and
    // end at the padding's start or at the last frame, whichever is first.
    const int64_t all = int64_t{CLAIMED} * 1152, begin = 576 + 529;
    const int64_t end = std::min(all, begin + all - 576 - padding);
    int exact;
    EXPECT_EQ(sorvan_length(d.get(), &exact), end - begin);
    EXPECT_EQ(exact, 1);
  }
}

// On sources that cannot be scanned (forward only, costly to seek) an
// information frame that counts too few frames lies: the length is never
// less than the place read, and is exact once the end was reached.
TEST(EngineLength, ACountTooSmallNeverPutsThePlacePastTheLength) {
  testkit::header_fields l3;
  l3.layer = 3;
  l3.bitrate_index = 9;
  bytes s = testkit::info_frame(l3, "Xing", 5, 5 * 417);
  testkit::append(s, testkit::make_frames(l3, 30));
  struct source {
    const bytes* b;
    size_t at = 0;
  };
  for (const bool costly : {false, true}) {
    SCOPED_TRACE(costly ? "costly" : "forward only");
    source src{&s};
    sorvan_io io{};
    io.size = sizeof io;
    io.read = [](void* user, void* buffer, size_t n) -> long {
      auto& f = *static_cast<source*>(user);
      const size_t k = std::min({n, size_t{500}, f.b->size() - f.at});
      std::memcpy(buffer, f.b->data() + f.at, k);
      f.at += k;
      return static_cast<long>(k);
    };
    if (costly) {
      io.seek = [](void* user, int64_t to) {
        auto& f = *static_cast<source*>(user);
        if (to < 0 || static_cast<size_t>(to) > f.b->size()) return -1;
        f.at = static_cast<size_t>(to);
        return 0;
      };
      io.length = [](void* user) { return static_cast<int64_t>(static_cast<source*>(user)->b->size()); };
      io.flags = SORVAN_IO_COSTLY_SEEK;
    }
    int error;
    decoder d(sorvan_open_callbacks(&io, &src, nullptr, &error), sorvan_decoder_free);
    ASSERT_TRUE(d) << sorvan_strerror(error);
    int exact;
    EXPECT_EQ(sorvan_length(d.get(), &exact), 5 * 1152);
    const sorvan_pcm* p;
    int frames = 0;
    for (int r; (r = sorvan_read(d.get(), &p)) != SORVAN_END;) {
      ASSERT_EQ(r, SORVAN_OK);
      frames++;
      const int64_t length = sorvan_length(d.get(), &exact);
      EXPECT_GE(length, sorvan_tell(d.get())) << "frame " << frames;
      EXPECT_GE(sorvan_frame_count(d.get(), &exact), frames);
    }
    EXPECT_EQ(frames, 30);
    EXPECT_EQ(sorvan_length(d.get(), &exact), 30 * 1152);
    EXPECT_EQ(exact, 1);
  }
}

// A source whose seeks cost (a network) is never scanned: its length is
// the information frame's count or an estimate from the bit rate, and a
// seek lands by the table of contents or the bit rate near the place, from
// where the frames are those of a decode from the start.
// A frame cut short by a tag inside it, then damage: the search for the
// next header looks back into that frame's body only. Going back further
// found a frame that lay before the one handed out, and the scan's index,
// which keeps offsets in order, took it for no memory: no length, no seek.
TEST(EngineLength, AHeaderFoundByLookingBackKeepsTheFramesInOrder) {
  const bytes s = testkit::read_file(testkit::source_dir() + "/tests/fuzz/corpus_finder/look-back-crash-5e74d6f4");
  ASSERT_FALSE(s.empty());
  decoder d = open_memory(s, defaults());
  ASSERT_TRUE(d);
  int exact = 0;
  const int64_t length = sorvan_length(d.get(), &exact);
  ASSERT_GT(length, 0);
  EXPECT_EQ(exact, 1);
  for (const int64_t place : {length / 2, int64_t{0}, length}) {
    EXPECT_EQ(sorvan_seek(d.get(), place), SORVAN_OK) << place;
    EXPECT_EQ(sorvan_tell(d.get()), place);
  }
  // What the frames give adds up to the length.
  ASSERT_EQ(sorvan_seek(d.get(), 0), SORVAN_OK);
  int64_t got = 0;
  const sorvan_pcm* p;
  for (int r; (r = sorvan_read(d.get(), &p)) != SORVAN_END;)
    if (r == SORVAN_OK) got += static_cast<int64_t>(p->bytes / unit_of(d.get()));
    else ASSERT_EQ(r, SORVAN_BAD_FRAME);
  EXPECT_LE(got, length);
  EXPECT_EQ(sorvan_tell(d.get()), length);
}

TEST(EngineSources, ACostlySourceSeeksByEstimateWithoutAScan) {
  encoders enc;
  const bytes plain = enc.layer3(44100, 2, 128);
  if (plain.empty()) GTEST_SKIP() << "shineenc is missing";
  const bytes with_toc = testkit::with_info_frame(plain, testkit::lame_fields{}, "Xing");
  struct source {
    const bytes* b;
    size_t at = 0;
    size_t read = 0;  // bytes handed out in all
  };
  const struct {
    const char* name;
    const bytes* s;
    int length_exact;
  } cases[] = {{"by the bit rate", &plain, 0}, {"by the table of contents", &with_toc, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The frames of a decode from the start, by their number.
    std::vector<std::string> frames;
    std::vector<int64_t> starts;
    {
      decoder m = open_memory(*c.s, defaults());
      const sorvan_pcm* p;
      while (sorvan_read(m.get(), &p) == SORVAN_OK) {
        frames.resize(static_cast<size_t>(p->frame_index) + 1);
        starts.resize(frames.size(), -1);
        frames.back().assign(reinterpret_cast<const char*>(p->data), p->bytes);
        starts.back() = p->position;
      }
    }
    ASSERT_GT(frames.size(), 60u);
    source src{c.s};
    sorvan_io io{};
    io.size = sizeof io;
    io.flags = SORVAN_IO_COSTLY_SEEK;
    io.read = [](void* user, void* buffer, size_t n) -> long {
      auto& f = *static_cast<source*>(user);
      const size_t k = std::min({n, size_t{4096}, f.b->size() - f.at});
      std::memcpy(buffer, f.b->data() + f.at, k);
      f.at += k;
      f.read += k;
      return static_cast<long>(k);
    };
    io.seek = [](void* user, int64_t to) {
      auto& f = *static_cast<source*>(user);
      if (to < 0 || static_cast<size_t>(to) > f.b->size()) return -1;
      f.at = static_cast<size_t>(to);
      return 0;
    };
    io.length = [](void* user) { return static_cast<int64_t>(static_cast<source*>(user)->b->size()); };
    int error;
    decoder d(sorvan_open_callbacks(&io, &src, nullptr, &error), sorvan_decoder_free);
    ASSERT_TRUE(d) << sorvan_strerror(error);
    int exact;
    const int64_t length = sorvan_length(d.get(), &exact);
    EXPECT_EQ(exact, c.length_exact);
    EXPECT_LT(src.read, c.s->size() / 4) << "the length scanned the source";
    const int64_t real = starts.back() + static_cast<int64_t>(frames.back().size() / 4);
    EXPECT_NEAR(static_cast<double>(length), static_cast<double>(real), 2 * 1152.0);
    EXPECT_EQ(sorvan_info_of(d.get())->has_toc, c.length_exact);
    // Forward to the middle, back near the start, forward near the end.
    for (const int64_t target : {real / 2, real / 10, real * 9 / 10}) {
      SCOPED_TRACE(target);
      ASSERT_EQ(sorvan_seek(d.get(), target), SORVAN_OK);
      EXPECT_NEAR(static_cast<double>(sorvan_tell(d.get())), static_cast<double>(target), 1152.0);
      const size_t want = static_cast<size_t>(
          std::upper_bound(starts.begin(), starts.end(), target) - starts.begin() - 1);
      // Past the first frames, which lack the history before the place, the
      // frames read are those of the decode from the start near the place
      // (to the rounding: the synthesis is not set to the place's phase).
      const sorvan_pcm* p = nullptr;
      for (int k = 0; k < 4; k++) ASSERT_EQ(sorvan_read(d.get(), &p), SORVAN_OK);
      const std::vector<int16_t> got = testkit::to_samples(std::string(reinterpret_cast<const char*>(p->data), p->bytes));
      size_t found = frames.size();
      for (size_t i = want > 8 ? want - 8 : 0; i < std::min(frames.size(), want + 12); i++) {
        const std::vector<int16_t> ref = testkit::to_samples(frames[i]);
        if (ref.size() != got.size()) continue;
        int most = 0;
        for (size_t j = 0; j < ref.size(); j++) most = std::max(most, std::abs(ref[j] - got[j]));
        if (most <= 2) found = i;
      }
      ASSERT_LT(found, frames.size()) << "no frame of the decode from the start";
      EXPECT_NEAR(static_cast<double>(found), static_cast<double>(want + 3), 2.0);
    }
  }
}

// A source whose seek costs a request (a network) is read at its end once,
// by read_at, at the open: the tags at the end are known at once, and a
// stream of one bit rate without an information frame has its exact
// length (the frames of the last block followed to the end, those before
// them by the frame size of the rate, padded or not). A stream whose bit
// rate varies stays an estimate unless the block holds all of it; a
// read_at that fails or answers short leaves no tail.
struct tail_source {
  const bytes* b;
  size_t at = 0;
  int reads_at = 0;
  int fail_at = 0;  // 1: read_at fails, 2: it answers 100 bytes short
};

sorvan_io tail_io(bool with_read_at) {
  sorvan_io io{};
  io.size = sizeof io;
  io.flags = SORVAN_IO_COSTLY_SEEK;
  io.read = [](void* user, void* buffer, size_t n) -> long {
    auto& f = *static_cast<tail_source*>(user);
    const size_t k = std::min({n, size_t{4096}, f.b->size() - f.at});
    std::memcpy(buffer, f.b->data() + f.at, k);
    f.at += k;
    return static_cast<long>(k);
  };
  io.seek = [](void* user, int64_t to) {
    auto& f = *static_cast<tail_source*>(user);
    if (to < 0 || static_cast<size_t>(to) > f.b->size()) return -1;
    f.at = static_cast<size_t>(to);
    return 0;
  };
  io.length = [](void* user) { return static_cast<int64_t>(static_cast<tail_source*>(user)->b->size()); };
  if (with_read_at)
    io.read_at = [](void* user, int64_t offset, void* buffer, size_t n) -> long {
      auto& f = *static_cast<tail_source*>(user);
      f.reads_at++;
      if (f.fail_at == 1 || offset < 0 || static_cast<size_t>(offset) > f.b->size()) return -1;
      size_t k = std::min(n, f.b->size() - static_cast<size_t>(offset));
      if (f.fail_at == 2) k = k > 100 ? k - 100 : 0;
      std::memcpy(buffer, f.b->data() + offset, k);
      return static_cast<long>(k);
    };
  return io;
}

// frames frames of h at a constant bit rate, padded as an encoder pads
// (where the bytes fall a unit short of the rate's) or never.
bytes constant_rate(testkit::header_fields h, int kbps, int frames, bool padded) {
  h.padding = 0;
  const double per_frame = kbps * 125.0 * (h.layer == 1 ? 384 : 1152) / 44100;
  const int unit = h.layer == 1 ? 4 : 1;
  const int plain = testkit::body_size(h) + 4;
  bytes out;
  double owed = 0;
  for (int k = 0; k < frames; k++) {
    owed += per_frame - plain;
    h.padding = padded && owed >= unit ? 1 : 0;
    if (h.padding) owed -= unit;
    testkit::append(out, testkit::make_frame(h));
  }
  return out;
}

TEST(EngineLength, ACostlySourceIsReadAtItsEndOnceForTagsAndLength) {
  encoders enc;
  const bytes short44 = enc.layer3(44100, 2, 128);
  const bytes long44 = enc.layer3(44100, 2, 128, 12);
  const bytes long48 = enc.layer3(48000, 2, 128, 12);
  const bytes faster = enc.layer3(44100, 2, 192, 12);
  if (short44.empty() || long44.empty() || long48.empty() || faster.empty()) GTEST_SKIP() << "shineenc is missing";
  ASSERT_GT(long44.size(), 160000u);
  const bytes v1 = testkit::id3v1_tag("Tail", "Band", "", "2003", 1);
  const bytes ape = testkit::ape_tag({{"Title", "Ape"}});
  const bytes big_ape = testkit::ape_tag({{"Title", "Big"}, {"Cover Art (Front)", std::string(200000, 'x'), 2}});
  auto cat = [](std::initializer_list<const bytes*> parts) {
    bytes out;
    for (const bytes* p : parts) testkit::append(out, *p);
    return out;
  };
  testkit::header_fields l3;
  l3.layer = 3;
  l3.bitrate_index = 9;
  testkit::header_fields l1;
  l1.layer = 1;
  l1.bitrate_index = 8;
  bytes cut = long44;
  cut.resize(cut.size() - 100);
  // 128 kbit/s in front and at the end, 192 in the middle.
  const std::vector<bytes> slow_frames = testkit::split_frames(long44), fast_frames = testkit::split_frames(faster);
  bytes varying;
  for (size_t i = 0; i < slow_frames.size(); i++)
    testkit::append(varying, i > 100 && i < 300 ? fast_frames[i] : slow_frames[i]);
  bytes short_varying;
  for (size_t i = 0; i < 100; i++) testkit::append(short_varying, i % 5 ? slow_frames[i] : fast_frames[i]);
  const struct {
    const char* name;
    bytes stream;
    const char* title;  // from the tags at the end
    int exact;
    int reads_at;
  } cases[] = {
      {"whole stream in the block, ID3v1", cat({&short44, &v1}), "Tail", 1, 1},
      {"padded frames, APEv2 and ID3v1", cat({&long44, &ape, &v1}), "Ape", 1, 1},
      {"no padding, a tag larger than the block", cat({&long48, &big_ape}), "Big", 1, 3},
      {"a last frame cut short", cut, "", 1, 1},
      {"frames never padded at 44.1 kHz", constant_rate(l3, 128, 600, false), "", 1, 1},
      {"Layer I padded in slots of 4 bytes", constant_rate(l1, 256, 2000, true), "", 1, 1},
      {"bit rate varying before the block", cat({&varying, &v1}), "Tail", 0, 1},
      {"bit rate varying, all in the block", short_varying, "", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    decoder m = open_memory(c.stream, defaults());
    int exact;
    const int64_t want = sorvan_length(m.get(), &exact);
    ASSERT_EQ(exact, 1);
    tail_source src{&c.stream};
    const sorvan_io io = tail_io(true);
    int error;
    decoder d(sorvan_open_callbacks(&io, &src, nullptr, &error), sorvan_decoder_free);
    ASSERT_TRUE(d) << sorvan_strerror(error);
    EXPECT_EQ(src.reads_at, c.reads_at);
    EXPECT_STREQ(sorvan_tags_of(d.get())->title, c.title);
    const int64_t length = sorvan_length(d.get(), &exact);
    EXPECT_EQ(exact, c.exact);
    if (c.exact) {
      EXPECT_EQ(length, want);
    }
    EXPECT_EQ(sorvan_info_of(d.get())->audio_end, sorvan_info_of(m.get())->audio_end);
    // The reading gives what the decode from memory gives, and ends where
    // the audio does.
    EXPECT_TRUE(read_rest(d.get()) == read_rest(m.get()));
    EXPECT_EQ(src.reads_at, c.reads_at);
  }

  // No tail where read_at is missing (also from a record of the version
  // before it, which ends at flags), fails or gives less than asked: the
  // length is the bit rate's estimate, the tags are those met on the way.
  const bytes tagged = cat({&long44, &ape, &v1});
  for (const int fail : {0, 1, 2, 3}) {
    SCOPED_TRACE(fail);
    tail_source src{&tagged};
    src.fail_at = fail;
    sorvan_io io = tail_io(fail != 0);
    if (fail == 3) io.size = offsetof(sorvan_io, read_at);
    int error;
    decoder d(sorvan_open_callbacks(&io, &src, nullptr, &error), sorvan_decoder_free);
    ASSERT_TRUE(d) << sorvan_strerror(error);
    EXPECT_EQ(src.reads_at, fail == 1 || fail == 2 ? 1 : 0);
    EXPECT_STREQ(sorvan_tags_of(d.get())->title, "");
    int exact;
    sorvan_length(d.get(), &exact);
    EXPECT_EQ(exact, 0);
    EXPECT_EQ(sorvan_info_of(d.get())->audio_end, static_cast<int64_t>(tagged.size()));
  }
}

// The tags at the end read from the last block of a costly source are the
// ones a file gives, whatever they are and however far back they reach:
// random runs of every kind (some larger than the block, some damaged)
// give the same tags, audio end and samples as the bytes in memory.
TEST(EngineLength, TheLastBlockGivesTheTagsAFileGives) {
  encoders enc;
  const bytes audio = enc.layer3(44100, 2, 128, 5);
  if (audio.empty()) GTEST_SKIP() << "shineenc is missing";
  const std::vector<bytes> pieces = {
      testkit::id3v1_tag("One", "Band", "", "2001", 1),
      testkit::tagplus_block("Plus", "", ""),
      testkit::ape_tag({{"Title", "Ape"}, {"Artist", "Ape Band"}}),
      testkit::ape_tag({{"Title", "Footer only"}}, false, true),
      testkit::ape_tag({{"Title", "Big"}, {"Cover Art (Front)", std::string(150000, 'c'), 2}}),
      testkit::lyrics3_tag("la la"),
      testkit::id3v2_tag(4, {{"TIT2", testkit::id3_text(3, "Appended")}}, 0x10),
      testkit::id3v2_tag(4, {{"TIT2", testkit::id3_text(3, "Big v2")}, {"APIC", testkit::id3_picture(140000)}}, 0x10),
      bytes(7, 'A'),  // damage
  };
  std::mt19937 random(7);
  for (int round = 0; round < 40; round++) {
    bytes s = audio;
    std::string trace;
    const int count = static_cast<int>(random() % 4);
    for (int n = count; n > 0; n--) {
      const size_t k = random() % pieces.size();
      testkit::append(s, pieces[k]);
      trace += std::to_string(k) + " ";
    }
    SCOPED_TRACE(trace);
    decoder m = open_memory(s, defaults());
    tail_source src{&s};
    const sorvan_io io = tail_io(true);
    int error;
    decoder d(sorvan_open_callbacks(&io, &src, nullptr, &error), sorvan_decoder_free);
    ASSERT_TRUE(d) << sorvan_strerror(error);
    // One block, and for a tag that reaches past it the block before it
    // and its text.
    EXPECT_LE(src.reads_at, 1 + 2 * count);
    const sorvan_tags* a = sorvan_tags_of(m.get());
    const sorvan_tags* b = sorvan_tags_of(d.get());
    EXPECT_STREQ(b->title, a->title);
    EXPECT_STREQ(b->artist, a->artist);
    EXPECT_EQ(b->count, a->count);
    EXPECT_EQ(sorvan_info_of(d.get())->audio_end, sorvan_info_of(m.get())->audio_end);
    int exact_m, exact_d;
    const int64_t want = sorvan_length(m.get(), &exact_m);
    const int64_t length = sorvan_length(d.get(), &exact_d);
    if (exact_d == 1) {
      EXPECT_EQ(length, want);
    }
    EXPECT_TRUE(read_rest(d.get()) == read_rest(m.get()));
  }
}

// A seek forward past the end of a forward-only source ends at the end: the
// next read says so and the place is the length.
TEST(EngineSources, ASeekPastTheEndOfAPipeStopsAtTheEnd) {
  testkit::header_fields l3;
  l3.layer = 3;
  l3.bitrate_index = 9;
  const bytes s = testkit::make_frames(l3, 20);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  close(fds[1]);
  int error;
  decoder d(sorvan_open_fd(fds[0], nullptr, &error), sorvan_decoder_free);
  ASSERT_TRUE(d) << sorvan_strerror(error);
  ASSERT_EQ(sorvan_seek(d.get(), 10000000), SORVAN_OK);
  const sorvan_pcm* p;
  EXPECT_EQ(sorvan_read(d.get(), &p), SORVAN_END);
  int exact;
  EXPECT_EQ(sorvan_tell(d.get()), sorvan_length(d.get(), &exact));
  EXPECT_EQ(sorvan_tell(d.get()), 20 * 1152);
  close(fds[0]);
}

// A pipe: read forward only; a seek forward decodes up to the place, a seek
// back is refused, and the samples are those of the memory source.
// Reads frames until the place lies n samples behind, then seeks back
// there: what follows must be the decode from the start.
void expect_back_seek(sorvan_decoder* d, const std::string& want, size_t unit, int64_t back) {
  const sorvan_pcm* p;
  while (sorvan_tell(d) < back + 1152 * 3 && sorvan_read(d, &p) == SORVAN_OK) {
  }
  const int64_t place = std::max<int64_t>(0, sorvan_tell(d) - back);
  SCOPED_TRACE(place);
  ASSERT_EQ(sorvan_seek(d, place), SORVAN_OK) << sorvan_last_error(d);
  EXPECT_EQ(sorvan_tell(d), place);
  std::string got;
  while (got.size() < 5000 * unit && sorvan_read(d, &p) == SORVAN_OK) {
    if (got.empty()) {
      EXPECT_EQ(p->position, place);
    }
    got.append(reinterpret_cast<const char*>(p->data), p->bytes);
  }
  ASSERT_GE(got.size(), 5000 * unit);
  got.resize(5000 * unit);
  EXPECT_TRUE(got == want.substr(static_cast<size_t>(place) * unit, got.size())) << "differs after the seek back";
}

// A pipe goes forward by decoding, and back within the bytes it still
// holds (the player's "," and "<" step back 16 and 200 frames).
TEST(EngineSources, APipeSeeksForwardByDecodingAndBackWithinWhatItHolds) {
  encoders enc;
  const bytes s = enc.layer3(32000, 1, 64);
  if (s.empty()) GTEST_SKIP() << "shineenc is missing";
  decoder m = open_memory(s, defaults());
  const std::string want = read_rest(m.get());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    for (size_t at = 0; at < s.size();) {
      const ssize_t n = write(fds[1], s.data() + at, std::min<size_t>(1000, s.size() - at));
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    close(fds[1]);
  });
  int error;
  decoder d(sorvan_open_fd(fds[0], nullptr, &error), sorvan_decoder_free);
  ASSERT_TRUE(d) << sorvan_strerror(error);
  EXPECT_EQ(sorvan_info_of(d.get())->seekable, 0);
  int exact;
  EXPECT_EQ(sorvan_length(d.get(), &exact), -1);
  ASSERT_EQ(sorvan_seek(d.get(), 5000), SORVAN_OK);
  EXPECT_EQ(sorvan_tell(d.get()), 5000);
  expect_back_seek(d.get(), want, 2, 16 * 1152 + 100);
  expect_back_seek(d.get(), want, 2, 3 * 1152 + 1);
  const std::string rest = read_rest(d.get());
  EXPECT_TRUE(rest == want.substr(want.size() - rest.size()));
  // At the end the length is known, and the start is still held.
  EXPECT_EQ(sorvan_length(d.get(), &exact), static_cast<int64_t>(want.size() / 2));
  EXPECT_EQ(exact, 1);
  ASSERT_EQ(sorvan_seek(d.get(), 0), SORVAN_OK);
  EXPECT_TRUE(read_rest(d.get()) == want);
  writer.join();
  close(fds[0]);
}

// Pushed bytes of a long stream: 200 frames back is held, the start is not.
TEST(EngineSources, PushedBytesSeekBackOverTheLast200Frames) {
  encoders enc;
  const bytes one = enc.layer2(48000, 2, 384, "joint");
  if (one.empty()) GTEST_SKIP() << "mp2enc is missing";
  bytes s;
  while (s.size() < 1300 * 1024) testkit::append(s, one);
  decoder m = open_memory(s, defaults());
  const std::string want = read_rest(m.get());
  const size_t unit = 4;

  decoder d(sorvan_decoder_new(nullptr, nullptr), sorvan_decoder_free);
  const sorvan_pcm* p;
  for (size_t at = 0; at < s.size(); at += 64 * 1024) {
    ASSERT_EQ(sorvan_feed(d.get(), s.data() + at, std::min<size_t>(64 * 1024, s.size() - at)), SORVAN_OK);
    while (sorvan_read(d.get(), &p) == SORVAN_OK) {
    }
  }
  const int64_t end = sorvan_tell(d.get());
  EXPECT_EQ(sorvan_seek(d.get(), 0), SORVAN_CANNOT_SEEK);
  EXPECT_EQ(sorvan_tell(d.get()), end);
  expect_back_seek(d.get(), want, unit, 200 * 1152 + 7);
  ASSERT_EQ(sorvan_feed_end(d.get()), SORVAN_OK);
  const std::string rest = read_rest(d.get());
  EXPECT_TRUE(rest == want.substr(want.size() - rest.size()));
}

// A reconnect (SORVAN_IO_GAP) lands inside a frame: the bytes before it
// end as a stream would, a header is searched anew without a word of
// damage, and the frames after it decode as from that frame on.
struct gap_source {
  bytes before, after;
  size_t at = 0;
  bool gapped = false;
};

TEST(EngineSources, AGapStartsANewSearchForAHeader) {
  encoders enc;
  const bytes s = enc.layer2(48000, 2, 192, "joint");
  if (s.empty()) GTEST_SKIP() << "mp2enc is missing";
  const std::vector<bytes> frames = testkit::split_frames(s);
  ASSERT_GE(frames.size(), 40u);
  gap_source g;
  for (size_t i = 0; i < 10; i++) testkit::append(g.before, frames[i]);
  g.before.resize(g.before.size() - 100);  // the gap cuts the tenth frame
  g.after.assign(frames[20].begin() + 300, frames[20].end());
  for (size_t i = 21; i < frames.size(); i++) testkit::append(g.after, frames[i]);
  sorvan_io io{};
  io.size = sizeof io;
  io.read = [](void* user, void* buffer, size_t n) -> long {
    gap_source& src = *static_cast<gap_source*>(user);
    const bytes& b = src.gapped ? src.after : src.before;
    if (src.at == b.size() && !src.gapped) {
      src.gapped = true;
      src.at = 0;
      return SORVAN_IO_GAP;
    }
    const size_t k = std::min({n, b.size() - src.at, size_t{700}});
    std::memcpy(buffer, b.data() + src.at, k);
    src.at += k;
    return static_cast<long>(k);
  };
  int error;
  decoder d(sorvan_open_callbacks(&io, &g, nullptr, &error), sorvan_decoder_free);
  ASSERT_TRUE(d) << sorvan_strerror(error);
  std::string got, notices;
  std::vector<int64_t> numbers;
  const sorvan_pcm* p;
  for (int r; (r = sorvan_read(d.get(), &p)) != SORVAN_END;) {
    ASSERT_EQ(r, SORVAN_OK);
    if (const char* n = sorvan_notices(d.get())) notices += n;
    numbers.push_back(p->frame_index);
    got.append(reinterpret_cast<const char*>(p->data), p->bytes);
  }
  EXPECT_EQ(notices, "");
  EXPECT_EQ(numbers.size(), 10 + frames.size() - 21);
  // One frame after the gap the filters hold nothing from before it; the
  // synthesis ring stands elsewhere than in a decode from the start, which
  // moves a sample's rounding by one at most.
  decoder m = open_memory(s, defaults());
  const std::string want = read_rest(m.get());
  const size_t tail = (frames.size() - 22) * 1152 * 2;
  ASSERT_GE(got.size(), tail * 2);
  std::vector<int16_t> a(tail), b(tail);
  std::memcpy(a.data(), got.data() + got.size() - tail * 2, tail * 2);
  std::memcpy(b.data(), want.data() + want.size() - tail * 2, tail * 2);
  int worst = 0;
  for (size_t k = 0; k < tail; k++) worst = std::max(worst, std::abs(a[k] - b[k]));
  EXPECT_LE(worst, 1);
}

// Callbacks that often have nothing yet (SORVAN_IO_AGAIN) and give few
// bytes at a time, with a seek and a size: the same samples, and the facts
// at the open.
struct slow_source {
  const bytes* data;
  size_t at = 0;
  int calls = 0;
};

TEST(EngineSources, CallbacksThatWaitGiveTheSameSamples) {
  encoders enc;
  bytes s = testkit::id3v2_tag(3, {{"TIT2", testkit::id3_text(0, "Slow")}});
  const bytes audio = enc.layer3(44100, 2, 128);
  if (audio.empty()) GTEST_SKIP() << "shineenc is missing";
  testkit::append(s, audio);
  testkit::append(s, testkit::id3v1_tag("", "Tail Artist", "", "1999", 1));
  decoder m = open_memory(s, defaults());
  const std::string want = read_rest(m.get());
  for (bool seekable : {false, true}) {
    SCOPED_TRACE(seekable);
    slow_source src{&s};
    sorvan_io io{};
    io.size = sizeof io;
    io.read = [](void* user, void* buffer, size_t bytes) -> long {
      auto* p = static_cast<slow_source*>(user);
      if (++p->calls % 3 == 0) return SORVAN_IO_AGAIN;
      const size_t n = std::min({bytes, size_t{777}, p->data->size() - p->at});
      std::memcpy(buffer, p->data->data() + p->at, n);
      p->at += n;
      return static_cast<long>(n);
    };
    if (seekable) {
      io.seek = [](void* user, int64_t offset) {
        auto* p = static_cast<slow_source*>(user);
        if (offset < 0 || static_cast<size_t>(offset) > p->data->size()) return -1;
        p->at = static_cast<size_t>(offset);
        return 0;
      };
      io.length = [](void* user) { return static_cast<int64_t>(static_cast<slow_source*>(user)->data->size()); };
    }
    int error;
    decoder d(sorvan_open_callbacks(&io, &src, nullptr, &error), sorvan_decoder_free);
    ASSERT_TRUE(d) << sorvan_strerror(error);
    // Asked while the source has nothing yet, the length is an estimate or
    // the right one: never a scan cut short taken for the whole.
    for (int n = 0; n < 3; n++) {
      int exact;
      const int64_t length = sorvan_length(d.get(), &exact);
      if (exact == 1) {
        EXPECT_EQ(length, static_cast<int64_t>(want.size() / 4));
      }
    }
    std::string got;
    const sorvan_pcm* p;
    for (int r, guard = 0; (r = sorvan_read(d.get(), &p)) != SORVAN_END && guard < 100000; guard++) {
      if (r == SORVAN_NEED_MORE) continue;
      ASSERT_EQ(r, SORVAN_OK);
      got.append(reinterpret_cast<const char*>(p->data), p->bytes);
    }
    EXPECT_TRUE(got == want);
    EXPECT_STREQ(sorvan_tags_of(d.get())->title, "Slow");
    EXPECT_STREQ(sorvan_tags_of(d.get())->artist, "Tail Artist");
    if (seekable) {
      int exact;
      EXPECT_EQ(sorvan_length(d.get(), &exact), static_cast<int64_t>(want.size() / 4));
      // A seek whose scan of the headers meets a read that waits says so and
      // stays where it is; one that gets through lands exactly.
      for (int i = 0; i < 4; i++) {
        const int64_t to = 40000 + i * 1000;
        const int r = sorvan_seek(d.get(), to);
        ASSERT_TRUE(r == SORVAN_OK || r == SORVAN_NEED_MORE) << sorvan_strerror(r);
        if (r != SORVAN_OK) continue;
        std::string rest;
        for (int k, guard = 0; (k = sorvan_read(d.get(), &p)) != SORVAN_END && guard < 100000; guard++) {
          if (k == SORVAN_NEED_MORE) continue;
          ASSERT_EQ(k, SORVAN_OK);
          rest.append(reinterpret_cast<const char*>(p->data), p->bytes);
        }
        EXPECT_TRUE(rest == want.substr(static_cast<size_t>(to) * 4));
      }
    }
  }
}

// Samples into a buffer, then frames: the frame reads go on with the rest
// of the frame the buffer read began, at its place, and nothing is lost.
TEST(EngineRead, SamplesThenFramesLoseNothing) {
  encoders enc;
  const bytes s = enc.layer3(44100, 2, 128);
  if (s.empty()) GTEST_SKIP() << "shineenc is missing";
  decoder whole = open_memory(s, defaults());
  const std::string want = read_rest(whole.get());
  for (size_t first : {size_t{1}, size_t{1000}, size_t{1152}, size_t{3000}}) {
    SCOPED_TRACE(first);
    decoder d = open_memory(s, defaults());
    std::string got(first * 4, '\0');
    size_t n = 0;
    ASSERT_EQ(sorvan_read_samples(d.get(), got.data(), first, &n), SORVAN_OK);
    ASSERT_EQ(n, first);
    EXPECT_EQ(sorvan_tell(d.get()), static_cast<int64_t>(first));
    got += read_rest(d.get());
    EXPECT_TRUE(got == want);
  }
}

// Whole frames of one stream and then of another: the second begins where
// the first ends.
bytes joined(const std::vector<bytes>& first, const std::vector<bytes>& second) {
  bytes s;
  for (const auto* part : {&first, &second})
    for (const bytes& f : *part) testkit::append(s, f);
  return s;
}

// A stream whose channel count changes, read into a buffer with the
// default output channels: the buffer keeps the layout the facts give (a
// mono part on both channels, a stereo part mixed), every sample is
// counted and the place follows.
TEST(EngineRead, ChannelChangesKeepTheBuffersLayout) {
  encoders enc;
  const bytes mono = enc.layer3(44100, 1, 64);
  const bytes stereo = enc.layer3(44100, 2, 128);
  if (mono.empty() || stereo.empty()) GTEST_SKIP() << "shineenc is missing";
  const std::vector<bytes> mono_frames = testkit::split_frames(mono), stereo_frames = testkit::split_frames(stereo);
  for (bool mono_first : {true, false}) {
    SCOPED_TRACE(mono_first);
    const bytes s = mono_first ? joined(mono_frames, stereo_frames) : joined(stereo_frames, mono_frames);
    decoder d = open_memory(s, defaults());
    const int channels = sorvan_info_of(d.get())->output_channels;
    EXPECT_EQ(channels, mono_first ? 1 : 2);
    int exact;
    const int64_t length = sorvan_length(d.get(), &exact);
    std::vector<int16_t> pcm;
    int64_t total = 0;
    for (;;) {
      std::vector<int16_t> piece(1000 * static_cast<size_t>(channels));
      size_t got = 0;
      const int r = sorvan_read_samples(d.get(), piece.data(), 1000, &got);
      total += static_cast<int64_t>(got);
      EXPECT_EQ(sorvan_tell(d.get()), total);
      pcm.insert(pcm.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got) * channels);
      if (r != SORVAN_OK) {
        EXPECT_EQ(r, SORVAN_END);
        break;
      }
    }
    EXPECT_EQ(total, length);
    if (channels == 2) {
      // The mono part, the second half of the samples, is the same on both
      // channels.
      ASSERT_EQ(mono_frames.size(), stereo_frames.size());
      size_t differ = 0;
      for (size_t i = pcm.size() * 3 / 4 & ~size_t{1}; i + 1 < pcm.size(); i += 2) differ += pcm[i] != pcm[i + 1];
      EXPECT_EQ(differ, 0u);
    }
  }
}

// A seek just past a change from stereo to mono, read into a buffer that
// holds whole frames: the stereo frames of the pre-roll go straight into
// the buffer and are passed over, the mono frame after them does not; the
// samples given are those a read from the start has there, and the place
// moves by what was given.
TEST(EngineRead, SeekPastAChannelChangeReadsIntoTheBufferInPlace) {
  encoders enc;
  const bytes mono = enc.layer3(44100, 1, 64);
  const bytes stereo = enc.layer3(44100, 2, 128);
  if (mono.empty() || stereo.empty()) GTEST_SKIP() << "shineenc is missing";
  const std::vector<bytes> stereo_frames = testkit::split_frames(stereo), mono_frames = testkit::split_frames(mono);
  const bytes s = joined(stereo_frames, mono_frames);
  sorvan_options o = defaults();
  o.gapless = 0;  // every frame keeps its 1152 samples: the change is at a known place
  const int64_t change = static_cast<int64_t>(stereo_frames.size()) * 1152;
  constexpr size_t WANT = 3000;
  decoder whole = open_memory(s, o);
  ASSERT_EQ(sorvan_info_of(whole.get())->output_channels, 2);
  std::vector<int16_t> all(static_cast<size_t>(change) * 8);  // room past both parts
  size_t total = 0;
  ASSERT_EQ(sorvan_read_samples(whole.get(), all.data(), all.size() / 2, &total), SORVAN_END);
  ASSERT_GT(total, static_cast<size_t>(change) + 1152 + WANT);
  for (int64_t place : {change, change + 100, change + 1152 + 700}) {
    SCOPED_TRACE(place);
    decoder d = open_memory(s, o);
    ASSERT_EQ(sorvan_seek(d.get(), place), SORVAN_OK);
    ASSERT_EQ(sorvan_tell(d.get()), place);
    std::vector<int16_t> got(WANT * 2);
    size_t n = 0;
    ASSERT_EQ(sorvan_read_samples(d.get(), got.data(), WANT, &n), SORVAN_OK);
    ASSERT_EQ(n, WANT);
    EXPECT_EQ(sorvan_tell(d.get()), place + static_cast<int64_t>(WANT));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin() + place * 2));
  }
}

// The tags at the end of a seekable source are facts at the open, before
// any sample is read; so is the information frame.
TEST(EngineFacts, TagsAtTheEndAreKnownAtTheOpen) {
  testkit::header_fields l3;
  l3.layer = 3;
  l3.bitrate_index = 9;
  bytes s = testkit::id3v2_tag(3, {{"TIT2", testkit::id3_text(0, "Front")}});
  testkit::append(s, testkit::info_frame(l3, "Xing", 20, 20 * 417, 576, 400));
  testkit::append(s, testkit::make_frames(l3, 20));
  testkit::append(s, testkit::id3v1_tag("Back", "Band", "Album", "2002", 17));
  testkit::temp_dir dir;
  const std::string path = dir.file("tagged.mp3");
  testkit::write_file(path, s);
  int error;
  decoder d(sorvan_open_file(path.c_str(), nullptr, &error), sorvan_decoder_free);
  ASSERT_TRUE(d) << sorvan_strerror(error);
  const sorvan_tags* t = sorvan_tags_of(d.get());
  EXPECT_STREQ(t->title, "Front");  // the tag in front comes first
  EXPECT_STREQ(t->artist, "Band");
  EXPECT_STREQ(t->album, "Album");
  EXPECT_STREQ(t->genre, "Rock");
  const sorvan_info* i = sorvan_info_of(d.get());
  EXPECT_EQ(i->ready, 1);
  EXPECT_EQ(i->info_kind, SORVAN_INFO_XING);
  EXPECT_EQ(i->info_frames, 20);
  EXPECT_EQ(i->layer, 3);
  EXPECT_EQ(i->rate, 44100);
  EXPECT_EQ(i->audio_end, static_cast<int64_t>(s.size() - 128));
  EXPECT_EQ(i->seekable, 1);
}

// Every conformance stream through a file gives the bytes the player
// writes with -s.
TEST(EngineConformance, FilesGiveWhatThePlayerWrites) {
  const std::string dir = testkit::vectors_dir();
  DIR* listing = opendir(dir.c_str());
  if (!listing) GTEST_SKIP() << "no conformance streams";
  std::vector<std::string> names;
  while (dirent* e = readdir(listing)) {
    const std::string n = e->d_name;
    if (n.size() > 4 && n.substr(n.size() - 4) == ".bit") names.push_back(n);
  }
  closedir(listing);
  std::sort(names.begin(), names.end());
  ASSERT_FALSE(names.empty());
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    const std::string path = dir + "/" + n;
    const std::string player = testkit::run_sorvan({"-q", "-s", path}).out;
    int error;
    decoder d(sorvan_open_file(path.c_str(), nullptr, &error), sorvan_decoder_free);
    ASSERT_TRUE(d) << sorvan_strerror(error);
    const std::string got = read_rest(d.get());
    EXPECT_EQ(got.size(), player.size());
    EXPECT_TRUE(got == player);
  }
}

// The whole-buffer calls give what reading frame by frame gives, for the
// whole stream and for a range.
// A buffer with room for many frames takes them straight from the
// synthesis; the samples must be those of frame reads with every output
// layout and rate, where the gapless trim cuts a frame, where a frame's
// channels are not the buffer's (a joined stream of one and two channels),
// and where the room left ends inside a frame. Nothing is written past the
// room asked for.
TEST(EngineRead, LargeBuffersGiveTheSamplesOfFrameReads) {
  encoders enc;
  const bytes stereo = enc.layer3(44100, 2, 128), mono = enc.layer3(44100, 1, 64);
  if (stereo.empty() || mono.empty()) GTEST_SKIP() << "shineenc is missing";
  const bytes trimmed = testkit::with_info_frame(stereo, testkit::lame_fields{.delay = 576, .padding = 700});
  bytes joined;
  for (const bytes* part : {&mono, &stereo})
    for (const bytes& f : testkit::split_frames(*part)) testkit::append(joined, f);
  struct layout {
    const char* name;
    int encoding, reduction, output_channels, channels;
    long rate;
  };
  const layout layouts[] = {
      {"s16", SORVAN_S16, SORVAN_FULL_RATE, 0, SORVAN_BOTH, 0},
      {"f32 at 48 kHz", SORVAN_F32, SORVAN_CONVERT_RATE, 0, SORVAN_BOTH, 48000},
      {"s24 at half the rate", SORVAN_S24, SORVAN_HALF_RATE, 0, SORVAN_BOTH, 0},
      {"s32 mixed to one", SORVAN_S32, SORVAN_FULL_RATE, 1, SORVAN_BOTH, 0},
      {"u8 both from one", SORVAN_U8, SORVAN_QUARTER_RATE, 2, SORVAN_LEFT, 0},
  };
  const struct {
    const char* name;
    const bytes* s;
  } streams[] = {{"stereo", &stereo}, {"gapless", &trimmed}, {"mono then stereo", &joined}};
  const int sizes[] = {2, 3, 4, 4, 1, 1, 1, 1};
  constexpr unsigned char CANARY = 0xA5;
  for (const auto& st : streams)
    for (const layout& l : layouts) {
      SCOPED_TRACE(std::string(st.name) + ", " + l.name);
      sorvan_options o = defaults();
      o.encoding = l.encoding;
      o.reduction = l.reduction;
      o.output_channels = l.output_channels;
      o.channels = l.channels;
      o.rate = l.rate;
      decoder d = open_memory(*st.s, o);
      const size_t unit = static_cast<size_t>(sizes[l.encoding] * sorvan_info_of(d.get())->output_channels);
      // Pieces too small for a frame's most go through the frame's own
      // buffer; where the channels do not change, they are the frame reads.
      std::string want;
      {
        decoder pieces = open_memory(*st.s, o);
        std::string piece(1000 * unit, '\0');
        size_t n = 0;
        for (int r = SORVAN_OK; r == SORVAN_OK;) {
          r = sorvan_read_samples(pieces.get(), piece.data(), 1000, &n);
          want.append(piece, 0, n * unit);
        }
        if (st.s != &joined) {
          decoder frames = open_memory(*st.s, o);
          EXPECT_TRUE(read_rest(frames.get()) == want);
        }
      }
      const size_t total = want.size() / unit;
      // The whole at once, then a room that ends inside a frame after
      // several whole ones, then the rest.
      std::string got;
      for (const size_t ask : {size_t{10 * 1152 + 517}, total}) {
        std::string room((ask + 4096) * unit, static_cast<char>(CANARY));
        size_t n = 0;
        const int r = sorvan_read_samples(d.get(), room.data(), ask, &n);
        ASSERT_TRUE(r == SORVAN_OK || r == SORVAN_END) << sorvan_strerror(r);
        got.append(room, 0, n * unit);
        EXPECT_EQ(room.find_first_not_of(static_cast<char>(CANARY), ask * unit), std::string::npos)
            << "written past the room";
      }
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want);
      sorvan_audio* a = nullptr;
      ASSERT_EQ(sorvan_decode_memory(st.s->data(), st.s->size(), &o, 0, -1, &a), SORVAN_OK);
      EXPECT_TRUE(std::string(static_cast<const char*>(a->data), a->bytes) == want);
      sorvan_audio_free(a);
    }
}

// The whole-buffer call sizes its block by a guess from the first frame's
// bit rate: right, too small (a first frame faster than the rest) or too
// large (slower), for a block small enough for the heap and one of many
// megabytes; every sample must be there and the block hold exactly them.
TEST(EngineWhole, BlocksOfEveryGuessHoldEverySample) {
  testkit::header_fields fast, slow;
  fast.layer = slow.layer = 3;
  fast.bitrate_index = 14;  // 320 kbit/s
  slow.bitrate_index = 1;   // 32 kbit/s
  const struct {
    const char* name;
    const testkit::header_fields* first;
    const testkit::header_fields* rest;
    int frames;
  } cases[] = {
      {"right, small", &fast, &fast, 300},      {"too small, small", &fast, &slow, 300},
      {"too large, small", &slow, &fast, 300},  {"right, large", &slow, &slow, 9000},
      {"too small, large", &fast, &slow, 9000}, {"too large, large", &slow, &fast, 9000},
  };
  sorvan_options o = defaults();
  o.encoding = SORVAN_F32;  // 9000 frames: 79 MB
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bytes s = testkit::make_frame(*c.first);
    testkit::append(s, testkit::make_frames(*c.rest, c.frames - 1));
    sorvan_audio* a = nullptr;
    ASSERT_EQ(sorvan_decode_memory(s.data(), s.size(), &o, 0, -1, &a), SORVAN_OK);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->frames, int64_t{c.frames} * 1152);
    ASSERT_EQ(a->bytes, static_cast<size_t>(a->frames) * 2 * 4);
    const auto* p = static_cast<const unsigned char*>(a->data);
    EXPECT_EQ(std::count(p, p + a->bytes, 0), static_cast<std::ptrdiff_t>(a->bytes));  // silence, every byte there
    sorvan_audio_free(a);
  }
}

TEST(EngineWhole, ABufferOrAFileInOneCall) {
  encoders enc;
  const bytes s = enc.layer3(22050, 2, 64);
  if (s.empty()) GTEST_SKIP() << "shineenc is missing";
  decoder m = open_memory(s, defaults());
  const std::string want = read_rest(m.get());
  sorvan_audio* a = nullptr;
  ASSERT_EQ(sorvan_decode_memory(s.data(), s.size(), nullptr, 0, -1, &a), SORVAN_OK);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->frames, static_cast<int64_t>(want.size() / 4));
  EXPECT_EQ(a->rate, 22050);
  EXPECT_EQ(a->channels, 2);
  EXPECT_TRUE(std::string(static_cast<const char*>(a->data), a->bytes) == want);
  EXPECT_EQ(a->info->layer, 3);
  sorvan_audio_free(a);

  const std::string path = enc.dir().file("whole.mp3");
  testkit::write_file(path, s);
  ASSERT_EQ(sorvan_decode_file(path.c_str(), nullptr, 1000, 9000, &a), SORVAN_OK);
  EXPECT_EQ(a->frames, 8000);
  EXPECT_TRUE(std::string(static_cast<const char*>(a->data), a->bytes) == want.substr(1000 * 4, 8000 * 4));
  sorvan_audio_free(a);
  // A stop past the end is the end.
  ASSERT_EQ(sorvan_decode_file(path.c_str(), nullptr, 0, int64_t{1} << 40, &a), SORVAN_OK);
  EXPECT_EQ(a->bytes, want.size());
  sorvan_audio_free(a);
  EXPECT_EQ(sorvan_decode_file(enc.dir().file("none.mp3").c_str(), nullptr, 0, -1, &a), SORVAN_IO_ERROR);
  EXPECT_EQ(a, nullptr);

  // sorvan_read_samples in pieces that cut frames: the same samples.
  decoder d = open_memory(s, defaults());
  std::string got;
  std::vector<unsigned char> piece(1000 * 4);
  size_t n;
  int r;
  while ((r = sorvan_read_samples(d.get(), piece.data(), 1000, &n)) == SORVAN_OK || (r == SORVAN_END && n)) {
    got.append(reinterpret_cast<const char*>(piece.data()), n * 4);
    EXPECT_EQ(sorvan_tell(d.get()), static_cast<int64_t>(got.size() / 4));
    if (r == SORVAN_END) break;
  }
  EXPECT_TRUE(got == want);
}

}  // namespace
