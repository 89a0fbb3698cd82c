// Helpers shared by the fuzz targets; free of the decoder's and the
// player's headers, so that targets of either side can use them.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

// Leaves a function out of libFuzzer's coverage (it stays under ASan and
// UBSan); nothing for other compilers, which build the targets for the
// corpus replay.
#if defined(__clang__)
#define FUZZ_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define FUZZ_NO_COVERAGE
#endif

#if defined(__SANITIZE_ADDRESS__)
#define FUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FUZZ_ASAN 1
#endif
#endif
#ifndef FUZZ_ASAN
#define FUZZ_ASAN 0
#endif
#if FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace fuzz_support {

// Reads every byte handed out, so that a pointer or length past its buffer
// is caught; the empty asm keeps the optimiser from dropping the reads. Out
// of the coverage and never inlined (inlined, its loop took the caller's
// coverage and cost more than the decoding that made the bytes). Under
// ASan the shadow of the whole range is asked at once, a byte in eight, and
// its first poisoned byte read for the report; the ends are read for a
// pointer into no memory at all.
FUZZ_NO_COVERAGE __attribute__((noinline)) inline void touch(const unsigned char* p, size_t n) {
  if (n == 0) return;
#if FUZZ_ASAN
  if (void* bad = __asan_region_is_poisoned(const_cast<unsigned char*>(p), n))
    __asm__ volatile("" : : "r"(*static_cast<volatile unsigned char*>(bad)));
  const unsigned sum = p[0] + p[n - 1];
#else
  unsigned sum = 0;
  for (size_t i = 0; i < n; i++) sum += p[i];
#endif
  __asm__ volatile("" : : "r"(sum));
}

// Frames a stream target decodes per input. A damaged frame, a change of
// format, the options or a reservoir trick show within a few frames, and
// the fuzzer can move any frame to the front: more would only slow the
// search (a frame costs some microseconds under the sanitizers).
constexpr int DECODED_FRAMES = 16;

// Most bytes a frame's PCM can take: 1152 samples, 8 times as many at 1:8,
// two channels of four bytes.
constexpr size_t MOST_PCM = 1152 * 8 * 2 * 4;

constexpr int SUBBANDS = 32;  // subband samples of one synthesis slot

// Subband samples must be finite whatever the input: a NaN or infinity
// would reach the float-to-integer conversion of the synthesis.
FUZZ_NO_COVERAGE inline void require_finite(const float* bands) {
  for (int i = 0; i < SUBBANDS; i++)
    if (!std::isfinite(bands[i])) __builtin_trap();
}

// Plain bit reader over a body, for the side information check below.
struct peek {
  const uint8_t* p;
  size_t n;
  size_t bit = 0;
  unsigned get(int count) {
    unsigned v = 0;
    for (int i = 0; i < count; i++, bit++) {
      const size_t byte = bit >> 3;
      const unsigned b = byte < n ? (p[byte] >> (7 - (bit & 7))) & 1u : 0u;
      v = (v << 1) | b;
    }
    return v;
  }
};

// Whether the side information has window switching with block type 0,
// which the Layer III decoder refuses (the frame's fault; the player ends
// on it). body starts with the CRC word when crc is set, then the side
// information.
inline bool has_block_type_0_switch(const uint8_t* body, size_t n, bool lsf, int channels, bool crc) {
  peek r{body, n};
  if (crc) r.get(16);
  r.get(lsf ? 8 : 9);
  r.get(lsf ? (channels == 1 ? 1 : 2) : (channels == 1 ? 5 : 3));
  if (!lsf) r.get(4 * channels);
  for (int gr = 0; gr < (lsf ? 1 : 2); gr++) {
    for (int ch = 0; ch < channels; ch++) {
      r.get(12 + 9 + 8 + (lsf ? 9 : 4));
      if (r.get(1)) {
        if (r.get(2) == 0) return true;
        r.get(1 + 10 + 9);
      } else {
        r.get(15 + 4 + 3);
      }
      r.get(lsf ? 2 : 3);
    }
  }
  return false;
}

}  // namespace fuzz_support
