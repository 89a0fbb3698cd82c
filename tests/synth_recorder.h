// Stand-in synthesis functions that record each slot of subband samples the
// layer decoders hand over, so that a decoder can be tested on its own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "layers.h"

namespace synth_recorder {

constexpr int SB = 32;  // subbands of the filter bank

// One call of a synthesis function: channel 0 or 1, or -1 for synth_mono.
struct slot_call {
  int channel;
  int fill;  // the fill position handed over
  std::array<float, SB> bands;
};
inline std::vector<slot_call> calls;
inline int clips_per_call = 0;  // what each call reports as clipped

// They keep the contract: a two-channel call advances the fill by 32 stereo
// samples, a one-channel call by 32 mono samples. A two-channel call is
// recorded as a call for each channel, left first, at the same fill, and
// reports the clips of both.
inline int record_synth(synth_state&, float* left, float* right, unsigned char*, int* fill) {
  for (int channel = 0; channel < 2; channel++) {
    const float* bands = channel ? right : left;
    slot_call c{channel, *fill, {}};
    std::copy(bands, bands + SB, c.bands.begin());
    calls.push_back(c);
  }
  *fill += 128;
  return 2 * clips_per_call;
}

inline int record_mono(synth_state&, float* bands, unsigned char*, int* fill) {
  slot_call c{-1, *fill, {}};
  std::copy(bands, bands + SB, c.bands.begin());
  calls.push_back(c);
  *fill += 64;
  return clips_per_call;
}

inline void route_to_recorders(frame& f) {
  f.synth = record_synth;
  f.synth_mono = record_mono;
}

// The hand-over contract for a frame of `slots` slots, output never flushed:
// two channels go together, slot after slot; one channel goes through
// synth_mono slot after slot.
inline void expect_stereo_hand_over(size_t slots) {
  ASSERT_EQ(calls.size(), 2 * slots);
  for (size_t i = 0; i < calls.size(); i += 2) {
    EXPECT_EQ(calls[i].channel, 0);
    EXPECT_EQ(calls[i + 1].channel, 1);
    EXPECT_EQ(calls[i].fill, static_cast<int>(i / 2) * 128);
    EXPECT_EQ(calls[i + 1].fill, calls[i].fill);
  }
}

inline void expect_mono_hand_over(size_t slots) {
  ASSERT_EQ(calls.size(), slots);
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].channel, -1);
    EXPECT_EQ(calls[i].fill, static_cast<int>(i) * 64);
  }
}

}  // namespace synth_recorder
