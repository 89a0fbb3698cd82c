// The screen library's functions as the key-control screen calls them,
// loaded when a run opens the screen on a terminal: a run without one
// (a pipe, a front-end, CI) never maps libncurses and libtinfo.
#pragma once

// The functions without the library's macros (clear, refresh, ...) that
// would rewrite any call of that name.
#define NCURSES_NOMACROS
#include <curses.h>

#include <string>

// The terminal-type lookup of the screen library's terminfo layer. Declared
// here rather than taken from term.h, which also defines a macro for every
// terminal capability (lines, columns, bell, tab, newline, ...) that would
// rewrite those words anywhere it is included.
struct term;
extern "C" {
int setupterm(const char* name, int fd, int* error);
term* set_curterm(term* terminal);
int del_curterm(term* terminal);
char* tigetstr(const char* name);
}

struct curses_library {
  decltype(&::setupterm) setupterm;
  decltype(&::set_curterm) set_curterm;
  decltype(&::del_curterm) del_curterm;
  decltype(&::tigetstr) tigetstr;
  decltype(&::newterm) newterm;
  decltype(&::endwin) endwin;
  decltype(&::cbreak) cbreak;
  decltype(&::noecho) noecho;
  decltype(&::nodelay) nodelay;
  decltype(&::wrefresh) wrefresh;
  decltype(&::wclear) wclear;
  decltype(&::wgetch) wgetch;
  WINDOW** stdscr;  // the library's variable
};

// The functions, loaded on the first call; null when the library or one of
// them is missing, with why in *error.
const curses_library* load_curses_library(std::string* error);
