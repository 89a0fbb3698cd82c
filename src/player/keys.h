// Key control while a stream plays: single keys on the terminal, or the
// front-end's bytes, steer the stream (pause, seek, step, volume, next,
// back, quit).
#pragma once

#include "output.h"

struct player;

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
