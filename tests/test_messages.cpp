// The one escaping rule for text shown on the terminal and sent to front ends.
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
      // The soft hyphen, the deprecated controls, an annotation mark, the
      // tag characters (a hidden "hi" with its cancel tag).
      {"soft\xc2\xadhy\xe2\x81\xaa\xe2\x81\xaf\xef\xbf\xb9", "soft\\u{00AD}hy\\u{206A}\\u{206F}\\u{FFF9}"},
      {"x\xf3\xa0\x81\xa8\xf3\xa0\x81\xa9\xf3\xa0\x81\xbf", "x\\u{E0068}\\u{E0069}\\u{E007F}"},
      // Neighbours of the ranges are ordinary text: the dashes, U+2065,
      // U+2070, U+00AC, U+FFFC, U+E0080.
      {"\xe2\x80\x94\xe2\x80\x90\xe2\x81\xa5\xe2\x81\xb0\xd8\x9b\xc2\xac\xef\xbf\xbc\xf3\xa0\x82\x80",
       "\xe2\x80\x94\xe2\x80\x90\xe2\x81\xa5\xe2\x81\xb0\xd8\x9b\xc2\xac\xef\xbf\xbc\xf3\xa0\x82\x80"},
      // The rule for names holds as before: control bytes, backslash, C1,
      // broken sequences.
      {"t\ta\x1b[2J\\", "t\\x09a\\x1b[2J\\x5c"},
      {"c1\xc2\x9b" "2J cut \xe2\x80", "c1\\xc2\\x9b2J cut \\xe2\\x80"},
      {"Bj\xc3\xb6rk \xf0\x9f\x8e\xb5", "Bj\xc3\xb6rk \xf0\x9f\x8e\xb5"},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(escape_text(r.text), r.sent) << r.sent;
}

TEST(EscapeText, NamesOnTheTerminalTakeTheSameRule) {
  EXPECT_EQ(printable_name("song\xe2\x80\xae" "3pm.exe\x1b"), "song\\u{202E}3pm.exe\\x1b");
}

}  // namespace
