// Equalizer: one factor per subband and channel. (Skeleton.)
#include "sorvan.h"

float equalizer[2][32];

void do_equalizer(float*, int) {}
void load_equalizer() {}
