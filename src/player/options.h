// The command line: the option table, its parsing into the settings record,
// the usage texts and the title.
#pragma once

#include <cstdio>

#include "settings.h"

// Exit statuses; 255 (the audio device cannot be opened) comes from the
// output.
constexpr int EXIT_FAILED = 1;          // a usage error, or a name that failed
constexpr int EXIT_NOTHING_PLAYED = 2;  // every name failed
constexpr int EXIT_INTERRUPTED = 130;   // ended by an interrupt, as shells count it

// Reads the options of argv into s (whose program name is set) and returns
// the index of the first name. An option that is wrong ends the run with a
// message and the usage line; --help with the usage text.
int parse_options(int argc, char* argv[], settings& s);

// The title banner.
void print_title(FILE* out);
// The usage line and where to find more, on standard error; exits with 1.
[[noreturn]] void short_usage(const settings& s);
