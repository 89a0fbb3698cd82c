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

size_t utf8_length(std::string_view text, size_t at) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(text[at + k]); };
  const unsigned char c = b(0);
  const size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
  if (n == 0 || at + n > text.size()) return 0;
  for (size_t k = 1; k < n; k++)
    if ((b(k) & 0xc0) != 0x80) return 0;
  if (c == 0xe0 && b(1) < 0xa0) return 0;
  if (c == 0xed && b(1) > 0x9f) return 0;
  if (c == 0xf0 && b(1) < 0x90) return 0;
  if (c == 0xf4 && b(1) > 0x8f) return 0;
  return n;
}

namespace {

// The code point of the valid sequence of length bytes at text[at].
char32_t code_point(std::string_view text, size_t at, size_t length) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(text[at + k]); };
  char32_t c = length == 2 ? b(0) & 0x1f : length == 3 ? b(0) & 0x0f : b(0) & 0x07;
  for (size_t k = 1; k < length; k++) c = (c << 6) | (b(k) & 0x3f);
  return c;
}

// Characters that are valid and print nothing, yet move or hide text: the
// line and paragraph separators (a reader that splits lines the Unicode way
// would see a new line), the bidirectional controls, and the invisible
// format characters (a name could show its end reversed or hide a part):
// the soft hyphen, the joiners and word joiners, the deprecated format
// controls, the byte-order mark, the interlinear annotation marks, the
// shorthand and musical format controls and the tag characters.
bool hidden_format(char32_t c) {
  return c == 0x00ad || c == 0x061c || c == 0x180e || (c >= 0x200b && c <= 0x200f) ||
         (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206f) ||
         c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb) || (c >= 0x1bca0 && c <= 0x1bca3) ||
         (c >= 0x1d173 && c <= 0x1d17a) || c == 0xe0001 || (c >= 0xe0020 && c <= 0xe007f);
}

}  // namespace

std::string escape_text(std::string_view text) {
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
      if (const char32_t cp = code_point(text, i, length); hidden_format(cp)) {
        char code[12];
        std::snprintf(code, sizeof code, "\\u{%04X}", static_cast<unsigned>(cp));
        out += code;
      } else {
        out.append(text.substr(i, length));
      }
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
