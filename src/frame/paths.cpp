// Path joining: texts, values and encoded segments into one new str, made
// in a single allocation of the final length and width.
#include <array>
#include <cstring>

#include "frame.hpp"
#include "seams.hpp"

namespace frame {

namespace {

constexpr int max_pieces = 8;

// The unreserved characters of RFC 3986: letters, digits and "-._~".
constexpr std::array<bool, 256> unreserved = [] {
  std::array<bool, 256> table{};
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  table['-'] = table['.'] = table['_'] = table['~'] = true;
  return table;
}();

// One piece, made ready for copying.  Trivial on purpose: only the pieces
// in use are written, and nothing needs tearing down but `owned`.
struct Prepared {
  enum Kind : unsigned char { text, ascii, segment } kind;
  PyObject* object;   // text: the str to copy
  const char* bytes;  // ascii: the digits; segment: the UTF-8 of the name
  Py_ssize_t size;    // number of bytes
  Py_ssize_t length;  // number of characters in the path
  char digits[24];
};

// The pieces of one path, with the objects made for them along the way.
class PreparedPieces {
 public:
  PreparedPieces() noexcept {}  // NOLINT: leaves the pieces unwritten
  PreparedPieces(const PreparedPieces&) = delete;
  PreparedPieces& operator=(const PreparedPieces&) = delete;
  ~PreparedPieces() {
    for (int index = 0; index < owned_count_; ++index) Py_DECREF(owned_[index]);
  }
  Prepared& operator[](int index) noexcept { return pieces_[index]; }
  // Keeps `object` (a new reference) alive until the path is made.
  PyObject* keep(PyObject* object) noexcept {
    if (object != nullptr) owned_[owned_count_++] = object;
    return object;
  }

 private:
  Prepared pieces_[max_pieces];
  PyObject* owned_[2 * max_pieces];
  int owned_count_ = 0;
};

[[gnu::cold]] void raise_dot_segment() {
  PyErr_SetString(PyExc_ValueError,
                  "Argument 'name' must not be '.' or '..': such a name would leave the "
                  "connector's path");
}

[[gnu::cold]] void raise_too_long() {
  PyErr_SetString(PyExc_OverflowError, "join() result is too long for a Python string");
}

bool prepare_segment(Prepared& piece, PyObject* name) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
  if (utf8 == nullptr) return false;
  // "." and ".." would be resolved away by clients and proxies.
  if ((size == 1 && utf8[0] == '.') || (size == 2 && utf8[0] == '.' && utf8[1] == '.')) {
    raise_dot_segment();
    return false;
  }
  Py_ssize_t length = size;
  for (Py_ssize_t index = 0; index < size; ++index) {
    if (!unreserved[static_cast<unsigned char>(utf8[index])]) length += 2;
  }
  piece.kind = Prepared::segment;
  piece.bytes = utf8;
  piece.size = size;
  piece.length = length;
  return true;
}

// Decimal text of an int that fits in a long long, written into the piece.
bool prepare_digits(Prepared& piece, PyObject* value) {
  long long number = 0;
  if (!seams::small_int_value(value, &number)) {
    int overflow = 0;
    number = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow != 0) return false;
  }
  unsigned long long magnitude = number < 0 ? 0ULL - static_cast<unsigned long long>(number)
                                            : static_cast<unsigned long long>(number);
  char* end = piece.digits + sizeof piece.digits;
  char* start = end;
  do {
    *--start = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (number < 0) *--start = '-';
  piece.kind = Prepared::ascii;
  piece.bytes = start;
  piece.size = piece.length = end - start;
  return true;
}

// Text of a value: a str as it is, the repr of an int or float, otherwise
// format(value, "").
bool prepare_value(PreparedPieces& pieces, Prepared& piece, PyObject* value) {
  PyObject* text;
  if (PyUnicode_CheckExact(value)) {
    text = value;
  } else if (PyLong_CheckExact(value)) {
    if (prepare_digits(piece, value)) return true;
    text = pieces.keep(PyObject_Repr(value));
  } else if (PyFloat_CheckExact(value)) {
    text = pieces.keep(PyObject_Repr(value));
  } else {
    text = pieces.keep(PyObject_Format(value, this_module.empty_str));
  }
  if (text == nullptr) return false;
  if (!seams::ready_text(text)) return false;
  piece.kind = Prepared::text;
  piece.object = text;
  piece.length = PyUnicode_GET_LENGTH(text);
  return true;
}

void write_ascii(int kind, void* data, Py_ssize_t position, const char* bytes, Py_ssize_t size) {
  if (kind == PyUnicode_1BYTE_KIND) {
    std::memcpy(static_cast<char*>(data) + position, bytes, size);
    return;
  }
  for (Py_ssize_t index = 0; index < size; ++index) {
    PyUnicode_WRITE(kind, data, position + index, static_cast<unsigned char>(bytes[index]));
  }
}

void write_segment(int kind, void* data, Py_ssize_t position, const char* utf8, Py_ssize_t size) {
  static const char hex[] = "0123456789ABCDEF";
  for (Py_ssize_t index = 0; index < size; ++index) {
    const auto byte = static_cast<unsigned char>(utf8[index]);
    if (unreserved[byte]) {
      PyUnicode_WRITE(kind, data, position++, byte);
    } else {
      PyUnicode_WRITE(kind, data, position++, '%');
      PyUnicode_WRITE(kind, data, position++, hex[byte >> 4]);
      PyUnicode_WRITE(kind, data, position++, hex[byte & 0xF]);
    }
  }
}

}  // namespace

Ref join_path(std::initializer_list<Piece> pieces) {
  const int count = static_cast<int>(pieces.size());
  if (count > max_pieces) {
    PyErr_SetString(PyExc_SystemError, "too many pieces for one path");
    return Ref();
  }
  PreparedPieces prepared;
  Py_ssize_t total = 0;
  Py_UCS4 max_char = 0x7F;
  int index = 0;
  for (const Piece& piece : pieces) {
    Prepared& slot = prepared[index++];
    switch (piece.kind) {
      case Piece::Kind::literal:  // the module's own ASCII texts
        slot.kind = Prepared::ascii;
        slot.bytes = piece.text->utf8();
        slot.size = slot.length = piece.text->size();
        break;
      case Piece::Kind::segment:
        if (!prepare_segment(slot, piece.object)) return Ref();
        break;
      case Piece::Kind::global: {
        PyObject* value = prepared.keep(piece.global->lookup().release());
        if (value == nullptr || !prepare_value(prepared, slot, value)) return Ref();
        break;
      }
      case Piece::Kind::value:
        if (!prepare_value(prepared, slot, piece.object)) return Ref();
        break;
    }
    if (slot.length > PY_SSIZE_T_MAX - total) {
      raise_too_long();
      return Ref();
    }
    total += slot.length;
    if (slot.kind == Prepared::text) {
      const Py_UCS4 piece_max = PyUnicode_MAX_CHAR_VALUE(slot.object);
      if (piece_max > max_char) max_char = piece_max;
    }
  }
  const Py_ssize_t char_size = max_char <= 0xFF ? 1 : max_char <= 0xFFFF ? 2 : 4;
  if (total >
      (PY_SSIZE_T_MAX - static_cast<Py_ssize_t>(sizeof(PyCompactUnicodeObject))) / char_size - 1) {
    raise_too_long();
    return Ref();
  }

  Ref result = Ref::steal(PyUnicode_New(total, max_char));
  if (!result) return result;
  if (max_char <= 0x7F) {
    // Everything is ASCII (the usual case): plain byte copies.
    auto* out = static_cast<char*>(PyUnicode_DATA(result.get()));
    for (index = 0; index < count; ++index) {
      const Prepared& slot = prepared[index];
      switch (slot.kind) {
        case Prepared::ascii:
          std::memcpy(out, slot.bytes, slot.size);
          break;
        case Prepared::text:
          std::memcpy(out, PyUnicode_DATA(slot.object), slot.length);
          break;
        case Prepared::segment:
          write_segment(PyUnicode_1BYTE_KIND, out, 0, slot.bytes, slot.size);
          break;
      }
      out += slot.length;
    }
    return result;
  }
  const int kind = PyUnicode_KIND(result.get());
  void* data = PyUnicode_DATA(result.get());
  Py_ssize_t position = 0;
  for (index = 0; index < count; ++index) {
    const Prepared& slot = prepared[index];
    switch (slot.kind) {
      case Prepared::segment:
        write_segment(kind, data, position, slot.bytes, slot.size);
        break;
      case Prepared::ascii:
        write_ascii(kind, data, position, slot.bytes, slot.size);
        break;
      case Prepared::text:
        if (static_cast<int>(PyUnicode_KIND(slot.object)) == kind) {
          std::memcpy(static_cast<char*>(data) + position * kind, PyUnicode_DATA(slot.object),
                      slot.length * kind);
        } else if (PyUnicode_CopyCharacters(result.get(), position, slot.object, 0, slot.length) <
                   0) {
          return Ref();
        }
        break;
    }
    position += slot.length;
  }
  return result;
}

}  // namespace frame
