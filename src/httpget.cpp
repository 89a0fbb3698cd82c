// HTTP/1.0 stream opener: one GET request per URL, directly or through a
// proxy, with Basic authorization and up to five relocations. The socket is
// handed back positioned at the first byte of the body.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "sorvan.h"
#include "version.h"

char* proxyurl = nullptr;
unsigned long proxyip = 0;  // 0: not decided yet
unsigned int proxyport = 0;
char* httpauth = nullptr;

namespace {

// proxyip once it is decided that there is no proxy.
constexpr unsigned long no_proxy = static_cast<unsigned long>(-1);
constexpr int max_relocations = 5;
constexpr unsigned int default_port = 80;
constexpr unsigned int max_port = 65535;
// A status or header line may grow up to this length; a longer one is
// refused, so that a server cannot make the player allocate without bound.
constexpr size_t max_line = 65536;
// readstring reads a line in pieces of this size.
constexpr int line_piece = 1024;

constexpr char scheme[] = "http://";
constexpr size_t scheme_length = sizeof scheme - 1;
static_assert(scheme_length == 7);

// RFC 2045, Table 1.
constexpr char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static_assert(sizeof base64_digits == 64 + 1);

const char* const proxy_variables[] = {"MP3_HTTP_PROXY", "http_proxy", "HTTP_PROXY"};

// Where the credentials may go: "host:port" of every URL the user named.
// Relocation targets and play-list entries elsewhere come from servers and
// do not get them.
std::vector<std::string> auth_scopes;

[[noreturn]] void out_of_memory() {
  std::fputs("malloc() failed, out of memory.\n", stderr);
  std::exit(1);
}

// Text from a server or a user may hold terminal control sequences: show
// every byte outside printable ASCII (and the backslash) as \xNN.
std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char code[5];
      std::snprintf(code, sizeof code, "\\x%02x", c);
      out += code;
    }
  }
  return out;
}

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

bool starts_with_nocase(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

// The pieces of "[http://]host[:port][/path]" as offsets into the URL.
struct url_parts {
  size_t host_begin;
  size_t host_end;    // at the end, ':' or '/'
  size_t path_begin;  // at the first '/' after the port, or the end
  bool has_port;      // host_end is at ':'; the port runs up to path_begin
};

url_parts split_url(const char* url) {
  url_parts p{};
  p.host_begin = std::strncmp(url, scheme, scheme_length) == 0 ? scheme_length : 0;
  p.host_end = p.host_begin + std::strcspn(url + p.host_begin, ":/");
  p.has_port = url[p.host_end] == ':';
  p.path_begin = p.host_end;
  if (p.has_port) {
    const char* slash = std::strchr(url + p.host_end, '/');
    p.path_begin = slash ? static_cast<size_t>(slash - url) : std::strlen(url);
  }
  return p;
}

// The port text after the colon: decimal digits in 1..65535, or empty for
// the default port.
bool parse_port(const char* text, size_t length, unsigned int* port) {
  if (length == 0) {
    *port = default_port;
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

std::string host_name(const std::string& url) {
  url_parts p = split_url(url.c_str());
  return url.substr(p.host_begin, p.host_end - p.host_begin);
}

// "host:port" with the name in lower case (host names compare without case),
// or "" when the URL names no valid port.
std::string scope_of(const std::string& url) {
  url_parts p = split_url(url.c_str());
  unsigned int port = default_port;
  if (p.has_port && !parse_port(url.c_str() + p.host_end + 1, p.path_begin - p.host_end - 1, &port))
    return "";
  std::string key = url.substr(p.host_begin, p.host_end - p.host_begin);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key + ":" + std::to_string(port);
}

// The value of the Host line: the name, and the port unless it is 80.
std::string host_line_value(const std::string& url) {
  url_parts p = split_url(url.c_str());
  std::string value = url.substr(p.host_begin, p.host_end - p.host_begin);
  unsigned int port = default_port;
  if (p.has_port &&
      parse_port(url.c_str() + p.host_end + 1, p.path_begin - p.host_end - 1, &port) &&
      port != default_port)
    value += ":" + std::to_string(port);
  return value;
}

// The target of a Location value, absolute or relative (RFC 3986 section 5.2,
// without the removal of dot segments), resolved against the URL that
// answered. Returns false for another scheme, which cannot be followed.
bool resolve_location(const std::string& base, const std::string& ref, std::string* target) {
  if (starts_with_nocase(ref, scheme)) {
    *target = scheme + ref.substr(scheme_length);
    return true;
  }
  size_t colon = ref.find(':');
  if (colon != std::string::npos && colon < ref.find_first_of("/?#")) return false;
  if (ref.compare(0, 2, "//") == 0) {
    *target = "http:" + ref;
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

// One whole response line, line break included, read without read-ahead.
std::string read_line(int fd) {
  std::string line;
  char piece[line_piece];
  do {
    int n = readstring(piece, sizeof piece, fd);
    line.append(piece, static_cast<size_t>(n));
    if (line.size() > max_line) {
      std::fputs("HTTP response line too long.\n", stderr);
      std::exit(1);
    }
  } while (line.back() != '\n');
  return line;
}

std::string trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// connect, waiting for the outcome when a signal interrupts it (the
// connection then goes on in the background).
int connect_to(int sock, unsigned long address, unsigned int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = static_cast<in_addr_t>(address);
  if (connect(sock, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return 0;
  if (errno != EINTR) return -1;
  pollfd pfd{sock, POLLOUT, 0};
  while (poll(&pfd, 1, -1) < 0)
    if (errno != EINTR) return -1;
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return -1;
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

void decide_proxy() {
  if (proxyip != 0) return;
  if (!proxyurl) {
    for (const char* name : proxy_variables) {
      if (char* value = std::getenv(name)) {
        proxyurl = value;
        break;
      }
    }
  }
  if (proxyurl && *proxyurl && std::strcmp(proxyurl, "none") != 0) {
    char* host = nullptr;
    unsigned long address = 0;
    unsigned int port = 0;
    if (!url2hostport(proxyurl, &host, &address, &port)) {
      std::fprintf(stderr, "Unknown proxy host \"%s\".\n", printable(host ? host : "").c_str());
      std::free(host);
      std::exit(1);
    }
    std::free(host);
    proxyip = address;
    proxyport = port;
  } else {
    proxyip = no_proxy;
  }
}

bool named_by_user(const std::string& url) {
  std::string scope = scope_of(url);
  return !scope.empty() &&
         std::find(auth_scopes.begin(), auth_scopes.end(), scope) != auth_scopes.end();
}

[[noreturn]] void unknown_host(const std::string& name) {
  std::fprintf(stderr, "Unknown host \"%s\".\n", printable(name).c_str());
  std::exit(1);
}

[[noreturn]] void bad_relocation() {
  std::fputs("Too many HTTP relocations.\n", stderr);
  std::exit(1);
}

// Program names may hold anything; a line break must not end up in the request.
std::string header_safe(const char* text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  return out;
}

std::string encoded_credentials() {
  std::string code(4 * ((std::strlen(httpauth) + 2) / 3) + 1, '\0');
  encode64(httpauth, code.data());
  code.resize(std::strlen(code.c_str()));
  return code;
}

int open_url(const char* url) {
  decide_proxy();
  std::string current(url);
  if (!is_safe_url(current)) unknown_host(host_name(current));

  for (int relocations = 0;; relocations++) {
    std::string request = "GET ";
    unsigned long address;
    unsigned int port;
    if (proxyip != no_proxy) {
      request += current;
      address = proxyip;
      port = proxyport;
    } else {
      char* host = nullptr;
      const char* path = url2hostport(current.c_str(), &host, &address, &port);
      std::free(host);
      if (!path) unknown_host(host_name(current));
      request += path;
    }
    request += " HTTP/1.0\r\nUser-Agent: ";
    request += header_safe(prgName ? prgName : "");
    request += "/" prgVersion "\r\n";
    request += "Accept: audio/mpeg, audio/x-mpegurl, */*\r\n";
    request += "Host: " + host_line_value(current) + "\r\n";
    if (httpauth && named_by_user(current))
      request += "Authorization: Basic " + encoded_credentials() + "\r\n";
    request += "\r\n";

    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (sock < 0) {
      std::perror("socket");
      std::exit(1);
    }
    if (connect_to(sock, address, port) < 0) {
      std::perror("connect");
      std::exit(1);
    }
    writestring(sock, request.c_str());

    // "HTTP/1.0 200 OK", or "ICY 200 OK" from internet radio servers: the
    // first digit after the first space decides. No space counts as success.
    std::string status = read_line(sock);
    bool relocate = false;
    size_t space = status.find(' ');
    if (space != std::string::npos) {
      char kind = status[space + 1];
      if (kind == '3') {
        relocate = true;
      } else if (kind != '2') {
        std::fprintf(stderr, "HTTP request failed: %s",
                     printable_line(status.substr(space + 1)).c_str());
        std::exit(1);
      }
    }
    std::string location;
    for (;;) {
      std::string line = read_line(sock);
      if (line[0] == '\r' || line[0] == '\n') break;
      if (starts_with_nocase(line, "location:")) location = trimmed(line.substr(9));
    }
    if (!relocate) return sock;

    close(sock);
    std::string target;
    if (location.empty() || relocations >= max_relocations ||
        !resolve_location(current, location, &target) || !is_safe_url(target))
      bad_relocation();
    current = target;
  }
}

}  // namespace

const char* url2hostport(const char* url, char** host, unsigned long* address, unsigned int* port) {
  url_parts p = split_url(url);
  size_t length = p.host_end - p.host_begin;
  *host = static_cast<char*>(std::malloc(length + 1));
  if (!*host) return nullptr;
  std::memcpy(*host, url + p.host_begin, length);
  (*host)[length] = '\0';

  unsigned int number = default_port;
  if (p.has_port && !parse_port(url + p.host_end + 1, p.path_begin - p.host_end - 1, &number))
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
      std::perror("write");
      std::exit(1);
    }
    if (n == 0) {
      std::fprintf(stderr, "write: %s\n", "socket closed unexpectedly");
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
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fputs("Error reading from socket or unexpected EOF.\n", stderr);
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

int http_open(const char* url) {
  try {
    return open_url(url);
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
}

void http_named_by_user(const char* name) {
  if (std::strncmp(name, scheme, scheme_length) != 0) return;
  try {
    std::string scope = scope_of(name);
    if (!scope.empty() &&
        std::find(auth_scopes.begin(), auth_scopes.end(), scope) == auth_scopes.end())
      auth_scopes.push_back(scope);
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
}
