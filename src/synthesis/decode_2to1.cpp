// Polyphase synthesis at 1/2 of the stream's rate: the full-rate filter
// bank evaluated only at every second sample, with half the transform and
// half the window sums. The callers confine the decoded subbands to the
// lower half, so no further filtering is done here.
#include "synth.h"

SORVAN_FIXED_FAMILY(2to1, 2)
