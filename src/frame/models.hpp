// What an endpoint body makes of the response: a model, a list of models, a
// str, or None.  Each operation returns a null handle with an exception set
// on failure.
#pragma once

#include <utility>

#include "lookup.hpp"
#include "seams.hpp"
#include "texts.hpp"

namespace frame {

namespace detail {
// model.model_validate, read as PyObject_GetAttr reads it (the name is an
// exact str, so the type's attribute reader can be called directly).
inline Ref read_model_validate(PyObject* model) {
  getattrofunc read_attribute = Py_TYPE(model)->tp_getattro;
  return Ref::steal(read_attribute != nullptr
                        ? read_attribute(model, texts::model_validate.get())
                        : PyObject_GetAttr(model, texts::model_validate.get()));
}

PyObject* build_model_list(Global& model_class, PyObject* data);  // models.cpp
[[gnu::cold]] void raise_not_a_str(PyObject* value);              // models.cpp
}  // namespace detail

// model_class.model_validate(data), the class looked up now.
inline Ref validate_model(Global& model_class, PyObject* data) {
  Ref validate;
  {
    Ref model = model_class.lookup();
    if (!model) return model;
    validate = detail::read_model_validate(model.get());
  }  // the class is released before the call, as the interpreter's own call does
  if (!validate) return validate;
  PyObject* arguments[2] = {nullptr, data};
  return Ref::steal(seams::vectorcall(validate.get(), arguments + 1, 1, nullptr));
}

// [model_class.model_validate(item) for item in data], the class looked up
// for every item.
inline Ref build_model_list(Global& model_class, PyObject* data) {
  return Ref::steal(detail::build_model_list(model_class, data));
}

// Whether the value is exactly a str or None; false with TypeError otherwise.
inline bool result_type_test_str(PyObject* value) {
  if (PyUnicode_CheckExact(value) || value == Py_None) return true;
  detail::raise_not_a_str(value);
  return false;
}

inline PyObject* none() noexcept { Py_RETURN_NONE; }

}  // namespace frame
