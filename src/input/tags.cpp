// Tag and information-frame parsers. Nothing here trusts a size or an offset
// it reads: every access is checked against the bytes given.
#include "tags.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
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

// UTF-16 in the given byte order; a byte-order mark at the start sets it,
// for this string and the ones after it.
void add_utf16(text_builder& b, const unsigned char* p, size_t n, bool& big_endian) {
  size_t i = 0;
  if (n >= 2 && p[0] == 0xff && p[1] == 0xfe) {
    big_endian = false;
    i = 2;
  } else if (n >= 2 && p[0] == 0xfe && p[1] == 0xff) {
    big_endian = true;
    i = 2;
  }
  const bool be = big_endian;
  auto unit = [&](size_t at) -> uint32_t {
    return be ? (p[at] << 8 | p[at + 1]) : (p[at + 1] << 8 | p[at]);
  };
  for (; i + 1 < n; i += 2) {
    uint32_t u = unit(i);
    if (!u) break;
    if (u >= 0xd800 && u < 0xdc00 && i + 3 < n) {
      const uint32_t low = unit(i + 2);
      if (low >= 0xdc00 && low < 0xe000) {
        b.add(0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00));
        i += 2;
        continue;
      }
    }
    b.add(u);  // an unpaired surrogate becomes '?'
  }
}

// The strings of an ID3v2 text in one of its four encodings (0 Latin-1,
// 1 UTF-16 with byte-order mark, 2 UTF-16BE, 3 UTF-8), one after the other;
// each ends at its terminator (one zero byte, or a zero unit at an even
// offset for UTF-16) or at the end of the bytes.
class id3_strings {
 public:
  id3_strings(int encoding, const unsigned char* p, size_t n)
      : encoding_(encoding), p_(p), n_(n), big_endian_(encoding == 2) {}
  bool known() const { return encoding_ >= 0 && encoding_ <= 3; }
  // The next string as safe text; false when the bytes are used up.
  bool next(std::string* out) {
    if (!known() || pos_ >= n_) return false;
    const unsigned char* s = p_ + pos_;
    const size_t left = n_ - pos_;
    size_t len = 0, step;
    text_builder b;
    if (encoding_ == 1 || encoding_ == 2) {
      while (len + 1 < left && (s[len] || s[len + 1])) len += 2;
      step = std::min(left, len + 2);
      add_utf16(b, s, len, big_endian_);
    } else {
      len = static_cast<size_t>(std::find(s, s + left, 0) - s);
      step = std::min(left, len + 1);
      if (encoding_ == 0) add_latin1(b, s, len);
      else add_utf8(b, s, len);
    }
    pos_ += step;
    *out = b.take();
    return true;
  }

 private:
  int encoding_;
  const unsigned char* p_;
  size_t n_;
  size_t pos_ = 0;
  bool big_endian_;
};

// A genre as ID3v2 writes it: "(17)", "17", "(51)(39)" (each a genre of
// the ID3v1 list), "(4)Eurodisco" (a reference refined by a name, which
// is what is shown), "RX" and "CR", "((" for a name that begins with "(",
// or a plain name. A reference that names no genre leaves the text whole.
void genre_values(const std::string& text, std::vector<std::string>* out) {
  auto named = [](std::string_view s) -> const char* {
    if (s == "RX") return "Remix";
    if (s == "CR") return "Cover";
    if (s.empty() || s.size() > 3) return nullptr;
    int v = 0;
    for (char c : s) {
      if (!is_digit(static_cast<unsigned char>(c))) return nullptr;
      v = v * 10 + (c - '0');
    }
    return genre_name(v);
  };
  if (const char* name = named(text)) {
    out->push_back(name);
    return;
  }
  std::vector<std::string> refs;
  size_t pos = 0;
  while (pos < text.size() && text[pos] == '(' && text.compare(pos, 2, "((")) {
    const size_t close = text.find(')', pos);
    const char* name = close == std::string::npos ? nullptr
                                                  : named(std::string_view(text).substr(pos + 1, close - pos - 1));
    if (!name) {
      out->push_back(text);
      return;
    }
    refs.push_back(name);
    pos = close + 1;
  }
  if (pos == text.size()) {
    for (std::string& r : refs) out->push_back(std::move(r));
  } else {
    out->push_back(text.compare(pos, 2, "((") ? text.substr(pos) : text.substr(pos + 1));
  }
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

bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// The values a tag_set can still take, from a frame or item about to be
// read: a splitter stops there, so that a frame of a million empty strings
// costs its bytes once and keeps nothing.
size_t values_left(const tag_set* out) {
  if (out->fields.size() >= FIELDS_MAX) return 0;
  return VALUES_MAX - std::min(out->values, VALUES_MAX);
}

// Adds a field of the non-empty values within the bounds of the set; the
// field is dropped when none is left.
void add_field(tag_set* out, origin from, std::string key, std::vector<std::string>& values) {
  if (out->fields.size() >= FIELDS_MAX || key.size() > TEXT_MAX - std::min(out->text_bytes, TEXT_MAX)) return;
  field f{std::move(key), {}, from};
  size_t bytes = out->text_bytes + f.key.size();
  for (std::string& v : values) {
    if (v.empty()) continue;
    if (out->values + f.values.size() >= VALUES_MAX || v.size() > TEXT_MAX - bytes) break;
    bytes += v.size();
    f.values.push_back(std::move(v));
  }
  if (f.values.empty()) return;
  out->values += f.values.size();
  out->text_bytes = bytes;
  out->fields.push_back(std::move(f));
}

void offer(gain_value& slot, float value, origin from) {
  if (slot.present && slot.from <= from) return;
  slot = {true, value, from};
}

// A REPLAYGAIN_* key (any case) with its first value.
void replay_gain_item(tag_set* out, std::string_view key, const std::string& value, origin from) {
  static const struct {
    const char* key;
    gain_value replay_gain::*slot;
    bool peak;
  } items[] = {
      {"REPLAYGAIN_TRACK_GAIN", &replay_gain::track_gain, false},
      {"REPLAYGAIN_TRACK_PEAK", &replay_gain::track_peak, true},
      {"REPLAYGAIN_ALBUM_GAIN", &replay_gain::album_gain, false},
      {"REPLAYGAIN_ALBUM_PEAK", &replay_gain::album_peak, true},
  };
  for (const auto& item : items) {
    if (!same_letters(key, item.key)) continue;
    float v;
    if (item.peak ? parse_peak(value, &v) : parse_gain(value, &v)) offer(out->gain.*item.slot, v, from);
    return;
  }
}

// The common field a tag's own key stands for, or nullptr.
const char* common_key_of_id3(std::string_view id) {
  static const struct {
    const char* id;
    const char* key;
  } names[] = {{"TIT2", "title"}, {"TPE1", "artist"}, {"TALB", "album"}, {"TYER", "year"},
               {"TDRC", "year"},  {"TCON", "genre"},  {"TRCK", "track"}};
  for (const auto& n : names)
    if (id == n.id) return n.key;
  return nullptr;
}

// The 2.3 name of a 2.2 frame, or nullptr for one without.
const char* id3v23_name(std::string_view id) {
  static const char* const names[][2] = {
      {"TT1", "TIT1"}, {"TT2", "TIT2"}, {"TT3", "TIT3"}, {"TP1", "TPE1"}, {"TP2", "TPE2"}, {"TP3", "TPE3"},
      {"TP4", "TPE4"}, {"TCM", "TCOM"}, {"TXT", "TEXT"}, {"TLA", "TLAN"}, {"TCO", "TCON"}, {"TAL", "TALB"},
      {"TPA", "TPOS"}, {"TRK", "TRCK"}, {"TRC", "TSRC"}, {"TYE", "TYER"}, {"TDA", "TDAT"}, {"TIM", "TIME"},
      {"TRD", "TRDA"}, {"TMT", "TMED"}, {"TFT", "TFLT"}, {"TBP", "TBPM"}, {"TCR", "TCOP"}, {"TPB", "TPUB"},
      {"TEN", "TENC"}, {"TSS", "TSSE"}, {"TOF", "TOFN"}, {"TLE", "TLEN"}, {"TSI", "TSIZ"}, {"TDY", "TDLY"},
      {"TKE", "TKEY"}, {"TOT", "TOAL"}, {"TOA", "TOPE"}, {"TOL", "TOLY"}, {"TOR", "TORY"}, {"TXX", "TXXX"},
      {"COM", "COMM"},
  };
  for (const auto& n : names)
    if (id == n[0]) return n[1];
  return nullptr;
}

// One frame of an ID3v2 tag that holds text: text frames (T...), user text
// (TXXX: description, then values) and comments (COMM: language,
// description, text).
void id3v2_frame(std::string_view id, const unsigned char* data, size_t n, tag_set* out) {
  if (id.size() == 3) {
    const char* later = id3v23_name(id);
    if (!later) {
      if (id[0] != 'T') return;
    } else {
      id = later;
    }
  }
  if (!n || (id[0] != 'T' && id != "COMM")) return;
  const bool comm = id == "COMM";
  if (comm && n < 4) return;
  // The language code of a comment stands between the encoding and the text.
  id3_strings strings(data[0], data + (comm ? 4 : 1), n - (comm ? 4 : 1));
  if (!strings.known()) return;
  std::string key;
  if (id == "TXXX" || comm) {
    std::string description;
    if (!strings.next(&description)) return;
    key = comm && description.empty() ? "comment" : std::string(comm ? "COMM:" : "TXXX:") + description;
  } else {
    const char* common = common_key_of_id3(id);
    key = common ? common : std::string(id);
  }
  std::vector<std::string> values;
  // A user text's first value is read for its gain even when the set is full.
  const size_t room = std::max<size_t>(values_left(out), id == "TXXX");
  std::string v;
  // A comment is one text; other frames hold one value per string.
  while (values.size() < room && strings.next(&v)) {
    if (key == "genre") {
      if (!v.empty()) genre_values(v, &values);
    } else {
      values.push_back(std::move(v));
    }
    if (comm) break;
  }
  if (id == "TXXX") {
    const auto first = std::find_if(values.begin(), values.end(), [](const std::string& s) { return !s.empty(); });
    if (first != values.end()) replay_gain_item(out, std::string_view(key).substr(5), *first, origin::id3v2);
  }
  add_field(out, origin::id3v2, std::move(key), values);
}

// The first value of a field into an empty text.
void fill_first(std::string& text, const tag_set& set, std::string_view key) {
  if (!text.empty()) return;
  if (const field* f = set.find(key)) text = f->values.front();
}

// What today's player shows of a tag: the first value of each of the five
// fields that it names.
void fill_shown(const tag_set& set, text_fields* out) {
  fill_first(out->title, set, "title");
  fill_first(out->artist, set, "artist");
  fill_first(out->album, set, "album");
  fill_first(out->year, set, "year");
  fill_first(out->genre, set, "genre");
}

// A number of a ReplayGain value: spaces, a sign, digits with a point or a
// comma, and (for a gain) the unit; the text as a whole must be that.
bool parse_number(std::string_view text, bool unit, double* out) {
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  size_t i = 0;
  while (i < text.size() && space(text[i])) i++;
  if (i < text.size() && text[i] == '+') i++;
  char buf[64];
  size_t len = 0;
  while (i < text.size() && len < sizeof buf) {
    const char c = text[i];
    if (!is_digit(static_cast<unsigned char>(c)) && c != '.' && c != ',' && c != '-' && c != 'e' && c != 'E') break;
    buf[len++] = c == ',' ? '.' : c;
    i++;
  }
  double v;
  const auto [end, error] = std::from_chars(buf, buf + len, v);
  if (error != std::errc() || end != buf + len) return false;
  while (i < text.size() && space(text[i])) i++;
  if (unit && i + 2 <= text.size() && same_letters(text.substr(i, 2), "DB")) i += 2;
  while (i < text.size() && space(text[i])) i++;
  if (i != text.size() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// A LAME ReplayGain field: 3 bits name (1 radio, i.e. track; 2 audiophile,
// i.e. album; 0 not set), 3 bits originator (0 not set), a sign bit and
// 9 bits of the gain in 0.1 dB.
void lame_gain_field(uint32_t word, info_frame* out) {
  const uint32_t name = word >> 13 & 7, originator = word >> 10 & 7, tenths = word & 0x1ff;
  if (!originator) return;
  const float db = static_cast<float>(word & 0x200 ? -static_cast<int>(tenths) : static_cast<int>(tenths)) / 10;
  gain_value* slot = name == 1 ? &out->lame_track_gain : name == 2 ? &out->lame_album_gain : nullptr;
  if (slot && !slot->present) *slot = {true, db};
}

// The gains and the peak of the LAME extension at lame (24 bytes at hand).
// The peak is documented as a float (1.0 full scale); LAME itself writes
// it as a fixed-point number with 1.0 at 2^23. The two do not overlap for
// the peaks that occur (a float of 2^-20 or more against a fixed-point
// word below 0x35000000, 106.0), so both are read; 0 is no peak.
void lame_gains(const unsigned char* lame, info_frame* out) {
  static_assert(std::numeric_limits<float>::is_iec559, "the peak is an IEEE float");
  const uint32_t word = be32(lame + 11);
  float as_float;
  std::memcpy(&as_float, &word, sizeof as_float);
  const double as_fixed = word / 8388608.0;
  if (as_float >= 0x1p-20f && as_float <= 100)
    out->lame_peak = {true, as_float};
  else if (word && as_fixed <= 100)
    out->lame_peak = {true, static_cast<float>(as_fixed)};
  lame_gain_field(static_cast<uint32_t>(lame[15] << 8 | lame[16]), out);
  lame_gain_field(static_cast<uint32_t>(lame[17] << 8 | lame[18]), out);
}

}  // namespace

// ---------------------------------------------------------------------------
// The tag set

const field* tag_set::find(std::string_view key) const {
  const field* best = nullptr;
  for (const field& f : fields)
    if (f.key == key && (!best || f.from < best->from)) best = &f;
  return best;
}

std::string tag_set::joined(std::string_view key) const {
  std::string text;
  if (const field* f = find(key))
    for (const std::string& v : f->values) {
      if (!text.empty()) text += " / ";
      text += v;
    }
  return text;
}

text_fields tag_set::common() const {
  return {joined("title"), joined("artist"), joined("album"), joined("year"),
          joined("genre"), joined("track"),  joined("comment")};
}

bool parse_gain(std::string_view text, float* db) {
  double v;
  if (!parse_number(text, true, &v) || std::fabs(v) > 64) return false;
  *db = static_cast<float>(v);
  return true;
}

bool parse_peak(std::string_view text, float* peak) {
  double v;
  if (!parse_number(text, false, &v) || v < 0 || v > 100) return false;
  *peak = static_cast<float>(v);
  return true;
}

// ---------------------------------------------------------------------------
// ID 3 version 2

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

void read_id3v2(const unsigned char* tag, size_t n, tag_set* out) {
  const int64_t whole = id3v2_size(tag, n);
  if (whole < 0) return;
  const int major = tag[3];
  const int flags = tag[5];
  // v2.2 used this bit for a compression that was never defined.
  if (major == 2 && (flags & 0x40)) return;
  const size_t declared = static_cast<size_t>(syncsafe(tag + 6));
  size_t len = std::min(n - ID3V2_HEADER, declared);
  const unsigned char* body = tag + ID3V2_HEADER;
  std::vector<unsigned char> undone;
  // Before 2.4 the unsynchronisation covers the whole tag, frame headers too.
  if ((flags & 0x80) && major < 4) {
    undone = resync_bytes(body, len);
    body = undone.data();
    len = undone.size();
  }
  size_t pos = 0;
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
  const size_t first_field = out->fields.size();
  while (pos + header <= len) {
    const unsigned char* h = body + pos;
    if (!h[0]) break;  // padding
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
      if (size < 0) size = be32(h + 4);
      fflags = h[9];
    }
    if (static_cast<uint64_t>(size) > len - pos - header) return;  // a size that lies
    const unsigned char* data = h + header;
    size_t dlen = static_cast<size_t>(size);
    pos += header + dlen;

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
      if ((fflags & 0x02) || (flags & 0x80)) {
        frame_undone = resync_bytes(data, dlen);
        data = frame_undone.data();
        dlen = frame_undone.size();
      }
    }
    id3v2_frame(std::string_view(id, id_len), data, dlen, out);
  }
  // Without a comment of no description, the first comment is the comment.
  const auto mine = out->fields.begin() + static_cast<std::ptrdiff_t>(first_field);
  if (std::none_of(mine, out->fields.end(), [](const field& f) { return f.key == "comment"; })) {
    const auto first = std::find_if(mine, out->fields.end(), [](const field& f) { return !f.key.compare(0, 5, "COMM:"); });
    const std::string key = "comment";
    if (first != out->fields.end() && out->text_bytes - first->key.size() + key.size() <= TEXT_MAX) {
      out->text_bytes = out->text_bytes - first->key.size() + key.size();
      first->key = key;
    }
  }
}

void parse_id3v2(const unsigned char* tag, size_t n, text_fields* out) {
  tag_set set;
  read_id3v2(tag, n, &set);
  fill_shown(set, out);
}

// ---------------------------------------------------------------------------
// ID3 version 1, TAG+

bool is_id3v1(const unsigned char* p, size_t n) {
  return n >= 3 && p[0] == 'T' && p[1] == 'A' && p[2] == 'G';
}
bool is_tagplus(const unsigned char* p, size_t n) { return n >= 4 && is_id3v1(p, n) && p[3] == '+'; }

void read_id3v1(const unsigned char* tag, const unsigned char* plus, tag_set* out) {
  auto add = [out](const char* key, const unsigned char* p, size_t n, const unsigned char* more, size_t more_n) {
    text_builder b;
    const size_t len = static_cast<size_t>(std::find(p, p + n, 0) - p);
    add_latin1(b, p, len);
    if (more && len == n) add_latin1(b, more, more_n);
    std::vector<std::string> values{b.take()};
    add_field(out, origin::id3v1, key, values);
  };
  add("title", tag + 3, 30, plus ? plus + 4 : nullptr, 60);
  add("artist", tag + 33, 30, plus ? plus + 64 : nullptr, 60);
  add("album", tag + 63, 30, plus ? plus + 124 : nullptr, 60);
  add("year", tag + 93, 4, nullptr, 0);
  // ID3v1.1: a zero byte ends the comment early, the next holds the track.
  const bool v11 = tag[125] == 0 && tag[126] != 0;
  add("comment", tag + 97, v11 ? 28 : 30, nullptr, 0);
  if (v11) {
    std::vector<std::string> track{std::to_string(tag[126])};
    add_field(out, origin::id3v1, "track", track);
  }
  if (const char* genre = genre_name(tag[127])) {
    std::vector<std::string> values{genre};
    add_field(out, origin::id3v1, "genre", values);
  }
}

void parse_id3v1(const unsigned char* tag, const unsigned char* plus, text_fields* out) {
  tag_set set;
  read_id3v1(tag, plus, &set);
  fill_shown(set, out);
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
  out->count = le32(p + 16);
  out->has_header = flags & 0x80000000U;
  out->is_header = flags & 0x20000000U;
  return true;
}

void read_ape_items(const unsigned char* items, size_t n, uint32_t count, tag_set* out) {
  // Each item: value size and flags (32 bits each, little-endian), a key of
  // printable ASCII ended by a zero byte, the value. A key or size that
  // does not fit ends the walk: the next item cannot be found.
  size_t pos = 0;
  for (uint32_t i = 0; i < count && n - pos >= 9; i++) {
    const uint32_t value_size = le32(items + pos);
    const uint32_t flags = le32(items + pos + 4);
    const unsigned char* key = items + pos + 8;
    const size_t room = std::min<size_t>(n - pos - 8, 256);
    const size_t key_len = static_cast<size_t>(std::find(key, key + room, 0) - key);
    if (!key_len || key_len == room) return;
    for (size_t k = 0; k < key_len; k++)
      if (key[k] < 0x20 || key[k] > 0x7e) return;
    pos += 8 + key_len + 1;
    if (value_size > n - pos) return;
    const unsigned char* value = items + pos;
    pos += value_size;
    if ((flags >> 1) & 3) continue;  // binary, an external locator, reserved
    const std::string_view written(reinterpret_cast<const char*>(key), key_len);
    std::string name(written);
    for (const char* common : {"title", "artist", "album", "year", "genre", "track", "comment"})
      if (same_letters(written, common)) name = common;
    // Several values stand apart by zero bytes.
    std::vector<std::string> values;
    const size_t left = std::max<size_t>(values_left(out), 1);  // the first for a gain
    for (size_t at = 0; at < value_size && values.size() < left;) {
      const size_t end = static_cast<size_t>(std::find(value + at, value + value_size, 0) - value);
      text_builder b;
      add_utf8(b, value + at, end - at);
      values.push_back(b.take());
      at = end + 1;
    }
    for (const std::string& v : values)
      if (!v.empty()) {
        replay_gain_item(out, written, v, origin::ape);
        break;
      }
    add_field(out, origin::ape, std::move(name), values);
  }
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
  const size_t x = side_info > 0 ? static_cast<size_t>(side_info) : 0;
  if (x + 8 <= n && ((body[x] == 'X' && !std::memcmp(body + x, "Xing", 4)) ||
                     (body[x] == 'I' && !std::memcmp(body + x, "Info", 4)))) {
    out->kind = body[x] == 'X' ? info_kind::xing : info_kind::info;
    const uint32_t flags = be32(body + x + 4);
    size_t pos = x + 8;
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
      if (out->bytes) {
        out->has_toc = true;
        uint32_t last = 0;
        for (int i = 0; i < 100; i++) {
          const uint32_t at = static_cast<uint32_t>(static_cast<uint64_t>(body[pos + i]) * out->bytes / 256);
          last = std::max(last, at);
          out->toc[i] = last;
        }
        out->toc[100] = out->bytes;
      }
      pos += 100;
    }
    if (flags & 8) pos += 4;
    // The LAME extension: a nine-byte encoder version; at offset 11 the
    // peak, at 15 and 17 the "radio" and "audiophile" ReplayGain fields, at
    // 21 twelve bits of delay and twelve of padding.
    if (pos + 24 <= n) {
      bool named = true;
      for (int i = 0; i < 4; i++) {
        const unsigned char c = body[pos + i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '.')) named = false;
      }
      if (named) {
        out->lame = true;
        out->delay = body[pos + 21] << 4 | body[pos + 22] >> 4;
        out->padding = (body[pos + 22] & 0x0f) << 8 | body[pos + 23];
        lame_gains(body + pos, out);
      }
    }
    return true;
  }
  constexpr size_t V = 32;  // VBRI stands after 32 bytes of side information
  if (V + 26 <= n && body[V] == 'V' && !std::memcmp(body + V, "VBRI", 4)) {
    out->kind = info_kind::vbri;
    out->bytes = be32(body + V + 10);
    out->frames = be32(body + V + 14);
    const size_t entries = static_cast<size_t>(body[V + 18] << 8 | body[V + 19]);
    const uint32_t scale = static_cast<uint32_t>(body[V + 20] << 8 | body[V + 21]);
    const size_t entry_bytes = static_cast<size_t>(body[V + 22] << 8 | body[V + 23]);
    const uint32_t per_entry = static_cast<uint32_t>(body[V + 24] << 8 | body[V + 25]);
    const size_t table = V + 26;
    if (entries && entry_bytes >= 1 && entry_bytes <= 4 && per_entry && out->frames &&
        entries <= (n - table) / entry_bytes) {
      // Cumulative bytes at each entry's end, as percent points of the frames.
      out->has_toc = true;
      uint64_t pos = 0;
      size_t e = 0;
      for (int pct = 0; pct <= 100; pct++) {
        const uint64_t frame = static_cast<uint64_t>(out->frames) * static_cast<uint64_t>(pct) / 100;
        while (e < entries && static_cast<uint64_t>(e + 1) * per_entry <= frame) {
          uint32_t v = 0;
          for (size_t k = 0; k < entry_bytes; k++) v = v << 8 | body[table + e * entry_bytes + k];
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

bool tag_signature(const unsigned char* b) {
  if (b[0] == 'I' && b[1] == 'D' && b[2] == '3') return b[3] >= 2 && b[3] <= 4;
  if (b[0] == '3' && b[1] == 'D' && b[2] == 'I') return b[3] == 4;
  if (b[0] == 'T' && b[1] == 'A' && b[2] == 'G') return true;
  // The first byte first: the finder asks at every byte it passes over.
  if (b[0] == 'A') return !std::memcmp(b, "APET", 4);
  return b[0] == 'L' && !std::memcmp(b, "LYRI", 4);
}

}  // namespace tags
