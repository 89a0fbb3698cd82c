// The manual page: it documents every option the player takes (and none it
// does not), and renders without a warning.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testkit.h"

namespace {

std::string source_text(const std::string& relative) {
  return testkit::as_string(testkit::read_file(testkit::source_dir() + "/" + relative));
}

// The options of the player's table, as written on a command line: "-k"
// and "--skip" for the row {'k', "skip", ...}, "--left" for {0, "left", ...}.
std::set<std::string> player_options() {
  const std::string code = source_text("src/player/options.cpp");
  const size_t begin = code.find("option_entry opts[] = {");
  const size_t end = code.find("\n};", begin);
  std::set<std::string> names;
  if (begin == std::string::npos || end == std::string::npos) return names;
  const std::string table = code.substr(begin, end - begin);
  for (size_t row = table.find("\n"); (row = table.find('{', row)) != std::string::npos; row++) {
    size_t at = table.find_first_not_of(" \t", row + 1);
    std::string letter;
    if (table.compare(at, 1, "'") == 0) {
      const size_t close = table.find('\'', at + 2);  // a letter written '\x' takes two
      letter = table.substr(at + 1, close - at - 1);
      if (letter.size() == 2 && letter[0] == '\\') letter.erase(0, 1);
      at = close + 1;
    } else if (table.compare(at, 1, "0") == 0) {
      at++;
    } else {
      continue;
    }
    at = table.find_first_not_of(" \t,", at);
    if (table.compare(at, 1, "\"") != 0) continue;  // the end row: nullptr
    const size_t close = table.find('"', at + 1);
    if (!letter.empty()) names.insert("-" + letter);
    names.insert("--" + table.substr(at + 1, close - at - 1));
  }
  return names;
}

// A roff line as text: without its macro name, font changes and quotes,
// with "\-" as "-".
std::string tag_text(const std::string& line) {
  std::string out;
  size_t i = 0;
  if (!line.empty() && line[0] == '.') i = std::min(line.find(' '), line.size());
  for (; i < line.size(); i++) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      const char escaped = line[++i];
      if (escaped == '-') {
        out += '-';
      } else {
        out += ' ';
        if (escaped == 'f') i++;  // \fB, \fI, \fR, \fP
      }
    } else {
      out += line[i] == '"' || line[i] == ',' || line[i] == '|' ? ' ' : line[i];
    }
  }
  return out;
}

// The options the manual page describes: those in the tags (the line after
// ".TP") of its OPTIONS section.
std::set<std::string> documented_options() {
  std::istringstream page(source_text("man/sorvan.1"));
  std::set<std::string> names;
  bool in_options = false;
  bool tag_next = false;
  for (std::string line; std::getline(page, line);) {
    if (line.rfind(".SH", 0) == 0) in_options = line.find("OPTIONS") != std::string::npos;
    if (!in_options) continue;
    if (line.rfind(".TP", 0) == 0) {
      tag_next = true;
      continue;
    }
    if (!tag_next) continue;
    tag_next = false;
    std::istringstream words(tag_text(line));
    for (std::string w; words >> w;)
      if ((w.size() == 2 && w[0] == '-' && w[1] != '-') || (w.size() > 2 && w.rfind("--", 0) == 0))
        names.insert(w);
  }
  return names;
}

TEST(Manual, DocumentsEveryOptionOfThePlayerAndNoOther) {
  const std::set<std::string> options = player_options();
  // A table that could not be read must not pass for one with nothing to
  // document.
  ASSERT_TRUE(options.count("-k") && options.count("--skip") && options.count("--auth-file"))
      << "the option table of src/player/options.cpp was not read";
  const std::set<std::string> documented = documented_options();
  for (const std::string& name : options)
    EXPECT_TRUE(documented.count(name)) << name << " is not described in OPTIONS of man/sorvan.1";
  for (const std::string& name : documented)
    EXPECT_TRUE(options.count(name)) << "man/sorvan.1 describes " << name << ", which the player does not take";
}

TEST(Manual, RendersWithoutWarnings) {
  if (!testkit::file_exists("/usr/bin/groff")) GTEST_SKIP() << "groff is not installed";
  const std::string page = testkit::source_dir() + "/man/sorvan.1";
  // -ww: every warning troff has; -z: no output, only the diagnostics.
  const auto res = testkit::run_program("/usr/bin/groff", {"groff", "-man", "-ww", "-z", page});
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.err, "");
}

}  // namespace
