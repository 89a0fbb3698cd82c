// Listening as people do: ReplayGain from the tags (ID3v2 TXXX, APEv2 and
// the LAME tag) on the decoder's scale, the start volume, the list played
// again, and every tag field shown on the terminal and to a front-end.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "http_fixture.h"
#include "testkit.h"

namespace {

using testkit::bytes;
using testkit::gain_tags;

// A shine stream of a second, made once for all tests.
struct shine_stream {
  bytes data;
  testkit::header_fields first;
  int frames = 0;
};

const shine_stream* encoded() {
  static testkit::temp_dir dir;
  static shine_stream s;
  static bool tried = false;
  if (!tried) {
    tried = true;
    const int rate = 44100;
    testkit::write_file(dir.file("in.wav"), testkit::make_wav(testkit::test_signal(rate, 2, rate), 2, rate));
    if (testkit::shine_encode(dir.file("in.wav"), dir.file("out.mp3"), {"-b", "128"})) {
      s.data = testkit::read_file(dir.file("out.mp3"));
      const uint32_t w = static_cast<uint32_t>(s.data[0]) << 24 | s.data[1] << 16 | s.data[2] << 8 | s.data[3];
      s.first = testkit::parse_header(w);
      s.first.padding = 0;
      for (size_t pos = 0; pos + 4 <= s.data.size(); s.frames++) {
        const uint32_t h = static_cast<uint32_t>(s.data[pos]) << 24 | s.data[pos + 1] << 16 |
                           s.data[pos + 2] << 8 | s.data[pos + 3];
        pos += static_cast<size_t>(testkit::body_size(testkit::parse_header(h)) + 4);
      }
    }
  }
  return s.data.empty() ? nullptr : &s;
}

enum class place { id3v23, id3v24, ape, lame };

// The stream with the gains in one place; no gains gives the same container
// without them (the reference for its PCM).
bytes tagged(const shine_stream& s, place where, const gain_tags& g, const std::vector<testkit::id3_frame>& more = {}) {
  bytes b;
  switch (where) {
    case place::id3v23:
    case place::id3v24: {
      std::vector<testkit::id3_frame> frames = testkit::id3_gain_frames(g);
      frames.insert(frames.end(), more.begin(), more.end());
      b = testkit::id3v2_tag(where == place::id3v23 ? 3 : 4, frames);
      testkit::append(b, s.data);
      break;
    }
    case place::ape:
      b = s.data;
      testkit::append(b, testkit::ape_tag(testkit::ape_gain_items(g)));
      break;
    case place::lame: {
      testkit::lame_fields l;
      l.track_gain = g.track_gain;
      l.album_gain = g.album_gain;
      l.peak = static_cast<float>(g.track_peak.value_or(0));
      b = testkit::info_frame(s.first, "Info", static_cast<uint32_t>(s.frames),
                              static_cast<uint32_t>(s.data.size() + 417), l);
      testkit::append(b, s.data);
      break;
    }
  }
  return b;
}

std::vector<float> to_floats(const std::string& pcm) {
  std::vector<float> f(pcm.size() / sizeof(float));
  std::memcpy(f.data(), pcm.data(), f.size() * sizeof(float));
  return f;
}

class Listening : public testing::Test {
 protected:
  void SetUp() override {
    stream = encoded();
    if (!stream) GTEST_SKIP() << "shineenc is not installed";
  }
  std::string put(const std::string& name, const bytes& b) {
    testkit::write_file(dir.file(name), b);
    return dir.file(name);
  }
  // The stream decoded as floats of full scale 1.0.
  std::vector<float> floats(const std::string& path) {
    const auto r = testkit::run_sorvan({"-q", "-s", "--encoding", "f32", path});
    EXPECT_EQ(r.status, 0) << r.err;
    return to_floats(r.out);
  }
  // The 16-bit decode of path with args against the float decode of
  // reference scaled by db, rounded and held within 16 bits: within 1 LSB
  // everywhere. Returns the decode.
  std::vector<int16_t> expect_scaled(const std::vector<std::string>& args, const std::string& path,
                                     const std::string& reference, double db) {
    std::vector<std::string> a = {"-q", "-s"};
    a.insert(a.end(), args.begin(), args.end());
    a.push_back(path);
    const auto r = testkit::run_sorvan(a);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<int16_t> got = testkit::to_samples(r.out);
    const std::vector<float> ref = floats(reference);
    EXPECT_EQ(got.size(), ref.size());
    const double factor = std::pow(10.0, db / 20.0);
    size_t off = 0;
    for (size_t i = 0; i < std::min(got.size(), ref.size()); i++) {
      const double want = std::clamp(std::round(ref[i] * 32768.0 * factor), -32768.0, 32767.0);
      if (std::abs(got[i] - want) > 1 && off++ < 5)
        ADD_FAILURE() << "sample " << i << ": " << got[i] << ", want " << want << " (" << db << " dB)";
    }
    return got;
  }
  float measured_peak(const std::string& path) {
    float peak = 0;
    for (float v : floats(path)) peak = std::max(peak, std::abs(v));
    return peak;
  }
  std::string gain_line(const std::string& path, const std::vector<std::string>& args) {
    std::vector<std::string> a = {"-t"};
    a.insert(a.end(), args.begin(), args.end());
    a.push_back(path);
    const auto r = testkit::run_sorvan(a);
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t at = r.err.find("ReplayGain: ");
    if (at == std::string::npos) return "";
    return r.err.substr(at, r.err.find('\n', at) - at);
  }

  const shine_stream* stream = nullptr;
  testkit::temp_dir dir;
};

std::string db_text(double db, const char* kind) {
  char t[64];
  std::snprintf(t, sizeof t, "ReplayGain: %+.2f dB (%s)", db, kind);
  return t;
}

TEST_F(Listening, ReplayGainFromEachPlaceScalesThePcm) {
  struct row {
    const char* what;
    place where;
    gain_tags gains;
    std::vector<std::string> args;
    double db;  // expected, before the clip guard
    const char* kind;
  };
  const row rows[] = {
      {"ID3v2.3 track", place::id3v23, {.track_gain = -12.0}, {"--replaygain", "track"}, -12.0, "track"},
      {"ID3v2.4 track with a low peak", place::id3v24, {.track_gain = 3.5, .track_peak = 0.6},
       {"--replaygain", "track"}, 3.5, "track"},
      {"APEv2 track", place::ape, {.track_gain = -6.2, .album_gain = -9.0}, {"--replaygain", "track"}, -6.2, "track"},
      {"LAME track", place::lame, {.track_gain = -4.0}, {"--replaygain", "track"}, -4.0, "track"},
      {"ID3v2.4 album", place::id3v24, {.track_gain = -3.0, .album_gain = -8.0}, {"--replaygain", "album"}, -8.0,
       "album"},
      {"APEv2 album falls back to track", place::ape, {.track_gain = -2.0}, {"--replaygain", "album"}, -2.0,
       "track"},
      {"LAME album", place::lame, {.track_gain = -1.0, .album_gain = -7.5}, {"--replaygain", "album"}, -7.5,
       "album"},
      {"ID3v2.3 preamp", place::id3v23, {.track_gain = -6.0}, {"--replaygain", "track", "--preamp", "2"}, -4.0,
       "track"},
      {"track falls back to album", place::id3v23, {.album_gain = -5.0}, {"--replaygain", "track"}, -5.0, "album"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string plain = put("plain.mp3", tagged(*stream, r.where, {}));
    const std::string path = put("gain.mp3", tagged(*stream, r.where, r.gains));
    expect_scaled(r.args, path, plain, r.db);
    EXPECT_EQ(gain_line(path, r.args), db_text(r.db, r.kind));
  }
}

TEST_F(Listening, ReplayGainOffLeavesThePcmAsItIs) {
  const std::string plain = put("plain.mp3", stream->data);
  const std::string path = put("gain.mp3", tagged(*stream, place::id3v24, {.track_gain = -12.0}));
  const auto bare = testkit::run_sorvan({"-q", "-s", plain});
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-s", path},
                                               {"-s", "--replaygain", "off", "--preamp", "6", path}}) {
    const auto r = testkit::run_sorvan(args);
    EXPECT_EQ(r.out, bare.out);
    EXPECT_EQ(r.err.find("ReplayGain"), std::string::npos) << r.err;
  }
  // A stream without any value plays as it is, and shows no line.
  expect_scaled({"--replaygain", "track"}, plain, plain, 0);
  EXPECT_EQ(gain_line(plain, {"--replaygain", "auto"}), "");
}

// The tags' values come before the LAME tag's, ID3v2's before APEv2's, each
// value on its own.
TEST_F(Listening, ReplayGainPrecedence) {
  bytes b = testkit::id3v2_tag(4, testkit::id3_gain_frames({.album_gain = -3.0}));
  testkit::lame_fields l;
  l.track_gain = -9.0;
  l.album_gain = -11.0;
  testkit::append(b, testkit::info_frame(stream->first, "Info", static_cast<uint32_t>(stream->frames),
                                         static_cast<uint32_t>(stream->data.size() + 417), l));
  testkit::append(b, stream->data);
  testkit::append(b, testkit::ape_tag(testkit::ape_gain_items({.album_gain = -6.0})));
  const std::string path = put("all.mp3", b);
  EXPECT_EQ(gain_line(path, {"--replaygain", "album"}), db_text(-3.0, "album"));
  EXPECT_EQ(gain_line(path, {"--replaygain", "track"}), db_text(-9.0, "track"));
}

TEST_F(Listening, ClipGuardHoldsThePeakWithinFullScale) {
  const std::string plain = put("plain.mp3", stream->data);
  const float peak = measured_peak(plain);
  ASSERT_GT(peak, 0.3f);
  const double gain = 12.0;  // far above what the peak allows
  const double bounded = -20.0 * std::log10(peak);
  for (place where : {place::id3v24, place::ape, place::lame}) {
    SCOPED_TRACE(static_cast<int>(where));
    const std::string ref = put("ref.mp3", tagged(*stream, where, {}));
    const std::string path = put("loud.mp3", tagged(*stream, where, {.track_gain = gain, .track_peak = peak}));
    const auto guarded = expect_scaled({"--replaygain", "track"}, path, ref, bounded);
    EXPECT_EQ(gain_line(path, {"--replaygain", "track"}), db_text(bounded, "track"));
    // Off: the full gain, and the loud parts clip.
    const auto clipped = expect_scaled({"--replaygain", "track", "--no-clip-guard"}, path, ref, gain);
    EXPECT_EQ(gain_line(path, {"--replaygain", "track", "--no-clip-guard"}), db_text(gain, "track"));
    const auto at_limit = [](const std::vector<int16_t>& v) {
      return std::count_if(v.begin(), v.end(), [](int16_t s) { return s == 32767 || s == -32768; });
    };
    EXPECT_LT(at_limit(guarded), 5);
    EXPECT_GT(at_limit(clipped), 1000);
  }
  // Without a peak the gain is taken as it is.
  const std::string no_peak = put("np.mp3", tagged(*stream, place::id3v23, {.track_gain = 3.0}));
  EXPECT_EQ(gain_line(no_peak, {"--replaygain", "track"}), db_text(3.0, "track"));
}

// auto: album gain for the names whose neighbours share their album, track
// gain for the others.
TEST_F(Listening, AutoTakesTheAlbumGainAcrossAnAlbum) {
  auto song = [&](const std::string& name, const std::string& album, double track, double album_gain) {
    std::vector<testkit::id3_frame> more = {{"TALB", testkit::id3_text(3, album)},
                                            {"TIT2", testkit::id3_text(3, name)}};
    return put(name + ".mp3", tagged(*stream, place::id3v24, {.track_gain = track, .album_gain = album_gain}, more));
  };
  const std::string a = song("a", "First", -1.0, -8.0), b = song("b", "First", -2.0, -8.0),
                    c = song("c", "Second", -3.0, -9.0), d = song("d", "Third", -4.0, -7.0),
                    e = song("e", "Third", -5.0, -7.0);
  const auto r = testkit::run_sorvan({"-t", "--replaygain", "auto", a, b, c, d, e});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  for (size_t at = r.err.find("ReplayGain: "); at != std::string::npos; at = r.err.find("ReplayGain: ", at + 1))
    lines.push_back(r.err.substr(at, r.err.find('\n', at) - at));
  EXPECT_EQ(lines, (std::vector<std::string>{db_text(-8, "album"), db_text(-8, "album"), db_text(-3, "track"),
                                             db_text(-7, "album"), db_text(-7, "album")}))
      << r.err;
  // Alone, a name has no neighbour of its album.
  EXPECT_EQ(gain_line(b, {"--replaygain", "auto"}), db_text(-2, "track"));
}

// The look at the next name's album must not take from a pipe what it is
// to play.
TEST_F(Listening, AutoLeavesANamedPipeAlone) {
  std::vector<testkit::id3_frame> album = {{"TALB", testkit::id3_text(3, "Same")}};
  const bytes song = tagged(*stream, place::id3v24, {.track_gain = -3.0, .album_gain = -6.0}, album);
  const std::string a = put("a.mp3", song), fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  signal(SIGPIPE, SIG_IGN);  // a reader that went shows as a failed write
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    for (size_t at = 0; at < song.size();) {
      const ssize_t n = write(fd, song.data() + at, song.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    close(fd);
  });
  testkit::run_options o;
  o.timeout_seconds = 20;
  const auto r = testkit::run_sorvan({"-s", "--replaygain", "auto", a, fifo}, o);
  // A run that hung would leave the writer waiting for a reader.
  if (r.status != 0) close(open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  writer.join();
  EXPECT_EQ(r.status, 0) << r.err;
  const auto one = testkit::run_sorvan({"-q", "-s", a});
  EXPECT_EQ(r.out.size(), 2 * one.out.size()) << r.err;
  EXPECT_EQ(testkit::count_of(r.err, "ReplayGain: "), 2) << r.err;
}

// Nor does it fetch a URL a song early: the refused connection is told
// after the name before has played.
TEST_F(Listening, AutoFetchesTheNextUrlOnlyWhenItPlays) {
  const std::string a = put("a.mp3", tagged(*stream, place::id3v24, {.track_gain = -3.0},
                                            {{"TALB", testkit::id3_text(3, "An album")}}));
  const std::string url = "http://127.0.0.1:" + std::to_string(http_fixture::free_port()) + "/b.mp3";
  const auto r = testkit::run_sorvan({"-t", "--no-reconnect", "--replaygain", "auto", a, url});
  const size_t finished = r.err.find("Decoding of a.mp3 finished.");
  ASSERT_NE(finished, std::string::npos) << r.err;
  EXPECT_GT(r.err.find(url), finished) << r.err;
  EXPECT_NE(r.err.find(url), std::string::npos) << r.err;
}

TEST_F(Listening, StartVolumeScalesFromTheFirstFrame) {
  const std::string plain = put("plain.mp3", stream->data);
  expect_scaled({"--volume", "-6"}, plain, plain, -6);
  expect_scaled({"--volume", "3"}, plain, plain, 3);
  // The volume and the gain add up.
  const std::string path = put("gain.mp3", tagged(*stream, place::id3v24, {.track_gain = -4.0}));
  expect_scaled({"--volume", "-5", "--replaygain", "track"}, path, plain, -9);
  // Below the range: silence.
  const auto r = testkit::run_sorvan({"-q", "-s", "--volume", "-41", plain});
  const auto s = testkit::to_samples(r.out);
  ASSERT_FALSE(s.empty());
  EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](int16_t v) { return v == 0; }));
}

TEST_F(Listening, BadArgumentsEndTheRun) {
  struct row {
    std::vector<std::string> args;
    const char* message;
  };
  const row rows[] = {
      {{"--replaygain", "loud"}, "Unknown argument \"loud\" to option \"replaygain\""},
      {{"--preamp", "3dB"}, "Bad number \"3dB\" for option \"preamp\""},
      {{"--preamp", "61"}, "Bad number \"61\" for option \"preamp\""},
      {{"--preamp", "nan"}, "Bad number \"nan\" for option \"preamp\""},
      {{"--volume", "7"}, "Bad number \"7\" for option \"volume\""},
      {{"--volume", "-3.5"}, "Bad number \"-3.5\" for option \"volume\""},
      {{"--loop", "0"}, "Bad number \"0\" for option \"loop\""},
      {{"--loop", "forever"}, "Bad number \"forever\" for option \"loop\""},
  };
  for (const row& r : rows) {
    std::vector<std::string> a = r.args;
    a.push_back("x.mp3");
    const auto res = testkit::run_sorvan(a);
    EXPECT_EQ(res.status, 1) << r.message;
    EXPECT_NE(res.err.find(r.message), std::string::npos) << res.err;
  }
}

TEST_F(Listening, LoopPlaysTheWholeListAgain) {
  const std::string a = put("a.mp3", stream->data), b = put("b.mp3", stream->data);
  struct row {
    std::vector<std::string> args;
    std::string input;
    std::vector<std::string> played;
    int missing = 0;
  };
  const row rows[] = {
      {{"--loop", "3", a, b}, "", {"a.mp3", "b.mp3", "a.mp3", "b.mp3", "a.mp3", "b.mp3"}},
      {{"--loop", "1", a, b}, "", {"a.mp3", "b.mp3"}},
      // A list read from standard input, which cannot be read twice.
      {{"--loop", "2", "-@", "-"}, a + "\n" + b + "\n", {"a.mp3", "b.mp3", "a.mp3", "b.mp3"}},
      // A name that fails stays in the list (tried again); the others play on.
      {{"--loop", "2", a, dir.file("missing.mp3")}, "", {"a.mp3", "a.mp3"}, 2},
  };
  for (const row& r : rows) {
    std::vector<std::string> args = {"-t"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    testkit::run_options o;
    o.input = r.input;
    const auto res = testkit::run_sorvan(args, o);
    EXPECT_EQ(testkit::played_names(res.err), r.played) << res.err;
    EXPECT_EQ(testkit::count_of(res.err, "No such file or directory"), r.missing) << res.err;
  }
  // Without end, it plays until the frame budget is spent.
  const auto n = testkit::run_sorvan({"-t", "-n", std::to_string(stream->frames * 5 + 3), "--loop", "inf", a, b});
  EXPECT_EQ(n.status, 0) << n.err;
  EXPECT_EQ(testkit::played_names(n.err).size(), 6u) << n.err;
}

TEST_F(Listening, LoopOfNamesThatAllFailEnds) {
  testkit::run_options o;
  o.timeout_seconds = 20;
  const auto r = testkit::run_sorvan({"-t", "--loop", "inf", dir.file("no1.mp3"), dir.file("no2.mp3")}, o);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(testkit::count_of(r.err, "No such file or directory"), 2) << r.err;
  EXPECT_NE(r.err.find("Loop stopped: no name of the list gave a frame to play."), std::string::npos) << r.err;
  // A file without audio fails the same way.
  const std::string junk = put("junk.mp3", bytes(5000, 0x55));
  const auto j = testkit::run_sorvan({"-t", "--loop", "inf", junk}, o);
  EXPECT_EQ(j.status, 2) << j.err;
  EXPECT_EQ(testkit::count_of(j.err, "no MPEG audio found"), 1) << j.err;
}

// Every field, every value, in every kind of tag; on the terminal and as
// "@N" lines, escaped the one way.
TEST_F(Listening, TagsInFull) {
  const bytes audio = testkit::make_frames({}, 20);
  struct row {
    const char* what;
    bytes file;
    std::vector<std::string> terminal;  // lines in this order
    std::vector<std::string> remote;
  };
  bytes id3 = testkit::id3v2_tag(4, {{"TIT2", testkit::id3_text(3, "Song \xe2\x80\xae" "evil")},
                                     {"TPE1", testkit::id3_values(3, {"Ann", "Bob"})},
                                     {"TRCK", testkit::id3_text(3, "3/12")},
                                     {"COMM", testkit::id3_comment(3, "", "Live in a\\b")}});
  testkit::append(id3, audio);
  bytes ape = audio;
  testkit::append(ape, testkit::ape_tag({{"Title", "Ape Title"},
                                         {"Artist", std::string("One\0Two", 7)},
                                         {"Album", "Ape Album"},
                                         {"Year", "1999"},
                                         {"Track", "7"},
                                         {"Comment", "from APE"}}));
  bytes v1 = audio;
  testkit::append(v1, testkit::id3v1_tag("Old", "Older", "Oldest", "1980", 17));
  const row rows[] = {
      {"ID3v2.4",
       id3,
       {"Title:   Song \\u{202E}evil", "Artist:  Ann / Bob", "Track:   3/12", "Comment: Live in a\\x5cb"},
       {"@N Title Song \\u{202E}evil", "@N Artist Ann / Bob", "@N Track 3/12", "@N Comment Live in a\\x5cb"}},
      {"APEv2",
       ape,
       {"Title:   Ape Title", "Artist:  One / Two", "Album:   Ape Album", "Year:    1999", "Track:   7",
        "Comment: from APE"},
       {"@N Title Ape Title", "@N Artist One / Two", "@N Album Ape Album", "@N Year 1999", "@N Track 7",
        "@N Comment from APE"}},
      {"ID3v1", v1, {"Title:   Old", "Artist:  Older", "Album:   Oldest", "Year:    1980", "Genre:   Rock"}, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string path = put("t.mp2", r.file);
    const auto t = testkit::run_sorvan({"-t", path});
    EXPECT_EQ(t.status, 0) << t.err;
    size_t at = 0;
    for (const std::string& line : r.terminal) {
      const size_t found = t.err.find(line + "\n", at);
      EXPECT_NE(found, std::string::npos) << line << "\n" << t.err;
      if (found != std::string::npos) at = found;
    }
    if (r.remote.empty()) continue;
    testkit::run_options o;
    o.input = "P" + path + "\nQ\n";
    const auto rem = testkit::run_sorvan({"-R", "-t", "unused"}, o);
    EXPECT_EQ(rem.status, 0) << rem.err;
    for (const std::string& line : r.remote)
      EXPECT_EQ(testkit::count_of(rem.err, line + "\n"), 1) << line << "\n" << rem.err;
    EXPECT_EQ(testkit::count_of(rem.err, "@N "), static_cast<int>(r.remote.size())) << rem.err;
  }
}

}  // namespace
