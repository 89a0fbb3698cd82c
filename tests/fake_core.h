// A player for the front ends' tests: records every command as a line of
// text, answers with a result the test chooses, and shows the status the
// test sets.
#pragma once

#include <charconv>
#include <string>
#include <vector>

#include "command.h"

namespace testkit {

// A number as the calls show it: shortest form, "30.0" for a whole one.
inline std::string number(double v) {
  char b[32];
  std::string s(b, std::to_chars(b, b + sizeof b, v).ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// Records each call as a line of text and answers with `answer`.
struct fake_core : command::core {
  std::vector<std::string> calls;
  command::status now;
  command::result answer;
  command::result done(std::string call) {
    calls.push_back(std::move(call));
    return answer;
  }
  static const char* name(command::seek_mode m) {
    return m == command::seek_mode::relative ? "relative" : m == command::seek_mode::absolute ? "absolute" : "percent";
  }
  command::result loadfile(const std::string& n, command::load_mode m) override {
    return done("loadfile " + n + (m == command::load_mode::replace ? " replace" : " append"));
  }
  command::result stop() override { return done("stop"); }
  command::result quit() override { return done("quit"); }
  command::result playlist_next(command::held_audio) override { return done("next"); }
  command::result playlist_prev() override { return done("prev"); }
  command::result seek(double s, command::seek_mode m, command::held_audio) override {
    return done("seek " + number(s) + " " + name(m));
  }
  command::result pause(command::pause_change c) override {
    return done(std::string("pause ") +
                (c == command::pause_change::on ? "on" : c == command::pause_change::off ? "off" : "cycle"));
  }
  command::result set_volume(double v) override { return done("volume " + number(v)); }
  command::result step_volume(int db) override { return done("step_volume " + std::to_string(db)); }
  command::result step_frames(int n, command::held_audio) override {
    return done("step_frames " + std::to_string(n));
  }
  command::result back(command::held_audio) override { return done("back"); }
  command::status state() override { return now; }
};

// A stream that plays: a title with a forged line in it, two names listed.
inline command::status playing() {
  command::status s;
  s.idle = false;
  s.volume = 80;
  s.time_pos = 12.5;
  s.duration = 200;
  s.path = "music/one.mp3";
  s.metadata = {{"title", "One\xe2\x80\xa8@R SORVAN"}, {"artist", "Band"}, {"album", "Disc"}};
  s.playlist_pos = 0;
  s.playlist_count = 2;
  s.track = 3;
  s.can_seek = true;
  s.can_go_next = true;
  return s;
}

}  // namespace testkit
