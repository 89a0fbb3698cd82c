// Streams as people have them: tags in front, in the middle and at the end,
// information frames with their counts and the LAME tag's gapless trim,
// free format, garbage that looks like headers, joined files that change
// format, and sources that never end. The frames are read in this process
// as the player reads them; the player's output is checked with -s.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "input.h"
#include "status.h"
#include "stream_input.h"
#include "tags.h"
#include "testkit.h"

namespace {

using testkit::bytes;
using testkit::header_fields;

struct seen {
  int64_t offset;
  int body_size;
  int first_byte;
  int freq_index;
  bool operator==(const seen&) const = default;
};

class TaggedStream : public stream_input::reading_test {
 protected:
  // Every frame, with what the player says of the stream on standard error.
  std::vector<seen> read_all(std::string* err = nullptr) {
    testing::internal::CaptureStderr();
    std::vector<seen> frames;
    for (int limit = 100000; limit > 0 && read_frame(false); limit--)
      frames.push_back({last.offset, fr.body_size, marker(), fr.freq_index});
    const std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return frames;
  }
  // The same stream from a file and from a pipe in small pieces must give
  // the same frames and messages.
  std::vector<seen> read_both(const bytes& s, std::string* err) {
    open_file(s, &notice_);
    const std::vector<seen> from_file = read_all(err);
    testkit::pipe_feeder feeder(s, 100, 0);
    open_pipe(feeder, s, &notice_);
    std::string pipe_err;
    EXPECT_EQ(read_all(&pipe_err), from_file);
    EXPECT_EQ(pipe_err, *err);
    input_close(in);
    return from_file;
  }

  std::string notice_;
};

const header_fields l2 = {};  // MPEG-1 Layer II 128 kbit/s 44100 Hz: 417-byte frames

bytes numbered(const header_fields& h, int count, int first = 1) {
  bytes all;
  for (int i = 0; i < count; i++)
    testkit::append(all, testkit::make_frame(h, static_cast<unsigned char>(first + i)));
  return all;
}

// The frames' first body bytes, which count up.
std::vector<int> numbers(const std::vector<seen>& frames) {
  std::vector<int> n;
  for (const seen& f : frames) n.push_back(f.first_byte);
  return n;
}

std::vector<int> one_to(int n) {
  std::vector<int> v;
  for (int i = 1; i <= n; i++) v.push_back(i);
  return v;
}

TEST_F(TaggedStream, Id3v2InFrontIsSkippedWhole) {
  // Pictures full of 0xFF would be full of sync words if they were searched.
  struct row {
    int version;
    unsigned flags;
    const char* id;
  } rows[] = {{2, 0, "PIC"}, {3, 0, "APIC"}, {3, 0x80, "APIC"}, {4, 0, "APIC"}, {4, 0x10, "APIC"}};
  for (const row& r : rows) {
    bytes s = testkit::id3v2_tag(r.version, {{r.id, testkit::id3_picture(30000)},
                                             {r.version == 2 ? "TT2" : "TIT2", testkit::id3_text(0, "T")}},
                                 r.flags, 64);
    const int64_t start = static_cast<int64_t>(s.size());
    testkit::append(s, numbered(l2, 3));
    std::string err;
    const auto frames = read_both(s, &err);
    EXPECT_EQ(err, "") << r.version << " " << r.flags;
    ASSERT_EQ(frames.size(), 3u) << r.version;
    EXPECT_EQ(frames[0].offset, start);
    EXPECT_EQ(numbers(frames), one_to(3));
  }
}

TEST_F(TaggedStream, TagsBetweenJoinedFilesAndAfterDamage) {
  // Two tagged files joined: the first's end tags, the second's ID3v2.
  bytes s = numbered(l2, 2);
  testkit::append(s, testkit::ape_tag(true, true));
  testkit::append(s, testkit::id3v1_tag("a", "b", "c", "2000", 1));
  testkit::append(s, testkit::id3v2_tag(3, {{"APIC", testkit::id3_picture(3000)}}));
  testkit::append(s, numbered(l2, 2, 3));
  // A damaged header, then a tag where the search goes on.
  testkit::append(s, {0x12, 0x34, 0x56});
  testkit::append(s, testkit::id3v2_tag(4, {{"APIC", testkit::id3_picture(2000)}}));
  testkit::append(s, numbered(l2, 2, 5));
  std::string err;
  const auto frames = read_both(s, &err);
  EXPECT_EQ(numbers(frames), one_to(6));
  EXPECT_EQ(err,
            "Illegal Audio-MPEG-Header 0x123456" + std::string("49") + " at offset 0x" + [&] {
              char b[16];
              std::snprintf(b, sizeof b, "%lx", static_cast<unsigned long>(frames[3].offset + 417));
              return std::string(b);
            }() + ".\nSkipped 3 bytes in input.\n");
}

TEST_F(TaggedStream, TagsAtTheEndEndTheStreamSilently) {
  const bytes v1 = testkit::id3v1_tag("t", "a", "l", "1999", 3);
  const bytes v24 = testkit::id3v2_tag(4, {{"TIT2", testkit::id3_text(0, "appended")}}, 0x10);
  struct row {
    bytes tail;
    const char* why;
  } rows[] = {
      {v1, "ID3v1"},
      {[&] { bytes b = testkit::tagplus_block("x", "y", "z"); testkit::append(b, v1); return b; }(), "TAG+ and ID3v1"},
      {testkit::ape_tag(true, true), "APEv2 with header"},
      {testkit::ape_tag(false, true), "APEv2 footer only"},
      {[&] { bytes b = testkit::ape_tag(false, true); testkit::append(b, v1); return b; }(), "APEv2 and ID3v1"},
      {[&] { bytes b = testkit::lyrics3_tag("words\r\nmore"); testkit::append(b, v1); return b; }(), "Lyrics3 and ID3v1"},
      {v24, "ID3v2.4 appended with footer"},
  };
  for (const row& r : rows) {
    bytes s = numbered(l2, 3);
    testkit::append(s, r.tail);
    std::string err;
    const auto frames = read_both(s, &err);
    EXPECT_EQ(numbers(frames), one_to(3)) << r.why;
    EXPECT_EQ(err, "") << r.why;
  }
}

TEST_F(TaggedStream, TagLongerThanTheStreamEndsItWithOneMessage) {
  bytes s = testkit::id3v2_tag(3, {{"TIT2", testkit::id3_text(0, "x")}});
  s[6] = 0x7f;  // claims about 256 MB
  testkit::append(s, numbered(l2, 3));
  std::string err;
  EXPECT_TRUE(read_both(s, &err).empty());
  EXPECT_EQ(err, "Tag runs past the end of the stream.\n");
}

TEST_F(TaggedStream, FakeHeadersInGarbageAreNotTaken) {
  // Garbage with header words whose frames are not followed by another
  // header: an MPEG-2.5 Layer I one (which would freeze 8000 Hz), a Layer III
  // one, and sync bytes everywhere.
  std::mt19937 rng(7);
  bytes s;
  for (int i = 0; i < 3000; i++) s.push_back(static_cast<unsigned char>(rng() & 0xff));
  const uint32_t fakes[] = {0xffe3e460, 0xfffb9064, 0xfffd8440};
  for (int i = 0; i < 3; i++)
    for (int b = 0; b < 4; b++) s[static_cast<size_t>(200 + 900 * i + b)] = static_cast<unsigned char>(fakes[i] >> (24 - 8 * b));
  for (size_t i = 2900; i < 3000; i++) s[i] = 0xff;
  const int64_t start = static_cast<int64_t>(s.size());
  header_fields h48 = l2;
  h48.freq_bits = 1;
  testkit::append(s, numbered(h48, 3));
  std::string err;
  const auto frames = read_both(s, &err);
  ASSERT_EQ(frames.size(), 3u) << err;
  EXPECT_EQ(frames[0].offset, start);
  EXPECT_EQ(frames[0].freq_index, 1);
  EXPECT_EQ(fr.layer, 2);
  EXPECT_EQ(err, "Junk at the beginning\n");
}

TEST_F(TaggedStream, HeaderWordInTheLastBodyIsNoFileBehindIt) {
  // A few stray bytes after the last frame, whose body holds a header word
  // of another kind that would run past the end: no frame of its own.
  const uint32_t fake = 0xfffd8440;  // Layer II, 48 kHz, 336 bytes
  for (const bytes& tail : {bytes(10, 'x'), bytes(10, 0), bytes{}}) {
    bytes s = numbered(l2, 3);
    for (int b = 0; b < 4; b++) s[s.size() - 50 + static_cast<size_t>(b)] = static_cast<unsigned char>(fake >> (24 - 8 * b));
    testkit::append(s, tail);
    std::string err;
    const auto frames = read_both(s, &err);
    EXPECT_EQ(numbers(frames), one_to(3)) << tail.size() << err;
    for (const seen& f : frames) EXPECT_EQ(f.freq_index, 0);
  }
}

TEST_F(TaggedStream, JoinedFilesOfAnotherFrequencyPlayAtTheirOwn) {
  header_fields h48 = l2;
  h48.freq_bits = 1;
  bytes s = numbered(l2, 3);
  testkit::append(s, numbered(h48, 3, 4));
  std::string err;
  const auto frames = read_both(s, &err);
  EXPECT_EQ(err, "");
  ASSERT_EQ(numbers(frames), one_to(6));
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(frames[static_cast<size_t>(i)].freq_index, i < 3 ? 0 : 1) << i;
    EXPECT_EQ(frames[static_cast<size_t>(i)].body_size, i < 3 ? 413 : 380) << i;
  }

  // The first file's last frame cut short: the second file's first header
  // lies inside it, and is found there, silently.
  bytes cut = numbered(l2, 3);
  cut.resize(cut.size() - 3);
  const int64_t second = static_cast<int64_t>(cut.size());
  testkit::append(cut, numbered(h48, 3, 4));
  const auto joined = read_both(cut, &err);
  EXPECT_EQ(err, "");
  ASSERT_EQ(numbers(joined), one_to(6));
  EXPECT_EQ(joined[3].offset, second);
  EXPECT_EQ(joined[3].freq_index, 1);

  // Damage, then a file of another kind: the resync takes it.
  bytes damaged = numbered(l2, 3);
  testkit::append(damaged, {0x12, 0x34, 0x56, 0x78, 0x9a});
  testkit::append(damaged, numbered(h48, 3, 4));
  const auto resynced = read_both(damaged, &err);
  EXPECT_EQ(err, "Illegal Audio-MPEG-Header 0x12345678 at offset 0x4e3.\nSkipped 5 bytes in input.\n");
  ASSERT_EQ(numbers(resynced), one_to(6));
  EXPECT_EQ(resynced[5].freq_index, 1);
  EXPECT_EQ(resynced[5].body_size, 380);
}

// Frames of random bodies with a free-format copy: the same bytes with
// bit-rate index 0.
struct free_pair {
  bytes fixed, free;
};
free_pair free_format_pair(header_fields h, int count) {
  std::mt19937 rng(11);
  free_pair p;
  for (int i = 0; i < count; i++) {
    h.padding = i % 3 == 1;
    bytes f = testkit::make_frame(h);
    for (size_t k = 4; k < f.size(); k++) f[k] = static_cast<unsigned char>(rng() & 0xff);
    testkit::append(p.fixed, f);
    f[2] &= 0x0f;
    testkit::append(p.free, f);
  }
  return p;
}

TEST_F(TaggedStream, FreeFormatLengthIsMeasured) {
  const header_fields shapes[] = {
      {.layer = 1, .bitrate_index = 6, .mode = 0},
      {.layer = 2, .bitrate_index = 8, .mode = 1},
      {.layer = 3, .bitrate_index = 9, .mode = 0},
      {.version = 2, .layer = 3, .bitrate_index = 14, .freq_bits = 2, .mode = 3},
  };
  for (const header_fields& h : shapes) {
    const free_pair p = free_format_pair(h, 7);
    std::string err;
    open_file(p.fixed, &notice_);
    auto fixed = read_all(&err);
    open_file(p.free, &notice_);
    auto free = read_all(&err);
    EXPECT_EQ(err, "") << h.layer;
    ASSERT_EQ(free.size(), 7u) << h.layer;
    for (size_t i = 0; i < 7; i++) EXPECT_EQ(free[i].body_size, fixed[i].body_size) << h.layer << " " << i;
    EXPECT_EQ(free[6].offset, fixed[6].offset);
  }
}

TEST_F(TaggedStream, XingFrameIsNotPlayedAndGivesTheCounts) {
  const header_fields l3{.layer = 3, .bitrate_index = 9, .mode = 0};
  bytes s = testkit::info_frame(l3, "Xing", 20, 12345);
  testkit::append(s, numbered(l3, 10));
  testkit::append(s, numbered({.layer = 3, .bitrate_index = 14, .mode = 0}, 10, 11));
  std::string err;
  const auto frames = read_both(s, &err);
  EXPECT_EQ(numbers(frames), one_to(20));
  EXPECT_EQ(err, "");
  open_file(s, &notice_);
  const sorvan_info* info = sorvan_info_of(in.decoder);
  EXPECT_EQ(info->info_kind, SORVAN_INFO_XING);
  EXPECT_EQ(info->info_frames, 20);
  // The total of the progress line and the length of the song.
  int exact = 0;
  EXPECT_EQ(sorvan_frame_count(in.decoder, &exact), 20);
  EXPECT_EQ(sorvan_length(in.decoder, &exact), 20 * 1152);
  EXPECT_EQ(exact, 1);
  testing::internal::CaptureStderr();
  print_stat(10, sorvan_frame_count(in.decoder, &exact), 0, -1, 0, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr().substr(0, 25), "\rFrame#    10/   20 ( 50%");
}

TEST(InformationFrame, CountsThatMakeNoSenseAreHarmless) {
  // The total is the frames the file holds, whatever the count says (0,
  // 2^32-1, too few); a LAME tag whose delay and padding leave nothing of
  // the frames it counts is ignored. None of them crashes or hangs.
  testkit::temp_dir dir;
  const header_fields l3{.layer = 3, .bitrate_index = 9, .mode = 0};
  struct row {
    uint32_t frames;
    int delay, padding;
    const char* total;  // of the progress lines
    size_t bytes_out;
  } rows[] = {
      {0, 576, 1000, "   10", 10 * 1152 * 4},
      {0xffffffffU, -1, 0, "   10", 10 * 1152 * 4},
      {10, 4095, 4095, "   10", (10 * 1152 - 2 * 4095) * 4},
      {2, 4095, 4095, "   10", 10 * 1152 * 4},
  };
  for (const row& r : rows) {
    bytes s = testkit::info_frame(l3, "Xing", r.frames, 0, r.delay, r.padding);
    testkit::append(s, testkit::make_frames(l3, 10));
    testkit::write_file(dir.file("x.mp3"), s);
    auto run = testkit::run_sorvan({"-s", dir.file("x.mp3")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.size(), r.bytes_out) << r.frames;
    EXPECT_NE(run.err.find("\rFrame#     0/" + std::string(r.total) + " ("), std::string::npos) << run.err;
  }
}

TEST_F(TaggedStream, FrameNumberFollowsTheStreamThroughStepsBack) {
  // The gapless trim places every frame by this number: it must name the
  // frame read after reading on and after stepping back.
  bytes s = numbered(l2, 40);
  open_file(s, &notice_);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 30; i++) {
    ASSERT_TRUE(read_frame());
    ASSERT_EQ(last.index, marker() - 1);
  }
  for (int back : {16, 5, 3}) {
    ASSERT_EQ(sorvan_seek(in.decoder, sorvan_tell(in.decoder) - back * 1152), SORVAN_OK);
    ASSERT_TRUE(read_frame());
    EXPECT_EQ(last.index, marker() - 1) << back;
    EXPECT_EQ(pcm->position, last.index * 1152) << back;
  }
  testing::internal::GetCapturedStderr();
}

// A Layer III stream of shineenc with its first header.
struct shine_stream {
  bytes data;
  header_fields first;
  int frames = 0;
};

bool encode(const testkit::temp_dir& dir, const std::string& name, int channels, double seconds, shine_stream* out) {
  const int rate = 44100;
  const auto pcm = testkit::test_signal(static_cast<int>(seconds * rate), channels, rate);
  const std::string wav = dir.file(name + ".wav"), mp3 = dir.file(name + ".mp3");
  testkit::write_file(wav, testkit::make_wav(pcm, channels, rate));
  if (!testkit::shine_encode(wav, mp3, channels == 1 ? std::vector<std::string>{"-m", "-b", "64"} : std::vector<std::string>{"-b", "128"}))
    return false;
  out->data = testkit::read_file(mp3);
  const uint32_t w = static_cast<uint32_t>(out->data[0]) << 24 | out->data[1] << 16 | out->data[2] << 8 | out->data[3];
  out->first = testkit::parse_header(w);
  out->first.padding = 0;
  // Whole frames plus a last one cut short.
  size_t pos = 0;
  while (pos + 4 <= out->data.size()) {
    const uint32_t h = static_cast<uint32_t>(out->data[pos]) << 24 | out->data[pos + 1] << 16 | out->data[pos + 2] << 8 |
                       out->data[pos + 3];
    pos += static_cast<size_t>(testkit::body_size(testkit::parse_header(h)) + 4);
    out->frames++;
  }
  return true;
}

std::vector<int16_t> decoded(const std::vector<std::string>& args, const testkit::run_options& o = {}) {
  auto r = testkit::run_sorvan(args, o);
  EXPECT_EQ(r.status, 0) << r.err;
  return testkit::to_samples(r.out);
}

std::vector<int16_t> slice(const std::vector<int16_t>& v, size_t from, size_t count) {
  from = std::min(from, v.size());
  return std::vector<int16_t>(v.begin() + static_cast<long>(from),
                              v.begin() + static_cast<long>(std::min(v.size(), from + count)));
}

class Gapless : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!encode(dir, "stereo", 2, 1.5, &stereo)) GTEST_SKIP() << "shineenc not available";
  }
  // The stream behind an Info frame with a LAME tag.
  bytes with_lame(const shine_stream& s, int delay, int padding) {
    bytes b = testkit::info_frame(s.first, "Info", static_cast<uint32_t>(s.frames),
                                  static_cast<uint32_t>(s.data.size() + 417), delay, padding);
    testkit::append(b, s.data);
    return b;
  }
  std::string put(const std::string& name, const bytes& b) {
    testkit::write_file(dir.file(name), b);
    return dir.file(name);
  }
  testkit::temp_dir dir;
  shine_stream stereo;
};

TEST_F(Gapless, LibraryFileDecodesToTheBareStreamLessTheTrim) {
  const int delay = 576, padding = 1200;
  const std::vector<int16_t> bare = decoded({"-q", "-s", put("bare.mp3", stereo.data)});
  ASSERT_EQ(static_cast<int>(bare.size()), stereo.frames * 1152 * 2);

  bytes lib = testkit::id3v2_tag(3, {{"APIC", testkit::id3_picture(200000)},
                                     {"TIT2", testkit::id3_text(1, std::string("\xff\xfe" "D\0e\0m\0o\0 \0S\0o\0n\0g\0", 20))},
                                     {"TPE1", testkit::id3_text(0, "Band\x1b[31m")}});
  testkit::append(lib, with_lame(stereo, delay, padding));
  testkit::append(lib, testkit::id3v1_tag("Old title", "Old artist", "The Album", "2003", 17));
  const std::string path = put("lib.mp3", lib);

  const size_t length = static_cast<size_t>(stereo.frames * 1152 - delay - padding) * 2;
  const std::vector<int16_t> want = slice(bare, static_cast<size_t>(delay + 529) * 2, length);
  ASSERT_EQ(want.size(), length);
  auto r = testkit::run_sorvan({"-s", path});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testkit::to_samples(r.out), want);
  EXPECT_NE(r.err.find("Title:   Demo Song\nArtist:  Band?[31m\nAlbum:   The Album\nYear:    2003\nGenre:   Rock\n"
                       "MPEG 1.0, Layer: III"),
            std::string::npos)
      << r.err;
  for (const char* bad : {"Junk", "Illegal", "Skipped", "\x1b"}) EXPECT_EQ(r.err.find(bad), std::string::npos) << bad;
  // The total of every progress line is the information frame's count.
  int lines = 0;
  for (size_t at = r.err.find("\rFrame#"); at != std::string::npos; at = r.err.find("\rFrame#", at + 1)) {
    testkit::progress_line line;
    ASSERT_GT(testkit::parse_progress_line(r.err, at, &line), 0u);
    EXPECT_EQ(line.total, stereo.frames);
    lines++;
  }
  EXPECT_GT(lines, 2);

  // From a pipe: the same samples, the ID3v1 tag unseen before the end.
  testkit::run_options o;
  o.input = testkit::as_string(lib);
  auto p = testkit::run_sorvan({"-s", "-"}, o);
  EXPECT_EQ(testkit::to_samples(p.out), want);
  EXPECT_NE(p.err.find("Title:   Demo Song\n"), std::string::npos);
  EXPECT_EQ(p.err.find("Album:"), std::string::npos) << p.err;
  for (const char* bad : {"Junk", "Illegal", "Skipped"}) EXPECT_EQ(p.err.find(bad), std::string::npos) << bad << p.err;

  // Without the trim: the bare stream; -q: no tag lines.
  auto q = testkit::run_sorvan({"-q", "--no-gapless", "-s", path});
  EXPECT_EQ(testkit::to_samples(q.out), bare);
  EXPECT_EQ(q.err.find("Title:"), std::string::npos);
}

TEST_F(Gapless, TrimAtReducedRatesAndWithSkipping) {
  const int delay = 1000, padding = 1500;
  const std::string path = put("lame.mp3", with_lame(stereo, delay, padding));
  const double length = stereo.frames * 1152.0 - delay - padding;
  struct row {
    std::vector<std::string> args;
    double factor;
  } rows[] = {{{"-2"}, 0.5}, {{"-4"}, 0.25}, {{"-r", "48000"}, 48000 / 44100.0}, {{"-m"}, 1}};
  for (const row& r : rows) {
    std::vector<std::string> args = r.args;
    args.insert(args.end(), {"-q", "-s", path});
    const std::vector<int16_t> out = decoded(args);
    const int channels = r.args[0] == "-m" ? 1 : 2;
    EXPECT_NEAR(static_cast<double>(out.size()) / channels, length * r.factor, 2) << r.args[0];
  }
  // -k: the skipped frames hold the start trim and more; -n: the end trim is
  // never reached.
  const std::vector<int16_t> all = decoded({"-q", "-s", path});
  // The first played frame has no history, so the comparison starts a frame
  // later; the synthesis then runs at another phase of its ring (1 LSB).
  const std::vector<int16_t> skipped = decoded({"-q", "-k", "5", "-s", path});
  const size_t start = static_cast<size_t>(5 * 1152 - delay - 529) * 2;
  ASSERT_EQ(skipped.size(), all.size() - start);
  for (size_t i = 1152 * 2; i < skipped.size(); i++) ASSERT_NEAR(skipped[i], all[start + i], 1) << i;
  const std::vector<int16_t> counted = decoded({"-q", "-n", "3", "-s", path});
  EXPECT_EQ(counted, slice(all, 0, static_cast<size_t>(3 * 1152 - delay - 529) * 2));
}

TEST_F(Gapless, EveryFileStartsClean) {
  shine_stream mono;
  ASSERT_TRUE(encode(dir, "mono", 1, 0.7, &mono));
  const std::string a = put("a.mp3", stereo.data), m = put("m.mp3", mono.data);
  const std::vector<int16_t> one = decoded({"-q", "-s", a});
  // The same file twice: the second is the first again, sample for sample.
  std::vector<int16_t> twice = one;
  twice.insert(twice.end(), one.begin(), one.end());
  EXPECT_EQ(decoded({"-q", "-s", a, a}), twice);
  // A mono file before a stereo one (written to both channels): nothing of
  // its end lands in the stereo file's start.
  const std::vector<int16_t> mono_out = decoded({"-q", "-s", m});
  std::vector<int16_t> joined = decoded({"-q", "-s", m, a});
  ASSERT_EQ(joined.size(), mono_out.size() + one.size());
  EXPECT_EQ(slice(joined, mono_out.size(), one.size()), one);

  // Two gapless tracks: each trimmed as alone, joined without a gap.
  const std::string t1 = put("t1.mp3", with_lame(stereo, 576, 800)), t2 = put("t2.mp3", with_lame(stereo, 576, 1100));
  std::vector<int16_t> both = decoded({"-q", "-s", t1});
  const std::vector<int16_t> second = decoded({"-q", "-s", t2});
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(decoded({"-q", "-s", t1, t2}), both);
}

TEST_F(Gapless, EachJoinedPartOfOneStreamHasItsOwnTrim) {
  // Files joined into one stream (cat a b > c, or a pipe): the first file's
  // trim ends with it; what follows is trimmed by its own information frame
  // or not at all, never cut away.
  const bytes t1 = with_lame(stereo, 576, 800), t2 = with_lame(stereo, 1000, 1100);
  const std::vector<int16_t> first = decoded({"-q", "-s", put("t1.mp3", t1)});
  const size_t tracks[] = {static_cast<size_t>(stereo.frames * 1152 - 1000 - 1100) * 2,
                           static_cast<size_t>(stereo.frames * 1152) * 2};
  const bytes* seconds[] = {&t2, &stereo.data};
  for (int k = 0; k < 2; k++) {
    bytes joined = t1;
    testkit::append(joined, *seconds[k]);
    const std::vector<int16_t> alone = decoded({"-q", "-s", put("second.mp3", *seconds[k])});
    ASSERT_EQ(alone.size(), tracks[k]);
    testkit::run_options o;
    o.input = testkit::as_string(joined);
    for (const auto& out : {decoded({"-q", "-s", put("joined.mp3", joined)}), decoded({"-q", "-s", "-"}, o)}) {
      ASSERT_EQ(out.size(), first.size() + alone.size()) << k;
      // shineenc cuts its last frame short: joined, the next file's bytes
      // fill it where a lone file has zeros.
      const size_t whole = first.size() - 2 * 1152 * 2;
      EXPECT_EQ(slice(out, 0, whole), slice(first, 0, whole)) << k;
      // The second part's start carries the first part's decoder history.
      const std::vector<int16_t> tail = slice(out, first.size(), alone.size());
      for (size_t i = 2 * 1152 * 2; i < tail.size(); i++) ASSERT_NEAR(tail[i], alone[i], 1) << k << " " << i;
    }
  }
}

TEST_F(Gapless, FreeFormatThroughThePlayer) {
  // shineenc's stream and the same bytes with bit-rate index 0.
  bytes free = stereo.data;
  size_t pos = 0;
  while (pos + 4 <= free.size()) {
    const uint32_t h = static_cast<uint32_t>(free[pos]) << 24 | free[pos + 1] << 16 | free[pos + 2] << 8 | free[pos + 3];
    free[pos + 2] &= 0x0f;
    pos += static_cast<size_t>(testkit::body_size(testkit::parse_header(h)) + 4);
  }
  auto r = testkit::run_sorvan({"-q", "-s", put("free.mp3", free)});
  EXPECT_EQ(r.err.find("Free format"), std::string::npos) << r.err;
  EXPECT_EQ(testkit::to_samples(r.out), decoded({"-q", "-s", put("fixed.mp3", stereo.data)}));
}

TEST(FreeFormatLayerOneAndTwo, DecodesAsTheFixedRateStream) {
  testkit::temp_dir dir;
  // Layer II free format takes the allocation table of the high rates: B.2a
  // at 48 kHz, B.2b at 44.1 and 32 kHz (also for one channel).
  for (const header_fields& h : {header_fields{.layer = 1, .bitrate_index = 6, .mode = 0},
                                 header_fields{.layer = 2, .bitrate_index = 8, .freq_bits = 1, .mode = 0},
                                 header_fields{.layer = 2, .bitrate_index = 10, .mode = 0},
                                 header_fields{.layer = 2, .bitrate_index = 12, .freq_bits = 2, .mode = 0},
                                 header_fields{.layer = 2, .bitrate_index = 6, .mode = 3}}) {
    const free_pair p = free_format_pair(h, 12);
    testkit::write_file(dir.file("fixed"), p.fixed);
    testkit::write_file(dir.file("free"), p.free);
    auto fixed = testkit::run_sorvan({"-q", "-s", dir.file("fixed")});
    auto free = testkit::run_sorvan({"-q", "-s", dir.file("free")});
    EXPECT_EQ(free.out.size(), 12u * (h.layer == 1 ? 384 : 1152) * (h.mode == 3 ? 2 : 4)) << h.layer << free.err;
    EXPECT_EQ(free.out, fixed.out) << h.layer << " " << h.bitrate_index;
  }
}

TEST(CutShortFrame, LayerTwoGranulesThatDidNotArrivePlaySilence) {
  // Random bodies: every granule carries samples. The last frame ends after
  // about two thirds of its body; its granules past that are silence, so
  // that once the filter bank's history has run out the output is exactly 0.
  testkit::temp_dir dir;
  const free_pair p = free_format_pair(l2, 3);
  for (const bool pipe : {false, true}) {
    bytes s = p.fixed;
    s.resize(2 * 417 + 418 - 150);
    testkit::write_file(dir.file("cut.mp2"), s);
    testkit::run_options o;
    if (pipe) o.input = testkit::as_string(s);
    auto r = testkit::run_sorvan({"-q", "-s", pipe ? "-" : dir.file("cut.mp2")}, o);
    const std::vector<int16_t> out = testkit::to_samples(r.out);
    ASSERT_EQ(out.size(), 3u * 1152 * 2) << pipe;
    // The last 12 slots of 32 samples, both channels.
    for (size_t i = out.size() - 12 * 32 * 2; i < out.size(); i++) ASSERT_EQ(out[i], 0) << pipe << " " << i;
    // The frame's first granules did play.
    bool sound = false;
    for (size_t i = 2 * 1152 * 2; i < 2 * 1152 * 2 + 192; i++) sound |= out[i] != 0;
    EXPECT_TRUE(sound) << pipe;
  }
}

TEST(EndlessSources, SearchesEndAndHeedCtrlC) {
  testkit::temp_dir dir;
  bytes s = numbered(l2, 1);
  s.resize(48);
  testkit::write_file(dir.file("head"), s);
  struct row {
    std::string shell;
    const char* why;
  } rows[] = {
      {"(cat " + dir.file("head") + "; cat /dev/zero)", "48 bytes of a stream, then zeros"},
      {"(cat " + dir.file("head") + " " + dir.file("head") + "; cat /dev/zero)", "a frame, then zeros"},
      {"(printf RIFF; cat /dev/zero)", "RIFF, then zeros"},
      {"(printf 'ID3\\003\\000\\000\\177\\177\\177\\177'; cat /dev/zero)", "a tag of 256 MB of zeros"},
      {"(printf TAG; cat /dev/zero)", "a stream of ID3v1 tags"},
  };
  for (const row& r : rows) {
    testkit::run_options o;
    o.timeout_seconds = 60;
    auto run = testkit::run_program("/bin/sh", {"sh", "-c", r.shell + " | " + SORVAN_BIN " -q -t -"}, o);
    // Nothing in them plays: the run ends, and says so by its status.
    EXPECT_EQ(run.status, 2) << r.why << run.err;
  }
  // Ctrl-C ends the reading of a tag that a slow source delivers.
  testkit::run_options o;
  o.timeout_seconds = 30;
  o.signals = {{1.0, SIGINT}};
  o.paced_input = {{0, "ID3\x03\x00\x00\x7f\x7f\x7f\x7f"}, {20, "x"}};
  auto run = testkit::run_sorvan({"-q", "-t", "-"}, o);
  EXPECT_NE(run.status, 128 + SIGKILL) << run.err;
}

}  // namespace
