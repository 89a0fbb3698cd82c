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
  } rows[] = {{"(17)", "Rock"},   {"17", "Rock"},      {"(0)", "Blues"},      {"(4)Eurodisco", "Eurodisco"},
              {"(RX)", "Remix"},  {"(CR)", "Cover"},   {"Chiptune", "Chiptune"}, {"(999)", "(999)"},
              {"(147)", "Synthpop"}, {"(148)", "(148)"}};
  for (const row& r : rows)
    EXPECT_EQ(parsed(testkit::id3v2_tag(3, {{"TCON", id3_text(0, r.text)}})).genre, r.want) << r.text;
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
  EXPECT_FALSE(i.vbri);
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
  EXPECT_TRUE(i.vbri);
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

}  // namespace
