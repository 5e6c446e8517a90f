// Definition checking and host adaptation: the one road by which a class record reaches the host.
//
// The host trusts every field of a record it is handed; a null declaration or a count that does
// not match its table can bring it down long after registration, far from the record at fault.
// So each record is checked field by field first and every fault becomes one diagnostic line. The checks
// report and register anyway: a half-usable class in the IDE is easier to diagnose than a missing
// one. Only a null record and a record met before part start-up are refused.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "classdef/class_records.h"
#include "diag/diag_log.h"
#include "entry/host_api.h"
#include "entry/plugin_entry.h"

namespace {

// Host versions at which the host understands a flag combination.
constexpr double kHostKnowsFlags0x308 = 2020.02;     // older hosts need 0x308 spelled as 0x4
constexpr double kHostKnowsConsoleSafe = 2010.029;   // older hosts have no console-safe bit

// Counts, indices, sizes and offsets reach "%d" as their low 32 bits, whatever their width, so
// that a huge or negative value prints the same on every platform.
template <typename Value>
constexpr int Low32(Value value) noexcept {
  return static_cast<int>(static_cast<std::int32_t>(value));
}

// The pair rule for a (table address, count) pair. Answers true when the pair is faulty and sets
// `printed` to the value its message shows: 0 for a table without a count, the count for a count
// without a table or above `limit`.
bool PairIsFaulty(const void* table, std::size_t count, std::size_t limit, int& printed) noexcept {
  if (count == 0) {
    printed = 0;
    return table != nullptr;
  }
  printed = Low32(count);
  return table == nullptr || count > limit;
}

// Every entry of an attribute table needs a name and a value. `a` and `b` name the owner ("" and
// the class for class attributes, class and member for member attributes). `table` is not null.
void CheckAttributes(const char* a, const char* b, const REALattribute* table, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    const REALattribute& attribute = table[i];
    if (attribute.name == nullptr)
      DebugMessage("Error: %s.%s has an attribute without name! Index: %d", DebugText(a), DebugText(b),
                   Low32(i));
    if (attribute.value == nullptr)
      DebugMessage("Error: %s.%s has an attribute without value! Name: %s Index: %d", DebugText(a),
                   DebugText(b), DebugText(attribute.name), Low32(i));
  }
}

// Methods and shared methods (the host reports both alike). A null table with a count gets one
// line at index 0 and no entry is read: the count line of the class check already said how many.
void CheckMemberTables(const char* className, const REALmethodDefinition* table, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    if (table == nullptr) {
      DebugMessage("Error: method %s.%d is NULL.", DebugText(className), Low32(0));
      return;
    }
    const REALmethodDefinition& method = table[i];
    const char* declaration = DebugText(method.declaration);
    if (method.declaration == nullptr)
      DebugMessage("Error: The method %s.%d has nil declaration.", DebugText(className), Low32(i));
    if (method.function == nullptr)
      DebugMessage("Error: The method %s.%s has nil function.", DebugText(className), declaration);
    int printed = 0;
    if (PairIsFaulty(method.attributes, method.attributeCount, kREALMaxEntries, printed))
      DebugMessage("Error: The method %s.%s has the wrong attributeCount value: %d", DebugText(className),
                   declaration, printed);
    if (method.attributes != nullptr)
      CheckAttributes(className, method.declaration, method.attributes, method.attributeCount);
  }
}

// Properties and shared properties. A null table is left to the class's count line.
void CheckMemberTables(const char* className, const REALproperty* table, std::size_t count) noexcept {
  if (table == nullptr) return;
  for (std::size_t i = 0; i < count; ++i) {
    const REALproperty& property = table[i];
    const char* name = DebugText(property.name);
    if (property.name == nullptr)
      DebugMessage("Error: The property %s.%d has nil name.", DebugText(className), Low32(i));
    if (property.getter == nullptr)
      DebugMessage("Error: The property %s.%s has nil getter.", DebugText(className), name);
    if (property.type == nullptr)
      DebugMessage("Error: The property %s.%d has nil type.", DebugText(className), Low32(i));
    if (property.editor != nullptr)
      DebugMessage("Error: The property %s.%s has editor.", DebugText(className), name);
    int printed = 0;
    if (PairIsFaulty(property.enumEntries, property.enumCount, kREALMaxEntries, printed))
      DebugMessage("Error: The property %s.%s has wrong enumCount: %d", DebugText(className), name, printed);
    if (PairIsFaulty(property.attributes, property.attributeCount, kREALMaxEntries, printed))
      DebugMessage("Error: The property %s.%s has attributes: %d", DebugText(className), name, printed);
    if (property.attributes != nullptr && property.attributeCount != 0)
      CheckAttributes(className, property.name, property.attributes, property.attributeCount);
  }
}

// Constants. As with methods, a null table with a count gets one line and no entry is read.
void CheckMemberTables(const char* className, const REALconstant* table, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    if (table == nullptr) {
      DebugMessage("Error: Constant %s.%d is NULL.", DebugText(className), Low32(0));
      return;
    }
    const REALconstant& constant = table[i];
    const char* declaration = DebugText(constant.declaration);
    if (constant.declaration == nullptr)
      DebugMessage("Error: The constant %s.%d has nil declaration.", DebugText(className), Low32(i));
    int printed = 0;
    if (PairIsFaulty(constant.attributes, constant.attributeCount, kREALMaxEntries, printed))
      DebugMessage("Error: The constant %s.%s has the wrong attributeCount value: %d", DebugText(className),
                   declaration, printed);
    if (constant.attributes != nullptr)
      CheckAttributes(className, constant.declaration, constant.attributes, constant.attributeCount);
  }
}

// Events. A null table is left to the class's count line.
void CheckMemberTables(const char* className, const REALevent* table, std::size_t count) noexcept {
  if (table == nullptr) return;
  for (std::size_t i = 0; i < count; ++i) {
    const REALevent& event = table[i];
    const char* declaration = DebugText(event.declaration);
    if (event.declaration == nullptr)
      DebugMessage("Error: The event %s.%d has nil declaration.", DebugText(className), Low32(i));
    int printed = 0;
    if (PairIsFaulty(event.attributes, event.attributeCount, kREALMaxEntries, printed))
      DebugMessage("Error: The event %s.%s has the wrong attributeCount value: %d", DebugText(className),
                   declaration, printed);
    if (event.attributes != nullptr)
      CheckAttributes(className, event.declaration, event.attributes, event.attributeCount);
  }
}

// A member marked console-safe (0x4 and none of the other bits of the mask) inside a class that
// is not: the host would let a console application reach a member of a class it cannot use.
bool IsConsoleSafeMember(std::uint32_t flags) noexcept {
  return (flags & kREALFlagConsoleSafetyMask) == kREALFlagConsoleSafe;
}

void NoteConsoleSafeMembers(const char* text, const char* className, const REALmethodDefinition* table,
                            std::size_t count) noexcept {
  if (table == nullptr) return;
  for (std::size_t i = 0; i < count; ++i)
    if (IsConsoleSafeMember(table[i].flags)) DebugNote(text, className, table[i].declaration);
}

// `passOver` names a property that is console-safe by design in every class (null: none).
void NoteConsoleSafeMembers(const char* text, const char* className, const REALproperty* table,
                            std::size_t count, const char* passOver) noexcept {
  if (table == nullptr) return;
  for (std::size_t i = 0; i < count; ++i) {
    const REALproperty& property = table[i];
    if (passOver != nullptr && property.name != nullptr && std::strcmp(property.name, passOver) == 0) continue;
    if (IsConsoleSafeMember(property.flags)) DebugNote(text, className, property.name);
  }
}

// Notes console-safe members of a console-unsafe class, and checks that every property kept by
// the host's standard accessor fits, 4 bytes wide, inside the declared (unrounded) data size:
// the host writes there blindly.
void CheckConsoleSafety(const REALclassDefinition& definition) noexcept {
  const char* className = definition.name;
  if ((definition.mFlags & ~kREALFlagConsoleSafe) != 0) {
    NoteConsoleSafeMembers("Console-safe method in console-unsafe class: ", className, definition.methods,
                           definition.methodCount);
    NoteConsoleSafeMembers("Console-safe shared method in console-unsafe class: ", className,
                           definition.sharedMethods, definition.sharedMethodCount);
    NoteConsoleSafeMembers("Console-safe property in console-unsafe class: ", className, definition.properties,
                           definition.propertyCount, nullptr);
    NoteConsoleSafeMembers("Console-safe shared property in console-unsafe class: ", className,
                           definition.sharedProperties, definition.sharedPropertyCount, "Debugging");
  }
  if (definition.properties == nullptr) return;
  for (std::size_t i = 0; i < definition.propertyCount; ++i) {
    const REALproperty& property = definition.properties[i];
    if (!IsStandardAccessor(property.getter) && !IsStandardAccessor(property.setter)) continue;
    const std::int32_t offset = static_cast<std::int32_t>(property.param);
    // Compared in 64 bits, so neither a negative offset nor a size above 2^31 wraps.
    const std::int64_t end = std::int64_t{offset} + 4;
    if (end > 0 && static_cast<std::uint64_t>(end) > static_cast<std::uint64_t>(definition.dataSize))
      DebugMessage("Error: Offset for variable too big: %s.%s %d %d", DebugText(className),
                   DebugText(property.name), Low32(offset), Low32(definition.dataSize));
  }
}

// One flags word as the running host understands it. Hosts before 2020.02 do not know 0x308 and
// get plain console-safe instead; 0x40000 asks for console-safe where the host has that bit and
// never reaches the host itself.
std::uint32_t FlagsForHost(std::uint32_t flags) noexcept {
  if (gHostVersion < kHostKnowsFlags0x308 && (flags & kREALFlagHostAdaptMask) == kREALFlagHostAdaptBits) {
    flags &= ~kREALFlagHostAdaptBits;
    flags |= kREALFlagConsoleSafe;
  }
  if ((flags & kREALFlagMakeConsoleSafe) != 0) {
    flags &= ~kREALFlagMakeConsoleSafe;
    if (gHostVersion >= kHostKnowsConsoleSafe) flags |= kREALFlagConsoleSafe;
  }
  return flags;
}

template <typename Member>
void AdaptMemberFlags(Member* table, std::size_t count) noexcept {
  if (table == nullptr) return;
  for (std::size_t i = 0; i < count; ++i) table[i].flags = FlagsForHost(table[i].flags);
}

// Rewrites the class flags and the flags of every method, shared method, property and shared
// property in place. Absent tables are skipped.
void AdaptFlagsForHost(REALclassDefinition& definition) noexcept {
  definition.mFlags = FlagsForHost(definition.mFlags);
  AdaptMemberFlags(definition.methods, definition.methodCount);
  AdaptMemberFlags(definition.sharedMethods, definition.sharedMethodCount);
  AdaptMemberFlags(definition.properties, definition.propertyCount);
  AdaptMemberFlags(definition.sharedProperties, definition.sharedPropertyCount);
}

// The data size raised to the next multiple of 16, the alignment the host gives instance data.
// A size within 15 of SIZE_MAX has no such multiple; it is left as declared rather than wrapped
// to 0 or cut down, because a smaller block than declared would let member bodies write past the
// instance. No host can allocate such a size anyway.
std::size_t RoundedDataSize(std::size_t size) noexcept {
  constexpr std::size_t kAlignment = 16;
  if (size > std::numeric_limits<std::size_t>::max() - (kAlignment - 1)) return size;
  return (size + (kAlignment - 1)) & ~(kAlignment - 1);
}

}  // namespace

void RegisterClassChecked(REALclassDefinition* definition) noexcept {
  if (definition == nullptr) {
    DebugMessage("Error: A class registered is nil.");
    return;
  }
  REALclassDefinition& d = *definition;
  const char* className = DebugText(d.name);
  if (gpartname == nullptr) {
    DebugMessage("Error: gpartname is nil!? %s", className);
    return;
  }
  if (d.version != kCurrentREALControlVersion)
    DebugMessage("Error: The class %s has the wrong kCurrentREALControlVersion: %d vs. %d", className,
                 Low32(d.version), Low32(kCurrentREALControlVersion));
  if (d.name == nullptr) DebugMessage("Error: A class without name.");
  if (d.forSystemUse != 0)
    DebugMessage("Error: The class %s has the wrong forSystemUse value: %d", className, Low32(d.forSystemUse));

  int printed = 0;
  if (PairIsFaulty(d.properties, d.propertyCount, kREALMaxEntries, printed))
    DebugMessage("Error: The class %s has the wrong propertyCount value: %d", className, printed);
  if (PairIsFaulty(d.methods, d.methodCount, kREALMaxEntries, printed))
    DebugMessage("Error: The class %s has the wrong methodCount value: %d", className, printed);
  if (PairIsFaulty(d.events, d.eventCount, kREALMaxEntries, printed))
    DebugMessage("Error: The class %s has the wrong eventCount value: %d", className, printed);
  if (PairIsFaulty(d.eventInstances, d.eventInstanceCount, kREALMaxEntries, printed))
    DebugMessage("Error: The class %s has the wrong eventInstanceCount value: %d", className, printed);
  if (PairIsFaulty(d.constants, d.constantCount, kREALMaxConstants, printed))
    DebugMessage("Error: The class %s has the wrong constantCount value: %d", className, printed);
  if (PairIsFaulty(d.sharedProperties, d.sharedPropertyCount, kREALMaxEntries, printed))
    DebugMessage("Error: The class %s has the wrong sharedPropertyCounttionCount value: %d", className, printed);
  if (PairIsFaulty(d.sharedMethods, d.sharedMethodCount, kREALMaxEntries, printed))
    DebugMessage("Error: The class %s has the wrong sharedMethodCount value: %d", className, printed);
  if (PairIsFaulty(d.attributes, d.attributeCount, kREALMaxEntries, printed))
    DebugMessage("Error: The class %s has the wrong attributeCount value: %d", className, printed);
  if (PairIsFaulty(d.delegates, d.delegateCount, kREALMaxEntries, printed))
    DebugMessage("Error: The class %s has the wrong delegateCount value: %d", className, printed);
  if (PairIsFaulty(d.enums, d.enumCount, kREALMaxEntries, printed))
    DebugMessage("Error: The class %s has the wrong enumCount value: %d", className, printed);
  // The attribute pair is reported once more under its class-extension name.
  if (PairIsFaulty(d.attributes, d.attributeCount, kREALMaxEntries, printed))
    DebugMessage("Error: The class extension %s has wrong attributes: %d", className, printed);

  // Subclasses of the family's own classes (their names carry "TVK") are expected to add no
  // instance data of their own.
  if (d.superName != nullptr && d.dataSize > 0 && std::strstr(d.superName, "TVK") != nullptr)
    DebugMessage("Warning: The subclass %s of %s has data size: %d", className, d.superName, Low32(d.dataSize));
  if (d.attributes != nullptr) CheckAttributes("", d.name, d.attributes, d.attributeCount);

  CheckMemberTables(d.name, d.methods, d.methodCount);
  CheckMemberTables(d.name, d.properties, d.propertyCount);
  CheckMemberTables(d.name, d.constants, d.constantCount);
  CheckMemberTables(d.name, d.events, d.eventCount);
  CheckMemberTables(d.name, d.sharedMethods, d.sharedMethodCount);
  CheckMemberTables(d.name, d.sharedProperties, d.sharedPropertyCount);
  CheckConsoleSafety(d);

  AdaptFlagsForHost(d);
  d.dataSize = RoundedDataSize(d.dataSize);
  d.version = gSDKVersion;
  try {
    PluginRegisterClass(definition);
  } catch (...) {
    // A host that throws has still been handed the record; nothing may unwind into its caller.
  }
}
