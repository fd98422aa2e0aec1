// The module body: from-imports, API_VERSION, the def statements of the
// endpoint functions and __test__, each statement with its source line.
// Also the constants the def statements use, made before the body runs.
#include <algorithm>
#include <cstring>

#include "frame.hpp"
#include "seams.hpp"

namespace frame {

namespace detail {

Ref concatenate(std::initializer_list<const char*> parts) {
  char text[512];
  std::size_t size = 0;
  for (const char* part : parts) {
    const std::size_t length = std::strlen(part);
    if (length > sizeof text - size) {
      PyErr_SetString(PyExc_SystemError, "name too long");
      return Ref();
    }
    std::copy_n(part, length, text + size);
    size += length;
  }
  return Ref::steal(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(size), nullptr));
}

namespace {

Ref default_object(const Default& value) {
  switch (value.kind) {
    case Default::Kind::none:
      return Ref::borrow(Py_None);
    case Default::Kind::false_value:
      return Ref::borrow(Py_False);
    case Default::Kind::integer:
      return Ref::steal(PyLong_FromLong(value.integer));
    case Default::Kind::required:
      break;
  }
  return Ref::borrow(Py_None);  // a required parameter's stands for it in mappings of defaults
}

// A tuple of the defaults of the optional parameters (for __defaults__).
Ref make_defaults_tuple(const EndpointState& endpoint) {
  Ref defaults = Ref::steal(PyTuple_New(endpoint.parameter_count - endpoint.required_count));
  if (!defaults) return defaults;
  for (int index = endpoint.required_count; index < endpoint.parameter_count; ++index) {
    PyObject* value = endpoint.call_defaults[index];
    Py_INCREF(value);
    PyTuple_SET_ITEM(defaults.get(), index - endpoint.required_count, value);
  }
  return defaults;
}

}  // namespace

bool make_endpoint_constants(ModuleRecord& record) {
  // The build holds that the rows fit the record (endpoint_call.hpp, table_checks.hpp).
  const ModuleDefinition& module = *record.definition;
  // The model of the functions' code objects; they share its file name.
  Ref code_model = seams::make_code(module.source_path, module.name, 1);
  if (!code_model) return false;
  int count = 0;
  for (const Endpoint* row : module.endpoints) {
    const Endpoint& definition = *row;
    EndpointState& endpoint = record.endpoints[count];
    endpoint.definition = row;
    endpoint.def_line = record.compiled[count].def_line;
    endpoint.last_line = record.compiled[count].last_line;
    endpoint.count_error_heads = record.compiled[count].count_error_heads;
    endpoint.given_by_tests = record.compiled[count].given_by_tests;
    ++count;
    Py_XSETREF(endpoint.name, PyUnicode_InternFromString(definition.name));
    if (endpoint.name == nullptr) return false;
    int index = 0;
    endpoint.required_count = 0;
    for (const Parameter& parameter : definition.parameters) {
      Py_XSETREF(endpoint.names[index], PyUnicode_InternFromString(parameter.name));
      if (endpoint.names[index] == nullptr) return false;
      if (parameter.default_value.kind == Default::Kind::required) {
        endpoint.required_count = index + 1;
      }
      Py_XSETREF(endpoint.call_defaults[index], default_object(parameter.default_value).release());
      if (endpoint.call_defaults[index] == nullptr) return false;
      ++index;
    }
    endpoint.parameter_count = index;
    if (has_defaults(definition) && definition.defaults_tuple == DefaultsTuple::module_constant) {
      Py_XSETREF(endpoint.defaults, make_defaults_tuple(endpoint).release());
      if (endpoint.defaults == nullptr) return false;
    }
    Py_XSETREF(endpoint.traceback_name,
               concatenate({module.full_name, ".", definition.name}).release());
    if (endpoint.traceback_name == nullptr) return false;
    Py_XSETREF(endpoint.code, make_code_object(code_model.get(), endpoint));
    if (endpoint.code == nullptr) return false;
  }
  record.endpoint_count = count;
  return true;
}

namespace {

// from <module> import <names>
bool from_import(const ModuleRecord& record, const FromImport& statement) {
  PyObject* modules = PyImport_GetModuleDict();
  Ref module_name = Ref::steal(PyUnicode_FromString(statement.module));
  if (!module_name) return false;
  // A tuple, as the import statement passes it: also the from-list of the
  // import, which an __import__ of the caller's cannot change.
  const auto count = static_cast<Py_ssize_t>(statement.names.size());
  Ref names = Ref::steal(PyTuple_New(count));
  if (!names) return false;
  Py_ssize_t position = 0;
  for (const char* name : statement.names) {
    PyObject* text = PyUnicode_InternFromString(name);
    if (text == nullptr) return false;
    PyTuple_SET_ITEM(names.get(), position++, text);
  }

  Ref module = seams::dict_item(modules, module_name.get());
  if (!module && PyErr_Occurred()) return false;
  if (module) {
    // Use the loaded module directly when it already has every name.
    for (Py_ssize_t index = 0; index < count; ++index) {
      Ref attribute =
          Ref::steal(PyObject_GetAttr(module.get(), PyTuple_GET_ITEM(names.get(), index)));
      if (!attribute) {
        // Any other error of the read ends the statement, as for the
        // interpreter's own from-import.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        module = Ref();
        break;
      }
    }
  }
  if (!module) {
    Ref locals = Ref::steal(PyDict_New());
    if (!locals) return false;
    module = Ref::steal(PyImport_ImportModuleLevelObject(module_name.get(), record.namespace_,
                                                         locals.get(), names.get(), 0));
    if (!module) return false;
  }

  for (Py_ssize_t index = 0; index < count; ++index) {
    PyObject* text = PyTuple_GET_ITEM(names.get(), index);
    Ref value = Ref::steal(PyObject_GetAttr(module.get(), text));
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;  // as above
      // A submodule of that name that is loaded already serves as well.
      PyErr_Clear();
      Ref package_name = Ref::steal(PyObject_GetAttrString(module.get(), "__name__"));
      if (package_name && PyUnicode_Check(package_name.get())) {
        Ref full_name = Ref::steal(PyUnicode_FromFormat("%U.%U", package_name.get(), text));
        if (!full_name) return false;
        value = seams::dict_item(modules, full_name.get());
        if (!value && PyErr_Occurred()) return false;
      }
    }
    if (!value) {
      PyErr_Clear();
      PyErr_Format(PyExc_ImportError, "cannot import name %S", text);
      return false;
    }
    if (PyDict_SetItem(record.namespace_, text, value.get()) < 0) return false;
  }
  return true;
}

}  // namespace

Ref make_annotations(const EndpointState& endpoint) {
  const Endpoint& definition = *endpoint.definition;
  Ref annotations = Ref::steal(PyDict_New());
  if (!annotations) return annotations;
  int index = 0;
  for (const Parameter& parameter : definition.parameters) {
    Ref text = Ref::steal(PyUnicode_FromString(parameter.annotation));
    if (!text || PyDict_SetItem(annotations.get(), endpoint.names[index], text.get()) < 0) {
      return Ref();
    }
    ++index;
  }
  Ref text = Ref::steal(PyUnicode_FromString(definition.return_annotation));
  if (!text || PyDict_SetItemString(annotations.get(), "return", text.get()) < 0) return Ref();
  return annotations;
}

namespace {

// The builtins of a function defined in `globals`, as the interpreter finds
// them for a function of Python code: the namespace of the module bound to
// `__builtins__` there (or whatever else is bound there), else the builtins
// of the code running.  A new reference, or null with an exception set.
const Text builtins_name{"__builtins__"};

Ref builtins_of(PyObject* globals) {
  Ref bound = seams::dict_item(globals, builtins_name.get());
  if (!bound) {
    if (PyErr_Occurred()) return bound;
    return Ref::borrow(PyEval_GetBuiltins());
  }
  if (PyModule_Check(bound.get())) return Ref::borrow(PyModule_GetDict(bound.get()));
  return bound;
}

// def <name>(...): the function object with its docstring, defaults and annotations.
bool define_endpoint(ModuleRecord& record, EndpointState& endpoint) {
  const Endpoint& definition = *endpoint.definition;
  const std::ptrdiff_t index = &endpoint - record.endpoints;
  Ref defaults;
  if (has_defaults(definition) && definition.defaults_tuple == DefaultsTuple::by_def_statement) {
    defaults = make_defaults_tuple(endpoint);
    if (!defaults) return false;
  } else {
    defaults = Ref::borrow(endpoint.defaults);  // null without defaults: __defaults__ is None
  }
#if LUMARO_LAZY_ANNOTATIONS
  // Made when first read, as for the functions of Python code
  // (function_attributes.cpp).
  Ref annotations;
#else
  Ref annotations = make_annotations(endpoint);
  if (!annotations) return false;
#endif
  Ref builtins = builtins_of(record.namespace_);
  if (!builtins) return false;

  auto* function = PyObject_GC_New(EndpointFunction, record.function_type);
  if (function == nullptr) return false;
  function->vectorcall = record.compiled[index].vectorcall;
  function->endpoint = &endpoint;
  function->name = Py_NewRef(endpoint.name);
  function->qualname = Py_NewRef(endpoint.name);
  function->module = Py_NewRef(record.full_name);
  function->doc = PyUnicode_FromString(record.compiled[index].docstring);
  function->globals = Py_NewRef(record.namespace_);
  function->builtins = builtins.release();
  function->code = Py_NewRef(endpoint.code);
  function->defaults = defaults.release();
  function->kwdefaults = nullptr;
  function->annotations = annotations.release();
  function->annotate = nullptr;
  function->type_params = nullptr;
  function->dict = nullptr;
  function->weakreflist = nullptr;
  PyObject_GC_Track(function);
  Ref object = Ref::steal(reinterpret_cast<PyObject*>(function));
  if (function->doc == nullptr) return false;
  // The name is the record's (the function's own __name__ may be changed by
  // code that runs while the namespace compares keys).
  return PyDict_SetItem(record.namespace_, endpoint.name, object.get()) == 0;
}

}  // namespace

bool run_module_body(ModuleRecord& record, int* failed_line) {
  const ModuleDefinition& module = *record.definition;
  for (const FromImport& statement : module.imports) {
    *failed_line = statement.line;
    if (!from_import(record, statement)) return false;
  }

  *failed_line = module.api_version_line;
  Ref api_version = Ref::steal(PyUnicode_FromString(module.api_version));
  if (!api_version ||
      PyDict_SetItem(record.namespace_, texts::API_VERSION.get(), api_version.get()) < 0) {
    return false;
  }

  for (int index = 0; index < record.endpoint_count; ++index) {
    EndpointState& endpoint = record.endpoints[index];
    *failed_line = endpoint.def_line;
    if (!define_endpoint(record, endpoint)) return false;
  }

  *failed_line = 1;
  Ref test = Ref::steal(PyDict_New());
  return test && PyDict_SetItemString(record.namespace_, "__test__", test.get()) == 0;
}

}  // namespace detail
}  // namespace frame
