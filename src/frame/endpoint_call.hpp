// The calls of the endpoint functions.  The compiler makes one vectorcall
// function per row of a module's table, so that the row's counts, tests,
// defaults, lines and body are constants in it:
//   - a call that passes every parameter by position, or just the required
//     ones, each value passing its test as it is, runs the body straight
//     from the caller's arguments (and the defaults);
//   - any other call is bound into an array of the parameters first:
//     keywords matched by identity, each first with the parameter after
//     the one matched last, a bit for each parameter bound; then the
//     conversions and the type tests, in parameter order.
// Failures, conversions and keyword names compared by text are out of line
// (binding.cpp).  A module's initialisation function is
// `frame::initialise<its_table>()`.
#pragma once

#include <cstddef>
#include <utility>

#include "frame.hpp"
#include "inline_operations.hpp"

namespace frame {
namespace detail {

// Row `index` of `module`, as constants.
template <const ModuleDefinition& module, int index>
struct Row {
  static constexpr const Endpoint& endpoint() { return module.endpoints.begin()[index]; }
  static constexpr const Parameter& parameter(std::size_t position) {
    return endpoint().parameters.begin()[position];
  }
  static constexpr int count = static_cast<int>(endpoint().parameters.size());
  static constexpr int required = table_checks::required_count(endpoint());
  static constexpr int conversions = [] {
    int conversions = 0;
    for (const Parameter& parameter : endpoint().parameters) {
      conversions += table_checks::is_conversion(parameter.test) ? 1 : 0;
    }
    return conversions;
  }();
  static constexpr Body body = endpoint().body;
  static EndpointState& state() noexcept { return this_module.endpoints[index]; }
};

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

template <class R, std::size_t... position>
inline bool pass_as_they_are(PyObject* const* values, std::index_sequence<position...>) noexcept {
  return (passes_as_it_is<R::parameter(position).test>(values[position]) && ...);
}

// The conversion of the parameter at `position`, when it takes one; false
// with the line of its traceback entry in `line` when it fails.
template <class R, std::size_t position, class Objects>
inline bool convert(PyObject** values, Objects& converted, int& line) {
  constexpr Test test = R::parameter(position).test;
  constexpr int conversion_line = R::parameter(position).conversion_line;
  PyObject* value = values[position];
  if constexpr (test == Test::coercing_int) {
    if (PyLong_CheckExact(value)) return true;
    PyObject* number = convert_int(R::state(), static_cast<int>(position), value);
    if (number == nullptr) {
      line = conversion_line;
      return false;
    }
    converted.keep(number);
    values[position] = number;
  } else if constexpr (test == Test::truth) {
    if (value == Py_True || value == Py_False) return true;
    const int truth = truth_of(value);
    if (truth < 0) {
      line = conversion_line;
      return false;
    }
    values[position] = truth ? Py_True : Py_False;
  }
  return true;
}

// The exact type test of the parameter at `position`, when it takes one;
// its failure has no traceback entry (line -1).
template <class R, std::size_t position>
inline bool type_test(PyObject* const* values, int& line) {
  constexpr Test test = R::parameter(position).test;
  if constexpr (test == Test::exact_str || test == Test::optional_str ||
                test == Test::optional_bool) {
    PyObject* value = values[position];
    if (passes_as_it_is<test>(value)) return true;
    raise_incorrect_type(R::state(), static_cast<int>(position),
                         test == Test::optional_bool ? &PyBool_Type : &PyUnicode_Type, value);
    line = -1;
    return false;
  } else {
    return true;
  }
}

// The conversions, then the type tests.  0 when the body may run; else the
// line of the failure's traceback entry, or -1 for none.
template <class R, class Objects, std::size_t... position>
inline int test_values(PyObject** values, Objects& converted, std::index_sequence<position...>) {
  int line = 0;
  const bool passed = (convert<R, position>(values, converted, line) && ...) &&
                      (type_test<R, position>(values, line) && ...);
  return passed ? 0 : line;
}

// The value a parameter is bound to when it is not given.
template <class R, std::size_t position>
inline PyObject* default_value() noexcept {
  constexpr Default::Kind kind = R::parameter(position).default_value.kind;
  if constexpr (kind == Default::Kind::none) {
    return Py_None;
  } else if constexpr (kind == Default::Kind::false_value) {
    return Py_False;
  } else {
    return R::state().call_defaults[position];
  }
}

template <class R, std::size_t position>
inline PyObject* given_or_default(PyObject* const* args, Py_ssize_t given) noexcept {
  if constexpr (static_cast<int>(position) < R::required) {
    return args[position];
  } else {
    return static_cast<Py_ssize_t>(position) < given ? args[position]
                                                     : default_value<R, position>();
  }
}

// Binds `given` positional arguments, from required to all of them.
template <class R, std::size_t... position>
inline void bind_positional(PyObject* const* args, Py_ssize_t given, PyObject** values,
                            std::index_sequence<position...>) noexcept {
  ((values[position] = given_or_default<R, position>(args, given)), ...);
}

// Binds positional and keyword arguments; false with the error set.
template <class R>
inline bool bind_keywords(PyObject* const* args, Py_ssize_t given, PyObject* kwnames,
                          PyObject** values) {
  constexpr int count = R::count;
  EndpointState& state = R::state();
  if (given > count) {
    raise_count_error(state, given);
    return false;
  }
  for (int position = 0; position < count; ++position) {
    if (position < given) values[position] = args[position];
  }
  const int first = static_cast<int>(given);
  unsigned unbound = ((1U << count) - 1) & ~((1U << first) - 1);
  // Keywords usually come in parameter order: each is compared with the
  // parameter after the one matched last before the others.  names[count]
  // is null, never a keyword.
  PyObject* const* names = state.names;
  int next = first;
  const Py_ssize_t keyword_count = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t keyword = 0; keyword < keyword_count; ++keyword) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, keyword);
    int found = next;
    if (names[next] != key && (found = match_keyword(state, key, first)) < 0) return false;
    values[found] = args[given + keyword];
    unbound &= ~(1U << found);
    next = found + 1;
  }
  // The defaults of the optional parameters still unbound; a required one
  // unbound fails the call.
  while (unbound != 0) {
    const int position = __builtin_ctz(unbound);
    if (position < R::required) {
      raise_count_error(state, position);
      return false;
    }
    values[position] = state.call_defaults[position];
    unbound &= unbound - 1;
  }
  return true;
}

// The body, and the traceback entry of its failure.
template <class R>
inline PyObject* run_body(PyObject* function, PyObject* const* values) {
  Call call(values, R::state().call_defaults);
  PyObject* result = R::body(call);
  if (result == nullptr) add_endpoint_entry(function, R::state(), call.line());
  return result;
}

// Tells the compiler what the vectorcall function has found, so that the
// route it calls need not test it again.
template <class R, std::size_t... position>
inline void known_to_pass(PyObject* const* values, std::index_sequence<position...>) noexcept {
  ((passes_as_it_is<R::parameter(position).test>(values[position]) ? void()
                                                                   : __builtin_unreachable()),
   ...);
}

// A call that passes every parameter by position, each value passing its
// test as it is: the body runs on the caller's arguments.
template <class R>
[[gnu::noinline, gnu::flatten]] PyObject* run_as_given(PyObject* function, PyObject* const* args) {
  known_to_pass<R>(args, std::make_index_sequence<R::count>());
  return run_body<R>(function, args);
}

// A call that passes the required parameters by position, each value
// passing its test as it is: the body runs on them and the defaults, which
// pass their tests as they are (table.hpp).
template <class R>
[[gnu::noinline, gnu::flatten]] PyObject* run_with_defaults(PyObject* function,
                                                            PyObject* const* args) {
  known_to_pass<R>(args, std::make_index_sequence<R::required>());
  PyObject* values[R::count];
  bind_positional<R>(args, R::required, values, std::make_index_sequence<R::count>());
  return run_body<R>(function, values);
}

// Any other call.
template <class R>
[[gnu::noinline, gnu::flatten]] PyObject* bind_and_run(PyObject* function, PyObject* const* args,
                                                       Py_ssize_t given, PyObject* kwnames) {
  constexpr auto all = std::make_index_sequence<R::count>();
  PyObject* values[R::count];
  if (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) {
    if (given < R::required || given > R::count) {
      raise_count_error(R::state(), given);
      add_endpoint_entry(function, R::state(), R::endpoint().def_line);
      return nullptr;
    }
    bind_positional<R>(args, given, values, all);
  } else if (!bind_keywords<R>(args, given, kwnames, values)) {
    add_endpoint_entry(function, R::state(), R::endpoint().def_line);
    return nullptr;
  }
  KeptObjects<R::conversions> converted;  // the objects conversions made
  const int line = test_values<R>(values, converted, all);
  if (line != 0) {
    if (line > 0) add_endpoint_entry(function, R::state(), line);
    return nullptr;
  }
  return run_body<R>(function, values);
}

// The vectorcall function of the row: picks the route, keeping no
// registers of its own.
template <const ModuleDefinition& module, int index>
PyObject* endpoint_vectorcall(PyObject* function, PyObject* const* args, std::size_t nargsf,
                              PyObject* kwnames) {
  using R = Row<module, index>;
  const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
  if (kwnames == nullptr) {
    if (given == R::count && pass_as_they_are<R>(args, std::make_index_sequence<R::count>())) {
      return run_as_given<R>(function, args);
    }
    if constexpr (R::required < R::count) {
      if (given == R::required &&
          pass_as_they_are<R>(args, std::make_index_sequence<R::required>())) {
        return run_with_defaults<R>(function, args);
      }
    }
  }
  return bind_and_run<R>(function, args, given, kwnames);
}

template <const ModuleDefinition& module, std::size_t... index>
PyObject* initialise(std::index_sequence<index...>) {
  static constexpr vectorcallfunc vectorcalls[] = {
      &endpoint_vectorcall<module, static_cast<int>(index)>...};
  return initialise(module, vectorcalls);
}

}  // namespace detail

// The module definition for PyInit_<name>; `module` is the module's table.
template <const ModuleDefinition& module>
PyObject* initialise() {
  return detail::initialise<module>(std::make_index_sequence<module.endpoints.size()>());
}

}  // namespace frame
