// N-to-M rate conversion: the full-rate polyphase synthesis, sampled and
// held by a fixed-point phase accumulator. Each of the 32 positions of a slot
// is dropped, emitted once or repeated (up to 8 times at 1:8); no
// interpolation, no filtering (the callers lower the subband limit when the
// output rate is lower).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "messages.h"
#include "sorvan.h"
#include "synth.h"

namespace {

using synthesis::POSITIONS;

alignas(64) synthesis::ring_buffers buffs;
int bo = 1;

// The phase unit: a phase reaching it means one output sample is due.
constexpr int32_t PHASE_ONE = 32768;
constexpr int32_t MAX_STEP = 8 * PHASE_ONE;  // 1:8 up-conversion, accepted
constexpr int MAX_SAMPLES = POSITIONS * MAX_STEP / PHASE_ONE;  // 256 per channel and slot
static_assert(MAX_SAMPLES * 2 * synthesis::sample_bytes(sample_kind::s32) == MAX_SLOT_BYTES,
              "one slot pair of the widest samples fits the caller's room");

int32_t ntom_step = PHASE_ONE;
int32_t ntom_val[2] = {PHASE_ONE / 2, PHASE_ONE / 2};

using members = synthesis::companions<synth_ntom, MAX_SAMPLES, synthesis::sample_count::varies>;

template <sample_kind K>
struct base {
  static int run(float* bandPtr, int channel, unsigned char* out, int* pnt);
};

}  // namespace

int synth_ntom_set_step(long input_rate, long output_rate) {
  // Rates of 0 or below would make a step of 0 or below and a subband limit
  // of 0 or below downstream.
  if (output_rate >= NTOM_RATE_LIMIT || input_rate >= NTOM_RATE_LIMIT || input_rate <= 0 ||
      output_rate <= 0) {
    message("NtoM converter: illegal rates\n");
    return -1;
  }
  // Exact: the product passes 32 bits from an output rate of 65536 Hz on.
  const int64_t step = static_cast<int64_t>(output_rate) * PHASE_ONE / input_rate;
  if (step > MAX_STEP) {
    message("max. 1:8 conversion allowed!\n");
    return -1;
  }
  ntom_step = static_cast<int32_t>(step);
  ntom_val[0] = ntom_val[1] = PHASE_ONE / 2;
  return 0;
}

template <sample_kind K>
int base<K>::run(float* bandPtr, int channel, unsigned char* out, int* pnt) {
  constexpr int BYTES = synthesis::sample_bytes(K);
  constexpr int FRAME_BYTES = 2 * BYTES;
  using sum_type = std::conditional_t<synthesis::precise(K), double, float>;
  unsigned char* p = out + *pnt;
  if (channel != 0) p += BYTES;
  const synthesis::window_start start =
      synthesis::transform_slot<synthesis::precise(K)>(bandPtr, channel, buffs, bo);

  const int ch = channel == 0 ? 0 : 1;
  if (ch == 0) ntom_val[1] = ntom_val[0];  // channel 1 of this slot emits as many samples
  int32_t phase = ntom_val[ch];

  // Every stored copy of a clipped sum counts, repeated ones included.
  int clip = 0;
  int count = 0;
  const int32_t step = ntom_step;
  synthesis::walk_window<1, sum_type>(start, [&](auto sum) {
    phase += step;
    if (phase < PHASE_ONE) return;
    int clipped = 0;
    // Stored once, copied for the repeats.
    unsigned char s[BYTES];
    synthesis::store<K>(s, sum(), clipped);
    do {
      std::memcpy(p, s, BYTES);
      p += FRAME_BYTES;
      clip += clipped;
      count++;
      phase -= PHASE_ONE;
    } while (phase >= PHASE_ONE);
  });

  ntom_val[ch] = phase;
  *pnt += FRAME_BYTES * count;
  return clip;
}

int synth_ntom(float* bandPtr, int channel, unsigned char* out, int* pnt) {
  return base<sample_kind::s16>::run(bandPtr, channel, out, pnt);
}

const synth_set* const synth_ntom_sets =
    synthesis::sample_sets<base, MAX_SAMPLES, synthesis::sample_count::varies>::table;

int synth_ntom_8bit(float* bandPtr, int channel, unsigned char* out, int* pnt) {
  return members::eight_bit(bandPtr, channel, out, pnt);
}

int synth_ntom_mono(float* bandPtr, unsigned char* out, int* pnt) {
  return members::mono(bandPtr, out, pnt);
}

int synth_ntom_mono2stereo(float* bandPtr, unsigned char* out, int* pnt) {
  return members::mono2stereo(bandPtr, out, pnt);
}

int synth_ntom_8bit_mono(float* bandPtr, unsigned char* out, int* pnt) {
  return members::eight_bit_mono(bandPtr, out, pnt);
}

int synth_ntom_8bit_mono2stereo(float* bandPtr, unsigned char* out, int* pnt) {
  return members::eight_bit_mono2stereo(bandPtr, out, pnt);
}

void synth_ntom_reset() {
  std::memset(buffs, 0, sizeof buffs);
  bo = 1;
  ntom_val[0] = ntom_val[1] = PHASE_ONE / 2;
}
