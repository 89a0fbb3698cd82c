// Polyphase synthesis at 1/2 of the stream's rate: the full-rate filter
// bank evaluated only at every second sample. The callers confine the
// decoded subbands to the lower half, so no further filtering is done here.
#include <cstring>

#include "synth.h"

namespace {

constexpr int FACTOR = 2;  // every second sample of the full rate
constexpr int SAMPLES = synthesis::POSITIONS / FACTOR;
constexpr int FAMILY = FAMILY_2TO1;

using members = synthesis::companions<synth_2to1, SAMPLES, synthesis::sample_count::fixed>;

template <sample_kind K>
struct base {
  static int run(synth_state& s, float* bandPtr, int channel, unsigned char* out, int* pnt) {
    return synthesis::synth_fixed<FACTOR, K>(s, bandPtr, channel, out, pnt, FAMILY);
  }
};

}  // namespace

int synth_2to1(synth_state& s, float* bandPtr, int channel, unsigned char* out, int* pnt) {
  return base<sample_kind::s16>::run(s, bandPtr, channel, out, pnt);
}

const synth_set* const synth_2to1_sets =
    synthesis::sample_sets<base, SAMPLES, synthesis::sample_count::fixed>::table;

int synth_2to1_8bit(synth_state& s, float* bandPtr, int channel, unsigned char* out, int* pnt) {
  return members::eight_bit(s, bandPtr, channel, out, pnt);
}

int synth_2to1_mono(synth_state& s, float* bandPtr, unsigned char* out, int* pnt) {
  return members::mono(s, bandPtr, out, pnt);
}

int synth_2to1_mono2stereo(synth_state& s, float* bandPtr, unsigned char* out, int* pnt) {
  return members::mono2stereo(s, bandPtr, out, pnt);
}

int synth_2to1_8bit_mono(synth_state& s, float* bandPtr, unsigned char* out, int* pnt) {
  return members::eight_bit_mono(s, bandPtr, out, pnt);
}

int synth_2to1_8bit_mono2stereo(synth_state& s, float* bandPtr, unsigned char* out, int* pnt) {
  return members::eight_bit_mono2stereo(s, bandPtr, out, pnt);
}

