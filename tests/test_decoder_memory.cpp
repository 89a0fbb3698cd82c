// The decoder's memory as a program meets it through the public interface:
// what a decoder takes (its size with the default options and with those
// that need more room, counted by this program's own allocator), and a
// decoder placed in the caller's memory that decodes without the heap, and
// every allocation of a whole run failing in turn: each call must return a
// code (never end the process), a failure must be reported as
// SORVAN_NO_MEMORY, and nothing may leak.
//
// The program replaces malloc, its kin and operator new (over glibc's
// allocator, or AddressSanitizer's where the build has it).
#include <execinfo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "sorvan/decoder.h"
#include "testkit.h"

// ---------------------------------------------------------------------------
// The allocator: counts the allocations while armed, fails the one numbered
// fail_at, keeps the blocks it handed out while armed (to find leaks) and,
// when asked, the places in this program that asked for them.

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
extern "C" void* __interceptor_malloc(size_t);
extern "C" void* __interceptor_calloc(size_t, size_t);
extern "C" void* __interceptor_realloc(void*, size_t);
extern "C" void __interceptor_free(void*);
extern "C" void* __interceptor_memalign(size_t, size_t);
#define REAL(name) __interceptor_##name
#else
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);
extern "C" void* __libc_memalign(size_t, size_t);
#define REAL(name) __libc_##name
#endif

// The program's code (the library is linked into it): places that allocate
// are the first return addresses in here above the allocator.
extern "C" const char __executable_start[];
extern "C" const char etext[];

namespace heap {

bool armed = false;
long count = 0;    // allocations asked for while armed
long bytes = 0;    // and the bytes they took
long fail_at = 0;  // this one fails (0: none)
bool failed = false;
bool find_places = false;

// The blocks handed out while armed and not yet freed, with their sizes:
// open addressing. The bytes they hold, and the most they held at once.
constexpr size_t LIVE_SLOTS = size_t{1} << 16;
void* live[LIVE_SLOTS];
size_t live_size[LIVE_SLOTS];
long live_count = 0;
long live_bytes = 0, peak_bytes = 0;
size_t slot_of(void* p) { return (reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull >> 48; }
void keep(void* p, size_t n) {
  for (size_t i = slot_of(p);; i = (i + 1) & (LIVE_SLOTS - 1))
    if (!live[i]) {
      live[i] = p;
      live_size[i] = n;
      live_count++;
      live_bytes += static_cast<long>(n);
      if (live_bytes > peak_bytes) peak_bytes = live_bytes;
      return;
    }
}
void forget(void* p) {
  for (size_t i = slot_of(p); live[i]; i = (i + 1) & (LIVE_SLOTS - 1))
    if (live[i] == p) {
      // Backward-shift deletion keeps every chain unbroken.
      live[i] = nullptr;
      live_count--;
      live_bytes -= static_cast<long>(live_size[i]);
      for (size_t j = (i + 1) & (LIVE_SLOTS - 1); live[j]; j = (j + 1) & (LIVE_SLOTS - 1)) {
        void* q = live[j];
        const size_t n = live_size[j];
        live[j] = nullptr;
        live_count--;
        live_bytes -= static_cast<long>(n);
        keep(q, n);
      }
      return;
    }
}

// Distinct places that allocated, and the place of each allocation of the
// run (by its number).
constexpr int MAX_PLACES = 4096;
const void* places[MAX_PLACES];
int place_count = 0;
constexpr long MAX_NOTED = 1 << 16;
int place_of[MAX_NOTED];
void note_place() {
  void* frames[16];
  const int n = backtrace(frames, 16);
  // frames[0] is here, [1] the hook, [2] the entry point (malloc, new).
  for (int i = 3; i < n; i++) {
    const char* at = static_cast<const char*>(frames[i]);
    if (at < __executable_start || at >= etext) continue;
    int k = 0;
    while (k < place_count && places[k] != at) k++;
    if (k == place_count && place_count < MAX_PLACES) places[place_count++] = at;
    if (count <= MAX_NOTED) place_of[count - 1] = k;
    return;
  }
}

// Whether the allocation now asked for fails.
[[gnu::noinline]] bool refuse() {
  if (!armed) return false;
  count++;
  if (find_places) {
    armed = false;  // backtrace may allocate the first time
    note_place();
    armed = true;
  }
  if (count == fail_at) {
    failed = true;
    return true;
  }
  return false;
}

void* took(void* p, size_t n) {
  if (p && armed) {
    keep(p, n);
    bytes += static_cast<long>(n);
  }
  return p;
}
void release(void* p) {
  if (p && live_count) forget(p);
}

}  // namespace heap

extern "C" {

void* malloc(size_t n) { return heap::refuse() ? nullptr : heap::took(REAL(malloc)(n), n); }
void* calloc(size_t n, size_t size) { return heap::refuse() ? nullptr : heap::took(REAL(calloc)(n, size), n * size); }
void* realloc(void* p, size_t n) {
  if (!n) {
    heap::release(p);
    return REAL(realloc)(p, n);
  }
  if (heap::refuse()) return nullptr;
  void* q = REAL(realloc)(p, n);
  if (q) {
    heap::release(p);
    heap::took(q, n);
  }
  return q;
}
void free(void* p) {
  heap::release(p);
  REAL(free)(p);
}
void* memalign(size_t align, size_t n) {
  return heap::refuse() ? nullptr : heap::took(REAL(memalign)(align, n), n);
}
void* aligned_alloc(size_t align, size_t n) { return memalign(align, n); }
int posix_memalign(void** out, size_t align, size_t n) {
  void* p = memalign(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"

// operator new over the same (g++ takes new paired with free for a mismatch).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (void* p = malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return malloc(n ? n : 1); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return malloc(n ? n : 1); }
void* operator new(size_t n, std::align_val_t a) {
  if (void* p = memalign(static_cast<size_t>(a), n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n, std::align_val_t a) { return operator new(n, a); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return memalign(static_cast<size_t>(a), n ? n : 1);
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return memalign(static_cast<size_t>(a), n ? n : 1);
}
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { free(p); }
#pragma GCC diagnostic pop

namespace {

using testkit::bytes;

// While one lives, the allocator counts (and fails the fail_at-th).
struct armed_heap {
  explicit armed_heap(long fail_at = 0, bool find_places = false) {
    heap::count = 0;
    heap::bytes = 0;
    heap::fail_at = fail_at;
    heap::failed = false;
    heap::find_places = find_places;
    heap::peak_bytes = heap::live_bytes;
    heap::armed = true;
  }
  ~armed_heap() { heap::armed = false; }
};

// A stream of every kind of fact: an ID3v2 tag (text, several values,
// ReplayGain), an Info frame with a LAME extension, Layer III frames of the
// demo, an APEv2 tag and an ID3v1 tag.
bytes tagged_stream(int frames) {
  const bytes demo = testkit::read_file(testkit::source_dir() + "/demo/demo.mp3");
  bytes audio;
  size_t pos = 0;
  for (int n = 0; n < frames && pos + 4 <= demo.size(); n++) {
    const uint32_t w = uint32_t{demo[pos]} << 24 | uint32_t{demo[pos + 1]} << 16 | uint32_t{demo[pos + 2]} << 8 |
                       demo[pos + 3];
    const size_t size = static_cast<size_t>(testkit::body_size(testkit::parse_header(w))) + 4;
    audio.insert(audio.end(), demo.begin() + static_cast<std::ptrdiff_t>(pos),
                 demo.begin() + static_cast<std::ptrdiff_t>(std::min(pos + size, demo.size())));
    pos += size;
  }
  std::vector<testkit::id3_frame> id3 = testkit::id3_gain_frames({.track_gain = -6.2, .track_peak = 0.98});
  id3.push_back({"TIT2", testkit::id3_text(3, "A title")});
  id3.push_back({"TPE1", testkit::id3_values(3, {"One", "Two"})});
  id3.push_back({"COMM", testkit::id3_comment(3, "", "A comment")});
  bytes s = testkit::id3v2_tag(4, id3);
  testkit::lame_fields lame;
  lame.delay = 576;
  lame.padding = 300;
  const testkit::header_fields h = testkit::parse_header(uint32_t{audio[0]} << 24 | uint32_t{audio[1]} << 16 |
                                                         uint32_t{audio[2]} << 8 | audio[3]);
  testkit::append(s, testkit::info_frame(h, "Info", static_cast<uint32_t>(frames), static_cast<uint32_t>(audio.size()),
                                         lame));
  testkit::append(s, audio);
  testkit::append(s, testkit::ape_tag({{"Album", "An album", 0}, {"Artist", std::string("A\0B", 3), 0}}));
  testkit::append(s, testkit::id3v1_tag("Old title", "Old artist", "Old album", "1999", 17));
  return s;
}

// The frames of a stream without tags, by their headers.
std::vector<bytes> split_frames(const bytes& s) {
  std::vector<bytes> frames;
  size_t pos = 0;
  while (pos + 4 <= s.size()) {
    const uint32_t w = uint32_t{s[pos]} << 24 | uint32_t{s[pos + 1]} << 16 | uint32_t{s[pos + 2]} << 8 | s[pos + 3];
    const int size = testkit::body_size(testkit::parse_header(w)) + 4;
    if (size <= 4) break;
    const size_t end = std::min(s.size(), pos + static_cast<size_t>(size));
    frames.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(pos), s.begin() + static_cast<std::ptrdiff_t>(end));
    pos = end;
  }
  return frames;
}

// ---------------------------------------------------------------------------
// What a decoder takes

TEST(DecoderMemory, DefaultDecoderTakesAtMost32KiB) {
  const std::vector<bytes> frames = split_frames(testkit::read_file(testkit::source_dir() + "/demo/demo.mp3"));
  ASSERT_GT(frames.size(), 100u);
  // Tables the library builds at its first use would count here: this is
  // the first decoder of the program.
  long allocations, taken;
  int results = 0;
  {
    armed_heap counting;
    sorvan_decoder* d = sorvan_decoder_new(nullptr, nullptr);
    for (const bytes& f : frames) results |= sorvan_decode_frame(d, f.data(), f.size(), 0, nullptr);
    allocations = heap::count;
    taken = heap::bytes;
    sorvan_decoder_free(d);
  }
  EXPECT_EQ(results, SORVAN_OK);
  std::printf("a decoder with the default options: %ld bytes in %ld allocations\n", taken, allocations);
  EXPECT_EQ(allocations, 1) << "one block: the object and its PCM room";
  EXPECT_LE(taken, 32768);
  EXPECT_EQ(static_cast<size_t>(taken), sorvan_decoder_size(nullptr));
}

// Decoders with options that give more PCM a frame take room for it, and
// only for it.
TEST(DecoderMemory, RoomFollowsTheOptions) {
  auto size_of = [](auto set) {
    sorvan_options o;
    sorvan_options_default(&o);
    set(o);
    return sorvan_decoder_size(&o);
  };
  const size_t base = size_of([](sorvan_options&) {});
  struct row {
    const char* what;
    size_t pcm;  // the most PCM bytes one frame gives
    void (*set)(sorvan_options&);
  } rows[] = {
      {"16-bit stereo", 1152 * 2 * 2, [](sorvan_options&) {}},
      {"float", 1152 * 2 * 4, [](sorvan_options& o) { o.encoding = SORVAN_F32; }},
      {"24-bit", 1152 * 2 * 3, [](sorvan_options& o) { o.encoding = SORVAN_S24; }},
      {"8-bit", 1152 * 2, [](sorvan_options& o) { o.encoding = SORVAN_ULAW; }},
      {"one channel", 1152 * 2, [](sorvan_options& o) { o.output_channels = 1; }},
      {"the left channel", 1152 * 2, [](sorvan_options& o) { o.channels = SORVAN_LEFT; }},
      {"the left channel in both", 1152 * 2 * 2,
       [](sorvan_options& o) { o.channels = SORVAN_LEFT, o.output_channels = 2; }},
      {"half rate", 576 * 2 * 2, [](sorvan_options& o) { o.reduction = SORVAN_HALF_RATE; }},
      {"quarter rate", 288 * 2 * 2, [](sorvan_options& o) { o.reduction = SORVAN_QUARTER_RATE; }},
      // From the lowest input rate, 8000 Hz: 1152 samples make 6912 at 48 kHz.
      {"conversion to 48 kHz", (1 + 6912) * 2 * 2,
       [](sorvan_options& o) { o.reduction = SORVAN_CONVERT_RATE, o.rate = 48000; }},
      {"conversion to 8 kHz", (1 + 1152) * 2 * 2,
       [](sorvan_options& o) { o.reduction = SORVAN_CONVERT_RATE, o.rate = 8000; }},
      {"conversion to 88.2 kHz in 32 bits", (1 + 1152 * 8) * 2 * 4,
       [](sorvan_options& o) { o.reduction = SORVAN_CONVERT_RATE, o.rate = 88200, o.encoding = SORVAN_S32; }},
  };
  const size_t object = base - 1152 * 2 * 2;
  for (const row& r : rows) {
    const size_t size = size_of(r.set);
    EXPECT_GE(size, object + r.pcm) << r.what;
    EXPECT_LT(size, object + r.pcm + 64) << r.what;
  }
  sorvan_options bad;
  sorvan_options_default(&bad);
  bad.encoding = 99;
  EXPECT_EQ(sorvan_decoder_size(&bad), 0u) << "options that are refused";
}

// The converter's room holds the most any input rate can give: every
// stream rate through a conversion up to the most the converter takes.
TEST(DecoderMemory, ConversionFitsItsRoomFromEveryRate) {
  for (int lsf = 0; lsf < 3; lsf++) {
    for (unsigned freq_bits = 0; freq_bits < 3; freq_bits++) {
      // MPEG-1, MPEG-2 and MPEG-2.5 Layer II frames of silence: 1152
      // samples each, the most a frame holds.
      const testkit::header_fields h{.version = lsf == 0 ? 3u : lsf == 1 ? 2u : 0u, .layer = 2,
                                     .bitrate_index = 4, .freq_bits = freq_bits, .mode = 3};
      const bytes frame = testkit::make_frame(h);
      for (long rate : {8000L, 44100L, 64000L, 95999L}) {
        sorvan_options o;
        sorvan_options_default(&o);
        o.reduction = SORVAN_CONVERT_RATE;
        o.rate = rate;
        o.encoding = SORVAN_S32;
        o.output_channels = 2;
        std::vector<unsigned char> memory(sorvan_decoder_size(&o) + 64);
        void* at = memory.data() + (64 - reinterpret_cast<uintptr_t>(memory.data()) % 64) % 64;
        sorvan_decoder* d = sorvan_decoder_init(at, sorvan_decoder_size(&o), &o, nullptr);
        ASSERT_NE(d, nullptr);
        for (int n = 0; n < 40; n++) {
          const sorvan_pcm* pcm;
          const int r = sorvan_decode_frame(d, frame.data(), frame.size(), 0, &pcm);
          if (r == SORVAN_RATE_TOO_HIGH) break;
          ASSERT_EQ(r, SORVAN_OK) << rate;
          ASSERT_LE(static_cast<const unsigned char*>(pcm->data) + pcm->bytes,
                    static_cast<const unsigned char*>(at) + sorvan_decoder_size(&o));
        }
        sorvan_decoder_free(d);
      }
    }
  }
}

// A decoder in the caller's memory decodes whole frames without the heap;
// options that need more room than it has are refused and the decoder goes
// on as before.
TEST(DecoderMemory, PlacedDecoderUsesNoHeap) {
  const std::vector<bytes> frames = split_frames(testkit::read_file(testkit::source_dir() + "/demo/demo.mp3"));
  sorvan_decoder* reference = sorvan_decoder_new(nullptr, nullptr);
  ASSERT_NE(reference, nullptr);
  const size_t size = sorvan_decoder_size(nullptr);
  alignas(64) static unsigned char memory[40000];
  ASSERT_LE(size, sizeof memory);
  std::string got, want;
  got.reserve(frames.size() * 1152 * 2 * 2);  // no allocation of ours while counting
  int results = 0;
  long allocations;
  int placed_error = -100, configured = -100;
  sorvan_options wide;
  sorvan_options_default(&wide);
  wide.encoding = SORVAN_F32;
  {
    armed_heap counting;
    sorvan_decoder* d = sorvan_decoder_init(memory, size, nullptr, &placed_error);
    for (size_t i = 0; i < frames.size(); i++) {
      // Halfway, options that need twice the room.
      if (i == frames.size() / 2) configured = sorvan_decoder_configure(d, &wide);
      const sorvan_pcm* pcm = nullptr;
      results |= sorvan_decode_frame(d, frames[i].data(), frames[i].size(), 0, &pcm);
      if (pcm && pcm->data) got.append(reinterpret_cast<const char*>(pcm->data), pcm->bytes);
    }
    allocations = heap::count;
    sorvan_decoder_free(d);
  }
  EXPECT_EQ(placed_error, SORVAN_OK);
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(configured, SORVAN_NO_MEMORY);
  EXPECT_EQ(results, SORVAN_OK);
  for (const bytes& f : frames) {
    const sorvan_pcm* pcm;
    ASSERT_EQ(sorvan_decode_frame(reference, f.data(), f.size(), 0, &pcm), SORVAN_OK);
    want.append(reinterpret_cast<const char*>(pcm->data), pcm->bytes);
  }
  sorvan_decoder_free(reference);
  EXPECT_TRUE(got == want) << "16-bit PCM all through, as without the refused options";

  // With room for them the same options are taken.
  const size_t wide_size = sorvan_decoder_size(&wide);
  ASSERT_LE(wide_size, sizeof memory);
  sorvan_decoder* d = sorvan_decoder_init(memory, wide_size, nullptr, nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(sorvan_decoder_configure(d, &wide), SORVAN_OK);
  const sorvan_pcm* pcm;
  EXPECT_EQ(sorvan_decode_frame(d, frames[0].data(), frames[0].size(), 0, &pcm), SORVAN_OK);
  EXPECT_EQ(pcm->bytes, 1152u * 2 * 4);
  sorvan_decoder_free(d);
  // Too small, or not aligned.
  EXPECT_EQ(sorvan_decoder_init(memory, size - 1, nullptr, nullptr), nullptr);
  EXPECT_EQ(sorvan_decoder_init(memory + 8, size, nullptr, nullptr), nullptr);
}

// A heap decoder configured for more PCM than its room holds gets the
// room; the PCM is that of a decoder made with those options.
TEST(DecoderMemory, HeapDecoderGrowsItsRoomForNewOptions) {
  const std::vector<bytes> frames = split_frames(testkit::read_file(testkit::source_dir() + "/demo/demo.mp3"));
  sorvan_options convert;
  sorvan_options_default(&convert);
  convert.reduction = SORVAN_CONVERT_RATE;
  convert.rate = 88200;
  convert.encoding = SORVAN_S32;
  sorvan_decoder* grown = sorvan_decoder_new(nullptr, nullptr);
  sorvan_decoder* made = sorvan_decoder_new(&convert, nullptr);
  ASSERT_EQ(sorvan_decoder_configure(grown, &convert), SORVAN_OK);
  for (size_t i = 0; i < 20; i++) {
    const sorvan_pcm *a, *b;
    ASSERT_EQ(sorvan_decode_frame(grown, frames[i].data(), frames[i].size(), 0, &a), SORVAN_OK);
    ASSERT_EQ(sorvan_decode_frame(made, frames[i].data(), frames[i].size(), 0, &b), SORVAN_OK);
    ASSERT_EQ(a->bytes, b->bytes);
    ASSERT_EQ(std::memcmp(a->data, b->data, a->bytes), 0) << "frame " << i;
  }
  sorvan_decoder_free(grown);
  sorvan_decoder_free(made);
}

// Bytes pushed at once are held once: the decoder's peak is the stream it
// was given, its object and little more (no growth by doubling, no second
// copy while the buffer moves on).
TEST(DecoderMemory, PushedStreamIsHeldOnce) {
  const std::vector<bytes> frames = split_frames(testkit::read_file(testkit::source_dir() + "/demo/demo.mp3"));
  bytes stream;
  for (size_t i = 0; stream.size() < 480 * 1024; i = (i + 1) % frames.size()) testkit::append(stream, frames[i]);
  long peak;
  int results = 0;
  size_t pcm_bytes = 0;
  {
    armed_heap counting;
    sorvan_decoder* d = sorvan_decoder_new(nullptr, nullptr);
    results |= sorvan_feed(d, stream.data(), stream.size());
    results |= sorvan_feed_end(d);
    const sorvan_pcm* pcm;
    for (int r; (r = sorvan_read(d, &pcm)) != SORVAN_END;) {
      if (r != SORVAN_OK) {
        results |= r;
        break;
      }
      pcm_bytes += pcm->bytes;
    }
    sorvan_decoder_free(d);
    peak = heap::peak_bytes;
  }
  EXPECT_EQ(results, SORVAN_OK);
  EXPECT_GT(pcm_bytes, stream.size() * 5);
  std::printf("%zu bytes pushed at once: a peak of %ld bytes on the heap\n", stream.size(), peak);
  EXPECT_LE(peak, static_cast<long>(stream.size() + sorvan_decoder_size(nullptr) + 64 * 1024));
}

// ---------------------------------------------------------------------------
// Every allocation failing in turn

// The results of one run's calls, kept without allocating.
struct run_log {
  int results[1024];
  int n = 0;
  int invalid = 0;  // results that are no code of the interface
  void put(int r) {
    if (!(r == SORVAN_OK || r == SORVAN_NEED_MORE || r == SORVAN_END || (r <= -1 && r >= -10))) invalid++;
    if (n < 1024) results[n++] = r;
  }
  bool has(int r) const {
    for (int i = 0; i < n; i++)
      if (results[i] == r) return true;
    return false;
  }
};

// A source in memory through the callbacks, seekable, of known length.
struct memory_source {
  const bytes* data;
  size_t at;
};
long read_memory(void* user, void* buffer, size_t n) {
  auto* m = static_cast<memory_source*>(user);
  const size_t k = std::min(n, m->data->size() - m->at);
  std::memcpy(buffer, m->data->data() + m->at, k);
  m->at += k;
  return static_cast<long>(k);
}
int seek_memory(void* user, int64_t offset) {
  auto* m = static_cast<memory_source*>(user);
  if (offset < 0 || static_cast<size_t>(offset) > m->data->size()) return -1;
  m->at = static_cast<size_t>(offset);
  return 0;
}
int64_t length_of_memory(void* user) { return static_cast<int64_t>(static_cast<memory_source*>(user)->data->size()); }

// Reads a source's facts, length, a few frames, a seek and samples.
void use_source(sorvan_decoder* d, int error, run_log& log) {
  if (!d) {
    log.put(error);
    return;
  }
  const sorvan_tags* tags = sorvan_tags_of(d);
  const sorvan_info* info = sorvan_info_of(d);
  if (!tags || !info || !tags->title) log.put(99);  // no record
  int exact;
  // A count, -1 (none), or the code of a failed scan.
  for (const int64_t n : {sorvan_length(d, &exact), sorvan_frame_count(d, &exact)})
    log.put(n >= -1 ? SORVAN_OK : static_cast<int>(n));
  const sorvan_pcm* pcm;
  for (int i = 0; i < 3; i++) log.put(sorvan_read(d, &pcm));
  log.put(sorvan_seek(d, 5000));
  static int32_t samples[2 * 3000];  // the widest encoding
  size_t got = 0;
  log.put(sorvan_read_samples(d, samples, 3000, &got));
  log.put(sorvan_skip(d));
  for (int i = 0; i < 40; i++) {
    const int r = sorvan_read(d, &pcm);
    log.put(r);
    if (r == SORVAN_END) break;
  }
  log.put(sorvan_seek(d, 0));
  log.put(sorvan_read(d, &pcm));
  sorvan_decoder_free(d);
}

// One whole run of the interface: pushed bytes, whole frames, a placed
// decoder, every kind of source, and the whole-buffer calls.
void whole_run(const bytes& stream, const std::vector<bytes>& frames, const std::string& path, run_log& log) {
  sorvan_options o;
  sorvan_options_default(&o);
  sorvan_options wide = o;
  wide.encoding = SORVAN_S32;
  wide.reduction = SORVAN_CONVERT_RATE;
  wide.rate = 48000;
  int error = 0;
  const sorvan_pcm* pcm;

  sorvan_decoder* d = sorvan_decoder_new(&o, &error);
  if (!d) {
    log.put(error);
  } else {
    log.put(sorvan_decoder_configure(d, &wide));
    log.put(sorvan_decoder_configure(d, &o));
    log.put(sorvan_decoder_set_scale(d, 20000));
    for (size_t at = 0; at < stream.size(); at += 1500) {
      log.put(sorvan_feed(d, stream.data() + at, std::min<size_t>(1500, stream.size() - at)));
      for (int i = 0, r; i < 100 && (r = sorvan_read(d, &pcm)) != SORVAN_NEED_MORE && r != SORVAN_END; i++)
        log.put(r);
    }
    log.put(sorvan_feed_end(d));
    for (int i = 0, r; i < 100 && (r = sorvan_read(d, &pcm)) != SORVAN_END; i++) {
      log.put(r);
      if (r == SORVAN_NEED_MORE) break;
    }
    const sorvan_tags* tags = sorvan_tags_of(d);
    if (!tags || !tags->title || !sorvan_info_of(d)) log.put(99);
    log.put(sorvan_decoder_reset(d));
    sorvan_decoder_free(d);
  }

  d = sorvan_decoder_new(nullptr, &error);
  if (!d) {
    log.put(error);
  } else {
    for (size_t i = 0; i < frames.size(); i++)
      log.put(i == 2 ? sorvan_skip_frame(d, frames[i].data(), frames[i].size(), 0)
                     : sorvan_decode_frame(d, frames[i].data(), frames[i].size(), 0, &pcm));
    log.put(sorvan_decode_again(d, &pcm));
    log.put(sorvan_decoder_forget_reservoir(d));
    sorvan_decoder_free(d);
  }

  alignas(64) static unsigned char memory[65536];
  d = sorvan_decoder_init(memory, sizeof memory, nullptr, &error);
  if (!d) {
    log.put(error);
  } else {
    for (const bytes& f : frames) log.put(sorvan_decode_frame(d, f.data(), f.size(), 0, &pcm));
    sorvan_decoder_free(d);
  }

  d = sorvan_open_memory(stream.data(), stream.size(), &o, &error);
  use_source(d, error, log);
  d = sorvan_open_file(path.c_str(), &wide, &error);
  use_source(d, error, log);
  memory_source m{&stream, 0};
  const sorvan_io io{sizeof(sorvan_io), read_memory, seek_memory, length_of_memory, 0, nullptr};
  d = sorvan_open_callbacks(&io, &m, &o, &error);
  use_source(d, error, log);
  memory_source forward{&stream, 0};
  const sorvan_io pipe{sizeof(sorvan_io), read_memory, nullptr, nullptr, 0, nullptr};
  d = sorvan_open_callbacks(&pipe, &forward, &o, &error);
  use_source(d, error, log);
  const int fd = open(path.c_str(), O_RDONLY);
  d = sorvan_open_fd(fd, &o, &error);
  use_source(d, error, log);
  close(fd);

  sorvan_audio* audio = nullptr;
  log.put(sorvan_decode_memory(stream.data(), stream.size(), &o, 1000, -1, &audio));
  if (log.results[log.n - 1] == SORVAN_OK && !audio) log.put(99);
  sorvan_audio_free(audio);
  audio = nullptr;
  log.put(sorvan_decode_file(path.c_str(), &wide, 0, 20000, &audio));
  sorvan_audio_free(audio);
}

TEST(DecoderMemory, EveryAllocationFailingIsReportedAndLeaksNothing) {
  const bytes stream = tagged_stream(12);
  testkit::temp_dir dir;
  const std::string path = dir.path() + "/tagged.mp3";
  testkit::write_file(path, stream);
  std::vector<bytes> audio_frames;
  {
    const bytes demo = testkit::read_file(testkit::source_dir() + "/demo/demo.mp3");
    const std::vector<bytes> all = split_frames(demo);
    audio_frames.assign(all.begin(), all.begin() + 12);
  }
  // backtrace loads its unwinder at its first call (what the loader keeps
  // of it is no leak of ours).
#if defined(__SANITIZE_ADDRESS__)
  __lsan_disable();
#endif
  void* warm[4];
  backtrace(warm, 4);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif

  run_log clean;
  long total;
  {
    armed_heap survey(0, true);
    whole_run(stream, audio_frames, path, clean);
    total = heap::count;
  }
  ASSERT_EQ(clean.invalid, 0);
  ASSERT_FALSE(clean.has(SORVAN_NO_MEMORY));
  ASSERT_EQ(heap::live_count, 0) << "a whole run without failures leaks";
  ASSERT_GT(total, 0);
  std::printf("a whole run: %ld allocations at %d places; each fails in turn\n", total, heap::place_count);

  std::string faults;
  int unreported = 0, leaking = 0, invalid = 0, thrown = 0;
  for (long n = 1; n <= total; n++) {
    run_log log;
    bool failed;
    {
      armed_heap failing(n);
      // An exception out of the interface would end a C program.
      try {
        whole_run(stream, audio_frames, path, log);
      } catch (...) {
        heap::armed = false;
        thrown++;
        log.invalid++;
      }
      failed = heap::failed;
    }
    const bool reported = log.has(SORVAN_NO_MEMORY);
    if (heap::live_count) {
      leaking++;
      for (size_t i = 0; i < heap::LIVE_SLOTS; i++) heap::live[i] = nullptr;
      heap::live_count = 0;
      heap::live_bytes = 0;
    }
    if (log.invalid) invalid++;
    if (failed && !reported) unreported++;
    // Where the failed allocation was asked for, as an offset in the program
    // for addr2line -f -C -e test_decoder_memory.
    if (((failed && !reported) || log.invalid) && faults.size() < 4000) {
      char where[64];
      const int k = n <= heap::MAX_NOTED ? heap::place_of[n - 1] : -1;
      std::snprintf(where, sizeof where, " %ld@%#lx", n,
                    k >= 0 && k < heap::place_count
                        ? static_cast<unsigned long>(static_cast<const char*>(heap::places[k]) - __executable_start)
                        : 0ul);
      faults += where;
    }
  }
  EXPECT_EQ(thrown, 0) << "runs in which the interface threw";
  EXPECT_EQ(invalid, 0) << "runs with results that are no code:" << faults;
  EXPECT_EQ(leaking, 0) << "runs that leak";
  EXPECT_EQ(unreported, 0) << "failures reported as something else, at the allocations" << faults;
}

}  // namespace
