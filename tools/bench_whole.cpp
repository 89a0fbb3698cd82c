// Speed of the whole-buffer decode (sorvan_decode_file) through the public
// interface, the yardstick of the Python package's sorvan.read, against
// the same file read frame by frame (sorvan_open_file and sorvan_read, the
// samples left where the decoder put them, or appended to one block) and
// into one buffer of the caller's (sorvan_read_samples). Each way decodes FILE ROUNDS times and
// reports seconds of audio decoded per second, the best round of all.
//
// Usage: bench_whole FILE [ROUNDS [ENCODING]]    (ENCODING s16, s32 or f32)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "sorvan/decoder.h"

namespace {

volatile unsigned sink;

struct result {
  double seconds;  // of audio
  bool ok;
};

result whole(const char* path, const sorvan_options& o) {
  sorvan_audio* a = nullptr;
  const int r = sorvan_decode_file(path, &o, 0, -1, &a);
  if (r != SORVAN_OK) return {0, false};
  const double s = static_cast<double>(a->frames) / static_cast<double>(a->rate);
  sorvan_audio_free(a);
  return {s, true};
}

result frames(const char* path, const sorvan_options& o) {
  int error;
  sorvan_decoder* d = sorvan_open_file(path, &o, &error);
  if (!d) return {0, false};
  const sorvan_pcm* pcm;
  int64_t samples = 0;
  unsigned sum = 0;  // one byte of each frame, so that nothing is left undone
  for (int r; (r = sorvan_read(d, &pcm)) != SORVAN_END;) {
    if (r == SORVAN_BAD_FRAME) continue;
    if (r != SORVAN_OK) break;
    samples += static_cast<int64_t>(pcm->bytes) / (pcm->channels * (o.encoding == SORVAN_S16 ? 2 : 4));
    if (pcm->bytes) sum += pcm->data[0];
  }
  const double s = static_cast<double>(samples) / static_cast<double>(sorvan_info_of(d)->output_rate);
  sorvan_decoder_free(d);
  sink = sink + sum;
  return {s, true};
}

// Frame by frame with the samples kept, as a caller that wants them all
// does without the whole-buffer call: appended to one growing block.
result frames_kept(const char* path, const sorvan_options& o) {
  int error;
  sorvan_decoder* d = sorvan_open_file(path, &o, &error);
  if (!d) return {0, false};
  std::vector<unsigned char> all;
  const sorvan_pcm* pcm;
  int unit = 0;
  for (int r; (r = sorvan_read(d, &pcm)) != SORVAN_END;) {
    if (r == SORVAN_BAD_FRAME) continue;
    if (r != SORVAN_OK) break;
    all.insert(all.end(), pcm->data, pcm->data + pcm->bytes);
    unit = pcm->channels * (o.encoding == SORVAN_S16 ? 2 : 4);
  }
  const double s = unit ? static_cast<double>(all.size() / static_cast<size_t>(unit)) /
                              static_cast<double>(sorvan_info_of(d)->output_rate)
                        : 0;
  sorvan_decoder_free(d);
  return {s, true};
}

result into_buffer(const char* path, const sorvan_options& o) {
  int error;
  sorvan_decoder* d = sorvan_open_file(path, &o, &error);
  if (!d) return {0, false};
  int exact;
  const int64_t length = sorvan_length(d, &exact);
  const sorvan_info* i = sorvan_info_of(d);
  const size_t unit = static_cast<size_t>(i->output_channels) * (o.encoding == SORVAN_S16 ? 2 : 4);
  std::unique_ptr<unsigned char[]> out(new unsigned char[static_cast<size_t>(length > 0 ? length : 0) * unit + 1]);
  size_t got = 0;
  const int r = sorvan_read_samples(d, out.get(), static_cast<size_t>(length > 0 ? length : 0), &got);
  const double s = static_cast<double>(got) / static_cast<double>(i->output_rate);
  sorvan_decoder_free(d);
  return {s, r >= 0};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_whole FILE [ROUNDS [s16|s32|f32]]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  sorvan_options o;
  sorvan_options_default(&o);
  if (argc > 3) {
    if (!std::strcmp(argv[3], "s32")) o.encoding = SORVAN_S32;
    else if (!std::strcmp(argv[3], "f32")) o.encoding = SORVAN_F32;
    else if (std::strcmp(argv[3], "s16") != 0) return 2;
  }
  const struct {
    const char* name;
    result (*run)(const char*, const sorvan_options&);
  } ways[] = {{"whole buffer (sorvan_decode_file)", whole},
              {"frame by frame (sorvan_read)", frames},
              {"frame by frame, kept in one block", frames_kept},
              {"into the caller's buffer (sorvan_read_samples)", into_buffer}};
  // The ways take turns round by round, so that a machine busy for a while
  // weighs on all of them alike.
  constexpr int WAYS = sizeof ways / sizeof ways[0];
  double best[WAYS], audio[WAYS] = {};
  for (double& b : best) b = 1e30;
  for (int i = 0; i < rounds; i++)
    for (int w = 0; w < WAYS; w++) {
      const auto t0 = std::chrono::steady_clock::now();
      const result r = ways[w].run(argv[1], o);
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!r.ok) {
        std::fprintf(stderr, "%s: %s failed\n", argv[1], ways[w].name);
        return 1;
      }
      audio[w] = r.seconds;
      if (took < best[w]) best[w] = took;
    }
  for (int w = 0; w < WAYS; w++)
    std::printf("%-48s %.3f s of audio, best of %d: %.4f s, %.1f s of audio per second\n", ways[w].name, audio[w],
                rounds, best[w], audio[w] / best[w]);
  return 0;
}
