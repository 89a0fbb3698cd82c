// The tags and the information frame as the engine hands them out: every
// text field of the ID3v2, APEv2 and ID3v1 tags in front of the audio and
// at its end, each field's values alone and joined, which tag gives a
// common field, and the ReplayGain values from TXXX frames, APEv2 items or
// the LAME tag, each absent when no tag gives it. Every source kind must
// give the same once it has read to the end; one that can seek knows the
// tags at the end as soon as it is open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sorvan/decoder.h"
#include "testkit.h"

namespace {

using testkit::bytes;
using decoder = std::unique_ptr<sorvan_decoder, decltype(&sorvan_decoder_free)>;

testkit::header_fields layer3() {
  testkit::header_fields h;
  h.layer = 3;
  h.bitrate_index = 9;  // 128 kbit/s, 44100 Hz: 417-byte frames
  return h;
}

// Expected: a field by key with its values, and where it came from.
struct want_field {
  std::string key;
  std::vector<std::string> values;
  int origin;
};
struct want_gain {
  std::optional<float> track_gain, track_peak, album_gain, album_peak;
};

struct tag_case {
  std::string name;
  bytes front, back;  // around 12 frames of audio
  std::string info_kind = "";  // an information frame first ("Xing", "Info", "VBRI")
  std::optional<testkit::lame_fields> lame = {};
  // The common fields: title, artist, album, year, genre, track, comment.
  std::vector<std::string> common = {"", "", "", "", "", "", ""};
  std::vector<want_field> fields = {};  // every field, in the stream's order
  want_gain gain = {};
};

bytes stream_of(const tag_case& c) {
  const testkit::header_fields h = layer3();
  bytes s = c.front;
  const int frames = 12;
  if (c.lame)
    testkit::append(s, testkit::info_frame(h, c.info_kind, frames, frames * 417, *c.lame));
  else if (!c.info_kind.empty())
    testkit::append(s, testkit::info_frame(h, c.info_kind, frames, frames * 417));
  testkit::append(s, testkit::make_frames(h, frames));
  testkit::append(s, c.back);
  return s;
}

std::vector<tag_case> cases() {
  using testkit::id3_text;
  std::vector<tag_case> c;
  c.push_back({"none", {}, {}});
  {
    tag_case t{"id3v2_every_field", {}, {}};
    t.front = testkit::id3v2_tag(
        4, {{"TIT2", id3_text(3, "Song")},
            {"TPE1", testkit::id3_values(3, {"One", "Two"})},
            {"TALB", id3_text(0, "Record")},
            {"TDRC", id3_text(0, "1999")},
            {"TCON", id3_text(0, "(17)")},
            {"TRCK", id3_text(0, "3/12")},
            {"COMM", testkit::id3_comment(3, "", "Said")},
            {"TCOM", id3_text(3, "Writer")},
            {"TXXX", testkit::id3_txxx(3, "MOOD", "calm")}});
    t.common = {"Song", "One / Two", "Record", "1999", "Rock", "3/12", "Said"};
    t.fields = {{"title", {"Song"}, SORVAN_TAG_ID3V2},   {"artist", {"One", "Two"}, SORVAN_TAG_ID3V2},
                {"album", {"Record"}, SORVAN_TAG_ID3V2}, {"year", {"1999"}, SORVAN_TAG_ID3V2},
                {"genre", {"Rock"}, SORVAN_TAG_ID3V2},   {"track", {"3/12"}, SORVAN_TAG_ID3V2},
                {"comment", {"Said"}, SORVAN_TAG_ID3V2}, {"TCOM", {"Writer"}, SORVAN_TAG_ID3V2},
                {"TXXX:MOOD", {"calm"}, SORVAN_TAG_ID3V2}};
    c.push_back(t);
  }
  {
    // APEv2 and ID3v1 at the end: APEv2 gives what it has, ID3v1 the rest.
    tag_case t{"ape_then_id3v1_at_end", {}, {}};
    t.back = testkit::ape_tag({{"Title", "Ape Title"}, {"Artist", std::string("A\0B", 3)}, {"Track", "7"}});
    testkit::append(t.back, testkit::id3v1_tag("V1 Title", "V1 Artist", "V1 Album", "2004", 17));
    t.common = {"Ape Title", "A / B", "V1 Album", "2004", "Rock", "7", ""};
    t.fields = {{"title", {"Ape Title"}, SORVAN_TAG_APE},  {"artist", {"A", "B"}, SORVAN_TAG_APE},
                {"track", {"7"}, SORVAN_TAG_APE},          {"title", {"V1 Title"}, SORVAN_TAG_ID3V1},
                {"artist", {"V1 Artist"}, SORVAN_TAG_ID3V1}, {"album", {"V1 Album"}, SORVAN_TAG_ID3V1},
                {"year", {"2004"}, SORVAN_TAG_ID3V1},      {"genre", {"Rock"}, SORVAN_TAG_ID3V1}};
    c.push_back(t);
  }
  {
    // A tag in front comes before the same kind at the end.
    tag_case t{"id3v2_in_front_and_appended", {}, {}};
    t.front = testkit::id3v2_tag(3, {{"TIT2", id3_text(0, "Front")}});
    t.back = testkit::id3v2_tag(4, {{"TIT2", id3_text(0, "Back")}, {"TALB", id3_text(0, "Only Back")}}, 0x10);
    t.common = {"Front", "", "Only Back", "", "", "", ""};
    t.fields = {{"title", {"Front"}, SORVAN_TAG_ID3V2},
                {"title", {"Back"}, SORVAN_TAG_ID3V2},
                {"album", {"Only Back"}, SORVAN_TAG_ID3V2}};
    c.push_back(t);
  }
  {
    // An ID3v2 tag with frames behind it is a file joined on: it names
    // nothing here.
    tag_case t{"id3v2_of_a_joined_file", {}, {}};
    t.back = testkit::id3v2_tag(3, {{"TIT2", id3_text(0, "Joined")}});
    testkit::append(t.back, testkit::make_frames(layer3(), 3));
    c.push_back(t);
  }
  {
    // ReplayGain: an ID3v2 tag's value before an APEv2 one's before the
    // LAME tag's; each slot on its own.
    tag_case t{"gains_by_precedence", {}, {}};
    t.front = testkit::id3v2_tag(3, testkit::id3_gain_frames({.track_gain = -6.2}));
    t.back = testkit::ape_tag(testkit::ape_gain_items({.track_gain = 1.5, .track_peak = 0.75}));
    t.info_kind = "Info";
    t.lame = testkit::lame_fields{.delay = 576, .padding = 0, .track_gain = 3.0, .album_gain = -2.5, .peak = 0.5f};
    t.gain = {-6.2f, 0.75f, -2.5f, std::nullopt};
    t.fields = {{"TXXX:REPLAYGAIN_TRACK_GAIN", {"-6.20 dB"}, SORVAN_TAG_ID3V2},
                {"REPLAYGAIN_TRACK_GAIN", {"+1.50 dB"}, SORVAN_TAG_APE},
                {"REPLAYGAIN_TRACK_PEAK", {"0.750000"}, SORVAN_TAG_APE}};
    c.push_back(t);
  }
  {
    tag_case t{"gains_of_the_lame_tag_only", {}, {}};
    t.info_kind = "Xing";
    t.lame = testkit::lame_fields{.delay = 576, .padding = 100, .track_gain = -4.0, .album_gain = {}, .peak = 0.9f};
    t.gain = {-4.0f, 0.9f, std::nullopt, std::nullopt};
    c.push_back(t);
  }
  {
    tag_case t{"album_gains_of_an_ape_tag_in_front", {}, {}};
    t.front = testkit::ape_tag(testkit::ape_gain_items({.album_gain = 0.25, .album_peak = 1.1}));
    t.gain = {std::nullopt, std::nullopt, 0.25f, 1.1f};
    t.fields = {{"REPLAYGAIN_ALBUM_GAIN", {"+0.25 dB"}, SORVAN_TAG_APE},
                {"REPLAYGAIN_ALBUM_PEAK", {"1.100000"}, SORVAN_TAG_APE}};
    c.push_back(t);
  }
  return c;
}

void expect_tags(const tag_case& c, const sorvan_decoder* d, const std::string& how) {
  SCOPED_TRACE(c.name + " " + how);
  const sorvan_tags* t = sorvan_tags_of(d);
  ASSERT_NE(t, nullptr);
  const char* common[7] = {t->title, t->artist, t->album, t->year, t->genre, t->track, t->comment};
  for (int i = 0; i < 7; i++) EXPECT_STREQ(common[i], c.common[static_cast<size_t>(i)].c_str()) << "field " << i;
  ASSERT_EQ(t->count, c.fields.size());
  for (size_t i = 0; i < t->count; i++) {
    const sorvan_tag& f = t->all[i];
    const want_field& w = c.fields[i];
    EXPECT_STREQ(f.key, w.key.c_str());
    EXPECT_EQ(f.origin, w.origin) << w.key;
    ASSERT_EQ(f.count, w.values.size()) << w.key;
    std::string joined;
    for (size_t v = 0; v < f.count; v++) {
      EXPECT_STREQ(f.values[v], w.values[v].c_str());
      joined += (v ? " / " : "") + w.values[v];
    }
    EXPECT_STREQ(f.value, joined.c_str());
  }
  const sorvan_info* i = sorvan_info_of(d);
  const struct {
    int has;
    float value;
    std::optional<float> want;
  } gains[4] = {{i->has_track_gain, i->track_gain, c.gain.track_gain},
                {i->has_track_peak, i->track_peak, c.gain.track_peak},
                {i->has_album_gain, i->album_gain, c.gain.album_gain},
                {i->has_album_peak, i->album_peak, c.gain.album_peak}};
  for (int g = 0; g < 4; g++) {
    EXPECT_EQ(gains[g].has, gains[g].want ? 1 : 0) << "gain " << g;
    if (gains[g].want) {
      EXPECT_NEAR(gains[g].value, *gains[g].want, 0.01) << "gain " << g;
    }
  }
  const int kind = c.info_kind == "Xing"   ? SORVAN_INFO_XING
                   : c.info_kind == "Info" ? SORVAN_INFO_INFO
                   : c.info_kind == "VBRI" ? SORVAN_INFO_VBRI
                                           : SORVAN_INFO_NONE;
  EXPECT_EQ(i->info_kind, kind);
}

// Reads to the end; 12 frames of audio must come.
void read_all(sorvan_decoder* d) {
  const sorvan_pcm* p;
  int frames = 0;
  for (int r, guard = 0; (r = sorvan_read(d, &p)) != SORVAN_END && guard < 10000; guard++) {
    if (r == SORVAN_NEED_MORE) continue;
    ASSERT_EQ(r, SORVAN_OK) << sorvan_last_error(d);
    frames++;
  }
  EXPECT_GE(frames, 11);  // the gapless trim may take one whole
}

struct forward_source {
  const bytes* data;
  size_t at = 0;
};

long forward_read(void* user, void* buffer, size_t n) {
  auto* s = static_cast<forward_source*>(user);
  const size_t k = std::min({n, size_t{1000}, s->data->size() - s->at});
  std::memcpy(buffer, s->data->data() + s->at, k);
  s->at += k;
  return static_cast<long>(k);
}

TEST(EngineTags, EveryFieldAndGainFromEverySource) {
  testkit::temp_dir dir;
  for (const tag_case& c : cases()) {
    const bytes s = stream_of(c);
    int error;
    // Sources that can seek know the tags at the end at the open.
    {
      decoder d(sorvan_open_memory(s.data(), s.size(), nullptr, &error), sorvan_decoder_free);
      ASSERT_TRUE(d) << c.name << ": " << sorvan_strerror(error);
      expect_tags(c, d.get(), "memory, open");
      read_all(d.get());
      expect_tags(c, d.get(), "memory, read");
    }
    {
      const std::string path = dir.file(c.name + ".mp3");
      testkit::write_file(path, s);
      decoder d(sorvan_open_file(path.c_str(), nullptr, &error), sorvan_decoder_free);
      ASSERT_TRUE(d) << c.name << ": " << sorvan_strerror(error);
      expect_tags(c, d.get(), "file, open");
      // A seek to the end and back reads no tag twice.
      ASSERT_EQ(sorvan_seek(d.get(), 1 << 30), SORVAN_OK);
      ASSERT_EQ(sorvan_seek(d.get(), 0), SORVAN_OK);
      read_all(d.get());
      expect_tags(c, d.get(), "file, read");
    }
    // Forward only: the tags at the end once read there, and a step back
    // that meets them again adds nothing.
    {
      forward_source src{&s};
      sorvan_io io{};
      io.size = sizeof io;
      io.read = forward_read;
      decoder d(sorvan_open_callbacks(&io, &src, nullptr, &error), sorvan_decoder_free);
      ASSERT_TRUE(d) << c.name << ": " << sorvan_strerror(error);
      read_all(d.get());
      expect_tags(c, d.get(), "forward only, read");
      ASSERT_EQ(sorvan_seek(d.get(), 0), SORVAN_OK);
      read_all(d.get());
      expect_tags(c, d.get(), "forward only, read again");
    }
    {
      decoder d(sorvan_decoder_new(nullptr, &error), sorvan_decoder_free);
      ASSERT_TRUE(d);
      for (size_t at = 0; at < s.size(); at += 333)
        ASSERT_EQ(sorvan_feed(d.get(), s.data() + at, std::min<size_t>(333, s.size() - at)), SORVAN_OK);
      ASSERT_EQ(sorvan_feed_end(d.get()), SORVAN_OK);
      read_all(d.get());
      expect_tags(c, d.get(), "pushed");
    }
  }
}

// The whole-buffer call hands out the same records.
TEST(EngineTags, WholeBufferCallCarriesTheTags) {
  const tag_case c = cases()[2];
  const bytes s = stream_of(c);
  sorvan_audio* audio = nullptr;
  ASSERT_EQ(sorvan_decode_memory(s.data(), s.size(), nullptr, 0, -1, &audio), SORVAN_OK);
  ASSERT_NE(audio, nullptr);
  EXPECT_STREQ(audio->tags->title, "Ape Title");
  EXPECT_STREQ(audio->tags->genre, "Rock");
  EXPECT_EQ(audio->tags->count, c.fields.size());
  sorvan_audio_free(audio);
}

}  // namespace
