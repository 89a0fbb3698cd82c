// The stream loop: one stream from its name to its end.
#include "stream.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http.h"
#include "input.h"
#include "input_stream.h"
#include "keys.h"
#include "messages.h"
#include "options.h"
#include "remote.h"
#include "status.h"
#include "tags.h"

namespace {

// The channels the decoder gives: the one the options chose, both mixed
// for a one-channel output, else both.
int channel_choice(const player& p) {
  return p.set.single_mode >= 0 ? p.set.single_mode : p.out.format.channels == 1 ? SORVAN_MIX : SORVAN_BOTH;
}

// The decoder's options for the output format and the synthesis family.
void configure_decoder(player& p) {
  const audio_format& f = p.out.format;
  sorvan_options& o = p.dec.options;
  switch (f.format) {
    case FMT_S24: o.encoding = SORVAN_S24; break;
    case FMT_S32: o.encoding = SORVAN_S32; break;
    case FMT_FLOAT: o.encoding = SORVAN_F32; break;
    case FMT_ULAW: o.encoding = SORVAN_ULAW; break;
    case FMT_ALAW: o.encoding = SORVAN_ALAW; break;
    case FMT_S8: o.encoding = SORVAN_S8; break;
    case FMT_U8: o.encoding = SORVAN_U8; break;
    default: o.encoding = audio_sample_bytes(f.format) == 1 ? SORVAN_U8 : SORVAN_S16; break;
  }
  o.channels = channel_choice(p);
  o.output_channels = f.channels == 2 ? 2 : 1;
  o.reduction = p.dec.reduction;
  o.rate = p.dec.reduction == SORVAN_CONVERT_RATE ? f.rate : 0;
  if (p.dec.decoder) sorvan_decoder_configure(p.dec.decoder, &o);
}

// Hands the part of a frame's PCM that plays (count bytes from first) to
// the output in chunks of its nominal size.
void hand_to_output(player& p, const sorvan_pcm& pcm) {
  output& out = p.out.out;
  if (!out.paced() || intflag) return;  // nothing is played
  unsigned char* const end = out.chunk_end();
  if (end && pcm.data >= end && pcm.data < end + out.chunk_room()) {
    // Decoded in place: only a trimmed start moves.
    if (pcm.data != end) std::memmove(end, pcm.data, pcm.bytes);
    out.chunk_add(pcm.bytes);
    if (out.chunk_filled() >= output::CHUNK_BYTES && out.handover(!intflag) < 0) intflag = 1;
    return;
  }
  const unsigned char* from = pcm.data;
  size_t left = pcm.bytes;
  while (left > 0 && !intflag) {
    const size_t n = std::min(left, out.chunk_room());
    std::memcpy(out.chunk_end(), from, n);
    out.chunk_add(n);
    from += n;
    left -= n;
    // A chunk goes to the ring like a frame's end; an interrupted one is
    // dropped, a dead output ends the stream.
    if (out.chunk_filled() >= output::CHUNK_BYTES && out.handover(!intflag) < 0) intflag = 1;
  }
}

void set_output_format(player& p) {
  if (p.out.out.set_format(p.out.format) < 0) {
    p.run.output_failed = true;
    intflag = 1;
  }
}

// The "Audio:" line of a new output format, and the note when the output
// takes another encoding than the one asked for.
void tell_format(const player& p, long stream_rate) {
  const audio_format& f = p.out.format;
  if (!p.set.quiet) {
    const long n = stream_rate, m = f.rate;
    char ratio[64];
    if (p.dec.reduction == 3 && m < n)
      std::snprintf(ratio, sizeof ratio, "%2.4f:1", static_cast<double>(static_cast<float>(n) / static_cast<float>(m)));
    else if (p.dec.reduction == 3)
      std::snprintf(ratio, sizeof ratio, "1:%2.4f", static_cast<double>(static_cast<float>(m) / static_cast<float>(n)));
    else
      std::snprintf(ratio, sizeof ratio, "%d:1", 1 << p.dec.reduction);
    message("Audio: %s conversion, rate: %ld, encoding: %s, channels: %d\n", ratio, f.rate,
            audio_encoding_name(f.format), f.channels);
  }
  const int asked = audio_format_of(p.set.encoding);
  if (p.set.encoding != sample_type::s16 && f.format != asked)
    message("Note: the output takes no %s; the nearest it takes is %s.\n", audio_encoding_name(asked),
            audio_encoding_name(f.format));
}

// A frame that may change the output: the output format, the synthesis
// family and the decoder's options for it. false when the stream cannot be
// played in any format the output takes.
bool set_up_format(player& p) {
  const frame_header& fr = p.stream.fr;
  const audio_format old = p.out.format;
  const int old_reduction = p.dec.reduction, old_sblimit = p.dec.sblimit;

  const long stream_rate = freqs[fr.freq_index];
  const long wanted = stream_rate >> p.set.downsample;
  format_wishes w;
  w.encoding = p.set.encoding;
  w.eight_bit = p.set.eight_bit;
  w.fixed_rate = p.set.fixed_rate;
  w.single_channel = p.set.one_channel_decoded();
  w.stereo = p.set.stereo || p.out.single_on_two;
  audio_format f = old;
  if (audio_fit_capabilities(p.out.caps, w, &f, fr.channels, wanted) < 0) return false;
  int reduction = p.set.downsample;
  if (f.rate != wanted) {
    if (f.rate == (wanted >> 1)) {
      reduction++;
    } else if (f.rate == (wanted >> 2)) {
      reduction += 2;
    } else {
      reduction = 3;
      message("Warning, flexibel rate not heavily tested!\n");
    }
    if (reduction > 3) reduction = 3;
  }
  const long n = stream_rate, m = f.rate;
  int sblimit;
  if (reduction == 3) {
    if (const int r = sorvan_rate_check(n, m); r < 0) {
      // Nothing has changed for the output yet.
      message("%s\n", sorvan_strerror(r));
      return false;
    }
    sblimit = m < n ? static_cast<int>(32 * m / n) : 32;
  } else {
    sblimit = 32 >> reduction;
  }
  p.out.format = f;
  p.dec.reduction = reduction;
  p.dec.sblimit = sblimit;

  p.out.out.start(f);

  const bool format_changed = f.rate != old.rate || f.channels != old.channels || f.format != old.format;
  // The synthesis family and the Layer III limits follow the mode and the
  // sub-band limit too, which can change while the output format stays.
  if (format_changed || p.set.reopen || reduction != old_reduction || sblimit != old_sblimit)
    p.out.single_on_two = channel_choice(p) != SORVAN_BOTH && f.channels == 2;
  // Also when nothing else changed: a new rate restarts the converter.
  configure_decoder(p);
  if (format_changed || p.set.reopen) {
    set_output_format(p);
    tell_format(p, stream_rate);
  }
  return true;
}

// The stream's ReplayGain into the decoder's scale, before its first frame
// decodes.
gain_choice start_gain(player& p) {
  const settings& s = p.set;
  if (s.replay_gain == replay_gain_mode::off) return {};
  const bool album = s.replay_gain == replay_gain_mode::album ||
                     (s.replay_gain == replay_gain_mode::automatic &&
                      album_nearby(p, sorvan_tags_of(p.stream.in.decoder)->album));
  const gain_choice c = choose_gain(stream_gain_values(sorvan_info_of(p.stream.in.decoder)), album, s.preamp,
                                    s.clip_guard);
  decoder_gain(p.dec, c.factor);
  return c;
}

}  // namespace

namespace {

// The stream's place in seconds of the output.
double seconds_of(const player& p, int64_t sample) {
  const long rate = p.out.format.rate;
  return rate > 0 ? static_cast<double>(sample) / static_cast<double>(rate) : 0;
}

// Output bytes as samples.
int64_t samples_in(const player& p, long bytes) {
  const int unit = audio_frame_bytes(p.out.format);
  return unit > 0 ? bytes / unit : 0;
}

// Notes of the frame finder and the decoder on damage they met, as they
// have always been printed.
void print_notices(const char* text) {
  if (text && *text) message("%s", text);
}

// The header of the frame the decoder shows next into fr.
void take_header(stream_state& st, const sorvan_pcm& next) {
  frame_header& fr = st.fr;
  const unsigned long head = next.header;
  mpeg::read_fields(fr, head);
  fr.body_size = next.frame_size - 4;
  fr.change_level = change_level(head, st.last_head, next.part_start != 0);
  st.last_head = head;
  st.frame_index = next.frame_index;
  st.frame_offset = next.offset;
  st.frame_size = next.frame_size;
}

// Looks at the next frame after a seek: the frame counter is its number.
bool land(player& p) {
  stream_state& st = p.stream;
  // The frame looked at before the seek is gone.
  st.frame_taken = true;
  st.repeats_left = 0;
  if (!next_frame(p)) return false;
  st.frame_counter = static_cast<int>(std::min<int64_t>(st.frame_index, INT_MAX));
  st.end_sample = sorvan_tell(st.in.decoder);
  return true;
}

// --start: the stream plays from that time on, exact to the sample, once
// its output rate is known.
bool seek_to_start(player& p) {
  stream_state& st = p.stream;
  const long rate = sorvan_info_of(st.in.decoder)->output_rate;
  const auto sample = static_cast<int64_t>(std::llround(p.set.start_seconds * static_cast<double>(rate)));
  if (sorvan_seek(st.in.decoder, sample) < 0 || !land(p)) return false;
  // The frame landed on may be of another part.
  if (st.fr.change_level >= 2 && !set_up_format(p)) {
    st.unplayable = true;
    return false;
  }
  return true;
}

// Decodes the frame in fr (once more, when it is a repetition), straight
// into the output's chunk where something plays it.
int decode_frame(stream_state& st, output& out, const sorvan_pcm** pcm) {
  if (st.repeated) return sorvan_decode_again(st.in.decoder, pcm);
  st.frame_taken = true;
  const bool direct = out.paced() && out.chunk_end();
  return sorvan_read_into(st.in.decoder, direct ? out.chunk_end() : nullptr, direct ? out.chunk_room() : 0, pcm);
}

}  // namespace

int change_level(unsigned long head, unsigned long before, bool part_start) {
  // 2: the output may have to change. Besides the frequency and the mode
  // class, the channel count (single channel or not), the version and the
  // layer decide how a frame is synthesised.
  if (part_start || !before) return 2;
  const bool same = (head & 0xc00) == (before & 0xc00) && (((head & 0xc0) == 0) == ((before & 0xc0) == 0)) &&
                    (((head & 0xc0) == 0xc0) == ((before & 0xc0) == 0xc0)) &&
                    (head & 0x1e0000) == (before & 0x1e0000);
  return same ? 1 : 2;
}

bool next_frame(player& p) {
  stream_state& st = p.stream;
  st.repeated = false;
  if (!st.in.open_notices.empty()) {
    print_notices(st.in.open_notices.c_str());
    st.in.open_notices.clear();
  }
  if (st.repeats_left > 0) {
    st.repeats_left--;
    st.repeated = true;
    return true;
  }
  sorvan_decoder* d = st.in.decoder;
  if (!d) return false;
  // Looked at already: the frame a seek landed on.
  if (!st.frame_taken) {
    st.repeats_left = p.set.halfspeed > 0 ? p.set.halfspeed - 1 : 0;
    return true;
  }
  const sorvan_pcm* next = nullptr;
  const int r = sorvan_peek(d, &next);
  print_notices(sorvan_notices(d));
  // The end, or a source that failed (its errno is kept).
  if (r != SORVAN_OK) return false;
  take_header(st, *next);
  st.frame_taken = false;
  st.repeats_left = p.set.halfspeed > 0 ? p.set.halfspeed - 1 : 0;
  return true;
}

void skip_frame(player& p) {
  stream_state& st = p.stream;
  if (st.repeated || st.frame_taken) return;
  st.frame_taken = true;
  sorvan_skip(st.in.decoder);
  print_notices(sorvan_notices(st.in.decoder));
  st.end_sample = sorvan_tell(st.in.decoder);
}

void play_frame(player& p, bool init) {
  stream_state& st = p.stream;
  const frame_header& fr = st.fr;
  const gain_choice gain = init ? start_gain(p) : gain_choice{};
  if (p.set.remote && init) remote_tags(http_station(p.http, st.in.fd), sorvan_tags_of(st.in.decoder));
  if (p.set.remote) print_rheader(fr);
  if (init && !p.set.quiet) {
    FILE* out = term_output(p.term);
    print_tags(out, sorvan_tags_of(st.in.decoder));
    if (gain.applied) std::fprintf(out, "%s\n", gain_text(gain).c_str());
    print_header(&fr, out, "\n");
  }

  if (fr.change_level >= 2 || init) {
    if (!set_up_format(p)) {
      st.unplayable = true;
      return;
    }
    if (intflag) return;
  }
  if (init && p.set.start_seconds > 0 && !seek_to_start(p)) return;

  const sorvan_pcm* pcm = nullptr;
  const int result = decode_frame(st, p.out.out, &pcm);
  if (pcm && pcm->notice) std::fputs(pcm->notice, stderr);
  if (result == SORVAN_BAD_FRAME) {
    // A granule no decoder can make sense of ends the run, as it always has.
    std::fprintf(stderr, "%s\n", sorvan_last_error(st.in.decoder));
    std::exit(1);
  }
  const int clip = result == SORVAN_OK ? pcm->clipped : 0;
  if (result == SORVAN_OK) {
    hand_to_output(p, *pcm);
    const int64_t samples = samples_in(p, static_cast<long>(pcm->bytes));
    st.played_samples += samples;
    st.end_sample = pcm->position + samples;
  }

  if (p.out.out.handover(!intflag) < 0) {
    p.run.output_failed = true;
    intflag = 1;
  }
  if (intflag) return;

  if (clip > 0 && p.set.check_range) message("%d samples clipped\n", clip);
}

namespace {

int random_empty_limit(const player& p) { return std::max(100, 10 * static_cast<int>(shuffled_count(p.names))); }

// Whether an interrupt or a stop ends the stream now. An interrupt while the
// listener still hears the stream before, whose decoding is over, has ended
// that one: this one plays.
bool interrupted(const player& p) {
  if (intflag && !remflag && !p.run.output_failed && !p.stream.unplayable && heard_seconds(p) < 0) intflag = 0;
  return intflag != 0;
}

// Whether the frame just read is passed over: before -k, or between the
// frames -d plays.
bool passed_over(const player& p, unsigned counter) {
  return counter < static_cast<unsigned>(p.set.skip_frames) ||
         (p.set.doublespeed && counter % static_cast<unsigned>(p.set.doublespeed));
}

struct frame_counts {
  int read = 0;
  int played = 0;
  bool ended = false;  // the stream ended by itself
};

// The frames of the stream, with the keys between them.
frame_counts frame_loop(player& p) {
  stream_state& st = p.stream;
  frame_counts c;
  bool init = true;
  // The counter and the budget wrap around instead of overflowing (-h
  // with a huge count).
  for (st.frame_counter = 0;; st.frame_counter = static_cast<int>(static_cast<unsigned>(st.frame_counter) + 1u)) {
    if (interrupted(p) || st.unplayable || !p.run.budget || p.out.out.window_full()) break;
    if (!next_frame(p)) {
      c.ended = true;
      break;
    }
    c.read++;
    // A frame read while the interrupt came is not played.
    if (interrupted(p)) break;
    // Compared as unsigned: a counter moved by keys stays in order.
    if (passed_over(p, static_cast<unsigned>(st.frame_counter))) {
      // A skipped Layer III frame still feeds the bit reservoir.
      skip_frame(p);
      continue;
    }
    p.run.budget = static_cast<int>(static_cast<unsigned>(p.run.budget) - 1u);
    if (init) p.out.out.window(0, p.set.duration_seconds);
    play_frame(p, init);
    if (st.unplayable) break;
    // A station's reconnects count afresh after a minute of its audio.
    http_played(p.http, st.in.fd, compute_tpf(&st.fr));
    init = false;
    c.played++;
    front_ends_played(p);
    term_control(p);
    if (p.set.remote)
      remote_status_tick(p);
    else if (!(st.frame_counter % 8))
      show_progress(p);
  }
  return c;
}


}  // namespace

long unheard_bytes(const player& p, long held) { return held + (p.out.out.paced() ? p.out.out.device_queued() : 0); }

long unheard_bytes(const player& p) { return unheard_bytes(p, p.out.out.paced() ? p.out.out.held() : 0); }

void decoder_scale(decoding& d, long scale) {
  d.volume_scale = scale;
  const double wanted = static_cast<double>(scale) * d.gain_factor;
  const long s = std::lround(std::clamp(wanted, static_cast<double>(LONG_MIN) / 2, static_cast<double>(LONG_MAX) / 2));
  d.options.scale = s;
  if (d.decoder) sorvan_decoder_set_scale(d.decoder, s);
}

void decoder_gain(decoding& d, double factor) {
  d.gain_factor = factor;
  decoder_scale(d, d.volume_scale);
}

stream_figures figures_of(const player& p) {
  const stream_state& st = p.stream;
  sorvan_decoder* d = st.in.decoder;
  if (!d) return st.final;
  stream_figures f;
  const long rate = sorvan_info_of(d)->output_rate;
  int exact;
  f.frames = sorvan_frame_count(d, &exact);
  const int64_t length = sorvan_length(d, &exact);
  if (rate > 0) {
    f.seconds = static_cast<double>(st.end_sample) / static_cast<double>(rate);
    f.length = length >= 0 ? static_cast<double>(length) / static_cast<double>(rate) : -1;
  }
  f.input_held = input_held(st.in, st.frame_offset, st.frame_size);
  return f;
}

double heard_seconds(const player& p) {
  return seconds_of(p, p.stream.played_samples - samples_in(p, unheard_bytes(p)));
}

void show_progress(player& p) {
  if (p.set.remote || p.set.quiet || !p.term.progress) return;
  show_progress_line(p, p.out.out.held());
}

namespace {

// The place heard: decoded up to seconds, less what the output holds
// (held bytes in the ring) and the device has queued.
double heard_at(const player& p, double seconds, long held) {
  return seconds - seconds_of(p, samples_in(p, unheard_bytes(p, held)));
}

}  // namespace

double heard_place(const player& p) {
  return heard_at(p, figures_of(p).seconds, p.out.out.paced() ? p.out.out.held() : 0);
}

void show_progress_line(const player& p, long held) {
  char status[48] = "";
  if (p.term.status_shown) {
    char volume_field[32];
    volume_text(p.term.volume, volume_field, sizeof volume_field);
    std::snprintf(status, sizeof status, "%-7s%-15s", p.term.paused ? "Paused" : "", volume_field);
  }
  const stream_figures f = figures_of(p);
  const double heard = heard_at(p, f.seconds, held);
  // A seek to the start leaves the counter before the first frame.
  print_stat(std::max(p.stream.frame_counter, 0), f.frames, heard, f.length, f.input_held, held, status,
             progress_width(p.term), &p.term.progress_shown);
}

seek_outcome seek_by_time(player& p, double seconds) {
  stream_state& st = p.stream;
  sorvan_decoder* d = st.in.decoder;
  const long rate = d ? sorvan_info_of(d)->output_rate : 0;
  if (!rate) return seek_outcome::refused;
  const int64_t from = sorvan_tell(d);
  const double moved = std::clamp(seconds * static_cast<double>(rate), -9e15, 9e15);
  const int64_t target = std::max<int64_t>(0, from + static_cast<int64_t>(std::llround(moved)));
  // Back only where the source can go back to any place.
  if (target < from && !st.in.seekable) return seek_outcome::refused;
  int exact;
  const int64_t length = sorvan_length(d, &exact);
  if (length >= 0 && target >= length) return seek_outcome::at_end;
  const int r = sorvan_seek(d, target);
  if (r == SORVAN_CANNOT_SEEK) return seek_outcome::refused;
  if (r < 0 || !land(p)) return seek_outcome::at_end;
  // The frame landed on is the next to play.
  st.frame_counter--;
  return seek_outcome::moved;
}

bool step_back_frames(player& p, int count) {
  stream_state& st = p.stream;
  sorvan_decoder* d = st.in.decoder;
  if (!d) return false;
  const sorvan_info* i = sorvan_info_of(d);
  if (!i->rate || !i->output_rate) return false;
  // Output samples per frame of the stream.
  const double per_frame = static_cast<double>(mpeg::samples_of(st.fr.layer, st.fr.lsf)) *
                           static_cast<double>(i->output_rate) / static_cast<double>(freqs[st.fr.freq_index]);
  const int64_t target = std::max<int64_t>(
      0, sorvan_tell(d) - static_cast<int64_t>(std::llround(per_frame * static_cast<double>(count))));
  if (sorvan_seek(d, target) < 0 || !land(p)) return false;
  st.frame_counter = std::max(0, st.frame_counter - 1);
  return true;
}

bool stream_done(player& p, bool failed, bool gave_frames) {
  run_state& run = p.run;
  if (failed)
    run.streams_failed++;
  else
    run.streams_played++;
  if (p.set.remote) remote_ready();
  run.empty_in_row = gave_frames ? 0 : run.empty_in_row + 1;
  if (p.set.shuffle == 2 && !p.set.remote && run.empty_in_row >= random_empty_limit(p)) {
    message("Random play stopped: %d streams in a row gave no frame to play.\n", run.empty_in_row);
    return false;
  }
  return true;
}

bool play_stream(player& p, char* name) {
  stream_state& st = p.stream;
  st.frame_counter = 0;
  if (name && (!*name || !std::strcmp(name, "-"))) name = nullptr;
  const char* shown = name ? name : "standard input";
  st.unplayable = false;
  front_ends_start(p, name);
  if (input_open(st.in, p.http, name, -1, p.dec.options, p.set.quiet) < 0) {
    const std::string why = std::string(shown) + ": " + std::strerror(errno);
    // A front-end learns which name failed (the message above is for a
    // person); a stop while it opened is no failure of the name.
    if (p.set.remote && !intflag && !remflag) remote_failure(why);
    front_ends_end(p, true, why);
    // A stream that timed out or was refused ends alone; a stop while it
    // opened ends the run, unless it came from the front-end.
    if (remflag) {
      remflag = 0;
      intflag = 0;
    }
    if (intflag) {
      p.run.interrupted = true;
      return false;
    }
    return stream_done(p, true, false);
  }
  p.dec.decoder = st.in.decoder;
  st.frame_taken = true;
  st.repeats_left = 0;
  st.repeated = false;
  st.last_head = 0;
  st.played_samples = st.end_sample = 0;
  st.last_status_second = 0;
  st.final = {};
  p.out.out.window(0, -1);

  std::string dir;
  const char* file = nullptr;
  const bool new_dir = split_dir_file(shown, p.names.last_dir, &dir, &file);
  if (!p.set.quiet) {
    if (new_dir) message("Directory: %s\n", printable_name(dir).c_str());
    message("Playing MPEG stream from %s ...\n", printable_name(file).c_str());
  }

  st.saved_budget = p.run.budget;
  term_open(p, file, input_on_stdin(st.in));
  const frame_counts c = frame_loop(p);
  term_close(p);

  // An interrupt or a stop may cut a read short: no fault of the stream.
  const bool stopped = intflag || remflag;
  bool failed = st.unplayable;
  std::string why = failed ? std::string(shown) + ": cannot be played on this output" : "";
  if (const int error = st.in.read_errno; error && !stopped) {
    errno = error;
    system_message(shown);
    failed = true;
    why = std::string(shown) + ": " + std::strerror(error);
  } else if (c.ended && !c.read && !stopped && !failed) {
    message("no MPEG audio found in %s\n", printable_name(shown).c_str());
    failed = true;
    why = "no MPEG audio found in " + std::string(shown);
  }
  if (failed && p.set.remote) remote_failure(why);
  front_ends_end(p, failed, why);
  st.final = figures_of(p);
  if (!p.set.quiet && !failed) {
    const double end = std::min(st.final.seconds, 2e9);
    const int secs = end > 0 ? static_cast<int>(end) : 0;
    message("[%d:%02d] Decoding of %s finished.\n", secs / 60, secs % 60, printable_name(file).c_str());
  }
  end_progress_line();
  input_close(st.in);
  p.dec.decoder = nullptr;
  const bool go_on = stream_done(p, failed, c.played > 0);
  if (remflag) {
    intflag = 0;
    remflag = 0;
  }
  if (intflag && !p.run.output_failed) {
    // An interrupt within the first second the listener hears of a stream
    // ends the run; later it skips to the next stream.
    const double heard = heard_seconds(p);
    if (heard >= 0 && heard < 1.0) {
      p.run.interrupted = true;
      // Nothing more is to be heard: the output drops what it holds.
      p.out.out.signal(SIGINT);
      return false;
    }
    intflag = 0;
  }
  // Without an output there is nothing left to play to.
  return !p.run.output_failed && !p.run.quit && go_on;
}

void load_equalizer(float factors[2][32]) {
  constexpr int SUBBANDS = 32;
  constexpr const char* EQUALIZER_FILE = "equalize.dat";
  // A line, its line end included, is read in pieces of at most 254
  // characters; a longer line counts as several.
  constexpr int LINE_PIECE = 254;
  for (int c = 0; c < 2; c++)
    for (int b = 0; b < SUBBANDS; b++) factors[c][b] = 1.0f;

  std::FILE* fe = std::fopen(EQUALIZER_FILE, "r");
  if (!fe) {
    std::fprintf(stderr, "Can't open '%s'\n", EQUALIZER_FILE);
    return;
  }
  // Line i sets subband i: left factor, then right. A comment ("#") or a
  // line without a readable number keeps 1.0; so does a factor read as nan
  // or inf, which would poison every later sample of its subband.
  char line[LINE_PIECE + 1];
  for (int i = 0; i < SUBBANDS; i++) {
    if (!std::fgets(line, sizeof line, fe)) break;  // fewer lines: the rest keep 1.0
    if (line[0] == '#') continue;
    float left = 1.0f;
    float right = 1.0f;
    const int read = std::sscanf(line, "%f %f", &left, &right);
    if (read >= 1 && std::isfinite(left)) factors[0][i] = left;
    if (read >= 2 && std::isfinite(right)) factors[1][i] = right;
  }
  std::fclose(fe);
}
