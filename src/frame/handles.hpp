// Owned references and the text constants of the frame and the modules.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>

namespace frame {

// An owned (strong) reference, released when the handle goes out of scope.
class Ref {
 public:
  Ref() noexcept = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    PyObject* old = object_;
    object_ = other.object_;
    other.object_ = nullptr;
    Py_XDECREF(old);
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  // Takes over a new reference (possibly null, when a call failed).
  static Ref steal(PyObject* object) noexcept {
    Ref ref;
    ref.object_ = object;
    return ref;
  }
  // Adds a reference of its own to a borrowed object.
  static Ref borrow(PyObject* object) noexcept { return steal(Py_XNewRef(object)); }
  // The same for an object known not to be null.
  static Ref hold(PyObject* object) noexcept { return steal(Py_NewRef(object)); }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // Hands the reference to the caller.
  PyObject* release() noexcept {
    PyObject* object = object_;
    object_ = nullptr;
    return object;
  }

 private:
  PyObject* object_ = nullptr;
};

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
// Up to `capacity` new references made during one call, released together
// when it ends.  Trivial to make: only the kept slots are ever written.
template <int capacity>
class KeptObjects {
 public:
  KeptObjects() noexcept {}  // NOLINT: the slots are written as objects are kept
  KeptObjects(const KeptObjects&) = delete;
  KeptObjects& operator=(const KeptObjects&) = delete;
  ~KeptObjects() {
    for (int index = 0; index < count_; ++index) Py_DECREF(objects_[index]);
  }
  // Keeps a new reference; null (a call that failed) is passed through.
  PyObject* keep(PyObject* object) noexcept {
    if (object != nullptr) objects_[count_++] = object;
    return object;
  }

 private:
  PyObject* objects_[std::max(capacity, 1)];  // an array has one element or more
  int count_ = 0;
};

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
