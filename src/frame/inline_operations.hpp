// The inline part of the operations of operations.hpp: what every call
// runs, so that the compiler can fit it into each endpoint's body.  The
// hit of a module-global lookup, the common shapes of a path (the head
// alone, the head and a small int, the head and a name), the client call,
// the dictionaries and the model's call.  Whatever these do not cover goes
// to the general routes of operations.cpp and paths.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <utility>

#include "frame.hpp"
#include "seams.hpp"

namespace frame {

// ---------------------------------------------------------------------------
// Module-global lookup: a hit is one comparison of namespace versions.  No
// version is ever 0 or reads as seams::no_namespace_version while something
// is kept, so an empty cache and a module without its namespace never hit.

inline Ref Global::lookup() {
  if (namespace_version_ == seams::namespace_version(this_module)) return Ref::hold(cached_);
  return Ref::steal(look_up_afresh());
}

inline bool Global::kept() const noexcept {
  return namespace_version_ == seams::namespace_version(this_module);
}

// ---------------------------------------------------------------------------
// Path joining: the common shapes, written straight into one new compact
// ASCII str (API_VERSION an ASCII str, an int of one internal digit, any
// name: its encoding is ASCII).  The literal pieces are constants, so their
// copies are a few moves.

namespace detail {

// The text of API_VERSION when it is kept for the namespace as it is now;
// null when API_VERSION has to be looked up.
inline const ApiText* kept_api_text() noexcept {
  const ApiText& api = this_module.api_text;
  return api.version == seams::namespace_version(this_module) ? &api : nullptr;
}

// Looks API_VERSION up afresh, and keeps its text when it is an ASCII str
// bound in the watched namespace.  Gives the value, or null with an
// exception set; `api` describes its text when `*ascii` is set (its
// characters those of the value, which the caller holds).
Ref look_up_api_version(ApiText& api, bool* ascii);

// What the common shapes do not cover: API_VERSION looked up afresh, and any
// value, int or name (paths.cpp).  New references, or null.
PyObject* join_path_afresh(const PathHead& head);
PyObject* join_path_afresh(const PathHead& head, PyObject* value, PathText tail);
PyObject* join_path_afresh(const PathHead& head, Segment name);

[[gnu::cold]] void raise_unnamed_segment();
[[gnu::cold]] void raise_too_long();

// A set of bytes as 256 flags: bytes rather than bools, so that counting
// the bytes outside it is a comparison and an add with carry each.
struct ByteSet {
  unsigned char contains[256];
};

// The unreserved characters of RFC 3986: letters, digits and "-._~".
// Defined in paths.cpp: a table the compiler cannot see into keeps it from
// vectorising the loops over a name, which are a few bytes long.
extern const ByteSet unreserved;

inline constexpr char hex_digits[] = "0123456789ABCDEF";

// "00", "01", ... "99"
inline constexpr std::array<char, 200> two_digits = [] {
  std::array<char, 200> table{};
  for (std::size_t value = 0; value < 100; ++value) {
    table[2 * value] = static_cast<char>('0' + value / 10);
    table[2 * value + 1] = static_cast<char>('0' + value % 10);
  }
  return table;
}();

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

// The number of decimal digits of `value`, from its bit length.
inline Py_ssize_t decimal_length(std::uint32_t value) noexcept {
  constexpr std::uint32_t powers_of_ten[10] = {0,      10,      100,      1000,      10000,
                                               100000, 1000000, 10000000, 100000000, 1000000000};
  const int bits = 32 - __builtin_clz(value | 1);
  const int guess = (bits * 1233) >> 12;  // 1233 / 4096: log10(2)
  return guess + 1 - (value < powers_of_ten[guess] ? 1 : 0);
}

// Writes the digits of `value` backwards, ending just before `end`.
inline void put_digits(char* end, std::uint32_t value) noexcept {
  while (value >= 100) {
    end -= 2;
    std::memcpy(end, &two_digits[2 * std::size_t{value % 100}], 2);
    value /= 100;
  }
  if (value >= 10) {
    std::memcpy(end - 2, &two_digits[2 * std::size_t{value}], 2);
  } else {
    end[-1] = static_cast<char>('0' + value);
  }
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

// The bytes of a name: an ASCII str's own characters, otherwise its UTF-8
// (made and kept on the str by PyUnicode_AsUTF8AndSize).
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

// The head and `name` as one segment.
inline Ref write_path(const ApiText& api, const PathHead& head, PyObject* name) {
  Py_ssize_t size = 0;
  const unsigned char* bytes = name_bytes(name, &size);
  if (bytes == nullptr) return Ref();
  // An empty name would make the path the collection's; "." and ".." would
  // be resolved away by clients and proxies.
  if (size <= 2 && (size == 0 || (bytes[0] == '.' && bytes[size - 1] == '.'))) {
    raise_unnamed_segment();
    return Ref();
  }
  Py_ssize_t reserved = 0;
#pragma GCC unroll 4
  for (Py_ssize_t index = 0; index < size; ++index)
    reserved += unreserved.contains[bytes[index]] == 0 ? 1 : 0;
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
    return path;
  }
  for (Py_ssize_t index = 0; index < size; ++index) {
    const unsigned char byte = bytes[index];
    if (unreserved.contains[byte]) {
      *out++ = static_cast<char>(byte);
    } else {
      out[0] = '%';
      out[1] = hex_digits[byte >> 4];
      out[2] = hex_digits[byte & 0xF];
      out += 3;
    }
  }
  return path;
}

}  // namespace detail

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

inline Ref join_path(const PathHead& head) {
  const ApiText* api = detail::kept_api_text();
  if (api == nullptr) return Ref::steal(detail::join_path_afresh(head));
  return detail::write_path(*api, head);
}

inline Ref join_path(const PathHead& head, Segment name) {
  const ApiText* api = detail::kept_api_text();
  if (api == nullptr) return Ref::steal(detail::join_path_afresh(head, name));
  return detail::write_path(*api, head, name.name);
}

// ---------------------------------------------------------------------------
// Requests, dictionaries, models, results

inline Ref call_method(PyObject* object, const Text& method, PyObject* path) {
  PyObject* arguments[3] = {nullptr, object, path};
  return Ref::steal(seams::call_method(method.get(), arguments + 1, 2, nullptr));
}

inline Ref call_method(PyObject* object, const Text& method, PyObject* path,
                       const KeywordName& keyword, PyObject* value) {
  PyObject* arguments[4] = {nullptr, object, path, value};
  return Ref::steal(seams::call_method(method.get(), arguments + 1, 2, keyword.tuple()));
}

inline Ref make_dict(std::initializer_list<Entry> entries) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return dict;
  for (const Entry& entry : entries) {
    if (PyDict_SetItem(dict.get(), entry.key.get(), entry.value) < 0) return Ref();
  }
  return dict;
}

inline Ref ParameterMapping::make(const Call& call, std::initializer_list<Value> values) {
  if (defaults_ != nullptr) {
    const Value* given = nullptr;  // the one that is not its default
    int given_count = 0;
    for (const Value& value : values) {
      if (call[value.parameter] != call.default_of(value.parameter)) {
        given = &value;
        ++given_count;
      }
    }
    if (given_count <= 1) {
      Ref dict = Ref::steal(PyDict_Copy(defaults_));
      if (dict && given != nullptr &&
          PyDict_SetItem(dict.get(), given->key.get(), call[given->parameter]) < 0) {
        return Ref();
      }
      return dict;
    }
  }
  return Ref::steal(make_afresh(call, values));
}

inline bool dict_set(PyObject* dict, const Text& key, PyObject* value) {
  return PyDict_SetItem(dict, key.get(), value) == 0;
}

inline bool dict_set_unless_none(PyObject* dict, const Text& key, PyObject* value) {
  return value == Py_None || dict_set(dict, key, value);
}

inline Ref get_attribute(PyObject* object, const Text& name) {
  return Ref::steal(PyObject_GetAttr(object, name.get()));
}

inline bool dict_set_value(PyObject* dict, const Text& key, PyObject* member) {
  Ref value = get_attribute(member, texts::value);
  return value && dict_set(dict, key, value.get());
}

inline bool dict_set_value_unless_none(PyObject* dict, const Text& key, PyObject* member) {
  return member == Py_None || dict_set_value(dict, key, member);
}

namespace detail {
// model.model_validate, read as PyObject_GetAttr reads it (the name is an
// exact str, so the type's attribute reader can be called directly).
inline Ref read_model_validate(PyObject* model) {
  getattrofunc read_attribute = Py_TYPE(model)->tp_getattro;
  return read_attribute != nullptr ? Ref::steal(read_attribute(model, texts::model_validate.get()))
                                   : get_attribute(model, texts::model_validate);
}
}  // namespace detail

inline Ref validate_model(Global& model_class, PyObject* data) {
  Ref validate;
  {
    Ref model = model_class.lookup();
    if (!model) return model;
    validate = detail::read_model_validate(model.get());
  }  // the class is released before the call, as the interpreter's own call does
  if (!validate) return validate;
  PyObject* arguments[2] = {nullptr, data};
  return Ref::steal(seams::vectorcall(validate.get(), arguments + 1, 1, nullptr));
}

namespace detail {
PyObject* build_model_list(Global& model_class, PyObject* data);  // operations.cpp
[[gnu::cold]] PyObject* raise_not_a_str(Ref value);
}  // namespace detail

inline Ref build_model_list(Global& model_class, PyObject* data) {
  return Ref::steal(detail::build_model_list(model_class, data));
}

inline PyObject* result_type_test_str(Ref value) {
  PyObject* object = value.get();
  if (PyUnicode_CheckExact(object) || object == Py_None) return value.release();
  return detail::raise_not_a_str(std::move(value));
}

}  // namespace frame
