// WAV file output: RIFF/WAVE headers and the file the buffer process writes.
#include "wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio.h"
#include "backend.h"
#include "messages.h"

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

namespace {

// The output file and what has gone into it.
class wav_backend final : public output_backend {
 public:
  wav_backend(const std::string& name, const std::string& program) : name_(name), program_(program) {
    if (name_ == "-") {
      fd_ = STDOUT_FILENO;
      return;
    }
    fd_ = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      const char* why = std::strerror(errno);
      message("%s: cannot open the WAV file %s: %s\n", program_.c_str(), printable_name(name_).c_str(), why);
      std::exit(1);
    }
  }
  ~wav_backend() override {
    if (fd_ > STDOUT_FILENO) ::close(fd_);
  }
  wav_backend(const wav_backend&) = delete;
  wav_backend& operator=(const wav_backend&) = delete;

  bool open(const audio_format&) override {
    // A closed reader shows as EPIPE, reported once, not as a silent death
    // by signal.
    signal(SIGPIPE, SIG_IGN);
    return true;
  }

  // The first format writes the header; another one later is refused: one
  // file holds one format.
  bool change_format(const audio_format& f) override {
    if (has_header_) {
      if (f.rate == format_.rate && f.channels == format_.channels && f.format == format_.format) return true;
      message("%s: the WAV file %s holds %ld Hz, %d channel(s), %s; a stream of %ld Hz, %d "
              "channel(s), %s cannot follow in it.\n",
              program_.c_str(), shown_name().c_str(), format_.rate, format_.channels,
              audio_encoding_name(format_.format), f.rate, f.channels, audio_encoding_name(f.format));
      return false;
    }
    unsigned char header[WAV_HEADER_MAX];
    const size_t n = wav_header(header, f.rate, f.channels, f.format, WAV_STREAMING);
    if (!n) {
      message("%s: a WAV file cannot hold %s samples.\n", program_.c_str(), audio_encoding_name(f.format));
      return false;
    }
    struct stat st;
    header_at_ = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) ? lseek(fd_, 0, SEEK_CUR) : -1;
    has_header_ = true;
    format_ = f;
    return write_all(header, n);
  }

  int write(const unsigned char* data, int bytes) override {
    if (!write_all(data, static_cast<size_t>(bytes))) return -1;
    data_bytes_ += static_cast<uint64_t>(bytes);
    return bytes;
  }

  // Pads the data to an even length, fixes the sizes in the header where the
  // file can be rewritten (otherwise they stay at the streaming maximum) and
  // closes the file. Also after a failure: what was written keeps a valid
  // header.
  bool close() override {
    bool ok = true;
    if (has_header_) {
      if (data_bytes_ & 1) {
        const unsigned char pad = 0;
        ok = write_all(&pad, 1);
      }
      if (header_at_ >= 0) {
        unsigned char header[WAV_HEADER_MAX];
        const size_t n = wav_header(header, format_.rate, format_.channels, format_.format, data_bytes_);
        if (pwrite(fd_, header, n, header_at_) != static_cast<ssize_t>(n)) {
          const char* why = std::strerror(errno);
          message("%s: cannot write the sizes into the WAV file %s: %s\n", program_.c_str(), shown_name().c_str(),
                  why);
          ok = false;
        }
      }
    }
    if (fd_ > STDOUT_FILENO && ::close(fd_) < 0) {
      const char* why = std::strerror(errno);
      message("%s: cannot close the WAV file %s: %s\n", program_.c_str(), shown_name().c_str(), why);
      ok = false;
    }
    fd_ = -1;
    return ok;
  }

 private:
  // The file's name as it is printed: escaped, since the user may have
  // written anything.
  std::string shown_name() const { return name_ == "-" ? "(standard output)" : printable_name(name_); }

  bool write_all(const unsigned char* data, size_t bytes) {
    while (bytes > 0) {
      const ssize_t n = ::write(fd_, data, bytes);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const char* why = n < 0 ? std::strerror(errno) : "nothing written";
        message("%s: cannot write the WAV file %s: %s\n", program_.c_str(), shown_name().c_str(), why);
        return false;
      }
      data += n;
      bytes -= static_cast<size_t>(n);
    }
    return true;
  }

  std::string name_;
  std::string program_;
  int fd_ = -1;
  bool has_header_ = false;
  audio_format format_;
  off_t header_at_ = -1;  // where the header starts; -1 where the file cannot be rewritten
  uint64_t data_bytes_ = 0;
};

}  // namespace

std::unique_ptr<output_backend> make_wav_backend(const std::string& name, const std::string& program) {
  return std::make_unique<wav_backend>(name, program);
}
