// Equalizer: one linear factor per subband and channel, applied to the
// subband samples just before the synthesis, read once from "equalize.dat".
#include <cmath>
#include <cstdio>

#include "sorvan.h"

namespace {

constexpr int SUBBANDS = 32;
constexpr const char* EQUALIZER_FILE = "equalize.dat";
// A line, its line end included, is read in pieces of at most 254
// characters; a longer line counts as several.
constexpr int LINE_PIECE = 254;

}  // namespace

float equalizer[2][32];

void do_equalizer(float* bandPtr, int channel) {
  const float* factor = equalizer[channel];
  for (int b = 0; b < SUBBANDS; b++) bandPtr[b] *= factor[b];
}

void load_equalizer() {
  for (auto& channel : equalizer)
    for (float& factor : channel) factor = 1.0f;

  std::FILE* fe = std::fopen(EQUALIZER_FILE, "r");
  if (!fe) {
    std::fprintf(stderr, "Can't open '%s'\n", EQUALIZER_FILE);
    return;
  }
  // Line i sets subband i: left factor, then right. A comment ("#") or a
  // line without a readable number keeps 1.0; so does a factor read as nan
  // or inf, which would poison every later sample of its subband.
  char line[LINE_PIECE + 1];
  for (int i = 0; i < SUBBANDS; i++) {
    if (!std::fgets(line, sizeof line, fe)) break;  // fewer lines: the rest keep 1.0
    if (line[0] == '#') continue;
    float left = 1.0f;
    float right = 1.0f;
    const int read = std::sscanf(line, "%f %f", &left, &right);
    if (read >= 1 && std::isfinite(left)) equalizer[0][i] = left;
    if (read >= 2 && std::isfinite(right)) equalizer[1][i] = right;
  }
  std::fclose(fe);
}
