// Which vector instructions the transforms and the window use: each
// decoder's synthesis state holds its choice (synth_select_simd), so that
// every path can be run against the same expected output.
#pragma once

enum simd_path { SIMD_SCALAR = 0, SIMD_SSE2 = 1, SIMD_AVX2 = 2 };

// The best path this build and processor can run.
int simd_best();
// path, or the best below it that runs here.
int simd_usable(int path);
// "scalar", "sse2" or "avx2".
const char* simd_name(int path);
