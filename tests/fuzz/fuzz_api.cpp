// Fuzz target of the decoder library as another program uses it: options
// from the first two bytes, then the stream pushed in pieces through
// sorvan_feed and sorvan_read, with repeats and a reset on the way; then the
// same bytes opened in memory, its length asked and seeks made. Every PCM
// record must lie within what its frame can give.
//
// Control bytes:
//   0: bits 0-2 encoding, 3-4 reduction, 5-6 channels (both, left, right,
//      mix), 7 equalizer
//   1: bits 0-1 output channels (0, 1, 2, 2), 2-4 piece size, 5-6 the
//      converter's rate, 7 an extreme output scale
// An input of odd length is reset half way through.
#include <cstddef>
#include <cstdint>

#include "sorvan/decoder.h"

namespace {

// Most bytes a frame's PCM can take: 1152 samples, 8 times as many at 1:8,
// two channels of four bytes.
constexpr size_t MOST_PCM = 1152 * 8 * 2 * 4;

void check(const sorvan_pcm& pcm) {
  if (pcm.size != sizeof pcm) __builtin_trap();
  if (pcm.bytes > MOST_PCM || (pcm.bytes && !pcm.data)) __builtin_trap();
  unsigned sum = 0;
  for (size_t i = 0; i < pcm.bytes; i++) sum += pcm.data[i];  // reads every byte handed out
  if (pcm.channels != 1 && pcm.channels != 2) __builtin_trap();
  (void)sum;
}

}  // namespace

int fuzz_api_one(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const unsigned c0 = data[0], c1 = data[1];
  data += 2;
  size -= 2;

  sorvan_options o;
  sorvan_options_default(&o);
  o.encoding = static_cast<int>(c0 & 7);
  o.reduction = static_cast<int>((c0 >> 3) & 3);
  const int channels[4] = {SORVAN_BOTH, SORVAN_LEFT, SORVAN_RIGHT, SORVAN_MIX};
  o.channels = channels[(c0 >> 5) & 3];
  o.use_equalizer = (c0 >> 7) & 1;
  for (int b = 0; b < 32; b++) o.equalizer[b & 1][b] = static_cast<float>(b) / 8.0f;
  o.output_channels = static_cast<int>(c1 & 3) == 3 ? 2 : static_cast<int>(c1 & 3);
  const long rates[4] = {8000, 22050, 48000, 95999};
  o.rate = rates[(c1 >> 5) & 3];
  if (c1 & 128) o.scale = (c1 & 1) ? 2147483647L : -2147483647L;
  const size_t pieces[8] = {1, 3, 17, 100, 417, 1500, 4096, 16384};
  const size_t piece = pieces[(c1 >> 2) & 7];

  int error;
  sorvan_decoder* d = sorvan_decoder_new(&o, &error);
  if (!d) {
    if (error >= 0) __builtin_trap();  // a failure must say why
    return 0;
  }
  const sorvan_pcm* pcm;
  int frames = 0;
  auto drain = [&] {
    for (int r; (r = sorvan_read(d, &pcm)) != SORVAN_NEED_MORE && r != SORVAN_END;) {
      if (r != SORVAN_OK) continue;
      check(*pcm);
      if (++frames % 3 == 0 && sorvan_decode_again(d, &pcm) == SORVAN_OK) check(*pcm);
    }
  };
  for (size_t at = 0; at < size; at += piece) {
    const size_t n = size - at < piece ? size - at : piece;
    sorvan_feed(d, data + at, n);
    drain();
    if ((size & 1) && at < size / 2 && at + n >= size / 2) sorvan_decoder_reset(d);
  }
  sorvan_feed_end(d);
  drain();
  if (!sorvan_tags_of(d) || !sorvan_info_of(d)) __builtin_trap();
  sorvan_decoder_free(d);

  // In memory: the length, seeks to places the input gives, a few frames
  // after each.
  d = sorvan_open_memory(data, size, &o, &error);
  if (!d) return 0;
  int exact;
  const int64_t length = sorvan_length(d, &exact);
  for (size_t s = 0; s < 3 && s + 4 <= size; s++) {
    const int64_t to = static_cast<int64_t>(data[s] | data[s + 1] << 8) * 37;
    if (sorvan_seek(d, to) != SORVAN_OK) continue;
    if (length >= 0 && exact == 1 && sorvan_tell(d) > length) __builtin_trap();
    for (int n = 0; n < 3; n++) {
      const int r = sorvan_read(d, &pcm);
      if (r == SORVAN_END) break;
      if (r == SORVAN_OK) check(*pcm);
    }
  }
  sorvan_decoder_free(d);
  return 0;
}

#ifndef SORVAN_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz_api_one(data, size); }
#endif
