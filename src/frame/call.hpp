// A call of an endpoint function, as its body sees it: the bound and tested
// values, the parameters' names and defaults, the source line of the step
// about to run, and, when a step fails, the body's locals bound before it.
#pragma once

#include "binding.hpp"
#include "handles.hpp"
#include "table.hpp"

namespace frame {

// One argument of a call: the parameter's name, which is also its key where
// it travels in a query mapping or a JSON body, and its value.
struct Argument {
  PyObject* name;
  PyObject* value;
};

class Call {
 public:
  // `source` says where the values are for a failure's entry (binding.hpp).
  Call(PyObject* function, EndpointState& endpoint, PyObject* const* values,
       detail::ParameterSource source) noexcept
      : function_(function),
        endpoint_(endpoint),
        values_(values),
        given_values_(source.given_values),
        given_(source.given) {}
  // The bound and tested value of parameter `index` (frame::index_of).
  PyObject* operator[](int index) const noexcept { return values_[index]; }
  // The interned name of parameter `index`.
  PyObject* name(int index) const noexcept { return endpoint_.names[index]; }
  Argument argument(int index) const noexcept { return {endpoint_.names[index], values_[index]}; }
  // The default of parameter `index`; None for a required one.
  PyObject* default_of(int index) const noexcept { return endpoint_.call_defaults[index]; }
  // Names the source line of the step about to run, counted from the def
  // line, as frame::line_of gives it.
  void at(int line) noexcept { line_ = line; }
  // That line in the module's source.
  int line() const noexcept { return endpoint_.def_line + line_; }

  // Ends the body with the failure of the step at line(), whose exception is
  // set, adding its traceback entry: `locals` are the body's locals that the
  // steps before had bound, in the order of the row's locals, for the
  // entry's frame:
  //   if (!models) return call.failure(params, response_data);
  // A body whose failure has none of them bound returns null as it is, and
  // the frame adds the entry (run_body).
  template <class... Locals>
  PyObject* failure(const Locals&... locals) noexcept {
    static_assert(sizeof...(locals) <= max_locals, "more locals than a row has room for");
    PyObject* bound[] = {locals.get()...};
    detail::add_endpoint_entry(function_, endpoint_, line(), given_values_, given_, bound,
                               static_cast<int>(sizeof...(locals)));
    entry_added_ = true;
    return nullptr;
  }
  bool entry_added() const noexcept { return entry_added_; }

 private:
  PyObject* function_;
  EndpointState& endpoint_;
  PyObject* const* values_;
  // where the parameters' values are (detail::ParameterSource), for a failure
  PyObject* const* given_values_;
  int given_;
  int line_ = 0;
  bool entry_added_ = false;
};

}  // namespace frame
