// Speed of the player's input and the engine's frame finder: finds every
// frame of a stream (looked at, then passed into the history undecoded, as
// the player passes frames over), from a file or through a pipe, and
// reports frames and megabytes per second.
//
// Usage: bench_frames [FILE [ROUNDS]]
// Without a file it writes 64 MiB of MPEG-1 Layer II frames (with some junk
// between them) to a temporary file and uses that.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "http.h"
#include "input.h"
#include "input_stream.h"

namespace {

std::string make_stream() {
  char path[] = "/tmp/bench_frames-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    std::perror("mkstemp");
    std::exit(1);
  }
  // MPEG-1 Layer II, 128 kbit/s, 44100 Hz, joint stereo: 417-byte frames.
  std::vector<unsigned char> frame(417, 0x5a);
  frame[0] = 0xff, frame[1] = 0xfd, frame[2] = 0x80, frame[3] = 0x40;
  std::vector<unsigned char> block;
  for (int i = 0; i < 2048; i++) {
    block.insert(block.end(), frame.begin(), frame.end());
    if (i % 512 == 511) block.insert(block.end(), {0, 1, 2});  // damage to resync over
  }
  for (size_t written = 0; written < (64u << 20); written += block.size())
    if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      std::perror("write");
      std::exit(1);
    }
  close(fd);
  return path;
}

struct result {
  long frames;
  double seconds;
  int64_t bytes;
};

result read_all(int fd) {
  sorvan_options o;
  sorvan_options_default(&o);
  o.quiet = 1;
  o.open_without_audio = 1;
  http_session http;
  input_stream in;
  const auto start = std::chrono::steady_clock::now();
  input_open(in, http, nullptr, fd, o, true);
  long frames = 0;
  const sorvan_pcm* next;
  while (in.decoder && sorvan_peek(in.decoder, &next) == SORVAN_OK && sorvan_skip(in.decoder) == SORVAN_OK) frames++;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int64_t bytes = in.read_bytes;
  input_close(in);
  return {frames, secs, bytes};
}

void report(const char* what, const result& r) {
  std::printf("%-6s %8ld frames  %7.1f MB  %7.3f s  %9.0f frames/s  %7.1f MB/s\n", what, r.frames,
              static_cast<double>(r.bytes) / 1e6, r.seconds, static_cast<double>(r.frames) / r.seconds,
              static_cast<double>(r.bytes) / 1e6 / r.seconds);
}

}  // namespace

int main(int argc, char* argv[]) {
  const bool own = argc < 2;
  const std::string path = own ? make_stream() : argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  for (int i = 0; i < rounds; i++) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
      std::perror(path.c_str());
      return 1;
    }
    report("file", read_all(fd));

    // The same through a pipe fed by a child process.
    int p[2];
    if (pipe(p)) return 1;
    const pid_t pid = fork();
    if (pid == 0) {
      close(p[0]);
      const int in = open(path.c_str(), O_RDONLY);
      static char buf[65536];
      ssize_t n;
      while ((n = read(in, buf, sizeof buf)) > 0)
        if (write(p[1], buf, static_cast<size_t>(n)) != n) _exit(1);
      _exit(0);
    }
    close(p[1]);
    report("pipe", read_all(p[0]));
    waitpid(pid, nullptr, 0);
  }
  if (own) unlink(path.c_str());
  return 0;
}
