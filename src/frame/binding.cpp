// Call binding and the argument tests of the endpoint functions.
#include <cstring>

#include "frame.hpp"

namespace frame {

namespace {

// Error texts are rendered here, away from the hot path.

// A short message assembled by hand: the count error is the one failure
// that ordinary code meets often enough for PyErr_Format to show.
class Message {
 public:
  // Appends at most `limit` bytes of `text`.
  Message& add(const char* text, std::size_t limit = 200) {
    while (*text != '\0' && limit-- > 0 && size_ < sizeof text_) text_[size_++] = *text++;
    return *this;
  }
  Message& add_number(Py_ssize_t number) {
    char digits[24];
    char* end = digits + sizeof digits - 1;
    *end = '\0';
    return add(detail::write_decimal(end, number));
  }
  void raise(PyObject* type) const {
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(text_, static_cast<Py_ssize_t>(size_), "replace"));
    if (text) PyErr_SetObject(type, text.get());
  }

 private:
  char text_[320];
  std::size_t size_ = 0;
};

// "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
[[gnu::cold]] void raise_count_error(const EndpointState& endpoint, Py_ssize_t given) {
  const int total = endpoint.parameter_count;
  const int required = endpoint.required_count;
  const char* words;
  Py_ssize_t expected;
  if (required == total) {
    words = "exactly";
    expected = total;
  } else if (given < required) {
    words = "at least";
    expected = required;
  } else {
    words = "at most";
    expected = total;
  }
  Message()
      .add(endpoint.definition->name)
      .add("() takes ")
      .add(words, 8)
      .add(" ")
      .add_number(expected)
      .add(" positional argument")
      .add(expected == 1 ? "" : "s", 1)
      .add(" (")
      .add_number(given)
      .add(" given)")
      .raise(PyExc_TypeError);
}

[[gnu::cold]] void raise_incorrect_type(const EndpointState& endpoint, int index,
                                        PyTypeObject* expected, PyObject* value) {
  const ModuleRecord& record = this_module;
  const bool subclass = PyType_IsSubtype(Py_TYPE(value), expected) != 0;
  PyErr_Format(PyExc_TypeError,
               "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%U",
               PyUnicode_AsUTF8(endpoint.names[index]), expected->tp_name, Py_TYPE(value)->tp_name,
               subclass ? ". " : "", subclass ? record.exact_test_note : record.empty_str);
}

// The same text for a value that is no number, so no int subclass either:
// no subclass test and no note to format.
[[gnu::cold]] void raise_not_a_number(const EndpointState& endpoint, int index, PyObject* value) {
  PyErr_Format(PyExc_TypeError,
               "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               PyUnicode_AsUTF8(endpoint.names[index]), "int", Py_TYPE(value)->tp_name);
}

// Keyword matching: the index of the parameter named `key` among
// [first, last), or -1; -2 when a comparison raised.
int match_identity(const EndpointState& endpoint, PyObject* key, int first, int last) {
  for (int index = first; index < last; ++index) {
    if (endpoint.names[index] == key) return index;
  }
  return -1;
}

int match_exact_text(const EndpointState& endpoint, PyObject* key, int first, int last) {
  const Py_hash_t hash = PyObject_Hash(key);  // cached on the str
  const Py_ssize_t length = PyUnicode_GET_LENGTH(key);
  const int kind = PyUnicode_KIND(key);
  for (int index = first; index < last; ++index) {
    PyObject* name = endpoint.names[index];
    if (PyObject_Hash(name) == hash && PyUnicode_GET_LENGTH(name) == length &&
        static_cast<int>(PyUnicode_KIND(name)) == kind &&
        std::memcmp(PyUnicode_DATA(name), PyUnicode_DATA(key), length * kind) == 0) {
      return index;
    }
  }
  return -1;
}

int match_equal(const EndpointState& endpoint, PyObject* key, int first, int last) {
  for (int index = first; index < last; ++index) {
    int equal = PyObject_RichCompareBool(key, endpoint.names[index], Py_EQ);
    if (equal < 0) return -2;
    if (equal) return index;
  }
  return -1;
}

// Binds one keyword argument; false with an exception set when it fails.
bool bind_keyword(const EndpointState& endpoint, PyObject* key, PyObject* value,
                  Py_ssize_t positional, PyObject** values) {
  const int total = endpoint.parameter_count;
  const int first = static_cast<int>(positional);
  int index = match_identity(endpoint, key, first, total);
  if (index < 0) {
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", endpoint.definition->name);
      return false;
    }
    auto match = PyUnicode_CheckExact(key) ? match_exact_text : match_equal;
    index = match(endpoint, key, first, total);
    if (index == -2) return false;
    if (index < 0) {
      int bound = match(endpoint, key, 0, first);
      if (bound == -2) return false;
      if (bound >= 0) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                     endpoint.definition->name, key);
      } else {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                     endpoint.definition->name, key);
      }
      return false;
    }
  }
  values[index] = value;
  return true;
}

// Binds positional and keyword arguments to the parameters, with defaults.
bool bind(const EndpointState& endpoint, PyObject* const* args, Py_ssize_t given, PyObject* kwnames,
          PyObject** values) {
  const int total = endpoint.parameter_count;
  const int required = endpoint.required_count;
  const Py_ssize_t keyword_count = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  if (keyword_count == 0) {
    if (given < required || given > total) {
      raise_count_error(endpoint, given);
      return false;
    }
    for (Py_ssize_t index = 0; index < given; ++index) values[index] = args[index];
    for (Py_ssize_t index = given; index < total; ++index) {
      values[index] = endpoint.call_defaults[index];
    }
    return true;
  }

  if (given > total) {
    raise_count_error(endpoint, given);
    return false;
  }
  for (Py_ssize_t index = 0; index < given; ++index) values[index] = args[index];
  for (Py_ssize_t index = given; index < total; ++index) values[index] = nullptr;
  for (Py_ssize_t keyword = 0; keyword < keyword_count; ++keyword) {
    if (!bind_keyword(endpoint, PyTuple_GET_ITEM(kwnames, keyword), args[given + keyword], given,
                      values)) {
      return false;
    }
  }
  for (int index = required; index < total; ++index) {
    if (values[index] == nullptr) values[index] = endpoint.call_defaults[index];
  }
  for (int index = static_cast<int>(given); index < required; ++index) {
    if (values[index] == nullptr) {
      raise_count_error(endpoint, index);
      return false;
    }
  }
  return true;
}

bool passes_exact_type(PyObject* value, PyTypeObject* expected) {
#if LUMARO_STRICT_ANNOTATION_TYPING
  return Py_IS_TYPE(value, expected);
#else
  return PyObject_TypeCheck(value, expected);
#endif
}

}  // namespace

namespace detail {

int bind_and_test(EndpointState& endpoint, PyObject* const* args, Py_ssize_t given,
                  PyObject* kwnames, BoundValues& bound) {
  const int total = endpoint.parameter_count;
  if (given == total && (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0)) {
    bound.view = args;  // everything by position: nothing to fill in
  } else {
    if (!bind(endpoint, args, given, kwnames, bound.values)) return endpoint.definition->def_line;
    bound.view = bound.values;
  }

  // Conversions first, in parameter order.
  for (int position = 0; position < endpoint.conversion_count; ++position) {
    const int index = endpoint.conversions[position];
    PyObject* value = bound.view[index];
    if (endpoint.tests[index] == Test::coercing_int) {
      if (PyLong_CheckExact(value)) continue;
      if (!PyNumber_Check(value)) {
        raise_not_a_number(endpoint, index, value);
        return endpoint.conversion_lines[index];
      }
      PyObject* number = PyNumber_Long(value);
      if (number == nullptr) return endpoint.conversion_lines[index];
      bound.keep(number);
      bound.writable(total)[index] = number;
    } else {  // truth conversion
      if (value == Py_True || value == Py_False) continue;
      int truth = 0;
      if (value != Py_None) {
        truth = PyObject_IsTrue(value);
        if (truth < 0) return endpoint.conversion_lines[index];
      }
      bound.writable(total)[index] = truth ? Py_True : Py_False;
    }
  }
  // Then the exact type tests; their failures carry no traceback entry.
  for (int position = 0; position < endpoint.type_test_count; ++position) {
    const int index = endpoint.type_tests[position];
    PyObject* value = bound.view[index];
    const Test test = endpoint.tests[index];
    if (value == Py_None && test != Test::exact_str) continue;
    PyTypeObject* expected = test == Test::optional_bool ? &PyBool_Type : &PyUnicode_Type;
    if (!passes_exact_type(value, expected)) {
      raise_incorrect_type(endpoint, index, expected, value);
      return -1;
    }
  }
  return 0;
}

}  // namespace detail

PyObject* endpoint_vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                              PyObject* kwnames) {
  EndpointFunction* function = as_function(callable);
  EndpointState& endpoint = *function->endpoint;
  detail::BoundValues bound;
  const int failed_line =
      detail::bind_and_test(endpoint, args, PyVectorcall_NARGS(nargsf), kwnames, bound);
  if (failed_line != 0) {
    if (failed_line > 0) {
      detail::add_traceback(endpoint.traceback_name, failed_line, endpoint.traceback_frames,
                            function->globals);
    }
    return nullptr;
  }
  Call call(bound.view);
  PyObject* result = endpoint.definition->body(call);
  if (result == nullptr) {
    detail::add_traceback(endpoint.traceback_name, call.line(), endpoint.traceback_frames,
                          function->globals);
  }
  return result;
}

}  // namespace frame
