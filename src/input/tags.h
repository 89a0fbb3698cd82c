// Tags and information frames around MPEG audio: ID3 version 2 (2.2, 2.3,
// 2.4) and version 1 (with TAG+), APEv2, Lyrics3 version 2, and the
// Xing/Info/VBRI frame with its LAME extension.
//
// Every function here is pure: it reads only the bytes it is given (a tag
// is untrusted input, any size or offset in it may lie) and writes only its
// result. The frame layer (common.cpp) finds the tags in the stream and
// hands their bytes over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tags {

// Longest text kept for one field, in bytes of UTF-8.
constexpr size_t FIELD_MAX = 256;

// What a stream's tags say it holds; empty fields are unknown.
struct text_fields {
  std::string title, artist, album, year, genre;
  bool empty() const {
    return title.empty() && artist.empty() && album.empty() && year.empty() && genre.empty();
  }
};

// Whether four bytes begin a tag (ID3v2 or its footer, ID3v1, APEv2,
// Lyrics3).
bool tag_signature(const unsigned char* b);

// ---------------------------------------------------------------------------
// ID3 version 2

constexpr size_t ID3V2_HEADER = 10;

// The whole size (header, body, footer) of the tag whose 10-byte header is
// at h, or -1 when the bytes are no ID3v2 header ("ID3", major version 2 to
// 4, a revision below 0xFF, four syncsafe size bytes).
int64_t id3v2_size(const unsigned char* h, size_t n);
// The same from the 10-byte "3DI" footer of a tag appended at the end: the
// whole size counted back from the footer's end, or -1.
int64_t id3v2_footer_size(const unsigned char* f, size_t n);
// Fills the fields still empty in out from the tag at tag (n bytes, which may
// be only the first part of it). Frames that do not fit within n, lie about
// their size, are compressed or encrypted are skipped.
void parse_id3v2(const unsigned char* tag, size_t n, text_fields* out);

// ---------------------------------------------------------------------------
// ID3 version 1, TAG+

constexpr size_t ID3V1_SIZE = 128;
constexpr size_t TAGPLUS_SIZE = 227;

bool is_id3v1(const unsigned char* p, size_t n);
bool is_tagplus(const unsigned char* p, size_t n);
// Fills the fields still empty in out from a 128-byte ID3v1 tag; plus, when
// not null, is the 227-byte TAG+ block in front of it, whose longer title,
// artist and album continue the tag's own.
void parse_id3v1(const unsigned char* tag, const unsigned char* plus, text_fields* out);
// The name of an ID3v1 genre number, or nullptr when it has none.
const char* genre_name(int number);

// ---------------------------------------------------------------------------
// APEv2

constexpr size_t APE_BLOCK = 32;

struct ape_block {
  bool is_header = false;  // this block is the header (else the footer)
  bool has_header = false;
  uint32_t size = 0;       // items and footer, without the header
};
// The 32-byte "APETAGEX" header or footer at p; false when it is none.
bool parse_ape(const unsigned char* p, size_t n, ape_block* out);

// ---------------------------------------------------------------------------
// Lyrics3 version 2: "LYRICSBEGIN", fields of a three-letter name, a
// five-digit size and the text, then a six-digit size and "LYRICS200".

constexpr size_t LYRICS_BEGIN = 11;
constexpr size_t LYRICS_END = 15;  // six digits and "LYRICS200"

bool is_lyrics_begin(const unsigned char* p, size_t n);
// One step through the tag at p (just after "LYRICSBEGIN" or a field):
// the length of the field there (header and text), 0 when the end marker is
// there, -1 when the bytes are neither.
int64_t lyrics3_step(const unsigned char* p, size_t n);
// The whole size of the tag whose last 15 bytes are at end15, or -1.
int64_t lyrics3_size_from_end(const unsigned char* end15, size_t n);

// ---------------------------------------------------------------------------
// Xing / Info / VBRI information frame

struct info_frame {
  bool vbri = false;        // VBRI (else Xing or Info)
  uint32_t frames = 0;      // audio frames after this one; 0 when not given
  uint32_t bytes = 0;       // bytes of the stream from this frame on; 0 when not given
  bool has_toc = false;
  // Byte offset from the information frame's header at every percent of
  // the playing time, 0 .. 100 (100 is the end).
  uint32_t toc[101] = {};
  bool lame = false;        // a LAME extension gave delay and padding
  int delay = 0;            // encoder delay in samples
  int padding = 0;          // samples added at the end
};

// Looks for an information header in a Layer III frame body (header word
// not included); side_info is the body's bytes of CRC word and side
// information. True when found.
bool parse_info_frame(const unsigned char* body, size_t n, int side_info, info_frame* out);
// The byte offset from the information frame for a position 0..1 of the
// playing time, from its table of contents; -1 without one.
int64_t info_seek_offset(const info_frame& info, double fraction);

// ---------------------------------------------------------------------------
// Text

// Text as a terminal may safely show it: valid UTF-8 without control
// characters; anything else becomes '?'. At most FIELD_MAX bytes, cut at a
// character boundary.
std::string safe_text(const std::string& utf8);

}  // namespace tags
