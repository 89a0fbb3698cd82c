// The layer decoders and the state of one decoder: the frame record, the
// frame buffers with the Layer III reservoir, the bit reader, the Layer III
// overlap, the synthesis state and the PCM of the frame. Every function
// works on the state it is handed; the tables the layers share are built
// once (layers_init) and only read after that.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "header.h"
#include "synthesis.h"

// One entry of a Layer II allocation table (tables.h).
struct al_table {
  short bits;
  short d;
};

// The header's fields and what the decoder derives from them and from its
// options.
struct frame : mpeg::frame_fields {
  const al_table* alloc_table;
  synth_func synth;
  synth_mono_func synth_mono;
  synth_pair_func synth_mono_pair;  // two slots of synth_mono at once, or nullptr
  int joint_bound;
  int channel_select;
  int sblimit;
  int synth_sblimit;  // subbands the synthesis takes (fewer for lower output rates)
};

using mpeg::MAX_BODY_SIZE;
// Layer III main data reaches up to 511 bytes back (the bit reservoir): the
// main data of the frames before lies in front of the body.
constexpr int RESERVOIR_SIZE = 512;
// The bytes from the start of a body that a layer decoder may read, whatever
// the body holds: a body, then zeros. Damaged allocations or Huffman data
// make a decoder read past its body; every such read lands on these zeros.
// The furthest reads: Layer II 4511 bytes (its widest allocations and the
// cached reader's look-ahead), Layer III 3301 (side information, three
// granules within budget, one overrun and the look-ahead), Layer I 1618;
// each layer asserts its own against this.
constexpr int BODY_ROOM = 4544;
static_assert(BODY_ROOM >= MAX_BODY_SIZE + 2, "the bit reader's look-ahead behind the largest body");
// One buffer: the reservoir room, then the body and its zeros.
constexpr int FRAME_BUFFER_SIZE = RESERVOIR_SIZE + BODY_ROOM;
// The largest side information, CRC word included, kept for a repeat.
constexpr int MAX_SSIZE = 34;

// Bit reader. Branch-free: the buffers' guard bytes absorb every read past
// the end of a body.
struct bit_reader {
  unsigned char* wordpointer;
  int bitindex;
};

inline unsigned int getbits(bit_reader& br, int number_of_bits) {
  if (!number_of_bits) return 0;
  const unsigned char* w = br.wordpointer;
  unsigned long rval = (static_cast<unsigned long>(w[0]) << 16) | (static_cast<unsigned long>(w[1]) << 8) | w[2];
  rval = (rval << br.bitindex) & 0xffffffUL;
  br.bitindex += number_of_bits;
  rval >>= 24 - number_of_bits;
  br.wordpointer += br.bitindex >> 3;
  br.bitindex &= 7;
  return static_cast<unsigned int>(rval);
}

inline unsigned int getbits_fast(bit_reader& br, int number_of_bits) {
  unsigned long rval = (static_cast<unsigned long>(br.wordpointer[0]) << 8) | br.wordpointer[1];
  rval = (rval << br.bitindex) & 0xffffUL;
  br.bitindex += number_of_bits;
  rval >>= 16 - number_of_bits;
  br.wordpointer += br.bitindex >> 3;
  br.bitindex &= 7;
  return static_cast<unsigned int>(rval);
}

inline unsigned int get1bit(bit_reader& br) {
  unsigned int rval = (static_cast<unsigned int>(*br.wordpointer) << br.bitindex) & 0xffU;
  br.bitindex++;
  br.wordpointer += br.bitindex >> 3;
  br.bitindex &= 7;
  return rval >> 7;
}

// The body of the current frame, with the main data of the frames before
// in front of it that the frame may reach back into.
struct frame_buffers {
  alignas(64) unsigned char space[FRAME_BUFFER_SIZE];
  unsigned char* bsbuf;     // the current body: space + RESERVOIR_SIZE
  int ssize;                // side information bytes of the current frame
  int body_cur;             // size of the current body
  int body_bytes;           // bytes of it the stream delivered
  // Behind it the buffer is zero up to its end: bytes past a body that an
  // earlier, longer body (or a reservoir copy) left are cleared at the load.
  int dirty_end;
  // Bytes in front of the body and at the end of the current body that
  // count as main data of this stream (the reservoir this frame and the
  // next may use).
  int history_old;
  int history_cur;
  // Whether the current Layer III frame's reservoir bytes were copied in
  // front of its main data (set_pointer), over its side information.
  bool reservoir_placed;
  // The side information as it arrived, with zeros for the bit reader's
  // look-ahead: a frame decoded again reads it from here.
  unsigned char ssave[MAX_SSIZE + 4];
};

// The Layer III granule buffers, the IMDCT overlap and the band limits of
// the synthesis' subband limit.
struct layer3_state {
  // The frequency lines of a granule per channel. Aligned as the vector
  // loops of the IMDCT and the synthesis load them.
  alignas(64) float hybridIn[2][576];
  // The IMDCT output of channel 0, 18 time slots of 32 subbands; channel 1's
  // goes to hybridIn[0], which channel 0's transform has used by then.
  alignas(64) float hybridOut[18][32];
  // The second halves of the last IMDCTs, per channel, overlapped with the
  // next granule's first halves.
  alignas(64) float overlap[2][576];
  // Subbands holding the first n long or short bands, per frequency, at
  // most 32.
  unsigned char longLimit[9][23];
  unsigned char shortLimit[9][14];
};

// Notes on damage a frame worked around, for the caller to show; lines
// ending in a line break.
constexpr int NOTICE_SIZE = 1024;

// The most PCM one frame can give: 1152 samples, up to 8 times as many by
// the n-to-m conversion, 2 channels of 4 bytes, and room for one more slot.
// A decoder's PCM room is sized for its options (sorvan_decoder_size).
constexpr int MAX_FRAME_PCM = 1152 * 8 * 2 * 4 + MAX_SLOT_BYTES;

struct decoder_state {
  frame fr;
  bit_reader bits;
  frame_buffers buf;
  layer3_state l3;
  synth_state synth;
  // Room for one frame's PCM, outside the state (its size depends on the
  // output format).
  unsigned char* pcm;
  int pcm_size;
  int pcm_fill;
  char notice[NOTICE_SIZE];
  int notice_len;
  // The reason a frame could not be decoded, or nullptr.
  const char* fault;
};

// A decoder state with PCM room for any output format, for code that drives
// the layers without the interface (the tests of the layers, benchmarks).
struct decoder_state_alone : decoder_state {
  explicit decoder_state_alone(long scale = 32768);
  alignas(64) unsigned char pcm_room[MAX_FRAME_PCM];
};

// Builds the shared tables of the layers and the synthesis once; safe from
// any thread.
void layers_init();
// A decoder with no history, for an output scale, writing its PCM to
// pcm_size bytes at pcm (64-byte aligned).
void decoder_state_init(decoder_state& d, long scale, unsigned char* pcm, int pcm_size);
// Forgets the stream: reservoir, overlap and filter histories.
void decoder_state_reset(decoder_state& d);
// Adds a line (printf format) to the frame's notices.
void add_notice(decoder_state& d, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The record's fields of a header word; body_size is the body's size (the
// header's own, or the measured one of free format). False for a header no
// layer decodes.
bool frame_from_header(frame& fr, unsigned long head, int body_size);
// Makes room for the next frame's body: the main data that frames to come
// may reach back into moves in front of the body's place.
void frame_buffer_next(decoder_state& d, int body_size, int layer);
// Copies a body of body_size bytes of which length arrived (the rest reads
// as zeros) into the buffer, keeps a copy of its side information (ssize
// bytes) and points the bit reader at it.
void frame_body_load(decoder_state& d, const unsigned char* body, int length, int body_size);
// A new stream or a gap in it: no main data of earlier frames counts as
// reservoir.
void frame_history_reset(decoder_state& d);
// Points the bit reader at the start of the current frame again, to decode
// it once more: a Layer III frame reads its side information from the copy
// (its reservoir bytes stay where the first decode put them).
void frame_rewind(decoder_state& d);
// Bits of a Layer I or II body after its CRC word that the stream
// delivered: LONG_MAX for a whole frame, fewer for the last frame of a
// stream cut short, whose blocks past them play as silence.
long delivered_bits(const decoder_state& d);
// Positions the reader backstep bytes before this frame's main data, copying
// the reservoir's last backstep bytes there (over the side information).
// Returns 1 when all of those bytes were delivered by the current stream, 0
// when some of them predate it.
int set_pointer(decoder_state& d, int backstep);

// The frame decoders: the current body to d.pcm; they return the clipped
// sample count, and set d.fault for a frame they refuse.
int do_layer1(decoder_state& d);
int do_layer2(decoder_state& d);
int do_layer3(decoder_state& d);

void init_layer2();
void get_II_stuff(frame* fr);
void init_layer3();
// The Layer III band limits for a synthesis subband limit.
void layer3_set_limits(layer3_state& l3, int synth_sblimit);
// Forgets the IMDCT overlap of the previous frames.
void layer3_reset(layer3_state& l3);

extern float muls[27][64];

// The hand-over of Layer I or II time slots (layer1): which channels the
// frame gives (0 or 1 alone, LAYER12_MIX, or LAYER12_BOTH), and the
// synthesis of one slot of them, or of two consecutive ones (one channel's
// go to the synthesis together where it takes pairs).
constexpr int LAYER12_BOTH = -1;
constexpr int LAYER12_MIX = 3;
int I_channel_choice(const frame* fr);
int I_synth_slot(decoder_state& d, int single, float* left, float* right);
int I_synth_slots(decoder_state& d, int single, float* left0, float* right0, float* left1, float* right1);
