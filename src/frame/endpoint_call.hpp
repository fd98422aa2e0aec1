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
// A call made while another endpoint call of the module is in flight, in
// any thread, takes the interpreter's recursion check first (RecursionError
// past the limit, with no traceback entry, as for a Python function's frame
// refused on entry).  The outermost call cannot be part of a recursion yet,
// and pays only a test and the count of calls in flight: the interpreter
// counts every call nested in it, so a loop of calls bounds itself.
// Failures, conversions and keyword names compared by text are out of line
// (binding.cpp).  A module's initialisation function is
// `frame::initialise<its_table>()`, which also checks every row
// (table_checks.hpp), derives its docstring (docstring.hpp) and writes the
// module's source view (source.hpp).
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "binding.hpp"
#include "call.hpp"
#include "docstring.hpp"
#include "profiling.hpp"
#include "record.hpp"
#include "recursion.hpp"
#include "seams.hpp"
#include "source.hpp"
#include "table.hpp"
#include "table_checks.hpp"

namespace frame {
namespace detail {

// Row `index` of `module`, as constants.
template <const ModuleDefinition& module, int index>
struct Row {
  static constexpr const Endpoint& endpoint() { return *module.endpoints.begin()[index]; }
  static_assert(table_checks::CheckedRow<endpoint()>::checked);
  static constexpr Test test(std::size_t position) {
    return test_of(parameter_at(endpoint(), position));
  }
  static constexpr Default::Kind default_kind(std::size_t position) {
    return parameter_at(endpoint(), position).default_value.kind;
  }
  static constexpr int count = parameter_count(endpoint());
  static constexpr int required = required_count(endpoint());
  static constexpr int conversions = conversion_count(endpoint());
  static constexpr Body body = endpoint().body;
  static constexpr int def_line = frame::def_line(module, index);
  static EndpointState& state() noexcept { return this_module.endpoints[index]; }
};

// Whether the first values pass their tests as they are, one per position.
template <class R, std::size_t... position>
inline bool pass_as_they_are(PyObject* const* values, std::index_sequence<position...>) noexcept {
  return (passes_as_it_is<R::test(position)>(values[position]) && ...);
}

// The conversion of the parameter at `position`, when it takes one; false
// with the line of its traceback entry in `line` when it fails.
template <class R, std::size_t position, class Objects>
inline bool convert(PyObject** values, Objects& converted, int& line) {
  constexpr Test test = R::test(position);
  constexpr int conversion_line = R::def_line + parameter_line(R::endpoint(), position);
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
  constexpr Test test = R::test(position);
  if constexpr (is_exact_type_test(test)) {
    PyObject* value = values[position];
    if (passes_as_it_is<test>(value)) return true;
    raise_incorrect_type(R::state(), static_cast<int>(position), expected_type(test), value);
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
  constexpr Default::Kind kind = R::default_kind(position);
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
    // A parameter that an earlier keyword bound (the same name twice, or a
    // str subclass equal to it).
    if ((unbound & (1U << found)) == 0) {
      raise_multiple_values(state, key);
      return false;
    }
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

// Counts a call in flight (frame::calls_in_flight) for the length of
// its route.  Threads take turns under the interpreter lock: the count needs
// no lock of its own.
class CallInFlight {
 public:
  CallInFlight() noexcept { ++calls_in_flight; }
  CallInFlight(const CallInFlight&) = delete;
  CallInFlight& operator=(const CallInFlight&) = delete;
  ~CallInFlight() { --calls_in_flight; }
};

// The body on `values`, and the traceback entry of its failure.
template <class R>
inline PyObject* run_unprofiled(PyObject* function, PyObject* const* values,
                                ParameterSource source) {
  Call call(function, R::state(), values, source);
  PyObject* result = R::body(call);
  if (result == nullptr && !call.entry_added()) {
    add_endpoint_entry(function, R::state(), call.line(), source.given_values, source.given);
  }
  return result;
}

// The same, told to the profilers (profiling.hpp).
template <class R>
[[gnu::noinline, gnu::cold]] PyObject* run_profiled(PyObject* function, ParameterSource source) {
  PyObject* values[R::count];
  for (int position = 0; position < R::count; ++position) {
    values[position] = source.value(R::state(), position);
  }
  ProfiledCall profiled(function, R::state(), source);
  if (!profiled.start()) return nullptr;
  return profiled.finish(run_unprofiled<R>(function, values, source));
}

// The body on `values`, which `source` says where to find again.
template <class R>
inline PyObject* run_body(PyObject* function, PyObject* const* values, ParameterSource source) {
  if (__builtin_expect(seams::profiler_may_listen(this_module, R::state()), 0)) {
    return run_profiled<R>(function, source);
  }
  return run_unprofiled<R>(function, values, source);
}

// Tells the compiler what holds, so that the code after it need not test it
// again.  Debug builds test it; the sanitizer build reports a program point
// marked unreachable that is reached.
inline void assume(bool holds) noexcept {
  assert(holds);
  if (!holds) __builtin_unreachable();
}

// Each route is one function with the body and the inline operations
// compiled into it (gnu::flatten).  Measured without: the keyword route
// costs 21 to 33 instructions more a call (sync_item_list with keywords,
// three of connector_install_from_pypi's four by position), and the
// positional routes of sync_item_list, whose body the compiler then calls,
// 22 more; for the other rows the difference is within 3 either way.

// The route of a call that passes `given` of the parameters by position,
// from the required ones to all, and nothing by keyword, each value passing
// its test as it is: the body runs on them and the defaults, which pass
// their tests as they are (table_checks.hpp).  The test that picks the
// route is the one the route then takes for granted.
template <class R, int given>
struct PositionalRoute {
  static bool applies(PyObject* const* args, Py_ssize_t nargs) noexcept {
    return nargs == given && pass_as_they_are<R>(args, std::make_index_sequence<given>());
  }

  [[gnu::noinline, gnu::flatten]] static PyObject* run(PyObject* function, PyObject* const* args) {
    assume(applies(args, given));
    CallInFlight in_flight;
    if constexpr (given == R::count) {
      return run_body<R>(function, args, ParameterSource{args, R::count});
    } else {
      PyObject* values[R::count];
      bind_positional<R>(args, given, values, std::make_index_sequence<R::count>());
      return run_body<R>(function, values, ParameterSource{args, given});
    }
  }
};

// Any other call.
template <class R>
[[gnu::noinline, gnu::flatten]] PyObject* bind_and_run(PyObject* function, PyObject* const* args,
                                                       Py_ssize_t given, PyObject* kwnames) {
  constexpr auto all = std::make_index_sequence<R::count>();
  // Binding, too, can call back into an endpoint (a keyword's __eq__), and
  // so can the conversions (an argument's __index__).
  CallInFlight in_flight;
  PyObject* values[R::count];
  if (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) {
    if (given < R::required || given > R::count) {
      raise_count_error(R::state(), given);
      add_binding_entry(function, R::state());
      return nullptr;
    }
    bind_positional<R>(args, given, values, all);
  } else if (!bind_keywords<R>(args, given, kwnames, values)) {
    add_binding_entry(function, R::state());
    return nullptr;
  }
  KeptObjects<R::conversions> converted;  // the objects conversions made
  const int line = test_values<R>(values, converted, all);
  if (line != 0) {
    // A conversion's entry shows the parameters, converted up to it.
    if (line > 0) add_endpoint_entry(function, R::state(), line, values, R::count);
    return nullptr;
  }
  return run_body<R>(function, values, ParameterSource{values, R::count});
}

// Picks the route of a call without keywords.
template <class R>
[[gnu::always_inline]] inline PyObject* take_route_without_keywords(PyObject* function,
                                                                    PyObject* const* args,
                                                                    Py_ssize_t given) {
  using AllGiven = PositionalRoute<R, R::count>;
  using RequiredGiven = PositionalRoute<R, R::required>;
  if (AllGiven::applies(args, given)) return AllGiven::run(function, args);
  if constexpr (R::required < R::count) {
    if (RequiredGiven::applies(args, given)) return RequiredGiven::run(function, args);
  }
  return bind_and_run<R>(function, args, given, nullptr);
}

// A call made while another is in flight: its route, inside the
// interpreter's recursion check.
template <class R>
[[gnu::noinline, gnu::cold]] PyObject* take_route_nested(PyObject* function, PyObject* const* args,
                                                         Py_ssize_t given, PyObject* kwnames) {
  RecursionCheck check;
  if (!check.entered()) return nullptr;
  if (kwnames == nullptr) return take_route_without_keywords<R>(function, args, given);
  return bind_and_run<R>(function, args, given, kwnames);
}

// A call with keywords, or one made while another is in flight.
template <class R>
[[gnu::noinline]] PyObject* take_other_route(PyObject* function, PyObject* const* args,
                                             Py_ssize_t given, PyObject* kwnames) {
  if (calls_in_flight != 0) return take_route_nested<R>(function, args, given, kwnames);
  return bind_and_run<R>(function, args, given, kwnames);
}

// The vectorcall function of the row: picks the route, keeping no
// registers of its own.
template <const ModuleDefinition& module, int index>
PyObject* endpoint_vectorcall(PyObject* function, PyObject* const* args, std::size_t nargsf,
                              PyObject* kwnames) {
  using R = Row<module, index>;
  const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
  // The common call, without keywords while no other is in flight: one test.
  if ((reinterpret_cast<std::uintptr_t>(kwnames) | static_cast<unsigned>(calls_in_flight)) == 0) {
    return take_route_without_keywords<R>(function, args, given);
  }
  return take_other_route<R>(function, args, given, kwnames);
}

constexpr Endpoint without_body(const Endpoint& row) {
  Endpoint copy = row;
  copy.body = nullptr;
  copy.source = nullptr;  // in the source view
  return copy;
}

// The module's table as the frame reads it at run time (module execution,
// the texts of binding's failures): its rows without their bodies and
// their source.  Each body is compiled into its row's calls; a pointer to
// it in data that the binary keeps would keep a copy of it as well, which
// nothing calls.  The source is written into the source view.  The
// module's own table and rows are constants the calls are compiled from.
template <const ModuleDefinition& module, std::size_t... index>
struct RunTimeTable {
  static constexpr Endpoint rows[] = {without_body(*module.endpoints.begin()[index])...};
  static constexpr ModuleDefinition definition{
      module.name,    module.docstring,        module.full_name,   module.source_path,
      module.imports, module.api_version_line, module.api_version, {&rows[index]...},
  };
};

template <const ModuleDefinition& module, std::size_t... index>
PyObject* initialise(std::index_sequence<index...>) {
  static_assert(module.endpoints.size() <= static_cast<std::size_t>(max_endpoints),
                "a module has more endpoints than its record has room for");
  static_assert(table_checks::header_in_order(module),
                "the module's first lines stand in order: the docstring on line 1, the "
                "from-imports, then API_VERSION");
  static constexpr CompiledRow compiled[] = {
      {&endpoint_vectorcall<module, static_cast<int>(index)>,
       docstrings::Docstring<*module.endpoints.begin()[index]>::text.characters,
       def_line(module, index),
       def_line(module, index) + last_line(*module.endpoints.begin()[index]),
       {CountErrorHead<*module.endpoints.begin()[index], true>::text.characters,
        CountErrorHead<*module.endpoints.begin()[index], false>::text.characters},
       source::given_by_the_tests(*module.endpoints.begin()[index])}...};
  using View = SourceView<module>;
  return initialise(RunTimeTable<module, index...>::definition, compiled,
                    {View::text.characters, static_cast<Py_ssize_t>(View::size)});
}

}  // namespace detail

// The module definition for PyInit_<name>; `module` is the module's table.
template <const ModuleDefinition& module>
PyObject* initialise() {
  return detail::initialise<module>(std::make_index_sequence<module.endpoints.size()>());
}

}  // namespace frame
