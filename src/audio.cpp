// Output format negotiation. (Skeleton.)
#include "audio.h"

#include "sorvan.h"

// Holds the one shared settings record; negotiation leaves it unchanged and gives fixed answers.
audio_info_struct ai;

void audio_capabilities(audio_info_struct*) {}
void audio_fit_capabilities(audio_info_struct*, int, long) {}
int rate2num(long) { return -1; }
const char* audio_encoding_name(int) { return "Unknown"; }
