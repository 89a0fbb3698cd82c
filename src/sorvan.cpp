// The player's driver. (Skeleton.)
#include <cstdlib>
#include "sorvan.h"

#include "audio.h"
#include "xfermem.h"

parameter param = {0, 0, 0, 0, OUTPUT_AUDIO, 0, 0, 1, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0};
const char* prgName = "sorvan";
long outscale = 32768;
int numframes = -1;
int startFrame = 0;
volatile sig_atomic_t intflag = 0;
volatile sig_atomic_t remflag = 0;
int frontend_type = 0;
char* listname = nullptr;

void usage(const char*) { std::exit(1); }
void print_title() {}
void set_verbose(const char*) { param.verbose++; }
void set_output(const char*) {}
void catch_interrupt(int) { intflag = 1; }
void catch_child(int) {}
char* find_next_file(int, char**) { return nullptr; }
void init_input(int, char**) {}
void shuffle_files(int) {}
char* get_next_file(int, char**) { return nullptr; }
void play_frame(int, frame*) {}
void set_synth_functions(frame*) {}
void reset_audio() {}
void term_open(const char*) {}
void term_control(frame*, int*, int) {}
void term_refresh() {}
void term_close() {}
char* handle_remote() { return nullptr; }
void catch_remote(int) {}
void print_rheader(frame*) {}

int sorvan_main(int, char**) { return 0; }

#ifndef SORVAN_NO_MAIN
int main(int argc, char* argv[]) { return sorvan_main(argc, argv); }
#endif
