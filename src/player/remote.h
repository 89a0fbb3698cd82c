// The front-end protocol (-R): commands on standard input ("P name", "Q"),
// and "@" lines on standard error that tell the front-end what plays.
#pragma once

#include <csignal>
#include <cstddef>
#include <string>

#include "frame_header.h"
#include "sorvan/decoder.h"

struct player;

// Set by SIGUSR1 (a front-end's stop) together with intflag: the stream
// that plays ends, the run goes on.
extern volatile sig_atomic_t remflag;
void catch_remote(int sig);

// The next name the front-end asks for, or nullptr when it ends the run (Q,
// an empty line, the end of its input). A front-end that started the player
// under one of its own names gets no name.
char* handle_remote(player& p);

// "@S frame frames-total seconds seconds-total" of the stream that plays:
// the index of the next frame to play, and the seconds the listener has
// heard (what the output still holds is not heard yet).
void remote_status(const player& p);
// "@S" once the heard time has passed another whole second.
void remote_status_tick(player& p);
// "@Z 1" paused, "@Z 0" playing again.
void remote_paused(bool paused);
// "@I" with the header's fields.
void print_rheader(const frame_header& fr);
// "@N Field text", text made one printable line of valid UTF-8 (control
// characters and broken sequences become '?', at most tags::FIELD_MAX
// bytes), then escaped as everything sent to front ends.
constexpr int REMOTE_TEXT_MAX = 1000;
void remote_field(const char* field, const char* text);
// "@N" lines of the stream's station ("" for none) and tags (Title,
// Artist, Album, Year, Genre, Track, Comment).
void remote_tags(const std::string& station, const sorvan_tags* tags);
// "@N Title" of a stream title that comes while the stream plays (ICY).
void remote_stream_title(const char* title);
// "@N ICY-NAME" of the station of internet radio.
void remote_station(const char* name);
// "@E prefix text", text made one printable ASCII line.
void remote_error(const char* prefix, const char* text, std::size_t length);
// "@E text" of a message of the player's about a name (a stream that
// cannot be opened or played), text made one line by escape_text.
void remote_failure(const std::string& text);
// "@R SORVAN": the player is ready for a command.
void remote_ready();
// The sanitised form of length bytes of text into out (size bytes): bytes
// that are not printable ASCII become '?', at most REMOTE_TEXT_MAX of them.
void remote_sanitise(const char* text, std::size_t length, char* out, std::size_t size);
