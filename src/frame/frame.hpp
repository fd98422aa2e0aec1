// The module frame shared by the resource modules: the chief header.
//
// A resource module is data plus short bodies (resource.hpp: its table and
// the operations its bodies use).  The frame turns the table into a module:
// it creates and executes the module, makes the endpoint function objects,
// binds and tests every call and adds the traceback entry of a failure.
// This header declares the frame's runtime records, the endpoint function
// type and the steps its units share; only the frame's own units include it.
//
// Every entry point runs with the interpreter lock held.
#pragma once

#include <cstdint>
#include <type_traits>

#include "resource.hpp"

// Exact type tests reject instances of subclasses of built-in types unless
// the build switches this off (CMake option LUMARO_STRICT_ANNOTATION_TYPING).
#ifndef LUMARO_STRICT_ANNOTATION_TYPING
#define LUMARO_STRICT_ANNOTATION_TYPING 1
#endif

namespace frame {

// ---------------------------------------------------------------------------
// Runtime records

// Traceback entry frames are kept for the source lines below this one.
constexpr int cached_entry_lines = 128;
using EntryFrames = PyObject* [cached_entry_lines];

// What the frame keeps for one endpoint, made at module execution.
struct EndpointState {
  const Endpoint* definition;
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

// The per-process record of one deliverable.  Each binary has exactly one,
// `this_module`, and every unit of the frame reaches it by that name.  It is
// plain data in static storage, so it starts zeroed (empty) before any code
// of the binary runs; the interpreter holds its module definition.
struct ModuleRecord {
  PyModuleDef module_definition;
  PyModuleDef_Slot slots[3];
  const ModuleDefinition* definition;  // the module's table, set by initialise()
  bool interpreter_recorded;
  std::int64_t interpreter;  // the interpreter that first created the module
  PyObject* module;          // set while executing and when ready
  PyObject* namespace_;      // the module's dictionary
  PyObject* builtins;        // the builtins module
  bool constants_made;
  PyObject* empty_str;
  PyObject* exact_test_note;
  PyObject* init_traceback_name;  // "init <full name>"
  EntryFrames init_traceback_frames;
  PyTypeObject* function_type;
  int endpoint_count;
  EndpointState endpoints[max_endpoints];
  // counts the changes of the namespace where the interpreter has no dict
  // version tag (seams.hpp)
  std::uint64_t namespace_changes;
};
static_assert(std::is_standard_layout_v<ModuleRecord> && std::is_trivial_v<ModuleRecord>,
              "the module record is plain data: zeroed static storage is its empty state");

// The one module record of this binary.
extern ModuleRecord this_module;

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
  // __annotate__ where annotations are evaluated lazily (seams.hpp): null
  // for the function's own, made when first read; None; or a callable.
  PyObject* annotate;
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
// Steps the frame's units share

namespace detail {

// Writes the decimal digits of `number` backwards, ending just before `end`;
// returns where they start.  `end` needs 20 characters before it.
inline char* write_decimal(char* end, long long number) noexcept {
  unsigned long long magnitude = number < 0 ? 0ULL - static_cast<unsigned long long>(number)
                                            : static_cast<unsigned long long>(number);
  char* start = end;
  do {
    *--start = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (number < 0) *--start = '-';
  return start;
}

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

bool make_endpoint_constants(ModuleRecord& record);
// The annotations dictionary of an endpoint, as its def statement makes it.
Ref make_annotations(const EndpointState& endpoint);
bool run_module_body(ModuleRecord& record, int* failed_line);
PyObject* make_code_object(const ModuleRecord& record, const EndpointState& endpoint);

}  // namespace detail

}  // namespace frame
