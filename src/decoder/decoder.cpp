// The public decoder interface over the layer decoders: options, one frame
// in and its PCM out, resets, and the texts of the results.
#include "decoder.h"
#include "library_version.h"

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <cstdint>
#include <new>

#include "simd.h"

static_assert(SORVAN_RATE_LIMIT == NTOM_RATE_LIMIT, "the interface states the converter's limit");
static_assert(SORVAN_SIMD_SCALAR == 1 + SIMD_SCALAR && SORVAN_SIMD_SSE2 == 1 + SIMD_SSE2 &&
                  SORVAN_SIMD_AVX2 == 1 + SIMD_AVX2,
              "the option's choices are those of synth_select_simd");

namespace {

// Relies on the 8-bit encodings being contiguous in the enumeration, from SORVAN_U8 to
// SORVAN_ALAW.
bool eight_bit(int encoding) { return encoding >= SORVAN_U8 && encoding <= SORVAN_ALAW; }

size_t sample_size(int encoding) {
  return eight_bit(encoding) ? 1 : encoding == SORVAN_S24 ? 3 : encoding == SORVAN_S16 ? 2 : 4;
}

eight_bit_code code_of(int encoding) {
  switch (encoding) {
    case SORVAN_S8: return eight_bit_code::s8;
    case SORVAN_ULAW: return eight_bit_code::ulaw;
    case SORVAN_ALAW: return eight_bit_code::alaw;
    default: return eight_bit_code::u8;
  }
}

// Two-channel synthesis, [8-bit output][synthesis family].
const synth_func funcs[2][4] = {
    {synth_1to1, synth_2to1, synth_4to1, synth_ntom},
    {synth_1to1_8bit, synth_2to1_8bit, synth_4to1_8bit, synth_ntom_8bit},
};

// One-channel synthesis, [one output channel][8-bit output][synthesis
// family]: the decoded channel goes to both output channels (first index 0)
// or to the only one (1).
const synth_mono_func funcs_mono[2][2][4] = {
    {{synth_1to1_mono2stereo, synth_2to1_mono2stereo, synth_4to1_mono2stereo,
      synth_ntom_mono2stereo},
     {synth_1to1_8bit_mono2stereo, synth_2to1_8bit_mono2stereo, synth_4to1_8bit_mono2stereo,
      synth_ntom_8bit_mono2stereo}},
    {{synth_1to1_mono, synth_2to1_mono, synth_4to1_mono, synth_ntom_mono},
     {synth_1to1_8bit_mono, synth_2to1_8bit_mono, synth_4to1_8bit_mono, synth_ntom_8bit_mono}},
};

// Two slots of one channel at once, indexed as funcs_mono.
const synth_pair_func funcs_mono_pair[2][2][4] = {
    {{synth_1to1_mono2stereo_pair, synth_2to1_mono2stereo_pair, synth_4to1_mono2stereo_pair,
      synth_ntom_mono2stereo_pair},
     {synth_1to1_8bit_mono2stereo_pair, synth_2to1_8bit_mono2stereo_pair, synth_4to1_8bit_mono2stereo_pair,
      synth_ntom_8bit_mono2stereo_pair}},
    {{synth_1to1_mono_pair, synth_2to1_mono_pair, synth_4to1_mono_pair, synth_ntom_mono_pair},
     {synth_1to1_8bit_mono_pair, synth_2to1_8bit_mono_pair, synth_4to1_8bit_mono_pair, synth_ntom_8bit_mono_pair}},
};

int fail(sorvan_decoder* d, int code, const char* text = nullptr) { return decoder_fail(d, code, text); }

int check_options(const sorvan_options& o) {
  // Later versions append fields: a record of this version at least.
  if (o.size < sizeof(sorvan_options)) return SORVAN_BAD_ARGUMENT;
  if (o.gapless < 0 || o.gapless > 1 || o.resync < 0 || o.resync > 1 || o.quiet < 0 || o.quiet > 1 ||
      o.open_without_audio < 0 || o.open_without_audio > 1 || o.every_frame < 0 || o.every_frame > 1)
    return SORVAN_BAD_OPTION;
  if (o.simd < SORVAN_SIMD_AUTO || o.simd > SORVAN_SIMD_AVX2) return SORVAN_BAD_OPTION;
  if (o.channels != SORVAN_BOTH && o.channels != SORVAN_LEFT && o.channels != SORVAN_RIGHT &&
      o.channels != SORVAN_MIX)
    return SORVAN_BAD_OPTION;
  if (o.output_channels < 0 || o.output_channels > 2) return SORVAN_BAD_OPTION;
  if (o.reduction < SORVAN_FULL_RATE || o.reduction > SORVAN_CONVERT_RATE) return SORVAN_BAD_OPTION;
  if (o.encoding < SORVAN_S16 || o.encoding > SORVAN_ALAW) return SORVAN_BAD_OPTION;
  if (o.reduction == SORVAN_CONVERT_RATE && (o.rate <= 0 || o.rate >= NTOM_RATE_LIMIT))
    return SORVAN_BAD_RATE;
  return SORVAN_OK;
}

// Sets the synthesis up for the options (the converter waits for the
// stream's rate).
void apply(sorvan_decoder* d) {
  const sorvan_options& o = d->options;
  decoder_state& c = d->core;
  frame& fr = c.fr;
  d->reduction = o.reduction;
  d->ntom_input_rate = 0;
  const int mode = o.reduction;
  const bool two = o.output_channels == 2;
  fr.channel_select = o.channels;
  if (o.output_channels == 1 && fr.channel_select == SORVAN_BOTH) fr.channel_select = SORVAN_MIX;
  if (o.encoding >= SORVAN_S24 && o.encoding <= SORVAN_F32) {
    const synth_set* const families[4] = {synth_1to1_sets, synth_2to1_sets, synth_4to1_sets,
                                          synth_ntom_sets};
    const synth_set& s = families[mode][o.encoding];
    fr.synth = s.stereo;
    fr.synth_mono = two ? s.mono2stereo : s.mono;
    fr.synth_mono_pair = nullptr;
    c.synth.conv16to8 = nullptr;
  } else {
    const int p8 = eight_bit(o.encoding) ? 1 : 0;
    fr.synth = funcs[p8][mode];
    fr.synth_mono = funcs_mono[two ? 0 : 1][p8][mode];
    fr.synth_mono_pair = funcs_mono_pair[two ? 0 : 1][p8][mode];
    c.synth.conv16to8 = p8 ? conv16to8_table(code_of(o.encoding)) : nullptr;
  }
  fr.synth_sblimit = mode == SORVAN_CONVERT_RATE ? 32 : 32 >> mode;
  layer3_set_limits(c.l3, fr.synth_sblimit);
  synth_select_simd(c.synth, o.simd);
  c.synth.use_equalizer = o.use_equalizer != 0;
  std::memcpy(c.synth.equalizer, o.equalizer, sizeof c.synth.equalizer);
}

// The converter's step for the stream's rate, when it changed.
int convert_for(sorvan_decoder* d, long rate) {
  // The step is kept while the stream's rate stays the same, so most frames of a steady stream
  // leave here.
  if (d->reduction != SORVAN_CONVERT_RATE || d->ntom_input_rate == rate) return SORVAN_OK;
  const long out = d->options.rate;
  const int step = synth_ntom_set_step(d->core.synth, rate, out);
  if (step == NTOM_ILLEGAL_RATES) return fail(d, SORVAN_BAD_RATE);
  if (step == NTOM_TOO_FAR) return fail(d, SORVAN_RATE_TOO_HIGH);
  // Recorded only after the step was accepted, so a refused rate is tried, and reported, again at
  // the next frame.
  d->ntom_input_rate = rate;
  // Subbands above the output's half rate are dropped: 48000 to 8000 Hz gives 32 * 8000 / 48000 =
  // 5. Converting upward keeps all 32.
  const int sblimit = out < rate ? static_cast<int>(32 * out / rate) : 32;
  if (sblimit != d->core.fr.synth_sblimit) {
    d->core.fr.synth_sblimit = sblimit;
    layer3_set_limits(d->core.l3, sblimit);
  }
  return SORVAN_OK;
}

// The header's fields both records have under the same names.
template <class R>
void fill_fields(const frame& fr, R* r) {
  r->version = fr.mpeg25 ? 25 : fr.lsf ? 2 : 1;
  r->layer = fr.layer;
  r->mode = fr.mode;
  r->mode_extension = fr.mode_extension;
  r->bitrate = mpeg::tabsel_123[fr.lsf][fr.layer - 1][fr.bitrate_index];
  r->samples = mpeg::samples_of(fr.layer, fr.lsf);
  r->padding = fr.padding;
  r->crc = fr.crc_present;
  r->private_bit = fr.private_bit;
  r->copyright = fr.copyright;
  r->original = fr.original;
  r->emphasis = fr.emphasis;
}

void fill_info(const frame& fr, sorvan_frame_info* info) {
  fill_fields(fr, info);
  info->rate = mpeg::freqs[fr.freq_index];
  info->channels = fr.channels;
  info->frame_size = fr.bitrate_index ? fr.body_size + 4 : 0;
}

// The header word of the frame as decoded: with the version, layer and
// frequency it has in the record.
unsigned long decoded_head(const frame& fr, unsigned long head) {
  const unsigned long version = fr.mpeg25 ? 0 : fr.lsf ? 2 : 3;
  const unsigned long layer = static_cast<unsigned long>(4 - fr.layer) & 3;
  const unsigned long freq = static_cast<unsigned long>(fr.freq_index - (fr.mpeg25 ? 6 : 3 * fr.lsf)) & 3;
  return (head & ~mpeg::FORMAT_MASK) | version << 19 | layer << 17 | freq << 10;
}

// Runs the layer decoder on the loaded body into the PCM record.
int run_layer(sorvan_decoder* d) {
  decoder_state& c = d->core;
  frame& fr = c.fr;
  sorvan_pcm* pcm = &d->pcm;
  const size_t size = pcm->size;
  std::memset(pcm, 0, sizeof *pcm);
  pcm->size = size;
  fill_fields(fr, pcm);
  pcm->frame_rate = mpeg::freqs[fr.freq_index];
  pcm->frame_channels = fr.channels;
  pcm->frame_size = fr.body_size + 4;
  pcm->header = d->pcm_head;
  if (const int r = convert_for(d, mpeg::freqs[fr.freq_index]); r < 0) return r;
  c.pcm_fill = 0;
  c.notice_len = 0;
  c.notice[0] = 0;
  c.fault = nullptr;
  if (fr.crc_present) getbits(c.bits, 16);
  // Straight into the caller's memory where the frame fits there.
  unsigned char* const own = c.pcm;
  if (d->out && decoder_frame_room(d, fr.layer, fr.lsf, fr.freq_index) <= d->out_room) c.pcm = d->out;
  unsigned char* const into = c.pcm;
  int clip;
  switch (fr.layer) {
    case 1: clip = do_layer1(c); break;
    case 2: clip = do_layer2(c); break;
    default: clip = do_layer3(c); break;
  }
  c.pcm = own;
  pcm->notice = c.notice_len ? c.notice : nullptr;
  if (c.fault) return fail(d, SORVAN_BAD_FRAME, c.fault);
  const sorvan_options& o = d->options;
  const bool both = fr.channels == 2 && fr.channel_select == SORVAN_BOTH;
  pcm->data = into;
  pcm->bytes = static_cast<size_t>(c.pcm_fill);
  pcm->channels = both || o.output_channels == 2 ? 2 : 1;
  pcm->encoding = o.encoding;
  pcm->rate = d->reduction == SORVAN_CONVERT_RATE ? o.rate : pcm->frame_rate >> d->reduction;
  pcm->clipped = clip;
  return SORVAN_OK;
}

// A frame of the frame interface: its header word in front of the body.
int frame_in(sorvan_decoder* d, const unsigned char* data, size_t length, size_t size, bool decode);

}  // namespace

extern "C" {

void sorvan_options_default(sorvan_options* o) {
  if (!o) return;
  std::memset(o, 0, sizeof *o);
  o->size = sizeof *o;
  o->channels = SORVAN_BOTH;
  o->scale = 32768;
  o->encoding = SORVAN_S16;
  for (auto& channel : o->equalizer)
    for (float& factor : channel) factor = 1.0f;
  o->gapless = 1;
  o->resync = 1;
  o->simd = SORVAN_SIMD_AUTO;
}

}  // extern "C"

int decoder_fail(sorvan_decoder* d, int code, const char* text) {
  std::snprintf(d->error, sizeof d->error, "%s", text ? text : sorvan_strerror(code));
  return code;
}

int decoder_options(const sorvan_options* options, sorvan_options* o) {
  if (options) {
    if (options->size < sizeof(sorvan_options)) return SORVAN_BAD_ARGUMENT;
    std::memcpy(o, options, sizeof *o);
    o->size = sizeof *o;
  } else {
    sorvan_options_default(o);
  }
  return check_options(*o);
}

size_t decoder_pcm_room(const sorvan_options& o) {
  size_t samples = 1152;  // the most a frame holds
  if (o.reduction == SORVAN_CONVERT_RATE) {
    // A frame of n input samples gives at most 1 + n * step / 32768 output
    // samples (the phase starts below one sample); the step is at most
    // 8 samples, and at most rate / 8000 from the lowest input rate.
    int32_t step = 8 * 32768;
    if (o.rate > 0) step = static_cast<int32_t>(std::min<int64_t>(step, int64_t{o.rate} * 32768 / 8000));
    samples = 1 + static_cast<size_t>(int64_t{1152} * step / 32768);
  } else if (o.reduction == SORVAN_HALF_RATE || o.reduction == SORVAN_QUARTER_RATE) {
    samples >>= o.reduction;
  }
  const size_t channels = o.output_channels == 1 || (o.output_channels == 0 && o.channels != SORVAN_BOTH) ? 1 : 2;
  static_assert(MAX_FRAME_PCM >= 1152 * 8 * 2 * 4, "the largest room any options take");
  return samples * channels * sample_size(o.encoding);
}

size_t decoder_frame_room(const sorvan_decoder* d, int layer, int lsf, int freq_index) {
  const int64_t spf = mpeg::samples_of(layer, lsf);
  const sorvan_options& o = d->options;
  const int64_t in = mpeg::freqs[freq_index];
  const int64_t samples = o.reduction == SORVAN_CONVERT_RATE ? (spf * o.rate + in - 1) / in + 1 : spf >> o.reduction;
  return static_cast<size_t>(samples) * 2 * sample_size(o.encoding) + MAX_SLOT_BYTES;
}

namespace {
constexpr size_t ROOM_ALIGN = 64;  // a cache line
constexpr size_t OBJECT_BYTES = (sizeof(sorvan_decoder) + ROOM_ALIGN - 1) / ROOM_ALIGN * ROOM_ALIGN;
}  // namespace

size_t decoder_bytes(const sorvan_options& o) {
  return OBJECT_BYTES + (decoder_pcm_room(o) + ROOM_ALIGN - 1) / ROOM_ALIGN * ROOM_ALIGN;
}

// Makes a decoder in memory (placed) or on the heap: the object, then its
// PCM room.
sorvan_decoder* decoder_make(void* memory, size_t bytes, const sorvan_options* options, int* error) {
  sorvan_options o;
  int r = decoder_options(options, &o);
  if (r == SORVAN_OK && memory &&
      (bytes < decoder_bytes(o) || reinterpret_cast<uintptr_t>(memory) % alignof(sorvan_decoder)))
    r = SORVAN_BAD_ARGUMENT;
  if (r < 0) {
    if (error) *error = r;
    return nullptr;
  }
  layers_init();
  const bool placed = memory != nullptr;
  if (!placed) {
    bytes = decoder_bytes(o);
    memory = ::operator new(bytes, std::align_val_t{alignof(sorvan_decoder)}, std::nothrow);
    if (!memory) {
      if (error) *error = SORVAN_NO_MEMORY;
      return nullptr;
    }
  }
  auto* d = new (memory) sorvan_decoder;
  d->room = bytes - OBJECT_BYTES;
  d->pcm_heap = nullptr;
  decoder_state_init(d->core, o.scale, static_cast<unsigned char*>(memory) + OBJECT_BYTES,
                     static_cast<int>(std::min<size_t>(d->room, MAX_FRAME_PCM)));
  d->options = o;
  d->have_frame = false;
  d->error[0] = 0;
  std::memset(&d->pcm, 0, sizeof d->pcm);
  d->pcm.size = sizeof d->pcm;
  d->pcm_head = 0;
  decoder_clear_facts(d);
  d->src = nullptr;
  d->placed = placed;
  apply(d);
  if (error) *error = SORVAN_OK;
  return d;
}

extern "C" {

sorvan_decoder* sorvan_decoder_new(const sorvan_options* options, int* error) {
  return decoder_make(nullptr, 0, options, error);
}

size_t sorvan_decoder_size(const sorvan_options* options) {
  sorvan_options o;
  return decoder_options(options, &o) < 0 ? 0 : decoder_bytes(o);
}

sorvan_decoder* sorvan_decoder_init(void* memory, size_t bytes, const sorvan_options* options, int* error) {
  if (!memory) {
    if (error) *error = SORVAN_BAD_ARGUMENT;
    return nullptr;
  }
  return decoder_make(memory, bytes, options, error);
}

void sorvan_decoder_free(sorvan_decoder* d) {
  if (!d) return;
  if (d->src) engine_free(d->src);
  if (d->pcm_heap) ::operator delete(d->pcm_heap, std::align_val_t{ROOM_ALIGN});
  const bool placed = d->placed;
  d->~sorvan_decoder();
  if (!placed) ::operator delete(d, std::align_val_t{alignof(sorvan_decoder)});
}

int sorvan_decoder_configure(sorvan_decoder* d, const sorvan_options* options) {
  if (!d) return SORVAN_BAD_ARGUMENT;
  sorvan_options o;
  if (const int r = decoder_options(options, &o); r < 0) return fail(d, r);
  // Options that give more PCM a frame than the room holds: a room of its
  // own for a heap decoder; a placed one keeps its options.
  if (const size_t need = decoder_pcm_room(o); need > d->room) {
    if (d->placed) return fail(d, SORVAN_NO_MEMORY, "the decoder's memory is too small for these options");
    auto* room = static_cast<unsigned char*>(::operator new(need, std::align_val_t{ROOM_ALIGN}, std::nothrow));
    if (!room) return fail(d, SORVAN_NO_MEMORY);
    if (d->pcm_heap) ::operator delete(d->pcm_heap, std::align_val_t{ROOM_ALIGN});
    d->pcm_heap = room;
    d->room = need;
    d->core.pcm = room;
    d->core.pcm_size = static_cast<int>(need);
  }
  if (o.scale != d->options.scale) synth_set_scale(d->core.synth, o.scale);
  d->options = o;
  apply(d);
  if (d->src) engine_configured(d);
  return SORVAN_OK;
}

int sorvan_decoder_set_scale(sorvan_decoder* d, long scale) {
  if (!d) return SORVAN_BAD_ARGUMENT;
  d->options.scale = scale;
  synth_set_scale(d->core.synth, scale);
  return SORVAN_OK;
}

int sorvan_decoder_reset(sorvan_decoder* d) {
  if (!d) return SORVAN_BAD_ARGUMENT;
  decoder_history_reset(d);
  return d->src ? engine_reset(d) : SORVAN_OK;
}

int sorvan_decoder_forget_reservoir(sorvan_decoder* d) {
  if (!d) return SORVAN_BAD_ARGUMENT;
  frame_history_reset(d->core);
  return SORVAN_OK;
}

int sorvan_rate_check(long input_rate, long output_rate) {
  const int r = synth_ntom_check(input_rate, output_rate, nullptr);
  return r == NTOM_ILLEGAL_RATES ? SORVAN_BAD_RATE : r == NTOM_TOO_FAR ? SORVAN_RATE_TOO_HIGH : SORVAN_OK;
}

const char* sorvan_strerror(int result) {
  switch (result) {
    case SORVAN_OK: return "no error";
    case SORVAN_NEED_MORE: return "more input needed";
    case SORVAN_END: return "end of the stream";
    case SORVAN_BAD_OPTION: return "an option is out of range";
    case SORVAN_NO_MEMORY: return "out of memory";
    case SORVAN_BAD_FRAME: return "not a frame the decoder can decode";
    case SORVAN_BAD_RATE: return "NtoM converter: illegal rates";
    case SORVAN_NO_DATA: return "no data";
    case SORVAN_RATE_TOO_HIGH: return "max. 1:8 conversion allowed!";
    case SORVAN_BAD_ARGUMENT: return "a bad argument or a call out of order";
    case SORVAN_IO_ERROR: return "the source failed";
    case SORVAN_NO_AUDIO: return "no MPEG audio in the input";
    case SORVAN_CANNOT_SEEK: return "the source cannot go back";
    default: return "unknown error";
  }
}

const char* sorvan_last_error(const sorvan_decoder* d) { return d ? d->error : "no decoder"; }

const char* sorvan_version(void) { return SORVAN_LIBRARY_VERSION; }

int sorvan_header_info(unsigned long header, sorvan_frame_info* info) {
  if (!info || info->size < sizeof *info) return SORVAN_BAD_ARGUMENT;
  if (header > 0xffffffffUL || !mpeg::head_check(header)) return SORVAN_BAD_FRAME;
  const mpeg::header_kind k = mpeg::kind_of(header);
  frame fr{};
  const int body = k.bitrate_index ? mpeg::body_size_of(k.layer, k.lsf, k.freq_index, k.bitrate_index, k.padding) : 0;
  if (!frame_from_header(fr, header, body)) return SORVAN_BAD_FRAME;
  fill_info(fr, info);
  return SORVAN_OK;
}

int sorvan_decode_frame(sorvan_decoder* d, const unsigned char* frame, size_t length, size_t size,
                        const sorvan_pcm** pcm) {
  if (pcm) *pcm = nullptr;
  if (!d) return SORVAN_BAD_ARGUMENT;
  if (!frame && length) return fail(d, SORVAN_BAD_ARGUMENT);
  const int r = frame_in(d, frame, length, size, true);
  if (pcm) *pcm = &d->pcm;
  return r;
}

int sorvan_decode_frame_into(sorvan_decoder* d, const unsigned char* frame, size_t length, size_t size, void* out,
                             size_t room, const sorvan_pcm** pcm) {
  if (pcm) *pcm = nullptr;
  if (!d) return SORVAN_BAD_ARGUMENT;
  if ((!frame && length) || (!out && room)) return fail(d, SORVAN_BAD_ARGUMENT);
  d->out = static_cast<unsigned char*>(out);
  d->out_room = room;
  const int r = frame_in(d, frame, length, size, true);
  d->out = nullptr;
  d->out_room = 0;
  if (pcm) *pcm = &d->pcm;
  return r;
}

int sorvan_skip_frame(sorvan_decoder* d, const unsigned char* frame, size_t length, size_t size) {
  if (!d) return SORVAN_BAD_ARGUMENT;
  if (!frame && length) return fail(d, SORVAN_BAD_ARGUMENT);
  return frame_in(d, frame, length, size, false);
}

int sorvan_decode_again(sorvan_decoder* d, const sorvan_pcm** pcm) {
  if (pcm) *pcm = nullptr;
  if (!d) return SORVAN_BAD_ARGUMENT;
  if (!d->have_frame) return fail(d, SORVAN_NO_DATA);
  frame_rewind(d->core);
  const int r = run_layer(d);
  if (r == SORVAN_OK && d->src) engine_again(d);
  if (pcm) *pcm = &d->pcm;
  return r;
}

}  // extern "C"

void decoder_clear_facts(sorvan_decoder* d) {
  std::memset(&d->info, 0, sizeof d->info);
  d->info.size = sizeof d->info;
  d->info.info_frames = d->info.info_bytes = -1;
  d->info.audio_end = -1;
  std::memset(&d->tags, 0, sizeof d->tags);
  d->tags.size = sizeof d->tags;
  d->tags.title = d->tags.artist = d->tags.album = d->tags.year = d->tags.genre = d->tags.track =
      d->tags.comment = "";
}

void decoder_history_reset(sorvan_decoder* d) {
  decoder_state_reset(d->core);
  d->have_frame = false;
  d->ntom_input_rate = 0;
}

void decoder_place_synth(sorvan_decoder* d, long rate, int64_t in_samples, int64_t conv_samples) {
  convert_for(d, rate);
  synth_ring_place(d->core.synth, d->reduction, in_samples / 32);
  if (d->reduction == SORVAN_CONVERT_RATE && d->ntom_input_rate == rate) {
    // The phase after conv_samples input samples from its start at one half.
    constexpr int64_t ONE = 32768;
    const int64_t phase = (ONE / 2 + conv_samples % ONE * d->core.synth.ntom_step) % ONE;
    d->core.synth.ntom_val[0] = d->core.synth.ntom_val[1] = static_cast<int32_t>(phase);
  }
}

int decoder_frame(sorvan_decoder* d, unsigned long head, const unsigned char* data, size_t length, long body,
                  bool decode) {
  if (!mpeg::head_check(head)) return fail(d, SORVAN_BAD_FRAME);
  if (body < 0 || body > MAX_BODY_SIZE) return fail(d, SORVAN_BAD_FRAME);
  decoder_state& c = d->core;
  frame& fr = c.fr;
  if (!frame_from_header(fr, head, static_cast<int>(body))) return fail(d, SORVAN_BAD_FRAME);
  d->pcm_head = decoded_head(fr, head);
  c.buf.ssize = fr.layer == 3 ? mpeg::side_info_size(fr.lsf, fr.channels, fr.crc_present) : 0;
  frame_buffer_next(c, fr.body_size, fr.layer);
  const size_t delivered = std::min(length, static_cast<size_t>(body));
  frame_body_load(c, data, static_cast<int>(delivered), fr.body_size);
  d->have_frame = true;
  if (!decode) {
    // A skipped Layer III frame still feeds the bit reservoir.
    if (fr.layer == 3) set_pointer(c, RESERVOIR_SIZE);
    return SORVAN_OK;
  }
  return run_layer(d);
}

namespace {

int frame_in(sorvan_decoder* d, const unsigned char* data, size_t length, size_t size, bool decode) {
  std::memset(&d->pcm, 0, sizeof d->pcm);
  d->pcm.size = sizeof d->pcm;
  if (!data || length < 4) return fail(d, SORVAN_BAD_FRAME);
  const unsigned long head = mpeg::word_of(data);
  if (!mpeg::head_check(head)) return fail(d, SORVAN_BAD_FRAME);
  const mpeg::header_kind k = mpeg::kind_of(head);
  // Sizes are checked before any arithmetic: a free-format size may be
  // anything a caller passes.
  const size_t whole = size ? size : length;
  long body;
  if (k.bitrate_index)
    body = mpeg::body_size_of(k.layer, k.lsf, k.freq_index, k.bitrate_index, k.padding);
  else if (whole < 4 || whole > static_cast<size_t>(MAX_BODY_SIZE) + 4)
    return fail(d, SORVAN_BAD_FRAME);
  else
    body = static_cast<long>(whole) - 4;
  return decoder_frame(d, head, data + 4, length - 4, body, decode);
}

}  // namespace
