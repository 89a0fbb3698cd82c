// WAV file output (--wav): the PCM of every stream of a run in one RIFF/WAVE
// file, written by the buffer process in place of a device.
#pragma once

#include <cstddef>
#include <cstdint>

// Room for the longest header: RIFF, an extensible fmt chunk, fact, data.
constexpr size_t WAV_HEADER_MAX = 80;
// The data size of a file whose end is not known: the sizes are left at the
// largest values the fields hold.
constexpr uint64_t WAV_STREAMING = UINT64_MAX;

// Writes the header of a file of the format (audio.h codes) holding
// data_bytes of samples into out; its length, or 0 for a format a WAV file
// cannot hold (signed 8 bit, unsigned 16 bit). Integer samples of more than
// 16 bits get WAVE_FORMAT_EXTENSIBLE, float WAVE_FORMAT_IEEE_FLOAT with a
// fact chunk, as mu-law and a-law do.
size_t wav_header(unsigned char* out, long rate, int channels, int format, uint64_t data_bytes);

// The back end itself: make_wav_backend (backend.h).
