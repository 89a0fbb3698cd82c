// Fuzz target of the whole decoding path of a stream: the buffered reader
// over a file descriptor, frame synchronisation and header decoding,
// read_frame with its frame buffers, the Layer I, II and III decoders and
// the synthesis functions, as the player's frame loop drives them.
//
// Input: one control byte, then the stream, which the reader takes from a
// memory file. Control bits:
//   0-1  synthesis: 1:1, 2:1, 4:1 or n-to-m (to 8000 Hz from rates above
//        24000 Hz, to 48000 Hz otherwise)
//   2-3  channel selection: both, left, right, mix
//   4    8-bit output
//   5    resynchronisation on a damaged header (-y)
//   6    every frame played twice (-h 2)
//   7    every other frame skipped (-d 2), and one step back after frame 20
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "audio.h"
#include "fuzz_support.h"
#include "layer3.h"
#include "sorvan.h"

namespace {

// Bounds the work per input: an input of a few kilobytes holds no more
// frames than this, but the repetition of -h could make it long.
constexpr int MAX_STREAM_FRAMES = 600;
constexpr int STEP_BACK_AT = 20;

// The output buffer: a hand-over comes once audiobufsize is reached after a
// time slot, and one slot adds at most MAX_SLOT_BYTES.
unsigned char stream_pcm[16384 + 2 * MAX_SLOT_BYTES];

synth_func chosen_synth = synth_1to1;
synth_mono_func chosen_mono = synth_1to1_mono;

int checked_synth(float* bands, int channel, unsigned char* out, int* fill) {
  fuzz_support::require_finite(bands);
  if (channel != 0 && channel != 1) __builtin_trap();
  return chosen_synth(bands, channel, out, fill);
}
int checked_synth_mono(float* bands, unsigned char* out, int* fill) {
  fuzz_support::require_finite(bands);
  return chosen_mono(bands, out, fill);
}

// The synthesis families by rate reduction: two-channel, one channel, one
// channel written to both outputs; 16-bit, then 8-bit.
const synth_func two_channel[2][4] = {{synth_1to1, synth_2to1, synth_4to1, synth_ntom},
                                      {synth_1to1_8bit, synth_2to1_8bit, synth_4to1_8bit, synth_ntom_8bit}};
const synth_mono_func one_channel[2][2][4] = {
    {{synth_1to1_mono, synth_2to1_mono, synth_4to1_mono, synth_ntom_mono},
     {synth_1to1_8bit_mono, synth_2to1_8bit_mono, synth_4to1_8bit_mono, synth_ntom_8bit_mono}},
    {{synth_1to1_mono2stereo, synth_2to1_mono2stereo, synth_4to1_mono2stereo, synth_ntom_mono2stereo},
     {synth_1to1_8bit_mono2stereo, synth_2to1_8bit_mono2stereo, synth_4to1_8bit_mono2stereo,
      synth_ntom_8bit_mono2stereo}}};

// What play_frame does on a header that may change the output: the
// synthesis mode and subband limit for the stream's rate, and the Layer III
// limits that follow from them.
void choose_synthesis(frame* f, int mode, int eight_bit) {
  static int tables_limit = -1;
  const long rate = freqs[f->freq_index];
  f->reduction = mode;
  if (mode == 3) {
    const long out = rate > 24000 ? 8000 : 48000;
    synth_ntom_set_step(rate, out);
    f->synth_sblimit = out < rate ? static_cast<int>(32 * out / rate) : 32;
  } else {
    f->synth_sblimit = 32 >> mode;
  }
  chosen_synth = two_channel[eight_bit][mode];
  chosen_mono = one_channel[f->channel_select == 0 || f->channel_select == 1][eight_bit][mode];
  f->synth = checked_synth;
  f->synth_mono = checked_synth_mono;
  if (f->synth_sblimit != tables_limit) {
    init_layer3(f->synth_sblimit);
    tables_limit = f->synth_sblimit;
  }
}

}  // namespace

int fuzz_stream_one(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int control = data[0];
  data++;
  size--;

  static bool tables = false;
  if (!tables) {
    make_decode_tables(32768);
    init_layer2();
    make_conv16to8_table(FMT_U8);
    tables = true;
  }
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

  param.quiet = 1;
  param.resync = (control >> 5) & 1;
  param.halfspeed = (control & 64) ? 2 : 0;
  param.use_equalizer = 0;
  const bool skipping = control & 128;
  const int mode = control & 3;
  const int eight_bit = (control >> 4) & 1;
  const int selections[4] = {-1, 0, 1, 3};

  fr = frame{};
  fr.channel_select = selections[(control >> 2) & 3];
  std::memset(block, 0, sizeof block);
  blc[0] = blc[1] = 0;
  pcm_sample = stream_pcm;
  pcm_point = 0;
  open_stream(nullptr, fd);
  read_frame_init();
  bool stepped_back = false;
  for (int n = 0; n < MAX_STREAM_FRAMES && read_frame(&fr); n++) {
    if (n == 0 || fr.change_level >= 2) choose_synthesis(&fr, mode, eight_bit);
    if (skipping && (n & 1)) {
      if (fr.layer == 3) set_pointer(RESERVOIR_SIZE);  // a skipped frame still feeds the reservoir
      continue;
    }
    if (fr.layer == 3 &&
        fuzz_support::has_block_type_0_switch(bsbuf, static_cast<size_t>(fr.body_size), fr.lsf, fr.channels,
                                              fr.crc_present))
      break;
    if (fr.crc_present) getbits(16);
    fr.decoder(&fr, OUTPUT_TEST, nullptr);
    pcm_point = 0;  // handed over
    if (skipping && !stepped_back && n == STEP_BACK_AT) {
      stepped_back = true;
      rd->back_frame(&fr, 2);
    }
  }
  rd->close();
  param.halfspeed = 0;
  param.resync = 0;
  pcm_point = 0;
  return 0;
}

#ifndef SORVAN_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz_stream_one(data, size); }
#endif
