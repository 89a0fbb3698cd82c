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
  bytes layer3(int rate, int channels, int kbps) {
    const std::string wav = dir_.file("in" + std::to_string(n_) + ".wav");
    const std::string out = dir_.file("out" + std::to_string(n_++) + ".mp3");
    testkit::write_file(wav, testkit::make_wav(testkit::test_signal(rate * 3, channels, rate), channels, rate));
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

// The frames of a stream without tags, by their headers.
std::vector<bytes> frames_of(const bytes& s) {
  std::vector<bytes> frames;
  for (size_t pos = 0; pos + 4 <= s.size();) {
    const uint32_t w = uint32_t{s[pos]} << 24 | uint32_t{s[pos + 1]} << 16 | uint32_t{s[pos + 2]} << 8 | s[pos + 3];
    const int size = testkit::body_size(testkit::parse_header(w)) + 4;
    if (size <= 4 || pos + static_cast<size_t>(size) > s.size()) break;
    frames.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(pos),
                        s.begin() + static_cast<std::ptrdiff_t>(pos) + size);
    pos += static_cast<size_t>(size);
  }
  return frames;
}

// Frames of two encodings of one signal in runs of varying length: a
// stream whose bit rate varies (the encoder leaves the reservoir empty, so
// any frame follows any other).
bytes variable_rate(const bytes& a, const bytes& b) {
  const std::vector<bytes> fa = frames_of(a), fb = frames_of(b);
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
    bytes toc = testkit::info_frame(first_header(vbr), "Xing", static_cast<uint32_t>(frames_of(vbr).size()),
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
  const uint32_t frames = static_cast<uint32_t>(frames_of(audio).size());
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

// A pipe: read forward only; a seek forward decodes up to the place, a seek
// back is refused, and the samples are those of the memory source.
TEST(EngineSources, APipeSeeksForwardByDecodingAndNotBack) {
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
  const std::string rest = read_rest(d.get());
  EXPECT_TRUE(rest == want.substr(5000 * 2));
  EXPECT_EQ(sorvan_seek(d.get(), 100), SORVAN_CANNOT_SEEK);
  // At the end the length is known.
  EXPECT_EQ(sorvan_length(d.get(), &exact), static_cast<int64_t>(want.size() / 2));
  EXPECT_EQ(exact, 1);
  writer.join();
  close(fds[0]);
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
