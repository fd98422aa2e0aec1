// The module frame shared by the resource modules.
//
// A resource module is data plus short bodies: a ModuleDefinition names the
// module, its from-imports and its endpoints; every Endpoint row lists its
// parameters (name, annotation, default, conversion line), its docstring and
// its body.  The frame turns that into a module: it creates and executes the
// module, makes the endpoint function objects, binds and tests every call,
// and gives the bodies the few operations they are written with.
//
// Every entry point runs with the interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <initializer_list>

namespace frame {

// ---------------------------------------------------------------------------
// Owned references

// An owned (strong) reference, released when the handle goes out of scope.
class Ref {
 public:
  Ref() noexcept = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    PyObject* old = object_;
    object_ = other.object_;
    other.object_ = nullptr;
    Py_XDECREF(old);
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  // Takes over a new reference (possibly null, when a call failed).
  static Ref steal(PyObject* object) noexcept {
    Ref ref;
    ref.object_ = object;
    return ref;
  }
  // Adds a reference of its own to a borrowed object.
  static Ref borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return steal(object);
  }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // Hands the reference to the caller.
  PyObject* release() noexcept {
    PyObject* object = object_;
    object_ = nullptr;
    return object;
  }

 private:
  PyObject* object_ = nullptr;
};

// ---------------------------------------------------------------------------
// Texts: interned str constants, made once when the module executes.

class Text {
 public:
  explicit Text(const char* utf8) noexcept;
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;

  PyObject* get() const noexcept { return object_; }
  const char* utf8() const noexcept { return utf8_; }
  Py_ssize_t size() const noexcept { return size_; }

  // Interns every Text of this binary that is not made yet.
  static bool make_all();

 private:
  const char* utf8_;
  Py_ssize_t size_;                     // bytes of utf8_
  mutable PyObject* object_ = nullptr;  // made by make_all
  Text* next_;
};

// A tuple of keyword names for a method call, e.g. ("params",).
class KeywordName {
 public:
  explicit KeywordName(const Text& name) noexcept;
  PyObject* tuple() const noexcept { return tuple_; }
  static bool make_all();

 private:
  const Text& name_;
  mutable PyObject* tuple_ = nullptr;  // made by make_all
  KeywordName* next_;
};

// Texts the frame and both modules use.
namespace texts {
extern const Text API_VERSION;
extern const Text api_prefix;  // "/api/"
extern const Text get, post, patch, delete_;
extern const Text model_validate;
extern const Text value;
extern const Text true_text;  // "true"
}  // namespace texts
namespace keywords {
extern const KeywordName params;
extern const KeywordName json;
}  // namespace keywords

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
// Module data

enum class Test : std::uint8_t {
  none,           // the client, enumerations: any object
  coercing_int,   // int: exact int, or int(value) for a number
  truth,          // bool flag: a plain truth value
  exact_str,      // str, None failing
  optional_str,   // Optional[str]
  optional_bool,  // Optional[bool]
};

struct Default {
  enum class Kind : std::uint8_t { required, none, false_value, integer };
  Kind kind = Kind::required;
  long integer = 0;
};
constexpr Default required{};
constexpr Default none_default{Default::Kind::none, 0};
constexpr Default false_default{Default::Kind::false_value, 0};
constexpr Default integer_default(long value) { return {Default::Kind::integer, value}; }

struct Parameter {
  const char* name;
  const char* annotation;  // the annotation text; it decides the test
  Default default_value = required;
  int conversion_line = 0;  // line of a failing int or truth conversion
};

constexpr int max_parameters = 10;

// Where `__defaults__` comes from.
enum class DefaultsAttribute : std::uint8_t {
  none,             // no defaults: __defaults__ is None
  with_constants,   // a tuple made with the module's constants
  by_def_statement  // a tuple made anew by the def statement
};

class Call;
using Body = PyObject* (*)(Call&);

struct Endpoint {
  const char* name;
  int def_line;   // the def statement's line
  int last_line;  // the body's last line
  const char* docstring;
  const char* return_annotation;
  std::initializer_list<Parameter> parameters;
  std::initializer_list<const char*> locals;  // body locals after the parameters
  DefaultsAttribute defaults_attribute;
  Body body;
};

struct FromImport {
  int line;
  const char* module;
  std::initializer_list<const char*> names;
};

struct ModuleDefinition {
  const char* name;  // "items"
  const char* docstring;
  const char* full_name;    // "lumaro_sdk.sync._client.resources.items"
  const char* source_path;  // file name of traceback entries and code objects
  std::initializer_list<FromImport> imports;
  int api_version_line;
  const char* api_version;
  std::initializer_list<Endpoint> endpoints;
};

// ---------------------------------------------------------------------------
// Runtime records

struct ModuleRecord;

// Traceback entry frames are kept for the source lines below this one.
constexpr int cached_entry_lines = 128;
using EntryFrames = PyObject* [cached_entry_lines];

// What the frame keeps for one endpoint, made at module execution.
// Zero until module execution fills it in: it lives in the module record,
// which has static storage and so starts zeroed.
struct EndpointState {
  const Endpoint* definition;
  ModuleRecord* record;
  int parameter_count;
  int required_count;
  PyObject* names[max_parameters];  // interned parameter names
  Test tests[max_parameters];
  int conversion_lines[max_parameters];
  // The parameters that take a conversion, and those that take an exact
  // type test afterwards, in parameter order.
  std::uint8_t conversions[max_parameters];
  int conversion_count;
  std::uint8_t type_tests[max_parameters];
  int type_test_count;
  PyObject* call_defaults[max_parameters];  // what binding fills in
  PyObject* code;                           // __code__
  PyObject* defaults;                       // __defaults__ made with the constants
  PyObject* traceback_name;                 // "<full name>.<name>"
  EntryFrames traceback_frames;             // traceback entry frames by line
};

// The per-process record of one deliverable.
struct ModuleRecord {
  PyModuleDef module_definition;
  PyModuleDef_Slot slots[3];
  const ModuleDefinition& definition;
  std::int64_t interpreter = -1;   // the interpreter that created the module
  PyObject* module = nullptr;      // set while executing and when ready
  PyObject* namespace_ = nullptr;  // the module's dictionary
  PyObject* builtins = nullptr;    // the builtins module
  bool constants_made = false;
  PyObject* empty_str = nullptr;
  PyObject* empty_tuple = nullptr;
  PyObject* empty_bytes = nullptr;
  PyObject* exact_test_note = nullptr;
  PyObject* init_traceback_name = nullptr;  // "init <full name>"
  EntryFrames init_traceback_frames;        // zeroed with the record's static storage
  PyTypeObject* function_type = nullptr;
  int endpoint_count = 0;
  EndpointState endpoints[16];
  // watches the namespace where the interpreter has no dict version tag
  std::uint64_t namespace_changes = 1;

  explicit ModuleRecord(const ModuleDefinition& module) noexcept;
};

// The one module record of this binary (each deliverable defines it).
extern ModuleRecord this_module;

// Returns the module definition for PyInit_<name>.
PyObject* initialise(ModuleRecord& record);

// ---------------------------------------------------------------------------
// The endpoint function type

struct EndpointFunction {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  EndpointState* endpoint;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* globals;
  PyObject* code;
  PyObject* defaults;
  PyObject* kwdefaults;
  PyObject* annotations;
  PyObject* dict;
  PyObject* weakreflist;
};

inline EndpointFunction* as_function(PyObject* object) noexcept {
  return reinterpret_cast<EndpointFunction*>(object);
}

// The shared function type, created or found in the interpreter's modules.
PyTypeObject* obtain_function_type();
extern PyGetSetDef function_attributes[];
// __module__ of a function, which its type reads and writes itself (function_type.cpp).
PyObject* get_function_module(PyObject* self);
void set_function_module(PyObject* self, PyObject* value);

PyObject* endpoint_vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                              PyObject* kwnames);

// ---------------------------------------------------------------------------
// A call, as the body sees it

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
// Operations for the bodies.  Each returns a null handle (or false) with an
// exception set on failure; the frame then adds the traceback entry.

// Path joining.  The pieces are literal texts of the module, values, module-
// level names looked up now, and values encoded as one segment; the path is
// one new str made in a single allocation of its final length and width.

namespace detail {
class PathPieces;
}  // namespace detail

// `name` as one path segment: UTF-8, percent-encoding all but unreserved bytes.
struct Segment {
  PyObject* name;
};
inline Segment segment(PyObject* name) noexcept { return Segment{name}; }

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

namespace detail {

// One piece made ready for copying.  Trivial on purpose: only the pieces in
// use are written.
struct PathPiece {
  enum Kind : unsigned char { text, ascii, segment } kind;
  PyObject* object;   // text: the str to copy
  const char* bytes;  // ascii: the characters; segment: the UTF-8 of the name
  Py_ssize_t size;    // number of bytes
  Py_ssize_t length;  // number of characters in the path
  char digits[24];
};

class PathPieces {
 public:
  PathPieces() noexcept {}  // NOLINT: the pieces are written as they are prepared
  PathPieces(const PathPieces&) = delete;
  PathPieces& operator=(const PathPieces&) = delete;
  ~PathPieces() {
    for (int index = 0; index < owned_count_; ++index) Py_DECREF(owned_[index]);
  }

  bool prepare(PathPiece& piece, const Text& text) noexcept {
    piece.kind = PathPiece::ascii;  // the module's own texts are ASCII
    piece.bytes = text.utf8();
    piece.size = piece.length = text.size();
    total_ += piece.length;  // short texts: cannot overflow
    return true;
  }
  bool prepare(PathPiece& piece, PyObject* value) noexcept;
  bool prepare(PathPiece& piece, const Ref& value) noexcept { return prepare(piece, value.get()); }
  bool prepare(PathPiece& piece, Global& global) noexcept;
  bool prepare(PathPiece& piece, Segment segment) noexcept;
  bool prepare(PathPiece& piece, PathHead& head) noexcept;

  // Makes the str of `count` prepared pieces.
  Ref finish(const PathPiece* pieces, int count) const noexcept;

 private:
  static constexpr int max_owned = 16;
  PyObject* keep(PyObject* object) noexcept;
  bool add_length(Py_ssize_t length) noexcept;
  bool add_text(PathPiece& piece, PyObject* text) noexcept;
  Py_ssize_t total_ = 0;
  Py_UCS4 max_char_ = 0x7F;
  PyObject* owned_[max_owned];
  int owned_count_ = 0;
};

}  // namespace detail

// Joins texts and values into one new str, e.g.
//   join_path(texts::api_prefix, api_version, items_path_slash, call[item_id])
template <typename... Pieces>
Ref join_path(Pieces&&... pieces) {
  static_assert(sizeof...(Pieces) <= 8, "a path has at most eight pieces");
  detail::PathPieces prepared;
  detail::PathPiece slots[sizeof...(Pieces)];
  int index = 0;
  if (!(prepared.prepare(slots[index++], pieces) && ...)) return Ref();
  return prepared.finish(slots, static_cast<int>(sizeof...(Pieces)));
}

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

// ---------------------------------------------------------------------------
// Inside the frame

namespace detail {
// A new str of the given UTF-8 texts, one after the other.
Ref concatenate(std::initializer_list<const char*> parts);
// Adds the traceback entry "<code_name>" at `line` to the exception in flight.
void add_traceback(PyObject* code_name, int line, EntryFrames& cache, PyObject* globals);
// The values a call binds: borrowed from the caller or the defaults, or
// made by a conversion and owned here.  When the caller passed every
// parameter by position, its own argument array serves unless a conversion
// has to replace a value.
class BoundValues {
 public:
  BoundValues() noexcept {}  // NOLINT: the values are written by binding
  BoundValues(const BoundValues&) = delete;
  BoundValues& operator=(const BoundValues&) = delete;
  ~BoundValues() {
    for (int index = 0; index < converted_count_; ++index) Py_DECREF(converted_[index]);
  }
  PyObject* const* view;             // what the body reads
  PyObject* values[max_parameters];  // binding's own array
  // Makes `view` writable (a copy of the caller's array if need be).
  PyObject** writable(int count) noexcept {
    if (view != values) {
      for (int index = 0; index < count; ++index) values[index] = view[index];
      view = values;
    }
    return values;
  }
  void keep(PyObject* converted) noexcept { converted_[converted_count_++] = converted; }

 private:
  PyObject* converted_[max_parameters];
  int converted_count_ = 0;
};
// Binds and tests a call.  Returns 0 when the body may run; otherwise an
// exception is set and the result is the source line of its traceback
// entry, or -1 when it gets none.
int bind_and_test(EndpointState& endpoint, PyObject* const* args, Py_ssize_t given,
                  PyObject* kwnames, BoundValues& bound);
Test test_for_annotation(const char* annotation);
bool run_module_body(ModuleRecord& record, int* failed_line);
bool make_endpoint_constants(ModuleRecord& record);
PyObject* make_code_object(const ModuleRecord& record, const EndpointState& endpoint);
}  // namespace detail

}  // namespace frame
