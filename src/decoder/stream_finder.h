// The one frame finder of the library: every source (pushed bytes, memory
// read in place, files, descriptors, callbacks) hands it bytes, whole audio
// frames go out. It skips junk and tags, reads the text tags and the
// information frames, plays no tag, and says what damage it met in notices
// whose texts the player prints as they are. An object with no globals: one
// per decoder (and one more for a scan of the headers).
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "tags.h"

namespace finder {

struct frame_view {
  const unsigned char* data;  // the frame's 4 header bytes, then its body
  size_t length;              // bytes at data (< size only for a last frame cut short by the end)
  size_t size;                // the whole frame's size, header included
  unsigned long head;         // the header word to decode (with resync off, the kept format)
  uint64_t offset;            // where the frame begins in the stream
  bool part_start;            // the first audio frame of a part (the stream's, or after a tag or a change of kind)
  bool history_break;         // an information frame came before it: no main data from the frames before
};

enum class result { frame, need_more, end };

// The state at a frame that a seek starts the finder from again.
struct resume_point {
  unsigned long firsthead;
  int free_body;
  // Where the last look-back went: a look-back after the frame stops
  // there, as it does when the frames before were read, so that a seek
  // finds the same frames as a read from the start.
  bool went_behind;
  uint64_t behind_at;
};

class stream_finder {
 public:
  stream_finder() { sync_view(); }
  stream_finder(const stream_finder&) = delete;
  stream_finder& operator=(const stream_finder&) = delete;
  void reset();  // a new stream: forgets everything
  // Options of the stream: resync off ends it at the first damaged header,
  // and later headers keep the first one's version, layer and frequency.
  void set_resync(bool on) { resync_ = on; }
  // Quiet: the notices a program run quietly does not show (a damaged
  // header, the bytes skipped to the next one, giving that search up, a tag
  // that runs past the end) are not made.
  void set_quiet(bool on) { quiet_ = on; }
  // Bytes kept behind the read position, so that a seek back on a source
  // that cannot seek finds them (at least a frame's worth is always kept:
  // a file joined behind a last frame cut short may begin inside it).
  void set_keep_behind(size_t n) { keep_behind_ = std::max(n, KEEP_MIN); }
  // The end of the input is the end of the audio (a source of known size
  // whose tags at the end were found): a frame that ends exactly there is
  // whole.
  void set_sized(bool on) { sized_ = on; }
  // A whole frame is given without waiting for what follows it; a tag that
  // begins inside it is looked for as where no header follows.
  void set_eager(bool on) { eager_ = on; }
  void feed(const unsigned char* data, size_t n);  // appends bytes (copied)
  // The whole stream at once, read in place (the caller keeps it): no copy.
  void attach(const unsigned char* data, size_t n);
  // Room for up to n bytes to be read straight into the buffer, then the
  // number that came (the source's read); nullptr when out of memory.
  unsigned char* room(size_t n);
  void commit(size_t n);
  void end();                                      // no more bytes will come
  // The next audio frame; the view stays valid until the next call of any member.
  result next(frame_view* out);
  // Starts again at the frame at offset (read from there next) with the part
  // state of that frame; tags and information frames read so far stay.
  // Returns whether the bytes from offset on were still held (the source
  // then goes on reading where it stopped; else from offset).
  bool resume(uint64_t offset, const resume_point& at);
  // The first byte still held (a resume from there on needs no source seek).
  uint64_t held_from() const { return skip_ ? UINT64_MAX : base_; }
  // The source broke off and goes on elsewhere (a reconnect): the bytes
  // before are read as if the stream ended there (a frame cut by the gap is
  // a frame cut short), then a header is searched for quietly in the bytes
  // that come next, and the frame found takes no main data from before.
  void gap();
  resume_point here() const { return {firsthead_, free_body_, went_behind_, behind_at_}; }
  // Starts again at offset searching for a header, as after a damaged one
  // (a seek by an estimate).
  void search_from(uint64_t offset);
  // Bytes of a tag still to be passed over that have not come yet: a source
  // that can seek may move on by as many instead of reading them.
  uint64_t pending_skip() const { return pos_ == size_ ? skip_ : 0; }
  void skipped(uint64_t n);  // the source moved on by n <= pending_skip() bytes
  // Where the next byte fed lands in the stream.
  uint64_t stream_end() const { return base_ + size_ + skip_; }
  bool ended() const { return ended_; }
  bool dead() const { return mode_ == mode::dead; }

  // The text tags read: those in front of the audio, and those met after
  // its first frame (an ID3v2 tag there counts once the stream ends behind
  // it: followed by frames, it belongs to a file joined behind and names
  // nothing that plays).
  const tags::tag_set& front_tags() const { return front_; }
  const tags::tag_set& later_tags() const { return later_; }
  const tags::tag_set& appended_tags() const { return appended_; }
  int text_version() const { return text_version_; }  // grows when a tag's text was read
  const tags::info_frame* info() const;   // the stream's first information frame, or nullptr
  // The information frame of the part that plays, or nullptr.
  const tags::info_frame* part_info() const { return part_has_info_ ? &part_info_ : nullptr; }
  uint64_t info_offset() const { return info_at_; }
  // Notices of the last next(), lines ending in a line break; "" when none.
  const char* notices() const { return notes_; }
  bool has_notices() const { return notes_len_ > 0; }

 private:
  enum class mode {
    expect,  // a header or a tag is expected at the read position
    junk,    // searching for the first header of a part
    resync,  // searching for a header after a damaged one
    lyrics,  // inside a Lyrics3 tag: a field or its end marker is next
    dead     // gave up: the input holds no audio, or resync is off
  };
  enum class verdict { yes, no, wait };
  // What a step at the read position did.
  enum class step { go_on, wait, not_here };

  size_t avail() const { return size_ - pos_; }
  const unsigned char* at(size_t offset) const { return data_ + pos_ + offset; }
  void sync_view();
  void settle();
  void consume(uint64_t n);
  void consume_tag(uint64_t n);
  unsigned long as_decoded(unsigned long w) const;
  result find(frame_view* out);
  void after_gap();
  // quiet_too: a notice a quiet program still shows.
  void note(bool quiet_too, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void give_up(bool quiet_too);
  verdict trusted(unsigned long head, size_t offset, int* free_body, bool end_trusts = true) const;
  verdict header_behind();
  verdict measure_free_format(unsigned long head, size_t offset, int* body) const;
  step tag_here(bool any_kind);
  tags::tag_set* tag_target();
  bool tag_read_at(uint64_t at) const;
  void take_appended();
  void after_tag();
  step ape_items_here();
  void riff_skip();
  size_t tag_inside(size_t length) const;
  bool ape_item_inside(size_t length) const;
  step frame_here(unsigned long head, frame_view* out, bool* yielded);
  void search();

  std::vector<unsigned char> buf_;
  const unsigned char* data_ = nullptr;  // buf_'s bytes, or the attached ones
  size_t size_ = 0;
  bool attached_ = false;
  uint64_t base_ = 0;   // the stream offset of data_[0]
  size_t pos_ = 0;      // read position in data_
  size_t advance_ = 0;  // bytes of the frame last handed out, consumed at the next call
  bool ended_ = false;
  bool resync_ = true;
  bool quiet_ = false;
  bool sized_ = false;
  bool eager_ = false;
  bool gap_pending_ = false;  // the bytes before a gap are read as if they ended
  static constexpr size_t KEEP_MIN = 4096;
  size_t keep_behind_ = KEEP_MIN;
  int last_body_ = 0;  // the body size of the frame handed out last
  uint64_t last_at_ = 0;  // where that frame began
  bool went_behind_ = false;  // header_behind went back to behind_at_
  uint64_t behind_at_ = 0;
  mode mode_ = mode::expect;
  uint64_t skip_ = 0;      // bytes of a tag still to drop, buffered or not
  uint64_t searched_ = 0;  // bytes searched since the last frame or tag
  bool quiet_search_ = false;  // a search after a seek by an estimate: no notices
  bool cut_tag_ = false;       // the tag being skipped may run past the end
  unsigned long firsthead_ = 0;  // the kind of the part that plays; 0 before its first frame
  unsigned long oldhead_ = 0;    // the last frame's header; 0 at a part's start
  int next_free_body_ = 0;
  bool part_begun_ = false;  // a new part began since the last frame handed out
  int free_body_ = 0;      // a free-format part's body size without padding
  bool part_start_ = true;  // the next frame is the first of a part
  bool history_break_ = false;  // an information frame was passed since the last frame
  bool any_frame_ = false;  // an audio frame was handed out
  int lyrics_fields_ = 0;
  int tags_in_row_ = 0;
  tags::tag_set front_, later_, appended_;
  // An ID3v2 tag after the audio, until a frame follows it or the end does.
  tags::tag_set trailing_;
  bool has_trailing_ = false;
  uint64_t trailing_at_ = 0;
  int text_version_ = 0;
  // Where the tags read so far begin: a seek back meets them again.
  std::vector<uint64_t> tags_read_;
  tags::info_frame info_;
  bool has_info_ = false;
  uint64_t info_at_ = 0;
  tags::info_frame part_info_;
  bool part_has_info_ = false;
  char notes_[512];
  int notes_len_ = 0;
};

}  // namespace finder
