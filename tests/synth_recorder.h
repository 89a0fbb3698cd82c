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

// Two slots of one channel at once: recorded as two one-channel calls
// (channel -2), each at the fill a single call would have had.
inline int record_mono_pair(synth_state& s, float* first, float* second, unsigned char* out, int* fill) {
  record_mono(s, first, out, fill);
  record_mono(s, second, out, fill);
  calls[calls.size() - 2].channel = calls[calls.size() - 1].channel = -2;
  return 2 * clips_per_call;
}

// A decode through record_mono_pair hands over what one slot by slot does:
// the same slots in the same order at the same fills, every one in a pair.
inline void expect_pairs_as_singles(const std::vector<slot_call>& singles, const std::vector<slot_call>& pairs) {
  ASSERT_EQ(pairs.size(), singles.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(pairs[i].channel, -2) << "slot " << i;
    EXPECT_EQ(pairs[i].fill, singles[i].fill) << "slot " << i;
    EXPECT_EQ(pairs[i].bands, singles[i].bands) << "slot " << i;
  }
}

inline void route_to_recorders(frame& f) {
  f.synth = record_synth;
  f.synth_mono = record_mono;
  f.synth_mono_pair = nullptr;  // one channel slot by slot, through record_mono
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
