#include "simd.h"

#include "synthesis.h"

int simd_best() {
#if defined(__x86_64__) || defined(__i386__)
#if defined(__SSE2__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return SIMD_AVX2;
  return SIMD_SSE2;
#endif
#endif
  return SIMD_SCALAR;
}

int simd_usable(int path) {
  const int best = simd_best();
  if (path > best) path = best;
  if (path < SIMD_SCALAR) path = SIMD_SCALAR;
  return path;
}

const char* simd_name(int path) {
  switch (path) {
    case SIMD_SSE2: return "sse2";
    case SIMD_AVX2: return "avx2";
    default: return "scalar";
  }
}

void synth_select_simd(synth_state& s, int choice) {
  // Choice 1 is the scalar path, 2 SSE2, 3 AVX2.
  s.simd = choice >= 1 && choice <= 3 ? simd_usable(choice - 1) : simd_best();
}
