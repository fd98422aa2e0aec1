// The frame's runtime records: what it keeps for each endpoint and the
// per-process module record, `this_module`, which every unit of the frame,
// and every call, reaches by that name.
//
// Every entry point runs with the interpreter lock held.
#pragma once

#include <cstdint>
#include <type_traits>

#include "handles.hpp"
#include "table.hpp"

namespace frame {

// The code objects and frames of traceback entries are kept for the source
// lines below this one (traceback.cpp).
constexpr int cached_entry_lines = 128;
using EntryObjects = PyObject* [cached_entry_lines];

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
  int def_line;              // its def statement's line (CompiledRow)
  int last_line;             // the body's last line (CompiledRow)
  PyObject* code;            // __code__
  PyObject* local_names;     // its co_varnames: the parameters, then the body's locals
  PyObject* defaults;        // __defaults__ made with the constants
  PyObject* traceback_name;  // "<full name>.<name>"
  EntryObjects entry_codes;  // the code of its traceback entries, by line
  PyObject* binding_frame;   // the frame of its entries without values (binding failures)
};

// What the compiler makes of each row (endpoint_call.hpp).
struct CompiledRow {
  vectorcallfunc vectorcall;  // the endpoint's own
  const char* docstring;      // derived from the row (docstring.hpp)
  int def_line;               // where the table places the row (source.hpp)
  int last_line;              // the body's last line
};

// The module's source view, as the compiler wrote it (source.hpp).
struct SourceText {
  const char* characters;  // UTF-8
  Py_ssize_t size;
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
// `this_module`.  It is plain data in static storage, so it starts zeroed
// (empty) before any code of the binary runs; the interpreter holds its
// module definition.
struct ModuleRecord {
  PyModuleDef module_definition;
  PyModuleDef_Slot slots[3];
  const ModuleDefinition* definition;  // the module's table, set by initialise()
  const CompiledRow* compiled;         // one per endpoint, in the table's order
  SourceText view;
  // The view is entered in linecache (source_view.cpp): tried at module
  // execution, and at failures until it is.
  bool view_registered;
  bool interpreter_recorded;
  std::int64_t interpreter;  // the interpreter that first created the module
  PyObject* module;          // set while executing and when ready
  PyObject* namespace_;      // the module's dictionary
  PyObject* builtins;        // the builtins module
  bool constants_made;
  PyObject* full_name;  // every function's __module__, and the name in sys.modules
  PyObject* empty_str;
  PyObject* exact_test_note;
  PyObject* init_traceback_name;   // "init <full name>"
  EntryObjects init_entry_frames;  // the frames of its traceback entries, by line
  PyTypeObject* function_type;
  int endpoint_count;
  EndpointState endpoints[max_endpoints];
  // Where the namespace's version is read (seams.hpp): a number that changes
  // with every change of the namespace, or seams::no_namespace_version.
  const std::uint64_t* namespace_version;
  // counts the changes of the namespace where the interpreter has no dict
  // version tag (seams.hpp)
  std::uint64_t namespace_changes;
  ApiText api_text;
  // Whether the interpreter's internal layout that the frame was built with
  // is the running interpreter's (interpreter_layout.h), proven at module
  // execution; while it is not, the frame takes the public routes.
  bool layout_proven;
  // What the frame reads at every call to know whether a profiler may want
  // to hear of it (seams::profiler_may_listen): 3.12+, the interpreter's
  // byte of the tools listening; 3.11, where the running thread's state is.
  const std::uint8_t* profiler_byte;
  PyThreadState* const* running_thread;
};
static_assert(std::is_standard_layout_v<ModuleRecord> && std::is_trivial_v<ModuleRecord>,
              "the module record is plain data: zeroed static storage is its empty state");

// The one module record of this binary.
extern ModuleRecord this_module;

// Endpoint calls of this binary in flight, in every thread
// (endpoint_call.hpp).  Every call reads it, at its own address (hidden: the
// compiler would otherwise read an extern variable's address from the
// binary's table of symbols first).
[[gnu::visibility("hidden")]] extern int calls_in_flight;

namespace detail {
// The module definition for PyInit_<name>: `compiled` holds what the
// compiler made of each row of `module`, `view` the module's source view
// (frame::initialise<module>()).
PyObject* initialise(const ModuleDefinition& module, const CompiledRow* compiled, SourceText view);
}  // namespace detail

}  // namespace frame
