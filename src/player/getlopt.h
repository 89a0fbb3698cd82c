// Table-driven parser for short (-k 10, -k10, -vq) and long (--skip 10) options.
#pragma once

constexpr int LOPT_ARG = 1;     // the option takes an argument
constexpr int LOPT_STRING = 2;  // store a copy of the argument, not its atoi value

constexpr int LOPT_END = 0;
constexpr int LOPT_UNKNOWN = -1;
constexpr int LOPT_NOARG = -2;
constexpr int LOPT_CONTINUE = -3;

// Where the parser stands in the argument vector.
struct option_parser {
  int argc = 0;
  char** argv = nullptr;
  int index = 1;          // the next element to read
  int chr = 0;            // within a cluster of short options: the next letter
  char* arg = nullptr;    // the argument of the option just read, or its name
  char shortopt[2] = {};  // the letter of a short option just read
  void* context = nullptr;  // handed to the handlers
};

struct option_entry {
  char short_name;        // 0: no short form
  const char* long_name;  // nullptr ends the table
  int flags;
  // Called with the argument (or the option's name) after the target is set.
  void (*handler)(option_parser& parser, const char* arg);
  void* target;  // int* or char** (with LOPT_STRING)
  int value;
};

// The next option: LOPT_END at the first name (parser.index then points at
// it), LOPT_UNKNOWN or LOPT_NOARG (parser.arg names the option), or the
// value (else the letter) of a row with neither a target nor a handler.
int getlopt(option_parser& parser, const option_entry* table);
int getsingleopt(option_parser& parser, const option_entry* table);
int performoption(option_parser& parser, const option_entry* row);
const option_entry* findopt(int is_long, const char* name, const option_entry* table);
