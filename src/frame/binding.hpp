// Call binding and the argument tests: the parts out of the line of the
// calls (binding.cpp), which the per-row calls (endpoint_call.hpp) use.
// Each failure raises and returns a failure value, or makes the converted
// object.
#pragma once

#include "record.hpp"

// Exact type tests reject instances of subclasses of built-in types unless
// the build switches this off (CMake option LUMARO_STRICT_ANNOTATION_TYPING).
#ifndef LUMARO_STRICT_ANNOTATION_TYPING
#define LUMARO_STRICT_ANNOTATION_TYPING 1
#endif

namespace frame::detail {

[[gnu::cold]] void raise_count_error(const EndpointState& endpoint, Py_ssize_t given);
// The parameter named `key` among those from `first` on: by identity, then
// by text; -1 with an exception set when none is.
int match_keyword(const EndpointState& endpoint, PyObject* key, int first);
// A keyword for a parameter that an earlier keyword bound.
[[gnu::cold]] void raise_multiple_values(const EndpointState& endpoint, PyObject* key);
// int(value) for an int parameter's value that is not exactly an int, or
// null with an exception set.
[[gnu::cold]] PyObject* convert_int(const EndpointState& endpoint, int index, PyObject* value);
// The truth value of a flag's value other than True and False; -1 on failure.
int truth_of(PyObject* value);
[[gnu::cold]] void raise_incorrect_type(const EndpointState& endpoint, int index,
                                        PyTypeObject* expected, PyObject* value);

// Where the values of a call's parameters are, for the frames that show
// them (a traceback entry's, a profiled call's): the first `given` in
// `given_values`, the others the defaults (EndpointState::call_defaults).
// A route whose values are in the caller's arguments hands these over, so
// that the array it binds them into can stay in registers.
struct ParameterSource {
  PyObject* const* given_values;
  int given;
  PyObject* value(const EndpointState& endpoint, int index) const noexcept {
    return index < given ? given_values[index] : endpoint.call_defaults[index];
  }
};

// Adds the endpoint's traceback entry at `line` to the exception in
// flight, its frame holding the parameters (ParameterSource{given_values,
// given}), then the body's locals that the steps before the failing one had
// bound (`local_count` of them, in the order of the row's locals).  The
// parameters' source comes as two scalars: as a structure, the compiler
// keeps both in registers of their own across the body, for this call.
[[gnu::cold]] void add_endpoint_entry(PyObject* function, EndpointState& endpoint, int line,
                                      PyObject* const* given_values, int given,
                                      PyObject* const* locals = nullptr, int local_count = 0);
// Adds the endpoint's entry of a binding failure (at its def line, with no
// values) to the exception in flight.
[[gnu::cold]] void add_binding_entry(PyObject* function, EndpointState& endpoint);

}  // namespace frame::detail
