// The interpreter's recursion check, for the frame's own code.
#pragma once

#include <Python.h>

namespace frame {

// The interpreter's recursion check, entered for a scope, as the frame of a
// Python function enters it: past the recursion limit, entered() is false
// with RecursionError set.  Code that may recurse through callables that
// count nothing themselves (C functions, functools.partial) takes it, or a
// loop of such calls would run until the C stack overflows.
class RecursionCheck {
 public:
  RecursionCheck() noexcept : entered_(Py_EnterRecursiveCall("") == 0) {}
  RecursionCheck(const RecursionCheck&) = delete;
  RecursionCheck& operator=(const RecursionCheck&) = delete;
  ~RecursionCheck() {
    if (entered_) Py_LeaveRecursiveCall();
  }
  bool entered() const noexcept { return entered_; }

 private:
  bool entered_;
};

}  // namespace frame
