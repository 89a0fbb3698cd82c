// A bit reader for the hot loops of the layer decoders, beside the frame's
// getbits: it starts at wordpointer/bitindex and hands its position back.
#pragma once

#include <cstdint>
#include <cstring>

#include "layers.h"

// A reader over the main data that keeps up to 63 bits in a cache and refills
// it with one 8-byte load: after refill() at least 56 bits are there, enough
// for a whole value pair (19 code bits, two 13-bit escapes and two signs).
// It reads at most 15 bytes past the last bit it hands out; the frame
// buffer's zeros behind the body hold them.
class bit_cache {
 public:
  static constexpr int READ_AHEAD = 15;

  bit_cache(const unsigned char* at, int skip_bits) : base_(at), next_(at) {
    refill();
    skip(skip_bits);
  }
  void refill() {
    uint64_t word;
    std::memcpy(&word, next_, sizeof word);
    buf_ |= __builtin_bswap64(word) >> count_;
    next_ += (63 - count_) >> 3;
    count_ |= 56;
  }
  // At least n (<= 56) bits held.
  void refill_for(int n) {
    if (count_ < n) refill();
  }
  // 1 <= n <= 32 and n <= the bits held.
  unsigned peek(int n) const { return static_cast<unsigned>(buf_ >> (64 - n)); }
  void skip(int n) {
    buf_ <<= n;
    count_ -= n;
  }
  unsigned take(int n) {
    const unsigned v = peek(n);
    skip(n);
    return v;
  }
  // 0 <= n <= 32.
  unsigned take_any(int n) {
    const unsigned v = static_cast<unsigned>((buf_ >> 1) >> (63 - n));
    skip(n);
    return v;
  }
  // Bits handed out since the start byte.
  long consumed() const { return (next_ - base_) * 8L - count_; }
  // Moves the frame's bit reader to here.
  void hand_back(bit_reader& r) const {
    const long at = consumed();
    r.wordpointer = const_cast<unsigned char*>(base_) + (at >> 3);
    r.bitindex = static_cast<int>(at & 7);
  }

 private:
  const unsigned char* base_;
  const unsigned char* next_;
  uint64_t buf_ = 0;
  int count_ = 0;
};

