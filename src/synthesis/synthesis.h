// The polyphase synthesis as the layer decoders see it: the state one
// decoder keeps (the filter history of the family in use, the output scale,
// the rate converter, the equalizer, the vector path), the synthesis
// functions of the four rate families and the tables they share. Every
// function works on the state it is handed; the shared tables are built
// once and only read after that.
#pragma once

#include <cstdint>

// Sample types of the output: 16, 24 (3 bytes) and 32 bits signed, and
// float with full scale +-1.0; all in the machine's byte order.
enum class sample_kind { s16, s24, s32, f32 };
constexpr int SAMPLE_KINDS = 4;

// The 8-bit codes of a 16-bit sample.
enum class eight_bit_code { u8, s8, ulaw, alaw };

namespace synthesis {
constexpr int RING = 16;  // slots the window spans
// Floats of one ring row: the 17 values one channel's slot leaves for one
// parity of the window's taps at the full rate, and room behind them for
// the four-wide stores of the transform.
constexpr int ROW = 24;
// The ring: [half][position][channel][ROW]. A slot at position p puts the
// rows its even-age taps read into half p & 1 and those of its odd ages into
// the other half, so the window of a slot at p reads every position of half
// p & 1 and nothing else.
using ring_buffers = float[2][RING][2][ROW];
}  // namespace synthesis

// The rate families: every sample, every second, every fourth, and the
// n-to-m converter.
enum synth_family { FAMILY_1TO1, FAMILY_2TO1, FAMILY_4TO1, FAMILY_NTOM, SYNTH_FAMILIES };

struct synth_ring {
  alignas(64) synthesis::ring_buffers rows;
  int pos;     // the position of the next slot
  int family;  // whose history the rows hold
};

struct synth_state {
  // The filter history of the family in use: one decoder plays one family
  // at a time, and a change of family starts the new one from silence.
  synth_ring ring;
  // The vector path of the transforms and the window (enum simd_path),
  // set by synth_select_simd.
  int simd;
  // The output scale relative to full scale (scale / 32768), applied to the
  // window sums.
  float scale;
  // The n-to-m phase step and the phase (both channels of a slot emit as
  // many samples; entry 1 follows entry 0).
  int32_t ntom_step;
  int32_t ntom_val[2];
  // floor(a / ntom_step) = (a * ntom_magic) >> ntom_shift for 0 <= a < 2^24:
  // the vector converter's division by the step as a product.
  uint32_t ntom_magic;
  int32_t ntom_shift;
  bool use_equalizer;
  float equalizer[2][32];
  // Codes of the 8-bit output by 16-bit sample >> 3, or nullptr.
  const unsigned char* conv16to8;
};

// Synthesis contract: the synthesis of one time slot appends its PCM at
// out + *fill, advances *fill and returns the count of clipped samples. A
// two-channel function takes both channels of the slot and writes them
// interleaved; a one-channel function takes one. The equalizer scales the
// subband samples in place.
using synth_func = int (*)(synth_state& s, float* left, float* right, unsigned char* out, int* fill);
using synth_mono_func = int (*)(synth_state& s, float* bands, unsigned char* out, int* fill);
// Two consecutive time slots of one channel, first then second: writes and
// returns what two calls of the one-channel function would, bit for bit.
// The vector path shares the transform and the window's taps between them.
using synth_pair_func = int (*)(synth_state& s, float* first, float* second, unsigned char* out, int* fill);

// Builds the shared tables once; safe from any thread.
void synthesis_tables_init();
// A fresh state: silent history, the window for scale, no equalizer, the
// best vector path of the processor.
void synth_state_init(synth_state& s, long scale);
// The filter history is forgotten (and the converter's phase): the next
// stream starts from silence.
void synth_state_reset(synth_state& s);
// The output scale (32768 is full scale) from the next slot on.
void synth_set_scale(synth_state& s, long scale);
// The ring of a family, silent, where it stands after `slots` slots from
// the start of a stream: a decode that resumes in the middle of a stream
// (a seek) then rounds as the decode from the start does.
void synth_ring_place(synth_state& s, int family, int64_t slots);
// The vector path of a state: 0 the best the processor has, 1 scalar, 2
// SSE2, 3 AVX2 (a path the processor lacks falls back to the best it has;
// other values take the best).
void synth_select_simd(synth_state& s, int choice);

// The synthesis window D[0..511] of the standard at full scale: 32768 D[i].
float synth_window_tap(int i);
// The transform's cosine coefficients, in float and in double.
extern float* const pnts[5];
extern double pnts_precise[5][16];
// The transform of one channel's slot: with X[n] the unnormalised DCT-II
// of the samples in[0..31], the row of the even-age taps
// gets a[m] = X[16 + m] for m = 0..15 (a[16] is the ring's constant 0,
// never written), the row of the odd ages b[m] = X[16 - m] for m = 0..16;
// a four-wide path may write b[17..19]. path: enum simd_path.
void dct64(const float* in, float* a, float* b, int path);
// Two channels' slots at once, as the two-channel synthesis takes them.
void dct64_pair(const float* in0, const float* in1, float* a0, float* b0, float* a1, float* b1, int path);
void do_equalizer(float* bandPtr, const float* factors);
// The code table of an 8-bit output, indexed by a 16-bit sample >> 3
// (-4096..4095); built at the first request, from any thread.
const unsigned char* conv16to8_table(eight_bit_code code);

// The n-to-m conversion takes rates below this one.
constexpr long NTOM_RATE_LIMIT = 96000;
enum { NTOM_ILLEGAL_RATES = -1, NTOM_TOO_FAR = -2 };
// Sets the conversion step: 0, or NTOM_ILLEGAL_RATES for a rate out of
// range, NTOM_TOO_FAR for more than 1:8 up.
int synth_ntom_set_step(synth_state& s, long input_rate, long output_rate);
// The same answer without a state; *step, when given, gets the step.
int synth_ntom_check(long input_rate, long output_rate, int32_t* step);

#define SORVAN_SYNTH_FAMILY(name)                                                                          \
  int synth_##name(synth_state& s, float* left, float* right, unsigned char* out, int* pnt);              \
  int synth_##name##_8bit(synth_state& s, float* left, float* right, unsigned char* out, int* pnt);       \
  int synth_##name##_mono(synth_state& s, float* bandPtr, unsigned char* out, int* pnt);                  \
  int synth_##name##_mono2stereo(synth_state& s, float* bandPtr, unsigned char* out, int* pnt);           \
  int synth_##name##_8bit_mono(synth_state& s, float* bandPtr, unsigned char* out, int* pnt);             \
  int synth_##name##_8bit_mono2stereo(synth_state& s, float* bandPtr, unsigned char* out, int* pnt);
SORVAN_SYNTH_FAMILY(1to1)
SORVAN_SYNTH_FAMILY(2to1)
SORVAN_SYNTH_FAMILY(4to1)
SORVAN_SYNTH_FAMILY(ntom)
#undef SORVAN_SYNTH_FAMILY

// The 16-bit and 8-bit one-channel functions for two slots at a time.
#define SORVAN_SYNTH_PAIRS(name)                                                                                \
  int synth_##name##_mono_pair(synth_state& s, float* first, float* second, unsigned char* out, int* pnt);      \
  int synth_##name##_mono2stereo_pair(synth_state& s, float* first, float* second, unsigned char* out, int* pnt); \
  int synth_##name##_8bit_mono_pair(synth_state& s, float* first, float* second, unsigned char* out, int* pnt); \
  int synth_##name##_8bit_mono2stereo_pair(synth_state& s, float* first, float* second, unsigned char* out,     \
                                           int* pnt);
SORVAN_SYNTH_PAIRS(1to1)
SORVAN_SYNTH_PAIRS(2to1)
SORVAN_SYNTH_PAIRS(4to1)
SORVAN_SYNTH_PAIRS(ntom)
#undef SORVAN_SYNTH_PAIRS

// Most bytes one synthesis call (both channels of one time slot) can
// append: 256 samples per channel at 1:8, two channels, 32 bits.
constexpr int MAX_SLOT_BYTES = 2048;

// One synthesis family's functions for one sample type: both channels, one
// channel alone, one channel into both output channels. The 16-bit entries
// behave as the named functions above.
struct synth_set {
  synth_func stereo;
  synth_mono_func mono;
  synth_mono_func mono2stereo;
};
// Each is indexed by sample_kind.
extern const synth_set* const synth_1to1_sets;
extern const synth_set* const synth_2to1_sets;
extern const synth_set* const synth_4to1_sets;
extern const synth_set* const synth_ntom_sets;
