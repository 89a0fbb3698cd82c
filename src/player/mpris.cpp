// MPRIS on sd-bus: the two interfaces' methods and properties, and the
// signals that tell the bus what changed.
#include "mpris.h"

#if SORVAN_HAVE_MPRIS

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <optional>

#include "messages.h"
#include "sdbus_library.h"

namespace mpris {

namespace {

// Loaded with the first server opened.
const sdbus_library* sd = nullptr;

constexpr const char* OBJECT = "/org/mpris/MediaPlayer2";
constexpr const char* ROOT = "org.mpris.MediaPlayer2";
constexpr const char* PLAYER = "org.mpris.MediaPlayer2.Player";
// The track id while nothing plays; the players' own ids may not lie under
// /org/mpris.
constexpr const char* NO_TRACK = "/org/mpris/MediaPlayer2/TrackList/NoTrack";
constexpr const char* TRACK_PREFIX = "/org/sorvan/track/";
constexpr const char* REFUSED = "org.sorvan.Error.Refused";
// Taking the name is the only call that waits for the bus, once at start.
constexpr uint64_t NAME_TIMEOUT_US = 2'000'000;
// Messages handled in one service: a flood of calls cannot hold the player.
constexpr int PROCESS_BUDGET = 64;

// What the bus sees of the player: the properties that announce changes.
struct view {
  std::string playback;  // "Playing", "Paused", "Stopped"
  struct track_data {
    std::string id;
    std::optional<int64_t> length_us;
    std::string title, artist, album, url;
    bool operator==(const track_data&) const = default;
  } track;
  double volume = 1;
  bool can_next = false, can_previous = false, can_play = false, can_pause = false, can_seek = false;
};

// A file name as a file:// URL: the absolute path with every byte outside
// the unreserved set and '/' percent-encoded (names need not be UTF-8).
std::string file_url(const std::string& path) {
  std::string absolute = path;
  if (path.empty() || path[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) absolute = std::string(cwd) + "/" + path;
  }
  std::string url = "file://";
  for (const unsigned char c : absolute) {
    if (std::isalnum(c) || std::strchr("/-._~", c)) {
      url += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      url += hex;
    }
  }
  return url;
}

std::string text_of(const command::status& s, const char* key) {
  const std::string* v = s.field(key);
  return v ? escape_text(*v) : std::string();
}

view view_of(const command::status& s) {
  view v;
  v.playback = s.idle ? "Stopped" : s.paused ? "Paused" : "Playing";
  v.volume = s.volume / 100;
  v.can_next = s.can_go_next;
  v.can_previous = s.can_go_previous;
  v.can_play = v.can_pause = !s.idle;
  v.can_seek = !s.idle && s.can_seek;
  if (s.idle) {
    v.track.id = NO_TRACK;
    return v;
  }
  v.track.id = TRACK_PREFIX + std::to_string(s.track);
  if (s.duration) v.track.length_us = static_cast<int64_t>(std::llround(*s.duration * 1e6));
  v.track.title = text_of(s, "title");
  if (v.track.title.empty()) v.track.title = text_of(s, "icy-title");
  if (v.track.title.empty()) v.track.title = escape_text(command::file_part(s.path));
  v.track.artist = text_of(s, "artist");
  v.track.album = text_of(s, "album");
  v.track.url = s.path.find("://") != std::string::npos ? escape_text(s.path) : file_url(s.path);
  return v;
}

// The name of a file:// URL, percent-decoding undone; http(s) URLs as they
// are; nothing for any other scheme.
std::optional<std::string> name_of_uri(std::string_view uri) {
  if (uri.starts_with("http://") || uri.starts_with("https://")) return std::string(uri);
  if (!uri.starts_with("file://")) return std::nullopt;
  uri.remove_prefix(7);
  // file://host/path: only this machine's files are played.
  if (!uri.starts_with("/")) {
    if (!uri.starts_with("localhost/")) return std::nullopt;
    uri.remove_prefix(9);
  }
  std::string name;
  for (size_t i = 0; i < uri.size(); i++) {
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); };
    if (uri[i] == '%' && i + 2 < uri.size() && hex(uri[i + 1]) && hex(uri[i + 2])) {
      const char pair[3] = {uri[i + 1], uri[i + 2], 0};
      const char c = static_cast<char>(std::strtol(pair, nullptr, 16));
      if (c == 0) return std::nullopt;  // no name holds a NUL
      name += c;
      i += 2;
    } else {
      name += uri[i];
    }
  }
  return name;
}

}  // namespace

struct server::connection {
  sd_bus* bus = nullptr;
  sd_bus_slot* slots[2] = {nullptr, nullptr};
  pid_t owner = getpid();
  // Set while serviced: the bus's calls reach the player only then.
  command::core* player = nullptr;
  std::optional<view> told;  // what PropertiesChanged last said
  bool seeked = false;       // a Seeked signal is due
  bool broken = false;       // the bus went away: the player plays on without it

  ~connection() {
    // A forked child (the buffer process) leaves the parent's bus alone.
    if (getpid() != owner || !sd) return;
    for (sd_bus_slot* s : slots) sd->sd_bus_slot_unref(s);
    sd->sd_bus_close_unref(bus);
  }

  // Callbacks of the bus run only within sd_bus_process, in service(),
  // where player is set.
  view now() const { return view_of(player->state()); }
};

namespace {

using connection = server::connection;

connection* of(void* userdata) { return static_cast<connection*>(userdata); }

int reply(sd_bus_message* m, sd_bus_error* error, const command::result& r) {
  if (!r.ok()) return sd->sd_bus_error_set(error, REFUSED, escape_text(r.error).c_str());
  return sd->sd_bus_reply_method_return(m, "");
}

// A method that only calls the core, with no argument.
template <command::result (command::core::*Call)()>
int call(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return reply(m, error, (of(userdata)->player->*Call)());
}

template <command::pause_change Change>
int pause(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  connection* c = of(userdata);
  // Nothing to play or pause: no effect, as the interface has it.
  if (c->player->state().idle) return sd->sd_bus_reply_method_return(m, "");
  return reply(m, error, c->player->pause(Change));
}

int next(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return reply(m, error, of(userdata)->player->playlist_next(command::held_audio::drop));
}

int raise(sd_bus_message* m, void*, sd_bus_error*) { return sd->sd_bus_reply_method_return(m, ""); }

int seek(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  int64_t offset;
  if (const int r = sd->sd_bus_message_read(m, "x", &offset); r < 0) return r;
  connection* c = of(userdata);
  if (!c->now().can_seek) return sd->sd_bus_reply_method_return(m, "");
  return reply(m, error, c->player->seek(static_cast<double>(offset) / 1e6, command::seek_mode::relative,
                                         command::held_audio::drop));
}

int set_position(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  const char* track;
  int64_t position;
  if (const int r = sd->sd_bus_message_read(m, "ox", &track, &position); r < 0) return r;
  connection* c = of(userdata);
  const view v = c->now();
  // A position for another track, or outside this one, is ignored.
  if (!v.can_seek || v.track.id != track || position < 0 || (v.track.length_us && position > *v.track.length_us))
    return sd->sd_bus_reply_method_return(m, "");
  return reply(m, error, c->player->seek(static_cast<double>(position) / 1e6, command::seek_mode::absolute,
                                         command::held_audio::drop));
}

int open_uri(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  const char* uri;
  if (const int r = sd->sd_bus_message_read(m, "s", &uri); r < 0) return r;
  const auto name = name_of_uri(uri);
  if (!name || name->empty()) return sd->sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "Not a file:// or http(s):// URI.");
  return reply(m, error, of(userdata)->player->loadfile(*name, command::load_mode::replace));
}

// Properties. sd-bus calls the getters for Get, GetAll and the values that
// PropertiesChanged carries.

int put_string(sd_bus_message* reply, const std::string& s) { return sd->sd_bus_message_append(reply, "s", s.c_str()); }

template <bool Value>
int flag(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd->sd_bus_message_append(reply, "b", Value);
}

int identity(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return put_string(reply, "sorvan");
}

int uri_schemes(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd->sd_bus_message_append(reply, "as", 3, "file", "http", "https");
}

int mime_types(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd->sd_bus_message_append(reply, "as", 2, "audio/mpeg", "audio/x-mpeg");
}

int playback_status(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                    sd_bus_error*) {
  return put_string(reply, of(userdata)->now().playback);
}

int rate(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd->sd_bus_message_append(reply, "d", 1.0);
}

// The player plays at its one rate: another is ignored, as the interface
// allows.
int set_rate(sd_bus*, const char*, const char*, const char*, sd_bus_message*, void*, sd_bus_error*) { return 0; }

int volume(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
  return sd->sd_bus_message_append(reply, "d", of(userdata)->now().volume);
}

int set_volume(sd_bus*, const char*, const char*, const char*, sd_bus_message* value, void* userdata,
               sd_bus_error* error) {
  double v;
  if (const int r = sd->sd_bus_message_read(value, "d", &v); r < 0) return r;
  if (!std::isfinite(v)) return sd->sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "The volume is no number.");
  const command::result r = of(userdata)->player->set_volume(std::clamp(v, 0.0, 1.0) * 100);
  return r.ok() ? 0 : sd->sd_bus_error_set(error, REFUSED, escape_text(r.error).c_str());
}

int position(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
  const command::status s = of(userdata)->player->state();
  return sd->sd_bus_message_append(reply, "x", static_cast<int64_t>(std::llround(s.time_pos.value_or(0) * 1e6)));
}

// One entry of the metadata dictionary.
template <typename... Values>
int entry(sd_bus_message* reply, const char* key, const char* type, Values... values) {
  int r = sd->sd_bus_message_open_container(reply, 'e', "sv");
  if (r >= 0) r = sd->sd_bus_message_append(reply, "s", key);
  if (r >= 0) r = sd->sd_bus_message_open_container(reply, 'v', type);
  if (r >= 0) r = sd->sd_bus_message_append(reply, type, values...);
  if (r >= 0) r = sd->sd_bus_message_close_container(reply);
  if (r >= 0) r = sd->sd_bus_message_close_container(reply);
  return r;
}

int metadata(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
  const view::track_data t = of(userdata)->now().track;
  int r = sd->sd_bus_message_open_container(reply, 'a', "{sv}");
  if (r >= 0) r = entry(reply, "mpris:trackid", "o", t.id.c_str());
  if (t.id != NO_TRACK) {
    if (r >= 0 && t.length_us) r = entry(reply, "mpris:length", "x", *t.length_us);
    if (r >= 0) r = entry(reply, "xesam:title", "s", t.title.c_str());
    if (r >= 0 && !t.artist.empty()) r = entry(reply, "xesam:artist", "as", 1, t.artist.c_str());
    if (r >= 0 && !t.album.empty()) r = entry(reply, "xesam:album", "s", t.album.c_str());
    if (r >= 0) r = entry(reply, "xesam:url", "s", t.url.c_str());
  }
  if (r >= 0) r = sd->sd_bus_message_close_container(reply);
  return r;
}

#define MPRIS_FLAG(name, field)                                                                                  \
  int name(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) { \
    return sd->sd_bus_message_append(reply, "b", of(userdata)->now().field);                                         \
  }
MPRIS_FLAG(can_go_next, can_next)
MPRIS_FLAG(can_go_previous, can_previous)
MPRIS_FLAG(can_play, can_play)
MPRIS_FLAG(can_pause, can_pause)
MPRIS_FLAG(can_seek, can_seek)
#undef MPRIS_FLAG

constexpr uint64_t U = SD_BUS_VTABLE_UNPRIVILEGED;
constexpr uint64_t CONST = SD_BUS_VTABLE_PROPERTY_CONST;
constexpr uint64_t CHANGES = SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE;

// A vtable's start entry, its format reference set when the library is
// loaded (the library's macro would link it at start).
sd_bus_vtable vtable_start() {
  sd_bus_vtable v{};
  v.type = _SD_BUS_VTABLE_START;
  v.x.start.element_size = sizeof(sd_bus_vtable);
  v.x.start.features = _SD_BUS_VTABLE_PARAM_NAMES;
  return v;
}

// The tables take the loaded library's format reference at the first open:
// they stay writable for that.
sd_bus_vtable root_vtable[] = {
    vtable_start(),
    SD_BUS_METHOD("Raise", "", "", raise, U),
    SD_BUS_METHOD("Quit", "", "", call<&command::core::quit>, U),
    SD_BUS_PROPERTY("CanQuit", "b", flag<true>, 0, CONST),
    SD_BUS_PROPERTY("CanRaise", "b", flag<false>, 0, CONST),
    SD_BUS_PROPERTY("HasTrackList", "b", flag<false>, 0, CONST),
    SD_BUS_PROPERTY("Identity", "s", identity, 0, CONST),
    SD_BUS_PROPERTY("SupportedUriSchemes", "as", uri_schemes, 0, CONST),
    SD_BUS_PROPERTY("SupportedMimeTypes", "as", mime_types, 0, CONST),
    SD_BUS_VTABLE_END,
};

sd_bus_vtable player_vtable[] = {
    vtable_start(),
    SD_BUS_METHOD("Next", "", "", next, U),
    SD_BUS_METHOD("Previous", "", "", call<&command::core::playlist_prev>, U),
    SD_BUS_METHOD("Pause", "", "", pause<command::pause_change::on>, U),
    SD_BUS_METHOD("PlayPause", "", "", pause<command::pause_change::cycle>, U),
    SD_BUS_METHOD("Stop", "", "", call<&command::core::stop>, U),
    SD_BUS_METHOD("Play", "", "", pause<command::pause_change::off>, U),
    SD_BUS_METHOD("Seek", "x", "", seek, U),
    SD_BUS_METHOD("SetPosition", "ox", "", set_position, U),
    SD_BUS_METHOD("OpenUri", "s", "", open_uri, U),
    SD_BUS_SIGNAL("Seeked", "x", 0),
    SD_BUS_PROPERTY("PlaybackStatus", "s", playback_status, 0, CHANGES),
    SD_BUS_WRITABLE_PROPERTY("Rate", "d", rate, set_rate, 0, CHANGES | U),
    SD_BUS_PROPERTY("Metadata", "a{sv}", metadata, 0, CHANGES),
    SD_BUS_WRITABLE_PROPERTY("Volume", "d", volume, set_volume, 0, CHANGES | U),
    // The position moves all the time: asked for, never announced.
    SD_BUS_PROPERTY("Position", "x", position, 0, 0),
    SD_BUS_PROPERTY("MinimumRate", "d", rate, 0, CONST),
    SD_BUS_PROPERTY("MaximumRate", "d", rate, 0, CONST),
    SD_BUS_PROPERTY("CanGoNext", "b", can_go_next, 0, CHANGES),
    SD_BUS_PROPERTY("CanGoPrevious", "b", can_go_previous, 0, CHANGES),
    SD_BUS_PROPERTY("CanPlay", "b", can_play, 0, CHANGES),
    SD_BUS_PROPERTY("CanPause", "b", can_pause, 0, CHANGES),
    SD_BUS_PROPERTY("CanSeek", "b", can_seek, 0, CHANGES),
    SD_BUS_PROPERTY("CanControl", "b", flag<true>, 0, CONST),
    SD_BUS_VTABLE_END,
};

std::string bus_error(const char* what, int r) { return std::string(what) + ": " + std::strerror(-r); }

// Tells the bus what changed since it was told last.
void announce(connection& c) {
  const view v = c.now();
  if (c.told) {
    std::vector<const char*> names;
    if (v.playback != c.told->playback) names.push_back("PlaybackStatus");
    if (!(v.track == c.told->track)) names.push_back("Metadata");
    if (v.volume != c.told->volume) names.push_back("Volume");
    if (v.can_next != c.told->can_next) names.push_back("CanGoNext");
    if (v.can_previous != c.told->can_previous) names.push_back("CanGoPrevious");
    if (v.can_play != c.told->can_play) names.push_back("CanPlay");
    if (v.can_pause != c.told->can_pause) names.push_back("CanPause");
    if (v.can_seek != c.told->can_seek) names.push_back("CanSeek");
    if (!names.empty()) {
      names.push_back(nullptr);
      sd->sd_bus_emit_properties_changed_strv(c.bus, OBJECT, PLAYER, const_cast<char**>(names.data()));
    }
  }
  c.told = v;
  if (c.seeked) {
    c.seeked = false;
    const command::status s = c.player->state();
    sd->sd_bus_emit_signal(c.bus, OBJECT, PLAYER, "Seeked", "x",
                       static_cast<int64_t>(std::llround(s.time_pos.value_or(0) * 1e6)));
  }
}

}  // namespace

std::unique_ptr<server> server::open(std::string* error) {
  if (!sd) {
    std::string why;
    sd = load_sdbus_library(&why);
    if (!sd) {
      *error = "the D-Bus library cannot be loaded (" + why + ")";
      return nullptr;
    }
    root_vtable[0].x.start.vtable_format_reference = sd->sd_bus_object_vtable_format;
    player_vtable[0].x.start.vtable_format_reference = sd->sd_bus_object_vtable_format;
  }
  auto c = std::make_unique<connection>();
  int r = sd->sd_bus_open_user(&c->bus);
  if (r < 0) {
    *error = bus_error("no session bus", r);
    return nullptr;
  }
  sd->sd_bus_set_method_call_timeout(c->bus, NAME_TIMEOUT_US);
  r = sd->sd_bus_add_object_vtable(c->bus, &c->slots[0], OBJECT, ROOT, root_vtable, c.get());
  if (r >= 0) r = sd->sd_bus_add_object_vtable(c->bus, &c->slots[1], OBJECT, PLAYER, player_vtable, c.get());
  if (r < 0) {
    *error = bus_error("cannot serve MPRIS", r);
    return nullptr;
  }
  std::string name = BUS_NAME;
  r = sd->sd_bus_request_name(c->bus, name.c_str(), 0);
  if (r == -EEXIST) {
    // Another player has the name: this one is an instance beside it.
    name += ".instance" + std::to_string(getpid());
    r = sd->sd_bus_request_name(c->bus, name.c_str(), 0);
  }
  if (r < 0) {
    *error = bus_error(("cannot take the name " + name).c_str(), r);
    return nullptr;
  }
  return std::unique_ptr<server>(new server(std::move(c), std::move(name)));
}

server::server(std::unique_ptr<connection> c, std::string name) : bus_(std::move(c)), name_(std::move(name)) {}

server::~server() = default;

void server::add_fds(std::vector<pollfd>& fds) const {
  if (bus_->broken) return;
  const int fd = sd->sd_bus_get_fd(bus_->bus);
  const int events = sd->sd_bus_get_events(bus_->bus);
  if (fd >= 0 && events >= 0) fds.push_back({fd, static_cast<short>(events), 0});
}

int server::timeout_ms() const {
  uint64_t at;
  if (bus_->broken || sd->sd_bus_get_timeout(bus_->bus, &at) < 0 || at == UINT64_MAX) return -1;
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
  if (at <= now) return 0;
  const uint64_t ms = (at - now + 999) / 1000;
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

void server::service(command::core& player) {
  connection& c = *bus_;
  if (c.broken) return;
  c.player = &player;
  for (int i = 0; i < PROCESS_BUDGET; i++) {
    const int r = sd->sd_bus_process(c.bus, nullptr);
    if (r < 0) {
      c.broken = true;  // the bus is gone; nothing of it may stop the music
      break;
    }
    if (r == 0) break;
  }
  if (!c.broken) announce(c);
  c.player = nullptr;
}

void server::notify(const command::event& e, command::core&) {
  // The new position is known once the player has moved: sent at the next
  // service, with every other change.
  if (e.what == command::event::kind::seek) bus_->seeked = true;
}

}  // namespace mpris

#else  // without sd-bus

namespace mpris {

struct server::connection {};

std::unique_ptr<server> server::open(std::string* error) {
  *error = "this player was built without D-Bus support";
  return nullptr;
}
server::server(std::unique_ptr<connection> c, std::string name) : bus_(std::move(c)), name_(std::move(name)) {}
server::~server() = default;
void server::add_fds(std::vector<pollfd>&) const {}
int server::timeout_ms() const { return -1; }
void server::service(command::core&) {}
void server::notify(const command::event&, command::core&) {}

}  // namespace mpris

#endif
