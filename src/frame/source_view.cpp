// The module's source view, where the tools that show source lines look for
// the text of a file that does not exist (traceback, pytest, rich, IPython;
// inspect.getsource of a code object), and the module's loader, which gives
// it as the module's source.
//
// linecache.  The entries are linecache's own lazy form, `(get_source,)`:
// linecache calls get_source when a tool first asks for a line and keeps
// the lines it gives with no modification time, which checkcache() leaves
// alone.  So the text becomes a str only when a tool asks for it.  The
// entries stand under the source path, the file name of the entries and of
// __code__, and under that path joined to the working directory, where rich
// and pdb look.  linecache.clearcache() drops them, as it drops the lines of
// every file; every failure enters them again where they are missing, so
// that its traceback shows its lines as a file's would (a lookup of the path
// in linecache's dictionary, which the module keeps, when they are there).
// linecache is never imported for it (that would cost more than importing
// the module): where it is not loaded yet, the view is entered when the
// module body has run (its imports may have loaded it), or at the next
// failure, until it is.
//
// The loader.  A module whose source is no file gives it through its
// loader's get_source, which linecache and traceback consult through the
// globals of the frames they show (`__loader__` and `__name__`), lazily: so
// the lines of a traceback made before linecache was cleared are found
// again as well.  The module's loader is importlib's loader of extension
// modules, a subclass of it with the same state whose get_source gives the
// view.  It takes the place of importlib's in the module's spec and as
// `__loader__` (the two stay the same object, as the import system sets
// them) when a tool first needs it: at the module's first failure, or when
// a tool first reads the view, whose functions need it (they run the
// argument tests through it: arguments below), so that importing costs
// nothing more; a later import of the same module gets it in its new spec.
// Importing, finding the module's resources and pickling the loader or the
// spec work as before.  importlib.reload() gives the module a new spec with
// importlib's own loader and runs nothing of the module's (its execution is
// done once): from then on the lines come from the entries alone, and the
// view's functions, which a tool may have compiled, find no argument tests.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "binding.hpp"
#include "frame.hpp"
#include "paths.hpp"
#include "seams.hpp"

namespace frame {

namespace detail {

namespace {

const Text linecache_name{"linecache"};
const Text cache_name{"cache"};

void settle_loader(ModuleRecord& record) noexcept;

// The view as a str, for linecache and the loader; a tool that reads it
// finds the module's loader in the module (the view's functions need it).
PyObject* give_view(PyObject*, PyObject*) {
  ModuleRecord& record = this_module;
  settle_loader(record);
  return PyUnicode_DecodeUTF8(record.view.characters, record.view.size, nullptr);
}

PyMethodDef view_getter = {"get_source", give_view, METH_NOARGS, nullptr};

// The working directory joined with the source path, as os.path.join(
// os.getcwd(), path) makes it; null without an exception when there is none.
Ref joined_to_working_directory(PyObject* source_path) {
  char directory[PATH_MAX];
  if (getcwd(directory, sizeof directory) == nullptr) return Ref();
  Ref text = Ref::steal(PyUnicode_DecodeFSDefault(directory));
  if (!text) return text;
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text.get());
  if (length == 0 || PyUnicode_READ_CHAR(text.get(), length - 1) != '/') {
    Ref separated = Ref::steal(PyUnicode_FromFormat("%U/", text.get()));
    text = std::move(separated);
    if (!text) return text;
  }
  return Ref::steal(PyUnicode_Concat(text.get(), source_path));
}

void enter_view(PyObject* cache, PyObject* source_path) {
  Ref getter = Ref::steal(PyCFunction_New(&view_getter, nullptr));
  if (!getter) return;
  Ref entry = Ref::steal(PyTuple_Pack(1, getter.get()));
  if (!entry || PyObject_SetItem(cache, source_path, entry.get()) < 0) return;
  Ref absolute = joined_to_working_directory(source_path);
  if (absolute) PyObject_SetItem(cache, absolute.get(), entry.get());
}

// linecache.cache, where linecache is loaded; borrowed, null without an
// exception where it is not.
PyObject* loaded_line_cache() {
  Ref linecache = seams::dict_item(PyImport_GetModuleDict(), linecache_name.get());
  PyObject* namespace_ =
      linecache ? PyModule_GetDict(linecache.get()) : nullptr;  // null: no module
  if (namespace_ == nullptr) return nullptr;
  Ref cache = seams::dict_item(namespace_, cache_name.get());
  // linecache holds it as long as it is loaded, and the module is held by sys.modules
  return cache && PyDict_Check(cache.get()) ? cache.get() : nullptr;
}

// ---------------------------------------------------------------------------
// The loader

// get_source(fullname): the view for the module's own name, and None for
// any other, as importlib's loader of extension modules gives for every name.
PyObject* loader_get_source(PyObject*, PyObject* fullname) {
  const int own =
      PyUnicode_Check(fullname) != 0 ? PyUnicode_Compare(fullname, this_module.full_name) : -1;
  if (own == -1 && PyErr_Occurred()) return nullptr;
  if (own != 0) Py_RETURN_NONE;
  return give_view(nullptr, nullptr);
}

// A path segment of the view: the str of a parameter that the function's
// path holds as one segment, which formats (in the view's f-string) as the
// path writes it: encoded, and refused where it would name no resource,
// with the function's own ValueError, at the same step.  Everywhere else it
// is the str it was given.

PyObject* segment_format(PyObject* self, PyObject* spec) {
  Py_ssize_t size = 0;
  const unsigned char* bytes = name_bytes(self, &size);
  if (bytes == nullptr) return nullptr;
  if (names_no_resource(bytes, size)) {
    raise_unnamed_segment();
    return nullptr;
  }
  Ref text = Ref::steal(PyUnicode_New(size + 2 * reserved_count(bytes, size), 127));
  if (!text) return nullptr;
  write_segment(static_cast<char*>(PyUnicode_DATA(text.get())), bytes, size);
  if (PyUnicode_Check(spec) && PyUnicode_GET_LENGTH(spec) == 0) return text.release();
  return PyObject_Format(text.get(), spec);
}

PyMethodDef segment_methods[] = {
    {"__format__", segment_format, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot segment_slots[] = {
    {Py_tp_methods, segment_methods},
    {0, nullptr},
};

PyType_Spec segment_spec = {
    "_lumaro_sdk_frame.path_segment", 0, 0, Py_TPFLAGS_DEFAULT, segment_slots,
};

// Gives the path segments among `given` (what test_arguments gave for
// `endpoint`) as path segments.
bool give_segments(ModuleRecord& record, const EndpointState& endpoint, PyObject* given) {
  Py_ssize_t position = 0;
  for (int index = 0; index < endpoint.parameter_count; ++index) {
    if ((endpoint.given_by_tests & (1U << index)) == 0) continue;
    const Test test = test_of(parameter_at(*endpoint.definition, static_cast<std::size_t>(index)));
    if (test == Test::exact_str) {
      if (record.segment_type == nullptr) {
        Ref bases = Ref::steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyUnicode_Type)));
        if (!bases) return false;
        record.segment_type = PyType_FromSpecWithBases(&segment_spec, bases.get());
        if (record.segment_type == nullptr) return false;
      }
      PyObject* segment =
          PyObject_CallOneArg(record.segment_type, PyTuple_GET_ITEM(given, position));
      if (segment == nullptr) return false;
      Py_SETREF(PyTuple_GET_ITEM(given, position), segment);
    }
    ++position;
  }
  return true;
}

// arguments(function name, locals): the values of the parameters in
// `locals` (a mapping of their names) that the conversions make anew, and
// the path's segments, in parameter order, once the conversions and then
// the exact type tests have passed as the function's own do; the
// function's exception when one fails.  The view's functions run it after
// their docstrings (source.hpp).
PyObject* loader_arguments(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2 || !PyUnicode_Check(args[0])) {
    PyErr_SetString(PyExc_TypeError, "arguments() takes a function's name and its locals");
    return nullptr;
  }
  for (int index = 0; index < this_module.endpoint_count; ++index) {
    EndpointState& endpoint = this_module.endpoints[index];
    const int other = PyUnicode_Compare(args[0], endpoint.name);
    if (other == -1 && PyErr_Occurred()) return nullptr;
    if (other != 0) continue;
    Ref given = Ref::steal(test_arguments(endpoint, args[1]));
    if (!given || !give_segments(this_module, endpoint, given.get())) return nullptr;
    return given.release();
  }
  PyErr_Format(PyExc_ValueError, "%s has no function %R", this_module.definition->full_name,
               args[0]);
  return nullptr;
}

PyMethodDef loader_methods[] = {
    {"get_source", loader_get_source, METH_O, nullptr},
    {"arguments", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(loader_arguments)),
     METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot loader_slots[] = {
    {Py_tp_methods, loader_methods},
    {0, nullptr},
};

// "<registry>.<module name>_loader": the registry module of the function
// type (function_type.cpp) holds it, so that it pickles by reference as any
// class does.
char loader_type_name[96];

PyType_Spec loader_spec = {
    loader_type_name,
    0,  // the base's instances, with its state in their dictionaries
    0,
    Py_TPFLAGS_DEFAULT,
    loader_slots,
};

// importlib's loader of extension modules; borrowed, null with an exception
// set when it cannot be found.
PyObject* extension_loader_class() {
  Ref bootstrap = seams::dict_item(PyImport_GetModuleDict(), "_frozen_importlib_external");
  if (!bootstrap) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "no _frozen_importlib_external");
    return nullptr;
  }
  Ref found = Ref::steal(PyObject_GetAttrString(bootstrap.get(), "ExtensionFileLoader"));
  // held by the bootstrap module, which the interpreter keeps
  return found && PyType_Check(found.get()) ? found.get() : nullptr;
}

// The module's loader type, made once per process and entered in the
// registry module.
PyObject* loader_type(ModuleRecord& record, PyObject* base) {
  if (record.loader_type != nullptr) return record.loader_type;
  std::snprintf(loader_type_name, sizeof loader_type_name, "%s.%s_loader", registry_module_name,
                record.definition->name);
  Ref bases = Ref::steal(PyTuple_Pack(1, base));
  if (!bases) return nullptr;
  Ref type = Ref::steal(PyType_FromSpecWithBases(&loader_spec, bases.get()));
  if (!type) return nullptr;
  Ref registry = seams::dict_item(PyImport_GetModuleDict(), registry_module_name);
  const char* attribute = std::strchr(loader_type_name, '.') + 1;
  if (registry && PyObject_SetAttrString(registry.get(), attribute, type.get()) < 0) {
    return nullptr;
  }
  record.loader_type = type.release();
  return record.loader_type;
}

// Whether `loader` is importlib's loader of extension modules itself.
bool is_extension_loader(PyObject* loader) {
  PyObject* base = extension_loader_class();
  return base != nullptr && Py_TYPE(loader) == reinterpret_cast<PyTypeObject*>(base);
}

// Gives the module its loader in place of importlib's loader of extension
// modules, in its spec and as `__loader__`; any other loader stays.
void give_loader(ModuleRecord& record) {
  record.loader_settled = true;
  Ref spec = seams::dict_item(record.namespace_, "__spec__");
  Ref loader = spec ? seams::optional_attribute(spec.get(), "loader") : Ref();
  if (!loader || !is_extension_loader(loader.get())) return;
  PyObject* type = loader_type(record, reinterpret_cast<PyObject*>(Py_TYPE(loader.get())));
  if (type == nullptr) return;
  Ref name = Ref::steal(PyObject_GetAttrString(loader.get(), "name"));
  Ref path = name ? Ref::steal(PyObject_GetAttrString(loader.get(), "path")) : Ref();
  if (!path) return;
  Ref own = Ref::steal(PyObject_CallFunctionObjArgs(type, name.get(), path.get(), nullptr));
  if (!own || PyObject_SetAttrString(spec.get(), "loader", own.get()) < 0) return;
  Ref current = seams::dict_item(record.namespace_, "__loader__");
  if (current.get() == loader.get())
    PyDict_SetItemString(record.namespace_, "__loader__", own.get());
  Py_XSETREF(record.loader, own.release());
}

// Gives the module its loader, once: the tools' loss alone if that fails;
// the exception in flight, if any, stays.
void settle_loader(ModuleRecord& record) noexcept {
  if (record.loader_settled || record.namespace_ == nullptr) return;
  seams::PendingException pending;
  pending.fetch();
  give_loader(record);
  PyErr_Clear();
  pending.restore();
}

}  // namespace

void offer_view(ModuleRecord& record) noexcept {
  // The cache found once is linecache's for good: clearcache() empties it,
  // and nothing makes another.  Where it has not changed since the view was
  // found in it, nothing is looked up.
  if (record.line_cache != nullptr && seams::line_cache_unchanged(record)) return;
  // Whatever fails from here is the tools' loss alone: the exception in
  // flight, if any, stays, and no other is raised.
  seams::PendingException pending;
  pending.fetch();
  if (record.line_cache == nullptr && record.source_path != nullptr) {
    record.line_cache = Py_XNewRef(loaded_line_cache());
    if (record.line_cache != nullptr) seams::watch_line_cache(record);
  }
  if (record.line_cache != nullptr) {
    // A lookup of the interned path, which stands there under the very
    // object, runs no code of anyone's.
    if (PyDict_Contains(record.line_cache, record.source_path) == 0) {
      enter_view(record.line_cache, record.source_path);
    }
    if (PyDict_Contains(record.line_cache, record.source_path) == 1) {
      seams::note_view_in_line_cache(record);
    }
  }
  PyErr_Clear();
  pending.restore();
}

void offer_source(ModuleRecord& record) noexcept {
  settle_loader(record);
  offer_view(record);
}

void offer_loader_to_spec(ModuleRecord& record, PyObject* spec) noexcept {
  if (record.loader == nullptr) return;
  seams::PendingException pending;
  pending.fetch();
  Ref loader = seams::optional_attribute(spec, "loader");
  if (loader && is_extension_loader(loader.get())) {
    PyObject_SetAttrString(spec, "loader", record.loader);
  }
  PyErr_Clear();
  pending.restore();
}

void forget_loader(ModuleRecord& record) noexcept {
  Py_CLEAR(record.loader);
  record.loader_settled = false;
}

}  // namespace detail

}  // namespace frame
