// The player's option table through the binary: every option in its short
// and long form, clusters, the argument forms, and the error messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit.h"

namespace {

using testkit::run_sorvan;

class Options : public ::testing::Test {
 protected:
  void SetUp() override {
    stream = dir.file("s.mp2");
    testkit::write_file(stream, testkit::make_frames({}, 40, 0x11));
    // A list that yields no name is a failed name: this one names the stream.
    list = dir.file("names.lst");
    testkit::write_file(list, stream + "\n");
  }
  testkit::temp_dir dir;
  std::string stream, list;
};

TEST_F(Options, EveryRowIsAcceptedShortAndLong) {
  struct row {
    std::string short_form, long_form, arg;
  } rows[] = {
      {"-k", "--skip", "1"}, {"-a", "--audiodevice", "hw:7"}, {"-2", "--2to1", ""},
      {"-4", "--4to1", ""},  {"-t", "--test", ""},            {"-s", "--stdout", ""},
      {"-c", "--check", ""}, {"-v", "--verbose", ""},         {"-q", "--quiet", ""},
      {"-y", "--resync", ""}, {"-0", "--single0", ""},        {"", "--left", ""},
      {"-1", "--single1", ""}, {"", "--right", ""},           {"-m", "--singlemix", ""},
      {"", "--mix", ""},     {"", "--mono", ""},              {"", "--stereo", ""},
      {"", "--reopen", ""},  {"-g", "--gain", "50"},          {"-r", "--rate", "44100"},
      {"", "--8bit", ""},    {"", "--headphones", ""},        {"", "--speaker", ""},
      {"", "--lineout", ""}, {"-o", "--output", "l"},         {"-f", "--scale", "16384"},
      {"-n", "--frames", "20"}, {"-b", "--buffer", "64"},     {"-d", "--doublespeed", "2"},
      {"-h", "--halfspeed", "2"}, {"-p", "--proxy", "http://127.0.0.1:9/"},
      {"-@", "--list", ""},  {"-z", "--shuffle", ""},         {"-Z", "--random", ""},
      {"", "--equalizer", ""}, {"", "--aggressive", ""},      {"-u", "--auth", "user:secret"},
      {"", "--start", "0.5"}, {"", "--duration", "1:00"},
  };
  for (const row& r : rows) {
    for (const std::string& form : {r.short_form, r.long_form}) {
      if (form.empty()) continue;
      std::vector<std::string> args{"-t", form};
      if (form == "-@" || form == "--list") args.push_back(list);
      else if (!r.arg.empty()) args.push_back(r.arg);
      args.push_back(stream);
      testkit::run_options o;
      o.timeout_seconds = 20;
      // Random play of a stream that plays does not end by itself; the
      // budget ends it.
      if (form == "-Z" || form == "--random") args.insert(args.begin(), {"-n", "100"});
      auto res = run_sorvan(args, o);
      EXPECT_EQ(res.status, 0) << form << "\n" << res.err;
      EXPECT_EQ(res.err.find("Unknown option"), std::string::npos) << form;
      if (form == "-q" || form == "--quiet")
        EXPECT_EQ(res.err, "") << form;
      else
        EXPECT_NE(res.err.find("Playing file: s.mp2\n"), std::string::npos) << form << "\n" << res.err;
      if (form != "-s" && form != "--stdout") {
        EXPECT_TRUE(res.out.empty()) << form;
      }
    }
  }
}

TEST_F(Options, RemoteRowIsAccepted) {
  for (const char* form : {"-R", "--remote"}) {
    auto res = run_sorvan({"-t", form, stream});
    EXPECT_EQ(res.status, 0) << form;
    EXPECT_EQ(res.err.substr(0, 10), "@R SORVAN\n") << form;
    // Remote mode takes its names from the front-end, never from the command line.
    EXPECT_EQ(testkit::count_of(res.err, "Using Daduvoze's"), 0) << form;
  }
}

TEST_F(Options, ClustersAndSeparateOptionsAreTheSame) {
  // How full the output is at each progress line, and how many lines the
  // play-out at the end shows, depend on the buffer process's pace; all
  // else on standard error is the same. The stream ends at counter 40.
  auto steady = [](const std::string& err) {
    return testkit::without_output_levels(testkit::split_run_end(err, 40).before);
  };
  const auto clustered = run_sorvan({"-tcy", stream});
  EXPECT_EQ(testkit::progress_frames(steady(clustered.err)), (std::vector<int>{0, 8, 16, 24, 32}));
  for (auto args : std::vector<std::vector<std::string>>{
           {"-t", "-c", "-y", stream}, {"--test", "--check", "--resync", stream}, {"-tc", "-y", stream}}) {
    auto res = run_sorvan(args);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(steady(res.err), steady(clustered.err)) << args[0];
    EXPECT_EQ(res.out, clustered.out) << args[0];
  }
  // Quiet, clustered or not: nothing at all for a stream that plays well.
  for (auto args : std::vector<std::vector<std::string>>{{"-tqy", stream}, {"-t", "--quiet", stream}}) {
    auto res = run_sorvan(args);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.err, "") << args[0];
    EXPECT_EQ(res.out, "") << args[0];
  }
}

TEST_F(Options, ArgumentForms) {
  // -k10, -k 10 and --skip 10 skip the same ten frames: the first progress
  // line is that of frame 16, the first multiple of 8 that is played.
  for (auto args : std::vector<std::vector<std::string>>{
           {"-t", "-k10", stream}, {"-t", "-k", "10", stream}, {"-t", "--skip", "10", stream},
           {"-tk", "10", stream}, {"-tk10", stream}}) {
    auto res = run_sorvan(args);
    EXPECT_EQ(res.status, 0) << args[1];
    EXPECT_EQ(testkit::progress_frames(res.err), (std::vector<int>{16, 24, 32})) << args[1];
  }
  // -kv takes "v" as the argument, which is no number, and does not apply -v.
  auto res = run_sorvan({"-t", "-kv", stream});
  EXPECT_EQ(res.status, 1);
  EXPECT_EQ(res.err, "sorvan: Bad number \"v\" for option \"k\" (a whole number from 0 to 2147483647).\n");
}

TEST_F(Options, Errors) {
  // A wrong option is followed by the short usage.
  const std::string usage =
      "usage: sorvan [option(s)] [file(s) | URL(s) | -]\n"
      "Run \"sorvan --help\" for the options and the exit statuses.\n";
  const std::string counts = " (a whole number from 0 to 2147483647).\n";
  struct row {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{"-x", "a"}, "sorvan: Unknown option \"x\".\n" + usage},
      {{"-tx", "a"}, "sorvan: Unknown option \"x\".\n" + usage},
      {{"--bogus", "a"}, "sorvan: Unknown option \"bogus\".\n" + usage},
      {{"--skip=10", "a"}, "sorvan: Unknown option \"skip=10\".\n" + usage},
      {{"--\x1b[2J", "a"}, "sorvan: Unknown option \"\\x1b[2J\".\n" + usage},
      {{"-k"}, "sorvan: Missing argument for option \"k\".\n" + usage},
      {{"-tk"}, "sorvan: Missing argument for option \"k\".\n" + usage},
      {{"--skip"}, "sorvan: Missing argument for option \"skip\".\n" + usage},
      {{"-o", "x", "a"}, "sorvan: Unknown argument \"x\" to option \"o\".\n"},
      {{"-ox", "a"}, "sorvan: Unknown argument \"x\" to option \"o\".\n"},
      {{"--output", "xylophone", "a"}, "sorvan: Unknown argument \"xylophone\" to option \"output\".\n"},
      // Numbers must be whole numbers within the option's range; the message
      // names the option as it was written.
      {{"-r", "48k", "a"}, "sorvan: Bad number \"48k\" for option \"r\" (a whole number from 0 to 95999).\n"},
      {{"--rate", "48k", "a"}, "sorvan: Bad number \"48k\" for option \"rate\" (a whole number from 0 to 95999).\n"},
      {{"-r96000", "a"}, "sorvan: Bad number \"96000\" for option \"r\" (a whole number from 0 to 95999).\n"},
      {{"-f", "abc", "a"}, "sorvan: Bad number \"abc\" for option \"f\" (a whole number from -2147483648 to 2147483647).\n"},
      {{"--scale", "2147483648", "a"}, "sorvan: Bad number \"2147483648\" for option \"scale\" (a whole number from -2147483648 to 2147483647).\n"},
      {{"-k", "abc", "a"}, "sorvan: Bad number \"abc\" for option \"k\"" + counts},
      {{"-k", "-1", "a"}, "sorvan: Bad number \"-1\" for option \"k\"" + counts},
      {{"-tk10x", "a"}, "sorvan: Bad number \"10x\" for option \"k\"" + counts},
      {{"-n", "-3", "a"}, "sorvan: Bad number \"-3\" for option \"n\"" + counts},
      {{"--frames", "", "a"}, "sorvan: Bad number \"\" for option \"frames\"" + counts},
      {{"-n", " 3", "a"}, "sorvan: Bad number \" 3\" for option \"n\"" + counts},
      {{"-n", "99999999999999999999", "a"}, "sorvan: Bad number \"99999999999999999999\" for option \"n\"" + counts},
      {{"-d", "1.5", "a"}, "sorvan: Bad number \"1.5\" for option \"d\"" + counts},
      {{"-h", "0x10", "a"}, "sorvan: Bad number \"0x10\" for option \"h\"" + counts},
      {{"-b", "126K", "a"}, "sorvan: Bad number \"126K\" for option \"b\"" + counts},
      {{"-g", "loud", "a"}, "sorvan: Bad number \"loud\" for option \"g\" (a whole number from -2147483648 to 2147483647).\n"},
  };
  for (const row& r : rows) {
    testkit::run_options o;
    o.argv0 = "/some/where/sorvan";  // messages name the last part of the program name
    auto res = run_sorvan(r.args, o);
    EXPECT_EQ(res.status, 1) << r.args[0];
    EXPECT_EQ(res.err, r.err) << r.args[0];
    EXPECT_EQ(res.out, "") << r.args[0];
  }
}

TEST_F(Options, OutputArgumentsThatAreAccepted) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"-o", "headphones"}, {"-oh"}, {"--output", "h"}, {"-os"}, {"-o", "line"}}) {
    args.insert(args.begin(), "-tq");
    args.push_back(stream);
    auto res = run_sorvan(args);
    EXPECT_EQ(res.status, 0) << args[1];
    EXPECT_EQ(res.err.find("Unknown"), std::string::npos) << args[1];
  }
}

TEST_F(Options, FirstNonOptionEndsTheOptions) {
  // "-q" after the first name is a name, and so is anything after "--".
  auto res = run_sorvan({"-t", stream, "-q"});
  EXPECT_EQ(res.status, 1);
  EXPECT_NE(res.err.find("High Performance"), std::string::npos);
  EXPECT_EQ(testkit::played_names(res.err), (std::vector<std::string>{"s.mp2"}));
  EXPECT_NE(res.err.find("-q: No such file or directory\n"), std::string::npos) << res.err;

  res = run_sorvan({"-t", "--", "-q"});
  EXPECT_EQ(res.status, 2);  // its only name
  EXPECT_NE(res.err.find("-q: No such file or directory\n"), std::string::npos) << res.err;
}

TEST_F(Options, HelpPrintsTheUsageAndSucceeds) {
  const auto alone = run_sorvan({"--help"});
  EXPECT_EQ(alone.status, 0);
  EXPECT_NE(alone.out.find("usage: sorvan"), std::string::npos);
  // Wherever it comes, nothing plays; an option after it is not looked at.
  for (auto args : std::vector<std::vector<std::string>>{
           {"-?", stream}, {"-t", "--help", stream}, {"-t?", stream}, {"-?", "--bogus"}}) {
    auto res = run_sorvan(args);
    EXPECT_EQ(res.status, 0) << args[0];
    EXPECT_EQ(res.out, alone.out) << args[0];
    EXPECT_EQ(res.err, "") << args[0];
  }
}

}  // namespace
