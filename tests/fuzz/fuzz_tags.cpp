// Fuzz target of the tag and information-frame parsers: every parser of
// tags.h on the same bytes, as the frame layer would hand them over
// wherever a tag or a first frame may stand; then the bytes as a stream
// from a pipe through the player's input, whose tag handling on a source
// of unknown length (look-ahead and look-back) a file never reaches.
//
// Input: one control byte (bits 0-1 the side information size for the
// information frame: 9, 17, 32 or 34; the rest a seek fraction; bit 2 also
// resynchronisation for the input), then the bytes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "header.h"
#include "http.h"
#include "input.h"
#include "input_stream.h"
#include "tags.h"

namespace {

// A pipe holds this much without a reader; longer inputs are cut.
constexpr size_t PIPE_INPUT = 60000;

void frames_from_a_pipe(const uint8_t* data, size_t size, int control) {
  int fds[2];
  if (pipe(fds)) return;
  size = std::min(size, PIPE_INPUT);
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(fds[1], data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fds[1]);
  sorvan_options o;
  sorvan_options_default(&o);
  o.quiet = 1;
  o.resync = (control >> 2) & 1;
  o.open_without_audio = 1;
  http_session http;
  input_stream in;
  input_open(in, http, nullptr, fds[0], o, true);
  const sorvan_pcm* next;
  for (int n = 0; in.decoder && n < 2000 && sorvan_peek(in.decoder, &next) == SORVAN_OK; n++) {
    if (next->frame_size < 4 || next->frame_size > mpeg::MAX_BODY_SIZE + 4) __builtin_trap();
    if (sorvan_skip(in.decoder) != SORVAN_OK) break;
  }
  input_close(in);  // closes the pipe
}

bool fit(const std::string& text) { return !text.empty() && text.size() <= tags::FIELD_MAX; }

// A key is an ID3v2 frame id, a prefix and a description (safe text), or an
// APEv2 key as written (printable ASCII, spaces at its end kept).
bool fit_key(const std::string& key) {
  std::string k = key.compare(0, 5, "TXXX:") && key.compare(0, 5, "COMM:") ? key : key.substr(5);
  while (!k.empty() && k.back() == ' ') k.pop_back();
  return !key.empty() && k.size() <= tags::FIELD_MAX && tags::safe_text(k) == k;
}

// Every field of the tags that the bytes hold, as the whole tag at the
// start, as APEv2 items ended by a footer at the end, and as APEv2 items
// themselves; the set within its bounds, its text safe, its gains sane.
void every_field(const uint8_t* data, size_t size) {
  tags::tag_set set;
  if (tags::id3v2_size(data, size) >= 0) tags::read_id3v2(data, size, &set);
  if (size >= tags::TAGPLUS_SIZE + tags::ID3V1_SIZE && tags::is_tagplus(data, size))
    tags::read_id3v1(data + tags::TAGPLUS_SIZE, data, &set);
  else if (size >= tags::ID3V1_SIZE && tags::is_id3v1(data, size))
    tags::read_id3v1(data, nullptr, &set);
  tags::ape_block ape;
  if (size >= tags::APE_BLOCK && tags::parse_ape(data + size - tags::APE_BLOCK, tags::APE_BLOCK, &ape) &&
      !ape.is_header && ape.size <= size)
    tags::read_ape_items(data + size - ape.size, ape.size - tags::APE_BLOCK, ape.count, &set);
  tags::read_ape_items(data, size, UINT32_MAX, &set);

  size_t values = 0, text = 0;
  for (const tags::field& f : set.fields) {
    if (!fit_key(f.key) || f.values.empty()) __builtin_trap();
    values += f.values.size();
    text += f.key.size();
    for (const std::string& v : f.values) {
      if (!fit(v) || tags::safe_text(v) != v) __builtin_trap();
      text += v.size();
    }
  }
  if (set.fields.size() > tags::FIELDS_MAX || values != set.values || values > tags::VALUES_MAX ||
      text != set.text_bytes || text > tags::TEXT_MAX)
    __builtin_trap();
  const tags::replay_gain& g = set.gain;
  for (const tags::gain_value* v : {&g.track_gain, &g.album_gain})
    if (v->present && !(v->value >= -64 && v->value <= 64)) __builtin_trap();
  for (const tags::gain_value* v : {&g.track_peak, &g.album_peak})
    if (v->present && !(v->value >= 0 && v->value <= 100)) __builtin_trap();
  set.common();
}

}  // namespace

int fuzz_tags_one(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int control = data[0];
  data++;
  size--;
  static const int side[4] = {9, 17, 32, 34};

  tags::text_fields fields;
  if (tags::id3v2_size(data, size) >= 0) tags::parse_id3v2(data, size, &fields);
  tags::id3v2_footer_size(data, size);
  if (size >= tags::TAGPLUS_SIZE + tags::ID3V1_SIZE && tags::is_tagplus(data, size))
    tags::parse_id3v1(data + tags::TAGPLUS_SIZE, data, &fields);
  else if (size >= tags::ID3V1_SIZE && tags::is_id3v1(data, size))
    tags::parse_id3v1(data, nullptr, &fields);
  // Whatever came out is fit for a terminal.
  for (const std::string* f : {&fields.title, &fields.artist, &fields.album, &fields.year, &fields.genre})
    if (f->size() > tags::FIELD_MAX || tags::safe_text(*f) != *f) __builtin_trap();
  every_field(data, size);

  tags::ape_block ape;
  tags::parse_ape(data, size, &ape);
  if (tags::is_lyrics_begin(data, size)) {
    size_t pos = tags::LYRICS_BEGIN;
    for (int i = 0; i < 1000 && pos < size; i++) {
      const int64_t step = tags::lyrics3_step(data + pos, size - pos);
      if (step <= 0) break;
      pos += static_cast<size_t>(step);
    }
  }
  if (size >= tags::LYRICS_END) tags::lyrics3_size_from_end(data + size - tags::LYRICS_END, tags::LYRICS_END);

  tags::info_frame info;
  if (tags::parse_info_frame(data, size, side[control & 3], &info)) {
    const int64_t at = tags::info_seek_offset(info, (control >> 2) / 63.0);
    if (info.has_toc && (at < 0 || at > static_cast<int64_t>(UINT32_MAX))) __builtin_trap();
    if (info.delay > 4095 || info.padding > 4095) __builtin_trap();
    for (const tags::gain_value* v : {&info.lame_track_gain, &info.lame_album_gain})
      if (v->present && !(v->value >= -51.1f && v->value <= 51.1f)) __builtin_trap();
    if (info.lame_peak.present && !(info.lame_peak.value > 0 && info.lame_peak.value <= 100)) __builtin_trap();
  }
  tags::safe_text(std::string(reinterpret_cast<const char*>(data), size));
  frames_from_a_pipe(data, size, control);
  return 0;
}

#ifndef SORVAN_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz_tags_one(data, size); }
#endif
