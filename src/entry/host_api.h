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

// The wrappers are not noexcept: whatever the host function does, a thrown C++ exception
// included, reaches the caller unchanged; the functions the host calls into stop it there.
// Each wrapper returns the default without calling anything when its entry point cannot
// be resolved: false, nil, or nothing.
RBBoolean REALinRuntime();
void PluginRegisterClass(REALclassDefinition* definition);
REALstring REALBuildString(const char* bytes, std::int32_t byteCount);
REALstring REALBuildStringWithEncoding(const char* bytes, std::int32_t byteCount, std::uint32_t encoding);
REALstring REALConvertString(REALstring text, std::uint32_t encoding);
void REALSetStringEncoding(REALstring text, std::uint32_t encoding);
void REALUnlockString(REALstring text);
void REALUnlockObject(REALobject object);
REALobject PluginNewInstance(const char* className);
RBBoolean REALSetPropValueString(REALobject object, const char* propertyName, REALstring value);
RBBoolean REALSetPropValueInteger(REALobject object, const char* propertyName, std::int64_t value);
void RuntimeRaiseException(REALobject exception);

// The twelve slots, for tests that check what has been resolved.
extern HostEntryPoint gHostEntryPoints[12];
