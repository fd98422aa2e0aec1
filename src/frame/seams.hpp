// What differs between CPython versions, in one place.
//
// The modules build against the headers of CPython 3.11 to 3.15 and behave
// the same on each.  Everything that has to be done differently on one of
// them is a small function here (or in seams.cpp); the rest of the frame
// uses only what all of them offer.
//
// Relied on and deliberately left at the interpreter's default:
// - Py_mod_multiple_interpreters (3.12+): the module definitions have exactly
//   the create and exec slots.  The default lets the create slot refuse a
//   second interpreter that shares the main interpreter's lock with the
//   frame's own ImportError (as on 3.11); an interpreter with a lock of its
//   own is refused by the import system before any of the frame's code runs.
// - Py_mod_gil (3.13+): free-threaded builds are not supported; such an
//   interpreter enables its global lock again when it imports a module that
//   does not declare that it runs without it.
#pragma once

#include <cstring>

#include "record.hpp"

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>  // T_PYSSIZET, READONLY; Python.h has them from 3.12
#endif

namespace frame::seams {

// ---------------------------------------------------------------------------
// Noticing a changed module namespace (the module-global lookup cache)
//
// 3.11: the dictionary's version tag, which the interpreter gives a new,
// process-wide unique value at every change of any dictionary; the record
// reads it where the dictionary keeps it.
// 3.12+: the version tag is deprecated; a dict watcher counts the changes of
// the namespace in ModuleRecord::namespace_changes instead (seams.cpp).

// What the record reads as the namespace version while it holds no watched
// namespace: before the first execution, after a failed one, and when no
// dict watcher was left.  No version of a namespace ever reaches it (they
// count changes from 1), and nothing is kept under it, so a cache compared
// with it never matches: a module without its namespace needs no test of
// its own.
inline constexpr std::uint64_t no_namespace_version = UINT64_MAX;

// A number that changes whenever the module namespace changes; never 0.
inline std::uint64_t namespace_version(const ModuleRecord& record) noexcept {
  return *record.namespace_version;
}

// Whether an object read from the namespace at `version` may be kept.
inline bool keeps_objects(std::uint64_t version) noexcept {
  return version != no_namespace_version;
}

// Starts noticing changes of the namespace that the record now holds, and
// gives it a version that no earlier namespace had.  Never fails: when the
// interpreter has no dict watcher left, the namespace is left unwatched.
void watch_namespace(ModuleRecord& record) noexcept;
// The record holds no namespace (any more): nothing kept holds.
void forget_namespace(ModuleRecord& record) noexcept;

// Noticing a change of linecache's cache (the source view's entries,
// source_view.cpp), the same way: 3.11 by its version tag, 3.12+ by the
// dict watcher of the namespace, which watches the cache too.
// ModuleRecord::line_cache_seen is what the record saw when it last found
// the view in the cache (0: nothing).
void watch_line_cache(ModuleRecord& record) noexcept;
// The view is in the cache now.
void note_view_in_line_cache(ModuleRecord& record) noexcept;
// Whether the cache has not changed since the view was last found there.
inline bool line_cache_unchanged(const ModuleRecord& record) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  return record.line_cache_seen != 0;
#else
  return record.line_cache_seen ==
         reinterpret_cast<PyDictObject*>(record.line_cache)->ma_version_tag;
#endif
}

// ---------------------------------------------------------------------------
// The exception in flight, taken out of the thread state, and put back.
// 3.11: the (type, value, traceback) triple; 3.12+: the exception object
// (the triple functions are deprecated).
struct PendingException {
#if PY_VERSION_HEX < 0x030C0000
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  void fetch() noexcept { PyErr_Fetch(&type, &value, &traceback); }
  void restore() noexcept {
    PyErr_Restore(type, value, traceback);
    type = value = traceback = nullptr;
  }
  void drop() noexcept {
    Py_CLEAR(type);
    Py_CLEAR(value);
    Py_CLEAR(traceback);
  }
#else
  PyObject* exception = nullptr;
  void fetch() noexcept { exception = PyErr_GetRaisedException(); }
  void restore() noexcept {
    PyErr_SetRaisedException(exception);
    exception = nullptr;
  }
  void drop() noexcept { Py_CLEAR(exception); }
#endif
};

// ---------------------------------------------------------------------------
// Dictionary and attribute reads
//
// 3.13 recommends the functions that give a strong reference and report
// errors (PyDict_GetItemRef, PyObject_GetOptionalAttr); before 3.13 the same
// is had from PyDict_GetItemWithError and an AttributeError test.

// dict[key] as a new reference; a null handle without an exception when the
// key is absent, with one when the lookup failed.
inline Ref dict_item(PyObject* dict, PyObject* key) noexcept {
#if PY_VERSION_HEX < 0x030D0000
  return Ref::borrow(PyDict_GetItemWithError(dict, key));
#else
  PyObject* value = nullptr;
  PyDict_GetItemRef(dict, key, &value);
  return Ref::steal(value);
#endif
}

inline Ref dict_item(PyObject* dict, const char* key) noexcept {
#if PY_VERSION_HEX < 0x030D0000
  Ref text = Ref::steal(PyUnicode_FromString(key));
  if (!text) return text;
  return Ref::borrow(PyDict_GetItemWithError(dict, text.get()));
#else
  PyObject* value = nullptr;
  PyDict_GetItemStringRef(dict, key, &value);
  return Ref::steal(value);
#endif
}

// object.<name>; a null handle without an exception when the object has no
// such attribute (AttributeError), with one for any other failure.
inline Ref optional_attribute(PyObject* object, const char* name) noexcept {
#if PY_VERSION_HEX < 0x030D0000
  Ref value = Ref::steal(PyObject_GetAttrString(object, name));
  if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
  return value;
#else
  PyObject* value = nullptr;
  PyObject_GetOptionalAttrString(object, name, &value);
  return Ref::steal(value);
#endif
}

// ---------------------------------------------------------------------------
// Calls
//
// The frame calls the client's methods and model_validate as the
// interpreter's own calls do: through the callable's vectorcall function,
// without the result check of PyObject_Vectorcall (a callee that returns a
// result and leaves an exception set is met by the check of the caller of
// the endpoint function).  A callee that fails without setting an exception
// gets the interpreter's SystemError here.

[[gnu::cold]] PyObject* failed_without_exception(PyObject* callable) noexcept;

// callable(*args), args[-1] free for the callee to use.
inline PyObject* vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                            PyObject* kwnames) noexcept {
  PyTypeObject* type = Py_TYPE(callable);
  if (!PyType_HasFeature(type, Py_TPFLAGS_HAVE_VECTORCALL)) {
    return PyObject_Vectorcall(callable, args, nargsf | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
  }
  vectorcallfunc function;
  std::memcpy(&function, reinterpret_cast<char*>(callable) + type->tp_vectorcall_offset,
              sizeof function);
  if (function == nullptr) {
    return PyObject_Vectorcall(callable, args, nargsf | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
  }
  PyObject* result = function(callable, args, nargsf | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
  return result != nullptr ? result : failed_without_exception(callable);
}

// args[0].<name>(*args[1:nargs]), args[-1] free for the callee to use.
// 3.11, 3.12: the method is looked up as PyObject_VectorcallMethod looks it
// up (_PyObject_GetMethod, in the public headers there) and called through
// its vectorcall function.  3.13+: the lookup is internal to the
// interpreter; PyObject_VectorcallMethod itself.
inline PyObject* call_method(PyObject* name, PyObject* const* args, std::size_t nargs,
                             PyObject* kwnames) noexcept {
#if PY_VERSION_HEX < 0x030D0000
  PyObject* callable = nullptr;
  const int unbound = _PyObject_GetMethod(args[0], name, &callable);
  if (callable == nullptr) return nullptr;
  PyObject* result = unbound ? vectorcall(callable, args, nargs, kwnames)
                             : vectorcall(callable, args + 1, nargs - 1, kwnames);
  Py_DECREF(callable);
  return result;
#else
  return PyObject_VectorcallMethod(name, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
#endif
}

// ---------------------------------------------------------------------------
// Objects

// The value of an int small enough for one internal digit; false otherwise.
// 3.11: the digits are a public field; 3.12+: the compact-value functions.
inline bool small_int_value(PyObject* value, long long* result) noexcept {
#if PY_VERSION_HEX < 0x030C0000
  const Py_ssize_t size = Py_SIZE(value);
  if (size < -1 || size > 1) return false;
  const long long digit = size == 0 ? 0 : reinterpret_cast<PyLongObject*>(value)->ob_digit[0];
  *result = size < 0 ? -digit : digit;
  return true;
#else
  if (!PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value))) return false;
  *result = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(value));
  return true;
#endif
}

// Makes a str's characters readable by kind and data; false with an
// exception on failure.  3.12+ has only ready strings.
inline bool ready_text(PyObject* text) noexcept {
#if PY_VERSION_HEX < 0x030C0000
  return PyUnicode_READY(text) == 0;
#else
  (void)text;
  return true;
#endif
}

// Member types of the function type's offsets (__vectorcalloffset__, ...).
// 3.12+ names them in Python.h; before, structmember.h.
#if PY_VERSION_HEX < 0x030C0000
constexpr int member_py_ssize_t = T_PYSSIZET;
constexpr int member_read_only = READONLY;
#else
constexpr int member_py_ssize_t = Py_T_PYSSIZET;
constexpr int member_read_only = Py_READONLY;
#endif

// ---------------------------------------------------------------------------
// Code objects and the frames of traceback entries (seams.cpp)
//
// Both are made with what every version offers: PyCode_NewEmpty, the
// constructor that takes every field (the same arguments in 3.11 to 3.15,
// named PyUnstable_Code_NewWithPosOnlyArgs from 3.12), and PyFrame_New.
#if PY_VERSION_HEX >= 0x030C0000
inline constexpr auto new_code = PyUnstable_Code_NewWithPosOnlyArgs;
#else
inline constexpr auto new_code = PyCode_NewWithPosOnlyArgs;
#endif

// A code object without instructions of its own: file name, name and
// qualified name, first line.
Ref make_code(const char* file_name, const char* name, int first_line);

// A function's code object, made like `model` (one of the above, of the
// same file): `name` as its name and qualified name, `first_line`, the
// argument count, the local names, the flags CO_OPTIMIZED | CO_NEWLOCALS,
// and a location table whose last instruction stands at `last_line`, so
// that the code's lines span the function's source from its def line to
// `last_line`.
Ref make_function_code(PyObject* model, PyObject* name, int first_line, int argument_count,
                       PyObject* variable_names, int last_line);

// A frame of `code` whose globals are `globals` (and whose locals mapping is
// `locals`, for a code that is not a function's), for a traceback entry: its
// current line is the code's first line.
Ref make_entry_frame(PyObject* code, PyObject* globals, PyObject* locals);

// Whether making an object runs no code: from 3.12 an allocation that asks
// for a garbage collection only schedules it, for the interpreter's next
// check of its eval breaker; 3.11 collects at once, and the collection can
// run finalizers and callbacks, which must not find an exception set.
constexpr bool allocating_runs_no_code = PY_VERSION_HEX >= 0x030C0000;

// Gives a new frame of make_entry_frame its first `count` fast locals, named
// by `names` (a null value leaves one unbound); false with an exception set
// on failure.  Where the layout is proven, they are written into the frame;
// else through f_locals: on 3.11 and 3.12 a dictionary of the locals that
// PyFrame_LocalsToFast copies back, from 3.13 the proxy that writes them.
bool give_frame_values(const ModuleRecord& record, PyObject* frame, PyObject* names,
                       PyObject* const* values, int count);

// ---------------------------------------------------------------------------
// The interpreter's internal layout (interpreter_layout.h)
//
// Proven on the running interpreter at module execution, once the constants
// are made (ModuleRecord::layout_proven); LUMARO_INTERPRETER_LAYOUT=off in
// the environment leaves it unproven, which the tests of the public routes
// use.  Never fails.
void prove_layout(ModuleRecord& record) noexcept;

// ---------------------------------------------------------------------------
// Profilers (profiling.cpp)
//
// A profiled call is told to the profilers as a Python function's is, in
// a frame of its __code__ that the frame links into the thread's chain
// while its body runs:
// 3.11, 3.12: through the profile function of sys.setprofile (cProfile's
// too on 3.11), called as the interpreter calls it.  3.12 has no C API that
// tells sys.monitoring's tools of an event, so cProfile and every other
// tool there cannot hear of an endpoint's call.
// 3.13+: through the monitoring C API, which tells every tool that listens
// (cProfile, the profile function of sys.setprofile) but the tracer of
// sys.settrace: a tracer told of a call waits for its lines.  Each of the
// four events (PY_START, PY_RETURN, RAISE, PY_UNWIND) goes to the tools
// that listen to it, everywhere or on the function's __code__ alone
// (sys.monitoring.set_local_events), whichever of them the others listen
// to: a call is profiled when any of them listens to any.

// The tools the frame tells of a call, as bits of the interpreter's bytes of
// the tools listening to an event (3.12+: sys.monitoring's tools 0 to 5,
// the legacy profiler 6, the legacy tracer 7).
#if PY_VERSION_HEX >= 0x030D0000
constexpr std::uint8_t reported_tools = 0x7F;
#elif PY_VERSION_HEX >= 0x030C0000
constexpr std::uint8_t reported_tools = 0x40;
// PY_START, the first of the interpreter's events there (interpreter_layout.c
// holds that it is).
constexpr int start_event = 0;
#endif

// Whether a profiler may want to hear of a call of `endpoint`: read at
// every call, a few loads.  3.11: the running thread's profile function,
// the thread state read where the runtime keeps it; 3.12: the
// interpreter's byte of the tools listening to a start (every thread's
// tools), where reading the thread state costs a thread-local lookup in a
// shared libpython.  3.13+: whether the interpreter's version of the tools
// and their events has changed since a call last found none of them
// listening to the four events (ModuleRecord::quiet_version), or the
// function's __code__ has events of its own (set_local_events gives it the
// interpreter's monitoring data, and changes no version).  While the layout
// is not proven, what is read says no.
inline bool profiler_may_listen(const ModuleRecord& record,
                                const EndpointState& endpoint) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return *record.monitoring_version != record.quiet_version ||
         reinterpret_cast<PyCodeObject*>(endpoint.code)->_co_monitoring != nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
  (void)endpoint;
  return (record.monitoring_tools[start_event] & reported_tools) != 0;
#else
  (void)endpoint;
  return (*record.running_thread)->c_profilefunc != nullptr;
#endif
}

// A call found no tool listening to it (3.13+: none to any of the four
// events, everywhere): the calls need not look again until the tools
// change.  Not for a call made while a profiler runs, which is not told.
void note_no_listener(ModuleRecord& record) noexcept;

// What the frame keeps for one place that tells of events, the calls of one
// endpoint (3.13+): for each event, the tools listening to it everywhere
// (read through the monitoring C API, with the interpreter's version of the
// tools they were read at) and on the endpoint's __code__, and those that
// stopped listening there (sys.monitoring.DISABLE, for the events that can
// be disabled) until the tools change.
struct MonitoringScope {
#if PY_VERSION_HEX >= 0x030D0000
  PyMonitoringState everywhere[4];  // start, return, raise, unwind
  std::uint64_t version;
  std::uint8_t on_code[4];
  std::uint8_t disabled[4];
  PyMonitoringState told[4];  // the tools told of each: the others but the disabled
#endif
};

// Whether a profiler of the thread listens now to a call of `code`;
// refreshes `scope`.
bool profiler_listens(PyThreadState* thread, MonitoringScope& scope, PyObject* code) noexcept;
// Tells the profilers that `frame`, a frame of `code`, starts; false with
// a profiler's exception set.
bool tell_start(PyThreadState* thread, MonitoringScope& scope, PyObject* frame, PyObject* code);
// Tells them that it returns `result`; false with a profiler's exception set.
bool tell_return(PyThreadState* thread, MonitoringScope& scope, PyObject* frame, PyObject* code,
                 PyObject* result);
// Tells them that it ends with the exception in flight, which a profiler's
// own exception replaces.
void tell_unwind(PyThreadState* thread, MonitoringScope& scope, PyObject* frame, PyObject* code);
// Whether a profiler's failure at the return has an entry of the function
// (at its last line): from 3.12, where the interpreter tells of the return
// inside the frame; 3.11 tells of it after.
constexpr bool return_failure_has_entry = PY_VERSION_HEX >= 0x030C0000;

// ---------------------------------------------------------------------------
// Functions' annotations
//
// 3.14+ evaluates annotations lazily: a function has `__annotate__`, a
// callable that makes the annotations in a given format, and reads
// `__annotations__` from it when none are stored.  The endpoint functions
// offer it there (function_attributes.cpp) with the rules of Python's own
// functions; before 3.14 they have no such attribute.
#define LUMARO_LAZY_ANNOTATIONS (PY_VERSION_HEX >= 0x030E0000)

// The interpreter's text when __annotate__ gives something other than a dict.
#if PY_VERSION_HEX >= 0x030F0000
constexpr const char* annotate_not_a_dict = "__annotate__() must return a dict, not %.100s";
#else
constexpr const char* annotate_not_a_dict = "__annotate__ returned non-dict of type '%.100s'";
#endif

// ---------------------------------------------------------------------------
// Functions' type parameters
//
// 3.12+ functions have `__type_params__` (the type parameters of a generic
// def, the empty tuple for any other); the endpoint functions have it there
// as well (function_attributes.cpp).
#define LUMARO_TYPE_PARAMS (PY_VERSION_HEX >= 0x030C0000)

// ---------------------------------------------------------------------------
// The interpreter

// The identifier of the running interpreter, or -1 with an exception.
inline std::int64_t interpreter_id() noexcept {
  return PyInterpreterState_GetID(PyInterpreterState_Get());
}

// The running interpreter's major and minor version.
inline void runtime_version(int* major, int* minor) noexcept {
  *major = static_cast<int>((Py_Version >> 24) & 0xFF);
  *minor = static_cast<int>((Py_Version >> 16) & 0xFF);
}

}  // namespace frame::seams
