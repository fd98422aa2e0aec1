/* Test-only helpers that need the C API.
 *
 * call(limit, func, args, kwargs, persistent): calls func(*args, **kwargs)
 * with allocators installed in the raw, mem and object domains that let
 * `limit` allocations through and fail after that (every later one when
 * `persistent`, otherwise only the next one).  The normal allocators are
 * back when it returns (result, exception, allocations, failed).
 *
 * vectorcall(func, values, kwnames): a vectorcall whose keyword-name tuple
 * the caller chooses freely (repeated names, names that are not str);
 * `values` holds the positional values followed by the keyword values.
 *
 * type_name(type): the name the interpreter records for the type (tp_name).
 *
 * clear(object): what the cyclic collector does to an object of a cycle it
 * frees, its type's tp_clear, done to an object that lives on.
 *
 * count_calls(code): sets a profile function of the thread, as sys.setprofile
 * does, written in C: it counts the calls of `code` it is told of and
 * allocates nothing; None takes it away.  calls_counted(): the count so far.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

typedef struct {
  PyMemAllocatorEx original;
} Domain;

static Domain domains[3];
static Py_ssize_t allocations;
static Py_ssize_t limit;
static int persistent;
static int failed;
static int installed;

static int should_fail(void) {
  Py_ssize_t seen = allocations++;
  if (seen < limit) return 0;
  if (!persistent && seen > limit) return 0;
  failed = 1;
  return 1;
}

static void *fail_malloc(void *ctx, size_t size) {
  Domain *domain = (Domain *)ctx;
  if (should_fail()) return NULL;
  return domain->original.malloc(domain->original.ctx, size);
}

static void *fail_calloc(void *ctx, size_t count, size_t size) {
  Domain *domain = (Domain *)ctx;
  if (should_fail()) return NULL;
  return domain->original.calloc(domain->original.ctx, count, size);
}

static void *fail_realloc(void *ctx, void *pointer, size_t size) {
  Domain *domain = (Domain *)ctx;
  if (should_fail()) return NULL;
  return domain->original.realloc(domain->original.ctx, pointer, size);
}

static void pass_free(void *ctx, void *pointer) {
  Domain *domain = (Domain *)ctx;
  domain->original.free(domain->original.ctx, pointer);
}

static const PyMemAllocatorDomain domain_ids[3] = {PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM,
                                                   PYMEM_DOMAIN_OBJ};

static void install(void) {
  for (int index = 0; index < 3; ++index) {
    PyMem_GetAllocator(domain_ids[index], &domains[index].original);
    PyMemAllocatorEx failing = {&domains[index], fail_malloc, fail_calloc, fail_realloc,
                                pass_free};
    PyMem_SetAllocator(domain_ids[index], &failing);
  }
  installed = 1;
}

static void uninstall(void) {
  for (int index = 0; index < 3; ++index) {
    PyMem_SetAllocator(domain_ids[index], &domains[index].original);
  }
  installed = 0;
}

static PyObject *call(PyObject *self, PyObject *args) {
  Py_ssize_t given_limit;
  PyObject *func, *positional, *keywords;
  int given_persistent = 1;
  (void)self;
  if (!PyArg_ParseTuple(args, "nOO!O|p", &given_limit, &func, &PyTuple_Type, &positional,
                        &keywords, &given_persistent)) {
    return NULL;
  }
  if (keywords == Py_None) keywords = NULL;
  if (keywords != NULL && !PyDict_Check(keywords)) {
    PyErr_SetString(PyExc_TypeError, "kwargs must be a dict or None");
    return NULL;
  }
  if (installed) {
    PyErr_SetString(PyExc_RuntimeError, "failing allocators already installed");
    return NULL;
  }
  allocations = 0;
  limit = given_limit;
  persistent = given_persistent;
  failed = 0;
  install();
  PyObject *result = PyObject_Call(func, positional, keywords);
  uninstall();

  PyObject *exception = NULL;
  if (result == NULL) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != NULL && traceback != NULL) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    exception = value;
    if (exception == NULL) {
      PyErr_SetString(PyExc_SystemError, "the call failed without an exception");
      return NULL;
    }
    result = Py_NewRef(Py_None);
  }
  PyObject *outcome = Py_BuildValue("(NNnO)", result, exception ? exception : Py_NewRef(Py_None),
                                    allocations, failed ? Py_True : Py_False);
  return outcome;
}

static PyObject *vectorcall(PyObject *self, PyObject *args) {
  PyObject *func, *values, *kwnames;
  (void)self;
  if (!PyArg_ParseTuple(args, "OO!O", &func, &PyTuple_Type, &values, &kwnames)) return NULL;
  Py_ssize_t keyword_count = 0;
  if (kwnames == Py_None) {
    kwnames = NULL;
  } else if (!PyTuple_Check(kwnames)) {
    PyErr_SetString(PyExc_TypeError, "kwnames must be a tuple or None");
    return NULL;
  } else {
    keyword_count = PyTuple_GET_SIZE(kwnames);
  }
  Py_ssize_t total = PyTuple_GET_SIZE(values);
  if (keyword_count > total) {
    PyErr_SetString(PyExc_ValueError, "fewer values than keyword names");
    return NULL;
  }
  return PyObject_Vectorcall(func, &PyTuple_GET_ITEM(values, 0),
                             (size_t)(total - keyword_count), kwnames);
}

static PyObject *type_name(PyObject *self, PyObject *type) {
  (void)self;
  if (!PyType_Check(type)) {
    PyErr_SetString(PyExc_TypeError, "a type is required");
    return NULL;
  }
  return PyUnicode_FromString(((PyTypeObject *)type)->tp_name);
}

static PyObject *clear(PyObject *self, PyObject *object) {
  (void)self;
  inquiry clear_object = Py_TYPE(object)->tp_clear;
  if (clear_object == NULL) {
    PyErr_SetString(PyExc_TypeError, "the type has no tp_clear");
    return NULL;
  }
  if (clear_object(object) < 0) return NULL;
  Py_RETURN_NONE;
}

static Py_ssize_t calls_counted_so_far;

static int count_call(PyObject *counted, PyFrameObject *frame, int what, PyObject *argument) {
  (void)argument;
  if (what != PyTrace_CALL) return 0;
  PyCodeObject *code = PyFrame_GetCode(frame);
  if ((PyObject *)code == counted) ++calls_counted_so_far;
  Py_DECREF(code);
  return 0;
}

static PyObject *count_calls(PyObject *self, PyObject *code) {
  (void)self;
  if (code == Py_None) {
    PyEval_SetProfile(NULL, NULL);
  } else {
    PyEval_SetProfile(count_call, code);
  }
  Py_RETURN_NONE;
}

static PyObject *calls_counted(PyObject *self, PyObject *unused) {
  (void)self;
  (void)unused;
  return PyLong_FromSsize_t(calls_counted_so_far);
}

static PyMethodDef methods[] = {
    {"call", call, METH_VARARGS, "call(limit, func, args, kwargs, persistent=True)"},
    {"vectorcall", vectorcall, METH_VARARGS, "vectorcall(func, values, kwnames)"},
    {"type_name", type_name, METH_O, "type_name(type)"},
    {"clear", clear, METH_O, "clear(object)"},
    {"count_calls", count_calls, METH_O, "count_calls(code)"},
    {"calls_counted", calls_counted, METH_NOARGS, "calls_counted()"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef definition = {PyModuleDef_HEAD_INIT, "failalloc",
                                        "Test-only helpers that need the C API.", -1, methods};

PyMODINIT_FUNC PyInit_failalloc(void) { return PyModule_Create(&definition); }
