// The module's source view in linecache, where the tools that show source
// lines look for the text of a file that does not exist (traceback, pytest,
// rich, IPython; inspect.getsource of a code object).
//
// The entries are linecache's own lazy form, `(get_source,)`: linecache
// calls get_source when a tool first asks for a line and keeps the lines it
// gives with no modification time, which checkcache() leaves alone.  So the
// text becomes a str only when a tool asks for it.  The entries stand under
// the source path, the file name of the entries and of __code__, and under
// that path joined to the working directory, where rich looks.
//
// linecache is never imported for it (that would cost more than importing
// the module): where it is not loaded yet, the view is entered when the
// module body has run (its imports may have loaded it), or at the next
// failure, until it is.  linecache.clearcache() drops the entries, as it
// drops the lines of every file, and they are not entered again.
#include <unistd.h>

#include <climits>
#include <utility>

#include "frame.hpp"
#include "seams.hpp"

namespace frame {

namespace detail {

namespace {

PyObject* give_view(PyObject*, PyObject*) {
  const SourceText& view = this_module.view;
  return PyUnicode_DecodeUTF8(view.characters, view.size, nullptr);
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

bool enter_view(PyObject* cache, PyObject* source_path) {
  Ref getter = Ref::steal(PyCFunction_New(&view_getter, nullptr));
  if (!getter) return false;
  Ref entry = Ref::steal(PyTuple_Pack(1, getter.get()));
  if (!entry || PyObject_SetItem(cache, source_path, entry.get()) < 0) return false;
  Ref absolute = joined_to_working_directory(source_path);
  if (!absolute) return !PyErr_Occurred();
  return PyObject_SetItem(cache, absolute.get(), entry.get()) == 0;
}

}  // namespace

void register_view(ModuleRecord& record) noexcept {
  if (record.view_registered) return;
  // Whatever fails here is the tools' loss alone: the exception in flight,
  // if any, stays, and no other is raised.
  seams::PendingException pending;
  pending.fetch();
  Ref linecache = seams::dict_item(PyImport_GetModuleDict(), "linecache");
  if (linecache) {
    Ref cache = Ref::steal(PyObject_GetAttrString(linecache.get(), "cache"));
    Ref source_path = Ref::steal(PyUnicode_FromString(record.definition->source_path));
    record.view_registered = cache && source_path && enter_view(cache.get(), source_path.get());
  }
  PyErr_Clear();
  pending.restore();
}

}  // namespace detail

}  // namespace frame
