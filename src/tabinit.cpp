// Synthesis tables. (Skeleton.)
#include "sorvan.h"

// Holds zero-filled synthesis tables, which make_decode_tables leaves unchanged whatever its
// argument.
float decwin[512 + 32];
namespace {
float cos64[16], cos32[8], cos16[4], cos8[2], cos4[1];
}
float* pnts[5] = {cos64, cos32, cos16, cos8, cos4};

void make_decode_tables(long) {}
