// Call binding and the argument tests of the endpoint functions, the parts
// out of the line of the calls: the failures, keyword names compared by
// text, conversions.  The calls themselves are endpoint_call.hpp.
#include "binding.hpp"

#include <cstring>

#include "digits.hpp"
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

}  // namespace

namespace detail {

// "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
void raise_count_error(const EndpointState& endpoint, Py_ssize_t given) {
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

void raise_incorrect_type(const EndpointState& endpoint, int index, PyTypeObject* expected,
                          PyObject* value) {
  const ModuleRecord& record = this_module;
  const bool subclass = PyType_IsSubtype(Py_TYPE(value), expected) != 0;
  PyErr_Format(PyExc_TypeError,
               "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%U",
               PyUnicode_AsUTF8(endpoint.names[index]), expected->tp_name, Py_TYPE(value)->tp_name,
               subclass ? ". " : "", subclass ? record.exact_test_note : record.empty_str);
}

}  // namespace detail

namespace {

// The same text for a value that is no number, so no int subclass either:
// no subclass test and no note.  Assembled by hand, as the count error is:
// "Argument '%.200s' has incorrect type (expected int, got %.200s)"
[[gnu::cold]] void raise_not_a_number(const EndpointState& endpoint, int index, PyObject* value) {
  Message()
      .add("Argument '")
      .add(parameter_at(*endpoint.definition, static_cast<std::size_t>(index)).name)
      .add("' has incorrect type (expected int, got ")
      .add(Py_TYPE(value)->tp_name)
      .add(")")
      .raise(PyExc_TypeError);
}

// Keyword matching by text: the index of the parameter named `key` among
// [first, last), or -1; -2 when a comparison raised.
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

}  // namespace

namespace detail {

int match_keyword(const EndpointState& endpoint, PyObject* key, int first) {
  const int total = endpoint.parameter_count;
  for (int index = first; index < total; ++index) {
    if (endpoint.names[index] == key) return index;
  }
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", endpoint.definition->name);
    return -1;
  }
  auto match = PyUnicode_CheckExact(key) ? match_exact_text : match_equal;
  const int index = match(endpoint, key, first, total);
  if (index != -1) return index < 0 ? -1 : index;
  const int bound = match(endpoint, key, 0, first);
  if (bound == -2) return -1;
  if (bound >= 0) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                 endpoint.definition->name, key);
  } else {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                 endpoint.definition->name, key);
  }
  return -1;
}

void raise_multiple_values(const EndpointState& endpoint, PyObject* key) {
  // A Python function's own text (the positional case above keeps its own).
  PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'",
               endpoint.definition->name, key);
}

PyObject* convert_int(const EndpointState& endpoint, int index, PyObject* value) {
  if (!PyNumber_Check(value)) {
    raise_not_a_number(endpoint, index, value);
    return nullptr;
  }
  return PyNumber_Long(value);
}

int truth_of(PyObject* value) { return value == Py_None ? 0 : PyObject_IsTrue(value); }

}  // namespace detail

}  // namespace frame
