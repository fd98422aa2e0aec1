// The module frame shared by the resource modules: the chief header.
//
// A resource module is data plus short bodies (resource.hpp: its table and
// the operations its bodies use).  The frame turns the table into a module:
// it creates and executes the module, makes the endpoint function objects,
// binds and tests every call and adds the traceback entry of a failure.
// This header declares the frame's runtime records, the endpoint function
// type and the steps its units share.  The frame's own units include it;
// a module file gets it only through the templates that resource.hpp
// brings (endpoint_call.hpp, inline_operations.hpp), which the compiler
// fits into the module's own code.
//
// Every entry point runs with the interpreter lock held.
#pragma once

#include <cstdint>
#include <type_traits>

#include "operations.hpp"
#include "table.hpp"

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

// What the frame keeps for one endpoint, made at module execution.  What a
// call needs of its row besides these objects (counts, tests, lines, body)
// is compiled into the endpoint's own vectorcall function (endpoint_call.hpp).
struct EndpointState {
  const Endpoint* definition;
  PyObject* name;  // interned: __name__, __qualname__ and the code's names
  int parameter_count;
  int required_count;
  // interned parameter names; the entry after the last stays null, so that
  // keyword matching may look one past the last parameter
  PyObject* names[max_parameters + 1];
  // what binding fills in; None for a required parameter (Call::default_of)
  PyObject* call_defaults[max_parameters];
  PyObject* code;                // __code__
  PyObject* defaults;            // __defaults__ made with the constants
  PyObject* traceback_name;      // "<full name>.<name>"
  EntryFrames traceback_frames;  // traceback entry frames by line
};

// The text of API_VERSION while it is an ASCII str bound in the module
// namespace, kept for the namespace version it was read at (0: none kept).
// The characters stay those of the str that the namespace holds.
struct ApiText {
  std::uint64_t version;
  const char* characters;
  Py_ssize_t length;
  char first_eight[8];  // its first eight characters, padded with zeros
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
  PyObject* full_name;  // every function's __module__, and the name in sys.modules
  PyObject* empty_str;
  PyObject* exact_test_note;
  PyObject* init_traceback_name;  // "init <full name>"
  EntryFrames init_traceback_frames;
  PyTypeObject* function_type;
  int endpoint_count;
  EndpointState endpoints[max_endpoints];
  const vectorcallfunc* vectorcalls;  // one per endpoint, in the table's order
  // Where the namespace's version is read (seams.hpp): a number that changes
  // with every change of the namespace, or seams::no_namespace_version.
  const std::uint64_t* namespace_version;
  // counts the changes of the namespace where the interpreter has no dict
  // version tag (seams.hpp)
  std::uint64_t namespace_changes;
  ApiText api_text;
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

// Binding's failures and conversions, out of the line of the calls
// (binding.cpp).  Each raises and returns a failure value, or makes the
// converted object.
[[gnu::cold]] void raise_count_error(const EndpointState& endpoint, Py_ssize_t given);
// The parameter named `key` among those from `first` on: by identity, then
// by text; -1 with an exception set when none is.
int match_keyword(const EndpointState& endpoint, PyObject* key, int first);
// int(value) for an int parameter's value that is not exactly an int, or
// null with an exception set.
[[gnu::cold]] PyObject* convert_int(const EndpointState& endpoint, int index, PyObject* value);
// The truth value of a flag's value other than True and False; -1 on failure.
int truth_of(PyObject* value);
[[gnu::cold]] void raise_incorrect_type(const EndpointState& endpoint, int index,
                                        PyTypeObject* expected, PyObject* value);

// Adds the endpoint's traceback entry at `line` to the exception in flight.
[[gnu::cold]] void add_endpoint_entry(PyObject* function, EndpointState& endpoint, int line);

// The module definition for PyInit_<name> (see initialise<module>()).
PyObject* initialise(const ModuleDefinition& module, const vectorcallfunc* vectorcalls);

bool make_endpoint_constants(ModuleRecord& record);
// The annotations dictionary of an endpoint, as its def statement makes it.
Ref make_annotations(const EndpointState& endpoint);
bool run_module_body(ModuleRecord& record, int* failed_line);
// __code__ of an endpoint, made like `model`, a code object of the module's
// file without instructions of its own.
PyObject* make_code_object(PyObject* model, const EndpointState& endpoint);

}  // namespace detail

}  // namespace frame
