// Traceback entries for failed calls and module executions, and the code
// objects that endpoint functions show as __code__.
#include "frame.hpp"
#include "seams.hpp"

namespace frame {

namespace detail {

namespace {

PyObject* make_traceback_code(PyObject* code_name, int line) {
  const char* name = PyUnicode_AsUTF8(code_name);
  if (name == nullptr) return nullptr;
  return seams::make_code(this_module.definition->source_path, name, line).release();
}

}  // namespace

// The entry's frame stands for the function at one source line.  It is
// made once per line and shared by every entry at that line: it holds no
// locals, and an endpoint function has no frame of its own to record.
void add_traceback(PyObject* code_name, int line, EntryFrames& cache, PyObject* globals) {
  if (globals == nullptr) globals = this_module.namespace_;
  if (globals == nullptr) return;  // a function outliving its module's failed execution
  const bool cacheable = line >= 0 && line < cached_entry_lines;
  PyObject* frame = cacheable ? cache[line] : nullptr;
  if (frame != nullptr &&
      Ref::steal(PyFrame_GetGlobals(reinterpret_cast<PyFrameObject*>(frame))).get() != globals) {
    frame = nullptr;  // made for the namespace of an earlier execution
  }
  Ref uncached;
  if (frame == nullptr) {
    seams::PendingException pending;
    pending.fetch();
    Ref code = Ref::steal(make_traceback_code(code_name, line));
    if (code) uncached = seams::make_entry_frame(code.get(), globals);
    if (!uncached) {
      // The failure to make the entry takes the place of the exception.
      pending.drop();
      return;
    }
    pending.restore();
    frame = uncached.get();
    if (cacheable) {
      Py_XSETREF(cache[line], uncached.release());
    }
  }
  PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame));
}

PyObject* make_code_object(PyObject* model, const EndpointState& endpoint) {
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
  return seams::make_function_code(model, endpoint.name, definition.def_line,
                                   endpoint.parameter_count, variable_names.get(),
                                   definition.last_line)
      .release();
}

}  // namespace detail
}  // namespace frame
