// The decoder object behind the public interface: the layers' decoding
// state, the options it was made with, the records it hands out, and the
// engine of the sources and pushed bytes (engine.h).
#pragma once

#include <cstdint>

#include "layers.h"
#include "sorvan/decoder.h"

struct engine;

struct sorvan_decoder {
  decoder_state core;
  sorvan_options options;
  // The synthesis family (enum sorvan_reduction) and the converter's input
  // rate its step was set for (0: to be set at the next frame).
  int reduction;
  long ntom_input_rate;
  // Whether a frame is there to decode again.
  bool have_frame;
  char error[160];
  // The record of the last frame, handed out by pointer.
  sorvan_pcm pcm;
  unsigned long pcm_head;  // the header word of the frame in the record, as decoded
  // The facts and tags of a source, handed out by pointer.
  sorvan_info info;
  sorvan_tags tags;
  // Sources and pushed bytes: the finder, the facts, the index; made at the
  // open or the first feed.
  engine* src;
  // Placed in the caller's memory (sorvan_decoder_init): not freed.
  bool placed;
  // The PCM room behind the object, for the options it was made with (or
  // the caller's whole block); a heap decoder configured for more gets a
  // room of its own (pcm_heap, freed with it).
  size_t room;
  unsigned char* pcm_heap;
  // The caller's memory of sorvan_decode_frame_into during the call, else
  // NULL: a frame that fits in out_room bytes is decoded there.
  unsigned char* out = nullptr;
  size_t out_room = 0;
};

// The bytes of PCM one frame can give with these options: its most samples
// per channel (the converter's for its output rate from the lowest input
// rate), channels and sample size.
size_t decoder_pcm_room(const sorvan_options& o);
// The room a frame of this kind needs to be decoded straight into a
// caller's memory: its most output samples of two channels, and the
// synthesis's slack of one slot.
size_t decoder_frame_room(const sorvan_decoder* d, int layer, int lsf, int freq_index);
// A decoder's bytes with these options: the object, then its PCM room.
size_t decoder_bytes(const sorvan_options& o);

// The decoding of one frame, shared by every interface: head is the header
// word to decode, body the bytes after it (length of them arrived), size
// the body's size. Fills d->pcm.
int decoder_frame(sorvan_decoder* d, unsigned long head, const unsigned char* body, size_t length, long size,
                  bool decode);
// Sets the synthesis (its ring's place, the converter's phase) as a decode
// from the start has it before a frame that follows in_samples input
// samples, conv_samples of them since the converter's phase began.
void decoder_place_synth(sorvan_decoder* d, long rate, int64_t in_samples, int64_t conv_samples);
int decoder_fail(sorvan_decoder* d, int code, const char* text = nullptr);
// The options of a call (NULL: the defaults) into *o, checked.
int decoder_options(const sorvan_options* options, sorvan_options* o);
// Forgets the decoding history (reservoir, overlap, filters, phase), not
// the input.
void decoder_history_reset(sorvan_decoder* d);
// No facts known: the records as a new decoder has them.
void decoder_clear_facts(sorvan_decoder* d);
// A frame decoded again gets the part of it, the place and the number that
// its read gave (engine.cpp).
void engine_again(sorvan_decoder* d);
// New options: lengths and the output's facts follow them (engine.cpp).
void engine_configured(sorvan_decoder* d);
// The engine's end (engine.cpp).
void engine_free(engine* e);
// A new stream in a decoder: pushed bytes are dropped, a source goes back
// to its start.
int engine_reset(sorvan_decoder* d);
