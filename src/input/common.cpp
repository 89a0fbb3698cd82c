// Stream reader, frame layer and the stream's facts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frames.h"
#include "http.h"
#include "input.h"
#include "messages.h"
#include "tags.h"

int filept = -1;
int filept_opened = 0;
int64_t bsr_filesize = 0;
int64_t bsr_startpt = 0;
int64_t bsr_endpt = 0;
int64_t bsr_pt = 0;

namespace {

// ---------------------------------------------------------------------------
// The frame read last

// Its header word as the decoder is to read it, then its body.
unsigned char frame_bytes[4 + MAX_BODY_SIZE];
unsigned char* const bsbuf = frame_bytes + 4;
int body_bytes = 0;
int body_size = 0;
// Side information bytes of a Layer III frame, where an information frame
// has its tag.
int ssize = 0;

// Half-speed play: remaining repetitions of the current frame.
int halfphase = 0;

// The header word of the frame as decode_header took it: with resync on,
// the version, layer and frequency it kept from the stream's first header.
void put_header(const frame_header* fr, unsigned long head) {
  const unsigned long version = fr->mpeg25 ? 0 : fr->lsf ? 2 : 3;
  const unsigned long layer = static_cast<unsigned long>(4 - fr->layer) & 3;
  const unsigned long freq = static_cast<unsigned long>(fr->freq_index - (fr->mpeg25 ? 6 : 3 * fr->lsf)) & 3;
  const unsigned long word = (head & ~mpeg::FORMAT_MASK) | version << 19 | layer << 17 | freq << 10;
  for (int i = 0; i < 4; i++) frame_bytes[i] = static_cast<unsigned char>(word >> (24 - 8 * i));
}


// ---------------------------------------------------------------------------
// Buffered reader

constexpr int64_t BSR_SIZE = 524288;
// When the buffer is full, a refill keeps this much of what was delivered
// before the read position, so that a source that cannot seek can still
// step back over a few hundred frames (keys "," and "<": 200 frames of at
// most 2881 bytes, plus the frames read again).
constexpr int64_t BSR_KEEP = 262144;
static_assert(BSR_KEEP < BSR_SIZE, "a refill must leave room for new data");
unsigned char bsr_buffer[BSR_SIZE];
// Regular files (also on standard input) seek; pipes, terminals and sockets
// do not.
bool bsr_seekable = false;
// errno of the read that failed (EISDIR, EIO, ...): the stream ends there,
// and the player reports it rather than taking it for the stream's end.
int read_errno = 0;

// One read, repeated when a signal interrupts it. An interrupt that asks the
// player to end the stream (SIGINT, the remote stop) is let through, so that
// a source that has stalled cannot hold the player.
ssize_t read_some(void* buf, size_t count) {
  ssize_t n;
  do {
    n = http_read(filept, buf, count);
  } while (n < 0 && errno == EINTR && !intflag);
  return n;
}

// Reads more of the stream after bsr_endpt. Returns the number of new bytes;
// 0 at the end of the stream or on a failed read.
int64_t bsr_append() {
  if (bsr_endpt - bsr_startpt >= BSR_SIZE) {
    // Full: drop the oldest bytes, keeping the unread rest and up to
    // BSR_KEEP bytes before the read position.
    const int64_t drop = std::max<int64_t>(bsr_pt - bsr_startpt - BSR_KEEP, 0);
    if (!drop) return 0;
    std::memmove(bsr_buffer, bsr_buffer + drop, static_cast<size_t>(bsr_endpt - bsr_startpt - drop));
    bsr_startpt += drop;
  }
  const int64_t held = bsr_endpt - bsr_startpt;
  const ssize_t n = read_some(bsr_buffer + held, static_cast<size_t>(BSR_SIZE - held));
  if (n < 0 && errno != EINTR) read_errno = errno;
  if (n <= 0) return 0;
  bsr_endpt += n;
  return n;
}

// Starts the buffer afresh at pos (a seekable source only).
void bsr_update(int64_t pos) {
  lseek(filept, static_cast<off_t>(pos), SEEK_SET);
  bsr_pt = bsr_startpt = bsr_endpt = pos;
  bsr_append();
}

int64_t bsr_lseek(int64_t pos) {
  if (pos < 0) return pos;
  if (pos >= bsr_startpt && pos <= bsr_endpt) {
    bsr_pt = pos;
    return pos;
  }
  if (bsr_seekable) {
    bsr_update(pos);
    return bsr_pt;
  }
  // Data before the buffer is gone for good on a source that cannot seek.
  if (pos < bsr_startpt) return -1;
  // Forward: read and discard up to pos (or to the end of the stream, or an
  // interrupt: a tag may claim hundreds of megabytes).
  while (bsr_endpt < pos && !intflag) {
    bsr_pt = bsr_endpt;
    if (!bsr_append()) break;
  }
  bsr_pt = std::min(pos, bsr_endpt);
  return bsr_pt;
}

// Delivers count bytes unless the stream ends or fails first: pipes and
// sockets deliver in pieces, and a short result would end the stream.
int64_t bsr_read(unsigned char* buf, int64_t count) {
  int64_t got = 0;
  while (got < count) {
    const int64_t avail = bsr_endpt - bsr_pt;
    if (avail > 0) {
      const int64_t n = std::min(avail, count - got);
      std::memcpy(buf + got, bsr_buffer + (bsr_pt - bsr_startpt), static_cast<size_t>(n));
      bsr_pt += n;
      got += n;
    } else if (!bsr_append()) {
      break;
    }
  }
  return got;
}

// Where the audio of a regular file ends: before the tags at its end
// (ID3v1 with TAG+, APEv2, Lyrics3 v2, an appended ID3v2), which are found
// from the end, as their sizes are stored there. -1: no tag at the end.
int64_t audio_end = -1;
tags::tag_set tail_set;

// Copies up to n bytes of the stream from pos into out without moving the
// read position; returns how many the stream has there. A source that
// cannot seek is read ahead into the buffer.
int64_t bsr_peek(int64_t pos, unsigned char* out, int64_t n) {
  if (n <= 0 || pos < 0) return 0;
  if (pos >= bsr_startpt) {
    while (bsr_endpt < pos + n && !intflag)
      if (!bsr_append()) break;
    const int64_t have = std::clamp<int64_t>(bsr_endpt - pos, 0, n);
    if (have == n || !bsr_seekable) {
      if (have > 0) std::memcpy(out, bsr_buffer + (pos - bsr_startpt), static_cast<size_t>(have));
      return have;
    }
  }
  if (!bsr_seekable) return 0;
  int64_t got = 0;
  while (got < n) {
    const ssize_t r = pread(filept, out + got, static_cast<size_t>(n - got), static_cast<off_t>(pos + got));
    if (r < 0 && errno == EINTR && !intflag) continue;
    if (r <= 0) break;
    got += r;
  }
  return got;
}

// Scratch for the text of a tag; what lies beyond (pictures) is not read.
constexpr int64_t TAG_PARSE_LIMIT = 512 * 1024;
unsigned char tag_buffer[TAG_PARSE_LIMIT];

bool tail_has(tags::origin kind) {
  return std::any_of(tail_set.fields.begin(), tail_set.fields.end(),
                     [&](const tags::field& f) { return f.from == kind; });
}

// The items of the APEv2 tag whose footer ends at end.
void read_tail_ape(int64_t end, const tags::ape_block& footer) {
  const int64_t items = static_cast<int64_t>(footer.size) - static_cast<int64_t>(tags::APE_BLOCK);
  if (items <= 0) return;
  const int64_t got = bsr_peek(end - static_cast<int64_t>(footer.size), tag_buffer, std::min(items, TAG_PARSE_LIMIT));
  tags::read_ape_items(tag_buffer, static_cast<size_t>(std::max<int64_t>(got, 0)), footer.count, &tail_set);
}

void scan_tail() {
  audio_end = -1;
  tail_set = {};
  if (!bsr_seekable || bsr_filesize <= 0) return;
  int64_t end = bsr_filesize;
  // Each kind once, in whatever order they were appended.
  for (int round = 0; round < 8; round++) {
    unsigned char b[tags::TAGPLUS_SIZE];
    if (end >= 128 && bsr_peek(end - 128, b, 128) == 128 && tags::is_id3v1(b, 128)) {
      unsigned char plus[tags::TAGPLUS_SIZE];
      const bool has_plus = end >= 128 + 227 && bsr_peek(end - 128 - 227, plus, 227) == 227 &&
                            tags::is_tagplus(plus, 227);
      if (!tail_has(tags::origin::id3v1)) tags::read_id3v1(b, has_plus ? plus : nullptr, &tail_set);
      end -= has_plus ? 128 + 227 : 128;
      continue;
    }
    tags::ape_block ape;
    if (end >= 32 && bsr_peek(end - 32, b, 32) == 32 && tags::parse_ape(b, 32, &ape) && !ape.is_header) {
      const int64_t whole = static_cast<int64_t>(ape.size) + (ape.has_header ? 32 : 0);
      if (whole <= end) {
        if (!tail_has(tags::origin::ape)) read_tail_ape(end, ape);
        end -= whole;
        continue;
      }
    }
    if (end >= 15 && bsr_peek(end - 15, b, 15) == 15) {
      const int64_t whole = tags::lyrics3_size_from_end(b, 15);
      unsigned char begin[tags::LYRICS_BEGIN];
      if (whole > 0 && whole <= end && bsr_peek(end - whole, begin, sizeof begin) == sizeof begin &&
          tags::is_lyrics_begin(begin, sizeof begin)) {
        end -= whole;
        continue;
      }
    }
    if (end >= 10 && bsr_peek(end - 10, b, 10) == 10) {
      const int64_t whole = tags::id3v2_footer_size(b, 10);
      unsigned char head[tags::ID3V2_HEADER];
      if (whole > 0 && whole <= end && bsr_peek(end - whole, head, sizeof head) == sizeof head &&
          tags::id3v2_size(head, sizeof head) == whole) {
        end -= whole;
        continue;
      }
    }
    break;
  }
  if (end < bsr_filesize) audio_end = end;
}

int stream_init(reader*) {
  if (!input_opts.quiet) message("Using Daduvoze's buffered I/O routines for this stream.\n");
  read_errno = 0;
  const off_t size = lseek(filept, 0, SEEK_END);
  bsr_seekable = size >= 0;
  bsr_filesize = bsr_seekable ? size : 0;
  bsr_pt = bsr_startpt = bsr_endpt = 0;
  if (bsr_seekable)
    bsr_update(0);
  else
    bsr_append();
  scan_tail();
  return 0;
}

void stream_close() {
  if (filept_opened) http_close(filept);
}

int stream_head_read(unsigned char* hbuf, unsigned long* head) {
  if (bsr_read(hbuf, 4) != 4) return 0;
  // A live stream reopened after a drop has lost bytes: main data from
  // before the gap is no reservoir for the frames after it.
  static unsigned gaps_seen = 0;
  if (gaps_seen != http_gaps) {
    gaps_seen = http_gaps;
    frame_history_reset();
  }
  *head = static_cast<unsigned long>(hbuf[0]) << 24 | static_cast<unsigned long>(hbuf[1]) << 16 |
          static_cast<unsigned long>(hbuf[2]) << 8 | hbuf[3];
  return 1;
}

int stream_head_shift(unsigned char* hbuf, unsigned long* head) {
  hbuf[0] = hbuf[1];
  hbuf[1] = hbuf[2];
  hbuf[2] = hbuf[3];
  if (bsr_read(hbuf + 3, 1) != 1) return 0;
  *head = ((*head << 8) | hbuf[3]) & 0xffffffffUL;
  return 1;
}

int64_t stream_skip_bytes(int64_t len) { return bsr_lseek(bsr_pt + len); }

int stream_read_frame_body(int size) {
  if (size < 0 || size > MAX_BODY_SIZE) return 0;
  // A frame cut short before the tags at the end gets none of their bytes.
  const int64_t want = audio_end >= 0 ? std::clamp<int64_t>(audio_end - bsr_pt, 0, size) : size;
  const int64_t n = want > 0 ? bsr_read(bsbuf, want) : 0;
  body_bytes = static_cast<int>(std::max<int64_t>(n, 0));
  // A truncated last frame reads as a zero tail.
  std::memset(bsbuf + body_bytes, 0, static_cast<size_t>(size - body_bytes));
  return n > 0;
}

int64_t stream_tell() { return bsr_pt; }
int64_t stream_rewind() { return bsr_lseek(0); }

// Where the last frames began, by their number (stream_frame_index), so
// that a step back knows the number of the frame it lands on.
constexpr int64_t FRAME_PLACES = 512;
int64_t frame_places[FRAME_PLACES];

// The number of the frame that begins at offset, or guess when it is not
// among the last frames read.
int64_t frame_number_at(int64_t offset, int64_t guess) {
  for (int64_t n = stream_frame_index; n >= 0 && n > stream_frame_index - FRAME_PLACES; n--)
    if (frame_places[n % FRAME_PLACES] == offset) return n;
  return std::max<int64_t>(0, guess);
}

// Everything up to and including the private bit except the padding bit.
constexpr unsigned long HDRCMPMASK = 0xfffffd00UL;

int stream_back_frame(frame_header* fr, int num, void (*skip)(void*), void* user) {
  if (!firsthead) return 0;
  const int64_t back = (static_cast<int64_t>(fr->body_size) + 8) * (static_cast<int64_t>(num) + 2);
  if (bsr_lseek(bsr_pt - back) < 0) return -1;
  unsigned char hbuf[4];
  unsigned long word;
  if (!stream_head_read(hbuf, &word)) return -1;
  // The header lies within the stretch stepped back over.
  for (int64_t shifted = 0; (word & HDRCMPMASK) != (firsthead & HDRCMPMASK); shifted++)
    if (shifted > back || !stream_head_shift(hbuf, &word)) return -1;
  if (bsr_lseek(bsr_pt - 4) < 0) return -1;
  stream_frame_index = frame_number_at(bsr_pt, stream_frame_index - num - 2) - 1;
  // Two frames refill the reservoir: only their own main data counts.
  frame_history_reset();
  for (int i = 0; i < 2; i++)
    if (read_frame(fr) && skip) skip(user);
  return 0;
}

}  // namespace

reader readers[1] = {{stream_init, stream_close, stream_head_read, stream_head_shift,
                      stream_skip_bytes, stream_read_frame_body, stream_back_frame, stream_tell,
                      stream_rewind, -1}};
reader* rd = nullptr;

int open_stream(const char* name, int fd) {
  filept_opened = 1;
  if (!name) {
    if (fd < 0) {
      filept = 0;
      filept_opened = 0;
    } else {
      filept = fd;
    }
  } else if (http_is_url(name)) {
    filept = http_open(name);
    if (filept < 0) return -1;  // a timeout or a refused certificate: this stream only
  } else {
    // A named pipe's open waits for a writer: a stop (Ctrl-C) ends the
    // wait, any other signal does not.
    do {
      filept = open(name, O_RDONLY);
    } while (filept < 0 && errno == EINTR && !intflag);
    if (filept < 0) {
      if (errno != EINTR) system_message(name);
      return -1;
    }
    // A directory opens; its read would fail only later.
    struct stat st;
    if (fstat(filept, &st) == 0 && S_ISDIR(st.st_mode)) {
      close(filept);
      errno = EISDIR;
      system_message(name);
      return -1;
    }
  }
  if (filept < 0) return -1;
  for (reader& r : readers) {
    r.filelen = -1;
    const int result = r.init(&r);
    if (result >= 0) {
      rd = &r;
      return result;
    }
  }
  return -1;
}

int stream_read_error() { return read_errno; }

unsigned long firsthead = 0;
unsigned long oldhead = 0;
bool frame_repeated = false;
bool history_break = false;
int64_t stream_frame_index = -1;
int64_t part_first_frame = 0;
int freeformat_body = 0;

namespace {

// A header may begin up to this many bytes after the first rejected word.
constexpr int JUNK_LIMIT = 65536;
// Further bounds of the searches: the RIFF data chunk, the resync after a
// damaged header, tags in a row without a frame between them, the fields
// of a Lyrics3 tag.
constexpr int64_t RIFF_LIMIT = 1 << 20;
constexpr int64_t RESYNC_LIMIT = 1 << 20;
constexpr int TAGS_IN_ROW = 32;
constexpr int LYRICS_FIELDS = 1000;
// The ID3v2 tag in front of the first frame.
tags::tag_set head_set;
bool head_read = false;
tags::info_frame info;
bool info_known = false;
int64_t info_at = 0;
// The information frame of the part that plays: its trim holds for that
// part only.
tags::info_frame part_info_frame;
bool part_info_known = false;
// The next frame is the first of the stream, or of a part of it that
// follows a tag or changes the format.
bool part_start = true;
bool first_part = true;

using mpeg::body_size_of;
using mpeg::header_kind;
using mpeg::kind_of;
using mpeg::padding_bytes;
using mpeg::same_kind;

using mpeg::word_of;
using tags::tag_signature;

void start_part() {
  firsthead = 0;
  oldhead = 0;
  freeformat_body = 0;
  part_start = true;
  first_part = false;
}

// A free-format stream states no frame length: it is the distance from this
// header (at at) to the next one of the same kind and free format, less
// this frame's padding. A second header a frame further on confirms it.
// Returns the body size without padding, 0 when none is found.
int measure_free_format(unsigned long head, int64_t at) {
  const header_kind k = kind_of(head);
  constexpr int span = 2 * (MAX_BODY_SIZE + 8) + 4;
  static unsigned char window[span];
  const int64_t got = bsr_peek(at, window, span);
  const int pad = padding_bytes(k.layer, k.padding);
  // The smallest frame holds a header and a few bytes of side information.
  for (int d = 8; d + 4 <= got && d <= MAX_BODY_SIZE + 4 + pad; d++) {
    const unsigned long w = word_of(window + d);
    if (!same_kind(head, w) || (w & 0xf000) || !head_check(w)) continue;
    const int body = d - pad - 4;
    if (body + 4 > MAX_BODY_SIZE) break;
    const int next = d + body + 4 + padding_bytes(k.layer, static_cast<int>((w >> 9) & 1));
    if (next + 4 > got) return body;  // the stream ends within the next frame
    const unsigned long w2 = word_of(window + next);
    if ((same_kind(head, w2) && !(w2 & 0xf000)) || tag_signature(window + next)) return body;
  }
  // One frame alone up to the end of the stream.
  if (got < span && got - 4 - pad >= 4 && got - 4 - pad <= MAX_BODY_SIZE) return static_cast<int>(got - 4 - pad);
  return 0;
}

// A candidate header at at is trusted when the frame it announces is
// followed by a header of the same version, layer and frequency, by a tag,
// or by the end of the stream (unless end_trusts is false). A free-format
// candidate gets its length.
bool trusted(unsigned long head, int64_t at, int* free_body, bool end_trusts = true) {
  const header_kind k = kind_of(head);
  int length;
  if (!k.bitrate_index) {
    *free_body = measure_free_format(head, at);
    return *free_body > 0;
  }
  length = body_size_of(k.layer, k.lsf, k.freq_index, k.bitrate_index, k.padding) + 4;
  if (audio_end >= 0 && at + length >= audio_end) return end_trusts || at + length == audio_end;
  unsigned char next[4];
  if (bsr_peek(at + length, next, 4) < 4) return end_trusts;
  return (same_kind(head, word_of(next)) && head_check(word_of(next))) || tag_signature(next);
}

// Moves the read position to target; false when the stream ends before it.
bool skip_to(int64_t target) {
  const int64_t got = bsr_lseek(target);
  if (bsr_seekable) return target <= bsr_filesize;
  return got == target;
}

void tag_cut_short() {
  if (!input_opts.quiet) message("Tag runs past the end of the stream.\n");
}

// A tag at at, where a header was expected: skipped whole. 1 when skipped,
// 0 when the bytes are no tag, -1 when the stream ends inside it.
int skip_tag(int64_t at) {
  unsigned char h[tags::APE_BLOCK];
  const int64_t got = bsr_peek(at, h, sizeof h);
  const size_t n = static_cast<size_t>(std::max<int64_t>(got, 0));
  const int64_t id3 = tags::id3v2_size(h, n);
  if (id3 >= 0) {
    // Only the tag in front of the stream names what plays.
    if (part_start && first_part && !head_read) {
      bsr_lseek(at);
      const int64_t len = bsr_read(tag_buffer, std::min(id3, TAG_PARSE_LIMIT));
      tags::read_id3v2(tag_buffer, static_cast<size_t>(len), &head_set);
      head_read = !head_set.fields.empty();
    }
    if (!skip_to(at + id3)) {
      tag_cut_short();
      return -1;
    }
    return 1;
  }
  if (tags::id3v2_footer_size(h, n) >= 0) return skip_to(at + 10) ? 1 : -1;
  if (tags::is_tagplus(h, n)) return skip_to(at + tags::TAGPLUS_SIZE) ? 1 : -1;
  if (tags::is_id3v1(h, n)) return skip_to(at + tags::ID3V1_SIZE) ? 1 : -1;
  tags::ape_block ape;
  if (tags::parse_ape(h, n, &ape)) {
    // A footer met first has its items behind it already (they were found
    // as the footer's own by the look-ahead); a header leads the whole tag.
    const int64_t whole = ape.is_header ? static_cast<int64_t>(ape.size) + 32 : 32;
    if (!skip_to(at + whole)) {
      tag_cut_short();
      return -1;
    }
    return 1;
  }
  if (tags::is_lyrics_begin(h, n)) {
    int64_t pos = at + static_cast<int64_t>(tags::LYRICS_BEGIN);
    for (int field = 0; field < LYRICS_FIELDS && !intflag; field++) {
      unsigned char b[tags::LYRICS_END];
      const int64_t have = bsr_peek(pos, b, sizeof b);
      const int64_t step = tags::lyrics3_step(b, static_cast<size_t>(std::max<int64_t>(have, 0)));
      if (step < 0) return 0;
      if (step == 0) return skip_to(pos + static_cast<int64_t>(tags::LYRICS_END)) ? 1 : -1;
      pos += step;
    }
    return 0;
  }
  return 0;
}

// An APEv2 tag without a header on a stream whose end was not scanned (a
// pipe): its items come before the footer. Looks ahead for a footer whose
// tag begins between from and to; its end offset (*begins: where the tag
// begins), or -1.
int64_t ape_footer_end(int64_t from, int64_t to, bool may_wait, int64_t* begins) {
  constexpr int64_t LOOK = 64 * 1024;
  // A regular file had its end scanned at the open.
  if (bsr_seekable || from < bsr_startpt) return -1;
  // An item starts with its value size and its flags (bits 0-2 only), then
  // its key in ASCII. Only where one may start is more of the stream waited
  // for (read into the buffer); damage elsewhere looks at what has arrived.
  bool like_item = false;
  for (int64_t p = from; may_wait && p <= to && !like_item; p++) {
    unsigned char item[10];
    like_item = bsr_peek(p, item, sizeof item) == sizeof item && item[3] == 0 && item[4] < 8 && !item[5] &&
                !item[6] && !item[7] && item[8] >= 0x20 && item[8] < 0x7f && item[9] >= 0x20 && item[9] < 0x7f;
  }
  unsigned char last;
  if (like_item) bsr_peek(from + LOOK - 1, &last, 1);
  const unsigned char* const base = bsr_buffer + (from - bsr_startpt);
  const int64_t got = std::clamp<int64_t>(bsr_endpt - from, 0, LOOK);
  for (const unsigned char* p = base; got >= 32;) {
    p = static_cast<const unsigned char*>(memmem(p, static_cast<size_t>(base + got - p), "APETAGEX", 8));
    if (!p || p + 32 > base + got) break;
    tags::ape_block ape;
    if (tags::parse_ape(p, 32, &ape) && !ape.is_header) {
      const int64_t footer_end = from + (p - base) + 32;
      *begins = footer_end - static_cast<int64_t>(ape.size);
      if (*begins >= from && *begins <= to) return footer_end;
    }
    p++;
  }
  return -1;
}

// The start of a tag within the body just read (at body_at, n bytes) that
// reaches to its end or beyond, or -1: the last frame of a file cut short
// takes the first bytes of the tag behind it when the end of the stream is
// not known beforehand.
int64_t tag_in_body(int64_t body_at, const unsigned char* body, int n) {
  for (int k = 0; k < n; k++) {
    unsigned char b[tags::APE_BLOCK];
    const int64_t got = bsr_peek(body_at + k, b, sizeof b);
    if (got < 3 || (body[k] != 'T' && body[k] != 'I' && body[k] != 'A' && body[k] != 'L')) continue;
    const size_t g = static_cast<size_t>(got);
    int64_t size = -1;
    tags::ape_block ape;
    if (tags::is_tagplus(b, g))
      size = static_cast<int64_t>(tags::TAGPLUS_SIZE);
    else if (tags::is_id3v1(b, g))
      size = static_cast<int64_t>(tags::ID3V1_SIZE);
    else if (tags::id3v2_size(b, g) >= 0)
      size = tags::id3v2_size(b, g);
    else if (tags::parse_ape(b, g, &ape) && ape.is_header)
      size = static_cast<int64_t>(ape.size) + 32;
    else if (tags::is_lyrics_begin(b, g))
      size = n;
    if (size >= 0 && k + size >= n) return body_at + k;
  }
  int64_t begins;
  if (ape_footer_end(body_at, body_at + n - 1, false, &begins) >= 0) return begins;
  return -1;
}

// After a body from a source whose end is unknown: when what has arrived
// after it is no header, a tag may have begun inside it. The body then ends there (a zero tail
// as for any frame cut short) and the tag is read next.
void cut_body_at_tag(int64_t body_at, int size) {
  // Nothing is waited for here: a stream that stalls plays what it has.
  if (bsr_seekable || bsr_endpt - (body_at + size) < 4) return;
  unsigned char next[4];
  if (bsr_peek(body_at + size, next, 4) == 4 &&
      ((same_kind(firsthead, word_of(next)) && head_check(word_of(next))) || tag_signature(next)))
    return;
  const int64_t tag = tag_in_body(body_at, bsbuf, body_bytes);
  if (tag < 0) return;
  body_bytes = static_cast<int>(tag - body_at);
  std::memset(bsbuf + body_bytes, 0, static_cast<size_t>(size - body_bytes));
  bsr_lseek(tag);
}

// A tag that began inside the previous frame's body and was not found
// when it was read (what followed had not arrived). Returns the tag's
// offset when one starts at most one body before at and reaches past it,
// else -1.
int64_t tag_behind(int64_t at, int body_size) {
  const int64_t reach = std::min<int64_t>(body_size, at - bsr_startpt);
  for (int64_t k = 1; k <= reach; k++) {
    unsigned char b[tags::ID3V2_HEADER];
    const int64_t got = bsr_peek(at - k, b, sizeof b);
    if (got < 4 || !tag_signature(b)) continue;
    if (tags::is_id3v1(b, 4) && k < static_cast<int64_t>(tags::is_tagplus(b, 4) ? tags::TAGPLUS_SIZE : tags::ID3V1_SIZE))
      return at - k;
    if (tags::id3v2_size(b, static_cast<size_t>(got)) > k) return at - k;
    if (b[0] == 'A' || b[0] == 'L') return at - k;  // APEv2 header or Lyrics3: checked when skipped
  }
  return -1;
}

// A header that began inside the previous frame's body: the next file of a
// concatenation behind a last frame cut short. Returns its offset when a
// trusted header (with a bit rate) starts at most one body before at, else
// -1. A frame that would only run into the end is no file: any body may
// hold a header word.
int64_t header_behind(int64_t at, int body_size) {
  const int64_t reach = std::min<int64_t>(body_size, at - bsr_startpt);
  for (int64_t k = 1; k <= reach; k++) {
    unsigned char b[4];
    if (bsr_peek(at - k, b, 4) < 4 || b[0] != 0xff) continue;
    // Not free format: its length would be searched for at every place.
    int free_body = 0;
    const unsigned long w = word_of(b);
    if (head_check(w) && (w & 0xf000) && trusted(w, at - k, &free_body, false)) return at - k;
  }
  return -1;
}

// Finds the next frame header: tags are skipped, junk searched, damage
// resynchronised. 1 with the header in *head at offset *at, 0 at the end.
int find_header(frame_header* fr, unsigned long* head, int64_t* at) {
  unsigned char hbuf[4];
  unsigned long newhead;
  int tags_in_row = 0;
  for (;;) {
    if (!rd->head_read(hbuf, &newhead)) return 0;
    int64_t pos = rd->tell() - 4;
    if (audio_end >= 0 && pos >= audio_end) return 0;

    // 2: the output may have to change. Besides the frequency and the mode
    // class, the channel count (single channel or not), the version and the
    // layer decide how a frame is synthesised.
    fr->change_level = 2;
    if (oldhead && (newhead & 0xc00) == (oldhead & 0xc00) &&
        (((newhead & 0xc0) == 0) == ((oldhead & 0xc0) == 0)) &&
        (((newhead & 0xc0) == 0xc0) == ((oldhead & 0xc0) == 0xc0)) &&
        (newhead & 0x1e0000) == (oldhead & 0x1e0000))
      fr->change_level = 1;

    // Tags wherever a header is expected; an ID3v1 tag in front of the
    // first frame keeps its own message below.
    if (tag_signature(hbuf) && (firsthead || !first_part || !tags::is_id3v1(hbuf, 4) || tags::is_tagplus(hbuf, 4))) {
      const int r = skip_tag(pos);
      if (r < 0) return 0;
      if (r > 0) {
        if (++tags_in_row > TAGS_IN_ROW) return 0;
        if (firsthead) start_part();
        continue;
      }
      bsr_lseek(pos + 4);
    }

    if (firsthead) {
      if (head_check(newhead)) {
        // Another version, layer or frequency that is really followed by a
        // frame of its kind: the next file of a concatenation.
        int free_body = 0;
        if (input_opts.resync && !same_kind(newhead, firsthead) && trusted(newhead, pos, &free_body)) {
          start_part();
          freeformat_body = free_body;
          fr->change_level = 2;
        }
        *head = newhead;
        *at = pos;
        return 1;
      }
      int64_t begins;
      if (const int64_t end = ape_footer_end(pos, pos, true, &begins); end >= 0) {
        bsr_lseek(end);
        continue;
      }
      if (const int64_t tag = tag_behind(pos, fr->body_size); tag >= 0) {
        const int r = skip_tag(tag);
        if (r < 0) return 0;
        if (r > 0) {
          if (++tags_in_row > TAGS_IN_ROW) return 0;
          start_part();
          continue;
        }
        bsr_lseek(pos + 4);
      }
      if (const int64_t head_at = header_behind(pos, fr->body_size); head_at >= 0) {
        bsr_lseek(head_at);
        start_part();
        continue;
      }
      // A damaged header: the sync bits are not all ones.
      if (!input_opts.quiet)
        message("Illegal Audio-MPEG-Header 0x%08lx at offset 0x%lx.\n", newhead, static_cast<long>(pos));
      if (!input_opts.resync) return 0;
      int skipped = 0;
      bool at_tag = false;
      for (;;) {
        if (skipped >= RESYNC_LIMIT || intflag) {
          if (!input_opts.quiet) message("Giving up searching valid MPEG header\n");
          return 0;
        }
        if (!rd->head_shift(hbuf, &newhead)) return 0;
        skipped++;
        pos = rd->tell() - 4;
        if (tag_signature(hbuf)) {
          at_tag = true;
          break;
        }
        // A header like the stream's, or one of another kind that is
        // followed by its like (the next file of a concatenation).
        int free_body = 0;
        const bool like = (newhead & HDRCMPMASK) == (oldhead & HDRCMPMASK) ||
                          (newhead & HDRCMPMASK) == (firsthead & HDRCMPMASK);
        if ((like || (hbuf[0] == 0xff && (newhead & 0xf000) && head_check(newhead) && !same_kind(newhead, firsthead))) &&
            trusted(newhead, pos, &free_body)) {
          if (!like) {
            start_part();
            freeformat_body = free_body;
            fr->change_level = 2;
          }
          break;
        }
      }
      if (!input_opts.quiet) message("Skipped %d bytes in input.\n", skipped);
      if (at_tag) {
        bsr_lseek(pos);
        continue;
      }
      *head = newhead;
      *at = pos;
      return 1;
    }

    int free_body = 0;
    if (head_check(newhead) && trusted(newhead, pos, &free_body)) {
      freeformat_body = free_body;
      *head = newhead;
      *at = pos;
      return 1;
    }

    message("Junk at the beginning\n");
    if (newhead == 0x52494646UL) {  // "RIFF"
      if (!rd->head_read(hbuf, &newhead)) return 0;
      for (int64_t shifted = 0; newhead != 0x64617461UL; shifted++) {  // "data"
        if (shifted >= RIFF_LIMIT || intflag) {
          message("Giving up searching valid MPEG header\n");
          return 0;
        }
        if (!rd->head_shift(hbuf, &newhead)) return 0;
      }
      // The data chunk's length.
      if (!rd->head_read(hbuf, &newhead)) return 0;
      message("Skipped RIFF header!\n");
      continue;
    }
    if ((newhead & 0xffffff00UL) == 0x54414700UL) {  // "TAG": 128-byte ID3 version 1 tag
      rd->skip_bytes(124);
      message("Skipped ID3 Tag!\n");
      if (++tags_in_row > TAGS_IN_ROW) return 0;
      continue;
    }
    bool found = false, at_tag = false;
    for (int shifted = 0; shifted < JUNK_LIMIT && !intflag;) {
      if (!rd->head_shift(hbuf, &newhead)) return 0;
      shifted++;
      pos = rd->tell() - 4;
      unsigned char h[tags::ID3V2_HEADER];
      if (hbuf[0] == 'I' && tags::id3v2_size(h, static_cast<size_t>(bsr_peek(pos, h, sizeof h))) >= 0) {
        at_tag = true;
        break;
      }
      if (head_check(newhead) && trusted(newhead, pos, &free_body)) {
        found = true;
        break;
      }
    }
    if (at_tag) {
      bsr_lseek(pos);
      continue;
    }
    if (!found) {
      message("Giving up searching valid MPEG header\n");
      return 0;
    }
    freeformat_body = free_body;
    *head = newhead;
    *at = pos;
    return 1;
  }
}

}  // namespace

void read_frame_init() {
  oldhead = 0;
  firsthead = 0;
  freeformat_body = 0;
  // A repetition left over from the previous stream is not replayed.
  halfphase = 0;
  frame_history_reset();
  head_set = {};
  head_read = false;
  info_known = false;
  info = {};
  part_start = true;
  first_part = true;
  stream_frame_index = -1;
  part_info_known = false;
  part_first_frame = 0;
}

int head_check(unsigned long head) { return mpeg::head_check(head); }

int read_frame(frame_header* fr) {
  frame_repeated = false;
  if (input_opts.halfspeed) {
    if (halfphase > 0) {
      halfphase--;
      frame_repeated = true;
      return 1;
    }
    halfphase = input_opts.halfspeed > 0 ? input_opts.halfspeed - 1 : 0;
  }

  int64_t frame_at = 0;
  bool new_part = false;
  for (;;) {
    unsigned long newhead;
    int64_t at;
    if (!find_header(fr, &newhead, &at)) return 0;
    frame_at = at;
    if (!firsthead) firsthead = newhead;
    if (!decode_header(fr, newhead)) return 0;
    put_header(fr, newhead);
    body_size = fr->body_size;
    if (!rd->read_frame_body(fr->body_size)) return 0;
    cut_body_at_tag(at + 4, fr->body_size);
    if (part_start) {
      part_start = false;
      new_part = true;
      part_info_known = false;
      // An information frame (Xing, Info, VBRI) carries no audio.
      tags::info_frame found;
      if (fr->layer == 3 && tags::parse_info_frame(bsbuf, static_cast<size_t>(body_bytes), ssize, &found)) {
        if (first_part && !info_known) {
          info = found;
          info_known = true;
          info_at = at;
        }
        part_info_frame = found;
        part_info_known = true;
        frame_history_reset();
        continue;
      }
    }
    break;
  }
  stream_frame_index++;
  if (new_part) part_first_frame = stream_frame_index;
  frame_places[stream_frame_index % FRAME_PLACES] = frame_at;
  return 1;
}

int decode_header(frame_header* fr, unsigned long newhead) {
  // With resync on, a later header cannot change the version, layer or
  // frequency: a damaged one could otherwise pair the body formula of one
  // version with the frequency of another. The protection bit is a field of
  // every frame (streams switch their CRC on and off), and no size depends
  // on it, so it is always taken from the header.
  const bool format = !input_opts.resync || !oldhead;
  if (format && ((newhead >> 10) & 3) == 3) {
    std::fprintf(stderr, "Stream error\n");
    std::exit(1);
  }
  mpeg::read_fields(*fr, newhead, format);
  oldhead = newhead;

  // Free format: the length was measured when the stream's first free
  // header was found.
  if (!fr->bitrate_index && freeformat_body <= 0) {
    message("Free format not supported.\n");
    return 0;
  }
  // Index 15 is forbidden; read_frame never passes it, direct callers may,
  // as they may pass a record whose kept fields were never decoded.
  if (fr->bitrate_index == 15) return 0;
  if (fr->lsf < 0 || fr->lsf > 1 || fr->freq_index < 0 || fr->freq_index > 8) return 0;

  const int body = fr->bitrate_index
                       ? body_size_of(fr->layer, fr->lsf, fr->freq_index, fr->bitrate_index, fr->padding)
                       : freeformat_body + padding_bytes(fr->layer, fr->padding);
  switch (fr->layer) {
    case 1:
    case 2:
      break;
    case 3:
      ssize = mpeg::side_info_size(fr->lsf, fr->channels, fr->crc_present);
      break;
    default:
      message("Sorry, unknown layer type.\n");
      return 0;
  }
  // A free-format body with its padding may still pass the buffers.
  if (body > MAX_BODY_SIZE) return 0;
  fr->body_size = body;
  return 1;
}

void frame_history_reset() { history_break = true; }

const unsigned char* frame_data() { return frame_bytes; }
int frame_delivered() { return 4 + body_bytes; }
int frame_size() { return 4 + body_size; }

// ---------------------------------------------------------------------------
// Tags and the information frame

tags::tag_set stream_tag_set() {
  tags::tag_set all = head_set;
  all.fields.insert(all.fields.end(), tail_set.fields.begin(), tail_set.fields.end());
  for (auto slot : {&tags::replay_gain::track_gain, &tags::replay_gain::track_peak, &tags::replay_gain::album_gain,
                    &tags::replay_gain::album_peak})
    if (!(all.gain.*slot).present) all.gain.*slot = tail_set.gain.*slot;
  return all;
}

tags::text_fields stream_tags() { return stream_tag_set().common(); }

const tags::info_frame* stream_info() { return info_known ? &info : nullptr; }

const tags::info_frame* part_info() { return part_info_known ? &part_info_frame : nullptr; }

int64_t stream_seek_offset(double fraction) {
  if (!info_known) return -1;
  const int64_t offset = tags::info_seek_offset(info, fraction);
  return offset < 0 ? -1 : info_at + offset;
}
