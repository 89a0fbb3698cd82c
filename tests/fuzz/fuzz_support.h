// Helpers shared by the fuzz targets.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "layer3.h"

namespace fuzz_support {

// Subband samples must be finite whatever the input: a NaN or infinity
// would reach the float-to-integer conversion of the synthesis.
inline void require_finite(const float* bands) {
  for (int i = 0; i < SBLIMIT; i++)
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

// The Layer III decoder ends the program on window switching with block
// type 0, as the player does: such inputs are not interesting to a fuzzer.
// body starts with the CRC word when crc is set, then the side information.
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
