// What the player shows of the stream that plays: its header, its tags, the
// progress line, its length, and the directory of its name.
#pragma once

#include <cstdio>
#include <string>

#include "frame_header.h"
#include "sorvan/decoder.h"

// The three header lines into out, each ended with nl.
void print_header(const frame_header* fr, FILE* out, const char* nl);
// The title, artist, album, year, genre, track and comment of the stream's
// tags, one line each.
void print_tags(FILE* out, const sorvan_tags* tags);

// Seconds of one frame by its header.
double compute_tpf(const frame_header* fr);
// The progress line on standard error, left open: frame_num of total frames
// (total < 0: a stream of unknown length), the time heard and the time left
// of length seconds, the input's and the output's buffer levels, then
// status (the pause and volume field). Within width columns (0: no bound),
// without the buffer levels when they do not fit, padded over what the
// line before showed: *shown holds its characters and gets this line's
// (nullptr: nothing to pad over).
void print_stat(int frame_num, int64_t total, double seconds, double length, int64_t input_held, long out_bytes,
                const char* status = "", int width = 0, int* shown = nullptr);

// The directory and file parts of a name: *dir gets the directory with its
// slash ("" for none), *file points at the file part within path. Returns
// whether the directory is another than that of the name before (last_dir,
// which it updates); a name without a directory forgets it.
bool split_dir_file(const char* path, std::string& last_dir, std::string* dir, const char** file);
