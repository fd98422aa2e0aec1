// The frame's chief header, for its own units: the module record
// (record.hpp), the endpoint function type and the steps of module
// execution that the units share.  A module file never includes it: it
// gets what its bodies and its calls use through resource.hpp.
//
// Every entry point runs with the interpreter lock held.
#pragma once

#include <initializer_list>

#include "record.hpp"
#include "recursion.hpp"
#include "texts.hpp"

namespace frame {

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
  // the builtins its globals named when it was made, as for a function of
  // Python code: __builtins__
  PyObject* builtins;
  PyObject* code;
  PyObject* defaults;
  PyObject* kwdefaults;
  PyObject* annotations;
  // __annotate__ where annotations are evaluated lazily (seams.hpp): null
  // for the function's own, made when first read; None; or a callable.
  PyObject* annotate;
  // __type_params__ where functions have it (3.12+): null for the empty tuple
  PyObject* type_params;
  PyObject* dict;
  PyObject* weakreflist;
};

inline EndpointFunction* as_function(PyObject* object) noexcept {
  return reinterpret_cast<EndpointFunction*>(object);
}

// The name of the small module in sys.modules where the shared function type
// is registered (function_type.cpp), with the types of the modules' loaders
// (source_view.cpp).
extern const char* const registry_module_name;
// The shared function type, created or found in the interpreter's modules.
PyTypeObject* obtain_function_type();
extern PyGetSetDef function_attributes[];
// Puts the descriptor of the functions' `__call__` into the new type's
// dictionary (call_descriptor.cpp); false with an exception set on failure.
bool install_call_descriptor(PyTypeObject* function_type);
// __module__ of a function, which its type reads and writes itself (function_type.cpp).
PyObject* get_function_module(PyObject* self);
void set_function_module(PyObject* self, PyObject* value);

// ---------------------------------------------------------------------------
// Steps the frame's units share

namespace detail {

// A new str of the given UTF-8 texts, one after the other.
Ref concatenate(std::initializer_list<const char*> parts);

// Adds the entry of the module's execution, failed at `line`, to the
// exception in flight (traceback.cpp).
void add_init_entry(ModuleRecord& record, int line);

// The module's source view entered in linecache, where the tools that show
// source lines look for it (source_view.cpp), unless it is there already or
// linecache is not loaded: at module execution and, by offer_source, at
// every failure.  Never fails; the exception in flight, if any, stays.
void offer_view(ModuleRecord& record) noexcept;
// What the module offers those tools at a failure: the view in linecache,
// and the loader that has it as the module's loader.  Never fails; the
// exception in flight, if any, stays.
void offer_source(ModuleRecord& record) noexcept;
// Puts the module's loader, once it has one, in the new `spec` of an import
// of the module made before.  Never fails.
void offer_loader_to_spec(ModuleRecord& record, PyObject* spec) noexcept;
// The module of a failed execution takes its loader with it.
void forget_loader(ModuleRecord& record) noexcept;

bool make_endpoint_constants(ModuleRecord& record);
// The annotations dictionary of an endpoint, as its def statement makes it.
Ref make_annotations(const EndpointState& endpoint);
bool run_module_body(ModuleRecord& record, int* failed_line);
// __code__ of an endpoint, made like `model`, a code object of the module's
// file without instructions of its own.
PyObject* make_code_object(PyObject* model, EndpointState& endpoint);

}  // namespace detail

}  // namespace frame
