// The JSON control socket against a fake player: requests and answers,
// properties, events, observers, several clients, hostile clients, and the
// socket file itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "command.h"
#include "fake_core.h"
#include "ipc.h"
#include "testkit.h"

using json = nlohmann::json;

namespace {

class Ipc : public ::testing::Test {
 protected:
  testkit::temp_dir dir;
  std::string path = dir.file("sock");
  testkit::fake_core core;
  std::unique_ptr<ipc::server> server;

  void SetUp() override {
    std::string error;
    server = ipc::server::open(path, &error);
    ASSERT_TRUE(server) << error;
  }

  int connect_client() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    server->service(core);  // accepted
    return fd;
  }

  static void send_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  }

  // Services the server until count lines have come to fd (or 5 s passed).
  std::vector<std::string> lines(int fd, size_t count, std::string* rest = nullptr) {
    std::string got = rest ? *rest : "";
    std::vector<std::string> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      for (size_t nl; (nl = got.find('\n')) != std::string::npos;) {
        out.push_back(got.substr(0, nl));
        got.erase(0, nl + 1);
      }
      if (out.size() >= count) break;
      server->service(core);
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10) == 1) {
        char b[65536];
        const ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0) break;
        got.append(b, static_cast<size_t>(n));
      }
    }
    if (rest) *rest = got;
    return out;
  }

  json ask(int fd, const std::string& line) {
    send_all(fd, line + "\n");
    const auto got = lines(fd, 1);
    if (got.size() != 1) return json();
    return json::parse(got[0]);
  }

  // Nothing more comes to fd over a few services.
  void expect_quiet(int fd) {
    for (int i = 0; i < 5; i++) server->service(core);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 20), 0) << "unexpected line";
  }
};

TEST_F(Ipc, CommandsReachTheCoreAndAreAnswered) {
  core.now = testkit::playing();
  const struct {
    const char* request;
    const char* call;  // "" for none
    const char* error;
  } rows[] = {
      {R"({"command": ["seek", 30, "absolute"], "request_id": 7})", "seek 30.0 absolute", "success"},
      {R"({"command": ["seek", "-5"]})", "seek -5.0 relative", "success"},
      {R"({"command": ["seek", 50, "absolute-percent+exact"]})", "seek 50.0 percent", "success"},
      {R"({"command": ["seek", 10, "relative-percent"]})", "seek 20.0 relative", "success"},
      {R"({"command": ["seek", 10, "sideways"]})", "", "invalid parameter"},
      {R"({"command": ["seek", 10, "absolute+relative"]})", "", "invalid parameter"},
      {R"({"command": ["seek", "ten"]})", "", "invalid parameter"},
      {R"({"command": ["seek"]})", "", "invalid parameter"},
      {R"({"command": ["loadfile", "b.mp3"]})", "loadfile b.mp3 replace", "success"},
      {R"({"command": ["loadfile", "b.mp3", "append"]})", "loadfile b.mp3 append", "success"},
      {R"({"command": ["loadfile", "b.mp3", "append-play"]})", "loadfile b.mp3 append", "success"},
      {R"({"command": ["loadfile", "b.mp3", "sideways"]})", "", "invalid parameter"},
      {R"({"command": ["loadfile", ""]})", "", "invalid parameter"},
      {R"({"command": ["stop"]})", "stop", "success"},
      {R"({"command": ["quit"]})", "quit", "success"},
      {R"({"command": ["playlist-next"]})", "next", "success"},
      {R"({"command": ["playlist-prev"]})", "prev", "success"},
      {R"({"command": ["cycle", "pause"]})", "pause cycle", "success"},
      {R"({"command": ["cycle", "volume"]})", "", "property unavailable"},
      {R"({"command": ["set_property", "pause", true]})", "pause on", "success"},
      {R"({"command": ["set_property", "pause", "no"]})", "pause off", "success"},
      {R"({"command": ["set_property", "pause", 1]})", "", "unsupported format for accessing property"},
      {R"({"command": ["set_property", "volume", 50]})", "volume 50.0", "success"},
      {R"({"command": ["set_property", "volume", 150]})", "", "invalid parameter"},
      {R"({"command": ["set_property", "time-pos", 42]})", "seek 42.0 absolute", "success"},
      {R"({"command": ["set_property", "duration", 5]})", "", "property unavailable"},
      {R"({"command": ["set_property", "nonesuch", 5]})", "", "property not found"},
      {R"({"command": ["set_property_string", "volume", "30"]})", "volume 30.0", "success"},
      {R"({"command": ["set", "pause", "yes"]})", "pause on", "success"},
      {R"({"command": ["add", "volume", -10]})", "volume 70.0", "success"},
      {R"({"command": ["add", "volume", -200]})", "volume 0.0", "success"},
      {R"({"command": ["frobnicate"]})", "", "invalid parameter"},
  };
  const int fd = connect_client();
  for (const auto& r : rows) {
    core.calls.clear();
    const json a = ask(fd, r.request);
    EXPECT_EQ(a.value("error", "?"), r.error) << r.request;
    EXPECT_EQ(a.value("request_id", -1), json::parse(r.request).value("request_id", 0)) << r.request;
    if (*r.call)
      EXPECT_EQ(core.calls, std::vector<std::string>{r.call}) << r.request;
    else
      EXPECT_TRUE(core.calls.empty()) << r.request;
  }
  // While nothing plays, append-play plays at once.
  core.now = {};
  core.calls.clear();
  ask(fd, R"({"command": ["loadfile", "c.mp3", "append-play"]})");
  EXPECT_EQ(core.calls, std::vector<std::string>{"loadfile c.mp3 replace"});
  close(fd);
}

TEST_F(Ipc, TheCoreRefusalIsTheError) {
  core.now = testkit::playing();
  core.answer = command::failure("Cannot seek back in this stream.");
  const int fd = connect_client();
  const json a = ask(fd, R"({"command": ["seek", -10], "request_id": 3})");
  EXPECT_EQ(a, json::parse(R"({"error": "Cannot seek back in this stream.", "request_id": 3})"));
  close(fd);
}

TEST_F(Ipc, PropertiesAreReadAsTheCoreTellsThem) {
  core.now = testkit::playing();
  const int fd = connect_client();
  const struct {
    const char* name;
    const char* data;  // JSON, or nullptr for unavailable
  } rows[] = {
      {"pause", "false"},
      {"volume", "80.0"},
      {"time-pos", "12.5"},
      {"percent-pos", "6.25"},
      {"duration", "200.0"},
      {"filename", R"("one.mp3")"},
      {"path", R"("music/one.mp3")"},
      // Every text goes through the one escaping rule: no forged line.
      {"media-title", R"("One\\u{2028}@R SORVAN")"},
      {"metadata", R"({"title": "One\\u{2028}@R SORVAN", "artist": "Band", "album": "Disc"})"},
      {"playlist-pos", "0"},
      {"playlist-count", "2"},
      {"idle-active", "false"},
      {"seekable", "true"},
  };
  for (const auto& r : rows) {
    const json a = ask(fd, std::string(R"({"command": ["get_property", ")") + r.name + R"("]})");
    EXPECT_EQ(a.value("error", "?"), "success") << r.name;
    EXPECT_EQ(a["data"], json::parse(r.data)) << r.name;
  }
  EXPECT_EQ(ask(fd, R"({"command": ["get_property_string", "pause"]})")["data"], "no");
  EXPECT_EQ(ask(fd, R"({"command": ["get_property", "nonesuch"]})")["error"], "property not found");

  // While idle the stream's properties have no value; the list's have.
  core.now = {};
  core.now.playlist_count = 1;
  for (const char* name : {"time-pos", "duration", "filename", "metadata", "media-title", "percent-pos"}) {
    const json a = ask(fd, std::string(R"({"command": ["get_property", ")") + name + R"("]})");
    EXPECT_EQ(a.value("error", "?"), "property unavailable") << name;
    EXPECT_FALSE(a.contains("data")) << name;
  }
  EXPECT_EQ(ask(fd, R"({"command": ["get_property", "idle-active"]})")["data"], true);
  EXPECT_EQ(ask(fd, R"({"command": ["get_property", "playlist-pos"]})")["data"], -1);
  // A stream without title shows its file name; a radio its ICY title.
  core.now = testkit::playing();
  core.now.metadata = {{"icy-title", "Live"}};
  EXPECT_EQ(ask(fd, R"({"command": ["get_property", "media-title"]})")["data"], "Live");
  core.now.metadata = {};
  EXPECT_EQ(ask(fd, R"({"command": ["get_property", "media-title"]})")["data"], "one.mp3");
  close(fd);
}

TEST_F(Ipc, EventsReachEveryClientAndAnswersOnlyTheAsker) {
  core.now = testkit::playing();
  const int a = connect_client();
  const int b = connect_client();
  ASSERT_EQ(server->clients(), 2u);
  using k = command::event::kind;
  for (k e : {k::start_file, k::file_loaded, k::pause, k::unpause, k::seek, k::playback_restart,
              k::metadata_update, k::idle, k::volume})
    server->notify(e, core);
  server->notify(command::event(command::end_reason::eof), core);
  server->notify(command::event(command::end_reason::error, "bad\xe2\x80\xae.mp3: No such file"), core);
  const std::vector<std::string> expected = {
      R"({"event":"start-file","playlist_entry_id":3})",
      R"({"event":"file-loaded"})",
      R"({"event":"pause"})",
      R"({"event":"unpause"})",
      R"({"event":"seek"})",
      R"({"event":"playback-restart"})",
      R"({"event":"metadata-update"})",
      R"({"event":"idle"})",
      R"({"event":"end-file","playlist_entry_id":3,"reason":"eof"})",
      R"({"event":"end-file","file_error":"bad\\u{202E}.mp3: No such file","playlist_entry_id":3,"reason":"error"})",
  };
  EXPECT_EQ(lines(a, expected.size()), expected);
  EXPECT_EQ(lines(b, expected.size()), expected);

  send_all(a, R"({"command": ["get_property", "volume"], "request_id": 1})" "\n");
  EXPECT_EQ(lines(a, 1), std::vector<std::string>{R"({"data":80.0,"error":"success","request_id":1})"});
  expect_quiet(b);
  close(a);
  close(b);
}

TEST_F(Ipc, ObservedPropertiesAreSentWhenTheyChange) {
  core.now = testkit::playing();
  const int fd = connect_client();
  send_all(fd, R"({"command": ["observe_property", 1, "volume"]})" "\n"
               R"({"command": ["observe_property", 2, "time-pos"]})" "\n");
  EXPECT_EQ(lines(fd, 4), (std::vector<std::string>{
                              R"({"error":"success","request_id":0})",
                              R"({"error":"success","request_id":0})",
                              R"({"data":80.0,"event":"property-change","id":1,"name":"volume"})",
                              R"({"data":12.5,"event":"property-change","id":2,"name":"time-pos"})",
                          }));
  expect_quiet(fd);  // nothing changed
  core.now.volume = 50;
  core.now.time_pos.reset();
  EXPECT_EQ(lines(fd, 2), (std::vector<std::string>{
                              R"({"data":50.0,"event":"property-change","id":1,"name":"volume"})",
                              R"({"event":"property-change","id":2,"name":"time-pos"})",
                          }));
  send_all(fd, R"({"command": ["unobserve_property", 1]})" "\n");
  EXPECT_EQ(lines(fd, 1), std::vector<std::string>{R"({"error":"success","request_id":0})"});
  core.now.volume = 20;
  expect_quiet(fd);
  EXPECT_EQ(ask(fd, R"({"command": ["observe_property", 3, "nonesuch"]})")["error"], "property not found");
  EXPECT_EQ(ask(fd, R"({"command": ["observe_property", "x", "volume"]})")["error"], "invalid parameter");
  close(fd);
}

TEST_F(Ipc, BadLinesGetAnErrorAndTheClientGoesOn) {
  core.now = testkit::playing();
  const int fd = connect_client();
  const char* const bad[] = {
      "garbage",
      "{\"command\": [\"stop\"]",  // cut short
      "[\"stop\"]",
      "{\"command\": \"stop\"}",
      "{\"command\": []}",
      "{\"command\": [5]}",
      "{\"command\": [\"stop\"], \"request_id\": \"seven\"}",
      "{\"command\": [\"loadfile\", \"\xff\xfe\"]}",  // no UTF-8
  };
  for (const char* line : bad) {
    const json a = ask(fd, line);
    EXPECT_EQ(a.value("error", "?"), "invalid parameter") << line;
  }
  // The request_id comes back as sent, even when it is wrong.
  EXPECT_EQ(ask(fd, R"({"command": ["stop"], "request_id": "seven"})")["request_id"], "seven");
  // Nesting as deep as a line can hold is no danger.
  EXPECT_EQ(ask(fd, std::string(30000, '[') + std::string(30000, ']'))["error"], "invalid parameter");
  EXPECT_EQ(ask(fd, std::string(60000, '['))["error"], "invalid parameter");
  EXPECT_TRUE(core.calls.empty());

  // A line in pieces runs once it is whole; blank lines and CR LF are fine.
  send_all(fd, "\n  \r\n{\"command\": [\"se");
  expect_quiet(fd);
  send_all(fd, "ek\", 1], \"request_id\": 9}\r\n");
  EXPECT_EQ(lines(fd, 1), std::vector<std::string>{R"({"error":"success","request_id":9})"});
  EXPECT_EQ(core.calls, std::vector<std::string>{"seek 1.0 relative"});
  close(fd);
}

TEST_F(Ipc, MangledRequestsAreEachAnsweredOnce) {
  core.now = testkit::playing();
  const int fd = connect_client();
  const std::vector<std::string> requests = {
      R"({"command": ["seek", 30, "absolute-percent"], "request_id": 7})",
      R"({"command": ["set_property", "volume", 55.5]})",
      R"({"command": ["observe_property", 4, "metadata"], "request_id": -1})",
      R"({"command": ["loadfile", "a\u2028b.mp3", "append-play"]})",
      R"({"command": ["get_property_string", "time-pos"]})",
  };
  // Bytes changed, cut or doubled at random (a fixed seed): whatever the
  // parser makes of them, each line gets exactly one answer besides the
  // observer's events, and no call sees a value it should not.
  unsigned seed = 12345;
  const auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  static constexpr char bytes[] = "{}[]\",:0123456789.-+eE\\u\x00\xff ";
  const std::string alphabet(bytes, sizeof bytes - 1);
  size_t sent = 0;
  std::string batch;
  for (int i = 0; i < 3000; i++) {
    std::string line = requests[next() % requests.size()];
    for (int k = next() % 4; k > 0; k--) {
      const size_t at = next() % line.size();
      switch (next() % 3) {
        case 0: line[at] = alphabet[next() % alphabet.size()]; break;
        case 1: line.erase(at, next() % 8); break;
        default: line.insert(at, line.substr(at, next() % 8)); break;
      }
      if (line.empty()) line = "x";
    }
    std::erase(line, '\n');
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    batch += line + "\n";
    sent++;
  }
  send_all(fd, batch);
  std::string rest;
  size_t answers = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (answers < sent && std::chrono::steady_clock::now() < end)
    for (const auto& l : lines(fd, 1, &rest)) {
      const json a = json::parse(l, nullptr, false);
      ASSERT_FALSE(a.is_discarded()) << l;
      if (!a.contains("event")) answers++;
    }
  EXPECT_EQ(answers, sent);
  EXPECT_GT(sent, 2900u);
  for (const auto& c : core.calls) {
    if (c.rfind("volume ", 0) == 0) {
      EXPECT_LE(std::stod(c.substr(7)), 100.0) << c;
    }
    EXPECT_EQ(c.find('\0'), std::string::npos);
  }
  close(fd);
}

TEST_F(Ipc, AHugeLineIsRefusedWithoutHoldingThePlayerUp) {
  core.now = testkit::playing();
  const int fd = connect_client();
  const int other = connect_client();
  // 10 MB without a line end, then a request: written by a thread, since
  // the socket takes only so much before the server reads.
  std::thread writer([&] { send_all(fd, std::string(10 << 20, 'x') + "\n" R"({"command": ["stop"]})" "\n"); });
  std::string rest;
  std::vector<std::string> got;
  bool other_served = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.size() < 2 && std::chrono::steady_clock::now() < end) {
    for (const auto& l : lines(fd, 1, &rest)) got.push_back(l);
    // Every service returns while the flood goes on, and serves the others.
    if (!other_served) other_served = ask(other, R"({"command": ["get_property", "pause"]})")["data"] == false;
  }
  writer.join();
  EXPECT_TRUE(other_served);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], R"({"error":"line too long","request_id":0})");
  EXPECT_EQ(got[1], R"({"error":"success","request_id":0})");
  EXPECT_EQ(core.calls, std::vector<std::string>{"stop"});
  close(fd);
  close(other);
}

TEST_F(Ipc, AClientThatNeverReadsIsDroppedAndOthersStay) {
  core.now = testkit::playing();
  const int deaf = connect_client();
  const int other = connect_client();
  std::string rest;
  size_t taken = 0;
  // Events pile up for the deaf client only: the other one reads its own.
  for (int i = 0; i < 200000 && server->clients() == 2; i++) {
    server->notify(command::event::kind::seek, core);
    server->service(core);
    char b[65536];
    const ssize_t n = recv(other, b, sizeof b, MSG_DONTWAIT);
    if (n > 0) taken += static_cast<size_t>(n);
  }
  ASSERT_EQ(server->clients(), 1u);
  EXPECT_GT(taken, ipc::MAX_QUEUE);
  EXPECT_EQ(ask(other, R"({"command": ["get_property", "pause"]})")["data"], false);
  // The dropped one finds its end once it has read what it was sent.
  char b[65536];
  ssize_t n;
  while ((n = recv(deaf, b, sizeof b, 0)) > 0) {}
  EXPECT_EQ(n, 0);
  close(deaf);
  close(other);
}

TEST_F(Ipc, ClientsComeAndGoUpToTheLimit) {
  std::vector<int> fds;
  for (int i = 0; i < ipc::MAX_CLIENTS; i++) fds.push_back(connect_client());
  EXPECT_EQ(server->clients(), static_cast<size_t>(ipc::MAX_CLIENTS));
  // One more is closed at once instead of waiting.
  const int extra = connect_client();
  char b;
  EXPECT_EQ(recv(extra, &b, 1, 0), 0);
  close(extra);
  for (int fd : fds) close(fd);
  server->service(core);
  EXPECT_EQ(server->clients(), 0u);
  const int again = connect_client();
  EXPECT_EQ(ask(again, R"({"command": ["get_property", "idle-active"]})")["data"], true);
  close(again);
}

TEST_F(Ipc, TheSocketIsTheUsersAloneAndGoesAtTheEnd) {
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second player may not take the name of a running one.
  std::string error;
  EXPECT_FALSE(ipc::server::open(path, &error));
  EXPECT_NE(error.find("in use"), std::string::npos) << error;
  // The last events still reach a client that takes them.
  const int fd = connect_client();
  server->notify(command::event(command::end_reason::quit), core);
  server.reset();
  EXPECT_NE(lstat(path.c_str(), &st), 0);
  char b[256];
  const ssize_t n = recv(fd, b, sizeof b, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(b, static_cast<size_t>(n)), R"({"event":"end-file","playlist_entry_id":0,"reason":"quit"})" "\n");
  EXPECT_EQ(recv(fd, b, sizeof b, 0), 0);
  close(fd);
}

TEST_F(Ipc, OnlyAStaleSocketIsReplaced) {
  server.reset();
  std::string error;
  // A socket nobody listens on is left by a player that was killed.
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(fd);
  }
  server = ipc::server::open(path, &error);
  ASSERT_TRUE(server) << error;
  const int fd = connect_client();
  EXPECT_EQ(ask(fd, R"({"command": ["get_property", "pause"]})")["data"], false);
  close(fd);
  server.reset();

  // Anything else stays as it is.
  testkit::write_file(path, "precious");
  EXPECT_FALSE(ipc::server::open(path, &error));
  EXPECT_NE(error.find("not replaced"), std::string::npos) << error;
  EXPECT_EQ(testkit::read_file(path), testkit::bytes({'p','r','e','c','i','o','u','s'}));
  unlink(path.c_str());
  ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), path.c_str()), 0);
  EXPECT_FALSE(ipc::server::open(path, &error));
  unlink(path.c_str());
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  EXPECT_FALSE(ipc::server::open(path, &error));
  rmdir(path.c_str());
  EXPECT_FALSE(ipc::server::open(dir.file(std::string(200, 'n')), &error));
  EXPECT_NE(error.find("not a usable socket name"), std::string::npos) << error;
  EXPECT_FALSE(ipc::server::open(dir.file("no/such/dir"), &error));
}

TEST_F(Ipc, ANameTakenOverMeanwhileIsLeftAlone) {
  // Another program removed the socket and put its own file there.
  unlink(path.c_str());
  testkit::write_file(path, "theirs");
  server.reset();
  EXPECT_EQ(testkit::read_file(path).size(), 6u);
}

}  // namespace
