// A name opened as a source of the decoding engine: a file, standard input
// or a pipe through its descriptor, an HTTP(S) URL through the body reader
// (chunks and ICY blocks taken out; a reconnect is a gap in the stream; a
// resource of known length goes to a place by a Range request).
// The engine finds the frames, reads the facts, measures, seeks and trims.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sorvan/decoder.h"

struct http_session;

struct input_stream {
  input_stream() = default;
  ~input_stream();
  input_stream(const input_stream&) = delete;
  input_stream& operator=(const input_stream&) = delete;

  sorvan_decoder* decoder = nullptr;
  http_session* http = nullptr;  // the client an http(s) name is read through
  int fd = -1;
  bool own_fd = false;     // opened here: closed with the stream
  bool regular = false;    // a regular file: it seeks and has a size
  bool seekable = false;   // any place can be gone to (a file, HTTP with a length)
  int64_t size = -1;       // bytes of the source, -1 unknown
  int64_t read_bytes = 0;  // bytes the decoder has taken from the source's start
  int read_errno = 0;      // errno of a read that failed: the stream ended there
  // What the decoder said while it opened (the search for the first frame),
  // for the player to print where the stream begins to play.
  std::string open_notices;
  // Bytes of a reconnect, held back while the gap before them is told.
  std::vector<unsigned char> after_gap;
  size_t after_gap_at = 0;
  unsigned gaps_seen = 0;
};

// Opens a stream: name (a file or an http(s) URL, through http), or with a null name the
// descriptor fd (standard input when fd < 0). -1, after the system's
// message, when it cannot be read; else 0 with the decoder made, which
// with options.open_without_audio set may have found no audio
// (sorvan_info_of says ready 0). Prints "Using Daduvoze's buffered I/O
// routines for this stream." unless quiet.
int input_open(input_stream& s, http_session& http, const char* name, int fd, const sorvan_options& options,
               bool quiet);
// Frees the decoder and closes what the stream opened.
void input_close(input_stream& s);
// Whether the source is standard input.
bool input_on_stdin(const input_stream& s);
// Bytes read from the source and not yet taken by frames, after the frame
// that begins at offset with size bytes.
int64_t input_held(const input_stream& s, int64_t offset, int size);
