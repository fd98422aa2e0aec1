// The endpoint function type: one per process, shared by both modules.
#include <cstddef>

#include "frame.hpp"
#include "seams.hpp"

namespace frame {

namespace {

// Where the type is registered for every module of the process.
constexpr const char* registry_module_name = "_lumaro_sdk_frame";
constexpr const char* registry_attribute = "endpoint_function";

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  EndpointFunction* function = as_function(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(function->name);
  Py_VISIT(function->qualname);
  Py_VISIT(function->module);
  Py_VISIT(function->doc);
  Py_VISIT(function->globals);
  Py_VISIT(function->code);
  Py_VISIT(function->defaults);
  Py_VISIT(function->kwdefaults);
  Py_VISIT(function->annotations);
  Py_VISIT(function->annotate);
  Py_VISIT(function->dict);
  return 0;
}

int function_clear(PyObject* self) {
  EndpointFunction* function = as_function(self);
  Py_CLEAR(function->name);
  Py_CLEAR(function->qualname);
  Py_CLEAR(function->module);
  Py_CLEAR(function->doc);
  Py_CLEAR(function->globals);
  Py_CLEAR(function->code);
  Py_CLEAR(function->defaults);
  Py_CLEAR(function->kwdefaults);
  Py_CLEAR(function->annotations);
  Py_CLEAR(function->annotate);
  Py_CLEAR(function->dict);
  return 0;
}

void function_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (as_function(self)->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
  function_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) {
  PyObject* qualname = as_function(self)->qualname;
  if (qualname == nullptr) return PyUnicode_FromFormat("<endpoint function at %p>", self);
  return PyUnicode_FromFormat("<endpoint function %U at %p>", qualname, self);
}

// Read through an instance, a bound method of it; from the class, the function.
PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) {
  if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, instance);
}

// `__module__` is each function's own, as the functions of Python code have
// it, while the type's `__module__` stays the name of the module the type is
// registered in: a descriptor in the type's dictionary would stand in for
// both.  So the type reads and writes its functions' `__module__` itself.
bool names_module(PyObject* name) {
  return PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) == 10 &&
         PyUnicode_CompareWithASCIIString(name, "__module__") == 0;
}

PyObject* function_getattro(PyObject* self, PyObject* name) {
  if (names_module(name)) return get_function_module(self);
  return PyObject_GenericGetAttr(self, name);
}

int function_setattro(PyObject* self, PyObject* name, PyObject* value) {
  if (names_module(name)) {
    set_function_module(self, value);
    return 0;
  }
  return PyObject_GenericSetAttr(self, name, value);
}

// Pickled by reference: module and qualified name.
PyObject* function_reduce(PyObject* self, PyObject*) {
  return Py_NewRef(as_function(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", seams::member_py_ssize_t, offsetof(EndpointFunction, vectorcall),
     seams::member_read_only, nullptr},
    {"__dictoffset__", seams::member_py_ssize_t, offsetof(EndpointFunction, dict),
     seams::member_read_only, nullptr},
    {"__weaklistoffset__", seams::member_py_ssize_t, offsetof(EndpointFunction, weakreflist),
     seams::member_read_only, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_getattro, reinterpret_cast<void*>(function_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(function_setattro)},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_attributes},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "_lumaro_sdk_frame.endpoint_function",
    sizeof(EndpointFunction),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

}  // namespace

PyTypeObject* obtain_function_type() {
  PyObject* modules = PyImport_GetModuleDict();
  Ref registry = seams::dict_item(modules, registry_module_name);
  if (!registry && PyErr_Occurred()) return nullptr;
  if (registry) {
    Ref found = seams::optional_attribute(registry.get(), registry_attribute);
    if (found) {
      if (!PyType_Check(found.get())) {
        PyErr_Format(PyExc_TypeError, "%s.%s is not a type object", registry_module_name,
                     registry_attribute);
        return nullptr;
      }
      auto* type = reinterpret_cast<PyTypeObject*>(found.get());
      if (type->tp_basicsize != static_cast<Py_ssize_t>(sizeof(EndpointFunction))) {
        PyErr_Format(PyExc_TypeError,
                     "%s.%s has the wrong size: its instances take %zd bytes, %zd expected",
                     registry_module_name, registry_attribute, type->tp_basicsize,
                     static_cast<Py_ssize_t>(sizeof(EndpointFunction)));
        return nullptr;
      }
      return reinterpret_cast<PyTypeObject*>(found.release());
    }
    if (PyErr_Occurred()) return nullptr;
  } else {
    registry = Ref::steal(PyModule_New(registry_module_name));
    if (!registry || PyDict_SetItemString(modules, registry_module_name, registry.get()) < 0) {
      return nullptr;
    }
  }
  Ref type = Ref::steal(PyType_FromSpec(&function_spec));
  if (!type || PyObject_SetAttrString(registry.get(), registry_attribute, type.get()) < 0) {
    return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(type.release());
}

}  // namespace frame
