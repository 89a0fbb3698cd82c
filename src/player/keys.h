// Key control while a stream plays: single keys on the terminal, or the
// front-end's bytes, steer the stream (pause, seek, step, volume, next,
// back, quit).
#pragma once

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
