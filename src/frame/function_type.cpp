// The endpoint function type: one per process, shared by both modules.
#include <cstddef>

#include "frame.hpp"
#include "seams.hpp"

namespace frame {

const char* const registry_module_name = "_lumaro_sdk_frame";

namespace {

// Where the type is registered for every module of the process: as an
// attribute of a small module in sys.modules, which gives the type its
// module (it pickles by reference, as any type), and, for the frame, in
// the interpreter's own dictionary, which Python code cannot reach.
// Anyone can write to sys.modules, so what the frame finds there must be
// the type it recorded.
constexpr const char* registry_attribute = "endpoint_function";
constexpr const char* record_key = "_lumaro_sdk_frame.endpoint_function";

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  EndpointFunction* function = as_function(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(function->name);
  Py_VISIT(function->qualname);
  Py_VISIT(function->module);
  Py_VISIT(function->doc);
  Py_VISIT(function->globals);
  Py_VISIT(function->builtins);
  Py_VISIT(function->code);
  Py_VISIT(function->defaults);
  Py_VISIT(function->kwdefaults);
  Py_VISIT(function->annotations);
  Py_VISIT(function->annotate);
  Py_VISIT(function->type_params);
  Py_VISIT(function->dict);
  return 0;
}

// Clears what can hold the function in a cycle, as the functions of Python
// code are cleared: the code stays (the frame made it, and nothing can be
// reached from it), and so do a name and a qualified name, which are never
// null; they become the empty str, since a str subclass can hold anything.
int function_clear(PyObject* self) {
  EndpointFunction* function = as_function(self);
  Py_CLEAR(function->module);
  Py_CLEAR(function->doc);
  Py_CLEAR(function->globals);
  Py_CLEAR(function->builtins);
  Py_CLEAR(function->defaults);
  Py_CLEAR(function->kwdefaults);
  Py_CLEAR(function->annotations);
  Py_CLEAR(function->annotate);
  Py_CLEAR(function->type_params);
  Py_CLEAR(function->dict);
  Py_SETREF(function->name, PyUnicode_New(0, 0));  // the empty str: no allocation
  Py_SETREF(function->qualname, PyUnicode_New(0, 0));
  return 0;
}

void function_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  EndpointFunction* function = as_function(self);
  PyObject_GC_UnTrack(self);
  if (function->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
  function_clear(self);
  // What function_clear leaves
  Py_DECREF(function->code);
  Py_DECREF(function->name);
  Py_DECREF(function->qualname);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) {
  return PyUnicode_FromFormat("<endpoint function %U at %p>", as_function(self)->qualname, self);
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

namespace {

// The type recorded in the interpreter's dictionary: a new reference, or
// null, with an exception set when the record cannot be read or is not a
// type the frame made (only C code writes there).
Ref recorded_type(PyObject* interpreter_dict) {
  Ref record = seams::dict_item(interpreter_dict, record_key);
  if (!record) return record;
  auto* type = reinterpret_cast<PyTypeObject*>(record.get());
  if (!PyType_Check(record.get()) ||
      type->tp_basicsize != static_cast<Py_ssize_t>(sizeof(EndpointFunction))) {
    PyErr_Format(PyExc_ImportError, "the interpreter's record %s is not the frame's", record_key);
    return Ref();
  }
  return record;
}

// The type under the registry's name in sys.modules: a new reference or
// null, and `registry` the module, if any.  A registered object must be a
// type of the size of the frame's functions, and the frame's own type.
Ref registered_type(PyObject* modules, PyObject* ours, Ref* registry) {
  *registry = seams::dict_item(modules, registry_module_name);
  if (!*registry) return Ref();
  Ref found = seams::optional_attribute(registry->get(), registry_attribute);
  if (!found) return found;
  if (!PyType_Check(found.get())) {
    PyErr_Format(PyExc_TypeError, "%s.%s is not a type object", registry_module_name,
                 registry_attribute);
    return Ref();
  }
  auto* type = reinterpret_cast<PyTypeObject*>(found.get());
  if (type->tp_basicsize != static_cast<Py_ssize_t>(sizeof(EndpointFunction))) {
    PyErr_Format(PyExc_TypeError,
                 "%s.%s has the wrong size: its instances take %zd bytes, %zd expected",
                 registry_module_name, registry_attribute, type->tp_basicsize,
                 static_cast<Py_ssize_t>(sizeof(EndpointFunction)));
    return Ref();
  }
  if (found.get() != ours) {
    // A type made elsewhere, which the frame cannot know the instances of.
    PyErr_Format(PyExc_ImportError, "%s.%s is not the endpoint function type the frame made",
                 registry_module_name, registry_attribute);
    return Ref();
  }
  return found;
}

}  // namespace

PyTypeObject* obtain_function_type() {
  // The interpreter makes its dictionary when first asked, and sets no
  // exception when it cannot.
  PyObject* interpreter_dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (interpreter_dict == nullptr) {
    PyErr_NoMemory();
    return nullptr;
  }
  Ref type = recorded_type(interpreter_dict);
  if (!type && PyErr_Occurred()) return nullptr;
  PyObject* modules = PyImport_GetModuleDict();
  Ref registry;
  Ref found = registered_type(modules, type.get(), &registry);
  if (found) return reinterpret_cast<PyTypeObject*>(found.release());
  if (PyErr_Occurred()) return nullptr;

  if (!type) {
    type = Ref::steal(PyType_FromSpec(&function_spec));
    if (!type) {
      // 3.11, and 3.12 and 3.13 before their later releases, fail to
      // allocate the type's name without setting an exception.
      if (!PyErr_Occurred()) PyErr_NoMemory();
      return nullptr;
    }
    if (!install_call_descriptor(reinterpret_cast<PyTypeObject*>(type.get())) ||
        PyDict_SetItemString(interpreter_dict, record_key, type.get()) < 0) {
      return nullptr;
    }
  }
  // Registered under its module's name: made now, or taken out of
  // sys.modules since it was.
  if (!registry) {
    registry = Ref::steal(PyModule_New(registry_module_name));
    if (!registry || PyDict_SetItemString(modules, registry_module_name, registry.get()) < 0) {
      return nullptr;
    }
  }
  if (PyObject_SetAttrString(registry.get(), registry_attribute, type.get()) < 0) return nullptr;
  return reinterpret_cast<PyTypeObject*>(type.release());
}

}  // namespace frame
