// The docstring of an endpoint function, derived from its row when the
// frame compiles the row's call: the signature line, a blank line and the
// summary line, for example
//   sync_item_list(client: LumaroHTTPClient, int source_id: int, ...,
//   int limit: int = 100) -> List[SyncItemReadSummary]
//
//   List sync items for a source.
// (the signature on one line).  Each parameter is shown with the type its
// test takes ("int ", "str ", "bool "; nothing for a parameter without a
// test) before its name, then its annotation and its default.
#pragma once

#include <cstddef>

#include "fixed_text.hpp"
#include "table.hpp"

namespace frame::docstrings {

constexpr const char* type_word(Test test) {
  switch (test) {
    case Test::coercing_int:
      return "int ";
    case Test::truth:
    case Test::optional_bool:
      return "bool ";
    case Test::exact_str:
    case Test::optional_str:
      return "str ";
    case Test::none:
      break;
  }
  return "";
}

// " = <default>" after a parameter's annotation, as a def statement writes
// it; nothing for a required parameter.
constexpr void write_default(const Parameter& parameter, Writer& out) {
  switch (parameter.default_value.kind) {
    case Default::Kind::required:
      break;
    case Default::Kind::none:
      out.put(" = None");
      break;
    case Default::Kind::false_value:
      out.put(" = False");
      break;
    case Default::Kind::integer:
      out.put(" = ");
      out.put(parameter.default_value.integer);
      break;
  }
}

constexpr void write_docstring(const Endpoint& row, Writer& out) {
  out.put(row.name);
  out.put('(');
  const char* separator = "";
  for (const Parameter& parameter : row.parameters) {
    out.put(separator);
    separator = ", ";
    out.put(type_word(test_of(parameter)));
    out.put(parameter.name);
    out.put(": ");
    out.put(parameter.annotation);
    write_default(parameter, out);
  }
  out.put(") -> ");
  out.put(row.return_annotation);
  out.put("\n\n");
  out.put(row.summary);
}

template <const Endpoint& row>
struct DocstringOf {
  static constexpr void write(Writer& out) { write_docstring(row, out); }
};
template <const Endpoint& row>
using Docstring = Rendered<DocstringOf<row>>;

}  // namespace frame::docstrings
