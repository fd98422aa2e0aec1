/* What the frame does with the interpreter's internal layout of frames and
 * thread states, where the public C API offers no route at the cost a
 * failure or a profiled call may take (interpreter_layout.c):
 *   - the values of a traceback entry's frame, written straight into its
 *     fast locals;
 *   - the frame of a profiled call, linked into the thread's chain of
 *     frames while its body runs, so that its callees' frames and the
 *     profile function see it as a Python function's;
 *   - the interpreter's bytes of the tools that want to hear of calls, and
 *     those of a code object's own.
 * The layout is the one of the interpreter the module was built for, read
 * from its own internal headers by the C file alone; none of it is used
 * before frame_layout_prove() has shown it to be the running interpreter's
 * (seams.hpp).  Plain C, for the C++ units too. */
#ifndef LUMARO_FRAME_INTERPRETER_LAYOUT_H
#define LUMARO_FRAME_INTERPRETER_LAYOUT_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Whether the layout compiled in is the running interpreter's, tried on a
 * new frame of `code` (of one local at least, named `first_local`) with
 * `globals`: its frame data, code, frame object, owner, previous frame,
 * fast locals and f_back as the public API sees them; the thread state's
 * current frame as PyEval_GetFrame() sees it, where a frame runs; the
 * build's reference counting against the interpreter's.  1 when all
 * agree; 0 when something differs or could not be made.  Called with no
 * exception set, and leaves none. */
int frame_layout_prove(PyObject* code, PyObject* first_local, PyObject* globals);

/* Gives a new frame of PyFrame_New the values of its first `count` fast
 * locals (a new reference to each; a null value leaves the local unbound). */
void frame_layout_set_fast_locals(PyFrameObject* frame, PyObject* const* values, int count);

/* Links `frame` (made by PyFrame_New, not running) into the thread's chain
 * of frames above the current one, as the frame of a running function, and
 * gives it `back` as f_back (a new reference), which it keeps when it is
 * unlinked. */
void frame_layout_link(PyThreadState* thread, PyFrameObject* frame, PyFrameObject* back);
/* Takes `frame`, the thread's current frame, out of the chain again. */
void frame_layout_unlink(PyThreadState* thread, PyFrameObject* frame);

/* 3.11: where the runtime keeps the state of the thread that runs (holding
 * the interpreter lock); null on later versions, where it is a thread-local
 * variable. */
PyThreadState* const* frame_layout_running_thread(void);

/* 3.12+: the interpreter's bytes of the tools that want to hear of each
 * event (sys.monitoring's tools, the legacy profiler and tracer), one per
 * event, one bit per tool; and the bits of the tools that the frame tells of
 * a call (every one but the legacy tracer from 3.13, the legacy profiler on
 * 3.12). */
const unsigned char* frame_layout_monitoring_tools(PyInterpreterState* interpreter);
/* 3.13+: the interpreter's version of the tools and their events, which
 * every change of the events anywhere, and restart_events(), changes (not
 * the events of one code object); null on earlier versions. */
const uintptr_t* frame_layout_monitoring_version(PyInterpreterState* interpreter);
unsigned char frame_layout_reported_tools(void);
/* 3.13+: the tools that want to hear of `event` on `code` alone
 * (sys.monitoring.set_local_events); 0 on earlier versions. */
unsigned char frame_layout_local_tools(PyObject* code, int event);
/* 3.13+: the callback that `tool` registered for `event` (borrowed), or
 * null; null on earlier versions. */
PyObject* frame_layout_monitoring_callback(PyInterpreterState* interpreter, int tool, int event);

#ifdef __cplusplus
}
#endif

#endif
