// Fuzz target of the whole decoding path of a stream: the buffered reader
// over a file descriptor, frame synchronisation and header decoding,
// read_frame, and the decoder behind its public interface (Layers I, II and
// III, the synthesis), as the player's frame loop drives them.
//
// Input: one control byte, then the stream, which the reader takes from a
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
// rest of the stream goes on through the frame layer and into the reservoir
// without the synthesis, as frames skipped on the way to a start position
// do.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "frames.h"
#include "fuzz_support.h"
#include "input.h"
#include "sorvan/decoder.h"

namespace {

// Bounds the loop: an input of the smallest frames, each played twice (-h 2).
constexpr int MAX_STREAM_FRAMES = 2000;
constexpr int STEP_BACK_AT = 10;

// One decoder for every input, reset for each, as the player keeps one.
sorvan_decoder* player_decoder() {
  static sorvan_decoder* const d = sorvan_decoder_new(nullptr, nullptr);
  return d;
}

// The player's hand-over of the frame read last to the decoder: a break in
// the main data first, a repeated frame decoded again.
void take_history_break() {
  if (!history_break) return;
  history_break = false;
  sorvan_decoder_forget_reservoir(player_decoder());
}

void skip_frame(void* = nullptr) {
  take_history_break();
  if (frame_repeated) return;
  sorvan_skip_frame(player_decoder(), frame_data(), static_cast<size_t>(frame_delivered()),
                    static_cast<size_t>(frame_size()));
}

int decode_frame(const sorvan_pcm** pcm) {
  take_history_break();
  if (frame_repeated) return sorvan_decode_again(player_decoder(), pcm);
  return sorvan_decode_frame(player_decoder(), frame_data(), static_cast<size_t>(frame_delivered()),
                             static_cast<size_t>(frame_size()), pcm);
}

// What play_frame does on a header that may change the output: the
// synthesis family and, for the converter, a rate for the stream's.
void configure(const frame_header* f, int mode, int eight_bit, int select) {
  sorvan_options o;
  sorvan_options_default(&o);
  o.channels = select;
  // A single channel chosen goes to both outputs; else as decoded.
  o.output_channels = select == 0 || select == 1 ? 2 : 0;
  o.reduction = mode;
  const long rate = freqs[f->freq_index];
  o.rate = mode == 3 ? (rate > 24000 ? 8000 : 48000) : 0;
  o.encoding = eight_bit ? SORVAN_U8 : SORVAN_S16;
  sorvan_decoder_configure(player_decoder(), &o);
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

  input_opts.quiet = 1;
  input_opts.resync = (control >> 5) & 1;
  input_opts.halfspeed = (control & 64) ? 2 : 0;
  const bool skipping = control & 128;
  const int mode = control & 3;
  const int eight_bit = (control >> 4) & 1;
  const int selections[4] = {SORVAN_BOTH, SORVAN_LEFT, SORVAN_RIGHT, SORVAN_MIX};
  const int select = selections[(control >> 2) & 3];

  frame_header fr{};
  sorvan_decoder_reset(player_decoder());
  open_stream(nullptr, fd);
  read_frame_init();
  bool stepped_back = false;
  for (int n = 0; n < MAX_STREAM_FRAMES && read_frame(&fr); n++) {
    if (n == 0 || fr.change_level >= 2) configure(&fr, mode, eight_bit, select);
    if ((skipping && (n & 1)) || n >= fuzz_support::DECODED_FRAMES) {
      skip_frame();
      continue;
    }
    const sorvan_pcm* pcm;
    // The player ends the run on a frame the decoder refuses.
    if (decode_frame(&pcm) == SORVAN_BAD_FRAME) break;
    if (skipping && !stepped_back && n == STEP_BACK_AT) {
      stepped_back = true;
      rd->back_frame(&fr, 2, skip_frame, nullptr);
    }
  }
  rd->close();
  input_opts.halfspeed = 0;
  input_opts.resync = 0;
  return 0;
}

#ifndef SORVAN_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz_stream_one(data, size); }
#endif
