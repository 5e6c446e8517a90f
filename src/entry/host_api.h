// The host's services, reached only through the resolver the host hands to REALPluginMain.
// One slot per entry point, resolved on first use and cached; one thin wrapper per slot, named
// after the entry point it calls. Widths are those of the host's 64-bit plug-in interface.
#pragma once

#include <atomic>
#include <cstdint>

struct REALclassDefinition;

// Opaque, reference-counted host handles; null is nil (for strings: the empty string).
using REALstring = struct REALstringStruct*;
using REALobject = struct REALobjectStruct*;
using RBBoolean = unsigned char;

// The host's resolver: entry-point name to address, or null.
using HostResolver = void* (*)(const char* name);

// Stored by REALPluginMain, also when null; read by every wrapper.
extern HostResolver gResolver;

// Text-encoding numbers the library passes to the host.
inline constexpr std::uint32_t kREALTextEncodingMacRoman = 0;
inline constexpr std::uint32_t kREALTextEncodingUTF16 = 0x100;
inline constexpr std::uint32_t kREALTextEncodingISOLatin1 = 0x201;
inline constexpr std::uint32_t kREALTextEncodingWindowsLatin1 = 0x500;
inline constexpr std::uint32_t kREALTextEncodingASCII = 0x600;
inline constexpr std::uint32_t kREALTextEncodingUnspecified = 0xFFFF;
inline constexpr std::uint32_t kREALTextEncodingUTF8 = 0x8000100;
inline constexpr std::uint32_t kREALTextEncodingUTF32 = 0xC000100;

// A cached entry point. The address is written on first use without a lock; two first uses
// racing each other store the same value, so relaxed order is all it needs.
struct HostEntryPoint {
  const char* name;
  std::atomic<void*> address;
};

// Answers the slot's address, asking gResolver while it is still null (a missing entry point is
// asked for again on the next call). Null while gResolver is null.
void* ResolveEntryPoint(HostEntryPoint& slot);

// The twelve slots, in the order of HostSlot.
extern HostEntryPoint gHostEntryPoints[12];

enum HostSlot : int {
  kSlotInRuntime,
  kSlotRegisterClass,
  kSlotBuildString,
  kSlotBuildStringWithEncoding,
  kSlotConvertString,
  kSlotSetStringEncoding,
  kSlotUnlockString,
  kSlotUnlockObject,
  kSlotNewInstance,
  kSlotSetPropValueString,
  kSlotSetPropValueInteger,
  kSlotRaiseException,
  kSlotCount
};

// The slot's address as the entry point's own function type. Inline, so that a wrapper call
// costs the caller one load, one test and the indirect call; resolving stays out of line.
template <typename Function>
inline Function HostEntry(HostSlot slot) {
  HostEntryPoint& entry = gHostEntryPoints[slot];
  void* address = entry.address.load(std::memory_order_relaxed);
  if (address == nullptr) [[unlikely]]
    address = ResolveEntryPoint(entry);
  return reinterpret_cast<Function>(address);
}

// The wrappers are not noexcept: whatever the host function does, a thrown C++ exception
// included, reaches the caller unchanged; the functions the host calls into stop it there.
// Each wrapper returns the default without calling anything when its entry point cannot
// be resolved: false, nil, or nothing.

inline RBBoolean REALinRuntime() {
  auto call = HostEntry<RBBoolean (*)()>(kSlotInRuntime);
  return call != nullptr && call() != 0;
}

inline void PluginRegisterClass(REALclassDefinition* definition) {
  if (auto call = HostEntry<void (*)(REALclassDefinition*)>(kSlotRegisterClass)) call(definition);
}

inline REALstring REALBuildString(const char* bytes, std::int32_t byteCount) {
  auto call = HostEntry<REALstring (*)(const char*, std::int32_t)>(kSlotBuildString);
  return call != nullptr ? call(bytes, byteCount) : nullptr;
}

inline REALstring REALBuildStringWithEncoding(const char* bytes, std::int32_t byteCount, std::uint32_t encoding) {
  auto call = HostEntry<REALstring (*)(const char*, std::int32_t, std::uint32_t)>(kSlotBuildStringWithEncoding);
  return call != nullptr ? call(bytes, byteCount, encoding) : nullptr;
}

inline REALstring REALConvertString(REALstring text, std::uint32_t encoding) {
  auto call = HostEntry<REALstring (*)(REALstring, std::uint32_t)>(kSlotConvertString);
  return call != nullptr ? call(text, encoding) : nullptr;
}

inline void REALSetStringEncoding(REALstring text, std::uint32_t encoding) {
  if (auto call = HostEntry<void (*)(REALstring, std::uint32_t)>(kSlotSetStringEncoding)) call(text, encoding);
}

inline void REALUnlockString(REALstring text) {
  if (auto call = HostEntry<void (*)(REALstring)>(kSlotUnlockString)) call(text);
}

inline void REALUnlockObject(REALobject object) {
  if (auto call = HostEntry<void (*)(REALobject)>(kSlotUnlockObject)) call(object);
}

inline REALobject PluginNewInstance(const char* className) {
  auto call = HostEntry<REALobject (*)(const char*)>(kSlotNewInstance);
  return call != nullptr ? call(className) : nullptr;
}

inline RBBoolean REALSetPropValueString(REALobject object, const char* propertyName, REALstring value) {
  auto call = HostEntry<RBBoolean (*)(REALobject, const char*, REALstring)>(kSlotSetPropValueString);
  return call != nullptr && call(object, propertyName, value) != 0;
}

inline RBBoolean REALSetPropValueInteger(REALobject object, const char* propertyName, std::int64_t value) {
  auto call = HostEntry<RBBoolean (*)(REALobject, const char*, std::int64_t)>(kSlotSetPropValueInteger);
  return call != nullptr && call(object, propertyName, value) != 0;
}

inline void RuntimeRaiseException(REALobject exception) {
  if (auto call = HostEntry<void (*)(REALobject)>(kSlotRaiseException)) call(exception);
}
