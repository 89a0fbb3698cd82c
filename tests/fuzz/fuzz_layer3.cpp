// Fuzz target of the Layer III frame decoder.
//
// Input: a 4-byte header word (forced to a Layer III header with a valid
// bit rate and sampling frequency), one control byte (channel selection,
// synthesis subband limit, whether the first body is decoded too), then the
// bytes of two frame bodies in a row: the first only fills the bit
// reservoir (or is decoded as well), the second is decoded. A body the
// input does not fill is a frame cut short, as the frame layer hands it
// over. One decoder serves every input; each input starts it afresh (no
// reservoir, no overlap).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "../mpeg_header.h"
#include "fuzz_support.h"
#include "layer3.h"

namespace {

int check_finite(synth_state&, float* left, float* right, unsigned char*, int*) {
  fuzz_support::require_finite(left);
  fuzz_support::require_finite(right);
  return 0;
}
int check_finite_mono(synth_state&, float* bands, unsigned char*, int*) {
  fuzz_support::require_finite(bands);
  return 0;
}

decoder_state& fuzz_decoder() {
  static const std::unique_ptr<decoder_state_alone> d = [] {
    layers_init();
    auto s = std::make_unique<decoder_state_alone>();
    return s;
  }();
  return *d;
}

}  // namespace

int fuzz_layer3_one(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  uint32_t head = (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | data[3];
  head |= 0xffe00000u;                         // sync
  head = (head & ~0x00060000u) | 0x00020000u;  // Layer III
  if (((head >> 19) & 3) == 1) head |= 3u << 19;  // MPEG-1 for the reserved version
  const unsigned br = (head >> 12) & 15;
  if (br == 0 || br == 15) head = (head & ~0xf000u) | 9u << 12;
  if (((head >> 10) & 3) == 3) head &= ~0xc00u;
  const auto h = mpeg::decode_header(head);
  if (!h) return 0;
  const int control = data[4];
  data += 5;
  size -= 5;

  decoder_state& d = fuzz_decoder();
  static int table_limit = -1;
  const int limits[4] = {32, 16, 8, 32};
  const int limit = limits[control & 3];
  if (table_limit != limit) {
    layer3_set_limits(d.l3, limit);
    table_limit = limit;
  }

  frame& f = d.fr;
  f = mpeg::frame_record(*h);
  const int selections[4] = {-1, 0, 1, 3};
  f.channel_select = selections[(control >> 2) & 3];
  f.synth_sblimit = limit;
  f.synth = check_finite;
  f.synth_mono = check_finite_mono;
  const int body = h->bytes - 4;
  if (body <= 0 || body > MAX_BODY_SIZE) return 0;
  const int side = h->side_info_bytes();

  layer3_reset(d.l3);
  frame_history_reset(d);
  const bool decode_first = control & 16;
  for (int n = 0; n < 2; n++) {
    const size_t off = static_cast<size_t>(n) * static_cast<size_t>(body);
    const size_t have = off < size ? std::min(size - off, static_cast<size_t>(body)) : 0;
    d.buf.ssize = side;
    frame_buffer_next(d, body, 3);
    frame_body_load(d, have ? data + off : data, static_cast<int>(have), body);
    if (n == 1 || decode_first) {
      // Window switching with block type 0 is refused (d.fault), not
      // decoded: those inputs reach the decoder too.
      if (f.crc_present) getbits(d.bits, 16);
      d.pcm_fill = 0;
      d.notice_len = 0;
      d.fault = nullptr;
      do_layer3(d);
    } else {
      set_pointer(d, RESERVOIR_SIZE);  // a frame read but not decoded keeps the history
    }
  }
  return 0;
}

#ifndef SORVAN_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz_layer3_one(data, size); }
#endif
