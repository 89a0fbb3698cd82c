// The frames as the player reads them (its input on the engine): header
// test and decoding, the search for the first header past RIFF, ID3 and
// junk, resynchronisation, the change level, truncated tails, and the same
// frames from a pipe as from a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "input.h"
#include "status.h"
#include "stream.h"
#include "stream_input.h"
#include "testkit.h"

namespace {

using testkit::bytes;
using testkit::header_fields;

// What the player was given of one frame.
struct given {
  unsigned long head;
  int64_t offset;  // of the header
  int body_size;
  bytes body;      // of the stream's bytes
  bool operator==(const given&) const = default;
};

class FrameLayer : public stream_input::reading_test {
 protected:
  std::vector<given> read_all(int limit = 100000) {
    std::vector<given> frames;
    while (limit-- > 0 && read_frame(false))
      frames.push_back({last.head, last.offset,
                        fr.body_size, bytes(frame_body(), frame_body() + body_bytes())});
    return frames;
  }
  // Everything the frame layer says on standard error while reading all.
  std::vector<given> read_all_capturing(std::string& err) {
    testing::internal::CaptureStderr();
    auto frames = read_all();
    err = testing::internal::GetCapturedStderr();
    return frames;
  }
  // The bytes of the frame's body the stream holds (a last frame may be cut).
  int body_bytes() const {
    return static_cast<int>(std::min<int64_t>(fr.body_size, stream_size - last.offset - 4));
  }
  void open_file(const bytes& data) {
    stream_size = static_cast<int64_t>(data.size());
    stream_input::reading_test::open_file(data);
  }
  void open_pipe(testkit::pipe_feeder& feeder, const bytes& data) {
    stream_size = static_cast<int64_t>(data.size());
    stream_input::reading_test::open_pipe(feeder, data);
  }
  int64_t stream_size = 0;
};

// The fields and body size the player takes from a header word, as it
// takes them of every frame the engine shows it.
bool decode_header(frame_header* fr, unsigned long word) {
  sorvan_frame_info h;
  h.size = sizeof h;
  if (sorvan_header_info(word, &h) != SORVAN_OK) return false;
  mpeg::read_fields(*fr, word);
  fr->body_size = h.frame_size - 4;
  return h.frame_size > 0;
}

bytes header_bytes(const header_fields& h) {
  // The header goes out with its highest byte first, the order in which it stands in a stream.
  const uint32_t w = testkit::header_word(h);
  return {static_cast<unsigned char>(w >> 24), static_cast<unsigned char>(w >> 16),
          static_cast<unsigned char>(w >> 8), static_cast<unsigned char>(w)};
}

// Frames whose bodies count up, so that a misplaced or mixed-up body shows.
bytes numbered_frames(const header_fields& h, int count) {
  bytes all;
  // Bodies are filled with 1, 2, 3 and so on. Starting at 1 keeps them apart from the zeros used
  // for junk and for the tail of a truncated frame; the cast wraps after 255 frames.
  for (int i = 0; i < count; i++) testkit::append(all, testkit::make_frame(h, static_cast<unsigned char>(i + 1)));
  return all;
}

// A whole frame takes 417 bytes: 144 * 128000 / 44100 = 417.96, truncated. The offsets expected
// below are built on multiples of 417, such as 834 (0x342) after two frames and 1251 (0x4e3) after
// three.
const header_fields l2 = {};  // MPEG-1 Layer II 128 kbit/s 44100 Hz: 413-byte bodies

TEST(HeadCheck, AcceptsWhatCanBeAFirstHeader) {
  struct row {
    unsigned long head;
    int ok;
    const char* why;
  } rows[] = {
      {0xfffd8440, 1, "MPEG-1 Layer II"},
      {0xfffb9064, 1, "MPEG-1 Layer III"},
      {0xffe39064, 1, "MPEG-2.5 Layer III"},
      {0xffeb9064, 1, "reserved version: not checked"},
      {0xfffd0440, 1, "free format passes"},
      {0xffdd8440, 0, "one sync bit missing"},
      {0x7ffd8440, 0, "first sync bit missing"},
      {0xfff98440, 0, "layer bits 00"},
      {0xfffdf440, 0, "bit-rate index 15"},
      {0xfffd8c40, 0, "frequency bits 11"},
      {0x00000000, 0, "zeros"},
      {0x54414700, 0, "TAG"},
  };
  for (const row& r : rows) EXPECT_EQ(mpeg::head_check(r.head), r.ok != 0) << r.why;
}

TEST_F(FrameLayer, DecodeHeaderBodySizesOfEveryHeader) {
  int largest = 0;
  for (unsigned version : {3u, 2u, 0u})
    for (unsigned layer = 1; layer <= 3; layer++)
      for (unsigned bitrate = 1; bitrate <= 14; bitrate++)
        for (unsigned freq = 0; freq <= 2; freq++)
          for (unsigned pad = 0; pad <= 1; pad++)
            for (unsigned mode : {0u, 3u}) {
              header_fields h{.version = version, .layer = layer, .bitrate_index = bitrate,
                              .freq_bits = freq, .padding = pad, .mode = mode};
              ASSERT_TRUE(decode_header(&fr, testkit::header_word(h)));
              const int expected = testkit::body_size(h);
              EXPECT_EQ(fr.body_size, expected) << version << " " << layer << " " << bitrate << " " << freq;
              EXPECT_GT(fr.body_size, 0);
              EXPECT_LE(fr.body_size, mpeg::MAX_BODY_SIZE);
              EXPECT_EQ(fr.layer, static_cast<int>(layer));
              EXPECT_EQ(fr.lsf, version == 3 ? 0 : 1);
              EXPECT_EQ(fr.mpeg25, version == 0 ? 1 : 0);
              EXPECT_EQ(fr.freq_index, static_cast<int>(version == 3 ? freq : version == 2 ? 3 + freq : 6 + freq));
              EXPECT_EQ(fr.channels, mode == 3 ? 1 : 2);
              largest = std::max(largest, fr.body_size);
            }
  // Layer II, 160 kbit/s at 8000 Hz with padding.
  EXPECT_EQ(largest, 2877);
}

TEST_F(FrameLayer, DecodeHeaderWorkedExamples) {
  struct row {
    header_fields h;
    int body_size;
  } rows[] = {
      {{.layer = 3, .bitrate_index = 9, .freq_bits = 0}, 413},
      {{.layer = 3, .bitrate_index = 9, .freq_bits = 0, .padding = 1}, 414},
      {{.layer = 2, .bitrate_index = 10, .freq_bits = 1}, 572},
      {{.layer = 2, .bitrate_index = 10, .freq_bits = 1, .padding = 1}, 573},
      {{.layer = 1, .bitrate_index = 12, .freq_bits = 0}, 412},
      {{.layer = 1, .bitrate_index = 12, .freq_bits = 0, .padding = 1}, 416},
      {{.layer = 2, .bitrate_index = 14, .freq_bits = 2, .padding = 1}, 1725},
      {{.version = 0, .layer = 2, .bitrate_index = 14, .freq_bits = 2, .padding = 1}, 2877},
      // MPEG-2 Layer II 48 kbit/s 24000 Hz: 288 bytes a frame.
      {{.version = 2, .layer = 2, .bitrate_index = 6, .freq_bits = 1}, 284},
  };
  for (const row& r : rows) {
    ASSERT_TRUE(decode_header(&fr, testkit::header_word(r.h)));
    EXPECT_EQ(fr.body_size, r.body_size) << std::hex << testkit::header_word(r.h);
  }
}

TEST_F(FrameLayer, DecodeHeaderFieldsAndLayerChoices) {
  header_fields h{.layer = 1, .crc = 1, .bitrate_index = 5, .padding = 1, .private_bit = 1,
                  .mode = 1, .mode_extension = 2, .copyright = 1, .original = 1, .emphasis = 3};
  ASSERT_TRUE(decode_header(&fr, testkit::header_word(h)));
  EXPECT_EQ(fr.layer, 1);
  EXPECT_EQ(fr.crc_present, 1);
  EXPECT_EQ(fr.bitrate_index, 5);
  EXPECT_EQ(fr.padding, 1);
  EXPECT_EQ(fr.private_bit, 1);
  EXPECT_EQ(fr.mode, 1);
  EXPECT_EQ(fr.mode_extension, 2);
  EXPECT_EQ(fr.copyright, 1);
  EXPECT_EQ(fr.original, 1);
  EXPECT_EQ(fr.emphasis, 3);

  for (unsigned layer : {2u, 3u}) {
    h.layer = layer;
    ASSERT_TRUE(decode_header(&fr, testkit::header_word(h)));
    EXPECT_EQ(fr.layer, static_cast<int>(layer));
  }
}

TEST_F(FrameLayer, FreeFormatEndsTheStream) {
  bytes s = testkit::make_frames(l2, 2);
  // Bit-rate index 0 passes head_check, so this is not treated as damage: reading ends with its
  // own message and no search for a later header, even with resynchronisation on.
  testkit::append(s, header_bytes({.bitrate_index = 0}));
  testkit::append(s, bytes(500, 0));
  open_file(s);
  std::string err;
  EXPECT_EQ(read_all_capturing(err).size(), 2u);
  EXPECT_EQ(err, "Free format not supported.\n");
}

TEST_F(FrameLayer, RiffHeaderIsSkipped) {
  bytes s = testkit::make_wav(std::vector<int16_t>(8, 0), 2, 44100);
  // The WAV's data chunk holds the MPEG stream: drop the 16 bytes of samples
  // and let the frames follow the length field.
  s.resize(s.size() - 16);
  // The 44 bytes of the WAV header that remain; the first MPEG header must be found right behind
  // them.
  const int64_t first = static_cast<int64_t>(s.size());
  testkit::append(s, numbered_frames(l2, 3));
  open_file(s);
  std::string err;
  auto frames = read_all_capturing(err);
  EXPECT_EQ(err, "Junk at the beginning\nSkipped RIFF header!\n");
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].offset, first);
  EXPECT_EQ(frames[0].body[0], 1);
}

TEST_F(FrameLayer, IdThreeTagIsSkipped) {
  // The tag stands at the front of the stream, where the search for the first header runs, and is
  // 128 bytes long in all.
  bytes s = {'T', 'A', 'G'};
  s.resize(128, 0xff);  // 0xff bytes would look like sync if the tag were not skipped whole
  testkit::append(s, numbered_frames(l2, 2));
  open_file(s);
  std::string err;
  auto frames = read_all_capturing(err);
  EXPECT_EQ(err, "Junk at the beginning\nSkipped ID3 Tag!\n");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].offset, 128);
}

TEST_F(FrameLayer, JunkSearchReachesExactly65536Bytes) {
  struct row {
    size_t junk;
    size_t frames;
    const char* err;
  } rows[] = {
      {1, 2, "Junk at the beginning\n"},
      {65536, 2, "Junk at the beginning\n"},
      {65537, 0, "Junk at the beginning\nGiving up searching valid MPEG header\n"},
  };
  for (const row& r : rows) {
    bytes s(r.junk, 0);
    testkit::append(s, testkit::make_frames(l2, 2));
    open_file(s);
    std::string err;
    auto frames = read_all_capturing(err);
    EXPECT_EQ(frames.size(), r.frames) << r.junk;
    EXPECT_EQ(err, r.err) << r.junk;
    if (!frames.empty()) {
      EXPECT_EQ(frames[0].offset, static_cast<int64_t>(r.junk));
      EXPECT_EQ(frames[0].head, testkit::header_word(l2));
    }
  }
}

// Three frames, seven damaged bytes, three frames.
bytes damaged_stream() {
  // The numbering starts again at 1 after the damage, so the body of the fourth frame tells it
  // from the third. None of the seven bytes between is 0xff, so no header can start among them.
  bytes s = numbered_frames(l2, 3);
  testkit::append(s, {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde});
  testkit::append(s, numbered_frames(l2, 3));
  return s;
}

TEST_F(FrameLayer, ResyncFindsTheNextHeader) {
  open_file(damaged_stream());
  std::string err;
  auto frames = read_all_capturing(err);
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(err,
            "Illegal Audio-MPEG-Header 0x12345678 at offset 0x4e3.\n"
            "Skipped 7 bytes in input.\n");
  // The search moves on byte by byte: 7 is not a multiple of 4, so stepping by whole header words
  // would miss this frame.
  EXPECT_EQ(frames[3].offset, 3 * 417 + 7);
  EXPECT_EQ(frames[3].body[0], 1);
}

TEST_F(FrameLayer, ResyncOffEndsAtTheDamage) {
  options.resync = 0;
  open_file(damaged_stream());
  std::string err;
  EXPECT_EQ(read_all_capturing(err).size(), 3u);
  EXPECT_EQ(err, "Illegal Audio-MPEG-Header 0x12345678 at offset 0x4e3.\n");
}

TEST_F(FrameLayer, QuietResyncSaysNothing) {
  options.quiet = 1;
  open_file(damaged_stream());
  std::string err;
  EXPECT_EQ(read_all_capturing(err).size(), 6u);
  EXPECT_EQ(err, "");
}

TEST_F(FrameLayer, LaterHeaderRefusedByTheFirstHeaderTest) {
  // Valid sync, but bit-rate index 15 (or layer bits 00): no body size can
  // be derived from it, so it is a damaged header.
  for (header_fields bad : {header_fields{.bitrate_index = 15}, header_fields{.layer = 4},
                            header_fields{.freq_bits = 3}}) {
    bytes s = testkit::make_frames(l2, 2);
    testkit::append(s, header_bytes(bad));
    testkit::append(s, testkit::make_frames(l2, 2));
    for (int resync : {1, 0}) {
      options.resync = resync;
      open_file(s);
      std::string err;
      auto frames = read_all_capturing(err);
      char expected[128];
      std::snprintf(expected, sizeof expected, "Illegal Audio-MPEG-Header 0x%08x at offset 0x342.\n",
                    testkit::header_word(bad));
      EXPECT_EQ(err, std::string(expected) + (resync ? "Skipped 4 bytes in input.\n" : ""));
      EXPECT_EQ(frames.size(), resync ? 4u : 2u);
      for (const given& f : frames) EXPECT_EQ(f.body_size, 413);
    }
  }
}

TEST_F(FrameLayer, ResyncKeepsTheFirstHeadersVersionLayerAndFrequency) {
  // A later header with valid sync claims MPEG-2.5, Layer I, 8000 Hz and a
  // CRC: with resync on, only its bit rate, padding, mode and protection
  // bit count (streams switch their CRC from frame to frame).
  header_fields later{.version = 0, .layer = 1, .crc = 1, .bitrate_index = 14, .freq_bits = 2, .mode = 3};
  bytes s = testkit::make_frames(l2, 2);
  testkit::append(s, header_bytes(later));
  // The body size of that header read as MPEG-1 Layer II at 44100 Hz.
  header_fields as_read = l2;
  as_read.bitrate_index = 14;
  testkit::append(s, bytes(static_cast<size_t>(testkit::body_size(as_read)), 0x55));
  testkit::append(s, testkit::make_frames(l2, 1));
  open_file(s);
  std::string err;
  auto frames = read_all_capturing(err);
  EXPECT_EQ(err, "");
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[2].body_size, 1249);  // 384 * 144000 / 44100 - 4
  // The last frame is still decoded at its own place.
  EXPECT_EQ(frames[3].offset, frames[2].offset + 4 + 1249);

  // The header as seen during the third frame.
  open_file(s);
  read_frame();
  read_frame();
  read_frame();
  EXPECT_EQ(fr.lsf, 0);
  EXPECT_EQ(fr.mpeg25, 0);
  EXPECT_EQ(fr.layer, 2);
  EXPECT_EQ(fr.freq_index, 0);
  EXPECT_EQ(fr.crc_present, 1);
  EXPECT_EQ(fr.mode, 3);
  EXPECT_EQ(fr.channels, 1);
}

TEST_F(FrameLayer, WithoutResyncEveryHeaderIsDecodedInFull) {
  options.resync = 0;
  header_fields later{.version = 2, .layer = 3, .bitrate_index = 4, .freq_bits = 1};
  // Two frames, so that the first header is followed by one of its kind.
  bytes s = testkit::make_frames(l2, 2);
  testkit::append(s, testkit::make_frame(later));
  open_file(s);
  ASSERT_EQ(read_all().size(), 3u);
  EXPECT_EQ(fr.lsf, 1);
  EXPECT_EQ(fr.layer, 3);
  EXPECT_EQ(fr.freq_index, 4);
  EXPECT_EQ(fr.body_size, testkit::body_size(later));
}

TEST_F(FrameLayer, ChangeLevel) {
  struct step {
    unsigned mode, freq, version, layer;
    int level;
    const char* why;
  } steps[] = {
      {0, 0, 3, 2, 2, "first frame of the stream"},
      {0, 0, 3, 2, 1, "same header"},
      {1, 0, 3, 2, 2, "stereo turns joint stereo"},
      {2, 0, 3, 2, 1, "joint stereo turns dual channel"},
      {3, 0, 3, 2, 2, "dual channel turns single channel: one channel less"},
      {3, 0, 3, 2, 1, "single channel again"},
      {0, 0, 3, 2, 2, "single channel turns stereo"},
      {0, 1, 3, 2, 2, "another sampling frequency"},
      {0, 1, 3, 2, 1, "same again"},
      {0, 1, 2, 2, 2, "another version"},
      {0, 1, 2, 3, 2, "another layer"},
      {0, 1, 2, 3, 1, "same again"},
  };
  options.resync = 0;  // every header decoded in full, frequencies may change
  bytes s;
  for (const step& st : steps)
    testkit::append(s, testkit::make_frame({.version = st.version, .layer = st.layer,
                                            .freq_bits = st.freq, .mode = st.mode}));
  open_file(s);
  unsigned long before = 0;
  for (const step& st : steps) {
    ASSERT_TRUE(read_frame());
    const auto& f = last;
    EXPECT_EQ(change_level(f.head, before, f.part_start), st.level) << st.why;
    before = f.head;
  }
  // A tag between two frames begins a new part: 2 again.
  s = testkit::make_frames({.mode = 0}, 2);
  bytes tag = {'T', 'A', 'G'};
  tag.resize(128, ' ');
  s.insert(s.begin() + 417, tag.begin(), tag.end());
  open_file(s);
  ASSERT_TRUE(read_frame());
  before = last.head;
  ASSERT_TRUE(read_frame());
  const auto& f = last;
  EXPECT_EQ(f.offset, 417 + 128);
  EXPECT_EQ(change_level(f.head, before, f.part_start), 2);
}

// Slow play: each frame is decoded n times, the repetitions read nothing,
// and a stream's repetitions end with it.
TEST_F(FrameLayer, HalfSpeedPlaysEachFrameNTimes) {
  const std::string a = dir.file("a.mp2"), b = dir.file("b.mp2");
  testkit::write_file(a, numbered_frames(l2, 2));
  testkit::write_file(b, numbered_frames(l2, 1));
  const testkit::run_result plain = testkit::run_sorvan({"-q", "-s", a});
  ASSERT_EQ(plain.out.size(), 2u * 1152 * 4);
  const testkit::run_result slow = testkit::run_sorvan({"-q", "-s", "-h", "3", a, b});
  EXPECT_EQ(slow.status, 0);
  EXPECT_EQ(slow.out.size(), (2u + 1u) * 3 * 1152 * 4);
  // -n counts every repetition: the first frame thrice and one of the next.
  const testkit::run_result counted = testkit::run_sorvan({"-q", "-s", "-h", "3", "-n", "4", a, b});
  EXPECT_EQ(counted.out.size(), 4u * 1152 * 4);
  // The first repetition is the frame's second decode, not the next frame.
  EXPECT_EQ(slow.out.substr(0, 1152 * 4), plain.out.substr(0, 1152 * 4));
}

TEST_F(FrameLayer, TruncatedLastFrameIsGivenWhole) {
  bytes s = numbered_frames(l2, 2);
  s.resize(s.size() - 100);
  open_file(s);
  auto frames = read_all();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].body_size, 413);
  EXPECT_EQ(frames[1].body.size(), 413u - 100);

  // A header with no byte of body after it is a frame cut short too (the
  // engine's rule: it plays as silence).
  s = numbered_frames(l2, 1);
  testkit::append(s, header_bytes(l2));
  open_file(s);
  EXPECT_EQ(read_all().size(), 2u);
}

TEST_F(FrameLayer, EmptyStreamEndsSilently) {
  testing::internal::CaptureStderr();
  open_file({});
  EXPECT_FALSE(read_frame());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Using Daduvoze's buffered I/O routines for this stream.\n");
}

// Junk, a tag, frames of two sizes, damage and a truncated tail.
bytes mixed_stream() {
  // Spaces cannot be taken for sync, so the search passes exactly 1000 bytes.
  bytes s(1000, 0x20);
  testkit::append(s, numbered_frames(l2, 4));
  testkit::append(s, numbered_frames({.bitrate_index = 9, .padding = 1}, 3));
  // Starts with 0xff but lacks the remaining sync bits, so a search that looks at the first byte
  // alone would stop too early.
  testkit::append(s, {0xff, 0x00, 0x12, 0x34, 0x56});
  testkit::append(s, numbered_frames(l2, 40));
  // Only the last frame is cut, and it still counts: 4 + 3 + 40 = 47 frames.
  s.resize(s.size() - 50);
  return s;
}

TEST_F(FrameLayer, PipeInPiecesGivesTheSameFramesAsTheFile) {
  const bytes s = mixed_stream();
  std::string file_err;
  open_file(s);
  const auto from_file = read_all_capturing(file_err);
  ASSERT_EQ(from_file.size(), 47u);

  for (size_t piece : {1, 3, 413, 4096}) {
    testkit::pipe_feeder feeder(s, piece, piece < 100 ? 0 : 200);
    open_pipe(feeder, s);
    std::string err;
    EXPECT_EQ(read_all_capturing(err), from_file) << "pieces of " << piece;
    EXPECT_EQ(err, file_err) << "pieces of " << piece;
    input_close(in);
  }
}

TEST_F(FrameLayer, RiffAndTagFromAPipe) {
  bytes s = testkit::make_wav(std::vector<int16_t>(2, 0), 1, 8000);
  s.resize(s.size() - 4);
  bytes tag = {'T', 'A', 'G'};
  tag.resize(128, 0xff);
  testkit::append(s, tag);
  testkit::append(s, numbered_frames(l2, 3));
  testkit::pipe_feeder feeder(s, 5, 100);
  open_pipe(feeder, s);
  std::string err;
  auto frames = read_all_capturing(err);
  EXPECT_EQ(err,
            "Junk at the beginning\nSkipped RIFF header!\n"
            "Junk at the beginning\nSkipped ID3 Tag!\n");
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].offset, 44 + 128);
  EXPECT_EQ(frames[2].body[0], 3);
}

TEST_F(FrameLayer, ShineLayerThreeStreamsFrameByFrame) {
  struct row {
    int rate, channels;
    std::vector<std::string> options;
    // 1 for the rates below 32000 Hz, which belong to MPEG-2 and MPEG-2.5 and have 576 samples in
    // a Layer III frame instead of 1152.
    int lsf;
  } rows[] = {
      {44100, 2, {"-b", "128"}, 0},
      {48000, 1, {"-b", "64", "-m"}, 0},
      {22050, 2, {"-b", "64"}, 1},
      {12000, 1, {"-b", "32", "-m"}, 1},
  };
  for (const row& r : rows) {
    const std::string wav = dir.file("in.wav"), mp3 = dir.file("out.mp3");
    testkit::write_file(wav, testkit::make_wav(testkit::test_signal(r.rate / 2, r.channels, r.rate), r.channels, r.rate));
    if (!testkit::shine_encode(wav, mp3, r.options)) GTEST_SKIP() << "shineenc not available";
    const bytes s = testkit::read_file(mp3);
    open_file(s);
    std::string err;
    auto frames = read_all_capturing(err);
    EXPECT_EQ(err, "") << r.rate;
    ASSERT_GT(frames.size(), 5u) << r.rate;
    // Compares each frame with the one before it and leaves out the last, which may be cut short
    // and then has no reliable offset.
    for (size_t i = 1; i + 1 < frames.size(); i++)
      EXPECT_EQ(frames[i].offset, frames[i - 1].offset + 4 + frames[i - 1].body_size) << r.rate << " " << i;
    // Read after the end of the stream: fr still describes the last frame delivered.
    EXPECT_EQ(fr.layer, 3);
    EXPECT_EQ(fr.lsf, r.lsf);
    EXPECT_EQ(freqs[fr.freq_index], r.rate);
    EXPECT_EQ(fr.channels, r.channels);
    // Half a second of audio, give or take the encoder's padding frames.
    const int expected = r.rate / 2 / (r.lsf ? 576 : 1152);
    EXPECT_NEAR(static_cast<double>(frames.size()), expected, 3) << r.rate;
  }
}

TEST_F(FrameLayer, DamagedStreamsStayWithinTheBuffers) {
  // Valid headers of every kind with random bodies, random bytes, cut
  // headers and flipped bits, read with resync on and off: every stream
  // ends, and every body fits its buffer.
  std::mt19937 engine(11);
  auto rng = [&engine] { return static_cast<unsigned>(engine()); };
  for (int round = 0; round < 60; round++) {
    bytes s;
    while (s.size() < 60000) {
      const unsigned kind = rng() % 4;
      if (kind == 0) {
        s.push_back(static_cast<unsigned char>(rng()));
      } else {
        header_fields h{.version = (rng() % 2) ? 3u : rng() % 3, .layer = 1 + rng() % 3,
                        .crc = rng() % 2, .bitrate_index = 1 + rng() % 14, .freq_bits = rng() % 3,
                        .padding = rng() % 2, .mode = rng() % 4};
        bytes f = testkit::make_frame(h, static_cast<unsigned char>(rng()));
        if (kind == 2) f[rng() % 4] ^= static_cast<unsigned char>(1u << (rng() % 8));
        if (kind == 3) f.resize(rng() % f.size());
        testkit::append(s, f);
      }
    }
    options.resync = round % 2;
    open_file(s);
    std::string err;
    auto frames = read_all_capturing(err);
    for (const given& f : frames) {
      ASSERT_GT(f.body_size, 0);
      ASSERT_LE(f.body_size, mpeg::MAX_BODY_SIZE);
    }
  }
}

TEST_F(FrameLayer, BundledDemoStream) {
  const bytes s = testkit::read_file(testkit::source_dir() + "/demo/demo.mp3");
  ASSERT_GT(s.size(), 0u);
  EXPECT_LT(s.size(), 200u * 1024);
  open_file(s);
  std::string err;
  auto frames = read_all_capturing(err);
  // No message at all means that the stream starts with a header, without a tag in front, and has
  // no damage.
  EXPECT_EQ(err, "");
  // The encoder's last frame may be a few bytes short; the others follow
  // each other without a gap.
  for (size_t i = 1; i + 1 < frames.size(); i++)
    ASSERT_EQ(frames[i].offset, frames[i - 1].offset + 4 + frames[i - 1].body_size) << i;
  EXPECT_EQ(fr.layer, 3);
  // A few seconds of music.
  EXPECT_GT(static_cast<double>(frames.size()) * compute_tpf(&fr), 4.0);
}

}  // namespace
