// Play-lists, shuffle and random play through the player.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "playlist.h"
#include "testkit.h"

namespace {

using testkit::played_names;
using testkit::run_sorvan;
using names = std::vector<std::string>;

// Every test gets a fresh fixture, so the directory and its five files start out the same each
// time and nothing one test writes is seen by the next. The tests compare the names the player
// reports with the names they passed in, so the files need only differ in name.
class Playlist : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"x.mp2", "y.mp2", "z.mp2", "a.mp2", "b.mp2"})
      testkit::write_file(dir.file(n), testkit::make_frames({}, 3));
  }
  // The file name is fixed, so a second call within one test replaces the first list. The path is
  // returned so that a call can stand directly in an argument list.
  std::string list(const std::string& text) {
    const std::string path = dir.file("list.lst");
    testkit::write_file(path, text);
    return path;
  }
  testkit::temp_dir dir;
};

TEST_F(Playlist, LinesAreCutAndCommentsSkipped) {
  const std::string d = dir.path() + "/";
  // A name ends at the first tab or carriage return, which leaves the bare paths of x.mp2 and
  // y.mp2. The mark directly before the path of b.mp2 turns that whole line into a comment.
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
  // The names in the list are deliberately out of alphabetical order: z, y from the list and then
  // a, b from the command line shows that both sources keep their own order.
  auto res = run_sorvan({"-t", "--list", path, dir.file("a.mp2"), dir.file("b.mp2")});
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(played_names(res.err), (names{"z.mp2", "y.mp2", "a.mp2", "b.mp2"}));
  EXPECT_EQ(testkit::count_of(res.err, "Using playlist"), 1);
}

TEST_F(Playlist, FromStandardInput) {
  const std::string d = dir.path() + "/";
  testkit::run_options o;
  o.input = d + "y.mp2\n# skipped\n" + d + "x.mp2\n";
  // Both spellings of the list name have to read standard input. The options are passed again on
  // each turn, so both runs get the same text.
  for (const char* name : {"-", ""}) {
    auto res = run_sorvan({"-t", "-@", name}, o);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(played_names(res.err), (names{"y.mp2", "x.mp2"}));
    EXPECT_NE(res.err.find("Using playlist from standard input ...\n"), std::string::npos);
  }
}

TEST_F(Playlist, MissingListEndsTheRun) {
  auto res = run_sorvan({"-t", "-@", dir.file("none.lst"), dir.file("a.mp2")});
  // The file a.mp2 exists and could be played, but a list that cannot be opened ends the run with
  // status 1 before any stream starts.
  EXPECT_EQ(res.status, 1);
  EXPECT_NE(res.err.find(dir.file("none.lst") + ": No such file or directory\n"), std::string::npos);
  EXPECT_TRUE(played_names(res.err).empty());
}

TEST_F(Playlist, LongLinesAreOneName) {
  // A line of any length is one name: a path of 1500 characters, deep in
  // directories, plays; a comment stays a comment past its 1022nd byte,
  // where the old line buffer ended and a name seemed to begin.
  std::string path = dir.path() + "/";
  while (path.size() < 1500 - 6) path += std::string(99, 'd') + "/";
  // The loop adds 100 characters a turn and stops at the first length of 1494 or more, so with the
  // five of f.mp2 the path has 1499 to 1598 characters. Each directory name is 99 long, within the
  // usual limit of 255 for a single name.
  ASSERT_EQ(testkit::run_program("/bin/mkdir", {"mkdir", "-p", path}).status, 0);
  path += "f.mp2";
  testkit::write_file(path, testkit::make_frames({}, 3));
  // The mark and 1021 letters fill 1022 bytes, so the path of x.mp2 starts at byte 1023. If the
  // line were split there, x.mp2 would show up among the played names.
  const std::string comment = "#" + std::string(1021, 'c') + dir.file("x.mp2");
  auto res = run_sorvan({"-t", "-@", list(comment + "\n" + path + "\n" + dir.file("y.mp2") + "\n")});
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(played_names(res.err), (names{"f.mp2", "y.mp2"}));
}

TEST_F(Playlist, ShuffleOfTwoKeepsTheirOrder) {
  // Each of the two positions is exchanged once with the other: the order
  // comes back to the given one.
  for (int run = 0; run < 3; run++) {
    // An order picked evenly at random would match in one run half the time, but in all three runs
    // only one time in eight.
    auto res = run_sorvan({"-t", "-z", dir.file("b.mp2"), dir.file("a.mp2")});
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(played_names(res.err), (names{"b.mp2", "a.mp2"}));
  }
  // A single name has no other position to be exchanged with and must still be played.
  auto one = run_sorvan({"-t", "--shuffle", dir.file("x.mp2")});
  EXPECT_EQ(played_names(one.err), (names{"x.mp2"}));
}

TEST_F(Playlist, ShufflePlaysEveryNameOnce) {
  const std::string d = dir.path() + "/";
  const std::string path = list(d + "x.mp2\n" + d + "y.mp2\n");
  auto res = run_sorvan({"-t", "-z", "-@", path, dir.file("z.mp2"), dir.file("a.mp2"), dir.file("b.mp2")});
  EXPECT_EQ(res.status, 0);
  names got = played_names(res.err);
  // The order is random, so both sides are compared sorted. A name that is missing or played twice
  // still shows, because the whole vectors must match.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (names{"a.mp2", "b.mp2", "x.mp2", "y.mp2", "z.mp2"}));
  // The list was read whole before the first stream.
  EXPECT_LT(res.err.find("Using playlist"), res.err.find("Playing MPEG stream"));
}

TEST_F(Playlist, RandomPlayKeepsGoing) {
  testkit::run_options o;
  // Random play does not end by itself while it has names, so the interrupt after one second is
  // what stops the run. The timeout is only a backstop.
  o.signals = {{1.0, SIGINT}};
  o.timeout_seconds = 20;
  auto res = run_sorvan({"-t", "-Z", dir.file("x.mp2"), dir.file("y.mp2"), dir.file("z.mp2")}, o);
  // By the shell's convention 130 is 128 plus 2, the number of SIGINT.
  EXPECT_EQ(res.status, 130);  // the interrupt came in a stream's first second
  const names got = played_names(res.err);
  // More than 20 plays from three files means that names are picked again. It also makes the last
  // check dependable: with 21 even, independent picks, the chance that some file never comes up is
  // about 3 * (2/3)^21, or 0.06 percent.
  EXPECT_GT(got.size(), 20u);
  for (const std::string& n : got) EXPECT_TRUE(n == "x.mp2" || n == "y.mp2" || n == "z.mp2") << n;
  // All three come up.
  for (const char* n : {"x.mp2", "y.mp2", "z.mp2"}) EXPECT_NE(std::find(got.begin(), got.end(), n), got.end());
}

TEST_F(Playlist, RandomPlayOfNothingEnds) {
  const std::string path = list("# nothing\n");
  auto res = run_sorvan({"-t", "-Z", "-@", path});
  // A list that yields no name is a name that failed.
  EXPECT_EQ(res.status, 2);
  EXPECT_NE(res.err.find("The play-list " + path + " holds no name to play.\n"), std::string::npos) << res.err;
  EXPECT_TRUE(played_names(res.err).empty());
}

TEST_F(Playlist, RemoteModeCollectsNothing) {
  // The names come from the front-end; the command line is never played.
  auto res = run_sorvan({"-t", "-z", "-R", dir.file("x.mp2"), dir.file("y.mp2")});
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(testkit::count_of(res.err, "Using Daduvoze's"), 0);
}

TEST_F(Playlist, ListsAsNamesAreExpanded) {
  // Relative entries resolve against the list's own directory, whatever the
  // working directory; lists inside lists are followed; a list naming
  // itself is not followed again; titles are shown, made safe.
  ASSERT_EQ(testkit::run_program("/bin/mkdir", {"mkdir", "-p", dir.file("lists/sub")}).status, 0);
  const std::string top = dir.file("lists/top.m3u");
  testkit::write_file(top, "\xef\xbb\xbf#EXTM3U\r\n#EXTINF:3,Song \x1b[1mX\r\n../x.mp2\r\nsub/inner.pls\r\n"
                           "top.m3u\r\n#EXTINF:-1,Why, past a comment\r\n# a comment\r\n" +
                               dir.file("y.mp2") + "\r\n");
  // The entries stand in reverse, so playing z.mp2 before b.mp2 shows that the numbers decide.
  // Both climb two levels, from lists/sub back to the fixture's directory.
  testkit::write_file(dir.file("lists/sub/inner.pls"),
                      "[Playlist]\nnumberofentries=2\nTitle2=Bee\nFile2=../../b.mp2\nfile1=../../z.mp2\n");
  testkit::run_options o;
  // From the root, ../x.mp2 would mean /x.mp2, so a player that resolved against its working
  // directory would miss the files.
  o.cwd = "/";
  auto res = run_sorvan({"-t", top, dir.file("a.mp2")}, o);
  EXPECT_EQ(res.status, 0) << res.err;
  // An inner list is expanded in place: z and b come between x and y, and a.mp2 from the command
  // line follows the whole of the top list.
  EXPECT_EQ(played_names(res.err), (names{"x.mp2", "z.mp2", "b.mp2", "y.mp2", "a.mp2"}));
  // Just the escape byte is dropped. The printable rest of the sequence stays as harmless text.
  EXPECT_NE(res.err.find("Title: Song [1mX\n"), std::string::npos) << res.err;
  EXPECT_NE(res.err.find("Title: Bee\n"), std::string::npos) << res.err;
  EXPECT_NE(res.err.find("Title: Why, past a comment\n"), std::string::npos) << res.err;
  EXPECT_EQ(testkit::count_of(res.err, "The play-list " + top + " names itself; not followed again.\n"), 1)
      << res.err;

  // A chain of lists ends at the depth bound instead of going on.
  for (int i = 0; i < 6; i++)
    testkit::write_file(dir.file("l" + std::to_string(i) + ".m3u"),
                        "l" + std::to_string(i + 1) + ".m3u\n" + dir.file("x.mp2") + "\n");
  // Each list names the next one first and then x.mp2. The lists l0 to l3 are read and give one
  // play each, four in all; l4 is refused, so l5 is not reached.
  res = run_sorvan({"-t", dir.file("l0.m3u")});
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(played_names(res.err).size(), 4u);
  EXPECT_NE(res.err.find("The play-list " + dir.file("l4.m3u") + " is nested too deep; not followed.\n"),
            std::string::npos)
      << res.err;
}

TEST_F(Playlist, TitlesOfTheOptionsList) {
  const std::string d = dir.path() + "/";
  auto res = run_sorvan({"-t", "-@", list("#EXTM3U\n#EXTINF:12,Ex\x07 Why\n" + d + "x.mp2\n" + d + "y.mp2\n")});
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(played_names(res.err), (names{"x.mp2", "y.mp2"}));
  // The title belongs to x.mp2 alone and must not carry over to y.mp2, hence a count of one.
  EXPECT_EQ(testkit::count_of(res.err, "Title: "), 1) << res.err;
  EXPECT_NE(res.err.find("Title: Ex Why\n"), std::string::npos) << res.err;
}

TEST_F(Playlist, ListInPlsFormGivenWithTheOption) {
  const std::string d = dir.path() + "/";
  // The extension .lst says nothing about the form, so the header line has to. The Version key
  // adds no entry.
  auto res = run_sorvan({"-t", "-@", list("[playlist]\nFile2=" + d + "y.mp2\nFile1=" + d + "x.mp2\nVersion=2\n")});
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(played_names(res.err), (names{"x.mp2", "y.mp2"}));
}

// The path of the one stream a run opened: the directory line before it
// (when the name had one) and the name it plays.
std::string opened_path(const std::string& err) {
  const names played = played_names(err);
  if (played.size() != 1) return "(" + std::to_string(played.size()) + " streams)";
  const std::string key = "Directory: ";
  const size_t at = err.find(key);
  if (at == std::string::npos) return played[0];
  const size_t begin = at + key.size();
  return err.substr(begin, err.find('\n', begin) - begin) + played[0];
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

// Every kind of list, given in every way, with every form of entry: the
// path that is opened, or the one reported missing.
TEST_F(Playlist, EntriesResolveAgainstTheListHoweverItIsGiven) {
  const std::string d = dir.path();
  for (const char* sub : {"lists/sub", "cwd", "abs"})
    ASSERT_EQ(testkit::run_program("/bin/mkdir", {"mkdir", "-p", dir.file(sub)}).status, 0);
  for (const char* n : {"lists/song.mp2", "lists/both.mp2", "lists/sub/deep.mp2", "lists/odd\\name.mp2",
                        "cwd/cwd.mp2", "cwd/both.mp2", "up.mp2", "abs/with space.mp2"})
    testkit::write_file(dir.file(n), testkit::make_frames({}, 3));
  struct form {
    const char* what;
    std::string entry;
    const char* in_list;   // what an M3U or PLS list opens; "!" in front: reported missing
    const char* in_plain;  // what a plain -@ list opens
  } forms[] = {
      {"beside the list", "song.mp2", "L/song.mp2", "L/song.mp2"},
      {"beside the list and in the current directory", "both.mp2", "L/both.mp2", "L/both.mp2"},
      {"only in the current directory", "cwd.mp2", "!L/cwd.mp2", "cwd.mp2"},
      {"up a directory", "../up.mp2", "L/../up.mp2", "L/../up.mp2"},
      {"absolute", d + "/up.mp2", "D/up.mp2", "D/up.mp2"},
      {"a file URI", "file://" + d + "/abs/with%20space.mp2", "D/abs/with space.mp2", "D/abs/with space.mp2"},
      {"written with backslashes", "sub\\deep.mp2", "L/sub/deep.mp2", "L/sub/deep.mp2"},
      {"a backslash of the name itself", "odd\\name.mp2", "L/odd\\x5cname.mp2", "L/odd\\x5cname.mp2"},
      {"missing", "gone.mp2", "!L/gone.mp2", "!gone.mp2"},
  };
  struct kind {
    const char* file;
    const char* before;  // the list's text before the entry, then after it
    const char* after;
    bool titled;
    bool plain;
  } kinds[] = {
      {"list.m3u", "#EXTINF:1,The Title\n", "\n", true, false},
      {"list.txt", "#EXTM3U\n#EXTINF:1,The Title\n", "\n", true, false},
      {"list.pls", "[playlist]\nTitle1=The Title\nFile1=", "\nVersion=2\n", true, false},
      {"list.lst", "", "\n", false, true},
  };
  struct way {
    const char* what;
    bool option;
    bool relative;  // the list named relative to the current directory
  } ways[] = {{"as a name", false, false}, {"with -@", true, false}, {"with -@, relative", true, true},
              {"as a name, relative", false, true}};
  testkit::run_options o;
  o.cwd = dir.file("cwd");
  for (const kind& k : kinds) {
    testkit::write_file(dir.file(std::string("lists/") + k.file), "");
    for (const way& w : ways) {
      // A plain list of names is a list only with -@.
      if (k.plain && !w.option) continue;
      const std::string list = w.relative ? std::string("../lists/") + k.file : dir.file(std::string("lists/") + k.file);
      const std::string list_dir = list.substr(0, list.rfind('/'));
      for (const form& f : forms) {
        SCOPED_TRACE(std::string(k.file) + ", " + w.what + ", " + f.what);
        testkit::write_file(dir.file(std::string("lists/") + k.file), k.before + f.entry + k.after);
        const std::string want_text = k.plain ? f.in_plain : f.in_list;
        const bool missing = want_text[0] == '!';
        const std::string want = replaced(replaced(want_text.substr(missing ? 1 : 0), "L/", list_dir + "/"), "D/", d + "/");
        const auto res = w.option ? run_sorvan({"-t", "-@", list}, o) : run_sorvan({"-t", list}, o);
        if (missing) {
          EXPECT_EQ(res.status, 2);
          EXPECT_NE(res.err.find(want + ": No such file or directory\n"), std::string::npos) << res.err;
          EXPECT_TRUE(played_names(res.err).empty());
          continue;
        }
        EXPECT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(opened_path(res.err), want) << res.err;
        EXPECT_EQ(testkit::count_of(res.err, "Title: The Title\n"), k.titled ? 1 : 0) << res.err;
      }
    }
  }
}

// For each stream played, the title shown since the stream before.
std::vector<std::pair<std::string, std::string>> titles_of(const std::string& err) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t from = 0;
  for (const std::string& name : played_names(err)) {
    const size_t at = err.find("Playing MPEG stream from " + name + " ...\n", from);
    const size_t title = err.rfind("Title: ", at);
    std::string shown;
    if (title != std::string::npos && title >= from) shown = err.substr(title + 7, err.find('\n', title) - title - 7);
    out.emplace_back(name, shown);
    from = at + 1;
  }
  return out;
}

TEST_F(Playlist, ShuffleAndRandomPlayDifferFromRunToRun) {
  std::vector<std::string> files;
  for (int i = 0; i < 8; i++) {
    files.push_back(dir.file("n" + std::to_string(i) + ".mp2"));
    testkit::write_file(files.back(), testkit::make_frames({}, 3));
  }
  for (const char* order : {"-z", "-Z"}) {
    SCOPED_TRACE(order);
    std::vector<std::string> args{"-t", "-n", "24", order};
    args.insert(args.end(), files.begin(), files.end());
    // Four runs within the same second, as fast as they go.
    std::set<names> orders;
    for (int run = 0; run < 4; run++) {
      const auto res = run_sorvan(args);
      EXPECT_EQ(res.status, 0) << res.err;
      EXPECT_EQ(played_names(res.err).size(), 8u);
      orders.insert(played_names(res.err));
    }
    EXPECT_GT(orders.size(), 1u);
  }
}

TEST_F(Playlist, TitlesStayWithTheirNamesWhenShuffled) {
  using titled = std::vector<std::pair<std::string, std::string>>;
  const std::string d = dir.path() + "/";
  const std::string m3u = list("#EXTM3U\n#EXTINF:1,Ex\n" + d + "x.mp2\n" + d + "y.mp2\n#EXTINF:2,Zed\n" + d + "z.mp2\n");
  testkit::write_file(dir.file("list.pls"), "[playlist]\nFile1=a.mp2\nTitle1=Ay\nFile2=b.mp2\n");
  const struct {
    std::vector<std::string> args;
    titled want;  // sorted by name
  } rows[] = {
      {{"-t", "-z", "-@", m3u}, {{"x.mp2", "Ex"}, {"y.mp2", ""}, {"z.mp2", "Zed"}}},
      {{"-t", "-z", "-@", dir.file("list.pls")}, {{"a.mp2", "Ay"}, {"b.mp2", ""}}},
      {{"-t", "-Z", "-n", "60", "-@", dir.file("list.pls")}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args[1]);
    const auto res = run_sorvan(r.args);
    EXPECT_EQ(res.status, 0) << res.err;
    titled got = titles_of(res.err);
    if (r.want.empty()) {
      // Random play: every time a name comes up, its title with it.
      EXPECT_EQ(got.size(), 20u);
      for (const auto& [name, title] : got) EXPECT_EQ(title, name == "a.mp2" ? "Ay" : "") << name;
      continue;
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, r.want) << res.err;
  }
}

// Comment lines that fill a list's text up to `size` bytes.
std::string comments_up_to(size_t size) {
  std::string text;
  const std::string line = "# " + std::string(4093, 'c') + "\n";
  while (text.size() + line.size() <= size) text += line;
  if (text.size() < size) text += "#" + std::string(size - text.size() - 2, 'c') + "\n";
  return text;
}

TEST_F(Playlist, ListsPastOneMebibyteAreReadWhole) {
  // The first MiB holds no entry; an entry crosses the 1 MiB mark.
  const size_t mib = size_t{1} << 20;
  const std::string text = comments_up_to(mib - 3) + "x.mp2\n" + comments_up_to(mib / 2) + "y.mp2\n";
  testkit::write_file(dir.file("long.m3u"), text);
  for (const bool option : {false, true}) {
    SCOPED_TRACE(option ? "-@" : "as a name");
    const auto res = option ? run_sorvan({"-t", "-@", dir.file("long.m3u")}) : run_sorvan({"-t", dir.file("long.m3u")});
    EXPECT_EQ(res.status, 0) << res.err.substr(0, 2000);
    EXPECT_EQ(played_names(res.err), (names{"x.mp2", "y.mp2"}));
    EXPECT_EQ(res.err.find("cut"), std::string::npos);
  }
}

TEST_F(Playlist, TheBoundCutsWithAMessageAndNeverOpensACutLine) {
  // An entry before the bound plays; the line that crosses it is not opened
  // (neither whole nor cut), and nothing after it is read.
  const std::string text = "z.mp2\n" + comments_up_to(playlist_text_bound - 3 - 6) + "x.mp2\ny.mp2\n";
  ASSERT_EQ(text.find("x.mp2"), playlist_text_bound - 3);
  const std::string path = dir.file("huge.m3u");
  testkit::write_file(path, text);
  const auto res = run_sorvan({"-t", path});
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(played_names(res.err), names{"z.mp2"});
  EXPECT_EQ(testkit::count_of(res.err, "The play-list " + path + " is cut at 64 MiB, the bound of the play-lists "
                                       "read at once; its entries after that are not played.\n"),
            1)
      << res.err;
  EXPECT_EQ(res.err.find("No such file"), std::string::npos) << res.err;
}

TEST_F(Playlist, OverlongLineOfTheOptionsListIsSkipped) {
  const std::string path = list(dir.file("x.mp2") + std::string(playlist_line_bound, 'x') + "\n" + dir.file("y.mp2") + "\n");
  const auto res = run_sorvan({"-t", "-@", path});
  EXPECT_EQ(res.status, 0) << res.err.substr(0, 2000);
  EXPECT_EQ(played_names(res.err), names{"y.mp2"});
  EXPECT_NE(res.err.find("A line of the play-list " + path + " is longer than 64 KiB; it is skipped.\n"),
            std::string::npos);
  EXPECT_EQ(res.err.find("No such file"), std::string::npos);
}

TEST_F(Playlist, ListsThatNameNothingAreFailedNames) {
  testkit::write_file(dir.file("empty.m3u"), "");
  testkit::write_file(dir.file("comments.m3u"), "#EXTM3U\n#EXTINF:1,Nothing\n# nothing\n\n");
  testkit::write_file(dir.file("titles.pls"), "[playlist]\nTitle1=No file\nNumberOfEntries=1\n");
  testkit::write_file(dir.file("nested.m3u"), "empty.m3u\n");
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    std::vector<std::string> failed;  // the lists reported
    int status;
  } rows[] = {
      {"an empty list", {dir.file("empty.m3u")}, "", {dir.file("empty.m3u")}, 2},
      {"comments only", {dir.file("comments.m3u")}, "", {dir.file("comments.m3u")}, 2},
      {"titles without files", {dir.file("titles.pls")}, "", {dir.file("titles.pls")}, 2},
      // The inner list failed; the outer one named it, and so named something.
      {"a list of an empty list", {dir.file("nested.m3u")}, "", {dir.file("empty.m3u")}, 2},
      {"with -@", {"-@", dir.file("comments.m3u")}, "", {dir.file("comments.m3u")}, 2},
      {"with -@ from standard input", {"-@", "-"}, "# nothing\n", {"standard input"}, 2},
      {"beside a name that plays", {dir.file("empty.m3u"), dir.file("x.mp2")}, "", {dir.file("empty.m3u")}, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<std::string> args{"-t"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    testkit::run_options o;
    o.input = r.input;
    const auto res = run_sorvan(args, o);
    EXPECT_EQ(res.status, r.status) << res.err;
    for (const auto& l : r.failed)
      EXPECT_EQ(testkit::count_of(res.err, "The play-list " + l + " holds no name to play.\n"), 1) << res.err;
    EXPECT_EQ(testkit::count_of(res.err, "holds no name"), static_cast<int>(r.failed.size())) << res.err;
  }
}

// A list header wins over the type: [playlist] sent as text/html is still PLS. The header may
// follow a byte order mark and blank space and may be in either case, and a list type may carry
// parameters. In l.mp3?x=.pls the ending belongs to the query, so it does not count.
TEST(PlaylistDetect, ByContentThenTypeThenName) {
  struct row {
    // This is handed on as a C string, so a row's bytes end at its first zero: the ID3 row
    // supplies four bytes.
    const char* start;
    const char* type;
    const char* name;
    playlist_kind kind;
  } rows[] = {
      {"#EXTM3U\n", "", "x.mp3", playlist_kind::m3u},
      {"\xef\xbb\xbf  \r\n#extm3u", "audio/mpeg", "x", playlist_kind::m3u},
      {"[playlist]\nFile1=a", "text/html", "x", playlist_kind::pls},
      {"File1=a", "audio/x-scpls", "x", playlist_kind::pls},
      {"http://a/b", "Audio/X-MpegURL; charset=utf-8", "x", playlist_kind::m3u},
      {"#x", "application/vnd.apple.mpegurl", "x", playlist_kind::m3u},
      // A stream: its type says so, whatever the name.
      {"\xff\xfb\x90\x64", "audio/mpeg", "http://h/station.m3u", playlist_kind::none},
      // No telling type: the extension decides (for URLs, the path's).
      {"a.mp3\n", "", "/music/list.M3U8", playlist_kind::m3u},
      {"File1=a\n", "text/plain", "http://h/l.pls?x=1", playlist_kind::pls},
      {"a.mp3\n", "", "http://h/l.mp3?x=.pls", playlist_kind::none},
      {"\xff\xfb\x90\x64", "", "song.mp3", playlist_kind::none},
      // A stream misnamed as a list stays a stream.
      {"\xff\xfb\x90\x64", "", "song.m3u", playlist_kind::none},
      {"ID3\x04\x00", "text/plain", "http://h/x.pls", playlist_kind::none},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.type) + " " + r.name);
    EXPECT_EQ(playlist_detect(r.start, r.type, r.name), r.kind);
  }
}

// An M3U title is all that follows the first comma, so later commas stay in it, and a second title
// line replaces one still waiting. PLS numbers sort as numbers, putting File10 after file2, and
// gaps are closed. A title without a file of its number is dropped, as is a file number too large
// to be usable.
TEST(PlaylistParse, EntriesAndTitles) {
  struct row {
    const char* what;
    playlist_kind kind;
    std::string text;
    std::vector<playlist_entry> entries;
  } rows[] = {
      {"M3U with titles, CRLF and blank lines", playlist_kind::m3u,
       "#EXTM3U\r\n#EXTINF:123,Artist - Title, with comma\r\n  a.mp3  \r\n\r\n#EXTVLCOPT:x\r\nb.mp3",
       {{"a.mp3", "Artist - Title, with comma"}, {"b.mp3", ""}}},
      {"a title is for the next entry only", playlist_kind::m3u,
       "#EXTINF:1,One\n#EXTINF:-1 tvg-id=\"x\",Two\nhttp://h/s\nnext\n",
       {{"http://h/s", "Two"}, {"next", ""}}},
      {"PLS in number order, keys without case", playlist_kind::pls,
       "[playlist]\nNumberOfEntries=3\nFile10=c\nfile2=b\nTITLE2=Bee\nFile1=a\nLength1=-1\nTitle3=lonely\n",
       {{"a", ""}, {"b", "Bee"}, {"c", ""}}},
      {"PLS junk is skipped", playlist_kind::pls,
       "[playlist]\nFile=x\nFilex=y\nFile99999999999=z\nnonsense\nFile1 = spaced \n",
       {{"spaced", ""}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const auto got = playlist_parse(r.text, r.kind);
    // This must stop the test, because the loop below indexes the expected entries by the size of
    // the result.
    ASSERT_EQ(got.size(), r.entries.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].name, r.entries[i].name);
      EXPECT_EQ(got[i].title, r.entries[i].title);
    }
  }
}

TEST(PlaylistResolve, AgainstTheListAndOnlyUrlsFromServers) {
  struct row {
    const char* list;
    const char* entry;
    const char* name;  // nullptr: refused
  } rows[] = {
      {"/m/lists/a.m3u", "b.mp3", "/m/lists/b.mp3"},
      {"/m/lists/a.m3u", "../b.mp3", "/m/lists/../b.mp3"},
      {"/m/lists/a.m3u", "/abs/b.mp3", "/abs/b.mp3"},
      {"a.m3u", "b.mp3", "b.mp3"},
      {"/m/a.m3u", "file:///x/b.mp3", "/x/b.mp3"},
      {"/m/a.m3u", "FILE://localhost/x/with%20space%2fand%zz.mp3", "/x/with space/and%zz.mp3"},
      {"/m/a.m3u", "file://elsewhere/x/b.mp3", nullptr},
      {"/m/a.m3u", "file:///x/nul%00.mp3", nullptr},
      {"/m/a.m3u", "https://h/s", "https://h/s"},
      {"/m/a.m3u", "-", "-"},
      {"http://h/l/a.pls", "b.mp3", "http://h/l/b.mp3"},
      {"https://h/l/a.pls", "/b.mp3", "https://h/b.mp3"},
      {"http://h/l/a.pls", "https://g/s", "https://g/s"},
      {"http://h/l/a.pls", "-", nullptr},
      {"http://h/l/a.pls", "file:///etc/passwd", nullptr},
      {"http://h/l/a.pls", "C:\\music\\b.mp3", nullptr},
      {"http://h/l/a.pls", "b.mp3\rX-Injected: 1", nullptr},
      {"http://h/l/a.pls", "b c.mp3", nullptr},
      // A C1 control in UTF-8 form never reaches the terminal raw.
      {"http://h/l/a.pls", "caf\xc3\xa9\xc2\x9b" "2J.mp3", "http://h/l/caf%C3%A9%C2%9B2J.mp3"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.list) + " + " + r.entry);
    std::string name;
    EXPECT_EQ(playlist_resolve(r.list, r.entry, entry_base::list, &name), r.name != nullptr);
    if (r.name) {
      EXPECT_EQ(name, r.name);
    }
  }
}

}  // namespace
