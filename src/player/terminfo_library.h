// The terminfo library's terminal-type lookup, loaded when keys are taken
// from a terminal: a run without one (a pipe, a front-end, CI) never maps
// libtinfo.
#pragma once

#include <string>

// Declared here rather than taken from term.h, which also defines a macro
// for every terminal capability (lines, columns, bell, tab, newline, ...)
// that would rewrite those words anywhere it is included.
struct term;
extern "C" {
int setupterm(const char* name, int fd, int* error);  // 0 (OK) when the type is known
term* set_curterm(term* terminal);
int del_curterm(term* terminal);
}

struct terminfo_library {
  decltype(&::setupterm) setupterm;
  decltype(&::set_curterm) set_curterm;
  decltype(&::del_curterm) del_curterm;
};

// The functions, loaded on the first call; null when the library or one of
// them is missing, with why in *error.
const terminfo_library* load_terminfo_library(std::string* error);
