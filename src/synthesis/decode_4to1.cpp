// Polyphase synthesis at 1/4 of the stream's rate: the full-rate filter
// bank evaluated only at every fourth sample. The callers confine the
// decoded subbands to the lower quarter, so no further filtering is done here.
#include <cstring>

#include "sorvan.h"
#include "synth.h"

namespace {

constexpr int FACTOR = 4;  // every fourth sample of the full rate
constexpr int SAMPLES = synthesis::POSITIONS / FACTOR;

alignas(64) synthesis::ring_buffers buffs;
int bo = 1;

using members = synthesis::companions<synth_4to1, SAMPLES, synthesis::sample_count::fixed>;

template <sample_kind K>
struct base {
  static int run(float* bandPtr, int channel, unsigned char* out, int* pnt) {
    return synthesis::synth_fixed<FACTOR, K>(bandPtr, channel, out, pnt, buffs, bo);
  }
};

}  // namespace

int synth_4to1(float* bandPtr, int channel, unsigned char* out, int* pnt) {
  return base<sample_kind::s16>::run(bandPtr, channel, out, pnt);
}

const synth_set* const synth_4to1_sets =
    synthesis::sample_sets<base, SAMPLES, synthesis::sample_count::fixed>::table;

int synth_4to1_8bit(float* bandPtr, int channel, unsigned char* out, int* pnt) {
  return members::eight_bit(bandPtr, channel, out, pnt);
}

int synth_4to1_mono(float* bandPtr, unsigned char* out, int* pnt) {
  return members::mono(bandPtr, out, pnt);
}

int synth_4to1_mono2stereo(float* bandPtr, unsigned char* out, int* pnt) {
  return members::mono2stereo(bandPtr, out, pnt);
}

int synth_4to1_8bit_mono(float* bandPtr, unsigned char* out, int* pnt) {
  return members::eight_bit_mono(bandPtr, out, pnt);
}

int synth_4to1_8bit_mono2stereo(float* bandPtr, unsigned char* out, int* pnt) {
  return members::eight_bit_mono2stereo(bandPtr, out, pnt);
}

void synth_4to1_reset() {
  std::memset(buffs, 0, sizeof buffs);
  bo = 1;
}
