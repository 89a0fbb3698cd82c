// Layer I decoder: ISO/IEC 11172-3 2.4.1.5 and 2.4.3.2 (also the lower
// sampling frequencies of ISO/IEC 13818-3, same syntax). Requantises with
// `muls` of the Layer II module.
#include <algorithm>
#include <cstring>

#include "layers.h"

namespace {

constexpr int SBLIMIT = 32;      // subbands of the filter bank
constexpr int SCALE_BLOCK = 12;  // blocks of 32 samples per channel and frame
constexpr int MAX_ALLOCATION = 15;  // 4-bit field; 15 is forbidden, read as 16-bit samples

// The most a frame can make the decoder read from the start of its body:
// the CRC word, 4-bit allocations and 6-bit indices for both channels, and
// twelve blocks of 16-bit samples (allocation 15) in every subband.
constexpr long WORST_CASE_BITS = 16 + 2 * SBLIMIT * (4 + 6) + SCALE_BLOCK * 2 * SBLIMIT * (MAX_ALLOCATION + 1);
static_assert((WORST_CASE_BITS + 7) / 8 + 2 <= BODY_ROOM, "Layer I reads must stay in the body room");
// Row n + 1 of muls serves allocation n.
static_assert(MAX_ALLOCATION + 1 < 27);

// The joint-stereo bound clamped to the subbands, for the two-channel syntax.
int bound_of(const frame* fr) { return std::clamp(fr->joint_bound, 0, SBLIMIT); }

// Allocations and scale factor indices, read once per frame. Two-channel
// syntax: pairs (left, right) below the bound, one shared allocation from
// there on; a shared allocation carries an index for each channel.
void I_step_one(bit_reader& br, unsigned int* bit_alloc, unsigned int* scale, const frame* fr) {
  unsigned int* ba = bit_alloc;
  unsigned int* sc = scale;
  if (fr->channels == 2) {
    const int jsbound = bound_of(fr);
    int sb = 0;
    for (; sb < jsbound; ++sb) {
      *ba++ = getbits(br, 4);
      *ba++ = getbits(br, 4);
    }
    for (; sb < SBLIMIT; ++sb) *ba++ = getbits(br, 4);

    ba = bit_alloc;
    for (sb = 0; sb < jsbound; ++sb) {
      if (*ba++) *sc++ = getbits(br, 6);
      if (*ba++) *sc++ = getbits(br, 6);
    }
    for (; sb < SBLIMIT; ++sb) {
      if (*ba++) {
        *sc++ = getbits(br, 6);
        *sc++ = getbits(br, 6);
      }
    }
  } else {
    for (int sb = 0; sb < SBLIMIT; ++sb) *ba++ = getbits(br, 4);
    ba = bit_alloc;
    for (int sb = 0; sb < SBLIMIT; ++sb)
      if (*ba++) *sc++ = getbits(br, 6);
  }
}

// An allocation n sends n + 1 bits; s - 2^n + 1 centres the raw value and
// muls[n + 1] holds 2 / (2^(n+1) - 1) times the scale factor (ISO/IEC
// 11172-3 2.4.3.2.1).
inline float requantise(unsigned int sample, unsigned int n, unsigned int index) {
  return static_cast<float>(static_cast<int>(sample) - (1 << n) + 1) * muls[n + 1][index];
}

// One block: all samples are read first, in stream order, then requantised
// with the indices in the order they were read.
void I_step_two(bit_reader& br, float fraction[2][SBLIMIT], const unsigned int* bit_alloc,
                const unsigned int* scale, const frame* fr) {
  unsigned int sample[2 * SBLIMIT];
  unsigned int* smp = sample;
  const unsigned int* ba = bit_alloc;
  const unsigned int* sc = scale;
  const int top = std::clamp(fr->synth_sblimit, 0, SBLIMIT);
  float* f0 = fraction[0];
  float* f1 = fraction[1];
  unsigned int n;

  if (fr->channels == 2) {
    const int jsbound = bound_of(fr);
    int sb = 0;
    for (; sb < jsbound; ++sb) {
      if ((n = *ba++)) *smp++ = getbits(br, static_cast<int>(n) + 1);
      if ((n = *ba++)) *smp++ = getbits(br, static_cast<int>(n) + 1);
    }
    for (; sb < SBLIMIT; ++sb)
      if ((n = *ba++)) *smp++ = getbits(br, static_cast<int>(n) + 1);

    ba = bit_alloc;
    smp = sample;
    for (sb = 0; sb < jsbound; ++sb) {
      f0[sb] = (n = *ba++) ? requantise(*smp++, n, *sc++) : 0.0f;
      f1[sb] = (n = *ba++) ? requantise(*smp++, n, *sc++) : 0.0f;
    }
    for (; sb < SBLIMIT; ++sb) {
      if ((n = *ba++)) {
        const unsigned int s = *smp++;
        f0[sb] = requantise(s, n, sc[0]);
        f1[sb] = requantise(s, n, sc[1]);
        sc += 2;
      } else {
        f0[sb] = f1[sb] = 0.0f;
      }
    }
    for (sb = top; sb < SBLIMIT; ++sb) f0[sb] = f1[sb] = 0.0f;
  } else {
    for (int sb = 0; sb < SBLIMIT; ++sb)
      if ((n = *ba++)) *smp++ = getbits(br, static_cast<int>(n) + 1);
    ba = bit_alloc;
    smp = sample;
    for (int sb = 0; sb < SBLIMIT; ++sb) f0[sb] = (n = *ba++) ? requantise(*smp++, n, *sc++) : 0.0f;
    for (int sb = top; sb < SBLIMIT; ++sb) f0[sb] = 0.0f;
  }
}

}  // namespace

// Channel handling of Layers I and II: both channels, one of them, or the
// two mixed into one; a one-channel stream always gives its only channel.
int I_channel_choice(const frame* fr) {
  if (fr->channels != 2) return 0;
  const int s = fr->channel_select;
  return s == 0 || s == 1 || s == LAYER12_MIX ? s : LAYER12_BOTH;
}

// One time slot to the synthesis. The mix is the average of the two
// channels' subband samples; the synthesis is linear, so this is the
// average of the two channels' PCM.
int I_synth_slot(decoder_state& d, int single, float* left, float* right) {
  const frame* fr = &d.fr;
  if (single == LAYER12_BOTH) return fr->synth(d.synth, left, right, d.pcm, &d.pcm_fill);
  if (single == LAYER12_MIX)
    for (int i = 0; i < SBLIMIT; ++i) left[i] = 0.5f * (left[i] + right[i]);
  return fr->synth_mono(d.synth, single == 1 ? right : left, d.pcm, &d.pcm_fill);
}

int I_synth_slots(decoder_state& d, int single, float* left0, float* right0, float* left1, float* right1) {
  const frame* fr = &d.fr;
  if (single == LAYER12_BOTH || !fr->synth_mono_pair) {
    const int clip = I_synth_slot(d, single, left0, right0);
    return clip + I_synth_slot(d, single, left1, right1);
  }
  if (single == LAYER12_MIX)
    for (int i = 0; i < SBLIMIT; ++i) {
      left0[i] = 0.5f * (left0[i] + right0[i]);
      left1[i] = 0.5f * (left1[i] + right1[i]);
    }
  return fr->synth_mono_pair(d.synth, single == 1 ? right0 : left0, single == 1 ? right1 : left1, d.pcm,
                             &d.pcm_fill);
}

int do_layer1(decoder_state& d) {
  const frame* fr = &d.fr;
  bit_reader& br = d.bits;
  const int single = I_channel_choice(fr);
  unsigned int bit_alloc[2 * SBLIMIT];
  unsigned int scale[2 * SBLIMIT];
  // Two blocks, synthesised together: [block & 1][channel].
  float fraction[2][2][SBLIMIT] = {};
  int clip = 0;

  const unsigned char* const start = br.wordpointer;
  const long start_bit = br.bitindex;
  const long have = delivered_bits(d);
  bool cut = false;

  I_step_one(br, bit_alloc, scale, fr);
  static_assert(SCALE_BLOCK % 2 == 0, "blocks go two at a time");
  for (int block = 0; block < SCALE_BLOCK; ++block) {
    float(*f)[SBLIMIT] = fraction[block & 1];
    // Blocks of a frame cut short whose samples did not arrive are silence.
    if (!cut) {
      I_step_two(br, f, bit_alloc, scale, fr);
      cut = (br.wordpointer - start) * 8L + br.bitindex - start_bit > have;
    }
    if (cut) std::memset(f, 0, sizeof fraction[0]);
    if (block & 1) clip += I_synth_slots(d, single, fraction[0][0], fraction[0][1], fraction[1][0], fraction[1][1]);
  }
  return clip;
}
