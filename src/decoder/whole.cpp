// Samples into the caller's memory, and whole files or buffers into one
// block: for loaders and bindings, without a call per frame.
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine.h"

namespace {

int unit_of(const sorvan_decoder* d) {
  const sorvan_info& i = d->info;
  int bytes;
  switch (d->options.encoding) {
    case SORVAN_S16: bytes = 2; break;
    case SORVAN_S24: bytes = 3; break;
    case SORVAN_S32:
    case SORVAN_F32: bytes = 4; break;
    default: bytes = 1; break;
  }
  return bytes * (i.output_channels > 0 ? i.output_channels : 1);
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
struct audio_block {
  sorvan_audio audio;
  sorvan_decoder* decoder;
};

int decode_whole(sorvan_decoder* d, int64_t start, int64_t stop, sorvan_audio** out) {
  int exact;
  const int64_t length = sorvan_length(d, &exact);
  if (length == SORVAN_NO_MEMORY) return SORVAN_NO_MEMORY;
  if (start < 0) start = 0;
  if (stop < 0 || (length >= 0 && exact == 1 && stop > length)) stop = length >= 0 && exact == 1 ? length : -1;
  if (stop >= 0 && stop < start) stop = start;
  if (start > 0) {
    if (const int r = sorvan_seek(d, start); r < 0) return r;
  }
  const size_t unit = static_cast<size_t>(unit_of(d));
  size_t capacity = stop >= 0 ? static_cast<size_t>(stop - start) : 1 << 16;
  auto* block = static_cast<audio_block*>(std::calloc(1, sizeof(audio_block)));
  if (!block) return SORVAN_NO_MEMORY;
  unsigned char* data = static_cast<unsigned char*>(std::malloc(capacity * unit + 1));
  if (!data) {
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
      unsigned char* more = static_cast<unsigned char*>(std::realloc(data, 2 * capacity * unit + 1));
      if (!more) {
        r = SORVAN_NO_MEMORY;
        break;
      }
      data = more;
      capacity *= 2;
      continue;
    }
    size_t got = 0;
    r = sorvan_read_samples(d, data + have * unit, want, &got);
    have += got;
    if (r == SORVAN_OK) continue;
    break;
  }
  if (r == SORVAN_END || r == SORVAN_OK) r = SORVAN_OK;
  if (r < 0 || r == SORVAN_NEED_MORE) {
    std::free(data);
    std::free(block);
    return r < 0 ? r : SORVAN_IO_ERROR;
  }
  sorvan_audio& a = block->audio;
  a.size = sizeof a;
  a.data = data;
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

int sorvan_read_samples(sorvan_decoder* d, void* out, size_t frames, size_t* got) {
  if (got) *got = 0;
  if (!d || !got || (!out && frames)) return SORVAN_BAD_ARGUMENT;
  auto* to = static_cast<unsigned char*>(out);
  engine* e = d->src;
  for (;;) {
    e = d->src;
    if (e && e->left_bytes) {
      const size_t unit = e->left_unit;
      const size_t n = std::min(frames - *got, e->left_bytes / unit);
      if (e->left_data)
        std::memcpy(to + *got * unit, e->left_data, n * unit);
      else
        std::memset(to + *got * unit, silence_of(d->options.encoding), n * unit);
      if (e->left_data) e->left_data += n * unit;
      e->left_bytes -= n * unit;
      *got += n;
    }
    if (*got == frames) return SORVAN_OK;
    const sorvan_pcm* pcm;
    const int r = sorvan_read(d, &pcm);
    e = d->src;
    if (r == SORVAN_OK) {
      e->left_data = pcm->data;
      e->left_bytes = pcm->bytes;
      e->left_unit = static_cast<size_t>(unit_of(d));
      if (!e->left_unit) e->left_unit = 1;
      continue;
    }
    if (r == SORVAN_BAD_FRAME && pcm) {
      // A refused frame plays as silence of its length: places hold.
      const int64_t n = e->out_pos - pcm->position;
      e->left_data = nullptr;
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
  std::free(audio->data);
  sorvan_decoder_free(block->decoder);
  std::free(block);
}

}  // extern "C"
