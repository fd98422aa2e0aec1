// Path joining: texts, values and encoded segments into one new str, made
// in a single allocation of the final length and width.
#include "paths.hpp"

#include <array>
#include <cstring>

#include "frame.hpp"
#include "seams.hpp"

namespace frame {
namespace detail {

namespace {

// The unreserved characters of RFC 3986: letters, digits and "-._~".
constexpr std::array<bool, 256> unreserved = [] {
  std::array<bool, 256> table{};
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  table['-'] = table['.'] = table['_'] = table['~'] = true;
  return table;
}();

constexpr char hex_digits[] = "0123456789ABCDEF";

[[gnu::cold]] void raise_unnamed_segment() {
  PyErr_SetString(PyExc_ValueError,
                  "Argument 'name' must not be empty, '.' or '..': such a name would leave the "
                  "connector's path");
}

[[gnu::cold]] void raise_too_long() {
  PyErr_SetString(PyExc_OverflowError, "join() result is too long for a Python string");
}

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

// Copies `size` bytes; the pieces of a path are short, and a call of
// memcpy would cost more than the copy itself.
inline char* copy_short(char* out, const char* from, Py_ssize_t size) {
  if (size > 16) {
    std::memcpy(out, from, size);
  } else if (size >= 8) {
    std::uint64_t head, tail;  // two overlapping words
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + size - 8, 8);
    std::memcpy(out, &head, 8);
    std::memcpy(out + size - 8, &tail, 8);
  } else if (size >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + size - 4, 4);
    std::memcpy(out, &head, 4);
    std::memcpy(out + size - 4, &tail, 4);
  } else {
    for (Py_ssize_t index = 0; index < size; ++index) out[index] = from[index];
  }
  return out + size;
}

void write_ascii(int kind, void* data, Py_ssize_t position, const char* bytes, Py_ssize_t size) {
  for (Py_ssize_t index = 0; index < size; ++index) {
    PyUnicode_WRITE(kind, data, position + index, static_cast<unsigned char>(bytes[index]));
  }
}

void write_segment(int kind, void* data, Py_ssize_t position, const char* utf8, Py_ssize_t size) {
  for (Py_ssize_t index = 0; index < size; ++index) {
    const auto byte = static_cast<unsigned char>(utf8[index]);
    if (unreserved[byte]) {
      PyUnicode_WRITE(kind, data, position++, byte);
    } else {
      PyUnicode_WRITE(kind, data, position++, '%');
      PyUnicode_WRITE(kind, data, position++, hex_digits[byte >> 4]);
      PyUnicode_WRITE(kind, data, position++, hex_digits[byte & 0xF]);
    }
  }
}

// The same for a path of one-byte characters, the usual case.
char* write_segment(char* out, const char* utf8, Py_ssize_t size) {
  for (Py_ssize_t index = 0; index < size; ++index) {
    const auto byte = static_cast<unsigned char>(utf8[index]);
    if (unreserved[byte]) {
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

PyObject* PathPieces::keep(PyObject* object) noexcept {
  if (object != nullptr) owned_[owned_count_++] = object;
  return object;
}

// Text of a value: a str as it is, the repr of an int or float, otherwise
// format(value, "").
bool PathPieces::prepare(PathPiece& piece, PyObject* value) noexcept {
  PyObject* text;
  if (PyUnicode_CheckExact(value)) {
    text = value;
  } else if (PyLong_CheckExact(value)) {
    if (prepare_digits(piece, value)) return add_length(piece.length);
    text = keep(PyObject_Repr(value));
  } else if (PyFloat_CheckExact(value)) {
    text = keep(PyObject_Repr(value));
  } else {
    text = keep(PyObject_Format(value, this_module.empty_str));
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
    if (!unreserved[static_cast<unsigned char>(utf8[index])]) length += 2;
  }
  piece.kind = PathPiece::segment;
  piece.bytes = utf8;
  piece.size = size;
  piece.length = length;
  return add_length(length);
}

bool PathPieces::prepare(PathPiece& piece, PathHead& head) noexcept {
  Ref version = head.api_version_.lookup();
  if (!version) return false;
  PyObject* text = head.text_;
  if (version.get() != head.version_ || text == nullptr) {
    PyObject* value = version.get();
    Ref joined = join_path(texts::api_prefix, value, head.tail_);
    if (!joined) return false;
    if (PyUnicode_CheckExact(value) || PyLong_CheckExact(value) || PyFloat_CheckExact(value)) {
      Py_XSETREF(head.version_, version.release());
      Py_XSETREF(head.text_, joined.release());
      text = head.text_;
    } else {
      text = keep(joined.release());  // format() may give another text next time
    }
  }
  return add_text(piece, text);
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

}  // namespace detail
}  // namespace frame
