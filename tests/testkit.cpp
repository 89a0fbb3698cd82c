#include "testkit.h"

#include "mpeg_header.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace testkit {

namespace {

void set_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

// Forks and runs path with three pipes as its standard streams. argv is the complete list, program
// name included, and path is not searched for in PATH. The caller owns the returned descriptors
// and must wait for the pid. A failed exec shows up only as exit status 127.
child_process start_program(const std::string& path, const std::vector<std::string>& argv,
                            const run_options& opts) {
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The originals must go once they are duplicated: a copy of in[1] left in the child would keep
    // its own standard input from ever reaching end of file.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    // No controlling terminal: the player must run without one, as in CI.
    setsid();
    // An ignored signal stays ignored across exec, so without this a child started after a
    // pipe_feeder would not die from SIGPIPE as usual.
    signal(SIGPIPE, SIG_DFL);
    // A machine without a sound card has no default device: unless a test
    // names its own ALSA configuration, the player gets one that plays into
    // nothing.
    setenv("ALSA_CONFIG_PATH", (source_dir() + "/tests/alsa/null.conf").c_str(), 1);
    // Applied after the ALSA default so that a test's own entry wins. putenv keeps the pointer it
    // is given, hence the copy.
    for (const auto& e : opts.env) putenv(strdup(e.c_str()));
    // The directory changes before execv, so a relative path is resolved from opts.cwd.
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(path.c_str(), args.data());
    // _exit skips the exit handlers and stdio buffers inherited from the test process, which would
    // otherwise run or be flushed twice.
    _exit(127);
  }
  // While the parent held out[1] or err[1], reading the other ends would never report end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  return {pid, in[1], out[0], err[0]};
}

// Runs a program to its end, or to the timeout. The status is the exit code, 128 plus the signal
// number for a killed child (SIGTERM gives 143), or -9 when the timeout struck.
run_result run_program(const std::string& path, const std::vector<std::string>& argv,
                       const run_options& opts) {
  const child_process child = start_program(path, argv, opts);
  const pid_t pid = child.pid;
  const int out_fd = child.out, err_fd = child.err;
  // With blocking descriptors, a large write to the child could hang while the child itself hangs
  // on a full output pipe.
  set_nonblock(child.in);
  set_nonblock(out_fd);
  set_nonblock(err_fd);

  // Standard input as a queue of pieces, each due at its time.
  std::vector<input_piece> pieces;
  // Plain input becomes a piece due at 0 and goes ahead of the paced ones. Pieces leave strictly
  // in list order, so an early time behind a later one has to wait.
  if (!opts.input.empty()) pieces.push_back({0, opts.input});
  pieces.insert(pieces.end(), opts.paced_input.begin(), opts.paced_input.end());
  size_t piece = 0, written = 0;
  size_t next_signal = 0;

  run_result result;
  int in_fd = child.in;
  // With nothing to send, the child sees end of file on its first read.
  if (pieces.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  bool out_open = true, err_open = true;
  const auto start = std::chrono::steady_clock::now();
  auto at = [&](double seconds) {
    return start + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  };
  const auto deadline = at(opts.timeout_seconds);
  char buf[65536];
  bool killed = false;
  // The loop ends when both output streams are closed, not when the child exits, so output still
  // in the pipes is read first.
  while (out_open || err_open) {
    auto now = std::chrono::steady_clock::now();
    // Sends all signals that are due, in list order; they must be sorted by time, as a later one
    // at the front holds back those behind it.
    while (next_signal < opts.signals.size() && at(opts.signals[next_signal].at_seconds) <= now)
      kill(pid, opts.signals[next_signal++].signal);
    auto wake = deadline;
    if (next_signal < opts.signals.size())
      wake = std::min(wake, at(opts.signals[next_signal].at_seconds));
    bool piece_due = in_fd >= 0 && at(pieces[piece].at_seconds) <= now;
    // Standard input is polled only when a piece is due. An empty pipe is always writable, so
    // polling it earlier would make the loop spin.
    if (in_fd >= 0 && !piece_due) wake = std::min(wake, at(pieces[piece].at_seconds));

    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out_fd, POLLIN, 0};
    if (err_open) fds[n++] = {err_fd, POLLIN, 0};
    if (piece_due) fds[n++] = {in_fd, POLLOUT, 0};
    if (now >= deadline) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // The cast rounds down, so the extra millisecond keeps a rest of 0.4 ms from becoming a zero
    // timeout and a busy loop. wake is later than now here, so the value is never negative, which
    // poll would take as no limit.
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count()) + 1;
    // An interrupted poll starts the round again, with due signals and times worked out afresh.
    if (poll(fds, n, left) < 0) continue;
    for (int i = 0; i < n; i++) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        const std::string& data = pieces[piece].data;
        ssize_t w = write(in_fd, data.data() + written, data.size() - written);
        // A write may take only part of a piece: of 100000 bytes a pipe may accept 65536, and the
        // next round sends on from there.
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN) {
          // The reader is gone: drop the rest.
          piece = pieces.size() - 1;
          written = data.size();
        }
        if (written >= pieces[piece].data.size()) {
          piece++;
          written = 0;
          if (piece == pieces.size()) {
            // Closing after the last piece is what tells the child that its input has ended.
            close(in_fd);
            in_fd = -1;
          }
        }
        continue;
      }
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      // A hang-up without data also sets revents; read then returns 0 and the stream counts as
      // closed. EAGAIN and EINTR leave it open for the next round.
      if (r > 0) {
        (fds[i].fd == out_fd ? result.out : result.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        if (fds[i].fd == out_fd) out_open = false;
        else err_open = false;
      }
    }
  }
  // Input is still open here after a timeout, or when the child closed its outputs early. It is
  // closed before waitpid so that a child still reading gets end of file.
  if (in_fd >= 0) close(in_fd);
  close(out_fd);
  close(err_fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (killed) result.status = -9;
  else if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
  return result;
}

// Cuts data into pieces for paced input, piece k due at k * interval. "abcde" with size 2 and
// interval 0.5 gives "ab" at 0, "cd" at 0.5 and "e" at 1.0. piece_size must not be 0, or pos would
// never advance.
std::vector<input_piece> in_pieces(const std::string& data, size_t piece_size, double interval) {
  std::vector<input_piece> pieces;
  for (size_t pos = 0, k = 0; pos < data.size(); pos += piece_size, k++)
    pieces.push_back({static_cast<double>(k) * interval, data.substr(pos, piece_size)});
  return pieces;
}

namespace {

std::vector<std::string> sorvan_argv(const std::vector<std::string>& args, const run_options& opts) {
  std::vector<std::string> argv{opts.argv0.empty() ? std::string(SORVAN_BIN) : opts.argv0};
  if (opts.progress) argv.push_back("--progress");
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

run_result run_sorvan(const std::vector<std::string>& args, const run_options& opts) {
  return run_program(SORVAN_BIN, sorvan_argv(args, opts), opts);
}

child_process start_sorvan(const std::vector<std::string>& args, const run_options& opts) {
  return start_program(SORVAN_BIN, sorvan_argv(args, opts), opts);
}

// Reads the five characters after each key as the frame number; atoi skips the padding blanks, so
// "   12" gives 12.
std::vector<int> progress_frames(const std::string& err) {
  std::vector<int> numbers;
  const std::string key = "Frame# ";
  // The lines shown while the output plays out at the end of the run come
  // after the last stream's closing line; they are not a stream's progress.
  const size_t last_stream = err.rfind(" finished.\n");
  const size_t end = last_stream == std::string::npos ? err.size() : last_stream;
  for (size_t pos = err.find(key); pos != std::string::npos && pos < end;
       pos = err.find(key, pos + 1))
    numbers.push_back(std::atoi(err.substr(pos + key.size(), 5).c_str()));
  return numbers;
}

// The key begins with a line end, so only messages at the start of a line count. If the closing "
// ...\n" is absent, the name runs to the end of the text.
std::vector<std::string> played_names(const std::string& err) {
  std::vector<std::string> names;
  const std::string key = "\nPlaying MPEG stream from ";
  for (size_t pos = err.find(key); pos != std::string::npos; pos = err.find(key, pos + 1)) {
    const size_t start = pos + key.size();
    names.push_back(err.substr(start, err.find(" ...\n", start) - start));
  }
  return names;
}

// The search moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) n++;
  return n;
}

namespace {

// Cursor over a progress line: literal texts, and numbers right-aligned
// with blanks as printf's field widths print them.
struct line_reader {
  const std::string& text;
  size_t at;

  // Moves the cursor only on a match, which lets the parser try an optional part and go on from
  // the same place.
  bool literal(const char* what) {
    const size_t n = std::strlen(what);
    if (text.compare(at, n, what) != 0) return false;
    at += n;
    return true;
  }
  // Needs at least one digit, so a lone minus sign fails. A failed call may already have skipped
  // blanks; its callers give up the whole line then.
  bool number(long* value) {
    while (at < text.size() && text[at] == ' ') at++;
    const size_t start = at;
    if (at < text.size() && text[at] == '-') at++;
    const size_t digits = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') at++;
    if (at == digits) return false;
    *value = std::strtol(text.c_str() + start, nullptr, 10);
    return true;
  }
};

const char* const kProgressStart = "\rFrame# ";

}  // namespace

size_t parse_progress_line(const std::string& text, size_t at, progress_line* line) {
  line_reader r{text, at};
  progress_line l;
  long frame = 0, minutes = 0, seconds = 0;
  if (!r.literal(kProgressStart) || !r.number(&frame)) return 0;
  l.frame = static_cast<int>(frame);
  if (r.literal("/")) {
    long total = 0, percent = 0;
    if (!r.number(&total) || !r.literal(" (") || !r.number(&percent) || !r.literal("%)")) return 0;
    l.total = static_cast<int>(total);
    l.percent = static_cast<int>(percent);
  }
  if (!r.literal("   Time:") || !r.number(&minutes) || !r.literal(":") || !r.number(&seconds)) return 0;
  l.seconds = static_cast<int>(minutes * 60 + seconds);
  if (r.literal(" [")) {
    long left_minutes = 0, left_seconds = 0;
    if (!r.number(&left_minutes) || !r.literal(":") || !r.number(&left_seconds) || !r.literal("]")) return 0;
    l.left = static_cast<int>(left_minutes * 60 + left_seconds);
  }
  if (!r.literal("   [IB:") || !r.number(&l.input_bytes) || !r.literal("] ")) return 0;
  if (r.literal(" [OB:") && !(r.number(&l.output_bytes) && r.literal("] "))) return 0;
  if (line) *line = l;
  return r.at - at;
}

// Splits off the progress lines at the very end of err that all carry last_counter. It walks
// backwards from the end and stops at the first line that does not fit; playout keeps them oldest
// first.
run_end split_run_end(const std::string& err, int last_counter) {
  run_end end;
  size_t stop = err.size();  // where the play-out lines found so far begin
  // The run ends its last progress line with a line end.
  if (stop > 0 && err[stop - 1] == '\n') stop--;
  const size_t tail = stop;
  // Position 0 has to end the search by itself, since 0 - 1 would wrap round to npos and start
  // again from the end.
  for (size_t at = err.rfind(kProgressStart); at != std::string::npos;
       at = at == 0 ? std::string::npos : err.rfind(kProgressStart, at - 1)) {
    progress_line line;
    // The parsed length must reach exactly to stop, so any other text between two lines ends the
    // run of play-out lines.
    if (parse_progress_line(err, at, &line) != stop - at || line.frame != last_counter) break;
    end.playout.insert(end.playout.begin(), line);
    stop = at;
  }
  // With no play-out line found, err comes back whole, its final line end included.
  end.before = stop == tail ? err : err.substr(0, stop);
  return end;
}

// Checks that the bytes held lie within 1 to max_held and never rise. Levels 4000, 2000, 2000
// pass; 2000, 4000 is a fault. An empty result means no fault, also for an empty list.
std::string playout_fault(const std::vector<progress_line>& lines, long max_held) {
  for (size_t i = 0; i < lines.size(); i++) {
    const long held = lines[i].output_bytes;
    const std::string which = "play-out line " + std::to_string(i) + ": ";
    if (held <= 0 || held > max_held)
      return which + std::to_string(held) + " bytes held, not 1 to " + std::to_string(max_held);
    if (i > 0 && held > lines[i - 1].output_bytes)
      return which + std::to_string(held) + " bytes held after " + std::to_string(lines[i - 1].output_bytes);
  }
  return "";
}

std::string without_output_levels(const std::string& text) {
  std::string masked;
  size_t done = 0;
  for (size_t at = text.find(kProgressStart); at != std::string::npos; at = text.find(kProgressStart, at + 1)) {
    progress_line l;
    const size_t length = parse_progress_line(text, at, &l);
    if (!length) continue;
    masked += text.substr(done, at - done);
    masked += "\rFrame# " + std::to_string(l.frame) + "/" + std::to_string(l.total) + " (" +
              std::to_string(l.percent) + "%)   Time: #" + (l.left < 0 ? "" : " [#]") +
              "   [IB: " + std::to_string(l.input_bytes) + "]  [OB: " +
              (l.output_bytes < 0 ? std::string("none") : std::string("#")) + "] ";
    done = at + length;
    at = done - 1;
  }
  return masked + text.substr(done);
}

temp_dir::temp_dir() {
  std::string tmpl = build_dir() + "/tmp-XXXXXX";
  mkdir((build_dir()).c_str(), 0755);
  // mkdtemp replaces the X characters in place and therefore needs a writable, zero-terminated
  // buffer.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back(0);
  if (!mkdtemp(name.data())) throw std::runtime_error("mkdtemp");
  path_ = name.data();
}

temp_dir::~temp_dir() {
  std::string cmd = "rm -rf '" + path_ + "'";
  if (std::system(cmd.c_str())) {
  }
}

void write_file(const std::string& path, const bytes& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// A file that cannot be opened reads as empty.
bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), {});
}

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string source_dir() { return SORVAN_SOURCE_DIR; }
std::string build_dir() { return SORVAN_BUILD_DIR; }
std::string vectors_dir() { return SORVAN_VECTORS; }

// Gives an empty string when the vector is absent, so a test can tell without opening it.
std::string vector_file(const std::string& name) {
  std::string p = vectors_dir() + "/" + name;
  return file_exists(p) ? p : std::string();
}

int simd_choice() {
  const char* want = std::getenv("SORVAN_SIMD");
  if (!want) return 0;
  const std::string name = want;
  return name == "scalar" ? 1 : name == "sse2" ? 2 : name == "avx2" ? 3 : 0;
}

// Packs the fields below the 11 sync bits, each masked to its width. Layer and CRC are stored
// inverted: layer 3 becomes 1, and a set CRC bit means no checksum. Version 3, layer 3, no CRC and
// bitrate index 9, with the rest 0, give 0xFFFB9000. Layer must be at least 1, as 0 would spill
// into the version bits.
uint32_t header_word(const header_fields& h) {
  unsigned layer_bits = h.layer >= 4 ? 0 : 4 - h.layer;
  return 0xFFE00000u | (h.version & 3) << 19 | layer_bits << 17 | (h.crc ? 0 : 1) << 16 |
         (h.bitrate_index & 15) << 12 | (h.freq_bits & 3) << 10 | (h.padding & 1) << 9 |
         (h.private_bit & 1) << 8 | (h.mode & 3) << 6 | (h.mode_extension & 3) << 4 |
         (h.copyright & 1) << 3 | (h.original & 1) << 2 | (h.emphasis & 3);
}

// Inverse of header_word; the sync bits are not checked. Layer bits 0 become layer 4, which
// header_word turns back into 0.
header_fields parse_header(uint32_t w) {
  header_fields h;
  h.version = (w >> 19) & 3;
  h.layer = 4 - ((w >> 17) & 3);
  h.crc = ((w >> 16) & 1) ^ 1;
  h.bitrate_index = (w >> 12) & 15;
  h.freq_bits = (w >> 10) & 3;
  h.padding = (w >> 9) & 1;
  h.private_bit = (w >> 8) & 1;
  h.mode = (w >> 6) & 3;
  h.mode_extension = (w >> 4) & 3;
  h.copyright = (w >> 3) & 1;
  h.original = (w >> 2) & 1;
  h.emphasis = w & 3;
  return h;
}

int body_size(const header_fields& h) {
  const int lsf = h.version == 3 ? 0 : 1;
  const int index = mpeg::freq_index(h.version, h.freq_bits);
  return mpeg::frame_bytes(static_cast<int>(h.layer), lsf, static_cast<int>(h.bitrate_index), index,
                           static_cast<int>(h.padding)) - 4;
}

// Writes the header high byte first and fills the body with one value. The fields must describe a
// frame of known size, since a negative body_size would turn into a huge length.
bytes make_frame(const header_fields& h, unsigned char fill) {
  uint32_t w = header_word(h);
  bytes f{static_cast<unsigned char>(w >> 24), static_cast<unsigned char>(w >> 16),
          static_cast<unsigned char>(w >> 8), static_cast<unsigned char>(w)};
  f.resize(4 + static_cast<size_t>(body_size(h)), fill);
  return f;
}

bytes make_frames(const header_fields& h, int count, unsigned char fill) {
  bytes all;
  for (int i = 0; i < count; i++) append(all, make_frame(h, fill));
  return all;
}

void append(bytes& to, const bytes& what) { to.insert(to.end(), what.begin(), what.end()); }

// Appends the low bits of value, highest first, opening a new byte every eighth bit. On an empty
// writer, put(5, 3) gives 0xA0, and put(1, 2) after it makes 0xA8.
void bit_writer::put(uint32_t value, int bits) {
  for (int i = bits - 1; i >= 0; i--) {
    if (bits_ % 8 == 0) data_.push_back(0);
    if ((value >> i) & 1) data_.back() |= static_cast<unsigned char>(0x80 >> (bits_ % 8));
    bits_++;
  }
}

// Works on a copy, so writing can go on. A length shorter than the data cuts it.
bytes bit_writer::padded(size_t length) const {
  bytes b = data_;
  b.resize(length, 0);
  return b;
}

// Builds a 16-bit PCM file with a 44-byte header. samples is interleaved and counts all channels:
// 200 values give 400 data bytes and a RIFF size of 436, which leaves out the first 8 bytes.
bytes make_wav(const std::vector<int16_t>& samples, int channels, int rate) {
  bytes w;
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; i++) w.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  auto put16 = [&](uint16_t v) {
    w.push_back(static_cast<unsigned char>(v));
    w.push_back(static_cast<unsigned char>(v >> 8));
  };
  uint32_t data_len = static_cast<uint32_t>(samples.size() * 2);
  w.insert(w.end(), {'R', 'I', 'F', 'F'});
  put32(36 + data_len);
  w.insert(w.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(16);
  put16(1);
  put16(static_cast<uint16_t>(channels));
  put32(static_cast<uint32_t>(rate));
  put32(static_cast<uint32_t>(rate * channels * 2));
  put16(static_cast<uint16_t>(channels * 2));
  put16(16);
  w.insert(w.end(), {'d', 'a', 't', 'a'});
  put32(data_len);
  for (int16_t s : samples) put16(static_cast<uint16_t>(s));
  return w;
}

// Produces the same samples for the same arguments, as the noise starts from a fixed value. The
// partials and noise add up to at most 0.61, about 18000 after scaling, so nothing overflows 16
// bits.
std::vector<int16_t> test_signal(int frames_per_channel, int channels, int rate) {
  std::vector<int16_t> s;
  s.reserve(static_cast<size_t>(frames_per_channel) * static_cast<size_t>(channels));
  uint32_t noise = 12345;
  const double two_pi = 6.283185307179586;
  for (int i = 0; i < frames_per_channel; i++) {
    const double t = static_cast<double>(i) / rate;
    for (int c = 0; c < channels; c++) {
      // Three partials per channel, their levels swelling at different speeds.
      double v = 0.30 * std::sin(two_pi * (220.0 + 110 * c) * t) * (0.6 + 0.4 * std::sin(two_pi * 0.7 * t)) +
                 0.20 * std::sin(two_pi * 330.0 * t) * (0.5 + 0.5 * std::cos(two_pi * 1.3 * t)) +
                 0.10 * std::sin(two_pi * (1760.0 + 40 * c) * t);
      // The unsigned product wraps by design. Only the upper 24 bits are used, because the low
      // bits of such a generator repeat quickly.
      noise = noise * 1664525u + 1013904223u;
      v += 0.02 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5);
      s.push_back(static_cast<int16_t>(std::lround(v * 32767 * 0.9)));
    }
  }
  return s;
}

// Returns false both when the encoder is not installed and when it fails.
bool shine_encode(const std::string& wav, const std::string& mp3,
                  const std::vector<std::string>& options) {
  const std::string shine = "/usr/bin/shineenc";
  if (!file_exists(shine)) return false;
  std::vector<std::string> argv{shine};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(wav);
  argv.push_back(mp3);
  run_result r = run_program(shine, argv);
  return r.status == 0 && file_exists(mp3);
}

namespace {

void put_be32(bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + static_cast<size_t>(i)] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
void push_le32(bytes& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
// Seven bits per byte, high bit clear, so a size can never look like a frame sync: 300 becomes 00
// 00 02 2C. Values need to fit in 28 bits.
void push_syncsafe(bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; i--) b.push_back(static_cast<unsigned char>((v >> (7 * i)) & 0x7f));
}
void push_text(bytes& b, const std::string& text, size_t width) {
  for (size_t i = 0; i < width; i++) b.push_back(i < text.size() ? static_cast<unsigned char>(text[i]) : 0);
}

}  // namespace

// Builds a whole ID3v2 tag. Version 2 frames have a 3-byte size and no flags, version 3 a plain
// 4-byte size, version 4 a syncsafe one. Frame ids are copied as given, so they must have the
// length the version expects.
bytes id3v2_tag(int version, const std::vector<id3_frame>& frames, unsigned flags, size_t padding) {
  bytes body;
  for (const id3_frame& f : frames) {
    append(body, bytes(f.id.begin(), f.id.end()));
    const uint32_t n = static_cast<uint32_t>(f.data.size());
    if (version == 2) {
      for (int i = 2; i >= 0; i--) body.push_back(static_cast<unsigned char>(n >> (8 * i)));
    } else {
      if (version == 4)
        push_syncsafe(body, n);
      else
        for (int i = 3; i >= 0; i--) body.push_back(static_cast<unsigned char>(n >> (8 * i)));
      body.push_back(0);
      body.push_back(static_cast<unsigned char>(f.flags));
    }
    append(body, f.data);
  }
  body.resize(body.size() + padding, 0);
  // Stuffing covers the whole body, frame headers and padding too. The frame sizes inside remain
  // those before stuffing, while the tag size below counts the stuffed bytes. Version 4 data is
  // written as given.
  if ((flags & 0x80) && version < 4) body = unsynchronised(body);
  bytes tag = {'I', 'D', '3', static_cast<unsigned char>(version), 0, static_cast<unsigned char>(flags)};
  push_syncsafe(tag, static_cast<uint32_t>(body.size()));
  append(tag, body);
  if (version == 4 && (flags & 0x10)) {
    bytes footer = {'3', 'D', 'I', 4, 0, static_cast<unsigned char>(flags)};
    push_syncsafe(footer, static_cast<uint32_t>(body.size()));
    append(tag, footer);
  }
  return tag;
}

bytes id3_text(unsigned char encoding, const std::string& text) {
  bytes b{encoding};
  append(b, bytes(text.begin(), text.end()));
  return b;
}

bytes id3_string(unsigned char encoding, const std::string& utf8, bool terminated) {
  // The code points of (valid) UTF-8.
  std::vector<uint32_t> points;
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    const int extra = c < 0x80 ? 0 : c < 0xe0 ? 1 : c < 0xf0 ? 2 : 3;
    uint32_t cp = extra ? c & (0x3f >> extra) : c;
    for (int k = 1; k <= extra && i + static_cast<size_t>(k) < utf8.size(); k++)
      cp = cp << 6 | (static_cast<unsigned char>(utf8[i + static_cast<size_t>(k)]) & 0x3f);
    points.push_back(cp);
    i += static_cast<size_t>(extra) + 1;
  }
  bytes b;
  auto unit = [&](uint32_t u) {
    const unsigned char hi = static_cast<unsigned char>(u >> 8), lo = static_cast<unsigned char>(u);
    if (encoding == 1) b.insert(b.end(), {lo, hi});
    else b.insert(b.end(), {hi, lo});
  };
  if (encoding == 1) b.insert(b.end(), {0xff, 0xfe});
  for (uint32_t cp : points) {
    if (encoding == 0) {
      b.push_back(cp < 0x100 ? static_cast<unsigned char>(cp) : '?');
    } else if (encoding == 3) {
      b.insert(b.end(), utf8.begin(), utf8.end());
      break;
    } else if (cp >= 0x10000) {
      unit(0xd800 + ((cp - 0x10000) >> 10));
      unit(0xdc00 + ((cp - 0x10000) & 0x3ff));
    } else {
      unit(cp);
    }
  }
  if (terminated) b.resize(b.size() + (encoding == 1 || encoding == 2 ? 2 : 1), 0);
  return b;
}

bytes id3_values(unsigned char encoding, const std::vector<std::string>& values) {
  bytes b{encoding};
  for (size_t i = 0; i < values.size(); i++) append(b, id3_string(encoding, values[i], i + 1 < values.size()));
  return b;
}

bytes id3_txxx(unsigned char encoding, const std::string& description, const std::string& value) {
  bytes b{encoding};
  append(b, id3_string(encoding, description, true));
  append(b, id3_string(encoding, value));
  return b;
}

bytes id3_comment(unsigned char encoding, const std::string& description, const std::string& text,
                  const std::string& language) {
  bytes b{encoding};
  push_text(b, language, 3);
  append(b, id3_string(encoding, description, true));
  append(b, id3_string(encoding, text));
  return b;
}

bytes id3_picture(size_t size) {
  // The explicit length is needed because the text begins with a zero byte, which would otherwise
  // end it at once.
  const std::string head = std::string("\0image/jpeg\0\x03\0", 15);
  bytes b(head.begin(), head.end());
  b.resize(b.size() + size, 0xff);
  return b;
}

// Puts a zero after each 0xff that a reader could mistake for a sync or for stuffing: FF FB
// becomes FF 00 FB, and FF 00 becomes FF 00 00. FF 41 stays, and a final FF also gets a zero.
bytes unsynchronised(const bytes& data) {
  bytes out;
  for (size_t i = 0; i < data.size(); i++) {
    out.push_back(data[i]);
    if (data[i] == 0xff && (i + 1 == data.size() || data[i + 1] == 0 || data[i + 1] >= 0xe0)) out.push_back(0);
  }
  return out;
}

bytes id3v1_tag(const std::string& title, const std::string& artist, const std::string& album,
                const std::string& year, unsigned char genre) {
  bytes b = {'T', 'A', 'G'};
  push_text(b, title, 30);
  push_text(b, artist, 30);
  push_text(b, album, 30);
  push_text(b, year, 4);
  push_text(b, "", 30);
  b.push_back(genre);
  return b;
}

bytes tagplus_block(const std::string& title, const std::string& artist, const std::string& album) {
  bytes b = {'T', 'A', 'G', '+'};
  push_text(b, title, 60);
  push_text(b, artist, 60);
  push_text(b, album, 60);
  b.push_back(0);
  push_text(b, "", 30 + 6 + 6);
  return b;
}

bytes ape_tag(const std::vector<ape_item>& items, bool header, bool footer) {
  bytes body;
  for (const ape_item& item : items) {
    push_le32(body, static_cast<uint32_t>(item.value.size()));
    push_le32(body, item.flags);
    append(body, bytes(item.key.begin(), item.key.end()));
    body.push_back(0);
    append(body, bytes(item.value.begin(), item.value.end()));
  }
  auto block = [&](bool is_header) {
    bytes b = {'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X'};
    push_le32(b, 2000);
    push_le32(b, static_cast<uint32_t>(body.size() + 32));
    push_le32(b, static_cast<uint32_t>(items.size()));
    push_le32(b, (header ? 0x80000000U : 0) | (is_header ? 0x20000000U : 0));
    b.resize(b.size() + 8, 0);
    return b;
  };
  bytes tag;
  if (header) append(tag, block(true));
  append(tag, body);
  if (footer) append(tag, block(false));
  return tag;
}

bytes ape_tag(bool header, bool footer) { return ape_tag({{"Title", "\xff\xfb\x90\x64"}}, header, footer); }

namespace {

// The gains as their keys and texts.
std::vector<std::pair<std::string, std::string>> gain_texts(const gain_tags& g) {
  std::vector<std::pair<std::string, std::string>> t;
  char text[32];
  auto add = [&](const char* key, const std::optional<double>& v, const char* format) {
    if (!v) return;
    std::snprintf(text, sizeof text, format, *v);
    t.emplace_back(key, text);
  };
  add("REPLAYGAIN_TRACK_GAIN", g.track_gain, "%+.2f dB");
  add("REPLAYGAIN_TRACK_PEAK", g.track_peak, "%.6f");
  add("REPLAYGAIN_ALBUM_GAIN", g.album_gain, "%+.2f dB");
  add("REPLAYGAIN_ALBUM_PEAK", g.album_peak, "%.6f");
  return t;
}

}  // namespace

std::vector<id3_frame> id3_gain_frames(const gain_tags& gains) {
  std::vector<id3_frame> frames;
  for (const auto& [key, text] : gain_texts(gains)) frames.push_back({"TXXX", id3_txxx(3, key, text)});
  return frames;
}

std::vector<ape_item> ape_gain_items(const gain_tags& gains) {
  std::vector<ape_item> items;
  for (const auto& [key, text] : gain_texts(gains)) items.push_back({key, text});
  return items;
}

bytes lyrics3_tag(const std::string& lyrics) {
  std::string t = "LYRICSBEGIN";
  char field[16];
  std::snprintf(field, sizeof field, "IND%05d", 2);
  t += std::string(field) + "10";
  std::snprintf(field, sizeof field, "LYR%05zu", lyrics.size());
  t += field + lyrics;
  char size[8];
  // The size runs from LYRICSBEGIN to the last field, without itself and the end mark. Five bytes
  // of lyrics give 11 + 10 + 13 = 34, written as 000034.
  std::snprintf(size, sizeof size, "%06zu", t.size());
  t += std::string(size) + "LYRICS200";
  return bytes(t.begin(), t.end());
}

namespace {

// A LAME ReplayGain field: name code, originator 3 (set automatically),
// sign, tenths of a dB.
uint16_t lame_gain_word(unsigned name, double db) {
  const long tenths = std::lround(std::fabs(db) * 10);
  return static_cast<uint16_t>(name << 13 | 3u << 10 | (db < 0 ? 0x200u : 0u) | (static_cast<unsigned>(tenths) & 0x1ff));
}

bytes info_frame_with(const header_fields& h, const std::string& kind, uint32_t frames, uint32_t bytes_count,
                      const std::optional<lame_fields>& lame) {
  bytes f = make_frame(h, 0);
  const bool lsf = h.version != 3;
  const size_t side = lsf ? (h.mode == 3 ? 9 : 17) : (h.mode == 3 ? 17 : 32);
  if (kind == "VBRI") {
    const size_t v = 4 + 32;
    // version 1, delay, quality, bytes, frames, 10 entries of 2 bytes, scale 1, frames per entry
    const uint32_t entries = 10, per_entry = frames / 10 ? frames / 10 : 1;
    std::memcpy(f.data() + v, "VBRI", 4);
    f[v + 5] = 1;
    put_be32(f, v + 10, bytes_count);
    put_be32(f, v + 14, frames);
    f[v + 19] = static_cast<unsigned char>(entries);
    f[v + 21] = 1;
    f[v + 23] = 2;
    f[v + 25] = static_cast<unsigned char>(per_entry);
    for (uint32_t i = 0; i < entries; i++) {
      const uint32_t each = bytes_count / entries;
      f[v + 26 + 2 * i] = static_cast<unsigned char>(each >> 8);
      f[v + 27 + 2 * i] = static_cast<unsigned char>(each);
    }
    return f;
  }
  const size_t x = 4 + side;
  std::memcpy(f.data() + x, kind.data(), 4);
  put_be32(f, x + 4, 0x0f);
  put_be32(f, x + 8, frames);
  put_be32(f, x + 12, bytes_count);
  for (int i = 0; i < 100; i++) f[x + 16 + static_cast<size_t>(i)] = static_cast<unsigned char>(i * 256 / 100);
  if (lame) {
    const size_t l = x + 120;
    std::memcpy(f.data() + l, "LAME3.100", 9);
    uint32_t peak;
    static_assert(sizeof peak == sizeof lame->peak);
    std::memcpy(&peak, &lame->peak, sizeof peak);
    put_be32(f, l + 11, peak);
    const uint16_t radio = lame->track_gain ? lame_gain_word(1, *lame->track_gain) : 0;
    const uint16_t audiophile = lame->album_gain ? lame_gain_word(2, *lame->album_gain) : 0;
    f[l + 15] = static_cast<unsigned char>(radio >> 8);
    f[l + 16] = static_cast<unsigned char>(radio);
    f[l + 17] = static_cast<unsigned char>(audiophile >> 8);
    f[l + 18] = static_cast<unsigned char>(audiophile);
    f[l + 21] = static_cast<unsigned char>(lame->delay >> 4);
    f[l + 22] = static_cast<unsigned char>((lame->delay & 15) << 4 | lame->padding >> 8);
    f[l + 23] = static_cast<unsigned char>(lame->padding);
  }
  return f;
}

}  // namespace

bytes info_frame(const header_fields& h, const std::string& kind, uint32_t frames, uint32_t bytes_count,
                 int delay, int padding) {
  if (delay < 0) return info_frame_with(h, kind, frames, bytes_count, std::nullopt);
  return info_frame_with(h, kind, frames, bytes_count, lame_fields{.delay = delay, .padding = padding});
}

bytes info_frame(const header_fields& h, const std::string& kind, uint32_t frames, uint32_t bytes_count,
                 const lame_fields& lame) {
  return info_frame_with(h, kind, frames, bytes_count, lame);
}

bytes with_info_frame(const bytes& stream, const lame_fields& lame, const std::string& kind) {
  if (stream.size() < 4) return stream;
  auto word_at = [&](size_t pos) {
    return uint32_t{stream[pos]} << 24 | uint32_t{stream[pos + 1]} << 16 | uint32_t{stream[pos + 2]} << 8 | stream[pos + 3];
  };
  const header_fields first = parse_header(word_at(0));
  uint32_t frames = 0;
  for (size_t pos = 0; pos + 4 <= stream.size() && (word_at(pos) & 0xffe00000U) == 0xffe00000U; frames++) {
    const int size = body_size(parse_header(word_at(pos))) + 4;
    if (size <= 4) break;
    pos += static_cast<size_t>(size);
  }
  bytes b = info_frame(first, kind, frames, 0, lame);
  const uint32_t total = static_cast<uint32_t>(b.size() + stream.size());
  b = info_frame(first, kind, frames, total, lame);
  append(b, stream);
  return b;
}

std::string as_string(const bytes& b) { return std::string(b.begin(), b.end()); }

pipe_feeder::pipe_feeder(bytes data, size_t piece_size, int pause_microseconds) {
  int fds[2];
  if (pipe(fds)) throw std::runtime_error("pipe");
  // A reader that stops early must not kill the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  read_fd_ = fds[0];
  const int wfd = fds[1];
  // Only the writing end is changed; the reader still gets an ordinary blocking pipe.
  set_nonblock(wfd);
  writer_ = std::thread([this, wfd, data = std::move(data), piece_size, pause_microseconds] {
    auto stopped = [this] { return stop_.load(); };
    // Waits until the pipe takes more, in short steps so that a reader that
    // stopped reading does not hold the writer.
    auto writable = [&] {
      while (!stopped()) {
        pollfd p{wfd, POLLOUT, 0};
        // A reader that has closed its end also makes poll return; the write that follows then
        // fails and ends the feeding.
        if (poll(&p, 1, 10) > 0) return true;
      }
      return false;
    };
    for (size_t pos = 0; pos < data.size() && !stopped();) {
      const size_t end = std::min(pos + piece_size, data.size());
      while (pos < end && writable()) {
        const ssize_t w = write(wfd, data.data() + pos, end - pos);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w <= 0) {
          pos = data.size();
          break;
        }
        pos += static_cast<size_t>(w);
      }
      // The pause is cut into steps of at most 10 ms so that a stop is noticed soon: 25000 becomes
      // 10000, 10000 and 5000.
      for (int waited = 0; waited < pause_microseconds && !stopped(); waited += 10000)
        usleep(static_cast<useconds_t>(std::min(10000, pause_microseconds - waited)));
    }
    close(wfd);
  });
}

// The flag must be set before the join, or a writer facing a full pipe that nobody reads would
// never finish. The thread uses this object, so it has to end first.
pipe_feeder::~pipe_feeder() {
  stop_ = true;
  if (writer_.joinable()) writer_.join();
}

// Joins low and high byte; an odd last byte is dropped. The unsigned casts prevent sign extension:
// 80 FF gives -128.
std::vector<int16_t> to_samples(const std::string& pcm) {
  std::vector<int16_t> s(pcm.size() / 2);
  for (size_t i = 0; i < s.size(); i++)
    s[i] = static_cast<int16_t>(static_cast<unsigned char>(pcm[2 * i]) |
                                static_cast<unsigned char>(pcm[2 * i + 1]) << 8);
  return s;
}

std::vector<int16_t> to_samples(const bytes& pcm) {
  return to_samples(std::string(pcm.begin(), pcm.end()));
}


std::vector<bytes> split_frames(const bytes& s) {
  std::vector<bytes> frames;
  for (size_t pos = 0; pos + 4 <= s.size();) {
    const uint32_t w = uint32_t{s[pos]} << 24 | uint32_t{s[pos + 1]} << 16 | uint32_t{s[pos + 2]} << 8 | s[pos + 3];
    const int size = body_size(parse_header(w)) + 4;
    if (size <= 4 || pos + static_cast<size_t>(size) > s.size()) break;
    frames.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(pos), s.begin() + static_cast<std::ptrdiff_t>(pos) + size);
    pos += static_cast<size_t>(size);
  }
  return frames;
}

}  // namespace testkit
