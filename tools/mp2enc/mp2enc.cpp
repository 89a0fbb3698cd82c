// mp2enc: encodes 16-bit PCM into MPEG audio Layer II with libtwolame, to
// make test streams.
//
//   mp2enc [-r RATE] [-c CHANNELS] [-b KBPS] [-m mono|stereo|joint|dual]
//          [-e] [-p] [--raw] IN OUT
//
// IN is a 16-bit PCM WAV file, or with --raw headerless little-endian
// samples of -c channels (default 2) at -r Hz (default 44100). -b sets the
// bit rate in kbit/s, -m the mode (default: mono for one channel, stereo for
// two), -e adds the CRC word to every frame, -p pads every frame. The library
// chooses MPEG-2 for rates below 32000 Hz.
#include <twolame.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Zero or null means the option was not given, and main then picks a default or skips a check.
// number() refuses 0, so a given value can't be mistaken for an absent one. The pointers refer to
// argv's own strings, so nothing here is freed.
struct options {
  int rate = 0;
  int channels = 0;
  int bitrate = 0;
  const char* mode = nullptr;
  bool crc = false;
  bool padding = false;
  bool raw = false;
  const char* in = nullptr;
  const char* out = nullptr;
};

struct pcm {
  int rate = 0;
  int channels = 0;
  std::vector<short> samples;  // interleaved
};

// Ends the process at once, so callers' local destructors don't run and a partly written output
// file stays on disk. Being noreturn, it lets read_wav and mode_of end on it without a return
// value.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "mp2enc: %s\n", what.c_str());
  std::exit(1);
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: mp2enc [-r RATE] [-c CHANNELS] [-b KBPS] [-m mono|stereo|joint|dual]\n"
               "              [-e] [-p] [--raw] IN OUT\n");
  std::exit(1);
}

// Accepts only a whole string holding 1 to 1000000. "48k" fails because end stops at the k, an
// empty string fails on *s, and a value too large for long is clamped by strtol and then exceeds
// the limit.
int number(const char* s) {
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  if (!*s || *end || v <= 0 || v > 1000000) fail(std::string("bad number: ") + s);
  return static_cast<int>(v);
}

options parse(int argc, char* argv[]) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances the loop's own i through the reference capture, so the loop doesn't see the value
    // again as an option or file name.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    // The dash test must follow the known options, as it sends every other dashed word to usage().
    // A lone "-" passes it and is taken as an ordinary file name.
    if (a == "-r") o.rate = number(value());
    else if (a == "-c") o.channels = number(value());
    else if (a == "-b") o.bitrate = number(value());
    else if (a == "-m") o.mode = value();
    else if (a == "-e") o.crc = true;
    else if (a == "-p") o.padding = true;
    else if (a == "--raw") o.raw = true;
    else if (a.size() > 1 && a[0] == '-') usage();
    else if (!o.in) o.in = argv[i];
    else if (!o.out) o.out = argv[i];
    else usage();
  }
  if (!o.in || !o.out) usage();
  return o;
}

std::vector<unsigned char> read_all(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (!f) fail(std::string("cannot open ") + path);
  std::vector<unsigned char> data;
  unsigned char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  std::fclose(f);
  return data;
}

// The top byte is widened before the shift because 0x80 or more moved up 24 bits would not fit a
// signed int.
uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
unsigned le16(const unsigned char* p) { return p[0] | (p[1] << 8); }

// p.channels must already be at least 1, since it forms the divisor below.
void take_samples(pcm& p, const unsigned char* data, size_t bytes) {
  const size_t frame_bytes = 2 * static_cast<size_t>(p.channels);
  // Drops an incomplete last frame so the channels stay paired: 10 bytes of stereo keep 8, giving
  // 4 samples.
  bytes -= bytes % frame_bytes;
  p.samples.resize(bytes / 2);
  // Building each sample from bytes works on any host byte order, and the int16_t step restores
  // the sign: 65535 becomes -1.
  for (size_t i = 0; i < p.samples.size(); ++i)
    p.samples[i] = static_cast<short>(static_cast<int16_t>(le16(data + 2 * i)));
}

// RIFF/WAVE: walks the chunks for "fmt " (PCM, 16 bits) and "data".
pcm read_wav(const std::vector<unsigned char>& d) {
  if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) || std::memcmp(d.data() + 8, "WAVE", 4))
    fail("not a WAV file (use --raw for headerless PCM)");
  pcm p;
  bool have_fmt = false;
  size_t pos = 12;
  // Requiring a full 8-byte chunk header also keeps the subtraction for avail from wrapping below
  // zero.
  while (pos + 8 <= d.size()) {
    const unsigned char* c = d.data() + pos;
    const size_t size = le32(c + 4);
    const size_t avail = d.size() - pos - 8;
    if (!std::memcmp(c, "fmt ", 4)) {
      // Both the declared size and the bytes really present must cover the 16 bytes read below.
      if (size < 16 || avail < 16) fail("short fmt chunk");
      // Offsets from c include the 8-byte chunk header. A format tag other than 1 is refused, even
      // an extensible header around 16-bit samples.
      if (le16(c + 8) != 1 || le16(c + 22) != 16) fail("only 16-bit PCM WAV files are supported");
      p.channels = static_cast<int>(le16(c + 10));
      p.rate = static_cast<int>(le32(c + 12));
      have_fmt = true;
    } else if (!std::memcmp(c, "data", 4)) {
      if (!have_fmt) fail("data chunk before fmt chunk");
      if (p.channels < 1 || p.channels > 2) fail("only one or two channels are supported");
      // A declared size beyond the end of the file is cut to what is there, so a truncated
      // recording still encodes.
      take_samples(p, c + 8, size < avail ? size : avail);
      return p;
    }
    // Chunks are padded to even length: a size of 5 advances pos by 14.
    pos += 8 + size + (size & 1);
  }
  fail("no data chunk");
}

// The mono test precedes the channel check, so mono is accepted for either channel count, while
// any other name with one channel fails there.
TWOLAME_MPEG_mode mode_of(const char* name, int channels) {
  if (!name) return channels == 1 ? TWOLAME_MONO : TWOLAME_STEREO;
  const std::string m = name;
  if (m == "mono") return TWOLAME_MONO;
  if (channels == 1) fail("a one-channel input can only be encoded as mono");
  if (m == "stereo") return TWOLAME_STEREO;
  if (m == "joint") return TWOLAME_JOINT_STEREO;
  if (m == "dual") return TWOLAME_DUAL_CHANNEL;
  fail("unknown mode " + m);
}

}  // namespace

int main(int argc, char* argv[]) {
  const options o = parse(argc, argv);
  const std::vector<unsigned char> data = read_all(o.in);
  pcm p;
  if (o.raw) {
    p.rate = o.rate ? o.rate : 44100;
    p.channels = o.channels ? o.channels : 2;
    if (p.channels > 2) fail("only one or two channels are supported");
    take_samples(p, data.data(), data.size());
  } else {
    p = read_wav(data);
    // For WAV input, -r and -c only confirm the header; they never override it.
    if (o.rate && o.rate != p.rate) fail("-r differs from the WAV file's rate");
    if (o.channels && o.channels != p.channels) fail("-c differs from the WAV file's channels");
  }

  twolame_options* enc = twolame_init();
  if (!enc) fail("twolame_init failed");
  twolame_set_verbosity(enc, 0);
  twolame_set_num_channels(enc, p.channels);
  twolame_set_in_samplerate(enc, p.rate);
  // Equal input and output rates mean no resampling is asked for.
  twolame_set_out_samplerate(enc, p.rate);
  twolame_set_mode(enc, mode_of(o.mode, p.channels));
  if (o.bitrate) twolame_set_bitrate(enc, o.bitrate);
  twolame_set_error_protection(enc, o.crc ? 1 : 0);
  twolame_set_padding(enc, o.padding ? TWOLAME_PAD_ALL : TWOLAME_PAD_NO);
  // Settings must be in place before this call, which validates them together. It also precedes
  // fopen, so refused settings leave an existing output file untouched.
  if (twolame_init_params(enc) != 0) fail("the encoder refused these settings");

  FILE* out = std::fopen(o.out, "wb");
  if (!out) fail(std::string("cannot create ") + o.out);
  // One frame holds 1152 samples per channel; the longest Layer II frame
  // (384 kbit/s at 32000 Hz) is 1729 bytes.
  constexpr int FRAME_SAMPLES = 1152;
  std::vector<unsigned char> buf(16384);
  // total, at and n count samples per channel, so the pointer offset is multiplied by the channel
  // count. With total 3000, the calls pass 1152, 1152 and 696.
  const size_t total = p.samples.size() / static_cast<size_t>(p.channels);
  for (size_t at = 0; at < total; at += FRAME_SAMPLES) {
    const int n = static_cast<int>(total - at < FRAME_SAMPLES ? total - at : FRAME_SAMPLES);
    const int got = twolame_encode_buffer_interleaved(enc, p.samples.data() + at * p.channels, n,
                                                      buf.data(), static_cast<int>(buf.size()));
    if (got < 0) fail("encoding failed");
    if (std::fwrite(buf.data(), 1, static_cast<size_t>(got), out) != static_cast<size_t>(got))
      fail("write failed");
  }
  // The library holds back samples that don't fill a frame; flushing pads them with silence and
  // returns the final frame, or 0 bytes if nothing is left.
  const int got = twolame_encode_flush(enc, buf.data(), static_cast<int>(buf.size()));
  if (got < 0) fail("encoding failed");
  if (std::fwrite(buf.data(), 1, static_cast<size_t>(got), out) != static_cast<size_t>(got))
    fail("write failed");
  twolame_close(&enc);
  // stdio may still hold buffered output, so a full disk can first show up here.
  if (std::fclose(out) != 0) fail("write failed");
  return 0;
}
