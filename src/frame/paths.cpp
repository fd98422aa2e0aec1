// Path joining: texts, values and encoded segments into one new str, made
// in a single allocation of the final length and width.
#include <cstring>

#include "frame.hpp"

namespace frame {

namespace {

constexpr int max_pieces = 8;

bool is_unreserved(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

// One piece, made ready for copying.
struct Prepared {
  PyObject* text = nullptr;  // a str to copy, or null
  Ref owned;                 // keeps a formatted text or looked-up value alive
  char digits[24];           // decimal text of an int
  Py_ssize_t digit_count = -1;
  const char* utf8 = nullptr;  // a segment before encoding
  Py_ssize_t utf8_size = 0;
  Py_ssize_t length = 0;
  Py_UCS4 max_char = 0x7F;
};

[[gnu::cold]] void raise_dot_segment() {
  PyErr_SetString(PyExc_ValueError,
                  "Argument 'name' must not be '.' or '..': such a name would leave the "
                  "connector's path");
}

bool prepare_segment(Prepared& prepared, PyObject* name) {
  prepared.utf8 = PyUnicode_AsUTF8AndSize(name, &prepared.utf8_size);
  if (prepared.utf8 == nullptr) return false;
  const Py_ssize_t size = prepared.utf8_size;
  if ((size == 1 && prepared.utf8[0] == '.') ||
      (size == 2 && prepared.utf8[0] == '.' && prepared.utf8[1] == '.')) {
    raise_dot_segment();
    return false;
  }
  Py_ssize_t length = 0;
  for (Py_ssize_t index = 0; index < size; ++index) {
    length += is_unreserved(static_cast<unsigned char>(prepared.utf8[index])) ? 1 : 3;
  }
  prepared.length = length;
  return true;
}

// Text of a value: a str as it is, the repr of an int or float, otherwise
// format(value, "").
bool prepare_value(Prepared& prepared, PyObject* value) {
  if (PyUnicode_CheckExact(value)) {
    prepared.text = value;
  } else if (PyLong_CheckExact(value)) {
    int overflow = 0;
    long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow == 0) {
      // Written straight into the path: no str is made for the digits.
      unsigned long long magnitude =
          number < 0 ? 0ULL - static_cast<unsigned long long>(number) : number;
      char reversed[24];
      int count = 0;
      do {
        reversed[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
      } while (magnitude != 0);
      int length = 0;
      if (number < 0) prepared.digits[length++] = '-';
      while (count > 0) prepared.digits[length++] = reversed[--count];
      prepared.digit_count = length;
      prepared.length = length;
      return true;
    }
    prepared.owned = Ref::steal(PyObject_Repr(value));
    prepared.text = prepared.owned.get();
  } else if (PyFloat_CheckExact(value)) {
    prepared.owned = Ref::steal(PyObject_Repr(value));
    prepared.text = prepared.owned.get();
  } else {
    prepared.owned = Ref::steal(PyObject_Format(value, this_module.empty_str));
    prepared.text = prepared.owned.get();
  }
  if (prepared.text == nullptr) return false;
  prepared.length = PyUnicode_GET_LENGTH(prepared.text);
  prepared.max_char = PyUnicode_MAX_CHAR_VALUE(prepared.text);
  return true;
}

[[gnu::cold]] void raise_too_long() {
  PyErr_SetString(PyExc_OverflowError, "join() result is too long for a Python string");
}

void write_ascii(int kind, void* data, Py_ssize_t position, const char* text, Py_ssize_t length) {
  if (kind == PyUnicode_1BYTE_KIND) {
    std::memcpy(static_cast<char*>(data) + position, text, length);
    return;
  }
  for (Py_ssize_t index = 0; index < length; ++index) {
    PyUnicode_WRITE(kind, data, position + index, static_cast<unsigned char>(text[index]));
  }
}

void write_segment(const Prepared& prepared, int kind, void* data, Py_ssize_t position) {
  static const char hex[] = "0123456789ABCDEF";
  for (Py_ssize_t index = 0; index < prepared.utf8_size; ++index) {
    const auto byte = static_cast<unsigned char>(prepared.utf8[index]);
    if (is_unreserved(byte)) {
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
  Prepared prepared[max_pieces];
  const int count = static_cast<int>(pieces.size());
  if (count > max_pieces) {
    PyErr_SetString(PyExc_SystemError, "too many pieces for one path");
    return Ref();
  }
  Py_ssize_t total = 0;
  Py_UCS4 max_char = 0x7F;
  int index = 0;
  for (const Piece& piece : pieces) {
    Prepared& slot = prepared[index++];
    PyObject* object = piece.object;
    if (piece.global != nullptr) {
      slot.owned = piece.global->lookup();
      if (!slot.owned) return Ref();
      object = slot.owned.get();
    }
    if (piece.segment ? !prepare_segment(slot, object) : !prepare_value(slot, object)) {
      return Ref();
    }
    if (slot.length > PY_SSIZE_T_MAX - total) {
      raise_too_long();
      return Ref();
    }
    total += slot.length;
    if (slot.max_char > max_char) max_char = slot.max_char;
  }
  const Py_ssize_t char_size = max_char <= 0xFF ? 1 : max_char <= 0xFFFF ? 2 : 4;
  if (total > (PY_SSIZE_T_MAX - static_cast<Py_ssize_t>(sizeof(PyCompactUnicodeObject))) /
                      char_size - 1) {
    raise_too_long();
    return Ref();
  }

  Ref result = Ref::steal(PyUnicode_New(total, max_char));
  if (!result) return result;
  const int kind = PyUnicode_KIND(result.get());
  void* data = PyUnicode_DATA(result.get());
  Py_ssize_t position = 0;
  for (index = 0; index < count; ++index) {
    const Prepared& slot = prepared[index];
    if (slot.utf8 != nullptr) {
      write_segment(slot, kind, data, position);
    } else if (slot.digit_count >= 0) {
      write_ascii(kind, data, position, slot.digits, slot.digit_count);
    } else if (PyUnicode_KIND(slot.text) == kind) {
      std::memcpy(static_cast<char*>(data) + position * kind, PyUnicode_DATA(slot.text),
                  slot.length * kind);
    } else if (PyUnicode_CopyCharacters(result.get(), position, slot.text, 0, slot.length) < 0) {
      return Ref();
    }
    position += slot.length;
  }
  return result;
}

}  // namespace frame
