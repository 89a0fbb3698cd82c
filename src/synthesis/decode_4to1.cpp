// Polyphase synthesis at 1/4 of the stream's rate: the full-rate filter
// bank evaluated only at every fourth sample, with a quarter of the
// transform and of the window sums. The callers confine the decoded
// subbands to the lower quarter, so no further filtering is done here.
#include "synth.h"

SORVAN_FIXED_FAMILY(4to1, 4)
