// Layer III decoder: tables, side information and scale factors, Huffman
// decoding with requantisation, stereo processing, alias reduction, the
// hybrid synthesis (IMDCT and overlap) and the frame decoder.
#include "layer3.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "bitcache.h"
#include "huffman.h"
#include "simd.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

constexpr double PI = 3.141592653589793;
constexpr double SQRT2 = 1.414213562373095;

// ---------------------------------------------------------------------------
// Scale factor bands

// Band edges in frequency lines (long) and in lines of one window (short).
struct band_edges {
  int long_start[23];
  int short_start[14];
};

// 16 kHz: ISO/IEC 13818-3 Table B.2. The MPEG-2.5 rates 11.025 and 12 kHz
// use this partition too.
constexpr band_edges edges_16k = {
    {0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464,
     522, 576},
    {0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 134, 174, 192}};

// 44.1, 48 and 32 kHz: ISO/IEC 11172-3 Table B.8; 22.05, 24 and 16 kHz:
// ISO/IEC 13818-3 Table B.2; 11.025 and 12 kHz as 16 kHz; 8 kHz has a
// partition of its own.
constexpr band_edges band_edge_table[FREQ_COUNT] = {
    {{0, 4, 8, 12, 16, 20, 24, 30, 36, 44, 52, 62, 74, 90, 110, 134, 162, 196, 238, 288, 342,
      418, 576},
     {0, 4, 8, 12, 16, 22, 30, 40, 52, 66, 84, 106, 136, 192}},
    {{0, 4, 8, 12, 16, 20, 24, 30, 36, 42, 50, 60, 72, 88, 106, 128, 156, 190, 230, 276, 330,
      384, 576},
     {0, 4, 8, 12, 16, 22, 28, 38, 50, 64, 80, 100, 126, 192}},
    {{0, 4, 8, 12, 16, 20, 24, 30, 36, 44, 54, 66, 82, 102, 126, 156, 194, 240, 296, 364, 448,
      550, 576},
     {0, 4, 8, 12, 16, 22, 30, 42, 58, 78, 104, 138, 180, 192}},
    {{0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464,
      522, 576},
     {0, 4, 8, 12, 18, 24, 32, 42, 56, 74, 100, 132, 174, 192}},
    {{0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 114, 136, 162, 194, 232, 278, 332, 394, 464,
      540, 576},
     {0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 136, 180, 192}},
    edges_16k,  // 16 kHz
    edges_16k,  // 11.025 kHz
    edges_16k,  // 12 kHz
    {{0, 12, 24, 36, 48, 60, 72, 88, 108, 132, 160, 192, 232, 280, 336, 400, 476, 566, 568, 570,
      572, 574, 576},
     {0, 8, 16, 24, 36, 52, 72, 96, 124, 160, 162, 164, 166, 192}},
};

constexpr bool edges_tile_granule() {
  for (const band_edges& e : band_edge_table) {
    if (e.long_start[0] != 0 || e.long_start[22] != GRANULE_SIZE) return false;
    if (e.short_start[0] != 0 || e.short_start[13] != GRANULE_SIZE / 3) return false;
    for (int i = 0; i < 22; i++) {
      const int w = e.long_start[i + 1] - e.long_start[i];
      if (w <= 0 || w % 2) return false;  // whole value pairs, none empty
    }
    for (int i = 0; i < 13; i++) {
      const int w = e.short_start[i + 1] - e.short_start[i];
      if (w <= 0 || w % 2) return false;
    }
  }
  return true;
}
static_assert(edges_tile_granule(), "bands tile one granule in whole value pairs");

constexpr band_table make_band_table(const band_edges& e) {
  band_table b{};
  for (int i = 0; i < 23; i++) b.long_start[i] = e.long_start[i];
  for (int i = 0; i < 22; i++) b.long_width[i] = e.long_start[i + 1] - e.long_start[i];
  for (int i = 0; i < 14; i++) b.short_start[i] = 3 * e.short_start[i];
  for (int i = 0; i < 13; i++) b.short_width[i] = e.short_start[i + 1] - e.short_start[i];
  return b;
}

// ---------------------------------------------------------------------------
// Other constant tables

// Alias-reduction coefficients c_i: ISO/IEC 11172-3 Table B.9.
constexpr double Ci[8] = {-0.6, -0.535, -0.33, -0.185, -0.095, -0.041, -0.0142, -0.0037};

// Window values per block type that get the alternating sign in win1.
constexpr int len[4] = {36, 36, 12, 36};

// slen1, slen2 per scalefac_compress: ISO/IEC 11172-3 2.4.2.7.
constexpr unsigned char slen[2][16] = {{0, 0, 0, 0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4},
                                       {0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3}};

// nr_of_sfb_block of ISO/IEC 13818-3 2.4.3.2: scale factor bands per
// partition, [long / short / mixed][partition table][partition].
constexpr unsigned char stab[3][6][4] = {
    {{6, 5, 5, 5}, {6, 5, 7, 3}, {11, 10, 0, 0}, {7, 7, 7, 0}, {6, 6, 6, 3}, {8, 8, 5, 0}},
    {{9, 9, 9, 9}, {9, 9, 12, 6}, {18, 18, 0, 0}, {12, 12, 12, 0}, {12, 9, 9, 6}, {15, 12, 9, 0}},
    {{6, 9, 9, 9}, {6, 9, 12, 6}, {15, 18, 0, 0}, {6, 15, 12, 0}, {6, 12, 9, 6}, {6, 18, 9, 0}}};

constexpr bool stab_fills_maps() {
  constexpr int read_entries[3] = {21, 36, 33};  // then 1, 3, 5 zero entries
  for (int n = 0; n < 3; n++)
    for (int t = 0; t < 6; t++)
      if (stab[n][t][0] + stab[n][t][1] + stab[n][t][2] + stab[n][t][3] != read_entries[n])
        return false;
  return true;
}
static_assert(stab_fills_maps(), "lsf partitions fill 22, 39 and 38 entries");

// Preemphasis: ISO/IEC 11172-3 Table B.6, with a trailing 0 for band 21.
constexpr int pretab1[22] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3, 3, 2, 0};
constexpr int pretab2[22] = {};

// Map entries: short and mixed maps {pairs, start, window, band}, long {pairs, band}.
// The largest mixed map, 8 kHz: 3 long bands, the upper part of short band 1
// and band 2, then bands 3 to 12, three windows each.
constexpr int MIXED_ENTRIES = 3 + 2 * 3 + 10 * 3;
constexpr int SHORT_ENTRIES = 13 * 3;
constexpr int LONG_ENTRIES = 22;
int mapbuf0[FREQ_COUNT][MIXED_ENTRIES * 4];
// The IMDCT windows per block type for four subbands side by side: lanes 1
// and 3 (odd subbands) with the sign of win1.
alignas(16) float win_lanes[4][36][4];
// The same for eight subbands side by side (the AVX2 path).
alignas(32) float win_lanes8[4][36][8];
int mapbuf1[FREQ_COUNT][SHORT_ENTRIES * 4];
int mapbuf2[FREQ_COUNT][LONG_ENTRIES * 2];
static_assert(SHORT_ENTRIES == SCALEFAC_COUNT && MIXED_ENTRIES <= SCALEFAC_COUNT,
              "one scale factor per map entry");

// The long part of a mixed block is its first two subbands, 36 lines: 8 long
// bands at the MPEG-1 rates, 6 at the others, 3 at 8 kHz. The short part
// starts with band 3, at 8 kHz with the upper part of band 1.
constexpr int MIXED_LONG_LINES = 2 * SSLIMIT;

constexpr mixed_split mixed_split_of(const band_edges& e) {
  mixed_split m{};
  while (e.long_start[m.long_bands] < MIXED_LONG_LINES) m.long_bands++;
  while (e.short_start[m.first_short_band + 1] <= MIXED_LONG_LINES / 3) m.first_short_band++;
  return m;
}

}  // namespace

const mixed_split mixedSplit[FREQ_COUNT] = {
    mixed_split_of(band_edge_table[0]), mixed_split_of(band_edge_table[1]),
    mixed_split_of(band_edge_table[2]), mixed_split_of(band_edge_table[3]),
    mixed_split_of(band_edge_table[4]), mixed_split_of(band_edge_table[5]),
    mixed_split_of(band_edge_table[6]), mixed_split_of(band_edge_table[7]),
    mixed_split_of(band_edge_table[8])};

const band_table bandInfo[FREQ_COUNT] = {
    make_band_table(band_edge_table[0]), make_band_table(band_edge_table[1]),
    make_band_table(band_edge_table[2]), make_band_table(band_edge_table[3]),
    make_band_table(band_edge_table[4]), make_band_table(band_edge_table[5]),
    make_band_table(band_edge_table[6]), make_band_table(band_edge_table[7]),
    make_band_table(band_edge_table[8])};

float gainpow2[GAINPOW2_SIZE];
// ispow of 0..15 and then the same negated: a value with its sign in bit 4.
static float signed_small_pow[32];
float aa_cs[8], aa_ca[8];
float win[4][36], win1[4][36];
float COS9[9], tfcos36[9], tfcos12[3];
float COS6_1, COS6_2;
float tan1_1[IS_POS_COUNT_1], tan2_1[IS_POS_COUNT_1];
float tan1_2[IS_POS_COUNT_1], tan2_2[IS_POS_COUNT_1];
float pow1_1[2][IS_POS_COUNT_2], pow2_1[2][IS_POS_COUNT_2];
float pow1_2[2][IS_POS_COUNT_2], pow2_2[2][IS_POS_COUNT_2];
int* map[FREQ_COUNT][3];
int* mapend[FREQ_COUNT][3];
unsigned int n_slen2[512];
unsigned int i_slen2[256];


// ---------------------------------------------------------------------------
// Table set-up

void init_layer3() {
  // Requantisation: 2^(-(i + 210) / 4) for the gain exponent (ISO/IEC
  // 11172-3 2.4.3.4); i^(4/3) for the magnitude is written out (ispow).
  for (int i = -GAINPOW2_BASE; i < GAINPOW2_SIZE - GAINPOW2_BASE; i++)
    gainpow2[i + GAINPOW2_BASE] = static_cast<float>(std::pow(2.0, (i + 210) * -0.25));
  for (int i = 0; i < 16; i++) {
    signed_small_pow[i] = ispow[i];
    signed_small_pow[i + 16] = -ispow[i];
  }

  // Alias-reduction butterflies: cs = 1 / sqrt(1 + c^2), ca = c / sqrt(1 + c^2).
  for (int i = 0; i < 8; i++) {
    const double s = std::sqrt(1.0 + Ci[i] * Ci[i]);
    aa_cs[i] = static_cast<float>(1.0 / s);
    aa_ca[i] = static_cast<float>(Ci[i] / s);
  }

  // IMDCT windows of ISO/IEC 11172-3 2.4.3.4, divided by 2 cos(pi (2n + 19) / 72)
  // (short window: by 2 cos(pi (2n + 7) / 24)), which the fast transforms
  // leave out of their output.
  for (int i = 0; i < 18; i++) {
    win[0][i] = win[1][i] =
        static_cast<float>(0.5 * std::sin(PI / 72.0 * (2 * i + 1)) / std::cos(PI * (2 * i + 19) / 72.0));
    win[0][i + 18] = win[3][i + 18] =
        static_cast<float>(0.5 * std::sin(PI / 72.0 * (2 * i + 37)) / std::cos(PI * (2 * i + 55) / 72.0));
  }
  for (int i = 0; i < 6; i++) {
    win[1][i + 18] = static_cast<float>(0.5 / std::cos(PI * (2 * i + 55) / 72.0));
    win[3][i + 12] = static_cast<float>(0.5 / std::cos(PI * (2 * i + 43) / 72.0));
    win[1][i + 24] =
        static_cast<float>(0.5 * std::sin(PI / 24.0 * (2 * i + 13)) / std::cos(PI * (2 * i + 67) / 72.0));
    win[1][i + 30] = win[3][i] = 0.0f;
    win[3][i + 6] =
        static_cast<float>(0.5 * std::sin(PI / 24.0 * (2 * i + 1)) / std::cos(PI * (2 * i + 31) / 72.0));
  }
  for (int i = 0; i < 9; i++) {
    COS9[i] = static_cast<float>(std::cos(i * PI / 18.0));
    tfcos36[i] = static_cast<float>(0.5 / std::cos(PI * (2 * i + 1) / 36.0));
  }
  for (int i = 0; i < 3; i++) tfcos12[i] = static_cast<float>(0.5 / std::cos(PI * (2 * i + 1) / 12.0));
  COS6_1 = static_cast<float>(std::cos(PI / 6.0));
  COS6_2 = static_cast<float>(std::cos(PI / 3.0));
  for (int i = 0; i < 12; i++)
    win[2][i] =
        static_cast<float>(0.5 * std::sin(PI / 24.0 * (2 * i + 1)) / std::cos(PI * (2 * i + 7) / 24.0));
  for (int i = 12; i < 36; i++) win[2][i] = 0.0f;
  // Odd subbands: every odd time sample negated, the frequency inversion of
  // ISO/IEC 11172-3 2.4.3.4.
  for (int j = 0; j < 4; j++) {
    for (int i = 0; i < 36; i++) win1[j][i] = 0.0f;
    for (int i = 0; i < len[j]; i++) win1[j][i] = (i & 1) ? -win[j][i] : win[j][i];
  }
#if defined(__SSE2__)
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 36; i++)
      for (int lane = 0; lane < 8; lane++) {
        const float w = (lane & 1) ? win1[j][i] : win[j][i];
        if (lane < 4) win_lanes[j][i][lane] = w;
        win_lanes8[j][i][lane] = w;
      }
#endif

  // Intensity stereo ratios. MPEG-1 (ISO/IEC 11172-3 2.4.3.4): is_ratio =
  // tan(is_pos pi / 12), left = ratio / (1 + ratio), right = 1 / (1 + ratio).
  // Positions 8 to 15 are not meant to occur; at 9 the ratios are about
  // 2e15, large but finite, and kept as the formula gives them.
  for (int i = 0; i < IS_POS_COUNT_1; i++) {
    const double t = std::tan(i * PI / 12.0);
    tan1_1[i] = static_cast<float>(t / (1.0 + t));
    tan2_1[i] = static_cast<float>(1.0 / (1.0 + t));
    tan1_2[i] = static_cast<float>(SQRT2 * t / (1.0 + t));
    tan2_2[i] = static_cast<float>(SQRT2 / (1.0 + t));
  }
  // lsf (ISO/IEC 13818-3 2.4.3.2): io = 2^(-(intensity_scale + 1) / 4); an odd
  // position k scales the left channel by io^((k + 1) / 2), an even one the
  // right channel by io^(k / 2).
  for (int i = 0; i < IS_POS_COUNT_2; i++) {
    for (int j = 0; j < 2; j++) {
      const double base = std::pow(2.0, -0.25 * (j + 1.0));
      double p1 = 1.0, p2 = 1.0;
      if (i > 0) {
        if (i & 1)
          p1 = std::pow(base, (i + 1.0) * 0.5);
        else
          p2 = std::pow(base, i * 0.5);
      }
      pow1_1[j][i] = static_cast<float>(p1);
      pow2_1[j][i] = static_cast<float>(p2);
      pow1_2[j][i] = static_cast<float>(SQRT2 * p1);
      pow2_2[j][i] = static_cast<float>(SQRT2 * p2);
    }
  }

  for (int j = 0; j < FREQ_COUNT; j++) {
    const band_table& b = bandInfo[j];

    // Mixed map: the long bands of the first 36 lines, then the short bands
    // from line 36 on, three windows each: from band 3 where the short bands
    // meet line 36 (12 lines per window), at 8 kHz from the middle of band 1.
    int* mp = map[j][0] = mapbuf0[j];
    int start = 0;
    for (int i = 0; b.long_start[i] < MIXED_LONG_LINES; i++) {
      *mp++ = b.long_width[i] >> 1;
      *mp++ = start;
      *mp++ = 3;
      *mp++ = i;
      start += b.long_width[i];
    }
    for (int i = 0; i < 13; i++) {
      const int end = (b.short_start[i] + 3 * b.short_width[i]) / 3;  // lines of one window
      const int from = std::max(b.short_start[i] / 3, MIXED_LONG_LINES / 3);
      if (end <= from) continue;
      for (int w = 0; w < 3; w++) {
        *mp++ = (end - from) >> 1;
        *mp++ = start + w;
        *mp++ = w;
        *mp++ = i;
      }
      start += 3 * (end - from);
    }
    mapend[j][0] = mp;

    mp = map[j][1] = mapbuf1[j];
    start = 0;
    for (int i = 0; i < 13; i++) {
      for (int w = 0; w < 3; w++) {
        *mp++ = b.short_width[i] >> 1;
        *mp++ = start + w;
        *mp++ = w;
        *mp++ = i;
      }
      start += 6 * (b.short_width[i] >> 1);
    }
    mapend[j][1] = mp;

    mp = map[j][2] = mapbuf2[j];
    for (int i = 0; i < 22; i++) {
      *mp++ = b.long_width[i] >> 1;
      *mp++ = i;
    }
    mapend[j][2] = mp;
  }

  // scalefac_compress of lsf streams (ISO/IEC 13818-3 2.4.3.2), precomputed:
  // bits 0-11 four 3-bit partition lengths, 12-14 the partition table, 15 preflag.
  auto pack = [](unsigned a, unsigned b, unsigned c, unsigned d, unsigned table, unsigned pre) {
    return a | (b << 3) | (c << 6) | (d << 9) | (table << 12) | (pre << 15);
  };
  for (unsigned a = 0; a < 5; a++)
    for (unsigned b = 0; b < 6; b++)
      for (unsigned c = 0; c < 6; c++) i_slen2[36 * a + 6 * b + c] = pack(a, b, c, 0, 3, 0);
  for (unsigned a = 0; a < 4; a++)
    for (unsigned b = 0; b < 4; b++)
      for (unsigned c = 0; c < 4; c++) i_slen2[180 + 16 * a + 4 * b + c] = pack(a, b, c, 0, 4, 0);
  for (unsigned a = 0; a < 4; a++)
    for (unsigned b = 0; b < 3; b++) i_slen2[244 + 3 * a + b] = pack(a, b, 0, 0, 5, 0);

  for (unsigned a = 0; a < 5; a++)
    for (unsigned b = 0; b < 5; b++)
      for (unsigned c = 0; c < 4; c++)
        for (unsigned d = 0; d < 4; d++) n_slen2[80 * a + 16 * b + 4 * c + d] = pack(a, b, c, d, 0, 0);
  for (unsigned a = 0; a < 5; a++)
    for (unsigned b = 0; b < 5; b++)
      for (unsigned c = 0; c < 4; c++) n_slen2[400 + 20 * a + 4 * b + c] = pack(a, b, c, 0, 1, 0);
  for (unsigned a = 0; a < 4; a++)
    for (unsigned b = 0; b < 3; b++) n_slen2[500 + 3 * a + b] = pack(a, b, 0, 0, 2, 1);
}

// ---------------------------------------------------------------------------
// Side information

namespace {

const float* gain_base_of(unsigned global_gain, int mid_side, int channel_select) {
  int offset = GAINPOW2_BASE - static_cast<int>(global_gain);
  if (channel_select == 3) offset += 4;  // 2^(-4/4): the two channels are averaged
  if (mid_side) offset += 2;             // 2^(-2/4): 1/sqrt(2) of mid/side
  return gainpow2 + offset;
}

// big_values, global_gain and the fields up to the region choice, common to
// both side information layouts. Returns the window_switching_flag.
bool read_granule_start(decoder_state& d, granule_info* gi, int mid_side, int channel_select,
                        int sfc_bits) {
  bit_reader& br = d.bits;
  gi->part2_3_length = getbits(br, 12);
  gi->big_values = getbits_fast(br, 9);
  if (gi->big_values > MAX_BIG_VALUES) {
    add_notice(d, "big_values too large!\n");
    gi->big_values = MAX_BIG_VALUES;
  }
  gi->gain_base = gain_base_of(getbits_fast(br, 8), mid_side, channel_select);
  gi->scalefac_compress = getbits(br, sfc_bits);
  if (!get1bit(br)) return false;
  gi->block_type = getbits_fast(br, 2);
  gi->mixed_block_flag = get1bit(br);
  gi->table_select[0] = getbits_fast(br, 5);
  gi->table_select[1] = getbits_fast(br, 5);
  gi->table_select[2] = 0;
  for (int w = 0; w < 3; w++) gi->window_gain[w] = gi->gain_base + (getbits_fast(br, 3) << 3);
  if (gi->block_type == 0) {
    // No decoder can make sense of the granule; the frame is refused.
    if (!d.fault) d.fault = "Blocktype == 0 and window-switching == 1 not allowed.";
  }
  gi->region2_begin = MAX_BIG_VALUES;
  return true;
}

void read_regions(bit_reader& br, granule_info* gi, int freq_index) {
  for (int r = 0; r < 3; r++) gi->table_select[r] = getbits_fast(br, 5);
  const unsigned r0 = getbits_fast(br, 4);
  const unsigned r1 = getbits_fast(br, 3);
  const int* ls = bandInfo[freq_index].long_start;
  // r0 + r1 + 2 reaches 24 where the bands end at 22: region 2 then starts at line 576.
  gi->region1_begin = static_cast<unsigned>(ls[r0 + 1] >> 1);
  gi->region2_begin = static_cast<unsigned>(ls[std::min(r0 + r1 + 2, 22u)] >> 1);
  gi->block_type = 0;
  gi->mixed_block_flag = 0;
}

}  // namespace

void III_get_side_info_1(decoder_state& d, side_info* si, int channels, int mid_side, int freq_index,
                         int channel_select) {
  bit_reader& br = d.bits;
  si->main_data_begin = getbits(br, 9);
  si->private_bits = getbits_fast(br, channels == 1 ? 5 : 3);
  for (int ch = 0; ch < channels; ch++) {
    si->granules[ch][0].scfsi = -1;
    si->granules[ch][1].scfsi = static_cast<int>(getbits_fast(br, 4));
  }
  for (int gr = 0; gr < 2; gr++) {
    for (int ch = 0; ch < channels; ch++) {
      granule_info* gi = &si->granules[ch][gr];
      if (read_granule_start(d, gi, mid_side, channel_select, 4))
        gi->region1_begin = 36 >> 1;  // 36 lines in every MPEG-1 switched block
      else
        read_regions(br, gi, freq_index);
      gi->preflag = get1bit(br);
      gi->scalefac_scale = get1bit(br);
      gi->count1table_select = get1bit(br);
    }
  }
}

void III_get_side_info_2(decoder_state& d, side_info* si, int channels, int mid_side, int freq_index,
                         int channel_select) {
  bit_reader& br = d.bits;
  si->main_data_begin = getbits(br, 8);
  si->private_bits = channels == 1 ? get1bit(br) : getbits_fast(br, 2);
  for (int ch = 0; ch < channels; ch++) {
    granule_info* gi = &si->granules[ch][0];
    gi->scfsi = -1;
    if (read_granule_start(d, gi, mid_side, channel_select, 9)) {
      if (gi->block_type == 2)
        gi->region1_begin = 36 >> 1;
      else
        gi->region1_begin = freq_index == 8 ? 108 >> 1 : 54 >> 1;
    } else {
      read_regions(br, gi, freq_index);
    }
    gi->scalefac_scale = get1bit(br);
    gi->count1table_select = get1bit(br);
  }
}

// ---------------------------------------------------------------------------
// Scale factors

namespace {

// Reads count values of nbits each (0 bits: zeros) into sf.
int* read_scalefacs(bit_reader& br, int* sf, int count, int nbits) {
  for (int i = 0; i < count; i++) *sf++ = static_cast<int>(getbits(br, nbits));
  return sf;
}

}  // namespace

int III_get_scale_factors_1(bit_reader& br, int* sf, granule_info* gi) {
  const int s0 = slen[0][gi->scalefac_compress & 15];
  const int s1 = slen[1][gi->scalefac_compress & 15];
  int bits;
  if (gi->block_type == 2) {
    if (gi->mixed_block_flag) {
      sf = read_scalefacs(br, sf, 8, s0);
      sf = read_scalefacs(br, sf, 9, s0);
      bits = 17 * s0 + 18 * s1;
    } else {
      sf = read_scalefacs(br, sf, 18, s0);
      bits = 18 * (s0 + s1);
    }
    sf = read_scalefacs(br, sf, 18, s1);
    *sf++ = 0;
    *sf++ = 0;
    *sf = 0;
    return bits;
  }
  if (gi->scfsi < 0) {
    sf = read_scalefacs(br, sf, 11, s0);
    sf = read_scalefacs(br, sf, 10, s1);
    *sf = 0;
    return 11 * s0 + 10 * s1;
  }
  // Granule 1: a set scfsi bit means the band group keeps the scale factors
  // of granule 0 (ISO/IEC 11172-3 2.4.2.7); they are still in sf.
  struct group {
    int count, bit;
    bool second;
  };
  constexpr group groups[4] = {{6, 8, false}, {5, 4, false}, {5, 2, true}, {5, 1, true}};
  bits = 0;
  for (const group& g : groups) {
    const int n = g.second ? s1 : s0;
    if (gi->scfsi & g.bit) {
      sf += g.count;
    } else {
      sf = read_scalefacs(br, sf, g.count, n);
      bits += g.count * n;
    }
  }
  *sf = 0;
  return bits;
}

int III_get_scale_factors_2(bit_reader& br, int* sf, granule_info* gi, int intensity, int* illegal) {
  const unsigned word = intensity ? i_slen2[(gi->scalefac_compress >> 1) & 255]
                                  : n_slen2[gi->scalefac_compress & 511];
  gi->preflag = (word >> 15) & 1;
  const int n = gi->block_type == 2 ? (gi->mixed_block_flag ? 2 : 1) : 0;
  const unsigned char* counts = stab[n][(word >> 12) & 7];
  int bits = 0;
  for (int i = 0; i < 4; i++) {
    const int nbits = static_cast<int>((word >> (3 * i)) & 7);
    sf = read_scalefacs(br, sf, counts[i], nbits);
    bits += counts[i] * nbits;
    // The largest value of the field marks a band as not intensity-coded; a
    // field of 0 bits gives position 0, a legal one.
    if (illegal)
      illegal = std::fill_n(illegal, counts[i], nbits ? (1 << nbits) - 1 : NO_ILLEGAL_POSITION);
  }
  for (int i = 0; i < 2 * n + 1; i++) *sf++ = 0;
  if (illegal) std::fill_n(illegal, 2 * n + 1, NO_ILLEGAL_POSITION);
  return bits;
}

void III_mixed_8k_layout(int* sf, int* illegal) {
  // Read: long 0..5, short bands 3..11 at 6..32, zeros. Wanted: long 0..2,
  // six zeros for the upper part of short band 1 and band 2 (which have no
  // field), short bands 3..11 at 9..35, three zeros for band 12.
  constexpr int SHORT_VALUES = 27;
  std::memmove(sf + 9, sf + 6, SHORT_VALUES * sizeof *sf);
  std::fill_n(sf + 3, 6, 0);
  std::fill_n(sf + 36, 3, 0);
  if (!illegal) return;
  std::memmove(illegal + 9, illegal + 6, SHORT_VALUES * sizeof *illegal);
  std::fill_n(illegal + 3, 6, NO_ILLEGAL_POSITION);
  std::fill_n(illegal + 36, 3, NO_ILLEGAL_POSITION);
}

// ---------------------------------------------------------------------------
// Huffman decoding and requantisation

namespace {

// Code lookup: a first table indexed by the next `bits` bits of the stream;
// an entry is a leaf (value in bits 0-7, code length in bits 8-12) or, with
// bit 31 set, a second table for the longer codes (its index bits in bits
// 8-12, its place in the entries from bit 13).
struct huffman_lut {
  const uint32_t* first;
  int bits;
  int linbits;
  // A pair with its sign bits by the next signed_bits bits (see PAIR_SLOW).
  const uint16_t* signed_pairs;
  int signed_bits;
};
constexpr uint32_t LUT_SUBTABLE = 0x80000000u;
// A value pair whose code and sign bits fit the next SIGNED_PAIR_BITS bits
// and that has no escape: y in bits 0-3 with its sign in bit 4, x in bits
// 5-8 with its sign in bit 9, code and sign bits together in bits 10-13. Every
// other pair (longer, or with an escape) has PAIR_SLOW and goes by the code
// tables.
constexpr int SIGNED_PAIR_BITS = 10;
constexpr uint16_t PAIR_SLOW = 0x8000;
// A count1 code with its sign bits, by the next 10 bits: the quadruple vwxy
// in bits 0-3, the signs of its non-zero values in bits 4-7 (in the same
// places), code and sign bits together in bits 8-11.
constexpr int QUAD_BITS = 10;

// The tables are built by the compiler from the code trees of huffman.h
// (constant data shared by every decoder, nothing built at run time): a
// first pass counts the entries, the second fills tables of that size.

struct code_word {
  uint32_t code;
  int length;
  int value;
};

// The code words of one tree; the largest holds 16 x 16 value pairs.
constexpr int MAX_CODES = 256;
struct code_list {
  code_word words[MAX_CODES];
  int count;
};

// The code words in pre-order, 0-branch first: in the order of their bits,
// so that the codes that share a prefix lie side by side.
constexpr void collect_codes(const short* tree, int at, uint32_t code, int length, code_list& out) {
  if (tree[at] >= 0) {
    if (out.count < MAX_CODES) out.words[out.count++] = {code, length, tree[at]};
    return;
  }
  collect_codes(tree, at + 1, code << 1, length + 1, out);
  collect_codes(tree, at + 1 - tree[at], (code << 1) | 1, length + 1, out);
}

constexpr code_list codes_of(const short* tree) {
  code_list list{};
  collect_codes(tree, 0, 0, 0, list);
  return list;
}

constexpr int longest_code(const code_list& list) {
  int longest = 0;
  for (int i = 0; i < list.count; i++) longest = std::max(longest, list.words[i].length);
  return longest;
}

// Where the tables go: a first pass counts their entries (Tables is
// counting), the second writes them into a huffman_tables. Every access
// goes by index into the whole record: no pointer into an array is formed
// while the compiler builds them.
struct counting {};
template <class Tables>
struct lut_space {
  Tables* tables;
  size_t used;        // entries of the code tables
  size_t pairs_used;  // entries of the signed pair tables
  constexpr void entry(size_t i, uint32_t v) {
    if constexpr (!std::is_same_v<Tables, counting>) tables->entries[i] = v;
  }
  constexpr void pair(size_t i, uint16_t v) {
    if constexpr (!std::is_same_v<Tables, counting>) tables->pairs[i] = v;
  }
};

// One table of 2^bits entries for the codes, a second level for each
// prefix of longer codes after it; returns its place.
template <class Tables>
constexpr size_t build_level(lut_space<Tables>& s, const code_list& codes, int bits) {
  const size_t at = s.used;
  s.used += size_t{1} << bits;
  for (int i = 0; i < codes.count;) {
    const code_word c = codes.words[i];
    if (c.length <= bits) {
      const uint32_t first = c.code << (bits - c.length);
      for (uint32_t j = 0; j < (1u << (bits - c.length)); j++)
        s.entry(at + first + j, static_cast<uint32_t>(c.value) | (static_cast<uint32_t>(c.length) << 8));
      i++;
      continue;
    }
    const uint32_t prefix = c.code >> (c.length - bits);
    code_list longer{};
    int sub_bits = 0;
    for (; i < codes.count && codes.words[i].length > bits &&
           codes.words[i].code >> (codes.words[i].length - bits) == prefix;
         i++) {
      const int rest = codes.words[i].length - bits;
      longer.words[longer.count++] = {codes.words[i].code & ((1u << rest) - 1), rest, codes.words[i].value};
      sub_bits = std::max(sub_bits, rest);
    }
    const size_t sub = build_level(s, longer, sub_bits);
    s.entry(at + prefix, LUT_SUBTABLE | (static_cast<uint32_t>(sub_bits) << 8) | (static_cast<uint32_t>(sub) << 13));
  }
  return at;
}

// The signed pairs of a tree (escapes: its table has linbits, whose 15s are
// escapes); returns its place and sets bits.
template <class Tables>
constexpr size_t build_signed(lut_space<Tables>& s, const code_list& list, bool escapes, int& bits) {
  // At least one bit: peek takes no zero-bit reads.
  bits = std::clamp(longest_code(list) + 2, 1, SIGNED_PAIR_BITS);
  const size_t at = s.pairs_used;
  s.pairs_used += size_t{1} << bits;
  for (size_t j = 0; j < (size_t{1} << bits); j++) s.pair(at + j, PAIR_SLOW);
  for (int i = 0; i < list.count; i++) {
    const code_word c = list.words[i];
    const unsigned x = static_cast<unsigned>(c.value) >> 4 & 15, y = static_cast<unsigned>(c.value) & 15;
    if (escapes && (x == 15 || y == 15)) continue;
    const int signs = (x != 0) + (y != 0);
    const int length = c.length + signs;
    if (length > bits) continue;
    for (unsigned sg = 0; sg < (1u << signs); sg++) {
      // Sign bits follow the code, x's first.
      const unsigned sx = x ? (sg >> (signs - 1)) & 1 : 0;
      const unsigned sy = y ? sg & 1 : 0;
      const uint32_t first = ((c.code << signs) | sg) << (bits - length);
      for (uint32_t j = 0; j < (1u << (bits - length)); j++)
        s.pair(at + first + j,
               static_cast<uint16_t>(y | (sy << 4) | (x << 5) | (sx << 9) | (static_cast<unsigned>(length) << 10)));
    }
  }
  return at;
}

// The entries of a tree in pre-order: a branch opens two subtrees, a leaf
// closes one.
constexpr int tree_size(const short* tree) {
  int n = 0;
  for (int open = 1; open; n++) open += tree[n] < 0 ? 1 : -1;
  return n;
}
// Trees are told apart by what they hold (the compiler's sanitizers take
// no comparison of two arrays' addresses as a constant).
constexpr bool same_tree(const short* a, const short* b) {
  const int n = tree_size(a);
  if (n != tree_size(b)) return false;
  for (int i = 0; i < n; i++)
    if (a[i] != b[i]) return false;
  return true;
}

// Places and sizes of every tree's tables. Trees shared by several tables
// are built once; signed tables once per tree and escape kind (trees are
// shared by tables with and without linbits only where the values stay
// below 15).
struct lut_layout {
  size_t big_at[32], quad_at[2], signed_at[32];
  int big_bits[32], quad_bits[2], signed_bits[32];
  size_t entries, pairs;
};

template <class Tables>
constexpr lut_layout lay_out(Tables* tables) {
  lut_space<Tables> s{tables, 0, 0};
  lut_layout l{};
  const short* built[34] = {};
  size_t built_at[34] = {};
  int built_bits[34] = {}, built_count = 0;
  auto lut_of = [&](const short* tree, size_t& at, int& bits) {
    for (int i = 0; i < built_count; i++)
      if (same_tree(built[i], tree)) {
        at = built_at[i], bits = built_bits[i];
        return;
      }
    const code_list codes = codes_of(tree);
    // Table 0's one code has no bits: both entries give it.
    bits = std::min(std::max(longest_code(codes), 1), 8);
    at = build_level(s, codes, bits);
    built[built_count] = tree, built_at[built_count] = at, built_bits[built_count++] = bits;
  };
  for (int t = 0; t < 32; t++) lut_of(ht[t].tree, l.big_at[t], l.big_bits[t]);
  for (int t = 0; t < 2; t++) lut_of(htc[t].tree, l.quad_at[t], l.quad_bits[t]);
  for (int t = 0; t < 32; t++) {
    const bool escapes = ht[t].linbits != 0;
    int same = -1;
    for (int u = 0; u < t; u++)
      if (same_tree(ht[u].tree, ht[t].tree) && (ht[u].linbits != 0) == escapes) same = u;
    if (same >= 0) {
      l.signed_at[t] = l.signed_at[same], l.signed_bits[t] = l.signed_bits[same];
      continue;
    }
    l.signed_at[t] = build_signed(s, codes_of(ht[t].tree), escapes, l.signed_bits[t]);
  }
  l.entries = s.used;
  l.pairs = s.pairs_used;
  return l;
}

constexpr lut_layout LUT_SIZES = lay_out<counting>(nullptr);

struct huffman_tables {
  lut_layout layout;
  uint32_t entries[LUT_SIZES.entries];
  uint16_t pairs[LUT_SIZES.pairs];
  uint16_t quad_signed[2][1 << QUAD_BITS];
};

constexpr huffman_tables build_huffman_tables() {
  huffman_tables h{};
  h.layout = lay_out(&h);
  for (int t = 0; t < 2; t++) {
    const size_t first = h.layout.quad_at[t];
    const int bits = h.layout.quad_bits[t];
    for (unsigned i = 0; i < (1u << QUAD_BITS); i++) {
      const uint32_t e = h.entries[first + (i >> (QUAD_BITS - bits))];
      const unsigned leaf = e & 15;
      int at = QUAD_BITS - static_cast<int>((e >> 8) & 31);  // bits left after the code
      unsigned signs = 0;
      for (int j = 0; j < 4; j++) {
        if (!(leaf & (8u >> j))) continue;
        at--;
        if ((i >> at) & 1) signs |= 8u >> j;
      }
      h.quad_signed[t][i] = static_cast<uint16_t>(leaf | (signs << 4) | ((QUAD_BITS - at) << 8));
    }
  }
  return h;
}

constexpr huffman_tables TABLES = build_huffman_tables();
static_assert(TABLES.layout.entries == LUT_SIZES.entries && TABLES.layout.pairs == LUT_SIZES.pairs,
              "both passes lay the tables out alike");

constexpr const uint32_t* huffman_entries = TABLES.entries;
// The count1 codes with their signs (see QUAD_BITS).
constexpr const uint16_t (&quad_signed)[2][1 << QUAD_BITS] = TABLES.quad_signed;

constexpr huffman_lut big_lut(int t) {
  const lut_layout& l = TABLES.layout;
  return {&TABLES.entries[l.big_at[t]], l.big_bits[t], static_cast<int>(ht[t].linbits),
          &TABLES.pairs[l.signed_at[t]], l.signed_bits[t]};
}
constexpr huffman_lut quad_lut(int t) {
  return {&TABLES.entries[TABLES.layout.quad_at[t]], TABLES.layout.quad_bits[t], 0, nullptr, 0};
}
constexpr huffman_lut big_luts[32] = {
    big_lut(0),  big_lut(1),  big_lut(2),  big_lut(3),  big_lut(4),  big_lut(5),  big_lut(6),  big_lut(7),
    big_lut(8),  big_lut(9),  big_lut(10), big_lut(11), big_lut(12), big_lut(13), big_lut(14), big_lut(15),
    big_lut(16), big_lut(17), big_lut(18), big_lut(19), big_lut(20), big_lut(21), big_lut(22), big_lut(23),
    big_lut(24), big_lut(25), big_lut(26), big_lut(27), big_lut(28), big_lut(29), big_lut(30), big_lut(31)};
constexpr huffman_lut quad_luts[2] = {quad_lut(0), quad_lut(1)};

// The four values of a quadruple and its signs (bits 0-7 of a quad_signed
// entry) as factors of the gain: 0, 1 or -1.
struct quad_factors {
  alignas(16) float v[256][4];
};
constexpr quad_factors make_quad_values() {
  quad_factors q{};
  for (unsigned e = 0; e < 256; e++)
    for (int i = 0; i < 4; i++) q.v[e][i] = !((e >> (3 - i)) & 1) ? 0.0f : ((e >> (7 - i)) & 1) ? -1.0f : 1.0f;
  return q;
}
alignas(16) constexpr quad_factors QUAD_VALUES = make_quad_values();
constexpr const float (&quad_values)[256][4] = QUAD_VALUES.v;

// The most bits of one value pair: the longest code, two 13-bit escapes
// and two signs.
constexpr int PAIR_BITS = HUFFMAN_MAX_CODE_BITS + 2 * (13 + 1);
static_assert(PAIR_BITS <= 56, "one refill holds a whole pair");

// Reads one code; its value, and its length in bits in `length`.
inline int huffman_code(const huffman_lut& h, bit_cache& br, int& length) {
  uint32_t e = h.first[br.peek(h.bits)];
  int first_level = 0;
  if (e & LUT_SUBTABLE) [[unlikely]] {
    br.skip(h.bits);
    first_level = h.bits;
    e = huffman_entries[((e & ~LUT_SUBTABLE) >> 13) + br.peek(static_cast<int>((e >> 8) & 31))];
  }
  const int n = static_cast<int>((e >> 8) & 31);
  br.skip(n);
  length = first_level + n;
  return static_cast<int>(e & 0xff);
}

// A count1 quadruple within the budget (its tables are one level deep); a
// code that would cross the budget gives the all-zero quadruple, and the
// bits up to the budget are consumed.
inline int huffman_quad(const huffman_lut& h, bit_cache& br, int& budget) {
  const uint32_t e = h.first[br.peek(h.bits)];
  const int n = static_cast<int>((e >> 8) & 31);
  if (n > budget) {
    br.skip(budget);
    budget = 0;
    return 0;
  }
  br.skip(n);
  budget -= n;
  return static_cast<int>(e & 0xff);
}

// Where requantised values go: one channel, or the side channel of a
// mid/side pair that turns the mid channel already in l into left and right.
template <bool MS>
struct sink {
  float* l;
  float* r;
  int simd;  // the decoder's vector path
  void put(int p, float s) const {
    if constexpr (MS) {
      const float m = l[p];
      r[p] = m - s;
      l[p] = m + s;
    } else {
      l[p] = s;
    }
  }
  void zero(int p) const {
    if constexpr (MS)
      r[p] = l[p];
    else
      l[p] = 0.0f;
  }
  // Four values at p: factor[i] times gain.
  void put4(int p, const float* factor, float gain) const {
#if defined(__SSE2__)
    if (simd >= SIMD_SSE2) {
      const __m128 s = _mm_mul_ps(_mm_load_ps(factor), _mm_set1_ps(gain));
      if constexpr (MS) {
        const __m128 m = _mm_loadu_ps(l + p);
        _mm_storeu_ps(r + p, _mm_sub_ps(m, s));
        _mm_storeu_ps(l + p, _mm_add_ps(m, s));
      } else {
        _mm_storeu_ps(l + p, s);
      }
      return;
    }
#endif
    for (int i = 0; i < 4; i++) put(p + i, factor[i] * gain);
  }
};

// Value pairs of regions 0, 1, 2 (signed comparisons: a region may end
// before it begins).
void region_pairs(const granule_info* gi, int out[3]) {
  const int b = static_cast<int>(gi->big_values);
  const int r1 = static_cast<int>(gi->region1_begin);
  const int r2 = static_cast<int>(gi->region2_begin);
  if (b <= r1) {
    out[0] = b, out[1] = 0, out[2] = 0;
  } else if (b <= r2) {
    out[0] = r1, out[1] = b - r1, out[2] = 0;
  } else {
    out[0] = r1, out[1] = r2 - r1, out[2] = b - r2;
  }
}

// The sign bit s (1: negative) on v.
inline float with_sign(float v, unsigned s) {
  return std::bit_cast<float>(std::bit_cast<uint32_t>(v) ^ (s << 31));
}

// One decoded magnitude x (0..15 from the code) of a big-value pair, with
// its linbits and sign; marks the band when the value is non-zero.
inline float big_value(int x, int linbits, float gain, bit_cache& br, int& budget, int& top, int band) {
  if (!x) return 0.0f;
  top = band;
  if (x == 15 && linbits) {
    budget -= linbits + 1;
    x += static_cast<int>(br.take(linbits));
  } else {
    budget--;
  }
  return with_sign(ispow[x] * gain, br.take(1));
}

// Surplus bits of the granule are skipped; an overrun is reported.
int end_of_granule(decoder_state& d, int budget, const char* who) {
  if (budget < 0) {
    add_notice(d, "%s: Can't rewind stream by %d bits!\n", who, -budget);
    return 1;
  }
  return 0;
}

// The cached reader hands its position back to the frame's bit reader, past
// the surplus bits of the granule.
void leave_granule(bit_reader& bits, const bit_cache& br, int budget) {
  const long at = br.consumed() + std::max(budget, 0);
  bits.wordpointer += at >> 3;
  bits.bitindex = static_cast<int>(at & 7);
}

template <bool MS>
int dequantize(decoder_state& d, const sink<MS>& out, const int* sf, granule_info* gi, int freq_index,
               int sf_bits) {
  const unsigned char(&longLimit)[FREQ_COUNT][23] = d.l3.longLimit;
  const unsigned char(&shortLimit)[FREQ_COUNT][14] = d.l3.shortLimit;
  const int shift = 1 + static_cast<int>(gi->scalefac_scale & 1);
  int budget = static_cast<int>(gi->part2_3_length) - sf_bits;
  int pairs[3];
  region_pairs(gi, pairs);
  const huffman_lut& c1 = quad_luts[gi->count1table_select & 1];
  int quads = (MAX_BIG_VALUES - static_cast<int>(gi->big_values)) >> 1;
  bit_cache br(d.bits.wordpointer, d.bits.bitindex);

  if (gi->block_type != 2) {
    const int* m = map[freq_index][2];
    const int* pretab = gi->preflag ? pretab1 : pretab2;
    int k = 0, left = 0, band = 0, top = -1, p = 0;
    float gain = 0.0f;
    // The long map holds exactly 288 pairs (bands tile 576 lines in whole
    // pairs), and big_values plus two pairs per count1 quadruple never exceed
    // 288, so the map never runs out; nor do the short (288) and mixed
    // (288) maps below.
    auto next_entry = [&] {
      left = m[0];
      band = m[1];
      gain = gi->gain_base[(sf[k] + pretab[k]) << shift];
      m += 2;
      k++;
    };
    for (int r = 0; r < 3; r++) {
      const huffman_lut& h = big_luts[gi->table_select[r] & 31];
      const int linbits = h.linbits;
      for (int n = pairs[r]; n > 0;) {
        if (!left) next_entry();
        // A run of pairs within one band: one gain.
        const int run = std::min(left, n);
        left -= run;
        n -= run;
        for (int i = 0; i < run; i++) {
          br.refill_for(PAIR_BITS);
          const unsigned s = h.signed_pairs[br.peek(h.signed_bits)];
          if (!(s & PAIR_SLOW)) [[likely]] {
            // Short code without escape: values, signs and length at once.
            const int length = static_cast<int>((s >> 10) & 15);
            br.skip(length);
            budget -= length;
            if (s & 0x3ff) top = band;  // signs are set only on non-zero values
            out.put(p, signed_small_pow[(s >> 5) & 31] * gain);
            out.put(p + 1, signed_small_pow[s & 31] * gain);
            p += 2;
            continue;
          }
          int length;
          const int leaf = huffman_code(h, br, length);
          budget -= length;
          const int x = leaf >> 4, y = leaf & 15;
          if (linbits && (x == 15 || y == 15)) [[unlikely]] {
            out.put(p, big_value(x, linbits, gain, br, budget, top, band));
            out.put(p + 1, big_value(y, linbits, gain, br, budget, top, band));
          } else {
            // No escape: the signs of the non-zero values follow the code.
            const unsigned nx = x != 0, ny = y != 0;
            const unsigned two = br.peek(2);
            const unsigned sx = nx & (two >> 1);
            const unsigned sy = ny & (two >> (1 - nx));
            br.skip(static_cast<int>(nx + ny));
            budget -= static_cast<int>(nx + ny);
            if (leaf) top = band;
            out.put(p, with_sign(ispow[x] * gain, sx));
            out.put(p + 1, with_sign(ispow[y] * gain, sy));
          }
          p += 2;
        }
      }
    }
    const uint16_t* quad_table = quad_signed[gi->count1table_select & 1];
    for (; quads > 0 && budget > 0; quads--) {
      // A band that starts here is entered before the quadruple (as its
      // first value would).
      if (!left) next_entry();
      br.refill_for(QUAD_BITS);  // a code and its four signs
      const unsigned e = quad_table[br.peek(QUAD_BITS)];
      const int length = static_cast<int>(e >> 8);
      if (length <= budget && left >= 2) {
        // Both pairs in the current band, code and signs within the budget:
        // no value is cut off.
        br.skip(length);
        budget -= length;
        left -= 2;
        if (e & 15) top = band;
        out.put4(p, quad_values[e & 255], gain);
        p += 4;
        continue;
      }
      const int leaf = huffman_quad(c1, br, budget);
      for (int i = 0; i < 4; i++) {
        if (!(i & 1)) {
          if (!left) next_entry();
          left--;
        }
        if (leaf & (8 >> i)) {
          top = band;
          if (--budget < 0) {
            budget++;
            quads = 0;
            break;  // the zero region below covers the rest
          }
          out.put(p, with_sign(gain, br.take(1)));
        } else {
          out.put(p, 0.0f);
        }
        p++;
      }
      if (!quads) break;
    }
    for (; p < GRANULE_SIZE; p++) out.zero(p);
    gi->long_band_end = static_cast<unsigned>(top + 1);
    gi->subband_limit = static_cast<unsigned>(longLimit[freq_index][top + 1]);
  } else {
    const bool mixed = gi->mixed_block_flag != 0;
    const int* m = map[freq_index][mixed ? 0 : 1];
    const int* const me = mapend[freq_index][mixed ? 0 : 1];
    int top[4] = {-1, -1, -1, -1};
    // The short part of a mixed block: short_band_end counts from its first band.
    if (mixed) top[0] = top[1] = top[2] = mixedSplit[freq_index].first_short_band - 1;
    int k = 0, left = 0, band = 0, p = 0, step = 1, w = 3;
    float gain = 0.0f;
    // Every map tiles the granule exactly; the guard keeps positions inside
    // it whatever a map holds.
    auto put = [&](float s) {
      if (p < GRANULE_SIZE) out.put(p, s);
      p += step;
    };
    auto zero = [&] {
      if (p < GRANULE_SIZE) out.zero(p);
      p += step;
    };
    auto next_entry = [&] {
      left = m[0];
      p = m[1];
      w = m[2];
      band = m[3];
      step = w == 3 ? 1 : 3;
      gain = (w == 3 ? gi->gain_base : gi->window_gain[w])[sf[k] << shift];
      m += 4;
      k++;
    };
    // Region 2 is empty: switched blocks put region 2 at pair 288.
    for (int r = 0; r < 2; r++) {
      const huffman_lut& h = big_luts[gi->table_select[r] & 31];
      const int linbits = h.linbits;
      for (int n = pairs[r]; n > 0; n--) {
        if (!left) next_entry();
        left--;
        br.refill_for(PAIR_BITS);
        int length;
        const int leaf = huffman_code(h, br, length);
        budget -= length;
        put(big_value(leaf >> 4, linbits, gain, br, budget, top[w], band));
        put(big_value(leaf & 15, linbits, gain, br, budget, top[w], band));
      }
    }
    for (; quads > 0 && budget > 0; quads--) {
      br.refill();
      const int leaf = huffman_quad(c1, br, budget);
      for (int i = 0; i < 4; i++) {
        if (!(i & 1)) {
          if (!left) next_entry();
          left--;
        }
        if (leaf & (8 >> i)) {
          top[w] = band;
          if (--budget < 0) {
            budget++;
            // The rest of this pair is zero; the zero pass takes the pairs after it.
            for (int rest = 2 - (i & 1); rest > 0; rest--) zero();
            quads = 0;
            break;
          }
          put(with_sign(gain, br.take(1)));
        } else {
          put(0.0f);
        }
      }
      if (!quads) break;
    }
    // Zero pass: the rest of the current entry, then every later entry.
    for (;;) {
      for (; left > 0; left--) {
        zero();
        zero();
      }
      if (m >= me) break;
      left = m[0];
      p = m[1];
      w = m[2];
      step = w == 3 ? 1 : 3;
      m += 4;
    }
    for (int i = 0; i < 3; i++) gi->short_band_end[i] = static_cast<unsigned>(top[i] + 1);
    gi->long_band_end = static_cast<unsigned>(top[3] + 1);
    const int r = std::max({top[0], top[1], top[2]}) + 1;
    gi->subband_limit = static_cast<unsigned>(r ? shortLimit[freq_index][r]
                                                : longLimit[freq_index][top[3] + 1]);
  }
  leave_granule(d.bits, br, budget);
  return end_of_granule(d, budget, MS ? "sorvan_ms" : "sorvan");
}

}  // namespace

int III_dequantize_sample(decoder_state& d, float xr[GRANULE_SIZE], const int* sf, granule_info* gi,
                          int freq_index, int sf_bits) {
  return dequantize(d, sink<false>{xr, nullptr, d.synth.simd}, sf, gi, freq_index, sf_bits);
}

int III_dequantize_sample_ms(decoder_state& d, float xr[2][GRANULE_SIZE], const int* sf,
                             granule_info* gi, int freq_index, int sf_bits) {
  return dequantize(d, sink<true>{xr[0], xr[1], d.synth.simd}, sf, gi, freq_index, sf_bits);
}

// ---------------------------------------------------------------------------
// Intensity stereo and alias reduction

void III_i_stereo(float xr[2][GRANULE_SIZE], const int* sf, const granule_info* gi,
                  int freq_index, int mid_side, int lsf, const int* illegal) {
  float* const left = xr[0];
  float* const right = xr[1];
  const band_table& bi = bandInfo[freq_index];
  const float* tl;
  const float* tr;
  int positions;
  if (lsf) {
    const int j = static_cast<int>(gi->scalefac_compress & 1);
    tl = mid_side ? pow1_2[j] : pow1_1[j];
    tr = mid_side ? pow2_2[j] : pow2_1[j];
    positions = IS_POS_COUNT_2;
  } else {
    tl = mid_side ? tan1_2 : tan1_1;
    tr = mid_side ? tan2_2 : tan2_1;
    positions = IS_POS_COUNT_1;
  }
  // Position 7 marks a band that is not intensity-coded in MPEG-1; in lsf
  // streams the largest value of the band's scale-factor field does
  // (illegal, per scale factor). Scale factors are at most 4 bits in MPEG-1
  // and 5 bits in lsf streams; the clamp only documents that bound.
  auto process = [&](int index, int n, int count, int step) {
    int s = sf[index];
    if (s == (illegal ? illegal[index] : 7)) return;
    s = std::clamp(s, 0, positions - 1);
    for (; count > 0; count--, n += step) {
      const float v = left[n];
      left[n] = v * tl[s];
      right[n] = v * tr[s];
    }
  };

  if (gi->block_type == 2) {
    // A mixed block: long bands below line 36, then the short bands from
    // first_short_band on (scale factors in that order); a pure short block
    // is all short bands.
    const bool mixed = gi->mixed_block_flag != 0;
    const mixed_split split = mixed ? mixedSplit[freq_index] : mixed_split{0, 0};
    auto index = [&](int b, int w) { return split.long_bands + 3 * (b - split.first_short_band) + w; };
    // Where a short band starts and how wide it is once the long part is off.
    const int short_from = mixed ? MIXED_LONG_LINES : 0;
    bool long_part = mixed;
    for (int w = 0; w < 3; w++) {
      const int b0 = std::max(static_cast<int>(gi->short_band_end[w]), split.first_short_band);
      if (b0 > split.first_short_band) long_part = false;
      auto short_band = [&](int position_of, int b) {
        const int start = std::max(bi.short_start[b], short_from);
        process(index(position_of, w), start + w, bi.short_width[b] - (start - bi.short_start[b]) / 3, 3);
      };
      for (int b = b0; b < 12; b++) short_band(b, b);
      // Band 12 has no position of its own and takes band 11's; only when it
      // lies above the right channel's last non-zero band. In lsf streams a
      // band 12 above a band 11 that is not intensity-coded takes position 0.
      if (b0 <= 12) short_band(lsf && b0 == 12 ? 12 : 11, 12);
    }
    if (long_part) {
      int n = bi.long_start[std::min(static_cast<int>(gi->long_band_end), split.long_bands)];
      for (int band = static_cast<int>(gi->long_band_end); band < split.long_bands; band++) {
        process(band, n, bi.long_width[band], 1);
        n += bi.long_width[band];
      }
    }
  } else {
    // long_band_end is 22 when band 21 itself holds values: nothing to do.
    const int b = static_cast<int>(gi->long_band_end);
    if (b > 21) return;
    int n = bi.long_start[b];
    for (int band = b; band < 21; band++) {
      process(band, n, bi.long_width[band], 1);
      n += bi.long_width[band];
    }
    // Band 21 takes band 20's position.
    process(lsf && b == 21 ? 21 : 20, n, bi.long_width[21], 1);
  }
}

void III_antialias(float xr[GRANULE_SIZE], const granule_info* gi, int simd) {
  int sblim;
  if (gi->block_type == 2)
    sblim = gi->mixed_block_flag ? 1 : 0;  // pure short blocks are not alias-reduced
  else
    sblim = static_cast<int>(std::min(gi->subband_limit, static_cast<unsigned>(SBLIMIT))) - 1;
  int sb = 1;
#if defined(__SSE2__)
  if (simd >= SIMD_SSE2) {
    // The same butterflies, four at a time: the values below the boundary
    // are loaded and stored reversed.
    const __m128 cs0 = _mm_loadu_ps(aa_cs), cs1 = _mm_loadu_ps(aa_cs + 4);
    const __m128 ca0 = _mm_loadu_ps(aa_ca), ca1 = _mm_loadu_ps(aa_ca + 4);
    auto rev = [](__m128 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)); };
    for (; sb <= sblim; sb++) {
      float* b = xr + SSLIMIT * sb;
      const __m128 u0 = rev(_mm_loadu_ps(b - 4)), u1 = rev(_mm_loadu_ps(b - 8));
      const __m128 d0 = _mm_loadu_ps(b), d1 = _mm_loadu_ps(b + 4);
      _mm_storeu_ps(b - 4, rev(_mm_sub_ps(_mm_mul_ps(u0, cs0), _mm_mul_ps(d0, ca0))));
      _mm_storeu_ps(b - 8, rev(_mm_sub_ps(_mm_mul_ps(u1, cs1), _mm_mul_ps(d1, ca1))));
      _mm_storeu_ps(b, _mm_add_ps(_mm_mul_ps(d0, cs0), _mm_mul_ps(u0, ca0)));
      _mm_storeu_ps(b + 4, _mm_add_ps(_mm_mul_ps(d1, cs1), _mm_mul_ps(u1, ca1)));
    }
  }
#endif
  for (; sb <= sblim; sb++) {
    float* up = xr + SSLIMIT * sb - 1;  // last value of subband sb - 1
    float* dn = xr + SSLIMIT * sb;      // first value of subband sb
    for (int k = 0; k < 8; k++) {
      const float u = up[-k];
      const float d = dn[k];
      up[-k] = u * aa_cs[k] - d * aa_ca[k];
      dn[k] = d * aa_cs[k] + u * aa_ca[k];
    }
  }
}

// ---------------------------------------------------------------------------
// Hybrid synthesis

namespace {

// 36-point IMDCT (ISO/IEC 11172-3 2.4.3.4) of one subband (V = float) or of
// one subband per lane (a vector type): the 18 inputs x are folded into even
// and odd 9-point parts whose sums use COS9; tfcos36 and the scaled windows
// finish the transform. x is overwritten; ts[i] gets time slot i, next the
// windowed second half for the following granule.
template <class V>
[[gnu::always_inline]] inline void imdct36(V* x, const V* prev, V* next, const V* w, V* ts) {
  #pragma GCC unroll 18
  for (int k = 17; k >= 1; k--) x[k] += x[k - 1];
  #pragma GCC unroll 18
  for (int k = 17; k >= 3; k -= 2) x[k] += x[k - 2];

  const float* c = COS9;
  const float* t = tfcos36;
  auto out = [&](int u, V s0, V s1) __attribute__((always_inline)) {
    const V sum = s0 + s1;
    const V diff = s0 - s1;
    // prev and next may be one array: read before written.
    ts[8 - u] = prev[8 - u] + diff * w[8 - u];
    ts[9 + u] = prev[9 + u] + diff * w[9 + u];
    next[9 + u] = sum * w[27 + u];
    next[8 - u] = sum * w[26 - u];
  };
  // The four partial sums P1(v), P2(v) of one 9-point part (x[2j + o]).
  struct sums {
    V p1[4], p2[4], alt;
  };
  auto part = [&](int o) __attribute__((always_inline)) {
    const V a0 = x[o], a1 = x[2 + o], a2 = x[4 + o], a3 = x[6 + o], a4 = x[8 + o];
    const V a5 = x[10 + o], a6 = x[12 + o], a7 = x[14 + o], a8 = x[16 + o];
    sums s;
    s.p1[0] = c[1] * a1 + c[3] * a3 + c[5] * a5 + c[7] * a7;
    s.p2[0] = a0 + c[2] * a2 + c[4] * a4 + c[6] * a6 + c[8] * a8;
    s.p1[1] = c[3] * (a1 - a5 - a7);
    s.p2[1] = c[6] * (a2 - a4 - a8) - a6 + a0;
    s.p1[2] = c[5] * a1 - c[3] * a3 - c[7] * a5 + c[1] * a7;
    s.p2[2] = a0 - c[8] * a2 - c[2] * a4 + c[6] * a6 + c[4] * a8;
    s.p1[3] = c[7] * a1 - c[3] * a3 + c[1] * a5 - c[5] * a7;
    s.p2[3] = a0 - c[4] * a2 + c[8] * a4 + c[6] * a6 - c[2] * a8;
    s.alt = a0 - a2 + a4 - a6 + a8;
    return s;
  };
  const sums a = part(0);
  const sums b = part(1);
  #pragma GCC unroll 18
  for (int v = 0; v < 4; v++) {
    out(v, a.p1[v] + a.p2[v], (b.p1[v] + b.p2[v]) * t[v]);
    out(8 - v, a.p2[v] - a.p1[v], (b.p2[v] - b.p1[v]) * t[8 - v]);
  }
  out(4, a.alt, b.alt * t[4]);
}

#if defined(__SSE2__)
// Four subbands at once, one per lane. Their values lie 18 floats apart; the
// first 16 of each go through 4x4 transposes, the last two one by one (a
// full load there would reach past the last subband of the array).
using v4 = __m128;

inline void load_lanes(const float* p, v4* x) {
  #pragma GCC unroll 18
  for (int k = 0; k < 16; k += 4) {
    v4 r0 = _mm_loadu_ps(p + k), r1 = _mm_loadu_ps(p + 18 + k);
    v4 r2 = _mm_loadu_ps(p + 36 + k), r3 = _mm_loadu_ps(p + 54 + k);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    x[k] = r0, x[k + 1] = r1, x[k + 2] = r2, x[k + 3] = r3;
  }
  #pragma GCC unroll 18
  for (int k = 16; k < 18; k++) x[k] = _mm_setr_ps(p[k], p[18 + k], p[36 + k], p[54 + k]);
}

inline void store_lanes(const v4* x, float* p) {
  #pragma GCC unroll 18
  for (int k = 0; k < 16; k += 4) {
    v4 r0 = x[k], r1 = x[k + 1], r2 = x[k + 2], r3 = x[k + 3];
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    _mm_storeu_ps(p + k, r0);
    _mm_storeu_ps(p + 18 + k, r1);
    _mm_storeu_ps(p + 36 + k, r2);
    _mm_storeu_ps(p + 54 + k, r3);
  }
  #pragma GCC unroll 18
  for (int k = 16; k < 18; k++) {
    alignas(16) float lane[4];
    _mm_store_ps(lane, x[k]);
    #pragma GCC unroll 18
    for (int j = 0; j < 4; j++) p[18 * j + k] = lane[j];
  }
}

// Subbands sb..sb+3 (sb even) of one granule, long-block type bt.
void dct36_x4(const float* in, const float* prev, float* next, int bt, float* ts) {
  v4 x[18], p[18], n[18], t[18];
  load_lanes(in, x);
  load_lanes(prev, p);
  imdct36(x, p, n, reinterpret_cast<const v4*>(win_lanes[bt]), t);
  store_lanes(n, next);
  #pragma GCC unroll 18
  for (int i = 0; i < SSLIMIT; i++) _mm_storeu_ps(ts + SBLIMIT * i, t[i]);
}

// Eight subbands at once with AVX2: 8x8 transposes for the first 16 values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
using v8 = __m256;

[[gnu::target("avx2,fma"), gnu::always_inline]] inline void transpose8(v8* r) {
  const v8 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const v8 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const v8 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const v8 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const v8 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  const v8 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  const v8 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const v8 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  const v8 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
  const v8 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
  const v8 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
  const v8 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

[[gnu::target("avx2,fma"), gnu::always_inline]] inline void load_lanes8(const float* p, v8* x) {
  #pragma GCC unroll 18
  for (int k = 0; k < 16; k += 8) {
    v8 r[8];
    #pragma GCC unroll 18
    for (int j = 0; j < 8; j++) r[j] = _mm256_loadu_ps(p + 18 * j + k);
    transpose8(r);
    #pragma GCC unroll 18
    for (int j = 0; j < 8; j++) x[k + j] = r[j];
  }
  #pragma GCC unroll 18
  for (int k = 16; k < 18; k++)
    x[k] = _mm256_setr_ps(p[k], p[18 + k], p[36 + k], p[54 + k], p[72 + k], p[90 + k], p[108 + k], p[126 + k]);
}

[[gnu::target("avx2,fma"), gnu::always_inline]] inline void store_lanes8(const v8* x, float* p) {
  #pragma GCC unroll 18
  for (int k = 0; k < 16; k += 8) {
    v8 r[8];
    #pragma GCC unroll 18
    for (int j = 0; j < 8; j++) r[j] = x[k + j];
    transpose8(r);
    #pragma GCC unroll 18
    for (int j = 0; j < 8; j++) _mm256_storeu_ps(p + 18 * j + k, r[j]);
  }
  #pragma GCC unroll 18
  for (int k = 16; k < 18; k++) {
    alignas(32) float lane[8];
    _mm256_store_ps(lane, x[k]);
    #pragma GCC unroll 18
    for (int j = 0; j < 8; j++) p[18 * j + k] = lane[j];
  }
}

[[gnu::target("avx2,fma")]] void dct36_x8(const float* in, const float* prev, float* next, int bt, float* ts) {
  v8 x[18], p[18], n[18], t[18];
  load_lanes8(in, x);
  load_lanes8(prev, p);
  imdct36(x, p, n, reinterpret_cast<const v8*>(win_lanes8[bt]), t);
  store_lanes8(n, next);
  #pragma GCC unroll 18
  for (int i = 0; i < SSLIMIT; i++) _mm256_storeu_ps(ts + SBLIMIT * i, t[i]);
}
#pragma GCC diagnostic pop
#endif

}  // namespace

// One long-block subband. ts is the subband's column of the output: time
// slot i at ts[32 * i].
void dct36(float* in, const float* prev, float* next, const float* w, float* ts) {
  float t[SSLIMIT];
  imdct36(in, prev, next, w, t);
  for (int i = 0; i < SSLIMIT; i++) ts[SBLIMIT * i] = t[i];
}

// Three 12-point IMDCTs of one short-block subband, windowed and overlapped
// at 6 + 6w within the 36 samples of the granule (ISO/IEC 11172-3 2.4.3.4).
void dct12(const float* in, const float* prev, float* next, const float* w, float* ts) {
  float blk[36];
  for (int i = 0; i < 18; i++) blk[i] = prev[i];
  for (int i = 18; i < 36; i++) blk[i] = 0.0f;
  for (int win_no = 0; win_no < 3; win_no++) {
    const float a0 = in[win_no], a1 = in[3 + win_no], a2 = in[6 + win_no];
    const float a3 = in[9 + win_no], a4 = in[12 + win_no], a5 = in[15 + win_no];
    float d1 = a1 + a0, d2 = a2 + a1, d3 = a3 + a2, d4 = a4 + a3, d5 = a5 + a4;
    d5 += d3;
    d3 += d1;
    d2 *= COS6_1;
    d3 *= COS6_1;
    float t1 = a0 - d4;
    const float t2 = (d1 - d5) * tfcos12[1];
    const float t0 = t1 + t2;
    t1 = t1 - t2;
    const float e = a0 + d4 * COS6_2;
    const float e4 = e + d2, e0 = e - d2;
    const float f = d1 + d5 * COS6_2;
    const float f5 = (f + d3) * tfcos12[0], f1 = (f - d3) * tfcos12[2];
    const float g3 = e4 + f5, g4 = e4 - f5, g2 = e0 + f1, g0 = e0 - f1;
    const float z[12] = {g0, t1, g4, g4, t1, g0, g2, t0, g3, g3, t0, g2};
    float* o = blk + 6 + 6 * win_no;
    for (int m = 0; m < 12; m++) o[m] += z[m] * w[m];
  }
  for (int i = 0; i < 18; i++) {
    ts[SBLIMIT * i] = blk[i];
    next[i] = blk[18 + i];
  }
}

void III_hybrid(layer3_state& l3, float fs_in[GRANULE_SIZE], float ts_out[SSLIMIT][SBLIMIT], int ch,
                const granule_info* gi, int simd) {
  // One overlap per channel, read and written in place: each transform reads
  // a subband's overlap before it writes the subband's next one.
  ch &= 1;
  const float* prev = l3.overlap[ch];
  float* next = l3.overlap[ch];
  float* ts = &ts_out[0][0];
  auto in = [&](int sb) { return fs_in + SSLIMIT * sb; };

  int sb = 0;
  if (gi->mixed_block_flag) {
    dct36(in(0), prev, next, win[0], ts);
    dct36(in(1), prev + SSLIMIT, next + SSLIMIT, win1[0], ts + 1);
    sb = 2;
  }
  // Subbands go in pairs (even, odd); the limit is at most 32, so sb + 1 < 32.
  const int limit = static_cast<int>(std::min(gi->subband_limit, static_cast<unsigned>(SBLIMIT)));
  const unsigned bt = gi->block_type & 3;
#if defined(__SSE2__)
  if (bt != 2 && simd >= SIMD_AVX2) {
    for (; sb + 8 <= ((limit + 1) & ~1); sb += 8) {
      const int o = SSLIMIT * sb;
      dct36_x8(in(sb), prev + o, next + o, static_cast<int>(bt), ts + sb);
    }
  }
  if (bt != 2 && simd >= SIMD_SSE2) {
    // Four at a time while they are all below the limit's pair.
    for (; sb + 4 <= ((limit + 1) & ~1); sb += 4) {
      const int o = SSLIMIT * sb;
      dct36_x4(in(sb), prev + o, next + o, static_cast<int>(bt), ts + sb);
    }
  }
#endif
  for (; sb < limit; sb += 2) {
    const int o = SSLIMIT * sb;
    if (bt == 2) {
      dct12(in(sb), prev + o, next + o, win[2], ts + sb);
      dct12(in(sb + 1), prev + o + SSLIMIT, next + o + SSLIMIT, win1[2], ts + sb + 1);
    } else {
      dct36(in(sb), prev + o, next + o, win[bt], ts + sb);
      dct36(in(sb + 1), prev + o + SSLIMIT, next + o + SSLIMIT, win1[bt], ts + sb + 1);
    }
  }
  for (; sb < SBLIMIT; sb++) {
    const int o = SSLIMIT * sb;
    for (int i = 0; i < SSLIMIT; i++) {
      ts[SBLIMIT * i + sb] = prev[o + i];
      next[o + i] = 0.0f;
    }
  }
}

// ---------------------------------------------------------------------------
// Frame decoder

namespace {

// Main data reaches at most 511 bytes back and starts at most 34 bytes into
// the body (MPEG-1 two-channel side information and a CRC word). Every
// granule that stays within its budget consumes exactly part2_3_length
// (< 4096) bits; the one that overruns it stops the frame after at most
// its scale factors (5 bits x 39) and 288 pairs of the longest codes with
// two 13-bit escapes and signs. The Huffman reader loads bytes ahead.
constexpr int MAX_SIDE_INFO_BYTES = 32 + 2;
constexpr int MAX_OVERRUN_BITS =
    5 * SCALEFAC_COUNT + MAX_BIG_VALUES * (HUFFMAN_MAX_CODE_BITS + 2 * (13 + 1));
constexpr int MAX_MAIN_DATA_BITS = 3 * 4095 + MAX_OVERRUN_BITS;
static_assert(MAX_SIDE_INFO_BYTES + (MAX_MAIN_DATA_BITS + 7) / 8 + bit_cache::READ_AHEAD <= BODY_ROOM,
              "Layer III reads past a body stay inside the zeros behind it");
static_assert(RESERVOIR_SIZE >= 511, "main_data_begin reaches 511 bytes back");

}  // namespace

int do_layer3(decoder_state& d) {
  const frame* fr = &d.fr;
  layer3_state& l3 = d.l3;
  auto& hybridIn = l3.hybridIn;
  // Channel 1's time slots go where channel 0's lines were (see layer3_state).
  float(*const hybridOut[2])[SBLIMIT] = {l3.hybridOut, reinterpret_cast<float(*)[SBLIMIT]>(l3.hybridIn[0])};
  static_assert(sizeof l3.hybridIn[0] == sizeof l3.hybridOut, "a granule's lines fill its time slots");
  int clip = 0;
  const int channels = fr->channels == 2 ? 2 : 1;
  int select = fr->channel_select;
  int out_channels;
  if (channels == 1) {
    out_channels = 1;
    select = 0;
  } else {
    out_channels = select >= 0 ? 1 : 2;
  }
  const int freq_index = std::clamp(fr->freq_index, 0, FREQ_COUNT - 1);
  int mid_side = 0, intensity = 0;
  if (fr->mode == 1) {
    mid_side = fr->mode_extension & 2;
    intensity = fr->mode_extension & 1;
  }
  const int lsf = fr->lsf ? 1 : 0;
  const int granules = lsf ? 1 : 2;

  side_info si{};
  if (lsf)
    III_get_side_info_2(d, &si, channels, mid_side, freq_index, select);
  else
    III_get_side_info_1(d, &si, channels, mid_side, freq_index, select);
  if (d.fault) return clip;

  // Main data that reaches back before this stream's first bytes would be
  // another stream's or nothing: such a frame plays as silence, but still
  // passes through the overlap so that timing and IMDCT state stay right.
  bool have_main_data = set_pointer(d, static_cast<int>(si.main_data_begin)) != 0;
  // A last frame cut short ends at the bytes that arrived: a granule whose
  // main data is not all there plays as silence, as do the granules after
  // it, instead of decoding the zero tail.
  const long main_end_bits = static_cast<long>(std::max(d.buf.body_bytes, 0)) * 8;

  // One array per channel: granule 1 of an MPEG-1 frame may reuse granule 0's
  // scale factors (scfsi).
  int scalefacs[2][SCALEFAC_COUNT] = {};
  // Per right-channel scale factor of an lsf frame, the position that marks
  // its band as not intensity-coded.
  int illegal[SCALEFAC_COUNT];

  for (int gr = 0; gr < granules; gr++) {
    granule_info* g0 = &si.granules[0][gr];
    granule_info* g1 = &si.granules[1][gr];
    if (have_main_data) {
      const long at = static_cast<long>(d.bits.wordpointer - d.buf.bsbuf) * 8 + d.bits.bitindex;
      const long need = static_cast<long>(g0->part2_3_length) + (channels == 2 ? static_cast<long>(g1->part2_3_length) : 0);
      if (at + need > main_end_bits) have_main_data = false;
    }
    if (!have_main_data) {
      g0->block_type = g1->block_type = 0;
      g0->mixed_block_flag = g1->mixed_block_flag = 0;
      g0->subband_limit = g1->subband_limit = 0;
    } else {
      const int bits0 = lsf ? III_get_scale_factors_2(d.bits, scalefacs[0], g0, 0)
                            : III_get_scale_factors_1(d.bits, scalefacs[0], g0);
      if (freq_index == FREQ_8K && g0->block_type == 2 && g0->mixed_block_flag)
        III_mixed_8k_layout(scalefacs[0], nullptr);
      if (III_dequantize_sample(d, hybridIn[0], scalefacs[0], g0, freq_index, bits0)) return clip;

      if (channels == 2) {
        const int bits1 = lsf ? III_get_scale_factors_2(d.bits, scalefacs[1], g1, intensity, illegal)
                              : III_get_scale_factors_1(d.bits, scalefacs[1], g1);
        if (freq_index == FREQ_8K && g1->block_type == 2 && g1->mixed_block_flag)
          III_mixed_8k_layout(scalefacs[1], illegal);
        if (mid_side) {
          if (III_dequantize_sample_ms(d, hybridIn, scalefacs[1], g1, freq_index, bits1))
            return clip;
        } else {
          if (III_dequantize_sample(d, hybridIn[1], scalefacs[1], g1, freq_index, bits1))
            return clip;
        }
        if (intensity)
          III_i_stereo(hybridIn, scalefacs[1], g1, freq_index, mid_side, lsf, lsf ? illegal : nullptr);
        if (mid_side || intensity || select == 3) {
          g0->subband_limit = g1->subband_limit = std::max(g0->subband_limit, g1->subband_limit);
        }
        const int n = SSLIMIT * static_cast<int>(std::min(g1->subband_limit, unsigned{SBLIMIT}));
        if (select == 1) {
          std::memcpy(hybridIn[0], hybridIn[1], sizeof(float) * static_cast<size_t>(n));
        } else if (select == 3) {
          for (int i = 0; i < n; i++) hybridIn[0][i] += hybridIn[1][i];
        }
      }
    }

    for (int c = 0; c < out_channels; c++) {
      // With the right channel alone, channel 0 carries its values and must
      // be transformed with its block type and limits.
      const granule_info* gi = (c == 0 && select == 1 && channels == 2) ? g1 : &si.granules[c][gr];
      III_antialias(hybridIn[c], gi, d.synth.simd);
      III_hybrid(l3, hybridIn[c], hybridOut[c], c, gi, d.synth.simd);
    }

    static_assert(SSLIMIT % 2 == 0, "one channel's slots go two at a time");
    if (out_channels == 1 && fr->synth_mono_pair) {
      for (int s = 0; s < SSLIMIT; s += 2)
        clip += fr->synth_mono_pair(d.synth, hybridOut[0][s], hybridOut[0][s + 1], d.pcm, &d.pcm_fill);
    } else {
      for (int s = 0; s < SSLIMIT; s++) {
        if (out_channels == 1) {
          clip += fr->synth_mono(d.synth, hybridOut[0][s], d.pcm, &d.pcm_fill);
        } else {
          clip += fr->synth(d.synth, hybridOut[0][s], hybridOut[1][s], d.pcm, &d.pcm_fill);
        }
      }
    }
  }
  return clip;
}

void layer3_set_limits(layer3_state& l3, int synth_sblimit) {
  synth_sblimit = std::clamp(synth_sblimit, 0, SBLIMIT);
  // Subbands holding the first n bands; (x - 1) / 18 truncates toward zero.
  for (int j = 0; j < FREQ_COUNT; j++) {
    const band_table& b = bandInfo[j];
    for (int i = 0; i < 23; i++)
      l3.longLimit[j][i] = static_cast<unsigned char>(std::min((b.long_start[i] - 1 + 8) / 18 + 1, synth_sblimit));
    for (int i = 0; i < 14; i++)
      l3.shortLimit[j][i] = static_cast<unsigned char>(std::min((b.short_start[i] - 1) / 18 + 1, synth_sblimit));
  }
}

void layer3_reset(layer3_state& l3) {
  std::memset(l3.overlap, 0, sizeof l3.overlap);
}
