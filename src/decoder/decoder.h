// The decoder object behind the public interface: the layers' decoding
// state, the options it was made with, and the frame finder of the push
// interface.
#pragma once

#include "layers.h"
#include "sorvan/decoder.h"

namespace finder {
class stream_finder;
}

struct sorvan_decoder {
  decoder_state core;
  sorvan_options options;
  // The synthesis family (enum sorvan_reduction) and the converter's input
  // rate its step was set for (0: to be set at the next frame).
  int reduction;
  long ntom_input_rate;
  // Whether a frame is there to decode again.
  bool have_frame;
  char error[160];
  // The push interface's frame finder, made at its first use.
  finder::stream_finder* finder;
};

// The finder's end (decoder_stream.cpp).
void finder_free(finder::stream_finder* f);
void finder_reset(finder::stream_finder* f);

// The decoding of one frame, shared by both interfaces.
int decoder_frame(sorvan_decoder* d, const unsigned char* frame, size_t length, size_t size,
                  sorvan_pcm* pcm, bool decode);
