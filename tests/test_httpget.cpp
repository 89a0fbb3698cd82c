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
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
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

#include "sorvan.h"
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
  return real(node, service, hints, res);
}

extern "C" hostent* gethostbyname(const char* name) {
  using real_t = hostent* (*)(const char*);
  static auto real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "gethostbyname"));
  lookups++;
  return real(name);
}

namespace {

using testkit::bytes;

constexpr double fetch_seconds = 30;              // bound of one child's work
constexpr double start_seconds = 10;              // bound of a server or proxy start
constexpr const char* server_time_limit = "120";  // servers stop by themselves after this
const char* const proxy_variables[] = {"MP3_HTTP_PROXY", "http_proxy", "HTTP_PROXY"};

std::string text_of(const bytes& b) { return std::string(b.begin(), b.end()); }
std::string read_text(const std::string& path) { return text_of(testkit::read_file(path)); }

// Exit status, 128 + signal, or -1 when the child outlived the deadline and was killed.
int wait_child(pid_t pid, double seconds) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -2;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(2000);
  }
}

void stop_child(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  wait_child(pid, 5);
}

int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
    close(s);
    throw std::runtime_error("no free port");
  }
  close(s);
  return ntohs(sa.sin_port);
}

bool accepts_connections(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(s);
  return ok;
}

// Whether the head has a header line of that name (compared without case), and its value.
bool find_header(const std::string& head, const std::string& name, std::string* value = nullptr) {
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t begin = pos + 2;
    size_t end = head.find("\r\n", begin);
    if (end == std::string::npos) break;
    std::string line = head.substr(begin, end - begin);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
      if (value) *value = line.substr(name.size() + 1);
      return true;
    }
    pos = end;
  }
  return false;
}

std::string request_line(const std::string& head) { return head.substr(0, head.find("\r\n")); }

// The test server: a child process, stopped when the object goes.
class http_server {
 public:
  http_server(const std::string& dir, const std::string& address = "127.0.0.1")
      : address_(address), log_(dir + "/server-" + std::to_string(++count_) + ".log") {
    int out[2];
    if (pipe(out) < 0) throw std::runtime_error("pipe");
    std::string script = testkit::source_dir() + "/tests/http_server.py";
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      int err = open((log_ + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
      execl("/usr/bin/python3", "python3", script.c_str(), "--dir", dir.c_str(), "--log",
            log_.c_str(), "--bind", address.c_str(), "--time-limit", server_time_limit,
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string line;
    pollfd pfd{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos &&
           poll(&pfd, 1, static_cast<int>(start_seconds * 1000)) > 0) {
      char buf[64];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) {
      stop_child(pid_);
      throw std::runtime_error("test server did not start: " + read_text(log_ + ".err"));
    }
  }
  ~http_server() { stop_child(pid_); }
  http_server(const http_server&) = delete;
  http_server& operator=(const http_server&) = delete;

  int port() const { return port_; }
  std::string authority() const { return address_ + ":" + std::to_string(port_); }
  std::string url(const std::string& path) const { return "http://" + authority() + path; }
  // The request heads received so far, in order, exactly as they arrived.
  std::vector<std::string> requests() const {
    std::vector<std::string> heads;
    std::string log = read_text(log_);
    const std::string end = "--end--\n";
    for (size_t pos = 0, next; (next = log.find(end, pos)) != std::string::npos;
         pos = next + end.size())
      heads.push_back(log.substr(pos, next - pos));
    return heads;
  }

 private:
  static inline int count_ = 0;
  std::string address_;
  std::string log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// tinyproxy on a free loopback port with its own configuration, log and pid
// files; wrapped in timeout(1) so that it ends even if the test dies.
class tiny_proxy {
 public:
  static bool available() { return access("/usr/bin/tinyproxy", X_OK) == 0; }

  explicit tiny_proxy(const std::string& dir) : log_(dir + "/tinyproxy.log") {
    // A free port can be taken by someone else before tinyproxy binds it: retry.
    for (int attempt = 0; attempt < 5 && port_ == 0; attempt++) {
      int port = free_port();
      std::string conf = dir + "/tinyproxy.conf";
      testkit::write_file(conf, "Port " + std::to_string(port) +
                                    "\nListen 127.0.0.1\nAllow 127.0.0.1\nLogFile \"" + log_ +
                                    "\"\nLogLevel Info\nPidFile \"" + dir +
                                    "/tinyproxy.pid\"\nTimeout 30\nMaxClients 20\n");
      std::fflush(nullptr);
      pid_ = fork();
      if (pid_ == 0) {
        int out = open((dir + "/tinyproxy.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        execl("/usr/bin/timeout", "timeout", server_time_limit, "/usr/bin/tinyproxy", "-d", "-c",
              conf.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      auto deadline = std::chrono::steady_clock::now() +
                      std::chrono::milliseconds(static_cast<long>(start_seconds * 1000));
      while (std::chrono::steady_clock::now() < deadline) {
        if (accepts_connections(port)) {
          port_ = port;
          break;
        }
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        usleep(10000);
      }
      if (port_ == 0) stop_child(pid_);
    }
    if (port_ == 0) throw std::runtime_error("tinyproxy did not start");
  }
  ~tiny_proxy() { stop_child(pid_); }
  tiny_proxy(const tiny_proxy&) = delete;
  tiny_proxy& operator=(const tiny_proxy&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return read_text(log_); }

 private:
  std::string log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

struct outcome {
  int status = -1;
  std::string err;
  std::string out;  // what the child's work returned
};

// Runs work in a forked child with no proxy variable set. The child ends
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
    for (const char* name : proxy_variables) unsetenv(name);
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

std::string read_all(int fd) {
  std::string body;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  return body;
}

// The whole body of a URL.
std::string fetch(const std::string& url) {
  int fd = http_open(url.c_str());
  std::string body = read_all(fd);
  close(fd);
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
    return "GET " + target + " HTTP/1.0\r\nUser-Agent: " + std::string(prgName) +
           "/" prgVersion "\r\nAccept: audio/mpeg, audio/x-mpegurl, */*\r\nHost: " + host +
           "\r\n\r\n";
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
      // No path: the request target is empty.
      {server->url(""), expected_head("", host)},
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
  } rows[] = {
      {"/file/a.bin", file},
      {"/slow/a.bin?chunk=331&delay=1", file},
      {"/cut/1000/a.bin", file.substr(0, 1000)},
      {"/raw/icy.bin", file},
      // Status and header lines one byte per segment, the body right after them.
      {"/raw/icy-small.bin?chunk=1&delay=0", small},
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
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(o.out == r.body) << "got " << o.out.size() << " bytes, want " << r.body.size();
  }
}

TEST_F(HttpTest, LongUrlsLocationsAndCredentials) {
  const std::string file = text_of(stream);
  const std::string long_query = std::string(5000, 'q');
  outcome o = run_fetch(server->url("/file/a.bin?pad=" + long_query));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out == file);
  EXPECT_EQ(request_line(server->requests().back()),
            "GET /file/a.bin?pad=" + long_query + " HTTP/1.0");

  const std::string long_target = "/file/a.bin?pad=" + std::string(3000, 'y');
  o = run_fetch(server->url(relocation("/file/a.bin%3Fpad%3D" + std::string(3000, 'y'))));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out == file);
  EXPECT_EQ(request_line(server->requests().back()), "GET " + long_target + " HTTP/1.0");

  // The server checks the Base64 form itself.
  const std::string user(1500, 'u'), password(1501, 'p');
  o = run([&] {
    std::string credentials = user + ":" + password;
    httpauth = credentials.data();
    return fetch(server->url("/auth/a.bin?user=" + user + "&pw=" + password));
  });
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out == file);
}

TEST_F(HttpTest, AuthorizationGoesOnlyToTheNamedHostAndPort) {
  http_server other_address(dir.path(), "127.0.0.2");
  http_server other_port(dir.path());
  const std::string self_by_name = "http://localhost:" + std::to_string(server->port());
  outcome o = run([&] {
    httpauth = const_cast<char*>("user:pass");
    std::string bodies;
    // The server answers only with the right Base64 form.
    bodies += fetch(server->url("/auth/a.bin?user=user&pw=pass"));
    bodies += fetch(server->url(relocation("/file/a.bin")));
    bodies += fetch(server->url(relocation(self_by_name + "/file/a.bin")));
    bodies += fetch(server->url(relocation(other_address.url("/file/a.bin"))));
    bodies += fetch(server->url(relocation(other_port.url("/file/a.bin"))));
    // A stream named by a play-list on another host.
    bodies += fetch(other_address.url("/file/a.bin"));
    return bodies;
  });
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out.size(), 6 * stream.size());

  auto authorization = [](const std::string& head) {
    std::string value;
    return find_header(head, "Authorization", &value) ? value : std::string("(none)");
  };
  const std::string sent = " Basic dXNlcjpwYXNz";
  auto here = server->requests();
  ASSERT_EQ(here.size(), 7u);
  const char* what[] = {
      "checked",    "relocating", "relative target", "relocating", "same port, other name",
      "relocating", "relocating"};
  const std::string expected[] = {sent, sent, sent, sent, "(none)", sent, sent};
  for (size_t i = 0; i < here.size(); i++)
    EXPECT_EQ(authorization(here[i]), expected[i]) << i << " (" << what[i] << ")\n" << here[i];
  for (const auto& head : other_address.requests())
    EXPECT_EQ(authorization(head), "(none)") << head;
  for (const auto& head : other_port.requests()) EXPECT_EQ(authorization(head), "(none)") << head;
  EXPECT_EQ(other_address.requests().size(), 2u);
  EXPECT_EQ(other_port.requests().size(), 1u);
  // The line stands inside the header, before the empty line that ends it.
  EXPECT_NE(here[0].find("\r\nAuthorization: Basic dXNlcjpwYXNz\r\n"), std::string::npos);
  EXPECT_EQ(here[0].substr(here[0].size() - 4), "\r\n\r\n");
}

TEST_F(HttpTest, Relocations) {
  const std::string port = std::to_string(server->port());
  struct row {
    const char* what;
    std::string path;
    const char* error;  // nullptr: the body of a.bin
    size_t requests;
    std::string last_line;  // request line of the last request
  } rows[] = {
      {"five in a row", "/chain/5/a.bin", nullptr, 6, "GET /chain/0/a.bin HTTP/1.0"},
      {"a sixth", "/chain/6/a.bin", "Too many HTTP relocations.\n", 6,
       "GET /chain/1/a.bin HTTP/1.0"},
      {"absolute, 301", relocation(server->url("/file/a.bin"), "&code=301"), nullptr, 2,
       "GET /file/a.bin HTTP/1.0"},
      {"absolute path", relocation("/file/a.bin"), nullptr, 2, "GET /file/a.bin HTTP/1.0"},
      {"relative path", "/file/deep/er?to=a.bin", nullptr, 2, "GET /file/deep/a.bin HTTP/1.0"},
      {"scheme-relative", relocation("//127.0.0.1:" + port + "/file/a.bin"), nullptr, 2,
       "GET /file/a.bin HTTP/1.0"},
      {"header name in lower case, value with blanks",
       relocation("/file/a.bin", "&header=location&pad=%20%09"), nullptr, 2,
       "GET /file/a.bin HTTP/1.0"},
      {"header name in capitals", relocation("/file/a.bin", "&header=LOCATION"), nullptr, 2,
       "GET /file/a.bin HTTP/1.0"},
      {"scheme in capitals", relocation("HTTP://127.0.0.1:" + port + "/file/a.bin"), nullptr, 2,
       "GET /file/a.bin HTTP/1.0"},
      {"no Location line", "/noloc", "Too many HTTP relocations.\n", 1, "GET /noloc HTTP/1.0"},
      {"empty Location", relocation("", "&pad=%20"), "Too many HTTP relocations.\n", 1, ""},
      {"loop", "/loop", "Too many HTTP relocations.\n", 6, "GET /loop HTTP/1.0"},
      {"another scheme", relocation("https://127.0.0.1:" + port + "/file/a.bin"),
       "Too many HTTP relocations.\n", 1, ""},
      {"space in the target", relocation("/file/a%20b"), "Too many HTTP relocations.\n", 1, ""},
      {"control byte in the target", relocation("/file/a%01b"), "Too many HTTP relocations.\n", 1,
       ""},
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
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.err, r.error);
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
    int fd = http_open(server->url("/chain/5/a.bin").c_str());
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
      {server->url("/status/404?reason=Not%20Found"), "HTTP request failed: 404 Not Found\r\n"},
      {server->url("/auth/a.bin?user=user&pw=pass"), "HTTP request failed: 401 Unauthorized\r\n",
       "user:wrong"},
      // The server's text cannot drive the terminal.
      {server->url("/raw/control.bin"),
       "HTTP request failed: 500 \\x1b[2J\\x1b]0;owned\\x07 \\xc2\\x9b\\x5c Oops\r\n"},
      {server->url("/raw/head-cut.bin"), "Error reading from socket or unexpected EOF.\n"},
      {server->url("/raw/status-cut.bin"), "Error reading from socket or unexpected EOF.\n"},
      {server->url("/raw/nothing.bin"), "Error reading from socket or unexpected EOF.\n"},
      {server->url("/raw/long-line.bin"), "HTTP response line too long.\n"},
      {refused, "connect: Connection refused\n"},
      {"http://no-such-host.invalid/a.mp3", "Unknown host \"no-such-host.invalid\".\n"},
      {"http://255.255.255.255/a.mp3", "Unknown host \"255.255.255.255\".\n"},
      // An empty name would reach this machine itself.
      {"http:///file/a.bin", "Unknown host \"\".\n"},
      {"http://127.0.0.1:99999/a.mp3", "Unknown host \"127.0.0.1\".\n"},
      // Such URLs would write lines of their own into the request.
      {server->url("/file/a b"), "Unknown host \"127.0.0.1\".\n"},
      {server->url("/file/a.bin\r\nX-Injected: 1"), "Unknown host \"127.0.0.1\".\n"},
      {server->url("/file/a.bin\n"), "Unknown host \"127.0.0.1\".\n"},
      {"http://127.0.0.1\x1b[2J/a.mp3", "Unknown host \"127.0.0.1\\x1b[2J\".\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url.substr(0, 80));
    size_t before = server->requests().size();
    outcome o = run([&] {
      httpauth = const_cast<char*>(r.credentials);
      return fetch(r.url);
    });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, r.err);
    EXPECT_EQ(o.out, "");
    // Refused URLs never reach the server.
    if (r.err.rfind("Unknown host", 0) == 0) {
      EXPECT_EQ(server->requests().size(), before);
    }
  }
  close(closed_port);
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
      proxyurl = const_cast<char*>(r.option);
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

  // The proxied request lines in tinyproxy's log, in order.
  std::vector<std::string> proxied() const {
    std::vector<std::string> lines;
    std::string log = proxy->log();
    const std::string mark = "Request (file descriptor ";
    for (size_t pos = 0; (pos = log.find(mark, pos)) != std::string::npos;) {
      size_t begin = log.find(": ", pos) + 2;
      size_t end = log.find('\n', begin);
      lines.push_back(log.substr(begin, end - begin));
      pos = end;
    }
    return lines;
  }

  std::unique_ptr<tiny_proxy> proxy;
};

TEST_F(HttpProxyTest, RequestCarriesTheWholeUrl) {
  const std::string url = server->url("/file/a.bin");
  const std::string proxy_url = proxy->url();
  outcome o = run([&] {
    proxyurl = const_cast<char*>(proxy_url.c_str());
    return fetch(url);
  });
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out == text_of(stream));
  EXPECT_EQ(proxied(), std::vector<std::string>{"GET " + url + " HTTP/1.0"});
  auto heads = server->requests();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(find_header(heads[0], "Via")) << heads[0];
  std::string agent;
  EXPECT_TRUE(find_header(heads[0], "User-Agent", &agent));
  EXPECT_EQ(agent, " " + std::string(prgName) + "/" prgVersion);
}

TEST_F(HttpProxyTest, FromTheEnvironmentForTheWholeRun) {
  const std::string proxy_hostport = proxy->url().substr(7);  // without the scheme
  outcome o = run([&] {
    setenv("http_proxy", proxy_hostport.c_str(), 1);
    setenv("HTTP_PROXY", "upper.invalid", 1);
    httpauth = const_cast<char*>("user:pass");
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
          "GET " + server->url(relocation("/auth/a.bin%3Fuser%3Duser%26pw%3Dpass")) + " HTTP/1.0",
          "GET " + server->url("/auth/a.bin?user=user&pw=pass") + " HTTP/1.0",
          "GET " + server->url("/file/a.bin") + " HTTP/1.0"}));
}

TEST_F(HttpProxyTest, UnsafeUrlNeverReachesTheProxy) {
  const std::string proxy_url = proxy->url();
  outcome o = run([&] {
    proxyurl = const_cast<char*>(proxy_url.c_str());
    return fetch(server->url("/file/a.bin HTTP/1.0\r\nX-Injected: 1\r\n\r\nGET /x"));
  });
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Unknown host \"127.0.0.1\".\n");
  EXPECT_TRUE(proxied().empty());
  EXPECT_TRUE(server->requests().empty());
}

TEST(HttpHideAuth, WipesThePasswordFromTheArguments) {
  using args = std::vector<std::string>;
  struct row {
    args given;
    args expected;
  } rows[] = {
      {{"sorvan", "-u", "user:secret", "a.mp3"}, {"sorvan", "-u", "user:xxxxxx", "a.mp3"}},
      {{"sorvan", "-uuser:secret"}, {"sorvan", "-uuser:xxxxxx"}},
      {{"sorvan", "--auth", "user:secret", "-t"}, {"sorvan", "--auth", "user:xxxxxx", "-t"}},
      {{"sorvan", "-tvu", "user:secret"}, {"sorvan", "-tvu", "user:xxxxxx"}},
      {{"sorvan", "-tvuuser:secret"}, {"sorvan", "-tvuuser:xxxxxx"}},
      {{"sorvan", "-u", "secret"}, {"sorvan", "-u", "xxxxxx"}},
      {{"sorvan", "-u", "a:b", "-u", "user:secret"}, {"sorvan", "-u", "a:x", "-u", "user:xxxxxx"}},
      // Arguments of other options, and file names, stay as they are.
      {{"sorvan", "-p", "http://u:p@proxy:3128", "-k", "-u", "-u", "user:secret"},
       {"sorvan", "-p", "http://u:p@proxy:3128", "-k", "-u", "-u", "user:xxxxxx"}},
      {{"sorvan", "-ku", "user:secret"}, {"sorvan", "-ku", "user:secret"}},
      {{"sorvan", "--proxy", "-u", "x:y"}, {"sorvan", "--proxy", "-u", "x:y"}},
      {{"sorvan", "a.mp3", "-u", "user:secret"}, {"sorvan", "a.mp3", "-u", "user:secret"}},
      {{"sorvan", "--", "-u", "user:secret"}, {"sorvan", "--", "-u", "user:secret"}},
      {{"sorvan", "-u"}, {"sorvan", "-u"}},
  };
  char* saved = httpauth;
  for (const auto& r : rows) {
    std::vector<std::vector<char>> storage;
    std::vector<char*> argv;
    for (const auto& a : r.given) storage.emplace_back(a.c_str(), a.c_str() + a.size() + 1);
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    char credentials[] = "user:secret";
    httpauth = credentials;
    http_hide_auth(static_cast<int>(r.given.size()), argv.data());
    args after(argv.begin(), argv.end() - 1);
    EXPECT_EQ(after, r.expected);
    EXPECT_STREQ(httpauth, "user:secret");
  }

  // Credentials that still point into the arguments are copied before the wipe.
  char option[] = "-u", value[] = "user:secret", name[] = "sorvan";
  char* argv[] = {name, option, value, nullptr};
  httpauth = value;
  http_hide_auth(3, argv);
  EXPECT_STREQ(value, "user:xxxxxx");
  EXPECT_STREQ(httpauth, "user:secret");
  std::free(httpauth);
  httpauth = saved;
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
