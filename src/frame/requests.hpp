// The request of an endpoint body: the client's method called with the path
// and a keyword argument, and the dictionaries handed to it (the query
// mapping, the JSON body).  Each operation returns a null handle (or false)
// with an exception set on failure; the body then returns null, and the
// frame adds the traceback entry at the line last named.
#pragma once

#include <initializer_list>

#include "call.hpp"
#include "seams.hpp"
#include "texts.hpp"

namespace frame {

// object.method(path)
inline Ref call_method(PyObject* object, const Text& method, PyObject* path) {
  PyObject* arguments[3] = {nullptr, object, path};
  return Ref::steal(seams::call_method(method.get(), arguments + 1, 2, nullptr));
}

// object.method(path, <keyword>=value)
inline Ref call_method(PyObject* object, const Text& method, PyObject* path,
                       const KeywordName& keyword, PyObject* value) {
  PyObject* arguments[4] = {nullptr, object, path, value};
  return Ref::steal(seams::call_method(method.get(), arguments + 1, 2, keyword.tuple()));
}

// A new dictionary of the given arguments, each under its parameter's name,
// in order:  make_dict({call.argument(message)}).  (A mapping grows as the
// def statement's would, at the same insert: a failure to grow it carries
// the line of that insert.)
inline Ref make_dict(std::initializer_list<Argument> arguments) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return dict;
  for (const Argument& argument : arguments) {
    if (PyDict_SetItem(dict.get(), argument.name, argument.value) < 0) return Ref();
  }
  return dict;
}

inline bool dict_set(PyObject* dict, PyObject* key, PyObject* value) {
  return PyDict_SetItem(dict, key, value) == 0;
}

// Adds an optional argument only when it is not the None object.
inline bool dict_set_unless_none(PyObject* dict, Argument argument) {
  return argument.value == Py_None || dict_set(dict, argument.name, argument.value);
}

// Adds an enumeration member's `value`; for an optional one only when it
// is not None.
inline bool dict_set_value(PyObject* dict, Argument member) {
  Ref value = Ref::steal(PyObject_GetAttr(member.value, texts::value.get()));
  return value && dict_set(dict, member.name, value.get());
}
inline bool dict_set_value_unless_none(PyObject* dict, Argument member) {
  return member.value == Py_None || dict_set_value(dict, member);
}

// A new dictionary of parameters' values, each under its name, in order:
//   static frame::ParameterMapping list_params;
//   Ref params = list_params.make(call, {source_id, offset, limit});
// Each place of use keeps the mapping of the parameters' defaults (None for
// a required one), made at its first call; a call that gives no more than
// one of them a value other than its default gets a copy of it, that value
// set, which costs less than making the mapping anew.  The copy is the
// mapping made anew, to the size of its table: it grows at the same insert.
class ParameterMapping {
 public:
  constexpr ParameterMapping() noexcept = default;

  Ref make(const Call& call, std::initializer_list<int> parameters) {
    if (defaults_ != nullptr) {
      const int* given = nullptr;  // the one that is not its default
      int given_count = 0;
      for (const int& parameter : parameters) {
        if (call[parameter] != call.default_of(parameter)) {
          given = &parameter;
          ++given_count;
        }
      }
      if (given_count <= 1) {
        Ref dict = Ref::steal(PyDict_Copy(defaults_));
        if (dict && given != nullptr &&
            PyDict_SetItem(dict.get(), call.name(*given), call[*given]) < 0) {
          return Ref();
        }
        return dict;
      }
    }
    return Ref::steal(make_afresh(call, parameters));
  }

 private:
  PyObject* make_afresh(const Call& call, std::initializer_list<int> parameters);  // requests.cpp
  PyObject* defaults_ = nullptr;  // the mapping of the defaults, kept for good
};

}  // namespace frame
