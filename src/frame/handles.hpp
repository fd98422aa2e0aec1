// Owned references: one at a time (Ref), and the new references one call
// makes (KeptObjects).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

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
  // Releases the reference now, as Py_CLEAR does.
  void clear() noexcept { Py_CLEAR(object_); }
  // Hands the reference to the caller.
  PyObject* release() noexcept {
    PyObject* object = object_;
    object_ = nullptr;
    return object;
  }

 private:
  PyObject* object_ = nullptr;
};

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
  PyObject* objects_[capacity + (capacity == 0 ? 1 : 0)];  // an array has one element or more
  int count_ = 0;
};

}  // namespace frame
