// Play-lists, shuffle and random play through the player.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testkit.h"

namespace {

using testkit::played_names;
using testkit::run_sorvan;
using names = std::vector<std::string>;

class Playlist : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"x.mp2", "y.mp2", "z.mp2", "a.mp2", "b.mp2"})
      testkit::write_file(dir.file(n), testkit::make_frames({}, 3));
  }
  std::string list(const std::string& text) {
    const std::string path = dir.file("list.lst");
    testkit::write_file(path, text);
    return path;
  }
  testkit::temp_dir dir;
};

TEST_F(Playlist, LinesAreCutAndCommentsSkipped) {
  const std::string d = dir.path() + "/";
  const std::string path = list("# a comment\n\n" + d + "x.mp2\tthe rest of the line\n" + d + "y.mp2\r\n" +
                                "\t" + d + "a.mp2\n" + "#" + d + "b.mp2\n" + d + "z.mp2");
  auto res = run_sorvan({"-t", "-@", path});
  EXPECT_EQ(res.status, 0) << res.err;
  // The line that begins with a tab is empty once cut; the last needs no line end.
  EXPECT_EQ(played_names(res.err), (names{"x.mp2", "y.mp2", "z.mp2"}));
  EXPECT_NE(res.err.find("Using playlist from " + path + " ...\n"), std::string::npos);
}

TEST_F(Playlist, ListFirstThenArguments) {
  const std::string d = dir.path() + "/";
  const std::string path = list(d + "z.mp2\n" + d + "y.mp2\n");
  auto res = run_sorvan({"-t", "--list", path, dir.file("a.mp2"), dir.file("b.mp2")});
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(played_names(res.err), (names{"z.mp2", "y.mp2", "a.mp2", "b.mp2"}));
  EXPECT_EQ(testkit::count_of(res.err, "Using playlist"), 1);
}

TEST_F(Playlist, FromStandardInput) {
  const std::string d = dir.path() + "/";
  testkit::run_options o;
  o.input = d + "y.mp2\n# skipped\n" + d + "x.mp2\n";
  for (const char* name : {"-", ""}) {
    auto res = run_sorvan({"-t", "-@", name}, o);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(played_names(res.err), (names{"y.mp2", "x.mp2"}));
    EXPECT_NE(res.err.find("Using playlist from standard input ...\n"), std::string::npos);
  }
}

TEST_F(Playlist, MissingListEndsTheRun) {
  auto res = run_sorvan({"-t", "-@", dir.file("none.lst"), dir.file("a.mp2")});
  EXPECT_EQ(res.status, 1);
  EXPECT_NE(res.err.find(dir.file("none.lst") + ": No such file or directory\n"), std::string::npos);
  EXPECT_TRUE(played_names(res.err).empty());
}

TEST_F(Playlist, LongLinesAreReadInParts) {
  // 1022 characters a read; the rest of a longer line is the next name. The
  // first part names a real file, deep in directories.
  std::string path = dir.path() + "/";
  for (size_t left = 1022 - path.size() - 5; left;) {
    const size_t seg = std::min<size_t>(100, left - 1);
    path += std::string(seg, 'd') + "/";
    left -= seg + 1;
    if (left == 1) {  // a segment needs a character before its slash
      path.back() = 'd';
      path += "/";
      left = 0;
    }
  }
  ASSERT_EQ(testkit::run_program("/bin/mkdir", {"mkdir", "-p", path}).status, 0);
  path += "f.mp2";
  ASSERT_EQ(path.size(), 1022u);
  testkit::write_file(path, testkit::make_frames({}, 3));
  auto res = run_sorvan({"-t", "-@", list(path + "rest.mp2\n")});
  EXPECT_EQ(res.status, 1);
  EXPECT_EQ(played_names(res.err), (names{"f.mp2"}));
  EXPECT_NE(res.err.find("\nrest.mp2: No such file or directory\n"), std::string::npos) << res.err;
}

TEST_F(Playlist, ShuffleOfTwoKeepsTheirOrder) {
  // Each of the two positions is exchanged once with the other: the order
  // comes back to the given one.
  for (int run = 0; run < 3; run++) {
    auto res = run_sorvan({"-t", "-z", dir.file("b.mp2"), dir.file("a.mp2")});
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(played_names(res.err), (names{"b.mp2", "a.mp2"}));
  }
  auto one = run_sorvan({"-t", "--shuffle", dir.file("x.mp2")});
  EXPECT_EQ(played_names(one.err), (names{"x.mp2"}));
}

TEST_F(Playlist, ShufflePlaysEveryNameOnce) {
  const std::string d = dir.path() + "/";
  const std::string path = list(d + "x.mp2\n" + d + "y.mp2\n");
  auto res = run_sorvan({"-t", "-z", "-@", path, dir.file("z.mp2"), dir.file("a.mp2"), dir.file("b.mp2")});
  EXPECT_EQ(res.status, 0);
  names got = played_names(res.err);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (names{"a.mp2", "b.mp2", "x.mp2", "y.mp2", "z.mp2"}));
  // The list was read whole before the first stream.
  EXPECT_LT(res.err.find("Using playlist"), res.err.find("Playing MPEG stream"));
}

TEST_F(Playlist, RandomPlayKeepsGoing) {
  testkit::run_options o;
  o.signals = {{1.0, SIGINT}};
  o.timeout_seconds = 20;
  auto res = run_sorvan({"-t", "-Z", dir.file("x.mp2"), dir.file("y.mp2"), dir.file("z.mp2")}, o);
  EXPECT_EQ(res.status, 130);  // the interrupt came in a stream's first second
  const names got = played_names(res.err);
  EXPECT_GT(got.size(), 20u);
  for (const std::string& n : got) EXPECT_TRUE(n == "x.mp2" || n == "y.mp2" || n == "z.mp2") << n;
  // All three come up.
  for (const char* n : {"x.mp2", "y.mp2", "z.mp2"}) EXPECT_NE(std::find(got.begin(), got.end(), n), got.end());
}

TEST_F(Playlist, RandomPlayOfNothingEnds) {
  auto res = run_sorvan({"-t", "-Z", "-@", list("# nothing\n")});
  EXPECT_EQ(res.status, 0);
  EXPECT_TRUE(played_names(res.err).empty());
}

TEST_F(Playlist, RemoteModeCollectsNothing) {
  // The names come from the front-end; the command line is never played.
  auto res = run_sorvan({"-t", "-z", "-R", dir.file("x.mp2"), dir.file("y.mp2")});
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(testkit::count_of(res.err, "Using Daduvoze's"), 0);
}

}  // namespace
