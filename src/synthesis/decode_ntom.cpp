// N-to-M rate conversion: the full-rate polyphase synthesis, sampled and
// held by a fixed-point phase accumulator. Each of the 32 positions of a slot
// is dropped, emitted once or repeated (up to 8 times at 1:8); no
// interpolation, no filtering (the callers lower the subband limit when the
// output rate is lower).
#include <cstdint>
#include <cstring>

#include "synth.h"

namespace {

using synthesis::layout;
using synthesis::POSITIONS;

constexpr int PHASE_BITS = synthesis::NTOM_PHASE_BITS;
constexpr int32_t PHASE_ONE = 1 << PHASE_BITS;
constexpr int32_t MAX_STEP = 8 * PHASE_ONE;  // 1:8 up-conversion, accepted
constexpr int MAX_SAMPLES = POSITIONS * MAX_STEP / PHASE_ONE;  // 256 per channel and slot
static_assert(MAX_SAMPLES * 2 * synthesis::sample_bytes(sample_kind::s32) == MAX_SLOT_BYTES,
              "one slot pair of the widest samples fits the caller's room");
// phase + 32 steps stays far inside 32 bits.
static_assert(PHASE_ONE + static_cast<int64_t>(POSITIONS) * MAX_STEP < INT32_MAX, "phases fit 32 bits");

// The 16-bit frames of a slot's 32 positions (one channel: 16 bits, both or
// one twice: 32 bits), when every sum rounds into the 16-bit range; false
// for a slot with a clip or a NaN, which takes the rounding rules.
template <layout L, class Frame>
bool pcm_frames(const float (*sums)[POSITIONS], Frame* frames) {
  bool inside = true;
  for (int n = 0; n < POSITIONS; n++) {
    uint32_t f = 0;
    for (int ch = 0; ch < synthesis::channels_of(L); ch++) {
      const float v = sums[ch][n];
      const bool in = v >= -32768.5f && v < 32767.5f;
      inside &= in;
      f |= static_cast<uint32_t>(static_cast<uint16_t>(synthesis::round_nearest(in ? v : 0.0f))) << (16 * ch);
    }
    if constexpr (L == layout::mono2stereo) f |= f << 16;
    frames[n] = static_cast<Frame>(f);
  }
  return inside;
}

// Position n's frame at out + ends[n - 1] frames, and as many copies as it
// emits (ends: samples emitted up to and including each position). The
// copies go out as whole 8-byte words of repeated frames, which the next
// positions overwrite; the last positions, whose words would reach past the
// slot's end, are written frame by frame.
template <class Frame>
void emit_frames(const Frame* frames, const int* ends, int most, unsigned char* out) {
  constexpr int FB = sizeof(Frame);
  const int count = ends[POSITIONS - 1];
  const int words = (most * FB + 7) / 8;
  int n = 0, start = 0;
  for (; n < POSITIONS && (start * FB + 8 * words <= count * FB); n++) {
    uint64_t word = frames[n];
    for (int b = 8 * FB; b < 64; b *= 2) word |= word << b;
    unsigned char* at = out + start * FB;
    for (int w = 0; w < words; w++) std::memcpy(at + 8 * w, &word, 8);
    start = ends[n];
  }
  for (; n < POSITIONS; n++) {
    for (; start < ends[n]; start++) std::memcpy(out + start * FB, &frames[n], FB);
  }
}

template <sample_kind K, layout L>
struct ntom_base {
  static int run(synth_state& s, float* in0, float* in1, unsigned char* out, int* pnt);
  // The samples a slot's sums make at out + *pnt, the phase moved on.
  [[gnu::always_inline]] static inline int emit(synth_state& s, const float (*sums)[POSITIONS], unsigned char* out,
                                                int* pnt);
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
  // With 2^bits >= step and M = ceil(2^(24 + bits) / step), M step - 2^(24 + bits)
  // stays below step, so a M / 2^(24 + bits) passes a / step by less than
  // 1 / step for a < 2^24: never up to the next integer.
  int bits = 0;
  while ((int64_t{1} << bits) < step) bits++;
  s.ntom_shift = 24 + bits;
  s.ntom_magic = static_cast<uint32_t>(((uint64_t{1} << s.ntom_shift) + static_cast<uint64_t>(step) - 1) /
                                       static_cast<uint64_t>(step));
  return 0;
}

template <sample_kind K, layout L>
int ntom_base<K, L>::run(synth_state& s, float* in0, float* in1, unsigned char* out, int* pnt) {
  constexpr int CH = synthesis::channels_of(L);
  const int p = synthesis::begin_slot(s, FAMILY_NTOM, in0, CH == 2 ? in1 : nullptr);
  float sums[2][POSITIONS];
  if constexpr (K == sample_kind::s16)
    synthesis::full_sums<CH>(s, in0, in1, p, sums);
  else
    synthesis::precise_sums<1, CH>(s, in0, in1, p, sums);
  return emit(s, sums, out, pnt);
}

template <sample_kind K, layout L>
int ntom_base<K, L>::emit(synth_state& s, const float (*sums)[POSITIONS], unsigned char* out, int* pnt) {
  constexpr int FB = synthesis::frame_bytes(K, L);
  // The phase passes PHASE_ONE once per sample emitted.
  const int32_t step = s.ntom_step;
  const int32_t phase = s.ntom_val[0];
  const int count = (phase + POSITIONS * step) >> PHASE_BITS;
  s.ntom_val[0] = s.ntom_val[1] = phase + POSITIONS * step - count * PHASE_ONE;
  unsigned char* at = out + *pnt;
  *pnt += FB * count;
#if defined(__SSE2__)
  if constexpr (K == sample_kind::s16) {
    if (s.simd >= SIMD_AVX2 && synthesis::ntom_s16_avx2<L>(sums, phase, s.ntom_magic, s.ntom_shift, step, count, at)) [[likely]]
      return 0;
  }
#endif

  // Samples emitted up to and including each position.
  int ends[POSITIONS];
  for (int n = 0; n < POSITIONS; n++) ends[n] = (phase + (n + 1) * step) >> PHASE_BITS;
  if constexpr (K == sample_kind::s16) {
    using frame = std::conditional_t<L == layout::mono, uint16_t, uint32_t>;
    frame frames[POSITIONS];
    if (pcm_frames<L>(sums, frames)) [[likely]] {
      emit_frames(frames, ends, (step + PHASE_ONE - 1) / PHASE_ONE, at);
      return 0;
    }
  }
#if defined(__SSE2__)
  if constexpr (K != sample_kind::s16) {
    // The frames of all positions at once; a slot without a clip needs
    // only their copies.
    unsigned char frames[POSITIONS * FB];
    if (s.simd >= SIMD_AVX2 && synthesis::wide_store_avx2<K, L>(sums, POSITIONS, frames) == 0) [[likely]] {
      for (int n = 0, start = 0; n < POSITIONS; n++)
        for (; start < ends[n]; start++) std::memcpy(at + FB * start, frames + FB * n, FB);
      return 0;
    }
  }
#endif
  // Every stored copy of a clipped sum counts, repeated ones included.
  int clip = 0, start = 0;
  for (int n = 0; n < POSITIONS; n++) {
    if (ends[n] == start) continue;
    unsigned char frame[FB];
    const int clipped = synthesis::store_frames<K, L>(sums, n, n + 1, frame);
    for (; start < ends[n]; start++) {
      std::memcpy(at + FB * start, frame, FB);
      clip += clipped;
    }
  }
  return clip;
}

int synth_ntom(synth_state& s, float* left, float* right, unsigned char* out, int* pnt) {
  return ntom_base<sample_kind::s16, layout::stereo>::run(s, left, right, out, pnt);
}

int synth_ntom_mono(synth_state& s, float* bands, unsigned char* out, int* pnt) {
  return ntom_base<sample_kind::s16, layout::mono>::run(s, bands, nullptr, out, pnt);
}

int synth_ntom_mono2stereo(synth_state& s, float* bands, unsigned char* out, int* pnt) {
  return ntom_base<sample_kind::s16, layout::mono2stereo>::run(s, bands, nullptr, out, pnt);
}

namespace {
template <layout L>
int ntom_pair(synth_state& s, float* first, float* second, unsigned char* out, int* pnt) {
  using base = ntom_base<sample_kind::s16, L>;
#if defined(__SSE2__)
  if (s.simd >= SIMD_AVX2) {
    const int p = synthesis::begin_slot(s, FAMILY_NTOM, first, nullptr);
    synthesis::begin_slot(s, FAMILY_NTOM, second, nullptr);
    float sums[2][POSITIONS];
    synthesis::sums_pair_avx2(s, first, second, p, sums);
    const int clip = base::emit(s, sums, out, pnt);
    return clip + base::emit(s, sums + 1, out, pnt);
  }
#endif
  const int clip = base::run(s, first, nullptr, out, pnt);
  return clip + base::run(s, second, nullptr, out, pnt);
}
}  // namespace

int synth_ntom_mono_pair(synth_state& s, float* first, float* second, unsigned char* out, int* pnt) {
  return ntom_pair<layout::mono>(s, first, second, out, pnt);
}

int synth_ntom_mono2stereo_pair(synth_state& s, float* first, float* second, unsigned char* out, int* pnt) {
  return ntom_pair<layout::mono2stereo>(s, first, second, out, pnt);
}

const synth_set* const synth_ntom_sets = synthesis::sample_sets<ntom_base>::table;

namespace {
using eight = synthesis::eight_bit_members<synth_ntom, synth_ntom_mono, synth_ntom_mono_pair, MAX_SAMPLES,
                                           synthesis::sample_count::varies>;
}

int synth_ntom_8bit(synth_state& s, float* left, float* right, unsigned char* out, int* pnt) {
  return eight::stereo(s, left, right, out, pnt);
}

int synth_ntom_8bit_mono(synth_state& s, float* bands, unsigned char* out, int* pnt) {
  return eight::mono<1>(s, bands, out, pnt);
}

int synth_ntom_8bit_mono2stereo(synth_state& s, float* bands, unsigned char* out, int* pnt) {
  return eight::mono<2>(s, bands, out, pnt);
}

int synth_ntom_8bit_mono_pair(synth_state& s, float* first, float* second, unsigned char* out, int* pnt) {
  return eight::mono_pair<1>(s, first, second, out, pnt);
}

int synth_ntom_8bit_mono2stereo_pair(synth_state& s, float* first, float* second, unsigned char* out, int* pnt) {
  return eight::mono_pair<2>(s, first, second, out, pnt);
}

void synth_state_reset(synth_state& s) {
  synth_ring_place(s, s.ring.family, 0);
  s.ntom_val[0] = s.ntom_val[1] = PHASE_ONE / 2;
}

void synthesis::ring_restart(synth_state& s, int family) { synth_ring_place(s, family, 0); }

void synth_ring_place(synth_state& s, int family, int64_t slots) {
  std::memset(s.ring.rows, 0, sizeof s.ring.rows);
  s.ring.pos = static_cast<int>(slots & (synthesis::RING - 1));
  s.ring.family = family;
}
