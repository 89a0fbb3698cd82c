// Layer III decoding speed as a multiple of real time.
//
// Usage: bench_layer3 [stream.mp3 | shine [passes]]
//
// Without a stream it uses the conformance stream l3-he_44khz when present,
// else (or when asked with "shine") it encodes 60 s of test signal with
// shineenc into a temporary file.
// The stream is split into frames here and decoded through do_layer3 twice:
// with a synthesis that only takes the subband samples (the Layer III
// decoder alone) and with synth_1to1 (decoder and polyphase synthesis).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../tests/mpeg_header.h"
#include "layer3.h"

namespace {

// One Layer III frame ready for decode_all: its header record, the length of its side information,
// and the bytes after the 4-byte header, which still begin with the CRC word when the frame has
// one.
struct stream_frame {
  frame f;
  int ssize;
  std::vector<unsigned char> body;
};

std::vector<unsigned char> read_all(const std::string& path) {
  std::vector<unsigned char> data;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return data;
  unsigned char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  std::fclose(f);
  return data;
}

// Walks the data by frame length: a 417-byte frame gives a 413-byte body and moves pos on by 417.
// Where no Layer III header decodes, pos moves one byte, so tags and junk are stepped over. A last
// frame cut short by the end of the data is dropped.
std::vector<stream_frame> split(const std::vector<unsigned char>& data) {
  std::vector<stream_frame> frames;
  size_t pos = 0;
  while (pos + 4 <= data.size()) {
    const auto h = mpeg::decode_header(data.data() + pos);
    // A header without a known length must be skipped too: a size of 0 would leave pos where it is
    // and the loop would never end.
    if (!h || h->layer != 3 || !h->bytes) {
      pos++;
      continue;
    }
    stream_frame s{};
    s.f = mpeg::frame_record(*h);
    const int size = h->bytes;
    if (pos + static_cast<size_t>(size) > data.size()) break;
    s.ssize = h->side_info_bytes();
    s.body.assign(data.begin() + static_cast<long>(pos) + 4, data.begin() + static_cast<long>(pos) + size);
    frames.push_back(std::move(s));
    pos += static_cast<size_t>(size);
  }
  return frames;
}

float sink_value;
int take_bands(synth_state&, float* left, float* right, unsigned char*, int*) {
  sink_value += left[0] + left[31] + right[0] + right[31];
  return 0;
}
int take_bands_mono(synth_state&, float* bands, unsigned char*, int*) {
  sink_value += bands[0] + bands[31];
  return 0;
}

// Every pass starts a fresh stream in the one decoder: no reservoir.
double decode_all(decoder_state& d, std::vector<stream_frame>& frames, int passes, bool real_synth) {
  const auto start = std::chrono::steady_clock::now();
  for (int p = 0; p < passes; p++) {
    frame_history_reset(d);
    for (stream_frame& s : frames) {
      d.fr = s.f;
      d.fr.synth = real_synth ? synth_1to1 : take_bands;
      d.fr.synth_mono = real_synth ? synth_1to1_mono : take_bands_mono;
      d.fr.synth_sblimit = SBLIMIT;
      d.buf.ssize = s.ssize;
      const int size = static_cast<int>(s.body.size());
      frame_buffer_next(d, size, 3);
      frame_body_load(d, s.body.data(), size, size);
      if (d.fr.crc_present) getbits(d.bits, 16);
      d.pcm_fill = 0;
      d.notice_len = 0;
      d.fault = nullptr;
      do_layer3(d);
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Returns the path of the encoded file, or "" when the WAV file cannot be opened or shineenc
// fails; main then reports that it has no stream.
std::string make_test_stream() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = tmp ? tmp : "/tmp";
  const std::string wav = dir + "/bench_layer3.wav", mp3 = dir + "/bench_layer3.mp3";
  const int rate = 44100, seconds = 60, n = rate * seconds;
  std::vector<int16_t> pcm(2 * static_cast<size_t>(n));
  unsigned noise = 1;
  for (int i = 0; i < n; i++) {
    // Unsigned arithmetic wraps, and the seed is fixed, so every run encodes the same noise.
    noise = noise * 1103515245u + 12345u;
    const double t = static_cast<double>(i) / rate;
    const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 0.3 * t);
    // The peaks add up to at most 0.4 + 0.2 + 0.05 = 0.65 here and 0.4 on the right, so the
    // conversion to 16 bits cannot overflow.
    const double l = env * (0.4 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 3150 * t)) +
                     0.05 * ((noise >> 16) / 32768.0 - 1.0);
    const double r = 0.3 * std::sin(2 * M_PI * 660 * t + env) + 0.1 * std::sin(2 * M_PI * 9000 * t);
    pcm[2 * static_cast<size_t>(i)] = static_cast<int16_t>(l * 32767);
    pcm[2 * static_cast<size_t>(i) + 1] = static_cast<int16_t>(r * 32767);
  }
  FILE* f = std::fopen(wav.c_str(), "wb");
  if (!f) return "";
  auto u32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, f); };
  auto u16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, f); };
  const uint32_t bytes = static_cast<uint32_t>(pcm.size() * 2);
  std::fwrite("RIFF", 1, 4, f);
  // The RIFF size leaves out its own 8 bytes: 4 for "WAVE", 24 for the fmt chunk and 8 for the
  // data chunk's header make 36.
  u32(36 + bytes);
  std::fwrite("WAVEfmt ", 1, 8, f);
  u32(16);
  u16(1);
  u16(2);
  u32(rate);
  u32(rate * 4);
  u16(4);
  u16(16);
  std::fwrite("data", 1, 4, f);
  u32(bytes);
  std::fwrite(pcm.data(), 2, pcm.size(), f);
  std::fclose(f);
  const std::string cmd = "shineenc -b 128 '" + wav + "' '" + mp3 + "' > /dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return "";
  std::remove(wav.c_str());
  return mp3;
}

}  // namespace

int main(int argc, char* argv[]) {
  std::string path = argc > 1 ? argv[1] : "";
  const int passes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  if (path == "shine") path = make_test_stream();
  if (path.empty()) {
    // The source tree, from this file's path as the build gives it.
    std::string root = __FILE__;
    root = root.substr(0, root.rfind("/tools/"));
    const std::string vector = root + "/../shared/vectors/l3-he_44khz.bit";
    if (FILE* f = std::fopen(vector.c_str(), "rb")) {
      std::fclose(f);
      path = vector;
    } else {
      path = make_test_stream();
    }
  }
  if (path.empty()) {
    std::fprintf(stderr, "no stream: give one, or install shineenc\n");
    return 1;
  }
  std::vector<stream_frame> frames = split(read_all(path));
  if (frames.empty()) {
    std::fprintf(stderr, "%s: no Layer III frames\n", path.c_str());
    return 1;
  }
  layers_init();
  const auto d = std::make_unique<decoder_state_alone>();  // too large for the stack
  layer3_set_limits(d->l3, SBLIMIT);
  double audio = 0;
  for (const stream_frame& s : frames)
    audio += (s.f.lsf ? 576.0 : 1152.0) / static_cast<double>(mpeg::freqs[s.f.freq_index]);
  audio *= passes;
  std::printf("%s: %zu frames x %d passes, %.1f s of audio\n", path.c_str(), frames.size(), passes, audio);
  decode_all(*d, frames, 1, false);  // warm-up
  const double t_dec = decode_all(*d, frames, passes, false);
  std::printf("Layer III decoder alone:       %8.3f s  %8.1f x real time\n", t_dec, audio / t_dec);
  const double t_all = decode_all(*d, frames, passes, true);
  std::printf("decoder and synth_1to1:        %8.3f s  %8.1f x real time\n", t_all, audio / t_all);
  return 0;
}
