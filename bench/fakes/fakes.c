/*
 * Fakes for the benchmark: a client type and a model class written in C, so
 * that the figures measure the endpoint layer and not the objects it calls.
 *
 *   fakes.Client(get=None, post=None, patch=None, delete=None)
 *       get/post/patch/delete(*args, **kwargs) return the preset object of
 *       that method (settable attributes get_result, post_result,
 *       patch_result, delete_result).  They look at no argument.
 *
 *   fakes.Model.model_validate(data)
 *       a class-level method that returns its argument, or the object given
 *       to fakes.set_model_result() when one is set.
 *
 *   fakes.builtin_nothing(*args, **kwargs), fakes.function_nothing(...)
 *       return None and look at no argument: a builtin of this module
 *       (METH_FASTCALL | METH_KEYWORDS), and an instance of a function type
 *       of this module called through its vectorcall slot.  What a call of
 *       the second costs beyond the first is the interpreter's call protocol
 *       for a callable that is not one of its own builtins.
 *
 *   fakes.region(callable, *args)
 *       calls callable(*args) inside the C function bench_measured_region,
 *       which the benchmark names to callgrind's --toggle-collect: only what
 *       runs inside it is counted.  Before the first call it puts a ballast
 *       in the object allocator (see ballast()).
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>
#include <stdint.h>

typedef struct {
    PyObject_HEAD
    PyObject *get_result;
    PyObject *post_result;
    PyObject *patch_result;
    PyObject *delete_result;
} ClientObject;

static PyObject *
client_new(PyTypeObject *type, PyObject *args, PyObject *kwds)
{
    ClientObject *self = (ClientObject *)type->tp_alloc(type, 0);
    if (self == NULL) {
        return NULL;
    }
    self->get_result = Py_NewRef(Py_None);
    self->post_result = Py_NewRef(Py_None);
    self->patch_result = Py_NewRef(Py_None);
    self->delete_result = Py_NewRef(Py_None);
    return (PyObject *)self;
}

static int
client_init(ClientObject *self, PyObject *args, PyObject *kwds)
{
    static char *keywords[] = {"get", "post", "patch", "delete", NULL};
    PyObject *get = NULL, *post = NULL, *patch = NULL, *delete_ = NULL;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OOOO", keywords, &get, &post, &patch, &delete_)) {
        return -1;
    }
    if (get) Py_XSETREF(self->get_result, Py_NewRef(get));
    if (post) Py_XSETREF(self->post_result, Py_NewRef(post));
    if (patch) Py_XSETREF(self->patch_result, Py_NewRef(patch));
    if (delete_) Py_XSETREF(self->delete_result, Py_NewRef(delete_));
    return 0;
}

static int
client_traverse(ClientObject *self, visitproc visit, void *arg)
{
    Py_VISIT(self->get_result);
    Py_VISIT(self->post_result);
    Py_VISIT(self->patch_result);
    Py_VISIT(self->delete_result);
    return 0;
}

static int
client_clear(ClientObject *self)
{
    Py_CLEAR(self->get_result);
    Py_CLEAR(self->post_result);
    Py_CLEAR(self->patch_result);
    Py_CLEAR(self->delete_result);
    return 0;
}

static void
client_dealloc(ClientObject *self)
{
    PyObject_GC_UnTrack(self);
    client_clear(self);
    Py_TYPE(self)->tp_free((PyObject *)self);
}

static inline PyObject *
preset(PyObject *value)
{
    return Py_NewRef(value ? value : Py_None);
}

static PyObject *
client_get(ClientObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    return preset(self->get_result);
}

static PyObject *
client_post(ClientObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    return preset(self->post_result);
}

static PyObject *
client_patch(ClientObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    return preset(self->patch_result);
}

static PyObject *
client_delete(ClientObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    return preset(self->delete_result);
}

static PyMethodDef client_methods[] = {
    {"get", (PyCFunction)(void (*)(void))client_get, METH_FASTCALL | METH_KEYWORDS, "Return the preset GET result."},
    {"post", (PyCFunction)(void (*)(void))client_post, METH_FASTCALL | METH_KEYWORDS, "Return the preset POST result."},
    {"patch", (PyCFunction)(void (*)(void))client_patch, METH_FASTCALL | METH_KEYWORDS, "Return the preset PATCH result."},
    {"delete", (PyCFunction)(void (*)(void))client_delete, METH_FASTCALL | METH_KEYWORDS, "Return the preset DELETE result."},
    {NULL, NULL, 0, NULL},
};

static PyMemberDef client_members[] = {
    {"get_result", T_OBJECT, offsetof(ClientObject, get_result), 0, NULL},
    {"post_result", T_OBJECT, offsetof(ClientObject, post_result), 0, NULL},
    {"patch_result", T_OBJECT, offsetof(ClientObject, patch_result), 0, NULL},
    {"delete_result", T_OBJECT, offsetof(ClientObject, delete_result), 0, NULL},
    {NULL, 0, 0, 0, NULL},
};

static PyTypeObject ClientType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "fakes.Client",
    .tp_basicsize = sizeof(ClientObject),
    .tp_dealloc = (destructor)client_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Client whose request methods return preset objects.",
    .tp_traverse = (traverseproc)client_traverse,
    .tp_clear = (inquiry)client_clear,
    .tp_methods = client_methods,
    .tp_members = client_members,
    .tp_init = (initproc)client_init,
    .tp_new = client_new,
};

/* The model class. */

static PyObject *model_result = NULL;

static PyObject *
model_validate(PyObject *cls, PyObject *data)
{
    return Py_NewRef(model_result ? model_result : data);
}

static PyMethodDef model_methods[] = {
    {"model_validate", (PyCFunction)model_validate, METH_O | METH_CLASS,
     "Return the preset result, or the data itself."},
    {NULL, NULL, 0, NULL},
};

static PyTypeObject ModelType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "fakes.Model",
    .tp_basicsize = sizeof(PyObject),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Model class whose model_validate returns a preset or its argument.",
    .tp_methods = model_methods,
    .tp_new = PyType_GenericNew,
};

static PyObject *
set_model_result(PyObject *module, PyObject *value)
{
    Py_XSETREF(model_result, value == Py_None ? NULL : Py_NewRef(value));
    Py_RETURN_NONE;
}

/* Two empty callables: a builtin, and a function type's instance. */

static PyObject *
builtin_nothing(PyObject *module, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    Py_RETURN_NONE;
}

typedef struct {
    PyObject_HEAD
    vectorcallfunc vectorcall;
} FunctionObject;

static PyObject *
function_nothing_call(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    Py_RETURN_NONE;
}

static PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, NULL},
    {NULL, 0, 0, 0, NULL},
};

/* Made as the project makes its function type: from a spec, with the same
   flags. */
static PyType_Slot function_slots[] = {
    {Py_tp_call, (void *)PyVectorcall_Call},
    {Py_tp_members, function_members},
    {0, NULL},
};

static PyType_Spec function_spec = {
    "fakes.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

/* Not static and never inlined: callgrind finds it by its symbol. */
__attribute__((noinline, visibility("default"))) PyObject *
bench_measured_region(PyObject *callable, PyObject *const *args, Py_ssize_t nargs)
{
    return PyObject_Vectorcall(callable, args, (size_t)nargs, NULL);
}

/* A ballast in the object allocator, taken before the measured region and
   never freed.  A size class whose current pool holds nothing but the
   objects that a call makes and frees gives that pool back at the last free
   and sets up a new one at the next allocation: a cost that comes and goes
   with the heap's layout (the environment's size, the paths, what a module
   allocated at import), not with the code measured.  So for every size
   class blocks are taken until one lands in a pool that none of the earlier
   ones is in: a fresh pool, which is where the class's next blocks come
   from, and which now holds a block that is never freed.  Pools are aligned
   to their size, which is at most POOL_GRAIN on every version. */
#define POOL_GRAIN ((uintptr_t)16384)
#define BALLAST_CLASSES 64 /* sizes of 8 to 512 bytes, in steps of 8 */

static int
same_pool(const void *a, const void *b)
{
    return ((uintptr_t)a & ~(POOL_GRAIN - 1)) == ((uintptr_t)b & ~(POOL_GRAIN - 1));
}

static void
ballast(void)
{
    static int taken;
    if (taken) {
        return;
    }
    taken = 1;
    for (int i = 1; i <= BALLAST_CLASSES; i++) {
        size_t size = (size_t)i * 8;
        void *previous = PyObject_Malloc(size);
        /* at most two pools' worth of blocks */
        for (size_t n = 0; previous != NULL && n < 2 * POOL_GRAIN / size; n++) {
            void *block = PyObject_Malloc(size);
            if (block == NULL || !same_pool(block, previous)) {
                break;
            }
            previous = block;
        }
    }
}

static PyObject *
region(PyObject *module, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "region() needs a callable");
        return NULL;
    }
    ballast();
    return bench_measured_region(args[0], args + 1, nargs - 1);
}

static PyMethodDef module_methods[] = {
    {"region", (PyCFunction)(void (*)(void))region, METH_FASTCALL,
     "Call callable(*args) inside the region that callgrind counts."},
    {"builtin_nothing", (PyCFunction)(void (*)(void))builtin_nothing, METH_FASTCALL | METH_KEYWORDS,
     "Return None (a builtin)."},
    {"set_model_result", set_model_result, METH_O,
     "Make Model.model_validate return this object (None: return its argument)."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef fakes_module = {
    PyModuleDef_HEAD_INIT,
    .m_name = "fakes",
    .m_doc = "C fakes of the HTTP client and of a schema model class.",
    .m_size = -1,
    .m_methods = module_methods,
};

PyMODINIT_FUNC
PyInit_fakes(void)
{
    if (PyType_Ready(&ClientType) < 0 || PyType_Ready(&ModelType) < 0) {
        return NULL;
    }
    PyObject *module = PyModule_Create(&fakes_module);
    if (module == NULL) {
        return NULL;
    }
    if (PyModule_AddObjectRef(module, "Client", (PyObject *)&ClientType) < 0 ||
        PyModule_AddObjectRef(module, "Model", (PyObject *)&ModelType) < 0) {
        Py_DECREF(module);
        return NULL;
    }
    PyTypeObject *function_type = (PyTypeObject *)PyType_FromSpec(&function_spec);
    if (function_type == NULL) {
        Py_DECREF(module);
        return NULL;
    }
    FunctionObject *nothing = PyObject_New(FunctionObject, function_type);
    Py_DECREF(function_type);
    if (nothing == NULL) {
        Py_DECREF(module);
        return NULL;
    }
    nothing->vectorcall = function_nothing_call;
    if (PyModule_AddObject(module, "function_nothing", (PyObject *)nothing) < 0) {
        Py_DECREF(nothing);
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
