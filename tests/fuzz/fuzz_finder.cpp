// Fuzz target of the decoder's frame finder: the bytes pushed in pieces, as
// a socket delivers them. Every frame handed out must lie within what was
// pushed and within the largest frame; after the end the finder never asks
// for more.
//
// Input: four bytes that give the piece sizes (1 + 8 * byte, in turn), then
// the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "stream_finder.h"

namespace {

void drain_finder(finder::stream_finder& f, size_t fed, bool ended) {
  finder::frame_view v;
  for (int n = 0; n < 100000; n++) {
    const finder::result r = f.next(&v);
    if (r != finder::result::frame) {
      if (ended && r != finder::result::end) __builtin_trap();
      return;
    }
    if (v.length < 4 || v.length > v.size || v.size > 2884 || v.length > fed) __builtin_trap();
    fuzz_support::touch(v.data, v.length);
  }
  __builtin_trap();  // a finder that never stops
}

}  // namespace

int fuzz_finder_one(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t* pieces = data;
  data += 4;
  size -= 4;
  finder::stream_finder f;
  size_t at = 0;
  for (size_t k = 0; at < size; k++) {
    const size_t n = std::min<size_t>(1 + 8 * static_cast<size_t>(pieces[k % 4]), size - at);
    f.feed(data + at, n);
    at += n;
    drain_finder(f, at, false);
  }
  f.end();
  drain_finder(f, at, true);
  for (const tags::tag_set* set : {&f.front_tags(), &f.later_tags(), &f.appended_tags()})
    for (const tags::field& field : set->fields)
      for (const std::string& s : field.values)
        if (s.empty() || s.size() > tags::FIELD_MAX || tags::safe_text(s) != s) __builtin_trap();
  return 0;
}

#ifndef SORVAN_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz_finder_one(data, size); }
#endif
