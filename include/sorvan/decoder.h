/* sorvan: an MPEG audio decoder (MPEG-1, MPEG-2 and MPEG-2.5, Layers I, II
 * and III) as a library.
 *
 * Every decoder is an object of its own: any number of them may decode in
 * one process, each in its own thread. A decoder never prints, never exits
 * and reads no settings of a program: errors come back as codes, with a
 * text the caller may print. Input is the caller's: push bytes (files,
 * pipes, sockets, memory) and take out PCM, or hand over whole frames found
 * by a frame layer of one's own.
 *
 * Decoding a file to 16-bit PCM:
 *
 *   sorvan_options options;
 *   sorvan_options_default(&options);
 *   int error;
 *   sorvan_decoder* d = sorvan_decoder_new(&options, &error);
 *   if (!d) { fprintf(stderr, "%s\n", sorvan_strerror(error)); return 1; }
 *   unsigned char in[16384];
 *   size_t n;
 *   sorvan_pcm pcm;
 *   int r;
 *   for (int more = 1; more;) {
 *     if ((n = fread(in, 1, sizeof in, file)) > 0)
 *       sorvan_feed(d, in, n);
 *     else
 *       sorvan_feed_end(d), more = 0;
 *     // A negative result is a frame the decoder refused: go on after it.
 *     while ((r = sorvan_read(d, &pcm)) != SORVAN_NEED_MORE && r != SORVAN_END)
 *       if (r == SORVAN_OK) fwrite(pcm.data, 1, pcm.bytes, out);
 *   }
 *   sorvan_decoder_free(d);
 *
 * Link with `pkg-config --cflags --libs sorvan`.
 */
#ifndef SORVAN_DECODER_H
#define SORVAN_DECODER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SORVAN_API_VERSION 1

/* The library exports these functions and nothing else. */
#if defined(SORVAN_BUILDING_LIBRARY) && defined(__GNUC__)
#define SORVAN_API __attribute__((visibility("default")))
#else
#define SORVAN_API
#endif

typedef struct sorvan_decoder sorvan_decoder;

/* Results. SORVAN_OK and SORVAN_NEED_MORE are not errors; every negative
 * value is. */
enum sorvan_result {
  SORVAN_OK = 0,
  SORVAN_NEED_MORE = 1,    /* sorvan_read: feed more bytes (or end the input) */
  SORVAN_END = 2,          /* sorvan_read: the input ended and all of it is decoded */
  SORVAN_BAD_OPTION = -1,  /* an option out of range */
  SORVAN_NO_MEMORY = -2,
  SORVAN_BAD_FRAME = -3,   /* a header that is no MPEG audio header, or a frame the decoder refuses */
  SORVAN_BAD_RATE = -4,    /* a rate out of the converter's range */
  SORVAN_NO_DATA = -5,     /* no frame yet to decode again, or no data of the kind asked for */
  SORVAN_RATE_TOO_HIGH = -6 /* a conversion up by more than 1:8 */
};

/* Sample encodings of the PCM, interleaved, in the machine's byte order. */
enum sorvan_encoding {
  SORVAN_S16 = 0,  /* signed 16 bits */
  SORVAN_S24 = 1,  /* signed 24 bits in 3 bytes */
  SORVAN_S32 = 2,  /* signed 32 bits */
  SORVAN_F32 = 3,  /* float, full scale +-1.0 */
  SORVAN_U8 = 4,   /* unsigned 8 bits */
  SORVAN_S8 = 5,   /* signed 8 bits */
  SORVAN_ULAW = 6, /* mu-law */
  SORVAN_ALAW = 7  /* A-law */
};

/* Which channels of a two-channel stream are decoded. */
enum sorvan_channels {
  SORVAN_BOTH = -1,
  SORVAN_LEFT = 0,
  SORVAN_RIGHT = 1,
  SORVAN_MIX = 3 /* both mixed into one */
};

/* The converter takes rates below this one. */
#define SORVAN_RATE_LIMIT 96000L

/* Rate reductions: the full rate, every second or fourth sample, or a
 * conversion to the rate of `rate`. */
enum sorvan_reduction {
  SORVAN_FULL_RATE = 0,
  SORVAN_HALF_RATE = 1,
  SORVAN_QUARTER_RATE = 2,
  SORVAN_CONVERT_RATE = 3
};

/* The synthesis' vector code: the best the processor has, or one chosen
 * (a path the processor lacks falls back to the best it has). */
enum sorvan_simd {
  SORVAN_SIMD_AUTO = 0,
  SORVAN_SIMD_SCALAR = 1,
  SORVAN_SIMD_SSE2 = 2,
  SORVAN_SIMD_AVX2 = 3
};

typedef struct sorvan_options {
  int channels;        /* enum sorvan_channels; default SORVAN_BOTH */
  int output_channels; /* 2: a single decoded channel is written to both;
                          1: one channel (both mixed unless `channels` picks
                          one); 0 (default): as many as decoded */
  int reduction;       /* enum sorvan_reduction; default full rate */
  long rate;           /* the output rate of SORVAN_CONVERT_RATE */
  long scale;          /* output scale; 32768 (default) is full scale */
  int encoding;        /* enum sorvan_encoding; default SORVAN_S16 */
  int use_equalizer;   /* 1: weigh the subbands by `equalizer` */
  float equalizer[2][32]; /* per channel and subband; default 1.0 */
  int simd;            /* enum sorvan_simd; default SORVAN_SIMD_AUTO */
} sorvan_options;

/* Fields of one frame's header. */
typedef struct sorvan_frame_info {
  int version;        /* 1 (MPEG-1), 2 (MPEG-2) or 25 (MPEG-2.5) */
  int layer;          /* 1, 2 or 3 */
  long rate;          /* sampling rate of the stream, Hz */
  int channels;       /* 1 or 2 */
  int mode;           /* 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel */
  int mode_extension;
  int bitrate;        /* kbit/s; 0 for free format */
  int samples;        /* samples per channel the frame holds at the stream's rate */
  int size;           /* bytes of the whole frame, header included; 0 for a
                         free-format header, whose size the stream tells */
  int padding, crc, private_bit, copyright, original, emphasis;
} sorvan_frame_info;

/* The PCM of one frame. data stays valid until the next call for the same
 * decoder. */
typedef struct sorvan_pcm {
  const unsigned char* data;
  size_t bytes;
  long rate;          /* output rate */
  int channels;       /* output channels */
  int encoding;       /* enum sorvan_encoding */
  int clipped;        /* samples clipped to the output range */
  sorvan_frame_info frame;
  /* Damage the decoder met in this frame and worked around; NULL when none. */
  const char* notice;
} sorvan_pcm;

/* Text tags (ID3v2 and ID3v1) in UTF-8, with control characters replaced;
 * empty strings where a field is absent. */
typedef struct sorvan_tags {
  char title[257], artist[257], album[257], year[257], genre[257];
} sorvan_tags;

/* An information frame (Xing, Info or VBRI) and its LAME tag. */
typedef struct sorvan_stream_info {
  unsigned long frames; /* audio frames; 0 when not given */
  unsigned long bytes;  /* bytes of the stream; 0 when not given */
  int has_toc;
  unsigned long toc[101]; /* byte offset from the information frame at every
                             percent of the playing time; [100] is the end */
  int has_lame;
  int delay, padding;   /* samples the encoder added at the start and the end */
} sorvan_stream_info;

SORVAN_API void sorvan_options_default(sorvan_options* options);
/* A new decoder; NULL on failure, with the reason in *error when error is
 * not NULL. options NULL takes the defaults. */
SORVAN_API sorvan_decoder* sorvan_decoder_new(const sorvan_options* options, int* error);
SORVAN_API void sorvan_decoder_free(sorvan_decoder* d);
/* New options for the frames to come (NULL: the defaults); the decoder's
 * history stays (a change of output format within a stream). */
SORVAN_API int sorvan_decoder_configure(sorvan_decoder* d, const sorvan_options* options);
/* A new output scale (the volume) from the next frame on; everything else
 * stays as it is. */
SORVAN_API void sorvan_decoder_set_scale(sorvan_decoder* d, long scale);
/* Forgets everything of the stream so far: its bytes, reservoir and filter
 * histories. For a new stream or after a seek. */
SORVAN_API void sorvan_decoder_reset(sorvan_decoder* d);
/* A new part of the stream (a joined file, a gap in a live stream): the
 * frames to come take no main data from the frames before. */
SORVAN_API void sorvan_decoder_forget_reservoir(sorvan_decoder* d);
/* Whether the converter takes input_rate to output_rate: SORVAN_OK,
 * SORVAN_BAD_RATE or SORVAN_RATE_TOO_HIGH. */
SORVAN_API int sorvan_rate_check(long input_rate, long output_rate);
/* The text of a result code. */
SORVAN_API const char* sorvan_strerror(int result);
/* The text of the last error of this decoder, which may say more than
 * sorvan_strerror of its code. */
SORVAN_API const char* sorvan_last_error(const sorvan_decoder* d);

/* --- Bytes in, PCM out ---------------------------------------------------
 * The decoder finds the frames itself: it skips junk and ID3v2 tags, reads
 * the text tags and the information frame, and plays no tag at the end. */
SORVAN_API int sorvan_feed(sorvan_decoder* d, const unsigned char* data, size_t bytes);
/* No more input: the last frames may be decoded. */
SORVAN_API void sorvan_feed_end(sorvan_decoder* d);
/* The next frame's PCM: SORVAN_OK, SORVAN_NEED_MORE, SORVAN_END, or the
 * error of a frame the decoder refused (the next call goes on after it). */
SORVAN_API int sorvan_read(sorvan_decoder* d, sorvan_pcm* pcm);
/* The stream's text tags and information frame, once read; SORVAN_NO_DATA
 * when the stream has none (yet). */
SORVAN_API int sorvan_tags_of(const sorvan_decoder* d, sorvan_tags* tags);
SORVAN_API int sorvan_stream_info_of(const sorvan_decoder* d, sorvan_stream_info* info);

/* --- Whole frames in, PCM out --------------------------------------------
 * For a caller with its own frame layer. frame points to a frame's four
 * header bytes and its body; length is the bytes there. A header with a bit
 * rate states the frame's size; for free format, size gives it (0: length).
 * A length below the size is a frame the stream cut short: the part that
 * did not arrive plays as silence. */
/* The fields of a header word (its first byte in the top bits); SORVAN_BAD_FRAME
 * for a word that is no header. */
SORVAN_API int sorvan_header_info(unsigned long header, sorvan_frame_info* info);
SORVAN_API int sorvan_decode_frame(sorvan_decoder* d, const unsigned char* frame, size_t length, size_t size,
                        sorvan_pcm* pcm);
/* Takes a frame into the history (the Layer III reservoir) without
 * decoding it: frames skipped on the way to a start position. */
SORVAN_API int sorvan_skip_frame(sorvan_decoder* d, const unsigned char* frame, size_t length, size_t size);
/* Decodes the last frame once more (slow play). */
SORVAN_API int sorvan_decode_again(sorvan_decoder* d, sorvan_pcm* pcm);

#ifdef __cplusplus
}
#endif

#endif
