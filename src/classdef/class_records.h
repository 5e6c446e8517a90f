// Class-definition records as the host reads them: 64-bit, little-endian, record version 15.
// Text fields are addresses of NUL-terminated text in read-only data; null is a zero address.
// A function field holds a function address, null, or all-ones (the host's standard accessor).
#pragma once

#include <cstddef>
#include <cstdint>

// Any function address as a record stores it.
using REALproc = void (*)();

// The class-definition version the records are written for.
inline constexpr std::int32_t kCurrentREALControlVersion = 15;

// Flag bits, the same in class flags and member flags.
inline constexpr std::uint32_t kREALFlagConsoleSafe = 0x4;
inline constexpr std::uint32_t kREALFlagConsoleSafetyMask = 0x70C;  // 0x4 with 0x8, 0x100, 0x200, 0x400
inline constexpr std::uint32_t kREALFlagHostAdaptMask = 0x708;
inline constexpr std::uint32_t kREALFlagHostAdaptBits = 0x308;      // rewritten for hosts before 2020.02
inline constexpr std::uint32_t kREALFlagMakeConsoleSafe = 0x40000;  // never reaches the host

// Table limits; reported, never enforced.
inline constexpr std::size_t kREALMaxEntries = 1000;
inline constexpr std::size_t kREALMaxConstants = 2000;

struct REALattribute {
  const char* name{};   // must not be null
  const char* value{};  // must not be null
};

struct REALproperty {
  const char* group{};          // null in this part
  const char* name{};           // must not be null
  const char* type{};           // Xojo type name; must not be null
  std::uint32_t flags{};
  std::uint32_t reserved{};
  REALproc getter{};            // function, or all-ones for the standard accessor; never null
  REALproc setter{};            // function, all-ones, or null for a read-only property
  std::intptr_t param{};        // standard accessor: offset in the instance data (low 32 bits, signed)
  REALproc editor{};            // must be null
  std::size_t enumCount{};
  const char** enumEntries{};
  std::size_t attributeCount{};
  REALattribute* attributes{};
};

struct REALmethodDefinition {
  REALproc function{};          // never null; a value member's read function
  REALproc setterFunction{};    // a value member's assignment function, else null
  const char* declaration{};    // Xojo declaration; must not be null
  std::uint32_t flags{};
  std::uint32_t reserved{};
  std::size_t attributeCount{};
  REALattribute* attributes{};
};

struct REALevent {
  const char* declaration{};    // must not be null
  void* forSystemUse{};         // stays null
  std::size_t attributeCount{};
  REALattribute* attributes{};
};

struct REALconstant {
  const char* declaration{};    // "Name = value"; must not be null
  void* reserved1{};            // stays null
  void* reserved2{};            // stays null
  std::size_t attributeCount{};
  REALattribute* attributes{};
};

struct REALclassDefinition {
  std::int32_t version{};       // declared 15; overwritten with gSDKVersion before registration
  std::int32_t reserved0{};
  const char* name{};           // must not be null
  const char* superName{};      // null for a root class
  std::size_t dataSize{};       // instance data bytes; rounded up to 16 before registration
  std::size_t forSystemUse{};   // must be 0
  REALproc constructor{};       // instance constructor hook, or null
  REALproc destructor{};        // instance destructor hook, or null
  REALproperty* properties{};
  std::size_t propertyCount{};
  REALmethodDefinition* methods{};
  std::size_t methodCount{};
  REALevent* events{};
  std::size_t eventCount{};
  void* eventInstances{};       // never read by the library
  std::size_t eventInstanceCount{};
  void* interfaces{};           // null in this part; not examined
  REALattribute* attributes{};
  std::size_t attributeCount{};
  REALconstant* constants{};
  std::size_t constantCount{};
  std::uint32_t mFlags{};       // class flags
  std::uint32_t reserved1{};
  REALproperty* sharedProperties{};
  std::size_t sharedPropertyCount{};
  REALmethodDefinition* sharedMethods{};
  std::size_t sharedMethodCount{};
  void* delegates{};            // never read by the library
  std::size_t delegateCount{};
  void* enums{};                // never read by the library
  std::size_t enumCount{};
};

// The standard accessor marker: every bit of the address set.
inline REALproc REALStandardAccessor() noexcept {
  return reinterpret_cast<REALproc>(~std::uintptr_t{0});
}
inline bool IsStandardAccessor(REALproc function) noexcept {
  return reinterpret_cast<std::uintptr_t>(function) == ~std::uintptr_t{0};
}
// A member body of any signature as a record stores it.
template <typename Function>
inline REALproc REALFunction(Function* function) noexcept {
  return reinterpret_cast<REALproc>(function);
}

// The host reads these records byte by byte at fixed offsets.
static_assert(sizeof(void*) == 8, "the records are laid out for 64-bit hosts");

static_assert(sizeof(REALattribute) == 16);
static_assert(offsetof(REALattribute, name) == 0);
static_assert(offsetof(REALattribute, value) == 8);

static_assert(sizeof(REALproperty) == 96);
static_assert(offsetof(REALproperty, group) == 0);
static_assert(offsetof(REALproperty, name) == 8);
static_assert(offsetof(REALproperty, type) == 16);
static_assert(offsetof(REALproperty, flags) == 24);
static_assert(offsetof(REALproperty, getter) == 32);
static_assert(offsetof(REALproperty, setter) == 40);
static_assert(offsetof(REALproperty, param) == 48);
static_assert(offsetof(REALproperty, editor) == 56);
static_assert(offsetof(REALproperty, enumCount) == 64);
static_assert(offsetof(REALproperty, enumEntries) == 72);
static_assert(offsetof(REALproperty, attributeCount) == 80);
static_assert(offsetof(REALproperty, attributes) == 88);

static_assert(sizeof(REALmethodDefinition) == 48);
static_assert(offsetof(REALmethodDefinition, function) == 0);
static_assert(offsetof(REALmethodDefinition, setterFunction) == 8);
static_assert(offsetof(REALmethodDefinition, declaration) == 16);
static_assert(offsetof(REALmethodDefinition, flags) == 24);
static_assert(offsetof(REALmethodDefinition, attributeCount) == 32);
static_assert(offsetof(REALmethodDefinition, attributes) == 40);

static_assert(sizeof(REALevent) == 32);
static_assert(offsetof(REALevent, declaration) == 0);
static_assert(offsetof(REALevent, attributeCount) == 16);
static_assert(offsetof(REALevent, attributes) == 24);

static_assert(sizeof(REALconstant) == 40);
static_assert(offsetof(REALconstant, declaration) == 0);
static_assert(offsetof(REALconstant, attributeCount) == 24);
static_assert(offsetof(REALconstant, attributes) == 32);

static_assert(sizeof(REALclassDefinition) == 232);
static_assert(offsetof(REALclassDefinition, version) == 0);
static_assert(offsetof(REALclassDefinition, name) == 8);
static_assert(offsetof(REALclassDefinition, superName) == 16);
static_assert(offsetof(REALclassDefinition, dataSize) == 24);
static_assert(offsetof(REALclassDefinition, forSystemUse) == 32);
static_assert(offsetof(REALclassDefinition, constructor) == 40);
static_assert(offsetof(REALclassDefinition, destructor) == 48);
static_assert(offsetof(REALclassDefinition, properties) == 56);
static_assert(offsetof(REALclassDefinition, propertyCount) == 64);
static_assert(offsetof(REALclassDefinition, methods) == 72);
static_assert(offsetof(REALclassDefinition, methodCount) == 80);
static_assert(offsetof(REALclassDefinition, events) == 88);
static_assert(offsetof(REALclassDefinition, eventCount) == 96);
static_assert(offsetof(REALclassDefinition, eventInstances) == 104);
static_assert(offsetof(REALclassDefinition, eventInstanceCount) == 112);
static_assert(offsetof(REALclassDefinition, interfaces) == 120);
static_assert(offsetof(REALclassDefinition, attributes) == 128);
static_assert(offsetof(REALclassDefinition, attributeCount) == 136);
static_assert(offsetof(REALclassDefinition, constants) == 144);
static_assert(offsetof(REALclassDefinition, constantCount) == 152);
static_assert(offsetof(REALclassDefinition, mFlags) == 160);
static_assert(offsetof(REALclassDefinition, sharedProperties) == 168);
static_assert(offsetof(REALclassDefinition, sharedPropertyCount) == 176);
static_assert(offsetof(REALclassDefinition, sharedMethods) == 184);
static_assert(offsetof(REALclassDefinition, sharedMethodCount) == 192);
static_assert(offsetof(REALclassDefinition, delegates) == 200);
static_assert(offsetof(REALclassDefinition, delegateCount) == 208);
static_assert(offsetof(REALclassDefinition, enums) == 216);
static_assert(offsetof(REALclassDefinition, enumCount) == 224);

// Checks a record, writes one diagnostic line per fault, adapts its flags to the running host,
// rounds its data size to 16, stamps gSDKVersion and hands it to "PluginRegisterClass". Refuses
// only a null record and a record met before part start-up (gpartname null).
void RegisterClassChecked(REALclassDefinition* definition) noexcept;
