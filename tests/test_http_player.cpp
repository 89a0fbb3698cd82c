// HTTP streams and play-lists through the player binary, against the tests'
// own server (http_server.py) and tinyproxy, all on loopback. What comes
// over HTTP must decode exactly as the same file read locally: the same PCM
// on standard output and the same frames in the progress lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "http_fixture.h"
#include "sorvan.h"
#include "testkit.h"

namespace {

using http_fixture::authorization;
using http_fixture::find_header;
using http_fixture::http_server;
using http_fixture::proxy_variables;
using http_fixture::read_text;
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
    for (const char* name : proxy_variables) unsetenv(name);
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
      // An internet radio server's status line.
      "/raw/icy.bin?chunk=1000&delay=1",
  };
  for (const char* path : paths) {
    for (bool pcm : {true, false}) {
      SCOPED_TRACE(std::string(path) + (pcm ? " -s" : " -t"));
      const auto r = play({pcm ? "-s" : "-t", server->url(path)});
      expect_like_local(r, {"a.mp3"}, pcm);
      EXPECT_EQ(played_names(r.err).size(), 1u);
    }
  }
}

TEST_F(HttpPlayer, PlaylistFetchedOverHttp) {
  const std::string b_other = other->url("/slow/b.mp3?chunk=500&delay=1");
  // The first line names a stream: it must not vanish with the header.
  testkit::write_file(dir.file("list.m3u"), dir.file("b.mp3") + "\r\n# a comment\n\n" +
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
      {"a sixth", "/chain/6/a.mp3", "Too many HTTP relocations.\n"},
      {"relative", "/file/deep/er?to=a.mp3", nullptr},
      {"absolute, another host", "/x?code=301&to=" + elsewhere, nullptr},
      {"no Location line", "/noloc", "Too many HTTP relocations.\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const auto result = play({"-s", server->url(r.path)});
    if (r.error) {
      EXPECT_EQ(result.status, 1);
      EXPECT_NE(result.err.find(r.error), std::string::npos) << result.err;
      EXPECT_TRUE(played_names(result.err).empty());
      EXPECT_EQ(result.out, "");
    } else {
      expect_like_local(result, {"a.mp3"});
    }
  }
  EXPECT_EQ(other->requests().size(), 1u);
}

TEST_F(HttpPlayer, FailuresEndTheRun) {
  testkit::write_file(dir.file("head-cut.bin"), "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg");
  struct row {
    names args;
    const char* error;
    names played;
  } rows[] = {
      {{server->url("/status/404?reason=Not%20Found")},
       "HTTP request failed: 404 Not Found\r\n",
       {}},
      // The stream before the failing one has played.
      {{server->url("/file/a.mp3"), server->url("/status/404?reason=Not%20Found")},
       "HTTP request failed: 404 Not Found\r\n",
       {"a.mp3"}},
      {{"-@", server->url("/status/403?reason=Forbidden")},
       "HTTP request failed: 403 Forbidden\r\n",
       {}},
      {{server->url("/raw/head-cut.bin")}, "Error reading from socket or unexpected EOF.\n", {}},
      {{"http://no-such-host.invalid/a.mp3"}, "Unknown host \"no-such-host.invalid\".\n", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args.back());
    names args{"-t"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    const auto result = play(args);
    EXPECT_EQ(result.status, 1);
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
              r.proxied ? names{"GET " + url + " HTTP/1.0"} : names{});
    // The proxy adds a Via line to what it passes on.
    EXPECT_EQ(find_header(server->requests().back(), "Via"), r.proxied);
  }
}

TEST_F(HttpPlayerProxy, OneProxyForTheWholeRun) {
  const std::string list = server->url("/file/list.m3u");
  const std::string a = server->url("/file/a.mp3"), b = other->url("/slow/b.mp3?chunk=300&delay=1");
  testkit::write_file(dir.file("list.m3u"), a + "\n" + b + "\n");
  const auto r = play({"-t", "-@", list, a}, {"http_proxy=" + proxy->url()});
  expect_like_local(r, {"a.mp3", "b.mp3", "a.mp3"}, false);
  EXPECT_EQ(proxy->requests(), (names{"GET " + list + " HTTP/1.0", "GET " + a + " HTTP/1.0",
                                      "GET " + b + " HTTP/1.0", "GET " + a + " HTTP/1.0"}));
}

TEST_F(HttpPlayerProxy, UnknownProxyHost) {
  const auto r =
      play({"-t", server->url("/file/a.mp3")}, {"http_proxy=http://no-such-proxy.invalid:3128"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Unknown proxy host \"no-such-proxy.invalid\".\n"), std::string::npos)
      << r.err;
  EXPECT_TRUE(server->requests().empty());
}

}  // namespace
