// Frames out of the bytes of any source: a first header counts only when
// the stream confirms it, a free-format frame is as long as the distance to
// the next header of its kind, tags are skipped by their sizes wherever a
// header is expected. The finder sees only what has come so far: a
// decision that needs bytes not yet here waits for them (need_more) and is
// made again when they come, or once the end is known; an eager finder (a
// pipe) gives a whole frame without waiting for the header after it.
#include "stream_finder.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "header.h"

namespace finder {

namespace {

// A first header may begin up to this many bytes after the place where one
// was expected; a header after a damaged one up to this many.
constexpr uint64_t JUNK_LIMIT = 64 * 1024;
constexpr uint64_t RESYNC_LIMIT = 1024 * 1024;
// Of an ID3v2 tag in front of the audio, this much is kept for its text; the
// rest (pictures) is dropped unseen.
constexpr size_t ID3_PARSE_LIMIT = 512 * 1024;
// Tags read for their text at most (each at most once).
constexpr size_t TAGS_READ_MAX = 64;
constexpr int LYRICS_FIELDS = 1000;
// Further bounds: the RIFF header up to its data chunk, tags in a row
// without a frame between them.
constexpr uint64_t RIFF_LIMIT = 1 << 20;
constexpr int TAGS_IN_ROW = 32;
// Everything up to and including the private bit except the padding bit:
// what a resync compares with the stream's headers.
constexpr unsigned long HDRCMPMASK = 0xfffffd00UL;
// What a free-format measure looks at: two frames of the largest body.
constexpr size_t FREE_SPAN = 2 * (mpeg::MAX_BODY_SIZE + 8) + 4;
// Bytes handed out and read past are dropped from the front of the buffer
// once they are this many and at least half of it.
constexpr size_t COMPACT_AT = 4096;

using mpeg::word_of;
using tags::tag_signature;

bool has_bitrate(unsigned long head) { return (head & 0xf000) != 0; }

}  // namespace

void stream_finder::reset() {
  byte_buffer keep;
  keep.swap(buf_);
  const bool resync = resync_, quiet = quiet_, sized = sized_, eager = eager_;
  const size_t behind = keep_behind_;
  this->~stream_finder();
  new (this) stream_finder();
  resync_ = resync;
  quiet_ = quiet;
  sized_ = sized;
  eager_ = eager;
  keep_behind_ = behind;
  keep.clear();
  buf_.swap(keep);
  sync_view();
}

void stream_finder::sync_view() {
  if (attached_) return;
  data_ = buf_.data();
  size_ = buf_.size();
}

void stream_finder::settle() {
  pos_ += advance_;
  advance_ = 0;
}

// Before bytes come in: the read position is then mostly near the end, and
// what stays to be moved is little.
void stream_finder::compact() {
  if (attached_) return;
  // The bytes kept behind the read position move to the front once as many
  // more can go: each byte is moved about twice at most.
  const size_t drop = pos_ > keep_behind_ ? pos_ - keep_behind_ : 0;
  if (drop >= std::max(COMPACT_AT, keep_behind_ / 2) && drop >= buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(drop));
    base_ += drop;
    pos_ -= drop;
    // A large tag kept for parsing leaves no large buffer behind.
    if (buf_.capacity() > 2 * ID3_PARSE_LIMIT && buf_.size() * 8 < buf_.capacity()) buf_.shrink_to_fit();
    sync_view();
  }
}

void stream_finder::feed(const unsigned char* data, size_t n) {
  settle();
  if (ended_ || attached_ || mode_ == mode::dead || !n) return;
  compact();
  // The rest of a tag being skipped never enters the buffer.
  if (skip_ && pos_ == buf_.size()) {
    const size_t t = static_cast<size_t>(std::min<uint64_t>(skip_, n));
    skip_ -= t;
    base_ += t;
    data += t;
    n -= t;
  }
  const size_t had = buf_.size();
  buf_.resize(had + n);
  if (n) std::memcpy(buf_.data() + had, data, n);
  sync_view();
}

void stream_finder::attach(const unsigned char* data, size_t n) {
  buf_.clear();
  attached_ = true;
  data_ = data;
  size_ = n;
  ended_ = true;
}

unsigned char* stream_finder::room(size_t n) {
  settle();
  if (attached_ || ended_) return nullptr;
  compact();
  try {
    buf_.resize(buf_.size() + n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return buf_.data() + buf_.size() - n;
}

void stream_finder::commit(size_t n) {
  // room() grew the buffer by what was asked; the source read n of it.
  const size_t asked = buf_.size() - size_;
  buf_.resize(size_ + std::min(n, asked));
  sync_view();
}

void stream_finder::end() { ended_ = true; }

void stream_finder::skipped(uint64_t n) {
  n = std::min(n, pending_skip());
  skip_ -= n;
  base_ += n;
}

bool stream_finder::resume(uint64_t offset, const resume_point& p) {
  settle();
  bool held = true;
  if (attached_) {
    pos_ = static_cast<size_t>(std::min<uint64_t>(offset, size_));
  } else if (offset >= base_ && offset <= base_ + size_ && !skip_) {
    pos_ = static_cast<size_t>(offset - base_);
  } else {
    held = false;
    buf_.clear();
    base_ = offset;
    pos_ = 0;
    ended_ = false;
    sync_view();
  }
  skip_ = 0;
  searched_ = 0;
  mode_ = mode::expect;
  firsthead_ = p.firsthead;
  oldhead_ = p.firsthead;
  free_body_ = p.free_body;
  part_start_ = false;
  history_break_ = false;
  any_frame_ = true;
  tags_in_row_ = 0;
  went_behind_ = p.went_behind;
  behind_at_ = p.behind_at;
  return held;
}

void stream_finder::gap() {
  settle();
  if (attached_ || mode_ == mode::dead) return;
  // What came before the gap is read to its end first.
  gap_pending_ = true;
  ended_ = true;
}

// After the bytes before a gap: a quiet search in the bytes that come next.
void stream_finder::after_gap() {
  gap_pending_ = false;
  ended_ = false;
  // The rest of a tag cut by the gap never came: offsets count what did.
  base_ += size_;
  buf_.clear();
  pos_ = 0;
  skip_ = 0;
  cut_tag_ = false;
  searched_ = 0;
  sync_view();
  mode_ = firsthead_ ? mode::resync : mode::junk;
  quiet_search_ = true;
  history_break_ = true;
}

void stream_finder::search_from(uint64_t offset) {
  const resume_point p = here();
  resume(offset, p);
  // Where the reading from the start would have looked back is not known.
  went_behind_ = false;
  // Not at a frame: the search for the next one says nothing.
  mode_ = p.firsthead ? mode::resync : mode::junk;
  quiet_search_ = true;
}

void stream_finder::note(bool quiet_too, const char* format, ...) {
  if (quiet_ && !quiet_too) return;
  const int room = static_cast<int>(sizeof notes_) - notes_len_;
  if (room <= 1) return;
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(notes_ + notes_len_, static_cast<size_t>(room), format, args);
  va_end(args);
  if (n > 0) notes_len_ += std::min(n, room - 1);
}

void stream_finder::give_up(bool quiet_too) {
  // A gap ends no search: the one after it goes on.
  if (!gap_pending_) note(quiet_too, "Giving up searching valid MPEG header\n");
  mode_ = mode::dead;
  if (attached_) {
    pos_ = size_;
  } else {
    buf_.clear();
    pos_ = 0;
    sync_view();
  }
}

// The set the tag at the read position goes into; nullptr when it was read
// already (a seek back came over it again) or too many were read.
tags::tag_set* stream_finder::tag_target() {
  const uint64_t here = base_ + pos_;
  if (tags_read_.size() >= TAGS_READ_MAX || tag_read_at(here)) return nullptr;
  tags_read_.push_back(here);
  text_version_++;
  return any_frame_ ? &later_ : &front_;
}

bool stream_finder::tag_read_at(uint64_t at) const {
  return std::find(tags_read_.begin(), tags_read_.end(), at) != tags_read_.end();
}

// The stream ended behind an ID3v2 tag after the audio: the tag was
// appended to it.
void stream_finder::take_appended() {
  if (!has_trailing_) return;
  has_trailing_ = false;
  if (tags_read_.size() >= TAGS_READ_MAX || tag_read_at(trailing_at_)) return;
  tags_read_.push_back(trailing_at_);
  text_version_++;
  appended_.fields.insert(appended_.fields.end(), trailing_.fields.begin(), trailing_.fields.end());
  for (tags::gain_value tags::replay_gain::*g : {&tags::replay_gain::track_gain, &tags::replay_gain::track_peak,
                                                  &tags::replay_gain::album_gain, &tags::replay_gain::album_peak})
    if (!(appended_.gain.*g).present) appended_.gain.*g = trailing_.gain.*g;
  trailing_ = {};
}

const tags::info_frame* stream_finder::info() const { return has_info_ ? &info_ : nullptr; }

void stream_finder::consume(uint64_t n) {
  const size_t t = static_cast<size_t>(std::min<uint64_t>(n, avail()));
  pos_ += t;
  skip_ += n - t;
}

void stream_finder::consume_tag(uint64_t n) {
  consume(n);
  cut_tag_ = skip_ > 0;
}

// A free-format frame's length is the distance from its header to the next
// one of the same kind and free format, less its padding; a header a frame
// further on confirms it. *body: the body size without padding.
stream_finder::verdict stream_finder::measure_free_format(unsigned long head, size_t offset, int* body) const {
  const size_t have = avail() - offset;
  if (have < FREE_SPAN && !ended_) return verdict::wait;
  const unsigned char* const window = at(offset);
  const int got = static_cast<int>(std::min(have, FREE_SPAN));
  const mpeg::header_kind k = mpeg::kind_of(head);
  const int pad = mpeg::padding_bytes(k.layer, k.padding);
  // The smallest frame holds a header and a few bytes of side information.
  for (int d = 8; d + 4 <= got && d <= mpeg::MAX_BODY_SIZE + 4 + pad; d++) {
    const unsigned long w = word_of(window + d);
    if (!mpeg::same_kind(head, w) || has_bitrate(w) || !mpeg::head_check(w)) continue;
    const int b = d - pad - 4;
    if (b + 4 > mpeg::MAX_BODY_SIZE) break;
    if (b <= 0) continue;
    const int next = d + b + 4 + mpeg::padding_bytes(k.layer, static_cast<int>((w >> 9) & 1));
    if (next + 4 > got) {  // the input ends within the next frame
      *body = b;
      return verdict::yes;
    }
    const unsigned long w2 = word_of(window + next);
    if ((mpeg::same_kind(head, w2) && !has_bitrate(w2)) || tag_signature(window + next)) {
      *body = b;
      return verdict::yes;
    }
  }
  // One frame alone up to the end of the input.
  const int alone = got - 4 - pad;
  if (have < FREE_SPAN && alone >= 4 && alone <= mpeg::MAX_BODY_SIZE) {
    *body = alone;
    return verdict::yes;
  }
  return verdict::no;
}

// A candidate header at offset is trusted when the frame it announces is
// followed by a header of the same version, layer and frequency, by a tag,
// or by the end of the input. A free-format candidate gets its length.
stream_finder::verdict stream_finder::trusted(unsigned long head, size_t offset, int* free_body,
                                              bool end_trusts) const {
  const mpeg::header_kind k = mpeg::kind_of(head);
  if (!k.bitrate_index) return measure_free_format(head, offset, free_body);
  const size_t length = static_cast<size_t>(mpeg::body_size_of(k.layer, k.lsf, k.freq_index, k.bitrate_index, k.padding)) + 4;
  const size_t have = avail() - offset;
  if (have < length + 4) {
    if (!ended_) return verdict::wait;
    return end_trusts || (sized_ && have == length) ? verdict::yes : verdict::no;
  }
  const unsigned char* next = at(offset + length);
  return (mpeg::same_kind(head, word_of(next)) && mpeg::head_check(word_of(next))) || tag_signature(next)
             ? verdict::yes
             : verdict::no;
}

// After a tag, what follows is a part of its own: its first header must be
// confirmed again, and may carry an information frame.
void stream_finder::after_tag() {
  tags_in_row_++;
  if (firsthead_) oldhead_ = 0;
  firsthead_ = 0;
  free_body_ = 0;
  part_start_ = true;
  searched_ = 0;
  mode_ = mode::expect;
}

// A tag at the read position. any_kind false: an ID3v2 tag only (in junk,
// where three letters alone prove nothing).
stream_finder::step stream_finder::tag_here(bool any_kind) {
  const unsigned char* p = at(0);
  const size_t a = avail();
  if (!tag_signature(p)) return step::not_here;
  auto lacks = [&](size_t n) { return a < n; };
  if (p[0] == 'I') {
    if (lacks(tags::ID3V2_HEADER)) return ended_ ? step::not_here : step::wait;
    const int64_t whole = tags::id3v2_size(p, a);
    if (whole < 0) return step::not_here;
    // Only a tag in front of the audio names what plays.
    const size_t keep = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(whole), ID3_PARSE_LIMIT));
    if (!any_frame_) {
      if (a < keep && !ended_) return step::wait;
      if (tags::tag_set* to = tag_target()) tags::read_id3v2(p, std::min(a, keep), to);
    } else if (const uint64_t here = base_ + pos_; !tag_read_at(here)) {
      if (a < keep && !ended_) return step::wait;
      trailing_ = {};
      tags::read_id3v2(p, std::min(a, keep), &trailing_);
      has_trailing_ = true;
      trailing_at_ = here;
    }
    consume_tag(static_cast<uint64_t>(whole));
    after_tag();
    return step::go_on;
  }
  if (!any_kind) return step::not_here;
  if (p[0] == '3') {
    if (lacks(tags::ID3V2_HEADER)) return ended_ ? step::not_here : step::wait;
    if (tags::id3v2_footer_size(p, a) < 0) return step::not_here;
    consume(tags::ID3V2_HEADER);
    after_tag();
    return step::go_on;
  }
  if (p[0] == 'T') {
    if (tags::is_tagplus(p, a)) {
      // TAG+ continues the ID3v1 tag behind it.
      constexpr size_t both = tags::TAGPLUS_SIZE + tags::ID3V1_SIZE;
      if (a < both && !ended_) return step::wait;
      if (lacks(tags::TAGPLUS_SIZE)) return step::not_here;
      if (a >= both && tags::is_id3v1(p + tags::TAGPLUS_SIZE, tags::ID3V1_SIZE)) {
        if (tags::tag_set* to = tag_target()) tags::read_id3v1(p + tags::TAGPLUS_SIZE, p, to);
        consume(both);
      } else {
        consume(tags::TAGPLUS_SIZE);
      }
    } else {
      if (lacks(tags::ID3V1_SIZE)) return ended_ ? step::not_here : step::wait;
      if (tags::tag_set* to = tag_target()) tags::read_id3v1(p, nullptr, to);
      consume(tags::ID3V1_SIZE);
    }
    after_tag();
    return step::go_on;
  }
  if (p[0] == 'A') {
    if (lacks(tags::APE_BLOCK)) return ended_ ? step::not_here : step::wait;
    tags::ape_block ape;
    if (!tags::parse_ape(p, a, &ape)) return step::not_here;
    if (ape.is_header) {
      // Its items follow the header (the footer closes them); a large tag
      // (pictures) is read for its first items only.
      const size_t whole = static_cast<size_t>(ape.size) + tags::APE_BLOCK;
      const size_t keep = std::min(whole, ID3_PARSE_LIMIT);
      if (a < keep && !ended_) return step::wait;
      if (tags::tag_set* to = tag_target())
        tags::read_ape_items(p + tags::APE_BLOCK, std::min<size_t>(a, keep) - tags::APE_BLOCK, ape.count, to);
    }
    // A footer met first ends a tag whose items were passed over as junk; a
    // header leads the whole tag.
    consume_tag(ape.is_header ? uint64_t{ape.size} + tags::APE_BLOCK : tags::APE_BLOCK);
    after_tag();
    return step::go_on;
  }
  if (lacks(tags::LYRICS_BEGIN)) return ended_ ? step::not_here : step::wait;
  if (!tags::is_lyrics_begin(p, a)) return step::not_here;
  consume(tags::LYRICS_BEGIN);
  mode_ = mode::lyrics;
  lyrics_fields_ = 0;
  return step::go_on;
}

// An APEv2 tag without a header: its items come first, and only its footer
// tells that they are a tag. Where the bytes look like an item (its value
// size, flags of bits 0-2 only, a key in ASCII), a footer is looked for
// whose tag begins here.
namespace {

constexpr size_t APE_LOOK = 64 * 1024;
constexpr size_t APE_ITEM = 10;

// Whether the bytes at item (n of them) may begin an APEv2 item: a value
// size, flags, and a printable key.
bool like_ape_item(const unsigned char* item, size_t n) {
  return n >= APE_ITEM && item[3] == 0 && item[4] < 8 && !item[5] && !item[6] && !item[7] && item[8] >= 0x20 &&
         item[8] < 0x7f && item[9] >= 0x20 && item[9] < 0x7f;
}

// The bytes from item to the end of an APEv2 footer (without a header) whose
// tag begins at item, within the got bytes there; 0 when there is none.
// *count (when given) gets the footer's count of items.
size_t ape_items_end(const unsigned char* item, size_t got, uint32_t* count = nullptr) {
  for (const unsigned char* p = item; got >= tags::APE_BLOCK;) {
    p = static_cast<const unsigned char*>(memmem(p, static_cast<size_t>(item + got - p), "APETAGEX", 8));
    if (!p || p + tags::APE_BLOCK > item + got) break;
    tags::ape_block ape;
    const size_t footer_end = static_cast<size_t>(p - item) + tags::APE_BLOCK;
    if (tags::parse_ape(p, tags::APE_BLOCK, &ape) && !ape.is_header && ape.size == footer_end) {
      if (count) *count = ape.count;
      return footer_end;
    }
    p++;
  }
  return 0;
}

}  // namespace

stream_finder::step stream_finder::ape_items_here() {
  if (avail() < APE_ITEM) return ended_ ? step::not_here : step::wait;
  const unsigned char* item = at(0);
  if (!like_ape_item(item, avail())) return step::not_here;
  if (avail() < APE_LOOK && !ended_) return step::wait;
  uint32_t count = 0;
  if (const size_t end = ape_items_end(item, std::min(avail(), APE_LOOK), &count)) {
    if (tags::tag_set* to = tag_target()) tags::read_ape_items(item, end - tags::APE_BLOCK, count, to);
    consume(end);
    after_tag();
    return step::go_on;
  }
  return step::not_here;
}

// Whether an APEv2 item may begin within the first length bytes of the
// frame at the read position (its footer is then looked for further on).
bool stream_finder::ape_item_inside(size_t length) const {
  for (size_t k = 4; k + APE_ITEM <= length && k + APE_ITEM <= avail(); k++)
    if (like_ape_item(at(k), avail() - k)) return true;
  return false;
}

// Where a tag begins inside the first length bytes of the frame at the read
// position and reaches to their end or beyond; length when none does.
size_t stream_finder::tag_inside(size_t length) const {
  for (size_t k = 4; k < length; k++) {
    const unsigned char* b = at(k);
    const size_t g = std::min(avail() - k, tags::APE_BLOCK);
    int64_t tag = -1;
    tags::ape_block ape;
    // APEv2 items begin with their value's size (any byte); every other
    // tag with one of these letters.
    if (*b != 'T' && *b != 'I' && *b != 'A' && *b != 'L')
      ;
    else if (tags::is_tagplus(b, g))
      tag = static_cast<int64_t>(tags::TAGPLUS_SIZE);
    else if (tags::is_id3v1(b, g))
      tag = static_cast<int64_t>(tags::ID3V1_SIZE);
    else if (tags::id3v2_size(b, g) >= 0)
      tag = tags::id3v2_size(b, g);
    else if (tags::parse_ape(b, g, &ape) && ape.is_header)
      tag = static_cast<int64_t>(ape.size) + static_cast<int64_t>(tags::APE_BLOCK);
    else if (tags::is_lyrics_begin(b, g))
      tag = static_cast<int64_t>(length);  // its size is known only at its end
    if (tag < 0 && like_ape_item(b, avail() - k))
      if (const size_t end = ape_items_end(b, std::min(avail() - k, APE_LOOK))) tag = static_cast<int64_t>(end);
    if (tag >= 0 && static_cast<uint64_t>(k) + static_cast<uint64_t>(tag) >= length) return k;
  }
  return length;
}

// The frame whose header (as decoded: head) is at the read position:
// handed out in *out (go_on and true in *yielded), taken as an information
// frame (go_on), or waited for.
stream_finder::step stream_finder::frame_here(unsigned long head, frame_view* out, bool* yielded) {
  const mpeg::header_kind k = mpeg::kind_of(head);
  size_t size;
  if (k.bitrate_index) {
    size = static_cast<size_t>(mpeg::body_size_of(k.layer, k.lsf, k.freq_index, k.bitrate_index, k.padding)) + 4;
  } else {
    if (free_body_ <= 0) {
      int body = 0;
      const verdict v = measure_free_format(head, 0, &body);
      if (v == verdict::wait) return step::wait;
      if (v == verdict::no) return step::not_here;
      free_body_ = body;
    }
    const int body = free_body_ + mpeg::padding_bytes(k.layer, k.padding);
    if (body > mpeg::MAX_BODY_SIZE) return step::not_here;
    size = static_cast<size_t>(body) + 4;
  }
  size_t length = std::min(size, avail());
  if (length < size && !ended_) return step::wait;
  // A file cut short in its last frame, with its tags behind: when what
  // follows the frame is no header, a tag may have begun inside it. The
  // frame then ends there, and the tag is read next.
  bool boundary = length < size;
  if (!boundary) {
    const size_t after = avail() - size;
    if (after < 4 && !ended_ && !eager_) return step::wait;
    if (after < 4 && !ended_) boundary = true;
    if (after >= 4) {
      const unsigned long w = word_of(at(size));
      // The "TAG" of an APEv2 header that began 3 bytes before is no ID3v1
      // tag behind a whole frame.
      const bool ape_inside = !std::memcmp(at(size - 3), "APETAG", 6);
      boundary = (!(mpeg::same_kind(head, w) && mpeg::head_check(w)) && !tag_signature(at(size))) || ape_inside;
      if (boundary && after < tags::APE_BLOCK && !ended_) return step::wait;
    }
  }
  // A footer-only APEv2 tag whose items begin inside the frame ends it
  // there: its footer may lie further on.
  if (boundary && !ended_ && avail() < size + APE_LOOK && ape_item_inside(length)) return step::wait;
  if (boundary) length = tag_inside(length);
  searched_ = 0;
  tags_in_row_ = 0;
  const bool first_of_part = part_start_;
  if (part_start_) {
    part_start_ = false;
    part_has_info_ = false;
    // An information frame (Xing, Info, VBRI) carries no audio; the main
    // data of the frames before it is no reservoir for the frames after.
    tags::info_frame found;
    const int channels = ((head >> 6) & 3) == 3 ? 1 : 2;
    const int side = mpeg::side_info_size(k.lsf, channels, !((head >> 16) & 1));
    if (k.layer == 3 && tags::parse_info_frame(at(4), length - 4, side, &found)) {
      // The stream's facts come from the information frame in front of the
      // first audio; each part's own trims that part.
      if (!has_info_ && !any_frame_) {
        info_ = found;
        has_info_ = true;
        info_at_ = base_ + pos_;
      }
      part_info_ = found;
      part_has_info_ = true;
      history_break_ = true;
      part_begun_ = true;
      consume(length);
      return step::go_on;
    }
  }
  any_frame_ = true;
  oldhead_ = head;
  last_body_ = static_cast<int>(size) - 4;
  last_at_ = base_ + pos_;
  *out = {at(0), length, size, head, base_ + pos_, first_of_part || part_begun_, history_break_};
  part_begun_ = false;
  history_break_ = false;
  advance_ = length;
  *yielded = true;
  return step::go_on;
}

// A header that began inside the last frame's body, where a damaged one
// stands after it: the next file of a concatenation behind a last frame
// cut short. It must have a bit rate (a free-format length would be
// searched for at every place) and be followed by its like: a frame that
// would only run into the end is no file, since any body may hold a header
// word. The reading goes on from it as a new part.
stream_finder::verdict stream_finder::header_behind() {
  size_t reach = std::min(static_cast<size_t>(std::max(last_body_, 0)), pos_);
  // Only inside that body: where a tag followed a frame cut short, the
  // bytes before the frame were read already, and a frame there would
  // lie before the one that was handed out.
  const uint64_t here = base_ + pos_, body_from = last_at_ + 4;
  reach = here > body_from ? static_cast<size_t>(std::min<uint64_t>(reach, here - body_from)) : 0;
  for (size_t k = 1; k <= reach; k++) {
    const unsigned char* b = data_ + pos_ - k;
    if (b[0] != 0xff) continue;
    const unsigned long w = word_of(b);
    if (!mpeg::head_check(w) || !has_bitrate(w)) continue;
    // Never back to where a look-back went before: the frame found there
    // may end at the same damage again.
    const uint64_t place = base_ + pos_ - k;
    if (went_behind_ && place <= behind_at_) break;
    pos_ -= k;
    int free_body = 0;
    const verdict v = trusted(w, 0, &free_body, false);
    if (v == verdict::yes) {
      went_behind_ = true;
      behind_at_ = place;
      firsthead_ = 0;
      oldhead_ = 0;
      free_body_ = 0;
      part_start_ = true;
      part_begun_ = true;
      return v;
    }
    pos_ += k;
    if (v == verdict::wait) return v;
  }
  return verdict::no;
}

// With resync on, a header keeps the version, layer and frequency of its
// part's first one: a damaged header could otherwise pair the body formula
// of one version with the frequency of another.
unsigned long stream_finder::as_decoded(unsigned long w) const {
  if (!resync_ || !firsthead_) return w;
  return (w & ~mpeg::FORMAT_MASK) | (firsthead_ & mpeg::FORMAT_MASK);
}

result stream_finder::next(frame_view* out) {
  settle();
  notes_len_ = 0;
  notes_[0] = 0;
  const result r = find(out);
  if (r == result::frame) has_trailing_ = false;
  if (r == result::end && !gap_pending_) take_appended();
  if (r == result::frame || !gap_pending_) return r;
  after_gap();
  return result::need_more;
}

result stream_finder::find(frame_view* out) {
  for (;;) {
    if (skip_) {
      const size_t t = static_cast<size_t>(std::min<uint64_t>(skip_, avail()));
      pos_ += t;
      skip_ -= t;
      if (skip_) {
        if (!ended_) return result::need_more;
        if (cut_tag_ && !gap_pending_) note(false, "Tag runs past the end of the stream.\n");
        mode_ = mode::dead;
        return result::end;
      }
    }
    cut_tag_ = false;
    if (mode_ == mode::dead) return result::end;
    if (tags_in_row_ > TAGS_IN_ROW) {
      mode_ = mode::dead;
      return result::end;
    }
    if (mode_ == mode::lyrics) {
      if (avail() < tags::LYRICS_END && !ended_) return result::need_more;
      const int64_t s = tags::lyrics3_step(at(0), std::min(avail(), tags::LYRICS_END));
      if (s == 0) {
        consume(tags::LYRICS_END);
        after_tag();
      } else if (s > 0 && ++lyrics_fields_ <= LYRICS_FIELDS) {
        consume(static_cast<uint64_t>(s));
      } else {
        // Not a Lyrics3 tag after all: what follows is searched as damage.
        mode_ = mode::expect;
      }
      continue;
    }
    if (avail() < 4) {
      if (!ended_) return result::need_more;
      // The search for the first header ends with the stream, silently.
      return result::end;
    }

    if (mode_ == mode::junk) {
      if (searched_ > JUNK_LIMIT) {
        give_up(true);
        return result::end;
      }
      const step t = tag_here(false);
      if (t == step::wait) return result::need_more;
      if (t == step::go_on) continue;
      const unsigned long w = word_of(at(0));
      if (mpeg::head_check(w)) {
        int free_body = 0;
        const verdict v = trusted(w, 0, &free_body);
        if (v == verdict::wait) return result::need_more;
        if (v == verdict::yes) {
          mode_ = mode::expect;
          quiet_search_ = false;
          continue;
        }
      }
      pos_++;
      searched_++;
      continue;
    }

    if (mode_ == mode::resync) {
      if (searched_ >= RESYNC_LIMIT) {
        if (quiet_search_) {
          mode_ = mode::dead;
          return result::end;
        }
        give_up(false);
        return result::end;
      }
      const unsigned long w = word_of(at(0));
      // A tag ends the search; so does a header like the stream's (all but
      // the padding bit), or one of another kind with a bit rate that is
      // followed by its like (the next file of a concatenation).
      // A quiet search (after a seek or a gap) may find a header at once.
      const bool may_find = searched_ > 0 || quiet_search_;
      bool found = may_find && tag_signature(at(0));
      bool new_part = false;
      if (!found && may_find) {
        const bool like = ((w & HDRCMPMASK) == (oldhead_ & HDRCMPMASK) && oldhead_) ||
                          (w & HDRCMPMASK) == (firsthead_ & HDRCMPMASK);
        const bool other = has_bitrate(w) && mpeg::head_check(w) && !mpeg::same_kind(w, firsthead_);
        if (like || other) {
          int free_body = 0;
          const verdict v = trusted(w, 0, &free_body);
          if (v == verdict::wait) return result::need_more;
          if (v == verdict::yes) {
            found = true;
            if (!like) {
              new_part = true;
              next_free_body_ = free_body;
            }
          }
        }
      }
      if (!found) {
        pos_++;
        searched_++;
        continue;
      }
      if (!quiet_search_) note(false, "Skipped %d bytes in input.\n", static_cast<int>(searched_));
      quiet_search_ = false;
      mode_ = mode::expect;
      searched_ = 0;
      if (new_part) {
        oldhead_ = 0;
        firsthead_ = w;
        free_body_ = next_free_body_;
        part_start_ = true;
        part_begun_ = true;
      }
      continue;
    }

    // A header or a tag is expected here. An ID3v1 tag in front of the
    // first frame is junk with a message of its own (below).
    const bool front = !firsthead_ && !any_frame_;
    if (!front || !tags::is_id3v1(at(0), 4) || tags::is_tagplus(at(0), 4)) {
      const step t = tag_here(true);
      if (t == step::wait) return result::need_more;
      if (t == step::go_on) continue;
    }
    const unsigned long w = word_of(at(0));
    if (firsthead_) {
      if (mpeg::head_check(w)) {
        // Another version, layer or frequency that is really followed by a
        // frame of its kind: the next file of a concatenation.
        if (resync_ && !mpeg::same_kind(w, firsthead_)) {
          int free_body = 0;
          const verdict v = trusted(w, 0, &free_body);
          if (v == verdict::wait) return result::need_more;
          if (v == verdict::yes) {
            oldhead_ = 0;
            firsthead_ = w;
            free_body_ = free_body;
            part_start_ = true;
            part_begun_ = true;
          }
        }
        const unsigned long head = as_decoded(w);
        if (!has_bitrate(head) && free_body_ <= 0) {
          note(true, "Free format not supported.\n");
          mode_ = mode::dead;
          return result::end;
        }
        bool yielded = false;
        const step f = frame_here(head, out, &yielded);
        if (f == step::wait) return result::need_more;
        if (yielded) return result::frame;
        if (f == step::go_on) continue;
      } else {
        const step a = ape_items_here();
        if (a == step::wait) return result::need_more;
        if (a == step::go_on) continue;
      }
      // A damaged header: the sync bits are not all ones.
      if (const verdict b = header_behind(); b != verdict::no) {
        if (b == verdict::wait) return result::need_more;
        continue;
      }
      note(false, "Illegal Audio-MPEG-Header 0x%08lx at offset 0x%lx.\n", w,
           static_cast<unsigned long>(base_ + pos_));
      if (!resync_) {
        mode_ = mode::dead;
        return result::end;
      }
      mode_ = mode::resync;
      searched_ = 0;
      continue;
    }

    // The first frame of a part: a header the stream confirms.
    if (mpeg::head_check(w)) {
      int free_body = 0;
      const verdict v = trusted(w, 0, &free_body);
      if (v == verdict::wait) return result::need_more;
      if (v == verdict::yes) {
        firsthead_ = w;
        oldhead_ = 0;
        free_body_ = free_body;
        bool yielded = false;
        const step f = frame_here(w, out, &yielded);
        if (f == step::wait) return result::need_more;
        if (yielded) return result::frame;
        if (f == step::go_on) continue;
        firsthead_ = 0;
      }
    }
    // The whole RIFF header is looked at before anything is said.
    const bool riff = word_of(at(0)) == 0x52494646UL;  // "RIFF"
    if (riff && avail() < RIFF_LIMIT + 8 && !ended_) return result::need_more;
    note(true, "Junk at the beginning\n");
    if (riff) {
      riff_skip();
      continue;
    }
    if (tags::is_id3v1(at(0), 4) && !tags::is_tagplus(at(0), 4)) {
      consume(tags::ID3V1_SIZE);
      note(true, "Skipped ID3 Tag!\n");
      if (++tags_in_row_ > TAGS_IN_ROW) {
        mode_ = mode::dead;
        return result::end;
      }
      continue;
    }
    mode_ = mode::junk;
    pos_++;
    searched_ = 1;
  }
}

// A RIFF (WAVE) header in front of the audio: skipped up to its data
// chunk's length.
void stream_finder::riff_skip() {
  const size_t look = static_cast<size_t>(std::min<uint64_t>(avail(), RIFF_LIMIT + 8));
  for (size_t k = 4; k + 8 <= look; k++) {
    if (word_of(at(k)) != 0x64617461UL) continue;  // "data"
    consume(k + 8);
    note(true, "Skipped RIFF header!\n");
    return;
  }
  if (look < RIFF_LIMIT + 8) {  // the stream ends first
    mode_ = mode::dead;
    return;
  }
  give_up(true);
}

}  // namespace finder
