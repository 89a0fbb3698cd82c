// The HTTP(S) stream layer as the stream input and the play-list code see it.
// http_open hands back a descriptor; its body bytes are read with
// http_read, which takes HTTP/1.1 chunks and ICY metadata out, waits at most
// the --timeout seconds for data, and reopens a dropped live stream. Every
// other descriptor passes through http_read and http_close untouched.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "input.h"

// The HTTP client of a run: its settings and what it keeps from request to
// request (the open connections, the proxy of each scheme looked up once,
// the hosts the user named for the credentials, the TLS context). The
// player owns one; every call that reaches a connection takes it.
struct http_session {
  http_session();
  ~http_session();
  http_session(const http_session&) = delete;
  http_session& operator=(const http_session&) = delete;

  input_settings settings;
  struct state;
  std::unique_ptr<state> net;
};

// Whether the name is an "http://" or "https://" URL.
bool http_is_url(const char* name);
// As read(2); for a descriptor of http_open, the body with chunks and
// metadata removed. -1 with EINTR once the stop flag is set.
ssize_t http_read(http_session& session, int fd, void* buf, size_t count);
// The whole body's length of an http_open descriptor whose resource has
// places to go to (a length, a server that takes ranges, no station, no
// metadata blocks); -1 else.
int64_t http_length(const http_session& session, int fd);
// Moves such a descriptor's body to offset by a Range request: 0, or -1
// (errno set) when it cannot.
int http_seek(http_session& session, int fd, int64_t offset);
// Up to count body bytes of such a descriptor from offset, by a request of
// their own (the body read by http_read stays where it is): the number read,
// or -1 (errno set) when the server does not send that part.
long http_read_range(http_session& session, int fd, int64_t offset, void* buf, size_t count);
// close(2), dropping the connection state of an http_open descriptor.
void http_close(http_session& session, int fd);
// seconds of audio from the descriptor have been played (the player
// calls it for every frame it plays). A live stream's reconnects count
// afresh after a minute of audio from one connection; other descriptors
// are ignored.
void http_played(http_session& session, int fd, double seconds);
// The reopens of an http_open descriptor's live stream so far: each is a gap
// in the bytes the stream input gets. 0 for other descriptors.
unsigned http_gaps(const http_session& session, int fd);
// Whether a no_proxy list names the host (without the brackets of an IPv6
// address), as curl reads it: "*" alone names every host; entries are
// separated by commas or blanks; a name matches itself and the names below
// it, with or without a leading dot, in any case; an address matches an
// address, also within a /bits range.
bool http_no_proxy_match(const std::string& list, const std::string& host);
// A document read whole (a play-list) is never reopened: it would come
// again from its start.
void http_disable_reconnect(http_session& session, int fd);
// The Content-Type of an http_open descriptor's answer ("" when none).
std::string http_content_type(const http_session& session, int fd);
// The ICY station name and the stream title that plays of an http_open
// descriptor, made safe for a terminal ("" when none).
std::string http_station(const http_session& session, int fd);
std::string http_stream_title(const http_session& session, int fd);
// Reads up to count body bytes without consuming them (they are read again
// by the next http_read). Returns the bytes it could get.
std::string http_peek(http_session& session, int fd, size_t count);
// Keeps an opened descriptor for the next http_open of the same URL, which
// then returns it instead of asking the server again (the play-list check
// has opened it already).
void http_keep_for_next_open(http_session& session, const char* url, int fd);

// --auth-file: the credentials from the first line of a file that only its
// owner may read. Exits with a message otherwise.
void http_auth_file(const char* path, http_settings& s);

// Text a server or a file gave, made safe for a terminal: control
// characters go, valid UTF-8 stays, other bytes are taken as Latin-1.
std::string terminal_text(const std::string& text);

// Small text helpers of header and play-list lines.
bool starts_with_nocase(const std::string& text, const char* prefix);
// text without leading and trailing spaces, tabs and line ends.
std::string trimmed(const std::string& text);

// The target of a reference (absolute or relative) against an http(s) base
// URL; false when the reference names a scheme that cannot be followed.
bool http_resolve(const std::string& base, const std::string& ref, std::string* target);

// Opens an http:// or https:// URL for reading its body; -1 (after a
// message) when it cannot.
int http_open(http_session& session, const char* url);
// Marks a name the user gave (a command-line argument, the play-list name, a
// front-end's play command) as a place the -u credentials may go, when it is
// an "http://" URL: they are sent to its host and port only. Relocation
// targets and play-list entries elsewhere come from servers and do not get
// them. Other names are ignored.
void http_named_by_user(http_session& session, const char* name);

// Helpers of the opener, declared here for its tests.
// Splits "[http://]host[:port][/path]": *host gets a malloc'd copy of the name
// (the caller frees it), *address the IPv4 address in network byte order.
// Returns a pointer into url at the path, or nullptr when the host is unknown.
const char* url2hostport(const char* url, char** host, unsigned long* address, unsigned int* port);
// Sends the whole string; exits on failure.
void writestring(int fd, const char* string);
// Reads one line (at most size - 1 bytes, line break kept, zero-terminated)
// one byte at a time, so nothing after the line is consumed. Returns its
// length; exits at end of file or on a read error.
int readstring(char* buffer, int size, int fd);
// Base64 of the string source into destination, which holds at least
// 4 * ((strlen(source) + 2) / 3) + 1 bytes.
void encode64(const char* source, char* destination);
