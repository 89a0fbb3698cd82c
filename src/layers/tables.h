// Layer II bit allocation tables.
//
// Each table is a run of blocks, one block per subband. A block holds 2^nbal
// entries (bits, d): entry 0 is (nbal, 0), the width of the subband's
// allocation field; entry a describes allocation code a:
//   d > 0  grouped quantisation with d levels (3, 5 or 9): the three samples
//          of a granule travel as one code of `bits` bits;
//   d < 0  three separate samples of `bits` bits (2^bits - 1 levels); d is
//          -(2^(bits-1) - 1), the offset that centres the raw value.
//
// The blocks are generated below from the rows of the standards, which list
// for every subband the number of quantisation levels of each allocation code.
#pragma once

#include <array>
#include <cstddef>

#include "layers.h"

namespace alloc_detail {

// Consecutive subbands that share one row of the standard's table.
struct band_row {
  int subbands;
  int nbal;            // width of the allocation field, 2 to 4 bits
  int levels[16];      // levels of allocation codes 0 .. 2^nbal - 1 (code 0: none)
};

// Grouping of ISO/IEC 11172-3 2.4.3.3.4 (Table B.4): 3, 5 and 9 levels send
// three samples as one 5-, 7- or 10-bit code; all other classes have
// 2^bits - 1 levels and send each sample with `bits` bits.
constexpr al_table quantiser(int levels) {
  if (levels == 3) return {5, 3};
  if (levels == 5) return {7, 5};
  if (levels == 9) return {10, 9};
  short bits = 0;
  while ((1 << bits) - 1 < levels) ++bits;
  return {bits, static_cast<short>(-((1 << (bits - 1)) - 1))};
}

template <std::size_t R>
constexpr std::size_t entry_count(const std::array<band_row, R>& rows) {
  std::size_t n = 0;
  for (const band_row& r : rows) n += static_cast<std::size_t>(r.subbands) << r.nbal;
  return n;
}

template <std::size_t R>
constexpr int subband_count(const std::array<band_row, R>& rows) {
  int n = 0;
  for (const band_row& r : rows) n += r.subbands;
  return n;
}

template <std::size_t N, std::size_t R>
constexpr std::array<al_table, N> build(const std::array<band_row, R>& rows) {
  std::array<al_table, N> t{};
  std::size_t k = 0;
  for (const band_row& r : rows) {
    for (int sb = 0; sb < r.subbands; ++sb) {
      t[k++] = {static_cast<short>(r.nbal), 0};
      for (int a = 1; a < (1 << r.nbal); ++a) t[k++] = quantiser(r.levels[a]);
    }
  }
  return t;
}

// Every level count of a row must be one the quantiser knows, exactly.
template <std::size_t R>
constexpr bool rows_valid(const std::array<band_row, R>& rows) {
  for (const band_row& r : rows) {
    if (r.nbal < 2 || r.nbal > 4 || r.levels[0] != 0) return false;
    for (int a = 1; a < (1 << r.nbal); ++a) {
      const int levels = r.levels[a];
      const al_table q = quantiser(levels);
      if (q.d > 0) continue;
      if (q.bits < 2 || q.bits > 16 || (1 << q.bits) - 1 != levels) return false;
    }
  }
  return true;
}

// ISO/IEC 11172-3 Table B.2a: 27 subbands (higher bit rates at 48 kHz, and
// the middle ones at 44.1 and 32 kHz).
inline constexpr std::array<band_row, 4> rows_b2a = {{
    {3, 4, {0, 3, 7, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383, 32767, 65535}},
    {8, 4, {0, 3, 5, 7, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 65535}},
    {12, 3, {0, 3, 5, 7, 9, 15, 31, 65535}},
    {4, 2, {0, 3, 5, 65535}},
}};

// ISO/IEC 11172-3 Table B.2b: Table B.2a extended to 30 subbands (highest
// bit rates at 44.1 and 32 kHz).
inline constexpr std::array<band_row, 4> rows_b2b = {{
    {3, 4, {0, 3, 7, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383, 32767, 65535}},
    {8, 4, {0, 3, 5, 7, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 65535}},
    {12, 3, {0, 3, 5, 7, 9, 15, 31, 65535}},
    {7, 2, {0, 3, 5, 65535}},
}};

// ISO/IEC 11172-3 Table B.2c: 8 subbands (low bit rates at 44.1 and 48 kHz).
inline constexpr std::array<band_row, 2> rows_b2c = {{
    {2, 4, {0, 3, 5, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383, 32767}},
    {6, 3, {0, 3, 5, 9, 15, 31, 63, 127}},
}};

// ISO/IEC 11172-3 Table B.2d: 12 subbands (low bit rates at 32 kHz).
inline constexpr std::array<band_row, 2> rows_b2d = {{
    {2, 4, {0, 3, 5, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383, 32767}},
    {10, 3, {0, 3, 5, 9, 15, 31, 63, 127}},
}};

// ISO/IEC 13818-3 Table B.1: 30 subbands, all bit rates at the lower
// sampling frequencies (16, 22.05 and 24 kHz, and the MPEG-2.5 ones).
inline constexpr std::array<band_row, 3> rows_lsf = {{
    {4, 4, {0, 3, 5, 7, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383}},
    {7, 3, {0, 3, 5, 9, 15, 31, 63, 127}},
    {19, 2, {0, 3, 5, 9}},
}};

static_assert(rows_valid(rows_b2a) && rows_valid(rows_b2b) && rows_valid(rows_b2c) &&
              rows_valid(rows_b2d) && rows_valid(rows_lsf));
static_assert(subband_count(rows_b2a) == 27 && subband_count(rows_b2b) == 30 &&
              subband_count(rows_b2c) == 8 && subband_count(rows_b2d) == 12 &&
              subband_count(rows_lsf) == 30);

}  // namespace alloc_detail

inline constexpr auto alloc_0 =
    alloc_detail::build<alloc_detail::entry_count(alloc_detail::rows_b2a)>(alloc_detail::rows_b2a);
inline constexpr auto alloc_1 =
    alloc_detail::build<alloc_detail::entry_count(alloc_detail::rows_b2b)>(alloc_detail::rows_b2b);
inline constexpr auto alloc_2 =
    alloc_detail::build<alloc_detail::entry_count(alloc_detail::rows_b2c)>(alloc_detail::rows_b2c);
inline constexpr auto alloc_3 =
    alloc_detail::build<alloc_detail::entry_count(alloc_detail::rows_b2d)>(alloc_detail::rows_b2d);
inline constexpr auto alloc_4 =
    alloc_detail::build<alloc_detail::entry_count(alloc_detail::rows_lsf)>(alloc_detail::rows_lsf);

// The first block of Table B.2a: (4, 0), then 3 levels grouped, 7 levels in
// 3 bits, ..., 65535 levels in 16 bits.
static_assert(alloc_0[0].bits == 4 && alloc_0[0].d == 0 && alloc_0[1].bits == 5 &&
              alloc_0[1].d == 3 && alloc_0[2].bits == 3 && alloc_0[2].d == -3 &&
              alloc_0[3].bits == 4 && alloc_0[3].d == -7 && alloc_0[15].bits == 16 &&
              alloc_0[15].d == -32767);
static_assert(alloc_0.size() == 3 * 16 + 8 * 16 + 12 * 8 + 4 * 4);
static_assert(alloc_4.size() == 4 * 16 + 7 * 8 + 19 * 4);
