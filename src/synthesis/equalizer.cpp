// Equalizer: one linear factor per subband and channel, applied to the
// subband samples just before the synthesis.
#include "synthesis.h"

namespace {

constexpr int SUBBANDS = 32;

}  // namespace

void do_equalizer(float* bandPtr, const float* factors) {
  for (int b = 0; b < SUBBANDS; b++) bandPtr[b] *= factors[b];
}
