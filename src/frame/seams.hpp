// What differs between CPython versions, in one place.
#pragma once

#include "frame.hpp"

namespace frame::seams {

// A number that changes whenever the module namespace changes.
inline std::uint64_t namespace_version(const ModuleRecord& record) noexcept {
#if PY_VERSION_HEX < 0x030C0000
  (void)record;
  return reinterpret_cast<PyDictObject*>(record.namespace_)->ma_version_tag;
#else
  return record.namespace_changes;
#endif
}

// Starts noticing changes of the namespace (a dict watcher where the
// interpreter has no version tag); false with an exception on failure.
bool watch_namespace(ModuleRecord& record);

// The exception in flight, taken out of the thread state, and put back.
struct PendingException {
#if PY_VERSION_HEX < 0x030C0000
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  void fetch() noexcept { PyErr_Fetch(&type, &value, &traceback); }
  void restore() noexcept {
    PyErr_Restore(type, value, traceback);
    type = value = traceback = nullptr;
  }
  void drop() noexcept {
    Py_CLEAR(type);
    Py_CLEAR(value);
    Py_CLEAR(traceback);
  }
#else
  PyObject* exception = nullptr;
  void fetch() noexcept { exception = PyErr_GetRaisedException(); }
  void restore() noexcept {
    PyErr_SetRaisedException(exception);
    exception = nullptr;
  }
  void drop() noexcept { Py_CLEAR(exception); }
#endif
};

// The value of an int small enough for one internal digit; false otherwise.
inline bool small_int_value(PyObject* value, long long* result) noexcept {
#if PY_VERSION_HEX < 0x030C0000
  const Py_ssize_t size = Py_SIZE(value);
  if (size < -1 || size > 1) return false;
  const long long digit = size == 0 ? 0 : reinterpret_cast<PyLongObject*>(value)->ob_digit[0];
  *result = size < 0 ? -digit : digit;
  return true;
#else
  if (!PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value))) return false;
  *result = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(value));
  return true;
#endif
}

// The running interpreter's major and minor version.
inline void runtime_version(int* major, int* minor) noexcept {
  *major = static_cast<int>((Py_Version >> 24) & 0xFF);
  *minor = static_cast<int>((Py_Version >> 16) & 0xFF);
}

}  // namespace frame::seams
