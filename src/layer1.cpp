// Layer I decoder. (Skeleton.)
#include "sorvan.h"

int do_layer1(frame*, int, audio_info_struct*) { return 0; }
