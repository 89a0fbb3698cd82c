// Table-driven parser for short (-k 10, -k10, -vq) and long (--skip 10) options.
#pragma once

constexpr int LOPT_ARG = 1;     // the option takes an argument
constexpr int LOPT_STRING = 2;  // store a copy of the argument, not its atoi value

constexpr int LOPT_END = 0;
constexpr int LOPT_UNKNOWN = -1;
constexpr int LOPT_NOARG = -2;
constexpr int LOPT_CONTINUE = -3;

struct option_entry {
  char short_name;        // 0: no short form
  const char* long_name;  // nullptr ends the table
  int flags;
  void (*handler)(const char*);
  void* target;  // int* or char** (with LOPT_STRING)
  int value;
};

extern int loptind;
extern int loptchr;
extern char* loptarg;

int getlopt(int argc, char* argv[], const option_entry* table);
int getsingleopt(int argc, char* argv[], const option_entry* table);
int performoption(int argc, char* argv[], const option_entry* row);
const option_entry* findopt(int is_long, const char* name, const option_entry* table);
