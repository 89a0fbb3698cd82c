// Fuzz target of the whole decoding path of a stream as the player reads
// it: its input on a file descriptor (a source of the engine), the frame
// finder, each frame looked at before it is decoded, and the decoder
// (Layers I, II and III, the synthesis), as the player's frame loop drives
// them.
//
// Input: one control byte, then the stream, which the input takes from a
// memory file. Control bits:
//   0-1  synthesis: 1:1, 2:1, 4:1 or n-to-m (to 8000 Hz from rates above
//        24000 Hz, to 48000 Hz otherwise)
//   2-3  channel selection: both, left, right, mix
//   4    8-bit output
//   5    resynchronisation on a damaged header (-y)
//   6    every frame played twice (-h 2)
//   7    every other frame skipped (-d 2), and one step back after frame 10
//
// Only the first frames are decoded (fuzz_support::DECODED_FRAMES); the
// rest of the stream goes on through the finder and into the reservoir
// without the synthesis, as frames skipped on the way to a start position
// do.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "http.h"
#include "input.h"
#include "input_stream.h"
#include "sorvan/decoder.h"
#include "stream.h"

namespace {

// Bounds the loop: an input of the smallest frames, each played twice (-h 2).
constexpr int MAX_STREAM_FRAMES = 2000;
constexpr int STEP_BACK_AT = 10;

// What play_frame does on a header that may change the output: the
// synthesis family and, for the converter, a rate for the stream's.
void configure(sorvan_decoder* d, const sorvan_options& base, long rate, int mode, int eight_bit, int select) {
  sorvan_options o = base;
  o.channels = select;
  // A single channel chosen goes to both outputs; else as decoded.
  o.output_channels = select == 0 || select == 1 ? 2 : 0;
  o.reduction = mode;
  o.rate = mode == 3 ? (rate > 24000 ? 8000 : 48000) : 0;
  o.encoding = eight_bit ? SORVAN_U8 : SORVAN_S16;
  sorvan_decoder_configure(d, &o);
}

}  // namespace

int fuzz_stream_one(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int control = data[0];
  data++;
  size--;

  const int fd = memfd_create("stream", 0);
  if (fd < 0) return 0;
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) {
      close(fd);
      return 0;
    }
    done += static_cast<size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);

  sorvan_options base;
  sorvan_options_default(&base);
  base.quiet = 1;
  base.resync = (control >> 5) & 1;
  base.open_without_audio = 1;
  base.every_frame = 1;
  const int halfspeed = (control & 64) ? 2 : 0;
  const bool skipping = control & 128;
  const int mode = control & 3;
  const int eight_bit = (control >> 4) & 1;
  const int selections[4] = {SORVAN_BOTH, SORVAN_LEFT, SORVAN_RIGHT, SORVAN_MIX};
  const int select = selections[(control >> 2) & 3];

  http_session http;
  input_stream in;
  input_open(in, http, nullptr, fd, base, true);
  sorvan_decoder* d = in.decoder;
  bool stepped_back = false;
  unsigned long last_head = 0;
  int repeats = 0;
  for (int n = 0; d && n < MAX_STREAM_FRAMES; n++) {
    // A repetition of slow play decodes the frame before again.
    const bool repeated = repeats > 0;
    if (repeated) {
      repeats--;
    } else {
      const sorvan_pcm* next;
      if (sorvan_peek(d, &next) != SORVAN_OK) break;
      if (change_level(next->header, last_head, next->part_start) >= 2)
        configure(d, base, next->frame_rate, mode, eight_bit, select);
      last_head = next->header;
      repeats = halfspeed ? halfspeed - 1 : 0;
    }
    if ((skipping && (n & 1)) || n >= fuzz_support::DECODED_FRAMES) {
      if (!repeated) sorvan_skip(d);
      continue;
    }
    const sorvan_pcm* pcm;
    const int r = repeated ? sorvan_decode_again(d, &pcm) : sorvan_read(d, &pcm);
    // The player ends the run on a frame the decoder refuses.
    if (r == SORVAN_BAD_FRAME) break;
    if (skipping && !stepped_back && n == STEP_BACK_AT) {
      stepped_back = true;
      repeats = 0;
      sorvan_seek(d, sorvan_tell(d) - 2 * 1152);
    }
  }
  input_close(in);  // closes the memory file
  return 0;
}

#ifndef SORVAN_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz_stream_one(data, size); }
#endif
