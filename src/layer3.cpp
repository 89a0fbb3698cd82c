// Layer III decoder. (Skeleton.)
#include "sorvan.h"

void init_layer3(int) {}
int do_layer3(frame*, int, audio_info_struct*) { return 0; }
