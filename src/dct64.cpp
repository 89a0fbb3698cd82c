// 32-point fast cosine transform of the polyphase synthesis. (Skeleton.)
#include "sorvan.h"

void dct64(float*, float*, const float*) {}
