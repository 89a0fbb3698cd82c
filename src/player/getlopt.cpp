// Option parser: short options, clusters of them, and long options, all
// described by one table.
#include "getlopt.h"

#include <cstdlib>
#include <cstring>

// Walks argv with a shared global cursor: loptind is the element, loptchr the offset inside a
// short-option cluster, 0 between elements. getlopt repeats getsingleopt, which looks up the row
// and moves the cursor past the option before performoption takes an argument there. Rows with a
// target are stored and parsing continues; others return their code.
int loptind = 1;
int loptchr = 0;
char* loptarg = nullptr;

namespace {
char shortopt[2] = {0, 0};
}

const option_entry* findopt(int is_long, const char* name, const option_entry* table) {
  if (!table) return nullptr;
  for (; table->long_name; table++) {
    if (is_long) {
      if (!std::strcmp(table->long_name, name)) return table;
    } else if (table->short_name && table->short_name == *name) {
      return table;
    }
  }
  return nullptr;
}

int performoption(int argc, char* argv[], const option_entry* row) {
  int result = LOPT_CONTINUE;
  if (row->flags & LOPT_ARG) {
    // loptarg still holds the option's name here, so the caller can report it.
    if (loptind >= argc) return LOPT_NOARG;
    // "-k10" arrives with loptchr 2 and yields "10"; "-k 10" arrives at the next element with
    // loptchr 0.
    loptarg = argv[loptind] + loptchr;
    loptind++;
    loptchr = 0;
    if (row->target) {
      if (row->flags & LOPT_STRING)
        *static_cast<char**>(row->target) = strdup(loptarg);
      else
        *static_cast<int*>(row->target) = std::atoi(loptarg);
    } else {
      result = row->value ? row->value : row->short_name;
    }
  } else {
    if (row->target)
      *static_cast<int*>(row->target) = row->value;
    else
      result = row->value ? row->value : row->short_name;
  }
  if (row->handler) row->handler(loptarg);
  return result;
}

int getsingleopt(int argc, char* argv[], const option_entry* table) {
  if (loptind >= argc) return LOPT_END;
  char* element = argv[loptind];
  if (!loptchr) {
    // A lone "-" counts as a name and stays unconsumed at loptind.
    if (element[0] != '-' || !element[1]) return LOPT_END;
    if (element[1] == '-' && !element[2]) {
      loptind++;
      return LOPT_END;
    }
    if (element[1] == '-') {
      loptarg = element + 2;
      loptind++;
      const option_entry* row = findopt(1, loptarg, table);
      return row ? performoption(argc, argv, row) : LOPT_UNKNOWN;
    }
    loptchr = 1;
  }
  shortopt[0] = element[loptchr];
  loptarg = shortopt;
  const option_entry* row = findopt(0, shortopt, table);
  // Advancing before the lookup result is used lets parsing resume after an unknown letter.
  if (!element[++loptchr]) {
    loptchr = 0;
    loptind++;
  }
  return row ? performoption(argc, argv, row) : LOPT_UNKNOWN;
}

int getlopt(int argc, char* argv[], const option_entry* table) {
  int result;
  while ((result = getsingleopt(argc, argv, table)) == LOPT_CONTINUE) {
  }
  return result;
}
