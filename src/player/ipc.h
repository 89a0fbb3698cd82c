// The JSON control socket (--ipc PATH): a Unix socket that takes one JSON
// object a line in the shape of mpv's JSON IPC, so that scripts written for
// it need little change:
//   {"command": ["seek", 30, "absolute"], "request_id": 7}
//   {"request_id": 7, "error": "success"}
//   {"event": "pause"}
// Several clients at once. A client never holds the player up: what it sends
// is read in bounded pieces, a line longer than MAX_LINE is answered with an
// error and skipped, and a client that lets more than MAX_QUEUE bytes of
// answers and events pile up is dropped.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "command.h"

namespace ipc {

constexpr std::size_t MAX_LINE = 64 * 1024;
constexpr std::size_t MAX_QUEUE = 1024 * 1024;
constexpr int MAX_CLIENTS = 32;
// Bytes taken from one client in one service(): a client that floods the
// socket gets no more of the player's time than this.
constexpr std::size_t READ_BUDGET = 64 * 1024;

class server final : public command::front_end {
 public:
  // Listens at path, made readable and writable by this user only. A path
  // that exists is replaced only when it is a stale socket of this user (no
  // one listens); anything else is refused. nullptr and *error on failure.
  static std::unique_ptr<server> open(const std::string& path, std::string* error);
  // Closes every client and removes the socket, if it is still the one made.
  ~server() override;
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  void add_fds(std::vector<pollfd>& fds) const override;
  void service(command::core& player) override;
  void notify(const command::event& e, command::core& player) override;

  std::size_t clients() const { return clients_.size(); }

  struct client;  // ipc.cpp

 private:
  server(int fd, std::string path, dev_t device, ino_t inode);
  void accept_clients();
  // Sends what it can of every queue; drops the clients that are gone.
  void flush();
  void check_observers(command::core& player);

  int fd_;
  std::string path_;
  dev_t device_;
  ino_t inode_;
  pid_t owner_;  // a forked child (the buffer process) must not remove the socket
  std::vector<std::unique_ptr<client>> clients_;
};

}  // namespace ipc
