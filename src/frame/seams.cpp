// What differs between CPython versions: the parts that need a source file.
#include "seams.hpp"

namespace frame {

namespace seams {

#if PY_VERSION_HEX >= 0x030C0000
namespace {
int namespace_watcher_id = -1;

int on_namespace_change(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*) {
  if (this_module.namespace_ == dict) ++this_module.namespace_changes;
  return 0;
}
}  // namespace

bool watch_namespace(ModuleRecord& record) {
  if (namespace_watcher_id < 0) {
    namespace_watcher_id = PyDict_AddWatcher(on_namespace_change);
    if (namespace_watcher_id < 0) return false;
  }
  ++record.namespace_changes;
  return PyDict_Watch(namespace_watcher_id, record.namespace_) == 0;
}
#else
bool watch_namespace(ModuleRecord&) { return true; }
#endif

}  // namespace seams

}  // namespace frame
