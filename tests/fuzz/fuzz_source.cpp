// Fuzz target of the decoder's sources: the input opened in memory or
// through callbacks, its facts and length read, seeks to places the input
// gives, and reads by frame (sorvan_read) and into a buffer of samples
// (sorvan_read_samples), as a program with a file or a socket drives them.
// Every result must agree with the facts: positions within the stream and
// moving by what was read, PCM within what a frame can give.
//
// Control bytes:
//   0: bits 0-1 the source: memory, callbacks that seek and tell their
//      length, callbacks that only read forward, callbacks whose seeks are
//      costly (a network); bit 2 callbacks that have nothing yet at every
//      third read, bit 3 a reconnect (a gap) half way; bit 4 gapless off,
//      bit 5 resynchronisation off; bits 6-7 the encoding (16, 24 or 32
//      bits, float)
//   1: bits 0-2 the callbacks' largest read (in memory: 0 decodes a piece
//      through the whole-buffer call too), bits 3-4 the reduction, bits 5-6
//      the channels (both, left, right, mix), bit 7 one output channel
//   2-7: three seek targets, 16 bits each, in 1/32768 of the length (up to
//        twice it, past the end), or in samples where the length is unknown
// then the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_library.h"

namespace {

// Samples per channel of one sorvan_read_samples call: less than a frame
// of 1152, more than one of 576, so that calls end inside frames and cross
// them.
constexpr size_t SAMPLES_PER_CALL = 700;
// Calls in a row that may answer "nothing yet" before the input gives up.
constexpr int MOST_WAITS = 64;

struct callback_source {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  size_t most;  // bytes one read hands out at most
  bool waits;   // every third read has nothing yet
  bool gap;     // a reconnect half way
  unsigned reads = 0;
  bool gap_done = false;
};

long read_source(void* user, void* buffer, size_t bytes) {
  callback_source& s = *static_cast<callback_source*>(user);
  if (s.waits && ++s.reads % 3 == 0) return SORVAN_IO_AGAIN;
  if (s.gap && !s.gap_done && s.pos >= s.size / 2) {
    s.gap_done = true;
    return SORVAN_IO_GAP;
  }
  const size_t n = std::min({bytes, s.most, s.size - s.pos});
  std::memcpy(buffer, s.data + s.pos, n);
  s.pos += n;
  return static_cast<long>(n);
}

int seek_source(void* user, int64_t offset) {
  callback_source& s = *static_cast<callback_source*>(user);
  if (offset < 0 || static_cast<uint64_t>(offset) > s.size) return -1;
  s.pos = static_cast<size_t>(offset);
  return 0;
}

int64_t source_length(void* user) { return static_cast<int64_t>(static_cast<callback_source*>(user)->size); }

void check_text(const char* s) {
  if (!s) __builtin_trap();
  fuzz_support::touch(reinterpret_cast<const unsigned char*>(s), std::strlen(s));
}

void check_facts(const sorvan_decoder* d) {
  const sorvan_info* info = sorvan_info_of(d);
  const sorvan_tags* tags = sorvan_tags_of(d);
  if (!info || !tags) __builtin_trap();
  if (info->ready && ((info->channels != 1 && info->channels != 2) || info->rate <= 0 ||
                      info->layer < 1 || info->layer > 3 || info->output_channels < 1 ||
                      info->output_channels > 2 || info->output_rate <= 0))
    __builtin_trap();
  for (const char* s : {tags->title, tags->artist, tags->album, tags->year, tags->genre, tags->track, tags->comment})
    check_text(s);
  if (tags->count && !tags->all) __builtin_trap();
  for (size_t i = 0; i < tags->count; i++) {
    const sorvan_tag& t = tags->all[i];
    check_text(t.key);
    check_text(t.value);
    if (t.count < 1 || !t.values) __builtin_trap();
    for (size_t v = 0; v < t.count; v++) check_text(t.values[v]);
  }
}

}  // namespace

int fuzz_source_one(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const unsigned c0 = data[0], c1 = data[1];
  const uint8_t* targets = data + 2;
  data += 8;
  size -= 8;

  sorvan_options o;
  sorvan_options_default(&o);
  o.gapless = !((c0 >> 4) & 1);
  o.resync = !((c0 >> 5) & 1);
  const int encodings[4] = {SORVAN_S16, SORVAN_S24, SORVAN_S32, SORVAN_F32};
  o.encoding = encodings[(c0 >> 6) & 3];
  o.reduction = static_cast<int>((c1 >> 3) & 3);
  o.rate = 22050;
  const int channels[4] = {SORVAN_BOTH, SORVAN_LEFT, SORVAN_RIGHT, SORVAN_MIX};
  o.channels = channels[(c1 >> 5) & 3];
  o.output_channels = (c1 & 128) ? 1 : 0;

  const int kind = static_cast<int>(c0 & 3);
  // Reads of 16 bytes to 256 KiB.
  callback_source src{data, size, 0, size_t{16} << (2 * (c1 & 7)), ((c0 >> 2) & 1) != 0, ((c0 >> 3) & 1) != 0};
  sorvan_io io{};
  io.size = sizeof io;
  io.read = read_source;
  if (kind != 2) {
    io.seek = seek_source;
    io.length = source_length;
  }
  io.flags = kind == 3 ? SORVAN_IO_COSTLY_SEEK : 0;

  int error = 0;
  sorvan_decoder* d = kind == 0 ? sorvan_open_memory(data, size, &o, &error)
                                : sorvan_open_callbacks(&io, &src, &o, &error);
  if (!d) {
    if (error >= 0) __builtin_trap();  // a failure must say why
    return 0;
  }
  check_facts(d);
  int exact = 0, frames_exact = 0;
  const int64_t length = sorvan_length(d, &exact);
  const int64_t frame_count = sorvan_frame_count(d, &frames_exact);
  if (length < -1 || frame_count < -1) __builtin_trap();
  // Where the length is exact and the source was scanned, no position lies
  // past it. (A source that cannot be scanned takes an information frame's
  // count for exact, and the stream may go on past it; so does one whose
  // reads had nothing yet during the scan.)
  const bool bounded = length >= 0 && exact == 1 && (kind == 0 || (kind == 1 && !src.waits));

  int decoded = 0, waits = 0;
  for (int s = 0; s < 3 && decoded < fuzz_support::DECODED_FRAMES; s++) {
    const int64_t fraction = targets[2 * s] | targets[2 * s + 1] << 8;
    const int64_t to = length > 0 ? length * fraction / 32768 : fraction * 37;
    sorvan_seek(d, to);
    for (int n = 0; n < 3 && decoded < fuzz_support::DECODED_FRAMES && waits < MOST_WAITS; n++) {
      const int64_t at = sorvan_tell(d);
      if (at < 0 || (bounded && at > length)) __builtin_trap();
      if (n % 2 == 0) {
        const sorvan_pcm* pcm = nullptr;
        const int r = sorvan_read(d, &pcm);
        if (r == SORVAN_END) break;
        if (r == SORVAN_NEED_MORE) {
          waits++;
          continue;
        }
        decoded++;
        if (r != SORVAN_OK) continue;
        fuzz_library::check_pcm(pcm);
        // The next sample to be read follows the frame's last.
        const size_t frame_bytes = static_cast<size_t>(pcm->channels) * fuzz_library::sample_bytes(pcm->encoding);
        if (sorvan_tell(d) != pcm->position + static_cast<int64_t>(pcm->bytes / frame_bytes)) __builtin_trap();
      } else {
        // Exactly the room asked for, so that a sample written past it is
        // caught.
        const sorvan_info* info = sorvan_info_of(d);
        const size_t room = SAMPLES_PER_CALL * static_cast<size_t>(info->ready ? info->output_channels : 2) *
                            fuzz_library::sample_bytes(o.encoding);
        const std::unique_ptr<unsigned char[]> out(new unsigned char[room]);
        size_t got = SAMPLES_PER_CALL + 1;
        const int r = sorvan_read_samples(d, out.get(), SAMPLES_PER_CALL, &got);
        if (got > SAMPLES_PER_CALL || (r == SORVAN_OK && got != SAMPLES_PER_CALL)) __builtin_trap();
        // At the end, a place asked for past it falls back to the end.
        const int64_t after = sorvan_tell(d);
        if (r >= 0 && r != SORVAN_END && after != at + static_cast<int64_t>(got)) __builtin_trap();
        if (r == SORVAN_END && after > at + static_cast<int64_t>(got)) __builtin_trap();
        if (r == SORVAN_NEED_MORE) waits++;
        decoded += static_cast<int>(got / 1152) + 1;
        if (r == SORVAN_END) break;
      }
    }
  }
  check_facts(d);
  sorvan_decoder_free(d);

  // The whole-buffer call on a short piece from the first target.
  if (kind == 0 && (c1 & 7) == 0) {
    const int64_t start = length > 0 ? length * (targets[0] | targets[1] << 8) / 32768 : 0;
    sorvan_audio* audio = nullptr;
    if (sorvan_decode_memory(data, size, &o, start, start + 2 * 1152, &audio) == SORVAN_OK) {
      if (!audio || audio->frames < 0 || audio->frames > 2 * 1152 ||
          audio->bytes != static_cast<size_t>(audio->frames) * static_cast<size_t>(audio->channels) *
                              fuzz_library::sample_bytes(audio->encoding))
        __builtin_trap();
      fuzz_support::touch(static_cast<const unsigned char*>(audio->data), audio->bytes);
    }
    sorvan_audio_free(audio);
  }
  return 0;
}

#ifndef SORVAN_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz_source_one(data, size); }
#endif
