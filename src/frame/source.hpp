// The Python source of a resource module as the tools that show source
// lines read it (tracebacks, pytest, debuggers): the module's source view.
//
// A row carries its body's source (table.hpp); the def statement and the
// docstring's line are written from the row, the module's first lines from
// its docstring, from-imports and API_VERSION, with blank lines between
// them.  The lines the frame reports are found in that text, so that each
// number follows from it:
//   - each def stands two blank lines after the function before it, the
//     first two blank lines after API_VERSION (def_line);
//   - a conversion's line is its parameter's line of the def statement (the
//     def line itself for a def on one line);
//   - a body step's line is the one line of the body holding a token of it:
//       constexpr int request = frame::line_of(row, "client.get(");
//   - the body's last line, where its code object's lines end, is its last
//     line that does more than close brackets.
// A row does not know where it stands: its own lines (a conversion's, a
// step's, its last) are counted from its def line, which is 0, and the
// frame adds the def line where it reports one (Call, endpoint_call.hpp).
// The compiler writes the view into the binary (SourceView); module
// execution hands it to linecache, where the tools look for the source of
// a file that does not exist (source_view.cpp).
#pragma once

#include <cstddef>

#include "docstring.hpp"
#include "fixed_text.hpp"
#include "table.hpp"

namespace frame {

namespace source {

constexpr bool is_name_character(char character) {
  return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
         (character >= '0' && character <= '9') || character == '_';
}

// The body's lines: the row's source after its opening newline.
constexpr const char* body_text(const Endpoint& row) { return row.source + 1; }

constexpr std::size_t line_length(const char* line) {
  std::size_t length = 0;
  while (line[length] != '\n' && line[length] != '\0') ++length;
  return length;
}

constexpr int body_line_count(const Endpoint& row) {
  int count = 0;
  for (const char* text = body_text(row); *text != '\0'; ++text) {
    if (*text == '\n') ++count;
  }
  return count;
}

// The start of the body's line `index` (0: the first).
constexpr const char* body_line(const Endpoint& row, int index) {
  const char* line = body_text(row);
  for (; index > 0; --index) line += line_length(line) + 1;
  return line;
}

constexpr bool holds(const char* line, std::size_t length, const char* token) {
  for (std::size_t start = 0; start < length; ++start) {
    std::size_t matched = 0;
    while (token[matched] != '\0' && start + matched < length &&
           line[start + matched] == token[matched]) {
      ++matched;
    }
    if (token[matched] == '\0') return true;
  }
  return false;
}

// Whether the line only closes brackets: `)`, `],` and the like.
constexpr bool only_closes(const char* line, std::size_t length) {
  bool closes = false;
  for (std::size_t index = 0; index < length; ++index) {
    const char character = line[index];
    if (character == ')' || character == ']' || character == '}') {
      closes = true;
    } else if (character != ' ' && character != ',') {
      return false;
    }
  }
  return closes;
}

}  // namespace source

// The lines of a row, counted from its def line (0).

constexpr int header_line_count(const Endpoint& row) {
  return row.def_layout == DefLayout::one_line ? 1 : parameter_count(row) + 2;
}

constexpr int docstring_line(const Endpoint& row) { return header_line_count(row); }

constexpr int first_body_line(const Endpoint& row) { return docstring_line(row) + 1; }

// The last line of the row's source, closing brackets and all.
constexpr int end_line(const Endpoint& row) {
  return docstring_line(row) + source::body_line_count(row);
}

// The body's last line, where the lines of its code object end.
constexpr int last_line(const Endpoint& row) {
  for (int index = source::body_line_count(row) - 1; index >= 0; --index) {
    const char* line = source::body_line(row, index);
    const std::size_t length = source::line_length(line);
    if (length > 0 && !source::only_closes(line, length)) return first_body_line(row) + index;
  }
  return docstring_line(row);
}

// The line of the parameter at `position` in the def statement: the line of
// its conversion's failure.
constexpr int parameter_line(const Endpoint& row, std::size_t position) {
  return row.def_layout == DefLayout::one_line ? 0 : 1 + static_cast<int>(position);
}

namespace detail {
// Only called where a body names a token that no line of its source holds,
// or that more than one holds; a call in a constant expression fails the
// build in the body that names it.
void a_body_names_a_token_that_no_line_of_its_source_holds();
void a_body_names_a_token_that_more_than_one_line_of_its_source_holds();
}  // namespace detail

// The line of the body's source that holds `token`, for a body's constants:
//   constexpr int request = frame::line_of(row, "client.get(");
constexpr int line_of(const Endpoint& row, const char* token) {
  int found = 0;
  int line = 0;
  for (int index = 0; index < source::body_line_count(row); ++index) {
    const char* text = source::body_line(row, index);
    if (source::holds(text, source::line_length(text), token)) {
      ++found;
      line = first_body_line(row) + index;
    }
  }
  if (found == 0) return detail::a_body_names_a_token_that_no_line_of_its_source_holds(), 0;
  if (found > 1)
    return detail::a_body_names_a_token_that_more_than_one_line_of_its_source_holds(), 0;
  return line;
}

// The line of the def statement of the module's row `index`: two blank
// lines after API_VERSION for the first, after the source of the one before
// for the others.
constexpr int def_line(const ModuleDefinition& module, std::size_t index) {
  int line = module.api_version_line + 3;
  for (std::size_t earlier = 0; earlier < index; ++earlier) {
    line += end_line(*module.endpoints.begin()[earlier]) + 3;
  }
  return line;
}

// ---------------------------------------------------------------------------
// The view of a module

namespace source {

// Writes lines at their numbers, with blank lines up to each.
class LineWriter {
 public:
  constexpr explicit LineWriter(Writer& out) noexcept : out_(out) {}
  // Goes to the start of line `number`, which comes after every line written
  // so far (def_line; the first lines' order, table_checks.hpp).
  constexpr Writer& at(int number) noexcept {
    while (next_ < number) end();
    return out_;
  }
  // Ends the line being written.
  constexpr void end() noexcept {
    out_.put('\n');
    ++next_;
  }
  // A text of whole lines, each ended by a newline.
  constexpr void lines(const char* text) noexcept {
    for (; *text != '\0'; ++text) {
      if (*text == '\n') {
        end();
      } else {
        out_.put(*text);
      }
    }
  }

 private:
  Writer& out_;
  int next_ = 1;  // the number of the line being written
};

constexpr void write_names(std::initializer_list<const char*> names, Writer& out) {
  const char* separator = "";
  for (const char* name : names) {
    out.put(separator);
    separator = ", ";
    out.put(name);
  }
}

constexpr void write_parameter(const Parameter& parameter, Writer& out) {
  out.put(parameter.name);
  out.put(": ");
  out.put(parameter.annotation);
  docstrings::write_default(parameter, out);
}

// Whether a parameter of the row takes a conversion or an exact type test.
constexpr bool has_argument_tests(const Endpoint& row) {
  for (const Parameter& parameter : row.parameters) {
    if (test_of(parameter) != Test::none) return true;
  }
  return false;
}

// Whether the parameter at `position` stands in the request's path as one
// segment: a str parameter that the body's path holds, `{name}` (the body
// joins it with frame::segment, which encodes it and refuses a name that
// names no resource).
constexpr bool is_path_segment(const Endpoint& row, std::size_t position) {
  const Parameter& parameter = parameter_at(row, position);
  if (test_of(parameter) != Test::exact_str) return false;
  for (const char* text = body_text(row); *text != '\0'; ++text) {
    if (*text != '{') continue;
    std::size_t length = 0;
    while (parameter.name[length] != '\0' && text[1 + length] == parameter.name[length]) ++length;
    if (parameter.name[length] == '\0' && text[1 + length] == '}') return true;
  }
  return false;
}

// The parameters at whose positions the argument tests give a value: those
// a conversion makes anew, and the path's segments, given as the path
// writes them.
constexpr unsigned given_by_the_tests(const Endpoint& row) {
  unsigned given = 0;
  for (std::size_t position = 0; position < row.parameters.size(); ++position) {
    if (is_conversion(test_of(parameter_at(row, position))) || is_path_segment(row, position)) {
      given |= 1U << position;
    }
  }
  return given;
}

// The statement of the row's argument tests, which the function runs once
// it is bound, as Python: the module's loader runs them as the compiled
// function does (source_view.cpp) and gives what the conversions made and
// the path's segments (a str that formats as its encoded segment),
//     (item_id,) = __loader__.arguments("sync_item_get", locals())
// so that a tool that compiles the view gets the function's behaviour.  It
// follows the docstring on its line: the body's lines are the steps'.
constexpr void write_argument_tests(const Endpoint& row, Writer& out) {
  const unsigned given = given_by_the_tests(row);
  const int count = __builtin_popcount(given);
  out.put("; ");
  if (count > 0) {
    if (count == 1) out.put('(');
    const char* separator = "";
    for (std::size_t position = 0; position < row.parameters.size(); ++position) {
      if ((given & (1U << position)) == 0) continue;
      out.put(separator);
      separator = ", ";
      out.put(parameter_at(row, position).name);
    }
    out.put(count == 1 ? ",) = " : " = ");
  }
  out.put("__loader__.arguments(\"");
  out.put(row.name);
  out.put("\", locals())");
}

constexpr void write_function(const Endpoint& row, int def_line, LineWriter& lines) {
  Writer& out = lines.at(def_line);
  out.put("def ");
  out.put(row.name);
  out.put('(');
  if (row.def_layout == DefLayout::one_line) {
    const char* separator = "";
    for (const Parameter& parameter : row.parameters) {
      out.put(separator);
      separator = ", ";
      write_parameter(parameter, out);
    }
  } else {
    lines.end();
    for (const Parameter& parameter : row.parameters) {
      out.put("    ");
      write_parameter(parameter, out);
      out.put(',');
      lines.end();
    }
  }
  out.put(") -> ");
  out.put(row.return_annotation);
  out.put(':');
  lines.end();
  out.put("    \"\"\"");
  out.put(row.summary);
  out.put("\"\"\"");
  if (has_argument_tests(row)) write_argument_tests(row, out);
  lines.end();
  lines.lines(body_text(row));
}

constexpr void write_view(const ModuleDefinition& module, Writer& out) {
  LineWriter lines(out);
  lines.at(1).put("\"\"\"");
  out.put(module.docstring);
  out.put("\"\"\"");
  lines.end();
  for (const FromImport& statement : module.imports) {
    lines.at(statement.line).put("from ");
    out.put(statement.module);
    out.put(" import ");
    write_names(statement.names, out);
    lines.end();
  }
  lines.at(module.api_version_line).put("API_VERSION = \"");
  out.put(module.api_version);
  out.put('"');
  lines.end();
  for (std::size_t index = 0; index < module.endpoints.size(); ++index) {
    write_function(*module.endpoints.begin()[index], def_line(module, index), lines);
  }
}

template <const ModuleDefinition& module>
struct ViewOf {
  static constexpr void write(Writer& out) { write_view(module, out); }
};

}  // namespace source

// The source view of `module`, as the compiler writes it.
template <const ModuleDefinition& module>
using SourceView = Rendered<source::ViewOf<module>>;

}  // namespace frame
