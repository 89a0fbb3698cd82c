// Counts every allocation made through operator new, to show that a code
// path allocates nothing. It defines the program's replacement allocation
// functions (over malloc and free), so one file of a test program includes
// it, and only one.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

inline std::atomic<long> allocations{0};

// g++ takes the pairing of new with free for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  allocations++;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The library allocates with new (std::nothrow): it comes here too, so that
// its delete finds memory of malloc's.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  allocations++;
  return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

#pragma GCC diagnostic pop
