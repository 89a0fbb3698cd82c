// Synthesis benchmark: runs each family over a few million slots (one slot
// = one synthesis call: 32 subband samples of one channel) and prints slots
// per second. At 44100 Hz stereo a player needs 2756 slots per second.
//
//   bench_synth [slots per family, default 4000000]
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "synthesis.h"

namespace {

constexpr int SB = 32;
constexpr int POOL = 64;  // distinct input slots, cycled
constexpr int OUT_LIMIT = 16384;

std::array<std::array<float, SB>, POOL> pool;
unsigned char out[OUT_LIMIT + MAX_SLOT_BYTES];
long checksum = 0;
// The one decoder's synthesis state every function runs on.
synth_state* state = nullptr;

using clock_type = std::chrono::steady_clock;

void report(const char* name, long slots, clock_type::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::printf("%-28s %8.2f M slots/s  (%ld slots, %.3f s)\n", name, slots / seconds / 1e6, slots,
              seconds);
}

// Two-channel functions: slots are consumed in left/right pairs.
void bench_stereo(const char* name, synth_func f, long slots) {
  std::array<float, SB> left, right;
  int fill = 0;
  int clip = 0;
  const auto start = clock_type::now();
  for (long s = 0; s < slots / 2; s++) {
    left = pool[(2 * s) % POOL];
    right = pool[(2 * s + 1) % POOL];
    int copy = fill;
    clip += f(*state, left.data(), 0, out, &copy);
    clip += f(*state, right.data(), 1, out, &fill);
    if (fill >= OUT_LIMIT) fill = 0;
  }
  const auto elapsed = clock_type::now() - start;
  checksum += clip + out[fill / 2];
  report(name, slots / 2 * 2, elapsed);
}

void bench_mono(const char* name, synth_mono_func f, long slots) {
  std::array<float, SB> x;
  int fill = 0;
  int clip = 0;
  const auto start = clock_type::now();
  for (long s = 0; s < slots; s++) {
    x = pool[s % POOL];
    clip += f(*state, x.data(), out, &fill);
    if (fill >= OUT_LIMIT) fill = 0;
  }
  const auto elapsed = clock_type::now() - start;
  checksum += clip + out[fill / 2];
  report(name, slots, elapsed);
}

void bench_dct64(long slots) {
  static float buffer[2][272];
  const auto start = clock_type::now();
  for (long s = 0; s < slots; s++) {
    const int column = static_cast<int>(s & 15);
    dct64(buffer[0] + column, buffer[1] + column, pool[s % POOL].data(), state->simd);
  }
  const auto elapsed = clock_type::now() - start;
  checksum += static_cast<long>(buffer[0][0] + buffer[1][17]);
  report("dct64", slots, elapsed);
}

}  // namespace

int main(int argc, char* argv[]) {
  const long slots = argc > 1 ? std::atol(argv[1]) : 4000000;
  if (slots <= 0) {
    std::fprintf(stderr, "usage: bench_synth [slots per family]\n");
    return 1;
  }

  // Subband samples at music-like levels: mostly well within full scale.
  std::mt19937 gen(1);
  std::normal_distribution<float> dist(0.0f, 0.02f);
  for (auto& slot : pool)
    for (int b = 0; b < SB; b++) slot[b] = dist(gen) / (1 + b / 4);

  synthesis_tables_init();
  const auto own_state = std::make_unique<synth_state>();
  state = own_state.get();
  synth_state_init(*state, 32768);  // the player's default scale
  state->conv16to8 = conv16to8_table(eight_bit_code::ulaw);

  bench_dct64(slots);
  bench_stereo("synth_1to1", synth_1to1, slots);
  bench_stereo("synth_2to1", synth_2to1, slots);
  bench_stereo("synth_4to1", synth_4to1, slots);
  synth_ntom_set_step(*state, 44100, 48000);
  bench_stereo("synth_ntom 44100->48000", synth_ntom, slots);
  synth_ntom_set_step(*state, 48000, 22050);
  bench_stereo("synth_ntom 48000->22050", synth_ntom, slots);
  bench_stereo("synth_1to1_8bit", synth_1to1_8bit, slots);
  bench_mono("synth_1to1_mono", synth_1to1_mono, slots);
  bench_mono("synth_1to1_mono2stereo", synth_1to1_mono2stereo, slots);
  bench_mono("synth_1to1_8bit_mono", synth_1to1_8bit_mono, slots);

  for (auto& channel : state->equalizer)
    for (float& factor : channel) factor = 0.9f;
  state->use_equalizer = true;
  bench_stereo("synth_1to1 with equalizer", synth_1to1, slots);

  std::printf("(checksum %ld)\n", checksum);
  return 0;
}
