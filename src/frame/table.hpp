// A resource module as data: its names, its from-imports and one row per
// endpoint function.  A module source file states its ModuleDefinition as a
// constant and checks it with `static_assert(frame::well_formed(...))`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "handles.hpp"

namespace frame {

class Call;
using Body = PyObject* (*)(Call&);

// The argument test of a parameter.  It follows from the parameter's
// annotation; each row states both, and well_formed() holds them together.
enum class Test : std::uint8_t {
  none,           // the client, enumerations: any object
  coercing_int,   // int: exact int, or int(value) for a number
  truth,          // bool flag: a plain truth value
  exact_str,      // str, None failing
  optional_str,   // Optional[str]
  optional_bool,  // Optional[bool]
};

struct Default {
  enum class Kind : std::uint8_t { required, none, false_value, integer };
  Kind kind = Kind::required;
  long integer = 0;
};
constexpr Default required{};
constexpr Default none_default{Default::Kind::none, 0};
constexpr Default false_default{Default::Kind::false_value, 0};
constexpr Default integer_default(long value) { return {Default::Kind::integer, value}; }

struct Parameter {
  const char* name;
  const char* annotation;  // the annotation text, as __annotations__ shows it
  Test test;
  Default default_value = required;
  int conversion_line = 0;  // line of a failing int or truth conversion
};

constexpr int max_parameters = 10;
constexpr int max_endpoints = 16;

// Where `__defaults__` comes from.
enum class DefaultsAttribute : std::uint8_t {
  none,             // no defaults: __defaults__ is None
  with_constants,   // a tuple made with the module's constants
  by_def_statement  // a tuple made anew by the def statement
};

struct Endpoint {
  const char* name;
  int def_line;   // the def statement's line
  int last_line;  // the body's last line
  const char* docstring;
  const char* return_annotation;
  std::initializer_list<Parameter> parameters;
  std::initializer_list<const char*> locals;  // body locals after the parameters
  DefaultsAttribute defaults_attribute;
  Body body;
};

struct FromImport {
  int line;
  const char* module;
  std::initializer_list<const char*> names;
};

struct ModuleDefinition {
  const char* name;  // "items"
  const char* docstring;
  const char* full_name;    // "lumaro_sdk.sync._client.resources.items"
  const char* source_path;  // file name of traceback entries and code objects
  std::initializer_list<FromImport> imports;
  int api_version_line;
  const char* api_version;
  std::initializer_list<Endpoint> endpoints;
};

// ---------------------------------------------------------------------------
// Checks of a definition, made by the compiler

namespace table_checks {

constexpr bool same_text(const char* left, const char* right) {
  while (*left != '\0' && *left == *right) {
    ++left;
    ++right;
  }
  return *left == *right;
}

// The test an annotation asks for: a built-in type gives its test, a class
// of the library (the client, an enumeration) none.
constexpr Test test_for_annotation(const char* annotation) {
  if (same_text(annotation, "int")) return Test::coercing_int;
  if (same_text(annotation, "bool")) return Test::truth;
  if (same_text(annotation, "str")) return Test::exact_str;
  if (same_text(annotation, "Optional[str]")) return Test::optional_str;
  if (same_text(annotation, "Optional[bool]")) return Test::optional_bool;
  return Test::none;
}

constexpr bool is_conversion(Test test) {
  return test == Test::coercing_int || test == Test::truth;
}

// A default passes its parameter's test as it is, so that calls need not
// test the defaults they fill in: None where None passes, False for a
// truth flag, an int for an int.
constexpr bool default_passes(const Parameter& parameter) {
  switch (parameter.default_value.kind) {
    case Default::Kind::required:
      return true;
    case Default::Kind::none:
      return parameter.test == Test::none || parameter.test == Test::optional_str ||
             parameter.test == Test::optional_bool;
    case Default::Kind::false_value:
      return parameter.test == Test::none || parameter.test == Test::truth;
    case Default::Kind::integer:
      return parameter.test == Test::none || parameter.test == Test::coercing_int;
  }
  return false;
}

constexpr bool well_formed(const Parameter& parameter) {
  return parameter.test == test_for_annotation(parameter.annotation) &&
         // a conversion has its own line; nothing else has one
         (parameter.conversion_line > 0) == is_conversion(parameter.test) &&
         default_passes(parameter);
}

// The number of parameters without a default (they come first).
constexpr int required_count(const Endpoint& endpoint) {
  int count = 0;
  for (const Parameter& parameter : endpoint.parameters) {
    if (parameter.default_value.kind == Default::Kind::required) ++count;
  }
  return count;
}

constexpr bool well_formed(const Endpoint& endpoint) {
  if (endpoint.parameters.size() > static_cast<std::size_t>(max_parameters)) return false;
  if (endpoint.last_line < endpoint.def_line) return false;
  bool optional_seen = false;
  for (const Parameter& parameter : endpoint.parameters) {
    if (!well_formed(parameter)) return false;
    const bool optional = parameter.default_value.kind != Default::Kind::required;
    if (optional_seen && !optional) return false;  // required parameters come first
    optional_seen = optional;
  }
  return true;
}

}  // namespace table_checks

// Every parameter's test is the one its annotation asks for, conversions and
// only they have a line, defaults pass their tests, required parameters come
// first, and the record has room for every endpoint.
constexpr bool well_formed(const ModuleDefinition& module) {
  if (module.endpoints.size() > static_cast<std::size_t>(max_endpoints)) return false;
  for (const Endpoint& endpoint : module.endpoints) {
    if (!table_checks::well_formed(endpoint)) return false;
  }
  return true;
}

}  // namespace frame
