// The operations endpoint bodies are written with.  Each returns a null
// handle (or false) with an exception set on failure; the body then returns
// null, and the frame adds the traceback entry at the line last named.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "handles.hpp"

namespace frame {

// A call, as the body sees it.
class Call {
 public:
  explicit Call(PyObject* const* values) noexcept : values_(values) {}
  // The bound and tested value of parameter `index`.
  PyObject* operator[](int index) const noexcept { return values_[index]; }
  // Names the source line of the step about to run.
  void at(int line) noexcept { line_ = line; }
  int line() const noexcept { return line_; }

 private:
  PyObject* const* values_;
  int line_ = 0;
};

// ---------------------------------------------------------------------------
// Module-global lookup, cached per place of use.

// One place of use of a module-level name.  Declare it as a function-local
// `static Global`: it is constant-initialised, so it costs no guard.  The
// cached object stays valid while the module namespace is unchanged.
class Global {
 public:
  constexpr explicit Global(const Text& name) noexcept : name_(name) {}
  // The object bound to the name (module namespace, then builtins), or
  // NameError.
  Ref lookup();
  const Text& name() const noexcept { return name_; }

 private:
  const Text& name_;
  std::uint64_t namespace_version_ = 0;
  PyObject* cached_ = nullptr;  // borrowed from the namespace
};

// ---------------------------------------------------------------------------
// Path joining.  The pieces are literal texts of the module, values, the
// head of the path, and names encoded as one segment; the path is one new
// str made in a single allocation of its final length and width.

// `name` as one path segment: UTF-8, percent-encoding all but unreserved
// bytes.  A name that is empty, "." or ".." is refused (ValueError): it
// would make the path name another resource.
struct Segment {
  PyObject* name;
};
inline Segment segment(PyObject* name) noexcept { return Segment{name}; }

namespace detail {
class PathPieces;
}  // namespace detail

// The head of every request path: "/api/", the text of API_VERSION and a
// literal tail such as "/sync/items/".  API_VERSION is looked up at every
// use; the joined head is kept while the lookup gives the same str, int or
// float object (their text cannot change), and made anew otherwise.
class PathHead {
 public:
  constexpr explicit PathHead(const Text& tail) noexcept : tail_(tail) {}
  PathHead(const PathHead&) = delete;
  PathHead& operator=(const PathHead&) = delete;

 private:
  friend class detail::PathPieces;
  Global api_version_{texts::API_VERSION};
  const Text& tail_;
  PyObject* version_ = nullptr;  // the API_VERSION object the head was made for
  PyObject* text_ = nullptr;     // the joined head
};

}  // namespace frame

#include "paths.hpp"

namespace frame {

// Joins the pieces into one new str:
//   join_path(path_head, call[sync_item_id], reset_tail)
template <typename... Pieces>
Ref join_path(Pieces&&... pieces) {
  static_assert(sizeof...(Pieces) <= 8, "a path has at most eight pieces");
  detail::PathPieces prepared;
  detail::PathPiece slots[sizeof...(Pieces)];
  int index = 0;
  if (!(prepared.prepare(slots[index++], pieces) && ...)) return Ref();
  return prepared.finish(slots, static_cast<int>(sizeof...(Pieces)));
}

// ---------------------------------------------------------------------------
// Requests, dictionaries, models, results

// object.method(path) and object.method(path, <keyword>=value)
Ref call_method(PyObject* object, const Text& method, PyObject* path);
Ref call_method(PyObject* object, const Text& method, PyObject* path, const KeywordName& keyword,
                PyObject* value);

// A new dictionary with the given entries, in order.
struct Entry {
  const Text& key;
  PyObject* value;
};
Ref make_dict(std::initializer_list<Entry> entries);
bool dict_set(PyObject* dict, const Text& key, PyObject* value);
// Adds `key` only when `value` is not the None object (an optional argument).
inline bool dict_set_unless_none(PyObject* dict, const Text& key, PyObject* value) {
  return value == Py_None || dict_set(dict, key, value);
}

// Adds `key` with `member.value`; only when `member` is not None (an
// optional enumeration member).
bool dict_set_value(PyObject* dict, const Text& key, PyObject* member);
inline bool dict_set_value_unless_none(PyObject* dict, const Text& key, PyObject* member) {
  return member == Py_None || dict_set_value(dict, key, member);
}

Ref get_attribute(PyObject* object, const Text& name);

// model_class.model_validate(data), the class looked up now.
Ref validate_model(Global& model_class, PyObject* data);
// [model_class.model_validate(item) for item in data], the class looked up
// for every item.
Ref build_model_list(Global& model_class, PyObject* data);

// The value when it is exactly a str or None; TypeError otherwise.
PyObject* result_type_test_str(Ref value);

inline PyObject* none() noexcept { Py_RETURN_NONE; }

}  // namespace frame
