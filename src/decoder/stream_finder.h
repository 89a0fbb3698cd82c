// The frame layer behind the decoder's push interface: bytes come in as the
// caller has them (a file, a socket, memory), whole audio frames go out. It
// skips junk and tags, reads the text tags and the information frame, and
// plays no tag at the end. An object with no globals: one per decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tags.h"

namespace finder {

struct frame_view {
  const unsigned char* data;  // the frame's 4 header bytes, then its body
  size_t length;              // bytes at data (< size only for a last frame cut short by the end)
  size_t size;                // the whole frame's size, header included
};

enum class result { frame, need_more, end };

class stream_finder {
 public:
  void reset();                                    // a new stream: forgets everything
  void feed(const unsigned char* data, size_t n);  // appends bytes
  void end();                                      // no more bytes will come
  // The next audio frame; the view stays valid until the next call of any member.
  result next(frame_view* out);
  const tags::text_fields* text() const;  // nullptr until a tag with text was read
  const tags::info_frame* info() const;   // nullptr until an information frame was read

 private:
  enum class mode {
    expect,  // a header or a tag is expected at the read position
    junk,    // searching for the first header of a part
    resync,  // searching for a header after a damaged one
    lyrics,  // inside a Lyrics3 tag: a field or its end marker is next
    dead     // gave up: the input holds no audio
  };
  enum class verdict { yes, no, wait };
  // What a step at the read position did.
  enum class step { go_on, wait, not_here };

  size_t avail() const { return buf_.size() - pos_; }
  const unsigned char* at(size_t offset) const { return buf_.data() + pos_ + offset; }
  void settle();
  void consume(uint64_t n);
  verdict trusted(unsigned long head, size_t offset, int* free_body) const;
  verdict measure_free_format(unsigned long head, size_t offset, int* body) const;
  step tag_here(bool any_kind);
  void after_tag();
  step ape_items_here();
  step frame_here(unsigned long head, frame_view* out, bool* yielded);

  std::vector<unsigned char> buf_;
  size_t pos_ = 0;      // read position in buf_
  size_t advance_ = 0;  // bytes of the frame last handed out, consumed at the next call
  bool ended_ = false;
  mode mode_ = mode::expect;
  uint64_t skip_ = 0;      // bytes of a tag still to drop, buffered or not
  uint64_t searched_ = 0;  // bytes searched since the last frame or tag
  unsigned long firsthead_ = 0;  // the kind of the part that plays; 0 before its first frame
  int free_body_ = 0;      // a free-format part's body size without padding
  bool part_start_ = true;  // the next frame is the first of a part
  bool any_frame_ = false;  // an audio frame was handed out
  int lyrics_fields_ = 0;
  tags::text_fields fields_;
  tags::info_frame info_;
  bool has_info_ = false;
};

}  // namespace finder
