// What differs between CPython versions: the parts that need a source file.
#include "seams.hpp"

#include <frameobject.h>

namespace frame {

namespace seams {

namespace {

// The location table (the same format in 3.11 to 3.15) of `unit_count` code
// units: all but the last at the first line, the last `line_delta` lines
// further on.  Each entry is a head byte (no column information, the number of
// units less one) and the line delta as a signed varint of 6-bit groups.
Ref make_line_table(Py_ssize_t unit_count, int line_delta) {
  constexpr unsigned char no_columns = 0x80 | (13 << 3);
  unsigned char table[16];
  Py_ssize_t size = 0;
  table[size++] = static_cast<unsigned char>(no_columns | (unit_count - 2));
  table[size++] = 0;
  table[size++] = no_columns;
  unsigned int value = static_cast<unsigned int>(line_delta) << 1;
  while (value >= 64) {
    table[size++] = static_cast<unsigned char>(64 | (value & 63));
    value >>= 6;
  }
  table[size++] = static_cast<unsigned char>(value);
  return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(table), size));
}

}  // namespace

Ref make_code(const char* file_name, const char* name, int first_line) {
  return Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file_name, name, first_line)));
}

Ref make_function_code(PyObject* model, PyObject* name, int first_line, int argument_count,
                       PyObject* variable_names, int last_line) {
  // The function's code takes the model's instructions, constants, names,
  // file name and location entries (they count lines from the first); it
  // adds the arguments, the local names, the flags and the lines.
  auto* empty = reinterpret_cast<PyCodeObject*>(model);
  Ref instructions = Ref::steal(PyCode_GetCode(empty));
  if (!instructions) return Ref();
  const Py_ssize_t unit_count = PyBytes_GET_SIZE(instructions.get()) / 2;
  // Keep the model's own table unless there is a later line to reach.
  Ref line_table = last_line > first_line && unit_count >= 2 && unit_count <= 9
                       ? make_line_table(unit_count, last_line - first_line)
                       : Ref::borrow(empty->co_linetable);
  if (!line_table) return Ref();
  Ref no_cells = Ref::steal(PyTuple_New(0));
  if (!no_cells) return Ref();
  const int local_count = static_cast<int>(PyTuple_GET_SIZE(variable_names));
  return Ref::steal(reinterpret_cast<PyObject*>(
      new_code(argument_count, 0, 0, local_count, empty->co_stacksize, CO_OPTIMIZED | CO_NEWLOCALS,
               instructions.get(), empty->co_consts, empty->co_names, variable_names,
               no_cells.get(), no_cells.get(), empty->co_filename, name, name, first_line,
               line_table.get(), empty->co_exceptiontable)));
}

Ref make_entry_frame(PyObject* code, PyObject* globals) {
  return Ref::steal(reinterpret_cast<PyObject*>(
      PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr)));
}

PyObject* failed_without_exception(PyObject* callable) noexcept {
  if (!PyErr_Occurred()) {
    PyErr_Format(PyExc_SystemError, "%R returned NULL without setting an exception", callable);
  }
  return nullptr;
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
    record.namespace_version = &record.namespace_changes;
    return;
  }
  // No watcher left: the lookups go to the namespace every time.
  PyErr_Clear();
  record.namespace_version = &no_namespace_version;
}
#else
void watch_namespace(ModuleRecord& record) noexcept {
  record.namespace_version = &reinterpret_cast<PyDictObject*>(record.namespace_)->ma_version_tag;
}
#endif

void forget_namespace(ModuleRecord& record) noexcept {
  record.namespace_version = &no_namespace_version;
}

}  // namespace seams

}  // namespace frame
