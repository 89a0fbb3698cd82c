// Frames out of pushed bytes. The rules are the player's frame layer's: a
// first header counts only when the stream confirms it, a free-format frame
// is as long as the distance to the next header of its kind, tags are
// skipped by their sizes wherever a header is expected. Unlike the player,
// which can peek at a file, this layer sees only what was pushed so far: a
// decision that needs bytes not yet here waits for them (need_more) and is
// made again when they come, or once the end is known.
#include "stream_finder.h"

#include <algorithm>
#include <cstring>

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
constexpr int LYRICS_FIELDS = 1000;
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
  std::vector<unsigned char> keep;
  keep.swap(buf_);
  *this = stream_finder();
  keep.clear();
  buf_.swap(keep);
}

void stream_finder::settle() {
  pos_ += advance_;
  advance_ = 0;
  if (pos_ == buf_.size() || (pos_ >= COMPACT_AT && pos_ * 2 >= buf_.size())) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
    // A large tag kept for parsing leaves no large buffer behind.
    if (buf_.capacity() > 2 * ID3_PARSE_LIMIT && buf_.size() * 8 < buf_.capacity()) buf_.shrink_to_fit();
  }
}

void stream_finder::feed(const unsigned char* data, size_t n) {
  settle();
  if (ended_ || mode_ == mode::dead || !n) return;
  // The rest of a tag being skipped never enters the buffer.
  if (skip_ && pos_ == buf_.size()) {
    const size_t t = static_cast<size_t>(std::min<uint64_t>(skip_, n));
    skip_ -= t;
    data += t;
    n -= t;
  }
  buf_.insert(buf_.end(), data, data + n);
}

void stream_finder::end() { ended_ = true; }

const tags::text_fields* stream_finder::text() const { return fields_.empty() ? nullptr : &fields_; }
const tags::info_frame* stream_finder::info() const { return has_info_ ? &info_ : nullptr; }

void stream_finder::consume(uint64_t n) {
  const size_t t = static_cast<size_t>(std::min<uint64_t>(n, avail()));
  pos_ += t;
  skip_ += n - t;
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
stream_finder::verdict stream_finder::trusted(unsigned long head, size_t offset, int* free_body) const {
  const mpeg::header_kind k = mpeg::kind_of(head);
  if (!k.bitrate_index) return measure_free_format(head, offset, free_body);
  const size_t length = static_cast<size_t>(mpeg::body_size_of(k.layer, k.lsf, k.freq_index, k.bitrate_index, k.padding)) + 4;
  const size_t have = avail() - offset;
  if (have < length + 4) return ended_ ? verdict::yes : verdict::wait;
  const unsigned char* next = at(offset + length);
  return (mpeg::same_kind(head, word_of(next)) && mpeg::head_check(word_of(next))) || tag_signature(next)
             ? verdict::yes
             : verdict::no;
}

// After a tag, what follows is a part of its own: its first header must be
// confirmed again, and may carry an information frame.
void stream_finder::after_tag() {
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
    if (!any_frame_) {
      const size_t keep = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(whole), ID3_PARSE_LIMIT));
      if (a < keep && !ended_) return step::wait;
      tags::parse_id3v2(p, std::min(a, keep), &fields_);
    }
    consume(static_cast<uint64_t>(whole));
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
        tags::parse_id3v1(p + tags::TAGPLUS_SIZE, p, &fields_);
        consume(both);
      } else {
        consume(tags::TAGPLUS_SIZE);
      }
    } else {
      if (lacks(tags::ID3V1_SIZE)) return ended_ ? step::not_here : step::wait;
      tags::parse_id3v1(p, nullptr, &fields_);
      consume(tags::ID3V1_SIZE);
    }
    after_tag();
    return step::go_on;
  }
  if (p[0] == 'A') {
    if (lacks(tags::APE_BLOCK)) return ended_ ? step::not_here : step::wait;
    tags::ape_block ape;
    if (!tags::parse_ape(p, a, &ape)) return step::not_here;
    // A footer met first ends a tag whose items were passed over as junk; a
    // header leads the whole tag.
    consume(ape.is_header ? uint64_t{ape.size} + tags::APE_BLOCK : tags::APE_BLOCK);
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
stream_finder::step stream_finder::ape_items_here() {
  constexpr size_t LOOK = 64 * 1024;
  constexpr size_t ITEM = 10;
  if (avail() < ITEM) return ended_ ? step::not_here : step::wait;
  const unsigned char* item = at(0);
  const bool like_item = item[3] == 0 && item[4] < 8 && !item[5] && !item[6] && !item[7] && item[8] >= 0x20 &&
                         item[8] < 0x7f && item[9] >= 0x20 && item[9] < 0x7f;
  if (!like_item) return step::not_here;
  if (avail() < LOOK && !ended_) return step::wait;
  const size_t got = std::min(avail(), LOOK);
  for (const unsigned char* p = item; got >= tags::APE_BLOCK;) {
    p = static_cast<const unsigned char*>(memmem(p, static_cast<size_t>(item + got - p), "APETAGEX", 8));
    if (!p || p + tags::APE_BLOCK > item + got) break;
    tags::ape_block ape;
    const size_t footer_end = static_cast<size_t>(p - item) + tags::APE_BLOCK;
    if (tags::parse_ape(p, tags::APE_BLOCK, &ape) && !ape.is_header && ape.size == footer_end) {
      consume(footer_end);
      after_tag();
      return step::go_on;
    }
    p++;
  }
  return step::not_here;
}

// Where a tag begins inside the first length bytes of the frame at the read
// position and reaches to their end or beyond; length when none does.
size_t stream_finder::tag_inside(size_t length) const {
  for (size_t k = 4; k < length; k++) {
    const unsigned char* b = at(k);
    if (*b != 'T' && *b != 'I' && *b != 'A' && *b != 'L') continue;
    const size_t g = std::min(avail() - k, tags::APE_BLOCK);
    int64_t tag = -1;
    tags::ape_block ape;
    if (tags::is_tagplus(b, g))
      tag = static_cast<int64_t>(tags::TAGPLUS_SIZE);
    else if (tags::is_id3v1(b, g))
      tag = static_cast<int64_t>(tags::ID3V1_SIZE);
    else if (tags::id3v2_size(b, g) >= 0)
      tag = tags::id3v2_size(b, g);
    else if (tags::parse_ape(b, g, &ape) && ape.is_header)
      tag = static_cast<int64_t>(ape.size) + static_cast<int64_t>(tags::APE_BLOCK);
    else if (tags::is_lyrics_begin(b, g))
      tag = static_cast<int64_t>(length);  // its size is known only at its end
    if (tag >= 0 && static_cast<uint64_t>(k) + static_cast<uint64_t>(tag) >= length) return k;
  }
  return length;
}

// The frame whose header head is at the read position: handed out in *out
// (go_on and true in *yielded), taken as an information frame (go_on), or
// waited for.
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
    if (after < 4 && !ended_) return step::wait;
    if (after >= 4) {
      const unsigned long w = word_of(at(size));
      boundary = !(mpeg::same_kind(head, w) && mpeg::head_check(w)) && !tag_signature(at(size));
      if (boundary && after < tags::APE_BLOCK && !ended_) return step::wait;
    }
  }
  if (boundary) length = tag_inside(length);
  searched_ = 0;
  if (part_start_) {
    part_start_ = false;
    // An information frame (Xing, Info, VBRI) carries no audio.
    tags::info_frame found;
    const int channels = ((head >> 6) & 3) == 3 ? 1 : 2;
    const int side = mpeg::side_info_size(k.lsf, channels, !((head >> 16) & 1));
    if (k.layer == 3 && tags::parse_info_frame(at(4), length - 4, side, &found)) {
      if (!has_info_) {
        info_ = found;
        has_info_ = true;
      }
      consume(length);
      return step::go_on;
    }
  }
  any_frame_ = true;
  *out = {at(0), length, size};
  advance_ = length;
  *yielded = true;
  return step::go_on;
}

result stream_finder::next(frame_view* out) {
  settle();
  for (;;) {
    if (skip_) {
      const size_t t = static_cast<size_t>(std::min<uint64_t>(skip_, avail()));
      pos_ += t;
      skip_ -= t;
      if (skip_) return ended_ ? result::end : result::need_more;
    }
    if (mode_ == mode::dead) return result::end;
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
    if (avail() < 4) return ended_ ? result::end : result::need_more;

    if (mode_ == mode::junk || mode_ == mode::resync) {
      const bool junk = mode_ == mode::junk;
      if (searched_ > (junk ? JUNK_LIMIT : RESYNC_LIMIT)) {
        mode_ = mode::dead;
        buf_.clear();
        pos_ = 0;
        return result::end;
      }
      const step t = tag_here(!junk);
      if (t == step::wait) return result::need_more;
      if (t == step::go_on) continue;
      const unsigned long w = word_of(at(0));
      // After damage: a header of the part's kind, or one of another kind
      // with a bit rate (the next file of a concatenation).
      if (mpeg::head_check(w) && (junk || mpeg::same_kind(w, firsthead_) || has_bitrate(w))) {
        int free_body = 0;
        const verdict v = trusted(w, 0, &free_body);
        if (v == verdict::wait) return result::need_more;
        if (v == verdict::yes) {
          mode_ = mode::expect;
          continue;
        }
      }
      pos_++;
      searched_++;
      continue;
    }

    // A header or a tag is expected here.
    const step t = tag_here(true);
    if (t == step::wait) return result::need_more;
    if (t == step::go_on) continue;
    const unsigned long w = word_of(at(0));
    bool take = false;
    const unsigned long kept_head = firsthead_;
    const bool kept_start = part_start_;
    if (mpeg::head_check(w)) {
      if (firsthead_ && mpeg::same_kind(w, firsthead_)) {
        take = true;
      } else if (!firsthead_ || has_bitrate(w)) {
        int free_body = 0;
        const verdict v = trusted(w, 0, &free_body);
        if (v == verdict::wait) return result::need_more;
        if (v == verdict::yes) {
          // The first frame of a part: of the stream, or of another kind.
          if (firsthead_) part_start_ = true;
          firsthead_ = w;
          free_body_ = free_body;
          take = true;
        }
      }
    }
    if (take) {
      bool yielded = false;
      const step f = frame_here(w, out, &yielded);
      if (f == step::wait) return result::need_more;
      if (yielded) return result::frame;
      if (f == step::go_on) continue;
      // A free-format header whose length cannot be told.
      firsthead_ = kept_head;
      part_start_ = kept_start;
    }
    if (firsthead_) {
      const step a = ape_items_here();
      if (a == step::wait) return result::need_more;
      if (a == step::go_on) continue;
    }
    mode_ = firsthead_ ? mode::resync : mode::junk;
    pos_++;
    searched_++;
  }
}

}  // namespace finder
