// The engine's interface: opening sources, the facts, reading with the
// gapless trim, the length, seeking to the sample, and pushed bytes.
//
// Every sample has a place computed from the frame it comes from: the
// frame's number, its part (the samples per frame and the part's trim) and
// the converter's phase at it. A seek finds the frame of a place in the
// index, starts a few frames before it (the Layer III reservoir, the IMDCT
// overlap and the synthesis history need them), sets the synthesis' ring
// and phase as a decode from the start has them there, and gives the
// samples from the place on: equal to a decode from the start, bit for bit.
#include "engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

// Bytes of one sample of an encoding (U8 and the 8-bit kinds take one).
int sample_bytes(int encoding) {
  switch (encoding) {
    case SORVAN_S16: return 2;
    case SORVAN_S24: return 3;
    case SORVAN_S32:
    case SORVAN_F32: return 4;
    default: return 1;
  }
}

namespace {

// Frames decoded (not only taken into the history) before the frame a seek
// lands in: one to fill the synthesis ring and the IMDCT overlap, one more
// for Layer III of MPEG-2, whose frame has one granule, and Layer I, whose
// frame has 12 slots of the ring's 16.
constexpr int64_t PREROLL_DECODED = 2;
// Main data bytes a Layer III frame may take from the frames before it.
constexpr int64_t RESERVOIR_REACH = 512;


void add_notices(engine& e, const char* text) {
  const int room = static_cast<int>(sizeof e.notices) - e.notices_len;
  const int n = std::min(static_cast<int>(std::strlen(text)), room - 1);
  if (n <= 0) return;
  std::memcpy(e.notices + e.notices_len, text, static_cast<size_t>(n));
  e.notices_len += n;
  e.notices[e.notices_len] = 0;
}

void begin_call(engine& e) {
  e.notices_len = 0;
  e.notices[0] = 0;
}

const part_rec* part_of(const engine& e, int64_t k) {
  if (e.parts.empty()) return nullptr;
  auto it = std::upper_bound(e.parts.begin(), e.parts.end(), k,
                             [](int64_t f, const part_rec& p) { return f < p.first_frame; });
  return it == e.parts.begin() ? &e.parts.front() : &*(it - 1);
}

// The output samples per channel frame k gives before the trim.
int64_t untrimmed(const sorvan_decoder* d, const part_rec& p, int64_t k) {
  const int red = d->options.reduction;
  if (red != SORVAN_CONVERT_RATE) return p.spf >> red;
  int32_t step = 0;
  if (synth_ntom_check(p.rate, d->options.rate, &step) < 0) return 0;
  constexpr int64_t ONE = 32768;
  const int64_t n = p.in_start + (k - p.first_frame) * p.spf - p.conv_start;
  return (ONE / 2 + (n + p.spf) * step) / ONE - (ONE / 2 + n * step) / ONE;
}

struct span {
  int64_t lo, hi;  // the samples of the frame's output that are kept
};

// The part of frame k's output the gapless trim keeps, computed as the
// player has always cut it: per frame, the trim's bounds in the frame's
// input samples scaled to the output and rounded up.
span kept_of(const sorvan_decoder* d, const part_rec& p, int64_t k, int64_t count) {
  if (!p.trim) return {0, count};
  const int red = d->options.reduction;
  const double out_per_in = red < SORVAN_CONVERT_RATE ? 1.0 / (1 << red)
                                                      : static_cast<double>(d->options.rate) / p.rate;
  const int64_t start = (k - p.first_frame) * p.spf;
  auto first_at = [&](int64_t pos) {
    return static_cast<int64_t>(std::ceil(static_cast<double>(pos - start) * out_per_in));
  };
  const int64_t lo = std::clamp<int64_t>(first_at(p.trim_begin), 0, count);
  const int64_t hi = std::clamp<int64_t>(first_at(p.trim_end), lo, count);
  return {lo, hi};
}

int64_t kept_count(const sorvan_decoder* d, const part_rec& p, int64_t k) {
  const span s = kept_of(d, p, k, untrimmed(d, p, k));
  return s.hi - s.lo;
}

// The samples kept of the first `frames` frames of part p. An information
// frame may claim billions of frames: past a count no real stream reaches,
// only the two frames that hold the trim's ends are taken one by one and
// the frames between them by their sum, which telescopes.
int64_t kept_sum(const sorvan_decoder* d, const part_rec& p, int64_t frames) {
  constexpr int64_t ONE_BY_ONE = int64_t{1} << 22;
  int64_t sum = 0;
  if (frames <= ONE_BY_ONE) {
    for (int64_t k = 0; k < frames; k++) sum += kept_count(d, p, k);
    return sum;
  }
  const int red = d->options.reduction;
  auto plain = [&](int64_t a, int64_t b) -> int64_t {  // untrimmed, frames [a, b)
    if (b <= a) return 0;
    if (red != SORVAN_CONVERT_RATE) return (b - a) * (p.spf >> red);
    int32_t step = 0;
    if (synth_ntom_check(p.rate, d->options.rate, &step) < 0) return 0;
    constexpr int64_t ONE = 32768;
    auto at = [&](int64_t k) { return (ONE / 2 + (p.in_start + (k - p.first_frame) * p.spf - p.conv_start) * step) / ONE; };
    return at(b) - at(a);
  };
  if (!p.trim) return plain(0, frames);
  const int64_t first = std::clamp<int64_t>(p.first_frame + p.trim_begin / p.spf, 0, frames);
  const int64_t last = std::clamp<int64_t>(p.first_frame + p.trim_end / p.spf, first, frames);
  sum += plain(first + 1, last);
  if (first < frames) sum += kept_count(d, p, first);
  if (last > first && last < frames) sum += kept_count(d, p, last);
  return sum;
}

void fill_tags(sorvan_decoder* d);

// The next frame from the finder, reading the source as it needs.
int next_frame(sorvan_decoder* d, finder::frame_view* v) {
  engine& e = *d->src;
  if (e.have_pending) {
    e.have_pending = false;
    *v = e.pending;
    return SORVAN_OK;
  }
  if (e.ended) return SORVAN_END;
  for (;;) {
    const finder::result r = e.finder.next(v);
    if (e.finder.has_notices()) add_notices(e, e.finder.notices());
    // A tag met on the way (pushed bytes: the one at the end).
    if (e.facts_ready && e.finder.text_version() != e.text_seen) {
      fill_tags(d);
      e.text_seen = e.finder.text_version();
    }
    if (r == finder::result::frame) return SORVAN_OK;
    if (r == finder::result::end) {
      // A seek forward past the end stops at the end.
      e.ended = true;
      e.drop_to = 0;
      return SORVAN_END;
    }
    const int p = source_pump(e);
    if (p != SORVAN_OK) {
      if (p == SORVAN_IO_ERROR) decoder_fail(d, p, std::strerror(e.io_errno));
      return p;
    }
  }
}

// Takes the frame's part into the record of parts where the reading meets
// it first (no scan has listed them).
int account(sorvan_decoder* d, const finder::frame_view& v, int64_t k) {
  engine& e = *d->src;
  if (e.index.complete) return SORVAN_OK;
  if (!e.parts.empty() && (!v.part_start || e.parts.back().first_frame >= k)) return SORVAN_OK;
  int64_t in = 0;
  if (!e.parts.empty()) {
    const part_rec& b = e.parts.back();
    in = b.in_start + (k - b.first_frame) * b.spf;
  }
  try {
    e.parts.push_back(make_part(v, e.finder, k, in, e.parts.empty() ? nullptr : &e.parts.back(), d->options));
  } catch (const std::bad_alloc&) {
    return decoder_fail(d, SORVAN_NO_MEMORY);
  }
  return SORVAN_OK;
}

// One ReplayGain value of the tags: an ID3v2 tag's before the others', else
// the first one met.
tags::gain_value pick_gain(tags::gain_value tags::replay_gain::*which, const tags::tag_set* const* sets, int n) {
  tags::gain_value any;
  for (int i = 0; i < n; i++) {
    const tags::gain_value& g = sets[i]->gain.*which;
    if (!g.present) continue;
    if (g.from == tags::origin::id3v2) return g;
    if (!any.present) any = g;
  }
  return any;
}

void fill_tags(sorvan_decoder* d) {
  engine& e = *d->src;
  sorvan_tags* t = &d->tags;
  const tags::tag_set* sets[4] = {&e.finder.front_tags(), &e.finder.appended_tags(), &e.finder.later_tags(),
                                  &e.tail_tags};
  // Everything is built aside and swapped in at the end (the elements stay
  // where they are), so that running out of memory half-way leaves the
  // caller's record pointing to the old texts.
  // One set in the stream's order (an ID3v2 tag appended at the end ahead of
  // those behind it, where the scan from the end finds it): its lookup gives
  // a field from the first tag kind that has it (ID3v2, APEv2, ID3v1), the
  // one in front first.
  tags::tag_set merged = *sets[0];
  for (int i = 1; i < 4; i++) merged.fields.insert(merged.fields.end(), sets[i]->fields.begin(), sets[i]->fields.end());
  const tags::text_fields c = merged.common();
  std::string text[7] = {c.title, c.artist, c.album, c.year, c.genre, c.track, c.comment};
  const std::vector<tags::field>& fields = merged.fields;
  size_t values = 0;
  for (const tags::field& f : fields) values += f.values.size();
  std::vector<sorvan_tag> all;
  std::vector<std::string> joined;
  std::vector<const char*> value_ptrs;
  all.reserve(fields.size());
  joined.reserve(fields.size());
  value_ptrs.reserve(values);  // pointers into it stay put
  for (const tags::field& f : fields) {
    std::string j;
    for (const std::string& v : f.values) {
      if (!j.empty()) j += " / ";
      j += v;
    }
    joined.push_back(std::move(j));
    const char* const* first = value_ptrs.data() + value_ptrs.size();
    for (const std::string& v : f.values) value_ptrs.push_back(v.c_str());
    const int origin = f.from == tags::origin::id3v2 ? SORVAN_TAG_ID3V2
                       : f.from == tags::origin::ape ? SORVAN_TAG_APE
                                                     : SORVAN_TAG_ID3V1;
    all.push_back({f.key.c_str(), joined.back().c_str(), first, f.values.size(), origin});
  }
  std::swap(e.merged, merged);
  e.all.swap(all);
  e.joined.swap(joined);
  e.value_ptrs.swap(value_ptrs);
  const char** out[7] = {&t->title, &t->artist, &t->album, &t->year, &t->genre, &t->track, &t->comment};
  for (int i = 0; i < 7; i++) {
    e.text[i].swap(text[i]);
    *out[i] = e.text[i].c_str();
  }
  t->count = e.all.size();
  t->all = e.all.empty() ? nullptr : e.all.data();

  // ReplayGain: the text tags', else the LAME tag's.
  sorvan_info& i = d->info;
  const tags::info_frame* lame = e.finder.info();
  struct slot {
    tags::gain_value tags::replay_gain::*from_tags;
    const tags::gain_value* from_lame;
    int* has;
    float* value;
  };
  const slot slots[4] = {
      {&tags::replay_gain::track_gain, lame ? &lame->lame_track_gain : nullptr, &i.has_track_gain, &i.track_gain},
      {&tags::replay_gain::track_peak, lame ? &lame->lame_peak : nullptr, &i.has_track_peak, &i.track_peak},
      {&tags::replay_gain::album_gain, lame ? &lame->lame_album_gain : nullptr, &i.has_album_gain, &i.album_gain},
      {&tags::replay_gain::album_peak, nullptr, &i.has_album_peak, &i.album_peak},
  };
  for (const slot& s : slots) {
    tags::gain_value g = pick_gain(s.from_tags, sets, 4);
    if (!g.present && s.from_lame) g = *s.from_lame;
    *s.has = g.present ? 1 : 0;
    *s.value = g.present ? g.value : 0.0f;
  }
}

// The facts known so far into the decoder's records.
void fill_facts(sorvan_decoder* d) {
  engine& e = *d->src;
  sorvan_info& i = d->info;
  const size_t size = i.size;
  std::memset(&i, 0, sizeof i);
  i.size = size;
  i.info_frames = i.info_bytes = -1;
  i.audio_end = e.audio_end >= 0 ? e.audio_end : e.size;
  i.seekable = source_cheap(e) ? 1 : 0;
  i.encoding = d->options.encoding;
  e.text_seen = e.finder.text_version();
  if (const tags::info_frame* f = e.finder.info()) {
    i.info_kind = f->kind == tags::info_kind::vbri   ? SORVAN_INFO_VBRI
                  : f->kind == tags::info_kind::info ? SORVAN_INFO_INFO
                                                     : SORVAN_INFO_XING;
    i.info_frames = f->frames ? static_cast<int64_t>(f->frames) : -1;
    i.info_bytes = f->bytes ? static_cast<int64_t>(f->bytes) : -1;
    i.has_toc = f->has_toc;
    i.has_lame = f->lame;
    i.delay = f->delay;
    i.padding = f->padding;
    i.variable_bitrate = i.info_kind != SORVAN_INFO_INFO;
  }
  if (e.facts_ready && !e.parts.empty()) {
    const finder::frame_view& v = e.pending;
    sorvan_frame_info h;
    h.size = sizeof h;
    if (sorvan_header_info(v.head, &h) == SORVAN_OK) {
      i.ready = 1;
      i.version = h.version;
      i.layer = h.layer;
      i.rate = h.rate;
      i.channels = h.channels;
      i.mode = h.mode;
      i.bitrate = h.bitrate;
      i.samples_per_frame = h.samples;
      const int red = d->options.reduction;
      i.output_rate = red == SORVAN_CONVERT_RATE ? d->options.rate : h.rate >> red;
      const bool one = d->options.output_channels == 1 ||
                       (d->options.output_channels == 0 && (h.channels == 1 || d->options.channels != SORVAN_BOTH));
      i.output_channels = one ? 1 : 2;
      i.audio_start = static_cast<int64_t>(v.offset);
    }
  }
  fill_tags(d);
}

sorvan_decoder* fail_open(sorvan_decoder* d, int code, int* error) {
  const int saved = errno;
  sorvan_decoder_free(d);
  errno = saved;
  if (error) *error = code;
  return nullptr;
}

// Finds the first frame (kept for the first read) and reads the facts.
int find_facts(sorvan_decoder* d) {
  engine& e = *d->src;
  if (e.facts_ready) return SORVAN_OK;
  if (!room_for_one(e.parts)) return decoder_fail(d, SORVAN_NO_MEMORY);
  finder::frame_view v;
  const int r = next_frame(d, &v);
  if (r == SORVAN_END) return SORVAN_NO_AUDIO;
  if (r != SORVAN_OK) return r;
  if (const int a = account(d, v, 0); a < 0) return a;
  e.pending = v;
  e.have_pending = true;
  e.facts_ready = true;
  if (e.costly) e.tail_frames = source_count_from_tail(e, v.head, static_cast<int64_t>(v.offset));
  fill_facts(d);
  return SORVAN_OK;
}

int read_facts(sorvan_decoder* d) {
  try {
    return find_facts(d);
  } catch (const std::bad_alloc&) {
    return decoder_fail(d, SORVAN_NO_MEMORY);
  }
}

sorvan_decoder* open_engine(const sorvan_options* options, int* error, engine** out) {
  sorvan_decoder* d = sorvan_decoder_new(options, error);
  if (!d) return nullptr;
  d->src = new (std::nothrow) engine;
  if (!d->src) return fail_open(d, SORVAN_NO_MEMORY, error);
  *out = d->src;
  return d;
}

// The common end of every open: the tags at the end, the first frame.
sorvan_decoder* finish_open(sorvan_decoder* d, int* error) {
  engine& e = *d->src;
  source_setup_finder(e, d->options, e.finder);
  try {
    source_scan_tail(e);
    if (e.kind == source_kind::memory)
      e.finder.attach(e.memory, e.audio_end >= 0 ? static_cast<size_t>(e.audio_end) : e.memory_bytes);
    const int r = read_facts(d);
    // A source with nothing yet gives its facts later.
    if (r < 0 && !(r == SORVAN_NO_AUDIO && d->options.open_without_audio)) return fail_open(d, r, error);
  } catch (const std::bad_alloc&) {
    return fail_open(d, SORVAN_NO_MEMORY, error);
  }
  if (error) *error = SORVAN_OK;
  return d;
}

sorvan_decoder* open_descriptor(int fd, bool own, const sorvan_options* options, int* error) {
  engine* e;
  sorvan_decoder* d = open_engine(options, error, &e);
  if (!d) {
    if (own) close(fd);
    return nullptr;
  }
  e->kind = source_kind::fd;
  e->fd = fd;
  e->own_fd = own;
  struct stat st;
  if (fstat(fd, &st) != 0) return fail_open(d, SORVAN_IO_ERROR, error);
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return fail_open(d, SORVAN_IO_ERROR, error);
  }
  // Regular files seek; pipes, terminals and sockets do not.
  const off_t here = S_ISREG(st.st_mode) ? lseek(fd, 0, SEEK_CUR) : -1;
  if (here >= 0) {
    e->seekable = true;
    e->origin = here;
    e->size = std::max<int64_t>(0, static_cast<int64_t>(st.st_size) - here);
  }
  return finish_open(d, error);
}

// The number of frames and the first frame's facts of a stream whose
// length cannot be scanned: from the information frame or the bytes.
int64_t estimate_frames(const sorvan_decoder* d, int* exact) {
  const engine& e = *d->src;
  *exact = 0;
  if (const tags::info_frame* f = e.finder.info(); f && f->frames) {
    *exact = 1;
    return f->frames;
  }
  if (e.tail_frames >= 0) {
    *exact = 1;
    return e.tail_frames;
  }
  const sorvan_info& i = d->info;
  const int64_t end = e.audio_end >= 0 ? e.audio_end : e.size;
  // Tags at the end found before the first frame (a damaged tail) leave
  // nothing to count.
  if (!i.ready || end < i.audio_start || !i.bitrate) {
    *exact = -1;
    return -1;
  }
  const double bytes_per_frame = i.bitrate * 125.0 * i.samples_per_frame / static_cast<double>(i.rate);
  return static_cast<int64_t>(static_cast<double>(std::max<int64_t>(0, end - i.audio_start)) / bytes_per_frame);
}

// Builds the index where the source allows it.
int ensure_index(sorvan_decoder* d) {
  engine& e = *d->src;
  if (e.index.complete) return SORVAN_OK;
  if (!source_cheap(e)) return SORVAN_CANNOT_SEEK;
  // A source that has nothing yet (SORVAN_NEED_MORE) leaves the index to a
  // later call: an index cut there would be taken for the whole stream.
  if (const int r = read_facts(d); r != SORVAN_OK) return r;
  try {
    const int r = source_scan(e, d->options);
    if (r != SORVAN_OK) return r < 0 ? decoder_fail(d, r) : r;
  } catch (const std::bad_alloc&) {
    return decoder_fail(d, SORVAN_NO_MEMORY);
  }
  return SORVAN_OK;
}

int64_t total_length(sorvan_decoder* d) {
  engine& e = *d->src;
  if (e.length_cache >= 0) return e.length_cache;
  int64_t sum = 0;
  for (size_t p = 0; p < e.parts.size(); p++) {
    const part_rec& part = e.parts[p];
    const int64_t end = p + 1 < e.parts.size() ? e.parts[p + 1].first_frame : e.index.count();
    for (int64_t k = part.first_frame; k < end; k++) sum += kept_count(d, part, k);
  }
  e.length_cache = sum;
  return sum;
}

// New options restart the converter's phase at frame k: its part is split
// there, so that the samples of every frame are counted as they come.
int restart_converter(engine& e, int64_t k) {
  if (e.parts.empty()) return SORVAN_OK;
  auto it = std::upper_bound(e.parts.begin(), e.parts.end(), k,
                             [](int64_t f, const part_rec& p) { return f < p.first_frame; });
  if (it == e.parts.begin()) return SORVAN_OK;
  part_rec& p = *(it - 1);
  const int64_t in = p.in_start + (k - p.first_frame) * p.spf;
  if (p.first_frame == k) {
    p.conv_start = in;
    return SORVAN_OK;
  }
  part_rec q = p;
  const int64_t shift = (k - p.first_frame) * p.spf;
  q.first_frame = k;
  q.in_start = q.conv_start = in;
  q.trim_begin -= shift;
  q.trim_end -= shift;
  try {
    e.parts.insert(it, q);
  } catch (const std::bad_alloc&) {
    return SORVAN_NO_MEMORY;
  }
  return SORVAN_OK;
}

// Reads the next frame with the trim, the pre-roll of a seek and its place.
// The bytes a frame of this kind may write at most: its samples at the
// output rate, two channels, and one slot more, as the frame's own buffer.
size_t straight_room(const sorvan_decoder* d, const mpeg::header_kind& hk) {
  return decoder_frame_room(d, hk.layer, hk.lsf, hk.freq_index);
}

// peek: only the frames before the next one the read gives (a seek's
// pre-roll) are taken; that one stays pending.
int read_frame(sorvan_decoder* d, bool decode, const sorvan_pcm** out, bool peek = false) {
  engine& e = *d->src;
  for (;;) {
    // The room for the frame's records before the frame is taken: a frame
    // taken is never lost to a failed allocation.
    if (!room_for_one(e.parts) || (!e.index.complete && !e.index.room_for_next(true)))
      return decoder_fail(d, SORVAN_NO_MEMORY);
    finder::frame_view v;
    const int r = next_frame(d, &v);
    if (r != SORVAN_OK) return r;
    const int64_t k = e.frame_next++;
    if (const int a = account(d, v, k); a < 0) return a;
    if (e.converter_restarts) {
      e.converter_restarts = false;
      if (const int a = restart_converter(e, k); a < 0) return decoder_fail(d, a);
    }
    const part_rec* p = part_of(e, k);
    if (!e.index.complete && (e.index.count() == k)) e.index.add(static_cast<int64_t>(v.offset), v.history_break);
    if (v.history_break) frame_history_reset(d->core);
    const mpeg::header_kind hk = mpeg::kind_of(v.head);
    long body;
    if (hk.bitrate_index)
      body = mpeg::body_size_of(hk.layer, hk.lsf, hk.freq_index, hk.bitrate_index, hk.padding);
    else
      body = static_cast<long>(v.size) - 4;
    const int64_t count = untrimmed(d, *p, k);
    const span s = kept_of(d, *p, k, count);
    // Frames before a seek's place are its pre-roll, not given.
    const bool wanted = e.drop_to == 0 || e.out_pos + (s.hi - s.lo) > e.drop_to;
    if (peek && k >= e.decode_from && wanted) {
      e.frame_next = k;
      e.pending = v;
      e.have_pending = true;
      return SORVAN_OK;
    }
    if (k < e.decode_from || (!decode && !wanted)) {
      decoder_frame(d, v.head, v.data + 4, v.length - 4, body, false);
      e.out_pos += s.hi - s.lo;
      if (!decode) {
        if (out) *out = &d->pcm;
        return SORVAN_OK;
      }
      continue;
    }
    if (k == e.prepare_at) {
      decoder_place_synth(d, p->rate, p->in_start + (k - p->first_frame) * p->spf,
                          p->in_start + (k - p->first_frame) * p->spf - p->conv_start);
      e.prepare_at = -1;
    }
    if (!decode) {
      decoder_frame(d, v.head, v.data + 4, v.length - 4, body, false);
    } else {
      const bool straight = e.direct && straight_room(d, hk) <= e.direct_room;
      unsigned char* const own = d->core.pcm;
      if (straight) d->core.pcm = e.direct;
      const int dr = decoder_frame(d, v.head, v.data + 4, v.length - 4, body, true);
      d->core.pcm = own;
      // Set for every frame taken: an earlier one of this call that went
      // straight may have been passed over (pre-roll, trimmed away).
      e.direct_hit = straight && dr >= 0;
      if (e.direct_hit && d->pcm.channels != e.direct_channels) {
        // Not the buffer's layout after all: the frame goes the usual way
        // (the decoder's room holds any frame of its options).
        std::memcpy(own, d->pcm.data, d->pcm.bytes);
        d->pcm.data = own;
        e.direct_hit = false;
      }
      if (dr < 0) {
        d->info.damaged_frames++;
        if (!wanted) continue;
        const int64_t position = std::max(e.out_pos, e.drop_to);
        d->pcm.position = position;
        d->pcm.frame_index = k;
        d->pcm.part_start = v.part_start;
        d->pcm.offset = static_cast<int64_t>(v.offset);
        e.out_pos += s.hi - s.lo;
        if (e.notices_len) d->pcm.notice = e.notices;
        if (out) *out = &d->pcm;
        return dr;
      }
    }
    if (!wanted) {
      e.out_pos += s.hi - s.lo;
      continue;
    }
    sorvan_pcm& pcm = d->pcm;
    pcm.part_start = v.part_start;
    pcm.offset = static_cast<int64_t>(v.offset);
    const int64_t unit = static_cast<int64_t>(pcm.channels) * sample_bytes(pcm.encoding);
    // A frame passed over counts as the samples its decode would give.
    const int64_t have = !decode ? s.hi : unit ? static_cast<int64_t>(pcm.bytes) / unit : 0;
    int64_t lo = std::min(s.lo, have), hi = std::min(s.hi, have);
    if (e.drop_to > e.out_pos) lo = std::min(hi, lo + (e.drop_to - e.out_pos));
    pcm.position = std::max(e.out_pos, e.drop_to);
    e.out_pos = pcm.position + (hi - lo);
    e.drop_to = 0;
    pcm.frame_index = k;
    if (decode) {
      pcm.data += lo * unit;
      pcm.bytes = static_cast<size_t>((hi - lo) * unit);
    } else {
      pcm.bytes = 0;
    }
    e.last_lo = lo;
    e.last_hi = hi;
    e.last_position = pcm.position;
    e.last_index = k;
    if (d->pcm.notice) add_notices(e, d->pcm.notice);
    pcm.notice = e.notices_len ? e.notices : nullptr;
    // The trim takes the whole frame.
    if (lo == hi && decode && !d->options.every_frame) continue;
    if (out) *out = &pcm;
    return SORVAN_OK;
  }
}

// The engine of pushed bytes, made at the first call that needs it.
int push_engine(sorvan_decoder* d) {
  if (d->src) return SORVAN_OK;
  d->src = new (std::nothrow) engine;
  if (!d->src) return decoder_fail(d, SORVAN_NO_MEMORY);
  source_setup_finder(*d->src, d->options, d->src->finder);
  return SORVAN_OK;
}

int check_source(sorvan_decoder* d) {
  if (!d) return SORVAN_BAD_ARGUMENT;
  if (const int r = push_engine(d); r < 0) return r;
  begin_call(*d->src);
  return SORVAN_OK;
}

// Main data bytes frame k can hold for the frames after it, at most.
int64_t main_bytes(const engine& e, int64_t k) {
  const int64_t size = k + 1 < e.index.count() ? e.index.offset(k + 1) - e.index.offset(k) : 0;
  // Less the header and the largest side information and CRC.
  return std::max<int64_t>(0, size - 4 - 34);
}

// held_only: the source cannot seek, and the frames up to the place were
// read already; the seek goes back within the bytes the finder still holds.
int seek_exact(sorvan_decoder* d, int64_t sample, bool held_only = false) {
  engine& e = *d->src;
  const int64_t total = held_only ? e.out_pos : total_length(d);
  sample = std::clamp<int64_t>(sample, 0, total);
  // The frame whose kept samples hold the place.
  int64_t k = 0, before = 0;
  const int64_t frames = e.index.count();
  for (size_t p = 0; p < e.parts.size() && k < frames; p++) {
    const part_rec& part = e.parts[p];
    const int64_t end = p + 1 < e.parts.size() ? e.parts[p + 1].first_frame : frames;
    for (k = part.first_frame; k < end; k++) {
      const int64_t n = kept_count(d, part, k);
      if (before + n > sample) break;
      before += n;
    }
    if (k < end) break;
  }
  if (k >= frames && !held_only) {
    // The end: nothing more to read.
    e.frame_next = frames;
    e.out_pos = total;
    e.drop_to = 0;
    e.ended = true;
    e.have_pending = false;
    return SORVAN_OK;
  }
  int64_t first_decoded = std::max<int64_t>(0, k - PREROLL_DECODED);
  int64_t start = first_decoded;
  const part_rec* part = part_of(e, first_decoded);
  if (part->layer == 3) {
    // Back through the index until the reservoir is full, but not past an
    // information frame, before which no main data counts.
    int64_t bytes = 0;
    while (start > 0 && bytes < RESERVOIR_REACH &&
           !std::binary_search(e.index.breaks.begin(), e.index.breaks.end(), start)) {
      start--;
      bytes += main_bytes(e, start);
    }
  }
  if (held_only && (start >= frames || static_cast<uint64_t>(e.index.offset(start)) < e.finder.held_from()))
    return decoder_fail(d, SORVAN_CANNOT_SEEK, "the place lies before the bytes still held");
  // The samples before the start.
  int64_t out = 0;
  for (int64_t j = 0; j < start; j++) out += kept_count(d, *part_of(e, j), j);
  decoder_history_reset(d);
  const part_rec* sp = part_of(e, start);
  const bool held = e.finder.resume(static_cast<uint64_t>(e.index.offset(start)), sp->resume);
  if (!held && e.kind != source_kind::memory) source_seek(e, e.index.offset(start));
  e.ended = false;
  e.have_pending = false;
  e.frame_next = start;
  e.out_pos = out;
  e.drop_to = sample;
  e.decode_from = first_decoded;
  e.prepare_at = first_decoded;
  return SORVAN_OK;
}

// A seek on a source that goes only forward: decodes up to the place.
int seek_forward(sorvan_decoder* d, int64_t sample) {
  engine& e = *d->src;
  // Back: within the bytes still held.
  if (sample < sorvan_tell(d)) return seek_exact(d, sample, true);
  e.drop_to = sample;
  return SORVAN_OK;
}

// A seek by an estimate (a costly source): near the place by the table of
// contents or the bit rate, then on from the next header found.
int seek_estimate(sorvan_decoder* d, int64_t sample) {
  engine& e = *d->src;
  int exact;
  const int64_t length = sorvan_length(d, &exact);
  if (length <= 0 || !e.seekable) return seek_forward(d, sample);
  sample = std::clamp<int64_t>(sample, 0, length);
  const double fraction = static_cast<double>(sample) / static_cast<double>(length);
  const sorvan_info& i = d->info;
  int64_t offset = -1;
  if (const tags::info_frame* f = e.finder.info(); f && f->has_toc) {
    const int64_t o = tags::info_seek_offset(*f, fraction);
    if (o >= 0) offset = static_cast<int64_t>(e.finder.info_offset()) + o;
  }
  const int64_t end = e.audio_end >= 0 ? e.audio_end : e.size;
  if (offset < 0 && end > i.audio_start)
    offset = i.audio_start + static_cast<int64_t>(fraction * static_cast<double>(end - i.audio_start));
  if (offset < 0) return seek_forward(d, sample);
  // A table of contents may point past the audio.
  if (end >= 0) offset = std::min(offset, end);
  decoder_history_reset(d);
  e.finder.search_from(static_cast<uint64_t>(offset));
  source_seek(e, offset);
  e.ended = false;
  e.have_pending = false;
  int fexact;
  const int64_t frames = sorvan_frame_count(d, &fexact);
  e.frame_next = frames > 0 ? static_cast<int64_t>(fraction * static_cast<double>(frames)) : 0;
  e.out_pos = sample;
  e.drop_to = 0;
  e.decode_from = 0;
  return SORVAN_OK;
}

}  // namespace

void engine_configured(sorvan_decoder* d) {
  engine& e = *d->src;
  e.length_cache = -1;
  e.converter_restarts = true;
  sorvan_info& i = d->info;
  i.encoding = d->options.encoding;
  if (!i.ready) return;
  const int red = d->options.reduction;
  i.output_rate = red == SORVAN_CONVERT_RATE ? d->options.rate : i.rate >> red;
  const bool one = d->options.output_channels == 1 ||
                   (d->options.output_channels == 0 && (i.channels == 1 || d->options.channels != SORVAN_BOTH));
  i.output_channels = one ? 1 : 2;
}

void engine_again(sorvan_decoder* d) {
  const engine& e = *d->src;
  sorvan_pcm& pcm = d->pcm;
  if (e.last_index < 0) return;
  const int64_t unit = static_cast<int64_t>(pcm.channels) * sample_bytes(pcm.encoding);
  const int64_t have = unit ? static_cast<int64_t>(pcm.bytes) / unit : 0;
  const int64_t lo = std::min(e.last_lo, have), hi = std::min(e.last_hi, have);
  pcm.data += lo * unit;
  pcm.bytes = static_cast<size_t>((hi - lo) * unit);
  pcm.position = e.last_position;
  pcm.frame_index = e.last_index;
}

void engine_free(engine* e) {
  if (e->own_fd && e->fd >= 0) close(e->fd);
  delete e;
}

int engine_reset(sorvan_decoder* d) {
  engine& e = *d->src;
  if (e.kind == source_kind::push) {
    delete d->src;
    d->src = nullptr;
    decoder_clear_facts(d);
    return SORVAN_OK;
  }
  begin_call(e);
  if (!source_cheap(e)) return SORVAN_OK;
  if (const int r = ensure_index(d); r != SORVAN_OK) return r;
  return seek_exact(d, 0);
}

extern "C" {

sorvan_decoder* sorvan_open_file(const char* path, const sorvan_options* options, int* error) {
  if (!path) {
    if (error) *error = SORVAN_BAD_ARGUMENT;
    return nullptr;
  }
  // The options are checked before anything is opened.
  sorvan_options o;
  if (const int r = decoder_options(options, &o); r < 0) {
    if (error) *error = r;
    return nullptr;
  }
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = SORVAN_IO_ERROR;
    return nullptr;
  }
  return open_descriptor(fd, true, options, error);
}

sorvan_decoder* sorvan_open_fd(int fd, const sorvan_options* options, int* error) {
  if (fd < 0) {
    if (error) *error = SORVAN_BAD_ARGUMENT;
    return nullptr;
  }
  return open_descriptor(fd, false, options, error);
}

sorvan_decoder* sorvan_open_memory(const void* data, size_t bytes, const sorvan_options* options, int* error) {
  if (!data && bytes) {
    if (error) *error = SORVAN_BAD_ARGUMENT;
    return nullptr;
  }
  engine* e;
  sorvan_decoder* d = open_engine(options, error, &e);
  if (!d) return nullptr;
  e->kind = source_kind::memory;
  e->memory = static_cast<const unsigned char*>(data);
  e->memory_bytes = bytes;
  e->seekable = true;
  e->size = static_cast<int64_t>(bytes);
  return finish_open(d, error);
}

sorvan_decoder* sorvan_open_callbacks(const sorvan_io* io, void* user, const sorvan_options* options, int* error) {
  // A record of 2.1 ends before read_at: it opens without it.
  if (!io || io->size < offsetof(sorvan_io, read_at) || !io->read) {
    if (error) *error = SORVAN_BAD_ARGUMENT;
    return nullptr;
  }
  engine* e;
  sorvan_decoder* d = open_engine(options, error, &e);
  if (!d) return nullptr;
  e->kind = source_kind::callbacks;
  std::memcpy(&e->io, io, std::min(io->size, sizeof e->io));
  e->io.size = sizeof e->io;
  e->user = user;
  e->seekable = io->seek != nullptr;
  e->costly = (io->flags & SORVAN_IO_COSTLY_SEEK) != 0;
  e->size = io->length ? io->length(user) : -1;
  if (e->size < 0) e->size = -1;
  if (e->seekable && e->size < 0) e->costly = true;  // nothing to scan up to
  return finish_open(d, error);
}

const sorvan_info* sorvan_info_of(const sorvan_decoder* d) { return d ? &d->info : nullptr; }

const sorvan_tags* sorvan_tags_of(const sorvan_decoder* d) { return d ? &d->tags : nullptr; }

const char* sorvan_notices(const sorvan_decoder* d) {
  if (!d) return nullptr;
  if (d->src && d->src->notices_len) return d->src->notices;
  return d->core.notice_len ? d->core.notice : nullptr;
}

int64_t sorvan_frame_count(sorvan_decoder* d, int* exact) {
  int dummy;
  if (!exact) exact = &dummy;
  *exact = -1;
  if (!d || !d->src) return -1;
  engine& e = *d->src;
  if (source_cheap(e)) {
    const int r = ensure_index(d);
    if (r == SORVAN_OK) {
      *exact = 1;
      return e.index.count();
    }
    if (r == SORVAN_NO_MEMORY) return r;
  }
  if (e.ended && !e.index.complete) {
    *exact = 1;
    return e.frame_next;
  }
  if (!e.facts_ready) return -1;
  const int64_t frames = estimate_frames(d, exact);
  // A source whose scan has to wait for its bytes gets its exact count
  // later: an information frame's count may be a lie.
  if (source_cheap(e) && *exact == 1) *exact = 0;
  // An information frame's count that the reading went past was a lie.
  if (frames >= 0 && frames < e.frame_next) {
    *exact = 0;
    return e.frame_next;
  }
  return frames;
}

int64_t sorvan_length(sorvan_decoder* d, int* exact) {
  int dummy;
  if (!exact) exact = &dummy;
  *exact = -1;
  if (!d || !d->src) return -1;
  engine& e = *d->src;
  if (source_cheap(e)) {
    const int r = ensure_index(d);
    if (r == SORVAN_OK) {
      *exact = 1;
      return total_length(d);
    }
    if (r == SORVAN_NO_MEMORY) return r;
  }
  if (!e.facts_ready || e.parts.empty()) return -1;
  // The reading reached the end: what it gave is the length.
  if (e.ended) {
    *exact = 1;
    return e.out_pos;
  }
  const int64_t frames = estimate_frames(d, exact);
  if (frames < 0) return -1;
  if (source_cheap(e) && *exact == 1) *exact = 0;
  const int64_t length = kept_sum(d, e.parts.front(), frames);
  // An information frame's count that the reading went past was a lie: the
  // length is never short of a place already read.
  if (const int64_t at = sorvan_tell(d); length < at) {
    *exact = 0;
    return at;
  }
  return length;
}

int sorvan_read(sorvan_decoder* d, const sorvan_pcm** pcm) {
  if (pcm) *pcm = nullptr;
  if (const int r = check_source(d); r < 0) return r;
  if (!pcm) return decoder_fail(d, SORVAN_BAD_ARGUMENT);
  if (!d->src->facts_ready) {
    const int r = read_facts(d);
    if (r == SORVAN_NO_AUDIO) return SORVAN_END;
    if (r != SORVAN_OK) return r;
  }
  if (engine& e = *d->src; e.left_bytes) {
    // The rest of the frame that sorvan_read_samples began comes first, so
    // that the two ways of reading may be mixed without losing a sample (a
    // refused frame's rest, silence there, is reported as refused).
    sorvan_pcm& rest = d->pcm;
    rest.position = sorvan_tell(d);
    rest.data = e.left_data;
    rest.bytes = e.left_data ? e.left_bytes : 0;
    e.left_bytes = 0;
    *pcm = &rest;
    return e.left_data ? SORVAN_OK : SORVAN_BAD_FRAME;
  }
  try {
    return read_frame(d, true, pcm);
  } catch (const std::bad_alloc&) {
    return decoder_fail(d, SORVAN_NO_MEMORY);
  }
}

int sorvan_peek(sorvan_decoder* d, const sorvan_pcm** next) {
  if (next) *next = nullptr;
  if (const int r = check_source(d); r < 0) return r;
  if (!next) return decoder_fail(d, SORVAN_BAD_ARGUMENT);
  engine& e = *d->src;
  if (!e.facts_ready) {
    const int r = read_facts(d);
    if (r == SORVAN_NO_AUDIO) return SORVAN_END;
    if (r != SORVAN_OK) return r;
  }
  try {
    if (const int r = read_frame(d, true, nullptr, true); r != SORVAN_OK) return r;
  } catch (const std::bad_alloc&) {
    return decoder_fail(d, SORVAN_NO_MEMORY);
  }
  const finder::frame_view& v = e.pending;
  sorvan_pcm& p = e.peeked;
  std::memset(&p, 0, sizeof p);
  p.size = sizeof p;
  sorvan_frame_info h;
  h.size = sizeof h;
  if (sorvan_header_info(v.head, &h) == SORVAN_OK) {
    p.version = h.version;
    p.layer = h.layer;
    p.frame_rate = h.rate;
    p.frame_channels = h.channels;
    p.mode = h.mode;
    p.mode_extension = h.mode_extension;
    p.bitrate = h.bitrate;
    p.samples = h.samples;
    p.padding = h.padding;
    p.crc = h.crc;
    p.private_bit = h.private_bit;
    p.copyright = h.copyright;
    p.original = h.original;
    p.emphasis = h.emphasis;
  }
  p.frame_size = static_cast<int>(v.size);
  p.header = v.head;
  p.rate = d->info.output_rate;
  p.channels = d->info.output_channels;
  p.encoding = d->options.encoding;
  p.position = std::max(e.out_pos, e.drop_to);
  p.frame_index = e.frame_next;
  p.part_start = v.part_start;
  p.offset = static_cast<int64_t>(v.offset);
  p.notice = e.notices_len ? e.notices : nullptr;
  *next = &p;
  return SORVAN_OK;
}

int sorvan_skip(sorvan_decoder* d) {
  if (const int r = check_source(d); r < 0) return r;
  if (!d->src->facts_ready) {
    const int r = read_facts(d);
    if (r == SORVAN_NO_AUDIO) return SORVAN_END;
    if (r != SORVAN_OK) return r;
  }
  if (engine& e = *d->src; e.left_bytes) {
    e.left_bytes = 0;  // the rest of the frame that sorvan_read_samples began
    return SORVAN_OK;
  }
  try {
    return read_frame(d, false, nullptr);
  } catch (const std::bad_alloc&) {
    return decoder_fail(d, SORVAN_NO_MEMORY);
  }
}

int sorvan_seek(sorvan_decoder* d, int64_t sample) {
  if (const int r = check_source(d); r < 0) return r;
  if (sample < 0) sample = 0;
  engine& e = *d->src;
  e.left_bytes = 0;
  if (!e.facts_ready) {
    const int r = read_facts(d);
    if (r != SORVAN_OK) return r == SORVAN_NO_AUDIO ? SORVAN_OK : r;
  }
  if (source_cheap(e)) {
    if (const int r = ensure_index(d); r != SORVAN_OK) return r;
    return seek_exact(d, sample);
  }
  if (e.costly && e.seekable) return seek_estimate(d, sample);
  return seek_forward(d, sample);
}

int64_t sorvan_tell(const sorvan_decoder* d) {
  if (!d) return -1;
  if (!d->src) return 0;
  const engine& e = *d->src;
  // Samples of the last frame that sorvan_read_samples still holds.
  return std::max(e.out_pos, e.drop_to) - static_cast<int64_t>(e.left_bytes / e.left_unit);
}

int sorvan_feed(sorvan_decoder* d, const unsigned char* data, size_t bytes) {
  if (!d) return SORVAN_BAD_ARGUMENT;
  if (!data && bytes) return decoder_fail(d, SORVAN_BAD_ARGUMENT);
  if (const int r = push_engine(d); r < 0) return r;
  engine& e = *d->src;
  if (e.kind != source_kind::push) return decoder_fail(d, SORVAN_BAD_ARGUMENT, "the decoder reads its own source");
  if (e.ended_feed) return decoder_fail(d, SORVAN_BAD_ARGUMENT, "a feed after the end of the input");
  try {
    if (bytes) e.finder.feed(data, bytes);
  } catch (const std::bad_alloc&) {
    return decoder_fail(d, SORVAN_NO_MEMORY);
  }
  return SORVAN_OK;
}

int sorvan_feed_end(sorvan_decoder* d) {
  if (!d) return SORVAN_BAD_ARGUMENT;
  if (const int r = push_engine(d); r < 0) return r;
  if (d->src->kind != source_kind::push) return decoder_fail(d, SORVAN_BAD_ARGUMENT);
  d->src->ended_feed = true;
  d->src->finder.end();
  return SORVAN_OK;
}

}  // extern "C"
