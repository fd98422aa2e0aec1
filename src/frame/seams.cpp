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
const Text co_linetable{"co_linetable"};

// The location table (the same format in 3.11 to 3.13) of `unit_count` code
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

Ref make_code(const char* file_name, const char* name, int first_line, int argument_count,
              PyObject* variable_names, int last_line) {
  Ref empty = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file_name, name, first_line)));
  if (!empty || variable_names == nullptr) return empty;
  Ref instructions = Ref::steal(PyCode_GetCode(reinterpret_cast<PyCodeObject*>(empty.get())));
  if (!instructions) return Ref();
  const Py_ssize_t unit_count = PyBytes_GET_SIZE(instructions.get()) / 2;
  // Keep the empty code's own table unless there is a later line to reach.
  const bool spans_lines = last_line > first_line && unit_count >= 2 && unit_count <= 9;
  // empty.replace(co_argcount=..., ...) by a vectorcall with keyword names
  Ref keyword_names = Ref::steal(PyTuple_Pack(
      spans_lines ? 7 : 6, co_argcount.get(), co_posonlyargcount.get(), co_kwonlyargcount.get(),
      co_nlocals.get(), co_varnames.get(), co_flags.get(), co_linetable.get()));
  Ref arguments[] = {
      Ref::steal(PyLong_FromLong(argument_count)),
      Ref::steal(PyLong_FromLong(0)),
      Ref::steal(PyLong_FromLong(0)),
      Ref::steal(PyLong_FromSsize_t(PyTuple_GET_SIZE(variable_names))),
      Ref::borrow(variable_names),
      Ref::steal(PyLong_FromLong(CO_OPTIMIZED | CO_NEWLOCALS)),
      spans_lines ? make_line_table(unit_count, last_line - first_line) : Ref::borrow(Py_None)};
  const int argument_total = spans_lines ? 7 : 6;
  PyObject* stack[8] = {empty.get()};
  for (int index = 0; index < argument_total; ++index) {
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
