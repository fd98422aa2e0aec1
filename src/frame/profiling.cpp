// Endpoint calls told to the profilers (profiling.hpp); what differs between
// versions is in the seams.
#include "profiling.hpp"

#include <utility>

#include "frame.hpp"
#include "interpreter_layout.h"
#include "seams.hpp"

namespace frame::detail {

namespace {

// The tools' view of each endpoint's calls, one per endpoint of the module.
seams::MonitoringScope monitoring_scopes[max_endpoints];

seams::MonitoringScope& scope_of(const EndpointState& endpoint) {
  return monitoring_scopes[&endpoint - this_module.endpoints];
}

}  // namespace

bool ProfiledCall::start() {
  if (!this_module.layout_proven) return true;
  PyThreadState* thread = PyThreadState_Get();
  seams::MonitoringScope& scope = scope_of(endpoint_);
  if (!seams::profiler_listens(thread, scope, endpoint_.code)) {
    if (thread->tracing == 0) seams::note_no_listener(this_module);
    return true;
  }
  PyObject* globals = as_function(function_)->globals;
  if (globals == nullptr) return true;  // a function of a failed execution, cleared
  Ref frame = seams::make_entry_frame(endpoint_.code, globals, nullptr);
  if (!frame) return false;  // as a Python function's frame that cannot be made: no entry
  auto* frame_object = reinterpret_cast<PyFrameObject*>(frame.get());
  PyObject* values[max_parameters];
  for (int index = 0; index < endpoint_.parameter_count; ++index) {
    values[index] = parameters_.value(endpoint_, index);
  }
  frame_layout_set_fast_locals(frame_object, values, endpoint_.parameter_count);
  frame_layout_link(thread, frame_object, PyEval_GetFrame());
  if (seams::tell_start(thread, scope, frame.get(), endpoint_.code)) {
    thread_ = thread;
    frame_ = std::move(frame);
    return true;
  }
  frame_layout_unlink(thread, frame_object);
  // The function's own entry, at its start: the body does not run.
  add_endpoint_entry(function_, endpoint_, endpoint_.def_line, parameters_.given_values,
                     parameters_.given);
  return false;
}

PyObject* ProfiledCall::finish(PyObject* result) {
  if (!frame_) return result;
  seams::MonitoringScope& scope = scope_of(endpoint_);
  if (result == nullptr) {
    seams::tell_unwind(thread_, scope, frame_.get(), endpoint_.code);
  } else if (!seams::tell_return(thread_, scope, frame_.get(), endpoint_.code, result)) {
    Py_CLEAR(result);
    if (seams::return_failure_has_entry) {
      add_endpoint_entry(function_, endpoint_, endpoint_.last_line, parameters_.given_values,
                         parameters_.given);
    }
  }
  frame_layout_unlink(thread_, reinterpret_cast<PyFrameObject*>(frame_.get()));
  frame_.clear();
  return result;
}

}  // namespace frame::detail
