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

// The code objects of traceback entries are kept for the source lines below
// this one (traceback.cpp).
constexpr int cached_entry_lines = 128;
using EntryCodes = PyObject* [cached_entry_lines];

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
  int def_line;                          // its def statement's line (CompiledRow)
  int last_line;                         // the body's last line (CompiledRow)
  const char* const* count_error_heads;  // the count error's, for fewer and more (CompiledRow)
  unsigned given_by_tests;               // what the view's tests give (CompiledRow)
  PyObject* code;                        // __code__
  PyObject* local_names;                 // its co_varnames: the parameters, then the body's locals
  PyObject* defaults;                    // __defaults__ made with the constants
  PyObject* traceback_name;              // "<full name>.<name>"
  EntryCodes entry_codes;                // the code of its traceback entries, by line
};

// What the compiler makes of each row (endpoint_call.hpp).
struct CompiledRow {
  vectorcallfunc vectorcall;  // the endpoint's own
  const char* docstring;      // derived from the row (docstring.hpp)
  int def_line;               // where the table places the row (source.hpp)
  int last_line;              // the body's last line
  // the count error's text up to the given count, for fewer arguments than
  // the required and for more than all (binding.hpp)
  const char* count_error_heads[2];
  // the parameters whose values the view's argument tests give, a bit each
  // (source.hpp)
  unsigned given_by_tests;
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
  // The source view, entered in linecache, and the loader that gives it as
  // the module's source (source_view.cpp).
  SourceText view;
  PyObject* line_cache;           // linecache.cache, once linecache is loaded
  std::uint64_t line_cache_seen;  // what the view was last found there at (seams.hpp)
  bool line_cache_watched;
  PyObject* loader_type;   // the loader's type, made once
  PyObject* loader;        // the module's loader, once it has it
  PyObject* segment_type;  // the view's path segments' (source_view.cpp), made once
  bool loader_settled;     // whether the module's loader was given (or another kept)
  bool interpreter_recorded;
  std::int64_t interpreter;  // the interpreter that first created the module
  PyObject* module;          // set while executing and when ready
  PyObject* namespace_;      // the module's dictionary
  PyObject* builtins;        // the builtins module
  bool constants_made;
  PyObject* full_name;    // every function's __module__, and the name in sys.modules
  PyObject* source_path;  // the file name of __code__ and the entries, the view's name in linecache
  PyObject* empty_str;
  PyObject* exact_test_note;
  PyObject* init_traceback_name;  // "init <full name>"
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
  // to hear of it (seams::profiler_may_listen): 3.12, the interpreter's
  // bytes of the tools listening to each event; 3.13+, its version of the
  // tools and their events, and the version at which a call last found no
  // tool listening; 3.11, where the running thread's state is.
  const std::uint8_t* monitoring_tools;
  const std::uintptr_t* monitoring_version;
  std::uintptr_t quiet_version;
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
