// Key control while a stream plays: single keys on the terminal, or the
// front-end's bytes, steer the stream (pause, seek, step, volume, next,
// back, quit).
#pragma once

#include "control.h"
#include "output.h"

struct player;

// The player's actions, which the command core does for every surface
// (the keys too): each tells the front ends what it did.
// Ends only the stream that plays, as a stop from the front-end does: the
// stream loop clears both flags, so that the run goes on even within the
// first second of a stream.
void end_stream();
// Reads count frames without playing them. Once the stream has ended the
// rest are counted all the same: the frame loop then stops at its next
// pass.
void skip_frames(player& p, int count);
void step_back(player& p, int count);
void set_paused(player& p, bool on);
// Moves the stream by seconds; the caller tells of a refusal.
seek_outcome seek_key(player& p, double seconds);
constexpr const char* SEEK_REFUSED = "Cannot seek back in this stream.";
// To db, held within the volume's range.
void volume_set(player& p, int db);
// Ends the run at once: what the output holds is dropped.
void quit_now(player& p);

// Takes the keys for the stream file (its name as shown) and tells which
// stream plays.
void term_open(player& p, const char* file, bool stream_on_stdin);
// Takes the keys that came; may end the stream, or move the frame counter
// and the budget. While paused no frame is decoded: the keys are waited for
// here.
void term_control(player& p);
// The stream has ended: a pause ends with it, the keys are let go.
void term_close(player& p);

// The player's answer while it waits for its output or the network: keys
// that pause, change the volume, skip to another name or quit are taken at
// once; seeks and frame steps wait for the frame loop.
output::tick_answer term_wait_tick(player& p);
// Makes the waits of the output and the network call term_wait_tick.
void term_watch_waits(player& p);
