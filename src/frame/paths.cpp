// Path joining, the general route: texts, values and encoded segments into
// one new str, made in a single allocation of the final length and width;
// and what the common shapes hand over to it (inline_operations.hpp).
#include "paths.hpp"

#include <cstring>

#include "inline_operations.hpp"

namespace frame {
namespace detail {

const ByteSet unreserved = [] {
  ByteSet set{};
  for (int c = 'A'; c <= 'Z'; ++c) set.contains[c] = 1;
  for (int c = 'a'; c <= 'z'; ++c) set.contains[c] = 1;
  for (int c = '0'; c <= '9'; ++c) set.contains[c] = 1;
  set.contains['-'] = set.contains['.'] = set.contains['_'] = set.contains['~'] = 1;
  return set;
}();

void raise_unnamed_segment() {
  PyErr_SetString(PyExc_ValueError,
                  "Argument 'name' must not be empty, '.' or '..': such a name would leave the "
                  "connector's path");
}

void raise_too_long() {
  PyErr_SetString(PyExc_OverflowError, "join() result is too long for a Python string");
}

namespace {

// Decimal text of an int that fits in a long long, written into the piece.
bool prepare_digits(PathPiece& piece, PyObject* value) {
  long long number = 0;
  if (!seams::small_int_value(value, &number)) {
    int overflow = 0;
    number = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow != 0) return false;
  }
  char* end = piece.digits + sizeof piece.digits;
  char* start = write_decimal(end, number);
  piece.kind = PathPiece::ascii;
  piece.bytes = start;
  piece.size = piece.length = end - start;
  return true;
}

void write_ascii(int kind, void* data, Py_ssize_t position, const char* bytes, Py_ssize_t size) {
  for (Py_ssize_t index = 0; index < size; ++index) {
    PyUnicode_WRITE(kind, data, position + index, static_cast<unsigned char>(bytes[index]));
  }
}

void write_segment(int kind, void* data, Py_ssize_t position, const char* utf8, Py_ssize_t size) {
  for (Py_ssize_t index = 0; index < size; ++index) {
    const auto byte = static_cast<unsigned char>(utf8[index]);
    if (unreserved.contains[byte]) {
      PyUnicode_WRITE(kind, data, position++, byte);
    } else {
      PyUnicode_WRITE(kind, data, position++, '%');
      PyUnicode_WRITE(kind, data, position++, hex_digits[byte >> 4]);
      PyUnicode_WRITE(kind, data, position++, hex_digits[byte & 0xF]);
    }
  }
}

// The same for a path of one-byte characters.
char* write_segment(char* out, const char* utf8, Py_ssize_t size) {
  for (Py_ssize_t index = 0; index < size; ++index) {
    const auto byte = static_cast<unsigned char>(utf8[index]);
    if (unreserved.contains[byte]) {
      *out++ = static_cast<char>(byte);
    } else {
      *out++ = '%';
      *out++ = hex_digits[byte >> 4];
      *out++ = hex_digits[byte & 0xF];
    }
  }
  return out;
}

}  // namespace

bool PathPieces::add_length(Py_ssize_t length) noexcept {
  if (length > PY_SSIZE_T_MAX - total_) {
    raise_too_long();
    return false;
  }
  total_ += length;
  return true;
}

// A ready str, copied as it is.
bool PathPieces::add_text(PathPiece& piece, PyObject* text) noexcept {
  piece.kind = PathPiece::text;
  piece.object = text;
  piece.length = PyUnicode_GET_LENGTH(text);
  const Py_UCS4 text_max = PyUnicode_MAX_CHAR_VALUE(text);
  if (text_max > max_char_) max_char_ = text_max;
  return add_length(piece.length);
}

bool PathPieces::prepare(PathPiece& piece, PathText text) noexcept {
  piece.kind = PathPiece::ascii;  // the module's own texts are ASCII
  piece.bytes = text.characters();
  piece.size = piece.length = text.size();
  total_ += piece.length;  // short texts: cannot overflow
  return true;
}

// Text of a value: a str as it is, the repr of an int or float, otherwise
// format(value, "").
bool PathPieces::prepare(PathPiece& piece, PyObject* value) noexcept {
  PyObject* text;
  if (PyUnicode_CheckExact(value)) {
    text = value;
  } else if (PyLong_CheckExact(value)) {
    if (prepare_digits(piece, value)) return add_length(piece.length);
    text = owned_.keep(PyObject_Repr(value));
  } else if (PyFloat_CheckExact(value)) {
    text = owned_.keep(PyObject_Repr(value));
  } else {
    text = owned_.keep(PyObject_Format(value, this_module.empty_str));
  }
  return text != nullptr && seams::ready_text(text) && add_text(piece, text);
}

bool PathPieces::prepare(PathPiece& piece, Segment segment) noexcept {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(segment.name, &size);
  if (utf8 == nullptr) return false;
  // An empty name would make the path the collection's; "." and ".." would
  // be resolved away by clients and proxies.
  if (size == 0 || (size == 1 && utf8[0] == '.') ||
      (size == 2 && utf8[0] == '.' && utf8[1] == '.')) {
    raise_unnamed_segment();
    return false;
  }
  Py_ssize_t length = size;
  for (Py_ssize_t index = 0; index < size; ++index) {
    if (unreserved.contains[static_cast<unsigned char>(utf8[index])] == 0) length += 2;
  }
  piece.kind = PathPiece::segment;
  piece.bytes = utf8;
  piece.size = size;
  piece.length = length;
  return add_length(length);
}

Ref PathPieces::finish(const PathPiece* pieces, int count) const noexcept {
  const Py_ssize_t total = total_;
  const Py_UCS4 max_char = max_char_;
  const Py_ssize_t char_size = max_char <= 0xFF ? 1 : max_char <= 0xFFFF ? 2 : 4;
  if (total >
      (PY_SSIZE_T_MAX - static_cast<Py_ssize_t>(sizeof(PyCompactUnicodeObject))) / char_size - 1) {
    raise_too_long();
    return Ref();
  }

  Ref result = Ref::steal(PyUnicode_New(total, max_char));
  if (!result) return result;
  if (max_char <= 0x7F) {
    // Everything is ASCII: plain byte copies.
    auto* out = static_cast<char*>(PyUnicode_DATA(result.get()));
    for (int index = 0; index < count; ++index) {
      const PathPiece& piece = pieces[index];
      switch (piece.kind) {
        case PathPiece::ascii:
          out = copy_short(out, piece.bytes, piece.size);
          break;
        case PathPiece::text:
          out =
              copy_short(out, static_cast<const char*>(PyUnicode_DATA(piece.object)), piece.length);
          break;
        case PathPiece::segment:
          out = write_segment(out, piece.bytes, piece.size);
          break;
      }
    }
    return result;
  }
  const int kind = PyUnicode_KIND(result.get());
  void* data = PyUnicode_DATA(result.get());
  Py_ssize_t position = 0;
  for (int index = 0; index < count; ++index) {
    const PathPiece& piece = pieces[index];
    switch (piece.kind) {
      case PathPiece::segment:
        write_segment(kind, data, position, piece.bytes, piece.size);
        break;
      case PathPiece::ascii:
        write_ascii(kind, data, position, piece.bytes, piece.size);
        break;
      case PathPiece::text:
        if (static_cast<int>(PyUnicode_KIND(piece.object)) == kind) {
          std::memcpy(static_cast<char*>(data) + position * kind, PyUnicode_DATA(piece.object),
                      piece.length * kind);
        } else if (PyUnicode_CopyCharacters(result.get(), position, piece.object, 0, piece.length) <
                   0) {
          return Ref();
        }
        break;
    }
    position += piece.length;
  }
  return result;
}

// ---------------------------------------------------------------------------
// What the common shapes hand over

Ref look_up_api_version(ApiText& api, bool* ascii) {
  static Global api_version{texts::API_VERSION};
  Ref value = api_version.lookup();
  *ascii = false;
  if (!value) return value;
  PyObject* text = value.get();
  if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_COMPACT_ASCII(text)) return value;
  api.characters = static_cast<const char*>(PyUnicode_DATA(text));
  api.length = PyUnicode_GET_LENGTH(text);
  std::memset(api.first_eight, 0, sizeof api.first_eight);
  std::memcpy(api.first_eight, api.characters, api.length < 8 ? api.length : 8);
  *ascii = true;
  // Kept while the namespace, which holds the str, is as it is now.
  if (api_version.kept()) {
    api.version = seams::namespace_version(this_module);
    this_module.api_text = api;
  }
  return value;
}

PyObject* join_path_afresh(const PathHead& head) {
  ApiText api{};
  bool ascii = false;
  Ref version = look_up_api_version(api, &ascii);
  if (!version) return nullptr;
  if (ascii) return write_path(api, head).release();
  return join_pieces(api_prefix, version.get(), head.tail()).release();
}

PyObject* join_path_afresh(const PathHead& head, PyObject* value, PathText tail) {
  ApiText api{};
  bool ascii = false;
  Ref version = look_up_api_version(api, &ascii);
  if (!version) return nullptr;
  SmallInt number;
  if (ascii && small_int(value, &number)) return write_path(api, head, number, tail).release();
  return join_pieces(api_prefix, version.get(), head.tail(), value, tail).release();
}

PyObject* join_path_afresh(const PathHead& head, Segment name) {
  ApiText api{};
  bool ascii = false;
  Ref version = look_up_api_version(api, &ascii);
  if (!version) return nullptr;
  if (ascii) return write_path(api, head, name.name).release();
  return join_pieces(api_prefix, version.get(), head.tail(), name).release();
}

}  // namespace detail
}  // namespace frame
