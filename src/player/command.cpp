// The front ends' hub and the small helpers the front ends share.
#include "command.h"

namespace command {

const std::string* status::field(std::string_view key) const {
  for (const auto& [k, v] : metadata)
    if (k == key) return &v;
  return nullptr;
}

std::string file_part(std::string_view path) {
  if (path.find("://") != std::string_view::npos) return std::string(path);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void hub::add_fds(std::vector<pollfd>& fds) const {
  for (const auto& e : ends_) e->add_fds(fds);
}

int hub::timeout_ms(int limit) const {
  int t = limit;
  for (const auto& e : ends_) {
    const int own = e->timeout_ms();
    if (own >= 0 && (t < 0 || own < t)) t = own;
  }
  return t;
}

void hub::service(core& player) {
  for (const auto& e : ends_) e->service(player);
}

int hub::wait(core& player, pollfd* own, int count, int timeout_ms) {
  std::vector<pollfd> fds(own, own + count);
  add_fds(fds);
  const int r = poll(fds.data(), fds.size(), this->timeout_ms(timeout_ms));
  int ready = 0;
  for (int i = 0; i < count; i++) {
    own[i].revents = r > 0 ? fds[static_cast<size_t>(i)].revents : 0;
    if (own[i].revents) ready++;
  }
  service(player);
  return ready;
}

void hub::emit(const event& e, core& player) {
  for (const auto& end : ends_) end->notify(e, player);
}

}  // namespace command
