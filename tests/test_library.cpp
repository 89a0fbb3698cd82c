// Libraries loaded when first needed: the loader, and the runs that must
// not map them at all.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "library.h"
#include "testkit.h"

using testkit::run_sorvan;

TEST(SharedLibrary, BindsFunctionsAndNamesWhatIsMissing) {
  shared_library none;
  EXPECT_FALSE(none.open("libsorvan-no-such-library.so.9"));
  EXPECT_FALSE(none.loaded());
  EXPECT_NE(none.error().find("libsorvan-no-such-library.so.9"), std::string::npos) << none.error();
  double (*fn)(double) = &std::cos;
  EXPECT_FALSE(none.bind(fn, "cos"));
  EXPECT_EQ(fn, nullptr);

  shared_library m;
  ASSERT_TRUE(m.open("libm.so.6")) << m.error();
  double (*cosine)(double) = nullptr;
  ASSERT_TRUE(m.bind(cosine, "cos")) << m.error();
  EXPECT_EQ(cosine(0.0), 1.0);
  void (*missing)() = nullptr;
  EXPECT_FALSE(m.bind(missing, "sorvan_no_such_function"));
  EXPECT_NE(m.error().find("sorvan_no_such_function"), std::string::npos) << m.error();
  // A failed lookup leaves the library usable.
  EXPECT_TRUE(m.bind(cosine, "sin"));
  EXPECT_EQ(cosine(0.0), 0.0);
}

// The libraries of https, the sound device, the terminal's screen and the
// session bus, as the dynamic loader names them when it maps them.
const std::vector<std::string> kLoadedLater = {"libssl.so", "libcrypto.so", "libasound.so", "libtinfo.so", "libsystemd.so"};

struct unneeded_case {
  const char* name;
  std::vector<std::string> args;  // the stream's name is appended
};
void PrintTo(const unneeded_case& c, std::ostream* os) { *os << c.name; }

class LibrariesNotNeeded : public ::testing::TestWithParam<unneeded_case> {};

TEST_P(LibrariesNotNeeded, AreNeverMapped) {
  testkit::temp_dir dir;
  const std::string stream = dir.file("a.mp2");
  testkit::write_file(stream, testkit::make_frames({}, 5, 0x11));
  std::vector<std::string> args = GetParam().args;
  for (auto& a : args)
    if (a == "OUT") a = dir.file("out");
  args.push_back(stream);
  testkit::run_options opts;
  opts.env = {"LD_DEBUG=files"};
  const auto res = run_sorvan(args, opts);
  ASSERT_EQ(res.status, 0) << res.err;
  ASSERT_NE(res.err.find("file="), std::string::npos) << "the loader reports nothing here";
  for (const auto& lib : kLoadedLater) EXPECT_EQ(res.err.find("file=" + lib), std::string::npos) << lib;
}

INSTANTIATE_TEST_SUITE_P(Runs, LibrariesNotNeeded,
                         ::testing::Values(unneeded_case{"test", {"-q", "-t"}},
                                           unneeded_case{"stdout", {"-q", "-s"}},
                                           unneeded_case{"wav", {"-q", "--wav", "OUT"}},
                                           unneeded_case{"verbose", {"-v", "-t"}}),
                         [](const auto& info) { return std::string(info.param.name); });
