// Option parser: short options, clusters of them, and long options, all
// described by one table.
#include "getlopt.h"

#include <cstdlib>
#include <cstring>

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

int performoption(option_parser& p, const option_entry* row) {
  int result = LOPT_CONTINUE;
  if (row->flags & LOPT_ARG) {
    if (p.index >= p.argc) return LOPT_NOARG;
    p.arg = p.argv[p.index] + p.chr;
    p.index++;
    p.chr = 0;
    if (row->target) {
      if (row->flags & LOPT_STRING)
        *static_cast<char**>(row->target) = strdup(p.arg);
      else
        *static_cast<int*>(row->target) = std::atoi(p.arg);
    } else if (!row->handler) {
      result = row->value ? row->value : row->short_name;
    }
  } else {
    if (row->target)
      *static_cast<int*>(row->target) = row->value;
    else if (!row->handler)
      result = row->value ? row->value : row->short_name;
  }
  if (row->handler) row->handler(p, p.arg);
  return result;
}

int getsingleopt(option_parser& p, const option_entry* table) {
  if (p.index >= p.argc) return LOPT_END;
  char* element = p.argv[p.index];
  if (!p.chr) {
    if (element[0] != '-' || !element[1]) return LOPT_END;
    if (element[1] == '-' && !element[2]) {
      p.index++;
      return LOPT_END;
    }
    if (element[1] == '-') {
      p.arg = element + 2;
      p.index++;
      const option_entry* row = findopt(1, p.arg, table);
      return row ? performoption(p, row) : LOPT_UNKNOWN;
    }
    p.chr = 1;
  }
  p.shortopt[0] = element[p.chr];
  p.arg = p.shortopt;
  const option_entry* row = findopt(0, p.shortopt, table);
  if (!element[++p.chr]) {
    p.chr = 0;
    p.index++;
  }
  return row ? performoption(p, row) : LOPT_UNKNOWN;
}

int getlopt(option_parser& p, const option_entry* table) {
  int result;
  while ((result = getsingleopt(p, table)) == LOPT_CONTINUE) {
  }
  return result;
}
