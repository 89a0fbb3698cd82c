// Synthesis tables: the cosine coefficients of the fast 32-point transform
// (dct64) and the synthesis window with the output scale folded in.
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>

#include "synth.h"

namespace {

constexpr int WINDOW_TAPS = 512;  // D[0..511], ISO/IEC 11172-3 Table 3-B.3
constexpr int WINDOW_ROWS = 17;   // decwin rows 0..16; rows 17..31 mirror rows 15..1
constexpr int ROW_LENGTH = 32;    // 16 values, stored twice
static_assert(WINDOW_ROWS * ROW_LENGTH == sizeof(synth_state::decwin) / sizeof(float),
              "decwin holds 17 rows of 32");
static_assert(WINDOW_TAPS / 32 * 2 == ROW_LENGTH, "a row holds its 16 taps twice");

// Synthesis window coefficients D[0..256] of ISO/IEC 11172-3, Annex B,
// Table 3-B.3, times 65536, with the sign inverted where floor(j / 64) is
// odd: intwinbase[j] = (-1)^floor(j/64) * 65536 * D[j]. D[257..511] follow by
// the window's symmetry D[i] = (-1)^floor(i/64) * intwinbase[512 - i] / 65536.
// clang-format off
constexpr std::array<int, 257> intwinbase = {
    0, -1, -1, -1, -1, -1, -1, -2, -2, -2, -2, -3, -3, -4, -4, -5,
    -5, -6, -7, -7, -8, -9, -10, -11, -13, -14, -16, -17, -19, -21, -24, -26,
    -29, -31, -35, -38, -41, -45, -49, -53, -58, -63, -68, -73, -79, -85, -91, -97,
    -104, -111, -117, -125, -132, -139, -147, -154, -161, -169, -176, -183, -190, -196, -202, -208,
    -213, -218, -222, -225, -227, -228, -228, -227, -224, -221, -215, -208, -200, -189, -177, -163,
    -146, -127, -106, -83, -57, -29, 2, 36, 72, 111, 153, 197, 244, 294, 347, 401,
    459, 519, 581, 645, 711, 779, 848, 919, 991, 1064, 1137, 1210, 1283, 1356, 1428, 1498,
    1567, 1634, 1698, 1759, 1817, 1870, 1919, 1962, 2001, 2032, 2057, 2075, 2085, 2087, 2080, 2063,
    2037, 2000, 1952, 1893, 1822, 1739, 1644, 1535, 1414, 1280, 1131, 970, 794, 605, 402, 185,
    -45, -288, -545, -814, -1095, -1388, -1692, -2006, -2330, -2663, -3004, -3351, -3705, -4063, -4425, -4788,
    -5153, -5517, -5879, -6237, -6589, -6935, -7271, -7597, -7910, -8209, -8491, -8755, -8998, -9219, -9416, -9585,
    -9727, -9838, -9916, -9959, -9966, -9935, -9863, -9750, -9592, -9389, -9139, -8840, -8492, -8092, -7640, -7134,
    -6574, -5959, -5288, -4561, -3776, -2935, -2037, -1082, -70, 998, 2122, 3300, 4533, 5818, 7154, 8540,
    9975, 11455, 12980, 14548, 16155, 17799, 19478, 21189, 22929, 24694, 26482, 28289, 30112, 31947, 33791, 35640,
    37489, 39336, 41176, 43006, 44821, 46617, 48390, 50137, 51853, 53534, 55178, 56778, 58333, 59838, 61289, 62684,
    64019, 65290, 66494, 67629, 68692, 69679, 70590, 71420, 72169, 72835, 73415, 73908, 74313, 74630, 74856, 74992,
    75038,
};
// clang-format on
static_assert(intwinbase.size() == WINDOW_TAPS / 2 + 1, "D[0..256]; the rest by symmetry");

float cos64[16], cos32[8], cos16[4], cos8[2], cos4[1];

constexpr double PI = 3.141592653589793;

}  // namespace

float* const pnts[5] = {cos64, cos32, cos16, cos8, cos4};
double pnts_precise[5][16];

namespace {

void make_cosine_tables() {
  // Butterfly coefficients of the fast DCT: table t (divisor d = 64 >> t,
  // length 16 >> t) holds 1 / (2 cos((2k + 1) pi / d)).
  for (int t = 0; t < 5; t++) {
    const int divisor = 64 >> t;
    const int length = 16 >> t;
    for (int k = 0; k < length; k++) {
      pnts_precise[t][k] = 1.0 / (2.0 * std::cos((2 * k + 1) * PI / divisor));
      pnts[t][k] = static_cast<float>(pnts_precise[t][k]);
    }
  }
}

}  // namespace

void synthesis_tables_init() {
  static std::once_flag once;
  std::call_once(once, make_cosine_tables);
}

void synth_state_init(synth_state& s, long scale) {
  std::memset(&s, 0, sizeof s);
  synth_state_reset(s);
  synth_select_simd(s, 0);
  synth_ntom_set_step(s, 1, 1);
  make_decode_window(s.decwin, scale);
  for (auto& channel : s.equalizer)
    for (float& factor : channel) factor = 1.0f;
}

void make_decode_window(float* decwin, long scale) {

  // Window tap i is -scale * D[i]; the sign flips every 64 taps (sigma is -1
  // where floor(i / 64) is even). Everything in double: -f -2147483648 makes
  // sigma * scale overflow a 32-bit product.
  const double scaled = static_cast<double>(scale);
  for (int i = 0; i < WINDOW_TAPS; i++) {
    const int row = i % 32;
    if (row > 16) continue;  // rows 17..31 are rows 15..1 read backwards
    const int column = i / 32;
    const int j = i <= 256 ? i : WINDOW_TAPS - i;
    const double sigma = (i / 64) % 2 == 0 ? -1.0 : 1.0;
    const float w = static_cast<float>(intwinbase[j] / 65536.0 * (sigma * scaled));
    decwin[ROW_LENGTH * row + column] = w;
    decwin[ROW_LENGTH * row + column + 16] = w;
  }
}
