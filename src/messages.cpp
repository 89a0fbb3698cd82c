// Text for the user on standard error.
#include "messages.h"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Length of the UTF-8 sequence that starts at text[at], or 0 when no valid
// one starts there (overlong forms, surrogates and code points above
// U+10FFFF are invalid).
size_t utf8_length(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length;
  unsigned char low = 0x80, high = 0xbf;  // range of the first continuation byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; i++)
    if ((byte(at + i) & 0xc0) != 0x80) return 0;
  return length;
}

// Whether the progress line is open. Shared with the buffer process (a fork
// of the player, which reports its own output errors), so it lives in a
// mapping both keep.
std::atomic<int>* map_line_state() {
  void* p = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    static std::atomic<int> own{0};
    return &own;
  }
  return new (p) std::atomic<int>(0);
}

std::atomic<int>* const line_open = map_line_state();

}  // namespace

std::string printable_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
      i++;
      continue;
    }
    // U+0080..U+009F, the C1 controls, are encoded as C2 80..C2 9F.
    const size_t length = c >= 0x80 ? utf8_length(text, i) : 0;
    if (length && !(c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0)) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    char code[5];
    std::snprintf(code, sizeof code, "\\x%02x", c);
    out += code;
    i++;
  }
  return out;
}

void progress_line_opened() { line_open->store(1); }

void end_progress_line() {
  if (line_open->exchange(0)) std::fputc('\n', stderr);
}

void message(const char* format, ...) {
  end_progress_line();
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

void system_message(const char* name) {
  const char* text = std::strerror(errno);
  message("%s: %s\n", printable_name(name ? name : "").c_str(), text);
}
