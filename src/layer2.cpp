// Layer II decoder. (Skeleton.)
#include "sorvan.h"

float muls[27][64];

void init_layer2() {}
void get_II_stuff(frame*) {}
int do_layer2(frame*, int, audio_info_struct*) { return 0; }
