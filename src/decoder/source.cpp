// The sources the engine reads itself: descriptors (files, pipes), memory
// read in place, and callbacks. Bytes go straight into the finder's buffer
// (memory is not copied at all); a tag's body is passed over by a seek
// where the source can seek; the tags at the end are found from the end;
// the scan of the headers builds the index of frame offsets.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "engine.h"

namespace {

// What one read asks for: large enough that a scan of a file makes few
// system calls, small enough that opening a stream reads little.
constexpr size_t CHUNK = 64 * 1024;
constexpr size_t SCAN_CHUNK = 256 * 1024;
// A tag's body longer than this is passed over by a seek, not read.
constexpr uint64_t SEEK_OVER = 64 * 1024;
// Of a tag at the end, this much is read for its text (the rest is pictures).
constexpr size_t TAG_READ_LIMIT = 512 * 1024;
// 200 frames of the largest size, and the frames before them that a seek
// decodes first.
constexpr size_t KEEP_BEHIND = 600 * 1024;

// Reads up to n bytes at offset (from the origin) without moving the
// reader's place: 0 at the end, -1 on failure, -2 when the source has
// nothing yet.
long read_at(engine& e, int64_t offset, unsigned char* out, size_t n) {
  switch (e.kind) {
    case source_kind::memory: {
      if (offset < 0 || static_cast<uint64_t>(offset) >= e.memory_bytes) return 0;
      const size_t got = std::min(n, e.memory_bytes - static_cast<size_t>(offset));
      std::memcpy(out, e.memory + offset, got);
      return static_cast<long>(got);
    }
    case source_kind::fd: {
      ssize_t r;
      if (e.seekable)
        r = pread(e.fd, out, n, static_cast<off_t>(e.origin + offset));
      else
        r = read(e.fd, out, n);
      if (r < 0) {
        e.io_errno = errno;
        return errno == EINTR ? -2 : -1;
      }
      return static_cast<long>(r);
    }
    case source_kind::callbacks: {
      // A read by place has no gap: the source moved back to the place
      // after a reconnect, and is asked again (a few times at most).
      long r = SORVAN_IO_GAP;
      for (int tries = 0; r == SORVAN_IO_GAP && tries < 4; tries++) {
        if (e.seekable && e.io.seek(e.user, offset) != 0) return -1;
        r = e.io.read(e.user, out, n);
      }
      if (r == SORVAN_IO_FAIL) e.io_errno = errno;
      return r > static_cast<long>(n) || r == SORVAN_IO_GAP ? -1 : r;
    }
    case source_kind::push:
      break;
  }
  return 0;
}

// All n bytes at offset, or fewer at the end or on a failure.
size_t peek(engine& e, int64_t offset, unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    const long r = read_at(e, offset + static_cast<int64_t>(got), out + got, n - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// The last block of a source whose seek costs a request, read with one
// read_at; what a tag at the end needs from before it takes another.
constexpr size_t TAIL_BLOCK = 128 * 1024;
// The audio before the tags at the end that the count of the frames wants:
// a few dozen frames of any size.
constexpr int64_t TAIL_AUDIO = 32 * 1024;
// A read up to this size outside the block brings the block there.
constexpr size_t PEEK_MAX = 4096;

// Bytes near the end: from the block where it holds them, else from the
// source (by read_at on a costly one: its reads keep their place). On a
// costly source a small read outside the block reads the block before its
// end instead: the tags further back and the audio before them come with it.
struct tail_reader {
  engine& e;
  std::vector<unsigned char> block;
  int64_t block_at;

  explicit tail_reader(engine& source) : e(source), block_at(source.size) {}
  bool holds(int64_t offset, size_t n) const {
    return offset >= block_at && offset + static_cast<int64_t>(n) <= block_at + static_cast<int64_t>(block.size());
  }
  // The block of up to TAIL_BLOCK bytes that ends at end; false when the
  // source does not give it whole.
  bool load(int64_t end) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(end, static_cast<int64_t>(TAIL_BLOCK)));
    block.resize(want);
    block_at = end - static_cast<int64_t>(want);
    if (e.io.read_at(e.user, block_at, block.data(), want) == static_cast<long>(want)) return true;
    block.clear();
    block_at = e.size;
    return false;
  }
  size_t get(int64_t offset, unsigned char* out, size_t n) {
    if (!holds(offset, n)) {
      if (!e.costly) return peek(e, offset, out, n);
      if (n > PEEK_MAX) {
        const long r = e.io.read_at(e.user, offset, out, n);
        return r > 0 ? std::min(static_cast<size_t>(r), n) : 0;
      }
      if (!load(offset + static_cast<int64_t>(n))) return 0;
    }
    std::memcpy(out, block.data() + (offset - block_at), n);
    return n;
  }
};

// Whether a header at b (n bytes left) continues a stream of head's kind;
// with one_rate, of its bit rate too. *size gets the frame's size.
bool continues(const unsigned char* b, size_t n, unsigned long head, bool one_rate, int64_t* size) {
  if (n < 4) return false;
  const unsigned long h = mpeg::word_of(b);
  if (!mpeg::head_check(h) || !mpeg::same_kind(h, head)) return false;
  const mpeg::header_kind k = mpeg::kind_of(h);
  if (k.bitrate_index == 0 || (one_rate && k.bitrate_index != mpeg::kind_of(head).bitrate_index)) return false;
  *size = mpeg::body_size_of(k.layer, k.lsf, k.freq_index, k.bitrate_index, k.padding) + 4;
  return true;
}

// Follows the frames from b[at] to the end of the n bytes: true when every
// header continues the stream up to the last (whose frame may be cut
// short). *count gets the frames, *padded whether one had padding.
bool follow(const unsigned char* b, size_t n, size_t at, unsigned long head, bool one_rate, int64_t* count,
            bool* padded) {
  *count = 0;
  *padded = false;
  int64_t p = static_cast<int64_t>(at);
  const int64_t end = static_cast<int64_t>(n);
  while (p < end) {
    int64_t size;
    if (!continues(b + p, static_cast<size_t>(end - p), head, one_rate, &size)) return false;
    *padded |= mpeg::kind_of(mpeg::word_of(b + p)).padding != 0;
    ++*count;
    p += size;
  }
  return true;
}

}  // namespace

int64_t source_count_from_tail(engine& e, unsigned long head, int64_t first_at) {
  std::vector<unsigned char> block;
  block.swap(e.tail_audio);
  const int64_t at = e.tail_audio_at;
  const int64_t end = at + static_cast<int64_t>(block.size());
  // An information frame has its own count; free format has no frame size.
  if (block.empty() || e.finder.info() || first_at < 0 || first_at >= end || mpeg::kind_of(head).bitrate_index == 0)
    return -1;
  const unsigned char* b = block.data();
  const size_t n = block.size();
  int64_t count;
  bool padded;
  // The whole audio in the block: its frames counted one by one.
  if (first_at >= at) return follow(b, n, static_cast<size_t>(first_at - at), head, false, &count, &padded) ? count : -1;
  // Else the frames of the block, from the first header whose frames run
  // to the end, all of the first frame's bit rate; before them as many
  // frames as their bytes make at that rate. An encoder pads a frame
  // where the bytes so far fall a padding unit short of the rate's; one
  // that never pads makes frames of the size without padding.
  const mpeg::header_kind k = mpeg::kind_of(head);
  const double rate_bytes = mpeg::tabsel_123[k.lsf][k.layer - 1][k.bitrate_index] * 125.0 *
                            mpeg::samples_of(k.layer, k.lsf) / static_cast<double>(mpeg::freqs[k.freq_index]);
  const int unit = mpeg::padding_bytes(k.layer, 1);
  const int64_t plain = mpeg::body_size_of(k.layer, k.lsf, k.freq_index, k.bitrate_index, 0) + 4;
  // A chain this long is no chance match inside the audio data.
  constexpr int64_t least_frames = 8;
  const size_t search = std::min<size_t>(n, 2 * (mpeg::MAX_BODY_SIZE + 4));
  for (size_t s = 0; s < search; s++) {
    if (!follow(b, n, s, head, true, &count, &padded) || count < least_frames) continue;
    const int64_t span = at + static_cast<int64_t>(s) - first_at;
    const int64_t before = std::llround(static_cast<double>(span) / rate_bytes);
    if (std::abs(static_cast<double>(span) - static_cast<double>(before) * rate_bytes) <= unit + 1e-6)
      return before + count;
    if (!padded && span % plain == 0) return span / plain + count;
    return -1;
  }
  return -1;
}

void source_setup_finder(const engine& e, const sorvan_options& o, finder::stream_finder& f, bool scan) {
  f.set_resync(o.resync != 0);
  f.set_quiet(o.quiet != 0);
  // Where the source cannot go back, the bytes of the last 200 frames or so
  // stay for a step back (the player's "," and "<").
  f.set_keep_behind(!scan && !e.seekable ? KEEP_BEHIND : 0);
  f.set_sized(e.kind == source_kind::memory || (e.seekable && e.size >= 0));
  // A source that comes as it is made (a pipe, a socket) gives a whole
  // frame at once: the next header may be long in coming.
  f.set_eager(!scan && !e.seekable && e.kind != source_kind::push);
}

bool source_cheap(const engine& e) { return e.seekable && !e.costly && e.kind != source_kind::push; }

bool source_seek(engine& e, int64_t offset) {
  if (!e.seekable) return false;
  e.read_at = offset;
  return true;
}

int source_pump(engine& e) {
  finder::stream_finder& f = e.finder;
  if (f.ended()) return SORVAN_OK;
  switch (e.kind) {
    case source_kind::push:
      if (e.ended_feed) {
        f.end();
        return SORVAN_OK;
      }
      return SORVAN_NEED_MORE;
    case source_kind::memory:
      return SORVAN_OK;  // attached whole at the open
    default:
      break;
  }
  const int64_t end = e.audio_end >= 0 ? e.audio_end : e.size;
  // A tag's body that a seek passes over, up to the end at most: the finder
  // tells a tag that runs past it.
  if (e.seekable) {
    uint64_t skip = f.pending_skip();
    if (end >= 0) skip = std::min<uint64_t>(skip, static_cast<uint64_t>(std::max<int64_t>(0, end - e.read_at)));
    if (skip > SEEK_OVER) {
      f.skipped(skip);
      e.read_at += static_cast<int64_t>(skip);
    }
  }
  size_t want = CHUNK;
  if (e.seekable && end >= 0) {
    if (e.read_at >= end) {
      f.end();
      return SORVAN_OK;
    }
    want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), end - e.read_at));
  }
  unsigned char* room = f.room(want);
  if (!room) return SORVAN_NO_MEMORY;
  long r;
  if (e.kind == source_kind::fd) {
    ssize_t n = e.seekable ? pread(e.fd, room, want, static_cast<off_t>(e.origin + e.read_at))
                           : read(e.fd, room, want);
    if (n < 0) {
      e.io_errno = errno;
      r = errno == EINTR || errno == EAGAIN ? SORVAN_IO_AGAIN : SORVAN_IO_FAIL;
    } else {
      r = static_cast<long>(n);
    }
  } else {
    if (e.seekable && e.io.seek(e.user, e.read_at) != 0) {
      e.io_errno = errno;
      f.commit(0);
      return SORVAN_IO_ERROR;
    }
    r = e.io.read(e.user, room, want);
    if (r > static_cast<long>(want)) r = SORVAN_IO_FAIL;
    if (r == SORVAN_IO_FAIL) e.io_errno = errno;
  }
  if (r > 0) {
    f.commit(static_cast<size_t>(r));
    e.read_at += r;
    return SORVAN_OK;
  }
  f.commit(0);
  switch (r) {
    case 0:
      f.end();
      return SORVAN_OK;
    case SORVAN_IO_AGAIN:
      return SORVAN_NEED_MORE;
    case SORVAN_IO_GAP:
      // A reconnect lands anywhere: a header is searched for anew.
      f.gap();
      return SORVAN_OK;
    default:
      errno = e.io_errno;
      return SORVAN_IO_ERROR;
  }
}

void source_scan_tail(engine& e) {
  e.audio_end = -1;
  e.tail_tags = {};
  e.tail_audio.clear();
  e.tail_frames = -1;
  if (e.size <= 0) return;
  tail_reader t(e);
  if (e.costly) {
    // Anything but the whole block (a server that sent another part, a
    // failure) is no tail.
    if (!e.seekable || e.kind != source_kind::callbacks || !e.io.read_at || !t.load(e.size)) return;
  } else if (!source_cheap(e)) {
    return;
  }
  int64_t end = e.size;
  // The tags are found from the end back, and read in the stream's order.
  enum class kind { id3v1, id3v1_plus, ape, id3v2 };
  struct found {
    kind k;
    int64_t at, size;
    uint32_t count;  // an APEv2 tag's items
  };
  found list[8];
  int n = 0;
  // Each kind once, in whatever order they were appended.
  for (int round = 0; round < 8; round++) {
    unsigned char b[tags::TAGPLUS_SIZE];
    if (end >= 128 && t.get(end - 128, b, 128) == 128 && tags::is_id3v1(b, 128)) {
      unsigned char plus[tags::TAGPLUS_SIZE];
      const bool has_plus =
          end >= 128 + 227 && t.get(end - 128 - 227, plus, 227) == 227 && tags::is_tagplus(plus, 227);
      const int64_t whole = has_plus ? 128 + 227 : 128;
      end -= whole;
      list[n++] = {has_plus ? kind::id3v1_plus : kind::id3v1, end, whole, 0};
      continue;
    }
    tags::ape_block ape;
    if (end >= 32 && t.get(end - 32, b, 32) == 32 && tags::parse_ape(b, 32, &ape) && !ape.is_header) {
      const int64_t whole = static_cast<int64_t>(ape.size) + (ape.has_header ? 32 : 0);
      if (whole <= end) {
        end -= whole;
        list[n++] = {kind::ape, end, whole, ape.count};
        continue;
      }
    }
    if (end >= 15 && t.get(end - 15, b, 15) == 15) {
      const int64_t whole = tags::lyrics3_size_from_end(b, 15);
      unsigned char begin[tags::LYRICS_BEGIN];
      if (whole > 0 && whole <= end && t.get(end - whole, begin, sizeof begin) == sizeof begin &&
          tags::is_lyrics_begin(begin, sizeof begin)) {
        end -= whole;
        continue;
      }
    }
    if (end >= 10 && t.get(end - 10, b, 10) == 10) {
      const int64_t whole = tags::id3v2_footer_size(b, 10);
      unsigned char head[tags::ID3V2_HEADER];
      if (whole > 0 && whole <= end && t.get(end - whole, head, sizeof head) == sizeof head &&
          tags::id3v2_size(head, sizeof head) == whole) {
        end -= whole;
        list[n++] = {kind::id3v2, end, whole, 0};
        continue;
      }
    }
    break;
  }
  if (end < e.size) e.audio_end = end;
  // The last audio bytes, for the count of the frames once the first frame
  // is known: from the block, or where the tags fill it, by one more read.
  if (e.costly && end > 0) {
    const int64_t want = std::min<int64_t>(end, TAIL_AUDIO);
    if (t.holds(end - want, static_cast<size_t>(want))) {
      e.tail_audio.assign(t.block.begin(), t.block.begin() + (end - t.block_at));
      e.tail_audio_at = t.block_at;
    } else {
      e.tail_audio.resize(static_cast<size_t>(want));
      e.tail_audio_at = end - want;
      if (t.get(e.tail_audio_at, e.tail_audio.data(), e.tail_audio.size()) != e.tail_audio.size()) e.tail_audio.clear();
    }
  }
  std::vector<unsigned char> bytes;
  for (int i = n - 1; i >= 0; i--) {
    const found& f = list[i];
    bytes.resize(static_cast<size_t>(std::min<int64_t>(f.size, static_cast<int64_t>(TAG_READ_LIMIT))));
    const size_t got = t.get(f.at, bytes.data(), bytes.size());
    const unsigned char* p = bytes.data();
    switch (f.k) {
      case kind::id3v1:
        if (got == tags::ID3V1_SIZE) tags::read_id3v1(p, nullptr, &e.tail_tags);
        break;
      case kind::id3v1_plus:
        if (got == tags::TAGPLUS_SIZE + tags::ID3V1_SIZE) tags::read_id3v1(p + tags::TAGPLUS_SIZE, p, &e.tail_tags);
        break;
      case kind::ape: {
        // The items lie between the header (if any) and the footer.
        tags::ape_block head;
        const size_t skip = got >= tags::APE_BLOCK && tags::parse_ape(p, got, &head) && head.is_header ? tags::APE_BLOCK : 0;
        const size_t frame = skip + tags::APE_BLOCK;
        const size_t items = static_cast<size_t>(f.size) > frame ? static_cast<size_t>(f.size) - frame : 0;
        if (got >= skip) tags::read_ape_items(p + skip, std::min(items, got - skip), f.count, &e.tail_tags);
        break;
      }
      case kind::id3v2:
        tags::read_id3v2(p, got, &e.tail_tags);
        break;
    }
  }
}

bool frame_index::add(int64_t offset, bool history_break) {
  const int64_t k = count();
  const bool mark = k % MARK == 0;
  const int64_t delta = mark ? 0 : offset - marks.back();
  if (delta < 0 || delta > static_cast<int64_t>(UINT32_MAX)) return false;
  // The room first: a failure leaves the index as it was.
  if (!room_for_next(history_break)) return false;
  if (mark) marks.push_back(offset);
  deltas.push_back(static_cast<uint32_t>(delta));
  if (history_break) breaks.push_back(k);
  return true;
}

bool frame_index::room_for_next(bool history_break) {
  return (count() % MARK != 0 || room_for_one(marks)) && room_for_one(deltas) &&
         (!history_break || room_for_one(breaks));
}

void frame_index::clear() {
  marks.clear();
  deltas.clear();
  breaks.clear();
  complete = false;
}

part_rec make_part(const finder::frame_view& v, const finder::stream_finder& f, int64_t k, int64_t in,
                   const part_rec* before, const sorvan_options& o) {
  const mpeg::header_kind hk = mpeg::kind_of(v.head);
  part_rec p{};
  p.first_frame = k;
  p.spf = mpeg::samples_of(hk.layer, hk.lsf);
  p.rate = mpeg::freqs[hk.freq_index];
  p.layer = hk.layer;
  p.resume = f.here();
  p.in_start = in;
  // The converter's phase starts again where the rate changes.
  p.conv_start = before && before->rate == p.rate ? before->conv_start : in;
  // The trim of the part's information frame, as the player has always cut it.
  const tags::info_frame* info = f.part_info();
  if (info && o.gapless && info->lame && hk.layer == 3 && info->frames) {
    const int64_t length = static_cast<int64_t>(info->frames) * p.spf - info->delay - info->padding;
    if (length > 0) {
      p.trim = true;
      p.trim_begin = info->delay + DECODER_DELAY;
      p.trim_end = p.trim_begin + length;
    }
  }
  return p;
}

// The scan: the same finder over the same bytes as the reading, so that it
// finds exactly the frames the reading gives; only their places are kept.
int source_scan(engine& e, const sorvan_options& o) {
  std::unique_ptr<finder::stream_finder> f(new (std::nothrow) finder::stream_finder);
  if (!f) return SORVAN_NO_MEMORY;
  source_setup_finder(e, o, *f, true);
  const int64_t end = e.audio_end >= 0 ? e.audio_end : e.size;
  if (e.kind == source_kind::memory) f->attach(e.memory, static_cast<size_t>(end));
  std::vector<part_rec> parts;
  frame_index index;
  int64_t at = 0;
  int64_t in = 0;
  int64_t k = 0;
  for (;;) {
    finder::frame_view v;
    const finder::result r = f->next(&v);
    if (r == finder::result::end) break;
    if (r == finder::result::need_more) {
      if (e.kind == source_kind::memory) {
        f->end();
        continue;
      }
      // Tags' bodies are passed over without reading them, up to the end
      // at most, as the reading does: a tag may claim more than is left.
      uint64_t skip = f->pending_skip();
      skip = std::min<uint64_t>(skip, static_cast<uint64_t>(std::max<int64_t>(0, end - at)));
      if (skip > SEEK_OVER) {
        f->skipped(skip);
        at += static_cast<int64_t>(skip);
      }
      const size_t want =
          static_cast<size_t>(std::clamp<int64_t>(end - at, 0, static_cast<int64_t>(SCAN_CHUNK)));
      if (!want) {
        f->end();
        continue;
      }
      // Read straight into the finder's buffer.
      unsigned char* const room = f->room(want);
      if (!room) return SORVAN_NO_MEMORY;
      const long got = read_at(e, at, room, want);
      f->commit(got > 0 ? static_cast<size_t>(got) : 0);
      if (got < 0) return got == -2 ? SORVAN_NEED_MORE : SORVAN_IO_ERROR;
      if (got == 0) {
        f->end();
        continue;
      }
      at += got;
      continue;
    }
    if (v.part_start || parts.empty()) {
      try {
        parts.push_back(make_part(v, *f, k, in, parts.empty() ? nullptr : &parts.back(), o));
      } catch (const std::bad_alloc&) {
        return SORVAN_NO_MEMORY;
      }
    }
    const mpeg::header_kind hk = mpeg::kind_of(v.head);
    const int spf = mpeg::samples_of(hk.layer, hk.lsf);
    if (!index.add(static_cast<int64_t>(v.offset), v.history_break)) return SORVAN_NO_MEMORY;
    in += spf;
    k++;
  }
  index.complete = true;
  e.index = std::move(index);
  e.parts = std::move(parts);
  return SORVAN_OK;
}
