// Text constants of the frame and the modules: interned str objects and
// keyword-name tuples, made once when a module executes (texts.cpp).
#pragma once

#include "handles.hpp"

namespace frame {

// An interned str constant, made once when the module executes.
class Text {
 public:
  explicit Text(const char* utf8) noexcept;
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;

  PyObject* get() const noexcept { return object_; }
  const char* utf8() const noexcept { return utf8_; }
  Py_ssize_t size() const noexcept { return size_; }

  // Interns every Text of this binary that is not made yet.
  static bool make_all();

 private:
  const char* utf8_;
  Py_ssize_t size_;                     // bytes of utf8_
  mutable PyObject* object_ = nullptr;  // made by make_all
  Text* next_;
};

// A tuple of keyword names for a method call, e.g. ("params",).
class KeywordName {
 public:
  explicit KeywordName(const Text& name) noexcept;
  PyObject* tuple() const noexcept { return tuple_; }
  static bool make_all();

 private:
  const Text& name_;
  mutable PyObject* tuple_ = nullptr;  // made by make_all
  KeywordName* next_;
};

// Texts the frame and both modules use.
namespace texts {
extern const Text API_VERSION;
extern const Text get, post, patch, delete_;
extern const Text model_validate;
extern const Text value;
extern const Text true_text;  // "true"
}  // namespace texts
namespace keywords {
extern const KeywordName params;
extern const KeywordName json;
}  // namespace keywords

}  // namespace frame
