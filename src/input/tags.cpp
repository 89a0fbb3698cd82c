// Tag and information-frame parsers. Nothing here trusts a size or an offset
// it reads: every access is checked against the bytes given.
#include "tags.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tags {

namespace {

// Each byte is widened before its shift, because a plain p[0] is promoted to int and a value of
// 0x80 or more shifted by 24 would not fit there. The readers here take no length, so the caller
// must have checked that the bytes exist.
uint32_t be32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint32_t be24(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[1]) << 8 | p[0];
}
// Four 7-bit bytes; -1 when a byte has its top bit set.
int64_t syncsafe(const unsigned char* p) {
  if ((p[0] | p[1] | p[2] | p[3]) & 0x80) return -1;
  // Seven bits count per byte: 00 00 02 01 gives 2 * 128 + 1 = 257. The largest result is below
  // 2^28.
  return static_cast<int64_t>(p[0]) << 21 | p[1] << 14 | p[2] << 7 | p[3];
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_upper_or_digit(unsigned char c) { return (c >= 'A' && c <= 'Z') || is_digit(c); }

// Reads exactly count ASCII digits, leading zeros included; one other character makes the result
// -1, so "00000" (0) stays distinct from a field that is no number.
int64_t digits(const unsigned char* p, int count) {
  int64_t v = 0;
  for (int i = 0; i < count; i++) {
    if (!is_digit(p[i])) return -1;
    v = v * 10 + (p[i] - '0');
  }
  return v;
}

// Collects code points as safe UTF-8: control characters (C0, DEL, C1),
// surrogates and values beyond Unicode become '?'; stops at FIELD_MAX.
class text_builder {
 public:
  // Encodes one code point, for instance U+20AC as E2 82 AC. Replacement comes before the length
  // is chosen, so a '?' costs one byte against FIELD_MAX.
  void add(uint32_t cp) {
    if (full_) return;
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || (cp >= 0xd800 && cp < 0xe000) || cp > 0x10ffff)
      cp = '?';
    char buf[4];
    size_t len;
    if (cp < 0x80) {
      buf[0] = static_cast<char>(cp);
      len = 1;
    } else if (cp < 0x800) {
      buf[0] = static_cast<char>(0xc0 | (cp >> 6));
      buf[1] = static_cast<char>(0x80 | (cp & 0x3f));
      len = 2;
    } else if (cp < 0x10000) {
      buf[0] = static_cast<char>(0xe0 | (cp >> 12));
      buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      buf[2] = static_cast<char>(0x80 | (cp & 0x3f));
      len = 3;
    } else {
      buf[0] = static_cast<char>(0xf0 | (cp >> 18));
      buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      buf[3] = static_cast<char>(0x80 | (cp & 0x3f));
      len = 4;
    }
    // The limit counts bytes, and a character that does not fit is dropped whole, so the text
    // never ends in the middle of a sequence. full_ then stays set; otherwise a shorter character
    // later on could slip in behind the gap.
    if (text_.size() + len > FIELD_MAX) {
      full_ = true;
      return;
    }
    text_.append(buf, len);
  }
  // The text without the spaces at its end (ID3v1 pads with them).
  std::string take() {
    while (!text_.empty() && text_.back() == ' ') text_.pop_back();
    return text_;
  }

 private:
  std::string text_;
  bool full_ = false;
};

// UTF-8 into the builder; an invalid or overlong sequence is one '?' per byte.
void add_utf8(text_builder& b, const unsigned char* p, size_t n) {
  size_t i = 0;
  while (i < n && p[i]) {
    const unsigned char c = p[i];
    int extra;
    uint32_t cp;
    if (c < 0x80) {
      b.add(c);
      i++;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      b.add('?');
      i++;
      continue;
    }
    // The last continuation byte must lie inside the input; when it does not, the loop below reads
    // nothing and the lead byte is treated as invalid.
    bool ok = i + static_cast<size_t>(extra) < n;
    for (int k = 1; ok && k <= extra; k++) {
      const unsigned char d = p[i + static_cast<size_t>(k)];
      if ((d & 0xc0) != 0x80) ok = false;
      else cp = cp << 6 | (d & 0x3f);
    }
    // Smallest code point that needs 1, 2 or 3 continuation bytes. C0 80 decodes to 0, below 0x80,
    // so it is refused as overlong.
    static const uint32_t least[4] = {0, 0x80, 0x800, 0x10000};
    if (!ok || cp < least[extra]) {
      b.add('?');
      // Only the lead byte is skipped, so whatever follows is decoded afresh: E2 41 42 becomes
      // "?AB" and the two letters are not swallowed.
      i++;
      continue;
    }
    b.add(cp);
    i += static_cast<size_t>(extra) + 1;
  }
}

// Latin-1 byte values are their own Unicode code points, so no table is needed. A zero byte ends
// the text early.
void add_latin1(text_builder& b, const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n && p[i]; i++) b.add(p[i]);
}

// UTF-16 in the given byte order; a byte-order mark at the start sets it.
void add_utf16(text_builder& b, const unsigned char* p, size_t n, bool big_endian) {
  size_t i = 0;
  if (n >= 2 && p[0] == 0xff && p[1] == 0xfe) {
    big_endian = false;
    i = 2;
  } else if (n >= 2 && p[0] == 0xfe && p[1] == 0xff) {
    big_endian = true;
    i = 2;
  }
  // Captures big_endian by reference and is used only after the byte-order mark has settled it. It
  // reads two bytes, so callers check at + 1 first.
  auto unit = [&](size_t at) -> uint32_t {
    return big_endian ? (p[at] << 8 | p[at + 1]) : (p[at + 1] << 8 | p[at]);
  };
  // An odd byte at the end is ignored, and a zero unit ends the string, which leaves out later
  // strings of the same frame.
  for (; i + 1 < n; i += 2) {
    uint32_t u = unit(i);
    if (!u) break;
    if (u >= 0xd800 && u < 0xdc00 && i + 3 < n) {
      const uint32_t low = unit(i + 2);
      if (low >= 0xdc00 && low < 0xe000) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of 2 here and
        // the loop's own step together pass over all four bytes of the pair.
        b.add(0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00));
        i += 2;
        continue;
      }
    }
    b.add(u);  // an unpaired surrogate becomes '?'
  }
}

// The first string of an ID3v2 text frame (its encoding byte first).
std::string text_frame(const unsigned char* p, size_t n) {
  if (n < 1) return {};
  text_builder b;
  switch (p[0]) {
    case 0: add_latin1(b, p + 1, n - 1); break;
    case 1: add_utf16(b, p + 1, n - 1, false); break;
    case 2: add_utf16(b, p + 1, n - 1, true); break;
    case 3: add_utf8(b, p + 1, n - 1); break;
    default: return {};
  }
  return b.take();
}

// "(17)", "(17)Refinement", "17" or a name.
std::string genre_text(const std::string& text) {
  // Parses the characters from..to-1 as a number. Empty ranges, more than three characters and
  // non-digits give -1, which genre_name() answers with nullptr; the length limit also keeps v
  // from overflowing.
  auto number = [](const std::string& s, size_t from, size_t to) -> int {
    if (from >= to || to - from > 3) return -1;
    int v = 0;
    for (size_t i = from; i < to; i++) {
      if (!is_digit(static_cast<unsigned char>(s[i]))) return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  if (!text.empty() && text[0] == '(') {
    const size_t close = text.find(')');
    if (close != std::string::npos) {
      // Text after the bracket wins over the number, since it is the more precise description.
      if (close + 1 < text.size()) return text.substr(close + 1);
      const std::string inner = text.substr(1, close - 1);
      if (inner == "RX") return "Remix";
      if (inner == "CR") return "Cover";
      const char* name = genre_name(number(text, 1, close));
      if (name) return name;
    }
  }
  const char* name = genre_name(number(text, 0, text.size()));
  return name ? name : text;
}

// Removes the 0x00 after every 0xFF (unsynchronisation).
std::vector<unsigned char> resync_bytes(const unsigned char* p, size_t n) {
  std::vector<unsigned char> out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) {
    out.push_back(p[i]);
    // Only one zero is dropped per 0xFF: FF 00 E0 becomes FF E0, and FF 00 00 becomes FF 00. A
    // final 0xFF is kept as it is.
    if (p[i] == 0xff && i + 1 < n && p[i + 1] == 0) i++;
  }
  return out;
}

// Only fills a field that is still empty, so the first non-empty value wins, both between frames
// of one tag and between tags parsed into the same text_fields.
void take_field(std::string& field, const std::string& text) {
  if (field.empty() && !text.empty()) field = text;
}

// Maps a frame id to the member it fills, with the three-letter ids of v2.2 beside the four-letter
// ones of later versions. An id outside the table is ignored. id must be zero-terminated for the
// comparison.
void id3v2_frame(const char* id, const unsigned char* data, size_t n, text_fields* out) {
  static const struct {
    const char* id;
    std::string text_fields::*field;
  } names[] = {
      {"TIT2", &text_fields::title}, {"TT2", &text_fields::title},  {"TPE1", &text_fields::artist},
      {"TP1", &text_fields::artist}, {"TALB", &text_fields::album}, {"TAL", &text_fields::album},
      {"TYER", &text_fields::year},  {"TDRC", &text_fields::year},  {"TYE", &text_fields::year},
      {"TCON", &text_fields::genre}, {"TCO", &text_fields::genre},
  };
  for (const auto& name : names) {
    if (std::strcmp(name.id, id)) continue;
    std::string text = text_frame(data, n);
    if (name.field == &text_fields::genre) text = genre_text(text);
    take_field(out->*name.field, text);
    return;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// ID3 version 2

int64_t id3v2_size(const unsigned char* h, size_t n) {
  if (n < ID3V2_HEADER || h[0] != 'I' || h[1] != 'D' || h[2] != '3') return -1;
  if (h[3] < 2 || h[3] > 4 || h[4] == 0xff) return -1;
  const int64_t size = syncsafe(h + 6);
  if (size < 0) return -1;
  const bool footer = h[3] == 4 && (h[5] & 0x10);
  return static_cast<int64_t>(ID3V2_HEADER) + size + (footer ? 10 : 0);
}

// The footer repeats the header with its letters reversed and exists only in v2.4. Its size field
// covers neither the header nor the footer, hence the 20 added to get the whole tag's length.
int64_t id3v2_footer_size(const unsigned char* f, size_t n) {
  if (n < ID3V2_HEADER || f[0] != '3' || f[1] != 'D' || f[2] != 'I') return -1;
  if (f[3] != 4 || f[4] == 0xff) return -1;
  const int64_t size = syncsafe(f + 6);
  if (size < 0) return -1;
  return size + 20;
}

void parse_id3v2(const unsigned char* tag, size_t n, text_fields* out) {
  const int64_t whole = id3v2_size(tag, n);
  if (whole < 0) return;
  const int major = tag[3];
  const int flags = tag[5];
  // v2.2 used this bit for a compression that was never defined.
  if (major == 2 && (flags & 0x40)) return;
  // syncsafe() cannot return -1 here, because id3v2_size() has already refused such a header.
  const size_t declared = static_cast<size_t>(syncsafe(tag + 6));
  // A tag cut short by the buffer is still parsed as far as its bytes go. The subtraction cannot
  // wrap, since id3v2_size() requires n to be at least ID3V2_HEADER.
  size_t len = std::min(n - ID3V2_HEADER, declared);
  const unsigned char* body = tag + ID3V2_HEADER;
  // Owns the rewritten bytes that body may point to, so it has to outlive the frame loop.
  std::vector<unsigned char> undone;
  // Before 2.4 the unsynchronisation covers the whole tag, frame headers too.
  if ((flags & 0x80) && major < 4) {
    undone = resync_bytes(body, len);
    body = undone.data();
    len = undone.size();
  }
  size_t pos = 0;
  // The extended header is stepped over unread. Its size leaves out its own four bytes in v2.3 but
  // includes them in v2.4, so a v2.3 value of 6 puts the first frame at offset 10.
  if (major >= 3 && (flags & 0x40)) {
    if (len < 4) return;
    int64_t ext;
    if (major == 3) {
      ext = static_cast<int64_t>(be32(body)) + 4;
    } else {
      ext = syncsafe(body);
    }
    if (ext < 4 || static_cast<uint64_t>(ext) > len) return;
    pos = static_cast<size_t>(ext);
  }
  const size_t header = major == 2 ? 6 : 10;
  const size_t id_len = major == 2 ? 3 : 4;
  // pos never exceeds len: it moves only after the frame's size has been checked against the
  // remaining bytes. Fields taken before an early return stay in out.
  while (pos + header <= len) {
    const unsigned char* h = body + pos;
    if (!h[0]) break;  // padding
    // Five zeroed bytes leave a terminator after a three- or four-letter id.
    char id[5] = {};
    for (size_t i = 0; i < id_len; i++) {
      if (!is_upper_or_digit(h[i])) return;
      id[i] = static_cast<char>(h[i]);
    }
    int64_t size;
    int fflags = 0;
    if (major == 2) {
      size = be24(h + 3);
    } else if (major == 3) {
      size = be32(h + 4);
      fflags = h[9];
    } else {
      // Some writers put plain sizes into 2.4 tags.
      size = syncsafe(h + 4);
      // A plain size of 200 is 00 00 00 C8; the top bit of C8 makes syncsafe() fail, and be32()
      // then reads 200.
      if (size < 0) size = be32(h + 4);
      fflags = h[9];
    }
    if (static_cast<uint64_t>(size) > len - pos - header) return;  // a size that lies
    const unsigned char* data = h + header;
    size_t dlen = static_cast<size_t>(size);
    // Moving on before the flags are examined lets every continue below skip just this frame.
    pos += header + dlen;

    // Declared outside the branches because data may point into it until id3v2_frame() has run.
    std::vector<unsigned char> frame_undone;
    if (major == 3) {
      if (fflags & 0xc0) continue;  // compressed or encrypted
      if (fflags & 0x20) {          // group byte
        if (!dlen) continue;
        data++;
        dlen--;
      }
    } else if (major == 4) {
      if (fflags & 0x0c) continue;  // compressed or encrypted
      // The prefixes are removed in the order they are stored, the group byte and then the
      // four-byte length, before unsynchronisation is undone on the remaining bytes.
      if (fflags & 0x40) {
        if (!dlen) continue;
        data++;
        dlen--;
      }
      if (fflags & 0x01) {  // data length indicator
        if (dlen < 4) continue;
        data += 4;
        dlen -= 4;
      }
      // In v2.4 unsynchronisation is undone frame by frame, because the frame sizes count the
      // stored bytes. Either the frame's own flag or the tag's flag calls for it.
      if ((fflags & 0x02) || (flags & 0x80)) {
        frame_undone = resync_bytes(data, dlen);
        data = frame_undone.data();
        dlen = frame_undone.size();
      }
    }
    id3v2_frame(id, data, dlen, out);
  }
}

// ---------------------------------------------------------------------------
// ID3 version 1, TAG+

bool is_id3v1(const unsigned char* p, size_t n) {
  return n >= 3 && p[0] == 'T' && p[1] == 'A' && p[2] == 'G';
}
bool is_tagplus(const unsigned char* p, size_t n) { return n >= 4 && is_id3v1(p, n) && p[3] == '+'; }

// tag must hold 128 bytes, and plus, when not null, at least 184; neither length is checked here.
// Each TAG+ field continues the matching 30-byte ID3v1 field with up to 60 more characters.
void parse_id3v1(const unsigned char* tag, const unsigned char* plus, text_fields* out) {
  auto field = [](const unsigned char* p, size_t n, const unsigned char* more, size_t more_n) {
    text_builder b;
    const size_t len = static_cast<size_t>(std::find(p, p + n, 0) - p);
    add_latin1(b, p, len);
    // The continuation is used only when the short field has no zero byte; a zero means the text
    // already ended there.
    if (more && len == n) add_latin1(b, more, more_n);
    return b.take();
  };
  take_field(out->title, field(tag + 3, 30, plus ? plus + 4 : nullptr, 60));
  take_field(out->artist, field(tag + 33, 30, plus ? plus + 64 : nullptr, 60));
  take_field(out->album, field(tag + 63, 30, plus ? plus + 124 : nullptr, 60));
  take_field(out->year, field(tag + 93, 4, nullptr, 0));
  const char* genre = genre_name(tag[127]);
  if (genre) take_field(out->genre, genre);
}

// Returns a static string that must not be freed, or nullptr for numbers outside the table,
// including the -1 of a failed parse and a 255 in ID3v1.
const char* genre_name(int number) {
  static const char* const names[] = {
      "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz",
      "Metal", "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno",
      "Industrial", "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack", "Euro-Techno",
      "Ambient", "Trip-Hop", "Vocal", "Jazz+Funk", "Fusion", "Trance", "Classical", "Instrumental",
      "Acid", "House", "Game", "Sound Clip", "Gospel", "Noise", "AlternRock", "Bass", "Soul",
      "Punk", "Space", "Meditative", "Instrumental Pop", "Instrumental Rock", "Ethnic", "Gothic",
      "Darkwave", "Techno-Industrial", "Electronic", "Pop-Folk", "Eurodance", "Dream",
      "Southern Rock", "Comedy", "Cult", "Gangsta", "Top 40", "Christian Rap", "Pop/Funk",
      "Jungle", "Native American", "Cabaret", "New Wave", "Psychadelic", "Rave", "Showtunes",
      "Trailer", "Lo-Fi", "Tribal", "Acid Punk", "Acid Jazz", "Polka", "Retro", "Musical",
      "Rock & Roll", "Hard Rock", "Folk", "Folk-Rock", "National Folk", "Swing", "Fast Fusion",
      "Bebob", "Latin", "Revival", "Celtic", "Bluegrass", "Avantgarde", "Gothic Rock",
      "Progressive Rock", "Psychedelic Rock", "Symphonic Rock", "Slow Rock", "Big Band", "Chorus",
      "Easy Listening", "Acoustic", "Humour", "Speech", "Chanson", "Opera", "Chamber Music",
      "Sonata", "Symphony", "Booty Bass", "Primus", "Porn Groove", "Satire", "Slow Jam", "Club",
      "Tango", "Samba", "Folklore", "Ballad", "Power Ballad", "Rhythmic Soul", "Freestyle", "Duet",
      "Punk Rock", "Drum Solo", "A capella", "Euro-House", "Dance Hall", "Goa", "Drum & Bass",
      "Club-House", "Hardcore", "Terror", "Indie", "BritPop", "Afro-Punk", "Polsk Punk", "Beat",
      "Christian Gangsta Rap", "Heavy Metal", "Black Metal", "Crossover", "Contemporary Christian",
      "Christian Rock", "Merengue", "Salsa", "Thrash Metal", "Anime", "JPop", "Synthpop",
  };
  // The negative test comes first, as the cast would turn -1 into a huge index.
  if (number < 0 || static_cast<size_t>(number) >= sizeof names / sizeof names[0]) return nullptr;
  return names[number];
}

// ---------------------------------------------------------------------------
// APEv2

bool parse_ape(const unsigned char* p, size_t n, ape_block* out) {
  if (n < APE_BLOCK || std::memcmp(p, "APETAGEX", 8)) return false;
  const uint32_t size = le32(p + 12);
  const uint32_t flags = le32(p + 20);
  if (size < APE_BLOCK) return false;
  out->size = size;
  // Bit 31 says that the tag has a header; bit 29 says that this block is that header and not the
  // footer.
  out->has_header = flags & 0x80000000U;
  out->is_header = flags & 0x20000000U;
  return true;
}

// ---------------------------------------------------------------------------
// Lyrics3 version 2

bool is_lyrics_begin(const unsigned char* p, size_t n) {
  return n >= LYRICS_BEGIN && !std::memcmp(p, "LYRICSBEGIN", LYRICS_BEGIN);
}

// Walks a Lyrics3 block field by field: 0 at the end marker, -1 for anything unrecognised,
// otherwise the distance to the next field. "IND00002" gives 8 + 2 = 10. A field advances at least
// 8 bytes, so a walk always progresses; the distance may reach past n, which the caller has to
// check.
int64_t lyrics3_step(const unsigned char* p, size_t n) {
  if (n >= LYRICS_END && digits(p, 6) >= 0 && !std::memcmp(p + 6, "LYRICS200", 9)) return 0;
  if (n < 8) return -1;
  for (int i = 0; i < 3; i++)
    if (p[i] < 'A' || p[i] > 'Z') return -1;
  const int64_t size = digits(p + 3, 5);
  return size < 0 ? -1 : 8 + size;
}

// The six digits count everything from LYRICSBEGIN up to the digits themselves, so a smaller value
// than that marker's length is refused, and the closing part is added for the total.
int64_t lyrics3_size_from_end(const unsigned char* end15, size_t n) {
  if (n < LYRICS_END || std::memcmp(end15 + 6, "LYRICS200", 9)) return -1;
  const int64_t size = digits(end15, 6);
  if (size < static_cast<int64_t>(LYRICS_BEGIN)) return -1;
  return size + static_cast<int64_t>(LYRICS_END);
}

// ---------------------------------------------------------------------------
// Xing / Info / VBRI

bool parse_info_frame(const unsigned char* body, size_t n, int side_info, info_frame* out) {
  *out = info_frame{};
  // A negative side_info counts as 0, placing the tag at the very start of body.
  const size_t x = side_info > 0 ? static_cast<size_t>(side_info) : 0;
  if (x + 8 <= n && (!std::memcmp(body + x, "Xing", 4) || !std::memcmp(body + x, "Info", 4))) {
    const uint32_t flags = be32(body + x + 4);
    size_t pos = x + 8;
    // The fields are packed: each is present only if its flag is set, so pos must advance in this
    // order. A truncated frame still returns true, with the fields read so far.
    if (flags & 1) {
      if (pos + 4 > n) return true;
      out->frames = be32(body + pos);
      pos += 4;
    }
    if (flags & 2) {
      if (pos + 4 > n) return true;
      out->bytes = be32(body + pos);
      pos += 4;
    }
    if (flags & 4) {
      if (pos + 100 > n) return true;
      // The table holds fractions of the stream in 1/256 steps, so without a byte count it cannot
      // be scaled; its 100 bytes are still skipped below.
      if (out->bytes) {
        out->has_toc = true;
        uint32_t last = 0;
        for (int i = 0; i < 100; i++) {
          // An entry of 128 with 1000000 bytes gives 500000. The product needs 64 bits, as bytes
          // alone may fill 32.
          const uint32_t at = static_cast<uint32_t>(static_cast<uint64_t>(body[pos + i]) * out->bytes / 256);
          // Keeps the table from ever decreasing, whatever the file holds, so that interpolation
          // does not run backwards.
          last = std::max(last, at);
          out->toc[i] = last;
        }
        out->toc[100] = out->bytes;
      }
      pos += 100;
    }
    if (flags & 8) pos += 4;
    // The LAME extension: a nine-byte encoder version, then at offset 21
    // twelve bits of delay and twelve of padding.
    if (pos + 24 <= n) {
      // Four letters, digits or dots stand for an encoder name; other bytes here leave lame, delay
      // and padding at their defaults.
      bool named = true;
      for (int i = 0; i < 4; i++) {
        const unsigned char c = body[pos + i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '.')) named = false;
      }
      if (named) {
        out->lame = true;
        // The bytes 24 04 B0 hold 0x240 = 576 samples of delay and 0x4B0 = 1200 of padding.
        out->delay = body[pos + 21] << 4 | body[pos + 22] >> 4;
        out->padding = (body[pos + 22] & 0x0f) << 8 | body[pos + 23];
      }
    }
    return true;
  }
  constexpr size_t V = 32;  // VBRI stands after 32 bytes of side information
  if (V + 26 <= n && !std::memcmp(body + V, "VBRI", 4)) {
    out->vbri = true;
    out->bytes = be32(body + V + 10);
    out->frames = be32(body + V + 14);
    const size_t entries = static_cast<size_t>(body[V + 18] << 8 | body[V + 19]);
    const uint32_t scale = static_cast<uint32_t>(body[V + 20] << 8 | body[V + 21]);
    const size_t entry_bytes = static_cast<size_t>(body[V + 22] << 8 | body[V + 23]);
    const uint32_t per_entry = static_cast<uint32_t>(body[V + 24] << 8 | body[V + 25]);
    const size_t table = V + 26;
    // Dividing the space left by entry_bytes checks that the table fits without multiplying sizes
    // from the file. The zero tests keep out tables that could not be mapped to frames.
    if (entries && entry_bytes >= 1 && entry_bytes <= 4 && per_entry && out->frames &&
        entries <= (n - table) / entry_bytes) {
      // Cumulative bytes at each entry's end, as percent points of the frames.
      out->has_toc = true;
      uint64_t pos = 0;
      size_t e = 0;
      for (int pct = 0; pct <= 100; pct++) {
        const uint64_t frame = static_cast<uint64_t>(out->frames) * static_cast<uint64_t>(pct) / 100;
        // Counts only entries that end at or before this frame. With 1000 frames and 100 per
        // entry, 25 percent is frame 250, so two entries are summed. e and pos carry over between
        // percents, so each entry is added once.
        while (e < entries && static_cast<uint64_t>(e + 1) * per_entry <= frame) {
          uint32_t v = 0;
          for (size_t k = 0; k < entry_bytes; k++) v = v << 8 | body[table + e * entry_bytes + k];
          // A 32-bit value times a 16-bit scale, summed over at most 65535 entries, stays below
          // 2^64; only the stored result needs clamping.
          pos += static_cast<uint64_t>(v) * scale;
          e++;
        }
        out->toc[pct] = static_cast<uint32_t>(std::min<uint64_t>(pos, UINT32_MAX));
      }
    }
    return true;
  }
  return false;
}

// Interpolates between the two neighbouring percent points: 0.125 is 12.5, so with toc[12] = 1000
// and toc[13] = 1200 the offset is 1100. Returns -1 without a table.
int64_t info_seek_offset(const info_frame& info, double fraction) {
  if (!info.has_toc) return -1;
  // Written as a negation so that NaN also becomes 0.
  if (!(fraction > 0)) fraction = 0;
  if (fraction > 1) fraction = 1;
  const double x = fraction * 100;
  // Capped at 99 because toc[i + 1] is read; a fraction of 1 then yields exactly toc[100].
  const int i = std::min(static_cast<int>(x), 99);
  const double a = info.toc[i], b = info.toc[i + 1];
  return static_cast<int64_t>(a + (b - a) * (x - i));
}

// ---------------------------------------------------------------------------
// Text

std::string safe_text(const std::string& utf8) {
  text_builder b;
  add_utf8(b, reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size());
  return b.take();
}

// A quick test on exactly four bytes, which the caller must supply. The version byte is checked
// for both ID3v2 forms, while "TAG" matches with any fourth byte and so covers TAG+ too.
bool tag_signature(const unsigned char* b) {
  if (b[0] == 'I' && b[1] == 'D' && b[2] == '3') return b[3] >= 2 && b[3] <= 4;
  if (b[0] == '3' && b[1] == 'D' && b[2] == 'I') return b[3] == 4;
  if (b[0] == 'T' && b[1] == 'A' && b[2] == 'G') return true;
  return !std::memcmp(b, "APET", 4) || !std::memcmp(b, "LYRI", 4);
}

}  // namespace tags
