// The HTTP opener against a real server of the tests' own (http_server.py)
// and a real proxy (tinyproxy), all on loopback. http_open ends the process
// on every failure and keeps its proxy decision for the rest of the run, so
// each fetch runs in a forked child; the parent checks the child's exit
// status, its standard error, the body it read and the server's request log.
// The resolver entry points are wrapped to count name lookups, so that a
// numeric host can be shown to need none.
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <csignal>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http.h"
#include "http_fixture.h"
#include "input.h"
#include "testkit.h"
#include "version.h"

namespace {
int lookups = 0;
}

// These definitions take the place of the C library's for this program; they
// count the call and pass it on.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
  using real_t = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static auto real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "getaddrinfo"));
  lookups++;
  // A resolver that does not answer, as one without a network may not.
  if (node && std::strcmp(node, "silent-resolver.test") == 0) sleep(20);
  // Names of the tests' own: "v6.test" has the IPv6 loopback address only
  // (an AAAA answer), "dual.test" that one first, then 127.0.0.1.
  if (node && (std::strcmp(node, "v6.test") == 0 || std::strcmp(node, "dual.test") == 0)) {
    addrinfo numeric = hints ? *hints : addrinfo{};
    numeric.ai_flags |= AI_NUMERICHOST;
    if (int r = real("::1", service, &numeric, res)) return r;
    addrinfo* v4 = nullptr;
    if (std::strcmp(node, "dual.test") == 0 && real("127.0.0.1", service, &numeric, &v4) == 0) {
      addrinfo* last = *res;
      while (last->ai_next) last = last->ai_next;
      last->ai_next = v4;
    }
    return 0;
  }
  return real(node, service, hints, res);
}

extern "C" hostent* gethostbyname(const char* name) {
  using real_t = hostent* (*)(const char*);
  static auto real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "gethostbyname"));
  lookups++;
  return real(name);
}

namespace {

// The HTTP client of the test process (each check runs in a child of its own,
// which starts with a copy of it).
http_session session;

using testkit::bytes;

using http_fixture::find_header;
using http_fixture::has_ipv6_loopback;
using http_fixture::naming;
using http_fixture::http_server;
using http_fixture::all_proxy_variables;
using http_fixture::proxy_variables;
using http_fixture::read_text;
using http_fixture::request_line;
using http_fixture::text_of;
using http_fixture::tiny_proxy;
using http_fixture::wait_child;

constexpr double fetch_seconds = 30;  // bound of one child's work

struct outcome {
  int status = -1;
  std::string err;
  std::string out;  // what the child's work returned
};

// Runs work in a forked child with no proxy variable set and no reconnects
// (a server that closes an ICY answer would be asked again). The child ends
// with exit() so that the leak checker of a sanitizer build sees its heap.
outcome in_child(const testkit::temp_dir& dir, const std::function<std::string()>& work) {
  static int serial = 0;
  std::string base = dir.file("child-" + std::to_string(++serial));
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int err = open((base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    close(err);
    for (const char* name : all_proxy_variables) unsetenv(name);
    session.settings.http.reconnect = false;
    try {
      testkit::write_file(base + ".out", work());
    } catch (...) {
      std::_Exit(99);
    }
    std::exit(0);
  }
  outcome o;
  o.status = wait_child(pid, fetch_seconds);
  o.err = read_text(base + ".err");
  o.out = read_text(base + ".out");
  return o;
}

// The body as the stream readers get it: through http_read, which serves
// the bytes read ahead with the head and takes chunks and metadata out.
std::string read_all(int fd) {
  std::string body;
  char buf[8192];
  for (;;) {
    ssize_t n = http_read(session, fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  return body;
}

// The whole body of a URL.
std::string fetch(const std::string& url) {
  int fd = http_open(session, url.c_str());
  if (fd < 0) return "(failed)";
  std::string body = read_all(fd);
  http_close(session, fd);
  return body;
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Frames with different bodies, so that a lost or doubled byte anywhere shows.
    for (int i = 0; i < 200; i++)
      testkit::append(stream, testkit::make_frame({}, static_cast<unsigned char>(i * 7 + 1)));
    testkit::write_file(dir.file("a.bin"), stream);
    server = std::make_unique<http_server>(dir.path());
  }

  // The request head the opener sends for a path on the test server, directly.
  std::string expected_head(const std::string& target, const std::string& host) const {
    return "GET " + target + " HTTP/1.1\r\nUser-Agent: " + session.settings.program +
           "/" prgVersion "\r\nAccept: audio/mpeg, audio/x-mpegurl, */*\r\nHost: " + host +
           "\r\nIcy-MetaData: 1\r\nConnection: close\r\n\r\n";
  }

  // A path on the server that relocates to `to` (query-encoded by the caller).
  std::string relocation(const std::string& to, const std::string& extra = "") const {
    return "/file/x?to=" + to + extra;
  }

  outcome run(const std::function<std::string()>& work) { return in_child(dir, work); }
  outcome run_fetch(const std::string& url) {
    return run([&] { return fetch(url); });
  }

  testkit::temp_dir dir;
  bytes stream;
  std::unique_ptr<http_server> server;
};

TEST_F(HttpTest, RequestAsTheServerReceivesIt) {
  const std::string host = server->authority();
  struct row {
    std::string url;
    std::string head;
  } rows[] = {
      {server->url("/file/a.bin"), expected_head("/file/a.bin", host)},
      // No path: the request target is the root.
      {server->url(""), expected_head("/", host)},
      // The name as written goes into the Host line.
      {"http://localhost:" + std::to_string(server->port()) + "/file/a.bin",
       expected_head("/file/a.bin", "localhost:" + std::to_string(server->port()))},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    size_t before = server->requests().size();
    outcome o = run_fetch(r.url);
    ASSERT_EQ(o.status, 0) << o.err;
    auto heads = server->requests();
    ASSERT_EQ(heads.size(), before + 1);
    EXPECT_EQ(heads.back(), r.head);
  }
}

TEST_F(HttpTest, BodyArrivesByteForByte) {
  std::string file = text_of(stream);
  std::string small = file.substr(0, 1500);
  std::string list = "#EXTM3U\nhttp://127.0.0.1/one.mp3\r\n\nsecond.mp3\ttitle\n";
  testkit::write_file(dir.file("icy.bin"),
                      "ICY 200 OK\r\nicy-name: test\r\nicy-br: 128\r\n\r\n" + file);
  testkit::write_file(dir.file("icy-small.bin"), "ICY 200 OK\r\nicy-name: test\r\n\r\n" + small);
  testkit::write_file(dir.file("nospace.bin"), "HTTP200\r\nX: y\r\n\r\n" + small);
  testkit::write_file(dir.file("lf.bin"), "HTTP/1.1 200 OK\nContent-Type: audio/mpeg\n\n" + small);
  testkit::write_file(dir.file("list.bin"),
                      "HTTP/1.0 200 OK\r\nContent-Type: audio/x-mpegurl\r\n\r\n" + list);
  struct row {
    std::string path;
    std::string body;
    std::string err = "";
  } rows[] = {
      {"/file/a.bin", file},
      {"/slow/a.bin?chunk=331&delay=1", file},
      // Shorter than its Content-Length, from a server that takes no Range.
      {"/cut/1000/a.bin", file.substr(0, 1000), "The stream from {url} ended early.\n"},
      // The station's name is shown once.
      {"/raw/icy.bin", file, "ICY-NAME: test\n"},
      // Status and header lines one byte per segment, the body right after them.
      {"/raw/icy-small.bin?chunk=1&delay=0", small, "ICY-NAME: test\n"},
      // A status line without a space counts as success.
      {"/raw/nospace.bin", small},
      // Header lines ended by LF alone.
      {"/raw/lf.bin", small},
      // A play-list: its first line must not vanish with the header.
      {"/raw/list.bin", list},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    outcome o = run_fetch(server->url(r.path));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, naming(r.err, server->url(r.path)));
    EXPECT_TRUE(o.out == r.body) << "got " << o.out.size() << " bytes, want " << r.body.size();
  }
}

TEST_F(HttpTest, DamagedFramingEndsTheBodyThere) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string icy = "ICY 200 OK\r\nicy-metaint: 4\r\n\r\n";
  // Length byte 2: 32 bytes of text padded with zeros.
  const std::string meta = "\x02StreamTitle='Two';" + std::string(14, '\0');
  const std::string damaged = "Damaged chunk framing in the answer of {url}.\n";
  struct row {
    const char* what;
    std::string answer;
    std::string body;
    std::string err = "";
  } rows[] = {
      {"a chunk size that is no number", chunked + "5\r\nhello\r\nzz\r\nmore", "hello", damaged},
      {"a negative chunk size", chunked + "3\r\nabc\r\n-5\r\nxyz", "abc", damaged},
      {"a chunk size with a sign", chunked + "3\r\nabc\r\n+5\r\nxyz", "abc", damaged},
      {"a chunk size with junk after it", chunked + "3\r\nabc\r\n5 x\r\nxyz", "abc", damaged},
      {"a chunk longer than what comes", chunked + "10\r\nabc", "abc"},
      // Sizes that do not fit in 63 bits are damage, not the largest size.
      {"a chunk size past every limit", chunked + "fffffffffffffffffffffff\r\nabc", "", damaged},
      {"twenty F", chunked + "FFFFFFFFFFFFFFFFFFFF\r\nabc", "", damaged},
      {"2^63", chunked + "8000000000000000\r\nabc", "", damaged},
      {"leading zeros and blanks before the extension",
       chunked + "0000000000000000000003 ;x=y\r\nabc\r\n0\r\n\r\n", "abc"},
      {"no final chunk", chunked + "3;ext\r\nabc\r\n", "abc"},
      {"more than Content-Length", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", "abc"},
      {"metadata, then a block cut short", icy + "abcd" + meta + "efgh" + std::string(1, '\0') + "ijkl\x05Stream",
       "abcdefghijkl", "Now playing: Two\n"},
      {"a title without its end", icy + "abcd\x01StreamTitle='Thr" + "efgh", "abcdefgh", "Now playing: Thr\n"},
      {"a title of zero bytes", icy + "abcd\x01" + std::string(16, '\0') + "efgh", "abcdefgh"},
      {"metadata in chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nicy-metaint: 4\r\n\r\n"
                             "6\r\nabcd" + meta.substr(0, 2) + "\r\n23\r\n" + meta.substr(2) + "efgh" +
                             "\r\n0\r\n\r\n",
       "abcdefgh", "Now playing: Two\n"},
      // Intervals no station uses are taken as no metadata at all.
      {"an interval of zero", "ICY 200 OK\r\nicy-metaint: 0\r\n\r\nabcdefgh", "abcdefgh"},
      {"an interval past 16 MiB", "ICY 200 OK\r\nicy-metaint: 99999999999\r\n\r\nabcdefgh", "abcdefgh"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    testkit::write_file(dir.file("damaged.bin"), r.answer);
    outcome o = run_fetch(server->url("/raw/damaged.bin"));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, naming(r.err, server->url("/raw/damaged.bin")));
    EXPECT_EQ(o.out, r.body);
  }
}

TEST_F(HttpTest, LongUrlsLocationsAndCredentials) {
  const std::string file = text_of(stream);
  const std::string long_query = std::string(5000, 'q');
  outcome o = run_fetch(server->url("/file/a.bin?pad=" + long_query));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out == file);
  EXPECT_EQ(request_line(server->requests().back()),
            "GET /file/a.bin?pad=" + long_query + " HTTP/1.1");

  const std::string long_target = "/file/a.bin?pad=" + std::string(3000, 'y');
  o = run_fetch(server->url(relocation("/file/a.bin%3Fpad%3D" + std::string(3000, 'y'))));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out == file);
  EXPECT_EQ(request_line(server->requests().back()), "GET " + long_target + " HTTP/1.1");

  // The server checks the Base64 form itself.
  const std::string user(1500, 'u'), password(1501, 'p');
  o = run([&] {
    std::string credentials = user + ":" + password;
    session.settings.http.auth = credentials.data();
    std::string url = server->url("/auth/a.bin?user=" + user + "&pw=" + password);
    http_named_by_user(session, url.c_str());
    return fetch(url);
  });
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out == file);
}

TEST_F(HttpTest, AuthorizationGoesOnlyToHostsTheUserNamed) {
  http_server other_port(dir.path());
  http_server other_address(dir.path(), "127.0.0.2");
  const std::string self_by_name = "http://localhost:" + std::to_string(server->port());
  outcome o = run([&] {
    session.settings.http.auth = const_cast<char*>("user:pass");
    // Two named URLs on different ports; a name without the scheme is a
    // file name and names no host.
    http_named_by_user(session, server->url("/file/a.bin").c_str());
    http_named_by_user(session, other_port.url("").c_str());
    http_named_by_user(session, (other_address.authority() + "/file/a.bin").c_str());
    std::string bodies;
    // The server answers only with the right Base64 form.
    bodies += fetch(server->url("/auth/a.bin?user=user&pw=pass"));
    bodies += fetch(server->url(relocation("/file/a.bin")));
    bodies += fetch(server->url(relocation(self_by_name + "/file/a.bin")));
    bodies += fetch(server->url(relocation(other_address.url("/file/a.bin"))));
    bodies += fetch(server->url(relocation(other_port.url("/file/a.bin"))));
    // Streams named by a play-list.
    bodies += fetch(other_address.url("/file/a.bin"));
    bodies += fetch(other_port.url("/file/a.bin"));
    return bodies;
  });
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out.size(), 7 * stream.size());

  using http_fixture::authorization;
  const std::string sent = " Basic dXNlcjpwYXNz";
  const std::string none = "(none)";
  struct row {
    const char* what;
    const http_server* at;
    std::vector<std::string> expected;  // per request, in order
  } rows[] = {
      // Checked by the server, relocating, the relative target, relocating,
      // the same port by another name, relocating, relocating.
      {"named", server.get(), {sent, sent, sent, sent, none, sent, sent}},
      {"named second", &other_port, {sent, sent}},
      {"not named", &other_address, {none, none}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto heads = r.at->requests();
    ASSERT_EQ(heads.size(), r.expected.size());
    for (size_t i = 0; i < heads.size(); i++)
      EXPECT_EQ(authorization(heads[i]), r.expected[i]) << i << "\n" << heads[i];
  }
  // The line stands inside the header, before the empty line that ends it.
  const std::string first = server->requests()[0];
  EXPECT_NE(first.find("\r\nAuthorization: Basic dXNlcjpwYXNz\r\n"), std::string::npos);
  EXPECT_EQ(first.substr(first.size() - 4), "\r\n\r\n");
}

TEST_F(HttpTest, NoAuthorizationWhenNoUrlWasNamed) {
  outcome o = run([&] {
    session.settings.http.auth = const_cast<char*>("user:pass");
    return fetch(server->url("/file/a.bin"));
  });
  ASSERT_EQ(o.status, 0) << o.err;
  auto heads = server->requests();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_FALSE(find_header(heads[0], "Authorization")) << heads[0];
}

TEST_F(HttpTest, Relocations) {
  const std::string port = std::to_string(server->port());
  testkit::write_file(dir.file("%C3%A9t%E9.bin"), stream);
  struct row {
    const char* what;
    std::string path;
    const char* error;  // nullptr: the body of a.bin
    size_t requests;
    std::string last_line;  // request line of the last request
  } rows[] = {
      {"five in a row", "/chain/5/a.bin", nullptr, 6, "GET /chain/0/a.bin HTTP/1.1"},
      {"a sixth", "/chain/6/a.bin", "Too many HTTP relocations from {url}.\n", 6,
       "GET /chain/1/a.bin HTTP/1.1"},
      {"absolute, 301", relocation(server->url("/file/a.bin"), "&code=301"), nullptr, 2,
       "GET /file/a.bin HTTP/1.1"},
      {"absolute path", relocation("/file/a.bin"), nullptr, 2, "GET /file/a.bin HTTP/1.1"},
      {"relative path", "/file/deep/er?to=a.bin", nullptr, 2, "GET /file/deep/a.bin HTTP/1.1"},
      {"scheme-relative", relocation("//127.0.0.1:" + port + "/file/a.bin"), nullptr, 2,
       "GET /file/a.bin HTTP/1.1"},
      {"header name in lower case, value with blanks",
       relocation("/file/a.bin", "&header=location&pad=%20%09"), nullptr, 2,
       "GET /file/a.bin HTTP/1.1"},
      {"header name in capitals", relocation("/file/a.bin", "&header=LOCATION"), nullptr, 2,
       "GET /file/a.bin HTTP/1.1"},
      {"scheme in capitals", relocation("HTTP://127.0.0.1:" + port + "/file/a.bin"), nullptr, 2,
       "GET /file/a.bin HTTP/1.1"},
      {"no Location line", "/noloc", "HTTP relocation without a target from {url}.\n", 1, "GET /noloc HTTP/1.1"},
      {"empty Location", relocation("", "&pad=%20"), "HTTP relocation without a target from {url}.\n", 1, ""},
      {"loop", "/loop", "Too many HTTP relocations from {url}.\n", 6, "GET /loop HTTP/1.1"},
      {"another scheme", relocation("file:///etc/passwd"),
       "Cannot follow the HTTP relocation from {url} to \"file:///etc/passwd\": only http and https URLs are "
       "followed.\n",
       1, ""},
      {"space in the target", relocation("/file/a%20b"),
       "Refused the HTTP relocation from {url} to \"/file/a b\": a URL holds no spaces or control characters.\n", 1,
       ""},
      {"control byte in the target", relocation("/file/a%01b"),
       "Refused the HTTP relocation from {url} to \"/file/a\\x01b\": a URL holds no spaces or control "
       "characters.\n",
       1, ""},
      // A C1 control (CSI) as a byte alone and in UTF-8 form (the server
      // sends the query's characters as Latin-1 bytes).
      {"C1 control in the target", relocation("/file/a%C2%9B2J"),
       "Refused the HTTP relocation from {url} to \"/file/a\\x9b2J\": a URL holds no spaces or control "
       "characters.\n",
       1, ""},
      {"C1 control in UTF-8 form", relocation("/file/a%C3%82%C2%9B2J"),
       "Refused the HTTP relocation from {url} to \"/file/a\\xc2\\x9b2J\": a URL holds no spaces or control "
       "characters.\n",
       1, ""},
      // Other bytes outside ASCII go percent-encoded: UTF-8 and Latin-1.
      {"letters outside ASCII", relocation("/file/%C3%83%C2%A9t%C3%A9.bin"), nullptr, 2,
       "GET /file/%C3%A9t%E9.bin HTTP/1.1"},
  };
  size_t seen = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    outcome o = run_fetch(server->url(r.path));
    auto heads = server->requests();
    ASSERT_GE(heads.size(), seen);
    EXPECT_EQ(heads.size() - seen, r.requests);
    if (!r.last_line.empty() && !heads.empty()) {
      EXPECT_EQ(request_line(heads.back()), r.last_line);
    }
    seen = heads.size();
    if (r.error) {
      // The name fails alone: the opener says why and returns.
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.out, "(failed)");
      EXPECT_EQ(o.err, naming(r.error, server->url(r.path)));
    } else {
      ASSERT_EQ(o.status, 0) << o.err;
      EXPECT_TRUE(o.out == text_of(stream));
    }
  }
}

int open_descriptors() {
  int count = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) count++;
    closedir(d);
  }
  return count;
}

TEST_F(HttpTest, OnlyTheReturnedSocketStaysOpen) {
  outcome o = run([&] {
    int before = open_descriptors();
    int fd = http_open(session, server->url("/chain/5/a.bin").c_str());
    int after = open_descriptors();
    std::string body = read_all(fd);
    close(fd);
    return std::to_string(after - before) + (body == text_of(stream) ? " same" : " differs");
  });
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "1 same");
}

TEST_F(HttpTest, Failures) {
  testkit::write_file(dir.file("head-cut.bin"), "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg");
  testkit::write_file(dir.file("status-cut.bin"), "HTTP/1.0 200 OK");
  testkit::write_file(dir.file("nothing.bin"), "");
  testkit::write_file(dir.file("control.bin"),
                      "HTTP/1.0 500 \x1b[2J\x1b]0;owned\x07 \xc2\x9b\\ Oops\r\n\r\n");
  testkit::write_file(dir.file("long-line.bin"),
                      "HTTP/1.0 200 OK\r\nX-Long: " + std::string(70000, 'z') + "\r\n\r\n");
  // A port bound but not listening refuses connections, and nobody else can take it meanwhile.
  int closed_port = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t sa_length = sizeof sa;
  ASSERT_EQ(bind(closed_port, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(getsockname(closed_port, reinterpret_cast<sockaddr*>(&sa), &sa_length), 0);
  const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/a.mp3";
  struct row {
    std::string url;
    std::string err;
    const char* credentials = nullptr;
  } rows[] = {
      {server->url("/status/404?reason=Not%20Found"), "HTTP request for {url} failed: 404 Not Found\r\n"},
      {server->url("/auth/a.bin?user=user&pw=pass"), "HTTP request for {url} failed: 401 Unauthorized\r\n",
       "user:wrong"},
      // The server's text cannot drive the terminal.
      {server->url("/raw/control.bin"),
       "HTTP request for {url} failed: 500 \\x1b[2J\\x1b]0;owned\\x07 \\xc2\\x9b\\x5c Oops\r\n"},
      {server->url("/raw/head-cut.bin"), "No complete answer from {url}: the connection ended or failed.\n"},
      {server->url("/raw/status-cut.bin"), "No complete answer from {url}: the connection ended or failed.\n"},
      {server->url("/raw/nothing.bin"), "No complete answer from {url}: the connection ended or failed.\n"},
      {server->url("/raw/long-line.bin"), "HTTP response line too long from {url}.\n"},
      {refused, "Cannot connect to {url}: Connection refused.\n"},
      {"http://no-such-host.invalid/a.mp3", "Unknown host \"no-such-host.invalid\" in {url}.\n"},
      {"http://255.255.255.255/a.mp3", "Unknown host \"255.255.255.255\" in {url}.\n"},
      // An empty name would reach this machine itself.
      {"http:///file/a.bin", "Unknown host \"\" in {url}.\n"},
      {"http://127.0.0.1:99999/a.mp3", "Unknown host \"127.0.0.1\" in {url}.\n"},
      {"http://[::1/a.mp3", "Unknown host \"[\" in {url}.\n"},
      {"http://[127.0.0.1]/a.mp3", "Unknown host \"[127.0.0.1]\" in {url}.\n"},
      // Such URLs would write lines of their own into the request.
      {server->url("/file/a b"), "Refused {url}: a URL holds no spaces or control characters.\n"},
      {server->url("/file/a.bin\r\nX-Injected: 1"),
       "Refused " + server->url("/file/a.bin\\x0d\\x0aX-Injected: 1") +
           ": a URL holds no spaces or control characters.\n"},
      {server->url("/file/a.bin\n"),
       "Refused " + server->url("/file/a.bin\\x0a") + ": a URL holds no spaces or control characters.\n"},
      {"http://127.0.0.1\x1b[2J/a.mp3",
       "Refused http://127.0.0.1\\x1b[2J/a.mp3: a URL holds no spaces or control characters.\n"},
      // The user information of a URL is never shown.
      {"http://user:secret@no-such-host.invalid/a.mp3",
       "Unknown host \"no-such-host.invalid\" in http://no-such-host.invalid/a.mp3.\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url.substr(0, 80));
    size_t before = server->requests().size();
    outcome o = run([&] {
      session.settings.http.auth = const_cast<char*>(r.credentials);
      http_named_by_user(session, r.url.c_str());
      return fetch(r.url);
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, naming(r.err, r.url));
    EXPECT_EQ(o.out, "(failed)");
    // Refused URLs never reach the server.
    if (r.err.rfind("Unknown host", 0) == 0 || r.err.rfind("Refused", 0) == 0) {
      EXPECT_EQ(server->requests().size(), before);
    }
  }
  close(closed_port);
}

TEST_F(HttpTest, NameLookupIsBoundedAndInterruptible) {
  struct row {
    const char* what;
    double stop_after;  // seconds until the stop flag is set; 0: never
    const char* err;
  } rows[] = {
      {"timeout", 0, "Timed out looking up the host of http://silent-resolver.test:8000/a.mp3.\n"},
      {"Ctrl-C", 0.3, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const auto start = std::chrono::steady_clock::now();
    outcome o = run([&] {
      session.settings.http.timeout = r.stop_after > 0 ? 30 : 0.5;
      if (r.stop_after > 0) {
        // The stop flag set by a signal, as Ctrl-C sets it.
        struct sigaction sa {};
        sa.sa_handler = [](int) { intflag = 1; };
        sigaction(SIGALRM, &sa, nullptr);
        itimerval t{};
        t.it_value.tv_usec = static_cast<long>(r.stop_after * 1e6);
        setitimer(ITIMER_REAL, &t, nullptr);
      }
      return fetch("http://silent-resolver.test:8000/a.mp3");
    });
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, r.err);
    EXPECT_EQ(o.out, "(failed)");
  }
}

// A socket bound to the address and port but not listening: connections
// to it are refused, and nobody else can take the port meanwhile.
class refusing_port {
 public:
  refusing_port(int family, int port) : fd_(socket(family, SOCK_STREAM, 0)) {
    sockaddr_storage ss{};
    socklen_t length = 0;
    if (family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_addr = in6addr_loopback;
      sa->sin6_port = htons(static_cast<uint16_t>(port));
      length = sizeof *sa;
    } else {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa->sin_port = htons(static_cast<uint16_t>(port));
      length = sizeof *sa;
    }
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&ss), length) == 0;
    if (bound_ && port == 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &length) == 0)
      port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    else
      port_ = port;
  }
  ~refusing_port() { close(fd_); }
  refusing_port(const refusing_port&) = delete;
  refusing_port& operator=(const refusing_port&) = delete;
  bool bound() const { return bound_; }
  int port() const { return port_; }
  // Makes it a listener whose queue is full: connecting to it hangs.
  void fill_queue() {
    listen(fd_, 0);
    sockaddr_storage ss{};
    socklen_t length = sizeof ss;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &length);
    for (int i = 0; i < 3; i++) {
      queued_.push_back(socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0));
      connect(queued_.back(), reinterpret_cast<sockaddr*>(&ss), length);
    }
    usleep(100000);
  }

 private:
  int fd_;
  bool bound_ = false;
  int port_ = 0;
  std::vector<int> queued_;
};

TEST_F(HttpTest, EveryAddressOfANameInTurn) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback address";
  http_server v6(dir.path(), "::1");
  const std::string v4_port = std::to_string(server->port()), v6_port = std::to_string(v6.port());
  // The other family's address on each server's port refuses.
  refusing_port v6_at_v4(AF_INET6, server->port()), v4_at_v6(AF_INET, v6.port());
  refusing_port both_v4(AF_INET, 0);
  refusing_port both_v6(AF_INET6, both_v4.port());
  ASSERT_TRUE(v6_at_v4.bound() && v4_at_v6.bound() && both_v4.bound() && both_v6.bound());
  const std::string closed = "http://dual.test:" + std::to_string(both_v4.port()) + "/a.bin";
  struct row {
    const char* what;
    std::string url;
    const http_server* reached;  // nullptr: fails with err
    std::string err;
  } rows[] = {
      {"an IPv6 answer", "http://v6.test:" + v6_port + "/file/a.bin", &v6, ""},
      {"the first address answers", "http://dual.test:" + v6_port + "/file/a.bin", &v6, ""},
      {"the first address refuses, the second answers", "http://dual.test:" + v4_port + "/file/a.bin",
       server.get(), ""},
      {"a literal", "http://[::1]:" + v6_port + "/file/a.bin", &v6, ""},
      {"every address refuses", closed, nullptr, "Cannot connect to " + closed + ": Connection refused.\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const size_t at_v4 = server->requests().size(), at_v6 = v6.requests().size();
    outcome o = run_fetch(r.url);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, r.err);
    EXPECT_TRUE(o.out == (r.reached ? text_of(stream) : "(failed)")) << o.out.substr(0, 100);
    EXPECT_EQ(server->requests().size() - at_v4, r.reached == server.get() ? 1u : 0u);
    EXPECT_EQ(v6.requests().size() - at_v6, r.reached == &v6 ? 1u : 0u);
    if (r.reached == &v6) {
      // The Host line has the name, or the address in brackets.
      std::string host;
      ASSERT_TRUE(find_header(v6.requests().back(), "Host", &host));
      EXPECT_EQ(host, " " + r.url.substr(7, r.url.find("/file") - 7));
    }
  }

  // An address that never answers gets its share of the time, and the next
  // one is tried in the time left.
  http_server v4_beside(dir.path());
  refusing_port hanging_at(AF_INET6, v4_beside.port());
  ASSERT_TRUE(hanging_at.bound());
  hanging_at.fill_queue();
  const auto start = std::chrono::steady_clock::now();
  outcome o = run([&] {
    session.settings.http.timeout = 3;
    return fetch("http://dual.test:" + std::to_string(v4_beside.port()) + "/file/a.bin");
  });
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // Had the first address taken all 3 s, the fetch would have failed.
  EXPECT_TRUE(o.out == text_of(stream));
  EXPECT_GT(took, 1.3) << "the first address did not hang: the case shows nothing";
}

TEST(HttpNoProxy, AsCurlReadsIt) {
  struct row {
    const char* list;
    const char* host;
    bool direct;
  } rows[] = {
      {"", "example.com", false},
      {"*", "example.com", true},
      {" * ", "10.0.0.1", true},
      // "*" is all hosts only as the whole list.
      {"a.test,*", "example.com", false},
      {"example.com", "example.com", true},
      {"example.com", "www.example.com", true},
      {"example.com", "wwwexample.com", false},
      {"www.example.com", "example.com", false},
      {".example.com", "example.com", true},
      {".example.com", "deep.www.example.com", true},
      {"EXAMPLE.com", "Www.Example.COM", true},
      {"example.com.", "example.com", true},
      {"example.com", "example.com.", true},
      {"a.test, b.test ,example.com", "example.com", true},
      {"a.test b.test\texample.com", "example.com", true},
      {"a.test,,b.test", "c.test", false},
      // Addresses compare as addresses, also in ranges.
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.0/8", "127.9.8.7", true},
      {"10.0.0.0/8", "127.0.0.1", false},
      {"192.168.1.128/25", "192.168.1.200", true},
      {"192.168.1.128/25", "192.168.1.100", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"10.0.0.0/33", "10.0.0.1", false},
      {"::1", "::1", true},
      {"[::1]", "::1", true},
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      // A name does not match an address, nor the other way round.
      {"1.test", "127.0.0.1", false},
      {"0.1", "127.0.0.1", false},
      {"localhost", "127.0.0.1", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.list) + " / " + r.host);
    EXPECT_EQ(http_no_proxy_match(r.list, r.host), r.direct);
  }
}

TEST_F(HttpTest, ProxyDecision) {
  struct row {
    const char* what;
    const char* option;
    const char* mp3;
    const char* lower;
    const char* upper;
    const char* chosen;  // the proxy host in the message; nullptr: a direct connection
  } rows[] = {
      {"option first", "http://opt.invalid:3128", "mp3.invalid:1", "lower.invalid", "upper.invalid",
       "opt.invalid"},
      {"MP3_HTTP_PROXY next", nullptr, "http://mp3.invalid:1/", "lower.invalid", "upper.invalid",
       "mp3.invalid"},
      {"then http_proxy", nullptr, nullptr, "http://lower.invalid:8080", "upper.invalid",
       "lower.invalid"},
      {"then HTTP_PROXY", nullptr, nullptr, nullptr, "upper.invalid:8080", "upper.invalid"},
      {"none as option", "none", "mp3.invalid", "lower.invalid", "upper.invalid", nullptr},
      {"none in the environment", nullptr, "none", "lower.invalid", "upper.invalid", nullptr},
      {"none further down", nullptr, nullptr, "none", "upper.invalid", nullptr},
      {"an empty variable counts as set", nullptr, "", "lower.invalid", nullptr, nullptr},
      {"nothing set", nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    outcome o = run([&] {
      const char* values[] = {r.mp3, r.lower, r.upper};
      for (int i = 0; i < 3; i++)
        if (values[i]) setenv(proxy_variables[i], values[i], 1);
      session.settings.http.proxy = const_cast<char*>(r.option);
      return fetch(server->url("/file/a.bin"));
    });
    if (r.chosen) {
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.err, "Unknown proxy host \"" + std::string(r.chosen) + "\".\n");
    } else {
      ASSERT_EQ(o.status, 0) << o.err;
      EXPECT_TRUE(o.out == text_of(stream));
      EXPECT_FALSE(find_header(server->requests().back(), "Via"));
    }
  }
}

class HttpProxyTest : public HttpTest {
 protected:
  void SetUp() override {
    if (!tiny_proxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
    HttpTest::SetUp();
    proxy = std::make_unique<tiny_proxy>(dir.path());
  }
  void TearDown() override { proxy.reset(); }

  std::vector<std::string> proxied() const { return proxy->requests(); }

  std::unique_ptr<tiny_proxy> proxy;
};

TEST_F(HttpProxyTest, RequestCarriesTheWholeUrl) {
  const std::string url = server->url("/file/a.bin");
  const std::string proxy_url = proxy->url();
  outcome o = run([&] {
    session.settings.http.proxy = const_cast<char*>(proxy_url.c_str());
    return fetch(url);
  });
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out == text_of(stream));
  EXPECT_EQ(proxied(), std::vector<std::string>{"GET " + url + " HTTP/1.1"});
  auto heads = server->requests();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(find_header(heads[0], "Via")) << heads[0];
  std::string agent;
  EXPECT_TRUE(find_header(heads[0], "User-Agent", &agent));
  EXPECT_EQ(agent, " " + session.settings.program + "/" prgVersion);
}

TEST_F(HttpProxyTest, UserInformationOfTheUrlStaysHere) {
  const std::string proxy_url = proxy->url();
  const std::string url = server->url("/file/a.bin");
  outcome o = run([&] {
    session.settings.http.proxy = const_cast<char*>(proxy_url.c_str());
    return fetch("http://someone:secret@" + url.substr(7));
  });
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out == text_of(stream));
  EXPECT_EQ(proxied(), std::vector<std::string>{"GET " + url + " HTTP/1.1"});
  EXPECT_EQ(server->requests().back().find("secret"), std::string::npos);
}

TEST_F(HttpProxyTest, FromTheEnvironmentForTheWholeRun) {
  const std::string proxy_hostport = proxy->url().substr(7);  // without the scheme
  outcome o = run([&] {
    setenv("http_proxy", proxy_hostport.c_str(), 1);
    setenv("HTTP_PROXY", "upper.invalid", 1);
    session.settings.http.auth = const_cast<char*>("user:pass");
    http_named_by_user(session, server->url("/").c_str());
    std::string bodies = fetch(server->url(relocation("/auth/a.bin%3Fuser%3Duser%26pw%3Dpass")));
    // Decided once: a later change of the environment does not matter.
    setenv("http_proxy", "lower.invalid", 1);
    bodies += fetch(server->url("/file/a.bin"));
    return bodies;
  });
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, text_of(stream) + text_of(stream));
  // The relative target is resolved before it goes to the proxy.
  EXPECT_EQ(
      proxied(),
      (std::vector<std::string>{
          "GET " + server->url(relocation("/auth/a.bin%3Fuser%3Duser%26pw%3Dpass")) + " HTTP/1.1",
          "GET " + server->url("/auth/a.bin?user=user&pw=pass") + " HTTP/1.1",
          "GET " + server->url("/file/a.bin") + " HTTP/1.1"}));
}

TEST_F(HttpProxyTest, UnsafeUrlNeverReachesTheProxy) {
  const std::string proxy_url = proxy->url();
  outcome o = run([&] {
    session.settings.http.proxy = const_cast<char*>(proxy_url.c_str());
    return fetch(server->url("/file/a.bin HTTP/1.0\r\nX-Injected: 1\r\n\r\nGET /x"));
  });
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "(failed)");
  EXPECT_EQ(o.err, "Refused " + server->url("/file/a.bin HTTP/1.0\\x0d\\x0aX-Injected: 1\\x0d\\x0a\\x0d\\x0aGET /x") +
                      ": a URL holds no spaces or control characters.\n");
  EXPECT_TRUE(proxied().empty());
  EXPECT_TRUE(server->requests().empty());
}

TEST(HttpUrl2hostport, SplitsAndResolves) {
  struct row {
    const char* url;
    bool found;
    const char* host;     // the copy handed back
    const char* address;  // dotted form
    unsigned int port;
    int path_offset;  // where the result points into url
    int lookups;
  } rows[] = {
      {"http://127.0.0.1:8000/a/b.mp3", true, "127.0.0.1", "127.0.0.1", 8000, 21, 0},
      {"http://10.1.2.3/x.mp3", true, "10.1.2.3", "10.1.2.3", 80, 15, 0},
      // No path: the result is the empty string at the end.
      {"http://127.0.0.1:8000", true, "127.0.0.1", "127.0.0.1", 8000, 21, 0},
      {"http://127.0.0.1", true, "127.0.0.1", "127.0.0.1", 80, 16, 0},
      {"http://127.0.0.1:/x", true, "127.0.0.1", "127.0.0.1", 80, 17, 0},
      // A proxy given without the scheme.
      {"127.0.0.2:3128", true, "127.0.0.2", "127.0.0.2", 3128, 14, 0},
      {"http://localhost:8080/s?x=1:2", true, "localhost", "127.0.0.1", 8080, 21, 1},
      {"http://LocalHost/s", true, "LocalHost", "127.0.0.1", 80, 16, 1},
      {"http://no-such-host.invalid/x", false, "no-such-host.invalid", nullptr, 0, 0, 1},
      // An empty name would mean this machine.
      {"http:///x.mp3", false, "", nullptr, 0, 0, 0},
      {"http://:8000/x.mp3", false, "", nullptr, 0, 0, 0},
      // Cannot be told from the error value of inet_addr.
      {"http://255.255.255.255/x", false, "255.255.255.255", nullptr, 0, 0, 0},
      {"http://256.1.1.1/x", false, "256.1.1.1", nullptr, 0, 0, 0},
      // Ports outside 1..65535 or not a number (no overflow on long ones).
      {"http://127.0.0.1:65536/x", false, "127.0.0.1", nullptr, 0, 0, 0},
      {"http://127.0.0.1:0/x", false, "127.0.0.1", nullptr, 0, 0, 0},
      {"http://127.0.0.1:99999999999999999999999/x", false, "127.0.0.1", nullptr, 0, 0, 0},
      {"http://127.0.0.1:80x/x", false, "127.0.0.1", nullptr, 0, 0, 0},
      // HTTPS has its own default port; schemes compare without case.
      {"https://127.0.0.1/x", true, "127.0.0.1", "127.0.0.1", 443, 17, 0},
      {"HTTPS://127.0.0.1:8443/x", true, "127.0.0.1", "127.0.0.1", 8443, 22, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    char* host = nullptr;
    unsigned long address = 0;
    unsigned int port = 0;
    lookups = 0;
    const char* path = url2hostport(r.url, &host, &address, &port);
    EXPECT_EQ(lookups, r.lookups);
    ASSERT_NE(host, nullptr);
    EXPECT_STREQ(host, r.host);
    std::free(host);
    if (!r.found) {
      EXPECT_EQ(path, nullptr);
      continue;
    }
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path - r.url, r.path_offset);
    EXPECT_EQ(port, r.port);
    in_addr a{};
    a.s_addr = static_cast<in_addr_t>(address);
    EXPECT_STREQ(inet_ntoa(a), r.address);
  }
}

TEST(HttpResolve, ReferencesAgainstTheirBase) {
  struct row {
    const char* base;
    const char* ref;
    const char* target;  // nullptr: cannot be followed
  } rows[] = {
      {"http://h/a/b.pls", "c.mp3", "http://h/a/c.mp3"},
      {"https://h:8443/a/b.pls", "c.mp3", "https://h:8443/a/c.mp3"},
      {"https://h/a/b.pls", "/c.mp3", "https://h/c.mp3"},
      // A scheme-relative reference keeps the base's scheme.
      {"https://h/a", "//g:1/x", "https://g:1/x"},
      {"http://h/a", "//g/x", "http://g/x"},
      // Either scheme may follow the other.
      {"https://h/a", "HTTP://g/x", "http://g/x"},
      {"http://h/a", "https://g/x", "https://g/x"},
      {"http://h", "c.mp3", "http://h/c.mp3"},
      {"http://[::1]:8000/a/b.pls", "c.mp3", "http://[::1]:8000/a/c.mp3"},
      {"http://[::1]/a/b.pls", "/c.mp3", "http://[::1]/c.mp3"},
      {"http://h/a/b?q=1/2", "?r", "http://h/a/b?r"},
      {"http://h/a", "file:///etc/passwd", nullptr},
      {"http://h/a", "ftp://g/x", nullptr},
      {"http://h/a", "C:\\music\\x.mp3", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.base) + " + " + r.ref);
    std::string target;
    EXPECT_EQ(http_resolve(r.base, r.ref, &target), r.target != nullptr);
    if (r.target) {
      EXPECT_EQ(target, r.target);
    }
  }
}

TEST(HttpTerminalText, ControlsGoUtf8StaysLatin1IsConverted) {
  struct row {
    const char* what;
    std::string in;
    std::string out;
  } rows[] = {
      {"plain", "Artist - Title (Live)", "Artist - Title (Live)"},
      {"escape sequences and bells", "a\x1b[2Jb\x07" "c\x1b]0;x\x07", "a[2Jbc]0;x"},
      {"line breaks and tabs", "one\r\ntwo\tthree\x7f", "onetwothree"},
      {"valid UTF-8 stays", "Bj\xc3\xb6rk \xe2\x80\x94 J\xc3\xb3ga \xf0\x9f\x8e\xb5",
       "Bj\xc3\xb6rk \xe2\x80\x94 J\xc3\xb3ga \xf0\x9f\x8e\xb5"},
      // U+009B is a one-character CSI on some terminals.
      {"C1 controls in UTF-8 form", "a\xc2\x9b" "2Jb\xc2\x85" "c", "a2Jbc"},
      {"Latin-1 letters", "Caf\xe9 \xfc" "ber", "Caf\xc3\xa9 \xc3\xbc" "ber"},
      {"Latin-1 C1 bytes", "a\x9b" "b\x85", "ab"},
      // Invalid UTF-8 is taken byte by byte as Latin-1 (its C1 bytes dropped).
      {"overlong and truncated forms", "\xc0\xaf\xe2\x82", "\xc3\x80\xc2\xaf\xc3\xa2"},
      {"surrogates", "\xed\xa0\x80", "\xc3\xad\xc2\xa0"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(terminal_text(r.in), r.out);
  }
}

TEST(HttpEncode64, KnownForms) {
  struct row {
    const char* in;
    const char* out;
  } rows[] = {
      // RFC 4648, section 10.
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      // Bytes above 127 are read as unsigned.
      {"\xff\xfe\xfd", "//79"},
      {"\x80", "gA=="},
  };
  for (const auto& r : rows) {
    std::string out(4 * ((std::strlen(r.in) + 2) / 3) + 8, '#');
    encode64(r.in, out.data());
    EXPECT_STREQ(out.c_str(), r.out) << r.in;
    // Nothing written past the terminating zero.
    EXPECT_EQ(out[std::strlen(r.out) + 1], '#');
  }
}

// A connected pair of sockets, closed when it goes.
struct socket_pair {
  int fd[2] = {-1, -1};
  socket_pair() {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) < 0) throw std::runtime_error("socketpair");
  }
  ~socket_pair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void send_text(const std::string& text) const {
    ASSERT_EQ(write(fd[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  std::string rest() {
    shutdown(fd[1], SHUT_WR);
    return read_all(fd[0]);
  }
};

TEST(HttpReadstring, ReadsOneLineAndNothingAfterIt) {
  struct row {
    std::string input;
    int size;
    std::string line;
    std::string rest;
  } rows[] = {
      {"HTTP/1.0 200 OK\r\n\xff\xfb\x90\x64", 100, "HTTP/1.0 200 OK\r\n", "\xff\xfb\x90\x64"},
      {"\r\nbody", 100, "\r\n", "body"},
      {"abcdef\nrest", 4, "abc", "def\nrest"},
      {"abc\nrest", 5, "abc\n", "rest"},
      {std::string("a\0b\nc", 5), 100, std::string("a\0b\n", 4), "c"},
  };
  for (const auto& r : rows) {
    socket_pair p;
    p.send_text(r.input);
    std::vector<char> buffer(static_cast<size_t>(r.size) + 1, '#');
    int n = readstring(buffer.data(), r.size, p.fd[0]);
    EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(n)), r.line);
    EXPECT_EQ(buffer[static_cast<size_t>(n)], '\0');
    EXPECT_EQ(p.rest(), r.rest);
  }
}

TEST(HttpReadstring, EndOfFileBeforeTheLineEnds) {
  EXPECT_EXIT(
      {
        socket_pair p;
        p.send_text("HTTP/1.0 200");
        shutdown(p.fd[1], SHUT_WR);
        char buffer[64];
        readstring(buffer, sizeof buffer, p.fd[0]);
        readstring(buffer, sizeof buffer, p.fd[0]);
      },
      ::testing::ExitedWithCode(1), "^Error reading from socket or unexpected EOF.\n$");
}

TEST(HttpWritestring, SendsEverythingInAsManyWritesAsNeeded) {
  socket_pair p;
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 23);
  std::string received;
  std::thread reader([&] { received = read_all(p.fd[0]); });
  writestring(p.fd[1], big.c_str());
  shutdown(p.fd[1], SHUT_WR);
  reader.join();
  EXPECT_TRUE(received == big) << received.size();
}

TEST(HttpWritestring, PeerGoneIsAnErrorNotASignal) {
  EXPECT_EXIT(
      {
        socket_pair p;
        close(p.fd[0]);
        p.fd[0] = -1;
        writestring(p.fd[1], "GET / HTTP/1.0\r\n\r\n");
      },
      ::testing::ExitedWithCode(1), "^write: Broken pipe\n$");
}

}  // namespace
