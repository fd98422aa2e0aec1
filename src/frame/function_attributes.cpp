// The attributes of an endpoint function, as callers read, write and delete them.
#include "frame.hpp"
#include "seams.hpp"

namespace frame {

namespace {

PyObject* none_if_null(PyObject* value) { return Py_NewRef(value == nullptr ? Py_None : value); }

PyObject* get_doc(PyObject* self, void*) { return none_if_null(as_function(self)->doc); }
int set_doc(PyObject* self, PyObject* value, void*) {
  Py_XSETREF(as_function(self)->doc, Py_NewRef(value == nullptr ? Py_None : value));
  return 0;
}

// Stores a str; anything else, and deleting, is refused with `error`.
int store_text(PyObject*& field, PyObject* value, const char* error) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, error);
    return -1;
  }
  Py_XSETREF(field, Py_NewRef(value));
  return 0;
}

// Stores a default's container, or null for None and deleting, after the
// warning that calls keep the defaults fixed at module execution.
int store_unused_defaults(PyObject*& field, PyObject* value, bool (*fits)(PyObject*),
                          const char* error, const char* warning) {
  if (value == Py_None) value = nullptr;
  if (value != nullptr && !fits(value)) {
    PyErr_SetString(PyExc_TypeError, error);
    return -1;
  }
  if (PyErr_WarnEx(PyExc_RuntimeWarning, warning, 1) < 0) return -1;
  Py_XSETREF(field, Py_XNewRef(value));
  return 0;
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
int set_name(PyObject* self, PyObject* value, void*) {
  return store_text(as_function(self)->name, value, "__name__ must be set to a string object");
}

PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }
int set_qualname(PyObject* self, PyObject* value, void*) {
  return store_text(as_function(self)->qualname, value,
                    "__qualname__ must be set to a string object");
}

PyObject* get_globals(PyObject* self, void*) { return none_if_null(as_function(self)->globals); }
PyObject* get_builtins(PyObject* self, void*) { return none_if_null(as_function(self)->builtins); }
PyObject* get_closure(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_code(PyObject* self, void*) { return Py_NewRef(as_function(self)->code); }
PyObject* get_is_coroutine(PyObject*, void*) { Py_RETURN_FALSE; }

PyObject* get_defaults(PyObject* self, void*) { return none_if_null(as_function(self)->defaults); }
int set_defaults(PyObject* self, PyObject* value, void*) {
  return store_unused_defaults(
      as_function(self)->defaults, value,
      [](PyObject* object) { return PyTuple_Check(object) != 0; },
      "__defaults__ must be set to a tuple object",
      "changes to the function's __defaults__ will not currently affect the values used in "
      "function calls");
}

PyObject* get_kwdefaults(PyObject* self, void*) {
  return none_if_null(as_function(self)->kwdefaults);
}
int set_kwdefaults(PyObject* self, PyObject* value, void*) {
  return store_unused_defaults(
      as_function(self)->kwdefaults, value,
      [](PyObject* object) { return PyDict_Check(object) != 0; },
      "__kwdefaults__ must be set to a dict object",
      "changes to the function's __kwdefaults__ will not currently affect the values used in "
      "function calls");
}

#if LUMARO_LAZY_ANNOTATIONS
// The formats of annotationlib.Format that a function's own __annotate__
// serves; the annotations are texts, so each of them gives the same.
constexpr long value_format = 1;
constexpr long forward_reference_format = 3;
constexpr long string_format = 4;

// The function's own __annotate__(format): the annotations as the def
// statement makes them.  Any other format, among them the one for
// evaluating with fake globals, is not implemented.
PyObject* own_annotate(PyObject* self, PyObject* format) {
  const long value = PyLong_AsLong(format);
  if (value == -1 && PyErr_Occurred()) return nullptr;
  if (value != value_format && value != forward_reference_format && value != string_format) {
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
  }
  return detail::make_annotations(*as_function(self)->endpoint).release();
}

PyMethodDef own_annotate_method = {"__annotate__", own_annotate, METH_O, nullptr};

PyObject* get_annotate(PyObject* self, void*) {
  EndpointFunction* function = as_function(self);
  if (function->annotate == nullptr) {
    PyObject* own = PyCFunction_New(&own_annotate_method, self);
    if (own == nullptr) return nullptr;
    // Unless a finalizer run by the allocation set one meanwhile.
    if (function->annotate == nullptr) {
      function->annotate = own;
    } else {
      Py_DECREF(own);
    }
  }
  return Py_NewRef(function->annotate);
}

// A new callable drops the stored annotations, which it makes anew when read;
// None keeps them.
int set_annotate(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) {
    PyErr_SetString(PyExc_TypeError, "__annotate__ cannot be deleted");
    return -1;
  }
  if (value != Py_None && PyCallable_Check(value) == 0) {
    PyErr_SetString(PyExc_TypeError, "__annotate__ must be callable or None");
    return -1;
  }
  EndpointFunction* function = as_function(self);
  Py_XSETREF(function->annotate, Py_XNewRef(value));
  if (value != Py_None) Py_CLEAR(function->annotations);
  return 0;
}

// Stored annotations, or what __annotate__ makes in the value format.
Ref annotations_from_annotate(EndpointFunction* function) {
  // Held for the call, which may replace the function's __annotate__.
  Ref annotate = Ref::borrow(function->annotate);
  if (!annotate) return detail::make_annotations(*function->endpoint);
  if (annotate.get() == Py_None) return Ref::steal(PyDict_New());
  Ref format = Ref::steal(PyLong_FromLong(value_format));
  if (!format) return format;
  // A callable that reads __annotations__ again (functools.partial of
  // getattr) would loop in C alone.
  RecursionCheck check;
  if (!check.entered()) return Ref();
  Ref annotations = Ref::steal(PyObject_CallOneArg(annotate.get(), format.get()));
  if (annotations && !PyDict_Check(annotations.get())) {
    PyErr_Format(PyExc_TypeError, seams::annotate_not_a_dict, Py_TYPE(annotations.get())->tp_name);
    return Ref();
  }
  return annotations;
}
#endif

#if LUMARO_TYPE_PARAMS
// The empty tuple until a tuple is stored, as for a function of Python code
// defined without type parameters.
PyObject* get_type_params(PyObject* self, void*) {
  PyObject* stored = as_function(self)->type_params;
  return stored != nullptr ? Py_NewRef(stored) : PyTuple_New(0);
}
int set_type_params(PyObject* self, PyObject* value, void*) {
  if (value == nullptr || !PyTuple_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__type_params__ must be set to a tuple");
    return -1;
  }
  Py_XSETREF(as_function(self)->type_params, Py_NewRef(value));
  return 0;
}
#endif

// An unset dictionary reads as a new empty one (from 3.14, as __annotate__
// makes it), which is kept.
PyObject* get_annotations(PyObject* self, void*) {
  EndpointFunction* function = as_function(self);
  if (function->annotations == nullptr) {
#if LUMARO_LAZY_ANNOTATIONS
    Ref made = annotations_from_annotate(function);
#else
    Ref made = Ref::steal(PyDict_New());
#endif
    if (!made) return nullptr;
    // What the code that made them may have stored meanwhile gives way, as
    // for a Python function.
    Py_XSETREF(function->annotations, made.release());
  }
  return Py_NewRef(function->annotations);
}
int set_annotations(PyObject* self, PyObject* value, void*) {
  if (value == Py_None) value = nullptr;
  if (value != nullptr && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  EndpointFunction* function = as_function(self);
  Py_XSETREF(function->annotations, Py_XNewRef(value));
#if LUMARO_LAZY_ANNOTATIONS
  Py_XSETREF(function->annotate, Py_NewRef(Py_None));  // what is stored now is the annotations
#endif
  return 0;
}

}  // namespace

PyObject* get_function_module(PyObject* self) { return none_if_null(as_function(self)->module); }
void set_function_module(PyObject* self, PyObject* value) {
  Py_XSETREF(as_function(self)->module, Py_XNewRef(value));
}

PyGetSetDef function_attributes[] = {
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"func_doc", get_doc, set_doc, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"func_name", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"func_dict", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"func_globals", get_globals, nullptr, nullptr, nullptr},
    {"__builtins__", get_builtins, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"func_closure", get_closure, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"func_code", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"func_defaults", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
#if LUMARO_LAZY_ANNOTATIONS
    {"__annotate__", get_annotate, set_annotate, nullptr, nullptr},
#endif
#if LUMARO_TYPE_PARAMS
    {"__type_params__", get_type_params, set_type_params, nullptr, nullptr},
#endif
    {"_is_coroutine", get_is_coroutine, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace frame
