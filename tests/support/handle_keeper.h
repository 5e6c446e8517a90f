// Handles a test receives from the reference host while it drives the plug-in's classes, kept so
// that every one goes back to the host at the end. Members of classes that never got registered
// (a fault may stop a registration) are passed over instead of refused.
#pragma once

#include <vector>

#include "refhost/refhost.h"

class HandleKeeper {
 public:
  explicit HandleKeeper(refhost::Host& host) : host_(host) {}
  HandleKeeper(const HandleKeeper&) = delete;
  HandleKeeper& operator=(const HandleKeeper&) = delete;
  ~HandleKeeper() { ReleaseAll(); }

  // A new instance, or null when the class is not registered.
  refhost::Handle New(const char* className) {
    if (host_.findClass(className) == nullptr) return nullptr;
    refhost::Handle instance = host_.newInstance(className);
    if (instance != nullptr) owned_.push_back(instance);
    return instance;
  }

  refhost::Value Text(const char* text) {
    refhost::Handle s = host_.makeString(text, refhost::kEncUTF8);
    owned_.push_back(s);
    return refhost::Value::ofString(s);
  }

  void Call(refhost::Handle instance, const char* className, const char* member,
            const std::vector<refhost::Value>& args) {
    if (host_.findClass(className) == nullptr) return;
    Keep(host_.call(instance, className, member, args));
  }

  // Keeps a call's string or object result.
  void Keep(const refhost::CallResult& result) {
    if (result.result.kind == refhost::Value::String || result.result.kind == refhost::Value::Object)
      owned_.push_back(result.result.handle);
  }

  void ReleaseAll() {
    for (refhost::Handle h : owned_) host_.release(h);
    owned_.clear();
  }

 private:
  refhost::Host& host_;
  std::vector<refhost::Handle> owned_;
};
