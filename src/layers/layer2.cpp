// Layer II decoder: ISO/IEC 11172-3 2.4.1.6 and 2.4.3.3, with the lower
// sampling frequencies of ISO/IEC 13818-3. Also owns `muls`, the
// requantisation table that Layer I shares.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "bitcache.h"
#include "layers.h"
#include "tables.h"

// muls[k][i] = mulmul[k] * 2^((3 - i) / 3): row k is a quantiser step (or a
// grouped level), column i the scale factor index. 2^((3 - i) / 3) is the
// scale factor 2 * 2^(-i/3) of ISO/IEC 11172-3 Table B.1; index 63 is not a
// valid scale factor and gives 0.
float muls[27][64];

namespace {

constexpr int SBLIMIT = 32;      // subbands of the filter bank
constexpr int SCALE_BLOCK = 12;  // granules of three samples per frame
constexpr int MULS_ROWS = 27;
constexpr int SCALE_INDICES = 64;  // a 6-bit scale factor index
static_assert(sizeof muls == sizeof(float) * MULS_ROWS * SCALE_INDICES);

constexpr int TABLE_COUNT = 5;
constexpr const al_table* tables[TABLE_COUNT] = {alloc_0.data(), alloc_1.data(), alloc_2.data(),
                                                 alloc_3.data(), alloc_4.data()};
constexpr int sblims[TABLE_COUNT] = {27, 30, 8, 12, 30};

// Walks a table's blocks and checks that they are exactly `subbands` long
// and that every entry stays inside what the decoder can index: grouped
// codes of 5, 7, 10 bits (group tables of 32, 128, 1024 triples), raw samples
// of at most 16 bits (getbits takes up to 17; muls has rows up to 26).
constexpr bool table_sound(const al_table* t, std::size_t size, int subbands) {
  std::size_t k = 0;
  for (int sb = 0; sb < subbands; ++sb) {
    if (k >= size || t[k].d != 0 || t[k].bits < 2 || t[k].bits > 4) return false;
    const std::size_t block = std::size_t{1} << t[k].bits;
    if (k + block > size) return false;
    for (std::size_t a = 1; a < block; ++a) {
      const al_table e = t[k + a];
      const bool grouped = (e.d == 3 && e.bits == 5) || (e.d == 5 && e.bits == 7) ||
                           (e.d == 9 && e.bits == 10);
      const bool raw = e.d < 0 && e.bits >= 2 && e.bits <= 16 && e.d == -((1 << (e.bits - 1)) - 1);
      if (!grouped && !raw) return false;
    }
    k += block;
  }
  return k == size;
}
static_assert(table_sound(alloc_0.data(), alloc_0.size(), sblims[0]));
static_assert(table_sound(alloc_1.data(), alloc_1.size(), sblims[1]));
static_assert(table_sound(alloc_2.data(), alloc_2.size(), sblims[2]));
static_assert(table_sound(alloc_3.data(), alloc_3.size(), sblims[3]));
static_assert(table_sound(alloc_4.data(), alloc_4.size(), sblims[4]));

// The most bits a frame can make the decoder read from the start of its body
// whatever its allocations say: the CRC word, the allocation fields, a
// scale factor selection and three 6-bit indices per allocation, and 12
// granules of the widest quantiser of every subband (three 16-bit samples).
constexpr long worst_case_bits(const al_table* t, int subbands, int channels) {
  long bits = 16;
  for (int sb = 0; sb < subbands; ++sb) {
    const int nbal = t->bits;
    long widest = 0;
    for (int a = 1; a < (1 << nbal); ++a)
      widest = std::max<long>(widest, t[a].d < 0 ? 3 * t[a].bits : t[a].bits);
    bits += channels * (nbal + 2 + 3 * 6 + SCALE_BLOCK * widest);
    t += 1 << nbal;
  }
  return bits;
}
constexpr long worst_case_bytes() {
  long bits = 0;
  for (int i = 0; i < TABLE_COUNT; ++i) bits = std::max(bits, worst_case_bits(tables[i], sblims[i], 2));
  // The cached reader of the samples loads up to 15 bytes ahead.
  return (bits + 7) / 8 + bit_cache::READ_AHEAD;
}
// 35964 bits (Table B.2b, two channels): 4496 bytes and the read-ahead. The
// frame buffer holds them from the body's start, zeros behind the body, so a
// body shorter than its allocations claim is read as if zeros followed,
// never beyond the buffer.
static_assert(worst_case_bytes() == 4496 + bit_cache::READ_AHEAD);
static_assert(worst_case_bytes() <= BODY_ROOM, "Layer II reads must stay in the body room");

// Table choice for MPEG-1, ISO/IEC 11172-3 Annex B.2: [freq_index]
// [2 - channels][bitrate_index], values index `tables`. The bit rate per
// channel decides. The free format takes the table of the high rates, as the
// tables' headings have it: B.2a at 48 kHz, B.2b at 44.1 and 32 kHz; the
// forbidden index 15 takes Table B.2a.
constexpr int translate[3][2][16] = {
    {{1, 2, 2, 2, 2, 2, 2, 0, 0, 0, 1, 1, 1, 1, 1, 0}, {1, 2, 2, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}},
    {{0, 2, 2, 2, 2, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {{1, 3, 3, 3, 3, 3, 3, 0, 0, 0, 1, 1, 1, 1, 1, 0}, {1, 3, 3, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}},
};
constexpr int LSF_TABLE = 4;

// Grouped levels, ISO/IEC 11172-3 2.4.3.3.4: an L-level sample v (0 .. L-1)
// is (v - (L - 1) / 2) * 2 / L before scaling. `base` maps each digit to the
// muls row of that factor (row 1 = -2/3 and row 2 = 2/3 also serve the nine
// levels as -6/9 and 6/9).
constexpr int GROUPED_KINDS = 3;
constexpr int tablen[GROUPED_KINDS] = {3, 5, 9};
constexpr int base[GROUPED_KINDS][9] = {
    {1, 0, 2},
    {17, 18, 0, 19, 20},
    {21, 1, 22, 23, 0, 24, 25, 2, 26},
};

// One triple of muls rows per possible code (5, 7 and 10 bits). Codes from
// L^3 on are invalid and keep three zero rows: three zero samples.
int grp_3tab[32 * 3];
int grp_5tab[128 * 3];
int grp_9tab[1024 * 3];
int* const grp_tables[GROUPED_KINDS] = {grp_3tab, grp_5tab, grp_9tab};
static_assert(3 * 3 * 3 <= 32 && 5 * 5 * 5 <= 128 && 9 * 9 * 9 <= 1024);

// Group table of a grouped entry, indexed by its level count d (3, 5, 9; the
// tables admit no other, see table_sound).
int* const group_of_levels[10] = {nullptr, nullptr, nullptr, grp_3tab, nullptr,
                                  grp_5tab, nullptr, nullptr, nullptr, grp_9tab};

// What a frame's record says about its allocation syntax, clamped so that no
// walk leaves the table: the subband count never exceeds the table's own, the
// joint-stereo bound never exceeds the subband count.
struct layout {
  const al_table* table;
  int channels;  // 1 or 2
  int sblimit;
  int jsbound;   // first subband with one allocation for both channels
};

layout layout_of(const frame* fr) {
  layout l{tables[0], fr->channels == 2 ? 2 : 1, 0, 0};
  for (int i = 0; i < TABLE_COUNT; ++i) {
    if (fr->alloc_table == tables[i]) {
      l.table = tables[i];
      l.sblimit = std::clamp(fr->sblimit, 0, sblims[i]);
    }
  }
  // A bound past the table's last subband (4..16 against 8 or 12
  // subbands of Tables B.2c and B.2d) means no subband is shared.
  l.jsbound = l.channels == 2 ? std::clamp(fr->joint_bound, 0, l.sblimit) : l.sblimit;
  return l;
}

// Reads the allocation fields, the scale factor selection information and
// the scale factor indices (ISO/IEC 11172-3 2.4.1.6). Each non-zero
// allocation gets three indices, one per third of the frame.
void II_step_one(bit_reader& br, unsigned int* bit_alloc, unsigned int* scale, const frame* fr) {
  const layout l = layout_of(fr);
  const al_table* block = l.table;
  unsigned int* ba = bit_alloc;
  if (l.channels == 2) {
    int sb = 0;
    for (; sb < l.jsbound; ++sb) {
      const int nbal = block->bits;
      *ba++ = getbits(br, nbal);
      *ba++ = getbits(br, nbal);
      block += 1 << nbal;
    }
    for (; sb < l.sblimit; ++sb) {
      const int nbal = block->bits;
      ba[0] = ba[1] = getbits(br, nbal);
      ba += 2;
      block += 1 << nbal;
    }
  } else {
    for (int sb = 0; sb < l.sblimit; ++sb) {
      const int nbal = block->bits;
      *ba++ = getbits(br, nbal);
      block += 1 << nbal;
    }
  }

  const int count = l.sblimit * l.channels;
  unsigned int scfsi_buf[2 * SBLIMIT];
  for (int i = 0; i < count; ++i)
    if (bit_alloc[i]) scfsi_buf[i] = getbits_fast(br, 2);

  unsigned int* sc = scale;
  for (int i = 0; i < count; ++i) {
    if (!bit_alloc[i]) continue;
    // Which thirds of the frame share an index (scfsi, ISO/IEC 11172-3
    // 2.4.2.7): 0 none, 1 the first two, 2 all three, 3 the last two.
    switch (scfsi_buf[i]) {
      case 0:
        sc[0] = getbits_fast(br, 6);
        sc[1] = getbits_fast(br, 6);
        sc[2] = getbits_fast(br, 6);
        break;
      case 1:
        sc[0] = sc[1] = getbits_fast(br, 6);
        sc[2] = getbits_fast(br, 6);
        break;
      case 2:
        sc[0] = sc[1] = sc[2] = getbits_fast(br, 6);
        break;
      default:
        sc[0] = getbits_fast(br, 6);
        sc[1] = sc[2] = getbits_fast(br, 6);
        break;
    }
    sc += 3;
  }
}

// Reads and requantises one granule (three samples per subband and
// channel). `part` (0, 1, 2) picks the scale factor index of the frame's
// third the granule belongs to.
void II_step_two(bit_reader& bits, const unsigned int* bit_alloc, float fraction[2][4][SBLIMIT],
                 const unsigned int* scale, const frame* fr, int part) {
  const layout l = layout_of(fr);
  const al_table* block = l.table;
  const unsigned int* ba = bit_alloc;
  // Three samples of a subband are at most 3 x 16 bits: one refill each.
  bit_cache br(bits.wordpointer, bits.bitindex);
  int sb = 0;
  for (; sb < l.jsbound; ++sb) {
    for (int ch = 0; ch < l.channels; ++ch) {
      float(*f)[SBLIMIT] = fraction[ch];
      const unsigned int a = *ba++;
      if (!a) {
        f[0][sb] = f[1][sb] = f[2][sb] = 0.0f;
        continue;
      }
      br.refill();  // only for subbands that carry samples
      const al_table e = block[a];
      const unsigned int index = scale[part];
      scale += 3;
      if (e.d < 0) {
        const float m = muls[e.bits][index];
#pragma GCC unroll 3
        for (int j = 0; j < 3; ++j) f[j][sb] = static_cast<float>(static_cast<int>(br.take_any(e.bits)) + e.d) * m;
      } else {
        const int* t = group_of_levels[e.d] + 3 * br.take_any(e.bits);
#pragma GCC unroll 3
        for (int j = 0; j < 3; ++j) f[j][sb] = muls[t[j]][index];
      }
    }
    block += 1 << block->bits;
  }
  // Shared subbands: one set of samples, scaled by each channel's own index.
  float(*f0)[SBLIMIT] = fraction[0];
  float(*f1)[SBLIMIT] = fraction[1];
  for (; sb < l.sblimit; ++sb) {
    const unsigned int a = *ba;
    ba += 2;
    if (!a) {
      f0[0][sb] = f0[1][sb] = f0[2][sb] = 0.0f;
      f1[0][sb] = f1[1][sb] = f1[2][sb] = 0.0f;
    } else {
      br.refill();
      const al_table e = block[a];
      const unsigned int left = scale[part];
      const unsigned int right = scale[3 + part];
      scale += 6;
      if (e.d < 0) {
#pragma GCC unroll 3
        for (int j = 0; j < 3; ++j) {
          const float v = static_cast<float>(static_cast<int>(br.take_any(e.bits)) + e.d);
          f0[j][sb] = v * muls[e.bits][left];
          f1[j][sb] = v * muls[e.bits][right];
        }
      } else {
        const int* t = group_of_levels[e.d] + 3 * br.take_any(e.bits);
#pragma GCC unroll 3
        for (int j = 0; j < 3; ++j) {
          f0[j][sb] = muls[t[j]][left];
          f1[j][sb] = muls[t[j]][right];
        }
      }
    }
    block += 1 << block->bits;
  }
  br.hand_back(bits);
  // Subbands the table does not carry, and those the synthesis leaves out.
  const int top = std::min(std::clamp(fr->synth_sblimit, 0, SBLIMIT), l.sblimit);
  for (int ch = 0; ch < l.channels; ++ch)
    for (int j = 0; j < 3; ++j)
      for (int i = top; i < SBLIMIT; ++i) fraction[ch][j][i] = 0.0f;
}

}  // namespace

void init_layer2() {
  for (int kind = 0; kind < GROUPED_KINDS; ++kind) {
    const int levels = tablen[kind];
    const int* b = base[kind];
    int* t = grp_tables[kind];
    // Code c = j*L^2 + k*L + l: the first sample is the lowest base-L digit.
    for (int j = 0; j < levels; ++j)
      for (int k = 0; k < levels; ++k)
        for (int l = 0; l < levels; ++l) {
          *t++ = b[l];
          *t++ = b[k];
          *t++ = b[j];
        }
  }

  // Row 0 silence; row 1 and rows 17..26 the grouped levels -2/3, 4/5 steps
  // and 2/9 steps; row k = 2..16 the step 2 / (2^k - 1) of a k-bit quantiser
  // (row 2 also the grouped +2/3).
  double mulmul[MULS_ROWS] = {0.0, -2.0 / 3.0};
  for (int k = 2; k <= 16; ++k) mulmul[k] = 2.0 / ((1 << k) - 1);
  const double grouped[10] = {-4.0 / 5, -2.0 / 5, 2.0 / 5, 4.0 / 5, -8.0 / 9,
                              -4.0 / 9, -2.0 / 9, 2.0 / 9, 4.0 / 9, 8.0 / 9};
  std::copy(grouped, grouped + 10, mulmul + 17);
  for (int k = 0; k < MULS_ROWS; ++k) {
    for (int i = 0; i < SCALE_INDICES - 1; ++i)
      muls[k][i] = static_cast<float>(mulmul[k] * std::pow(2.0, (3.0 - i) / 3.0));
    muls[k][SCALE_INDICES - 1] = 0.0f;
  }
}

void get_II_stuff(frame* fr) {
  int table = LSF_TABLE;
  if (!fr->lsf) {
    const int freq = std::clamp(fr->freq_index, 0, 2);
    const int mono = fr->channels == 1 ? 1 : 0;
    table = translate[freq][mono][fr->bitrate_index & 15];
  }
  fr->alloc_table = tables[table];
  fr->sblimit = sblims[table];
}

int do_layer2(decoder_state& d) {
  const frame* fr = &d.fr;
  bit_reader& br = d.bits;
  const int single = I_channel_choice(fr);
  unsigned int bit_alloc[2 * SBLIMIT];
  unsigned int scale[2 * SBLIMIT * 3];
  // Two granules, synthesised together: [granule & 1][channel][row].
  float fraction[2][2][4][SBLIMIT] = {};
  int clip = 0;

  const unsigned char* const start = br.wordpointer;
  const long start_bit = br.bitindex;
  const long have = delivered_bits(d);
  bool cut = false;

  II_step_one(br, bit_alloc, scale, fr);
  static_assert(SCALE_BLOCK % 2 == 0, "granules go two at a time");
  for (int g = 0; g < SCALE_BLOCK; ++g) {
    float(*f)[4][SBLIMIT] = fraction[g & 1];
    // Granules of a frame cut short whose samples did not arrive are silence.
    if (!cut) {
      II_step_two(br, bit_alloc, f, scale, fr, g >> 2);
      cut = (br.wordpointer - start) * 8L + br.bitindex - start_bit > have;
    }
    if (cut) std::memset(f, 0, sizeof fraction[0]);
    if (g & 1) {
      // The six slots of the two granules, two by two.
      float* slots[6][2];
      for (int k = 0; k < 6; ++k)
        for (int ch = 0; ch < 2; ++ch) slots[k][ch] = fraction[k / 3][ch][k % 3];
      for (int k = 0; k < 6; k += 2)
        clip += I_synth_slots(d, single, slots[k][0], slots[k][1], slots[k + 1][0], slots[k + 1][1]);
    }
  }
  return clip;
}
