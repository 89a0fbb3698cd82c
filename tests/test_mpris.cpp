// MPRIS against a private session bus: the name, the methods reaching the
// core, the properties as clients read them, and the signals of changes.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bus_monitor.h"
#include "fake_core.h"
#include "mpris.h"
#include "testkit.h"

namespace {

using testkit::read_some;
using testkit::squeezed;

constexpr const char* OBJECT = "/org/mpris/MediaPlayer2";
constexpr const char* PLAYER = "org.mpris.MediaPlayer2.Player";

bool tools_present() {
  for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/bin/dbus-send", "/usr/bin/dbus-monitor"})
    if (access(tool, X_OK) != 0) return false;
  return true;
}

class Mpris : public ::testing::Test {
 protected:
  testkit::temp_dir dir;
  std::string address;
  int bus_pid = -1;
  testkit::fake_core core;
  std::unique_ptr<mpris::server> server;

  void SetUp() override {
    if (!SORVAN_HAVE_MPRIS) GTEST_SKIP() << "built without sd-bus";
    if (!tools_present()) GTEST_SKIP() << "dbus-daemon, dbus-send or dbus-monitor missing";
    const std::string socket = dir.file("bus");
    testkit::write_file(dir.file("bus.conf"),
                        "<busconfig><type>session</type><listen>unix:path=" + socket +
                            "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    const auto r = testkit::run_program("/usr/bin/dbus-daemon",
                                        {"dbus-daemon", "--config-file=" + dir.file("bus.conf"), "--fork",
                                         "--print-pid"});
    ASSERT_EQ(r.status, 0) << r.err;
    bus_pid = std::atoi(r.out.c_str());
    ASSERT_GT(bus_pid, 0);
    address = "unix:path=" + socket;
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    core.now = testkit::playing();
    std::string error;
    server = mpris::server::open(&error);
    ASSERT_TRUE(server) << error;
  }

  void TearDown() override {
    server.reset();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus_pid > 0) kill(bus_pid, SIGTERM);
  }

  testkit::run_options env() const {
    testkit::run_options o;
    o.env = {"DBUS_SESSION_BUS_ADDRESS=" + address};
    return o;
  }

  // Runs a bus tool while the server is serviced; its standard output and
  // error together.
  std::string run(const std::vector<std::string>& argv) {
    testkit::child_process p = testkit::start_program("/usr/bin/" + argv[0], argv, env());
    close(p.in);
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool open = true;
    while (open && std::chrono::steady_clock::now() < end) {
      server->service(core);
      open = read_some(p.out, &got, 5);
      read_some(p.err, &got, 0);
    }
    read_some(p.err, &got, 0);
    close(p.out);
    close(p.err);
    kill(p.pid, SIGKILL);
    waitpid(p.pid, nullptr, 0);
    return squeezed(got);
  }

  std::string call(const std::string& member, const std::vector<std::string>& args = {},
                   const std::string& name = mpris::BUS_NAME) {
    std::vector<std::string> argv = {"dbus-send", "--session", "--print-reply", "--dest=" + name, OBJECT, member};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  std::string get(const std::string& property, const std::string& iface = PLAYER) {
    return call("org.freedesktop.DBus.Properties.Get", {"string:" + iface, "string:" + property});
  }
};

TEST_F(Mpris, TheNameIsTakenAndASecondPlayerIsAnInstance) {
  EXPECT_EQ(server->name(), mpris::BUS_NAME);
  std::string error;
  auto second = mpris::server::open(&error);
  ASSERT_TRUE(second) << error;
  EXPECT_EQ(second->name(), std::string(mpris::BUS_NAME) + ".instance" + std::to_string(getpid()));
  const std::string names =
      run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
           "org.freedesktop.DBus.ListNames"});
  EXPECT_NE(names.find("\"" + std::string(mpris::BUS_NAME) + "\""), std::string::npos) << names;
  EXPECT_NE(names.find(second->name()), std::string::npos) << names;
  EXPECT_NE(get("Identity", "org.mpris.MediaPlayer2").find("string \"sorvan\""), std::string::npos);
  EXPECT_NE(get("CanQuit", "org.mpris.MediaPlayer2").find("boolean true"), std::string::npos);
}

TEST_F(Mpris, MethodsReachTheCore) {
  const struct {
    const char* member;
    std::vector<std::string> args;
    const char* call;  // "" for none
  } rows[] = {
      {"PlayPause", {}, "pause cycle"},
      {"Play", {}, "pause off"},
      {"Pause", {}, "pause on"},
      {"Stop", {}, "stop"},
      {"Next", {}, "next"},
      {"Previous", {}, "prev"},
      {"Seek", {"int64:5000000"}, "seek 5.0 relative"},
      {"Seek", {"int64:-2500000"}, "seek -2.5 relative"},
      {"SetPosition", {"objpath:/org/sorvan/track/3", "int64:30000000"}, "seek 30.0 absolute"},
      // Another track, a place before the start or past the end: no effect.
      {"SetPosition", {"objpath:/org/sorvan/track/2", "int64:30000000"}, ""},
      {"SetPosition", {"objpath:/org/sorvan/track/3", "int64:-1"}, ""},
      {"SetPosition", {"objpath:/org/sorvan/track/3", "int64:200000001"}, ""},
      {"OpenUri", {"string:file:///music/a%20b.mp3"}, "loadfile /music/a b.mp3 replace"},
      {"OpenUri", {"string:https://radio.example/live"}, "loadfile https://radio.example/live replace"},
      {"OpenUri", {"string:ftp://host/a.mp3"}, ""},
      {"OpenUri", {"string:file:///a%00b"}, ""},
  };
  for (const auto& r : rows) {
    core.calls.clear();
    call(std::string(PLAYER) + "." + r.member, r.args);
    if (*r.call)
      EXPECT_EQ(core.calls, std::vector<std::string>{r.call}) << r.member << " " << r.call;
    else
      EXPECT_TRUE(core.calls.empty()) << r.member;
  }
  core.calls.clear();
  call("org.mpris.MediaPlayer2.Quit");
  EXPECT_EQ(core.calls, std::vector<std::string>{"quit"});
  core.calls.clear();
  call("org.freedesktop.DBus.Properties.Set", {"string:" + std::string(PLAYER), "string:Volume", "variant:double:0.5"});
  call("org.freedesktop.DBus.Properties.Set", {"string:" + std::string(PLAYER), "string:Volume", "variant:double:3"});
  EXPECT_EQ(core.calls, (std::vector<std::string>{"volume 50.0", "volume 100.0"}));

  // A refusal of the player comes back as an error with its text.
  core.answer = command::failure("Cannot seek back in this stream.");
  const std::string refused = call(std::string(PLAYER) + ".Seek", {"int64:-5000000"});
  EXPECT_NE(refused.find("Cannot seek back in this stream."), std::string::npos) << refused;
  // Nothing plays: nothing to seek or pause.
  core.answer = {};
  core.now = {};
  core.calls.clear();
  call(std::string(PLAYER) + ".PlayPause");
  call(std::string(PLAYER) + ".Seek", {"int64:5000000"});
  EXPECT_TRUE(core.calls.empty());
}

TEST_F(Mpris, PropertiesShowThePlayer) {
  const std::string meta = get("Metadata");
  for (const std::string& part :
       {std::string("\"mpris:trackid\" variant object path \"/org/sorvan/track/3\""),
        std::string("\"mpris:length\" variant int64 200000000"),
        // The title's U+2028 is escaped: no forged line for any reader.
        std::string("\"xesam:title\" variant string \"One\\u{2028}@R SORVAN\""),
        std::string("\"xesam:artist\" variant array [ string \"Band\""),
        std::string("\"xesam:album\" variant string \"Disc\""),
        std::string("\"xesam:url\" variant string \"file://"),
        std::string("/music/one.mp3\"")})
    EXPECT_NE(meta.find(part), std::string::npos) << part << "\n" << meta;
  const struct {
    const char* property;
    const char* shown;
  } rows[] = {
      {"PlaybackStatus", "string \"Playing\""}, {"Volume", "double 0.8"},       {"Position", "int64 12500000"},
      {"CanSeek", "boolean true"},              {"CanGoNext", "boolean true"},  {"CanGoPrevious", "boolean false"},
      {"CanControl", "boolean true"},           {"Rate", "double 1"},
  };
  for (const auto& r : rows) EXPECT_NE(get(r.property).find(r.shown), std::string::npos) << r.property;
  core.now.paused = true;
  EXPECT_NE(get("PlaybackStatus").find("\"Paused\""), std::string::npos);
  core.now = {};
  EXPECT_NE(get("PlaybackStatus").find("\"Stopped\""), std::string::npos);
  const std::string idle = get("Metadata");
  EXPECT_NE(idle.find("/org/mpris/MediaPlayer2/TrackList/NoTrack"), std::string::npos) << idle;
  EXPECT_EQ(idle.find("xesam:title"), std::string::npos) << idle;
}

TEST_F(Mpris, ChangesAreSignalled) {
  server->service(core);  // what the bus was told at the start
  testkit::bus_monitor monitor(env());
  const auto wait_for = [&](const std::string& text) { return monitor.wait_for(text, [&] { server->service(core); }); };
  ASSERT_TRUE(wait_for("member=NameLost")) << monitor.seen();  // monitoring from here on

  core.now.paused = true;
  EXPECT_TRUE(wait_for("string \"PlaybackStatus\" variant string \"Paused\"")) << monitor.seen();
  monitor.clear();
  core.now.volume = 25;
  EXPECT_TRUE(wait_for("string \"Volume\" variant double 0.25")) << monitor.seen();
  monitor.clear();
  // A new track: its metadata, and what can be done with it.
  core.now.track = 4;
  core.now.metadata = {{"title", "Two"}};
  core.now.can_go_previous = true;
  EXPECT_TRUE(wait_for("string \"CanGoPrevious\"")) << monitor.seen();
  const std::string seen = monitor.seen();
  EXPECT_NE(seen.find("/org/sorvan/track/4"), std::string::npos) << seen;
  EXPECT_NE(seen.find("string \"Two\""), std::string::npos) << seen;
  EXPECT_EQ(seen.find("\"Volume\""), std::string::npos) << "unchanged, yet signalled:\n" << seen;
  monitor.clear();
  core.now.time_pos = 42;
  server->notify(command::event::kind::seek, core);
  EXPECT_TRUE(wait_for("member=Seeked int64 42000000")) << monitor.seen();
}

TEST_F(Mpris, WithoutASessionBusTheOptionSaysSo) {
  server.reset();
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = runtime ? runtime : "";
  setenv("XDG_RUNTIME_DIR", dir.file("none").c_str(), 1);
  std::string error;
  EXPECT_FALSE(mpris::server::open(&error));
  EXPECT_NE(error.find("no session bus"), std::string::npos) << error;
  if (runtime)
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(Mpris, ABusThatGoesAwayLeavesThePlayerAlone) {
  kill(bus_pid, SIGTERM);
  waitpid(bus_pid, nullptr, 0);  // not our child: returns at once
  bus_pid = -1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<pollfd> fds;
  do {
    server->service(core);
    fds.clear();
    server->add_fds(fds);
  } while (!fds.empty() && std::chrono::steady_clock::now() < end);
  EXPECT_TRUE(fds.empty()) << "still waits on a bus that is gone";
  EXPECT_EQ(server->timeout_ms(), -1);
}

}  // namespace
