// The tag and information-frame parsers on their own: ID3v2 of every
// version with its encodings, unsynchronisation and frame flags, ID3v1 with
// TAG+, APEv2, Lyrics3 v2, and Xing/Info/VBRI frames with the LAME tag.
// Sizes that lie and text that is not fit for a terminal are the cases that
// matter most: tags are untrusted input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tags.h"
#include "testkit.h"

namespace {

using testkit::bytes;
using testkit::id3_frame;
using testkit::id3_text;

tags::text_fields parsed(const bytes& tag) {
  tags::text_fields f;
  tags::parse_id3v2(tag.data(), tag.size(), &f);
  return f;
}

TEST(Id3v2, SizeFromTheHeaderOfEachVersion) {
  const bytes t3 = testkit::id3v2_tag(3, {{"TIT2", id3_text(0, "x")}}, 0, 100);
  EXPECT_EQ(tags::id3v2_size(t3.data(), t3.size()), static_cast<int64_t>(t3.size()));
  const bytes t4 = testkit::id3v2_tag(4, {{"TIT2", id3_text(0, "x")}}, 0x10);
  EXPECT_EQ(tags::id3v2_size(t4.data(), t4.size()), static_cast<int64_t>(t4.size()));
  EXPECT_EQ(tags::id3v2_footer_size(t4.data() + t4.size() - 10, 10), static_cast<int64_t>(t4.size()));

  struct row {
    bytes header;
    const char* why;
  } bad[] = {
      {{'I', 'D', '3', 1, 0, 0, 0, 0, 0, 0}, "version 1"},
      {{'I', 'D', '3', 5, 0, 0, 0, 0, 0, 0}, "version 5"},
      {{'I', 'D', '3', 3, 0xff, 0, 0, 0, 0, 0}, "revision 0xFF"},
      {{'I', 'D', '3', 3, 0, 0, 0, 0x80, 0, 0}, "size byte not syncsafe"},
      {{'I', 'D', '3', 3, 0, 0, 0, 0, 0}, "nine bytes"},
      {{'I', 'D', '4', 3, 0, 0, 0, 0, 0, 0}, "not ID3"},
  };
  for (const row& r : bad) EXPECT_EQ(tags::id3v2_size(r.header.data(), r.header.size()), -1) << r.why;
  // The largest size the header can state.
  const bytes huge = {'I', 'D', '3', 4, 0, 0, 0x7f, 0x7f, 0x7f, 0x7f};
  EXPECT_EQ(tags::id3v2_size(huge.data(), huge.size()), 10 + (1 << 28) - 1);
}

TEST(Id3v2, FieldsOfEveryVersion) {
  for (int version : {2, 3, 4}) {
    const bool v2 = version == 2;
    const bytes tag = testkit::id3v2_tag(
        version, {{v2 ? "TT2" : "TIT2", id3_text(0, "Demo Song")},
                  {v2 ? "TP1" : "TPE1", id3_text(0, "The Band")},
                  {v2 ? "TAL" : "TALB", id3_text(0, "First")},
                  {v2 ? "TYE" : version == 3 ? "TYER" : "TDRC", id3_text(0, "2001")},
                  {v2 ? "TCO" : "TCON", id3_text(0, "(17)")}});
    const tags::text_fields f = parsed(tag);
    EXPECT_EQ(f.title, "Demo Song") << version;
    EXPECT_EQ(f.artist, "The Band") << version;
    EXPECT_EQ(f.album, "First") << version;
    EXPECT_EQ(f.year, "2001") << version;
    EXPECT_EQ(f.genre, "Rock") << version;
  }
}

TEST(Id3v2, TextEncodingsBecomeUtf8) {
  struct row {
    bytes data;
    std::string want;
    const char* why;
  } rows[] = {
      {{0, 'C', 'a', 'f', 0xe9}, "Caf\xc3\xa9", "Latin-1"},
      {{1, 0xff, 0xfe, 'C', 0, 0xe9, 0}, "C\xc3\xa9", "UTF-16 little-endian with BOM"},
      {{1, 0xfe, 0xff, 0, 'C', 0, 0xe9}, "C\xc3\xa9", "UTF-16 big-endian with BOM"},
      {{2, 0, 'C', 0x20, 0xac}, "C\xe2\x82\xac", "UTF-16BE"},
      {{1, 0xff, 0xfe, 0x3d, 0xd8, 0x00, 0xde}, "\xf0\x9f\x98\x80", "surrogate pair"},
      {{3, 'C', 0xc3, 0xa9}, "C\xc3\xa9", "UTF-8"},
      {{0, 'A', 0, 'B'}, "A", "first of several strings"},
      {{0, 'A', 'B', ' ', ' '}, "AB", "trailing spaces"},
  };
  for (const row& r : rows)
    EXPECT_EQ(parsed(testkit::id3v2_tag(3, {{"TIT2", r.data}})).title, r.want) << r.why;
}

TEST(Id3v2, TextUnfitForATerminalIsReplaced) {
  struct row {
    bytes data;
    std::string want;
    const char* why;
  } rows[] = {
      {{0, 'a', 0x1b, '[', '2', 'J', 'b'}, "a?[2Jb", "escape sequence"},
      {{0, 'a', '\n', '\r', 0x7f, 0x9b}, "a????", "line breaks, DEL, C1 control"},
      {{3, 'a', 0xc3}, "a?", "UTF-8 cut inside a character"},
      {{3, 0xc0, 0xaf, 'b'}, "??b", "overlong UTF-8"},
      {{3, 0xed, 0xa0, 0x80}, "?", "UTF-8 surrogate"},
      {{3, 0xff, 0xfe, 'z'}, "??z", "bytes that never occur in UTF-8"},
      {{1, 0xff, 0xfe, 0x00, 0xd8, 'x', 0}, "?x", "unpaired high surrogate"},
      {{1, 0xff, 0xfe, 'a', 0, 'b'}, "a", "odd UTF-16 length"},
      {{2, 0, 0x1b}, "?", "UTF-16 control character"},
      {{7, 'a'}, "", "unknown encoding"},
      {{}, "", "empty frame"},
  };
  for (const row& r : rows)
    EXPECT_EQ(parsed(testkit::id3v2_tag(4, {{"TIT2", r.data}})).title, r.want) << r.why;

  // Long text is cut at a character boundary within the bound.
  std::string long_text;
  for (int i = 0; i < 400; i++) long_text += "\xc3\xa9";
  const std::string t = parsed(testkit::id3v2_tag(3, {{"TIT2", id3_text(3, long_text)}})).title;
  EXPECT_LE(t.size(), tags::FIELD_MAX);
  EXPECT_EQ(t.size() % 2, 0u);
  EXPECT_EQ(tags::safe_text(t), t);
}

TEST(Id3v2, FramesThatLieOrCannotBeReadAreSkipped) {
  const id3_frame title{"TIT2", id3_text(0, "Kept")};
  // A picture in front, the frame of interest after it.
  EXPECT_EQ(parsed(testkit::id3v2_tag(3, {{"APIC", testkit::id3_picture(5000)}, title})).title, "Kept");

  // 2.3 compressed (0x80) or encrypted (0x40) frames are passed over, a
  // grouped one (0x20) read after its group byte.
  bytes grouped = id3_text(0, "Grouped");
  grouped.insert(grouped.begin(), 7);
  for (unsigned flags : {0x80u, 0x40u})
    EXPECT_EQ(parsed(testkit::id3v2_tag(3, {{"TIT2", id3_text(0, "Packed"), flags}, title})).title, "Kept")
        << flags;
  EXPECT_EQ(parsed(testkit::id3v2_tag(3, {{"TIT2", grouped, 0x20}})).title, "Grouped");
  // 2.4: compression 0x08, encryption 0x04; a data length indicator 0x01.
  for (unsigned flags : {0x08u, 0x04u})
    EXPECT_EQ(parsed(testkit::id3v2_tag(4, {{"TIT2", id3_text(0, "Packed"), flags}, title})).title, "Kept")
        << flags;
  bytes with_length = {0, 0, 0, 8};
  testkit::append(with_length, id3_text(0, "Length"));
  EXPECT_EQ(parsed(testkit::id3v2_tag(4, {{"TIT2", with_length, 0x01}})).title, "Length");

  // A frame size running past the tag: that frame and the rest are dropped,
  // what came before stays.
  bytes lying = testkit::id3v2_tag(3, {{"TPE1", id3_text(0, "Artist")}, {"TIT2", id3_text(0, "Lie")}});
  lying[10 + 17 + 4] = 0x7f;  // the second frame's size, high byte
  const tags::text_fields f = parsed(lying);
  EXPECT_EQ(f.artist, "Artist");
  EXPECT_EQ(f.title, "");

  // Only the first part of a tag at hand (the reader's bound): frames
  // beyond it are not read.
  const bytes big = testkit::id3v2_tag(3, {{"APIC", testkit::id3_picture(1000)}, title});
  EXPECT_EQ(parsed(bytes(big.begin(), big.begin() + 900)).title, "");
  // Frame names that are not letters and digits end the walk.
  EXPECT_EQ(parsed(testkit::id3v2_tag(3, {{"T\x01T2", id3_text(0, "x")}, title})).title, "");
}

TEST(Id3v2, UnsynchronisationAndExtendedHeaders) {
  // The title holds 0xFF bytes (Latin-1 ÿ): unsynchronised, 0x00 follows them.
  const bytes text = {0, 'y', 0xff, 0xff, 'z'};
  const std::string want = "y\xc3\xbf\xc3\xbfz";
  // Before 2.4 the whole tag is unsynchronised.
  EXPECT_EQ(parsed(testkit::id3v2_tag(3, {{"TIT2", text}}, 0x80)).title, want);
  EXPECT_EQ(parsed(testkit::id3v2_tag(2, {{"TT2", text}}, 0x80)).title, want);
  // 2.4: per frame (flag 0x02), the frame size counts the stored bytes.
  EXPECT_EQ(parsed(testkit::id3v2_tag(4, {{"TIT2", testkit::unsynchronised(text), 0x02}})).title, want);

  // Extended headers: 2.3 counts its size without the four size bytes, 2.4
  // with them (syncsafe).
  bytes t3 = testkit::id3v2_tag(3, {{"TIT2", id3_text(0, "Ext")}}, 0x40);
  t3.insert(t3.begin() + 10, {0, 0, 0, 6, 0, 0, 0, 0, 0, 0});
  t3[9] = static_cast<unsigned char>(t3[9] + 10);
  EXPECT_EQ(parsed(t3).title, "Ext");
  bytes t4 = testkit::id3v2_tag(4, {{"TIT2", id3_text(0, "Ext")}}, 0x40);
  t4.insert(t4.begin() + 10, {0, 0, 0, 6, 1, 0});
  t4[9] = static_cast<unsigned char>(t4[9] + 6);
  EXPECT_EQ(parsed(t4).title, "Ext");
  // An extended header larger than the tag.
  bytes bad = testkit::id3v2_tag(3, {{"TIT2", id3_text(0, "Ext")}}, 0x40);
  bad.insert(bad.begin() + 10, {0x7f, 0, 0, 0});
  bad[9] = static_cast<unsigned char>(bad[9] + 4);
  EXPECT_EQ(parsed(bad).title, "");
  // A 2.2 tag with its compression bit is not read.
  EXPECT_EQ(parsed(testkit::id3v2_tag(2, {{"TT2", id3_text(0, "x")}}, 0x40)).title, "");
}

TEST(Id3v2, GenresByNumberAndName) {
  struct row {
    std::string text, want;
  } rows[] = {{"(17)", "Rock"},          {"17", "Rock"},          {"(0)", "Blues"},
              {"(4)Eurodisco", "Eurodisco"}, {"(RX)", "Remix"},   {"RX", "Remix"},
              {"(CR)", "Cover"},         {"Chiptune", "Chiptune"}, {"(999)", "(999)"},
              {"(147)", "Synthpop"},     {"(148)", "(148)"},      {"(51)(39)", "Techno-Industrial / Noise"},
              {"(17)(999)", "(17)(999)"}, {"((Foo)", "(Foo)"},   {"(17", "(17"}};
  for (const row& r : rows) {
    const bytes tag = testkit::id3v2_tag(3, {{"TCON", id3_text(0, r.text)}});
    tags::tag_set set;
    tags::read_id3v2(tag.data(), tag.size(), &set);
    EXPECT_EQ(set.joined("genre"), r.want) << r.text;
    // The player shows the first genre.
    EXPECT_EQ(parsed(tag).genre, set.find("genre")->values.front()) << r.text;
  }
}

TEST(Id3v1, FieldsAndTagPlus) {
  const bytes v1 = testkit::id3v1_tag("Short", "Someone", "An Album", "1999", 8);
  tags::text_fields f;
  tags::parse_id3v1(v1.data(), nullptr, &f);
  EXPECT_EQ(f.title, "Short");
  EXPECT_EQ(f.artist, "Someone");
  EXPECT_EQ(f.album, "An Album");
  EXPECT_EQ(f.year, "1999");
  EXPECT_EQ(f.genre, "Jazz");

  // ID3v1 only fills what ID3v2 left empty; genre 255 is none; Latin-1
  // becomes UTF-8 and control bytes are replaced.
  tags::text_fields g;
  g.title = "From v2";
  const bytes v1b = testkit::id3v1_tag("Ignored", "M\xfcller\x07", "", "", 255);
  tags::parse_id3v1(v1b.data(), nullptr, &g);
  EXPECT_EQ(g.title, "From v2");
  EXPECT_EQ(g.artist, "M\xc3\xbcller?");
  EXPECT_EQ(g.genre, "");

  // TAG+ continues a title that fills its 30 bytes.
  const std::string first30 = "A Title That Fills All Thirty ";
  ASSERT_EQ(first30.size(), 30u);
  const bytes full = testkit::id3v1_tag(first30, "X", "Y", "2000", 0);
  const bytes plus = testkit::tagplus_block("And Goes On", "", "");
  EXPECT_TRUE(tags::is_tagplus(plus.data(), plus.size()));
  EXPECT_FALSE(tags::is_tagplus(full.data(), full.size()));
  tags::text_fields h;
  tags::parse_id3v1(full.data(), plus.data(), &h);
  EXPECT_EQ(h.title, first30 + "And Goes On");
  EXPECT_EQ(h.artist, "X");
}

TEST(ApeAndLyrics, BlocksAndSizes) {
  const bytes both = testkit::ape_tag(true, true);
  tags::ape_block head, foot;
  ASSERT_TRUE(tags::parse_ape(both.data(), both.size(), &head));
  ASSERT_TRUE(tags::parse_ape(both.data() + both.size() - 32, 32, &foot));
  EXPECT_TRUE(head.is_header);
  EXPECT_FALSE(foot.is_header);
  EXPECT_TRUE(foot.has_header);
  EXPECT_EQ(foot.size + 32, both.size());
  bytes small = both;
  small[12] = 31;  // smaller than its own footer
  small[13] = small[14] = small[15] = 0;
  EXPECT_FALSE(tags::parse_ape(small.data(), small.size(), &head));
  EXPECT_FALSE(tags::parse_ape(both.data(), 31, &head));

  const bytes lyr = testkit::lyrics3_tag("la la la");
  ASSERT_TRUE(tags::is_lyrics_begin(lyr.data(), lyr.size()));
  EXPECT_EQ(tags::lyrics3_size_from_end(lyr.data() + lyr.size() - 15, 15), static_cast<int64_t>(lyr.size()));
  // Walking the fields from the start reaches the end marker.
  size_t pos = tags::LYRICS_BEGIN;
  int64_t step;
  while ((step = tags::lyrics3_step(lyr.data() + pos, lyr.size() - pos)) > 0) pos += static_cast<size_t>(step);
  EXPECT_EQ(step, 0);
  EXPECT_EQ(pos + 15, lyr.size());
  const bytes junk = {'L', 'Y', 'R', '0', '0', '0', 'x', '1'};
  EXPECT_EQ(tags::lyrics3_step(junk.data(), junk.size()), -1);
  bytes bad_end = lyr;
  bad_end[bad_end.size() - 12] = 'x';  // a size digit
  EXPECT_EQ(tags::lyrics3_size_from_end(bad_end.data() + bad_end.size() - 15, 15), -1);
}

const testkit::header_fields l3 = {.layer = 3, .bitrate_index = 9, .mode = 0};

tags::info_frame info_of(const bytes& frame, bool* found, int side = 32) {
  tags::info_frame info;
  *found = tags::parse_info_frame(frame.data() + 4, frame.size() - 4, side, &info);
  return info;
}

TEST(InfoFrame, XingInfoAndLame) {
  bool found;
  tags::info_frame i = info_of(testkit::info_frame(l3, "Xing", 1234, 500000, 576, 1500), &found);
  ASSERT_TRUE(found);
  EXPECT_EQ(i.kind, tags::info_kind::xing);
  EXPECT_EQ(i.frames, 1234u);
  EXPECT_EQ(i.bytes, 500000u);
  EXPECT_TRUE(i.lame);
  EXPECT_EQ(i.delay, 576);
  EXPECT_EQ(i.padding, 1500);
  ASSERT_TRUE(i.has_toc);
  EXPECT_EQ(i.toc[0], 0u);
  EXPECT_EQ(i.toc[100], 500000u);
  EXPECT_NEAR(static_cast<double>(tags::info_seek_offset(i, 0.5)), 250000, 2000);
  EXPECT_EQ(tags::info_seek_offset(i, -3), 0);
  EXPECT_EQ(tags::info_seek_offset(i, 7), 500000);

  // Info without LAME extension; the extreme counts are taken as they are.
  i = info_of(testkit::info_frame(l3, "Info", 0xffffffffU, 0xffffffffU), &found);
  ASSERT_TRUE(found);
  EXPECT_EQ(i.frames, 0xffffffffU);
  EXPECT_FALSE(i.lame);
  i = info_of(testkit::info_frame(l3, "Info", 0, 0), &found);
  ASSERT_TRUE(found);
  EXPECT_EQ(i.frames, 0u);
  EXPECT_FALSE(i.has_toc);  // no byte count to scale it

  // Mono MPEG-2: the header stands after 9 bytes of side information.
  const testkit::header_fields mono2 = {.version = 2, .layer = 3, .bitrate_index = 8, .mode = 3};
  i = info_of(testkit::info_frame(mono2, "Xing", 50, 9000, 1105, 0), &found, 9);
  ASSERT_TRUE(found);
  EXPECT_EQ(i.delay, 1105);
  // An audio frame, and a frame cut short before its fields.
  EXPECT_FALSE(tags::parse_info_frame(testkit::make_frame(l3, 0x55).data() + 4, 413, 32, &i));
  const bytes xing = testkit::info_frame(l3, "Xing", 10, 10000);
  EXPECT_TRUE(tags::parse_info_frame(xing.data() + 4, 44, 32, &i));
  EXPECT_EQ(i.frames, 10u);
  EXPECT_FALSE(i.has_toc);
}

TEST(InfoFrame, Vbri) {
  bool found;
  const tags::info_frame i = info_of(testkit::info_frame(l3, "VBRI", 100, 40000), &found);
  ASSERT_TRUE(found);
  EXPECT_EQ(i.kind, tags::info_kind::vbri);
  EXPECT_EQ(i.frames, 100u);
  EXPECT_EQ(i.bytes, 40000u);
  ASSERT_TRUE(i.has_toc);
  // Ten entries of 4000 bytes, ten frames each.
  EXPECT_EQ(i.toc[0], 0u);
  EXPECT_EQ(i.toc[50], 20000u);
  EXPECT_EQ(i.toc[100], 40000u);
  EXPECT_FALSE(i.lame);
  // A table that claims more entries than the frame holds is not used.
  bytes lying = testkit::info_frame(l3, "VBRI", 100, 40000);
  lying[4 + 32 + 18] = 0xff;
  EXPECT_FALSE(info_of(lying, &found).has_toc);
  EXPECT_TRUE(found);
}

// ---------------------------------------------------------------------------
// Every field into a tag set

// What is wrong with a set's counts of what it keeps, or "".
std::string count_fault(const tags::tag_set& set) {
  size_t values = 0, text = 0;
  for (const tags::field& f : set.fields) {
    values += f.values.size();
    text += f.key.size();
    for (const std::string& v : f.values) {
      if (v.empty() || v.size() > tags::FIELD_MAX) return "a value of " + std::to_string(v.size()) + " bytes";
      text += v.size();
    }
  }
  if (values != set.values) return "values counted " + std::to_string(set.values) + ", kept " + std::to_string(values);
  if (text != set.text_bytes) return "bytes counted " + std::to_string(set.text_bytes) + ", kept " + std::to_string(text);
  if (set.fields.size() > tags::FIELDS_MAX || values > tags::VALUES_MAX || text > tags::TEXT_MAX) return "over a bound";
  return "";
}

// The fields of a set, one "key=value|value" per line, with the tag kind
// where it is not ID3v2; a fault of its counts last.
std::string dump(const tags::tag_set& set) {
  std::string d;
  for (const tags::field& f : set.fields) {
    d += f.key + "=";
    for (size_t i = 0; i < f.values.size(); i++) d += (i ? "|" : "") + f.values[i];
    if (f.from == tags::origin::ape) d += " (ape)";
    if (f.from == tags::origin::id3v1) d += " (v1)";
    d += "\n";
  }
  return d + count_fault(set);
}

std::string id3v2_dump(int version, const std::vector<id3_frame>& frames) {
  const bytes tag = testkit::id3v2_tag(version, frames);
  tags::tag_set set;
  tags::read_id3v2(tag.data(), tag.size(), &set);
  return dump(set);
}

TEST(TagSet, Id3v2FramesBecomeFields) {
  using testkit::id3_comment;
  using testkit::id3_txxx;
  using testkit::id3_values;
  // A UTF-16 frame whose second string has no byte-order mark of its own:
  // it keeps the order of the first.
  const bytes no_second_mark = {1, 0xfe, 0xff, 0, 'A', 0, 0, 0, 'B'};
  struct row {
    const char* why;
    int version;
    std::vector<id3_frame> frames;
    std::string want;
  } rows[] = {
      {"2.4 values in Latin-1", 4, {{"TPE1", id3_values(0, {"Ann", "B\xc3\xa9" "a"})}}, "artist=Ann|B\xc3\xa9" "a\n"},
      {"2.4 values in UTF-16", 4, {{"TPE1", id3_values(1, {"Ann", "B\xc3\xa9" "a"})}}, "artist=Ann|B\xc3\xa9" "a\n"},
      {"2.4 values in UTF-16BE", 4, {{"TPE1", id3_values(2, {"Ann", "\xf0\x9f\x8e\xb8"})}},
       "artist=Ann|\xf0\x9f\x8e\xb8\n"},
      {"2.4 values in UTF-8", 4, {{"TPE1", id3_values(3, {"Ann", "Bea", "Cy"})}}, "artist=Ann|Bea|Cy\n"},
      {"UTF-16 order kept for the next string", 4, {{"TPE1", no_second_mark}}, "artist=A|B\n"},
      {"a slash separates nothing", 3, {{"TPE1", id3_text(0, "AC/DC")}}, "artist=AC/DC\n"},
      {"empty strings and the last terminator dropped", 4, {{"TPE1", id3_text(3, std::string("A\0\0B\0", 5))}},
       "artist=A|B\n"},
      {"a frame of nothing but terminators", 4, {{"TPE1", id3_text(3, std::string("\0\0", 2))}}, ""},
      {"2.4 genres", 4, {{"TCON", id3_values(0, {"17", "RX", "Jazz Rock"})}}, "genre=Rock|Remix|Jazz Rock\n"},
      {"the common fields", 3,
       {{"TIT2", id3_text(0, "T")}, {"TALB", id3_text(0, "Al")}, {"TYER", id3_text(0, "1999")},
        {"TRCK", id3_text(0, "3/12")}, {"TCOM", id3_text(0, "Comp")}},
       "title=T\nalbum=Al\nyear=1999\ntrack=3/12\nTCOM=Comp\n"},
      {"2.4 date as the year", 4, {{"TDRC", id3_text(3, "2004-05-06")}}, "year=2004-05-06\n"},
      {"user text frames", 4,
       {{"TXXX", id3_txxx(3, "MOOD", "calm")}, {"TXXX", id3_txxx(1, "Caf\xc3\xa9", "x")},
        {"TXXX", id3_values(3, {"MULTI", "a", "b"})}, {"TXXX", id3_txxx(0, "", "no description")},
        {"TXXX", id3_text(3, "ONLY_DESCRIPTION")}},
       "TXXX:MOOD=calm\nTXXX:Caf\xc3\xa9=x\nTXXX:MULTI=a|b\nTXXX:=no description\n"},
      {"the comment of no description is the comment", 3,
       {{"COMM", id3_comment(0, "iTunNORM", " 0000 0001")}, {"COMM", id3_comment(1, "", "Nice")},
        {"COMM", id3_comment(0, "", "Second")}},
       "COMM:iTunNORM= 0000 0001\ncomment=Nice\ncomment=Second\n"},
      {"else the first comment", 4,
       {{"COMM", id3_comment(3, "Lyrics", "la")}, {"COMM", id3_comment(3, "Other", "lo")}},
       "comment=la\nCOMM:Other=lo\n"},
      {"a comment's line breaks are no control characters on a terminal", 3,
       {{"COMM", id3_comment(0, "", "one\ntwo")}}, "comment=one?two\n"},
      {"a comment too short for its language", 3, {{"COMM", {0, 'e', 'n'}}}, ""},
      {"2.2 frames under their later names", 2,
       {{"TT2", id3_text(0, "T")}, {"TCM", id3_text(0, "C")}, {"TRK", id3_text(0, "7")},
        {"COM", id3_comment(0, "", "c")}, {"TXX", id3_txxx(0, "K", "v")}, {"TZZ", id3_text(0, "z")}},
       "title=T\nTCOM=C\ntrack=7\ncomment=c\nTXXX:K=v\nTZZ=z\n"},
      {"frames without text", 3,
       {{"APIC", testkit::id3_picture(20)}, {"PRIV", id3_text(0, "owner")}, {"WXXX", id3_text(0, "u")},
        {"TIT2", {}}},
       ""},
  };
  for (const row& r : rows) EXPECT_EQ(id3v2_dump(r.version, r.frames), r.want) << r.why;

  // The player's fields keep the first value, as it shows them today.
  EXPECT_EQ(parsed(testkit::id3v2_tag(4, {{"TPE1", id3_values(0, {"Ann", "Bea"})}})).artist, "Ann");
}

TEST(TagSet, FindPrefersId3v2ThenApeThenId3v1) {
  const bytes v1 = testkit::id3v1_tag("V1 title", "V1 artist", "", "1980", 17);
  const bytes ape = testkit::ape_tag({{"TITLE", "Ape title"}, {"Album", "Ape album"}});
  const bytes v2 = testkit::id3v2_tag(4, {{"TIT2", testkit::id3_values(3, {"One", "Two"})}});
  tags::ape_block footer;
  ASSERT_TRUE(tags::parse_ape(ape.data() + ape.size() - 32, 32, &footer));
  tags::tag_set set;
  // Read from the end first, as a seekable source may.
  tags::read_id3v1(v1.data(), nullptr, &set);
  tags::read_ape_items(ape.data() + 32, footer.size - 32, footer.count, &set);
  tags::read_id3v2(v2.data(), v2.size(), &set);
  EXPECT_EQ(set.joined("title"), "One / Two");
  EXPECT_EQ(set.joined("album"), "Ape album");
  EXPECT_EQ(set.joined("artist"), "V1 artist");
  EXPECT_EQ(set.joined("composer"), "");
  EXPECT_EQ(set.find("composer"), nullptr);
  const tags::text_fields c = set.common();
  EXPECT_EQ(c.title, "One / Two");
  EXPECT_EQ(c.year, "1980");
  EXPECT_EQ(c.genre, "Rock");
  EXPECT_EQ(c.track, "");
}

TEST(TagSet, Id3v1CommentAndTrack) {
  bytes v10 = testkit::id3v1_tag("T", "A", "", "", 255);
  const std::string comment30 = "a comment of all thirty bytes.";
  ASSERT_EQ(comment30.size(), 30u);
  std::copy(comment30.begin(), comment30.end(), v10.begin() + 97);
  bytes v11 = testkit::id3v1_tag("T", "", "", "", 8);
  const std::string short_comment = "short";
  std::copy(short_comment.begin(), short_comment.end(), v11.begin() + 97);
  v11[126] = 12;
  bytes no_track = v11;
  no_track[126] = 0;
  struct row {
    const char* why;
    bytes tag;
    std::string want;
  } rows[] = {
      {"1.0: thirty bytes of comment", v10, "title=T (v1)\nartist=A (v1)\ncomment=" + comment30 + " (v1)\n"},
      {"1.1: the track after a zero", v11, "title=T (v1)\ncomment=short (v1)\ntrack=12 (v1)\ngenre=Jazz (v1)\n"},
      {"1.1 with track 0 is none", no_track, "title=T (v1)\ncomment=short (v1)\ngenre=Jazz (v1)\n"},
  };
  for (const row& r : rows) {
    tags::tag_set set;
    tags::read_id3v1(r.tag.data(), nullptr, &set);
    EXPECT_EQ(dump(set), r.want) << r.why;
  }
}

// APEv2 items as the footer of the tag announces them.
std::string ape_dump(const bytes& tag, uint32_t count_change = 0) {
  tags::ape_block footer;
  if (!tags::parse_ape(tag.data() + tag.size() - 32, 32, &footer)) return "no footer";
  tags::tag_set set;
  tags::read_ape_items(tag.data() + 32, footer.size - 32, footer.count + count_change, &set);
  return dump(set);
}

TEST(TagSet, ApeItems) {
  using testkit::ape_item;
  struct row {
    const char* why;
    std::vector<ape_item> items;
    std::string want;
  } rows[] = {
      {"common keys in any case", {{"TITLE", "t"}, {"artist", "a"}, {"Album", "b"}, {"YEAR", "2001"},
                                   {"Genre", "Folk"}, {"Track", "2/9"}, {"COMMENT", "c"}},
       "title=t (ape)\nartist=a (ape)\nalbum=b (ape)\nyear=2001 (ape)\ngenre=Folk (ape)\n"
       "track=2/9 (ape)\ncomment=c (ape)\n"},
      {"other keys as written", {{"Catalog", "X-1"}, {"MUSICBRAINZ_ALBUMID", "abc"}},
       "Catalog=X-1 (ape)\nMUSICBRAINZ_ALBUMID=abc (ape)\n"},
      {"several values", {{"Artist", std::string("Ann\0Bea\0", 8)}}, "artist=Ann|Bea (ape)\n"},
      {"UTF-8 made safe", {{"Title", "Caf\xc3\xa9 \x1b[2J\xff"}}, "title=Caf\xc3\xa9 ?[2J? (ape)\n"},
      {"binary and external items skipped",
       {{"Cover Art (Front)", "cover.jpg\0\xff\xd8", 2}, {"Title", "t"}, {"Link", "http://x", 4}, {"Odd", "r", 6}},
       "title=t (ape)\n"},
      {"an empty value", {{"Title", ""}, {"Album", "b"}}, "album=b (ape)\n"},
  };
  for (const row& r : rows) EXPECT_EQ(ape_dump(testkit::ape_tag(r.items)), r.want) << r.why;

  // Sizes that lie end the walk; what came before stays.
  const bytes good = testkit::ape_tag({{"Title", "t"}, {"Album", "b"}, {"Year", "1"}});
  const size_t second = 32 + 8 + 6 + 1;  // header, the first item
  struct damage {
    const char* why;
    size_t at;
    unsigned char value;
    std::string want;
  } damages[] = {
      {"a value size past the end", second + 1, 0x10, "title=t (ape)\n"},
      {"a key without its end", second + 8 + 5, 'x', "title=t (ape)\n"},
      {"a key of a control character", second + 8, 0x01, "title=t (ape)\n"},
      {"an empty key", second + 8, 0, "title=t (ape)\n"},
  };
  for (const damage& d : damages) {
    bytes b = good;
    b[d.at] = d.value;
    EXPECT_EQ(ape_dump(b), d.want) << d.why;
  }
  // Exactly the items counted are read, and a count beyond the bytes stops
  // at their end.
  EXPECT_EQ(ape_dump(good, static_cast<uint32_t>(-1)), "title=t (ape)\nalbum=b (ape)\n");
  EXPECT_EQ(ape_dump(good, 0xfffffff0U), "title=t (ape)\nalbum=b (ape)\nyear=1 (ape)\n");
  bytes key_at_end = testkit::ape_tag({{"Title", "t"}});
  EXPECT_EQ(ape_dump(bytes(key_at_end.begin(), key_at_end.end() - 32 - 2)), "no footer");
  tags::tag_set set;
  tags::read_ape_items(key_at_end.data() + 32, 8 + 5, 1, &set);  // the key cut before its end
  EXPECT_TRUE(set.fields.empty());
}

TEST(ReplayGain, ValuesAsTaggersWriteThem) {
  struct row {
    const char* text;
    bool gain_ok;
    float gain;
    bool peak_ok;
    float peak;
  } rows[] = {
      {"-6.20 dB", true, -6.2f, false, 0},  {"+3.50 dB", true, 3.5f, false, 0},
      {"3.5", true, 3.5f, true, 3.5f},      {"  -1,25 db ", true, -1.25f, false, 0},
      {"0.988", true, 0.988f, true, 0.988f}, {"1.5E0", true, 1.5f, true, 1.5f},
      {"-64 dB", true, -64, false, 0},      {"-64.5 dB", false, 0, false, 0},
      {"99", false, 0, true, 99},           {"100.5", false, 0, false, 0},
      {"-0.1", true, -0.1f, false, 0},      {"nan", false, 0, false, 0},
      {"inf", false, 0, false, 0},          {"1e999", false, 0, false, 0},
      {"", false, 0, false, 0},             {"dB", false, 0, false, 0},
      {"6.2 dBx", false, 0, false, 0},      {"6.2 LU", false, 0, false, 0},
      {"1-2", false, 0, false, 0},          {"0x10", false, 0, false, 0},
  };
  for (const row& r : rows) {
    float v = 12345;
    EXPECT_EQ(tags::parse_gain(r.text, &v), r.gain_ok) << r.text;
    if (r.gain_ok) {
      EXPECT_FLOAT_EQ(v, r.gain) << r.text;
    }
    v = 12345;
    EXPECT_EQ(tags::parse_peak(r.text, &v), r.peak_ok) << r.text;
    if (r.peak_ok) {
      EXPECT_FLOAT_EQ(v, r.peak) << r.text;
    }
  }
}

std::string gains_of(const tags::tag_set& set) {
  const tags::replay_gain& g = set.gain;
  std::string d;
  char b[48];
  for (auto [name, v] : {std::pair{"tg", g.track_gain}, {"tp", g.track_peak}, {"ag", g.album_gain},
                         {"ap", g.album_peak}}) {
    if (!v.present) continue;
    std::snprintf(b, sizeof b, "%s=%.3f%s ", name, v.value, v.from == tags::origin::ape ? "(ape)" : "");
    d += b;
  }
  return d;
}

TEST(ReplayGain, FromUserTextFramesAndApeItems) {
  using testkit::id3_txxx;
  const testkit::gain_tags all{.track_gain = -6.2, .track_peak = 0.988, .album_gain = 3.5, .album_peak = 1.02};
  const testkit::gain_tags track_only{.track_gain = -12};
  struct row {
    const char* why;
    int version;  // 0: APEv2
    std::vector<id3_frame> frames;
    std::vector<testkit::ape_item> items;
    std::string want;
  } rows[] = {
      {"2.3, all four", 3, testkit::id3_gain_frames(all), {}, "tg=-6.200 tp=0.988 ag=3.500 ap=1.020 "},
      {"2.4, a track gain alone", 4, testkit::id3_gain_frames(track_only), {}, "tg=-12.000 "},
      {"APEv2, all four", 0, {}, testkit::ape_gain_items(all),
       "tg=-6.200(ape) tp=0.988(ape) ag=3.500(ape) ap=1.020(ape) "},
      {"descriptions in any case, UTF-16", 3,
       {{"TXXX", id3_txxx(1, "replaygain_track_gain", "-1.00 dB")},
        {"TXXX", id3_txxx(0, "ReplayGain_Album_Peak", "0.5")}},
       {}, "tg=-1.000 ap=0.500 "},
      {"the first good value wins", 4,
       {{"TXXX", id3_txxx(3, "REPLAYGAIN_TRACK_GAIN", "loud")},
        {"TXXX", id3_txxx(3, "REPLAYGAIN_TRACK_GAIN", "-2 dB")},
        {"TXXX", id3_txxx(3, "REPLAYGAIN_TRACK_GAIN", "-3 dB")}},
       {}, "tg=-2.000 "},
      {"absurd values are absent", 4,
       {{"TXXX", id3_txxx(3, "REPLAYGAIN_TRACK_GAIN", "-99 dB")},
        {"TXXX", id3_txxx(3, "REPLAYGAIN_TRACK_PEAK", "-1")}},
       {}, ""},
      {"other descriptions are no gain", 4,
       {{"TXXX", id3_txxx(3, "REPLAYGAIN_REFERENCE_LOUDNESS", "89 dB")},
        {"TXXX", id3_txxx(3, "REPLAYGAIN_TRACK_GAIN_X", "1 dB")}},
       {}, ""},
      {"APEv2 keys in any case, binary items not read", 0, {},
       {{"replaygain_album_gain", "+1.5 dB"}, {"REPLAYGAIN_TRACK_GAIN", "-4 dB", 2}}, "ag=1.500(ape) "},
  };
  for (const row& r : rows) {
    tags::tag_set set;
    if (r.version) {
      const bytes tag = testkit::id3v2_tag(r.version, r.frames);
      tags::read_id3v2(tag.data(), tag.size(), &set);
    } else {
      const bytes tag = testkit::ape_tag(r.items, false, true);
      tags::ape_block footer;
      ASSERT_TRUE(tags::parse_ape(tag.data() + tag.size() - 32, 32, &footer));
      tags::read_ape_items(tag.data(), footer.size - 32, footer.count, &set);
    }
    EXPECT_EQ(gains_of(set), r.want) << r.why;
  }

  // The gain frames stay fields as well.
  EXPECT_EQ(id3v2_dump(4, testkit::id3_gain_frames(track_only)), "TXXX:REPLAYGAIN_TRACK_GAIN=-12.00 dB\n");
  // ID3v2 goes before APEv2 whatever the order read; APEv2 fills the rest.
  const bytes ape = testkit::ape_tag(testkit::ape_gain_items(all), false, true);
  const bytes v2 = testkit::id3v2_tag(3, testkit::id3_gain_frames(track_only));
  tags::tag_set set;
  tags::read_ape_items(ape.data(), ape.size() - 32, 4, &set);
  tags::read_id3v2(v2.data(), v2.size(), &set);
  EXPECT_EQ(gains_of(set), "tg=-12.000 tp=0.988(ape) ag=3.500(ape) ap=1.020(ape) ");
}

TEST(TagSet, HostileTagsStayBounded) {
  // Each of the bounds reached: long values, many fields, many values in
  // one frame.
  std::vector<id3_frame> long_values, short_values;
  for (int i = 0; i < 3000; i++) {
    long_values.push_back({"TXXX", testkit::id3_txxx(0, "K" + std::to_string(i), std::string(300, 'v'))});
    short_values.push_back({"TXXX", testkit::id3_txxx(0, "K" + std::to_string(i), "v")});
  }
  std::string many;
  for (int i = 0; i < 100000; i++) many.append("x\0", 2);
  struct row {
    const char* why;
    std::vector<id3_frame> frames;
  } rows[] = {{"bytes", long_values}, {"fields", short_values}, {"values", {{"TPE1", id3_text(0, many)}}}};
  for (const row& r : rows) {
    const bytes tag = testkit::id3v2_tag(4, r.frames);
    tags::tag_set set;
    for (int again = 0; again < 3; again++) tags::read_id3v2(tag.data(), tag.size(), &set);
    EXPECT_EQ(count_fault(set), "") << r.why;
    // Filled up to a bound, not stopped short of it.
    EXPECT_TRUE(set.fields.size() == tags::FIELDS_MAX || set.values == tags::VALUES_MAX ||
                set.text_bytes > tags::TEXT_MAX - 2 * tags::FIELD_MAX)
        << r.why;
  }
  // A full set takes no more fields; a gain still counts.
  tags::tag_set full;
  const bytes big = testkit::id3v2_tag(4, short_values);
  tags::read_id3v2(big.data(), big.size(), &full);
  ASSERT_EQ(full.fields.size(), tags::FIELDS_MAX);
  const bytes gain = testkit::id3v2_tag(4, testkit::id3_gain_frames({.track_gain = -1}));
  tags::read_id3v2(gain.data(), gain.size(), &full);
  EXPECT_EQ(full.fields.size(), tags::FIELDS_MAX);
  EXPECT_TRUE(full.gain.track_gain.present);
}

// ---------------------------------------------------------------------------
// The LAME extension's gains and peak

TEST(InfoFrame, LameGainsAndPeak) {
  const bytes written = testkit::info_frame(
      l3, "Info", 100, 41700, testkit::lame_fields{.delay = 576, .padding = 1234, .track_gain = -6.2, .album_gain = 2.5, .peak = 0.9512f});
  bool found;
  tags::info_frame i = info_of(written, &found);
  ASSERT_TRUE(found);
  EXPECT_EQ(i.kind, tags::info_kind::info);
  EXPECT_EQ(i.delay, 576);
  EXPECT_EQ(i.padding, 1234);
  ASSERT_TRUE(i.lame_track_gain.present && i.lame_album_gain.present && i.lame_peak.present);
  EXPECT_FLOAT_EQ(i.lame_track_gain.value, -6.2f);
  EXPECT_FLOAT_EQ(i.lame_album_gain.value, 2.5f);
  EXPECT_FLOAT_EQ(i.lame_peak.value, 0.9512f);

  // The fields as bytes: peak at 11, radio at 15, audiophile at 17 of the
  // extension, which stands 120 bytes after "Xing" here.
  const size_t lame = 4 + 32 + 120;
  struct row {
    const char* why;
    std::vector<std::pair<size_t, unsigned char>> bytes_at;  // offset in the extension, byte
    std::string want;  // "t" track, "a" album, "p" peak, with values
  } rows[] = {
      {"none written", {}, ""},
      {"radio +0.0 dB is present", {{15, 0x2c}, {16, 0x00}}, "t0.0 "},
      {"radio -51.1 dB", {{15, 0x2f}, {16, 0xff}}, "t-51.1 "},
      {"audiophile +12.3 dB", {{17, 0x4c}, {18, 0x7b}}, "a12.3 "},
      {"name code 0 is not set", {{15, 0x0c}, {16, 0x40}}, ""},
      {"originator 0 is not set", {{15, 0x20}, {16, 0x40}}, ""},
      {"an audiophile value in the radio field", {{15, 0x4c}, {16, 0x10}}, "a1.6 "},
      {"an unknown name code", {{15, 0x6c}, {16, 0x10}}, ""},
      {"the peak as a float", {{11, 0x3f}, {12, 0x80}}, "p1.000 "},
      {"the peak in fixed point, as LAME writes it", {{12, 0x73}, {13, 0x33}, {14, 0x33}}, "p0.900 "},
      {"a peak beyond 100", {{11, 0x43}, {12, 0x00}}, ""},
      {"a negative peak", {{11, 0xbf}, {12, 0x80}}, ""},
      {"a peak that is no number", {{11, 0x7f}, {12, 0xc0}}, ""},
  };
  for (const row& r : rows) {
    bytes f = testkit::info_frame(l3, "Xing", 100, 41700, 576, 0);
    for (auto [at, v] : r.bytes_at) f[lame + at] = v;
    i = info_of(f, &found);
    ASSERT_TRUE(found && i.lame) << r.why;
    std::string got;
    char b[32];
    if (i.lame_track_gain.present) got += (std::snprintf(b, sizeof b, "t%.1f ", i.lame_track_gain.value), b);
    if (i.lame_album_gain.present) got += (std::snprintf(b, sizeof b, "a%.1f ", i.lame_album_gain.value), b);
    if (i.lame_peak.present) got += (std::snprintf(b, sizeof b, "p%.3f ", i.lame_peak.value), b);
    EXPECT_EQ(got, r.want) << r.why;
  }
  // Without the extension, no gains.
  i = info_of(testkit::info_frame(l3, "Xing", 100, 41700), &found);
  EXPECT_FALSE(i.lame || i.lame_track_gain.present || i.lame_album_gain.present || i.lame_peak.present);
}

// ---------------------------------------------------------------------------
// The test kit's writers read back

TEST(TestKitWriters, RoundTrip) {
  const std::vector<std::string> artists = {"Ann", "B\xc3\xa9" "a", "\xe4\xb8\xad"};
  for (int version : {3, 4})
    for (unsigned char encoding : {0, 1, 2, 3}) {
      const bool latin1 = encoding == 0;
      const bytes tag = testkit::id3v2_tag(
          version, {{"TIT2", testkit::id3_values(encoding, {"Song"})},
                    {"TPE1", testkit::id3_values(encoding, artists)},
                    {"TRCK", testkit::id3_values(encoding, {"4/10"})},
                    {"COMM", testkit::id3_comment(encoding, "", "A comment")},
                    {"TXXX", testkit::id3_txxx(encoding, "REPLAYGAIN_TRACK_GAIN", "-6.20 dB")}});
      tags::tag_set set;
      tags::read_id3v2(tag.data(), tag.size(), &set);
      const std::string where = std::to_string(version) + "/" + std::to_string(encoding);
      EXPECT_EQ(set.joined("title"), "Song") << where;
      EXPECT_EQ(set.joined("artist"), latin1 ? "Ann / B\xc3\xa9" "a / ?" : "Ann / B\xc3\xa9" "a / \xe4\xb8\xad") << where;
      EXPECT_EQ(set.joined("track"), "4/10") << where;
      EXPECT_EQ(set.joined("comment"), "A comment") << where;
      EXPECT_EQ(set.joined("TXXX:REPLAYGAIN_TRACK_GAIN"), "-6.20 dB") << where;
      EXPECT_TRUE(set.gain.track_gain.present) << where;
    }

  // An information frame in front of a stream counts its frames and bytes.
  const bytes audio = testkit::make_frames(l3, 7, 0x11);
  const bytes tagged = testkit::with_info_frame(audio, {.delay = 1105, .padding = 321, .album_gain = -3.4});
  bool found;
  const tags::info_frame i = info_of(tagged, &found);
  ASSERT_TRUE(found);
  EXPECT_EQ(i.kind, tags::info_kind::info);
  EXPECT_EQ(i.frames, 7u);
  EXPECT_EQ(i.bytes, tagged.size());
  EXPECT_EQ(i.delay, 1105);
  EXPECT_EQ(i.padding, 321);
  EXPECT_FALSE(i.lame_track_gain.present || i.lame_peak.present);
  EXPECT_FLOAT_EQ(i.lame_album_gain.value, -3.4f);
  EXPECT_TRUE(std::equal(audio.begin(), audio.end(), tagged.end() - static_cast<std::ptrdiff_t>(audio.size())));
  EXPECT_EQ(tagged.size(), audio.size() / 7 * 8);

  // APEv2 with a header, a footer or both: the blocks agree with the items.
  for (auto [header, footer] : {std::pair{true, true}, {false, true}, {true, false}}) {
    const bytes tag = testkit::ape_tag({{"Title", "t"}, {"Artist", std::string("a\0b", 3)}}, header, footer);
    tags::ape_block block;
    ASSERT_TRUE(tags::parse_ape(footer ? tag.data() + tag.size() - 32 : tag.data(), 32, &block));
    EXPECT_EQ(block.is_header, !footer);
    EXPECT_EQ(block.has_header, header);
    EXPECT_EQ(block.count, 2u);
    EXPECT_EQ(block.size - 32 + (header ? 32u : 0u) + (footer ? 32u : 0u), tag.size());
    tags::tag_set set;
    tags::read_ape_items(tag.data() + (header ? 32 : 0), block.size - 32, block.count, &set);
    EXPECT_EQ(dump(set), "title=t (ape)\nartist=a|b (ape)\n");
  }
}

}  // namespace
