/* mp3_to_wav in.mp3 out.wav: any MPEG audio file (every version and layer)
 * to a 16-bit WAV file with libsorvan, gapless: the encoder's delay and
 * padding are cut. A frame the decoder refuses is passed over.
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

/* Writes one frame's PCM. */
static int write_pcm(const sorvan_pcm* pcm) {
  if (!channels) {
    rate = pcm->rate, channels = pcm->channels;
    if (!write_header()) return 0;
  } else if (pcm->rate != rate || pcm->channels != channels) {
    return fail("the rate or the channels change: a WAV file holds one format");
  }
  if (pcm->bytes > 0xffffffffUL - 36 - data_bytes) return fail("too long for a WAV file");
  data_bytes += pcm->bytes;
  /* Samples come in the machine's byte order; WAV's is little-endian. */
  for (size_t i = 0; i + 1 < pcm->bytes; i += 2) {
    unsigned short s;
    memcpy(&s, pcm->data + i, 2);
    if (putc(s & 0xff, out) == EOF || putc(s >> 8, out) == EOF) return fail("cannot write the output");
  }
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: mp3_to_wav in.mp3 out.wav") + 2;
  int error = 0;
  sorvan_decoder* d = sorvan_open_file(argv[1], NULL, &error);
  if (!d) {
    fprintf(stderr, "mp3_to_wav: %s: %s\n", argv[1], sorvan_strerror(error));
    return 1;
  }
  if (!(out = fopen(argv[2], "wb"))) {
    perror(argv[2]);
    sorvan_decoder_free(d);
    return 1;
  }
  int ok = 1;
  const sorvan_pcm* pcm;
  int result;
  while (ok && (result = sorvan_read(d, &pcm)) != SORVAN_END) {
    if (result == SORVAN_OK)
      ok = write_pcm(pcm);
    else if (result == SORVAN_BAD_FRAME) /* damaged: go on after it */
      fprintf(stderr, "mp3_to_wav: %s\n", sorvan_last_error(d));
    else
      ok = fail(sorvan_last_error(d));
  }
  ok = ok && (channels || fail("no samples in the input"));
  /* The sizes are known now: the header once more, over the first. */
  ok = ok && (fseek(out, 0, SEEK_SET) == 0 || fail("cannot rewind the output")) && write_header();
  if (fclose(out) != 0 && ok) ok = fail("cannot write the output");
  if (!ok) remove(argv[2]);
  sorvan_decoder_free(d);
  return !ok;
}
