// The command core's hub: fan-out of events, the waits of several front ends.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "command.h"

namespace {

struct null_core : command::core {
  command::result loadfile(const std::string&, command::load_mode) override { return command::success(); }
  command::result stop() override { return command::success(); }
  command::result quit() override { return command::success(); }
  command::result playlist_next(command::held_audio) override { return command::success(); }
  command::result playlist_prev() override { return command::success(); }
  command::result seek(double, command::seek_mode, command::held_audio) override { return command::success(); }
  command::result pause(command::pause_change) override { return command::success(); }
  command::result set_volume(double) override { return command::success(); }
  command::result step_volume(int) override { return command::success(); }
  command::result step_frames(int, command::held_audio) override { return command::success(); }
  command::result back(command::held_audio) override { return command::success(); }
  command::status state() override { return {}; }
};

// A front end that records what reaches it and, when serviced, makes the
// core emit an event through the hub, as a command does.
struct recorder : command::front_end {
  recorder(int fd, int timeout, std::vector<std::string>* log, command::hub* h)
      : fd(fd), timeout(timeout), log(log), h(h) {}
  int fd, timeout;
  std::vector<std::string>* log;
  command::hub* h;
  void add_fds(std::vector<pollfd>& fds) const override { fds.push_back({fd, POLLIN, 0}); }
  int timeout_ms() const override { return timeout; }
  void service(command::core& c) override {
    log->push_back("service " + std::to_string(fd));
    h->emit({command::event::kind::seek}, c);
  }
  void notify(const command::event& e, command::core&) override {
    log->push_back("event " + std::to_string(static_cast<int>(e.what)) + " at " + std::to_string(fd));
  }
};

TEST(Hub, EveryFrontEndHearsEveryEventAlsoFromWithinService) {
  null_core core;
  command::hub hub;
  std::vector<std::string> log;
  hub.add(std::make_unique<recorder>(3, -1, &log, &hub));
  hub.add(std::make_unique<recorder>(4, -1, &log, &hub));
  hub.emit({command::event::kind::pause}, core);
  const int pause = static_cast<int>(command::event::kind::pause);
  const int seek = static_cast<int>(command::event::kind::seek);
  EXPECT_EQ(log, (std::vector<std::string>{"event " + std::to_string(pause) + " at 3",
                                           "event " + std::to_string(pause) + " at 4"}));
  log.clear();
  hub.service(core);
  EXPECT_EQ(log, (std::vector<std::string>{"service 3", "event " + std::to_string(seek) + " at 3",
                                           "event " + std::to_string(seek) + " at 4", "service 4",
                                           "event " + std::to_string(seek) + " at 3",
                                           "event " + std::to_string(seek) + " at 4"}));
}

TEST(Hub, WaitsOnAllDescriptorsForTheShortestTimeout) {
  command::hub hub;
  std::vector<std::string> log;
  EXPECT_EQ(hub.timeout_ms(-1), -1);
  EXPECT_EQ(hub.timeout_ms(100), 100);
  hub.add(std::make_unique<recorder>(5, -1, &log, &hub));
  hub.add(std::make_unique<recorder>(6, 40, &log, &hub));
  hub.add(std::make_unique<recorder>(7, 70, &log, &hub));
  const struct {
    int limit, expected;
  } rows[] = {{-1, 40}, {100, 40}, {10, 10}, {0, 0}};
  for (const auto& r : rows) EXPECT_EQ(hub.timeout_ms(r.limit), r.expected) << r.limit;
  std::vector<pollfd> fds{{9, POLLIN, 0}};
  hub.add_fds(fds);
  ASSERT_EQ(fds.size(), 4u);
  EXPECT_EQ(fds[0].fd, 9);
  EXPECT_EQ(fds[1].fd, 5);
  EXPECT_EQ(fds[3].fd, 7);
}

TEST(Hub, AWaitWakesForThePlayerOrAFrontEndAndServicesThem) {
  null_core core;
  command::hub hub;
  std::vector<std::string> log;
  int mine[2], theirs[2];
  ASSERT_EQ(pipe(mine), 0);
  ASSERT_EQ(pipe(theirs), 0);
  hub.add(std::make_unique<recorder>(theirs[0], -1, &log, &hub));
  pollfd own{mine[0], POLLIN, 0};
  // A front end's descriptor ends the wait; the player's own is not ready.
  ASSERT_EQ(write(theirs[1], "x", 1), 1);
  EXPECT_EQ(hub.wait(core, &own, 1, 5000), 0);
  EXPECT_EQ(own.revents, 0);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "service " + std::to_string(theirs[0]));
  char c;
  ASSERT_EQ(read(theirs[0], &c, 1), 1);
  // The player's own descriptor is told as ready.
  ASSERT_EQ(write(mine[1], "y", 1), 1);
  EXPECT_EQ(hub.wait(core, &own, 1, 5000), 1);
  EXPECT_TRUE(own.revents & POLLIN);
  // Nothing ready: the front end's timeout bounds the wait.
  ASSERT_EQ(read(mine[0], &c, 1), 1);
  command::hub quick;
  quick.add(std::make_unique<recorder>(theirs[0], 10, &log, &quick));
  EXPECT_EQ(quick.wait(core, &own, 1, -1), 0);
  for (int fd : {mine[0], mine[1], theirs[0], theirs[1]}) close(fd);
}

TEST(Command, FilePartAndMetadataLookUp) {
  const struct {
    const char *path, *part;
  } rows[] = {{"dir/sub/a.mp3", "a.mp3"}, {"a.mp3", "a.mp3"}, {"/a/", ""},
              {"http://host/x/radio.mp3", "http://host/x/radio.mp3"}, {"", ""}};
  for (const auto& r : rows) EXPECT_EQ(command::file_part(r.path), r.part) << r.path;
  command::status s;
  s.metadata = {{"title", "T"}, {"artist", "A"}};
  ASSERT_NE(s.field("artist"), nullptr);
  EXPECT_EQ(*s.field("artist"), "A");
  EXPECT_EQ(s.field("album"), nullptr);
}

}  // namespace
