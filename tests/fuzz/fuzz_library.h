// Checks shared by the fuzz targets of the decoder library's interface.
#pragma once

#include <cstddef>

#include "fuzz_support.h"
#include "sorvan/decoder.h"

namespace fuzz_library {

// Bytes of one sample of one channel.
inline size_t sample_bytes(int encoding) {
  switch (encoding) {
    case SORVAN_S24: return 3;
    case SORVAN_S32:
    case SORVAN_F32: return 4;
    case SORVAN_U8:
    case SORVAN_S8:
    case SORVAN_ULAW:
    case SORVAN_ALAW: return 1;
    default: return 2;
  }
}

// A frame's PCM lies within what a frame can give, in whole samples of its
// channels, and every byte of it can be read.
inline void check_pcm(const sorvan_pcm* pcm) {
  if (!pcm || pcm->size != sizeof *pcm) __builtin_trap();
  if (pcm->bytes > fuzz_support::MOST_PCM || (pcm->bytes && !pcm->data)) __builtin_trap();
  if (pcm->channels != 1 && pcm->channels != 2) __builtin_trap();
  if (pcm->bytes % (static_cast<size_t>(pcm->channels) * sample_bytes(pcm->encoding))) __builtin_trap();
  fuzz_support::touch(pcm->data, pcm->bytes);
}

}  // namespace fuzz_library
