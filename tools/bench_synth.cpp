// Synthesis benchmark: runs each synthesis function over a few million
// slots (one slot = 32 subband samples of one channel; a two-channel call
// takes two) and prints slots per second. At 44100 Hz stereo a player
// needs 2756 slots per second. SORVAN_SIMD (scalar, sse2, avx2) picks the
// vector path, as for the player.
//
//   bench_synth [slots per function, default 4000000]
//   bench_synth --only NAME SLOTS   runs the one function NAME, for counting
//                                   its instructions (tools/bench_synth_count.sh)
//   bench_synth --list              the names
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "simd.h"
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

// Two-channel functions, and the pairs of one channel's slots: slots are
// consumed two per call.
long run_stereo(synth_func f, long slots) {
  std::array<float, SB> left, right;
  int fill = 0;
  long clip = 0;
  for (long s = 0; s < slots / 2; s++) {
    left = pool[(2 * s) % POOL];
    right = pool[(2 * s + 1) % POOL];
    clip += f(*state, left.data(), right.data(), out, &fill);
    if (fill >= OUT_LIMIT) fill = 0;
  }
  return clip + out[fill / 2];
}

long run_mono(synth_mono_func f, long slots) {
  std::array<float, SB> x;
  int fill = 0;
  long clip = 0;
  for (long s = 0; s < slots; s++) {
    x = pool[s % POOL];
    clip += f(*state, x.data(), out, &fill);
    if (fill >= OUT_LIMIT) fill = 0;
  }
  return clip + out[fill / 2];
}

long run_dct64(long slots) {
  static float rows[16][2][24];
  for (long s = 0; s < slots; s++) {
    const int column = static_cast<int>(s & 15);
    dct64(pool[s % POOL].data(), rows[column][0], rows[column][1], state->simd);
  }
  return static_cast<long>(rows[0][0][0] + rows[5][1][16]);
}

struct bench {
  const char* name;
  std::function<void()> setup;  // the state's settings for the function
  std::function<long(long)> run;
};

// Sets the rates of the converter, or the equalizer, before a run.
std::function<void()> plain() {
  return [] {
    state->use_equalizer = false;
    synth_ntom_set_step(*state, 1, 1);
  };
}
std::function<void()> converting(long from, long to) {
  return [from, to] {
    plain()();
    synth_ntom_set_step(*state, from, to);
  };
}
std::function<void()> equalizing() {
  return [] {
    plain()();
    for (auto& channel : state->equalizer)
      for (float& factor : channel) factor = 0.9f;
    state->use_equalizer = true;
  };
}

std::vector<bench> benches() {
  auto stereo = [](synth_func f) { return [f](long n) { return run_stereo(f, n); }; };
  auto mono = [](synth_mono_func f) { return [f](long n) { return run_mono(f, n); }; };
  auto kind = [](sample_kind k) { return static_cast<int>(k); };
  return {
      {"dct64", plain(), run_dct64},
      {"synth_1to1", plain(), stereo(synth_1to1)},
      {"synth_2to1", plain(), stereo(synth_2to1)},
      {"synth_4to1", plain(), stereo(synth_4to1)},
      {"synth_ntom_44100_48000", converting(44100, 48000), stereo(synth_ntom)},
      {"synth_ntom_48000_22050", converting(48000, 22050), stereo(synth_ntom)},
      {"synth_ntom_22050_44100", converting(22050, 44100), stereo(synth_ntom)},
      {"synth_1to1_8bit", plain(), stereo(synth_1to1_8bit)},
      {"synth_1to1_mono", plain(), mono(synth_1to1_mono)},
      {"synth_1to1_mono2stereo", plain(), mono(synth_1to1_mono2stereo)},
      {"synth_1to1_8bit_mono", plain(), mono(synth_1to1_8bit_mono)},
      {"synth_1to1_mono_pair", plain(), stereo(synth_1to1_mono_pair)},
      {"synth_1to1_8bit_mono_pair", plain(), stereo(synth_1to1_8bit_mono_pair)},
      {"synth_1to1_mono2stereo_pair", plain(), stereo(synth_1to1_mono2stereo_pair)},
      {"synth_2to1_mono", plain(), mono(synth_2to1_mono)},
      {"synth_2to1_mono_pair", plain(), stereo(synth_2to1_mono_pair)},
      {"synth_4to1_mono", plain(), mono(synth_4to1_mono)},
      {"synth_4to1_mono_pair", plain(), stereo(synth_4to1_mono_pair)},
      {"synth_ntom_mono_44100_48000", converting(44100, 48000), mono(synth_ntom_mono)},
      {"synth_ntom_mono_pair_44100_48000", converting(44100, 48000), stereo(synth_ntom_mono_pair)},
      {"synth_1to1_equalizer", equalizing(), stereo(synth_1to1)},
      {"synth_1to1_s24", plain(), stereo(synth_1to1_sets[kind(sample_kind::s24)].stereo)},
      {"synth_1to1_s32", plain(), stereo(synth_1to1_sets[kind(sample_kind::s32)].stereo)},
      {"synth_1to1_f32", plain(), stereo(synth_1to1_sets[kind(sample_kind::f32)].stereo)},
      {"synth_1to1_f32_mono", plain(), mono(synth_1to1_sets[kind(sample_kind::f32)].mono)},
      {"synth_ntom_f32_44100_48000", converting(44100, 48000),
       stereo(synth_ntom_sets[kind(sample_kind::f32)].stereo)},
  };
}

int simd_choice() {
  const char* want = std::getenv("SORVAN_SIMD");
  if (!want) return 0;
  const std::string name = want;
  return name == "scalar" ? 1 : name == "sse2" ? 2 : name == "avx2" ? 3 : 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  const bool only = argc == 4 && !std::strcmp(argv[1], "--only");
  const bool list = argc == 2 && !std::strcmp(argv[1], "--list");
  const long slots = only ? std::atol(argv[3]) : argc > 1 && !list ? std::atol(argv[1]) : 4000000;
  if (slots <= 0 || (argc > 2 && !only)) {
    std::fprintf(stderr, "usage: bench_synth [slots per function] | --only NAME SLOTS | --list\n");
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
  synth_select_simd(*state, simd_choice());
  state->conv16to8 = conv16to8_table(eight_bit_code::ulaw);

  const std::vector<bench> all = benches();
  if (list) {
    for (const bench& b : all) std::printf("%s\n", b.name);
    return 0;
  }
  bool ran = false;
  for (const bench& b : all) {
    if (only && std::strcmp(argv[2], b.name)) continue;
    b.setup();
    const auto start = clock_type::now();
    checksum += b.run(slots);
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    if (!only) std::printf("%-28s %8.2f M slots/s  (%ld slots, %.3f s)\n", b.name, slots / seconds / 1e6, slots, seconds);
    ran = true;
  }
  if (!ran) {
    std::fprintf(stderr, "bench_synth: no function %s (--list names them)\n", argv[2]);
    return 1;
  }
  std::printf("(%s path, checksum %ld)\n", simd_name(state->simd), checksum);
  return 0;
}
