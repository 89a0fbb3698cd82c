// Layer III decoder: the records, tables and stages behind do_layer3, for
// the frame decoder and the tests that check each stage on its own.
#pragma once

#include "layers.h"

constexpr int SBLIMIT = 32;                     // subbands of the polyphase filter bank
constexpr int SSLIMIT = 18;                     // values per subband in one granule
constexpr int GRANULE_SIZE = SBLIMIT * SSLIMIT;  // 576 frequency lines
constexpr int FREQ_COUNT = 9;                   // sampling-frequency indexes 0..8
constexpr int SCALEFAC_COUNT = 39;              // 13 short bands x 3 windows, the largest map
constexpr int MAX_BIG_VALUES = 288;             // value pairs in one granule

// Scale factor band partition of one sampling frequency. Short starts are
// positions in the interleaved granule array (three times the line number).
struct band_table {
  int long_start[23];
  int long_width[22];
  int short_start[14];
  int short_width[13];
};

struct granule_info {
  int scfsi;
  unsigned part2_3_length;
  unsigned big_values;
  unsigned scalefac_compress;
  unsigned block_type;
  unsigned mixed_block_flag;
  unsigned table_select[3];
  unsigned short_band_end[3];
  unsigned long_band_end;
  unsigned subband_limit;
  unsigned region1_begin;
  unsigned region2_begin;
  unsigned preflag;
  unsigned scalefac_scale;
  unsigned count1table_select;
  const float* window_gain[3];
  const float* gain_base;
};

struct side_info {
  unsigned main_data_begin;
  unsigned private_bits;
  granule_info granules[2][2];  // [channel][granule]
};

// Largest scale factor value: the intensity-coded right channel of an lsf
// stream has partitions of up to 5 bits (ISO/IEC 13818-3, intensity
// scalefac_compress), all others at most 4.
constexpr int MAX_SCALEFAC = 31;
// Largest MPEG-1 preemphasis value (pretab).
constexpr int MAX_PRETAB = 3;
// gainpow2[i + 256] = 2^(-(i + 210) / 4). A gain base lies at 256 - global_gain
// (+4 when two channels are mixed, +2 under mid/side); a short window adds
// 8 * subblock_gain (at most 7); the requantiser adds the scale factor
// shifted by up to 2. The table covers the largest sum of all of these.
constexpr int GAINPOW2_BASE = 256;
constexpr int GAINPOW2_SIZE =
    GAINPOW2_BASE + 4 + 2 + 8 * 7 + (MAX_SCALEFAC << 2) + 1;
static_assert(GAINPOW2_SIZE > GAINPOW2_BASE + 4 + 2 + ((15 + MAX_PRETAB) << 2),
              "long blocks with preemphasis stay inside gainpow2");
// Largest magnitude of a decoded value: 15 plus 13 linbits.
constexpr int ISPOW_MAX = 15 + (1 << 13) - 1;
// Intensity positions: 4 bits in MPEG-1, up to 5 bits in lsf streams.
constexpr int IS_POS_COUNT_1 = 16;
constexpr int IS_POS_COUNT_2 = MAX_SCALEFAC + 1;

// Constant tables (ISO/IEC 11172-3 and 13818-3).
extern const band_table bandInfo[FREQ_COUNT];

// How a mixed block divides its bands: long bands 0 .. long_bands - 1 (the
// first 36 lines), then short bands from first_short_band, whose part below
// line 36 belongs to the long part.
struct mixed_split {
  int long_bands;
  int first_short_band;
};
extern const mixed_split mixedSplit[FREQ_COUNT];

// i^(4/3) by magnitude, written out by tools/gen_pow_table.py (layer3_pow.cpp).
extern const float ispow[ISPOW_MAX + 2];

// Tables computed by init_layer3.
extern float gainpow2[GAINPOW2_SIZE];
extern float aa_cs[8], aa_ca[8];
extern float win[4][36], win1[4][36];
extern float COS9[9], tfcos36[9], tfcos12[3];
extern float COS6_1, COS6_2;
extern float tan1_1[IS_POS_COUNT_1], tan2_1[IS_POS_COUNT_1];
extern float tan1_2[IS_POS_COUNT_1], tan2_2[IS_POS_COUNT_1];
extern float pow1_1[2][IS_POS_COUNT_2], pow2_1[2][IS_POS_COUNT_2];
extern float pow1_2[2][IS_POS_COUNT_2], pow2_2[2][IS_POS_COUNT_2];
extern int* map[FREQ_COUNT][3];     // 0 mixed, 1 short, 2 long
extern int* mapend[FREQ_COUNT][3];
extern unsigned int n_slen2[512];
extern unsigned int i_slen2[256];

void III_get_side_info_1(decoder_state& d, side_info* si, int channels, int mid_side, int freq_index,
                         int channel_select);
void III_get_side_info_2(decoder_state& d, side_info* si, int channels, int mid_side, int freq_index,
                         int channel_select);
int III_get_scale_factors_1(bit_reader& br, int* sf, granule_info* gi);
// illegal, when given, receives per scale factor the intensity position that
// marks its band as not intensity-coded (NO_ILLEGAL_POSITION: none).
constexpr int NO_ILLEGAL_POSITION = -1;
int III_get_scale_factors_2(bit_reader& br, int* sf, granule_info* gi, int intensity,
                            int* illegal = nullptr);
// At 8 kHz the long part of a mixed block (36 lines) holds 3 long bands and
// the short bands reach line 36 within band 1: moves the scale factors (and
// the illegal positions, when given) of a mixed block as read into the
// order of the 8 kHz mixed map.
constexpr int FREQ_8K = 8;
void III_mixed_8k_layout(int* sf, int* illegal);
int III_dequantize_sample(decoder_state& d, float xr[GRANULE_SIZE], const int* sf, granule_info* gi,
                          int freq_index, int sf_bits);
int III_dequantize_sample_ms(decoder_state& d, float xr[2][GRANULE_SIZE], const int* sf, granule_info* gi,
                             int freq_index, int sf_bits);
void III_i_stereo(float xr[2][GRANULE_SIZE], const int* sf, const granule_info* gi,
                  int freq_index, int mid_side, int lsf, const int* illegal = nullptr);
// simd: the decoder's vector path (enum simd_path, synth_state::simd).
void III_antialias(float xr[GRANULE_SIZE], const granule_info* gi, int simd);
void III_hybrid(layer3_state& l3, float fs_in[GRANULE_SIZE], float ts_out[SSLIMIT][SBLIMIT], int ch,
                const granule_info* gi, int simd);
void dct36(float* in, const float* prev, float* next, const float* w, float* ts);
void dct12(const float* in, const float* prev, float* next, const float* w, float* ts);
