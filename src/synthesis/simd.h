// Which vector instructions the transforms and the window use: chosen once
// at start-up from what the processor offers, or forced (SORVAN_SIMD=scalar,
// sse2 or avx2 in the environment, or simd_use from the tests) so that every
// path can be run against the same expected output.
#pragma once

enum simd_path { SIMD_SCALAR = 0, SIMD_SSE2 = 1, SIMD_AVX2 = 2 };

// The path in use: set by simd_init at start-up, changed by simd_use.
extern int simd_active;

// The best path this build and processor can run.
int simd_best();
// Uses path, or the best below it that runs here; returns the one chosen.
int simd_use(int path);
// Uses the best path, or the one SORVAN_SIMD names (a path the processor
// lacks falls back to the best it has); returns the one chosen.
int simd_init();
// "scalar", "sse2" or "avx2".
const char* simd_name(int path);
