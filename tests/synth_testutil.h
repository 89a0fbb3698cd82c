// Helpers shared by the synthesis tests: input slots, calling a two-channel
// function, and the byte layouts the one-channel companions must produce.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "synthesis.h"
#include "testkit.h"

namespace synth_test {

// The synthesis state the tests of a program share (they run one after the
// other): the filter histories, the window, the converter, the equalizer and
// the 8-bit table in use.
inline synth_state& state() {
  static synth_state s;
  return s;
}

// The shared tables built, and the state fresh for an output scale: silent
// history, the window for the scale, no equalizer, no 8-bit table, the
// vector path under test.
inline void init_state(long scale = 32768) {
  synthesis_tables_init();
  synth_state_init(state(), scale);
  synth_select_simd(state(), testkit::simd_choice());
}

// Only the output scale of the shared state changed; history, converter
// and equalizer stay as they are.
inline void set_scale(long scale) { synth_set_scale(state(), scale); }

constexpr int SB = 32;  // subband samples per channel and slot
using slot_input = std::array<float, SB>;

// Uniform in [-amplitude, amplitude].
inline slot_input random_slot(std::mt19937& gen, float amplitude) {
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  slot_input x;
  for (float& v : x) v = dist(gen);
  return x;
}

// What the companion tests feed: 15 slots of history and then the slot under
// test. Each channel has a history of its own: the slot under test adds
// little to what the window sums (its coefficients are the window's small
// tails), so over a shared history the two channels' 8-bit codes would
// mostly agree, and a companion that took one channel's samples for the
// other's would pass. Loud enough that some samples clip.
struct companion_inputs {
  static constexpr int HISTORY = 15;  // with the slot under test, the 16 slots the window spans
  std::array<std::pair<slot_input, slot_input>, HISTORY> history;  // left, right
  slot_input last_left, last_right;

  explicit companion_inputs(unsigned seed) {
    std::mt19937 gen(seed);
    for (auto& [l, r] : history) {
      l = random_slot(gen, 0.4f);
      r = random_slot(gen, 0.4f);
    }
    last_left = random_slot(gen, 0.4f);
    last_right = random_slot(gen, 0.4f);
  }
};

inline int16_t sample_at(const unsigned char* p) {
  int16_t s;
  std::memcpy(&s, p, 2);
  return s;
}

// What one time slot of both channels wrote.
struct slot_pair {
  std::vector<int16_t> pcm;  // interleaved left, right
  int clip = 0;
  int fill = 0;  // the fill position the call left
};

// Both channels of a slot from fill position 0; the inputs are copies.
inline slot_pair run_slot_pair(synth_func f, slot_input left, slot_input right,
                               synth_state& s = state()) {
  unsigned char buf[MAX_SLOT_BYTES];
  slot_pair out;
  out.clip = f(s, left.data(), right.data(), buf, &out.fill);
  const int written = std::min(out.fill, MAX_SLOT_BYTES);  // a wrong fill reads no further
  for (int n = 0; n < written / 2; n++) out.pcm.push_back(sample_at(buf + 2 * n));
  return out;
}

// One channel of interleaved left/right samples (whole pairs only).
inline std::vector<int16_t> channel_of(const std::vector<int16_t>& pcm, int channel) {
  std::vector<int16_t> out;
  for (size_t n = 0; n + 1 < pcm.size(); n += 2) out.push_back(pcm[n + channel]);
  return out;
}

// The output buffers of the companion tests: room for a slot pair past any
// start position used, filled with a value no member writes by chance alone.
inline std::vector<unsigned char> fresh_buffer() {
  return std::vector<unsigned char>(MAX_SLOT_BYTES + 64, 0xa5);
}

// The code of a 16-bit sample in the 8-bit table of the shared state.
inline unsigned char code_of(int16_t s) { return state().conv16to8[s >> 3]; }

// The four one-channel companions and what each writes for a sample of
// channel 0.
enum class mono_layout { pcm16, pcm16_twice, code, code_twice };

inline int bytes_per_sample(mono_layout m) {
  switch (m) {
    case mono_layout::pcm16:
      return 2;
    case mono_layout::pcm16_twice:
      return 4;
    case mono_layout::code:
      return 1;
    case mono_layout::code_twice:
      return 2;
  }
  return 0;
}

// Writes at p what the companion of layout m must write for sample s.
inline void expected_bytes(mono_layout m, int16_t s, unsigned char* p) {
  switch (m) {
    case mono_layout::pcm16:
      std::memcpy(p, &s, 2);
      break;
    case mono_layout::pcm16_twice:
      std::memcpy(p, &s, 2);
      std::memcpy(p + 2, &s, 2);
      break;
    case mono_layout::code:
      p[0] = code_of(s);
      break;
    case mono_layout::code_twice:
      p[0] = p[1] = code_of(s);
      break;
  }
}

// The 8-bit two-channel companion on both channels of a slot, from fill
// position start: the codes of the base function's samples left and right,
// interleaved, and its clip count.
inline void expect_eight_bit(synth_func eight, slot_input l, slot_input r,
                             const std::vector<int16_t>& left, const std::vector<int16_t>& right,
                             int clip, int start) {
  const int n = static_cast<int>(left.size());
  auto buf = fresh_buffer();
  auto want = fresh_buffer();
  int fill = start;
  const int got = eight(state(), l.data(), r.data(), buf.data(), &fill);
  EXPECT_EQ(fill, start + 2 * n);
  EXPECT_EQ(got, clip);
  for (int i = 0; i < n; i++) {
    want[start + 2 * i] = code_of(left[i]);
    want[start + 2 * i + 1] = code_of(right[i]);
  }
  EXPECT_EQ(buf, want);
}

struct mono_member {
  synth_mono_func f;
  mono_layout layout;
  const char* name;
};

inline std::array<mono_member, 4> mono_members(synth_mono_func mono, synth_mono_func mono2stereo,
                                               synth_mono_func eight_mono,
                                               synth_mono_func eight_mono2stereo) {
  return {{{mono, mono_layout::pcm16, "mono"},
           {mono2stereo, mono_layout::pcm16_twice, "mono2stereo"},
           {eight_mono, mono_layout::code, "8bit_mono"},
           {eight_mono2stereo, mono_layout::code_twice, "8bit_mono2stereo"}}};
}

// A one-channel companion on slot l from fill position start: the layout of
// the base function's channel-0 samples left, and its clip count.
inline void expect_mono_member(const mono_member& m, slot_input l, const std::vector<int16_t>& left,
                               int clip, int start) {
  const int n = static_cast<int>(left.size());
  const int bytes = bytes_per_sample(m.layout);
  auto buf = fresh_buffer();
  auto want = fresh_buffer();
  int fill = start;
  EXPECT_EQ(m.f(state(), l.data(), buf.data(), &fill), clip);
  EXPECT_EQ(fill, start + bytes * n);
  for (int i = 0; i < n; i++) expected_bytes(m.layout, left[i], want.data() + start + bytes * i);
  EXPECT_EQ(buf, want);
}

}  // namespace synth_test
