/* mp3_to_wav in.mp3 out.wav: any MPEG audio file (every version and layer)
 * to a 16-bit WAV file, through the push interface of libsorvan.
 *   cc -o mp3_to_wav mp3_to_wav.c $(pkg-config --cflags --libs sorvan) */
#include <sorvan/decoder.h>
#include <stdio.h>
#include <string.h>

static FILE* out;
static unsigned long data_bytes;
static long rate;
static int channels; /* 0 until the first PCM gives the format */

static int fail(const char* what) { fprintf(stderr, "mp3_to_wav: %s\n", what); return 0; }

static void put(unsigned char* p, unsigned long value, int bytes) {
  for (int i = 0; i < bytes; i++) p[i] = (unsigned char)(value >> 8 * i);
}

static int write_header(void) {
  /* RIFF/WAVE: a 16-byte format chunk of PCM, then the data chunk. */
  unsigned char h[44] = "RIFF....WAVEfmt \x10\0\0\0\x01\0..............data";
  put(h + 4, 36 + data_bytes, 4);
  put(h + 22, channels, 2);
  put(h + 24, rate, 4);
  put(h + 28, rate * channels * 2, 4); /* bytes a second */
  put(h + 32, channels * 2, 2);        /* bytes a sample frame */
  put(h + 34, 16, 2);                  /* bits a sample */
  put(h + 40, data_bytes, 4);
  return fwrite(h, 1, sizeof h, out) == sizeof h || fail("cannot write the output");
}

/* Writes out the PCM the decoder has ready. */
static int drain(sorvan_decoder* d) {
  sorvan_pcm pcm;
  int result;
  while ((result = sorvan_read(d, &pcm)) == SORVAN_OK) {
    if (!channels) {
      rate = pcm.rate, channels = pcm.channels;
      if (!write_header()) return 0;
    } else if (pcm.rate != rate || pcm.channels != channels) {
      return fail("the rate or the channels change: a WAV file holds one format");
    }
    if (pcm.bytes > 0xffffffffUL - 36 - data_bytes) return fail("too long for a WAV file");
    data_bytes += pcm.bytes;
    /* Samples come in the machine's byte order; WAV's is little-endian. */
    for (size_t i = 0; i + 1 < pcm.bytes; i += 2) {
      unsigned short s;
      memcpy(&s, pcm.data + i, 2);
      if (putc(s & 0xff, out) == EOF || putc(s >> 8, out) == EOF) return fail("cannot write the output");
    }
  }
  return result == SORVAN_NEED_MORE || result == SORVAN_END || fail(sorvan_last_error(d));
}

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: mp3_to_wav in.mp3 out.wav") + 2;
  FILE* in = fopen(argv[1], "rb");
  if (!in || !(out = fopen(argv[2], "wb"))) {
    perror(in ? argv[2] : argv[1]);
    return 1;
  }
  int error = 0;
  sorvan_decoder* d = sorvan_decoder_new(NULL, &error);
  int ok = d || fail(sorvan_strerror(error));
  unsigned char buffer[16384];
  size_t n;
  while (ok && (n = fread(buffer, 1, sizeof buffer, in)) > 0)
    ok = (sorvan_feed(d, buffer, n) >= 0 || fail(sorvan_last_error(d))) && drain(d);
  if (ok && ferror(in)) ok = fail("cannot read the input");
  if (ok) sorvan_feed_end(d);
  ok = ok && drain(d) && (channels || fail("no MPEG audio in the input"));
  /* The sizes are known now: the header once more, over the first. */
  ok = ok && (fseek(out, 0, SEEK_SET) == 0 || fail("cannot rewind the output")) && write_header();
  if (fclose(out) != 0 && ok) ok = fail("cannot write the output");
  if (!ok) remove(argv[2]);
  if (d) sorvan_decoder_free(d);
  fclose(in);
  return !ok;
}
