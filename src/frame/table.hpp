// A resource module as data: its names, its from-imports and one row per
// endpoint function.  A module file states each row once, as a named
// constant beside the endpoint's body, and its ModuleDefinition lists them.
//
// What follows from a row is derived here, so that no file states it again:
// each parameter's test (from its annotation), the positions of the
// parameters by name (index_of, for the bodies) and the counts.  The
// docstring is derived in docstring.hpp, the source lines in source.hpp: a
// row's own lines (the conversions', the body's steps') counted from its def
// statement, and the def lines from the table, each function two blank
// lines after the one before; so a row reads the same wherever it stands.
// What cannot be derived is checked when the frame compiles the row's call
// (table_checks.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "handles.hpp"

namespace frame {

class Call;
using Body = PyObject* (*)(Call&);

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
  Default default_value = required;
};

constexpr int max_parameters = 10;
constexpr int max_locals = 4;  // a body's locals after its parameters
constexpr int max_endpoints = 16;

// Where the tuple of `__defaults__` comes from, for a row with defaults (a
// row without them has None).
enum class DefaultsTuple : std::uint8_t {
  module_constant,  // made once, with the module's constants
  by_def_statement  // made anew by the def statement
};

// How the def statement stands in the source: on one line, or its name on
// the first, each parameter on a line of its own and the return annotation
// on the last.
enum class DefLayout : std::uint8_t { one_line, a_line_per_parameter };

struct Endpoint {
  const char* name;
  DefLayout def_layout;
  const char* summary;  // the docstring's line after the signature line
  std::initializer_list<Parameter> parameters;
  const char* return_annotation;
  std::initializer_list<const char*> locals;  // body locals after the parameters
  // The body after the docstring's line, as Python, each line ended by a
  // newline; the text begins with a newline that is no line of its own, so
  // that a raw literal can hold it as it stands (source.hpp):
  //   R"(
  //       response_data = client.get(f"/api/{API_VERSION}/sync/items/{item_id}")
  //       return SyncItemRead.model_validate(response_data)
  //   )"
  const char* source;
  Body body;
  DefaultsTuple defaults_tuple = DefaultsTuple::module_constant;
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
  std::initializer_list<const Endpoint*> endpoints;  // in the order of their def statements
};

// ---------------------------------------------------------------------------
// What follows from a row

// The argument test of a parameter.
enum class Test : std::uint8_t {
  none,           // the client, enumerations: any object
  coercing_int,   // int: exact int, or int(value) for a number
  truth,          // bool flag: a plain truth value
  exact_str,      // str, None failing
  optional_str,   // Optional[str]
  optional_bool,  // Optional[bool]
};

constexpr bool same_text(const char* left, const char* right) {
  while (*left != '\0' && *left == *right) {
    ++left;
    ++right;
  }
  return *left == *right;
}

// The test a parameter's annotation asks for: a built-in type gives its
// test, a class of the library (the client, an enumeration) none.
constexpr Test test_of(const Parameter& parameter) {
  const char* annotation = parameter.annotation;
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

constexpr const Parameter& parameter_at(const Endpoint& row, std::size_t position) {
  return row.parameters.begin()[position];
}

constexpr int parameter_count(const Endpoint& row) {
  return static_cast<int>(row.parameters.size());
}

// The number of parameters without a default (they come first).
constexpr int required_count(const Endpoint& row) {
  int count = 0;
  for (const Parameter& parameter : row.parameters) {
    if (parameter.default_value.kind == Default::Kind::required) ++count;
  }
  return count;
}

constexpr bool has_defaults(const Endpoint& row) {
  return required_count(row) < parameter_count(row);
}

constexpr int conversion_count(const Endpoint& row) {
  int count = 0;
  for (const Parameter& parameter : row.parameters) {
    if (is_conversion(test_of(parameter))) ++count;
  }
  return count;
}

namespace detail {
// Only called where a body names a parameter that its row does not have; a
// call in a constant expression fails the build in the body that names it.
void a_body_names_a_parameter_its_row_does_not_have();
}  // namespace detail

// The position of the parameter `name`, for a body's constants:
//   constexpr int message = frame::index_of(row, "message");
constexpr int index_of(const Endpoint& row, const char* name) {
  int position = 0;
  for (const Parameter& parameter : row.parameters) {
    if (same_text(parameter.name, name)) return position;
    ++position;
  }
  return detail::a_body_names_a_parameter_its_row_does_not_have(), -1;
}

}  // namespace frame
