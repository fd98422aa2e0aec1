// Call binding and the argument tests: the parts out of the line of the
// calls (binding.cpp), which the per-row calls (endpoint_call.hpp) use.
// Each failure raises and returns a failure value, or makes the converted
// object.
#pragma once

#include "fixed_text.hpp"
#include "record.hpp"

// Exact type tests reject instances of subclasses of built-in types unless
// the build switches this off (CMake option LUMARO_STRICT_ANNOTATION_TYPING).
#ifndef LUMARO_STRICT_ANNOTATION_TYPING
#define LUMARO_STRICT_ANNOTATION_TYPING 1
#endif

namespace frame::detail {

inline bool passes_exact_type(PyObject* value, PyTypeObject* expected) noexcept {
#if LUMARO_STRICT_ANNOTATION_TYPING
  return Py_IS_TYPE(value, expected);
#else
  return PyObject_TypeCheck(value, expected);
#endif
}

// Whether `value` passes the test as it is, without a conversion.
template <Test test>
inline bool passes_as_it_is(PyObject* value) noexcept {
  if constexpr (test == Test::coercing_int) {
    return PyLong_CheckExact(value);
  } else if constexpr (test == Test::truth) {
    return value == Py_True || value == Py_False;
  } else if constexpr (test == Test::exact_str) {
    return passes_exact_type(value, &PyUnicode_Type);
  } else if constexpr (test == Test::optional_str) {
    return value == Py_None || passes_exact_type(value, &PyUnicode_Type);
  } else if constexpr (test == Test::optional_bool) {
    return value == Py_None || PyBool_Check(value);
  } else {
    return true;
  }
}

// The type an exact type test expects.
constexpr bool is_exact_type_test(Test test) {
  return test == Test::exact_str || test == Test::optional_str || test == Test::optional_bool;
}
inline PyTypeObject* expected_type(Test test) noexcept {
  return test == Test::optional_bool ? &PyBool_Type : &PyUnicode_Type;
}

// The count error, "%.200s() takes %.8s %zd positional argument%.1s (%zd
// given)": the function's name; "exactly" when every parameter is
// required, otherwise "at least" when fewer arguments than the required are
// given and "at most" when more than all; the count expected (the required
// for "at least", all for "at most" and "exactly"); "s" unless it is one;
// the given count.  All but that count is the row's, so the compiler writes
// the text up to it, a head for fewer arguments and one for more
// (CompiledRow::count_error_heads):
//   "sync_item_get() takes exactly 2 positional arguments ("
constexpr void write_count_error_head(const Endpoint& row, bool fewer, Writer& out) {
  const int total = parameter_count(row);
  const int required = required_count(row);
  const char* words = required == total ? "exactly" : fewer ? "at least" : "at most";
  const int expected = required < total && fewer ? required : total;
  out.put(row.name);
  out.put("() takes ");
  out.put(words);
  out.put(' ');
  out.put(static_cast<long>(expected));
  out.put(" positional argument");
  if (expected != 1) out.put('s');
  out.put(" (");
}
template <const Endpoint& row, bool fewer>
struct CountErrorHeadOf {
  static constexpr void write(Writer& out) { write_count_error_head(row, fewer, out); }
};
template <const Endpoint& row, bool fewer>
using CountErrorHead = Rendered<CountErrorHeadOf<row, fewer>>;
// The longest head (the name is cut at 200 bytes, as the text's %.200s does).
constexpr std::size_t max_count_error_head = 260;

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

// The conversions and then the exact type tests of `endpoint` on the values
// that `locals` (a mapping) holds under its parameters' names, as a call's
// are run once it is bound: a new tuple of the values of the parameters
// that EndpointState::given_by_tests names, in parameter order (what the
// conversions made, the others as they are), or null with the failure's
// exception set.  For the module's source view, whose functions run it
// first (source_view.cpp).
PyObject* test_arguments(const EndpointState& endpoint, PyObject* locals);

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
