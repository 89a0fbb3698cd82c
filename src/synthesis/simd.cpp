#include "simd.h"

#include <cstdlib>
#include <cstring>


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

int simd_use(int path) {
  const int best = simd_best();
  if (path > best) path = best;
  if (path < SIMD_SCALAR) path = SIMD_SCALAR;
  simd_active = path;
  return path;
}

const char* simd_name(int path) {
  switch (path) {
    case SIMD_SSE2: return "sse2";
    case SIMD_AVX2: return "avx2";
    default: return "scalar";
  }
}

int simd_init() {
  int path = simd_best();
  if (const char* want = std::getenv("SORVAN_SIMD")) {
    for (int p = SIMD_SCALAR; p <= SIMD_AVX2; p++)
      if (!std::strcmp(want, simd_name(p))) path = p;
  }
  return simd_use(path);
}

// Chosen before main, so that every program (the player, the tests, the
// tools) runs the path the environment asks for.
int simd_active = simd_init();
