// The JSON control socket: clients, their lines, and the commands and
// properties they reach through the command core.
#include "ipc.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "messages.h"

using json = nlohmann::json;

namespace ipc {

// A property observed by a client: the last value sent, as its JSON text
// (empty before the first; UNAVAILABLE while it has none).
struct observer {
  int64_t id;
  std::string name;
  std::string last;
};

struct server::client {
  explicit client(int fd) : fd(fd) {}
  ~client() { close(fd); }
  client(const client&) = delete;
  client& operator=(const client&) = delete;
  int fd;
  std::string in;         // the line being read
  bool skipping = false;  // the rest of an over-long line is dropped
  std::string out;        // answers and events the client has not taken yet
  bool gone = false;      // closed, failed or dropped: removed at the next flush
  std::vector<observer> observers;
};

namespace {

constexpr int LISTEN_BACKLOG = 16;
// Observers of one client: each costs a look at the status every service.
constexpr std::size_t MAX_OBSERVERS = 64;
constexpr const char* UNAVAILABLE = "\x01";

// The error words of mpv's interface, which scripts compare with.
constexpr const char* SUCCESS = "success";
constexpr const char* INVALID = "invalid parameter";
constexpr const char* NOT_FOUND = "property not found";
constexpr const char* NO_VALUE = "property unavailable";
constexpr const char* BAD_FORMAT = "unsupported format for accessing property";

std::string dumped(const json& j) {
  // Every text of the player's has been through escape_text and is valid
  // UTF-8; a client's request_id might not be: it is replaced, never thrown.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Adds a line for the client, or drops a client that does not take what it
// is sent.
void queue(server::client& c, const json& j) {
  if (c.gone) return;
  std::string line = dumped(j);
  line += '\n';
  if (c.out.size() + line.size() > MAX_QUEUE) {
    c.gone = true;
    return;
  }
  c.out += line;
}

bool set_nonblocking_cloexec(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

std::string system_error(const std::string& path, const char* what) {
  return escape_text(path) + ": " + what + ": " + std::strerror(errno);
}

// ---------------------------------------------------------------------------
// Properties

using value = std::optional<json>;  // none: unavailable

struct property {
  const char* name;
  value (*get)(const command::status& s);
  // Sets from a JSON value; nullptr for read-only ones.
  command::result (*set)(const json& v, command::core& player, const command::status& s);
};

command::result bad_format() { return command::failure(BAD_FORMAT); }

// mpv's flags also come as "yes" and "no".
std::optional<bool> as_flag(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string() && v.get<std::string>() == "yes") return true;
  if (v.is_string() && v.get<std::string>() == "no") return false;
  return std::nullopt;
}

// A finite number, or a string that is one whole ("30", "-2.5").
std::optional<double> as_number(const json& v) {
  double d;
  if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    char* end = nullptr;
    errno = 0;
    d = std::strtod(s.c_str(), &end);
    if (s.empty() || end != s.c_str() + s.size() || errno == ERANGE) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

value text(const std::string& s) { return json(escape_text(s)); }

const property properties[] = {
    {"pause", [](const command::status& s) -> value { return json(s.paused); },
     [](const json& v, command::core& p, const command::status&) {
       const auto on = as_flag(v);
       if (!on) return bad_format();
       return p.pause(*on ? command::pause_change::on : command::pause_change::off);
     }},
    {"volume", [](const command::status& s) -> value { return json(s.volume); },
     [](const json& v, command::core& p, const command::status&) {
       const auto n = as_number(v);
       if (!n) return bad_format();
       if (*n < 0 || *n > 100) return command::failure(INVALID);
       return p.set_volume(*n);
     }},
    {"time-pos", [](const command::status& s) -> value { return s.time_pos ? value(json(*s.time_pos)) : std::nullopt; },
     [](const json& v, command::core& p, const command::status& s) {
       const auto n = as_number(v);
       if (!n) return bad_format();
       if (s.idle) return command::failure(NO_VALUE);
       return p.seek(*n, command::seek_mode::absolute, command::held_audio::drop);
     }},
    {"percent-pos",
     [](const command::status& s) -> value {
       if (!s.time_pos || !s.duration || *s.duration <= 0) return std::nullopt;
       return json(std::min(100.0, 100.0 * *s.time_pos / *s.duration));
     },
     [](const json& v, command::core& p, const command::status& s) {
       const auto n = as_number(v);
       if (!n) return bad_format();
       if (s.idle) return command::failure(NO_VALUE);
       return p.seek(*n, command::seek_mode::absolute_percent, command::held_audio::drop);
     }},
    {"duration", [](const command::status& s) -> value { return s.duration ? value(json(*s.duration)) : std::nullopt; },
     nullptr},
    {"filename",
     [](const command::status& s) -> value { return s.idle ? std::nullopt : text(command::file_part(s.path)); },
     nullptr},
    {"path", [](const command::status& s) -> value { return s.idle ? std::nullopt : text(s.path); }, nullptr},
    {"media-title",
     [](const command::status& s) -> value {
       if (s.idle) return std::nullopt;
       for (const char* key : {"title", "icy-title"})
         if (const std::string* t = s.field(key); t && !t->empty()) return text(*t);
       return text(command::file_part(s.path));
     },
     nullptr},
    {"metadata",
     [](const command::status& s) -> value {
       if (s.idle) return std::nullopt;
       json m = json::object();
       for (const auto& [k, v] : s.metadata) m[escape_text(k)] = escape_text(v);
       return m;
     },
     nullptr},
    {"playlist-pos", [](const command::status& s) -> value { return json(s.playlist_pos); }, nullptr},
    {"playlist-count", [](const command::status& s) -> value { return json(s.playlist_count); }, nullptr},
    {"idle-active", [](const command::status& s) -> value { return json(s.idle); }, nullptr},
    {"seekable", [](const command::status& s) -> value { return s.idle ? std::nullopt : value(json(s.can_seek)); },
     nullptr},
};

const property* find_property(std::string_view name) {
  for (const auto& p : properties)
    if (name == p.name) return &p;
  return nullptr;
}

// What a property's value reads as for get_property_string and "set".
std::string as_string(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "yes" : "no";
  return dumped(v);
}

// The value a string given to set_property_string or "set" stands for.
json from_string(const std::string& s) {
  if (s == "yes" || s == "true") return true;
  if (s == "no" || s == "false") return false;
  return s;  // numbers are taken from strings by as_number
}

// ---------------------------------------------------------------------------
// Commands

struct answer {
  std::string error = SUCCESS;
  value data;
};

answer of(const command::result& r) { return {r.ok() ? SUCCESS : r.error, std::nullopt}; }
answer error(const char* text) { return {text, std::nullopt}; }

struct request {
  const json& args;  // the command array; args[0] is the name
  command::core& player;
  server::client& from;
  const std::string* string_arg(std::size_t i) const {
    return i < args.size() && args[i].is_string() ? &args[i].get_ref<const std::string&>() : nullptr;
  }
};

answer set_property(request& r, const std::string& name, const json& v) {
  const property* p = find_property(name);
  if (!p) return error(NOT_FOUND);
  if (!p->set) return error(NO_VALUE);
  return of(p->set(v, r.player, r.player.state()));
}

answer get_property(request& r, bool as_text) {
  const std::string* name = r.string_arg(1);
  if (!name || r.args.size() != 2) return error(INVALID);
  const property* p = find_property(*name);
  if (!p) return error(NOT_FOUND);
  value v = p->get(r.player.state());
  if (!v) return error(NO_VALUE);
  if (as_text) v = json(as_string(*v));
  return {SUCCESS, std::move(v)};
}

// "relative", "absolute", "absolute-percent", "relative-percent", alone or
// joined with "+" to "exact" or "keyframes", which change nothing here.
std::optional<std::pair<command::seek_mode, bool>> seek_flags(const std::string& flags) {
  std::optional<command::seek_mode> mode;
  bool percent = false;
  std::string_view rest = flags;
  while (!rest.empty()) {
    const std::size_t plus = rest.find('+');
    const std::string_view word = rest.substr(0, plus);
    rest = plus == std::string_view::npos ? std::string_view{} : rest.substr(plus + 1);
    std::optional<command::seek_mode> m;
    bool p = false;
    if (word == "relative") m = command::seek_mode::relative;
    else if (word == "absolute") m = command::seek_mode::absolute;
    else if (word == "absolute-percent") m = command::seek_mode::absolute_percent;
    else if (word == "relative-percent") m = command::seek_mode::relative, p = true;
    else if (word != "exact" && word != "keyframes") return std::nullopt;
    if (m) {
      if (mode) return std::nullopt;  // two modes
      mode = m;
      percent = p;
    }
  }
  return std::pair{mode.value_or(command::seek_mode::relative), percent};
}

answer seek(request& r) {
  if (r.args.size() < 2 || r.args.size() > 3) return error(INVALID);
  const auto amount = as_number(r.args[1]);
  if (!amount) return error(INVALID);
  std::string flags = "relative";
  if (r.args.size() == 3) {
    const std::string* f = r.string_arg(2);
    if (!f) return error(INVALID);
    flags = *f;
  }
  const auto mode = seek_flags(flags);
  if (!mode) return error(INVALID);
  double seconds = *amount;
  if (mode->second) {
    const command::status s = r.player.state();
    if (!s.duration) return error(NO_VALUE);
    seconds = *amount * *s.duration / 100;
  }
  return of(r.player.seek(seconds, mode->first, command::held_audio::drop));
}

answer loadfile(request& r) {
  const std::string* name = r.string_arg(1);
  if (!name || name->empty()) return error(INVALID);
  const std::string* how = r.string_arg(2);
  if (r.args.size() > 2 && !how) return error(INVALID);
  const std::string mode = how ? *how : "replace";
  if (mode == "replace") return of(r.player.loadfile(*name, command::load_mode::replace));
  if (mode == "append") return of(r.player.loadfile(*name, command::load_mode::append));
  // Added, and played at once when nothing plays.
  if (mode == "append-play")
    return of(r.player.loadfile(*name, r.player.state().idle ? command::load_mode::replace : command::load_mode::append));
  return error(INVALID);
}

answer observe(request& r) {
  const std::string* name = r.string_arg(2);
  if (r.args.size() != 3 || !r.args[1].is_number_integer() || !name) return error(INVALID);
  if (!find_property(*name)) return error(NOT_FOUND);
  if (r.from.observers.size() >= MAX_OBSERVERS) return error(INVALID);
  r.from.observers.push_back({r.args[1].get<int64_t>(), *name, ""});
  return {};
}

answer unobserve(request& r) {
  if (r.args.size() != 2 || !r.args[1].is_number_integer()) return error(INVALID);
  const int64_t id = r.args[1].get<int64_t>();
  std::erase_if(r.from.observers, [id](const observer& o) { return o.id == id; });
  return {};
}

// Commands that take no argument but the ignored flags mpv allows.
answer plain(request& r, command::result (command::core::*call)()) {
  return of((r.player.*call)());
}

struct command_row {
  const char* name;
  answer (*run)(request& r);
};

const command_row commands[] = {
    {"get_property", [](request& r) { return get_property(r, false); }},
    {"get_property_string", [](request& r) { return get_property(r, true); }},
    {"set_property",
     [](request& r) {
       const std::string* name = r.string_arg(1);
       if (!name || r.args.size() != 3) return error(INVALID);
       return set_property(r, *name, r.args[2]);
     }},
    {"set_property_string",
     [](request& r) {
       const std::string* name = r.string_arg(1);
       const std::string* v = r.string_arg(2);
       if (!name || !v || r.args.size() != 3) return error(INVALID);
       return set_property(r, *name, from_string(*v));
     }},
    {"set",
     [](request& r) {
       const std::string* name = r.string_arg(1);
       if (!name || r.args.size() != 3) return error(INVALID);
       const std::string* v = r.string_arg(2);
       return set_property(r, *name, v ? from_string(*v) : r.args[2]);
     }},
    {"observe_property", observe},
    {"unobserve_property", unobserve},
    {"loadfile", loadfile},
    {"stop", [](request& r) { return plain(r, &command::core::stop); }},
    {"quit", [](request& r) { return plain(r, &command::core::quit); }},
    {"playlist-next", [](request& r) { return of(r.player.playlist_next(command::held_audio::drop)); }},
    {"playlist-prev", [](request& r) { return plain(r, &command::core::playlist_prev); }},
    {"seek", seek},
    {"cycle",
     [](request& r) {
       const std::string* name = r.string_arg(1);
       if (!name || r.args.size() > 3) return error(INVALID);
       if (*name != "pause") return error(find_property(*name) ? NO_VALUE : NOT_FOUND);
       return of(r.player.pause(command::pause_change::cycle));
     }},
    {"add",
     [](request& r) {
       const std::string* name = r.string_arg(1);
       if (!name || r.args.size() > 3) return error(INVALID);
       if (*name != "volume") return error(find_property(*name) ? NO_VALUE : NOT_FOUND);
       const auto step = r.args.size() == 3 ? as_number(r.args[2]) : std::optional<double>(1);
       if (!step) return error(INVALID);
       const double now = r.player.state().volume;
       return of(r.player.set_volume(std::clamp(now + *step, 0.0, std::max(100.0, now))));
     }},
};

// Runs one request line; the answer goes into the client's queue.
void run_line(server::client& c, std::string_view line, command::core& player) {
  json reply = json::object();
  const json msg = json::parse(line, nullptr, false);
  std::string err = INVALID;
  const json* id = nullptr;
  if (msg.is_object()) {
    if (const auto it = msg.find("request_id"); it != msg.end()) id = &*it;
    const auto cmd = msg.find("command");
    if ((!id || id->is_number_integer()) && cmd != msg.end() && cmd->is_array() && !cmd->empty() &&
        (*cmd)[0].is_string()) {
      const std::string& name = (*cmd)[0].get_ref<const std::string&>();
      request r{*cmd, player, c};
      for (const auto& row : commands)
        if (name == row.name) {
          answer a = row.run(r);
          err = a.error;
          if (a.data) reply["data"] = std::move(*a.data);
          break;
        }
    }
  }
  // As mpv does: the request_id comes back as it was sent, 0 without one.
  reply["request_id"] = id ? *id : json(0);
  reply["error"] = escape_text(err);
  queue(c, reply);
}

// Takes n bytes a client sent: whole lines run, the rest waits.
void take(server::client& c, const char* p, std::size_t n, command::core& player) {
  while (n > 0 && !c.gone) {
    const auto* nl = static_cast<const char*>(std::memchr(p, '\n', n));
    const std::size_t part = nl ? static_cast<std::size_t>(nl - p) : n;
    if (!c.skipping) {
      if (c.in.size() + part > MAX_LINE) {
        queue(c, {{"request_id", 0}, {"error", "line too long"}});
        c.in.clear();
        c.skipping = true;
      } else {
        c.in.append(p, part);
      }
    }
    if (!nl) return;
    if (!c.skipping) {
      std::string_view line = c.in;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.find_first_not_of(" \t") != std::string_view::npos) run_line(c, line, player);
    }
    c.in.clear();
    c.skipping = false;
    p += part + 1;
    n -= part + 1;
  }
}

const char* reason_name(command::end_reason r) {
  switch (r) {
    case command::end_reason::eof: return "eof";
    case command::end_reason::stop: return "stop";
    case command::end_reason::quit: return "quit";
    case command::end_reason::error: return "error";
  }
  return "eof";
}

// The event line of an event, or none (a volume change reaches clients as
// a change of the property they observe).
std::optional<json> event_line(const command::event& e, command::core& player) {
  using k = command::event::kind;
  const char* name = nullptr;
  switch (e.what) {
    case k::start_file: return json{{"event", "start-file"}, {"playlist_entry_id", player.state().track}};
    case k::end_file: {
      json j{{"event", "end-file"}, {"reason", reason_name(e.reason)}, {"playlist_entry_id", player.state().track}};
      if (e.reason == command::end_reason::error) j["file_error"] = escape_text(e.error);
      return j;
    }
    case k::file_loaded: name = "file-loaded"; break;
    case k::pause: name = "pause"; break;
    case k::unpause: name = "unpause"; break;
    case k::seek: name = "seek"; break;
    case k::playback_restart: name = "playback-restart"; break;
    case k::metadata_update: name = "metadata-update"; break;
    case k::idle: name = "idle"; break;
    case k::volume: return std::nullopt;
  }
  return json{{"event", name}};
}

}  // namespace

std::unique_ptr<server> server::open(const std::string& path, std::string* error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) {
    *error = escape_text(path) + ": not a usable socket name (1 to " + std::to_string(sizeof addr.sun_path - 1) +
             " bytes)";
    return nullptr;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const auto* sa = reinterpret_cast<const sockaddr*>(&addr);

  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
      *error = escape_text(path) + ": exists and is no socket of this user; not replaced";
      return nullptr;
    }
    // A socket someone still listens on belongs to a running program.
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) {
      *error = system_error(path, "socket");
      return nullptr;
    }
    const int r = connect(probe, sa, sizeof addr);
    const int why = errno;
    close(probe);
    if (r == 0 || why != ECONNREFUSED) {
      *error = escape_text(path) + ": in use by a running program; not replaced";
      return nullptr;
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      *error = system_error(path, "unlink");
      return nullptr;
    }
  } else if (errno != ENOENT) {
    *error = system_error(path, "lstat");
    return nullptr;
  }

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = system_error(path, "socket");
    return nullptr;
  }
  // Made 0600 from the start: no other user may drive the player, not even
  // between the bind and a chmod.
  const mode_t old_mask = umask(0177);
  const int bound = bind(fd, sa, sizeof addr);
  umask(old_mask);
  if (bound != 0 || listen(fd, LISTEN_BACKLOG) != 0 || lstat(path.c_str(), &st) != 0) {
    *error = system_error(path, bound != 0 ? "bind" : "listen");
    if (bound == 0) unlink(path.c_str());
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<server>(new server(fd, path, st.st_dev, st.st_ino));
}

server::server(int fd, std::string path, dev_t device, ino_t inode)
    : fd_(fd), path_(std::move(path)), device_(device), inode_(inode), owner_(getpid()) {}

server::~server() {
  // The last events (the end of the stream, of the run) go out if the
  // clients take them now; nobody waits for one that does not.
  flush();
  clients_.clear();
  close(fd_);
  if (getpid() != owner_) return;
  // Only the socket made here: another program may have taken the name since.
  struct stat st;
  if (lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) unlink(path_.c_str());
}

void server::add_fds(std::vector<pollfd>& fds) const {
  fds.push_back({fd_, POLLIN, 0});
  for (const auto& c : clients_)
    fds.push_back({c->fd, static_cast<short>(c->out.empty() ? POLLIN : POLLIN | POLLOUT), 0});
}

void server::accept_clients() {
  for (;;) {
    const int fd = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN: none waits; anything else: try at the next service
    if (clients_.size() >= static_cast<std::size_t>(MAX_CLIENTS) || !set_nonblocking_cloexec(fd)) {
      close(fd);  // refused at once rather than left waiting in the backlog
      continue;
    }
    clients_.push_back(std::make_unique<client>(fd));
  }
}

void server::service(command::core& player) {
  accept_clients();
  char buffer[4096];
  for (std::size_t i = 0; i < clients_.size(); i++) {
    client& c = *clients_[i];
    std::size_t taken = 0;
    while (!c.gone && taken < READ_BUDGET) {
      const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        taken += static_cast<std::size_t>(n);
        take(c, buffer, static_cast<std::size_t>(n), player);
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        c.gone = true;  // a half line at the end is dropped with the client
      } else if (errno != EINTR) {
        break;
      }
    }
  }
  check_observers(player);
  flush();
}

void server::check_observers(command::core& player) {
  std::optional<command::status> s;
  for (auto& c : clients_)
    for (auto& o : c->observers) {
      if (!s) s = player.state();
      const value v = find_property(o.name)->get(*s);
      std::string now = v ? dumped(*v) : UNAVAILABLE;
      if (now == o.last) continue;
      json change{{"event", "property-change"}, {"id", o.id}, {"name", o.name}};
      if (v) change["data"] = *v;
      o.last = std::move(now);
      queue(*c, change);
    }
}

void server::notify(const command::event& e, command::core& player) {
  const auto line = event_line(e, player);
  if (!line) return;
  for (auto& c : clients_) queue(*c, *line);
}

void server::flush() {
  for (auto& c : clients_) {
    while (!c->gone && !c->out.empty()) {
      const ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c->out.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        c->gone = true;
      }
    }
  }
  std::erase_if(clients_, [](const std::unique_ptr<client>& c) { return c->gone; });
}

}  // namespace ipc
