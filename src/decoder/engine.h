// The engine behind the sources and pushed bytes: where the bytes come
// from, the frame finder, the stream's facts, the index of frame offsets,
// the gapless trim and the place of every sample.
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "decoder.h"
#include "stream_finder.h"
#include "tags.h"

// One part of the stream: frames of one kind (after a tag or a change of
// version, layer or frequency), with its own information frame's trim.
// Bytes of one sample of an encoding.
int sample_bytes(int encoding);

struct part_rec {
  int64_t first_frame;  // its first audio frame's number
  int spf;              // samples per frame at the stream's rate
  long rate;
  int layer;
  finder::resume_point resume;  // the finder's state at its frames
  bool trim;                    // a LAME tag's trim holds for it
  int64_t trim_begin, trim_end;  // the samples kept, from the part's start
  int64_t in_start;    // input samples before the part, from the stream's start
  int64_t conv_start;  // the input sample where the converter's phase began
};

// Room for one more element, so that adding it cannot fail; false when
// there is no memory for it.
template <class T>
bool room_for_one(std::vector<T>& v) {
  if (v.size() < v.capacity()) return true;
  try {
    v.reserve(std::max<size_t>(16, 2 * v.capacity()));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Offsets of the audio frames, compact: every 32nd frame's offset and for
// each frame its distance from that one.
struct frame_index {
  static constexpr int MARK = 32;
  std::vector<int64_t> marks;
  std::vector<uint32_t> deltas;
  std::vector<int64_t> breaks;  // frames after an information frame (sorted)
  bool complete = false;        // every frame of the stream is in it
  int64_t count() const { return static_cast<int64_t>(deltas.size()); }
  int64_t offset(int64_t k) const { return marks[static_cast<size_t>(k / MARK)] + deltas[static_cast<size_t>(k)]; }
  // False when out of memory or a frame lies too far from its mark.
  bool add(int64_t offset, bool history_break);
  // Room for the next frame (with history_break, for its break too).
  bool room_for_next(bool history_break);
  void clear();
};

enum class source_kind { push, memory, fd, callbacks };

struct engine {
  source_kind kind = source_kind::push;
  // The source.
  int fd = -1;
  bool own_fd = false;     // opened by path: closed with the decoder
  int64_t origin = 0;      // where the stream begins in the descriptor
  sorvan_io io{};
  void* user = nullptr;
  const unsigned char* memory = nullptr;
  size_t memory_bytes = 0;
  bool seekable = false;   // the source can go back
  bool costly = false;     // seeking costs: no scan
  int64_t size = -1;       // the source's bytes from the origin, -1 unknown
  int64_t audio_end = -1;  // where the tags at the end begin, -1 none found
  int64_t read_at = 0;     // the next byte to read, from the origin
  bool ended_feed = false; // sorvan_feed_end was called
  int io_errno = 0;

  finder::stream_finder finder;
  bool have_pending = false;  // a frame found (at the open) and not yet read
  finder::frame_view pending{};
  bool ended = false;  // the finder reached the end

  // Facts.
  tags::tag_set tail_tags;  // found from the end of a seekable source
  // Of a source whose seek costs: the audio of its last block (before the
  // tags at the end), kept from the open until the first frame is known,
  // and the exact number of frames it shows (-1: not known).
  std::vector<unsigned char> tail_audio;
  int64_t tail_audio_at = 0;
  int64_t tail_frames = -1;
  // What sorvan_tags points into: every tag's fields in the stream's order
  // (in front, met on the way, at the end), the common ones, each field's
  // values joined.
  tags::tag_set merged;
  std::string text[7];  // title, artist, album, year, genre, track, comment
  std::vector<std::string> joined;
  std::vector<sorvan_tag> all;
  std::vector<const char*> value_ptrs;
  bool facts_ready = false;
  int text_seen = 0;  // the finder's text_version() the tags were taken at

  // Parts and frames.
  std::vector<part_rec> parts;
  frame_index index;
  int64_t frame_next = 0;  // the number of the next frame the finder gives
  int64_t out_pos = 0;     // the output position of the next sample given
  int64_t drop_to = 0;     // samples before this place are decoded but not given
  int64_t decode_from = 0; // frames before this one go into the history undecoded
  int64_t prepare_at = -1; // the frame before which the synthesis is set from its place
  int64_t length_cache = -1;
  bool length_exact = false;

  // What sorvan_read_samples has not handed out of the last frame (data
  // nullptr: silence for a refused frame), in the frame's own channels.
  const unsigned char* left_data = nullptr;
  size_t left_bytes = 0;
  size_t left_unit = 1;      // bytes of one sample of every channel of the frame
  int left_channels = 1;
  // Room in the caller's buffer that sorvan_read_samples lets the next frame
  // be decoded into straight (nullptr: none), in its channel count.
  unsigned char* direct = nullptr;
  size_t direct_room = 0;
  int direct_channels = 0;
  bool direct_hit = false;  // the last frame read was decoded there

  // New options came: the converter's phase starts again at the next frame.
  bool converter_restarts = false;
  // The frame sorvan_peek shows (the pending one).
  sorvan_pcm peeked{};
  // What the last read gave of its frame, in samples of the frame's output,
  // for the frame decoded again.
  int64_t last_lo = 0, last_hi = 0, last_position = 0, last_index = -1;

  char notices[2048];
  int notices_len = 0;
};

// Opening (source.cpp): the source's reads, the tags at the end, the scan.
// One step of the source into the finder: SORVAN_OK (bytes came or the end
// was told), SORVAN_NEED_MORE, or an error.
int source_pump(engine& e);
// The tags at the end of a seekable source: sets audio_end and tail_tags.
// A source whose seek costs is read there once (its last block), where it
// has read_at.
void source_scan_tail(engine& e);
// The exact number of frames of a costly source from its first frame (head
// at first_at) and the last block: the frames of the block followed to the
// audio's end, and those before them by the size of a frame where the
// stream has one bit rate; -1 when the block does not show it. Frees the
// block.
int64_t source_count_from_tail(engine& e, unsigned long head, int64_t first_at);
// Moves the source so that its next byte is at offset; false when it cannot.
bool source_seek(engine& e, int64_t offset);
// Builds the complete index by a scan of the headers; SORVAN_OK or an error.
int source_scan(engine& e, const sorvan_options& o);
// The record of the part that begins with frame v (number k, after in
// input samples).
part_rec make_part(const finder::frame_view& v, const finder::stream_finder& f, int64_t k, int64_t in,
                   const part_rec* before, const sorvan_options& o);
// Samples the synthesis delays the signal by: cut at the start with the
// encoder's delay.
constexpr int DECODER_DELAY = 529;
// The finder's settings for this source and these options (also a scan's
// finder: it then keeps nothing behind).
void source_setup_finder(const engine& e, const sorvan_options& o, finder::stream_finder& f, bool scan = false);
// Whether the source can be scanned and sought cheaply.
bool source_cheap(const engine& e);
