// Module-global lookup, cached per place of use: a hit is one comparison of
// namespace versions.  No version is ever 0 or reads as
// seams::no_namespace_version while something is kept, so an empty cache and
// a module without its namespace never hit.
#pragma once

#include <cstdint>

#include "record.hpp"
#include "seams.hpp"
#include "texts.hpp"

namespace frame {

// One place of use of a module-level name.  Declare it as a function-local
// `static Global`: it is constant-initialised, so it costs no guard.  The
// cached object stays valid while the module namespace is unchanged.
class Global {
 public:
  constexpr explicit Global(const Text& name) noexcept : name_(name) {}
  // The object bound to the name (module namespace, then builtins), or
  // NameError.
  Ref lookup() {
    if (namespace_version_ == seams::namespace_version(this_module)) return Ref::hold(cached_);
    return Ref::steal(look_up_afresh());
  }
  // Whether the object the last lookup gave is kept for the namespace as it
  // is now (it was bound in the namespace, which is watched).
  bool kept() const noexcept { return namespace_version_ == seams::namespace_version(this_module); }
  const Text& name() const noexcept { return name_; }

 private:
  // Out of line (lookup.cpp): a new reference or null (a Ref, which has a
  // destructor, would be returned through memory, and keep the hit's Ref
  // there too).
  PyObject* look_up_afresh();
  const Text& name_;
  std::uint64_t namespace_version_ = 0;  // 0: nothing kept
  PyObject* cached_ = nullptr;           // borrowed from the namespace
};

}  // namespace frame
