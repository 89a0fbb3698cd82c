// The frame finder of the decoder's push interface: streams built from
// pieces (frames of every layer and version, tags, information frames,
// junk, damage, free format, a last frame cut short) must give the same
// frames and tag fields whether they come whole, byte by byte or in random
// pieces; hostile inputs must end or wait without reading out of bounds.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "stream_finder.h"
#include "testkit.h"

// The largest single allocation while `watching`: the finder's buffer is
// one vector, so this is the most it ever held at once.
namespace {
std::atomic<bool> watching{false};
std::atomic<size_t> largest{0};
}  // namespace
// g++ takes the pairing of new with free for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (watching && n > largest) largest = n;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using testkit::bytes;
using testkit::header_fields;

struct expected_frame {
  size_t offset, length, size;
};

// A stream and the frames the finder must find in it.
struct stream {
  bytes data;
  std::vector<expected_frame> frames;

  stream& frame(const header_fields& h, unsigned char fill) { return audio(testkit::make_frame(h, fill)); }
  stream& frames_of(const header_fields& h, int count, unsigned char first = 1) {
    for (int i = 0; i < count; i++) frame(h, static_cast<unsigned char>(first + i));
    return *this;
  }
  // A frame given whole.
  stream& audio(const bytes& f) {
    frames.push_back({data.size(), f.size(), f.size()});
    testkit::append(data, f);
    return *this;
  }
  // Bytes that are no audio: tags, information frames, junk.
  stream& other(const bytes& b) {
    testkit::append(data, b);
    return *this;
  }
  // The input ends n bytes before the last frame does.
  stream& cut(size_t n) {
    data.resize(data.size() - n);
    frames.back().length -= n;
    return *this;
  }
};

// Free format: the header of h with bit-rate index 0, the body as long as
// h's.
bytes free_frame(const header_fields& h, unsigned char fill) {
  bytes f = testkit::make_frame(h, fill);
  f[2] &= 0x0f;
  return f;
}

bytes junk(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  bytes b(n);
  // No 0xFF: nothing in it can begin a header.
  for (auto& c : b) c = static_cast<unsigned char>(rng() % 0xFF);
  return b;
}

bytes id3v2_with(const std::string& title, const std::string& artist, int version = 3, unsigned flags = 0,
                 size_t padding = 0) {
  std::vector<testkit::id3_frame> f;
  const bool v22 = version == 2;
  if (!title.empty()) f.push_back({v22 ? "TT2" : "TIT2", testkit::id3_text(0, title)});
  if (!artist.empty()) f.push_back({v22 ? "TP1" : "TPE1", testkit::id3_text(0, artist)});
  return testkit::id3v2_tag(version, f, flags, padding);
}

struct found {
  bytes data;
  size_t size;
  bool operator==(const found&) const = default;
};

struct outcome {
  std::vector<found> frames;
  tags::text_fields text;
  bool has_text = false;
  bool has_info = false;
  tags::info_frame info;
};

constexpr int mpeg_max_frame = 2880 + 4;

// Drains the finder; after end() it may never ask for more.
void drain(finder::stream_finder& f, outcome& o, bool ended) {
  finder::frame_view v;
  for (int guard = 0; guard < 1000000; guard++) {
    const finder::result r = f.next(&v);
    if (r == finder::result::frame) {
      EXPECT_GE(v.length, 4u);
      EXPECT_LE(v.length, v.size);
      EXPECT_LE(v.size, static_cast<size_t>(mpeg_max_frame));
      o.frames.push_back({bytes(v.data, v.data + v.length), v.size});
      continue;
    }
    if (ended) {
      EXPECT_EQ(r, finder::result::end);
    }
    return;
  }
  ADD_FAILURE() << "the finder never stops";
}

// The stream fed in pieces of the given sizes (the last one repeated).
outcome run(const bytes& data, const std::vector<size_t>& pieces) {
  finder::stream_finder f;
  outcome o;
  size_t at = 0;
  for (size_t k = 0; at < data.size(); k++) {
    const size_t n = std::min(pieces[std::min(k, pieces.size() - 1)], data.size() - at);
    f.feed(data.data() + at, n);
    at += n;
    drain(f, o, false);
  }
  f.end();
  drain(f, o, true);
  // The fields as a player shows them: the first tag that has one gives it.
  tags::tag_set all = f.front_tags();
  for (const tags::tag_set* more : {&f.appended_tags(), &f.later_tags()})
    all.fields.insert(all.fields.end(), more->fields.begin(), more->fields.end());
  o.text = all.common();
  o.has_text = !o.text.empty();
  if (const tags::info_frame* i = f.info()) {
    o.has_info = true;
    o.info = *i;
  }
  return o;
}

std::vector<size_t> random_pieces(size_t total, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<size_t> p;
  for (size_t sum = 0; sum < total;) {
    p.push_back(1 + rng() % (rng() % 4 ? 700 : 5000));
    sum += p.back();
  }
  return p;
}

header_fields fields(unsigned version, unsigned layer, unsigned bitrate_index, unsigned freq_bits = 0,
                     unsigned mode = 1, unsigned padding = 0) {
  header_fields h;
  h.version = version;
  h.layer = layer;
  h.bitrate_index = bitrate_index;
  h.freq_bits = freq_bits;
  h.mode = mode;
  h.padding = padding;
  return h;
}

const header_fields l2 = {};                          // MPEG-1 Layer II 128 kbit/s 44100 Hz: 417 bytes
const header_fields l1 = fields(3, 1, 10, 1);         // MPEG-1 Layer I 320 kbit/s 48000 Hz
const header_fields l3 = fields(3, 3, 9, 0);          // MPEG-1 Layer III 128 kbit/s 44100 Hz
const header_fields l3_mpeg2 = fields(2, 3, 8, 1, 3); // MPEG-2 Layer III 64 kbit/s 24000 Hz, mono
const header_fields l3_mpeg25 = fields(0, 3, 4, 2);   // MPEG-2.5 Layer III 32 kbit/s 8000 Hz
const header_fields l2_mpeg2 = fields(2, 2, 14, 2);   // MPEG-2 Layer II 160 kbit/s 16000 Hz

struct finder_case {
  std::string name;
  stream s;
  tags::text_fields text;    // expected fields; all empty: no text
  int64_t info_frames = -1;  // the information frame's count; -1: none
};

void add(std::vector<finder_case>& c, const std::string& name, const stream& s, const tags::text_fields& text = {},
         int64_t info_frames = -1) {
  c.push_back({name, s, text, info_frames});
}

std::vector<finder_case> cases() {
  std::vector<finder_case> c;
  add(c, "layer2", stream().frames_of(l2, 6));
  add(c, "layer1_padding", stream().frames_of(l1, 2).frame(fields(3, 1, 10, 1, 1, 1), 3).frames_of(l1, 2, 4));
  add(c, "layer3", stream().frames_of(l3, 5));
  add(c, "layer3_mpeg2_mono", stream().frames_of(l3_mpeg2, 5));
  add(c, "layer3_mpeg25", stream().frames_of(l3_mpeg25, 5));
  add(c, "layer2_mpeg2_largest_body", stream().frames_of(l2_mpeg2, 3));
  add(c, "one_frame", stream().frame(l2, 7));
  add(c, "id3v2_and_xing",
               stream().other(id3v2_with("A Title", "An Artist")).other(testkit::info_frame(l3, "Xing", 4, 5000, 576, 1000)).frames_of(l3, 4),
               {"A Title", "An Artist", "", "", ""},
               4);
  add(c, "id3v22_and_vbri", stream().other(id3v2_with("Old", "", 2)).other(testkit::info_frame(l3, "VBRI", 3, 4000)).frames_of(l3, 3),
               {"Old", "", "", "", ""}, 3);
  add(c, "id3v24_footer_padding", stream().other(id3v2_with("Four", "", 4, 0x10, 300)).frames_of(l2, 3),
               {"Four", "", "", "", ""});
  // The information frame counts only in a part's first frame.
  add(c, "xing_later_is_audio",
               stream().frames_of(l3, 2).audio(testkit::info_frame(l3, "Xing", 9, 9)).frames_of(l3, 2, 5));
  add(c, "junk_in_front", stream().other(junk(3000, 1)).frames_of(l2, 4));
  add(c, "riff_in_front", stream().other(testkit::make_wav({0, 0, 0, 0}, 2, 44100)).frames_of(l2, 4));
  add(c, "id3v1_at_end", stream().frames_of(l2, 3).other(testkit::id3v1_tag("T1", "A1", "B1", "1999", 17)),
               {"T1", "A1", "B1", "1999", "Rock"});
  // ID3v1 fills in only what the ID3v2 tag left empty.
  add(c, "id3v2_then_id3v1",
               stream().other(id3v2_with("Front", "")).frames_of(l2, 3).other(testkit::id3v1_tag("Back", "Artist1", "", "", 255)),
               {"Front", "Artist1", "", "", ""});
  add(c, "tagplus_at_end",
               stream().frames_of(l2, 3).other(testkit::tagplus_block("Plus", "", "")).other(testkit::id3v1_tag(std::string(30, 'x'), "", "", "", 255)),
               {std::string(30, 'x') + "Plus", "", "", "", ""});
  // The APEv2 tag's title (bytes that look like a header, shown safe) comes
  // before the ID3v1 tag's, with a header or without.
  add(c, "ape_and_id3v1", stream().frames_of(l2, 3).other(testkit::ape_tag(true, true)).other(testkit::id3v1_tag("Z", "", "", "", 255)),
               {"???d", "", "", "", ""});
  add(c, "ape_footer_only", stream().frames_of(l2, 3).other(testkit::ape_tag(false, true)), {"???d", "", "", "", ""});
  add(c, "lyrics3_and_id3v1", stream().frames_of(l3, 3).other(testkit::lyrics3_tag("la la la")).other(testkit::id3v1_tag("L", "", "", "", 255)),
               {"L", "", "", "", ""});
  // An ID3v2 tag that the stream ends behind was appended to it.
  add(c, "id3v2_appended", stream().frames_of(l2, 3).other(id3v2_with("Late", "", 4, 0x10)), {"Late", "", "", "", ""});
  add(c, "cut_short", stream().frames_of(l2, 4).cut(100));
  // A file cut short in its last frame, then its tags: the frame ends where
  // the tag begins.
  add(c, "cut_short_then_id3v1", stream().frames_of(l2, 4).cut(100).other(testkit::id3v1_tag("Cut", "", "", "", 255)),
      {"Cut", "", "", "", ""});
  add(c, "cut_short_then_ape", stream().frames_of(l3, 3).cut(200).other(testkit::ape_tag(true, true)),
      {"???d", "", "", "", ""});
  // Cut by three bytes: the "TAG" inside "APETAGEX" stands where the frame
  // would end, and is no ID3v1 tag there.
  add(c, "cut_short_by_3_then_ape", stream().frames_of(l3, 3).cut(3).other(testkit::ape_tag(true, true)),
      {"???d", "", "", "", ""});
  add(c, "cut_short_then_id3v2", stream().frames_of(l2, 3).cut(300).other(id3v2_with("Appended", "")),
      {"Appended", "", "", "", ""});
  add(c, "cut_short_layer3_to_header", stream().frames_of(l3, 2).cut(static_cast<size_t>(testkit::body_size(l3))));
  {
    stream s;
    for (int i = 0; i < 6; i++) s.audio(free_frame(l2, static_cast<unsigned char>(i + 1)));
    add(c, "free_format_layer2", s);
  }
  {
    stream s;
    for (int i = 0; i < 5; i++) s.audio(free_frame(l3, static_cast<unsigned char>(i + 1)));
    add(c, "free_format_layer3_cut", s.cut(50));
  }
  {
    stream s;
    s.other(id3v2_with("Free", ""));
    for (int i = 0; i < 3; i++) s.audio(free_frame(l1, static_cast<unsigned char>(i + 1)));
    add(c, "free_format_after_tag", s.other(testkit::id3v1_tag("", "", "", "2001", 255)), {"Free", "", "", "2001", ""});
  }
  add(c, "garbage_between_frames", stream().frames_of(l2, 3).other(junk(77, 2)).frames_of(l2, 3, 10));
  // A damaged header: the frame after it is found again.
  {
    stream s = stream().frames_of(l2, 2);
    bytes bad = testkit::make_frame(l2, 9);
    bad[1] = 0x12;
    add(c, "damaged_header", s.other(bad).frames_of(l2, 3, 20));
  }
  // A header word in the junk that no frame follows is not taken.
  {
    bytes lone = testkit::make_frame(l2, 0);
    lone.resize(600, 0x11);
    add(c, "lone_header_in_junk", stream().other(junk(100, 3)).other(lone).frames_of(l2, 3));
  }
  // Joined files of two kinds, the second with its own information frame.
  // An information frame of a later part trims that part only: the
  // stream's facts come from one in front of the first audio (the player's
  // rule; the push finder once took the first met anywhere).
  add(c, "two_parts", stream().frames_of(l2, 3).other(testkit::id3v1_tag("", "", "", "", 255))
                                .other(testkit::info_frame(l3_mpeg2, "Info", 2, 300)).frames_of(l3_mpeg2, 3, 7));
  add(c, "change_of_kind", stream().frames_of(l2, 3).frames_of(l3, 3, 5));
  // A tag larger than is kept for its text.
  {
    std::vector<testkit::id3_frame> f = {{"TIT2", testkit::id3_text(3, "Big")},
                                         {"TALB", testkit::id3_text(3, "Album")},
                                         {"APIC", testkit::id3_picture(700 * 1024)}};
    add(c, "large_tag", stream().other(testkit::id3v2_tag(3, f)).frames_of(l2, 3), {"Big", "", "Album", "", ""});
  }
  return c;
}

void expect_outcome(const finder_case& c, const outcome& o, const std::string& how) {
  SCOPED_TRACE(c.name + " " + how);
  ASSERT_EQ(o.frames.size(), c.s.frames.size());
  for (size_t i = 0; i < o.frames.size(); i++) {
    const expected_frame& e = c.s.frames[i];
    EXPECT_EQ(o.frames[i].size, e.size) << "frame " << i;
    const bytes want(c.s.data.begin() + static_cast<std::ptrdiff_t>(e.offset),
                     c.s.data.begin() + static_cast<std::ptrdiff_t>(e.offset + e.length));
    EXPECT_TRUE(o.frames[i].data == want) << "frame " << i << " is not the bytes at " << e.offset;
  }
  EXPECT_EQ(o.has_text, !c.text.empty());
  EXPECT_EQ(o.text.title, c.text.title);
  EXPECT_EQ(o.text.artist, c.text.artist);
  EXPECT_EQ(o.text.album, c.text.album);
  EXPECT_EQ(o.text.year, c.text.year);
  EXPECT_EQ(o.text.genre, c.text.genre);
  EXPECT_EQ(o.has_info, c.info_frames >= 0);
  if (c.info_frames >= 0) {
    EXPECT_EQ(o.info.frames, static_cast<uint32_t>(c.info_frames));
  }
}

TEST(StreamFinder, SameFramesAndFieldsHoweverTheBytesCome) {
  for (const finder_case& c : cases()) {
    expect_outcome(c, run(c.s.data, {c.s.data.size()}), "whole");
    expect_outcome(c, run(c.s.data, {1}), "byte by byte");
    for (unsigned seed = 1; seed <= 3; seed++)
      expect_outcome(c, run(c.s.data, random_pieces(c.s.data.size(), seed)), "random pieces " + std::to_string(seed));
  }
}

TEST(StreamFinder, ResetForgetsTheStream) {
  const bytes first = stream().other(id3v2_with("One", "")).frames_of(l2, 3).data;
  const bytes second = stream().frames_of(l3, 2).data;
  finder::stream_finder f;
  f.feed(first.data(), first.size() - 200);  // a frame and tag state left behind
  finder::frame_view v;
  while (f.next(&v) == finder::result::frame) {}
  f.reset();
  EXPECT_TRUE(f.front_tags().fields.empty());
  f.feed(second.data(), second.size());
  f.end();
  int n = 0;
  while (f.next(&v) == finder::result::frame) {
    EXPECT_EQ(v.size, static_cast<size_t>(testkit::body_size(l3) + 4));
    EXPECT_EQ(v.data[0], 0xFF);
    n++;
  }
  EXPECT_EQ(n, 2);
}

// A frame is handed out as soon as it is whole and the start of what follows
// it is there, before the input ends; a first frame whose confirmation has
// not come yet is waited for.
TEST(StreamFinder, WaitsOnlyForWhatADecisionNeeds) {
  const bytes s = stream().frames_of(l2, 3).data;
  finder::stream_finder f;
  finder::frame_view v;
  f.feed(s.data(), 417 + 3);  // the first frame, but not the next header
  EXPECT_EQ(f.next(&v), finder::result::need_more);
  f.feed(s.data() + 420, 1);
  ASSERT_EQ(f.next(&v), finder::result::frame);
  EXPECT_EQ(v.length, 417u);
  EXPECT_EQ(f.next(&v), finder::result::need_more);
  f.feed(s.data() + 421, 417);
  ASSERT_EQ(f.next(&v), finder::result::frame);
  EXPECT_EQ(v.data[4], 2);
}

struct hostile_case {
  std::string name;
  bytes data;
  bool ends_before_end;  // gives up on its own, before end() is called
};

TEST(StreamFinder, HostileInputEndsOrWaits) {
  std::vector<hostile_case> c;
  {
    bytes tag = id3v2_with("x", "");  // announces far more than comes
    tag[6] = 0x7f;
    tag.resize(5000, 0);
    c.push_back({"tag_past_the_end", tag, false});
  }
  c.push_back({"zeros_forever", bytes(300000, 0), true});
  c.push_back({"ff_forever", bytes(300000, 0xFF), true});
  {
    bytes lone = testkit::make_frame(l2, 0);
    lone.resize(20000, 0);
    c.push_back({"header_without_a_next", lone, false});
  }
  {
    bytes b = free_frame(l2, 0);
    b.resize(20000, 0);
    c.push_back({"free_header_without_a_next", b, false});
  }
  {
    bytes b = testkit::make_frame(l2, 0);
    testkit::append(b, bytes{'T', 'A', 'G'});  // a tag that the end cuts
    c.push_back({"tag_cut_by_the_end", b, false});
  }
  {
    bytes b;
    for (int i = 0; i < 2000; i++) testkit::append(b, bytes{'L', 'Y', 'R', 'I', 'C', 'S', 'B', 'E', 'G', 'I', 'N', 'I', 'N', 'D'});
    c.push_back({"lyrics_begins", b, false});
  }
  for (const hostile_case& h : c) {
    SCOPED_TRACE(h.name);
    for (size_t piece : {size_t{1}, size_t{333}, h.data.size()}) {
      finder::stream_finder f;
      finder::frame_view v;
      bool gave_up = false;
      size_t frames = 0;
      for (size_t at = 0; at < h.data.size(); at += piece) {
        f.feed(h.data.data() + at, std::min(piece, h.data.size() - at));
        finder::result r;
        while ((r = f.next(&v)) == finder::result::frame) frames++;
        if (r == finder::result::end) gave_up = true;
      }
      EXPECT_EQ(gave_up, h.ends_before_end) << piece;
      f.end();
      finder::result r;
      for (int guard = 0; guard < 100 && (r = f.next(&v)) == finder::result::frame; guard++) frames++;
      EXPECT_EQ(r, finder::result::end);
      EXPECT_LE(frames, 1u) << piece;
    }
  }
}

// Damaged copies of a tagged stream: whatever the finder makes of them, a
// frame lies within what was fed and within the largest frame.
TEST(StreamFinder, DamagedStreamsStayInBounds) {
  const bytes clean = stream()
                          .other(id3v2_with("T", "A"))
                          .other(testkit::info_frame(l3, "Xing", 4, 5000))
                          .frames_of(l3, 6)
                          .frames_of(l2, 3)
                          .other(testkit::ape_tag(true, true))
                          .other(testkit::id3v1_tag("T", "", "", "", 1))
                          .data;
  std::mt19937 rng(7);
  for (int round = 0; round < 200; round++) {
    bytes s = clean;
    for (int k = 0; k < 1 + round % 20; k++) s[rng() % s.size()] = static_cast<unsigned char>(rng());
    if (round % 3 == 0) s.resize(rng() % s.size());
    const outcome o = run(s, random_pieces(s.size(), static_cast<unsigned>(round)));
    size_t total = 0;
    for (const found& f : o.frames) total += f.data.size();
    EXPECT_LE(total, s.size()) << round;
  }
}

// The buffer holds a frame and its look-ahead, not the stream: a long
// stream behind a large tag, fed in pieces, never makes it larger than the
// part of the tag kept for its text (512 KiB, in a vector that may have
// doubled).
TEST(StreamFinder, BufferStaysSmall) {
  stream s;
  s.other(testkit::id3v2_tag(3, {{"APIC", testkit::id3_picture(3 << 20)}}));
  for (int i = 0; i < 3000; i++) s.frame(i % 2 ? l2 : fields(3, 2, 8, 0, 1, 1), static_cast<unsigned char>(i));
  finder::stream_finder f;
  finder::frame_view v;
  size_t frames = 0;
  largest = 0;
  watching = true;
  for (size_t at = 0; at < s.data.size(); at += 4096) {
    f.feed(s.data.data() + at, std::min<size_t>(4096, s.data.size() - at));
    while (f.next(&v) == finder::result::frame) frames++;
  }
  f.end();
  while (f.next(&v) == finder::result::frame) frames++;
  watching = false;
  EXPECT_EQ(frames, 3000u);
  EXPECT_LE(largest.load(), size_t{1024 * 1024});
}

}  // namespace
