// The buffer process end to end: a decoder side in a forked child commits
// known bytes the way frame playback does, and the test checks what reaches
// standard output or the ALSA file device.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio.h"
#include "output.h"
#include "output_child.h"
#include "status.h"
#include "xfermem.h"

namespace {

using output_test::child_options;
using output_test::child_result;
using output_test::run_child;
using testkit::bytes;

constexpr uint32_t SEED = 777;

// Equal byte strings; otherwise the sizes and the first difference.
testing::AssertionResult same_bytes(const bytes& got, const bytes& want) {
  if (got == want) return testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) i++;
  return testing::AssertionFailure() << got.size() << " bytes instead of " << want.size()
                                     << ", first difference at " << i;
}
constexpr int RING_BYTES = 129024;  // 128 KB rounded down to a multiple of 4608

// Standard error of a run that went well holds nothing but the progress
// lines that end_output shows while the buffer process plays out: they show
// the frame count it was given and the bytes still held, of which there are
// never more than max_held.
void expect_only_playout(const std::string& err, int frames, long max_held) {
  const testkit::run_end end = testkit::split_run_end(err, frames);
  EXPECT_EQ(end.before, "");
  EXPECT_EQ(testkit::playout_fault(end.playout, max_held), "") << err;
}

constexpr int CHUNK_ROOM = output::CHUNK_BYTES + output::CHUNK_SLACK;

// End of the run as the player ends it, with the play-out lines showing
// the frame count.
int finish(output& out, int frames, const audio_format&) {
  return out.finish([&](long held) { print_stat(frames, -1, 0, -1, 0, held); });
}

// The player side, inside the child: the output is started and fed as
// frame playback does it.
class decoder {
 public:
  explicit decoder(output& out) : out(out) {}

  // Starts the output with a first format, as the first played frame does.
  int start(long rate, int channels, int format) {
    f = {rate, channels, format};
    out.start(f);
    return out.set_format(f);
  }

  // One frame of n bytes, appended slot by slot (slot <= CHUNK_SLACK), with
  // the player's rule: a hand-over once the chunk holds CHUNK_BYTES after a
  // slot. Then the frame's hand-over.
  int frame(int n, int slot = 128) {
    while (n > 0) {
      const int k = std::min(n, slot);
      const xfermem_desc* ring = out.ring();
      const long at = out.chunk_end() - ring->data;  // offset in the ring
      if (at + k > ring->size + ring->spare || static_cast<size_t>(k) > out.chunk_room()) {
        std::fprintf(stderr, "a slot would be written past the mapping\n");
        broken = true;
        return -1;
      }
      if (at + k > ring->size && at <= ring->size) past_ring_end++;
      unsigned char* to = out.chunk_end();
      for (int i = 0; i < k; i++) to[i] = gen.next();
      out.chunk_add(static_cast<size_t>(k));
      n -= k;
      if (out.chunk_filled() >= output::CHUNK_BYTES) {
        if (out.handover(true) < 0) return -1;
        check_room();
      }
    }
    const int r = out.handover(true);
    if (r == 0) check_room();
    return r;
  }

  // Before every chunk the free space holds the largest chunk there can be.
  void check_room() {
    if (xfermem_get_freespace(const_cast<xfermem_desc*>(out.ring())) < CHUNK_ROOM) {
      std::fprintf(stderr, "free space %d after a hand-over\n",
                   xfermem_get_freespace(const_cast<xfermem_desc*>(out.ring())));
      broken = true;
    }
  }

  output& out;
  audio_format f;
  output_test::pattern gen{SEED};
  int past_ring_end = 0;  // chunks that ran on into the spare area
  bool broken = false;
};

output_options mode_options(int mode) {
  output_options o;
  o.mode = mode;
  return o;
}

// A run of frames: sizes and slot lengths are cycled through.
struct run_plan {
  const char* name;
  std::vector<int> frame_sizes;
  int frames;
  std::vector<int> slots = {128};
  bool must_cross_ring_end = false;
};

long plan_bytes(const run_plan& p) {
  long total = 0;
  for (int i = 0; i < p.frames; i++) total += p.frame_sizes[static_cast<size_t>(i) % p.frame_sizes.size()];
  return total;
}

int play_plan(decoder& d, const run_plan& p) {
  for (int i = 0; i < p.frames; i++) {
    const int size = p.frame_sizes[static_cast<size_t>(i) % p.frame_sizes.size()];
    const int slot = p.slots[static_cast<size_t>(i) % p.slots.size()];
    if (d.frame(size, slot) < 0) return 10;
  }
  if (d.broken) return 11;
  if (p.must_cross_ring_end && d.past_ring_end == 0) return 12;
  return finish(d.out, p.frames, d.f) == 0 ? 0 : 13;
}

const std::vector<run_plan>& plans() {
  static const std::vector<run_plan> list = {
      {"nothing", {4608}, 0},
      {"a run shorter than one burst", {1000}, 10},
      {"one frame", {4608}, 1},
      {"less than a ring", {4608}, 20},
      {"whole frames", {4608}, 300},
      // Layer I, II and III frames, MPEG-2 halves, a granule cut short and
      // 8-bit mono output one after the other, without a ring reset.
      {"frames of mixed sizes", {1536, 4608, 2304, 1152, 1001, 576, 4606, 3}, 400, {128, 64, 32}, true},
      // The n-to-m mode: up to 36864 bytes a frame and slots of up to 1024.
      {"n-to-m frames", {36864, 17000, 9217, 30001, 2, 16384, 16383, 20000}, 60, {1024, 1000, 512, 997}, true},
  };
  return list;
}

TEST(BufferOutput, StandardOutputGetsEveryByteInBursts) {
  for (const run_plan& p : plans()) {
    SCOPED_TRACE(p.name);
    const child_result r = run_child([&] {
      output out(mode_options(OUTPUT_STDOUT));
      decoder d(out);
      if (d.start(44100, 2, FMT_S16) < 0) return 2;
      return play_plan(d, p);
    });
    ASSERT_EQ(r.status, 0) << r.err;
    expect_only_playout(r.err, p.frames, std::min<long>(plan_bytes(p), RING_BYTES));
    const bytes expected = output_test::pattern(SEED).take(static_cast<size_t>(plan_bytes(p)));
    ASSERT_TRUE(same_bytes(r.out, expected));
    // The first hand-over is written at once by the player, before the
    // buffer process runs. Then bursts of at most 32768 bytes; while the
    // decoder never has to wait for space, every one but the last ends on a
    // whole burst of the stream: the buffer process waits until a whole
    // burst is held, and its first one completes the player's write.
    if (p.frames > 0) {
      ASSERT_FALSE(r.out_writes.empty());
      const long first = std::min<long>(p.frame_sizes[0], output::CHUNK_BYTES);
      EXPECT_GE(r.out_writes[0], static_cast<size_t>(first));
      EXPECT_LE(r.out_writes[0], static_cast<size_t>(std::max<long>(first, CHUNK_ROOM)));
    }
    const bool never_waits = plan_bytes(p) < RING_BYTES - CHUNK_ROOM;
    size_t written = r.out_writes.empty() ? 0 : r.out_writes[0];
    for (size_t i = 1; i < r.out_writes.size(); i++) {
      EXPECT_LE(r.out_writes[i], 32768u) << "write " << i;
      written += r.out_writes[i];
      if (never_waits && i + 1 < r.out_writes.size()) {
        EXPECT_EQ(written % 32768, 0u) << "write " << i;
      }
    }
  }
}

TEST(BufferOutput, FileDeviceGetsEveryByte) {
  for (const run_plan& p : plans()) {
    SCOPED_TRACE(p.name);
    testkit::temp_dir dir;
    const child_result r = run_child([&] {
      output_test::use_alsa_config(dir.file("asound.conf"),
                                   output_test::file_device_config(dir.file("out-%r-%c-%f.raw")));
      // One byte a sample frame, so that frames of any size are whole.
      output out(mode_options(OUTPUT_AUDIO));
      decoder d(out);
      if (d.start(22050, 1, FMT_U8) < 0) return 2;
      return play_plan(d, p);
    });
    ASSERT_EQ(r.status, 0) << r.err;
    expect_only_playout(r.err, p.frames, std::min<long>(plan_bytes(p), RING_BYTES));
    EXPECT_EQ(r.out.size(), 0u);
    const bytes expected = output_test::pattern(SEED).take(static_cast<size_t>(plan_bytes(p)));
    const bytes got = testkit::read_file(dir.file("out-22050-1-U8.raw"));
    EXPECT_TRUE(same_bytes(got, expected));
  }
}

// Wake-ups of the buffer process on standard output: a writer far ahead
// of the reader wakes it once per most of a ring, not once per burst; a
// slow one (a stream arriving in time) still has what the reader waits for
// taken at once.
TEST(BufferWakeups, FastWriterWakesTheReaderOncePerMostOfARing) {
  const run_plan p{"fast", {4608}, 600};
  const child_result r = run_child([&] {
    // Both processes on one core, as a benchmark runs them: the count does
    // not depend on how many cores the reader finds free.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
    output out(mode_options(OUTPUT_STDOUT));
    decoder d(out);
    if (d.start(44100, 2, FMT_S16) < 0) return 2;
    for (int i = 0; i < p.frames; i++)
      if (d.frame(4608) < 0) return 3;
    std::fprintf(stderr, "%ld\n", out.reader_wakeups());
    return finish(out, p.frames, d.f) == 0 ? 0 : 4;
  });
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(same_bytes(r.out, output_test::pattern(SEED).take(static_cast<size_t>(plan_bytes(p)))));
  // One wake-up per burst would be plan_bytes / 32768 = 84 (waking at the
  // reader's level gave 110); three quarters of the ring each, about 30. A
  // slowed writer (sanitizers, a loaded machine) takes more than 50 ms for
  // some of them and wakes the reader earlier.
  const long wakeups = std::strtol(r.err.c_str(), nullptr, 10);
  EXPECT_GE(wakeups, 1);
  EXPECT_LT(wakeups, plan_bytes(p) / 32768) << r.err;
}

TEST(BufferWakeups, SlowWriterHasEachBurstTakenAtOnce) {
  const child_result r = run_child([&] {
    output out(mode_options(OUTPUT_STDOUT));
    decoder d(out);
    if (d.start(44100, 2, FMT_S16) < 0) return 2;
    // Eight frames in the pace of a stream: 36864 bytes, a whole burst.
    for (int i = 0; i < 8; i++) {
      poll(nullptr, 0, output::FAST_WAKE_MS + 10);
      if (d.frame(4608) < 0) return 3;
    }
    // Nothing more comes for now: the reader must not wait for more.
    for (int waited = 0; out.held() >= 32768; waited += 10) {
      if (waited > 5000) return 5;
      poll(nullptr, 0, 10);
    }
    return finish(out, 8, d.f) == 0 ? 0 : 4;
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), 8u * 4608);
}

// Test mode starts no buffer process: the chunk is a scratch area that
// every hand-over drops, and nothing waits or is written.
TEST(BufferOutput, TestModeHasNoBufferProcess) {
  const child_result r = run_child([] {
    output out(mode_options(OUTPUT_TEST));
    const audio_format f{44100, 2, FMT_S16};
    out.start(f);
    if (out.set_format(f) < 0) return 2;
    if (out.ring() || buffer_pid) return 3;
    for (int frame = 0; frame < 200; frame++) {
      for (int slot = 0; slot < 36; slot++) {
        std::memset(out.chunk_end(), slot, 128);
        out.chunk_add(128);
        if (out.chunk_filled() >= output::CHUNK_BYTES && out.handover(true) != 0) return 4;
      }
      if (out.handover(true) != 0 || out.chunk_filled() != 0) return 5;
    }
    return finish(out, 200, f) == 0 && !out.ring() ? 0 : 6;
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), 0u);
  EXPECT_EQ(r.err, "");
}

std::set<std::string> files_in(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

// Three formats one after the other; each part is shorter than a burst, so
// the old format's bytes are held when the change comes.
struct format_part {
  long rate;
  int channels, format;
  int bytes;
  const char* file;  // the file device's name for this format
};
const format_part parts[] = {
    {44100, 2, FMT_S16, 4608 * 5, "out-44100-2-S16_LE.raw"},
    {22050, 1, FMT_U8, 30001, "out-22050-1-U8.raw"},
    {48000, 2, FMT_U16, 4 * 3001, "out-48000-2-U16_LE.raw"},
};

int play_parts(int mode) {
  output out(mode_options(mode));
  decoder d(out);
  if (d.start(parts[0].rate, parts[0].channels, parts[0].format) < 0) return 2;
  for (size_t i = 0; i < std::size(parts); i++) {
    if (i > 0) {
      d.f = {parts[i].rate, parts[i].channels, parts[i].format};
      if (out.set_format(d.f) < 0) return 3;
    }
    if (d.frame(parts[i].bytes) < 0) return 4;
  }
  return finish(out, 3, d.f) == 0 ? 0 : 5;
}

TEST(BufferFormatChange, DeviceReopensWithTheNewFormatBeforeItsFirstBytes) {
  testkit::temp_dir dir;
  const child_result r = run_child([&] {
    output_test::use_alsa_config(dir.file("asound.conf"),
                                 output_test::file_device_config(dir.file("out-%r-%c-%f.raw")));
    return play_parts(OUTPUT_AUDIO);
  });
  ASSERT_EQ(r.status, 0) << r.err;
  // Each format change plays the ring out: at the end it holds at most the
  // last format's bytes.
  expect_only_playout(r.err, 3, parts[std::size(parts) - 1].bytes);
  // A byte played in the wrong format would land in another format's file.
  std::set<std::string> expected_files = {"asound.conf"};
  output_test::pattern gen(SEED);
  for (const format_part& p : parts) {
    expected_files.insert(p.file);
    const bytes want = gen.take(static_cast<size_t>(p.bytes));
    const bytes got = testkit::read_file(dir.file(p.file));
    EXPECT_TRUE(same_bytes(got, want)) << p.file;
  }
  EXPECT_EQ(files_in(dir.path()), expected_files);
}

TEST(BufferFormatChange, NothingIsLostOrReordered) {
  const child_result r = run_child([] {
    return play_parts(OUTPUT_STDOUT);
  });
  ASSERT_EQ(r.status, 0) << r.err;
  long total = 0;
  for (const format_part& p : parts) total += p.bytes;
  EXPECT_TRUE(same_bytes(r.out, output_test::pattern(SEED).take(static_cast<size_t>(total))));
}

// Waits until sig is no longer pending for pid: its handler has run. A
// signal sent to a process running on another processor can still be on
// its way when kill returns.
bool delivered(pid_t pid, int sig) {
  const std::string status = "/proc/" + std::to_string(pid) + "/status";
  for (int i = 0; i < 5000; i++) {
    const bytes text = testkit::read_file(status);
    const std::string s(text.begin(), text.end());
    bool pending = false;
    for (const char* field : {"SigPnd:", "ShdPnd:"}) {
      const size_t at = s.find(field);
      if (at == std::string::npos) return false;
      pending |= (std::stoull(s.substr(at + std::strlen(field)), nullptr, 16) >> (sig - 1)) & 1;
    }
    if (!pending) return true;
    usleep(1000);
  }
  return false;
}

TEST(BufferSignals, InterruptDropsWhatIsHeld) {
  const child_result r = run_child([] {
    output out(mode_options(OUTPUT_STDOUT));
    decoder d(out);
    if (d.start(44100, 2, FMT_S16) < 0) return 2;
    if (d.frame(4608) < 0) return 3;   // written at once by the player
    if (d.frame(20000) < 0) return 3;  // held: below the preload level
    const pid_t pid = buffer_pid;
    if (out.signal(SIGINT) != 0 || !delivered(pid, SIGINT)) return 4;
    // The buffer process acts on the flag when the format hand-over wakes it.
    if (out.set_format(d.f) < 0) return 5;
    d.gen = output_test::pattern(SEED + 1);
    if (d.frame(10000) < 0) return 6;
    return finish(out, 2, d.f) == 0 ? 0 : 7;
  });
  ASSERT_EQ(r.status, 0) << r.err;
  bytes want = output_test::pattern(SEED).take(4608);
  const bytes after = output_test::pattern(SEED + 1).take(10000);
  want.insert(want.end(), after.begin(), after.end());
  EXPECT_TRUE(same_bytes(r.out, want));
}

TEST(BufferEnd, DeadBufferProcessEndsTheOutput) {
  const child_result r = run_child([] {
    alarm(30);
    output out(mode_options(OUTPUT_STDOUT));
    decoder d(out);
    if (d.start(44100, 2, FMT_S16) < 0) return 2;
    if (d.frame(4608) < 0) return 3;
    if (out.signal(SIGKILL) != 0) return 4;
    // The hand-over fails once the ring is full at the latest.
    int frames = 0;
    while (d.frame(4608) == 0)
      if (++frames > RING_BYTES / 4608) return 5;
    if (out.handover(true) != -1 || out.set_format(d.f) != -1) return 6;
    if (finish(out, frames, d.f) != -1) return 7;
    return buffer_pid == 0 && out.signal(SIGINT) == -1 ? 0 : 8;
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Output stopped: the buffer process has ended.\n");
}

TEST(BufferEnd, ClosedStandardOutputEndsTheRunPromptly) {
  // As in "sorvan -s x | head -c 100": standard output is a pipe whose
  // reader has gone.
  child_options opts;
  opts.timeout_seconds = 30;
  const child_result r = run_child(
      [] {
        int p[2];
        if (pipe(p) < 0) return 2;
        close(p[0]);
        dup2(p[1], STDOUT_FILENO);
        close(p[1]);
        output out(mode_options(OUTPUT_STDOUT));
        decoder d(out);
        if (d.start(44100, 2, FMT_S16) < 0) return 3;
        for (int i = 0; i < 2000; i++)
          if (d.frame(4608) < 0) return finish(out, i, d.f) == -1 ? 0 : 4;
        return 5;
      },
      opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "Ouch ... error while writing audio data: Broken pipe\n"
            "Output stopped: the buffer process has ended.\n");
}

// A pipe that already holds bytes may not take the first chunk without
// waiting for its reader: the chunk goes through the ring, and the player
// goes on at once. Every byte comes out, in order, behind what was there.
TEST(BufferOutput, FirstChunkForAPipeThatHoldsBytesGoesThroughTheRing) {
  constexpr int before = 60000;
  child_options opts;
  opts.timeout_seconds = 30;
  const child_result r = run_child(
      [] {
        int p[2];
        if (pipe(p) < 0) return 2;
        const std::vector<unsigned char> old(before, 0x5a);
        if (write(p[1], old.data(), old.size()) != before) return 3;
        dup2(p[1], STDOUT_FILENO);
        close(p[1]);
        output out(mode_options(OUTPUT_STDOUT));
        decoder d(out);
        if (d.start(44100, 2, FMT_S16) < 0) return 4;
        const auto t0 = std::chrono::steady_clock::now();
        if (d.frame(16384) < 0) return 5;
        if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(2)) return 6;
        // Only now does the pipe's reader read.
        bytes got;
        std::thread reader([&] {
          unsigned char buf[4096];
          ssize_t n;
          while ((n = read(p[0], buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + n);
        });
        const int end = finish(out, 1, d.f);
        close(STDOUT_FILENO);
        reader.join();
        if (end != 0) return 7;
        bytes want(before, 0x5a);
        const bytes rest = output_test::pattern(SEED).take(16384);
        want.insert(want.end(), rest.begin(), rest.end());
        return got == want ? 0 : 8;
      },
      opts);
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(BufferEnd, DeviceWriteErrorEndsTheOutput) {
  testkit::temp_dir dir;
  const child_result r = run_child([&] {
    alarm(30);
    output_test::use_alsa_config(
        dir.file("asound.conf"),
        output_test::test_device_type() +
            "pcm.!default { type sorvantest formats [ U8 ] rates [ 22050 ] channels [ 1 ] fail_after 40000 }\n");
    output out(mode_options(OUTPUT_AUDIO));
    decoder d(out);
    if (d.start(22050, 1, FMT_U8) < 0) return 2;
    for (int i = 0; i < 2000; i++)
      if (d.frame(4608) < 0) return finish(out, i, d.f) == -1 ? 0 : 3;
    return 4;
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "Ouch ... error while writing audio data: Input/output error\n"
            "Output stopped: the buffer process has ended.\n");
}

TEST(BufferEnd, DeviceThatCannotBeOpenedEndsTheOutput) {
  testkit::temp_dir dir;
  const child_result r = run_child([&] {
    alarm(30);
    output_test::use_alsa_config(dir.file("asound.conf"), "pcm.!default { type hw card 7 }\n");
    output out(mode_options(OUTPUT_AUDIO));
    decoder d(out);
    if (d.start(44100, 2, FMT_S16) != -1) return 2;
    return finish(out, 0, d.f) == -1 ? 0 : 3;
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "Unable to open audio channel.\ndefault: No such file or directory\n"
            "Output stopped: the buffer process has ended.\n");
}

}  // namespace
