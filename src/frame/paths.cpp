// Path joining, the general route: the paths that the common shapes of
// paths.hpp do not cover (API_VERSION looked up afresh, or no ASCII str;
// an int of more than one digit; a value that is no int).  Texts, values and
// encoded segments are joined into one new str, made in a single allocation
// of the final length and width.
#include "paths.hpp"

#include <cstring>

#include "lookup.hpp"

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

// One piece made ready for copying.  Trivial on purpose: only the pieces in
// use are written.
struct PathPiece {
  enum Kind : unsigned char { text, ascii, segment } kind;
  PyObject* object;            // text: the str to copy
  const unsigned char* bytes;  // ascii: the characters; segment: the bytes of the name
  Py_ssize_t size;             // number of bytes
  Py_ssize_t length;           // number of characters in the path
  char digits[24];
};

// Copies `size` characters into characters of the same width or a wider one.
template <class Char, class From>
Char* copy_characters(Char* out, const From* from, Py_ssize_t size) noexcept {
  if constexpr (sizeof(Char) == sizeof(From)) {
    std::memcpy(out, from, size * sizeof(Char));
  } else {
    for (Py_ssize_t index = 0; index < size; ++index) out[index] = from[index];
  }
  return out + size;
}

// The pieces of one path, measured as they are prepared.
class PathPieces {
 public:
  PathPieces() noexcept {}  // NOLINT: the pieces are written as they are prepared
  PathPieces(const PathPieces&) = delete;
  PathPieces& operator=(const PathPieces&) = delete;

  bool prepare(PathPiece& piece, PathText text) noexcept;
  bool prepare(PathPiece& piece, PyObject* value) noexcept;
  bool prepare(PathPiece& piece, Segment segment) noexcept;

  // Makes the str of `count` prepared pieces.
  Ref finish(const PathPiece* pieces, int count) const noexcept;

  static constexpr int max_pieces = 8;

 private:
  bool add_length(Py_ssize_t length) noexcept;
  bool add_text(PathPiece& piece, PyObject* text) noexcept;
  Py_ssize_t total_ = 0;
  Py_UCS4 max_char_ = 0x7F;
  KeptObjects<max_pieces> owned_;  // texts made for values
};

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
  piece.bytes = reinterpret_cast<const unsigned char*>(text.characters());
  piece.size = piece.length = text.size();
  total_ += piece.length;  // short texts: cannot overflow
  return true;
}

// Text of a value: a str as it is, the decimal digits of an int, the repr of
// a float, otherwise format(value, "").
bool PathPieces::prepare(PathPiece& piece, PyObject* value) noexcept {
  PyObject* text;
  if (PyUnicode_CheckExact(value)) {
    text = value;
  } else if (PyLong_CheckExact(value)) {
    long long number = 0;
    int overflow = 0;
    if (!seams::small_int_value(value, &number)) {
      number = PyLong_AsLongLongAndOverflow(value, &overflow);
    }
    if (overflow == 0) {  // the digits written here; a longer int's repr
      char* end = piece.digits + sizeof piece.digits;
      const char* start = write_decimal(end, number);
      piece.kind = PathPiece::ascii;
      piece.bytes = reinterpret_cast<const unsigned char*>(start);
      piece.size = piece.length = end - start;
      return add_length(piece.length);
    }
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
  const unsigned char* bytes = name_bytes(segment.name, &size);
  if (bytes == nullptr) return false;
  if (names_no_resource(bytes, size)) {
    raise_unnamed_segment();
    return false;
  }
  piece.kind = PathPiece::segment;
  piece.bytes = bytes;
  piece.size = size;
  piece.length = size + 2 * reserved_count(bytes, size);
  return add_length(piece.length);
}

// Writes the pieces into the characters of the new str, of any width.
template <class Char>
void write_pieces(Char* out, const PathPiece* pieces, int count) noexcept {
  for (int index = 0; index < count; ++index) {
    const PathPiece& piece = pieces[index];
    switch (piece.kind) {
      case PathPiece::ascii:
        out = copy_characters(out, piece.bytes, piece.size);
        break;
      case PathPiece::segment:
        out = write_segment(out, piece.bytes, piece.size);
        break;
      case PathPiece::text:
        // never wider than the result
        switch (PyUnicode_KIND(piece.object)) {
          case PyUnicode_1BYTE_KIND:
            out = copy_characters(out, PyUnicode_1BYTE_DATA(piece.object), piece.length);
            break;
          case PyUnicode_2BYTE_KIND:
            out = copy_characters(out, PyUnicode_2BYTE_DATA(piece.object), piece.length);
            break;
          default:
            out = copy_characters(out, PyUnicode_4BYTE_DATA(piece.object), piece.length);
            break;
        }
        break;
    }
  }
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
  switch (PyUnicode_KIND(result.get())) {
    case PyUnicode_1BYTE_KIND:
      write_pieces(PyUnicode_1BYTE_DATA(result.get()), pieces, count);
      break;
    case PyUnicode_2BYTE_KIND:
      write_pieces(PyUnicode_2BYTE_DATA(result.get()), pieces, count);
      break;
    default:
      write_pieces(PyUnicode_4BYTE_DATA(result.get()), pieces, count);
      break;
  }
  return result;
}

// Joins the pieces, in order, into one new str.
template <typename... Pieces>
Ref join_pieces(Pieces... pieces) {
  static_assert(sizeof...(Pieces) <= PathPieces::max_pieces, "a path has at most eight pieces");
  PathPieces prepared;
  PathPiece slots[sizeof...(Pieces)];
  int index = 0;
  if (!(prepared.prepare(slots[index++], pieces) && ...)) return Ref();
  return prepared.finish(slots, static_cast<int>(sizeof...(Pieces)));
}

// Looks API_VERSION up afresh, and keeps its text when it is an ASCII str
// bound in the watched namespace.  Gives the value, or null with an
// exception set; `api` describes its text when `*ascii` is set (its
// characters those of the value, which the caller holds).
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

}  // namespace

// ---------------------------------------------------------------------------
// What the common shapes hand over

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
