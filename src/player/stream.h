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

// The decoder of the run, made with its options at its first use.
sorvan_decoder* player_decoder(decoding& d);
// The frame read last goes to the decoder's history without being played
// (a skipped frame still feeds the Layer III reservoir).
void skip_frame(decoding& d);
// skip_frame for the frame layer's callbacks (user: the decoding record).
void skip_frame_of(void* user);
// The volume's scale for the decoder (from the next frame on).
void decoder_scale(decoding& d, long scale);
// The ReplayGain factor of the stream, on top of the volume's scale.
void decoder_gain(decoding& d, double factor);
// Stream samples before the first one that gapless play keeps (0 when the
// stream is played whole): where time 0 of the stream lies.
int64_t gapless_lead(const settings& s, const frame_header& fr);
// Those samples in seconds.
double lead_seconds(const settings& s, const frame_header& fr);

// The position in the stream that the listener hears (the progress line's
// time before it is limited to 0): negative while the output still plays
// the stream before.
double heard_seconds(const player& p);
// The same once the frame counted has been played to the output: what the
// front-ends report, 0 at the least.
double heard_after_frame(const player& p);
// The bytes decoded that the listener has not heard yet: what the output
// holds and what the device has queued. Every place reported subtracts it.
long unheard_bytes(const player& p);
// The progress line of the stream that plays, with the status field once a
// control has been used.
void show_progress(player& p);

// The equalizer factors of "equalize.dat" in the working directory, 1.0
// where it gives none.
void load_equalizer(float factors[2][32]);
