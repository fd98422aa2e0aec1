// What the rows of a table must hold that cannot be derived from them,
// checked by the compiler when it compiles each row's call
// (endpoint_call.hpp).  A failure fails the build, in the instantiation for
// the row (and the parameter's position) that the compiler reports:
//   In instantiation of 'struct frame::table_checks::CheckedParameter<
//       {anonymous}::sync_item_list::row, 9>': ...
//   error: static assertion failed: a default passes its parameter's test as it is: ...
#pragma once

#include <cstddef>
#include <utility>

#include "source.hpp"
#include "table.hpp"

namespace frame::table_checks {

// A default passes its parameter's test as it is, so that calls need not
// test the defaults they fill in: None where None passes, False for a
// truth flag, an int for an int.
constexpr bool default_passes(const Parameter& parameter) {
  const Test test = test_of(parameter);
  switch (parameter.default_value.kind) {
    case Default::Kind::required:
      return true;
    case Default::Kind::none:
      return test == Test::none || test == Test::optional_str || test == Test::optional_bool;
    case Default::Kind::false_value:
      return test == Test::none || test == Test::truth;
    case Default::Kind::integer:
      return test == Test::none || test == Test::coercing_int;
  }
  return false;
}

// The position of the first parameter called `name`.
constexpr std::size_t first_named(const Endpoint& row, const char* name) {
  std::size_t position = 0;
  while (!same_text(parameter_at(row, position).name, name)) ++position;
  return position;
}

// No local has the name of a parameter or of a local before it.
constexpr bool locals_are_new(const Endpoint& row) {
  std::size_t position = 0;
  for (const char* local : row.locals) {
    for (const Parameter& parameter : row.parameters) {
      if (same_text(parameter.name, local)) return false;
    }
    for (std::size_t earlier = 0; earlier < position; ++earlier) {
      if (same_text(row.locals.begin()[earlier], local)) return false;
    }
    ++position;
  }
  return true;
}

// A name of the row is an identifier of ASCII letters, digits and
// underscores (the texts of binding's failures are ASCII, binding.cpp).
constexpr bool is_ascii_identifier(const char* name) {
  if (*name == '\0' || (*name >= '0' && *name <= '9')) return false;
  for (; *name != '\0'; ++name) {
    if (!source::is_name_character(*name)) return false;
  }
  return true;
}

template <const Endpoint& row, std::size_t position>
struct CheckedParameter {
  static constexpr const Parameter& parameter = parameter_at(row, position);
  static constexpr bool required = parameter.default_value.kind == Default::Kind::required;

  static_assert(default_passes(parameter),
                "a default passes its parameter's test as it is: None where None passes, False "
                "for a bool flag, an int for an int");
  static_assert(required == (static_cast<int>(position) < required_count(row)),
                "the parameters without a default come first");
  static_assert(first_named(row, parameter.name) == position, "two parameters have one name");
  static_assert(is_ascii_identifier(parameter.name),
                "a parameter's name is an identifier of ASCII letters, digits and underscores");
  static constexpr bool checked = true;
};

template <const Endpoint& row, std::size_t... position>
constexpr bool parameters_checked(std::index_sequence<position...>) {
  return (CheckedParameter<row, position>::checked && ... && true);
}

// The source is a body: it begins with its opening newline and ends with a
// newline, and each line is empty or indented by four spaces at least, with
// no tab and no space at its end.
constexpr bool source_is_a_body(const Endpoint& row) {
  const char* text = row.source;
  std::size_t size = 0;
  while (text[size] != '\0') ++size;
  if (size < 2 || text[0] != '\n' || text[size - 1] != '\n') return false;
  for (int index = 0; index < source::body_line_count(row); ++index) {
    const char* line = source::body_line(row, index);
    const std::size_t length = source::line_length(line);
    if (length == 0) continue;
    if (length < 5 || line[0] != ' ' || line[1] != ' ' || line[2] != ' ' || line[3] != ' ' ||
        line[length - 1] == ' ') {
      return false;
    }
    for (std::size_t position = 0; position < length; ++position) {
      if (line[position] == '\t') return false;
    }
  }
  return last_line(row) > docstring_line(row);
}

// Each local is a name the source binds: it stands in the source as a word.
constexpr bool locals_in_source(const Endpoint& row) {
  for (const char* local : row.locals) {
    std::size_t length = 0;
    while (local[length] != '\0') ++length;
    bool found = false;
    for (const char* text = source::body_text(row); *text != '\0' && !found; ++text) {
      found = source::holds(text, length, local) && !source::is_name_character(text[length]) &&
              (text == row.source + 1 || !source::is_name_character(text[-1]));
    }
    if (!found) return false;
  }
  return true;
}

template <const Endpoint& row>
struct CheckedRow {
  static_assert(parameter_count(row) <= max_parameters,
                "a row has more parameters than the module record has room for");
  static_assert(is_ascii_identifier(row.name),
                "a function's name is an identifier of ASCII letters, digits and underscores");
  static_assert(row.locals.size() <= max_locals,
                "a row has more locals than a traceback entry has room for");
  static_assert(locals_are_new(row), "a local has the name of a parameter or of another local");
  static_assert(source_is_a_body(row),
                "a row's source is a body: a newline, then lines indented by four spaces (or "
                "empty), with no tab and no space at the end, each ended by a newline; one of "
                "them more than closes brackets");
  static_assert(locals_in_source(row), "a local is not a name of the row's source");
  static constexpr bool checked =
      parameters_checked<row>(std::make_index_sequence<row.parameters.size()>());
};

// The module's first lines: the docstring on line 1, the from-imports on
// lines of their own in order, API_VERSION after them (the defs follow it,
// source.hpp).
constexpr bool header_in_order(const ModuleDefinition& module) {
  int line = 1;
  for (const FromImport& statement : module.imports) {
    if (statement.line <= line) return false;
    line = statement.line;
  }
  return module.api_version_line > line;
}

}  // namespace frame::table_checks
