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
#include "keys.h"
#include "messages.h"
#include "options.h"
#include "remote.h"
#include "status.h"
#include "tags.h"

namespace {

// The decoder delay of Layer III: the overlap of the IMDCT and the
// synthesis filter bank, by the usual convention.
constexpr int DECODER_DELAY = 529;

int samples_per_frame(const frame_header& fr) { return mpeg::samples_of(fr.layer, fr.lsf); }

// The information frame whose LAME tag sets a trim up, or nullptr.
const tags::info_frame* trim_info(const settings& s, const frame_header& fr) {
  const tags::info_frame* info = part_info();
  if (!s.gapless || !info || !info->lame || fr.layer != 3 || !info->frames) return nullptr;
  const int64_t length = static_cast<int64_t>(info->frames) * samples_per_frame(fr) - info->delay - info->padding;
  return length > 0 ? info : nullptr;
}

// Sets the trim up from the information frame's LAME tag, once the output
// format of the stream is known.
void gapless_start(player& p) {
  const frame_header& fr = p.stream.fr;
  gapless_trim& trim = p.stream.trim;
  trim = {};
  trim.part = part_first_frame;
  const tags::info_frame* info = trim_info(p.set, fr);
  if (!info) return;
  const int64_t length = static_cast<int64_t>(info->frames) * samples_per_frame(fr) - info->delay - info->padding;
  trim.on = true;
  trim.begin = info->delay + DECODER_DELAY;
  trim.end = trim.begin + length;
  const long rate = freqs[fr.freq_index];
  const audio_format& f = p.out.format;
  trim.out_per_in = p.dec.reduction < 3 ? 1.0 / (1 << p.dec.reduction)
                                        : static_cast<double>(f.rate) / static_cast<double>(rate);
  trim.sample_bytes = audio_frame_bytes(f);
}

// Gapless play: the part of a frame's PCM (bytes of it) that lies within
// the trim, as a byte offset and count.
void gapless_cut(const gapless_trim& trim, size_t bytes, size_t* first, size_t* count) {
  *first = 0;
  *count = bytes;
  if (!trim.on || bytes == 0) return;
  const int64_t samples = static_cast<int64_t>(bytes) / trim.sample_bytes;
  auto first_at = [&](int64_t pos) {
    return static_cast<int64_t>(std::ceil(static_cast<double>(pos - trim.frame_start) * trim.out_per_in));
  };
  const int64_t lo = std::clamp<int64_t>(first_at(trim.begin), 0, samples);
  const int64_t hi = std::clamp<int64_t>(first_at(trim.end), lo, samples);
  if (lo == 0 && hi == samples) return;
  *first = static_cast<size_t>(lo * trim.sample_bytes);
  *count = static_cast<size_t>((hi - lo) * trim.sample_bytes);
}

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
  sorvan_decoder_configure(player_decoder(p.dec), &o);
}

// Hands the part of a frame's PCM that plays (count bytes from first) to
// the output in chunks of its nominal size.
void hand_to_output(player& p, const sorvan_pcm& pcm, size_t first, size_t count) {
  output& out = p.out.out;
  if (!out.paced() || intflag) return;  // nothing is played
  if (pcm.data == out.chunk_end()) {
    // Decoded in place: only a trimmed start moves.
    if (first) std::memmove(out.chunk_end(), pcm.data + first, count);
    out.chunk_add(count);
    if (out.chunk_filled() >= output::CHUNK_BYTES && out.handover(!intflag) < 0) intflag = 1;
    return;
  }
  const unsigned char* from = pcm.data + first;
  size_t left = count;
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

// Tells the decoder of a break in the main data the frame layer saw.
void take_history_break(decoding& d) {
  if (!history_break) return;
  history_break = false;
  sorvan_decoder_forget_reservoir(player_decoder(d));
}

// Decodes the frame read last (once more, when the frame layer repeats it),
// straight into the output's chunk where it fits and something plays it.
int decode_frame(decoding& d, output& out, const sorvan_pcm** pcm) {
  take_history_break(d);
  if (frame_repeated) return sorvan_decode_again(player_decoder(d), pcm);
  const bool direct = out.paced() && out.chunk_end();
  return sorvan_decode_frame_into(player_decoder(d), frame_data(), static_cast<size_t>(frame_delivered()),
                                  static_cast<size_t>(frame_size()), direct ? out.chunk_end() : nullptr,
                                  direct ? out.chunk_room() : 0, pcm);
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
                     (s.replay_gain == replay_gain_mode::automatic && album_nearby(p, stream_tags().album));
  const gain_choice c = choose_gain(stream_gain_values(), album, s.preamp, s.clip_guard);
  decoder_gain(p.dec, c.factor);
  return c;
}

}  // namespace

void play_frame(player& p, bool init) {
  const frame_header& fr = p.stream.fr;
  const gain_choice gain = init ? start_gain(p) : gain_choice{};
  if (fr.change_level || init) {
    if (p.set.remote && init) remote_tags();
    if (p.set.remote) print_rheader(fr);
    if (init && !p.set.quiet) {
      FILE* out = term_output(p.term);
      print_tags(out);
      if (gain.applied) std::fprintf(out, "%s\n", gain_text(gain).c_str());
      print_header(&fr, out, "\n");
    }
  }

  if (fr.change_level >= 2 || init) {
    if (!set_up_format(p)) {
      p.stream.unplayable = true;
      return;
    }
    if (intflag) return;
  }
  gapless_trim& trim = p.stream.trim;
  if (init || trim.part != part_first_frame) gapless_start(p);
  trim.frame_start = (stream_frame_index - part_first_frame) * samples_per_frame(fr);

  const sorvan_pcm* pcm = nullptr;
  const int result = decode_frame(p.dec, p.out.out, &pcm);
  if (pcm && pcm->notice) std::fputs(pcm->notice, stderr);
  if (result == SORVAN_BAD_FRAME) {
    // A granule no decoder can make sense of ends the run, as it always has.
    std::fprintf(stderr, "%s\n", sorvan_last_error(p.dec.decoder));
    std::exit(1);
  }
  const int clip = result == SORVAN_OK ? pcm->clipped : 0;
  if (result == SORVAN_OK) {
    size_t first, count;
    gapless_cut(trim, pcm->bytes, &first, &count);
    hand_to_output(p, *pcm, first, count);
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

// Whether the frame just read is passed over: before -k or --start, or
// between the frames -d plays.
bool passed_over(const player& p, unsigned counter) {
  return counter < static_cast<unsigned>(p.set.skip_frames) ||
         counter < static_cast<unsigned>(
                       start_skip_frames(p.stream.fr, p.set.start_seconds, lead_seconds(p.set, p.stream.fr))) ||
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
    if (!read_frame(&st.fr)) {
      c.ended = true;
      break;
    }
    c.read++;
    // A frame read while the interrupt came is not played.
    if (interrupted(p)) break;
    // Compared as unsigned: a counter moved by keys stays in order.
    if (passed_over(p, static_cast<unsigned>(st.frame_counter))) {
      // A skipped Layer III frame still feeds the bit reservoir.
      skip_frame(p.dec);
      continue;
    }
    p.run.budget = static_cast<int>(static_cast<unsigned>(p.run.budget) - 1u);
    position_note(st.position, st.fr);
    if (init)
      start_output_window(p.out.out, st.fr, st.frame_counter, p.set.start_seconds, p.set.duration_seconds,
                          lead_seconds(p.set, st.fr));
    play_frame(p, init);
    if (st.unplayable) break;
    // A station's reconnects count afresh after a minute of its audio.
    http_played(filept, compute_tpf(&st.fr));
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

sorvan_decoder* player_decoder(decoding& d) {
  if (!d.decoder) {
    int error;
    d.decoder = sorvan_decoder_new(&d.options, &error);
    if (!d.decoder) {
      message("%s\n", sorvan_strerror(error));
      std::exit(EXIT_FAILED);
    }
  }
  return d.decoder;
}

void skip_frame(decoding& d) {
  take_history_break(d);
  if (frame_repeated) return;
  sorvan_skip_frame(player_decoder(d), frame_data(), static_cast<size_t>(frame_delivered()),
                    static_cast<size_t>(frame_size()));
}

void skip_frame_of(void* user) { skip_frame(*static_cast<decoding*>(user)); }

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

int64_t gapless_lead(const settings& s, const frame_header& fr) {
  const tags::info_frame* info = trim_info(s, fr);
  return info ? info->delay + DECODER_DELAY : 0;
}

double lead_seconds(const settings& s, const frame_header& fr) {
  if (fr.freq_index < 0 || fr.freq_index > 8) return 0;
  return static_cast<double>(gapless_lead(s, fr)) / static_cast<double>(freqs[fr.freq_index]);
}

long unheard_bytes(const player& p) { return p.out.out.paced() ? p.out.out.unheard() : 0; }

double heard_seconds(const player& p) {
  return listening_time(&p.stream.fr, p.stream.frame_counter, unheard_bytes(p), &p.out.format);
}

double heard_after_frame(const player& p) {
  return std::max(0.0, listening_time(&p.stream.fr, std::max(p.stream.frame_counter + 1, 0), unheard_bytes(p),
                                      &p.out.format));
}

void show_progress(player& p) {
  if (p.set.remote || p.set.quiet || !p.term.progress) return;
  char status[48] = "";
  if (p.term.status_shown) {
    char volume_field[32];
    volume_text(p.term.volume, volume_field, sizeof volume_field);
    std::snprintf(status, sizeof status, "%-7s%-15s", p.term.paused ? "Paused" : "", volume_field);
  }
  // A seek to the start leaves the counter before the first frame.
  print_stat(&p.stream.fr, std::max(p.stream.frame_counter, 0), unheard_bytes(p), &p.out.format, status,
             progress_width(p.term));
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
  if (open_stream(name, -1) < 0) {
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
  sorvan_decoder_reset(player_decoder(p.dec));
  st.trim = {};
  st.position = {};
  p.out.out.window(0, -1);

  std::string dir;
  const char* file = nullptr;
  const bool new_dir = split_dir_file(shown, p.names.last_dir, &dir, &file);
  if (!p.set.quiet) {
    if (new_dir) message("Directory: %s\n", printable_name(dir).c_str());
    message("Playing MPEG stream from %s ...\n", printable_name(file).c_str());
  }

  read_frame_init();
  st.saved_budget = p.run.budget;
  term_open(p, file, filept == STDIN_FILENO);
  const frame_counts c = frame_loop(p);
  term_close(p);

  // An interrupt or a stop may cut a read short: no fault of the stream.
  const bool stopped = intflag || remflag;
  bool failed = st.unplayable;
  std::string why = failed ? std::string(shown) + ": cannot be played on this output" : "";
  if (const int error = stream_read_error(); error && !stopped) {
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
  if (!p.set.quiet && !failed) {
    const int secs = get_songlen(&st.fr, st.frame_counter);
    message("[%d:%02d] Decoding of %s finished.\n", secs / 60, secs % 60, printable_name(file).c_str());
  }
  end_progress_line();
  rd->close();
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
