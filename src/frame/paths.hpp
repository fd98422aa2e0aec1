// Path joining.  A path is one new str made in a single allocation of its
// final length and width: the head ("/api/", the text of API_VERSION and a
// literal such as "/sync/items/"), then values, names encoded as one
// segment, and literal texts.
//
// The common shapes are written here, inline, straight into one new compact
// ASCII str (API_VERSION an ASCII str, an int of one internal digit, any
// name: its encoding is ASCII); the literal pieces are constants, so their
// copies are a few moves.  Whatever these do not cover goes to the general
// route of paths.cpp, which writes the same segments with the same writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "digits.hpp"
#include "record.hpp"
#include "seams.hpp"

namespace frame {

// A literal piece of a path: ASCII text of the module's own, its length
// known to the compiler.
class PathText {
 public:
  template <std::size_t size>
  constexpr PathText(const char (&text)[size]) noexcept  // NOLINT: made from literals
      : characters_(text), size_(static_cast<Py_ssize_t>(size) - 1) {}
  constexpr const char* characters() const noexcept { return characters_; }
  constexpr Py_ssize_t size() const noexcept { return size_; }

 private:
  const char* characters_;
  Py_ssize_t size_;
};

namespace detail {
// Only called where a literal breaks the rule of PathHead; a call in a
// constant expression fails the build.
void path_head_shorter_than_eight_characters();
}  // namespace detail

// The head of every request path: "/api/", the text of API_VERSION, read at
// every use (its ASCII text kept while the module namespace is unchanged),
// and the literal `tail`.  The tail has eight characters or more: the
// version's text is written as one word that they overwrite.
class PathHead {
 public:
  constexpr explicit PathHead(PathText tail) noexcept
      : tail_(tail.size() >= 8 ? tail : (detail::path_head_shorter_than_eight_characters(), tail)) {
  }
  constexpr PathText tail() const noexcept { return tail_; }

 private:
  PathText tail_;
};

// `name` as one path segment: UTF-8, percent-encoding all but unreserved
// bytes.  A name that is empty, "." or ".." is refused (ValueError): it
// would make the path name another resource.
struct Segment {
  PyObject* name;
};
inline Segment segment(PyObject* name) noexcept { return Segment{name}; }

// ---------------------------------------------------------------------------
// Segments: the one rule and the one writer

namespace detail {

// A set of bytes as 256 flags: bytes rather than bools, so that counting
// the bytes outside it is a comparison and an add with carry each.
struct ByteSet {
  unsigned char contains[256];
};

// The unreserved characters of RFC 3986: letters, digits and "-._~".
// Defined in paths.cpp: a table the compiler cannot see into keeps it from
// vectorising the loops over a name, which are a few bytes long.
extern const ByteSet unreserved;

inline constexpr unsigned char hex_digits[] = "0123456789ABCDEF";

// The bytes of a name: an ASCII str's own characters, otherwise its UTF-8
// (made and kept on the str by PyUnicode_AsUTF8AndSize); null with an
// exception when it has none (a lone surrogate).
inline const unsigned char* name_bytes(PyObject* name, Py_ssize_t* size) noexcept {
  if (PyUnicode_CheckExact(name) && PyUnicode_IS_COMPACT_ASCII(name)) {
    *size = PyUnicode_GET_LENGTH(name);
    return reinterpret_cast<const unsigned char*>(reinterpret_cast<PyASCIIObject*>(name) + 1);
  }
  Py_ssize_t utf8_size = 0;  // its address is not that of *size, which stays in a register
  const char* utf8 = PyUnicode_AsUTF8AndSize(name, &utf8_size);
  *size = utf8_size;
  return reinterpret_cast<const unsigned char*>(utf8);
}

// An empty name would make the path the collection's; "." and ".." would
// be resolved away by clients and proxies.
inline bool names_no_resource(const unsigned char* bytes, Py_ssize_t size) noexcept {
  return size <= 2 && (size == 0 || (bytes[0] == '.' && bytes[size - 1] == '.'));
}
[[gnu::cold]] void raise_unnamed_segment();

// The number of bytes of a name that take a percent-encoding.
inline Py_ssize_t reserved_count(const unsigned char* bytes, Py_ssize_t size) noexcept {
  Py_ssize_t reserved = 0;
#pragma GCC unroll 4
  for (Py_ssize_t index = 0; index < size; ++index)
    reserved += unreserved.contains[bytes[index]] == 0 ? 1 : 0;
  return reserved;
}

// Writes the bytes of a name as one segment, into characters of any width:
// unreserved bytes as they are, the others as "%XX".
template <class Char>
inline Char* write_segment(Char* out, const unsigned char* bytes, Py_ssize_t size) noexcept {
  for (Py_ssize_t index = 0; index < size; ++index) {
    const unsigned char byte = bytes[index];
    if (unreserved.contains[byte]) {
      *out++ = static_cast<Char>(byte);
    } else {
      out[0] = '%';
      out[1] = static_cast<Char>(hex_digits[byte >> 4]);
      out[2] = static_cast<Char>(hex_digits[byte & 0xF]);
      out += 3;
    }
  }
  return out;
}

[[gnu::cold]] void raise_too_long();

// ---------------------------------------------------------------------------
// The common shapes

// The text of API_VERSION when it is kept for the namespace as it is now;
// null when API_VERSION has to be looked up.
inline const ApiText* kept_api_text() noexcept {
  const ApiText& api = this_module.api_text;
  return api.version == seams::namespace_version(this_module) ? &api : nullptr;
}

// Copies `size` bytes; the pieces of a path are short, and a call of
// memcpy would cost more than the copy itself.
inline char* copy_short(char* out, const char* from, Py_ssize_t size) noexcept {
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

inline char* put(char* out, PathText text) noexcept {
  std::memcpy(out, text.characters(), text.size());  // a constant size
  return out + text.size();
}

constexpr PathText api_prefix{"/api/"};

inline Py_ssize_t head_length(const ApiText& api, const PathHead& head) noexcept {
  return api_prefix.size() + api.length + head.tail().size();
}

// "/api/", API_VERSION, the head's literal.  A version of up to eight
// characters is one word, whose padding the literal overwrites.
inline char* put_head(char* out, const ApiText& api, const PathHead& head) noexcept {
  const Py_ssize_t length = api.length;
  std::uint64_t first_eight;
  std::memcpy(&first_eight, api.first_eight, 8);
  out = put(out, api_prefix);
  if (length <= 8) {
    std::memcpy(out, &first_eight, 8);
    out += length;
  } else {
    out = copy_short(out, api.characters, length);
  }
  return put(out, head.tail());
}

// An int of one internal digit: its magnitude and sign.
struct SmallInt {
  std::uint32_t magnitude;
  bool negative;
};

inline bool small_int(PyObject* value, SmallInt* number) noexcept {
  long long small = 0;
  if (!PyLong_CheckExact(value) || !seams::small_int_value(value, &small)) return false;
  number->negative = small < 0;
  number->magnitude = static_cast<std::uint32_t>(small < 0 ? -small : small);
  return true;
}

// A new compact str of `length` ASCII characters, to be written at
// `*characters`.
inline Ref new_ascii_text(Py_ssize_t length, char** characters) noexcept {
  PyObject* text = PyUnicode_New(length, 127);
  if (text != nullptr) {
    *characters = reinterpret_cast<char*>(reinterpret_cast<PyASCIIObject*>(text) + 1);
  }
  return Ref::steal(text);
}

// The head alone.
inline Ref write_path(const ApiText& api, const PathHead& head) {
  char* out = nullptr;
  Ref path = new_ascii_text(head_length(api, head), &out);
  if (path) put_head(out, api, head);
  return path;
}

// The head, the decimal digits of `number` and the literal `tail`.
inline Ref write_path(const ApiText& api, const PathHead& head, SmallInt number, PathText tail) {
  const Py_ssize_t digits = decimal_length(number.magnitude) + (number.negative ? 1 : 0);
  char* out = nullptr;
  Ref path = new_ascii_text(head_length(api, head) + digits + tail.size(), &out);
  if (!path) return path;
  out = put_head(out, api, head);
  *out = '-';  // overwritten by the digits of a number that is not negative
  out += digits;
  put_digits(out, number.magnitude);
  put(out, tail);
  return path;
}

// The head and `name` as one segment.
inline Ref write_path(const ApiText& api, const PathHead& head, PyObject* name) {
  Py_ssize_t size = 0;
  const unsigned char* bytes = name_bytes(name, &size);
  if (bytes == nullptr) return Ref();
  if (names_no_resource(bytes, size)) {
    raise_unnamed_segment();
    return Ref();
  }
  const Py_ssize_t reserved = reserved_count(bytes, size);
  if (size > (PY_SSIZE_T_MAX - 4096) / 3) {
    raise_too_long();
    return Ref();
  }
  char* out = nullptr;
  Ref path = new_ascii_text(head_length(api, head) + size + 2 * reserved, &out);
  if (!path) return path;
  out = put_head(out, api, head);
  if (reserved == 0) {
    copy_short(out, reinterpret_cast<const char*>(bytes), size);
  } else {
    write_segment(out, bytes, size);
  }
  return path;
}

// What the common shapes do not cover: API_VERSION looked up afresh, and any
// value, int or name (paths.cpp).  New references, or null.
PyObject* join_path_afresh(const PathHead& head);
PyObject* join_path_afresh(const PathHead& head, PyObject* value, PathText tail);
PyObject* join_path_afresh(const PathHead& head, Segment name);

}  // namespace detail

// ---------------------------------------------------------------------------
// The paths the modules make:
//   join_path(items_head)                                 /api/v1/sync/items
//   join_path(item_head, call[item_id])                   /api/v1/sync/items/42
//   join_path(item_head, call[sync_item_id], reset_tail)  /api/v1/sync/items/42/reset
//   join_path(connector_head, segment(call[name]))        /api/v1/sync/connectors/a%2Fb
// A value's text: a str as it is, the decimal digits of an int, the repr of
// a float, otherwise format(value, "").  Each gives the new str, or a null
// handle with an exception set.

inline Ref join_path(const PathHead& head) {
  const ApiText* api = detail::kept_api_text();
  if (api == nullptr) return Ref::steal(detail::join_path_afresh(head));
  return detail::write_path(*api, head);
}

inline Ref join_path(const PathHead& head, PyObject* value, PathText tail) {
  const ApiText* api = detail::kept_api_text();
  detail::SmallInt number;
  if (api != nullptr && detail::small_int(value, &number)) {
    return detail::write_path(*api, head, number, tail);
  }
  return Ref::steal(detail::join_path_afresh(head, value, tail));
}

inline Ref join_path(const PathHead& head, PyObject* value) {
  return join_path(head, value, PathText(""));
}

inline Ref join_path(const PathHead& head, Segment name) {
  const ApiText* api = detail::kept_api_text();
  if (api == nullptr) return Ref::steal(detail::join_path_afresh(head, name));
  return detail::write_path(*api, head, name.name);
}

}  // namespace frame
