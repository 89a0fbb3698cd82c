// Speed of the whole-buffer decode (sorvan_decode_file) through the public
// interface: the yardstick of the Python package's sorvan.read. Decodes
// FILE ROUNDS times into one block and reports seconds of audio decoded
// per second, the best round of all.
//
// Usage: bench_whole FILE [ROUNDS [ENCODING]]    (ENCODING s16, s32 or f32)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sorvan/decoder.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_whole FILE [ROUNDS [s16|s32|f32]]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  sorvan_options o;
  sorvan_options_default(&o);
  if (argc > 3) {
    if (!std::strcmp(argv[3], "s32")) o.encoding = SORVAN_S32;
    else if (!std::strcmp(argv[3], "f32")) o.encoding = SORVAN_F32;
    else if (std::strcmp(argv[3], "s16") != 0) return 2;
  }
  double best = 1e30, audio_seconds = 0;
  for (int i = 0; i < rounds; i++) {
    const auto t0 = std::chrono::steady_clock::now();
    sorvan_audio* a = nullptr;
    const int r = sorvan_decode_file(argv[1], &o, 0, -1, &a);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r != SORVAN_OK) {
      std::fprintf(stderr, "%s: %s\n", argv[1], sorvan_strerror(r));
      return 1;
    }
    audio_seconds = static_cast<double>(a->frames) / static_cast<double>(a->rate);
    sorvan_audio_free(a);
    if (took < best) best = took;
  }
  std::printf("%.3f s of audio, best of %d: %.4f s, %.1f s of audio per second\n", audio_seconds, rounds, best,
              audio_seconds / best);
  return 0;
}
