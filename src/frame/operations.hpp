// The operations endpoint bodies are written with.  Each returns a null
// handle (or false) with an exception set on failure; the body then returns
// null, and the frame adds the traceback entry at the line last named.
//
// The common cases are inline (inline_operations.hpp, which resource.hpp
// includes after this header); the rest is in operations.cpp and paths.cpp.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "handles.hpp"

namespace frame {

// A call, as the body sees it.
class Call {
 public:
  Call(PyObject* const* values, PyObject* const* defaults) noexcept
      : values_(values), defaults_(defaults) {}
  // The bound and tested value of parameter `index`.
  PyObject* operator[](int index) const noexcept { return values_[index]; }
  // The default of parameter `index`; None for a required one.
  PyObject* default_of(int index) const noexcept { return defaults_[index]; }
  // Names the source line of the step about to run.
  void at(int line) noexcept { line_ = line; }
  int line() const noexcept { return line_; }

 private:
  PyObject* const* values_;
  PyObject* const* defaults_;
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
  inline Ref lookup();
  // Whether the object the last lookup gave is kept for the namespace as it
  // is now (it was bound in the namespace, which is watched).
  inline bool kept() const noexcept;
  const Text& name() const noexcept { return name_; }

 private:
  // Out of line: a new reference or null (a Ref, which has a destructor,
  // would be returned through memory, and keep the hit's Ref there too).
  PyObject* look_up_afresh();
  const Text& name_;
  std::uint64_t namespace_version_ = 0;  // 0: nothing kept
  PyObject* cached_ = nullptr;           // borrowed from the namespace
};

// ---------------------------------------------------------------------------
// Path joining.  A path is one new str made in a single allocation of its
// final length and width: the head ("/api/", the text of API_VERSION and a
// literal such as "/sync/items/"), then values, names encoded as one
// segment, and literal texts.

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

// The paths the modules make:
//   join_path(items_head)                                 /api/v1/sync/items
//   join_path(item_head, call[item_id])                   /api/v1/sync/items/42
//   join_path(item_head, call[sync_item_id], reset_tail)  /api/v1/sync/items/42/reset
//   join_path(connector_head, segment(call[name]))        /api/v1/sync/connectors/a%2Fb
// A value's text: a str as it is, the decimal digits of an int, the repr of
// a float, otherwise format(value, "").
inline Ref join_path(const PathHead& head);
inline Ref join_path(const PathHead& head, PyObject* value);
inline Ref join_path(const PathHead& head, PyObject* value, PathText tail);
inline Ref join_path(const PathHead& head, Segment name);

// ---------------------------------------------------------------------------
// Requests, dictionaries, models, results

// object.method(path) and object.method(path, <keyword>=value)
inline Ref call_method(PyObject* object, const Text& method, PyObject* path);
inline Ref call_method(PyObject* object, const Text& method, PyObject* path,
                       const KeywordName& keyword, PyObject* value);

// A new dictionary with the given entries, in order.
struct Entry {
  const Text& key;
  PyObject* value;
};
// (A mapping grows as the def statement's would, at the same insert: a
// failure to grow it carries the line of that insert.)
inline Ref make_dict(std::initializer_list<Entry> entries);
inline bool dict_set(PyObject* dict, const Text& key, PyObject* value);
// A new dictionary of parameters' values, each under a key, in order:
//   static frame::ParameterMapping list_params;
//   Ref params = list_params.make(call, {{source_id_key, source_id}, {offset_key, offset}});
// Each place of use keeps the mapping of the parameters' defaults (None for
// a required one), made at its first call; a call that gives no more than
// one of them a value other than its default gets a copy of it, that value
// set, which costs less than making the mapping anew.  The copy is the
// mapping made anew, to the size of its table: it grows at the same insert.
class ParameterMapping {
 public:
  struct Value {
    const Text& key;
    int parameter;
  };
  constexpr ParameterMapping() noexcept = default;
  inline Ref make(const Call& call, std::initializer_list<Value> values);

 private:
  PyObject* make_afresh(const Call& call, std::initializer_list<Value> values);
  PyObject* defaults_ = nullptr;  // the mapping of the defaults, kept for good
};

// Adds `key` only when `value` is not the None object (an optional argument).
inline bool dict_set_unless_none(PyObject* dict, const Text& key, PyObject* value);

// Adds `key` with `member.value`; only when `member` is not None (an
// optional enumeration member).
inline bool dict_set_value(PyObject* dict, const Text& key, PyObject* member);
inline bool dict_set_value_unless_none(PyObject* dict, const Text& key, PyObject* member);

inline Ref get_attribute(PyObject* object, const Text& name);

// model_class.model_validate(data), the class looked up now.
inline Ref validate_model(Global& model_class, PyObject* data);
// [model_class.model_validate(item) for item in data], the class looked up
// for every item.
inline Ref build_model_list(Global& model_class, PyObject* data);

// The value when it is exactly a str or None; TypeError otherwise.
inline PyObject* result_type_test_str(Ref value);

inline PyObject* none() noexcept { Py_RETURN_NONE; }

}  // namespace frame
