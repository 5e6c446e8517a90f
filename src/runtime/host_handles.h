// Scope-bound references to host strings and host objects, for the runtime's own use.
// A host call may throw; these make sure the one reference the library holds is dropped on
// every path, the unwinding one included, and never twice.
#pragma once

#include <utility>

#include "entry/host_api.h"

namespace runtime {

// One owned reference to a host string (nil allowed).
class OwnedString {
 public:
  explicit OwnedString(REALstring text) noexcept : text_(text) {}
  OwnedString(const OwnedString&) = delete;
  OwnedString& operator=(const OwnedString&) = delete;
  // Unwinding must not throw again: a failing unlock here is dropped.
  ~OwnedString() {
    try {
      Release();
    } catch (...) {
    }
  }

  REALstring get() const noexcept { return text_; }
  // Hands the reference to the caller; the holder forgets it.
  REALstring Take() noexcept { return std::exchange(text_, nullptr); }
  // Drops the reference now, so that a throwing unlock reaches the caller on the normal path.
  // The holder forgets the handle first: an unlock that throws is never retried.
  void Release() {
    if (REALstring text = std::exchange(text_, nullptr)) REALUnlockString(text);
  }

 private:
  REALstring text_;
};

// One owned reference to a host object (nil allowed). The unlock is best effort: whatever it
// throws is dropped, since the object's only user is the raising code that must not throw.
class OwnedObject {
 public:
  explicit OwnedObject(REALobject object) noexcept : object_(object) {}
  OwnedObject(const OwnedObject&) = delete;
  OwnedObject& operator=(const OwnedObject&) = delete;
  ~OwnedObject() {
    if (REALobject object = std::exchange(object_, nullptr)) {
      try {
        REALUnlockObject(object);
      } catch (...) {
      }
    }
  }

  REALobject get() const noexcept { return object_; }

 private:
  REALobject object_;
};

}  // namespace runtime
