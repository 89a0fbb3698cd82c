// Synthesis tables: the cosine coefficients of the fast 32-point transform
// (dct64) and the synthesis window in the layout of each family's window
// sums; the state's set-up.
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>

#include "synth.h"

namespace {

constexpr int WINDOW_TAPS = 512;  // D[0..511], ISO/IEC 11172-3 Table 3-B.3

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

// 32768 D[i]: the integers of intwinbase halved, exact in float.
constexpr float tap(int i) {
  const int j = i <= 256 ? i : WINDOW_TAPS - i;
  return ((i / 64) % 2 ? -0.5f : 0.5f) * static_cast<float>(intwinbase[j]);
}

// The window of family F (synth.h): for age m = k & 15 the taps of samples
// F l and 32 - F (l + 1). Even ages read the row a = X[16..31], odd ages
// b = X[16..0], which is V[32..48] negated: odd ages take their taps
// negated. Sample 32 - i reads -a[i] at even ages (V[32 - i] = -V[i]) and
// -b[i] at odd ones (V[64 - i] = V[32 + i]): always the tap negated.
template <int F, class T>
constexpr synthesis::window_table<F, T> make_window() {
  constexpr int N = synthesis::LANES<F>;
  synthesis::window_table<F, T> t{};
  for (int k = 0; k < 32; k++) {
    const int m = k & 15;
    for (int l = 0; l < N; l++) {
      t.taps[k][l] = static_cast<T>((m % 2 ? -1 : 1) * tap(32 * m + F * l));
      t.taps[k][N + l] = static_cast<T>(-tap(32 * m + 32 - F * (l + 1)));
    }
  }
  return t;
}

float cos64[16], cos32[8], cos16[4], cos8[2], cos4[1];

constexpr double PI = 3.141592653589793;

}  // namespace

namespace synthesis {
constinit const window_table<1, float> window_full = make_window<1, float>();
constinit const window_table<2, float> window_half = make_window<2, float>();
constinit const window_table<4, float> window_quarter = make_window<4, float>();
constinit const window_table<1, double> window_full_precise = make_window<1, double>();
constinit const window_table<2, double> window_half_precise = make_window<2, double>();
constinit const window_table<4, double> window_quarter_precise = make_window<4, double>();
folded_tables folded;
}  // namespace synthesis

float synth_window_tap(int i) { return i >= 0 && i < WINDOW_TAPS ? tap(i) : 0.0f; }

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
  // The folded products' coefficients: cos((2n + 1) k pi / 64) of the
  // value k each lane computes.
  auto c = [](int n, int k) { return std::cos((2 * n + 1) * k * PI / 64); };
  synthesis::folded_tables& f = synthesis::folded;
  for (int n = 0; n < 16; n++)
    for (int l = 0; l < 16; l++) f.odd[n][l] = c(n, synthesis::FOLDED_ODD[l]);
  for (int n = 0; n < 8; n++)
    for (int l = 0; l < 8; l++) {
      f.by4[n][l] = c(n, synthesis::FOLDED_BY4[l]);
      f.by2[n][l] = c(n, synthesis::FOLDED_BY2[l]);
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
  synth_set_scale(s, scale);
  synth_ntom_set_step(s, 1, 1);
  for (auto& channel : s.equalizer)
    for (float& factor : channel) factor = 1.0f;
}

void synth_set_scale(synth_state& s, long scale) {
  // In double: -f -2147483648 is exact there.
  s.scale = static_cast<float>(static_cast<double>(scale) / 32768.0);
}
