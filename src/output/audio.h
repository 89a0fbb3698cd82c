// Output formats and their negotiation: which (channels, encoding, rate)
// combinations the output accepts, and the choice of one for a stream.
#pragma once

enum audio_formats {
  FMT_S16 = 0x110,
  FMT_U16 = 0x120,
  FMT_U8 = 0x01,
  FMT_S8 = 0x02,
  FMT_ULAW = 0x04,
  FMT_ALAW = 0x08,
  FMT_S24 = 0x1000,    // 3 bytes a sample, little-endian (S24_3LE)
  FMT_S32 = 0x2000,    // S32_LE
  FMT_FLOAT = 0x4000,  // IEEE float, full scale +-1.0 (FLOAT_LE)
};

// Bit shared by the 16-bit format codes.
constexpr int FMT_16BIT = 0x100;

// Sample types of the output (--encoding): 16, 24 (3 bytes) and 32 bits
// signed, and float with full scale +-1.0; all little-endian.
enum class sample_type { s16, s24, s32, f32 };
constexpr int SAMPLE_TYPES = 4;

// The format of the output; -1 in a field not chosen yet.
struct audio_format {
  long rate = -1;
  int channels = -1;
  int format = -1;  // enum audio_formats
};

// Bytes of one sample in the format; the unchosen format -1 counts as 16-bit.
int audio_sample_bytes(int format);
// Bytes of one sample frame (all channels) of the format.
int audio_frame_bytes(const audio_format& f);
// The format code of a sample type.
int audio_format_of(sample_type k);
const char* audio_encoding_name(int format);

// Dimensions of the capability matrix: channel counts {1, 2}, the nine
// encodings (the six of 16 and 8 bits in search order, then the wide ones),
// nine standard rates and the fixed-rate slot.
constexpr int NUM_CHANNELS = 2;
constexpr int NUM_ENCODINGS = 9;
constexpr int NUM_RATES = 10;

// The encoding codes in the matrix's order.
extern const int audio_encodings[NUM_ENCODINGS];

// What the output accepts: [channel index][encoding index][rate index] is 1
// for an accepted combination. The back end's probe fills it; a test may
// describe an output without opening one.
struct output_caps {
  // The nine sampling rates of MPEG audio in ascending order; the tenth slot
  // holds the fixed rate of -r, 8000 otherwise.
  long rates[NUM_RATES] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 8000};
  unsigned char accepted[NUM_CHANNELS][NUM_ENCODINGS][NUM_RATES] = {};
  // Whether a device was probed. Standard output, WAV files and test mode
  // take any rate the synthesis makes (-2 and -4 on the lowest rates give
  // 5512 or 2756 Hz), so there the rate asked for gets the free slot.
  bool device = false;

  // A fixed rate gets its slot in every mode, so that -r with a rate outside
  // the standard nine works for standard output and test mode too.
  void set_fixed_rate(long rate);
  void accept_all();
  int get(int channel_index, int encoding_index, int rate_index) const;
  void set(int channel_index, int encoding_index, int rate_index, int accepted);
  // The index of a rate, or -1.
  int rate_index(long rate) const;
  // The index of a rate the fit asks for: without a device and a fixed
  // rate, a rate outside the table takes the free slot.
  int slot_for(long rate, long fixed_rate);
};

// What the options ask of the output format.
struct format_wishes {
  sample_type encoding = sample_type::s16;  // --encoding: the output may take another
  bool eight_bit = false;                   // --8bit
  long fixed_rate = 0;                      // -r; 0: the stream's own
  bool single_channel = false;              // -0, -1, -m: one channel is decoded
  bool stereo = false;                      // two output channels preferred
};

// The first accepted encoding of the range first..end at the rate index and
// channel index: 1 with it in *f, else 0 and *f untouched.
int audio_fit_cap_helper(const output_caps& caps, audio_format* f, int rate_index, int first, int end,
                         int channel_index);
// Chooses the output format for a stream into *f; -1 (with a message) when
// the output takes none of the candidates.
int audio_fit_capabilities(output_caps& caps, const format_wishes& wishes, audio_format* f,
                           int stream_channels, long rate);
