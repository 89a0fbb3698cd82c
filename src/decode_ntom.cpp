// N-to-M rate conversion. (Skeleton.)
#include "sorvan.h"

void synth_ntom_set_step(long, long) {}
int synth_ntom(float*, int, unsigned char*, int*) { return 0; }
int synth_ntom_8bit(float*, int, unsigned char*, int*) { return 0; }
int synth_ntom_mono(float*, unsigned char*, int*) { return 0; }
int synth_ntom_mono2stereo(float*, unsigned char*, int*) { return 0; }
int synth_ntom_8bit_mono(float*, unsigned char*, int*) { return 0; }
int synth_ntom_8bit_mono2stereo(float*, unsigned char*, int*) { return 0; }
