// The stream reader and the player's frame layer: opening a name, finding
// frames among tags, junk and damage, and the stream's facts (tags, the
// information frame, where its audio lies).
#pragma once

#include <cstdint>
#include <cstdio>

#include "header.h"
#include "tags.h"

// The fields of the header of the frame read last.
struct frame_header : mpeg::frame_fields {
  // 2 for a frame that may change the output (the first of a stream or of
  // a part, a new frequency, mode class, version or layer), 1 for any other.
  int change_level;
};

using mpeg::freqs;
using mpeg::MAX_BODY_SIZE;
using mpeg::tabsel_123;

// ---------------------------------------------------------------------------
// Stream readers

struct reader {
  int (*init)(reader*);
  void (*close)();
  int (*head_read)(unsigned char* hbuf, unsigned long* head);
  int (*head_shift)(unsigned char* hbuf, unsigned long* head);
  int64_t (*skip_bytes)(int64_t len);
  int (*read_frame_body)(int size);
  // Steps back num frames and reads two more frames (skip is called after
  // each, when not null: they refill the reservoir); 0, or -1 when the
  // stream cannot go back that far.
  int (*back_frame)(frame_header* fr, int num, void (*skip)(void* user), void* user);
  int64_t (*tell)();
  int64_t (*rewind)();
  int64_t filelen;
};

extern reader readers[];
extern reader* rd;
extern int filept;
extern int filept_opened;
extern int64_t bsr_filesize;
extern int64_t bsr_startpt;
extern int64_t bsr_endpt;
extern int64_t bsr_pt;

// Opens a stream (a file, an HTTP URL, standard input for a null name, or
// fd); -1, with the system's message, when it cannot be read.
int open_stream(const char* name, int fd);
// errno of a read of the stream that failed, or 0.
int stream_read_error();

// ---------------------------------------------------------------------------
// Frame layer

extern unsigned long firsthead;
extern unsigned long oldhead;

// The frame read last: its header (with the fields resync keeps) and the
// bytes of its body that arrived, and its whole size.
const unsigned char* frame_data();
int frame_delivered();
int frame_size();
// Whether read_frame gave the frame before once more (slow play).
extern bool frame_repeated;
// Set when the frames from here on take no main data from the frames
// before (a new stream, a gap, a seek); the player tells the decoder.
extern bool history_break;
// The number of the current frame among the stream's audio frames, from 0
// (an information frame is not counted).
extern int64_t stream_frame_index;
// The stream_frame_index of the first audio frame of the part that plays (a
// stream of joined files has one part per file).
extern int64_t part_first_frame;
// Body size without padding of the current free-format stream; 0 when
// unknown.
extern int freeformat_body;

void read_frame_init();
int head_check(unsigned long head);
int read_frame(frame_header* fr);
int decode_header(frame_header* fr, unsigned long head);
// A new stream: no main data of earlier frames counts as reservoir.
void frame_history_reset();

// ---------------------------------------------------------------------------
// Stream facts

// Every field and ReplayGain value of the stream's tags: the ID3v2 tag in
// front, then those at the end (APEv2, ID3v1).
tags::tag_set stream_tag_set();
// Its common fields, each value joined with " / ".
tags::text_fields stream_tags();
// The stream's information frame (Xing, Info, VBRI), or nullptr.
const tags::info_frame* stream_info();
// The information frame of the part that plays, or nullptr.
const tags::info_frame* part_info();
// The stream offset for a position 0..1 of the playing time, from the
// information frame's table of contents; -1 without one.
int64_t stream_seek_offset(double fraction);
