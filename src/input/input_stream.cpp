// Opening a name as a source of the decoding engine.
#include "input_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "http.h"
#include "input.h"
#include "messages.h"

namespace {

// One read, repeated when a signal interrupts it. An interrupt that asks
// the player to end the stream (SIGINT, the remote stop) is let through as
// the stream's end, so that a source that has stalled cannot hold it.
long read_source(void* user, void* buffer, size_t bytes) {
  input_stream& s = *static_cast<input_stream*>(user);
  if (s.after_gap_at < s.after_gap.size()) {
    const size_t n = std::min(bytes, s.after_gap.size() - s.after_gap_at);
    std::memcpy(buffer, s.after_gap.data() + s.after_gap_at, n);
    s.after_gap_at += n;
    if (s.after_gap_at == s.after_gap.size()) s.after_gap.clear();
    s.read_bytes += static_cast<int64_t>(n);
    return static_cast<long>(n);
  }
  ssize_t n;
  do {
    n = http_read(*s.http, s.fd, buffer, bytes);
  } while (n < 0 && errno == EINTR && !intflag);
  if (n < 0) {
    if (errno == EINTR) return 0;
    s.read_errno = errno;
    return SORVAN_IO_FAIL;
  }
  if (n > 0 && s.gaps_seen != http_gaps(*s.http, s.fd)) {
    // A live stream reopened after a drop has lost bytes: the engine hears
    // of the gap first, then gets what came after it.
    s.gaps_seen = http_gaps(*s.http, s.fd);
    const auto* b = static_cast<const unsigned char*>(buffer);
    s.after_gap.assign(b, b + n);
    s.after_gap_at = 0;
    return SORVAN_IO_GAP;
  }
  s.read_bytes += n;
  return static_cast<long>(n);
}

int seek_source(void* user, int64_t offset) {
  input_stream& s = *static_cast<input_stream*>(user);
  // The engine names the place before every read: most are where it is.
  if (offset == s.read_bytes) return 0;
  if (lseek(s.fd, static_cast<off_t>(offset), SEEK_SET) < 0) return -1;
  s.read_bytes = offset;
  return 0;
}

// A resource of known length over HTTP goes to a place by a Range request.
int seek_http(void* user, int64_t offset) {
  input_stream& s = *static_cast<input_stream*>(user);
  // The engine names the place before every read: a request only where it
  // moves.
  if (offset == s.read_bytes && s.after_gap_at >= s.after_gap.size()) return 0;
  s.after_gap.clear();
  s.after_gap_at = 0;
  if (http_seek(*s.http, s.fd, offset) < 0) return -1;
  s.gaps_seen = http_gaps(*s.http, s.fd);
  s.read_bytes = offset;
  return 0;
}

long read_http_at(void* user, int64_t offset, void* buffer, size_t bytes) {
  input_stream& s = *static_cast<input_stream*>(user);
  return http_read_range(*s.http, s.fd, offset, buffer, bytes);
}

int64_t source_length(void* user) { return static_cast<input_stream*>(user)->size; }

// The descriptor of a name; -1 after the system's message.
int open_name(input_stream& s, const char* name, int fd) {
  if (!name) {
    s.own_fd = fd >= 0;
    return fd >= 0 ? fd : STDIN_FILENO;
  }
  s.own_fd = true;
  if (http_is_url(name)) return http_open(*s.http, name);  // a timeout or a refused certificate: this stream only
  // A named pipe's open waits for a writer: a stop (Ctrl-C) ends the wait,
  // any other signal does not.
  int f;
  do {
    f = open(name, O_RDONLY | O_CLOEXEC);
  } while (f < 0 && errno == EINTR && !intflag);
  if (f < 0) {
    if (errno != EINTR) system_message(name);
    return -1;
  }
  // A directory opens; its read would fail only later.
  struct stat st;
  if (fstat(f, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(f);
    errno = EISDIR;
    system_message(name);
    return -1;
  }
  return f;
}

}  // namespace

input_stream::~input_stream() { input_close(*this); }

int input_open(input_stream& s, http_session& http, const char* name, int fd, const sorvan_options& options,
               bool quiet) {
  input_close(s);
  s.http = &http;
  s.fd = open_name(s, name, fd);
  if (s.fd < 0) return -1;
  if (!quiet) message("Using Daduvoze's buffered I/O routines for this stream.\n");
  // Regular files (also on standard input) seek; pipes, terminals,
  // sockets and devices (/dev/zero has no end) do not.
  struct stat st;
  const off_t end = fstat(s.fd, &st) == 0 && S_ISREG(st.st_mode) ? lseek(s.fd, 0, SEEK_END) : -1;
  s.regular = end >= 0;
  s.size = s.regular ? end : http_length(http, s.fd);
  s.seekable = s.size >= 0;
  if (s.regular) lseek(s.fd, 0, SEEK_SET);
  s.gaps_seen = http_gaps(http, s.fd);
  sorvan_io io{};
  io.size = sizeof io;
  io.read = read_source;
  if (s.regular) {
    io.seek = seek_source;
    io.length = source_length;
  } else if (s.seekable) {
    // Each seek costs a request: no scan of the headers, the places by
    // the information frame or the bit rate.
    io.seek = seek_http;
    io.read_at = read_http_at;
    io.length = source_length;
    io.flags = SORVAN_IO_COSTLY_SEEK;
  }
  int error = SORVAN_OK;
  s.decoder = sorvan_open_callbacks(&io, &s, &options, &error);
  if (!s.decoder && error != SORVAN_IO_ERROR) {
    // Nothing else can keep a stream from opening with open_without_audio:
    // the memory ran out.
    message("%s\n", sorvan_strerror(error));
    s.read_errno = s.read_errno ? s.read_errno : ENOMEM;
  }
  if (const char* n = s.decoder ? sorvan_notices(s.decoder) : nullptr) s.open_notices = n;
  return 0;
}

void input_close(input_stream& s) {
  sorvan_decoder_free(s.decoder);
  s.decoder = nullptr;
  if (s.fd >= 0 && s.own_fd) {
    if (s.http)
      http_close(*s.http, s.fd);
    else
      close(s.fd);
  }
  s.fd = -1;
  s.own_fd = false;
  s.regular = false;
  s.seekable = false;
  s.size = -1;
  s.read_bytes = 0;
  s.read_errno = 0;
  s.open_notices.clear();
  s.after_gap.clear();
  s.after_gap_at = 0;
}

bool input_on_stdin(const input_stream& s) { return s.fd == STDIN_FILENO; }

int64_t input_held(const input_stream& s, int64_t offset, int size) {
  return std::max<int64_t>(0, s.read_bytes - offset - size);
}
