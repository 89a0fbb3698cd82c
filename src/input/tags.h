// Tags and information frames around MPEG audio: ID3 version 2 (2.2, 2.3,
// 2.4) and version 1 (with TAG+), APEv2, Lyrics3 version 2, and the
// Xing/Info/VBRI frame with its LAME extension.
//
// Every function here is pure: it reads only the bytes it is given (a tag
// is untrusted input, any size or offset in it may lie) and writes only its
// result, in time linear in the bytes given. The decoder's frame finder
// finds the tags in the stream and hands their bytes over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tags {

// Longest text kept for one value, in bytes of UTF-8.
constexpr size_t FIELD_MAX = 256;
// What one tag_set keeps at most, however many frames or items the tags
// hold: fields, values in all fields, and bytes of keys and values.
constexpr size_t FIELDS_MAX = 256;
constexpr size_t VALUES_MAX = 1024;
constexpr size_t TEXT_MAX = 64 * 1024;

// What a stream's tags say it holds; empty fields are unknown.
struct text_fields {
  std::string title, artist, album, year, genre;
  std::string track = {}, comment = {};  // defaults: lists of the first five stay complete
  bool empty() const {
    return title.empty() && artist.empty() && album.empty() && year.empty() && genre.empty() &&
           track.empty() && comment.empty();
  }
};

enum class origin { id3v2, ape, id3v1 };

// One text field. The common fields go under "title", "artist", "album",
// "year", "genre", "track" and "comment"; everything else under the tag's
// own key: the ID3v2 frame id ("TCOM"; 2.2 ids as their 2.3 names),
// "TXXX:" and the description of a user text frame, "COMM:" and the
// description of a further comment, an APEv2 item's key as written.
struct field {
  std::string key;                  // safe text (see safe_text)
  std::vector<std::string> values;  // at least one; each safe text, none empty
  origin from = origin::id3v2;
};

struct gain_value {
  bool present = false;
  float value = 0;
  origin from = origin::id3v2;  // of a tag's value: where it came from
};
// ReplayGain: gains in dB, peaks as a fraction of full scale (1.0).
struct replay_gain {
  gain_value track_gain, track_peak, album_gain, album_peak;
};

// Every text field of the tags read into it, and their ReplayGain values.
struct tag_set {
  std::vector<field> fields;  // in the order met, within the bounds above
  // From TXXX:REPLAYGAIN_* and APEv2 REPLAYGAIN_* (any case): ID3v2 before
  // APEv2, else the first value met.
  replay_gain gain;
  size_t values = 0;      // values kept in all fields
  size_t text_bytes = 0;  // bytes of keys and values kept

  // The field of that key from the first tag kind that has it (ID3v2, then
  // APEv2, then ID3v1), the first one met within it; nullptr when none.
  const field* find(std::string_view key) const;
  // That field's values joined with " / "; "" when absent.
  std::string joined(std::string_view key) const;
  // The common fields, each joined.
  text_fields common() const;
};

// Appends the fields of the ID3v2 tag at tag (header first; n bytes, which
// may be only the first part of it: frames beyond n are not read). Frames
// that lie about their size, are compressed or encrypted are skipped.
void read_id3v2(const unsigned char* tag, size_t n, tag_set* out);
// Appends the fields of a 128-byte ID3v1 tag; plus, when not null, is the
// 227-byte TAG+ block in front of it, whose longer title, artist and album
// continue the tag's own.
void read_id3v1(const unsigned char* tag, const unsigned char* plus, tag_set* out);
// Appends the text items of an APEv2 tag: items are the n bytes between
// its header (if any) and its footer, count the item count of the footer.
// Binary and external items are skipped.
void read_ape_items(const unsigned char* items, size_t n, uint32_t count, tag_set* out);

// A ReplayGain value as taggers write it: "-6.20 dB", "+3.50 dB", "0.988",
// with or without the unit, a comma for the point. False when it is no
// number, not finite, or absurd (a gain beyond 64 dB, a peak below 0 or
// above 100).
bool parse_gain(std::string_view text, float* db);
bool parse_peak(std::string_view text, float* peak);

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
// Fills the title, artist, album, year and genre still empty in out with
// the first value of each from read_id3v2: what the player shows today.
void parse_id3v2(const unsigned char* tag, size_t n, text_fields* out);

// ---------------------------------------------------------------------------
// ID3 version 1, TAG+

constexpr size_t ID3V1_SIZE = 128;
constexpr size_t TAGPLUS_SIZE = 227;

bool is_id3v1(const unsigned char* p, size_t n);
bool is_tagplus(const unsigned char* p, size_t n);
// The same from read_id3v1.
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
  uint32_t count = 0;      // items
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

enum class info_kind { xing, info, vbri };

struct info_frame {
  info_kind kind = info_kind::xing;
  uint32_t frames = 0;      // audio frames after this one; 0 when not given
  uint32_t bytes = 0;       // bytes of the stream from this frame on; 0 when not given
  bool has_toc = false;
  // Byte offset from the information frame's header at every percent of
  // the playing time, 0 .. 100 (100 is the end).
  uint32_t toc[101] = {};
  bool lame = false;        // a LAME extension gave delay and padding
  int delay = 0;            // encoder delay in samples
  int padding = 0;          // samples added at the end
  // The LAME extension's ReplayGain: the "radio" (track) and "audiophile"
  // (album) fields in dB, and the peak (1.0 full scale).
  gain_value lame_track_gain, lame_album_gain, lame_peak;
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
