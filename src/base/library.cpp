#include "library.h"

#include <dlfcn.h>

bool shared_library::open(const char* file) {
  if (handle_) return true;
  // Bound at once: a missing function shows here, not in the middle of a
  // stream; local, so that its names meet no other library's.
  handle_ = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = dlerror();
    error_ = why ? why : file;
  }
  return handle_ != nullptr;
}

void* shared_library::find(const char* name) {
  if (!handle_) return nullptr;
  dlerror();
  void* address = dlsym(handle_, name);
  if (!address) {
    const char* why = dlerror();
    error_ = why ? why : std::string(name) + ": not found";
  }
  return address;
}
