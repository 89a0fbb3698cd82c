// The stream loop: one stream of the run from its name to its end, its
// frames decoded and handed to the output, and the output format set up for
// them.
#pragma once

#include "player.h"

// Plays the stream of name (nullptr or "" or "-": standard input) with the
// keys between its frames. false when the run is to end after it.
bool play_stream(player& p, char* name);
// Decodes and plays the frame read last into p.stream.fr; init: the
// stream's first.
void play_frame(player& p, bool init);
// After a stream (or a name that could not be opened): counts it and says
// whether the run goes on.
bool stream_done(player& p, bool failed, bool gave_frames);

// The change level of a frame's header word after the one before (0: none):
// 2 where the output may have to change (the first frame of the stream or
// of a part, another frequency, mode class, version or layer), else 1.
int change_level(unsigned long head, unsigned long before, bool part_start);
// The next frame of the stream into p.stream.fr, looked at and not yet
// decoded (under -h, a repetition of the one before); false at the end.
bool next_frame(player& p);
// The frame in p.stream.fr goes to the decoder's history without being
// played (a skipped frame still feeds the Layer III reservoir).
void skip_frame(player& p);
// The volume's scale for the decoder (from the next frame on).
void decoder_scale(decoding& d, long scale);
// The ReplayGain factor of the stream, on top of the volume's scale.
void decoder_gain(decoding& d, double factor);

// The stream's frames, its length and the place that plays (the figures of
// the stream that ended last, when none plays).
stream_figures figures_of(const player& p);
// The time of the stream that the listener has heard: negative while the
// output still plays the stream before.
double heard_seconds(const player& p);
// The place in the stream that the listener hears, in seconds.
double heard_place(const player& p);
// The bytes decoded that the listener has not heard yet: what the output
// holds (held: the ring's bytes as last seen) and what the device has
// queued. Every place reported counts from it.
long unheard_bytes(const player& p, long held);
long unheard_bytes(const player& p);
// The progress line of the stream that plays, with the status field once a
// control has been used.
void show_progress(player& p);
// That line while the output still holds held bytes.
void show_progress_line(const player& p, long held);

// Moves the stream by seconds (negative: back) from the place after the
// frame just played, exact to the sample; the frame counter follows. Back
// on a source that cannot go back to any place is refused.
seek_outcome seek_by_time(player& p, double seconds);
// Steps count frames back (within what a pipe still holds); false when the
// stream cannot go back.
bool step_back_frames(player& p, int count);

// The equalizer factors of "equalize.dat" in the working directory, 1.0
// where it gives none.
void load_equalizer(float factors[2][32]);
