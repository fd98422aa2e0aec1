// Call binding and the argument tests of the endpoint functions, the parts
// out of the line of the calls: the failures, keyword names compared by
// text, conversions.  The calls themselves are endpoint_call.hpp.
#include "binding.hpp"

#include <algorithm>
#include <cstring>

#include "digits.hpp"
#include "frame.hpp"

namespace frame {

namespace {

// Error texts are rendered here, away from the hot path.

// A short message assembled by hand: the count error is the one failure
// that ordinary code meets often enough for PyErr_Format to show.  The
// pieces are the texts' literals, the module's own names and digits, all
// ASCII, which make the str at once; a text of the interpreter's (a type's
// name) may be of any script, and the message is then decoded.
class Message {
 public:
  template <std::size_t size>
  [[gnu::always_inline]] Message& add(const char (&literal)[size]) {
    return put(literal, size - 1);
  }
  // At most `limit` bytes of `text`, which is ASCII.
  Message& add_ascii(const char* text, std::size_t limit = 200) {
    return put(text, strnlen(text, limit));
  }
  // At most `limit` bytes of `text`, UTF-8.
  Message& add_utf8(const char* text, std::size_t limit = 200) {
    ascii_ = false;
    return add_ascii(text, limit);
  }
  Message& add_number(Py_ssize_t number) {
    char digits[24];
    char* end = digits + sizeof digits - 1;
    *end = '\0';
    const char* start = detail::write_decimal(end, number);
    return put(start, static_cast<std::size_t>(end - start));
  }
  void raise(PyObject* type) const {
    Ref text;
    if (ascii_) {
      text = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(size_), 127));
      if (text) std::memcpy(PyUnicode_DATA(text.get()), text_, size_);
    } else {
      text = Ref::steal(PyUnicode_DecodeUTF8(text_, static_cast<Py_ssize_t>(size_), "replace"));
    }
    if (text) PyErr_SetObject(type, text.get());
  }

 private:
  // Inlined where it is used, so that a literal's copy is a few moves.
  [[gnu::always_inline]] Message& put(const char* text, std::size_t length) {
    length = std::min(length, sizeof text_ - size_);
    std::memcpy(text_ + size_, text, length);
    size_ += length;
    return *this;
  }

  char text_[320];
  std::size_t size_ = 0;
  bool ascii_ = true;
};

}  // namespace

namespace detail {

// The head of the text (binding.hpp), then the given count.
void raise_count_error(const EndpointState& endpoint, Py_ssize_t given) {
  const bool fewer = given < endpoint.required_count;
  Message()
      .add_ascii(endpoint.count_error_heads[fewer ? 0 : 1], max_count_error_head)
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
      .add_ascii(parameter_at(*endpoint.definition, static_cast<std::size_t>(index)).name)
      .add("' has incorrect type (expected int, got ")
      .add_utf8(Py_TYPE(value)->tp_name)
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

namespace {

// passes_as_it_is() of a test known at run time.
bool passes_test_as_it_is(Test test, PyObject* value) {
  switch (test) {
    case Test::coercing_int:
      return passes_as_it_is<Test::coercing_int>(value);
    case Test::truth:
      return passes_as_it_is<Test::truth>(value);
    case Test::exact_str:
      return passes_as_it_is<Test::exact_str>(value);
    case Test::optional_str:
      return passes_as_it_is<Test::optional_str>(value);
    case Test::optional_bool:
      return passes_as_it_is<Test::optional_bool>(value);
    case Test::none:
      break;
  }
  return true;
}

}  // namespace

PyObject* test_arguments(const EndpointState& endpoint, PyObject* locals) {
  const Endpoint& definition = *endpoint.definition;
  const int count = endpoint.parameter_count;
  Ref values[max_parameters];
  for (int index = 0; index < count; ++index) {
    values[index] = Ref::steal(PyObject_GetItem(locals, endpoint.names[index]));
    if (!values[index]) return nullptr;
  }
  for (int index = 0; index < count; ++index) {
    const Test test = test_of(parameter_at(definition, static_cast<std::size_t>(index)));
    PyObject* value = values[index].get();
    if (!is_conversion(test) || passes_test_as_it_is(test, value)) continue;
    if (test == Test::coercing_int) {
      value = convert_int(endpoint, index, value);
    } else {
      const int truth = truth_of(value);
      value = truth < 0 ? nullptr : Py_NewRef(truth ? Py_True : Py_False);
    }
    if (value == nullptr) return nullptr;
    values[index] = Ref::steal(value);
  }
  for (int index = 0; index < count; ++index) {
    const Test test = test_of(parameter_at(definition, static_cast<std::size_t>(index)));
    if (is_exact_type_test(test) && !passes_test_as_it_is(test, values[index].get())) {
      raise_incorrect_type(endpoint, index, expected_type(test), values[index].get());
      return nullptr;
    }
  }
  Py_ssize_t given_count = 0;  // counted by hand: a popcount would need libgcc's helper
  for (unsigned bits = endpoint.given_by_tests; bits != 0; bits &= bits - 1) ++given_count;
  Ref given = Ref::steal(PyTuple_New(given_count));
  if (!given) return nullptr;
  Py_ssize_t position = 0;
  for (int index = 0; index < count; ++index) {
    if ((endpoint.given_by_tests & (1U << index)) == 0) continue;
    PyTuple_SET_ITEM(given.get(), position++, values[index].release());
  }
  return given.release();
}

}  // namespace detail

}  // namespace frame
