// The control socket and MPRIS end to end: the player driven by a client on
// its socket and by D-Bus calls, playing on the paced test device.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bus_monitor.h"
#include "testkit.h"

using json = nlohmann::json;

namespace {

using clock_type = std::chrono::steady_clock;

std::string demo() { return testkit::source_dir() + "/demo/demo.mp3"; }

// A player started in the background with the paced device, its standard
// error collected. With keep_input its standard input stays open for send;
// device_options go to the device's configuration.
class running_player {
 public:
  running_player(const testkit::temp_dir& dir, const std::vector<std::string>& args,
                 std::vector<std::string> env = {}, bool keep_input = false, const std::string& device_options = "") {
    testkit::write_file(dir.file("asound.conf"),
                        std::string("pcm_type.sorvantest { lib \"") + SORVAN_ALSA_TEST_PLUGIN +
                            "\" }\npcm.!default { type sorvantest formats [ S16_LE ] rates [ 44100 48000 ] "
                            "channels [ 1 2 ] paced 1 record \"" + dir.file("device.pcm") + "\" " + device_options +
                            " }\n");
    testkit::run_options o;
    o.env = std::move(env);
    o.env.push_back("ALSA_CONFIG_PATH=" + dir.file("asound.conf"));
    child_ = testkit::start_sorvan(args, o);
    if (!keep_input) {
      close(child_.in);
      child_.in = -1;
    }
  }
  ~running_player() {
    if (child_.pid > 0) {
      kill(child_.pid, SIGKILL);
      waitpid(child_.pid, nullptr, 0);
    }
    for (int fd : {child_.in, child_.out, child_.err})
      if (fd >= 0) close(fd);
  }
  void send(const std::string& text) {
    ASSERT_EQ(write(child_.in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Waits for the exit (at most 10 s); the status, or -1.
  int finish() {
    const auto end = clock_type::now() + std::chrono::seconds(10);
    while (clock_type::now() < end) {
      drain();
      int status;
      if (waitpid(child_.pid, &status, WNOHANG) == child_.pid) {
        child_.pid = -1;
        drain();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  const std::string& err() {
    drain();
    return err_;
  }

 private:
  void drain() {
    char b[4096];
    for (int fd : {child_.err, child_.out}) {
      pollfd p{fd, POLLIN, 0};
      while (poll(&p, 1, 0) == 1) {
        const ssize_t n = read(fd, b, sizeof b);
        if (n <= 0) break;
        if (fd == child_.err) err_.append(b, static_cast<size_t>(n));
      }
    }
  }
  testkit::child_process child_;
  std::string err_;
};

// A client of the control socket.
class client {
 public:
  explicit client(const std::string& path) {
    const auto end = clock_type::now() + std::chrono::seconds(10);
    while (clock_type::now() < end) {
      fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
      if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return;
      close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~client() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  void send(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(::send(fd_, l.data(), l.size(), MSG_NOSIGNAL), static_cast<ssize_t>(l.size()));
  }
  // The first message not taken yet that satisfies want (within seconds),
  // taken; every message read is kept in seen, in order.
  json wait_for(const std::function<bool(const json&)>& want, double seconds = 10) {
    const auto end = clock_type::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    for (;;) {
      for (size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        json j = json::parse(buffer_.substr(0, nl), nullptr, false);
        buffer_.erase(0, nl + 1);
        seen.push_back(j);
        unread_.push_back(j);
      }
      for (auto it = unread_.begin(); it != unread_.end(); ++it)
        if (want(*it)) {
          json j = *it;
          unread_.erase(it);
          return j;
        }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now()).count();
      if (left <= 0) return json();
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) != 1) continue;
      char b[4096];
      const ssize_t n = recv(fd_, b, sizeof b, 0);
      if (n <= 0) return json();
      buffer_.append(b, static_cast<size_t>(n));
    }
  }
  json event(const std::string& name, double seconds = 10) {
    return wait_for([&](const json& j) { return j.is_object() && j.value("event", "") == name; }, seconds);
  }
  // The answer; the events before it stay to be waited for.
  json ask(const std::string& command, int id) {
    send(R"({"command": )" + command + R"(, "request_id": )" + std::to_string(id) + "}");
    return wait_for([&](const json& j) { return j.contains("request_id") && j["request_id"] == id; });
  }
  double time_pos(int id) {
    const json a = ask(R"(["get_property", "time-pos"])", id);
    return a.is_object() ? a.value("data", -1.0) : -1.0;
  }
  std::vector<json> seen;

 private:
  int fd_ = -1;
  std::string buffer_;
  std::deque<json> unread_;
};

// The place after a seek to target, read elapsed seconds after the seek was
// asked: no earlier (what the output held was dropped), and no later than
// the paced device could have played since, plus the half second that the
// player lets the device queue (time-pos counts what the device has taken).
// Wall time that a loaded machine adds only widens the bound.
constexpr double DEVICE_QUEUE_SECONDS = 0.5;
void expect_place_after_seek(double pos, double target, clock_type::time_point asked) {
  const double elapsed = std::chrono::duration<double>(clock_type::now() - asked).count();
  EXPECT_GE(pos, target - 0.03) << "a seek to " << target;
  EXPECT_LE(pos, target + elapsed + DEVICE_QUEUE_SECONDS) << "a seek to " << target << ", " << elapsed << " s ago";
}

class FrontEnds : public ::testing::Test {
 protected:
  testkit::temp_dir dir;
  std::string sock = dir.file("sock");
  // A private session bus at dir/bus; the daemon's process id, or -1.
  int start_bus() {
    testkit::write_file(dir.file("bus.conf"),
                        "<busconfig><type>session</type><listen>unix:path=" + dir.file("bus") +
                            "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    const auto bus = testkit::run_program(
        "/usr/bin/dbus-daemon", {"dbus-daemon", "--config-file=" + dir.file("bus.conf"), "--fork", "--print-pid"});
    return bus.status == 0 ? std::atoi(bus.out.c_str()) : -1;
  }
  size_t recorded() { return testkit::file_exists(dir.file("device.pcm")) ? testkit::read_file(dir.file("device.pcm")).size() : 0; }
};

TEST_F(FrontEnds, ASocketSeeksPausesAndQuitsAPlayingPlayer) {
  running_player player(dir, {"-q", "--idle", "--ipc", sock});
  client c(sock);
  ASSERT_TRUE(c.connected()) << player.err();
  EXPECT_EQ(c.ask(R"(["get_property", "idle-active"])", 1)["data"], true);
  c.send(R"({"command": ["loadfile", ")" + demo() + R"("]})");
  ASSERT_FALSE(c.event("playback-restart").is_null()) << player.err();
  ASSERT_EQ(c.ask(R"(["get_property", "filename"])", 2)["data"], "demo.mp3") << player.err();
  const json length = c.ask(R"(["get_property", "duration"])", 3);
  EXPECT_NEAR(length.value("data", 0.0), 5.98, 0.05) << length;

  // A seek is heard at once: what the output held is dropped.
  const auto asked = clock_type::now();
  EXPECT_EQ(c.ask(R"(["seek", 3, "absolute"])", 4)["error"], "success");
  ASSERT_FALSE(c.event("playback-restart").is_null());
  expect_place_after_seek(c.time_pos(5), 3.0, asked);

  // Paused, the device takes nothing more and the time stands.
  EXPECT_EQ(c.ask(R"(["set_property", "pause", true])", 6)["error"], "success");
  ASSERT_FALSE(c.event("pause").is_null());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t held = recorded();
  const double paused_at = c.time_pos(7);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(recorded(), held);
  EXPECT_DOUBLE_EQ(c.time_pos(8), paused_at);
  EXPECT_EQ(c.ask(R"(["cycle", "pause"])", 9)["error"], "success");
  ASSERT_FALSE(c.event("unpause").is_null());

  EXPECT_EQ(c.ask(R"(["quit"])", 10)["error"], "success");
  const json ended = c.event("end-file");
  EXPECT_EQ(ended.value("reason", ""), "quit") << ended;
  EXPECT_EQ(player.finish(), 0) << player.err();
  EXPECT_FALSE(testkit::file_exists(sock)) << "the socket stays after the run";
}

TEST_F(FrontEnds, NamesComeAndGoWithTheirEvents) {
  running_player player(dir, {"-t", "-q", "--idle", "--ipc", sock});
  client c(sock);
  ASSERT_TRUE(c.connected()) << player.err();
  // One write: all three are taken before the first plays.
  c.send(R"({"command": ["loadfile", ")" + demo() + R"(", "append-play"]})" "\n"
         R"({"command": ["loadfile", ")" + dir.file("missing.mp3") + R"(", "append"]})" "\n"
         R"({"command": ["loadfile", ")" + demo() + R"(", "append"]})");
  ASSERT_FALSE(c.event("idle").is_null()) << player.err();
  std::vector<std::string> events;
  for (const json& j : c.seen)
    if (j.contains("event")) {
      std::string e = j["event"];
      if (e == "end-file") e += " " + j.value("reason", "?");
      events.push_back(e);
    }
  EXPECT_EQ(events, (std::vector<std::string>{"start-file", "file-loaded", "metadata-update", "playback-restart",
                                              "end-file eof", "start-file", "end-file error", "start-file",
                                              "file-loaded", "metadata-update", "playback-restart", "end-file eof",
                                              "idle"}));
  for (const json& j : c.seen) {
    if (j.value("reason", "") == "error") {
      EXPECT_EQ(j.value("file_error", ""), dir.file("missing.mp3") + ": No such file or directory");
    }
  }
  EXPECT_EQ(c.ask(R"(["get_property", "playlist-count"])", 1)["data"], 3);
  c.send(R"({"command": ["quit"]})");
  EXPECT_EQ(player.finish(), 1) << player.err();  // a name failed
}

// The rest of the commands and properties on a playing player: tags as
// metadata (escaped as everything sent), the volume, seeks by percent and
// relative, the names before and after, and a stop that leaves it idle.
TEST_F(FrontEnds, TheCommandsAndPropertiesOfAPlayingPlayer) {
  for (const char* name : {"one", "two"}) {
    testkit::bytes file = testkit::id3v2_tag(
        3, {{"TIT2", testkit::id3_text(3, std::string("Song\xe2\x80\xa8") + name)}, {"TPE1", testkit::id3_text(3, "Band")}});
    testkit::append(file, testkit::make_frames({}, 1000));  // 26 s
    testkit::write_file(dir.file(std::string(name) + ".mp2"), file);
  }
  running_player player(dir, {"-q", "--idle", "--ipc", sock, dir.file("one.mp2"), dir.file("two.mp2")});
  client c(sock);
  ASSERT_TRUE(c.connected()) << player.err();
  // The first name may have begun before the client came.
  const auto end = clock_type::now() + std::chrono::seconds(10);
  for (int id = 100; c.time_pos(id) < 0 && clock_type::now() < end; id++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const json meta = c.ask(R"(["get_property", "metadata"])", 1)["data"];
  EXPECT_EQ(meta.value("title", ""), "Song\\u{2028}one") << meta;
  EXPECT_EQ(meta.value("artist", ""), "Band") << meta;
  EXPECT_EQ(c.ask(R"(["get_property", "playlist-count"])", 2)["data"], 2);
  EXPECT_EQ(c.ask(R"(["get_property", "playlist-pos"])", 3)["data"], 0);
  EXPECT_EQ(c.ask(R"(["get_property", "idle-active"])", 4)["data"], false);

  // The volume in percent: the nearest whole dB, and out of range refused.
  EXPECT_EQ(c.ask(R"(["set_property", "volume", 50])", 5)["error"], "success");
  EXPECT_NEAR(c.ask(R"(["get_property", "volume"])", 6).value("data", 0.0), 50.1, 0.1);
  EXPECT_EQ(c.ask(R"(["set_property", "volume", 150])", 7)["error"], "invalid parameter");

  // Half of 26.1 s.
  auto asked = clock_type::now();
  EXPECT_EQ(c.ask(R"(["seek", 50, "absolute-percent"])", 8)["error"], "success");
  ASSERT_FALSE(c.event("playback-restart").is_null());
  const double half = c.time_pos(9);
  expect_place_after_seek(half, 13.05, asked);
  // Relative counts from what is heard, which lags the place read by up to
  // the device's queue.
  EXPECT_EQ(c.ask(R"(["seek", -10])", 10)["error"], "success");
  ASSERT_FALSE(c.event("playback-restart").is_null());
  const double back = c.time_pos(11);
  const double since_half = std::chrono::duration<double>(clock_type::now() - asked).count();
  EXPECT_GE(back, half - 10 - DEVICE_QUEUE_SECONDS - 0.03);
  EXPECT_LE(back, half - 10 + since_half + DEVICE_QUEUE_SECONDS) << since_half << " s since the first seek";

  EXPECT_EQ(c.ask(R"(["playlist-next"])", 12)["error"], "success");
  EXPECT_EQ(c.event("end-file").value("reason", ""), "stop");
  ASSERT_FALSE(c.event("file-loaded").is_null());
  EXPECT_EQ(c.ask(R"(["get_property", "filename"])", 13)["data"], "two.mp2");
  EXPECT_EQ(c.ask(R"(["playlist-prev"])", 14)["error"], "success");
  ASSERT_FALSE(c.event("file-loaded").is_null());
  EXPECT_EQ(c.ask(R"(["get_property", "filename"])", 15)["data"], "one.mp2");

  EXPECT_EQ(c.ask(R"(["stop"])", 16)["error"], "success");
  EXPECT_EQ(c.event("end-file").value("reason", ""), "stop");
  ASSERT_FALSE(c.event("idle").is_null()) << player.err();
  EXPECT_EQ(c.ask(R"(["get_property", "idle-active"])", 17)["data"], true);
  EXPECT_EQ(c.ask(R"(["get_property", "time-pos"])", 18)["error"], "property unavailable");
  c.send(R"({"command": ["quit"]})");
  EXPECT_EQ(player.finish(), 0) << player.err();
}

// Every place reported counts what is heard: the seconds of "@S" and
// time-pos leave out what the output holds and what the device has
// queued (half a second). The paced device's heard record says what its
// clock has played; a report lies within 100 ms of what had been heard
// when it was made (bracketed by looks at the record before and after).
class ReportedPlaces : public FrontEnds {
 protected:
  struct report {
    double seconds, heard_before, heard_after;
  };
  std::string heard_file = dir.file("heard.pcm");
  std::string song = dir.file("long.mp2");
  void SetUp() override { testkit::write_file(song, testkit::make_frames({}, 400)); }  // 10.4 s
  double heard() {
    return testkit::file_exists(heard_file) ? static_cast<double>(testkit::read_file(heard_file).size()) / 176400
                                            : 0.0;
  }
  std::string device_options() { return "heard \"" + heard_file + "\""; }
  // Calls look every 40 ms until 7 s have been heard.
  bool play_on(const std::function<void()>& look) {
    const auto end = clock_type::now() + std::chrono::seconds(20);
    while (heard() < 7 && clock_type::now() < end) {
      look();
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    look();
    return heard() >= 7;
  }
  static void check(const std::vector<report>& reports) {
    size_t playing = 0;
    for (const report& r : reports) {
      // Reports before the device starts say 0.
      if (r.heard_after < 0.2) continue;
      playing++;
      EXPECT_GE(r.seconds, r.heard_before - 0.1) << "behind what is heard";
      EXPECT_LE(r.seconds, r.heard_after + 0.1) << "ahead of what is heard";
    }
    EXPECT_GE(playing, 5u);
  }
};

TEST_F(ReportedPlaces, StatusSecondsOfTheRemoteControl) {
  running_player player(dir, {"-R", "unused"}, {}, true, device_options());
  player.send("P " + song + "\n");
  std::vector<report> statuses;
  // The lines taken so far, and the record at the look before them: a line
  // read now was written between that look and now.
  size_t parsed = 0;
  double looked = 0;
  ASSERT_TRUE(play_on([&] {
    const double before = heard();
    const std::string& err = player.err();
    const double after = heard();
    for (size_t nl; (nl = err.find('\n', parsed)) != std::string::npos; parsed = nl + 1) {
      int frame;
      long total;
      double seconds, length;
      if (std::sscanf(err.c_str() + parsed, "@S %d %ld %lf %lf", &frame, &total, &seconds, &length) == 4)
        statuses.push_back({seconds, looked, after});
    }
    looked = before;
  })) << player.err();
  // Return ends the stream, Q the run.
  player.send("\nQ\n");
  EXPECT_EQ(player.finish(), 0) << player.err();
  check(statuses);
}

TEST_F(ReportedPlaces, TimePosOfTheSocket) {
  running_player player(dir, {"-q", "--ipc", sock, song}, {}, false, device_options());
  client c(sock);
  ASSERT_TRUE(c.connected()) << player.err();
  std::vector<report> positions;
  int id = 1;
  ASSERT_TRUE(play_on([&] {
    const double before = heard();
    const double pos = c.time_pos(id++);
    if (pos >= 0) positions.push_back({pos, before, heard()});
  })) << player.err();
  c.send(R"({"command": ["quit"]})");
  EXPECT_EQ(player.finish(), 0) << player.err();
  check(positions);
}

TEST_F(FrontEnds, ASocketPathInUseIsNotTaken) {
  testkit::write_file(sock, "keep");
  const auto r = testkit::run_sorvan({"-t", "-q", "--ipc", sock, demo()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "sorvan: --ipc: " + sock + ": exists and is no socket of this user; not replaced\n");
  EXPECT_EQ(testkit::read_file(sock).size(), 4u);
}

TEST_F(FrontEnds, WithoutASessionBusMprisSaysSoAndThePlayerPlays) {
  const auto r = testkit::run_sorvan({"-t", "-q", "--mpris", demo()},
                                     [&] {
                                       testkit::run_options o;
                                       o.env = {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir.file("none"),
                                                "XDG_RUNTIME_DIR=" + dir.path()};
                                       return o;
                                     }());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(testkit::count_of(r.err, "\n"), 1) << r.err;
  EXPECT_EQ(r.err.rfind("MPRIS: no session bus: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("; playing on without it.\n"), std::string::npos) << r.err;
}

TEST_F(FrontEnds, MprisDrivesAPlayingPlayer) {
  for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/bin/dbus-send"})
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
  const int bus_pid = start_bus();
  ASSERT_GT(bus_pid, 0);
  const std::string address = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir.file("bus");
  running_player player(dir, {"-q", "--mpris", demo()}, {address});
  testkit::run_options o;
  o.env = {address};
  const auto send = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"dbus-send", "--session", "--print-reply", "--reply-timeout=5000",
                                     "--dest=org.mpris.MediaPlayer2.sorvan", "/org/mpris/MediaPlayer2"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit::run_program("/usr/bin/dbus-send", argv, o);
  };
  const auto status = [&] {
    const auto r = send({"org.freedesktop.DBus.Properties.Get", "string:org.mpris.MediaPlayer2.Player",
                         "string:PlaybackStatus"});
    return r.out + r.err;
  };
  // The name is there once the player has started.
  const auto end = clock_type::now() + std::chrono::seconds(10);
  while (status().find("\"Playing\"") == std::string::npos && clock_type::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string now = status();
  ASSERT_NE(now.find("\"Playing\""), std::string::npos) << now << player.err();
  const auto meta = send({"org.freedesktop.DBus.Properties.Get", "string:org.mpris.MediaPlayer2.Player",
                          "string:Metadata"});
  EXPECT_NE(meta.out.find("file://" + demo()), std::string::npos) << meta.out;
  // The demo's 230 frames of 1152 samples at 44100 Hz, in microseconds.
  EXPECT_NE(meta.out.find("int64 6008163"), std::string::npos) << "mpris:length of 6.008 s\n" << meta.out;

  EXPECT_EQ(send({"org.mpris.MediaPlayer2.Player.PlayPause"}).status, 0);
  EXPECT_NE(status().find("\"Paused\""), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t held = recorded();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(recorded(), held);
  EXPECT_EQ(send({"org.mpris.MediaPlayer2.Player.Play"}).status, 0);
  EXPECT_NE(status().find("\"Playing\""), std::string::npos);

  // A seek of 2 s on, and the volume, as the player has them afterwards.
  const auto property = [&](const char* name) {
    const auto r = send({"org.freedesktop.DBus.Properties.Get", "string:org.mpris.MediaPlayer2.Player",
                         std::string("string:") + name});
    return r.out;
  };
  const auto position = [&] {
    const std::string p = property("Position");
    const size_t at = p.find("int64 ");
    return at == std::string::npos ? -1.0 : std::atof(p.c_str() + at + 6) / 1e6;
  };
  const double before = position();
  ASSERT_GE(before, 0) << property("Position");
  EXPECT_EQ(send({"org.mpris.MediaPlayer2.Player.Seek", "int64:2000000"}).status, 0);
  EXPECT_NEAR(position(), before + 2, 0.6);
  EXPECT_EQ(send({"org.freedesktop.DBus.Properties.Set", "string:org.mpris.MediaPlayer2.Player", "string:Volume",
                  "variant:double:0.5"})
                .status,
            0);
  EXPECT_NE(property("Volume").find("double 0.501"), std::string::npos) << property("Volume");
  EXPECT_EQ(send({"org.mpris.MediaPlayer2.Quit"}).status, 0);
  EXPECT_EQ(player.finish(), 0) << player.err();
  kill(bus_pid, SIGTERM);
}

// What a status bar hears of a playing player: the signals of its changes.
TEST_F(FrontEnds, MprisSignalsTheChangesOfAPlayingPlayer) {
  for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/bin/dbus-send", "/usr/bin/dbus-monitor"})
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
  for (const char* title : {"One", "Two"}) {
    testkit::bytes file = testkit::id3v2_tag(3, {{"TIT2", testkit::id3_text(3, title)}});
    testkit::append(file, testkit::make_frames({}, 1000));  // 26 s
    testkit::write_file(dir.file(std::string(title) + ".mp2"), file);
  }
  const int bus_pid = start_bus();
  ASSERT_GT(bus_pid, 0);
  testkit::run_options on_bus;
  on_bus.env = {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir.file("bus")};
  testkit::bus_monitor monitor(on_bus);
  ASSERT_TRUE(monitor.wait_for("member=NameLost")) << monitor.seen();  // monitoring from here on
  const auto send = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"dbus-send", "--session", "--print-reply", "--reply-timeout=5000",
                                     "--dest=org.mpris.MediaPlayer2.sorvan", "/org/mpris/MediaPlayer2"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit::run_program("/usr/bin/dbus-send", argv, on_bus);
  };
  const auto call = [&](const std::vector<std::string>& args) { return send(args).status; };

  running_player player(dir, {"-q", "--mpris", dir.file("One.mp2"), dir.file("Two.mp2")}, on_bus.env);
  // The name comes with the first stream playing.
  const auto end = clock_type::now() + std::chrono::seconds(10);
  while (send({"org.freedesktop.DBus.Properties.Get", "string:org.mpris.MediaPlayer2.Player", "string:Metadata"})
                 .out.find("string \"One\"") == std::string::npos &&
         clock_type::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  monitor.clear();

  EXPECT_EQ(call({"org.mpris.MediaPlayer2.Player.PlayPause"}), 0);
  EXPECT_TRUE(monitor.wait_for("string \"PlaybackStatus\" variant string \"Paused\"")) << monitor.seen();
  EXPECT_EQ(call({"org.mpris.MediaPlayer2.Player.PlayPause"}), 0);
  EXPECT_TRUE(monitor.wait_for("string \"PlaybackStatus\" variant string \"Playing\"")) << monitor.seen();
  monitor.clear();

  EXPECT_EQ(call({"org.freedesktop.DBus.Properties.Set", "string:org.mpris.MediaPlayer2.Player", "string:Volume",
                  "variant:double:0.5"}),
            0);
  EXPECT_TRUE(monitor.wait_for("string \"Volume\" variant double 0.501")) << monitor.seen();
  monitor.clear();

  // To 20 s: Seeked tells the new place in microseconds.
  EXPECT_EQ(call({"org.mpris.MediaPlayer2.Player.SetPosition", "objpath:/org/sorvan/track/1", "int64:20000000"}), 0);
  EXPECT_TRUE(monitor.wait_for("member=Seeked int64 20")) << monitor.seen();
  monitor.clear();

  // The next name: its metadata, and a track id of its own.
  EXPECT_EQ(call({"org.mpris.MediaPlayer2.Player.Next"}), 0);
  EXPECT_TRUE(monitor.wait_for("string \"xesam:title\" variant string \"Two\"")) << monitor.seen();
  EXPECT_NE(monitor.seen().find("/org/sorvan/track/2"), std::string::npos) << monitor.seen();
  EXPECT_EQ(call({"org.mpris.MediaPlayer2.Quit"}), 0);
  EXPECT_EQ(player.finish(), 0) << player.err();
  kill(bus_pid, SIGTERM);
}

}  // namespace
