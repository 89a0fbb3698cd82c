// Real peers for the HTTP tests, all on loopback: the tests' own server
// (http_server.py) and Debian's tinyproxy, each a child process that is
// stopped when its object goes and that stops by itself after a time limit
// even if the test dies.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit.h"

namespace http_fixture {

constexpr double start_seconds = 10;              // bound of a server or proxy start
constexpr const char* server_time_limit = "120";  // servers stop by themselves after this
inline const char* const proxy_variables[] = {"MP3_HTTP_PROXY", "http_proxy", "HTTP_PROXY"};
// Every variable the proxy choice reads: a test starts without them.
inline const char* const all_proxy_variables[] = {"MP3_HTTP_PROXY", "http_proxy", "HTTP_PROXY", "https_proxy",
                                                  "HTTPS_PROXY", "no_proxy", "NO_PROXY"};

inline std::string text_of(const testkit::bytes& b) { return std::string(b.begin(), b.end()); }
// A message with "{url}" in it for the URL it names.
inline std::string naming(const std::string& text, const std::string& url) {
  const size_t at = text.find("{url}");
  return at == std::string::npos ? text : text.substr(0, at) + url + text.substr(at + 5);
}
inline std::string read_text(const std::string& path) { return text_of(testkit::read_file(path)); }

// Exit status, 128 + signal, or -1 when the child outlived the deadline and was killed.
inline int wait_child(pid_t pid, double seconds) {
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

inline void stop_child(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  wait_child(pid, 5);
}

inline int free_port() {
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

// Whether this machine has the IPv6 loopback address.
inline bool has_ipv6_loopback() {
  int s = socket(AF_INET6, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  const bool ok = bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(s);
  return ok;
}

inline bool accepts_connections(int port) {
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
inline bool find_header(const std::string& head, const std::string& name,
                        std::string* value = nullptr) {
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

// The value of the Authorization line, or "(none)".
inline std::string authorization(const std::string& head) {
  std::string value;
  return find_header(head, "Authorization", &value) ? value : std::string("(none)");
}

inline std::string request_line(const std::string& head) {
  return head.substr(0, head.find("\r\n"));
}

// The test server on a loopback address; its routes are listed in http_server.py.
class http_server {
 public:
  // tls: the certificate and key files of an HTTPS server; empty for HTTP.
  explicit http_server(const std::string& dir, const std::string& address = "127.0.0.1",
                       const std::vector<std::string>& tls = {})
      : address_(address),
        scheme_(tls.empty() ? "http://" : "https://"),
        log_(dir + "/server-" + std::to_string(++count_) + ".log") {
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
      std::vector<std::string> args{"python3", script, "--dir", dir, "--log", log_,
                                    "--bind", address, "--time-limit", server_time_limit};
      if (tls.size() == 2) args.insert(args.end(), {"--tls", tls[0], tls[1]});
      std::vector<char*> pointers;
      for (auto& a : args) pointers.push_back(a.data());
      pointers.push_back(nullptr);
      execv("/usr/bin/python3", pointers.data());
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
  // An IPv6 address stands in brackets.
  std::string authority() const {
    return (address_.find(':') == std::string::npos ? address_ : "[" + address_ + "]") + ":" + std::to_string(port_);
  }
  std::string url(const std::string& path) const { return scheme_ + authority() + path; }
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
  std::string scheme_;
  std::string log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// tinyproxy on a free loopback port with its own configuration, log and pid
// files; wrapped in timeout(1) so that it ends even if the test dies.
class tiny_proxy {
 public:
  static bool available() { return access("/usr/bin/tinyproxy", X_OK) == 0; }

  // basic_auth: "user password" that it demands in Proxy-Authorization; empty: none.
  explicit tiny_proxy(const std::string& dir, const std::string& basic_auth = "") : log_(dir + "/tinyproxy.log") {
    // A free port can be taken by someone else before tinyproxy binds it: retry.
    for (int attempt = 0; attempt < 5 && port_ == 0; attempt++) {
      int port = free_port();
      std::string conf = dir + "/tinyproxy.conf";
      testkit::write_file(conf, "Port " + std::to_string(port) +
                                    "\nListen 127.0.0.1\nAllow 127.0.0.1\nLogFile \"" + log_ +
                                    "\"\nLogLevel Info\nPidFile \"" + dir +
                                    "/tinyproxy.pid\"\nTimeout 30\nMaxClients 20\n" +
                                    (basic_auth.empty() ? "" : "BasicAuth " + basic_auth + "\n"));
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
  // The proxied request lines in the log, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::string text = log();
    const std::string mark = "Request (file descriptor ";
    for (size_t pos = 0; (pos = text.find(mark, pos)) != std::string::npos;) {
      size_t colon = text.find(": ", pos);
      if (colon == std::string::npos) break;
      size_t end = text.find('\n', colon);
      lines.push_back(text.substr(colon + 2, end == std::string::npos ? end : end - colon - 2));
      pos = end;
    }
    return lines;
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace http_fixture
