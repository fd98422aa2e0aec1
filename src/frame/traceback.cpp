// Traceback entries for failed calls and module executions, and the code
// objects that endpoint functions show as __code__.
//
// An endpoint's entry stands for the function at one source line.  Its code
// is the function's at that line: the entry's name, the argument count and
// local names of __code__, the line as its first; it is made at the first
// failure at that line and kept, as a Python function's code is shared by
// its calls.  Its frame is the failure's own, as a Python function's frame
// is its call's: made for each failure and living as long as what holds it
// (the traceback), so that nothing written into one failure's f_locals is
// seen by another.  It holds what a Python function's frame holds at that
// line: the parameters as bound (with the conversions made so far) and the
// body's locals that the steps before had bound; a binding failure's holds
// nothing.  The entry of a failed module execution stands for the module
// body: a frame of its own at the failing statement's line, whose locals
// are the module namespace, as a module's frame has them.
//
// Making the code, the frame and the traceback object can run code: an
// allocation can start the garbage collector, whose finalizers may call
// endpoints that fail at the same line with other globals (the functions
// of a failed execution outlive it), and so replace what is cached.
// Everything an entry uses is held by references of its own until it is
// made.
#include "binding.hpp"
#include "frame.hpp"
#include "seams.hpp"

namespace frame {

namespace detail {

namespace {

// The code of the endpoint's entries at `line`.
Ref entry_code(EndpointState& endpoint, int line) {
  const bool cacheable = line >= 0 && line < cached_entry_lines;
  if (cacheable && endpoint.entry_codes[line] != nullptr) {
    return Ref::hold(endpoint.entry_codes[line]);
  }
  const char* name = PyUnicode_AsUTF8(endpoint.traceback_name);
  if (name == nullptr) return Ref();
  Ref model = seams::make_code(this_module.definition->source_path, name, line);
  if (!model) return model;
  Ref code = seams::make_function_code(model.get(), endpoint.traceback_name, line,
                                       endpoint.parameter_count, endpoint.local_names, line);
  if (code && cacheable) Py_XSETREF(endpoint.entry_codes[line], Py_NewRef(code.get()));
  return code;
}

// A failure must come with its exception.  Where something the frame
// called failed without one, the entry goes to the interpreter's own error
// for that, as for the frame of a Python function.
void ensure_exception() {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
}

// A new frame of the entry at `line` whose first `count` fast locals are
// `values`; null with the exception in flight replaced by the failure to
// make it.
Ref new_entry_frame(EndpointState& endpoint, int line, PyObject* globals, PyObject* const* values,
                    int count) {
  // Out of the thread state while what may run code runs: the allocations
  // on 3.11, the values given through f_locals where the layout is not proven.
  const bool aside = !seams::allocating_runs_no_code || (count > 0 && !this_module.layout_proven);
  seams::PendingException pending;
  if (aside) pending.fetch();
  Ref frame;
  Ref code = entry_code(endpoint, line);
  if (code) frame = seams::make_entry_frame(code.get(), globals, nullptr);
  if (frame && count > 0 &&
      !seams::give_frame_values(this_module, frame.get(), endpoint.local_names, values, count)) {
    frame = Ref();
  }
  if (!frame) {
    // The failure to make the entry takes the place of the exception.
    if (aside) pending.drop();
    return frame;
  }
  if (aside) pending.restore();
  return frame;
}

// The globals of an endpoint's entries: the function's, as for a Python
// function's frame.
PyObject* entry_globals(PyObject* function) {
  PyObject* globals = as_function(function)->globals;
  // null: a function outliving its module's failed execution, and cleared
  return globals != nullptr ? globals : this_module.namespace_;
}

}  // namespace

void add_endpoint_entry(PyObject* function, EndpointState& endpoint, int line,
                        PyObject* const* given_values, int given, PyObject* const* locals,
                        int local_count) {
  ensure_exception();
  offer_source(this_module);
  Ref globals = Ref::borrow(entry_globals(function));
  if (!globals) return;
  // The frame's fast locals: the parameters, then the body's locals.
  const ParameterSource parameters{given_values, given};
  PyObject* values[max_parameters + max_locals];
  int count = 0;
  for (int index = 0; index < endpoint.parameter_count; ++index) {
    values[count++] = parameters.value(endpoint, index);
  }
  for (int index = 0; index < local_count; ++index) values[count++] = locals[index];
  Ref frame = new_entry_frame(endpoint, line, globals.get(), values, count);
  if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

void add_binding_entry(PyObject* function, EndpointState& endpoint) {
  ensure_exception();
  offer_source(this_module);
  Ref globals = Ref::borrow(entry_globals(function));
  if (!globals) return;
  Ref frame = new_entry_frame(endpoint, endpoint.def_line, globals.get(), nullptr, 0);
  if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

void add_init_entry(ModuleRecord& record, int line) {
  ensure_exception();
  offer_source(record);
  if (record.namespace_ == nullptr) return;
  Ref globals = Ref::hold(record.namespace_);
  Ref name_text = Ref::hold(record.init_traceback_name);
  seams::PendingException pending;
  pending.fetch();
  const char* name = PyUnicode_AsUTF8(name_text.get());
  Ref code = name != nullptr ? seams::make_code(record.definition->source_path, name, line) : Ref();
  Ref frame;
  if (code) frame = seams::make_entry_frame(code.get(), globals.get(), globals.get());
  if (!frame) {
    pending.drop();  // the failure to make the entry takes the place of the exception
    return;
  }
  pending.restore();
  PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

PyObject* make_code_object(PyObject* model, EndpointState& endpoint) {
  const Endpoint& definition = *endpoint.definition;
  const Py_ssize_t local_count =
      endpoint.parameter_count + static_cast<Py_ssize_t>(definition.locals.size());
  Ref variable_names = Ref::steal(PyTuple_New(local_count));
  if (!variable_names) return nullptr;
  for (int index = 0; index < endpoint.parameter_count; ++index) {
    Py_INCREF(endpoint.names[index]);
    PyTuple_SET_ITEM(variable_names.get(), index, endpoint.names[index]);
  }
  Py_ssize_t position = endpoint.parameter_count;
  for (const char* local : definition.locals) {
    PyObject* name = PyUnicode_InternFromString(local);
    if (name == nullptr) return nullptr;
    PyTuple_SET_ITEM(variable_names.get(), position++, name);
  }
  Py_XSETREF(endpoint.local_names, Py_NewRef(variable_names.get()));
  return seams::make_function_code(model, endpoint.name, endpoint.def_line,
                                   endpoint.parameter_count, variable_names.get(),
                                   endpoint.last_line)
      .release();
}

}  // namespace detail
}  // namespace frame
