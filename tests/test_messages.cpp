// The escaping rule for text sent to front ends.
#include <gtest/gtest.h>

#include <string>

#include "messages.h"

namespace {

TEST(EscapeText, FormatCharactersAreShownAsCodePoints) {
  const struct {
    std::string text, sent;
  } rows[] = {
      // Forged lines for a reader that splits the Unicode way.
      {"Song\xe2\x80\xa8@R SORVAN", "Song\\u{2028}@R SORVAN"},
      {"a\xe2\x80\xa9" "b", "a\\u{2029}b"},
      // song<RLO>3pm.exe shows as song...exe.mp3.
      {"song\xe2\x80\xae" "3pm.exe", "song\\u{202E}3pm.exe"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u{202A}\\u{202B}\\u{202C}\\u{202D}"},
      {"\xe2\x81\xa6x\xe2\x81\xa9", "\\u{2066}x\\u{2069}"},
      {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u{200E}\\u{200F}\\u{061C}"},
      {"in\xe2\x80\x8bvis\xe2\x81\xa0i\xe2\x81\xa4" "ble\xef\xbb\xbf", "in\\u{200B}vis\\u{2060}i\\u{2064}ble\\u{FEFF}"},
      // Neighbours of the ranges are ordinary text: the dashes, U+2065, U+206A.
      {"\xe2\x80\x94\xe2\x80\x90\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b", "\xe2\x80\x94\xe2\x80\x90\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b"},
      // The rule for names holds as before: control bytes, backslash, C1,
      // broken sequences.
      {"t\ta\x1b[2J\\", "t\\x09a\\x1b[2J\\x5c"},
      {"c1\xc2\x9b" "2J cut \xe2\x80", "c1\\xc2\\x9b2J cut \\xe2\\x80"},
      {"Bj\xc3\xb6rk \xf0\x9f\x8e\xb5", "Bj\xc3\xb6rk \xf0\x9f\x8e\xb5"},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(escape_text(r.text), r.sent) << r.sent;
}

TEST(EscapeText, NamesOnTheTerminalKeepTheirFormatCharacters) {
  // Until the terminal takes the rule too, printable_name leaves them.
  EXPECT_EQ(printable_name("a\xe2\x80\xae" "b"), "a\xe2\x80\xae" "b");
}

}  // namespace
