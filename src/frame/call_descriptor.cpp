// `__call__` of the endpoint functions, as the tools that read a callable's
// signature from it see it (mock.create_autospec, patch(autospec=True),
// IPython's `?`): for any callable that is not a Python function they take
// the signature of `obj.__call__`, which the slot wrapper of the type's
// dictionary gives as (*args, **kwargs).
//
// So the type's dictionary holds a descriptor of its own under `__call__`:
// read through the type, it gives the slot wrapper it took the place of
// (type(f).__call__(f, ...) calls as before); read through a function, a
// bound call, which looks like the method-wrapper a Python function gives
// (its __self__, __name__, repr, calling it calls the function) and leads
// to the function's own signature by __wrapped__.  It is written into the
// dictionary after the type is made, not set as an attribute: no slot of
// the type changes, and calls go through its vectorcall as before.
#include <cstddef>

#include "frame.hpp"
#include "seams.hpp"

namespace frame {

namespace {

// The dealloc of a collected heap type whose tp_clear releases all that an
// instance holds.
template <int (*clear)(PyObject*)>
void gc_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// f.__call__
struct BoundCall {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* function;
};

BoundCall* as_bound_call(PyObject* object) noexcept { return reinterpret_cast<BoundCall*>(object); }

PyObject* call_function(PyObject* self, PyObject* const* args, std::size_t nargsf,
                        PyObject* kwnames) {
  return PyObject_Vectorcall(as_bound_call(self)->function, args, nargsf, kwnames);
}

int bound_call_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_bound_call(self)->function);
  return 0;
}

int bound_call_clear(PyObject* self) {
  Py_CLEAR(as_bound_call(self)->function);
  return 0;
}

PyObject* bound_call_repr(PyObject* self) {
  PyObject* function = as_bound_call(self)->function;
  if (function == nullptr) return PyUnicode_FromString("<method-wrapper '__call__'>");
  return PyUnicode_FromFormat("<method-wrapper '__call__' of %s object at %p>",
                              Py_TYPE(function)->tp_name, function);
}

// Equal when bound to the same function, as method-wrappers are.
PyObject* bound_call_compare(PyObject* self, PyObject* other, int op) {
  if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
  const bool same = as_bound_call(self)->function == as_bound_call(other)->function;
  return Py_NewRef(same == (op == Py_EQ) ? Py_True : Py_False);
}

Py_hash_t bound_call_hash(PyObject* self) {
  PyObject* function = as_bound_call(self)->function;
  return function != nullptr ? PyObject_Hash(function) : 0;
}

PyObject* function_or_none(PyObject* self) {
  PyObject* function = as_bound_call(self)->function;
  return Py_NewRef(function != nullptr ? function : Py_None);
}

PyObject* get_self(PyObject* self, void*) { return function_or_none(self); }
PyObject* get_wrapped(PyObject* self, void*) { return function_or_none(self); }
PyObject* get_name(PyObject*, void*) { return PyUnicode_FromString("__call__"); }

// The type's qualified name, as a Python function's __call__ has
// "function.__call__".
PyObject* get_qualname(PyObject* self, void*) {
  PyObject* function = as_bound_call(self)->function;
  if (function == nullptr) return PyUnicode_FromString("__call__");
  Ref type_name = Ref::steal(PyType_GetQualName(Py_TYPE(function)));
  return type_name ? PyUnicode_FromFormat("%U.__call__", type_name.get()) : nullptr;
}

PyObject* get_objclass(PyObject* self, void*) {
  PyObject* function = as_bound_call(self)->function;
  return Py_NewRef(function != nullptr ? reinterpret_cast<PyObject*>(Py_TYPE(function)) : Py_None);
}

PyObject* get_doc(PyObject*, void*) { return PyUnicode_FromString("Call self as a function."); }

// Pickled as the attribute of the function it stands for.
PyObject* bound_call_reduce(PyObject* self, PyObject*) {
  Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
  Ref getattr = builtins ? Ref::steal(PyObject_GetAttrString(builtins.get(), "getattr")) : Ref();
  Ref name = Ref::steal(PyUnicode_FromString("__call__"));
  if (!getattr || !name) return nullptr;
  Ref arguments = Ref::steal(PyTuple_Pack(2, as_bound_call(self)->function, name.get()));
  return arguments ? PyTuple_Pack(2, getattr.get(), arguments.get()) : nullptr;
}

PyGetSetDef bound_call_attributes[] = {
    {"__self__", get_self, nullptr, nullptr, nullptr},
    {"__wrapped__", get_wrapped, nullptr, nullptr, nullptr},
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__objclass__", get_objclass, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef bound_call_methods[] = {
    {"__reduce__", bound_call_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef bound_call_members[] = {
    {"__vectorcalloffset__", seams::member_py_ssize_t, offsetof(BoundCall, vectorcall),
     seams::member_read_only, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot bound_call_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(gc_dealloc<bound_call_clear>)},
    {Py_tp_traverse, reinterpret_cast<void*>(bound_call_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(bound_call_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(bound_call_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(bound_call_compare)},
    {Py_tp_hash, reinterpret_cast<void*>(bound_call_hash)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_getset, bound_call_attributes},
    {Py_tp_methods, bound_call_methods},
    {Py_tp_members, bound_call_members},
    {0, nullptr},
};

PyType_Spec bound_call_spec = {
    "_lumaro_sdk_frame.bound_call",
    sizeof(BoundCall),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    bound_call_slots,
};

// The descriptor under `__call__` in the function type's dictionary.
struct CallDescriptor {
  PyObject_HEAD
  PyObject* slot_wrapper;  // the one it took the place of
  PyObject* bound_type;    // made when first read through a function
};

CallDescriptor* as_descriptor(PyObject* object) noexcept {
  return reinterpret_cast<CallDescriptor*>(object);
}

// 3.11, and 3.12 and 3.13 before their later releases, can fail to make a
// type (to allocate its name) without setting an exception.
PyObject* no_type_made() {
  if (!PyErr_Occurred()) PyErr_NoMemory();
  return nullptr;
}

PyObject* descriptor_get(PyObject* self, PyObject* instance, PyObject*) {
  CallDescriptor* descriptor = as_descriptor(self);
  if (instance == nullptr || instance == Py_None) return Py_NewRef(descriptor->slot_wrapper);
  if (descriptor->bound_type == nullptr) {
    descriptor->bound_type = PyType_FromSpec(&bound_call_spec);
    if (descriptor->bound_type == nullptr) return no_type_made();
  }
  auto* bound = PyObject_GC_New(BoundCall, reinterpret_cast<PyTypeObject*>(descriptor->bound_type));
  if (bound == nullptr) return nullptr;
  bound->vectorcall = call_function;
  bound->function = Py_NewRef(instance);
  PyObject_GC_Track(bound);
  return reinterpret_cast<PyObject*>(bound);
}

// What the slot wrapper shows (__name__, __objclass__, __doc__, ...), it
// shows too.
PyObject* descriptor_getattro(PyObject* self, PyObject* name) {
  PyObject* found = PyObject_GenericGetAttr(self, name);
  if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  PyErr_Clear();
  return PyObject_GetAttr(as_descriptor(self)->slot_wrapper, name);
}

PyObject* descriptor_repr(PyObject* self) {
  return PyObject_Repr(as_descriptor(self)->slot_wrapper);
}

int descriptor_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_descriptor(self)->slot_wrapper);
  Py_VISIT(as_descriptor(self)->bound_type);
  return 0;
}

int descriptor_clear(PyObject* self) {
  Py_CLEAR(as_descriptor(self)->slot_wrapper);
  Py_CLEAR(as_descriptor(self)->bound_type);
  return 0;
}

PyType_Slot descriptor_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(gc_dealloc<descriptor_clear>)},
    {Py_tp_traverse, reinterpret_cast<void*>(descriptor_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(descriptor_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(descriptor_repr)},
    {Py_tp_getattro, reinterpret_cast<void*>(descriptor_getattro)},
    {Py_tp_descr_get, reinterpret_cast<void*>(descriptor_get)},
    {0, nullptr},
};

PyType_Spec descriptor_spec = {
    "_lumaro_sdk_frame.call_descriptor",
    sizeof(CallDescriptor),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    descriptor_slots,
};

}  // namespace

bool install_call_descriptor(PyTypeObject* function_type) {
  PyObject* dict = function_type->tp_dict;
  Ref slot_wrapper = seams::dict_item(dict, "__call__");
  if (!slot_wrapper) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "the function type has no __call__");
    return false;
  }
  Ref descriptor_type = Ref::steal(PyType_FromSpec(&descriptor_spec));
  if (!descriptor_type) {
    no_type_made();
    return false;
  }
  auto* descriptor =
      PyObject_GC_New(CallDescriptor, reinterpret_cast<PyTypeObject*>(descriptor_type.get()));
  if (descriptor == nullptr) return false;
  descriptor->slot_wrapper = slot_wrapper.release();
  descriptor->bound_type = nullptr;
  PyObject_GC_Track(descriptor);
  Ref object = Ref::steal(reinterpret_cast<PyObject*>(descriptor));
  if (PyDict_SetItemString(dict, "__call__", object.get()) < 0) return false;
  PyType_Modified(function_type);
  return true;
}

}  // namespace frame
