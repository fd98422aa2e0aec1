// What differs between CPython versions: the parts that need a source file.
#include "seams.hpp"

#include <frameobject.h>

namespace frame {

namespace seams {

namespace {
const Text replace_name{"replace"};
const Text co_argcount{"co_argcount"};
const Text co_posonlyargcount{"co_posonlyargcount"};
const Text co_kwonlyargcount{"co_kwonlyargcount"};
const Text co_nlocals{"co_nlocals"};
const Text co_varnames{"co_varnames"};
const Text co_flags{"co_flags"};
}  // namespace

Ref make_code(const char* file_name, const char* name, int first_line, int argument_count,
              PyObject* variable_names) {
  Ref empty = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file_name, name, first_line)));
  if (!empty || variable_names == nullptr) return empty;
  // empty.replace(co_argcount=..., ...) by a vectorcall with keyword names
  Ref keyword_names = Ref::steal(PyTuple_Pack(6, co_argcount.get(), co_posonlyargcount.get(),
                                              co_kwonlyargcount.get(), co_nlocals.get(),
                                              co_varnames.get(), co_flags.get()));
  Ref arguments[] = {Ref::steal(PyLong_FromLong(argument_count)),
                     Ref::steal(PyLong_FromLong(0)),
                     Ref::steal(PyLong_FromLong(0)),
                     Ref::steal(PyLong_FromSsize_t(PyTuple_GET_SIZE(variable_names))),
                     Ref::borrow(variable_names),
                     Ref::steal(PyLong_FromLong(CO_OPTIMIZED | CO_NEWLOCALS))};
  PyObject* stack[7] = {empty.get()};
  for (int index = 0; index < 6; ++index) {
    if (!arguments[index]) return Ref();
    stack[index + 1] = arguments[index].get();
  }
  if (!keyword_names) return Ref();
  return Ref::steal(PyObject_VectorcallMethod(replace_name.get(), stack, 1, keyword_names.get()));
}

Ref make_entry_frame(PyObject* code, PyObject* globals) {
  return Ref::steal(reinterpret_cast<PyObject*>(
      PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr)));
}

#if PY_VERSION_HEX >= 0x030C0000
namespace {

// The dict watcher of this binary (one per binary, since each has its own
// module record); -1 until added.
int namespace_watcher_id = -1;
// The last version given to a namespace of this binary.  Versions only grow,
// so a namespace that replaces the one of a failed execution never shows a
// version that a cached lookup was kept under.
std::uint64_t last_version = 1;

// Called before every change of a watched dictionary.  Only the namespace the
// record holds now counts: the namespace of a failed execution stays watched
// while something keeps it alive, and is ignored.  Never raises.
int on_namespace_change(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*) {
  if (this_module.namespace_ == dict) this_module.namespace_changes = ++last_version;
  return 0;
}

}  // namespace

void watch_namespace(ModuleRecord& record) noexcept {
  if (namespace_watcher_id < 0) {
    namespace_watcher_id = PyDict_AddWatcher(on_namespace_change);
  }
  if (namespace_watcher_id >= 0 && PyDict_Watch(namespace_watcher_id, record.namespace_) == 0) {
    record.namespace_changes = ++last_version;
    return;
  }
  // No watcher left: the lookups go to the namespace every time.
  PyErr_Clear();
  record.namespace_changes = 0;
}
#else
void watch_namespace(ModuleRecord&) noexcept {}
#endif

}  // namespace seams

}  // namespace frame
