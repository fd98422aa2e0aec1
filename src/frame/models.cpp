// Model list building and the result test's failure (models.hpp).
#include "models.hpp"

#include <utility>

namespace frame {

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

void raise_not_a_str(PyObject* value) {
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(value)->tp_name);
}

}  // namespace detail

}  // namespace frame
