// Helpers of the Layer III tests: Huffman code words taken from the trees,
// hand-made side information, and a body placed where the frame layer puts it.
// The writers need the Huffman tables alone; a test of the player (which
// must not see the decoder's internals) defines L3TEST_WRITERS_ONLY before
// including this file and gets only them.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "huffman.h"
#include "testkit.h"
#ifndef L3TEST_WRITERS_ONLY
#include "layer3.h"
#endif

namespace l3test {

#ifndef L3TEST_WRITERS_ONLY

// The decoder the stage tests work on: its bit reader, frame buffers and
// Layer III overlap stand where the old globals stood. Built once with the
// shared tables; a test that needs a fresh one resets the parts it uses.
inline decoder_state& dec() {
  static const std::unique_ptr<decoder_state_alone> d = [] {
    layers_init();
    auto s = std::make_unique<decoder_state_alone>();
    synth_select_simd(s->synth, testkit::simd_choice());
    return s;
  }();
  return *d;
}

// The notices the test decoder collected since the last call (the texts the
// player prints), and a clean slate: no notices, no fault.
inline std::string take_notices() {
  decoder_state& d = dec();
  std::string n(d.notice, static_cast<size_t>(d.notice_len));
  d.notice_len = 0;
  d.notice[0] = 0;
  d.fault = nullptr;
  return n;
}

// Decodes the body the test decoder's reader points at as frame f; the PCM
// goes on from the decoder's fill position. Returns the clip count.
inline int decode_frame(const frame& f) {
  dec().fr = f;
  return do_layer3(dec());
}

// The Layer III band limits of a synthesis subband limit, in the test decoder.
inline void set_limits(int synth_sblimit) { layer3_set_limits(dec().l3, synth_sblimit); }

#endif  // L3TEST_WRITERS_ONLY

// The code word of a leaf value, found by walking the tree (0-branch first).
inline bool find_code(const short* tree, int pos, int leaf, uint32_t code, int len,
                      uint32_t& out_code, int& out_len) {
  if (tree[pos] >= 0) {
    if (tree[pos] != leaf) return false;
    out_code = code;
    out_len = len;
    return true;
  }
  const int k = -tree[pos];
  return find_code(tree, pos + 1, leaf, code << 1, len + 1, out_code, out_len) ||
         find_code(tree, pos + k + 1, leaf, (code << 1) | 1, len + 1, out_code, out_len);
}

// Writes the code of value pair (x, y) (x, y <= 15) of a big-value table; returns its bits.
inline int put_pair_code(testkit::bit_writer& w, int table, int x, int y) {
  uint32_t code = 0;
  int len = 0;
  if (!find_code(ht[table].tree, 0, 16 * x + y, 0, 0, code, len)) return -1;
  w.put(code, len);
  return len;
}

inline int put_quad_code(testkit::bit_writer& w, int table, int vwxy) {
  uint32_t code = 0;
  int len = 0;
  if (!find_code(htc[table].tree, 0, vwxy, 0, 0, code, len)) return -1;
  w.put(code, len);
  return len;
}

// Side information of one granule and channel, as written in the stream.
struct granule_fields {
  unsigned part2_3_length = 0;
  unsigned big_values = 0;
  unsigned global_gain = 210;  // gain factor 1
  unsigned scalefac_compress = 0;
  unsigned window_switching = 0;
  unsigned block_type = 0;
  unsigned mixed = 0;
  unsigned table_select[3] = {1, 1, 1};
  unsigned subblock_gain[3] = {0, 0, 0};
  unsigned region0_count = 15;  // region 0 covers everything by default
  unsigned region1_count = 7;
  unsigned preflag = 0;
  unsigned scalefac_scale = 0;
  unsigned count1table_select = 0;
};

inline void put_granule(testkit::bit_writer& w, const granule_fields& g, bool lsf) {
  w.put(g.part2_3_length, 12);
  w.put(g.big_values, 9);
  w.put(g.global_gain, 8);
  w.put(g.scalefac_compress, lsf ? 9 : 4);
  w.put(g.window_switching, 1);
  if (g.window_switching) {
    w.put(g.block_type, 2);
    w.put(g.mixed, 1);
    w.put(g.table_select[0], 5);
    w.put(g.table_select[1], 5);
    for (unsigned s : g.subblock_gain) w.put(s, 3);
  } else {
    for (unsigned t : g.table_select) w.put(t, 5);
    w.put(g.region0_count, 4);
    w.put(g.region1_count, 3);
  }
  if (!lsf) w.put(g.preflag, 1);
  w.put(g.scalefac_scale, 1);
  w.put(g.count1table_select, 1);
}

// MPEG-1 side information; g[channel][granule].
inline testkit::bit_writer side_info_1(unsigned main_data_begin, int channels,
                                       const unsigned scfsi[2], const granule_fields g[2][2]) {
  testkit::bit_writer w;
  w.put(main_data_begin, 9);
  w.put(0, channels == 1 ? 5 : 3);
  for (int ch = 0; ch < channels; ch++) w.put(scfsi[ch], 4);
  for (int gr = 0; gr < 2; gr++)
    for (int ch = 0; ch < channels; ch++) put_granule(w, g[ch][gr], false);
  return w;
}

inline testkit::bit_writer side_info_2(unsigned main_data_begin, int channels,
                                       const granule_fields g[2]) {
  testkit::bit_writer w;
  w.put(main_data_begin, 8);
  w.put(0, channels == 1 ? 1 : 2);
  for (int ch = 0; ch < channels; ch++) put_granule(w, g[ch], true);
  return w;
}

#ifndef L3TEST_WRITERS_ONLY
// Points the bit reader at bytes of our own, with the zeros that the frame
// buffer keeps behind every body.
class bit_source {
 public:
  explicit bit_source(const testkit::bytes& data) : buf_(data) {
    buf_.resize(data.size() + BODY_ROOM, 0);
    dec().bits = {buf_.data(), 0};
  }
  // Bits consumed since the start.
  long consumed() const { return (dec().bits.wordpointer - buf_.data()) * 8L + dec().bits.bitindex; }

 private:
  testkit::bytes buf_;
};

// Places a body in the current frame buffer as the frame layer does and
// points the reader at its start. The history starts anew when fresh is set.
inline void load_body(const testkit::bytes& body, int side_info_bytes, bool fresh) {
  decoder_state& d = dec();
  if (fresh) frame_history_reset(d);
  d.buf.ssize = side_info_bytes;
  const int size = static_cast<int>(body.size());
  frame_buffer_next(d, size, 3);
  frame_body_load(d, body.data(), size, size);
}

#endif  // L3TEST_WRITERS_ONLY

}  // namespace l3test
