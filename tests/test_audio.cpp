// Output format negotiation against a capability matrix, the probe of a
// device that accepts only some combinations, and the ALSA back end.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "audio.h"
#include "backend.h"
#include "output_child.h"

namespace {

using output_test::run_child;
using output_test::use_alsa_config;

// Encoding and rate indices of the matrix.
enum { E_S16, E_U16, E_U8, E_S8, E_ULAW, E_ALAW, E_S24, E_S32, E_FLOAT };
// The order has to match the library's rate indices, since a position found here is used directly
// as a matrix index: 44100 sits at 7, as rate2num reports. The last matrix slot is left out
// because its rate depends on the fixed rate.
const long rate_of[NUM_RATES - 1] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
// Gives -1 for a rate outside the table. fit() passes the result on as an index without looking at
// it, so the rows of a fit_case matrix must keep to the nine listed rates.
int rate_index(long rate) {
  for (int i = 0; i < NUM_RATES - 1; i++)
    if (rate_of[i] == rate) return i;
  return -1;
}

// The defaults stand for a command line without options, so a case names just the fields it
// changes.
struct options {
  int single_mode = -1;  // -0 / -1 / -m
  int stereo_output = 0; // --stereo
  int output_8bit = 0;   // --8bit
  sample_type encoding = sample_type::s16;  // --encoding
  int fixed_rate = 0;    // -r
};

format_wishes wishes_of(const options& o) {
  format_wishes w;
  w.single_channel = o.single_mode >= 0;
  w.stereo = o.stereo_output != 0;
  w.eight_bit = o.output_8bit != 0;
  w.encoding = o.encoding;
  w.fixed_rate = o.fixed_rate;
  return w;
}

// One accepted combination: channel count, encoding index, rate.
struct accept {
  // channels is a count, 1 or 2, while the matrix index is one less. encoding is one of the E_
  // indices, not an FMT_ code.
  int channels, encoding;
  long rate;
};

struct fit_case {
  const char* name;
  options opts;
  std::vector<accept> matrix;  // empty: everything accepted (-s, -t)
  int stream_channels;
  long wanted_rate;
  long rate;  // expected; 0: "No supported rate found!"
  // This and the format are not compared when the expected rate is 0.
  int channels;
  int format;
};

audio_format fit(const fit_case& c, int* result = nullptr) {
  output_caps caps;
  caps.set_fixed_rate(c.opts.fixed_rate);
  if (c.matrix.empty()) {
    caps.accept_all();
  } else {
    caps.device = true;
    for (const accept& a : c.matrix) caps.set(a.channels - 1, a.encoding, rate_index(a.rate), 1);
  }
  audio_format a;
  const int r = audio_fit_capabilities(caps, wishes_of(c.opts), &a, c.stream_channels, c.wanted_rate);
  if (result) *result = r;
  return a;
}

TEST(AudioFit, SearchOrder) {
  const fit_case cases[] = {
      {"stereo stream, nothing asked", {}, {}, 2, 44100, 44100, 2, FMT_S16},
      {"-s --8bit gives unsigned 8 bit", {.output_8bit = 1}, {}, 2, 44100, 44100, 2, FMT_U8},
      {"-m mixes to one channel", {.single_mode = 3}, {}, 2, 44100, 44100, 1, FMT_S16},
      {"-0 takes one channel", {.single_mode = 0}, {}, 2, 48000, 48000, 1, FMT_S16},
      {"mono stream", {}, {}, 1, 22050, 22050, 1, FMT_S16},
      {"--stereo on a mono stream", {.stereo_output = 1}, {}, 1, 22050, 22050, 2, FMT_S16},
      {"-r 44100 on a 48000 Hz stream", {.fixed_rate = 44100}, {}, 2, 48000, 44100, 2, FMT_S16},
      {"-2 on 48000 Hz", {}, {}, 2, 24000, 24000, 2, FMT_S16},
      // Without a device every rate the synthesis makes is taken.
      {"-s -4 on 22050 Hz", {}, {}, 2, 5512, 5512, 2, FMT_S16},
      {"-s -4 on 8000 Hz --8bit", {.output_8bit = 1}, {}, 1, 2000, 2000, 1, FMT_U8},
      {"-s --encoding f32 -2 on 11025 Hz", {.encoding = sample_type::f32}, {}, 2, 5512, 5512, 2, FMT_FLOAT},
      // A device limits them: 5512, 2756 and 1378 Hz are not in its table.
      {"-4 on 22050 Hz on a device", {}, {{2, E_S16, 22050}, {2, E_S16, 44100}}, 2, 5512, 0, 0, 0},
      {"16 bit at half the rate before 8 bit at the rate",
       {}, {{2, E_U8, 44100}, {2, E_S16, 22050}}, 2, 44100, 22050, 2, FMT_S16},
      {"a quarter of the rate", {}, {{2, E_S16, 11025}}, 2, 44100, 11025, 2, FMT_S16},
      {"unsigned 16 bit before any 8-bit code",
       {}, {{2, E_U8, 32000}, {2, E_U16, 32000}}, 2, 32000, 32000, 2, FMT_U16},
      {"lowest 8-bit index first", {}, {{1, E_ALAW, 8000}, {1, E_S8, 8000}}, 1, 8000, 8000, 1, FMT_S8},
      {"a device of signed 16 bit only and --8bit",
       {.output_8bit = 1}, {{1, E_S16, 44100}, {2, E_S16, 44100}}, 2, 44100, 0, 0, 0},
      {"stereo stream on a mono device", {}, {{1, E_S16, 44100}}, 2, 44100, 44100, 1, FMT_S16},
      {"--stereo on a mono device", {.stereo_output = 1}, {{1, E_S16, 44100}}, 2, 44100, 0, 0, 0},
      {"mono stream on a stereo device", {}, {{2, E_S16, 16000}}, 1, 16000, 16000, 2, FMT_S16},
      {"-m on a stereo device", {.single_mode = 3}, {{2, E_S16, 16000}}, 1, 16000, 0, 0, 0},
      {"a fixed rate is never halved", {.fixed_rate = 44100}, {{2, E_S16, 22050}}, 2, 44100, 0, 0, 0},
      {"a fixed rate falls back to 8 bit", {.fixed_rate = 12000}, {{2, E_ULAW, 12000}}, 2, 48000, 12000, 2, FMT_ULAW},
      {"-s --encoding s24", {.encoding = sample_type::s24}, {}, 2, 44100, 44100, 2, FMT_S24},
      {"-s --encoding f32", {.encoding = sample_type::f32}, {}, 1, 22050, 22050, 1, FMT_FLOAT},
      {"s16 never picks a wide code",
       {}, {{2, E_S32, 44100}, {2, E_U8, 44100}}, 2, 44100, 44100, 2, FMT_U8},
      {"s24: 32 bit before float before 16 bit",
       {.encoding = sample_type::s24}, {{2, E_S16, 44100}, {2, E_FLOAT, 44100}, {2, E_S32, 44100}},
       2, 44100, 44100, 2, FMT_S32},
      {"s32: float before 24 bit", {.encoding = sample_type::s32},
       {{2, E_S24, 44100}, {2, E_FLOAT, 44100}}, 2, 44100, 44100, 2, FMT_FLOAT},
      {"f32: a wide code at half the rate before 16 bit at the rate",
       {.encoding = sample_type::f32}, {{2, E_S16, 44100}, {2, E_S24, 22050}}, 2, 44100, 22050, 2, FMT_S24},
      {"f32 falls back to 16 bit", {.encoding = sample_type::f32}, {{1, E_S16, 8000}}, 1, 8000, 8000, 1, FMT_S16},
  };
  for (const fit_case& c : cases) {
    SCOPED_TRACE(c.name);
    int result = 1;
    testing::internal::CaptureStderr();
    const audio_format a = fit(c, &result);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.rate == 0) {
      // Refused, and the record keeps what it had: the player skips the
      // stream and the output stays as it was.
      EXPECT_EQ(result, -1);
      EXPECT_EQ(err, "No supported rate found!\n");
      EXPECT_EQ(a.rate, -1);
      EXPECT_EQ(a.format, -1);
      continue;
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(a.rate, c.rate);
    EXPECT_EQ(a.channels, c.channels);
    EXPECT_EQ(a.format, c.format);
  }
}

TEST(AudioFit, FixedRateOutsideTheStandardRatesUsesTheTenthSlot) {
  output_caps caps;
  caps.set_fixed_rate(5000);
  caps.accept_all();
  EXPECT_EQ(caps.rate_index(5000), NUM_RATES - 1);
  EXPECT_EQ(caps.rate_index(8000), 0);
  audio_format a;
  ASSERT_EQ(audio_fit_capabilities(caps, wishes_of({.fixed_rate = 5000}), &a, 2, 44100), 0);
  EXPECT_EQ(a.rate, 5000);
  EXPECT_EQ(a.channels, 2);
  EXPECT_EQ(a.format, FMT_S16);
}

TEST(AudioFit, WithoutADeviceTheRateAskedForTakesTheFreeSlot) {
  output_caps caps;
  caps.accept_all();
  audio_format a;
  ASSERT_EQ(audio_fit_capabilities(caps, {}, &a, 1, 2756), 0);
  EXPECT_EQ(a.rate, 2756);
  EXPECT_EQ(caps.rate_index(2756), NUM_RATES - 1);
  // A standard rate keeps its own index.
  ASSERT_EQ(audio_fit_capabilities(caps, {}, &a, 1, 11025), 0);
  EXPECT_EQ(a.rate, 11025);
  EXPECT_EQ(caps.rate_index(11025), 1);
}

TEST(AudioFit, RateIndices) {
  const output_caps caps;
  EXPECT_EQ(caps.rate_index(8000), 0);  // the first match, not the tenth slot
  EXPECT_EQ(caps.rate_index(44100), 7);
  EXPECT_EQ(caps.rate_index(48000), 8);
  EXPECT_EQ(caps.rate_index(5000), -1);
  audio_format a;
  EXPECT_EQ(audio_fit_cap_helper(caps, &a, -1, 0, NUM_ENCODINGS, 0), 0);
  EXPECT_EQ(a.rate, -1);
}

TEST(AudioFit, EncodingNames) {
  const std::pair<int, const char*> names[] = {
      {FMT_S16, "signed 16 bit"}, {FMT_U16, "unsigned 16 bit"}, {FMT_U8, "unsigned 8 bit"},
      {FMT_S8, "signed 8 bit"},   {FMT_ULAW, "mu-law (8 bit)"}, {FMT_ALAW, "a-law (8 bit)"},
      {FMT_S24, "signed 24 bit"}, {FMT_S32, "signed 32 bit"},   {FMT_FLOAT, "32 bit float"},
      {7, "Unknown"},             {-1, "Unknown"},
  };
  for (const auto& [code, name] : names) EXPECT_STREQ(audio_encoding_name(code), name) << code;
}

TEST(AudioCapabilities, WithoutADeviceEverythingIsAccepted) {
  for (int mode : {OUTPUT_STDOUT, OUTPUT_TEST}) {
    output_options o;
    o.mode = mode;
    output_caps caps;
    const std::unique_ptr<output_backend> backend = make_backend(o);
    if (backend) backend->probe(caps);
    EXPECT_EQ(backend == nullptr, mode == OUTPUT_TEST);
    for (int c = 0; c < NUM_CHANNELS; c++)
      for (int e = 0; e < NUM_ENCODINGS; e++)
        for (int r = 0; r < NUM_RATES; r++) ASSERT_EQ(caps.get(c, e, r), backend ? 1 : 0) << c << e << r;
  }
}

// The probe in a child against the tests' own device; prints the matrix
// rows that differ from the expected ones and returns their count.
struct probe_case {
  const char* name;
  std::string device;  // -a; "" for the default device
  std::string config;  // device definitions beside the device type
  int fixed_rate;
  std::vector<accept> expected;  // rate 5000 stands for the tenth slot
};

TEST(AudioCapabilities, ProbeFindsWhatTheDeviceAccepts) {
  const probe_case cases[] = {
      // Stereo only and no 44100 Hz: the probe's first open must still work.
      {"default device",
       "",
       "pcm.!default { type sorvantest formats [ S16_LE U8 MU_LAW ] rates [ 8000 22050 5000 ] channels [ 2 ] }\n",
       5000,
       {{2, E_S16, 8000}, {2, E_U8, 8000}, {2, E_ULAW, 8000},
        {2, E_S16, 22050}, {2, E_U8, 22050}, {2, E_ULAW, 22050},
        {2, E_S16, 5000}, {2, E_U8, 5000}, {2, E_ULAW, 5000}}},
      {"-a names the device",
       "testdev",
       "pcm.!default { type hw card 7 }\n"
       "pcm.testdev { type sorvantest formats [ A_LAW U16_LE S8 ] rates [ 16000 ] channels [ 1 ] }\n",
       0,
       {{1, E_ALAW, 16000}, {1, E_U16, 16000}, {1, E_S8, 16000}}},
  };
  for (const probe_case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::temp_dir dir;
    const auto r = run_child([&] {
      use_alsa_config(dir.file("asound.conf"), output_test::test_device_type() + c.config);
      output_caps caps;
      caps.set_fixed_rate(c.fixed_rate);
      make_alsa_backend(c.device)->probe(caps);
      int wrong = 0;
      for (int ch = 0; ch < NUM_CHANNELS; ch++) {
        for (int e = 0; e < NUM_ENCODINGS; e++) {
          for (int ri = 0; ri < NUM_RATES; ri++) {
            const long rate = ri == NUM_RATES - 1 ? 5000 : rate_of[ri];
            if (ri == NUM_RATES - 1 && !c.fixed_rate) continue;  // the slot holds 8000 again
            bool want = false;
            for (const accept& x : c.expected)
              want |= x.channels == ch + 1 && x.encoding == e && x.rate == rate;
            if (caps.get(ch, e, ri) != (want ? 1 : 0)) {
              std::fprintf(stderr, "channels %d encoding %d rate %ld: %d\n", ch + 1, e, rate, caps.get(ch, e, ri));
              wrong++;
            }
          }
        }
      }
      return wrong;
    });
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

TEST(AudioDevice, OpenFailureNamesTheReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"pcm.!default { type hw card 7 }\n", "No such file or directory"},
      {"pcm.!default { type sorvantest open_error 13 }\n", "Permission denied"},
  };
  for (const auto& [config, reason] : cases) {
    testkit::temp_dir dir;
    const auto r = run_child([&] {
      use_alsa_config(dir.file("asound.conf"), output_test::test_device_type() + config);
      make_alsa_backend("")->open({44100, 2, FMT_S16});
      return 0;
    });
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, std::string("Unable to open audio channel.\ndefault: ") + reason + "\n");
  }
}

TEST(AudioDevice, FileDeviceGetsExactlyTheBytesOfEveryEncoding) {
  struct row {
    int format, channels;
    long rate;
    const char* file;  // as the file plugin names it
  };
  const row rows[] = {
      {FMT_S16, 2, 44100, "44100-2-S16_LE"}, {FMT_U16, 1, 22050, "22050-1-U16_LE"},
      {FMT_U8, 1, 8000, "8000-1-U8"},        {FMT_S8, 2, 11025, "11025-2-S8"},
      {FMT_ULAW, 1, 8000, "8000-1-MU_LAW"},  {FMT_ALAW, 2, 16000, "16000-2-A_LAW"},
      {FMT_S24, 2, 48000, "48000-2-S24_3LE"}, {FMT_S32, 1, 32000, "32000-1-S32_LE"},
      {FMT_FLOAT, 2, 44100, "44100-2-FLOAT_LE"},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.file);
    testkit::temp_dir dir;
    // 1001 sample frames (an odd count: a 3-byte frame never lines up with
    // 4 bytes); an 8-bit encoding has one byte a sample.
    const int width = audio_sample_bytes(w.format);
    const testkit::bytes data = output_test::pattern(w.format).take(1001u * width * w.channels);
    const auto r = run_child([&] {
      use_alsa_config(dir.file("asound.conf"), output_test::file_device_config(dir.file("out-%r-%c-%f.raw")));
      // The file device takes every encoding at every rate.
      output_caps caps;
      const std::unique_ptr<output_backend> device = make_alsa_backend("");
      device->probe(caps);
      for (int e = 0; e < NUM_ENCODINGS; e++)
        if (!caps.get(w.channels - 1, e, caps.rate_index(w.rate))) return 3;
      if (!device->open({w.rate, w.channels, w.format})) return 2;
      const int n = static_cast<int>(data.size());
      if (device->write(data.data(), n) != n) return 4;
      return device->close() ? 0 : 5;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(testkit::read_file(dir.file(std::string("out-") + w.file + ".raw")), data);
  }
}

}  // namespace
