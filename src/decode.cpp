// Polyphase synthesis, 1to1. (Skeleton.)
#include "sorvan.h"

int synth_1to1(float*, int, unsigned char*, int*) { return 0; }
int synth_1to1_8bit(float*, int, unsigned char*, int*) { return 0; }
int synth_1to1_mono(float*, unsigned char*, int*) { return 0; }
int synth_1to1_mono2stereo(float*, unsigned char*, int*) { return 0; }
int synth_1to1_8bit_mono(float*, unsigned char*, int*) { return 0; }
int synth_1to1_8bit_mono2stereo(float*, unsigned char*, int*) { return 0; }

unsigned char* conv16to8 = nullptr;
void make_conv16to8_table(int) {}
