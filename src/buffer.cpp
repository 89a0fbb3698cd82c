// Output routing and the buffer process. (Skeleton.)
#include "xfermem.h"

// Holds global output state; no process is started here, and flush and handover merely reset
// pcm_point without writing samples.
unsigned char* pcm_sample = nullptr;
int pcm_point = 0;
int audiobufsize = 16384;
xfermem_desc* buffermem = nullptr;
volatile pid_t buffer_pid = 0;

void audio_flush(int, audio_info_struct*) { pcm_point = 0; }
void init_output() {}
void buffer_loop(audio_info_struct*, const void*) {}
int output_handover(int) { pcm_point = 0; return 0; }
int output_set_format(const audio_info_struct*) { return 0; }
int end_output(int) { return 0; }
// Installs no handler, so the signal's disposition stays unchanged.
sighandler_fn catchsignal(int, sighandler_fn) { return nullptr; }
