// The engine's frame finder against the player's frame layer: on damaged,
// junk-led, tagged, joined, free-format, RIFF and truncated files the
// engine must say what the player says (the same notices in the same
// order, with -q and without) and give the samples the player writes.
// The player that still reads through its own frame layer is the yardstick.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sorvan/decoder.h"
#include "testkit.h"

namespace {

using testkit::bytes;
using testkit::header_fields;

// The lines of the player's standard error that are notices of its frame
// layer or its decoder.
std::vector<std::string> notice_lines(const std::string& err) {
  static const char* const texts[] = {"Junk at the beginning", "Skipped ", "Illegal Audio-MPEG-Header",
                                      "Giving up searching", "Tag runs past", "Free format not supported",
                                      "big_values too large", "Can't rewind", "Stream error"};
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(err);
  while (std::getline(in, line)) {
    const size_t cr = line.rfind('\r');
    if (cr != std::string::npos) line = line.substr(cr + 1);
    for (const char* t : texts)
      if (line.rfind(t, 0) == 0) {
        out.push_back(line);
        break;
      }
  }
  return out;
}

struct engine_run {
  std::vector<std::string> notices;
  std::string pcm;
};

void add_lines(std::vector<std::string>& to, const char* text) {
  if (!text) return;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) to.push_back(line);
}

engine_run run_engine(const std::string& path, bool quiet) {
  engine_run r;
  sorvan_options o;
  sorvan_options_default(&o);
  o.quiet = quiet;
  o.open_without_audio = 1;
  int error;
  sorvan_decoder* d = sorvan_open_file(path.c_str(), &o, &error);
  if (!d) {
    ADD_FAILURE() << "open: " << sorvan_strerror(error);
    return r;
  }
  add_lines(r.notices, sorvan_notices(d));
  const sorvan_pcm* p;
  for (int n; (n = sorvan_read(d, &p)) != SORVAN_END;) {
    add_lines(r.notices, sorvan_notices(d));
    if (n == SORVAN_NEED_MORE) continue;
    if (n < 0 && n != SORVAN_BAD_FRAME) {
      ADD_FAILURE() << "read: " << sorvan_strerror(n);
      break;
    }
    if (p) r.pcm.append(reinterpret_cast<const char*>(p->data), p->bytes);
  }
  add_lines(r.notices, sorvan_notices(d));
  sorvan_decoder_free(d);
  return r;
}

bytes junk(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  bytes b(n);
  for (auto& c : b) c = static_cast<unsigned char>(rng() % 0xFF);  // no 0xFF: no header in it
  return b;
}


bytes joined(const std::vector<bytes>& frames, size_t from, size_t to) {
  bytes out;
  for (size_t i = from; i < to && i < frames.size(); i++) testkit::append(out, frames[i]);
  return out;
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) testkit::append(out, p);
  return out;
}

bytes cut(bytes b, size_t n) {
  b.resize(b.size() - n);
  return b;
}

bytes free_format(const header_fields& h, int count) {
  bytes out;
  for (int i = 0; i < count; i++) {
    bytes f = testkit::make_frame(h, static_cast<unsigned char>(i + 1));
    f[2] &= 0x0f;
    testkit::append(out, f);
  }
  return out;
}

struct parity_case {
  std::string name;
  bytes data;
};

class EngineParity : public testing::Test {
 protected:
  void SetUp() override {
    const std::string tool = testkit::build_dir() + "/tools/mp2enc";
    const std::string wav = dir_.file("in.wav"), mp2 = dir_.file("a.mp2");
    testkit::write_file(wav, testkit::make_wav(testkit::test_signal(44100, 2, 44100), 2, 44100));
    if (testkit::file_exists(tool) &&
        testkit::run_program(tool, {tool, "-b", "192", "-m", "joint", wav, mp2}).status == 0)
      layer2_ = testkit::read_file(mp2);
    const std::string wav3 = dir_.file("in3.wav"), mp3 = dir_.file("b.mp3");
    testkit::write_file(wav3, testkit::make_wav(testkit::test_signal(32000, 1, 32000), 1, 32000));
    if (testkit::shine_encode(wav3, mp3, {"-b", "64"})) layer3_ = testkit::read_file(mp3);
  }

  std::vector<parity_case> cases() const {
    const std::vector<bytes> a = testkit::split_frames(layer2_);
    std::vector<parity_case> c;
    c.push_back({"plain", layer2_});
    c.push_back({"junk_in_front", cat({junk(3000, 1), layer2_})});
    c.push_back({"riff_in_front", cat({testkit::make_wav({0, 0, 0, 0}, 2, 44100), layer2_})});
    c.push_back({"id3v1_in_front", cat({testkit::id3v1_tag("Front", "", "", "", 255), layer2_})});
    {
      bytes damaged = layer2_;
      const size_t at = a[0].size() * 5;
      damaged[at + 1] = 0x12;
      c.push_back({"damaged_header", damaged});
    }
    c.push_back({"garbage_between", cat({joined(a, 0, 6), junk(77, 2), joined(a, 6, a.size())})});
    c.push_back({"tags_everywhere",
                 cat({testkit::id3v2_tag(3, {{"TIT2", testkit::id3_text(0, "T")}}), layer2_,
                      testkit::ape_tag(true, true), testkit::id3v1_tag("End", "", "", "", 255)})});
    c.push_back({"truncated", cut(layer2_, 100)});
    c.push_back({"truncated_then_id3v1", cat({cut(layer2_, 100), testkit::id3v1_tag("Cut", "", "", "", 255)})});
    // A file joined behind a last frame cut short begins inside that frame.
    if (!layer3_.empty()) {
      c.push_back({"cut_then_joined_file", cat({cut(joined(a, 0, 12), 150), layer3_})});
      c.push_back({"cut_then_tag_then_file",
                   cat({cut(joined(a, 0, 12), 150), testkit::id3v2_tag(3, {{"TIT2", testkit::id3_text(0, "2")}}),
                        layer3_})});
      c.push_back({"two_kinds_joined", cat({joined(a, 0, 10), layer3_, joined(a, 10, 20)})});
      c.push_back({"layer3_damaged", [&] {
                     bytes b = layer3_;
                     b[testkit::split_frames(layer3_)[0].size() * 7 + 1] = 0x02;
                     return b;
                   }()});
    }
    header_fields l2;
    c.push_back({"free_format", free_format(l2, 8)});
    {
      // An ID3v2 tag that claims more than the file holds.
      bytes tag = testkit::id3v2_tag(3, {{"TIT2", testkit::id3_text(0, "Long")}});
      tag[6] = 0x7f;
      c.push_back({"tag_runs_past", cat({joined(a, 0, 5), tag})});
    }
    c.push_back({"no_audio_at_all", junk(70 * 1024, 3)});
    c.push_back({"junk_after_audio", cat({layer2_, junk(5000, 4)})});
    return c;
  }

  testkit::temp_dir dir_;
  bytes layer2_, layer3_;
};

TEST_F(EngineParity, SameNoticesAndSamplesAsThePlayer) {
  if (layer2_.empty()) GTEST_SKIP() << "mp2enc is missing";
  for (const parity_case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file(c.name + ".mp3");
    testkit::write_file(path, c.data);
    for (const bool quiet : {false, true}) {
      SCOPED_TRACE(quiet ? "-q" : "");
      std::vector<std::string> args = {"-s", path};
      if (quiet) args.insert(args.begin(), "-q");
      const testkit::run_result player = testkit::run_sorvan(args);
      const engine_run engine = run_engine(path, quiet);
      EXPECT_EQ(engine.notices, notice_lines(player.err));
      EXPECT_EQ(engine.pcm.size(), player.out.size());
      EXPECT_TRUE(engine.pcm == player.out) << "the samples differ";
    }
  }
}

}  // namespace
