/* The interpreter's internal layout of frames, thread states and the
 * interpreter state (interpreter_layout.h), from the internal headers of the
 * interpreter the module is built for: the only unit compiled with them.
 * They hold C the C++ units would not compile (atomics), and what they say
 * is fixed for a minor version and a kind of build (a debug build's frames
 * have fields of their own), so frame_layout_prove() tries it on the running
 * interpreter before anything else here is used. */
#define Py_BUILD_CORE 1
#include "interpreter_layout.h"

#include <frameobject.h>
#include <stddef.h>

#if PY_VERSION_HEX >= 0x030E0000
#include "internal/pycore_interpframe.h"
#endif
#include "internal/pycore_frame.h"
#include "internal/pycore_interp.h"
#if PY_VERSION_HEX < 0x030C0000
#include "internal/pycore_runtime.h"
#endif
#if PY_VERSION_HEX >= 0x030C0000
#include "internal/pycore_instruments.h"
#endif

/* The code a frame runs, and its fast locals: plain object pointers up to
 * 3.13, stack references from 3.14 (a strong reference to an object that is
 * not immortal is its plain pointer there; an immortal one is tagged). */
static PyObject* code_of(_PyInterpreterFrame* frame) {
#if PY_VERSION_HEX >= 0x030D0000
  return (PyObject*)_PyFrame_GetCode(frame);
#else
  return (PyObject*)frame->f_code;
#endif
}

static int fast_local_is_unbound(_PyInterpreterFrame* frame, int index) {
#if PY_VERSION_HEX >= 0x030E0000
  return PyStackRef_IsNull(frame->localsplus[index]);
#else
  return frame->localsplus[index] == NULL;
#endif
}

static void set_fast_local(_PyInterpreterFrame* frame, int index, PyObject* value) {
#if PY_VERSION_HEX >= 0x030E0000
  frame->localsplus[index] = value != NULL ? PyStackRef_FromPyObjectNew(value) : PyStackRef_NULL;
#else
  frame->localsplus[index] = Py_XNewRef(value);
#endif
}

static _PyInterpreterFrame** current_frame_of(PyThreadState* thread) {
#if PY_VERSION_HEX >= 0x030D0000
  return &thread->current_frame;
#else
  return &thread->cframe->current_frame;
#endif
}

void frame_layout_set_fast_locals(PyFrameObject* frame, PyObject* const* values, int count) {
  for (int index = 0; index < count; ++index) set_fast_local(frame->f_frame, index, values[index]);
}

void frame_layout_link(PyThreadState* thread, PyFrameObject* frame, PyFrameObject* back) {
  _PyInterpreterFrame* data = frame->f_frame;
  _PyInterpreterFrame** current = current_frame_of(thread);
  Py_XSETREF(frame->f_back, (PyFrameObject*)Py_XNewRef(back));
  data->previous = *current;
  /* Owned by the thread while it is in the chain, as a running function's
   * frame is: the frame object neither visits nor clears the data then
   * (and a debug build asserts that data a frame object owns has no frame
   * object of its own).  The frame object is its data's own, uncounted: no
   * second one is made for it. */
  data->frame_obj = frame;
  data->owner = FRAME_OWNED_BY_THREAD;
  *current = data;
}

void frame_layout_unlink(PyThreadState* thread, PyFrameObject* frame) {
  _PyInterpreterFrame* data = frame->f_frame;
  *current_frame_of(thread) = data->previous;
  data->previous = NULL;
  data->frame_obj = NULL;
  data->owner = FRAME_OWNED_BY_FRAME_OBJECT;
}

PyThreadState* const* frame_layout_running_thread(void) {
#if PY_VERSION_HEX < 0x030C0000
  /* An address the runtime stores atomically; read with the lock held, a
   * plain load. */
  return (PyThreadState* const*)&_PyRuntime.gilstate.tstate_current._value;
#else
  return NULL;
#endif
}

const unsigned char* frame_layout_monitoring_tools(PyInterpreterState* interpreter) {
#if PY_VERSION_HEX >= 0x030C0000
  /* seams.hpp reads 3.12's start as the first event */
  _Static_assert(PY_MONITORING_EVENT_PY_START == 0, "PY_START is the first event");
  return interpreter->monitors.tools;
#else
  (void)interpreter;
  return NULL;
#endif
}

const uintptr_t* frame_layout_monitoring_version(PyInterpreterState* interpreter) {
#if PY_VERSION_HEX >= 0x030D0000
  return &interpreter->ceval.instrumentation_version;
#else
  (void)interpreter;
  return NULL;
#endif
}

unsigned char frame_layout_local_tools(PyObject* code, int event) {
#if PY_VERSION_HEX >= 0x030D0000
  const _PyCoMonitoringData* data = ((PyCodeObject*)code)->_co_monitoring;
  if (data == NULL || event >= (int)sizeof data->local_monitors.tools) return 0;
  return data->local_monitors.tools[event];
#else
  (void)code;
  (void)event;
  return 0;
#endif
}

unsigned char frame_layout_reported_tools(void) {
#if PY_VERSION_HEX >= 0x030D0000
  /* Every tool, through the monitoring C API, but the legacy tracer: a
   * tracer told of a call expects line events, which nothing makes. */
  return (unsigned char)~(1U << PY_MONITORING_SYS_TRACE_ID);
#elif PY_VERSION_HEX >= 0x030C0000
  /* 3.12 has no C API to tell sys.monitoring's tools: the profile function
   * of sys.setprofile alone. */
  return (unsigned char)(1U << PY_MONITORING_SYS_PROFILE_ID);
#else
  return 0;
#endif
}

PyObject* frame_layout_monitoring_callback(PyInterpreterState* interpreter, int tool, int event) {
#if PY_VERSION_HEX >= 0x030D0000
  return interpreter->monitoring_callables[tool][event];
#else
  (void)interpreter;
  (void)tool;
  (void)event;
  return NULL;
#endif
}

/* Whether `frame`, new from PyFrame_New for `code`, is laid out as this
 * unit reads frames, and its fast locals and f_back are written as the
 * public API reads them. */
static int prove_on_new_frame(PyFrameObject* frame, PyObject* code, PyObject* first_local,
                              PyObject* globals) {
  _PyInterpreterFrame* data = frame->f_frame;
  /* Data a frame object owns has no frame object of its own. */
  if (data != (_PyInterpreterFrame*)frame->_f_frame_data || code_of(data) != code ||
      data->frame_obj != NULL || data->owner != FRAME_OWNED_BY_FRAME_OBJECT ||
      data->previous != NULL || frame->f_back != NULL || !fast_local_is_unbound(data, 0)) {
    return 0;
  }
  /* A value written into the first local is the frame's variable of that name. */
  PyObject* marker = PyTuple_New(0);
  if (marker == NULL) return 0;
  set_fast_local(data, 0, marker);
  int seen = 0;
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* read = PyFrame_GetVar(frame, first_local);
  seen = read == marker;
  Py_XDECREF(read);
#else
  PyObject* locals = PyFrame_GetLocals(frame);
  if (locals != NULL) {
    seen = PyDict_Check(locals) && PyDict_GetItemWithError(locals, first_local) == marker;
  }
  Py_XDECREF(locals);
#endif
  Py_DECREF(marker);
  if (!seen) return 0;
  /* f_back is the frame object's own field while it is out of the chain. */
  PyFrameObject* back = PyFrame_New(PyThreadState_Get(), (PyCodeObject*)code, globals, NULL);
  if (back == NULL) return 0;
  frame->f_back = (PyFrameObject*)Py_NewRef(back);
  PyFrameObject* read_back = PyFrame_GetBack(frame);
  seen = read_back == back;
  Py_XDECREF(read_back);
  Py_CLEAR(frame->f_back);
  Py_DECREF(back);
  return seen;
}

/* Whether the thread's current frame is where this unit reads it: the data
 * of the frame PyEval_GetFrame() gives, where a frame runs. */
static int prove_current_frame(PyThreadState* thread) {
  PyFrameObject* running = PyEval_GetFrame();
  _PyInterpreterFrame* current = *current_frame_of(thread);
  if (running == NULL) return current == NULL;
  /* The current frame may be one the interpreter has not started yet (an
   * incomplete frame): PyEval_GetFrame() passes over those. */
  for (_PyInterpreterFrame* data = current; data != NULL; data = data->previous) {
    if (data == running->f_frame) return data->frame_obj == running;
  }
  return 0;
}

/* 3.11: the running thread's state is where this unit reads it. */
static int prove_running_thread(PyThreadState* thread) {
  PyThreadState* const* running = frame_layout_running_thread();
  return running == NULL || *running == thread;
}

static int prove_build(void) {
#ifdef Py_REF_DEBUG
  const int counts_references = 1;
#else
  const int counts_references = 0;
#endif
  return (PySys_GetObject("gettotalrefcount") != NULL) == counts_references;
}

#if PY_VERSION_HEX >= 0x030D0000
/* The bytes of the tools are those the monitoring C API reads. */
static int prove_monitoring_tools(PyInterpreterState* interpreter) {
  const uint8_t events[] = {PY_MONITORING_EVENT_PY_START, PY_MONITORING_EVENT_PY_RETURN,
                            PY_MONITORING_EVENT_RAISE, PY_MONITORING_EVENT_PY_UNWIND};
  PyMonitoringState states[4] = {{0, 0}, {0, 0}, {0, 0}, {0, 0}};
  uint64_t version = UINT64_MAX; /* none: read them */
  if (PyMonitoring_EnterScope(states, &version, events, 4) < 0) return 0;
  const unsigned char* tools = frame_layout_monitoring_tools(interpreter);
  for (int index = 0; index < 4; ++index) {
    if (states[index].active != tools[events[index]]) return 0;
  }
  /* The version the API reads is the interpreter's. */
  return version == (uint64_t)(uint32_t)*frame_layout_monitoring_version(interpreter) ||
         version == (uint64_t)*frame_layout_monitoring_version(interpreter);
}
#else
static int prove_monitoring_tools(PyInterpreterState* interpreter) {
  (void)interpreter;
  return 1;
}
#endif

int frame_layout_prove(PyObject* code, PyObject* first_local, PyObject* globals) {
  PyThreadState* thread = PyThreadState_Get();
  int proven = prove_build() && prove_running_thread(thread) && prove_current_frame(thread) &&
               prove_monitoring_tools(PyThreadState_GetInterpreter(thread));
  if (proven) {
    PyFrameObject* frame = PyFrame_New(thread, (PyCodeObject*)code, globals, NULL);
    proven = frame != NULL && prove_on_new_frame(frame, code, first_local, globals);
    Py_XDECREF(frame);
  }
  PyErr_Clear();
  return proven;
}
