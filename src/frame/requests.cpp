// The mapping of parameters' values made afresh, and the mapping of their
// defaults that later calls copy (requests.hpp).
#include "requests.hpp"

namespace frame {

PyObject* ParameterMapping::make_afresh(const Call& call, std::initializer_list<int> parameters) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const int parameter : parameters) {
    if (PyDict_SetItem(dict.get(), call.name(parameter), call[parameter]) < 0) return nullptr;
  }
  if (defaults_ == nullptr) {
    // The first call: the mapping of the defaults, made the same way.
    Ref defaults = Ref::steal(PyDict_New());
    if (!defaults) return nullptr;
    for (const int parameter : parameters) {
      if (PyDict_SetItem(defaults.get(), call.name(parameter), call.default_of(parameter)) < 0) {
        return nullptr;
      }
    }
    defaults_ = defaults.release();
  }
  return dict.release();
}

}  // namespace frame
