// Loading a resource module: the module definition, the create and exec
// slots, the per-process module record and the version warning.
#include <cstdio>

#include "binding.hpp"  // LUMARO_STRICT_ANNOTATION_TYPING
#include "frame.hpp"
#include "seams.hpp"

#ifndef LUMARO_BUILT_FOR_MAJOR
#define LUMARO_BUILT_FOR_MAJOR PY_MAJOR_VERSION
#endif
#ifndef LUMARO_BUILT_FOR_MINOR
#define LUMARO_BUILT_FOR_MINOR PY_MINOR_VERSION
#endif

namespace frame {

namespace {

// Drops the module of a failed execution, so that a later import starts afresh.
void forget_module(ModuleRecord& record) {
  seams::forget_namespace(record);
  detail::forget_loader(record);
  Py_CLEAR(record.module);
  Py_CLEAR(record.namespace_);
  Py_CLEAR(record.builtins);
}

// Copies one attribute of the module spec into the new module's namespace.
// A missing attribute is skipped; `skip_none` also skips None.
bool copy_spec_attribute(PyObject* spec, PyObject* module_dict, const char* from, const char* to,
                         bool skip_none) {
  Ref value = seams::optional_attribute(spec, from);
  if (!value) return !PyErr_Occurred();
  if (skip_none && value.get() == Py_None) return true;
  return PyDict_SetItemString(module_dict, to, value.get()) == 0;
}

PyObject* create_module(PyObject* spec, PyModuleDef*) {
  ModuleRecord& record = this_module;
  const std::int64_t interpreter = seams::interpreter_id();
  if (interpreter == -1 && PyErr_Occurred()) return nullptr;
  if (!record.interpreter_recorded) {
    record.interpreter = interpreter;
    record.interpreter_recorded = true;
  } else if (record.interpreter != interpreter) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  if (record.module != nullptr) {
    detail::offer_loader_to_spec(record, spec);
    return Py_NewRef(record.module);
  }

  Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  Ref module = Ref::steal(PyModule_NewObject(name.get()));
  if (!module) return nullptr;
  PyObject* module_dict = PyModule_GetDict(module.get());
  if (!copy_spec_attribute(spec, module_dict, "loader", "__loader__", false) ||
      !copy_spec_attribute(spec, module_dict, "origin", "__file__", false) ||
      !copy_spec_attribute(spec, module_dict, "parent", "__package__", false) ||
      !copy_spec_attribute(spec, module_dict, "submodule_search_locations", "__path__", true)) {
    return nullptr;
  }
  return module.release();
}

// Warns when the running interpreter is not the one the module was built for.
bool check_runtime_version(const ModuleRecord& record) {
  int major = 0;
  int minor = 0;
  seams::runtime_version(&major, &minor);
  if (major == LUMARO_BUILT_FOR_MAJOR && minor == LUMARO_BUILT_FOR_MINOR) return true;
  char message[200];
  std::snprintf(message, sizeof message,
                "compile time Python version %d.%d of module '%.100s' does not match runtime "
                "version %d.%d",
                LUMARO_BUILT_FOR_MAJOR, LUMARO_BUILT_FOR_MINOR, record.definition->full_name, major,
                minor);
  return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) == 0;
}

bool make_constants(ModuleRecord& record) {
  if (record.constants_made) return true;
  if (!Text::make_all() || !KeywordName::make_all()) return false;
  // Py_XSETREF throughout: a retry after a failed execution releases what the
  // failed one made.
  Py_XSETREF(record.full_name, PyUnicode_FromString(record.definition->full_name));
  Py_XSETREF(record.source_path, PyUnicode_InternFromString(record.definition->source_path));
  Py_XSETREF(record.empty_str, PyUnicode_FromStringAndSize("", 0));
#if LUMARO_STRICT_ANNOTATION_TYPING
  Py_XSETREF(
      record.exact_test_note,
      PyUnicode_FromString(
          "This check is stricter than Python's type-hinting rules, which admit subclasses of "
          "built-in types; it rejects them. Switching off the strict annotation typing build "
          "setting makes it accept such subclasses."));
#else
  Py_XSETREF(record.exact_test_note, PyUnicode_FromStringAndSize("", 0));
#endif
  Py_XSETREF(record.init_traceback_name,
             detail::concatenate({"init ", record.definition->full_name}).release());
  if (record.full_name == nullptr || record.source_path == nullptr || record.empty_str == nullptr ||
      record.exact_test_note == nullptr || record.init_traceback_name == nullptr) {
    return false;
  }
  if (!detail::make_endpoint_constants(record)) return false;
  record.constants_made = true;
  return true;
}

// Enters the module in sys.modules under its full name unless something is there.
bool register_module(const ModuleRecord& record) {
  PyObject* modules = PyImport_GetModuleDict();
  int present = PyDict_Contains(modules, record.full_name);
  if (present < 0) return false;
  if (present) return true;
  return PyDict_SetItem(modules, record.full_name, record.module) == 0;
}

int execute_module(PyObject* module) {
  ModuleRecord& record = this_module;
  if (record.module != nullptr) {
    if (record.module == module) return 0;
    PyErr_Format(PyExc_RuntimeError,
                 "Module '%s' has already been imported. Re-initialisation is not supported.",
                 record.definition->name);
    return -1;
  }

  record.module = Py_NewRef(module);
  record.namespace_ = Py_NewRef(PyModule_GetDict(module));
  record.builtins = PyImport_ImportModule("builtins");
  if (record.builtins == nullptr ||
      PyObject_SetAttrString(module, "__builtins__", record.builtins) < 0 ||
      !check_runtime_version(record) || !make_constants(record)) {
    forget_module(record);
    return -1;
  }
  seams::watch_namespace(record);
  seams::prove_layout(record);
  // Before the body, so that a failing body's entry has its line; again
  // after it, whose imports may have loaded linecache.
  detail::offer_view(record);

  int failed_line = 1;
  record.function_type = obtain_function_type();
  if (record.function_type == nullptr || !register_module(record) ||
      !detail::run_module_body(record, &failed_line)) {
    detail::add_init_entry(record, failed_line);
    forget_module(record);
    return -1;
  }
  detail::offer_view(record);
  return 0;
}

}  // namespace

ModuleRecord this_module;
int calls_in_flight;

namespace detail {

PyObject* initialise(const ModuleDefinition& module, const CompiledRow* compiled, SourceText view) {
  ModuleRecord& record = this_module;
  if (record.definition == nullptr) {  // the first import in this process
    record.definition = &module;
    record.compiled = compiled;
    record.view = view;
    seams::forget_namespace(record);  // none yet
    record.slots[0] = {Py_mod_create, reinterpret_cast<void*>(&create_module)};
    record.slots[1] = {Py_mod_exec, reinterpret_cast<void*>(&execute_module)};
    record.slots[2] = {0, nullptr};
    PyModuleDef& module_definition = record.module_definition;
    module_definition.m_base = PyModuleDef_HEAD_INIT;
    module_definition.m_name = module.name;
    module_definition.m_doc = module.docstring;
    module_definition.m_size = 0;  // no per-module state
    module_definition.m_slots = record.slots;
  }
  return PyModuleDef_Init(&record.module_definition);
}

}  // namespace detail

}  // namespace frame
