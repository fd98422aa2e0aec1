// An endpoint call told to the profilers (profiling.cpp), as the
// interpreter tells them of a Python function's: its start once binding
// and the argument tests have passed, in a frame of its __code__ holding
// the parameters, which the thread's chain of frames holds while the body
// runs (so that the frames of its callees have it as their f_back); then
// its return, or its end with an exception.  A profiler's exception ends
// the call as it ends a Python function's.
//
// Only taken when seams::profiler_may_listen(); the frame is linked only
// where the interpreter's layout is proven, and a call made while a
// profiler runs is not told (as the profiler's own calls are not).
#pragma once

#include "binding.hpp"
#include "record.hpp"

namespace frame::detail {

class ProfiledCall {
 public:
  ProfiledCall(PyObject* function, EndpointState& endpoint, ParameterSource parameters) noexcept
      : function_(function), endpoint_(endpoint), parameters_(parameters) {}
  ProfiledCall(const ProfiledCall&) = delete;
  ProfiledCall& operator=(const ProfiledCall&) = delete;

  // Tells of the start, where a profiler listens; false when the call ends
  // here, with the exception set (the entry added).
  bool start();
  // Tells of the end of the call whose body gave `result` (null: failed,
  // its entry added); gives the call's result.
  PyObject* finish(PyObject* result);

 private:
  PyObject* function_;
  EndpointState& endpoint_;
  ParameterSource parameters_;
  PyThreadState* thread_ = nullptr;
  Ref frame_;  // the call's frame, while it is linked
};

}  // namespace frame::detail
