// Polyphase synthesis, 4to1. (Skeleton.)
#include "sorvan.h"

// Plain entry points that each return 0 as the clip count and touch neither the output buffer nor
// the fill position.
int synth_4to1(float*, int, unsigned char*, int*) { return 0; }
int synth_4to1_8bit(float*, int, unsigned char*, int*) { return 0; }
int synth_4to1_mono(float*, unsigned char*, int*) { return 0; }
int synth_4to1_mono2stereo(float*, unsigned char*, int*) { return 0; }
int synth_4to1_8bit_mono(float*, unsigned char*, int*) { return 0; }
int synth_4to1_8bit_mono2stereo(float*, unsigned char*, int*) { return 0; }
