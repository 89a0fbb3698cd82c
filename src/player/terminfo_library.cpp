#include "terminfo_library.h"

// For the library's version only.
#define NCURSES_NOMACROS
#include <curses.h>

#include "library.h"

namespace {

constexpr const char* tinfo_file = "libtinfo.so." SORVAN_SONAME_VERSION(NCURSES_VERSION_MAJOR);

bool bind_all(shared_library& lib, terminfo_library& f) {
  return lib.bind(f.setupterm, "setupterm") && lib.bind(f.set_curterm, "set_curterm") &&
         lib.bind(f.del_curterm, "del_curterm");
}

}  // namespace

const terminfo_library* load_terminfo_library(std::string* error) {
  return load_library_once<terminfo_library>(tinfo_file, bind_all, error);
}
