#include "curses_library.h"

#include "library.h"

namespace {

// libncurses brings libtinfo in (setupterm, tigetstr); its handle finds both.
constexpr const char* curses_file = "libncurses.so." SORVAN_SONAME_VERSION(NCURSES_VERSION_MAJOR);

bool bind_all(shared_library& lib, curses_library& f) {
#define BIND(name) lib.bind(f.name, #name)
  if (!(BIND(setupterm) && BIND(set_curterm) && BIND(del_curterm) && BIND(tigetstr) && BIND(newterm) &&
        BIND(endwin) && BIND(cbreak) && BIND(noecho) && BIND(nodelay) && BIND(wrefresh) && BIND(wclear) &&
        BIND(wgetch)))
    return false;
#undef BIND
  f.stdscr = static_cast<WINDOW**>(lib.variable("stdscr"));
  return f.stdscr != nullptr;
}

}  // namespace

const curses_library* load_curses_library(std::string* error) {
  return load_library_once<curses_library>(curses_file, bind_all, error);
}
