// The operations endpoint bodies are written with, out of line: a
// module-global lookup afresh, model list building and the result test's
// failure (the rest is inline_operations.hpp).
#include <utility>

#include "inline_operations.hpp"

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
  // An error inside the namespace lookup is discarded in favour of builtins.
  PyErr_Clear();
  Ref builtin = Ref::steal(PyObject_GetAttr(record.builtins, name_.get()));
  if (!builtin && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return raise_unbound(name_);
  }
  return builtin.release();
}

PyObject* ParameterMapping::make_afresh(const Call& call, std::initializer_list<Value> values) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const Value& value : values) {
    if (PyDict_SetItem(dict.get(), value.key.get(), call[value.parameter]) < 0) return nullptr;
  }
  if (defaults_ == nullptr) {
    // The first call: the mapping of the defaults, made the same way.
    Ref defaults = Ref::steal(PyDict_New());
    if (!defaults) return nullptr;
    for (const Value& value : values) {
      if (PyDict_SetItem(defaults.get(), value.key.get(), call.default_of(value.parameter)) < 0) {
        return nullptr;
      }
    }
    defaults_ = defaults.release();
  }
  return dict.release();
}

namespace {

// A list of no items with room for `reserved`: the models are put into the
// room as they come (never leaving an empty slot inside its length), and
// appended past it.
class ModelList {
 public:
  explicit ModelList(Py_ssize_t reserved) noexcept : list_(Ref::steal(PyList_New(reserved))) {
    if (list_) Py_SET_SIZE(list_.get(), 0);
  }
  explicit operator bool() const noexcept { return static_cast<bool>(list_); }
  // Takes the model over; false with an exception set when it cannot be
  // appended.
  bool add(Ref model) noexcept {
    auto* list = reinterpret_cast<PyListObject*>(list_.get());
    const Py_ssize_t size = Py_SIZE(list);
    if (size < list->allocated) {
      list->ob_item[size] = model.release();
      Py_SET_SIZE(list, size + 1);
      return true;
    }
    return PyList_Append(list_.get(), model.get()) == 0;
  }
  PyObject* release() noexcept { return list_.release(); }

 private:
  Ref list_;
};

}  // namespace

namespace detail {

PyObject* build_model_list(Global& model_class, PyObject* data) {
  if (PyList_CheckExact(data)) {
    ModelList list(PyList_GET_SIZE(data));
    if (!list) return nullptr;
    // The length is read again before each step: a model may change the list.
    for (Py_ssize_t index = 0; index < PyList_GET_SIZE(data); ++index) {
      Ref item = Ref::hold(PyList_GET_ITEM(data, index));  // a model may drop it from the list
      Ref model = validate_model(model_class, item.get());
      if (!model || !list.add(std::move(model))) return nullptr;
    }
    return list.release();
  }
  if (PyTuple_CheckExact(data)) {
    ModelList list(PyTuple_GET_SIZE(data));
    if (!list) return nullptr;
    for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(data); ++index) {
      Ref model = validate_model(model_class, PyTuple_GET_ITEM(data, index));
      if (!model || !list.add(std::move(model))) return nullptr;
    }
    return list.release();
  }
  ModelList list(0);
  if (!list) return nullptr;
  Ref iterator = Ref::steal(PyObject_GetIter(data));
  if (!iterator) return nullptr;
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref model = validate_model(model_class, item.get());
    if (!model || !list.add(std::move(model))) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return list.release();
}

PyObject* raise_not_a_str(Ref value) {
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(value.get())->tp_name);
  return nullptr;
}

}  // namespace detail

}  // namespace frame
