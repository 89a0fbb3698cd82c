// WAV output (--wav): the headers of every format, the file against the
// raw output of -s, seekable and streaming outputs, several streams in one
// file, a change of format, and write errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "audio.h"
#include "testkit.h"
#include "wav.h"

namespace {

using testkit::bytes;

// Only the top byte is widened to unsigned before its shift: as a promoted int, a value of 0x80 or
// more shifted by 24 would reach the sign bit. The bytes 44 AC 00 00 give 0xAC44, which is 44100.
// There is no length check, so the caller must have four bytes at p.
uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// A RIFF/WAVE file read by its chunks.
struct wav_file {
  // Tests assert this is empty before they look at the other fields. A cbSize mismatch noted on
  // the way stays here even when the data chunk is found afterwards.
  std::string why;  // what is wrong; "" for a well-formed file
  uint32_t riff_size = 0;
  uint16_t tag = 0, channels = 0, block = 0, bits = 0;
  uint32_t rate = 0, byte_rate = 0;
  uint32_t fmt_size = 0;
  // This field, channel_mask and subformat are filled only from a fmt chunk of 40 bytes or more;
  // otherwise they stay zero or empty.
  uint16_t valid_bits = 0;
  uint32_t channel_mask = 0;
  bytes subformat;
  bool has_fact = false;
  uint32_t fact_frames = 0;
  // The size the header states. It can differ from data.size(): a piped stream states the maximum,
  // and the header test parses headers with no samples behind them.
  uint32_t data_size = 0;
  size_t data_at = 0;
  bytes data;  // what follows the data header, as far as the file goes
};

// Walks the chunks from offset 12 and returns at the first data chunk, so fmt and fact count only
// when they stand before it. Running out of bytes, or a chunk that claims more than the file
// holds, ends the walk with "no data chunk".
wav_file parse_wav(const bytes& f) {
  wav_file w;
  // The length test comes first so that both comparisons stay inside the buffer; memcmp is nonzero
  // when the bytes differ.
  if (f.size() < 12 || std::memcmp(f.data(), "RIFF", 4) || std::memcmp(f.data() + 8, "WAVE", 4)) {
    w.why = "no RIFF/WAVE header";
    return w;
  }
  w.riff_size = le32(f.data() + 4);
  size_t at = 12;
  while (at + 8 <= f.size()) {
    const std::string id(reinterpret_cast<const char*>(f.data() + at), 4);
    const uint32_t size = le32(f.data() + at + 4);
    const unsigned char* c = f.data() + at + 8;
    // Handled ahead of the bounds check below, because a streaming header states far more data
    // than follows. With the order reversed, such a file would be reported as having no data
    // chunk.
    if (id == "data") {
      w.data_size = size;
      w.data_at = at + 8;
      w.data.assign(f.begin() + static_cast<long>(at + 8), f.end());
      return w;
    }
    if (at + 8 + size > f.size()) break;
    if (id == "fmt ") {
      w.fmt_size = size;
      w.tag = le16(c);
      w.channels = le16(c + 2);
      w.rate = le32(c + 4);
      w.byte_rate = le32(c + 8);
      w.block = le16(c + 12);
      w.bits = le16(c + 14);
      // cbSize counts the bytes after itself, and itself ends at byte 18: an 18-byte chunk must
      // state 0, a 40-byte one 22.
      if (size >= 18 && le16(c + 16) != size - 18) w.why = "cbSize does not match the fmt chunk";
      if (size >= 40) {
        w.valid_bits = le16(c + 18);
        w.channel_mask = le32(c + 20);
        w.subformat.assign(c + 24, c + 40);
      }
    } else if (id == "fact") {
      w.has_fact = true;
      w.fact_frames = le32(c);
    }
    // Chunks start on even offsets, and the pad byte is not part of the stated size: a chunk of 5
    // bytes moves the walk on by 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  w.why = "no data chunk";
  return w;
}

const bytes SUBTYPE_PCM = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                           0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

// Calls wav_header directly, without the player, and reads the result back with parse_wav. Each
// row is tried with a known length and with WAV_STREAMING.
TEST(WavHeader, EveryFormatItCanHold) {
  struct header_case {
    int format, channels;
    long rate;
    uint16_t tag, bits;
    bool fact;
    uint32_t fmt_size;
  } const cases[] = {
      {FMT_S16, 2, 44100, 1, 16, false, 16},     {FMT_U8, 1, 8000, 1, 8, false, 16},
      {FMT_S24, 2, 48000, 0xFFFE, 24, false, 40}, {FMT_S32, 1, 22050, 0xFFFE, 32, false, 40},
      {FMT_FLOAT, 2, 32000, 3, 32, true, 18},    {FMT_ULAW, 1, 8000, 7, 8, true, 18},
      {FMT_ALAW, 2, 11025, 6, 8, true, 18},
  };
  for (const header_case& c : cases) {
    SCOPED_TRACE(audio_encoding_name(c.format));
    // Bytes of one sample for all channels together: 24-bit stereo gives 2 * 24 / 8 = 6.
    const uint32_t block = static_cast<uint32_t>(c.channels * c.bits / 8);
    // An odd data length (the pad byte counts in the RIFF size, not in the
    // data size) and the streaming maximum.
    for (uint64_t data : {uint64_t{3} * 1001 * c.channels * c.bits / 8, WAV_STREAMING}) {
      unsigned char h[WAV_HEADER_MAX];
      const size_t n = wav_header(h, c.rate, c.channels, c.format, data);
      ASSERT_GT(n, 0u);
      ASSERT_LE(n, WAV_HEADER_MAX);
      bytes file(h, h + n);
      const wav_file w = parse_wav(file);
      ASSERT_EQ(w.why, "");
      EXPECT_EQ(w.data_at, n) << "the data follow the header";
      EXPECT_EQ(w.tag, c.tag);
      EXPECT_EQ(w.fmt_size, c.fmt_size);
      EXPECT_EQ(w.channels, c.channels);
      EXPECT_EQ(w.rate, static_cast<uint32_t>(c.rate));
      EXPECT_EQ(w.bits, c.bits);
      EXPECT_EQ(w.block, block);
      EXPECT_EQ(w.byte_rate, block * static_cast<uint32_t>(c.rate));
      if (c.tag == 0xFFFE) {
        EXPECT_EQ(w.valid_bits, c.bits);
        // Bits 0 and 1 for stereo, bit 2 alone for mono.
        EXPECT_EQ(w.channel_mask, c.channels == 2 ? 3u : 4u);
        EXPECT_EQ(w.subformat, SUBTYPE_PCM);
      }
      EXPECT_EQ(w.has_fact, c.fact);
      if (data == WAV_STREAMING) {
        EXPECT_GE(w.riff_size, 0xFFFFFFFEu) << "the streaming maximum";
        EXPECT_EQ(w.data_size % 2, 0u);
        // The sum must hold without wrapping in 32 bits, so the data size has to leave room for
        // the header. With n = 44 and a RIFF size of 0xFFFFFFFE, the data size is 0xFFFFFFDA.
        EXPECT_EQ(w.riff_size, n - 8 + w.data_size);
      } else {
        EXPECT_EQ(w.data_size, data);
        // The RIFF size leaves out its own first 8 bytes. With n = 44 and 3003 data bytes it is 36
        // + 3003 + 1 = 3040.
        EXPECT_EQ(w.riff_size, n - 8 + data + (data & 1));
      }
      if (c.fact) {
        // The fact chunk counts frames, not bytes: stereo float has 24024 bytes in blocks of 8, so
        // 3003.
        EXPECT_EQ(w.fact_frames, w.data_size / block);
      }
    }
  }
  unsigned char h[WAV_HEADER_MAX];
  EXPECT_EQ(wav_header(h, 44100, 2, FMT_S8, 0), 0u) << "WAV has no signed 8-bit samples";
  EXPECT_EQ(wav_header(h, 44100, 2, FMT_U16, 0), 0u) << "nor unsigned 16-bit ones";
}

// ---------------------------------------------------------------------------
// Through the player

std::string vector_or_empty(const char* name) { return testkit::vector_file(std::string(name) + ".bit"); }

// The raw bytes -s gives for the same options and streams.
std::string raw_output(std::vector<std::string> args) {
  // These samples are the reference for the WAV tests, so args must carry the same encoding and
  // the same streams in the same order as the --wav run.
  args.insert(args.begin(), {"-q", "-s"});
  const testkit::run_result r = testkit::run_sorvan(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// Adds quotes without escaping, so s must not contain a single quote itself.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Runs the player through the shell with the given redirection of its output.
testkit::run_result run_shell(const std::string& player_args, const std::string& redirect) {
  // exec replaces bash with the player, so the status returned is the player's own.
  const std::string player = testkit::build_dir() + "/sorvan";
  return testkit::run_program("/bin/bash", {"bash", "-c", "exec " + quoted(player) + " " + player_args + " " + redirect});
}

TEST(WavOutput, FileHoldsWhatStandardOutputGetsWithItsSizes) {
  const std::string bit = vector_or_empty("l1-fl1");
  if (bit.empty()) GTEST_SKIP() << "conformance vectors not present";
  struct encoding_case {
    const char* encoding;
    uint16_t tag, bits;
  } const cases[] = {{"s16", 1, 16}, {"s24", 0xFFFE, 24}, {"s32", 0xFFFE, 32}, {"f32", 3, 32}};
  for (const encoding_case& c : cases) {
    SCOPED_TRACE(c.encoding);
    testkit::temp_dir dir;
    const std::string path = dir.file("out.wav");
    const testkit::run_result r = testkit::run_sorvan({"-q", "--encoding", c.encoding, "--wav", path, bit});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("RIFF"), std::string::npos) << "no samples on standard output";
    const wav_file w = parse_wav(testkit::read_file(path));
    ASSERT_EQ(w.why, "");
    EXPECT_EQ(w.tag, c.tag);
    EXPECT_EQ(w.bits, c.bits);
    EXPECT_EQ(w.rate, 32000u);
    EXPECT_EQ(w.channels, 2);
    const std::string raw = raw_output({"--encoding", c.encoding, bit});
    // Equality here shows that the header was rewritten after the last sample, since the length is
    // not known when the header first goes out.
    EXPECT_EQ(w.data_size, raw.size()) << "the size is fixed at the end";
    EXPECT_EQ(testkit::as_string(w.data), raw);
    if (w.has_fact) {
      EXPECT_EQ(w.fact_frames, raw.size() / w.block);
    }
  }
}

TEST(WavOutput, StandardOutputPipeKeepsTheStreamingMaximumAFileGetsItsSizes) {
  const std::string bit = vector_or_empty("l1-fl1");
  if (bit.empty()) GTEST_SKIP() << "conformance vectors not present";
  const std::string raw = raw_output({"--encoding", "s24", bit});
  const testkit::run_result piped = testkit::run_sorvan({"-q", "--encoding", "s24", "--wav", "-", bit});
  ASSERT_EQ(piped.status, 0) << piped.err;
  const wav_file p = parse_wav(testkit::bytes(piped.out.begin(), piped.out.end()));
  ASSERT_EQ(p.why, "");
  EXPECT_GE(p.riff_size, 0xFFFFFFFEu);
  // Only the samples are compared, not data_size: a pipe cannot be rewound, so the header keeps
  // the size it was sent with.
  EXPECT_EQ(testkit::as_string(p.data), raw);

  // Standard output on a regular file can be rewritten: the sizes are fixed.
  testkit::temp_dir dir;
  const std::string path = dir.file("redirected.wav");
  const testkit::run_result r = run_shell("-q --encoding s24 --wav - " + quoted(bit), "> " + quoted(path));
  ASSERT_EQ(r.status, 0) << r.err;
  const wav_file f = parse_wav(testkit::read_file(path));
  ASSERT_EQ(f.why, "");
  EXPECT_EQ(f.data_size, raw.size());
  EXPECT_EQ(testkit::as_string(f.data), raw);
}

TEST(WavOutput, StreamsOfOneFormatGoIntoOneFile) {
  const std::string a = vector_or_empty("l1-fl1"), b = vector_or_empty("l2-fl10");  // both 32 kHz stereo
  if (a.empty() || b.empty()) GTEST_SKIP() << "conformance vectors not present";
  testkit::temp_dir dir;
  const std::string path = dir.file("both.wav");
  const testkit::run_result r = testkit::run_sorvan({"-q", "--wav", path, a, b});
  ASSERT_EQ(r.status, 0) << r.err;
  const wav_file w = parse_wav(testkit::read_file(path));
  ASSERT_EQ(w.why, "");
  // Both streams go through one -s run in the same order. A second header written between them
  // would show up as extra bytes in the comparison.
  const std::string raw = raw_output({a, b});
  EXPECT_EQ(w.data_size, raw.size());
  EXPECT_EQ(testkit::as_string(w.data), raw);
}

// A WAV file holds one format: a stream of another rate ends the run with a
// message and status 1, and the file keeps the first stream, sizes fixed.
TEST(WavOutput, AChangeOfFormatEndsTheRunWithTheFileValid) {
  const std::string a = vector_or_empty("l1-fl1"), b = vector_or_empty("l3-test45");  // 32 and 22.05 kHz
  if (a.empty() || b.empty()) GTEST_SKIP() << "conformance vectors not present";
  testkit::temp_dir dir;
  const std::string path = dir.file("two.wav");
  const testkit::run_result r = testkit::run_sorvan({"-q", "--wav", path, a, b});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("holds 32000 Hz, 2 channel(s), signed 16 bit; a stream of 22050 Hz, 2 "
                       "channel(s), signed 16 bit cannot follow in it."),
            std::string::npos)
      << r.err;
  // The file is parsed although the run failed: the sizes have to be settled on the error path
  // too.
  const wav_file w = parse_wav(testkit::read_file(path));
  ASSERT_EQ(w.why, "");
  // Only the first stream serves as reference, so a single sample of the second one in the file
  // would fail the test.
  const std::string raw = raw_output({a});
  EXPECT_EQ(w.data_size, raw.size());
  EXPECT_EQ(testkit::as_string(w.data), raw);
}

TEST(WavOutput, WriteAndOpenErrorsEndTheRunWithStatusOne) {
  const std::string bit = vector_or_empty("l1-fl1");
  if (bit.empty()) GTEST_SKIP() << "conformance vectors not present";
  // A full disk.
  const testkit::run_result full = testkit::run_sorvan({"-q", "--wav", "/dev/full", bit});
  // /dev/full opens normally and fails on writing, so this reaches the write error and not the
  // open error.
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.err.find("cannot write the WAV file /dev/full: No space left on device"), std::string::npos)
      << full.err;
  // A pipe whose reader goes away after 1000 bytes.
  const std::string player = testkit::build_dir() + "/sorvan";
  // PIPESTATUS[0] is the player's status; the pipeline's own would be that of head. No exec here,
  // as bash must outlive the pipeline to report it. A player killed by SIGPIPE would give 141 and
  // no message, so status 1 shows that it saw the failed write and ended by itself.
  const testkit::run_result pipe = testkit::run_program(
      "/bin/bash", {"bash", "-c",
                    quoted(player) + " -q --wav - " + quoted(bit) +
                        " | head -c 1000 >/dev/null; exit ${PIPESTATUS[0]}"});
  EXPECT_EQ(pipe.status, 1);
  EXPECT_NE(pipe.err.find("cannot write the WAV file (standard output): Broken pipe"), std::string::npos)
      << pipe.err;
  // A file that cannot be created: nothing is decoded.
  const testkit::run_result open = testkit::run_sorvan({"-q", "--wav", "/nonexistent/dir/x.wav", bit});
  EXPECT_EQ(open.status, 1);
  EXPECT_NE(open.err.find("cannot open the WAV file /nonexistent/dir/x.wav: No such file or directory"),
            std::string::npos)
      << open.err;
  EXPECT_EQ(open.err.find("Audio: "), std::string::npos) << open.err;
}

}  // namespace
