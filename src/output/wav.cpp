// WAV file output: RIFF/WAVE headers and the file the buffer process writes.
#include "wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio.h"
#include "messages.h"
#include "sorvan.h"

namespace {

constexpr uint16_t TAG_PCM = 1;
constexpr uint16_t TAG_IEEE_FLOAT = 3;
constexpr uint16_t TAG_ALAW = 6;
constexpr uint16_t TAG_MULAW = 7;
constexpr uint16_t TAG_EXTENSIBLE = 0xFFFE;
// KSDATAFORMAT_SUBTYPE_PCM: {00000001-0000-0010-8000-00aa00389b71}.
constexpr unsigned char SUBTYPE_PCM[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                           0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
constexpr uint32_t SPEAKER_FRONT_LEFT = 0x1, SPEAKER_FRONT_RIGHT = 0x2, SPEAKER_FRONT_CENTER = 0x4;

// Fills a header from front to back without checking for room, so the caller's buffer must hold
// the longest header, WAV_HEADER_MAX bytes.
class writer {
 public:
  explicit writer(unsigned char* out) : p_(out), start_(out) {}
  void bytes(const void* s, size_t n) {
    std::memcpy(p_, s, n);
    p_ += n;
  }
  void tag(const char* four) { bytes(four, 4); }
  // Low byte first whatever the byte order of the host, as RIFF wants it: 0x1234 goes out as 34
  // 12. Bits above the low 16 are dropped.
  void u16(uint32_t v) {
    for (int i = 0; i < 2; i++) *p_++ = static_cast<unsigned char>(v >> (8 * i));
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; i++) *p_++ = static_cast<unsigned char>(v >> (8 * i));
  }
  size_t length() const { return static_cast<size_t>(p_ - start_); }

 private:
  unsigned char* p_;
  unsigned char* start_;
};

struct layout {
  uint16_t tag;
  int bits;
};

// The fmt tag and sample width of a format; tag 0 for none.
layout layout_of(int format) {
  switch (format) {
    case FMT_S16: return {TAG_PCM, 16};
    case FMT_U8: return {TAG_PCM, 8};
    case FMT_S24: return {TAG_EXTENSIBLE, 24};
    case FMT_S32: return {TAG_EXTENSIBLE, 32};
    case FMT_FLOAT: return {TAG_IEEE_FLOAT, 32};
    case FMT_ULAW: return {TAG_MULAW, 8};
    case FMT_ALAW: return {TAG_ALAW, 8};
    default: return {0, 0};
  }
}

// The output file and what has gone into it.
struct output_file {
  int fd = -1;
  // Only the pointer is kept, so the string given to wav_open must stay valid until wav_close has
  // returned.
  const char* name = nullptr;
  bool has_header = false;
  long rate = 0;
  int channels = 0;
  int format = 0;
  off_t header_at = -1;  // where the header starts; -1 where the file cannot be rewritten
  // Samples only: neither the header nor the pad byte is counted.
  uint64_t data_bytes = 0;
} out;

// The file's name as it is printed: escaped, since the user may have
// written anything.
std::string shown_name() {
  return std::strcmp(out.name, "-") == 0 ? "(standard output)" : printable_name(out.name);
}

// Loops because write may take only part of the data, to a pipe for example. A result of 0 counts
// as a failure, so that the loop cannot spin without progress.
bool write_all(const unsigned char* data, size_t bytes) {
  while (bytes > 0) {
    const ssize_t n = write(out.fd, data, bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The reason is fetched before shown_name and message run, since either may change errno.
      const char* why = n < 0 ? std::strerror(errno) : "nothing written";
      message("%s: cannot write the WAV file %s: %s\n", prgName, shown_name().c_str(), why);
      return false;
    }
    data += n;
    bytes -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Works out the chunk sizes first, since the RIFF size at the front counts what comes later, then
// writes the fields in file order. Its length depends on the format alone, not on data_bytes,
// which lets wav_close write a second header exactly over the first.
size_t wav_header(unsigned char* buffer, long rate, int channels, int format, uint64_t data_bytes) {
  const layout l = layout_of(format);
  // Past this check block is at least 1, so the division for the fact chunk is sound.
  if (!l.tag || channels < 1 || channels > 2 || rate <= 0) return 0;
  // Bytes of one sample frame: 24 bit stereo gives 2 * 3 = 6.
  const uint32_t block = static_cast<uint32_t>(channels * (l.bits / 8));
  const uint32_t fmt_size = l.tag == TAG_PCM ? 16 : l.tag == TAG_EXTENSIBLE ? 40 : 18;
  const bool fact = l.tag != TAG_PCM && l.tag != TAG_EXTENSIBLE;
  // RIFF size word, "WAVE", fmt, fact, data header: all that the RIFF size counts before the data.
  const uint32_t before_data = 4 + 8 + fmt_size + (fact ? 12 : 0) + 8;
  // The largest even data size the RIFF size can count.
  const uint64_t limit = (0xFFFFFFFFu - before_data) & ~uint64_t{1};
  // For 16 bit PCM before_data is 36 and the limit 4294967258, so WAV_STREAMING gives a RIFF size
  // of 4294967294 and the sum does not wrap.
  const uint32_t data_size = static_cast<uint32_t>(data_bytes >= limit ? limit : data_bytes);

  writer w(buffer);
  w.tag("RIFF");
  // An odd data chunk is followed by a pad byte that RIFF counts but the data size does not: 5
  // bytes of 16 bit PCM give 36 + 5 + 1 = 42 here and 5 below.
  w.u32(static_cast<uint32_t>(before_data + data_size + (data_size & 1)));
  w.tag("WAVE");
  w.tag("fmt ");
  w.u32(fmt_size);
  w.u16(l.tag);
  w.u16(static_cast<uint32_t>(channels));
  w.u32(static_cast<uint32_t>(rate));
  w.u32(static_cast<uint32_t>(rate) * block);
  w.u16(block);
  w.u16(static_cast<uint32_t>(l.bits));
  // The bytes that follow this field in the chunk: 0 for an 18 byte fmt, 22 for the extensible
  // one.
  if (fmt_size > 16) w.u16(fmt_size - 18);  // cbSize
  if (l.tag == TAG_EXTENSIBLE) {
    w.u16(static_cast<uint32_t>(l.bits));  // valid bits: all of them
    w.u32(channels == 2 ? SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT : SPEAKER_FRONT_CENTER);
    w.bytes(SUBTYPE_PCM, sizeof SUBTYPE_PCM);
  }
  if (fact) {
    w.tag("fact");
    w.u32(4);
    w.u32(data_size / block);  // sample frames
  }
  w.tag("data");
  w.u32(data_size);
  return w.length();
}

void wav_open(const char* name) {
  out = {};
  out.name = name;
  if (std::strcmp(name, "-") == 0) {
    out.fd = STDOUT_FILENO;
    return;
  }
  out.fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out.fd < 0) {
    const char* why = std::strerror(errno);
    message("%s: cannot open the WAV file %s: %s\n", prgName, printable_name(name).c_str(), why);
    std::exit(1);
  }
}

bool wav_format(long rate, int channels, int format) {
  // Later streams of the same format add nothing here, so their samples run on in the one data
  // chunk.
  if (out.has_header) {
    if (rate == out.rate && channels == out.channels && format == out.format) return true;
    message("%s: the WAV file %s holds %ld Hz, %d channel(s), %s; a stream of %ld Hz, %d "
            "channel(s), %s cannot follow in it.\n",
            prgName, shown_name().c_str(), out.rate, out.channels, audio_encoding_name(out.format), rate,
            channels, audio_encoding_name(format));
    return false;
  }
  unsigned char header[WAV_HEADER_MAX];
  // The final size is not known yet; these sizes remain if the header is never rewritten.
  const size_t n = wav_header(header, rate, channels, format, WAV_STREAMING);
  if (!n) {
    message("%s: a WAV file cannot hold %s samples.\n", prgName, audio_encoding_name(format));
    return false;
  }
  struct stat st;
  // The current offset rather than 0, since standard output may be a file that already holds
  // something. A pipe or terminal gives -1.
  out.header_at = fstat(out.fd, &st) == 0 && S_ISREG(st.st_mode) ? lseek(out.fd, 0, SEEK_CUR) : -1;
  out.has_header = true;
  out.rate = rate;
  out.channels = channels;
  out.format = format;
  return write_all(header, n);
}

// Needs a successful wav_format first, or samples would land ahead of the header. Bytes are
// counted only once the whole block is written.
bool wav_write(const unsigned char* data, size_t bytes) {
  if (!write_all(data, bytes)) return false;
  out.data_bytes += bytes;
  return true;
}

bool wav_close() {
  bool ok = true;
  if (out.has_header) {
    if (out.data_bytes & 1) {
      const unsigned char pad = 0;
      ok = write_all(&pad, 1);
    }
    if (out.header_at >= 0) {
      unsigned char header[WAV_HEADER_MAX];
      const size_t n = wav_header(header, out.rate, out.channels, out.format, out.data_bytes);
      // pwrite goes to the header's own offset and leaves the file position alone.
      if (pwrite(out.fd, header, n, out.header_at) != static_cast<ssize_t>(n)) {
        const char* why = std::strerror(errno);
        message("%s: cannot write the sizes into the WAV file %s: %s\n", prgName, shown_name().c_str(), why);
        ok = false;
      }
    }
  }
  // Standard output is left open, as it was not opened here.
  if (out.fd > STDOUT_FILENO && close(out.fd) < 0) {
    const char* why = std::strerror(errno);
    message("%s: cannot close the WAV file %s: %s\n", prgName, shown_name().c_str(), why);
    ok = false;
  }
  out.fd = -1;
  return ok;
}
