// Speed of the decoder library through its public interface: decodes a
// stream from memory ROUNDS times, once by pushing bytes (sorvan_feed and
// sorvan_read, as a program with a file or a socket does) and once with
// THREADS decoders in threads of their own, and reports seconds of audio
// decoded per second.
//
// Usage: bench_api FILE [ROUNDS [THREADS]]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "sorvan/decoder.h"

namespace {

std::vector<unsigned char> read_all(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) {
    std::perror(path);
    std::exit(1);
  }
  std::vector<unsigned char> data;
  unsigned char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  std::fclose(f);
  return data;
}

// Decodes the stream once in pieces of 16 KiB; returns the seconds of audio.
double decode_once(sorvan_decoder* d, const std::vector<unsigned char>& data) {
  sorvan_decoder_reset(d);
  double seconds = 0;
  const sorvan_pcm* pcm;
  auto drain = [&] {
    int r;
    while ((r = sorvan_read(d, &pcm)) == SORVAN_OK || r < 0)
      if (r == SORVAN_OK) seconds += static_cast<double>(pcm->samples) / static_cast<double>(pcm->frame_rate);
  };
  for (size_t at = 0; at < data.size(); at += 16384) {
    sorvan_feed(d, data.data() + at, std::min<size_t>(16384, data.size() - at));
    drain();
  }
  sorvan_feed_end(d);
  drain();
  return seconds;
}

double run(const std::vector<unsigned char>& data, int rounds, double* audio) {
  sorvan_decoder* d = sorvan_decoder_new(nullptr, nullptr);
  if (!d) std::exit(1);
  const auto start = std::chrono::steady_clock::now();
  *audio = 0;
  for (int i = 0; i < rounds; i++) *audio += decode_once(d, data);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  sorvan_decoder_free(d);
  return took.count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [ROUNDS [THREADS]]\n", argv[0]);
    return 2;
  }
  const std::vector<unsigned char> data = read_all(argv[1]);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 4;

  double audio;
  const double alone = run(data, rounds, &audio);
  std::printf("one decoder:  %.1f s of audio in %.3f s: %.1f x real time\n", audio, alone, audio / alone);

  std::vector<std::thread> pool;
  std::vector<double> times(static_cast<size_t>(threads)), audios(static_cast<size_t>(threads));
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; t++)
    pool.emplace_back([&, t] { times[static_cast<size_t>(t)] = run(data, rounds, &audios[static_cast<size_t>(t)]); });
  for (std::thread& t : pool) t.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  double total = 0;
  for (double a : audios) total += a;
  std::printf("%d decoders:  %.1f s of audio in %.3f s: %.1f x real time together\n", threads, total, took.count(),
              total / took.count());
  return 0;
}
