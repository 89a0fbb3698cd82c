// The frame record and the frame buffers of one decoder: header fields, the
// two bodies with the reservoir in front, and the notices of a frame.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "layers.h"

void layers_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    synthesis_tables_init();
    init_layer2();
    init_layer3();
  });
}

void decoder_state_init(decoder_state& d, long scale) {
  std::memset(&d, 0, sizeof d);
  d.pcm = d.pcm_room;
  d.buf.bsbuf = d.buf.space[1] + RESERVOIR_SIZE;
  d.buf.bsbufold = d.buf.space[0] + RESERVOIR_SIZE;
  d.bits = {d.buf.bsbuf, 0};
  synth_state_init(d.synth, scale);
  layer3_set_limits(d.l3, 32);
}

void decoder_state_reset(decoder_state& d) {
  synth_state_reset(d.synth);
  layer3_reset(d.l3);
  frame_history_reset(d);
}

void add_notice(decoder_state& d, const char* format, ...) {
  const int room = NOTICE_SIZE - d.notice_len;
  if (room <= 1) return;
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(d.notice + d.notice_len, static_cast<size_t>(room), format, args);
  va_end(args);
  if (n > 0) d.notice_len += std::min(n, room - 1);
}

bool frame_from_header(frame& fr, unsigned long head, int body_size) {
  if (!mpeg::head_check(head) || body_size < 0 || body_size > MAX_BODY_SIZE) return false;
  mpeg::read_fields(fr, head);
  fr.body_size = body_size;
  switch (fr.layer) {
    case 1:
      fr.joint_bound = fr.mode == 1 ? fr.mode_extension * 4 + 4 : 32;
      break;
    case 2:
      get_II_stuff(&fr);
      fr.joint_bound = fr.mode == 1 ? fr.mode_extension * 4 + 4 : fr.sblimit;
      break;
    default:
      break;
  }
  return true;
}

void frame_buffer_swap(decoder_state& d, int body_size, int layer) {
  frame_buffers& b = d.buf;
  b.bsbufold = b.bsbuf;
  b.bsbuf = b.space[b.bsnum] + RESERVOIR_SIZE;
  b.bsnum = 1 - b.bsnum;
  b.body_cur = body_size;
  b.body_bytes = body_size;
  b.history_old = b.history_cur;
  // A Layer III body's own main data (after its side information) counts as
  // history for the frame after it.
  b.history_cur = layer == 3 ? std::max(0, body_size - b.ssize) : 0;
}

void frame_body_load(decoder_state& d, const unsigned char* body, int length, int body_size) {
  frame_buffers& b = d.buf;
  const int n = std::clamp(length, 0, body_size);
  std::memcpy(b.bsbuf, body, static_cast<size_t>(n));
  // A truncated last frame is decoded with a zero tail; behind every body
  // the guard bytes are zero, for decoders reading past its end. Only what
  // an earlier, longer body left there needs clearing: the decoders never
  // write behind a body.
  int& dirty = b.dirty_end[b.bsbuf == b.space[0] + RESERVOIR_SIZE ? 0 : 1];
  if (dirty > n) std::memset(b.bsbuf + n, 0, static_cast<size_t>(dirty - n));
  dirty = n;
  b.body_bytes = n;
  d.bits = {b.bsbuf, 0};
}

void frame_history_reset(decoder_state& d) { d.buf.history_cur = 0; }

long delivered_bits(const decoder_state& d) {
  const frame_buffers& b = d.buf;
  // Only a loaded body can be cut short; the tests also run the decoders on
  // bodies they hold elsewhere.
  const auto at = reinterpret_cast<std::uintptr_t>(d.bits.wordpointer);
  const auto begin = reinterpret_cast<std::uintptr_t>(b.bsbuf);
  if (b.body_bytes >= d.fr.body_size || at < begin ||
      at > begin + static_cast<std::uintptr_t>(d.fr.body_size))
    return LONG_MAX;
  return std::max(0L, (b.body_bytes - (d.fr.crc_present ? 2L : 0L)) * 8);
}

int set_pointer(decoder_state& d, int backstep) {
  frame_buffers& b = d.buf;
  backstep = std::clamp(backstep, 0, RESERVOIR_SIZE);
  d.bits.wordpointer = b.bsbuf + b.ssize - backstep;
  if (backstep)
    std::memmove(d.bits.wordpointer, b.bsbufold + b.fsizeold - backstep, static_cast<size_t>(backstep));
  d.bits.bitindex = 0;
  const int valid = backstep <= b.history_old;
  b.history_cur = std::min(backstep, b.history_old) + std::max(0, b.body_cur - b.ssize);
  return valid;
}
