// MPRIS (--mpris): the player on the session bus as
// org.mpris.MediaPlayer2.sorvan, so that media keys, status bars and desktop
// applets can show and drive it. The root interface and the Player
// interface, with PropertiesChanged on every change and Seeked after a seek.
// The connection is serviced from the player's waits and never waits itself
// once the name is taken.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "command.h"

namespace mpris {

constexpr const char* BUS_NAME = "org.mpris.MediaPlayer2.sorvan";

class server final : public command::front_end {
 public:
  // Connects to the session bus and takes BUS_NAME, or BUS_NAME plus
  // ".instancePID" when another player holds it. nullptr and *error when
  // there is no session bus, the name cannot be had, or the player was
  // built without the bus library.
  static std::unique_ptr<server> open(std::string* error);
  ~server() override;
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // The name taken on the bus.
  const std::string& name() const { return name_; }

  void add_fds(std::vector<pollfd>& fds) const override;
  int timeout_ms() const override;
  void service(command::core& player) override;
  void notify(const command::event& e, command::core& player) override;

  struct connection;  // mpris.cpp: the bus and what it was last told

 private:
  server(std::unique_ptr<connection> c, std::string name);
  std::unique_ptr<connection> bus_;
  std::string name_;
};

}  // namespace mpris
