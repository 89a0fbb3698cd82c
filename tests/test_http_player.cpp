// HTTP streams and play-lists through the player binary, against the tests'
// own server (http_server.py) and tinyproxy, all on loopback. What comes
// over HTTP must decode exactly as the same file read locally: the same PCM
// on standard output and the same frames in the progress lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "http.h"
#include "http_fixture.h"
#include "testkit.h"

namespace {

using http_fixture::authorization;
using http_fixture::find_header;
using http_fixture::has_ipv6_loopback;
using http_fixture::naming;
using http_fixture::http_server;
using http_fixture::all_proxy_variables;
using http_fixture::proxy_variables;
using http_fixture::read_text;
using http_fixture::request_line;
using http_fixture::tiny_proxy;
using http_fixture::wait_child;
using names = std::vector<std::string>;
using testkit::played_names;
using testkit::progress_frames;

// Base64 of "user:pass".
const std::string sent_auth = " Basic dXNlcjpwYXNz";
const std::string no_auth = "(none)";

// The playing time of "[m:ss] Decoding of NAME finished." lines, in order.
names finished_times(const std::string& err) {
  names times;
  const std::string key = "] Decoding of ";
  for (size_t pos = err.find(key); pos != std::string::npos; pos = err.find(key, pos + 1)) {
    size_t open = err.rfind('[', pos);
    times.push_back(open == std::string::npos ? "?" : err.substr(open, pos - open + 1));
  }
  return times;
}

// The player started in the background, for what can only be seen while it
// runs. It gets the ALSA configuration the test kit gives every run and no
// controlling terminal.
class running_player {
 public:
  running_player(const testkit::temp_dir& dir, const std::vector<std::string>& args)
      : err_(dir.file("player-" + std::to_string(++count_) + ".err")) {
    std::vector<std::string> argv{SORVAN_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      int null = open("/dev/null", O_RDWR);
      int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(null, 0);
      dup2(null, 1);
      dup2(err, 2);
      setenv("ALSA_CONFIG_PATH", (testkit::source_dir() + "/tests/alsa/null.conf").c_str(), 1);
      std::vector<char*> pointers;
      for (auto& a : argv) pointers.push_back(a.data());
      pointers.push_back(nullptr);
      execv(SORVAN_BIN, pointers.data());
      _exit(127);
    }
  }
  ~running_player() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  running_player(const running_player&) = delete;
  running_player& operator=(const running_player&) = delete;

  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  // The argument list as every user of the machine can read it.
  names cmdline() const {
    std::string text = read_text("/proc/" + std::to_string(pid_) + "/cmdline");
    names args;
    for (size_t pos = 0, end; pos < text.size(); pos = end + 1) {
      end = text.find('\0', pos);
      if (end == std::string::npos) end = text.size();
      args.push_back(text.substr(pos, end - pos));
    }
    return args;
  }
  // Interrupts the stream and waits for the end of the run; its status.
  int stop() {
    kill(pid_, SIGINT);
    int status = wait_child(pid_, 10);
    pid_ = -1;
    return status;
  }
  std::string err() const { return read_text(err_); }

 private:
  static inline int count_ = 0;
  std::string err_;
  pid_t pid_ = -1;
};

class HttpPlayer : public ::testing::Test {
 protected:
  // The players inherit this process's environment.
  static void SetUpTestSuite() {
    for (const char* name : all_proxy_variables) unsetenv(name);
  }

  void SetUp() override {
    // Two real Layer III streams whose output formats differ, so that a
    // play-list mixing them makes the output change its format.
    if (!encode("a.mp3", 44100, 2, 66150, {"-b", "128"}) ||
        !encode("b.mp3", 48000, 1, 48000, {"-b", "64", "-m"}))
      GTEST_SKIP() << "shineenc not available";
    server = std::make_unique<http_server>(dir.path());
    other = std::make_unique<http_server>(dir.path(), "127.0.0.2");
  }

  bool encode(const std::string& name, int rate, int channels, int frames,
              const std::vector<std::string>& options) {
    const std::string wav = dir.file(name + ".wav");
    testkit::write_file(
        wav, testkit::make_wav(testkit::test_signal(frames, channels, rate), channels, rate));
    return testkit::shine_encode(wav, dir.file(name), options);
  }

  testkit::run_result play(const std::vector<std::string>& args,
                           const std::vector<std::string>& env = {},
                           const std::string& input = "") {
    testkit::run_options o;
    o.env = env;
    o.input = input;
    o.timeout_seconds = 60;
    return testkit::run_sorvan(args, o);
  }

  // What the same names played from local files give: PCM (-s), frames
  // and playing times.
  void expect_like_local(const testkit::run_result& r, const names& local, bool pcm = true) {
    names args{pcm ? "-s" : "-t"};
    for (const auto& n : local) args.push_back(dir.file(n));
    const auto want = play(args);
    ASSERT_EQ(want.status, 0) << want.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(progress_frames(r.err), progress_frames(want.err));
    EXPECT_EQ(finished_times(r.err), finished_times(want.err));
    EXPECT_EQ(finished_times(r.err).size(), local.size());
    if (pcm) {
      EXPECT_FALSE(want.out.empty());
      EXPECT_TRUE(r.out == want.out)
          << "got " << r.out.size() << " bytes, want " << want.out.size();
    }
  }

  // The request heads a server received since `before` of them.
  static names since(const http_server& s, size_t before) {
    auto heads = s.requests();
    return names(heads.begin() + static_cast<long>(std::min(before, heads.size())), heads.end());
  }
  static names authorizations(const names& heads) {
    names out;
    for (const auto& h : heads) out.push_back(authorization(h));
    return out;
  }

  testkit::temp_dir dir;
  std::unique_ptr<http_server> server;
  std::unique_ptr<http_server> other;  // on another loopback address
};

TEST_F(HttpPlayer, StreamDecodesLikeTheLocalFile) {
  testkit::write_file(dir.file("icy.bin"),
                      "ICY 200 OK\r\nicy-name: test\r\n\r\n" + read_text(dir.file("a.mp3")));
  const char* paths[] = {
      "/file/a.mp3",
      // The body in small pieces, and one byte at a time: header lines,
      // frame headers and bodies all split across reads.
      "/slow/a.mp3?chunk=97&delay=1",
      "/slow/a.mp3?chunk=1&delay=0",
      // An internet radio server's status line (a station that closes is
      // asked again, unless reconnects are off).
      "/raw/icy.bin?chunk=1000&delay=1",
  };
  for (const char* path : paths) {
    for (bool pcm : {true, false}) {
      SCOPED_TRACE(std::string(path) + (pcm ? " -s" : " -t"));
      const auto r = play({pcm ? "-s" : "-t", "--no-reconnect", server->url(path)});
      expect_like_local(r, {"a.mp3"}, pcm);
      EXPECT_EQ(played_names(r.err).size(), 1u);
    }
  }
}

// A file of known length on a server that takes ranges has a length and
// places: its total shows (no scan over the network: the frames of its
// last block and the bit rate), --start goes there by a Range request (the
// place by the bit rate, within a frame of a file's). A file without a
// length stays a stream that goes forward.
TEST_F(HttpPlayer, FileOfKnownLengthGoesToAPlaceByRange) {
  testkit::write_file(dir.file("ranged.mp3"), testkit::read_file(dir.file("a.mp3")));
  const auto local = play({"-t", "--progress", dir.file("ranged.mp3")});
  const auto r = play({"-t", "--progress", "--no-reconnect", server->url("/ranges/ranged.mp3")});
  EXPECT_EQ(r.status, 0) << r.err;
  // The total of the first progress line.
  auto total_of = [](const std::string& err) {
    const size_t at = err.find("\rFrame#     0/");
    return at == std::string::npos ? -1 : std::atoi(err.c_str() + at + 15);
  };
  ASSERT_GT(total_of(local.err), 0) << local.err;
  EXPECT_EQ(total_of(r.err), total_of(local.err)) << r.err;
  EXPECT_EQ(finished_times(r.err), finished_times(local.err));
  expect_like_local(play({"-s", "--no-reconnect", server->url("/ranges/ranged.mp3")}), {"ranged.mp3"});

  const auto from_file = play({"-q", "-s", "--start", "1", dir.file("ranged.mp3")});
  const size_t before = server->requests().size();
  const auto from_net = play({"-q", "-s", "--start", "1", "--no-reconnect", server->url("/ranges/ranged.mp3")});
  EXPECT_EQ(from_net.status, 0) << from_net.err;
  EXPECT_NEAR(static_cast<double>(from_net.out.size()), static_cast<double>(from_file.out.size()), 1152 * 4);
  bool ranged = false;
  const auto heads = server->requests();
  for (size_t i = before; i < heads.size(); i++) ranged |= heads[i].find("\r\nRange: bytes=") != std::string::npos;
  EXPECT_TRUE(ranged);

  // Without a length: no total, and --start reads its way there.
  const auto stream = play({"-t", "--progress", "--no-reconnect", server->url("/file/ranged.mp3")});
  EXPECT_EQ(total_of(stream.err), -1) << stream.err;
}

// The messages of a run as a local file's compare with them: without the
// lines that name the place and the input buffer's fill, which follows the
// network.
std::string comparable(const std::string& err) {
  std::string out;
  size_t pos = 0;
  while (pos < err.size()) {
    size_t end = err.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(pos, end - pos);
    pos = end + 1;
    if (line.rfind("Directory: ", 0) == 0 || line.rfind("Playing MPEG stream from ", 0) == 0 ||
        line.rfind("Playing file: ", 0) == 0)
      continue;
    if (const size_t ib = line.find("[IB:"); ib != std::string::npos) line.erase(ib, line.find(']', ib) + 1 - ib);
    out += line + "\n";
  }
  return out;
}

// A file of known length on a server that takes ranges is read at its end
// once at the open, by a Range request of its own: the tags at the end
// show, and the totals, percentages and times are a local file's. A server
// that answers that request with the whole body is not read on; a stream
// without a length is asked once.
TEST_F(HttpPlayer, RangedFileIsReadAtItsEndOnce) {
  if (!encode("long.mp3", 44100, 2, 44100 * 11, {"-b", "128"}) ||
      !encode("long48.mp3", 48000, 2, 48000 * 11, {"-b", "128"}))
    GTEST_SKIP() << "shineenc not available";
  const testkit::bytes short44 = testkit::read_file(dir.file("a.mp3"));
  const testkit::bytes long44 = testkit::read_file(dir.file("long.mp3"));
  const testkit::bytes long48 = testkit::read_file(dir.file("long48.mp3"));
  const testkit::bytes v1 = testkit::id3v1_tag("Tail Title", "Tail Band", "", "1999", 1);
  const testkit::bytes ape = testkit::ape_tag({{"Title", "Ape Title"}, {"Artist", "Ape Band"}});
  const testkit::bytes big_ape =
      testkit::ape_tag({{"Title", "Big"}, {"Cover Art (Front)", std::string(200000, 'p'), 2}});
  testkit::bytes cut = long44;
  cut.resize(cut.size() - 100);
  auto cat = [](std::initializer_list<const testkit::bytes*> parts) {
    testkit::bytes out;
    for (const testkit::bytes* p : parts) testkit::append(out, *p);
    return out;
  };
  const struct {
    const char* name;
    testkit::bytes stream;
    const char* shown;  // a line of the tags at the end
    size_t ranged;      // requests with a Range
  } cases[] = {
      {"short.mp3", cat({&short44, &v1}), "Title:   Tail Title", 1},
      {"padded.mp3", cat({&long44, &ape, &v1}), "Artist:  Ape Band", 1},
      {"unpadded.mp3", cat({&long48, &big_ape}), "Title:   Big", 3},
      {"cut.mp3", cut, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::write_file(dir.file(c.name), c.stream);
    const std::string url = server->url(std::string("/ranges/") + c.name);
    const auto local = play({"-t", "--progress", dir.file(c.name)});
    ASSERT_EQ(local.status, 0) << local.err;
    const size_t before = server->requests().size();
    const auto r = play({"-t", "--progress", "--no-reconnect", url});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(comparable(r.err), comparable(local.err));
    if (*c.shown) {
      EXPECT_NE(r.err.find(std::string(c.shown) + "\n"), std::string::npos) << r.err;
    }
    const names heads = since(*server, before);
    size_t ranged = 0;
    for (const auto& h : heads) ranged += h.find("\r\nRange: bytes=") != std::string::npos;
    EXPECT_EQ(heads.size(), 1 + c.ranged);
    EXPECT_EQ(ranged, c.ranged);
    // The first asks for the bytes up to the last.
    ASSERT_GE(heads.size(), 2u);
    EXPECT_NE(heads[1].find("-" + std::to_string(c.stream.size() - 1) + "\r\n"), std::string::npos) << heads[1];
  }
  expect_like_local(play({"-s", "--no-reconnect", server->url("/ranges/padded.mp3")}), {"padded.mp3"});
  // Without a length the tags come as the bytes do: the APEv2 tag that cuts
  // the last frame short ends it there all the same.
  expect_like_local(play({"-s", "--no-reconnect", server->url("/file/padded.mp3")}), {"padded.mp3"});

  {
    SCOPED_TRACE("a server that ignores Range");
    testkit::write_file(dir.file("v1.mp3"), cat({&long44, &v1}));
    const size_t before = server->requests().size();
    const auto r = play({"-s", "--progress", "--no-reconnect", server->url("/ranges/v1.mp3?ignore=1")});
    expect_like_local(r, {"v1.mp3"});
    EXPECT_EQ(since(*server, before).size(), 2u);
    // No tail: the tags at the end are not taken from the wrong bytes, and
    // the total is the bit rate's estimate (the tag's bytes count as audio).
    EXPECT_EQ(r.err.find("Tail Title"), std::string::npos) << r.err;
    const auto local = play({"-t", "--progress", dir.file("v1.mp3")});
    auto total_of = [](const std::string& err) {
      const size_t at = err.find("\rFrame#     0/");
      return at == std::string::npos ? -1 : std::atoi(err.c_str() + at + 15);
    };
    EXPECT_NEAR(total_of(r.err), total_of(local.err), 1) << r.err;
    // A seek there reads the body again up to the place: the bytes after it
    // all come, to the end.
    const auto ranged = play({"-s", "--start", "1", "--no-reconnect", server->url("/ranges/v1.mp3")});
    const auto whole = play({"-s", "--start", "1", "--no-reconnect", server->url("/ranges/v1.mp3?ignore=1")});
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(whole.err.find("ended early"), std::string::npos) << whole.err;
    EXPECT_FALSE(ranged.out.empty());
    EXPECT_TRUE(whole.out == ranged.out) << whole.out.size() << " bytes, " << ranged.out.size() << " by Range";
  }
  for (const char* path : {"/file/padded.mp3", "/icy/padded.mp3?metaint=4096"}) {
    SCOPED_TRACE(path);
    const size_t before = server->requests().size();
    const auto r = play({"-t", "--no-reconnect", server->url(path)});
    EXPECT_EQ(r.status, 0) << r.err;
    const names heads = since(*server, before);
    EXPECT_EQ(heads.size(), 1u);
    for (const auto& h : heads) EXPECT_EQ(h.find("\r\nRange:"), std::string::npos) << h;
  }
}

TEST_F(HttpPlayer, TagsAtBothEndsOverHttp) {
  // The length is unknown over HTTP: the end tags are found as they come.
  testkit::bytes tagged = testkit::id3v2_tag(3, {{"APIC", testkit::id3_picture(20000)},
                                                 {"TIT2", testkit::id3_text(0, "Over the Net")}});
  testkit::append(tagged, testkit::read_file(dir.file("a.mp3")));
  testkit::append(tagged, testkit::ape_tag(false, true));
  testkit::append(tagged, testkit::id3v1_tag("v1", "v1", "v1", "2000", 1));
  testkit::write_file(dir.file("tagged.mp3"), tagged);
  for (const char* path : {"/file/tagged.mp3", "/slow/tagged.mp3?chunk=97&delay=1"}) {
    SCOPED_TRACE(path);
    const auto r = play({"-s", "--no-reconnect", server->url(path)});
    expect_like_local(r, {"a.mp3"});
    EXPECT_NE(r.err.find("Title:   Over the Net\n"), std::string::npos) << r.err;
    for (const char* bad : {"Junk", "Illegal", "Skipped"}) EXPECT_EQ(r.err.find(bad), std::string::npos) << bad;
  }
}

TEST_F(HttpPlayer, PlaylistFetchedOverHttp) {
  const std::string b_other = other->url("/slow/b.mp3?chunk=500&delay=1");
  // The first line names a stream: it must not vanish with the header. It
  // is relative: the list's URL is its base.
  testkit::write_file(dir.file("list.m3u"), "b.mp3\r\n# a comment\n\n" +
                                                server->url("/file/a.mp3") + "\ttitle\n" + b_other +
                                                "\n");
  const char* lists[] = {"/file/list.m3u", "/slow/list.m3u?chunk=1&delay=0"};
  for (const char* list : lists) {
    SCOPED_TRACE(list);
    const std::string url = server->url(list);
    const auto r = play({"-s", "-@", url, dir.file("a.mp3")});
    EXPECT_NE(r.err.find("Using playlist from " + url + " ...\n"), std::string::npos) << r.err;
    // The list's names first, then the argument.
    EXPECT_EQ(played_names(r.err), (names{"b.mp3", "a.mp3", "b.mp3?chunk=500&delay=1", "a.mp3"}));
    expect_like_local(r, {"b.mp3", "a.mp3", "b.mp3", "a.mp3"});
  }
}

TEST_F(HttpPlayer, Relocations) {
  const std::string elsewhere = other->url("/file/a.mp3");
  struct row {
    const char* what;
    std::string path;
    const char* error;  // nullptr: plays a.mp3
  } rows[] = {
      {"five in a row", "/chain/5/a.mp3", nullptr},
      {"a sixth", "/chain/6/a.mp3", "Too many HTTP relocations from {url}.\n"},
      {"relative", "/file/deep/er?to=a.mp3", nullptr},
      {"absolute, another host", "/x?code=301&to=" + elsewhere, nullptr},
      {"no Location line", "/noloc", "HTTP relocation without a target from {url}.\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const auto result = play({"-s", server->url(r.path)});
    if (r.error) {
      EXPECT_EQ(result.status, 2);  // the only name failed
      EXPECT_NE(result.err.find(naming(r.error, server->url(r.path))), std::string::npos) << result.err;
      EXPECT_TRUE(played_names(result.err).empty());
      EXPECT_EQ(result.out, "");
    } else {
      expect_like_local(result, {"a.mp3"});
    }
  }
  EXPECT_EQ(other->requests().size(), 1u);
}

TEST_F(HttpPlayer, FailuresSkipTheName) {
  testkit::write_file(dir.file("head-cut.bin"), "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg");
  const std::string missing = server->url("/status/404?reason=Not%20Found");
  const std::string forbidden = server->url("/status/403?reason=Forbidden");
  struct row {
    names args;
    std::string error;
    names played;
    int status;
  } rows[] = {
      {{missing}, "HTTP request for " + missing + " failed: 404 Not Found\r\n", {}, 2},
      // The names before and after the failing one play.
      {{server->url("/file/a.mp3"), missing, dir.file("b.mp3")},
       "HTTP request for " + missing + " failed: 404 Not Found\r\n",
       {"a.mp3", "b.mp3"},
       1},
      {{"-@", forbidden}, "HTTP request for " + forbidden + " failed: 403 Forbidden\r\n", {}, 2},
      {{server->url("/raw/head-cut.bin"), dir.file("b.mp3")},
       "No complete answer from " + server->url("/raw/head-cut.bin") + ": the connection ended or failed.\n",
       {"b.mp3"},
       1},
      {{"http://no-such-host.invalid/a.mp3"},
       "Unknown host \"no-such-host.invalid\" in http://no-such-host.invalid/a.mp3.\n",
       {},
       2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args.back());
    names args{"-t"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    const auto result = play(args);
    EXPECT_EQ(result.status, r.status) << result.err;
    EXPECT_NE(result.err.find(r.error), std::string::npos) << result.err;
    EXPECT_EQ(played_names(result.err), r.played);
  }
}

TEST_F(HttpPlayer, CredentialsGoOnlyToHostsTheUserNamed) {
  const std::string checked = "/auth/a.mp3?user=user&pw=pass";
  testkit::write_file(dir.file("auth-list.m3u"),
                      server->url(checked) + "\n" + other->url("/file/b.mp3") + "\n");
  struct row {
    const char* what;
    names args;
    std::string input;  // standard input: a front-end's commands
    names at_server;    // the Authorization of each request, in order
    names at_other;
  } rows[] = {
      // Both servers accept only the right credentials.
      {"two URLs on the command line",
       {"-t", "-u", "user:pass", server->url(checked), other->url(checked)},
       "",
       {sent_auth},
       {sent_auth}},
      {"the list's host, not an entry on another host",
       {"-t", "--auth", "user:pass", "-@", server->url("/file/auth-list.m3u")},
       "",
       {sent_auth, sent_auth},
       {no_auth}},
      {"a relocation to another host",
       {"-t", "-u", "user:pass", server->url("/x?to=" + other->url("/file/b.mp3"))},
       "",
       {sent_auth},
       {no_auth}},
      {"a front-end's play command",
       {"-R", "-t", "-u", "user:pass", "unused"},
       "P" + other->url(checked) + "\nQ\n",
       {},
       {sent_auth}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const size_t here = server->requests().size(), there = other->requests().size();
    const auto result = play(r.args, {}, r.input);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(authorizations(since(*server, here)), r.at_server);
    EXPECT_EQ(authorizations(since(*other, there)), r.at_other);
  }
}

TEST_F(HttpPlayer, PasswordLeavesTheProcessList) {
  const std::string url = server->url("/slow/a.mp3?chunk=64&delay=20");
  struct row {
    names args;
    names shown;              // the arguments while the player runs
    const char* credentials;  // what the server receives; nullptr: none
  } rows[] = {
      {{"-t", "-u", "user:secret", url}, {"-t", "-u", "user:xxxxxx", url}, "user:secret"},
      {{"-tuuser:secret", url}, {"-tuuser:xxxxxx", url}, "user:secret"},
      {{"-tu", "user:secret", url}, {"-tu", "user:xxxxxx", url}, "user:secret"},
      {{"--auth", "user:secret", "-t", url}, {"--auth", "user:xxxxxx", "-t", url}, "user:secret"},
      // Without a user name all of it goes; only the first colon divides.
      {{"-t", "-u", "secret", url}, {"-t", "-u", "xxxxxx", url}, "secret"},
      {{"-t", "-u", "a:b", "-u", "user:sec:ret", url},
       {"-t", "-u", "a:x", "-u", "user:xxxxxxx", url},
       "user:sec:ret"},
      // The argument of another option, and names after the options, stay.
      {{"-t", "-a", "-u", "-u", "user:secret", url},
       {"-t", "-a", "-u", "-u", "user:xxxxxx", url},
       "user:secret"},
      {{"-t", url, "-u", "user:secret"}, {"-t", url, "-u", "user:secret"}, nullptr},
  };
  for (const auto& r : rows) {
    std::string trace;
    for (const auto& a : r.args) trace += a + " ";
    SCOPED_TRACE(trace);
    const size_t before = server->requests().size();
    running_player player(dir, r.args);
    // The request shows that the options have been parsed and the stream is
    // being fetched; the trickle keeps the player running for seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server->requests().size() == before && player.running() &&
           std::chrono::steady_clock::now() < deadline)
      usleep(5000);
    ASSERT_GT(server->requests().size(), before) << player.err();
    ASSERT_TRUE(player.running()) << player.err();
    names shown{SORVAN_BIN};
    shown.insert(shown.end(), r.shown.begin(), r.shown.end());
    EXPECT_EQ(player.cmdline(), shown);

    std::string expected = no_auth;
    if (r.credentials) {
      std::vector<char> code(4 * (std::strlen(r.credentials) + 2) / 3 + 1);
      encode64(r.credentials, code.data());
      expected = " Basic " + std::string(code.data());
    }
    EXPECT_EQ(authorization(server->requests()[before]), expected);
    player.stop();
    EXPECT_EQ(player.err().find("secret"), std::string::npos) << player.err();
  }
}

class HttpPlayerProxy : public HttpPlayer {
 protected:
  void SetUp() override {
    if (!tiny_proxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
    HttpPlayer::SetUp();
    if (IsSkipped()) return;
    proxy = std::make_unique<tiny_proxy>(dir.path());
  }
  void TearDown() override { proxy.reset(); }
  std::unique_ptr<tiny_proxy> proxy;
};

TEST_F(HttpPlayerProxy, OptionThenTheEnvironment) {
  const std::string p = proxy->url();
  const std::string p_bare = p.substr(7);  // without the scheme
  struct row {
    const char* what;
    names options;
    names env;
    bool proxied;
  } rows[] = {
      {"option first", {"-p", p}, {"MP3_HTTP_PROXY=none"}, true},
      {"long option", {"--proxy", p_bare}, {}, true},
      {"MP3_HTTP_PROXY", {}, {"MP3_HTTP_PROXY=" + p_bare, "http_proxy=lower.invalid"}, true},
      {"then http_proxy", {}, {"http_proxy=" + p, "HTTP_PROXY=upper.invalid"}, true},
      {"then HTTP_PROXY", {}, {"HTTP_PROXY=" + p}, true},
      {"none as option", {"-p", "none"}, {"MP3_HTTP_PROXY=" + p}, false},
      {"none further up", {}, {"MP3_HTTP_PROXY=none", "http_proxy=" + p}, false},
      {"nothing set", {}, {}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string url = server->url("/file/a.mp3");
    const size_t before = proxy->requests().size();
    names args{"-s"};
    args.insert(args.end(), r.options.begin(), r.options.end());
    args.push_back(url);
    const auto result = play(args, r.env);
    expect_like_local(result, {"a.mp3"});
    auto lines = proxy->requests();
    ASSERT_GE(lines.size(), before);
    EXPECT_EQ(names(lines.begin() + static_cast<long>(before), lines.end()),
              r.proxied ? names{"GET " + url + " HTTP/1.1"} : names{});
    // The proxy adds a Via line to what it passes on.
    EXPECT_EQ(find_header(server->requests().back(), "Via"), r.proxied);
  }
}

TEST_F(HttpPlayerProxy, NoProxyNamesHostsReachedDirectly) {
  const std::string here = server->url("/file/a.mp3"), there = other->url("/file/b.mp3");
  struct row {
    const char* what;
    names env;
    names proxied;  // the request lines the proxy passed on
  } rows[] = {
      {"no no_proxy", {}, {"GET " + here + " HTTP/1.1", "GET " + there + " HTTP/1.1"}},
      {"one address", {"no_proxy=127.0.0.2"}, {"GET " + here + " HTTP/1.1"}},
      {"a range, upper case", {"NO_PROXY=example.test, 127.0.0.0/8"}, {}},
      {"lower case first", {"no_proxy=127.0.0.1", "NO_PROXY=*"}, {"GET " + there + " HTTP/1.1"}},
      {"every host", {"no_proxy=*"}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    names env{"http_proxy=" + proxy->url()};
    env.insert(env.end(), r.env.begin(), r.env.end());
    const size_t before = proxy->requests().size();
    const auto result = play({"-t", here, there}, env);
    EXPECT_EQ(result.status, 0) << result.err;
    const auto lines = proxy->requests();
    EXPECT_EQ(names(lines.begin() + static_cast<long>(before), lines.end()), r.proxied);
  }
}

TEST_F(HttpPlayerProxy, OneProxyForTheWholeRun) {
  const std::string list = server->url("/file/list.m3u");
  const std::string a = server->url("/file/a.mp3"), b = other->url("/slow/b.mp3?chunk=300&delay=1");
  testkit::write_file(dir.file("list.m3u"), a + "\n" + b + "\n");
  const auto r = play({"-t", "-@", list, a}, {"http_proxy=" + proxy->url()});
  expect_like_local(r, {"a.mp3", "b.mp3", "a.mp3"}, false);
  EXPECT_EQ(proxy->requests(), (names{"GET " + list + " HTTP/1.1", "GET " + a + " HTTP/1.1",
                                      "GET " + b + " HTTP/1.1", "GET " + a + " HTTP/1.1"}));
}

TEST_F(HttpPlayerProxy, UnknownProxyHost) {
  const auto r =
      play({"-t", server->url("/file/a.mp3")}, {"http_proxy=http://no-such-proxy.invalid:3128"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Unknown proxy host \"no-such-proxy.invalid\".\n"), std::string::npos)
      << r.err;
  EXPECT_TRUE(server->requests().empty());
}

// A proxy that demands credentials (tinyproxy's BasicAuth).
class HttpPlayerAuthProxy : public HttpPlayer {
 protected:
  void SetUp() override {
    if (!tiny_proxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
    HttpPlayer::SetUp();
    if (IsSkipped()) return;
    proxy = std::make_unique<tiny_proxy>(dir.path(), "user s3cr3t");
  }
  void TearDown() override { proxy.reset(); }
  // The proxy's URL with user information.
  std::string with(const std::string& user_info) const { return "http://" + user_info + "@" + proxy->url().substr(7); }
  std::unique_ptr<tiny_proxy> proxy;
};

TEST_F(HttpPlayerAuthProxy, CredentialsOfTheProxyUrlGoToTheProxyOnly) {
  const std::string url = server->url("/file/a.mp3");
  // tinyproxy answers 407 without credentials, 401 to wrong ones.
  const std::string refused = "HTTP request for " + url + " failed: 40";
  struct row {
    const char* what;
    names options;
    names env;
    bool plays;
  } rows[] = {
      {"in http_proxy", {}, {"http_proxy=" + with("user:s3cr3t")}, true},
      {"percent-encoded, with -p", {"-p", with("%75ser:s3%63r3t")}, {}, true},
      {"none", {}, {"http_proxy=" + proxy->url()}, false},
      {"a wrong password", {}, {"http_proxy=" + with("user:wrong")}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const size_t before = server->requests().size();
    names args{"-s"};
    args.insert(args.end(), r.options.begin(), r.options.end());
    args.push_back(url);
    const auto result = play(args, r.env);
    if (r.plays) {
      expect_like_local(result, {"a.mp3"});
      ASSERT_EQ(server->requests().size(), before + 1);
      // Passed on by the proxy, without the proxy's credentials.
      EXPECT_TRUE(find_header(server->requests().back(), "Via"));
      EXPECT_FALSE(find_header(server->requests().back(), "Proxy-Authorization"));
    } else {
      EXPECT_EQ(result.status, 2);
      EXPECT_NE(result.err.find(refused), std::string::npos) << result.err;
      EXPECT_EQ(server->requests().size(), before);
    }
    // The password is never shown, nor its Base64 form.
    for (const char* secret : {"s3cr3t", "wrong", "s3%63r3t", "dXNlcjpzM2NyM3Q"})
      EXPECT_EQ(result.err.find(secret), std::string::npos) << secret << "\n" << result.err;
  }
  // A host reached directly gets no proxy credentials either.
  const auto direct = play({"-t", url}, {"http_proxy=" + with("user:s3cr3t"), "no_proxy=127.0.0.1"});
  EXPECT_EQ(direct.status, 0) << direct.err;
  EXPECT_FALSE(find_header(server->requests().back(), "Via"));
  EXPECT_FALSE(find_header(server->requests().back(), "Proxy-Authorization"));
}

// ---------------------------------------------------------------------------
// Internet radio: bounded waits, reconnects, ICY metadata, chunked bodies,
// play-lists from servers, credentials from a file.

// Percent-encoding for a URL inside a query value.
std::string query_value(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      char code[4];
      std::snprintf(code, sizeof code, "%%%02X", c);
      out += code;
    }
  }
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(HttpPlayer, EveryWaitIsBoundedAndTheRunGoesOn) {
  // A stream that gave no frame failed (status 1, as a.mp3 played); one cut
  // short after it played counts as played, its message says why it ended.
  struct row {
    const char* what;
    std::string path;
    const char* message;
    int status;
  } rows[] = {
      {"no data after the head", "/stall/a.mp3?after=0&sleep=8", "Timed out waiting for data from {url}.\n", 1},
      {"a stall inside the stream", "/stall/a.mp3?after=5000&sleep=8", "Timed out waiting for data from {url}.\n",
       0},
      {"no head after the status line", "/headstall?sleep=8", "Timed out waiting for the answer of {url}.\n", 1},
      {"no answer to connecting", "", "Timed out connecting to {url}.\n", 1},
  };
  // A listener whose queue is full: connecting to it hangs until the
  // connection is given up.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t sa_length = sizeof sa;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &sa_length), 0);
  std::vector<int> queued;
  for (int i = 0; i < 3; i++) {
    queued.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    connect(queued.back(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  usleep(100000);
  const std::string full = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/a.mp3";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const auto start = std::chrono::steady_clock::now();
    const std::string url = r.path.empty() ? full : server->url(r.path);
    const auto result = play({"-t", "--timeout", "1", "--no-reconnect", url, dir.file("a.mp3")});
    EXPECT_LT(seconds_since(start), 6) << "the server's silence was waited out";
    EXPECT_EQ(result.status, r.status) << result.err;
    EXPECT_NE(result.err.find(naming(r.message, url)), std::string::npos) << result.err;
    EXPECT_EQ(played_names(result.err).back(), "a.mp3");
  }
  for (int fd : queued) close(fd);
  close(listener);

  // A play-list that stalls ends where it stalls: reopened, it would start
  // again and play its entries twice.
  const std::string entries =
      "#EXTM3U\n" + server->url("/file/a.mp3") + "\n" + server->url("/file/b.mp3") + "\n";
  testkit::write_file(dir.file("stalling.m3u"), entries);
  const std::string url =
      server->url("/stall/stalling.m3u?sleep=8&after=" + std::to_string(entries.size()));
  for (const names& how : {names{"-@", url}, names{url}}) {
    SCOPED_TRACE(how.front());
    names args{"-t", "--timeout", "1"};
    args.insert(args.end(), how.begin(), how.end());
    const auto result = play(args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(played_names(result.err), (names{"a.mp3", "b.mp3"}));
    EXPECT_EQ(result.err.find("reconnecting"), std::string::npos) << result.err;
  }
}

TEST_F(HttpPlayer, InterruptInEveryPhaseAndHeaderFloods) {
  // One header line every half second for 20 s: Ctrl-C must end the run at once.
  testkit::run_options o;
  o.signals = {{1.0, SIGINT}};
  o.timeout_seconds = 15;
  const auto start = std::chrono::steady_clock::now();
  const auto r =
      testkit::run_sorvan({"-t", server->url("/headtrickle?lines=40&delay=500"), dir.file("a.mp3")}, o);
  EXPECT_LT(seconds_since(start), 4);
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_TRUE(played_names(r.err).empty()) << r.err;

  // Ctrl-C while a stream waits for data, more than a second into it: that
  // stream ends, the next one plays.
  o.signals = {{1.5, SIGINT}};
  // (20000 bytes are 1.25 s of a.mp3: the stall comes after the first
  // second the listener hears, where Ctrl-C ends that stream only.)
  const auto waiting = testkit::run_sorvan(
      {"-t", server->url("/stall/a.mp3?after=20000&sleep=8&icy=1"), dir.file("b.mp3")}, o);
  EXPECT_EQ(waiting.status, 0) << waiting.err;
  EXPECT_EQ(played_names(waiting.err), (names{"a.mp3?after=20000&sleep=8&icy=1", "b.mp3"}));
  EXPECT_EQ(waiting.err.find("Timed out"), std::string::npos) << waiting.err;

  // Header lines without end are refused, not collected.
  const auto flood = play({"-t", server->url("/headtrickle?lines=5000&delay=0")});
  EXPECT_EQ(flood.status, 2);
  EXPECT_NE(flood.err.find("Too many header lines in the answer of " + server->url("/headtrickle?lines=5000&delay=0") +
                           ".\n"),
            std::string::npos)
      << flood.err;
}

TEST_F(HttpPlayer, DroppedStreamsAreReopened) {
  const auto reconnecting = [](const std::string& url) {
    return "Connection to " + url + " lost; reconnecting (1 of 3) ...\n";
  };
  {
    SCOPED_TRACE("known length, the server takes ranges: the rest comes with a Range request");
    const std::string path = "/drop/9000/a.mp3?ranges=1";
    const auto r = play({"-s", server->url(path)});
    expect_like_local(r, {"a.mp3"});
    EXPECT_EQ(testkit::count_of(r.err, reconnecting(server->url(path))), 1) << r.err;
    const auto heads = server->requests();
    ASSERT_GE(heads.size(), 2u);
    std::string range;
    EXPECT_TRUE(find_header(heads.back(), "Range", &range)) << heads.back();
    EXPECT_EQ(range, " bytes=9000-");
  }
  {
    SCOPED_TRACE("a live station goes on after the drop, some bytes lost meanwhile");
    // Ten seconds; -n stops the run before the station's end would be reopened too.
    ASSERT_TRUE(encode("c.mp3", 44100, 2, 441000, {"-b", "128"}));
    const size_t before = server->requests().size();
    const auto r = play({"-t", "-n", "300", server->url("/drop/40000/c.mp3?live=1"), dir.file("a.mp3")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testkit::count_of(r.err, reconnecting(server->url("/drop/40000/c.mp3?live=1"))), 1) << r.err;
    EXPECT_EQ(server->requests().size() - before, 2u);
    // The budget spent ends the run: a.mp3 is not even opened.
    EXPECT_EQ(played_names(r.err), (names{"c.mp3?live=1"}));
    // The frames after the drop were played too: the budget ran out.
    const auto frames = progress_frames(r.err);
    EXPECT_NE(std::find(frames.begin(), frames.end(), 296), frames.end()) << r.err;
  }
  {
    SCOPED_TRACE("--no-reconnect");
    const size_t before = server->requests().size();
    const auto r = play({"-t", "--no-reconnect", server->url("/drop/9000/c.mp3?live=1&x=2")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("reconnecting"), std::string::npos) << r.err;
    EXPECT_EQ(server->requests().size() - before, 1u);
  }
  {
    SCOPED_TRACE("a station that stalls every time: three tries, growing pauses, then the next name");
    const size_t before = server->requests().size();
    const auto start = std::chrono::steady_clock::now();
    const std::string stalling = server->url("/stall/b.mp3?after=3000&sleep=6&icy=1");
    const auto r = play({"-t", "--timeout", "0.5", stalling, dir.file("a.mp3")});
    const double took = seconds_since(start);
    EXPECT_EQ(r.status, 0) << r.err;
    for (int i = 1; i <= 3; i++)
      EXPECT_EQ(testkit::count_of(r.err, "reconnecting (" + std::to_string(i) + " of 3)"), 1) << r.err;
    EXPECT_EQ(testkit::count_of(r.err, "Giving up on " + stalling + ".\n"), 1) << r.err;
    EXPECT_EQ(server->requests().size() - before, 4u);
    // Four waits of 0.5 s and pauses of 0.5, 1 and 2 s.
    EXPECT_GT(took, 5);
    EXPECT_LT(took, 12);
    EXPECT_EQ(played_names(r.err).back(), "a.mp3");
  }
}

TEST_F(HttpPlayer, IcyMetadataIsTakenOutAndTitlesShown) {
  // Ten seconds: some twenty metadata blocks at 8192 bytes.
  ASSERT_TRUE(encode("c.mp3", 44100, 2, 441000, {"-b", "128"}));
  const std::string titles =
      "First%20Song|Evil%1B%5B2J%07%C2%9B%20%C3%BC%E9|O'Brien's%20Last";
  const std::string url = server->url("/icy/c.mp3?metaint=8192&titles=" + titles);
  // A station's stream ends only here, where it would otherwise be reopened.
  const auto r = play({"-s", "--no-reconnect", url});
  expect_like_local(r, {"c.mp3"});
  EXPECT_NE(find_header(server->requests().back(), "Icy-MetaData"), false);
  EXPECT_EQ(testkit::count_of(r.err, "ICY-NAME: Test Radio\n"), 1) << r.err;
  // Each new title once (repeated blocks and "no change" blocks show nothing);
  // control characters never reach the terminal, valid UTF-8 stays, a
  // Latin-1 byte becomes its character.
  EXPECT_EQ(testkit::count_of(r.err, "Now playing: "), 3) << r.err;
  EXPECT_EQ(testkit::count_of(r.err, "Now playing: First Song\n"), 1);
  EXPECT_EQ(testkit::count_of(r.err, "Now playing: Evil[2J \xc3\xbc\xc3\xa9\n"), 1) << r.err;
  EXPECT_EQ(testkit::count_of(r.err, "Now playing: O'Brien's Last\n"), 1);
  EXPECT_EQ(r.err.find_first_of("\x1b\x07"), std::string::npos);
  EXPECT_EQ(r.err.find("\xc2\x9b"), std::string::npos);
  EXPECT_EQ(r.err.find("StreamTitle"), std::string::npos);
}

// A front-end gets the station and the titles as protocol lines, and no
// other line. Line separators and bidirectional controls in them are shown
// as code points, on the terminal too: no reader that splits lines the
// Unicode way sees a forged line.
TEST_F(HttpPlayer, IcyTitlesReachAFrontEndAsLines) {
  ASSERT_TRUE(encode("c.mp3", 44100, 2, 441000, {"-b", "128"}));
  const std::string url = server->url(
      "/icy/c.mp3?metaint=8192&name=Radio%E2%80%A8@R%20SORVAN&titles=First%20Song|Evil%1B%5B2J%07%20%C3%BC|"
      "A%E2%80%A9@I%201.0%E2%80%AEgnos");
  const auto r = play({"-R", "-t", "--no-reconnect", "unused"}, {}, "P" + url + "\nQ\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testkit::count_of(r.err, "\n@N ICY-NAME Radio\\u{2028}@R SORVAN\n"), 1) << r.err;
  EXPECT_LT(r.err.find("@N ICY-NAME"), r.err.find("@I "));
  EXPECT_EQ(testkit::count_of(r.err, "\n@N Title First Song\n"), 1) << r.err;
  EXPECT_EQ(testkit::count_of(r.err, "\n@N Title Evil[2J \xc3\xbc\n"), 1) << r.err;
  EXPECT_EQ(testkit::count_of(r.err, "\n@N Title A\\u{2029}@I 1.0\\u{202E}gnos\n"), 1) << r.err;
  EXPECT_EQ(testkit::count_of(r.err, "Now playing"), 0) << r.err;
  // The ready lines at the start and after the stream, and no other.
  EXPECT_EQ(r.err.rfind("@R SORVAN\n", 0), 0u) << r.err;
  EXPECT_EQ(testkit::count_of(r.err, "\n@R SORVAN\n"), 1) << r.err;
  for (const auto& run : {r, play({"-t", "--no-reconnect", url})}) {
    EXPECT_EQ(run.err.find_first_of("\x1b\x07\x0b\x0c\x1c\x1d\x1e"), std::string::npos);
    for (const char* raw : {"\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xae", "\xc2\x85"})
      EXPECT_EQ(run.err.find(raw), std::string::npos) << run.err;
  }
  EXPECT_EQ(r.err.find('\r'), std::string::npos);
  const auto shown = play({"-t", "--no-reconnect", url});
  EXPECT_EQ(testkit::count_of(shown.err, "ICY-NAME: Radio\\u{2028}@R SORVAN\n"), 1) << shown.err;
  EXPECT_EQ(testkit::count_of(shown.err, "Now playing: A\\u{2029}@I 1.0\\u{202E}gnos\n"), 1) << shown.err;
}

// The last frame number of a run's progress lines (0 without any).
int last_frame(const std::string& err) {
  const auto frames = progress_frames(err);
  return frames.empty() ? 0 : frames.back();
}

TEST_F(HttpPlayer, ReconnectsCountAfreshOnlyAfterAudioPlayedFromOneConnection) {
  // Thirty seconds of audio from a station that drops after every five
  // (80000 bytes: more than the 64 KiB that once made a connection good).
  ASSERT_TRUE(encode("long.mp3", 44100, 2, 44100 * 30, {"-b", "128"}));
  const int frames = last_frame(play({"-t", dir.file("long.mp3")}).err);
  ASSERT_GT(frames, 1000);
  struct row {
    const char* what;
    names env;
    std::string path;
    int first_tries;  // "(1 of 3)" messages
    int requests;
    bool whole;  // all thirty seconds played
  } rows[] = {
      // The minute shortened to 2 s: every drop after data is a first try
      // again; the three empty answers at the end give up.
      {"after 2 s of audio", {"SORVAN_RECONNECT_REFILL=2"}, "/station/long.mp3?every=80000", 6, 9, true},
      // Five seconds from each connection are no minute: the third reconnect
      // is the last.
      {"after a minute", {}, "/station/long.mp3?every=80000&x=1", 1, 4, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string url = server->url(r.path);
    const size_t before = server->requests().size();
    const auto result = play({"-t", url}, r.env);
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string lost = "Connection to " + url + " lost; reconnecting (";
    EXPECT_EQ(testkit::count_of(result.err, lost + "1 of 3) ...\n"), r.first_tries) << result.err;
    EXPECT_EQ(testkit::count_of(result.err, lost + "2 of 3) ...\n"), 1) << result.err;
    EXPECT_EQ(testkit::count_of(result.err, lost + "3 of 3) ...\n"), 1) << result.err;
    EXPECT_EQ(testkit::count_of(result.err, "Giving up on " + url + ".\n"), 1) << result.err;
    EXPECT_EQ(server->requests().size() - before, static_cast<size_t>(r.requests));
    if (r.whole)
      EXPECT_GT(last_frame(result.err), frames * 9 / 10);
    else
      EXPECT_LT(last_frame(result.err), frames * 3 / 4);
  }
}

struct replay_case {
  const char* name;
  const char* path;  // on the test server, for a.mp3
  bool audio;        // whether the answers carry audio at all
};

void PrintTo(const replay_case& c, std::ostream* os) { *os << c.name; }

class HttpReplay : public HttpPlayer, public ::testing::WithParamInterface<replay_case> {};

// A server that sends a whole short file and closes, again on every
// connection: three tries, then the end, also where every connection
// delivers more than any byte count would trust.
TEST_P(HttpReplay, EndsAfterThreeTries) {
  const replay_case& c = GetParam();
  const std::string url = server->url(c.path);
  const auto local = play({"-s", dir.file("a.mp3")});
  ASSERT_EQ(local.status, 0);
  const auto result = play({"-s", url});
  EXPECT_EQ(result.status, c.audio ? 0 : 2) << result.err;
  const std::string lost = "Connection to " + url + " lost; reconnecting (";
  for (const char* n : {"1", "2", "3"})
    EXPECT_EQ(testkit::count_of(result.err, lost + n + " of 3) ...\n"), 1) << result.err;
  EXPECT_EQ(testkit::count_of(result.err, "Giving up on " + url + ".\n"), 1) << result.err;
  EXPECT_EQ(server->requests().size(), 4u);
  // Four copies at the most reach the output.
  EXPECT_LE(result.out.size(), 4 * local.out.size());
  if (c.audio) {
    EXPECT_GT(result.out.size(), 3 * local.out.size());
  } else {
    EXPECT_EQ(result.out.size(), 0u);
    EXPECT_EQ(testkit::count_of(result.err, "Damaged chunk framing in the answer of " + url + ".\n"), 4)
        << result.err;
  }
}

const replay_case replay_cases[] = {
    {"icy", "/icy/a.mp3?metaint=8192", true},
    {"chunked_without_the_last_chunk", "/chunked/a.mp3?size=1000&final=0", true},
    // Taken as the largest size, it once made the whole file one chunk.
    {"chunk_size_of_twenty_f", "/chunked/a.mp3?first=FFFFFFFFFFFFFFFFFFFF", false},
};

std::string replay_name(const testing::TestParamInfo<replay_case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Servers, HttpReplay, testing::ValuesIn(replay_cases), replay_name);

TEST_F(HttpPlayer, Ipv6AddressesInBrackets) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback address";
  http_server v6(dir.path(), "::1");
  // Plain, relocated from and to IPv4, and a list whose entries resolve
  // against its IPv6 URL.
  testkit::write_file(dir.file("v6.m3u"), "#EXTM3U\na.mp3\n/file/b.mp3\n");
  expect_like_local(play({"-s", v6.url("/file/a.mp3")}), {"a.mp3"});
  std::string host;
  ASSERT_TRUE(find_header(v6.requests().back(), "Host", &host));
  EXPECT_EQ(host, " " + v6.authority());
  expect_like_local(play({"-s", server->url("/x?to=" + query_value(v6.url("/file/a.mp3")))}), {"a.mp3"});
  expect_like_local(play({"-s", v6.url("/x?to=" + query_value(server->url("/file/a.mp3")))}), {"a.mp3"});
  const auto list = play({"-s", v6.url("/file/v6.m3u")});
  expect_like_local(list, {"a.mp3", "b.mp3"});
  EXPECT_EQ(request_line(v6.requests().back()), "GET /file/b.mp3 HTTP/1.1");
  // The port of a bracketed address, and none.
  const auto refused = play({"-t", "http://[::1]:" + std::to_string(http_fixture::free_port()) + "/a.mp3"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("Connection refused.\n"), std::string::npos) << refused.err;
}

TEST_F(HttpPlayer, ChunkedBodiesDecodeLikeTheFile) {
  for (const char* size : {"1000", "1"}) {
    SCOPED_TRACE(size);
    expect_like_local(play({"-s", server->url(std::string("/chunked/a.mp3?size=") + size)}), {"a.mp3"});
  }
}

TEST_F(HttpPlayer, RemotePlaylistsAreExpandedAndTrustedOnlyWithUrls) {
  testkit::write_file(dir.file("station.pls"),
                      "[playlist]\nNumberOfEntries=6\nFile2=/file/b.mp3\nFile1=a.mp3\n"
                      "Title1=First \x1b[31mred\nFile3=file:///etc/passwd\nFile4=-\n"
                      "File5=" + other->url("/file/b.mp3") + "\nFile6=b.mp3 HTTP/1.0\r\nX-Injected: 1\n"
                      "Version=2\n");
  // Detected by its first line although the server calls it audio/mpeg.
  const auto r = play({"-s", server->url("/file/sub/station.pls")});
  expect_like_local(r, {"a.mp3", "b.mp3", "b.mp3"});
  EXPECT_EQ(played_names(r.err), (names{"a.mp3", "b.mp3", "b.mp3"}));
  EXPECT_NE(r.err.find("Title: First [31mred\n"), std::string::npos) << r.err;
  // A path (File2) is a reference on the list's server, never a file here;
  // other schemes, standard input and unsafe names are refused.
  for (const char* refused : {"\"file:///etc/passwd\"", "\"-\"", "\"b.mp3 HTTP/1.0\""})
    EXPECT_NE(r.err.find(std::string("Refused the entry ") + refused + " of the remote play-list " +
                         server->url("/file/sub/station.pls") + ": only http and https URLs may come from there.\n"),
              std::string::npos)
        << r.err;
  for (const auto& head : server->requests()) EXPECT_EQ(head.find("X-Injected"), std::string::npos);

  // M3U with a title, a list naming itself, and a list known only by its
  // Content-Type (no header, no extension) inside it.
  testkit::write_file(dir.file("radio.m3u"), "#EXTM3U\n#EXTINF:-1,Radio One\n/file/a.mp3\nradio.m3u\n"
                                             "inner?ct=audio/x-scpls\n");
  testkit::write_file(dir.file("inner"), "File1=b.mp3\n");
  const std::string list = server->url("/file/radio.m3u");
  const auto m = play({"-t", list});
  EXPECT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(played_names(m.err), (names{"a.mp3", "b.mp3"}));
  EXPECT_NE(m.err.find("Title: Radio One\n"), std::string::npos) << m.err;
  EXPECT_EQ(testkit::count_of(m.err, "The play-list " + list + " names itself; not followed again.\n"), 1)
      << m.err;
}

TEST_F(HttpPlayer, RemotePlaylistsAreReadWholeAndMayFailAsNames) {
  // Past 1 MiB, with the first MiB holding no entry and an entry across
  // the 1 MiB mark, and slowly: every entry comes.
  const size_t mib = size_t{1} << 20;
  std::string text = "#EXTM3U\n";
  while (text.size() < mib - 3 - 4096) text += "# " + std::string(4093, 'c') + "\n";
  text += "#" + std::string(mib - 3 - text.size() - 2, 'c') + "\n";
  text += "/file/b.mp3\n";
  while (text.size() < 3 * mib / 2) text += "#EXTINF:-1,comment only\n";
  text += "/file/a.mp3\n";
  ASSERT_EQ(text.find("/file/b.mp3"), mib - 3);
  testkit::write_file(dir.file("long.m3u"), text);
  testkit::write_file(dir.file("refused.m3u"), "#EXTM3U\nfile:///etc/passwd\n-\n");
  for (const char* path : {"/file/long.m3u", "/slow/long.m3u?chunk=60000&delay=1"}) {
    for (const bool option : {false, true}) {
      SCOPED_TRACE(std::string(path) + (option ? " with -@" : " as a name"));
      const auto r = option ? play({"-t", "-@", server->url(path)}) : play({"-t", server->url(path)});
      EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
      EXPECT_EQ(played_names(r.err), (names{"b.mp3", "a.mp3"}));
    }
  }
  // A list whose entries are all refused holds no name: it failed.
  const std::string refused = server->url("/file/refused.m3u");
  const auto r = play({"-t", refused});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("The play-list " + refused + " holds no name to play.\n"), std::string::npos) << r.err;
}

TEST_F(HttpPlayer, RemotePlaylistCutAtTheBoundSaysSo) {
  // An entry before the bound plays; the line across it is not asked for
  // (neither whole nor cut), nor anything after it.
  const size_t bound = size_t{64} << 20;
  std::string text = "#EXTM3U\n/file/b.mp3\n";
  const std::string comment = "# " + std::string(4093, 'c') + "\n";
  while (text.size() + comment.size() <= bound - 3) text += comment;
  text += "#" + std::string(bound - 3 - text.size() - 2, 'c') + "\n";
  text += "/file/a.mp3\n/file/a.mp3\n";
  ASSERT_EQ(text.find("/file/a.mp3"), bound - 3);
  testkit::write_file(dir.file("huge.m3u"), text);
  text.clear();
  text.shrink_to_fit();
  const std::string list = server->url("/file/huge.m3u");
  const auto r = play({"-t", list});
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
  EXPECT_EQ(played_names(r.err), names{"b.mp3"});
  EXPECT_EQ(testkit::count_of(r.err, "The play-list " + list + " is cut at 64 MiB, the bound of the play-lists read "
                                     "at once; its entries after that are not played.\n"),
            1)
      << r.err;
  for (const auto& head : server->requests()) EXPECT_EQ(head.find("GET /file/a.mp3"), std::string::npos) << head;
  EXPECT_EQ(r.err.find("/file/a."), std::string::npos) << r.err;
}

TEST_F(HttpPlayer, CredentialsFromAFileOrTheEnvironment) {
  const std::string url = server->url("/auth/a.mp3?user=user&pw=pass");
  const std::string file = dir.file("credentials");
  testkit::write_file(file, "user:pass\n");
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  {
    const auto r = play({"-t", "--auth-file", file, url});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(authorization(server->requests().back()), sent_auth);
  }
  {
    const auto r = play({"-t", url}, {"SORVAN_HTTP_AUTH=user:pass"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(authorization(server->requests().back()), sent_auth);
  }
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  const size_t before = server->requests().size();
  const auto r = play({"-t", "--auth-file", file, url});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("may be read by other users"), std::string::npos) << r.err;
  EXPECT_EQ(server->requests().size(), before);
}

// HTTPS against servers of the test's own, with a CA and certificates the
// test makes with the openssl command.

class HttpsPlayer : public HttpPlayer {
 protected:
  void SetUp() override {
    if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is not installed";
    HttpPlayer::SetUp();
    if (IsSkipped()) return;
    const std::string d = dir.path() + "/";
    auto openssl = [&](const std::vector<std::string>& args) {
      names argv{"openssl"};
      argv.insert(argv.end(), args.begin(), args.end());
      const auto r = testkit::run_program("/usr/bin/openssl", argv);
      ASSERT_EQ(r.status, 0) << r.err;
    };
    const names ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto with = [](names a, const names& b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    for (const char* ca : {"ca", "other-ca"})
      openssl(with({"req", "-x509", "-keyout", d + ca + ".key", "-out", d + ca + ".pem", "-days", "2",
                    "-subj", std::string("/CN=") + ca},
                   ec));
    openssl(with({"req", "-keyout", d + "srv.key", "-out", d + "srv.csr", "-subj", "/CN=localhost"}, ec));
    struct cert {
      const char* name;
      const char* alt;
      const char* days;
    } certs[] = {{"good", "IP:127.0.0.1,DNS:localhost", "2"},
                 {"wrong-host", "DNS:elsewhere.invalid", "2"},
                 {"expired", "IP:127.0.0.1", "-1"}};
    for (const auto& c : certs) {
      testkit::write_file(d + c.name + ".cnf", std::string("subjectAltName=") + c.alt + "\n");
      openssl({"x509", "-req", "-in", d + "srv.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
               "-CAcreateserial", "-out", d + c.name + ".pem", "-days", c.days, "-extfile", d + c.name + ".cnf"});
    }
    if (HasFatalFailure()) return;
    good = std::make_unique<http_server>(dir.path(), "127.0.0.1", names{d + "good.pem", d + "srv.key"});
    wrong_host =
        std::make_unique<http_server>(dir.path(), "127.0.0.1", names{d + "wrong-host.pem", d + "srv.key"});
    expired = std::make_unique<http_server>(dir.path(), "127.0.0.1", names{d + "expired.pem", d + "srv.key"});
    ca = d + "ca.pem";
  }
  std::unique_ptr<http_server> good, wrong_host, expired;
  std::string ca;
};

TEST_F(HttpsPlayer, CertificatesAreVerified) {
  struct row {
    const char* what;
    names args;
    const char* reason;  // nullptr: plays
  } rows[] = {
      {"a private CA added with --cafile", {"--cafile", ca, good->url("/file/a.mp3")}, nullptr},
      {"the system's store alone does not know it", {good->url("/file/a.mp3")},
       "unable to get local issuer certificate"},
      {"another CA", {"--cafile", dir.file("other-ca.pem"), good->url("/file/a.mp3")},
       "unable to get local issuer certificate"},
      {"a certificate for another host", {"--cafile", ca, wrong_host->url("/file/a.mp3")},
       "IP address mismatch"},
      // By name: the name goes out (SNI) and is checked against the certificate's.
      {"by name", {"--cafile", ca, "https://localhost:" + std::to_string(good->port()) + "/file/a.mp3"},
       nullptr},
      {"by name, a certificate for another name",
       {"--cafile", ca, "https://localhost:" + std::to_string(wrong_host->port()) + "/file/a.mp3"},
       "hostname mismatch"},
      {"an expired certificate", {"--cafile", ca, expired->url("/file/a.mp3")}, "certificate has expired"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    names args{"-s"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    if (!r.reason) {
      expect_like_local(play(args), {"a.mp3"});
      continue;
    }
    // The refused stream ends alone; the next name plays.
    args.push_back(dir.file("b.mp3"));
    const auto result = play(args);
    EXPECT_EQ(result.status, 1) << result.err;  // a name failed
    EXPECT_NE(result.err.find(std::string("TLS connection to ") + r.args.back() + " failed: " +
                              r.reason + ".\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(played_names(result.err), names{"b.mp3"});
  }
}

TEST_F(HttpsPlayer, RelocationsAcrossSchemesAndCredentials) {
  // http -> https -> http.
  const std::string last = server->url("/file/a.mp3");
  const std::string middle = good->url("/x?to=" + query_value(last));
  expect_like_local(play({"-s", "--cafile", ca, server->url("/x?to=" + query_value(middle))}), {"a.mp3"});

  // Credentials for the https host named by the user go there, never down
  // to plain http, even on the same address.
  const size_t at_good = good->requests().size(), at_plain = server->requests().size();
  const auto r = play({"-t", "--cafile", ca, "-u", "user:pass",
                       good->url("/auth/a.mp3?user=user&pw=pass&to=" + query_value(last))});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(authorizations(since(*good, at_good)), names{sent_auth});
  EXPECT_EQ(authorizations(since(*server, at_plain)), names{no_auth});
}

class HttpsPlayerProxy : public HttpsPlayer {
 protected:
  void SetUp() override {
    if (!tiny_proxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
    HttpsPlayer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    proxy = std::make_unique<tiny_proxy>(dir.path());
  }
  void TearDown() override { proxy.reset(); }
  std::unique_ptr<tiny_proxy> proxy;
};

TEST_F(HttpsPlayerProxy, HttpsProxyForHttpsUrls) {
  const std::string url = good->url("/file/a.mp3");
  const std::string connect = "CONNECT " + good->authority() + " HTTP/1.1";
  struct row {
    const char* what;
    names env;
    names proxied;
  } rows[] = {
      {"https_proxy", {"https_proxy=" + proxy->url(), "http_proxy=none"}, {connect}},
      {"HTTPS_PROXY", {"HTTPS_PROXY=" + proxy->url()}, {connect}},
      // As curl has it: http_proxy is the proxy of http URLs only.
      {"http_proxy alone", {"http_proxy=" + proxy->url()}, {}},
      {"MP3_HTTP_PROXY is for both", {"MP3_HTTP_PROXY=" + proxy->url()}, {connect}},
      {"no_proxy", {"https_proxy=" + proxy->url(), "no_proxy=127.0.0.1"}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const size_t before = proxy->requests().size();
    expect_like_local(play({"-s", "--cafile", ca, url}, r.env), {"a.mp3"});
    const auto lines = proxy->requests();
    EXPECT_EQ(names(lines.begin() + static_cast<long>(before), lines.end()), r.proxied) << proxy->log();
  }
}

TEST_F(HttpsPlayerProxy, CredentialsGoWithTheConnectOnly) {
  ASSERT_EQ(mkdir(dir.file("guarded").c_str(), 0755), 0);
  tiny_proxy guarded(dir.file("guarded"), "user s3cr3t");
  const std::string url = good->url("/file/a.mp3");
  const std::string guarded_url = "http://user:s3cr3t@" + guarded.url().substr(7);
  expect_like_local(play({"-s", "--cafile", ca, url}, {"https_proxy=" + guarded_url}), {"a.mp3"});
  EXPECT_EQ(guarded.requests(), names{"CONNECT " + good->authority() + " HTTP/1.1"}) << guarded.log();
  // Inside the tunnel the request is the origin's: no proxy credentials.
  EXPECT_FALSE(find_header(good->requests().back(), "Proxy-Authorization")) << good->requests().back();
  // Without them the proxy refuses the tunnel.
  const auto refused = play({"-t", "--cafile", ca, url}, {"https_proxy=" + guarded.url()});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("The proxy refused the connection to " + url + ": 407 "), std::string::npos)
      << refused.err;
}

TEST_F(HttpsPlayerProxy, TunnelThroughConnect) {
  const auto r = play({"-s", "-p", proxy->url(), "--cafile", ca, good->url("/file/a.mp3")});
  expect_like_local(r, {"a.mp3"});
  EXPECT_EQ(proxy->requests(), names{"CONNECT " + good->authority() + " HTTP/1.1"}) << proxy->log();
}

}  // namespace
