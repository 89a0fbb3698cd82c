// The frame record and the frame buffer of one decoder: header fields, the
// body with the reservoir in front, and the notices of a frame.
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

void decoder_state_init(decoder_state& d, long scale, unsigned char* pcm, int pcm_size) {
  std::memset(&d, 0, sizeof d);
  d.buf.bsbuf = d.buf.space + RESERVOIR_SIZE;
  d.bits = {d.buf.bsbuf, 0};
  d.pcm = pcm;
  d.pcm_size = pcm_size;
  synth_state_init(d.synth, scale);
  layer3_set_limits(d.l3, 32);
}

decoder_state_alone::decoder_state_alone(long scale) { decoder_state_init(*this, scale, pcm_room, sizeof pcm_room); }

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

void frame_buffer_next(decoder_state& d, int body_size, int layer) {
  frame_buffers& b = d.buf;
  // The stream's main data ends with the current body; its last bytes, as
  // many as a frame can reach back, go in front of the body's place.
  const int keep = std::min(b.history_cur, RESERVOIR_SIZE);
  static_assert(RESERVOIR_SIZE <= FRAME_BUFFER_SIZE - BODY_ROOM, "the reservoir fits in front of the body");
  if (keep > 0) std::memmove(b.bsbuf - keep, b.bsbuf + b.body_cur - keep, static_cast<size_t>(keep));
  b.history_old = keep;
  b.body_cur = body_size;
  b.body_bytes = body_size;
  b.reservoir_placed = false;
  // A Layer III body's own main data (after its side information) counts as
  // history for the frame after it.
  b.history_cur = layer == 3 ? std::max(0, body_size - b.ssize) : 0;
}

void frame_body_load(decoder_state& d, const unsigned char* body, int length, int body_size) {
  frame_buffers& b = d.buf;
  const int n = std::clamp(length, 0, std::min(body_size, MAX_BODY_SIZE));
  std::memcpy(b.bsbuf, body, static_cast<size_t>(n));
  // A truncated last frame is decoded with a zero tail; behind every body
  // the buffer is zero, for decoders reading past its end. Only what an
  // earlier body or reservoir copy left there needs clearing: the decoders
  // never write behind a body.
  if (b.dirty_end > n) std::memset(b.bsbuf + n, 0, static_cast<size_t>(b.dirty_end - n));
  b.dirty_end = n;
  b.body_bytes = n;
  // Kept for a second decode: the reservoir copy goes over it.
  std::memcpy(b.ssave, b.bsbuf, static_cast<size_t>(std::clamp(b.ssize, 0, MAX_SSIZE)));
  d.bits = {b.bsbuf, 0};
}

void frame_history_reset(decoder_state& d) { d.buf.history_cur = 0; }

void frame_rewind(decoder_state& d) {
  frame_buffers& b = d.buf;
  d.bits = {d.fr.layer == 3 ? b.ssave : b.bsbuf, 0};
}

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
  const int side = std::clamp(b.ssize, 0, MAX_SSIZE);
  unsigned char* main_data = b.bsbuf + side;
  d.bits.wordpointer = main_data - backstep;
  d.bits.bitindex = 0;
  // The reservoir lies in front of the body: moved up to the main data, it
  // is one run with it. A second decode of the frame finds it there.
  if (backstep && !b.reservoir_placed) {
    std::memmove(main_data - backstep, b.bsbuf - backstep, static_cast<size_t>(backstep));
    b.dirty_end = std::max(b.dirty_end, side);
  }
  b.reservoir_placed = true;
  const int valid = backstep <= b.history_old;
  b.history_cur = std::min(backstep, b.history_old) + std::max(0, b.body_cur - b.ssize);
  return valid;
}
