// The operations endpoint bodies are written with: module-global lookup,
// method calls on the client, dictionaries, model building and the result test.
#include "frame.hpp"
#include "seams.hpp"

namespace frame {

namespace {
[[gnu::cold]] Ref raise_unbound(const Text& name) {
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
  return Ref();
}
}  // namespace

Ref Global::lookup() {
  ModuleRecord& record = this_module;
  if (record.namespace_ == nullptr) return raise_unbound(name_);  // execution failed
  const std::uint64_t version = seams::namespace_version(record);
  if (cached_ != nullptr && namespace_version_ == version) return Ref::borrow(cached_);

  Ref value = seams::dict_item(record.namespace_, name_.get());
  if (value) {
    // Kept while the namespace is watched, and only if the lookup itself
    // left it as it was.
    if (version != 0 && seams::namespace_version(record) == version) {
      cached_ = value.get();
      namespace_version_ = version;
    }
    return value;
  }
  // An error inside the namespace lookup is discarded in favour of builtins.
  PyErr_Clear();
  cached_ = nullptr;
  Ref builtin = Ref::steal(PyObject_GetAttr(record.builtins, name_.get()));
  if (!builtin && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return raise_unbound(name_);
  }
  return builtin;
}

Ref call_method(PyObject* object, const Text& method, PyObject* path) {
  PyObject* arguments[3] = {nullptr, object, path};
  return Ref::steal(PyObject_VectorcallMethod(method.get(), arguments + 1,
                                              2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

Ref call_method(PyObject* object, const Text& method, PyObject* path, const KeywordName& keyword,
                PyObject* value) {
  PyObject* arguments[4] = {nullptr, object, path, value};
  return Ref::steal(PyObject_VectorcallMethod(method.get(), arguments + 1,
                                              2 | PY_VECTORCALL_ARGUMENTS_OFFSET, keyword.tuple()));
}

Ref make_dict(std::initializer_list<Entry> entries) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return dict;
  for (const Entry& entry : entries) {
    if (PyDict_SetItem(dict.get(), entry.key.get(), entry.value) < 0) return Ref();
  }
  return dict;
}

bool dict_set(PyObject* dict, const Text& key, PyObject* value) {
  return PyDict_SetItem(dict, key.get(), value) == 0;
}

Ref get_attribute(PyObject* object, const Text& name) {
  return Ref::steal(PyObject_GetAttr(object, name.get()));
}

bool dict_set_value(PyObject* dict, const Text& key, PyObject* member) {
  Ref value = get_attribute(member, texts::value);
  return value && dict_set(dict, key, value.get());
}

Ref validate_model(Global& model_class, PyObject* data) {
  Ref model = model_class.lookup();
  if (!model) return model;
  // model.model_validate, read as PyObject_GetAttr reads it (the name is an
  // exact str, so its type's attribute reader can be called directly)
  getattrofunc read_attribute = Py_TYPE(model.get())->tp_getattro;
  Ref validate = read_attribute != nullptr
                     ? Ref::steal(read_attribute(model.get(), texts::model_validate.get()))
                     : get_attribute(model.get(), texts::model_validate);
  if (!validate) return validate;
  return Ref::steal(PyObject_CallOneArg(validate.get(), data));
}

namespace {
bool append_model(PyObject* list, Global& model_class, PyObject* item) {
  Ref model = validate_model(model_class, item);
  return model && PyList_Append(list, model.get()) == 0;
}
}  // namespace

Ref build_model_list(Global& model_class, PyObject* data) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return list;
  if (PyList_CheckExact(data)) {
    // The length is read again before each step: a model may change the list.
    for (Py_ssize_t index = 0; index < PyList_GET_SIZE(data); ++index) {
      Ref item = Ref::borrow(PyList_GET_ITEM(data, index));
      if (!append_model(list.get(), model_class, item.get())) return Ref();
    }
  } else if (PyTuple_CheckExact(data)) {
    for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(data); ++index) {
      if (!append_model(list.get(), model_class, PyTuple_GET_ITEM(data, index))) return Ref();
    }
  } else {
    Ref iterator = Ref::steal(PyObject_GetIter(data));
    if (!iterator) return iterator;
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
      if (!append_model(list.get(), model_class, item.get())) return Ref();
    }
    if (PyErr_Occurred()) return Ref();
  }
  return list;
}

PyObject* result_type_test_str(Ref value) {
  PyObject* object = value.get();
  if (PyUnicode_CheckExact(object) || object == Py_None) return value.release();
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(object)->tp_name);
  return nullptr;
}

}  // namespace frame
