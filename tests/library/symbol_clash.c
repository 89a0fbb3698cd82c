/* A C program whose own globals bear names the decoder uses inside (its
 * Huffman trees, windows and tables); linked statically with libsorvan.a,
 * it must build and decode. Its globals must keep their values: a decoder
 * writing into them, or the linker folding them into the library's, shows.
 *
 *   symbol_clash STREAM   (exit 0: it decoded every frame of the stream) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sorvan/decoder.h"

int map[4];
int win;
int muls;
int tab0;
int ht;
int bandInfo;
int mapend;
int gainpow2;
int freqs;

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: symbol_clash STREAM\n");
    return 2;
  }
  map[0] = 1, map[3] = 2, win = 3, muls = 4, tab0 = 5, ht = 6, bandInfo = 7, mapend = 8, gainpow2 = 9, freqs = 10;

  FILE* f = fopen(argv[1], "rb");
  if (!f) {
    perror(argv[1]);
    return 1;
  }
  int error;
  sorvan_decoder* d = sorvan_decoder_new(NULL, &error);
  if (!d) {
    fprintf(stderr, "%s\n", sorvan_strerror(error));
    return 1;
  }
  unsigned char in[4096];
  size_t n;
  long frames = 0, refused = 0, bytes = 0;
  for (int more = 1; more;) {
    if ((n = fread(in, 1, sizeof in, f)) > 0)
      sorvan_feed(d, in, n);
    else
      sorvan_feed_end(d), more = 0;
    const sorvan_pcm* pcm;
    int r;
    while ((r = sorvan_read(d, &pcm)) != SORVAN_NEED_MORE && r != SORVAN_END) {
      if (r == SORVAN_OK)
        frames++, bytes += (long)pcm->bytes;
      else
        refused++;
    }
  }
  fclose(f);
  sorvan_decoder_free(d);

  const int kept = map[0] == 1 && map[1] == 0 && map[2] == 0 && map[3] == 2 && win == 3 && muls == 4 && tab0 == 5 &&
                   ht == 6 && bandInfo == 7 && mapend == 8 && gainpow2 == 9 && freqs == 10;
  printf("%ld frames, %ld bytes of PCM, %ld refused\n", frames, bytes, refused);
  if (!kept) fprintf(stderr, "the program's own globals changed\n");
  return kept && frames > 0 && bytes > 0 && refused == 0 ? 0 : 1;
}
