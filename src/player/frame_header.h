// The header of the frame the player has read last, as it shows it and sets
// the output up from it.
#pragma once

#include "header.h"

struct frame_header : mpeg::frame_fields {
  // 2 for a frame that may change the output (the first of a stream or of
  // a part, a new frequency, mode class, version or layer), 1 for any other.
  int change_level;
};

using mpeg::freqs;
using mpeg::tabsel_123;
