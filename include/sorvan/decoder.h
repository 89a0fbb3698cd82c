/* sorvan: an MPEG audio decoding engine (MPEG-1, MPEG-2 and MPEG-2.5,
 * Layers I, II and III) as a library.
 *
 * Every decoder is an object of its own: any number of them may decode in
 * one process, each in its own thread. A decoder never prints, never exits,
 * never ends the process (an allocation that fails is SORVAN_NO_MEMORY) and
 * reads no settings of a program (no environment, no files but the one it
 * is asked to open): errors come back as codes, with a text the caller may
 * print.
 *
 * Three ways in:
 *   - a source the decoder reads itself: a file, a file descriptor, memory
 *     (read in place), or callbacks (pipes, sockets, archives). It reads
 *     the stream's facts when it opens (tags at the front and, where the
 *     source can seek, at the end; the information frame; the first
 *     header), measures the length, seeks to the sample, trims the encoder
 *     delay and padding (gapless play), and decodes frame by frame
 *     (sorvan_read) or into the caller's buffer (sorvan_read_samples);
 *   - bytes pushed as the caller has them (sorvan_feed), the same frame
 *     finder picking the frames out;
 *   - whole frames found by a frame layer of the caller's own
 *     (sorvan_decode_frame, or sorvan_decode_frame_into for the caller's
 *     memory).
 * Whole files or buffers decode in one call (sorvan_decode_file,
 * sorvan_decode_memory).
 *
 * Decoding a file, from its facts to its samples:
 *
 *   int error;
 *   sorvan_decoder* d = sorvan_open_file("song.mp3", NULL, &error);
 *   if (!d) { fprintf(stderr, "song.mp3: %s\n", sorvan_strerror(error)); return 1; }
 *   const sorvan_info* info = sorvan_info_of(d);
 *   const sorvan_tags* tags = sorvan_tags_of(d);
 *   int exact;
 *   int64_t length = sorvan_length(d, &exact);  // samples per channel
 *   printf("%s: %ld Hz, %d channels, %.1f s%s\n", tags->title, info->output_rate,
 *          info->output_channels, (double)length / info->output_rate, exact ? "" : " (about)");
 *   sorvan_seek(d, 30 * info->output_rate);     // from 0:30, exact to the sample
 *   const sorvan_pcm* pcm;
 *   int r;
 *   while ((r = sorvan_read(d, &pcm)) != SORVAN_END) {
 *     if (r == SORVAN_OK) fwrite(pcm->data, 1, pcm->bytes, out);
 *     else if (r != SORVAN_BAD_FRAME) break;    // a refused frame: go on after it
 *   }
 *   sorvan_decoder_free(d);
 *
 * Records: every record the caller fills (sorvan_options, sorvan_io,
 * sorvan_frame_info) begins with its size, which sorvan_options_default or
 * the caller sets; every record the library fills (sorvan_pcm, sorvan_info,
 * sorvan_tags, sorvan_audio) is the library's and reached by a pointer. Later
 * versions only append fields, so programs built against this header keep
 * working with them.
 *
 * NULL: every function that takes a decoder returns SORVAN_BAD_ARGUMENT for
 * a NULL decoder (or does nothing, where it returns no result; functions
 * that return a pointer or a number say what they return instead). Pointer
 * arguments are required unless their description says NULL is allowed;
 * a required one that is NULL, a record whose size field is smaller than
 * this version's (sorvan_io: than that of 2.1, which ends at flags and is
 * read without read_at), or a size no buffer can have is SORVAN_BAD_ARGUMENT,
 * never a crash. Allowed everywhere: `options` NULL (the defaults), `error`
 * NULL (the reason is not stored), a bytes pointer NULL with a count of 0.
 *
 * Link with `pkg-config --cflags --libs sorvan`, or in CMake
 * `find_package(sorvan)` and the target `sorvan::sorvan`.
 */
#ifndef SORVAN_DECODER_H
#define SORVAN_DECODER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this interface; the shared library's major version. */
#define SORVAN_API_VERSION 2

/* The library exports these functions and nothing else. */
#if defined(SORVAN_BUILDING_LIBRARY) && defined(__GNUC__)
#define SORVAN_API __attribute__((visibility("default")))
#else
#define SORVAN_API
#endif

typedef struct sorvan_decoder sorvan_decoder;

/* Results. SORVAN_OK, SORVAN_NEED_MORE and SORVAN_END are not errors; every
 * negative value is. */
enum sorvan_result {
  SORVAN_OK = 0,
  SORVAN_NEED_MORE = 1,     /* feed more bytes (or end the input); a source's read
                               callback had nothing yet, or a read was interrupted
                               by a signal: call again */
  SORVAN_END = 2,           /* the input ended and all of it is decoded */
  SORVAN_BAD_OPTION = -1,   /* an option out of range */
  SORVAN_NO_MEMORY = -2,
  SORVAN_BAD_FRAME = -3,    /* a header that is no MPEG audio header, or a frame the
                               decoder refuses; sorvan_last_error says which */
  SORVAN_BAD_RATE = -4,     /* a rate out of the converter's range */
  SORVAN_NO_DATA = -5,      /* no frame yet to decode again, or no data of the kind asked for */
  SORVAN_RATE_TOO_HIGH = -6, /* a conversion up by more than 1:8 */
  SORVAN_BAD_ARGUMENT = -7, /* a NULL or out-of-range argument, or a call out of order
                               (a feed after the end, a read on a decoder without input) */
  SORVAN_IO_ERROR = -8,     /* the source failed (open, read or seek); errno tells why */
  SORVAN_NO_AUDIO = -9,     /* the input holds no MPEG audio */
  SORVAN_CANNOT_SEEK = -10  /* a seek back on a source that cannot go back */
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
  size_t size;         /* sizeof(sorvan_options), set by sorvan_options_default */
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
  int gapless;         /* 1 (default): the encoder delay and padding that a
                          LAME tag records, and the decoder's delay, are cut
                          (sources and pushed bytes; not the frame interface) */
  int resync;          /* 1 (default): after a damaged header, search for the
                          next frame, and later headers of a part keep the
                          version, layer and frequency of its first (a
                          damaged header cannot change them); 0: the stream
                          ends at a damaged header, and every header gives
                          its own fields */
  int simd;            /* enum sorvan_simd; default SORVAN_SIMD_AUTO */
  int quiet;           /* 0 (default): every notice (sorvan_notices); 1: only
                          those a program run quietly still shows ("Junk at
                          the beginning", "Skipped RIFF header!", "Skipped ID3
                          Tag!", "Free format not supported.", "Giving up" in
                          the search for the first header, the decoder's notes
                          on a frame's data); not a damaged header ("Illegal
                          Audio-MPEG-Header ..."), the bytes skipped to the
                          next one ("Skipped %d bytes in input."), giving that
                          search up, or "Tag runs past the end of the
                          stream." (the player's -q sets it) */
  int open_without_audio; /* 1: an open that finds no audio gives the decoder
                          all the same (sorvan_info_of says ready 0, reads
                          give SORVAN_END), so that the notices of its search
                          can be read; 0 (default): NULL and SORVAN_NO_AUDIO */
  int every_frame;     /* 1: sorvan_read gives also a frame that the gapless
                          trim takes whole, with no bytes (a player that
                          counts frames); 0 (default): it is passed over */
} sorvan_options;

/* --- Sources ------------------------------------------------------------- */

/* What a source's read callback returns besides a byte count (> 0) or 0 at
 * the end. */
enum sorvan_io_result {
  SORVAN_IO_FAIL = -1,  /* the source failed; errno tells why */
  SORVAN_IO_AGAIN = -2, /* nothing there yet: the decoder returns SORVAN_NEED_MORE
                           and reads again at the next call */
  SORVAN_IO_GAP = -3    /* the stream broke off and goes on from elsewhere (a
                           reconnect): the next bytes take no main data from
                           the frames before, and a header is searched anew */
};

/* Flags of a source. */
enum sorvan_io_flags {
  /* Seeking costs (a network): the length is not measured by a scan of the
   * headers; seeks go by the information frame's table of contents or the
   * bit rate, and the positions and the length are estimates (the length
   * is exact where read_at shows a stream of one bit rate). */
  SORVAN_IO_COSTLY_SEEK = 1
};

typedef struct sorvan_io {
  size_t size; /* sizeof(sorvan_io) */
  /* Up to `bytes` bytes of the source into buffer: the number read, 0 at
   * the end, or an enum sorvan_io_result. */
  long (*read)(void* user, void* buffer, size_t bytes);
  /* Optional (NULL: the source reads only forward): moves to offset bytes
   * from the start; 0, or -1 when it cannot (errno tells why). */
  int (*seek)(void* user, int64_t offset);
  /* Optional: the source's size in bytes, or -1 when unknown. */
  int64_t (*length)(void* user);
  int flags; /* enum sorvan_io_flags */
  /* Optional, for a source with SORVAN_IO_COSTLY_SEEK: up to `bytes` bytes
   * from offset, without moving the place the reads go on from (a request
   * of its own); the number read, fewer only at the end, or -1 when it
   * cannot. The open reads the source's last block with it once: the tags
   * at the end show, and a stream of one bit rate has its exact length. */
  long (*read_at)(void* user, int64_t offset, void* buffer, size_t bytes);
} sorvan_io;

/* Opens a source and reads its facts (tags, information frame, first
 * header). NULL on failure with the reason in *error (error may be NULL):
 * SORVAN_IO_ERROR (errno tells why), SORVAN_NO_AUDIO, SORVAN_NO_MEMORY,
 * SORVAN_BAD_OPTION, SORVAN_BAD_ARGUMENT (path NULL). options NULL takes
 * the defaults. */
SORVAN_API sorvan_decoder* sorvan_open_file(const char* path, const sorvan_options* options, int* error);
/* A descriptor the caller opened (a file, standard input, a pipe); the
 * decoder reads from where it stands and never closes it. A negative fd is
 * SORVAN_BAD_ARGUMENT. */
SORVAN_API sorvan_decoder* sorvan_open_fd(int fd, const sorvan_options* options, int* error);
/* Bytes in memory, read in place: the caller keeps them alive and unchanged
 * until the decoder is freed. data may be NULL when bytes is 0 (no audio). */
SORVAN_API sorvan_decoder* sorvan_open_memory(const void* data, size_t bytes, const sorvan_options* options,
                                              int* error);
/* Callbacks. A read that returns SORVAN_IO_AGAIN before the first frame was
 * found leaves the facts to be read by the calls that follow (sorvan_info_of
 * says when they are ready). The record is copied; io and its read are
 * required, seek and length may be NULL; user (may be NULL) is handed to
 * every callback. */
SORVAN_API sorvan_decoder* sorvan_open_callbacks(const sorvan_io* io, void* user, const sorvan_options* options,
                                                 int* error);

/* --- Making and changing a decoder -------------------------------------- */

/* NULL is allowed (nothing happens). */
SORVAN_API void sorvan_options_default(sorvan_options* options);
/* A decoder for pushed bytes or whole frames; NULL on failure, with the
 * reason in *error when error is not NULL. options NULL takes the defaults. */
SORVAN_API sorvan_decoder* sorvan_decoder_new(const sorvan_options* options, int* error);
/* The bytes a decoder with these options (NULL: the defaults) takes, for a
 * caller that places it in its own memory. */
SORVAN_API size_t sorvan_decoder_size(const sorvan_options* options);
/* A decoder in the caller's memory (bytes at least sorvan_decoder_size,
 * aligned to 64 bytes; else, or for memory NULL, SORVAN_BAD_ARGUMENT): the
 * frame interface then uses no heap at all; the push interface allocates
 * its buffer. sorvan_decoder_free frees what it allocated, not the memory. */
SORVAN_API sorvan_decoder* sorvan_decoder_init(void* memory, size_t bytes, const sorvan_options* options,
                                               int* error);
/* NULL is allowed (nothing happens). */
SORVAN_API void sorvan_decoder_free(sorvan_decoder* d);
/* New options for the frames to come (NULL: the defaults); the decoder's
 * history stays (a change of output format within a stream). A placed
 * decoder too small for the new options gives SORVAN_NO_MEMORY and keeps
 * the old ones. */
SORVAN_API int sorvan_decoder_configure(sorvan_decoder* d, const sorvan_options* options);
/* A new output scale (the volume) from the next frame on; everything else
 * stays as it is. */
SORVAN_API int sorvan_decoder_set_scale(sorvan_decoder* d, long scale);
/* Forgets everything of the stream so far: its bytes, reservoir and filter
 * histories. For a new stream pushed into the same decoder. */
SORVAN_API int sorvan_decoder_reset(sorvan_decoder* d);
/* A new part of the stream (a joined file, a gap in a live stream): the
 * frames to come take no main data from the frames before. */
SORVAN_API int sorvan_decoder_forget_reservoir(sorvan_decoder* d);
/* Whether the converter takes input_rate to output_rate: SORVAN_OK,
 * SORVAN_BAD_RATE or SORVAN_RATE_TOO_HIGH. */
SORVAN_API int sorvan_rate_check(long input_rate, long output_rate);
/* The text of a result code (any int); never NULL. */
SORVAN_API const char* sorvan_strerror(int result);
/* The text of the last error of this decoder, which may say more than
 * sorvan_strerror of its code; "" when there was none, and a text saying so
 * for a NULL decoder. */
SORVAN_API const char* sorvan_last_error(const sorvan_decoder* d);
/* Notes on damage the last call met and worked around (junk skipped, a
 * header searched anew, a tag cut short, main data missing), lines ending
 * in a line break; NULL when there were none or d is NULL. Valid until the
 * next call for the same decoder. The texts are the player's own, made at
 * the point of the stream where it has always made them: a player prints
 * them as they are, after the open (the search for the first frame happens
 * there; with open_without_audio also when none was found) and after every
 * read, skip or seek; options.quiet leaves out those it shows only when
 * not quiet. */
SORVAN_API const char* sorvan_notices(const sorvan_decoder* d);
/* The library's version, "major.minor.patch"; never NULL. */
SORVAN_API const char* sorvan_version(void);

/* --- Facts --------------------------------------------------------------- */

enum sorvan_info_kind {
  SORVAN_INFO_NONE = 0,
  SORVAN_INFO_XING = 1, /* a Xing frame: variable bit rate */
  SORVAN_INFO_INFO = 2, /* an Info frame: constant bit rate */
  SORVAN_INFO_VBRI = 3  /* a VBRI frame */
};

/* Where a text tag came from. */
enum sorvan_tag_origin { SORVAN_TAG_ID3V2 = 0, SORVAN_TAG_APE = 1, SORVAN_TAG_ID3V1 = 2 };

typedef struct sorvan_info {
  size_t size;
  int ready; /* 1 once the first audio frame was found: the fields hold from then on */
  /* The stream, from its first audio frame. */
  int version;     /* 1 (MPEG-1), 2 (MPEG-2) or 25 (MPEG-2.5) */
  int layer;       /* 1, 2 or 3 */
  long rate;       /* Hz */
  int channels;    /* 1 or 2 */
  int mode;        /* 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel */
  int bitrate;     /* kbit/s of the first frame; 0 for free format */
  int variable_bitrate; /* 1: the bit rate varies (a Xing or VBRI frame, or the
                           scan found frames of another rate) */
  int samples_per_frame; /* at the stream's rate */
  /* What the decoder gives. */
  long output_rate;
  int output_channels;
  int encoding;    /* enum sorvan_encoding */
  /* The information frame. */
  int info_kind;   /* enum sorvan_info_kind */
  int64_t info_frames; /* audio frames it counts; -1 when it gives none */
  int64_t info_bytes;  /* bytes it counts; -1 when it gives none */
  int has_toc;     /* it has a table of contents */
  int has_lame;    /* a LAME tag gave the delay and padding */
  int delay;       /* samples the encoder added at the start */
  int padding;     /* samples the encoder added at the end */
  /* ReplayGain: gains in dB, peaks as a fraction of full scale; from ID3v2
   * TXXX frames, APEv2 items (REPLAYGAIN_TRACK_GAIN and so on, any case) or
   * the LAME tag (its track and album gains and its peak, taken as the
   * track's), in that order of precedence, each value on its own. Each
   * value counts only where its has_ flag is 1 (0 and the value 0 where no
   * tag gives it). */
  int has_track_gain, has_track_peak, has_album_gain, has_album_peak;
  float track_gain, track_peak, album_gain, album_peak;
  /* Where the audio lies in the source, in bytes; audio_end is -1 while
   * unknown. */
  int64_t audio_start, audio_end;
  int seekable;    /* sorvan_seek can go back */
  int64_t damaged_frames; /* frames the decoder refused so far */
} sorvan_info;

/* One text field of a tag. */
typedef struct sorvan_tag {
  /* "title", "artist", "album", "year", "genre", "track", "comment" for the
   * common fields; else the tag's own key (an ID3v2 frame id, "TXXX:" and
   * its description, "COMM:" and the description of a further comment, an
   * APEv2 item's key as written). */
  const char* key;
  const char* value;          /* every value joined with " / " */
  const char* const* values;  /* each value alone */
  size_t count;               /* of values; at least 1 */
  int origin;                 /* enum sorvan_tag_origin */
} sorvan_tag;

/* The stream's text tags, in UTF-8 with control characters replaced by '?'
 * (no value is ""): ID3v2 (2.2 to 2.4), APEv2 and ID3v1 (with TAG+), in
 * front of the audio and at its end; an ID3v2 tag after the audio counts
 * only where the stream ends behind it. A source that can seek knows the
 * tags at the end from the open, the others once they have read there.
 * The common fields are "" where absent, else every value of the first tag
 * that has the field (ID3v2, then APEv2, then ID3v1; the one in front
 * first), joined with " / ". */
typedef struct sorvan_tags {
  size_t size;
  const char *title, *artist, *album, *year, *genre, *track, *comment;
  size_t count;
  const sorvan_tag* all;  /* every field of every tag, in the stream's order */
} sorvan_tags;

/* The facts and the tags as far as they are known; never NULL for a
 * decoder (NULL for a NULL decoder). Valid until the next call for the same
 * decoder that reads or seeks. */
SORVAN_API const sorvan_info* sorvan_info_of(const sorvan_decoder* d);
SORVAN_API const sorvan_tags* sorvan_tags_of(const sorvan_decoder* d);

/* Samples per channel the decoder gives from the start to the end, at the
 * output rate and after the gapless trim. *exact (may be NULL) is 1 when
 * the number is exact (an information frame, or a scan of the headers on a
 * source that can seek cheaply), 0 for an estimate; -1 when not even an
 * estimate is possible (a live stream; also for a NULL decoder), and
 * SORVAN_NO_MEMORY when the scan ran out of memory. The first call may scan
 * the headers. Never less than sorvan_tell: where the reading went past an
 * information frame's count, the count lied and the place read so far is
 * the estimate. */
SORVAN_API int64_t sorvan_length(sorvan_decoder* d, int* exact);
/* Audio frames of the stream, the same way. */
SORVAN_API int64_t sorvan_frame_count(sorvan_decoder* d, int* exact);

/* --- Reading ------------------------------------------------------------- */

/* The PCM of one frame. Valid until the next call for the same decoder. */
typedef struct sorvan_pcm {
  size_t size;
  const unsigned char* data;
  size_t bytes;
  long rate;          /* output rate */
  int channels;       /* output channels */
  int encoding;       /* enum sorvan_encoding */
  int clipped;        /* samples clipped to the output range */
  int64_t position;   /* the first sample's place in the output, after the trim */
  int64_t frame_index; /* the frame's number among the stream's audio frames, from 0 */
  /* Fields of the frame's header. */
  int version, layer;
  long frame_rate;    /* the stream's rate */
  int frame_channels, mode, mode_extension;
  int bitrate;        /* kbit/s; 0 for free format */
  int samples;        /* samples per channel the frame holds at the stream's rate */
  int frame_size;     /* bytes of the whole frame, header included */
  int padding, crc, private_bit, copyright, original, emphasis;
  unsigned long header; /* the header word as decoded (with resync off, the
                           fields kept from the first header) */
  const char* notice; /* sorvan_notices of this call */
  int part_start;     /* the first frame of a part: of the stream, or after a
                         tag or a change of version, layer or frequency */
  int64_t offset;     /* where the frame begins in the source, in bytes */
} sorvan_pcm;

/* The next frame's PCM (pcm is required; *pcm holds on SORVAN_OK, and on
 * SORVAN_BAD_FRAME may tell the refused frame's place): SORVAN_OK, SORVAN_NEED_MORE, SORVAN_END, or an
 * error: SORVAN_BAD_FRAME for a frame the decoder refused (the next call
 * goes on after it), SORVAN_IO_ERROR. A frame that the gapless trim takes
 * whole is passed over. */
SORVAN_API int sorvan_read(sorvan_decoder* d, const sorvan_pcm** pcm);
/* The next frame into the history without decoding it (it still feeds the
 * Layer III reservoir): frames passed over on the way to a position. */
SORVAN_API int sorvan_skip(sorvan_decoder* d);
/* As sorvan_read, with the frame's PCM decoded straight into out (room
 * bytes there) where it surely fits: pcm->data then lies within out (past
 * its start where the trim or a seek's landing cut the frame's start), and
 * the decoder may have used all of out as it worked. A frame that does not
 * fit is decoded into the decoder's own memory (pcm->data tells). out may
 * be NULL only when room is 0. */
SORVAN_API int sorvan_read_into(sorvan_decoder* d, void* out, size_t room, const sorvan_pcm** pcm);
/* The frame that the next sorvan_read or sorvan_skip takes, without taking
 * it: its header's fields, frame_index, position, offset and part_start,
 * with no data (so that a player may set its output up before a frame of a
 * new kind is decoded). SORVAN_OK, SORVAN_NEED_MORE, SORVAN_END or an
 * error, as sorvan_read; next is required. Valid until the next call for
 * the same decoder. */
SORVAN_API int sorvan_peek(sorvan_decoder* d, const sorvan_pcm** next);
/* Up to `frames` samples per channel into out (NULL only when frames is
 * 0), interleaved in the output encoding; *got (required) gets how many. SORVAN_OK when out is full,
 * SORVAN_END when the stream ended (after *got more), SORVAN_NEED_MORE when
 * the input has nothing yet. A frame the decoder refuses is given as
 * silence of its length and counted in damaged_frames, so that positions
 * and the length hold. The samples keep the facts' output_channels where
 * the stream's channel count changes (one channel goes to both, two are
 * mixed into one). A sorvan_read or sorvan_skip after it takes first the
 * rest of the frame it began. */
SORVAN_API int sorvan_read_samples(sorvan_decoder* d, void* out, size_t frames, size_t* got);

/* Moves to a sample (per channel, at the output rate, after the trim): the
 * samples read from there equal those of a decode from the start, bit for
 * bit. A position past the end goes to the end, a negative one to the
 * start. A source that cannot seek goes forward by decoding, and back only
 * within what it still holds (else SORVAN_CANNOT_SEEK). On a source with
 * SORVAN_IO_COSTLY_SEEK the position reached is an estimate.
 *
 * Stepping back on a pipe or on pushed bytes (a player's "step back 16 or
 * 200 frames"): the decoder keeps about 600 KB of the bytes already read,
 * at least the last 200 frames of any stream, and a seek to a place within
 * them is exact as on a file: sorvan_seek(d, sorvan_tell(d) - 200 * spf),
 * with spf the output samples per frame (info->samples_per_frame scaled to
 * the output rate). Further back gives SORVAN_CANNOT_SEEK and leaves the
 * position as it was; a SORVAN_IO_GAP also ends what can be gone back to. */
SORVAN_API int sorvan_seek(sorvan_decoder* d, int64_t sample);
/* The place of the next sample to be read; -1 for a NULL decoder. */
SORVAN_API int64_t sorvan_tell(const sorvan_decoder* d);

/* --- Whole files and buffers -------------------------------------------- */

/* The PCM of a whole stream (or of a part of it) in one block. */
typedef struct sorvan_audio {
  size_t size;
  void* data;         /* interleaved PCM in the encoding */
  size_t bytes;
  int64_t frames;     /* samples per channel */
  long rate;
  int channels;
  int encoding;
  const sorvan_info* info;
  const sorvan_tags* tags;
} sorvan_audio;

/* Decodes the samples start..stop (stop -1: to the end; a start below 0 is
 * 0, a stop past the end or below start is taken as the end or start) of a
 * file or a buffer into one block; *audio (audio is required) gets it
 * (free it with sorvan_audio_free), or NULL on failure. path is required;
 * data may be NULL when bytes is 0. */
SORVAN_API int sorvan_decode_file(const char* path, const sorvan_options* options, int64_t start, int64_t stop,
                                  sorvan_audio** audio);
SORVAN_API int sorvan_decode_memory(const void* data, size_t bytes, const sorvan_options* options, int64_t start,
                                    int64_t stop, sorvan_audio** audio);
/* NULL is allowed. */
SORVAN_API void sorvan_audio_free(sorvan_audio* audio);

/* --- Bytes in, PCM out ---------------------------------------------------
 * A decoder from sorvan_decoder_new takes the stream's bytes as they come;
 * sorvan_read and sorvan_read_samples return SORVAN_NEED_MORE until enough
 * has come. Tags at the end are known once they have come. data may be
 * NULL when bytes is 0. */
SORVAN_API int sorvan_feed(sorvan_decoder* d, const unsigned char* data, size_t bytes);
/* No more input: the last frames may be decoded. A feed after it is
 * SORVAN_BAD_ARGUMENT. */
SORVAN_API int sorvan_feed_end(sorvan_decoder* d);

/* --- Whole frames in, PCM out --------------------------------------------
 * For a caller with its own frame layer. frame points to a frame's four
 * header bytes and its body; length is the bytes there. A header with a bit
 * rate states the frame's size; for free format, size gives it (0: length).
 * A length below the size is a frame the stream cut short: the part that
 * did not arrive plays as silence. There is no gapless trim here. */

/* Fields of one frame's header. */
typedef struct sorvan_frame_info {
  size_t size;        /* sizeof(sorvan_frame_info), set by the caller */
  int version;        /* 1 (MPEG-1), 2 (MPEG-2) or 25 (MPEG-2.5) */
  int layer;          /* 1, 2 or 3 */
  long rate;          /* sampling rate of the stream, Hz */
  int channels;       /* 1 or 2 */
  int mode;           /* 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel */
  int mode_extension;
  int bitrate;        /* kbit/s; 0 for free format */
  int samples;        /* samples per channel the frame holds at the stream's rate */
  int frame_size;     /* bytes of the whole frame, header included; 0 for a
                         free-format header, whose size the stream tells */
  int padding, crc, private_bit, copyright, original, emphasis;
} sorvan_frame_info;

/* The fields of a header word (its first byte in the top bits) into info
 * (required, its size set); SORVAN_BAD_FRAME for a word that is no header
 * (or wider than 32 bits). */
SORVAN_API int sorvan_header_info(unsigned long header, sorvan_frame_info* info);
/* frame may be NULL only when length is 0; pcm may be NULL when only the
 * result matters. A free-format size below 4 or beyond the largest frame
 * is SORVAN_BAD_FRAME. */
SORVAN_API int sorvan_decode_frame(sorvan_decoder* d, const unsigned char* frame, size_t length, size_t size,
                                   const sorvan_pcm** pcm);
/* As sorvan_decode_frame, with the PCM written straight into out (room
 * bytes there) when the frame fits: then pcm->data is out, and no copy is
 * needed to gather the PCM in the caller's buffer (a ring, say). The
 * decoder may use all of out as it works, also beyond pcm->bytes. A frame
 * needs at most its samples at the output rate in two channels, plus 2048
 * bytes (4608 + 2048 for a 16-bit MPEG-1 frame at its own rate); one that
 * does not fit is decoded into the decoder's own memory (pcm->data tells).
 * out may be NULL only when room is 0. */
SORVAN_API int sorvan_decode_frame_into(sorvan_decoder* d, const unsigned char* frame, size_t length, size_t size,
                                        void* out, size_t room, const sorvan_pcm** pcm);
/* Takes a frame into the history (the Layer III reservoir) without
 * decoding it: frames skipped on the way to a start position. */
SORVAN_API int sorvan_skip_frame(sorvan_decoder* d, const unsigned char* frame, size_t length, size_t size);
/* Decodes the last frame once more (slow play); pcm may be NULL. On a
 * source or pushed bytes, the frame last read, with the same part of it
 * that the read gave (the gapless trim, a seek's landing). */
SORVAN_API int sorvan_decode_again(sorvan_decoder* d, const sorvan_pcm** pcm);

#ifdef __cplusplus
}
#endif

#endif
