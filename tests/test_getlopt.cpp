// The option parser on its own table: clusters, arguments, long names, ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "getlopt.h"

namespace {

int k_value, v_count, q_flag;
char* s_value;
void count_v(option_parser&, const char*) { v_count++; }

// The all-zero row ends the table. "long" has neither callback nor variable, so its 77 comes back
// as a result.
const option_entry table[] = {
    {'k', "skip", LOPT_ARG, nullptr, &k_value, 0},
    {'v', "verbose", 0, count_v, nullptr, 0},
    {'q', "quiet", 0, nullptr, &q_flag, 1},
    {'s', "string", LOPT_ARG | LOPT_STRING, nullptr, &s_value, 0},
    {0, "long", 0, nullptr, nullptr, 77},
    {0, nullptr, 0, nullptr, nullptr, 0},
};

struct parse_result {
  std::vector<int> results;  // every non-continue result, LOPT_END last
  std::string last_arg;      // the parser's arg after the last result
  int next_index;            // its index at the end
};

parse_result parse(std::vector<std::string> args) {
  k_value = -1, v_count = 0, q_flag = 0, s_value = nullptr;
  args.insert(args.begin(), "prog");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  option_parser p;
  p.argc = static_cast<int>(args.size());
  p.argv = argv.data();
  parse_result r;
  int res;
  do {
    res = getlopt(p, table);
    r.results.push_back(res);
    if (res == LOPT_UNKNOWN || res == LOPT_NOARG) break;
  } while (res != LOPT_END);
  r.last_arg = p.arg ? p.arg : "";
  r.next_index = p.index;
  return r;
}

TEST(Getlopt, ArgumentForms) {
  for (auto args : std::vector<std::vector<std::string>>{{"-k10"}, {"-k", "10"}, {"--skip", "10"}}) {
    auto r = parse(args);
    EXPECT_EQ(k_value, 10) << args[0];
    EXPECT_EQ(r.results.back(), LOPT_END);
  }
}

TEST(Getlopt, ClustersApplyEveryLetter) {
  parse({"-vqv"});
  EXPECT_EQ(v_count, 2);
  EXPECT_EQ(q_flag, 1);
}

TEST(Getlopt, ArgumentTakesRestOfCluster) {
  parse({"-kv"});
  EXPECT_EQ(k_value, 0);  // atoi("v")
  EXPECT_EQ(v_count, 0);
}

TEST(Getlopt, EqualsFormIsUnknownLongName) {
  auto r = parse({"--skip=10"});
  EXPECT_EQ(r.results.back(), LOPT_UNKNOWN);
  EXPECT_EQ(r.last_arg, "skip=10");
}

TEST(Getlopt, MissingArgumentNamesTheLetter) {
  auto r = parse({"-q", "-k"});
  EXPECT_EQ(r.results.back(), LOPT_NOARG);
  EXPECT_EQ(r.last_arg, "k");
}

TEST(Getlopt, UnknownShortOptionNamesTheLetter) {
  auto r = parse({"-vx"});
  EXPECT_EQ(r.results.back(), LOPT_UNKNOWN);
  EXPECT_EQ(r.last_arg, "x");
}

TEST(Getlopt, FirstNonOptionAndDoubleDashEndParsing) {
  auto r = parse({"a.mp3", "-q"});
  EXPECT_EQ(r.next_index, 1);
  EXPECT_EQ(q_flag, 0);
  r = parse({"--", "-q"});
  // "--" is consumed, giving 2, while a lone "-" stays as the first name, giving 1.
  EXPECT_EQ(r.next_index, 2);
  EXPECT_EQ(q_flag, 0);
  r = parse({"-", "x"});
  EXPECT_EQ(r.next_index, 1);
}

TEST(Getlopt, StringTargetsGetCopiesAndValueRowsReturnTheirValue) {
  auto r = parse({"-s", "proxy", "--long"});
  ASSERT_NE(s_value, nullptr);
  // The argument strings died with parse(), so s_value must not point into them.
  EXPECT_STREQ(s_value, "proxy");
  EXPECT_EQ(r.results.front(), 77);
}

}  // namespace
