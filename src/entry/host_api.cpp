#include "entry/host_api.h"

#include <iterator>

HostResolver gResolver = nullptr;

HostEntryPoint gHostEntryPoints[12] = {
    {.name = "REALinRuntime", .address = nullptr},
    {.name = "PluginRegisterClass", .address = nullptr},
    {.name = "REALBuildString", .address = nullptr},
    {.name = "REALBuildStringWithEncoding", .address = nullptr},
    {.name = "REALConvertString", .address = nullptr},
    {.name = "REALSetStringEncoding", .address = nullptr},
    {.name = "REALUnlockString", .address = nullptr},
    {.name = "REALUnlockObject", .address = nullptr},
    {.name = "PluginNewInstance", .address = nullptr},
    {.name = "REALSetPropValueString", .address = nullptr},
    {.name = "REALSetPropValueInteger", .address = nullptr},
    {.name = "RuntimeRaiseException", .address = nullptr},
};

namespace {

enum Slot : int {
  kInRuntime,
  kRegisterClass,
  kBuildString,
  kBuildStringWithEncoding,
  kConvertString,
  kSetStringEncoding,
  kUnlockString,
  kUnlockObject,
  kNewInstance,
  kSetPropValueString,
  kSetPropValueInteger,
  kRaiseException,
  kSlotCount
};
static_assert(kSlotCount == std::size(gHostEntryPoints));

// The slot's address as the entry point's own function type.
template <typename Function>
inline Function EntryPoint(Slot slot) {
  HostEntryPoint& entry = gHostEntryPoints[slot];
  void* address = entry.address.load(std::memory_order_relaxed);
  if (address == nullptr) [[unlikely]]
    address = ResolveEntryPoint(entry);
  return reinterpret_cast<Function>(address);
}

}  // namespace

void* ResolveEntryPoint(HostEntryPoint& slot) {
  HostResolver resolver = gResolver;
  if (resolver == nullptr) return nullptr;
  void* address = resolver(slot.name);
  slot.address.store(address, std::memory_order_relaxed);
  return address;
}

RBBoolean REALinRuntime() {
  auto call = EntryPoint<RBBoolean (*)()>(kInRuntime);
  return call != nullptr && call() != 0;
}

void PluginRegisterClass(REALclassDefinition* definition) {
  if (auto call = EntryPoint<void (*)(REALclassDefinition*)>(kRegisterClass)) call(definition);
}

REALstring REALBuildString(const char* bytes, std::int32_t byteCount) {
  auto call = EntryPoint<REALstring (*)(const char*, std::int32_t)>(kBuildString);
  return call != nullptr ? call(bytes, byteCount) : nullptr;
}

REALstring REALBuildStringWithEncoding(const char* bytes, std::int32_t byteCount, std::uint32_t encoding) {
  auto call = EntryPoint<REALstring (*)(const char*, std::int32_t, std::uint32_t)>(kBuildStringWithEncoding);
  return call != nullptr ? call(bytes, byteCount, encoding) : nullptr;
}

REALstring REALConvertString(REALstring text, std::uint32_t encoding) {
  auto call = EntryPoint<REALstring (*)(REALstring, std::uint32_t)>(kConvertString);
  return call != nullptr ? call(text, encoding) : nullptr;
}

void REALSetStringEncoding(REALstring text, std::uint32_t encoding) {
  if (auto call = EntryPoint<void (*)(REALstring, std::uint32_t)>(kSetStringEncoding)) call(text, encoding);
}

void REALUnlockString(REALstring text) {
  if (auto call = EntryPoint<void (*)(REALstring)>(kUnlockString)) call(text);
}

void REALUnlockObject(REALobject object) {
  if (auto call = EntryPoint<void (*)(REALobject)>(kUnlockObject)) call(object);
}

REALobject PluginNewInstance(const char* className) {
  auto call = EntryPoint<REALobject (*)(const char*)>(kNewInstance);
  return call != nullptr ? call(className) : nullptr;
}

RBBoolean REALSetPropValueString(REALobject object, const char* propertyName, REALstring value) {
  auto call = EntryPoint<RBBoolean (*)(REALobject, const char*, REALstring)>(kSetPropValueString);
  return call != nullptr && call(object, propertyName, value) != 0;
}

RBBoolean REALSetPropValueInteger(REALobject object, const char* propertyName, std::int64_t value) {
  auto call = EntryPoint<RBBoolean (*)(REALobject, const char*, std::int64_t)>(kSetPropValueInteger);
  return call != nullptr && call(object, propertyName, value) != 0;
}

void RuntimeRaiseException(REALobject exception) {
  if (auto call = EntryPoint<void (*)(REALobject)>(kRaiseException)) call(exception);
}
