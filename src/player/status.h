// What the player shows of the stream that plays: its header, its tags, the
// progress line, its length, and the directory of its name.
#pragma once

#include <cstdio>
#include <string>

#include "audio.h"
#include "frames.h"

// The three header lines into out, each ended with nl.
void print_header(const frame_header* fr, FILE* out, const char* nl);
// The title, artist, album, year, genre, track and comment the stream's tags
// give, one line each.
void print_tags(FILE* out);

// Bytes and seconds of one frame by its header.
double compute_bpf(const frame_header* fr);
double compute_tpf(const frame_header* fr);
// The stream's time that the listener hears after frame_num frames, while the
// output (of format f; may be null) still holds out_bytes: negative while
// those are of the stream before.
double listening_time(const frame_header* fr, int frame_num, long out_bytes, const audio_format* f);
// The progress line on standard error, left open: the frame, the time
// heard and the time left (when the length is known), the input's and the
// output's buffer levels, then status (the pause and volume field). Within
// width columns (0: no bound), without the buffer levels when they do not
// fit, padded over what the line before showed.
void print_stat(const frame_header* fr, int frame_num, long out_bytes, const audio_format* f,
                const char* status = "", int width = 0);
// Seconds of frames frames; a negative count asks for the whole stream.
int get_songlen(const frame_header* fr, int frames);

// The directory and file parts of a name: *dir gets the directory with its
// slash ("" for none), *file points at the file part within path. Returns
// whether the directory is another than that of the name before (last_dir,
// which it updates); a name without a directory forgets it.
bool split_dir_file(const char* path, std::string& last_dir, std::string* dir, const char** file);
