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
    empty_list = dir.file("empty.lst");
    testkit::write_file(empty_list, std::string());
  }
  testkit::temp_dir dir;
  std::string stream, empty_list;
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
      if (form == "-@" || form == "--list") args.push_back(empty_list);
      else if (!r.arg.empty()) args.push_back(r.arg);
      args.push_back(stream);
      testkit::run_options o;
      o.timeout_seconds = 20;
      // Random play does not end by itself; an interrupt ends it.
      if (form == "-Z" || form == "--random") o.signals = {{0.3, SIGINT}};
      auto res = run_sorvan(args, o);
      EXPECT_EQ(res.status, 0) << form << "\n" << res.err;
      EXPECT_EQ(res.err.find("Unknown option"), std::string::npos) << form;
      EXPECT_NE((res.out + res.err).find("Playing file: s.mp2\n"), std::string::npos) << form << "\n" << res.err;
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
  const auto clustered = run_sorvan({"-tqy", stream});
  EXPECT_EQ(testkit::progress_frames(steady(clustered.err)), (std::vector<int>{0, 8, 16, 24, 32}));
  for (auto args : std::vector<std::vector<std::string>>{
           {"-t", "-q", "-y", stream}, {"--test", "--quiet", "--resync", stream}, {"-tq", "-y", stream}}) {
    auto res = run_sorvan(args);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(steady(res.err), steady(clustered.err)) << args[0];
    EXPECT_EQ(res.out, clustered.out) << args[0];
  }
  // Quiet: no banner, no stream messages.
  EXPECT_EQ(clustered.err.find("High Performance"), std::string::npos);
  EXPECT_EQ(clustered.err.find("Playing MPEG stream"), std::string::npos);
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
  // -kv takes "v" as the argument (0) and does not apply -v.
  auto res = run_sorvan({"-t", "-kv", stream});
  EXPECT_EQ(testkit::progress_frames(res.err), (std::vector<int>{0, 8, 16, 24, 32}));
}

TEST_F(Options, Errors) {
  struct row {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{"-x", "a"}, "sorvan: Unknown option \"x\".\n"},
      {{"-tx", "a"}, "sorvan: Unknown option \"x\".\n"},
      {{"--bogus", "a"}, "sorvan: Unknown option \"bogus\".\n"},
      {{"--skip=10", "a"}, "sorvan: Unknown option \"skip=10\".\n"},
      {{"-k"}, "sorvan: Missing argument for option \"k\".\n"},
      {{"-tk"}, "sorvan: Missing argument for option \"k\".\n"},
      {{"--skip"}, "sorvan: Missing argument for option \"skip\".\n"},
      {{"-o", "x", "a"}, "sorvan: Unknown argument \"x\" to option \"o\".\n"},
      {{"-ox", "a"}, "sorvan: Unknown argument \"x\" to option \"o\".\n"},
      {{"--output", "xylophone", "a"}, "sorvan: Unknown argument \"xylophone\" to option \"output\".\n"},
  };
  for (const row& r : rows) {
    testkit::run_options o;
    o.argv0 = "/some/where/sorvan";  // messages name the last part of the program name
    auto res = run_sorvan(r.args, o);
    EXPECT_EQ(res.status, 1) << r.args[0];
    EXPECT_EQ(res.err, r.err) << r.args[0];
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
  EXPECT_EQ(res.status, 1);
  EXPECT_NE(res.err.find("-q: No such file or directory\n"), std::string::npos) << res.err;
}

TEST_F(Options, HelpPrintsTheUsageAndFails) {
  const auto none = run_sorvan({});
  EXPECT_EQ(none.status, 1);
  for (const char* form : {"-?", "--help"}) {
    auto res = run_sorvan({form, stream});
    EXPECT_EQ(res.status, 1) << form;
    EXPECT_EQ(res.err, none.err) << form;
  }
}

}  // namespace
