// The extension module sorvan._sorvan: the decoder library's public
// interface for Python, with numpy arrays for the samples. The interpreter
// lock is released around every call that decodes, seeks or opens; a
// file-object source takes it back only inside its callbacks.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sorvan/decoder.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

PyObject* error_type = nullptr;  // sorvan.Error

// The sample types numpy gets, by the engine's encoding (float64 is
// decoded as float32 and widened, which is exact).
enum class dtype_code { f32 = 0, f64 = 1, s16 = 2, s32 = 3 };

int encoding_of(dtype_code t) {
  switch (t) {
    case dtype_code::s16: return SORVAN_S16;
    case dtype_code::s32: return SORVAN_S32;
    default: return SORVAN_F32;
  }
}

size_t engine_bytes(dtype_code t) { return t == dtype_code::s16 ? 2 : 4; }

py::dtype numpy_dtype(dtype_code t) {
  switch (t) {
    case dtype_code::f32: return py::dtype::of<float>();
    case dtype_code::f64: return py::dtype::of<double>();
    case dtype_code::s16: return py::dtype::of<int16_t>();
    default: return py::dtype::of<int32_t>();
  }
}

// A Python exception caught in a callback, raised again once the engine
// has returned and the lock is held.
struct pending_error {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  bool set() const { return type != nullptr; }
  void fetch() {
    clear();
    PyErr_Fetch(&type, &value, &traceback);
  }
  void restore() {
    PyErr_Restore(type, value, traceback);
    type = value = traceback = nullptr;
  }
  void clear() {
    Py_CLEAR(type);
    Py_CLEAR(value);
    Py_CLEAR(traceback);
  }
};

// A binary file object read through the engine's callbacks. Offsets are
// counted from where the object stood when it was given.
struct file_source {
  py::object file;
  int64_t base = 0;
  bool can_seek = false;
  pending_error error;

  static long read(void* user, void* buffer, size_t bytes) {
    auto* s = static_cast<file_source*>(user);
    py::gil_scoped_acquire lock;
    try {
      py::object got = s->file.attr("read")(bytes);
      if (got.is_none())
        throw py::value_error("the file object has no data yet (a non-blocking file is not taken)");
      py::buffer_info b = py::buffer(got).request();
      const size_t n = static_cast<size_t>(b.size) * static_cast<size_t>(b.itemsize);
      if (n > bytes) throw py::value_error("the file object's read gave more bytes than were asked for");
      if (n) std::memcpy(buffer, b.ptr, n);
      return static_cast<long>(n);
    } catch (py::error_already_set& e) {
      e.restore();
      s->error.fetch();
    } catch (std::exception& e) {
      // A cast error (a read that returns text) or one of ours above.
      try {
        throw;
      } catch (py::builtin_exception& b) {
        b.set_error();
      } catch (...) {
        PyErr_SetString(PyExc_TypeError, "the file object's read must give bytes");
      }
      s->error.fetch();
    }
    errno = EIO;
    return SORVAN_IO_FAIL;
  }

  static int seek(void* user, int64_t offset) {
    auto* s = static_cast<file_source*>(user);
    py::gil_scoped_acquire lock;
    try {
      s->file.attr("seek")(s->base + offset);
      return 0;
    } catch (py::error_already_set& e) {
      e.restore();
      s->error.fetch();
    }
    errno = EIO;
    return -1;
  }

  static int64_t length(void* user) {
    auto* s = static_cast<file_source*>(user);
    py::gil_scoped_acquire lock;
    try {
      py::object file = s->file;
      const int64_t here = file.attr("tell")().cast<int64_t>();
      const int64_t end = file.attr("seek")(0, 2).cast<int64_t>();
      file.attr("seek")(here);
      return end - s->base;
    } catch (py::error_already_set&) {
      // A length is only a help: the engine goes on without it.
      PyErr_Clear();
    } catch (std::exception&) {
    }
    return -1;
  }

  // Destroyed with the lock held.
  ~file_source() { error.clear(); }
};

// What a source argument is: a path, bytes in place, or a file object.
struct source {
  py::object name;      // the path as given, for error messages
  std::string path;     // encoded for the file system
  Py_buffer view{};     // bytes read in place
  bool has_view = false;
  std::unique_ptr<file_source> file;

  source() = default;
  source(const source&) = delete;
  source& operator=(const source&) = delete;
  // Destroyed with the lock held.
  ~source() {
    if (has_view) PyBuffer_Release(&view);
  }
  bool is_path() const { return name && !has_view && !file; }
};

std::unique_ptr<source> source_of(py::handle obj) {
  auto s = std::make_unique<source>();
  if (PyUnicode_Check(obj.ptr()) || py::hasattr(obj, "__fspath__")) {
    py::object fs = py::module_::import("os").attr("fsencode")(obj);
    s->path = fs.cast<std::string>();
    if (s->path.find('\0') != std::string::npos) throw py::value_error("the path holds a NUL byte");
    s->name = py::reinterpret_borrow<py::object>(obj);
    return s;
  }
  if (PyObject_CheckBuffer(obj.ptr())) {
    if (PyObject_GetBuffer(obj.ptr(), &s->view, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
    s->has_view = true;
    return s;
  }
  if (py::hasattr(obj, "read")) {
    s->file = std::make_unique<file_source>();
    s->file->file = py::reinterpret_borrow<py::object>(obj);
    bool can_seek = py::hasattr(obj, "seek") && py::hasattr(obj, "tell");
    if (can_seek && py::hasattr(obj, "seekable")) can_seek = obj.attr("seekable")().cast<bool>();
    if (can_seek) s->file->base = obj.attr("tell")().cast<int64_t>();
    s->file->can_seek = can_seek;
    return s;
  }
  throw py::type_error(std::string("source must be a path, a bytes-like object or a binary file object, not ") +
                       Py_TYPE(obj.ptr())->tp_name);
}

// Raises the Python exception for an engine result: the callback's own
// exception first, then errno for a path, then sorvan.Error.
[[noreturn]] void raise_result(int r, const source& s, int saved_errno, const char* detail = nullptr) {
  if (s.file && s.file->error.set()) {
    s.file->error.restore();
    throw py::error_already_set();
  }
  if (r == SORVAN_NO_MEMORY) throw std::bad_alloc();
  if (r == SORVAN_IO_ERROR && saved_errno) {
    errno = saved_errno;
    if (s.is_path())
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, s.name.ptr());
    else
      PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
  }
  PyErr_SetString(error_type, detail && *detail ? detail : sorvan_strerror(r));
  throw py::error_already_set();
}

sorvan_options options_for(dtype_code t, bool gapless) {
  sorvan_options o;
  sorvan_options_default(&o);
  o.encoding = encoding_of(t);
  o.gapless = gapless ? 1 : 0;
  return o;
}

dtype_code dtype_of(int code) {
  if (code < 0 || code > 3) throw py::value_error("unknown dtype code");
  return static_cast<dtype_code>(code);
}

// An array of frames x channels, filled from the engine's interleaved
// samples with the lock released (widened for float64).
py::array array_from(dtype_code t, const void* data, int64_t frames, int channels) {
  py::array a(numpy_dtype(t), std::vector<py::ssize_t>{static_cast<py::ssize_t>(frames), channels});
  const size_t n = static_cast<size_t>(frames) * static_cast<size_t>(channels);
  void* out = a.mutable_data();
  {
    py::gil_scoped_release unlock;
    if (t == dtype_code::f64) {
      const float* in = static_cast<const float*>(data);
      double* to = static_cast<double*>(out);
      for (size_t i = 0; i < n; i++) to[i] = in[i];
    } else if (n) {
      std::memcpy(out, data, n * engine_bytes(t));
    }
  }
  return a;
}

struct decoder_deleter {
  void operator()(sorvan_decoder* d) const { sorvan_decoder_free(d); }
};
using decoder_ptr = std::unique_ptr<sorvan_decoder, decoder_deleter>;

// Opens any source; the lock is released while the engine reads the facts.
decoder_ptr open_source(source& s, const sorvan_options& o) {
  int error = 0, saved_errno = 0;
  sorvan_decoder* d;
  {
    py::gil_scoped_release unlock;
    errno = 0;
    if (s.file) {
      sorvan_io io{};
      io.size = sizeof io;
      io.read = file_source::read;
      if (s.file->can_seek) {
        io.seek = file_source::seek;
        io.length = file_source::length;
      }
      d = sorvan_open_callbacks(&io, s.file.get(), &o, &error);
    } else if (s.has_view) {
      d = sorvan_open_memory(s.view.buf, static_cast<size_t>(s.view.len), &o, &error);
    } else {
      d = sorvan_open_file(s.path.c_str(), &o, &error);
    }
    saved_errno = errno;
  }
  if (!d) raise_result(error, s, saved_errno);
  // A source whose facts wait for more data (a callback that had nothing
  // yet) is refused rather than left half open.
  if (!sorvan_info_of(d)->ready) {
    sorvan_decoder_free(d);
    PyErr_SetString(error_type, "the source gave no audio frame yet");
    throw py::error_already_set();
  }
  return decoder_ptr(d);
}

// Samples per channel into a growing buffer, the lock released: up to
// `frames` (-1: to the end). The result is SORVAN_OK or an error.
int read_into(sorvan_decoder* d, size_t unit, int64_t frames, std::vector<unsigned char>& out, int64_t& got,
              int& saved_errno) {
  got = 0;
  int exact = 0;
  const int64_t left = sorvan_length(d, &exact) - sorvan_tell(d);
  // Room for what is left where that is known, else a start that doubles.
  int64_t first = exact == 1 && left >= 0 ? left : int64_t{1} << 16;
  if (frames >= 0 && frames < first) first = frames;
  size_t capacity = static_cast<size_t>(first);
  for (;;) {
    const size_t have = static_cast<size_t>(got);
    if (frames >= 0 && got == frames) return SORVAN_OK;
    if (have == capacity) capacity = capacity ? capacity * 2 : 1 << 16;
    if (frames >= 0 && capacity > static_cast<size_t>(frames)) capacity = static_cast<size_t>(frames);
    if (out.size() < capacity * unit) out.resize(capacity * unit);
    size_t n = 0;
    errno = 0;
    const int r = sorvan_read_samples(d, out.data() + have * unit, capacity - have, &n);
    got += static_cast<int64_t>(n);
    if (r == SORVAN_OK) continue;
    if (r == SORVAN_END) return SORVAN_OK;
    saved_errno = errno;
    // A callback source that has nothing yet counts as its end: a file
    // object has no way to say "later".
    if (r == SORVAN_NEED_MORE) return SORVAN_OK;
    return r;
  }
}

int channels_of(sorvan_decoder* d) {
  const int c = sorvan_info_of(d)->output_channels;
  return c > 0 ? c : 1;
}

// Up to `frames` samples per channel (-1: to the end) from where the
// decoder stands, as an array; called with the lock held, which is
// released for the engine. Where the length is exact the engine writes
// into the array itself, in one call (the body of the engine's
// whole-buffer decode); else into a buffer that grows, copied once.
py::array decode_array(sorvan_decoder* d, dtype_code t, int channels, int64_t frames, int& r, int& saved_errno) {
  int exact = 0;
  int64_t left;
  {
    py::gil_scoped_release unlock;
    left = sorvan_length(d, &exact) - sorvan_tell(d);
  }
  const size_t unit = engine_bytes(t) * static_cast<size_t>(channels);
  if (exact == 1 && left >= 0) {
    const int64_t n = frames >= 0 ? std::min(frames, left) : left;
    py::array a(numpy_dtype(t), std::vector<py::ssize_t>{static_cast<py::ssize_t>(n), channels});
    void* out = a.mutable_data();
    size_t got = 0;
    {
      py::gil_scoped_release unlock;
      errno = 0;
      r = SORVAN_OK;
      if (t != dtype_code::f64) {
        if (n) r = sorvan_read_samples(d, out, static_cast<size_t>(n), &got);
      } else {
        // float32 in pieces that stay in the cache, widened into the array.
        constexpr size_t piece = 16384;
        std::vector<float> f32(piece * static_cast<size_t>(channels));
        double* to = static_cast<double*>(out);
        while (r == SORVAN_OK && got < static_cast<size_t>(n)) {
          size_t k = 0;
          r = sorvan_read_samples(d, f32.data(), std::min(piece, static_cast<size_t>(n) - got), &k);
          const size_t values = k * static_cast<size_t>(channels);
          for (size_t i = 0; i < values; i++) to[got * static_cast<size_t>(channels) + i] = f32[i];
          got += k;
        }
      }
      saved_errno = errno;
    }
    if (r == SORVAN_END || r == SORVAN_NEED_MORE) r = SORVAN_OK;
    if (got < static_cast<size_t>(n))
      a = a[py::slice(0, static_cast<py::ssize_t>(got), 1)].attr("copy")().cast<py::array>();
    return a;
  }
  std::vector<unsigned char> buffer;
  int64_t got = 0;
  {
    py::gil_scoped_release unlock;
    r = read_into(d, unit, frames, buffer, got, saved_errno);
  }
  return array_from(t, buffer.data(), got, channels);
}

py::tuple read_whole(py::handle obj, int dtype, int64_t start, int64_t stop, bool gapless) {
  const dtype_code t = dtype_of(dtype);
  std::unique_ptr<source> s = source_of(obj);
  decoder_ptr d = open_source(*s, options_for(t, gapless));
  int r = SORVAN_OK, saved_errno = 0;
  if (start > 0) {
    py::gil_scoped_release unlock;
    errno = 0;
    r = sorvan_seek(d.get(), start);
    saved_errno = errno;
  }
  py::array a;
  if (r >= 0) a = decode_array(d.get(), t, channels_of(d.get()), stop >= 0 ? std::max<int64_t>(stop - start, 0) : -1,
                               r, saved_errno);
  if (s->file && s->file->error.set()) raise_result(SORVAN_IO_ERROR, *s, 0);
  if (r < 0) raise_result(r, *s, saved_errno, sorvan_last_error(d.get()));
  return py::make_tuple(a, sorvan_info_of(d.get())->output_rate);
}

// The facts as a dict, for sorvan.Info.
py::dict facts_of(sorvan_decoder* d) {
  const sorvan_info* i = sorvan_info_of(d);
  int exact = 0;
  const int64_t length = sorvan_length(d, &exact);
  py::dict f;
  f["samplerate"] = i->output_rate;
  f["channels"] = i->output_channels;
  f["frames"] = length >= 0 ? py::object(py::int_(length)) : py::object(py::none());
  f["frames_exact"] = exact == 1;
  f["version"] = i->version;
  f["layer"] = i->layer;
  f["mode"] = i->mode;
  f["bitrate"] = i->bitrate;
  f["variable_bitrate"] = i->variable_bitrate != 0;
  f["info_kind"] = i->info_kind;
  f["has_lame"] = i->has_lame != 0;
  f["encoder_delay"] = i->delay;
  f["encoder_padding"] = i->padding;
  auto opt = [](int has, float v) { return has ? py::object(py::float_(v)) : py::object(py::none()); };
  f["track_gain"] = opt(i->has_track_gain, i->track_gain);
  f["track_peak"] = opt(i->has_track_peak, i->track_peak);
  f["album_gain"] = opt(i->has_album_gain, i->album_gain);
  f["album_peak"] = opt(i->has_album_peak, i->album_peak);
  f["damaged_frames"] = i->damaged_frames;
  f["seekable"] = i->seekable != 0;
  // Every field once, from the tag of highest precedence that has it
  // (ID3v2, APEv2, ID3v1), with every value it holds.
  const sorvan_tags* tags = sorvan_tags_of(d);
  py::dict text;
  std::vector<std::pair<std::string, int>> origin;
  for (size_t k = 0; tags && k < tags->count; k++) {
    const sorvan_tag& tag = tags->all[k];
    if (!tag.key) continue;
    const std::string key = tag.key;
    py::list values;
    for (size_t v = 0; v < tag.count; v++)
      values.append(py::str(tag.values && tag.values[v] ? tag.values[v] : ""));
    auto known = std::find_if(origin.begin(), origin.end(), [&](auto& p) { return p.first == key; });
    if (known == origin.end()) {
      origin.emplace_back(key, tag.origin);
      text[py::str(key)] = values;
    } else if (tag.origin < known->second) {
      known->second = tag.origin;
      text[py::str(key)] = values;
    } else if (tag.origin == known->second) {
      py::list have = text[py::str(key)];
      for (auto v : values) have.append(v);
    }
  }
  f["tags"] = text;
  return f;
}

py::dict read_info(py::handle obj) {
  std::unique_ptr<source> s = source_of(obj);
  const sorvan_options o = options_for(dtype_code::f32, true);
  decoder_ptr d = open_source(*s, o);
  {
    // The length may scan the headers: without the lock.
    py::gil_scoped_release unlock;
    int exact;
    sorvan_length(d.get(), &exact);
  }
  return facts_of(d.get());
}

// A decoder for reads in pieces. Calls from several threads take turns:
// the lock is released before the decoder's mutex is taken, so that a
// callback of the thread holding the mutex can take the lock.
class stream_decoder {
 public:
  stream_decoder(py::handle obj, int dtype, bool gapless) : type_(dtype_of(dtype)), source_(source_of(obj)) {
    decoder_ = open_source(*source_, options_for(type_, gapless));
    channels_ = channels_of(decoder_.get());
  }

  py::dict info() {
    std::unique_lock<std::mutex> held = hold();
    return facts_of(decoder_.get());
  }

  py::array read(int64_t frames) {
    int r = SORVAN_OK, saved_errno = 0;
    std::unique_lock<std::mutex> held = hold();
    py::array a = decode_array(decoder_.get(), type_, channels_, frames, r, saved_errno);
    check(r, saved_errno);
    return a;
  }

  int64_t seek(int64_t frame) {
    int r, saved_errno;
    std::unique_lock<std::mutex> held = hold();
    {
      py::gil_scoped_release unlock;
      errno = 0;
      r = sorvan_seek(decoder_.get(), frame);
      saved_errno = errno;
    }
    check(r, saved_errno);
    return sorvan_tell(decoder_.get());
  }

  int64_t tell() {
    std::unique_lock<std::mutex> held = hold();
    return sorvan_tell(decoder_.get());
  }

  // The source holds Python objects: it goes with the lock held.
  void close() {
    decoder_ptr d;
    std::unique_ptr<source> s;
    {
      std::unique_lock<std::mutex> held = lock_released();
      d = std::move(decoder_);
      s = std::move(source_);
    }
    d.reset();
  }

  bool closed() {
    std::unique_lock<std::mutex> held = lock_released();
    return !decoder_;
  }

 private:
  // The mutex, taken without the interpreter lock.
  std::unique_lock<std::mutex> lock_released() {
    py::gil_scoped_release unlock;
    return std::unique_lock<std::mutex>(mutex_);
  }
  std::unique_lock<std::mutex> hold() {
    std::unique_lock<std::mutex> held = lock_released();
    if (!decoder_) throw py::value_error("I/O operation on a closed decoder");
    return held;
  }
  void check(int r, int saved_errno) {
    if (source_->file && source_->file->error.set()) raise_result(SORVAN_IO_ERROR, *source_, 0);
    if (r < 0) raise_result(r, *source_, saved_errno, sorvan_last_error(decoder_.get()));
  }

  dtype_code type_;
  std::unique_ptr<source> source_;
  decoder_ptr decoder_;
  int channels_ = 1;
  std::mutex mutex_;
};

}  // namespace

PYBIND11_MODULE(_sorvan, m) {
  m.doc() = "The sorvan decoding engine (use the package sorvan).";
  error_type = PyErr_NewExceptionWithDoc("sorvan.Error", "The input holds no MPEG audio, or the engine failed.",
                                         PyExc_RuntimeError, nullptr);
  m.attr("Error") = py::handle(error_type);
  m.attr("version") = sorvan_version();
  m.def("read", &read_whole, py::arg("source"), py::arg("dtype"), py::arg("start"), py::arg("stop"), py::arg("gapless"));
  m.def("info", &read_info, py::arg("source"));
  py::class_<stream_decoder>(m, "Decoder")
      .def(py::init<py::handle, int, bool>(), py::arg("source"), py::arg("dtype"), py::arg("gapless"))
      .def("info", &stream_decoder::info)
      .def("read", &stream_decoder::read, py::arg("frames"))
      .def("seek", &stream_decoder::seek, py::arg("frame"))
      .def("tell", &stream_decoder::tell)
      .def("close", &stream_decoder::close)
      .def_property_readonly("closed", &stream_decoder::closed);
}
