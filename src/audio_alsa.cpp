// Device layer over ALSA. (Skeleton.)
#include "audio.h"

// Answers the device layer's calls without touching ALSA: opening yields 1, the setup calls yield
// 0, and playback reports all len bytes taken.
void audio_info_struct_init(audio_info_struct* ai) {
  // While rate or channels is -1, listening_time subtracts no output delay.
  ai->rate = -1;
  ai->gain = -1;
  ai->output = -1;
  ai->device = nullptr;
  ai->channels = -1;
  ai->format = -1;
}
int audio_open(audio_info_struct*) { return 1; }
int audio_reset_parameters(audio_info_struct*) { return 0; }
int audio_rate_best_match(audio_info_struct*) { return 0; }
int audio_set_rate(audio_info_struct*) { return 0; }
int audio_set_channels(audio_info_struct*) { return 0; }
int audio_set_format(audio_info_struct*) { return 0; }
int audio_get_formats(audio_info_struct*) { return FMT_S16; }
int audio_play_samples(audio_info_struct*, unsigned char*, int len) { return len; }
int audio_close(audio_info_struct*) { return 0; }
