// HTTP and HTTPS stream opener and body reader: one GET request per URL,
// directly or through a proxy (CONNECT for HTTPS), with Basic authorization,
// up to five relocations and a bound on every wait. The body is read through
// http_read, which removes HTTP/1.1 chunk framing and ICY metadata and
// reopens a live stream that drops.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <limits.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "http.h"
#include "input.h"
#include "messages.h"
#include "tls_library.h"
#include "version.h"

namespace {

void print_title_line(const http_session& session, const char* title) {
  if (session.settings.quiet) return;
  message("Now playing: %s\n", printable_name(title).c_str());
}

constexpr int max_relocations = 5;
constexpr unsigned int http_port = 80;
constexpr unsigned int https_port = 443;
constexpr unsigned int max_port = 65535;
// A status or header line may grow up to this length, and an answer may
// have this many header lines; more is refused, so that a server can make
// the player neither allocate nor wait without bound.
constexpr size_t max_line = 65536;
constexpr int max_header_lines = 200;
// A live stream is reopened this many times in a row; the count starts
// afresh once a minute of audio from one connection has played (a server
// that replays a short file ends, a station with a hiccup now and then
// plays on). The environment variable shortens the minute for tests.
constexpr int max_reconnects = 3;
constexpr double refill_seconds_default = 60;
constexpr char refill_variable[] = "SORVAN_RECONNECT_REFILL";
constexpr long first_pause_ms = 500;  // doubled for every further try
// A name looked up gives at most this many addresses, tried in turn.
constexpr size_t max_addresses = 16;
// Waits are cut into slices so that the stop flag is seen soon even when
// its signal came just before a wait began.
constexpr int wait_slice_ms = 100;
constexpr size_t raw_size = 16384;

constexpr char auth_variable[] = "SORVAN_HTTP_AUTH";

// RFC 2045, Table 1.
constexpr char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static_assert(sizeof base64_digits == 64 + 1);

// The proxy of http URLs, and of https URLs (reached through CONNECT), after
// -p; "none" (or an empty value) means a direct connection.
const char* const proxy_variables[] = {"MP3_HTTP_PROXY", "http_proxy", "HTTP_PROXY"};
const char* const https_proxy_variables[] = {"MP3_HTTP_PROXY", "https_proxy", "HTTPS_PROXY"};
// Hosts reached directly whatever the proxy, read as curl reads them.
const char* const no_proxy_variables[] = {"no_proxy", "NO_PROXY"};


[[noreturn]] void out_of_memory() {
  message("malloc() failed, out of memory.\n");
  std::exit(1);
}

// Text from a server or a user may hold terminal control sequences: shown
// as names are (messages.h).
std::string printable(const std::string& text) { return printable_name(text); }

// A line with its line break ("\r\n" or "\n") kept as it is and the rest made printable.
std::string printable_line(const std::string& line) {
  size_t end = line.size();
  if (end > 0 && line[end - 1] == '\n') end--;
  if (end > 0 && line[end - 1] == '\r') end--;
  return printable(line.substr(0, end)) + line.substr(end);
}

// A CR, LF, space or other control byte would let a URL write its own
// request lines.
bool is_safe_url(const std::string& url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

// The length of the "http://" or "https://" at the start, or 0.
size_t scheme_length(const char* url) {
  if (strncasecmp(url, "http://", 7) == 0) return 7;
  if (strncasecmp(url, "https://", 8) == 0) return 8;
  return 0;
}

bool is_https(const std::string& url) { return starts_with_nocase(url, "https://"); }

// The pieces of "[scheme://][user[:password]@]host[:port][/path]" as offsets
// into the URL. An IPv6 address stands in brackets: "[::1]:8000".
struct url_parts {
  bool https;
  size_t user_begin;  // the user information, when there is an '@'
  size_t host_begin;  // after the '@', or user_begin
  size_t host_end;    // at the end, ':' or '/'
  size_t path_begin;  // at the first '/' after the port, or the end
  bool has_port;      // host_end is at ':'; the port runs up to path_begin
};

url_parts split_url(const char* url) {
  url_parts p{};
  p.user_begin = p.host_begin = scheme_length(url);
  p.https = p.host_begin == 8;
  const size_t authority_end = p.host_begin + std::strcspn(url + p.host_begin, "/");
  if (const char* at = static_cast<const char*>(std::memchr(url + p.host_begin, '@', authority_end - p.host_begin))) {
    // The last '@' of the authority ends the user information.
    while (const char* next = static_cast<const char*>(std::memchr(at + 1, '@', url + authority_end - at - 1)))
      at = next;
    p.host_begin = static_cast<size_t>(at - url) + 1;
  }
  p.host_end = p.host_begin + std::strcspn(url + p.host_begin, ":/");
  if (url[p.host_begin] == '[') {
    const char* close = std::strchr(url + p.host_begin, ']');
    if (close && (close[1] == ':' || close[1] == '/' || close[1] == '\0'))
      p.host_end = static_cast<size_t>(close - url) + 1;
  }
  p.has_port = url[p.host_end] == ':';
  p.path_begin = p.host_end;
  if (p.has_port) {
    const char* slash = std::strchr(url + p.host_end, '/');
    p.path_begin = slash ? static_cast<size_t>(slash - url) : std::strlen(url);
  }
  return p;
}

// The port text after the colon: decimal digits in 1..65535, or empty for
// the scheme's port.
bool parse_port(const char* text, size_t length, unsigned int fallback, unsigned int* port) {
  if (length == 0) {
    *port = fallback;
    return true;
  }
  unsigned long value = 0;
  for (size_t i = 0; i < length; i++) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<unsigned long>(text[i] - '0');
    if (value > max_port) return false;
  }
  if (value == 0) return false;
  *port = static_cast<unsigned int>(value);
  return true;
}

unsigned int default_port(const url_parts& p) { return p.https ? https_port : http_port; }

// The URL's port; false when it names no valid one.
bool port_of(const std::string& url, unsigned int* port) {
  url_parts p = split_url(url.c_str());
  *port = default_port(p);
  return !p.has_port ||
         parse_port(url.c_str() + p.host_end + 1, p.path_begin - p.host_end - 1, default_port(p), port);
}

// The host as the URL writes it (an IPv6 address with its brackets).
std::string host_name(const std::string& url) {
  url_parts p = split_url(url.c_str());
  return url.substr(p.host_begin, p.host_end - p.host_begin);
}

// A host without the brackets of an IPv6 address.
std::string bare_host(const std::string& host) {
  return host.size() >= 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
}

// The URL without its user information: a password must reach no
// terminal, no log and no proxy.
std::string without_user_info(const std::string& url) {
  url_parts p = split_url(url.c_str());
  return url.substr(0, p.user_begin) + url.substr(p.host_begin);
}

// The URL as messages show it.
std::string shown_url(const std::string& url) { return printable(without_user_info(url)); }

// "scheme://host:port" with the name in lower case (host names compare
// without case), or "" when the URL names no valid port.
std::string scope_of(const std::string& url) {
  unsigned int port = 0;
  if (!port_of(url, &port)) return "";
  std::string key = host_name(url);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::string(is_https(url) ? "https://" : "http://") + key + ":" + std::to_string(port);
}

// "host[:port]" for the Host line and CONNECT: the port unless it is the
// scheme's; never the user information.
std::string authority_of(const std::string& url, bool always_port) {
  url_parts p = split_url(url.c_str());
  std::string value = url.substr(p.host_begin, p.host_end - p.host_begin);
  unsigned int port = 0;
  if (port_of(url, &port) && (always_port || port != default_port(p)))
    value += ":" + std::to_string(port);
  return value;
}

// The request target: the path, "/" when the URL has none.
std::string path_of(const std::string& url) {
  url_parts p = split_url(url.c_str());
  std::string path = url.substr(p.path_begin);
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  return path;
}

// ---------------------------------------------------------------------------
// Time bounds

long long now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

long long deadline_after_timeout(const http_session& session) {
  return now_ms() + static_cast<long long>(session.settings.http.timeout * 1000);
}

enum class wait_result { ready, timed_out, stopped, failed };

// Waits until the descriptor is ready for events, the deadline passes or
// the stop flag is set.
wait_result wait_for(const http_session& session, int fd, short events, long long deadline) {
  for (bool first = true;; first = false) {
    if (!first && session.settings.hooks.wait) session.settings.hooks.wait();
    if (intflag) return wait_result::stopped;
    const long long left = deadline - now_ms();
    if (left <= 0) return wait_result::timed_out;
    pollfd pfd{fd, events, 0};
    const int n = poll(&pfd, 1, static_cast<int>(std::min<long long>(left, wait_slice_ms)));
    if (n > 0) return wait_result::ready;
    if (n < 0 && errno != EINTR) return wait_result::failed;
  }
}

// Sleeps, but not past the stop flag. Returns false when stopped.
bool pause_ms(const http_session& session, long ms) {
  const long long end = now_ms() + ms;
  for (bool first = true; !intflag; first = false) {
    if (!first && session.settings.hooks.wait) {
      session.settings.hooks.wait();
      if (intflag) break;
    }
    const long long left = end - now_ms();
    if (left <= 0) return true;
    poll(nullptr, 0, static_cast<int>(std::min<long long>(left, wait_slice_ms)));
  }
  return false;
}

// ---------------------------------------------------------------------------
// TLS

// Loaded with the first https stream.
// Kept for the whole process: the library stays mapped once loaded.
const tls_library* openssl = nullptr;

// OpenSSL writes to the socket with write(2): a peer that has gone would
// raise SIGPIPE, which ends the process. While a TLS call runs the signal
// is held back, and one it raised is taken away before it is let through.
class sigpipe_guard {
 public:
  sigpipe_guard() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old_);
  }
  ~sigpipe_guard() {
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        const timespec now{0, 0};
        sigtimedwait(&pipe_only, nullptr, &now);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  sigpipe_guard(const sigpipe_guard&) = delete;
  sigpipe_guard& operator=(const sigpipe_guard&) = delete;

 private:
  sigset_t old_{};
  bool was_pending_ = false;
};

std::string tls_error_text() {
  unsigned long code = openssl->ERR_get_error();
  openssl->ERR_clear_error();
  if (!code) return "connection closed during the handshake";
  char text[256];
  openssl->ERR_error_string_n(code, text, sizeof text);
  return text;
}


// ---------------------------------------------------------------------------
// Connections

// How an open failed. stream: this name ends (its message is out), the run
// goes on; stopped: the stop flag.
enum class failure { stream, stopped };
struct open_error {
  failure kind;
};

// An address to connect to, of either family.
struct net_address {
  sockaddr_storage sa{};
  socklen_t length = 0;
};

// The proxy of one scheme, decided at its first use for the whole run.
struct proxy_setting {
  bool decided = false;
  bool direct = true;
  std::string host;  // as its URL writes it
  unsigned int port = 0;
  // "user:password" of its URL for Proxy-Authorization: sent to the proxy
  // only, never shown.
  std::string credentials;
  std::vector<net_address> addresses;
};

struct connection {
  explicit connection(http_session& owner) : session(owner) {}
  http_session& session;
  int fd = -1;  // what the stream input holds; a reopened socket is moved onto it
  SSL* ssl = nullptr;
  std::string url;       // as named: reopened from here
  std::string location;  // after relocations: where a Range request goes
  std::string content_type;
  // Socket bytes not yet taken (after TLS): header lines, chunk framing, body.
  unsigned char raw[raw_size];
  size_t raw_pos = 0, raw_end = 0;
  // Body framing of this connection.
  bool chunked = false;
  int64_t chunk_left = 0;  // of the current chunk; -1: its CRLF is due
  bool body_done = false;
  int64_t body_left = -1;  // Content-Length bytes still to come (-1: unknown)
  int64_t skip = 0;        // bytes a server sent again after ignoring Range
  int64_t range_last = -1; // a request for the bytes up to this one only (-1: to the end)
  // The resource.
  int64_t length = -1;  // the whole body's length, when known
  bool ranges = false;
  bool icy = false;   // a station: its stream never ends by design
  bool live = false;  // a station, or an answer without a length
  int64_t delivered = 0;  // body bytes handed out over all connections
  // ICY metadata.
  long metaint = 0;
  long audio_left = 0;  // audio bytes before the next metadata block
  std::string title;
  std::string station;  // icy-name, made safe for a terminal
  bool name_shown = false;
  std::string peeked;  // bytes read ahead by http_peek
  int reconnects = 0;
  unsigned gaps = 0;  // reopens that lost bytes (a live stream starts afresh)
  double played_here = 0;  // seconds of audio played from this connection
  bool ended = false;      // for good: later reads give the end at once
  bool may_reopen = true;
  // Opened already and waiting for the http_open of this URL ("": not).
  std::string kept_for;

  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
  ~connection() { drop_tls(); }
  void drop_tls() {
    if (ssl) openssl->SSL_free(ssl);
    ssl = nullptr;
  }
  std::string asking;  // the URL asked now (after relocations)
  // The URLs for messages: the one asked now, and the one named.
  std::string asked() const { return shown_url(asking.empty() ? url : asking); }
  std::string named() const { return shown_url(url); }
};

}  // namespace

// What a session keeps between requests.
struct http_session::state {
  state() = default;
  state(const state&) = delete;
  state& operator=(const state&) = delete;
  ~state() {
    connections.clear();  // their TLS sessions go before the context
    if (tls) openssl->SSL_CTX_free(tls);
  }
  std::vector<std::unique_ptr<connection>> connections;
  proxy_setting proxies[2];  // of http URLs, of https URLs
  // Where the credentials may go: "scheme://host:port" of every URL the
  // user named. Relocation targets and play-list entries elsewhere come
  // from servers and do not get them; nor does plain http on a host named
  // with https.
  std::vector<std::string> auth_scopes;
  SSL_CTX* tls = nullptr;  // made with the first https stream
  bool no_proxy_read = false;
  std::string no_proxy;  // the no_proxy list, read once
  double refill_seconds = -1;  // read once
};

http_session::http_session() : net(std::make_unique<state>()) {}
http_session::~http_session() = default;

namespace {

connection* find_connection(const http_session& session, int fd) {
  for (auto& c : session.net->connections)
    if (c->fd == fd) return c.get();
  return nullptr;
}

SSL_CTX* tls(http_session& session) {
  SSL_CTX*& kept = session.net->tls;
  if (kept) return kept;
  SSL_CTX* ctx = openssl->SSL_CTX_new(openssl->TLS_client_method());
  if (!ctx) out_of_memory();
  openssl->SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
  // Servers that close without a TLS close notice are common; their end is
  // taken as the end of the body, as a closed plain connection is (a
  // Content-Length still shows a cut).
  openssl->SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  openssl->SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  openssl->SSL_CTX_set_default_verify_paths(ctx);
  if (session.settings.http.cafile && openssl->SSL_CTX_load_verify_locations(ctx, session.settings.http.cafile, nullptr) != 1) {
    message("Cannot use the CA file \"%s\": %s.\n", printable(session.settings.http.cafile).c_str(),
            tls_error_text().c_str());
    std::exit(1);
  }
  kept = ctx;
  return ctx;
}

enum class io { data, end, timed_out, stopped, failed };

// Reads what the socket has (through TLS when there is a session), waiting
// until the deadline. *n gets the count.
io socket_read(connection& c, unsigned char* buf, size_t count, long long deadline, size_t* n) {
  for (;;) {
    short want = POLLIN;
    if (c.ssl) {
      sigpipe_guard guard;
      const int r = openssl->SSL_read(c.ssl, buf, static_cast<int>(std::min<size_t>(count, 1 << 30)));
      if (r > 0) {
        *n = static_cast<size_t>(r);
        return io::data;
      }
      const int e = openssl->SSL_get_error(c.ssl, r);
      if (e == SSL_ERROR_ZERO_RETURN) return io::end;
      if (e == SSL_ERROR_WANT_WRITE) {
        want = POLLOUT;
      } else if (e != SSL_ERROR_WANT_READ) {
        openssl->ERR_clear_error();
        // A peer that closes without a TLS close notice has still ended its stream.
        return e == SSL_ERROR_SYSCALL ? io::end : io::failed;
      }
    } else {
      const ssize_t r = read(c.fd, buf, count);
      if (r > 0) {
        *n = static_cast<size_t>(r);
        return io::data;
      }
      if (r == 0) return io::end;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return errno == ECONNRESET ? io::end : io::failed;
    }
    switch (wait_for(c.session, c.fd, want, deadline)) {
      case wait_result::ready: break;
      case wait_result::timed_out: return io::timed_out;
      case wait_result::stopped: return io::stopped;
      case wait_result::failed: return io::failed;
    }
  }
}

io socket_write(connection& c, const std::string& text, long long deadline) {
  size_t done = 0;
  while (done < text.size()) {
    short want = POLLOUT;
    if (c.ssl) {
      sigpipe_guard guard;
      const int r = openssl->SSL_write(c.ssl, text.data() + done, static_cast<int>(text.size() - done));
      if (r > 0) {
        done += static_cast<size_t>(r);
        continue;
      }
      const int e = openssl->SSL_get_error(c.ssl, r);
      if (e == SSL_ERROR_WANT_READ) {
        want = POLLIN;
      } else if (e != SSL_ERROR_WANT_WRITE) {
        openssl->ERR_clear_error();
        return io::failed;
      }
    } else {
      // MSG_NOSIGNAL: a peer that has gone gives EPIPE here instead of a SIGPIPE.
      const ssize_t r = send(c.fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (r > 0) {
        done += static_cast<size_t>(r);
        continue;
      }
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return io::failed;
    }
    switch (wait_for(c.session, c.fd, want, deadline)) {
      case wait_result::ready: break;
      case wait_result::timed_out: return io::timed_out;
      case wait_result::stopped: return io::stopped;
      case wait_result::failed: return io::failed;
    }
  }
  return io::data;
}

// Refills the read-ahead when it is empty.
io fill_raw(connection& c, long long deadline) {
  if (c.raw_pos < c.raw_end) return io::data;
  size_t n = 0;
  io r = socket_read(c, c.raw, sizeof c.raw, deadline, &n);
  c.raw_pos = 0;
  c.raw_end = r == io::data ? n : 0;
  return r;
}

// One line of the answer (status, header, chunk size), line break kept.
io read_line(connection& c, long long deadline, std::string* line) {
  line->clear();
  for (;;) {
    io r = fill_raw(c, deadline);
    if (r != io::data) return r;
    const unsigned char* begin = c.raw + c.raw_pos;
    const auto* lf = static_cast<const unsigned char*>(std::memchr(begin, '\n', c.raw_end - c.raw_pos));
    const size_t take = lf ? static_cast<size_t>(lf - begin) + 1 : c.raw_end - c.raw_pos;
    line->append(reinterpret_cast<const char*>(begin), take);
    c.raw_pos += take;
    if (line->size() > max_line) {
      message("HTTP response line too long from %s.\n", c.asked().c_str());
      throw open_error{failure::stream};
    }
    if (lf) return io::data;
  }
}

// Reports a failed wait or read of the opening phase and throws.
[[noreturn]] void open_failed(io r, const connection& c, const char* phase) {
  switch (r) {
    case io::stopped: throw open_error{failure::stopped};
    case io::timed_out:
      message("Timed out %s %s.\n", phase, c.asked().c_str());
      throw open_error{failure::stream};
    case io::end:
    case io::failed:
    case io::data: break;
  }
  message("No complete answer from %s: the connection ended or failed.\n", c.asked().c_str());
  throw open_error{failure::stream};
}

net_address with_port(net_address a, unsigned int port) {
  if (a.sa.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&a.sa)->sin6_port = htons(static_cast<uint16_t>(port));
  else
    reinterpret_cast<sockaddr_in*>(&a.sa)->sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// The address of a numeric host ("10.0.0.1", "[::1]"); false for a name.
// Unknown is set for a form that is numeric but no address.
bool numeric_address(const std::string& host, net_address* a, bool* unknown) {
  *unknown = false;
  if (host.size() >= 2 && host.front() == '[') {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a->sa);
    v6->sin6_family = AF_INET6;
    a->length = sizeof *v6;
    *unknown = host.back() != ']' || inet_pton(AF_INET6, bare_host(host).c_str(), &v6->sin6_addr) != 1;
    return true;
  }
  if (host.empty() || std::strspn(host.c_str(), "0123456789.") != host.size()) return false;
  // inet_addr takes the short forms too ("127.1"); it cannot tell
  // 255.255.255.255 from an error.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a->sa);
  v4->sin_family = AF_INET;
  v4->sin_addr.s_addr = inet_addr(host.c_str());
  a->length = sizeof *v4;
  *unknown = v4->sin_addr.s_addr == INADDR_NONE;
  return true;
}

// Connects the connection's descriptor to one address without blocking
// past the deadline; the errno of a failure (ETIMEDOUT for the deadline).
int connect_one(connection& c, const net_address& a, long long deadline) {
  int sock = socket(a.sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (sock < 0) return errno;
  if (c.fd < 0) {
    c.fd = sock;
  } else {
    // A reopened stream keeps the descriptor number the stream input holds.
    dup3(sock, c.fd, O_CLOEXEC);
    close(sock);
  }
  if (connect(c.fd, reinterpret_cast<const sockaddr*>(&a.sa), a.length) == 0) return 0;
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  switch (wait_for(c.session, c.fd, POLLOUT, deadline)) {
    case wait_result::ready: break;
    case wait_result::timed_out: return ETIMEDOUT;
    case wait_result::stopped: throw open_error{failure::stopped};
    case wait_result::failed: return errno;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) error = errno;
  return error;
}

// Connects to the addresses in turn until one answers. Each gets its share
// of the time left, so that an address that never answers leaves time for
// the others; the last gets all that is left.
void connect_socket(connection& c, const std::vector<net_address>& addresses, unsigned int port, long long deadline) {
  int error = EADDRNOTAVAIL;
  for (size_t i = 0; i < addresses.size(); i++) {
    const long long left = deadline - now_ms();
    const long long until = i + 1 == addresses.size() ? deadline : now_ms() + left / static_cast<long long>(addresses.size() - i);
    error = connect_one(c, with_port(addresses[i], port), until);
    if (error == 0) return;
  }
  if (error == ETIMEDOUT) open_failed(io::timed_out, c, "connecting to");
  message("Cannot connect to %s: %s.\n", c.asked().c_str(), std::strerror(error));
  throw open_error{failure::stream};
}

// The TLS handshake, with the server's certificate checked against the
// trusted CAs and against the host name (or address) of the URL.
void start_tls(connection& c, const std::string& url, long long deadline) {
  const std::string host = host_name(url);
  c.drop_tls();
  if (!openssl) {
    std::string why;
    openssl = load_tls_library(&why);
    if (!openssl) {
      message("Cannot open %s: the TLS library cannot be loaded (%s).\n", c.asked().c_str(), why.c_str());
      throw open_error{failure::stream};
    }
  }
  c.ssl = openssl->SSL_new(tls(c.session));
  if (!c.ssl) out_of_memory();
  openssl->SSL_set_fd(c.ssl, c.fd);
  in_addr numeric{};
  if (inet_pton(AF_INET, host.c_str(), &numeric) == 1 || (!host.empty() && host.front() == '[')) {
    openssl->X509_VERIFY_PARAM_set1_ip_asc(openssl->SSL_get0_param(c.ssl), bare_host(host).c_str());
  } else {
    openssl->SSL_ctrl(c.ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str()));
    openssl->SSL_set1_host(c.ssl, host.c_str());
  }
  for (;;) {
    int r, e;
    {
      sigpipe_guard guard;
      r = openssl->SSL_connect(c.ssl);
      if (r == 1) return;
      e = openssl->SSL_get_error(c.ssl, r);
    }
    short want = 0;
    if (e == SSL_ERROR_WANT_READ) want = POLLIN;
    if (e == SSL_ERROR_WANT_WRITE) want = POLLOUT;
    if (!want) {
      const long verdict = openssl->SSL_get_verify_result(c.ssl);
      const std::string reason =
          verdict != X509_V_OK ? openssl->X509_verify_cert_error_string(verdict) : tls_error_text();
      openssl->ERR_clear_error();
      message("TLS connection to %s failed: %s.\n", c.asked().c_str(), reason.c_str());
      throw open_error{failure::stream};
    }
    switch (wait_for(c.session, c.fd, want, deadline)) {
      case wait_result::ready: break;
      case wait_result::timed_out: open_failed(io::timed_out, c, "in the TLS handshake with");
      case wait_result::stopped: throw open_error{failure::stopped};
      case wait_result::failed: open_failed(io::failed, c, "");
    }
  }
}

bool named_by_user(const http_session& session, const std::string& url) {
  std::string scope = scope_of(url);
  const std::vector<std::string>& scopes = session.net->auth_scopes;
  return !scope.empty() && std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

[[noreturn]] void unknown_host(const connection& c, const std::string& name) {
  message("Unknown host \"%s\" in %s.\n", printable(name).c_str(), c.asked().c_str());
  throw open_error{failure::stream};
}

// Program names may hold anything; a line break must not end up in the request.
std::string header_safe(const char* text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  return out;
}

// Credentials of -u, --auth-file, or else the environment.
const char* credentials(const http_session& session) {
  if (session.settings.http.auth) return session.settings.http.auth;
  const char* value = std::getenv(auth_variable);
  return value && *value ? value : nullptr;
}

std::string encoded_credentials(const char* text) {
  std::string code(4 * ((std::strlen(text) + 2) / 3) + 1, '\0');
  encode64(text, code.data());
  code.resize(std::strlen(code.c_str()));
  return code;
}

// The number at the start of a header value; -1 when there is none.
int64_t header_number(const std::string& value) {
  const std::string v = trimmed(value);
  if (v.empty() || v[0] < '0' || v[0] > '9') return -1;
  int64_t n = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') break;
    if (n > (INT64_MAX - 9) / 10) return -1;
    n = n * 10 + (ch - '0');
  }
  return n;
}

// What the answer's head said.
struct answer {
  char kind = '2';  // first digit of the status
  std::string status_line;
  std::string location;
  int64_t length = -1;
  bool chunked = false;
  bool ranges = false;
  bool icy = false;
  long metaint = 0;
  std::string name;  // icy-name
  std::string content_type;
  int64_t range_start = -1;  // of a 206 answer
};

answer read_answer(connection& c, long long deadline) {
  answer a;
  std::string line;
  io r = read_line(c, deadline, &line);
  if (r != io::data) open_failed(r, c, "waiting for the answer of");
  a.status_line = line;
  // "HTTP/1.0 200 OK", or "ICY 200 OK" from internet radio servers: the
  // first digit after the first space decides. No space counts as success.
  size_t space = line.find(' ');
  if (space != std::string::npos) a.kind = line[space + 1];
  a.icy = starts_with_nocase(line, "ICY");
  for (int count = 0;; count++) {
    if (count > max_header_lines) {
      message("Too many header lines in the answer of %s.\n", c.asked().c_str());
      throw open_error{failure::stream};
    }
    r = read_line(c, deadline, &line);
    if (r != io::data) open_failed(r, c, "waiting for the answer of");
    if (line[0] == '\r' || line[0] == '\n') break;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    const std::string value = trimmed(line.substr(colon + 1));
    auto is = [&](const char* wanted) { return strcasecmp(name.c_str(), wanted) == 0; };
    if (is("location")) {
      a.location = value;
    } else if (is("content-length")) {
      a.length = header_number(value);
    } else if (is("transfer-encoding")) {
      a.chunked = strcasestr(value.c_str(), "chunked") != nullptr;
    } else if (is("accept-ranges")) {
      a.ranges = strcasestr(value.c_str(), "bytes") != nullptr;
    } else if (is("content-type")) {
      a.content_type = value;
    } else if (is("content-range")) {
      // "bytes START-END/TOTAL"
      const size_t digits = value.find_first_of("0123456789");
      if (digits != std::string::npos) a.range_start = header_number(value.substr(digits));
    } else if (is("icy-metaint")) {
      const int64_t n = header_number(value);
      // Blocks of more than 16 MiB of audio are no station's.
      a.metaint = n > 0 && n <= (1 << 24) ? static_cast<long>(n) : 0;
      a.icy = true;
    } else if (is("icy-name")) {
      a.name = value;
      a.icy = true;
    } else if (starts_with_nocase(name, "icy-")) {
      a.icy = true;
    }
  }
  return a;
}

// ---------------------------------------------------------------------------
// Names and proxies

// One address as the lookup process hands it over.
struct lookup_record {
  uint32_t length;
  sockaddr_storage sa;
};
static_assert(max_addresses * sizeof(lookup_record) <= PIPE_BUF, "the answer goes in one write");

// The addresses of a host name, IPv6 and IPv4 in the order the resolver
// prefers; empty when the name is unknown. getaddrinfo cannot be bounded or
// interrupted (it retries when a signal comes), so it runs in a child
// process that writes the addresses into a pipe, and the wait for the pipe
// has the bounds of every other wait.
std::vector<net_address> look_up(const http_session& session, const std::string& name, long long deadline,
                                 bool* timed_out) {
  *timed_out = false;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) {
    std::perror("pipe");
    std::exit(1);
  }
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    close(fds[0]);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    lookup_record records[max_addresses];
    size_t count = 0;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) == 0) {
      for (const addrinfo* ai = found; ai && count < max_addresses; ai = ai->ai_next) {
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(sockaddr_storage))
          continue;
        records[count] = lookup_record{static_cast<uint32_t>(ai->ai_addrlen), {}};
        std::memcpy(&records[count].sa, ai->ai_addr, ai->ai_addrlen);
        count++;
      }
    }
    if (count && write(fds[1], records, count * sizeof records[0]) < 0) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  std::vector<unsigned char> got;
  wait_result w = wait_result::ready;
  bool ended = false;
  while (!ended && (w = wait_for(session, fds[0], POLLIN, deadline)) == wait_result::ready) {
    unsigned char buf[max_addresses * sizeof(lookup_record)];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ended = true;
    if (n > 0 && got.size() + static_cast<size_t>(n) <= sizeof buf) got.insert(got.end(), buf, buf + n);
  }
  close(fds[0]);
  if (!ended) kill(pid, SIGKILL);
  // The driver's SIGCHLD handler may have taken the child's status already.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (w == wait_result::stopped) throw open_error{failure::stopped};
  if (!ended) {
    *timed_out = w == wait_result::timed_out;
    return {};
  }
  std::vector<net_address> addresses;
  for (size_t at = 0; at + sizeof(lookup_record) <= got.size(); at += sizeof(lookup_record)) {
    lookup_record r;
    std::memcpy(&r, got.data() + at, sizeof r);
    const bool v4 = r.sa.ss_family == AF_INET && r.length == sizeof(sockaddr_in);
    const bool v6 = r.sa.ss_family == AF_INET6 && r.length == sizeof(sockaddr_in6);
    if (v4 || v6) addresses.push_back(net_address{r.sa, r.length});
  }
  return addresses;
}

// The addresses of the host of the URL asked: a numeric one as it is, a
// name looked up.
std::vector<net_address> addresses_of(const connection& c, const std::string& url, long long deadline) {
  const std::string host = host_name(url);
  net_address a;
  bool unknown = false;
  if (host.empty()) unknown_host(c, host);
  if (numeric_address(host, &a, &unknown)) {
    if (unknown) unknown_host(c, host);
    return {a};
  }
  bool timed_out = false;
  std::vector<net_address> found = look_up(c.session, host, deadline, &timed_out);
  if (timed_out) {
    message("Timed out looking up the host of %s.\n", c.asked().c_str());
    throw open_error{failure::stream};
  }
  if (found.empty()) unknown_host(c, host);
  return found;
}

std::string percent_decoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}


[[noreturn]] void unknown_proxy(const std::string& host) {
  message("Unknown proxy host \"%s\".\n", printable(host).c_str());
  std::exit(1);
}

const proxy_setting& proxy_of_scheme(http_session& session, bool secure, long long deadline) {
  proxy_setting& p = session.net->proxies[secure ? 1 : 0];
  if (p.decided) return p;
  p.decided = true;
  const char* value = session.settings.http.proxy;
  if (!value) {
    for (const char* name : secure ? https_proxy_variables : proxy_variables)
      if ((value = std::getenv(name))) break;
  }
  if (!value || !*value || std::strcmp(value, "none") == 0) return p;
  p.direct = false;
  const url_parts parts = split_url(value);
  p.host = std::string(value + parts.host_begin, parts.host_end - parts.host_begin);
  if (parts.host_begin > parts.user_begin) {
    const std::string user_info(value + parts.user_begin, parts.host_begin - 1 - parts.user_begin);
    const size_t colon = user_info.find(':');
    p.credentials = percent_decoded(user_info.substr(0, colon)) + ":" +
                    (colon == std::string::npos ? "" : percent_decoded(user_info.substr(colon + 1)));
  }
  p.port = default_port(parts);
  if (p.host.empty() ||
      (parts.has_port &&
       !parse_port(value + parts.host_end + 1, parts.path_begin - parts.host_end - 1, p.port, &p.port)))
    unknown_proxy(p.host);
  net_address a;
  bool unknown = false;
  if (numeric_address(p.host, &a, &unknown)) {
    if (unknown) unknown_proxy(p.host);
    p.addresses = {a};
    return p;
  }
  bool timed_out = false;
  p.addresses = look_up(session, p.host, deadline, &timed_out);
  if (timed_out) {
    message("Timed out looking up the proxy host \"%s\".\n", printable(p.host).c_str());
    std::exit(1);
  }
  if (p.addresses.empty()) unknown_proxy(p.host);
  return p;
}

// The no_proxy list, read once.
const std::string& no_proxy_list(http_session& session) {
  http_session::state& kept = *session.net;
  if (!kept.no_proxy_read) {
    for (const char* name : no_proxy_variables)
      if (const char* value = std::getenv(name)) {
        kept.no_proxy = value;
        break;
      }
    kept.no_proxy_read = true;
  }
  return kept.no_proxy;
}

// The proxy for a URL, or nullptr for a direct connection.
const proxy_setting* proxy_for(http_session& session, const std::string& url, long long deadline) {
  if (http_no_proxy_match(no_proxy_list(session), bare_host(host_name(url)))) return nullptr;
  const proxy_setting& p = proxy_of_scheme(session, is_https(url), deadline);
  return p.direct ? nullptr : &p;
}

std::string proxy_authorization(const proxy_setting& p) {
  return p.credentials.empty() ? "" : "Proxy-Authorization: Basic " + encoded_credentials(p.credentials.c_str()) + "\r\n";
}

// A CONNECT tunnel through the proxy to the URL's host and port.
void open_tunnel(connection& c, const proxy_setting& proxy, const std::string& url, long long deadline) {
  const std::string target = authority_of(url, true);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nUser-Agent: " +
                        header_safe(c.session.settings.program.c_str()) + "/" prgVersion "\r\n" +
                        proxy_authorization(proxy) + "\r\n";
  io r = socket_write(c, request, deadline);
  if (r != io::data) open_failed(r, c, "sending the request to");
  answer a = read_answer(c, deadline);
  if (a.kind != '2') {
    const size_t space = a.status_line.find(' ');
    message("The proxy refused the connection to %s: %s", c.asked().c_str(),
            printable_line(space == std::string::npos ? a.status_line : a.status_line.substr(space + 1)).c_str());
    throw open_error{failure::stream};
  }
}

// A relocation target as it may be asked: false when it holds a space or
// a control character (C0, DEL or C1, also in UTF-8 form); bytes outside
// ASCII are percent-encoded, as a URL must have them.
bool relocation_target(std::string* target) {
  std::string encoded;
  for (size_t i = 0; i < target->size();) {
    const auto c = static_cast<unsigned char>((*target)[i]);
    if (c <= 0x20 || c == 0x7f) return false;
    if (c < 0x80) {
      encoded += static_cast<char>(c);
      i++;
      continue;
    }
    const size_t n = std::max<size_t>(1, utf8_length(*target, i));
    // U+0080..U+009F in UTF-8, or such a byte alone (taken as Latin-1).
    const auto second = n == 2 ? static_cast<unsigned char>((*target)[i + 1]) : 0;
    if ((n == 1 && c < 0xa0) || (c == 0xc2 && second < 0xa0)) return false;
    for (size_t k = 0; k < n; k++) {
      char code[4];
      std::snprintf(code, sizeof code, "%%%02X", static_cast<unsigned char>((*target)[i + k]));
      encoded += code;
    }
    i += n;
  }
  *target = encoded;
  return true;
}

// The relocations of one request, up to the answer with the body. Leaves
// the connection positioned at the body's first byte. resume: the body
// offset a Range request asks for (0: the whole body).
answer request(connection& c, int64_t resume) {
  std::string current = c.location.empty() || resume == 0 ? c.url : c.location;
  c.asking = current;
  if (!is_safe_url(current)) {
    message("Refused %s: a URL holds no spaces or control characters.\n", c.asked().c_str());
    throw open_error{failure::stream};
  }

  for (int relocations = 0;; relocations++) {
    c.asking = current;
    const long long deadline = deadline_after_timeout(c.session);
    const bool secure = is_https(current);
    unsigned int port = 0;
    if (host_name(current).empty() || !port_of(current, &port)) unknown_host(c, host_name(current));
    // Through a proxy, the proxy looks the name up.
    const proxy_setting* proxy = proxy_for(c.session, current, deadline);
    const std::vector<net_address> addresses = proxy ? proxy->addresses : addresses_of(c, current, deadline);
    c.raw_pos = c.raw_end = 0;
    c.drop_tls();
    connect_socket(c, addresses, proxy ? proxy->port : port, deadline);
    if (secure) {
      if (proxy) open_tunnel(c, *proxy, current, deadline);
      start_tls(c, current, deadline);
    }

    std::string req = "GET ";
    req += proxy && !secure ? without_user_info(current) : path_of(current);
    req += " HTTP/1.1\r\nUser-Agent: ";
    req += header_safe(c.session.settings.program.c_str());
    req += "/" prgVersion "\r\n";
    req += "Accept: audio/mpeg, audio/x-mpegurl, */*\r\n";
    req += "Host: " + authority_of(current, false) + "\r\n";
    const char* auth = credentials(c.session);
    if (auth && named_by_user(c.session, current)) req += "Authorization: Basic " + encoded_credentials(auth) + "\r\n";
    // Inside a tunnel the request goes to the origin: the proxy's
    // credentials went with the CONNECT.
    if (proxy && !secure) req += proxy_authorization(*proxy);
    if (c.range_last < 0) req += "Icy-MetaData: 1\r\n";
    if (c.range_last >= 0)
      req += "Range: bytes=" + std::to_string(resume) + "-" + std::to_string(c.range_last) + "\r\n";
    else if (resume > 0)
      req += "Range: bytes=" + std::to_string(resume) + "-\r\n";
    req += "Connection: close\r\n\r\n";
    io r = socket_write(c, req, deadline);
    if (r != io::data) open_failed(r, c, "sending the request to");

    answer a = read_answer(c, deadline);
    if (a.kind != '3') {
      if (a.kind != '2') {
        const size_t space = a.status_line.find(' ');
        message("HTTP request for %s failed: %s", c.asked().c_str(),
                printable_line(a.status_line.substr(space + 1)).c_str());
        throw open_error{failure::stream};
      }
      c.location = current;
      return a;
    }
    std::string target;
    if (a.location.empty()) {
      message("HTTP relocation without a target from %s.\n", c.asked().c_str());
      throw open_error{failure::stream};
    }
    if (!http_resolve(current, a.location, &target)) {
      message("Cannot follow the HTTP relocation from %s to \"%s\": only http and https URLs are followed.\n",
              c.asked().c_str(), printable(a.location).c_str());
      throw open_error{failure::stream};
    }
    if (!relocation_target(&target)) {
      message("Refused the HTTP relocation from %s to \"%s\": a URL holds no spaces or control characters.\n",
              c.asked().c_str(), printable(a.location).c_str());
      throw open_error{failure::stream};
    }
    if (relocations >= max_relocations) {
      message("Too many HTTP relocations from %s.\n", c.named().c_str());
      throw open_error{failure::stream};
    }
    current = target;
  }
}

// Takes a successful answer's framing into the connection.
void take_answer(connection& c, const answer& a, int64_t resume) {
  c.chunked = a.chunked;
  c.chunk_left = 0;
  c.body_done = false;
  c.body_left = a.chunked ? -1 : a.length;
  c.skip = 0;
  c.metaint = a.metaint;
  c.audio_left = a.metaint;
  c.content_type = a.content_type;
  if (resume > 0) {
    // A server that ignored the Range sends the whole body again; one that
    // starts before the offset sends some of it again.
    c.skip = a.range_start >= 0 && a.range_start <= resume ? resume - a.range_start : resume;
    return;
  }
  c.length = a.chunked ? -1 : a.length;
  c.ranges = a.ranges;
  c.icy = a.icy;
  c.live = a.icy || c.length < 0;
  c.station = terminal_text(a.name);
  if (!a.name.empty() && !c.name_shown && !c.session.settings.quiet)
    message("ICY-NAME: %s\n", printable_name(c.station).c_str());
  c.name_shown = true;
}

// ---------------------------------------------------------------------------
// Body layers: chunks, then metadata

// The size of a chunk-size line: hex digits, then an extension after ';'
// or the line end (blanks allowed before them). A size that does not fit in
// 63 bits is damage, not the largest size.
bool chunk_size(const std::string& line, int64_t* size) {
  size_t i = 0;
  uint64_t value = 0;
  for (; i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i])); i++) {
    if (value > (static_cast<uint64_t>(INT64_MAX) >> 4)) return false;
    const char d = line[i];
    value = value * 16 + static_cast<uint64_t>(d <= '9' ? d - '0' : (d | 0x20) - 'a' + 10);
  }
  if (i == 0) return false;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
  if (i < line.size() && line[i] != ';' && line[i] != '\r' && line[i] != '\n') return false;
  *size = static_cast<int64_t>(value);
  return true;
}

io body_read(connection& c, unsigned char* buf, size_t count, size_t* n) {
  for (;;) {
    if (c.body_done || c.body_left == 0) return io::end;
    const long long deadline = deadline_after_timeout(c.session);
    if (c.chunked && c.chunk_left <= 0) {
      std::string line;
      io r = read_line(c, deadline, &line);
      if (r != io::data) return r == io::end ? io::failed : r;
      if (c.chunk_left < 0) {  // the CRLF after a chunk's data
        c.chunk_left = 0;
        continue;
      }
      int64_t size = 0;
      if (!chunk_size(line, &size)) {
        message("Damaged chunk framing in the answer of %s.\n", c.asked().c_str());
        return io::failed;
      }
      if (size == 0) {
        // Trailer lines up to the empty one.
        for (int i = 0; i < max_header_lines; i++) {
          if (read_line(c, deadline, &line) != io::data || line[0] == '\r' || line[0] == '\n') break;
        }
        c.body_done = true;
        return io::end;
      }
      c.chunk_left = size;
    }
    io r = fill_raw(c, deadline);
    if (r != io::data) return r == io::end && c.chunked ? io::failed : r;
    size_t take = std::min(count, c.raw_end - c.raw_pos);
    if (c.chunked) take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(take), c.chunk_left));
    if (c.body_left >= 0) take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(take), c.body_left));
    // Bytes sent again are dropped up to the place alone: what follows them
    // is counted once, when it is handed out.
    if (c.skip > 0) take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(take), c.skip));
    if (c.chunked) {
      c.chunk_left -= static_cast<int64_t>(take);
      if (c.chunk_left == 0) c.chunk_left = -1;
    }
    if (c.body_left >= 0) c.body_left -= static_cast<int64_t>(take);
    if (c.skip > 0) {
      c.skip -= static_cast<int64_t>(take);
      c.raw_pos += take;
      continue;
    }
    std::memcpy(buf, c.raw + c.raw_pos, take);
    c.raw_pos += take;
    *n = take;
    return io::data;
  }
}

io body_read_exactly(connection& c, unsigned char* buf, size_t count) {
  size_t got = 0;
  while (got < count) {
    size_t n = 0;
    io r = body_read(c, buf + got, count - got, &n);
    if (r != io::data) return r;
    got += n;
  }
  return io::data;
}

// The StreamTitle of a metadata block: StreamTitle='...'; (the title may
// hold quotes of its own; "';" ends it).
void take_metadata(connection& c, const std::string& block) {
  const std::string key = "StreamTitle='";
  const size_t begin = block.find(key);
  if (begin == std::string::npos) return;
  const size_t from = begin + key.size();
  size_t end = block.find("';", from);
  if (end == std::string::npos) end = block.find('\'', from);
  if (end == std::string::npos) end = block.size();
  std::string title = terminal_text(block.substr(from, end - from));
  if (title == c.title) return;
  c.title = title;
  if (!title.empty()) {
    if (c.session.settings.hooks.title)
      c.session.settings.hooks.title(title.c_str());
    else
      print_title_line(c.session, title.c_str());
  }
}

io audio_read(connection& c, unsigned char* buf, size_t count, size_t* n) {
  if (c.metaint > 0 && c.audio_left == 0) {
    unsigned char length = 0;
    io r = body_read_exactly(c, &length, 1);
    if (r != io::data) return r;
    if (length) {
      std::string block(static_cast<size_t>(length) * 16, '\0');
      r = body_read_exactly(c, reinterpret_cast<unsigned char*>(block.data()), block.size());
      if (r != io::data) return r;
      block.resize(std::strlen(block.c_str()));
      take_metadata(c, block);
    }
    c.audio_left = c.metaint;
  }
  if (c.metaint > 0) count = std::min(count, static_cast<size_t>(c.audio_left));
  io r = body_read(c, buf, count, n);
  if (r == io::data && c.metaint > 0) c.audio_left -= static_cast<long>(*n);
  return r;
}

// Opens (or reopens from the body offset resume) and takes the answer.
void open_connection(connection& c, int64_t resume) {
  answer a = request(c, resume);
  take_answer(c, a, resume);
}

// Whether the resource has come whole.
bool complete(const connection& c) { return c.length >= 0 && c.delivered >= c.length; }

// After the body ended, stalled or failed: reopen when the stream is a live
// station, or a resource of known length cut short on a server that
// accepts ranges. A plain answer without a length ends when its connection
// closes, as HTTP/1.0 has it; only a stall or an error reopens that one.
// Returns whether the stream goes on.
bool reopen(connection& c, io why) {
  if (complete(c)) return false;
  if (why == io::end && !c.icy && c.length < 0) return false;
  const std::string url = c.named();
  if (why == io::timed_out) message("Timed out waiting for data from %s.\n", url.c_str());
  const bool resumable = !c.live && c.ranges && c.metaint == 0;
  if (!c.session.settings.http.reconnect || !c.may_reopen || !(c.live || resumable)) {
    if (c.length >= 0) message("The stream from %s ended early.\n", url.c_str());
    return false;
  }
  while (c.reconnects < max_reconnects) {
    c.reconnects++;
    const long pause = first_pause_ms << (c.reconnects - 1);
    message("Connection to %s lost; reconnecting (%d of %d) ...\n", url.c_str(), c.reconnects,
            max_reconnects);
    if (!pause_ms(c.session, pause)) return false;
    try {
      c.played_here = 0;
      open_connection(c, resumable ? c.delivered : 0);
      if (!resumable) c.gaps++;
      return true;
    } catch (const open_error& e) {
      if (e.kind == failure::stopped) return false;
    }
  }
  message("Giving up on %s.\n", url.c_str());
  return false;
}

// The audio a connection must play before its reconnects count afresh.
double refill_seconds(http_session& session) {
  double& seconds = session.net->refill_seconds;
  if (seconds < 0) {
    const char* value = std::getenv(refill_variable);
    char* end = nullptr;
    const double v = value ? std::strtod(value, &end) : 0;
    seconds = value && end != value && *end == '\0' && v > 0 && v <= refill_seconds_default ? v
                                                                                            : refill_seconds_default;
  }
  return seconds;
}

int open_url(http_session& session, const char* url) {
  auto& connections = session.net->connections;
  auto waiting = std::find_if(connections.begin(), connections.end(), [](const auto& k) { return !k->kept_for.empty(); });
  if (waiting != connections.end()) {
    connection& k = **waiting;
    const bool same = k.kept_for == url;
    k.kept_for.clear();
    if (same) return k.fd;
    http_close(session, k.fd);
  }
  auto c = std::make_unique<connection>(session);
  c->url = url;
  try {
    open_connection(*c, 0);
  } catch (const open_error&) {
    // Every failure ends this name alone (its message is out): the run
    // goes on with the next one.
    if (c->fd >= 0) close(c->fd);
    return -1;
  }
  const int fd = c->fd;
  connections.push_back(std::move(c));
  return fd;
}

}  // namespace

bool starts_with_nocase(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

std::string trimmed(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

std::string terminal_text(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
      i++;
    } else if (size_t n = utf8_length(text, i)) {
      // U+0080..U+009F are the C1 controls (CSI among them).
      if (!(c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0)) out.append(text, i, n);
      i += n;
    } else {
      if (c >= 0xa0) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
      }
      i++;
    }
  }
  return out;
}

bool http_resolve(const std::string& base, const std::string& ref, std::string* target) {
  if (size_t n = scheme_length(ref.c_str())) {
    *target = std::string(n == 8 ? "https://" : "http://") + ref.substr(n);
    return true;
  }
  size_t colon = ref.find(':');
  if (colon != std::string::npos && colon < ref.find_first_of("/?#")) return false;
  const std::string scheme = is_https(base) ? "https://" : "http://";
  if (ref.compare(0, 2, "//") == 0) {
    *target = scheme.substr(0, scheme.size() - 2) + ref;
    return true;
  }
  url_parts p = split_url(base.c_str());
  std::string origin = scheme + base.substr(p.host_begin, p.path_begin - p.host_begin);
  std::string path = base.substr(p.path_begin);
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty()) path.push_back('/');  // (assigning "/" trips a false -Wrestrict of g++ 12 at -O3)
  if (ref.empty() || ref[0] == '#') {
    *target = base;
  } else if (ref[0] == '/') {
    *target = origin + ref;
  } else if (ref[0] == '?') {
    *target = origin + path + ref;
  } else {
    *target = origin + path.substr(0, path.rfind('/') + 1) + ref;
  }
  return true;
}

bool http_is_url(const char* name) { return name && scheme_length(name) != 0; }

ssize_t http_read(http_session& session, int fd, void* buf, size_t count) {
  connection* c = find_connection(session, fd);
  if (!c) return read(fd, buf, count);
  if (count == 0) return 0;
  auto* out = static_cast<unsigned char*>(buf);
  if (!c->peeked.empty()) {
    const size_t n = std::min(count, c->peeked.size());
    std::memcpy(out, c->peeked.data(), n);
    c->peeked.erase(0, n);
    return static_cast<ssize_t>(n);
  }
  if (c->ended) return 0;
  try {
    for (;;) {
      size_t n = 0;
      io r = audio_read(*c, out, count, &n);
      if (r == io::data) {
        c->delivered += static_cast<int64_t>(n);
        return static_cast<ssize_t>(n);
      }
      if (r == io::stopped) {
        errno = EINTR;
        return -1;
      }
      if (!reopen(*c, r)) {
        c->ended = true;
        return 0;
      }
    }
  } catch (const std::bad_alloc&) {
    out_of_memory();
  } catch (const open_error&) {
    // A line too long inside the chunk framing: the stream ends there.
    c->ended = true;
    return 0;
  }
}

int64_t http_length(const http_session& session, int fd) {
  const connection* c = find_connection(session, fd);
  // A station or an answer without a length streams: no place to go to;
  // only a server that takes ranges says so.
  if (!c || c->live || c->metaint > 0 || c->length < 0 || !c->ranges) return -1;
  return c->length;
}

int http_seek(http_session& session, int fd, int64_t offset) {
  connection* c = find_connection(session, fd);
  if (!c || http_length(session, fd) < 0 || offset < 0) {
    errno = ESPIPE;
    return -1;
  }
  c->peeked.clear();
  if (offset >= c->length) {
    // Nothing is left to ask for: the body has been read to its end.
    c->delivered = c->length;
    c->ended = true;
    return 0;
  }
  try {
    c->ended = false;
    c->played_here = 0;
    // From the offset on by a Range request (a server that ignores it sends
    // the body again, and the bytes before are dropped).
    open_connection(*c, offset);
    c->delivered = offset;
  } catch (const open_error&) {
    c->ended = true;
    errno = EIO;
    return -1;
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
  return 0;
}

long http_read_range(http_session& session, int fd, int64_t offset, void* buf, size_t count) {
  const connection* c = find_connection(session, fd);
  if (!c || http_length(session, fd) < 0 || offset < 0 || count == 0 || offset >= c->length) {
    errno = ESPIPE;
    return -1;
  }
  // A connection of its own: the stream's stays where it is.
  connection part(session);
  part.url = c->url;
  part.location = c->location;
  part.may_reopen = false;
  part.range_last = std::min<int64_t>(offset + static_cast<int64_t>(count), c->length) - 1;
  long got = -1;
  try {
    const answer a = request(part, offset);
    // Only the bytes asked for: a server that sends the whole body (200) or
    // another part is not read on.
    const size_t space = a.status_line.find(' ');
    const bool partial = space != std::string::npos && a.status_line.compare(space + 1, 3, "206") == 0;
    if (partial && a.range_start == offset && a.metaint == 0) {
      take_answer(part, a, offset);
      auto* out = static_cast<unsigned char*>(buf);
      size_t have = 0;
      const size_t want = static_cast<size_t>(part.range_last - offset + 1);
      io r = io::data;
      while (have < want && r == io::data) {
        size_t n = 0;
        r = body_read(part, out + have, want - have, &n);
        if (r == io::data) have += n;
      }
      got = r == io::stopped ? -1 : static_cast<long>(have);
      if (r == io::stopped) errno = EINTR;
    } else {
      errno = ESPIPE;
    }
  } catch (const open_error& e) {
    errno = e.kind == failure::stopped ? EINTR : EIO;
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
  part.drop_tls();
  if (part.fd >= 0) close(part.fd);
  return got;
}

unsigned http_gaps(const http_session& session, int fd) {
  const connection* c = find_connection(session, fd);
  return c ? c->gaps : 0;
}

void http_played(http_session& session, int fd, double seconds) {
  connection* c = find_connection(session, fd);
  if (!c || !(seconds > 0)) return;
  c->played_here += seconds;
  if (c->played_here >= refill_seconds(session)) c->reconnects = 0;
}

bool http_no_proxy_match(const std::string& list, const std::string& host) {
  const std::string all = trimmed(list);
  if (all == "*") return true;
  std::string name = host;
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return false;
  // An address host is compared as an address, with an optional /bits.
  unsigned char address[16];
  const int family = inet_pton(AF_INET, name.c_str(), address) == 1   ? AF_INET
                     : inet_pton(AF_INET6, name.c_str(), address) == 1 ? AF_INET6
                                                                       : 0;
  const size_t address_bytes = family == AF_INET ? 4 : 16;
  for (size_t pos = 0; pos < list.size();) {
    const size_t begin = list.find_first_not_of(", \t", pos);
    if (begin == std::string::npos) break;
    const size_t end = std::min(list.size(), list.find_first_of(", \t", begin));
    std::string token = list.substr(begin, end - begin);
    pos = end;
    if (family) {
      const size_t slash = token.find('/');
      std::string text = bare_host(token.substr(0, slash));
      unsigned char wanted[16];
      if (inet_pton(family, text.c_str(), wanted) != 1) continue;
      long bits = static_cast<long>(address_bytes * 8);
      if (slash != std::string::npos) {
        const std::string digits = token.substr(slash + 1);
        if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos)
          continue;
        bits = std::strtol(digits.c_str(), nullptr, 10);
        if (bits > static_cast<long>(address_bytes * 8)) continue;
      }
      bool same = true;
      for (long b = 0; b < bits && same; b++)
        same = ((address[b / 8] ^ wanted[b / 8]) & (0x80 >> (b % 8))) == 0;
      if (same) return true;
      continue;
    }
    // A name matches itself and the names below it; a leading dot changes
    // nothing.
    while (!token.empty() && token.front() == '.') token.erase(0, 1);
    while (!token.empty() && token.back() == '.') token.pop_back();
    if (token.empty() || token.size() > name.size()) continue;
    const size_t at = name.size() - token.size();
    if (strcasecmp(name.c_str() + at, token.c_str()) == 0 && (at == 0 || name[at - 1] == '.')) return true;
  }
  return false;
}

void http_close(http_session& session, int fd) {
  if (fd < 0) return;
  auto& connections = session.net->connections;
  auto it = std::find_if(connections.begin(), connections.end(),
                         [fd](const auto& c) { return c->fd == fd; });
  if (it != connections.end()) connections.erase(it);
  close(fd);
}

void http_disable_reconnect(http_session& session, int fd) {
  if (connection* c = find_connection(session, fd)) c->may_reopen = false;
}

std::string http_content_type(const http_session& session, int fd) {
  const connection* c = find_connection(session, fd);
  return c ? c->content_type : std::string();
}

std::string http_station(const http_session& session, int fd) {
  const connection* c = find_connection(session, fd);
  return c ? c->station : std::string();
}

std::string http_stream_title(const http_session& session, int fd) {
  const connection* c = find_connection(session, fd);
  return c ? c->title : std::string();
}

std::string http_peek(http_session& session, int fd, size_t count) {
  connection* c = find_connection(session, fd);
  if (!c) return "";
  std::string got;
  while (got.size() < count) {
    char buf[512];
    const ssize_t n = http_read(session, fd, buf, std::min(sizeof buf, count - got.size()));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  c->peeked = got + c->peeked;
  return got;
}

void http_keep_for_next_open(http_session& session, const char* url, int fd) {
  for (const auto& k : session.net->connections)
    if (!k->kept_for.empty() && k->fd != fd) {
      http_close(session, k->fd);
      break;
    }
  connection* c = find_connection(session, fd);
  if (!c) return;
  c->kept_for = url;
}

void http_auth_file(const char* path, http_settings& s) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st{};
  if (fd < 0 || fstat(fd, &st) < 0) {
    system_message(path);
    std::exit(1);
  }
  if (st.st_mode & (S_IRGRP | S_IROTH)) {
    message("The credentials file \"%s\" may be read by other users; make it readable by its owner only (chmod 600).\n",
            printable(path).c_str());
    std::exit(1);
  }
  std::string text;
  char buf[512];
  ssize_t n;
  while (text.size() < max_line && (n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  text = text.substr(0, text.find_first_of("\r\n"));
  if (text.empty()) {
    message("The credentials file \"%s\" holds no user:password line.\n", printable(path).c_str());
    std::exit(1);
  }
  std::free(s.auth);
  s.auth = strdup(text.c_str());
  if (!s.auth) out_of_memory();
}

const char* url2hostport(const char* url, char** host, unsigned long* address, unsigned int* port) {
  url_parts p = split_url(url);
  size_t length = p.host_end - p.host_begin;
  *host = static_cast<char*>(std::malloc(length + 1));
  if (!*host) return nullptr;
  std::memcpy(*host, url + p.host_begin, length);
  (*host)[length] = '\0';

  unsigned int number = default_port(p);
  if (p.has_port && !parse_port(url + p.host_end + 1, p.path_begin - p.host_end - 1, default_port(p), &number))
    return nullptr;
  // An empty name would mean this machine itself.
  if (length == 0) return nullptr;

  if (std::strspn(*host, "0123456789.") == length) {
    // Numeric: no name lookup. inet_addr cannot tell 255.255.255.255 from an error.
    in_addr_t value = inet_addr(*host);
    if (value == INADDR_NONE) return nullptr;
    *address = value;
  } else {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(*host, nullptr, &hints, &found) != 0 || !found) return nullptr;
    *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
  }
  *port = number;
  return url + p.path_begin;
}

void writestring(int fd, const char* string) {
  size_t left = std::strlen(string);
  while (left > 0) {
    // MSG_NOSIGNAL: a peer that has gone gives EPIPE here instead of a SIGPIPE.
    ssize_t n = send(fd, string, left, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = write(fd, string, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      system_message("write");
      std::exit(1);
    }
    if (n == 0) {
      message("write: %s\n", "socket closed unexpectedly");
      std::exit(1);
    }
    string += n;
    left -= static_cast<size_t>(n);
  }
}

int readstring(char* buffer, int size, int fd) {
  int length = 0;
  // One byte per read: the bytes after the line belong to whoever reads the
  // descriptor next (the body after the header).
  while (length < size - 1) {
    char c;
    ssize_t n = read(fd, &c, 1);
    // An interrupt that asks the player to stop is an end, not a retry.
    if (n < 0 && errno == EINTR && !intflag) continue;
    if (n <= 0) {
      message("Error reading from socket or unexpected EOF.\n");
      std::exit(1);
    }
    buffer[length++] = c;
    if (c == '\n') break;
  }
  if (size > 0) buffer[length] = '\0';
  return length;
}

void encode64(const char* source, char* destination) {
  const auto* in = reinterpret_cast<const unsigned char*>(source);
  size_t length = std::strlen(source);
  char* out = destination;
  for (size_t i = 0; i < length; i += 3) {
    size_t left = length - i;
    unsigned int group = static_cast<unsigned int>(in[i]) << 16;
    if (left > 1) group |= static_cast<unsigned int>(in[i + 1]) << 8;
    if (left > 2) group |= in[i + 2];
    *out++ = base64_digits[(group >> 18) & 63];
    *out++ = base64_digits[(group >> 12) & 63];
    *out++ = left > 1 ? base64_digits[(group >> 6) & 63] : '=';
    *out++ = left > 2 ? base64_digits[group & 63] : '=';
  }
  *out = '\0';
}

int http_open(http_session& session, const char* url) {
  try {
    return open_url(session, url);
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
}

void http_named_by_user(http_session& session, const char* name) {
  if (!http_is_url(name)) return;
  try {
    std::string scope = scope_of(name);
    std::vector<std::string>& scopes = session.net->auth_scopes;
    if (!scope.empty() && std::find(scopes.begin(), scopes.end(), scope) == scopes.end()) scopes.push_back(scope);
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
}
