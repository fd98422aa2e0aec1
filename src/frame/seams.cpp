// What differs between CPython versions: the parts that need a source file.
#include "seams.hpp"

#include <frameobject.h>

#include <cstdlib>
#include <cstring>

#include "interpreter_layout.h"

namespace frame {

namespace seams {

namespace {

// The location table (the same format in 3.11 to 3.15) of `unit_count` code
// units: all but the last at the first line, the last `line_delta` lines
// further on.  Each entry is a head byte (no column information, the number of
// units less one) and the line delta as a signed varint of 6-bit groups.
Ref make_line_table(Py_ssize_t unit_count, int line_delta) {
  constexpr unsigned char no_columns = 0x80 | (13 << 3);
  unsigned char table[16];
  Py_ssize_t size = 0;
  table[size++] = static_cast<unsigned char>(no_columns | (unit_count - 2));
  table[size++] = 0;
  table[size++] = no_columns;
  unsigned int value = static_cast<unsigned int>(line_delta) << 1;
  while (value >= 64) {
    table[size++] = static_cast<unsigned char>(64 | (value & 63));
    value >>= 6;
  }
  table[size++] = static_cast<unsigned char>(value);
  return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(table), size));
}

}  // namespace

Ref make_code(const char* file_name, const char* name, int first_line) {
  return Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file_name, name, first_line)));
}

Ref make_function_code(PyObject* model, PyObject* name, int first_line, int argument_count,
                       PyObject* variable_names, int last_line) {
  // The function's code takes the model's instructions, constants, names,
  // file name and location entries (they count lines from the first); it
  // adds the arguments, the local names, the flags and the lines.
  auto* empty = reinterpret_cast<PyCodeObject*>(model);
  Ref instructions = Ref::steal(PyCode_GetCode(empty));
  if (!instructions) return Ref();
  const Py_ssize_t unit_count = PyBytes_GET_SIZE(instructions.get()) / 2;
  // Keep the model's own table unless there is a later line to reach.
  Ref line_table = last_line > first_line && unit_count >= 2 && unit_count <= 9
                       ? make_line_table(unit_count, last_line - first_line)
                       : Ref::borrow(empty->co_linetable);
  if (!line_table) return Ref();
  Ref no_cells = Ref::steal(PyTuple_New(0));
  if (!no_cells) return Ref();
  const int local_count = static_cast<int>(PyTuple_GET_SIZE(variable_names));
  return Ref::steal(reinterpret_cast<PyObject*>(
      new_code(argument_count, 0, 0, local_count, empty->co_stacksize, CO_OPTIMIZED | CO_NEWLOCALS,
               instructions.get(), empty->co_consts, empty->co_names, variable_names,
               no_cells.get(), no_cells.get(), empty->co_filename, name, name, first_line,
               line_table.get(), empty->co_exceptiontable)));
}

Ref make_entry_frame(PyObject* code, PyObject* globals, PyObject* locals) {
  return Ref::steal(reinterpret_cast<PyObject*>(
      PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, locals)));
}

bool give_frame_values(const ModuleRecord& record, PyObject* frame, PyObject* names,
                       PyObject* const* values, int count) {
  auto* frame_object = reinterpret_cast<PyFrameObject*>(frame);
  if (record.layout_proven) {
    frame_layout_set_fast_locals(frame_object, values, count);
    return true;
  }
  Ref locals = Ref::steal(PyFrame_GetLocals(frame_object));
  if (!locals) return false;
  for (int index = 0; index < count; ++index) {
    if (values[index] == nullptr) continue;
    if (PyObject_SetItem(locals.get(), PyTuple_GET_ITEM(names, index), values[index]) < 0) {
      return false;
    }
  }
#if PY_VERSION_HEX < 0x030D0000
  PyFrame_LocalsToFast(frame_object, 0);
  return PyErr_Occurred() == nullptr;
#else
  return true;
#endif
}

namespace {
// What a call reads while the layout is not proven: no profiler.
constexpr std::uint8_t no_tools[32] = {};
constexpr std::uintptr_t no_version = 0;
#if PY_VERSION_HEX < 0x030C0000
PyThreadState no_profiling_thread;  // zeros: no profile function
PyThreadState* no_profiling_thread_address = &no_profiling_thread;
#endif
}  // namespace

void prove_layout(ModuleRecord& record) noexcept {
  record.layout_proven = false;
  record.monitoring_tools = no_tools;
  record.monitoring_version = &no_version;
  record.quiet_version = no_version;
#if PY_VERSION_HEX < 0x030C0000
  record.running_thread = &no_profiling_thread_address;
#endif
  const char* setting = std::getenv("LUMARO_INTERPRETER_LAYOUT");
  if (setting != nullptr && std::strcmp(setting, "off") == 0) return;
  if (record.endpoint_count == 0) return;
  const EndpointState& endpoint = record.endpoints[0];
  if (!frame_layout_prove(endpoint.code, endpoint.names[0], record.namespace_)) return;
#if PY_VERSION_HEX >= 0x030C0000
  if (frame_layout_reported_tools() != reported_tools) return;
  record.monitoring_tools = frame_layout_monitoring_tools(PyInterpreterState_Get());
#if PY_VERSION_HEX >= 0x030D0000
  record.monitoring_version = frame_layout_monitoring_version(PyInterpreterState_Get());
  // Quiet now, unless a tool listens to one of the four events: then a
  // version no tools had, so that the first call looks.
  const std::uint8_t* tools = record.monitoring_tools;
  const bool listened =
      ((tools[PY_MONITORING_EVENT_PY_START] | tools[PY_MONITORING_EVENT_PY_RETURN] |
        tools[PY_MONITORING_EVENT_RAISE] | tools[PY_MONITORING_EVENT_PY_UNWIND]) &
       reported_tools) != 0;
  record.quiet_version = *record.monitoring_version + (listened ? 1 : 0);
#endif
#else
  record.running_thread = frame_layout_running_thread();
#endif
  record.layout_proven = true;
}

#if PY_VERSION_HEX >= 0x030D0000
namespace {

enum MonitoredEvent { start_event, return_event, raise_event, unwind_event };
constexpr std::uint8_t monitored_events[] = {
    PY_MONITORING_EVENT_PY_START, PY_MONITORING_EVENT_PY_RETURN, PY_MONITORING_EVENT_RAISE,
    PY_MONITORING_EVENT_PY_UNWIND};

// Reads again the tools listening to each event, everywhere (if they
// changed since) and on `code`; a tool that disabled an event here is told
// of it again once the tools listening to it change, as the interpreter
// enables again what was disabled when it instruments anew.
void refresh(MonitoringScope& scope, PyObject* code) noexcept {
  const std::uint64_t version = scope.version;
  if (PyMonitoring_EnterScope(scope.everywhere, &scope.version, monitored_events, 4) < 0) {
    PyErr_Clear();
  }
  const bool changed = scope.version != version;
  for (int event = start_event; event <= unwind_event; ++event) {
    const std::uint8_t on_code = frame_layout_local_tools(code, monitored_events[event]);
    if (changed || on_code != scope.on_code[event]) scope.disabled[event] = 0;
    scope.on_code[event] = on_code;
    scope.told[event].active = static_cast<std::uint8_t>(
        (scope.everywhere[event].active | on_code) & reported_tools & ~scope.disabled[event]);
  }
}

// Tells of `event` by `fire`; a tool whose callback returns DISABLE (which
// the monitoring API takes out of what it was given) is not told of it here
// again until the tools change.
template <class Fire>
int tell(MonitoringScope& scope, MonitoredEvent event, Fire fire) {
  PyMonitoringState& told = scope.told[event];
  const std::uint8_t before = told.active;
  const int failed = fire(&told);
  scope.disabled[event] |= static_cast<std::uint8_t>(before & ~told.active);
  return failed;
}

}  // namespace

void note_no_listener(ModuleRecord& record) noexcept {
  if (record.layout_proven) record.quiet_version = *record.monitoring_version;
}

bool profiler_listens(PyThreadState* thread, MonitoringScope& scope, PyObject* code) noexcept {
  if (thread->tracing != 0) return false;
  refresh(scope, code);
  return (scope.told[start_event].active | scope.told[return_event].active |
          scope.told[raise_event].active | scope.told[unwind_event].active) != 0;
}

bool tell_start(PyThreadState*, MonitoringScope& scope, PyObject*, PyObject* code) {
  return tell(scope, start_event, [code](PyMonitoringState* state) {
           return PyMonitoring_FirePyStartEvent(state, code, 0);
         }) == 0;
}

bool tell_return(PyThreadState*, MonitoringScope& scope, PyObject*, PyObject* code,
                 PyObject* result) {
  refresh(scope, code);
  return tell(scope, return_event, [code, result](PyMonitoringState* state) {
           return PyMonitoring_FirePyReturnEvent(state, code, 0, result);
         }) == 0;
}

#if PY_VERSION_HEX >= 0x030F0000
namespace {

// 3.15 lets a tool that listens to RAISE or PY_UNWIND on a code object
// alone stop there with DISABLE (it takes the event out of the code's own
// events), and passes DISABLE over for a tool that listens everywhere; its
// monitoring C API still refuses DISABLE for those events as 3.14 did (a
// ValueError, and the tool's callbacks removed).  So the frame calls the
// callbacks of those events itself, as the interpreter calls them: the
// tools from the highest number down, with the exception out of the
// thread state and no event told of while one runs; the first that fails
// ends the telling with its exception in place of the one in flight.
int tell_exception(MonitoringScope& scope, MonitoredEvent event, PyObject* code) {
  const std::uint8_t tools = scope.told[event].active;
  if (tools == 0) return 0;
  const int number = monitored_events[event];
  PyThreadState* thread = PyThreadState_Get();
  PyInterpreterState* interpreter = PyThreadState_GetInterpreter(thread);
  // Out of the thread state before anything is looked up.
  PyObject* exception = PyErr_GetRaisedException();
  // sys.monitoring.DISABLE, the interpreter's own object, found once (a
  // lookup by a name made anew at every call would leave names in the
  // interpreter's attribute caches).
  static PyObject* disable = nullptr;
  Ref monitoring = Ref::borrow(PySys_GetObject("monitoring"));
  if (disable == nullptr && monitoring) {
    disable = PyObject_GetAttrString(monitoring.get(), "DISABLE");
  }
  Ref offset = Ref::steal(PyLong_FromLong(0));
  if (disable == nullptr || !offset) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "sys.monitoring is missing");
    Py_DECREF(exception);
    return -1;
  }
  for (int tool = 7; tool >= 0; --tool) {
    if ((tools & (1U << tool)) == 0) continue;
    PyObject* callback = frame_layout_monitoring_callback(interpreter, tool, number);
    if (callback == nullptr) continue;
    PyObject* args[] = {nullptr, code, offset.get(), exception};
    PyThreadState_EnterTracing(thread);
    Ref result = Ref::steal(
        PyObject_Vectorcall(callback, args + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    PyThreadState_LeaveTracing(thread);
    if (!result) {
      Py_DECREF(exception);
      return -1;
    }
    if (result.get() == disable && (scope.on_code[event] & (1U << tool)) != 0) {
      Ref events =
          Ref::steal(PyObject_CallMethod(monitoring.get(), "get_local_events", "iO", tool, code));
      const long kept = events ? PyLong_AsLong(events.get()) & ~(1L << number) : -1;
      if (kept < 0 || !Ref::steal(PyObject_CallMethod(monitoring.get(), "set_local_events", "iOl",
                                                      tool, code, kept))) {
        Py_DECREF(exception);
        return -1;
      }
    }
  }
  PyErr_SetRaisedException(exception);
  return 0;
}

}  // namespace

void tell_unwind(PyThreadState*, MonitoringScope& scope, PyObject*, PyObject* code) {
  // As the interpreter tells of an exception in each frame it passes
  // through, then of the frame's end.
  refresh(scope, code);
  tell_exception(scope, raise_event, code);
  refresh(scope, code);
  tell_exception(scope, unwind_event, code);
}
#else
void tell_unwind(PyThreadState*, MonitoringScope& scope, PyObject*, PyObject* code) {
  // As the interpreter tells of an exception in each frame it passes
  // through, then of the frame's end.
  refresh(scope, code);
  tell(scope, raise_event,
       [code](PyMonitoringState* state) { return PyMonitoring_FireRaiseEvent(state, code, 0); });
  refresh(scope, code);
  tell(scope, unwind_event,
       [code](PyMonitoringState* state) { return PyMonitoring_FirePyUnwindEvent(state, code, 0); });
}
#endif
#else
namespace {

// Calls the thread's profile function as the interpreter does: not while
// it runs already (it is not told of its own calls).
int call_profile_function(PyThreadState* thread, PyObject* frame, int what, PyObject* argument) {
  PyThreadState_EnterTracing(thread);
  const int failed = thread->c_profilefunc(thread->c_profileobj,
                                           reinterpret_cast<PyFrameObject*>(frame), what, argument);
  PyThreadState_LeaveTracing(thread);
  return failed;
}

}  // namespace

void note_no_listener(ModuleRecord&) noexcept {}

bool profiler_listens(PyThreadState* thread, MonitoringScope&, PyObject*) noexcept {
  return thread->tracing == 0 && thread->c_profilefunc != nullptr;
}

bool tell_start(PyThreadState* thread, MonitoringScope&, PyObject* frame, PyObject*) {
  return call_profile_function(thread, frame, PyTrace_CALL, Py_None) == 0;
}

bool tell_return(PyThreadState* thread, MonitoringScope& scope, PyObject* frame, PyObject*,
                 PyObject* result) {
  // The profile function may have been taken away during the call.
  if (!profiler_listens(thread, scope, nullptr)) return true;
  return call_profile_function(thread, frame, PyTrace_RETURN, result) == 0;
}

void tell_unwind(PyThreadState* thread, MonitoringScope& scope, PyObject* frame, PyObject*) {
  if (!profiler_listens(thread, scope, nullptr)) return;
  // The return of no value, as the interpreter tells of it while unwinding.
  PendingException pending;
  pending.fetch();
  if (call_profile_function(thread, frame, PyTrace_RETURN, nullptr) == 0) {
    pending.restore();
  } else {
    pending.drop();
  }
}
#endif

PyObject* failed_without_exception(PyObject* callable) noexcept {
  if (!PyErr_Occurred()) {
    PyErr_Format(PyExc_SystemError, "%R returned NULL without setting an exception", callable);
  }
  return nullptr;
}

#if PY_VERSION_HEX >= 0x030C0000
namespace {

// The dict watcher of this binary (one per binary, since each has its own
// module record); -1 until added.
int namespace_watcher_id = -1;
// The last version given to a namespace of this binary.  Versions only grow,
// so a namespace that replaces the one of a failed execution never shows a
// version that a cached lookup was kept under.
std::uint64_t last_version = 1;

// Called before every change of a watched dictionary: the module namespace
// and linecache's cache.  Only the namespace the record holds now counts:
// the namespace of a failed execution stays watched while something keeps
// it alive, and is ignored.  Never raises.
int on_namespace_change(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*) {
  if (this_module.namespace_ == dict) {
    this_module.namespace_changes = ++last_version;
  } else if (this_module.line_cache == dict) {
    this_module.line_cache_seen = 0;
  }
  return 0;
}

}  // namespace

void watch_namespace(ModuleRecord& record) noexcept {
  if (namespace_watcher_id < 0) {
    namespace_watcher_id = PyDict_AddWatcher(on_namespace_change);
  }
  if (namespace_watcher_id >= 0 && PyDict_Watch(namespace_watcher_id, record.namespace_) == 0) {
    record.namespace_changes = ++last_version;
    record.namespace_version = &record.namespace_changes;
    return;
  }
  // No watcher left: the lookups go to the namespace every time.
  PyErr_Clear();
  record.namespace_version = &no_namespace_version;
}
#else
void watch_namespace(ModuleRecord& record) noexcept {
  record.namespace_version = &reinterpret_cast<PyDictObject*>(record.namespace_)->ma_version_tag;
}
#endif

#if PY_VERSION_HEX >= 0x030C0000
void watch_line_cache(ModuleRecord& record) noexcept {
  record.line_cache_seen = 0;
  if (namespace_watcher_id >= 0 && PyDict_Watch(namespace_watcher_id, record.line_cache) == 0) {
    record.line_cache_watched = true;
  }
  PyErr_Clear();
}

void note_view_in_line_cache(ModuleRecord& record) noexcept {
  // Until the cache changes; unwatched, every time.
  record.line_cache_seen = record.line_cache_watched ? 1 : 0;
}
#else
void watch_line_cache(ModuleRecord& record) noexcept { record.line_cache_seen = 0; }

void note_view_in_line_cache(ModuleRecord& record) noexcept {
  record.line_cache_seen = reinterpret_cast<PyDictObject*>(record.line_cache)->ma_version_tag;
}
#endif

void forget_namespace(ModuleRecord& record) noexcept {
  record.namespace_version = &no_namespace_version;
}

}  // namespace seams

}  // namespace frame
