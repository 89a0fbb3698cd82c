// Samples into the caller's memory, and whole files or buffers into one
// block: for loaders and bindings, without a call per frame.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine.h"

namespace {


int output_channels_of(const sorvan_decoder* d) { return d->info.output_channels > 0 ? d->info.output_channels : 1; }

int unit_of(const sorvan_decoder* d) { return sample_bytes(d->options.encoding) * output_channels_of(d); }

// A 24-bit sample in the machine's byte order, and back.
int32_t s24_of(const unsigned char* p) {
  int32_t v = 0;
  std::memcpy(&v, p, 3);  // the low three bytes on a little-endian machine
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v >>= 8;
#endif
  return static_cast<int32_t>(static_cast<uint32_t>(v) << 8) >> 8;
}

void put_s24(unsigned char* p, int32_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = static_cast<int32_t>(static_cast<uint32_t>(v) << 8);
#endif
  std::memcpy(p, &v, 3);
}

// One two-channel sample mixed into one channel, as the decoder mixes for
// one output channel; the companded codes keep the left channel.
template <class T>
void mix_two(const unsigned char* in, unsigned char* out) {
  T l, r;
  std::memcpy(&l, in, sizeof l);
  std::memcpy(&r, in + sizeof l, sizeof r);
  const T m = static_cast<T>((static_cast<double>(l) + static_cast<double>(r)) / 2);
  std::memcpy(out, &m, sizeof m);
}

void mix_sample(int encoding, const unsigned char* in, unsigned char* out) {
  switch (encoding) {
    case SORVAN_S16: return mix_two<int16_t>(in, out);
    case SORVAN_S32: return mix_two<int32_t>(in, out);
    case SORVAN_F32: return mix_two<float>(in, out);
    case SORVAN_U8: return mix_two<uint8_t>(in, out);
    case SORVAN_S8: return mix_two<int8_t>(in, out);
    case SORVAN_S24: return put_s24(out, static_cast<int32_t>((int64_t{s24_of(in)} + s24_of(in + 3)) / 2));
    default: *out = *in; return;
  }
}

// n samples of a frame of `from` channels into the output's `to` channels:
// a stream whose channel count changes (output_channels 0) still fills the
// caller's buffer in one layout.
void copy_samples(unsigned char* out, const unsigned char* in, size_t n, int from, int to, int encoding) {
  const size_t b = static_cast<size_t>(sample_bytes(encoding));
  if (from == to) {
    std::memcpy(out, in, n * b * static_cast<size_t>(to));
  } else if (from == 1) {
    for (size_t i = 0; i < n; i++) {
      std::memcpy(out + 2 * i * b, in + i * b, b);
      std::memcpy(out + (2 * i + 1) * b, in + i * b, b);
    }
  } else {
    for (size_t i = 0; i < n; i++) mix_sample(encoding, in + 2 * i * b, out + i * b);
  }
}

// The silence of an encoding: 0 but for unsigned 8 bits and the 8-bit
// codes, whose zero is a code of its own.
unsigned char silence_of(int encoding) {
  switch (encoding) {
    case SORVAN_U8: return 0x80;
    case SORVAN_ULAW: return 0xff;
    case SORVAN_ALAW: return 0xd5;
    default: return 0;
  }
}

// The whole-buffer result: the block, and the decoder whose facts it
// points to.
// The block's memory. One larger than the C library ever keeps in its heap
// (it maps those itself, freshly at every call) is mapped here and asks for
// huge pages: the samples of many minutes of audio otherwise cost a page
// fault per 4 KB, near half the time of their decoding. Smaller ones come
// from malloc, whose heap gives them again without a fault from the second
// call on.
struct pcm_memory {
  unsigned char* data = nullptr;
  size_t bytes = 0;         // room at data
  void* map = nullptr;      // the mapping, nullptr when from malloc
  size_t map_bytes = 0;
};

constexpr size_t HUGE_PAGE = size_t{2} << 20;
constexpr size_t MAP_FROM = size_t{32} << 20;  // glibc's largest mmap threshold on 64 bits

void release(pcm_memory& m) {
  if (m.map)
    munmap(m.map, m.map_bytes);
  else
    std::free(m.data);
  m = {};
}

// Room for bytes (at least 1), keeping the first `keep` bytes; false when out
// of memory (m is then as it was).
bool reserve(pcm_memory& m, size_t bytes, size_t keep) {
  bytes = std::max<size_t>(bytes, 1);
  pcm_memory n;
  if (bytes >= MAP_FROM) {
    const size_t whole = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE + HUGE_PAGE;
    void* map = mmap(nullptr, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return false;
    const uintptr_t at = (reinterpret_cast<uintptr_t>(map) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    n = {reinterpret_cast<unsigned char*>(at), whole - (at - reinterpret_cast<uintptr_t>(map)), map, whole};
    madvise(n.data, n.bytes, MADV_HUGEPAGE);  // a hint: without it, small pages
  } else if (!m.map) {
    auto* more = static_cast<unsigned char*>(std::realloc(m.data, bytes));
    if (!more) return false;
    m.data = more;
    m.bytes = bytes;
    return true;
  } else {
    n.data = static_cast<unsigned char*>(std::malloc(bytes));
    if (!n.data) return false;
    n.bytes = bytes;
  }
  if (keep) std::memcpy(n.data, m.data, keep);
  release(m);
  m = n;
  return true;
}

// Gives back the room past the first `used` bytes.
void fit(pcm_memory& m, size_t used) {
  if (!m.map) {
    if (auto* less = static_cast<unsigned char*>(std::realloc(m.data, std::max<size_t>(used, 1)))) {
      m.data = less;
      m.bytes = std::max<size_t>(used, 1);
    }
    return;
  }
  const long page = sysconf(_SC_PAGESIZE);
  const size_t p = page > 0 ? static_cast<size_t>(page) : 4096;
  auto* end = static_cast<unsigned char*>(m.map) + m.map_bytes;
  const uintptr_t cut = (reinterpret_cast<uintptr_t>(m.data + used) + p - 1) & ~(p - 1);
  auto* from = reinterpret_cast<unsigned char*>(cut);
  if (from < end && munmap(from, static_cast<size_t>(end - from)) == 0) {
    m.map_bytes = static_cast<size_t>(from - static_cast<unsigned char*>(m.map));
    m.bytes = static_cast<size_t>(from - m.data);
  }
}

struct audio_block {
  sorvan_audio audio;
  sorvan_decoder* decoder;
  pcm_memory memory;
};

// Samples per channel a whole stream likely gives, for the block's first
// size: the audio's bytes at the first frame's bit rate, or the information
// frame's count where that is less (a stream of variable rate; a count
// beyond the bytes is a lie).
size_t first_guess(const sorvan_decoder* d) {
  const sorvan_info& i = d->info;
  constexpr size_t SMALL = 1 << 16;
  if (!i.ready || i.rate <= 0 || i.bitrate <= 0 || i.audio_end <= i.audio_start) return SMALL;
  const double frame_bytes = i.bitrate * 125.0 * i.samples_per_frame / static_cast<double>(i.rate);
  double frames = static_cast<double>(i.audio_end - i.audio_start) / frame_bytes;
  if (i.info_frames > 0 && static_cast<double>(i.info_frames) < frames) frames = static_cast<double>(i.info_frames);
  const double samples = (frames + 2) * i.samples_per_frame * static_cast<double>(i.output_rate) / static_cast<double>(i.rate);
  return std::max(SMALL, static_cast<size_t>(std::min(samples, 1e12)));
}

int decode_whole(sorvan_decoder* d, int64_t start, int64_t stop, sorvan_audio** out) {
  if (start < 0) start = 0;
  // A whole stream needs no scan of its headers first: its block grows.
  const bool all = start == 0 && stop < 0;
  int exact = 0;
  const int64_t length = all ? -1 : sorvan_length(d, &exact);
  if (length == SORVAN_NO_MEMORY) return SORVAN_NO_MEMORY;
  if (stop < 0 || (length >= 0 && exact == 1 && stop > length)) stop = length >= 0 && exact == 1 ? length : -1;
  if (stop >= 0 && stop < start) stop = start;
  if (start > 0) {
    if (const int r = sorvan_seek(d, start); r < 0) return r;
  }
  const size_t unit = static_cast<size_t>(unit_of(d));
  // Sizes are checked before they are multiplied (an information frame may
  // claim any length).
  const size_t most = (SIZE_MAX - 1) / unit / 2;
  if (stop >= 0 && static_cast<uint64_t>(stop - start) > most) return SORVAN_NO_MEMORY;
  size_t capacity = stop >= 0 ? static_cast<size_t>(stop - start) : std::min(all ? first_guess(d) : 1 << 16, most);
  auto* block = static_cast<audio_block*>(std::calloc(1, sizeof(audio_block)));
  if (!block) return SORVAN_NO_MEMORY;
  pcm_memory& memory = block->memory;
  if (!reserve(memory, capacity * unit + 1, 0)) {
    std::free(block);
    return SORVAN_NO_MEMORY;
  }
  size_t have = 0;
  int r = SORVAN_OK;
  for (;;) {
    const size_t want = stop >= 0 ? static_cast<size_t>(stop - start) - have : capacity - have;
    if (!want) {
      if (stop >= 0) break;
      // Of unknown length: twice the room.
      if (capacity > most / 2) {
        r = SORVAN_NO_MEMORY;
        break;
      }
      if (!reserve(memory, 2 * capacity * unit + 1, have * unit)) {
        r = SORVAN_NO_MEMORY;
        break;
      }
      capacity *= 2;
      continue;
    }
    size_t got = 0;
    r = sorvan_read_samples(d, memory.data + have * unit, want, &got);
    have += got;
    if (r == SORVAN_OK) continue;
    break;
  }
  if (r == SORVAN_END || r == SORVAN_OK) r = SORVAN_OK;
  if (r < 0 || r == SORVAN_NEED_MORE) {
    release(memory);
    std::free(block);
    return r < 0 ? r : SORVAN_IO_ERROR;
  }
  // A guess too large gives its rest back.
  if (have < capacity) fit(memory, have * unit + 1);
  sorvan_audio& a = block->audio;
  a.size = sizeof a;
  a.data = memory.data;
  a.bytes = have * unit;
  a.frames = static_cast<int64_t>(have);
  a.rate = d->info.output_rate;
  a.channels = d->info.output_channels;
  a.encoding = d->options.encoding;
  a.info = &d->info;
  a.tags = &d->tags;
  block->decoder = d;
  *out = &a;
  return SORVAN_OK;
}

int whole_of(sorvan_decoder* d, int error, int64_t start, int64_t stop, sorvan_audio** audio) {
  if (!d) return error;
  const int r = decode_whole(d, start, stop, audio);
  if (r != SORVAN_OK) sorvan_decoder_free(d);
  return r;
}

}  // namespace

extern "C" {

int sorvan_read_into(sorvan_decoder* d, void* out, size_t room, const sorvan_pcm** pcm) {
  if (pcm) *pcm = nullptr;
  if (!d) return SORVAN_BAD_ARGUMENT;
  if (!pcm || (!out && room)) return decoder_fail(d, SORVAN_BAD_ARGUMENT);
  engine* e = d->src;
  if (e && out) {
    e->direct = static_cast<unsigned char*>(out);
    e->direct_room = room;
    e->direct_channels = output_channels_of(d);
    e->direct_hit = false;
  }
  const int r = sorvan_read(d, pcm);
  if (d->src) d->src->direct = nullptr;
  return r;
}

int sorvan_read_samples(sorvan_decoder* d, void* out, size_t frames, size_t* got) {
  if (got) *got = 0;
  if (!d || !got || (!out && frames)) return SORVAN_BAD_ARGUMENT;
  auto* to = static_cast<unsigned char*>(out);
  engine* e = d->src;
  for (;;) {
    e = d->src;
    if (e && e->left_bytes) {
      const size_t out_unit = static_cast<size_t>(unit_of(d));
      const size_t n = std::min(frames - *got, e->left_bytes / e->left_unit);
      if (e->left_data)
        copy_samples(to + *got * out_unit, e->left_data, n, e->left_channels, output_channels_of(d),
                     d->options.encoding);
      else
        std::memset(to + *got * out_unit, silence_of(d->options.encoding), n * out_unit);
      if (e->left_data) e->left_data += n * e->left_unit;
      e->left_bytes -= n * e->left_unit;
      *got += n;
    }
    if (*got == frames) return SORVAN_OK;
    // Where a whole frame surely fits, it is decoded straight into out.
    const size_t unit = static_cast<size_t>(unit_of(d));
    unsigned char* const next = to + *got * unit;
    if (e) {
      e->direct = next;
      e->direct_room = (frames - *got) * unit;
      e->direct_channels = output_channels_of(d);
      e->direct_hit = false;
    }
    const sorvan_pcm* pcm;
    const int r = sorvan_read(d, &pcm);
    e = d->src;
    if (!e) return r;
    e->direct = nullptr;
    if (r == SORVAN_OK && e->direct_hit) {
      // Decoded in place: only a trimmed start is moved to the front.
      if (pcm->data != next) std::memmove(next, pcm->data, pcm->bytes);
      *got += pcm->bytes / unit;
      continue;
    }
    if (r == SORVAN_OK) {
      e->left_data = pcm->data;
      e->left_bytes = pcm->bytes;
      e->left_channels = pcm->channels == 2 ? 2 : 1;
      e->left_unit = static_cast<size_t>(sample_bytes(pcm->encoding) * e->left_channels);
      continue;
    }
    if (r == SORVAN_BAD_FRAME && pcm) {
      // A refused frame plays as silence of its length: places hold.
      const int64_t n = e->out_pos - pcm->position;
      e->left_data = nullptr;
      e->left_channels = output_channels_of(d);
      e->left_unit = static_cast<size_t>(unit_of(d));
      e->left_bytes = n > 0 ? static_cast<size_t>(n) * e->left_unit : 0;
      continue;
    }
    if (r == SORVAN_BAD_FRAME) continue;
    return r;
  }
}

int sorvan_decode_file(const char* path, const sorvan_options* options, int64_t start, int64_t stop,
                       sorvan_audio** audio) {
  if (!audio) return SORVAN_BAD_ARGUMENT;
  *audio = nullptr;
  int error;
  sorvan_decoder* d = sorvan_open_file(path, options, &error);
  return whole_of(d, error, start, stop, audio);
}

int sorvan_decode_memory(const void* data, size_t bytes, const sorvan_options* options, int64_t start,
                         int64_t stop, sorvan_audio** audio) {
  if (!audio) return SORVAN_BAD_ARGUMENT;
  *audio = nullptr;
  int error;
  sorvan_decoder* d = sorvan_open_memory(data, bytes, options, &error);
  return whole_of(d, error, start, stop, audio);
}

void sorvan_audio_free(sorvan_audio* audio) {
  if (!audio) return;
  auto* block = reinterpret_cast<audio_block*>(audio);
  release(block->memory);
  sorvan_decoder_free(block->decoder);
  std::free(block);
}

}  // extern "C"
