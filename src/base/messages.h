// Text for the user on standard error: names made safe to print, and the
// progress line ended before any other message.
#pragma once

#include <string>
#include <string_view>

// The one rule for text shown on the terminal or sent to a front end
// (names, tags, ICY titles, servers' words): every byte a terminal could act
// on is shown as \xNN: the control bytes (C0, DEL and the C1 range of
// UTF-8), bytes that form no valid UTF-8, and the backslash, so that the
// escapes cannot be faked. Characters that are valid but move or hide text
// are shown as \u{XXXX}: U+2028 and U+2029 (a front end that splits lines
// the Unicode way would read a forged line), the bidirectional controls
// U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069 and the invisible
// U+200B-U+200D, U+2060-U+2064, U+FEFF. Other UTF-8 stays as it is. The
// result is valid UTF-8 without control characters. Names come from users,
// play-lists and servers; printed raw, an escape sequence in one could
// retitle the terminal or write its clipboard.
std::string escape_text(std::string_view text);
// The same rule, by the name the messages about names use.
inline std::string printable_name(std::string_view text) { return escape_text(text); }

// Length of the valid UTF-8 sequence (RFC 3629: no overlong forms, no
// surrogates, nothing past U+10FFFF) that starts at text[at], or 0.
size_t utf8_length(std::string_view text, size_t at);

// The progress line is printed with a carriage return in front and no line
// end, so that the next one overwrites it. The player and its buffer process
// share this state: a message from either ends the open line first.
void progress_line_opened();
// Ends the progress line, if one is open, with a line end.
void end_progress_line();

// A message on standard error, after ending the progress line.
[[gnu::format(printf, 1, 2)]] void message(const char* format, ...);
// "NAME: text of errno", as perror prints it, with the name made printable.
void system_message(const char* name);
