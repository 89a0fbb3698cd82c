// N-to-M rate conversion: the full-rate polyphase synthesis, sampled and
// held by a fixed-point phase accumulator. Each of the 32 positions of a slot
// is dropped, emitted once or repeated (up to 8 times at 1:8); no
// interpolation, no filtering (the callers lower the subband limit when the
// output rate is lower).
#include <cstdint>
#include <cstring>

#include "synth.h"

namespace {

using synthesis::POSITIONS;

// The phase unit: a phase reaching it means one output sample is due.
constexpr int32_t PHASE_ONE = 32768;
constexpr int32_t MAX_STEP = 8 * PHASE_ONE;  // 1:8 up-conversion, accepted
constexpr int MAX_SAMPLES = POSITIONS * MAX_STEP / PHASE_ONE;  // 256 per channel and slot
static_assert(MAX_SAMPLES * 2 * synthesis::sample_bytes(sample_kind::s32) == MAX_SLOT_BYTES,
              "one slot pair of the widest samples fits the caller's room");

using members = synthesis::companions<synth_ntom, MAX_SAMPLES, synthesis::sample_count::varies>;

template <sample_kind K>
struct base {
  static int run(synth_state& s, float* bandPtr, int channel, unsigned char* out, int* pnt);
};

}  // namespace

int synth_ntom_check(long input_rate, long output_rate, int32_t* step) {
  // Rates of 0 or below would make a step of 0 or below and a subband limit
  // of 0 or below downstream.
  if (output_rate >= NTOM_RATE_LIMIT || input_rate >= NTOM_RATE_LIMIT || input_rate <= 0 ||
      output_rate <= 0)
    return NTOM_ILLEGAL_RATES;
  // Exact: the product passes 32 bits from an output rate of 65536 Hz on.
  const int64_t wanted = static_cast<int64_t>(output_rate) * PHASE_ONE / input_rate;
  if (wanted > MAX_STEP) return NTOM_TOO_FAR;
  if (step) *step = static_cast<int32_t>(wanted);
  return 0;
}

int synth_ntom_set_step(synth_state& s, long input_rate, long output_rate) {
  int32_t step;
  if (const int r = synth_ntom_check(input_rate, output_rate, &step); r < 0) return r;
  s.ntom_step = step;
  s.ntom_val[0] = s.ntom_val[1] = PHASE_ONE / 2;
  return 0;
}

template <sample_kind K>
int base<K>::run(synth_state& s, float* bandPtr, int channel, unsigned char* out, int* pnt) {
  constexpr int BYTES = synthesis::sample_bytes(K);
  constexpr int FRAME_BYTES = 2 * BYTES;
  using sum_type = std::conditional_t<synthesis::precise(K), double, float>;
  unsigned char* p = out + *pnt;
  if (channel != 0) p += BYTES;
  const synthesis::window_start start =
      synthesis::transform_slot<synthesis::precise(K)>(s, bandPtr, channel, FAMILY_NTOM);

  const int ch = channel == 0 ? 0 : 1;
  if (ch == 0) s.ntom_val[1] = s.ntom_val[0];  // channel 1 of this slot emits as many samples
  int32_t phase = s.ntom_val[ch];

  // Every stored copy of a clipped sum counts, repeated ones included.
  int clip = 0;
  int count = 0;
  const int32_t step = s.ntom_step;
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

  s.ntom_val[ch] = phase;
  *pnt += FRAME_BYTES * count;
  return clip;
}

int synth_ntom(synth_state& s, float* bandPtr, int channel, unsigned char* out, int* pnt) {
  return base<sample_kind::s16>::run(s, bandPtr, channel, out, pnt);
}

const synth_set* const synth_ntom_sets =
    synthesis::sample_sets<base, MAX_SAMPLES, synthesis::sample_count::varies>::table;

int synth_ntom_8bit(synth_state& s, float* bandPtr, int channel, unsigned char* out, int* pnt) {
  return members::eight_bit(s, bandPtr, channel, out, pnt);
}

int synth_ntom_mono(synth_state& s, float* bandPtr, unsigned char* out, int* pnt) {
  return members::mono(s, bandPtr, out, pnt);
}

int synth_ntom_mono2stereo(synth_state& s, float* bandPtr, unsigned char* out, int* pnt) {
  return members::mono2stereo(s, bandPtr, out, pnt);
}

int synth_ntom_8bit_mono(synth_state& s, float* bandPtr, unsigned char* out, int* pnt) {
  return members::eight_bit_mono(s, bandPtr, out, pnt);
}

int synth_ntom_8bit_mono2stereo(synth_state& s, float* bandPtr, unsigned char* out, int* pnt) {
  return members::eight_bit_mono2stereo(s, bandPtr, out, pnt);
}

void synth_state_reset(synth_state& s) {
  std::memset(s.ring.buffs, 0, sizeof s.ring.buffs);
  s.ring.bo = 1;
  s.ntom_val[0] = s.ntom_val[1] = PHASE_ONE / 2;
}

void synthesis::ring_restart(synth_state& s, int family) { synth_ring_place(s, family, 0); }

void synth_ring_place(synth_state& s, int family, int64_t slots) {
  std::memset(s.ring.buffs, 0, sizeof s.ring.buffs);
  // The ring moves back by one place per slot from 1 on.
  s.ring.bo = static_cast<int>((1 - (slots & 15)) & 15);
  s.ring_family = family;
}
