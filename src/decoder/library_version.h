// The library's version, "major.minor.patch": its major number is the
// interface's (SORVAN_API_VERSION) and the shared library's soname.
#pragma once

#define SORVAN_LIBRARY_VERSION "2.2.0"
