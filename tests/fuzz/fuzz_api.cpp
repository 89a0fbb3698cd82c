// Fuzz target of the decoder library's push interface as another program
// uses it: options from the first two bytes, then the stream pushed in
// pieces through sorvan_feed and sorvan_read, with repeats and a reset on
// the way. Every PCM record must lie within what its frame can give. (The
// sources, seeks and reads into a buffer have their own target,
// fuzz_source.)
//
// Control bytes:
//   0: bits 0-2 encoding, 3-4 reduction, 5-6 channels (both, left, right,
//      mix), 7 equalizer
//   1: bits 0-1 output channels (0, 1, 2, 2), 2-4 piece size, 5-6 the
//      converter's rate, 7 an extreme output scale
// An input of odd length is reset half way through. Past the frames a
// stream target decodes (fuzz_support::DECODED_FRAMES) the input ends there:
// the frame finder's own target takes streams whole.
#include <cstddef>
#include <cstdint>

#include "fuzz_library.h"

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
  // The last is the whole of the longest input fuzz.sh gives.
  const size_t pieces[8] = {1, 3, 17, 100, 417, 1500, 2600, 4096};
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
    // A refused frame counts too: it was decoded as far as its fault.
    while (frames < fuzz_support::DECODED_FRAMES) {
      const int r = sorvan_read(d, &pcm);
      if (r == SORVAN_NEED_MORE || r == SORVAN_END) return;
      frames++;
      if (r != SORVAN_OK) continue;
      fuzz_library::check_pcm(pcm);
      if (frames % 3 == 0 && sorvan_decode_again(d, &pcm) == SORVAN_OK) fuzz_library::check_pcm(pcm);
    }
  };
  for (size_t at = 0; at < size && frames < fuzz_support::DECODED_FRAMES; at += piece) {
    const size_t n = size - at < piece ? size - at : piece;
    sorvan_feed(d, data + at, n);
    drain();
    if ((size & 1) && at < size / 2 && at + n >= size / 2) sorvan_decoder_reset(d);
  }
  sorvan_feed_end(d);
  drain();
  if (size && sorvan_feed(d, data, size) != SORVAN_BAD_ARGUMENT) __builtin_trap();  // nothing after the end
  if (!sorvan_tags_of(d) || !sorvan_info_of(d)) __builtin_trap();
  sorvan_decoder_free(d);
  return 0;
}

#ifndef SORVAN_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz_api_one(data, size); }
#endif
