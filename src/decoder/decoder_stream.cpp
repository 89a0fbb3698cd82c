// The push interface: bytes in as the caller has them, the frames the
// finder picks out decoded one by one, and what the stream's tags say.
#include <cstring>
#include <new>
#include <string>

#include "decoder.h"
#include "stream_finder.h"

// Passes pushed bytes to a frame finder held in the decoder, then decodes the frames it yields one
// per read. Feeding, ending or reading creates the finder on demand; the tag and stream queries
// only look at it. Signalling the end matters, because the finder holds back decisions that need
// bytes still to come.
void finder_free(finder::stream_finder* f) { delete f; }
// Unlike finder_free, this needs a non-null finder.
void finder_reset(finder::stream_finder* f) { f->reset(); }

namespace {

finder::stream_finder* finder_of(sorvan_decoder* d) {
  // A failed allocation leaves the pointer null, so the next call tries again.
  if (!d->finder) d->finder = new (std::nothrow) finder::stream_finder;
  return d->finder;
}

void copy_field(char (&to)[257], const std::string& from) {
  // Keeps at most 256 bytes: a 300-byte title is cut to 256, with the terminator at to[256].
  const size_t n = from.size() < sizeof to - 1 ? from.size() : sizeof to - 1;
  std::memcpy(to, from.data(), n);
  to[n] = 0;
}

}  // namespace

extern "C" {

int sorvan_feed(sorvan_decoder* d, const unsigned char* data, size_t bytes) {
  finder::stream_finder* f = finder_of(d);
  if (!f) return SORVAN_NO_MEMORY;
  if (bytes) f->feed(data, bytes);
  return SORVAN_OK;
}

void sorvan_feed_end(sorvan_decoder* d) {
  if (finder::stream_finder* f = finder_of(d)) f->end();
}

int sorvan_read(sorvan_decoder* d, sorvan_pcm* pcm) {
  finder::stream_finder* f = finder_of(d);
  if (!f) return SORVAN_NO_MEMORY;
  finder::frame_view v;
  // The view points into the finder's buffer, so it must be decoded before any further finder
  // call.
  switch (f->next(&v)) {
    case finder::result::need_more:
      if (pcm) std::memset(pcm, 0, sizeof *pcm);
      return SORVAN_NEED_MORE;
    case finder::result::end:
      if (pcm) std::memset(pcm, 0, sizeof *pcm);
      return SORVAN_END;
    case finder::result::frame:
      break;
  }
  // A frame the decoder refuses is reported; the next call goes on after it.
  return decoder_frame(d, v.data, v.length, v.size, pcm, true);
}

int sorvan_tags_of(const sorvan_decoder* d, sorvan_tags* tags) {
  const tags::text_fields* t = d->finder ? d->finder->text() : nullptr;
  // Cleared before the check, so SORVAN_NO_DATA also leaves empty strings.
  std::memset(tags, 0, sizeof *tags);
  if (!t) return SORVAN_NO_DATA;
  copy_field(tags->title, t->title);
  copy_field(tags->artist, t->artist);
  copy_field(tags->album, t->album);
  copy_field(tags->year, t->year);
  copy_field(tags->genre, t->genre);
  return SORVAN_OK;
}

int sorvan_stream_info_of(const sorvan_decoder* d, sorvan_stream_info* info) {
  const tags::info_frame* i = d->finder ? d->finder->info() : nullptr;
  std::memset(info, 0, sizeof *info);
  if (!i) return SORVAN_NO_DATA;
  info->frames = i->frames;
  info->bytes = i->bytes;
  info->has_toc = i->has_toc;
  // Without a table, toc keeps the zeros set above.
  if (i->has_toc)
    for (int k = 0; k <= 100; k++) info->toc[k] = i->toc[k];
  info->has_lame = i->lame;
  info->delay = i->delay;
  info->padding = i->padding;
  return SORVAN_OK;
}

}  // extern "C"
