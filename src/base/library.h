// Shared libraries that only some runs need (TLS for https, the sound
// library for the device, the screen library for a terminal), loaded when
// first needed: linked at start they would cost every run, a decode to a
// file too, the time to map and relocate them.
#pragma once

#include <string>

// A library's ABI version from its header's macro, as the text of its
// versioned file name ("libssl.so." SORVAN_SONAME_VERSION(OPENSSL_SHLIB_VERSION)).
#define SORVAN_SONAME_TEXT(x) #x
#define SORVAN_SONAME_VERSION(x) SORVAN_SONAME_TEXT(x)

class shared_library {
 public:
  shared_library() = default;
  shared_library(const shared_library&) = delete;
  shared_library& operator=(const shared_library&) = delete;
  // Kept loaded: the library's own exit handlers may still run at exit.
  ~shared_library() = default;

  // Loads the library by its versioned name (as "libssl.so.3"); false, with
  // the reason in error(), when it is missing.
  bool open(const char* file);
  bool loaded() const { return handle_ != nullptr; }

  // Sets fn to the library's function of that name; false, with the reason
  // in error(), when the library has none (an older version).
  template <class F>
  bool bind(F*& fn, const char* name) {
    fn = reinterpret_cast<F*>(find(name));
    return fn != nullptr;
  }
  // The address of a variable of the library, or null.
  void* variable(const char* name) { return find(name); }

  const std::string& error() const { return error_; }

 private:
  void* find(const char* name);
  void* handle_ = nullptr;
  std::string error_;
};

// A library's table of functions, loaded and bound by bind_all on the first
// call for that table, on whichever thread asks first; null when the library
// or one of the functions is missing, with "FILE: reason" in *error (the same
// on every later call).
template <class Table>
const Table* load_library_once(const char* file, bool (*bind_all)(shared_library&, Table&), std::string* error) {
  struct loaded {
    shared_library lib;
    Table functions{};
    bool ready = false;
    std::string why;
  };
  static loaded* const l = [&] {
    auto* made = new loaded;
    made->ready = made->lib.open(file) && bind_all(made->lib, made->functions);
    if (!made->ready) made->why = std::string(file) + ": " + made->lib.error();
    return made;
  }();
  if (!l->ready && error) *error = l->why;
  return l->ready ? &l->functions : nullptr;
}
