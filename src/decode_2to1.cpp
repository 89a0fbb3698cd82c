// Polyphase synthesis, 2to1. (Skeleton.)
#include "sorvan.h"

int synth_2to1(float*, int, unsigned char*, int*) { return 0; }
int synth_2to1_8bit(float*, int, unsigned char*, int*) { return 0; }
int synth_2to1_mono(float*, unsigned char*, int*) { return 0; }
int synth_2to1_mono2stereo(float*, unsigned char*, int*) { return 0; }
int synth_2to1_8bit_mono(float*, unsigned char*, int*) { return 0; }
int synth_2to1_8bit_mono2stereo(float*, unsigned char*, int*) { return 0; }
