// Module-global lookup afresh, where the cache of a place of use does not
// hold (lookup.hpp).
#include "lookup.hpp"

namespace frame {

namespace {
[[gnu::cold]] PyObject* raise_unbound(const Text& name) {
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
  return nullptr;
}
}  // namespace

PyObject* Global::look_up_afresh() {
  ModuleRecord& record = this_module;
  // Nothing is kept unless this lookup keeps it.
  namespace_version_ = 0;
  cached_ = nullptr;
  if (record.namespace_ == nullptr) return raise_unbound(name_);  // execution failed
  const std::uint64_t version = seams::namespace_version(record);
  Ref value = seams::dict_item(record.namespace_, name_.get());
  if (value) {
    // Kept while the namespace is watched, and only if the lookup itself
    // left it as it was.
    if (seams::keeps_objects(version) && seams::namespace_version(record) == version) {
      cached_ = value.get();
      namespace_version_ = version;
    }
    return value.release();
  }
  // An error of the namespace lookup (a key of the same hash whose __eq__
  // raises) ends the call, as it ends the interpreter's lookup of a global.
  if (PyErr_Occurred()) return nullptr;
  Ref builtin = Ref::steal(PyObject_GetAttr(record.builtins, name_.get()));
  if (!builtin && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return raise_unbound(name_);
  }
  return builtin.release();
}

}  // namespace frame
