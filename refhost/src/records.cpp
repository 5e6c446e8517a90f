// The record reader: class-definition records read as raw bytes at the interface's fixed offsets
// (64-bit, little-endian, record version 15). Nothing here knows the plug-in's own structs, so a
// layout mistake on either side shows up as a difference instead of cancelling out.
#include <cstring>

#include "internal.h"

namespace refhost {

namespace {

// Sizes of the records.
constexpr std::size_t kClassSize = 232;
// Entry sizes double as strides: entry i of a table starts at address + i * size, so the third
// property (i = 2) begins at byte 192. A wrong value here misreads every entry after the first.
constexpr std::size_t kPropertySize = 96;
constexpr std::size_t kMethodSize = 48;
constexpr std::size_t kEventSize = 32;
constexpr std::size_t kConstantSize = 40;
constexpr std::size_t kAttributeSize = 16;

// Field offsets of the class record.
namespace cls {
// Each table is an address and a 64-bit count, eight bytes apart. The version is read as four
// bytes, yet the name starts at 8 because pointers are aligned to eight. Bytes 104 to 127 and 200
// to 231 have no name here, but a snapshot still covers them because it copies all 232 bytes.
constexpr std::size_t version = 0, name = 8, superName = 16, dataSize = 24, forSystemUse = 32,
                      constructor = 40, destructor = 48, properties = 56, propertyCount = 64,
                      methods = 72, methodCount = 80, events = 88, eventCount = 96,
                      attributes = 128, attributeCount = 136, constants = 144, constantCount = 152,
                      flags = 160, sharedProperties = 168, sharedPropertyCount = 176,
                      sharedMethods = 184, sharedMethodCount = 192;
}
namespace prop {
// Here the counts come before their addresses, the reverse of the class record. The two enum
// fields are used only by snapshotRecord; readProperties does not report them.
constexpr std::size_t name = 8, type = 16, flags = 24, getter = 32, setter = 40, param = 48,
                      enumCount = 64, enumEntries = 72, attributeCount = 80, attributes = 88;
}
namespace meth {
constexpr std::size_t function = 0, setter = 8, declaration = 16, flags = 24, attributeCount = 32,
                      attributes = 40;
}
namespace evt {
constexpr std::size_t declaration = 0, attributeCount = 16, attributes = 24;
}
namespace cnst {
constexpr std::size_t declaration = 0, attributeCount = 24, attributes = 32;
}

// Tables longer than this are not followed: a count that large is a fault, not a table.
constexpr std::uint64_t kMaxFollowed = 100000;

// Addresses stay plain integers until they are read, so they can be stored, compared with zero and
// reported without being dereferenced.
const unsigned char* bytesAt(std::uintptr_t address) {
  return reinterpret_cast<const unsigned char*>(address);
}

// Copying with memcpy keeps the read valid for any alignment and breaks no aliasing rule, which a
// cast to T* could do. T must be trivially copyable, and base + offset must have sizeof(T)
// readable bytes.
template <typename T>
T field(const unsigned char* base, std::size_t offset) {
  T value;
  std::memcpy(&value, base + offset, sizeof value);
  return value;
}

std::uintptr_t word(const unsigned char* base, std::size_t offset) {
  return static_cast<std::uintptr_t>(field<std::uint64_t>(base, offset));
}

// Copies characters up to the terminating zero, so a nonzero address must point at a terminated
// string. A null address and an empty string both give an empty result; only isNull tells them
// apart.
std::string text(std::uintptr_t address, bool* isNull = nullptr) {
  if (isNull != nullptr) *isNull = address == 0;
  if (address == 0) return {};
  return std::string(reinterpret_cast<const char*>(address));
}

// The table at `address` with `count` entries, or none when it cannot be followed.
std::uint64_t followedCount(std::uintptr_t address, std::uint64_t count) {
  // An oversized count yields no entries rather than the first 100000: a count of 100000 is
  // followed in full, 100001 gives 0. The limit also keeps the size products small, at most 100000
  // * 96 = 9600000 bytes for a property table.
  if (address == 0 || count > kMaxFollowed) return 0;
  return count;
}

// An attribute entry is two string addresses, the name at 0 and the value at 8. A null one is
// flagged and the entry is kept, so positions in the result match those in the table.
std::vector<AttributeInfo> readAttributes(std::uintptr_t address, std::uint64_t count) {
  std::vector<AttributeInfo> attributes;
  std::uint64_t n = followedCount(address, count);
  for (std::uint64_t i = 0; i < n; ++i) {
    const unsigned char* at = bytesAt(address) + i * kAttributeSize;
    AttributeInfo attribute{};
    attribute.name = text(word(at, 0), &attribute.nameNull);
    attribute.value = text(word(at, 8), &attribute.valueNull);
    attributes.push_back(std::move(attribute));
  }
  return attributes;
}

std::vector<PropertyInfo> readProperties(std::uintptr_t address, std::uint64_t count) {
  std::vector<PropertyInfo> properties;
  std::uint64_t n = followedCount(address, count);
  for (std::uint64_t i = 0; i < n; ++i) {
    const unsigned char* at = bytesAt(address) + i * kPropertySize;
    PropertyInfo property{};
    property.name = text(word(at, prop::name));
    property.type = text(word(at, prop::type));
    property.flags = field<std::uint32_t>(at, prop::flags);
    property.getter = word(at, prop::getter);
    property.setter = word(at, prop::setter);
    property.param = field<std::int64_t>(at, prop::param);
    // A slot with all 64 bits set is a marker, not a function address. The raw value stays in
    // getter or setter, so code that wants to call one has to check these flags first.
    property.standardGetter = property.getter == ~std::uintptr_t{0};
    property.standardSetter = property.setter == ~std::uintptr_t{0};
    property.attributes = readAttributes(word(at, prop::attributes), field<std::uint64_t>(at, prop::attributeCount));
    properties.push_back(std::move(property));
  }
  return properties;
}

std::vector<MethodInfo> readMethods(std::uintptr_t address, std::uint64_t count) {
  std::vector<MethodInfo> methods;
  std::uint64_t n = followedCount(address, count);
  for (std::uint64_t i = 0; i < n; ++i) {
    const unsigned char* at = bytesAt(address) + i * kMethodSize;
    MethodInfo method{};
    method.function = word(at, meth::function);
    method.setter = word(at, meth::setter);
    method.declaration = text(word(at, meth::declaration));
    method.flags = field<std::uint32_t>(at, meth::flags);
    method.attributes = readAttributes(word(at, meth::attributes), field<std::uint64_t>(at, meth::attributeCount));
    methods.push_back(std::move(method));
  }
  return methods;
}

// Copies the bytes at once, so later writes to that memory do not alter the region. The whole
// range must be readable. Null or empty tables add no region, which lets callers pass them without
// a check.
void addRegion(std::vector<Region>& regions, std::uintptr_t address, std::uint64_t bytes) {
  if (address == 0 || bytes == 0) return;
  const unsigned char* at = bytesAt(address);
  regions.push_back({address, std::vector<unsigned char>(at, at + bytes)});
}

// The two fields are offsets within `record`, which may be a class record or one entry of a table,
// as long as it holds an attribute address and count there.
void addAttributeRegion(std::vector<Region>& regions, const unsigned char* record, std::size_t addressField,
                        std::size_t countField) {
  std::uintptr_t address = word(record, addressField);
  std::uint64_t n = followedCount(address, field<std::uint64_t>(record, countField));
  addRegion(regions, address, n * kAttributeSize);
}

}  // namespace

ClassInfo readClassRecord(const void* record) {
  const auto* base = static_cast<const unsigned char*>(record);
  ClassInfo info{};
  info.recordAddress = reinterpret_cast<std::uintptr_t>(record);
  info.version = field<std::int32_t>(base, cls::version);
  info.name = text(word(base, cls::name));
  // A null superclass pointer means no superclass, while a pointer to an empty string still sets
  // hasSuper with an empty name.
  bool superNull = true;
  info.superName = text(word(base, cls::superName), &superNull);
  info.hasSuper = !superNull;
  info.dataSize = field<std::uint64_t>(base, cls::dataSize);
  info.forSystemUse = field<std::uint64_t>(base, cls::forSystemUse);
  info.constructor = word(base, cls::constructor);
  info.destructor = word(base, cls::destructor);
  info.flags = field<std::uint32_t>(base, cls::flags);
  info.properties = readProperties(word(base, cls::properties), field<std::uint64_t>(base, cls::propertyCount));
  info.methods = readMethods(word(base, cls::methods), field<std::uint64_t>(base, cls::methodCount));
  info.sharedProperties =
      readProperties(word(base, cls::sharedProperties), field<std::uint64_t>(base, cls::sharedPropertyCount));
  info.sharedMethods = readMethods(word(base, cls::sharedMethods), field<std::uint64_t>(base, cls::sharedMethodCount));

  std::uintptr_t events = word(base, cls::events);
  std::uint64_t eventCount = followedCount(events, field<std::uint64_t>(base, cls::eventCount));
  // Only the declaration is read for events, and likewise for constants below; their attribute
  // tables are covered by snapshotRecord.
  for (std::uint64_t i = 0; i < eventCount; ++i)
    info.events.push_back({text(word(bytesAt(events) + i * kEventSize, evt::declaration))});

  std::uintptr_t constants = word(base, cls::constants);
  std::uint64_t constantCount = followedCount(constants, field<std::uint64_t>(base, cls::constantCount));
  for (std::uint64_t i = 0; i < constantCount; ++i)
    info.constants.push_back({text(word(bytesAt(constants) + i * kConstantSize, cnst::declaration))});

  info.attributes = readAttributes(word(base, cls::attributes), field<std::uint64_t>(base, cls::attributeCount));
  info.registrations = 0;
  return info;
}

// Strings are not followed: a changed string pointer shows up in the copied tables, but characters
// edited in place do not. The walk order is fixed, so two snapshots of an unchanged record list
// the same regions in the same order.
std::vector<Region> snapshotRecord(const void* record) {
  const auto* base = static_cast<const unsigned char*>(record);
  std::vector<Region> regions;
  addRegion(regions, reinterpret_cast<std::uintptr_t>(record), kClassSize);
  addAttributeRegion(regions, base, cls::attributes, cls::attributeCount);

  auto propertyTable = [&](std::size_t addressField, std::size_t countField) {
    std::uintptr_t address = word(base, addressField);
    std::uint64_t n = followedCount(address, field<std::uint64_t>(base, countField));
    // The whole table becomes one region, so three properties give 288 bytes, followed by the
    // regions their entries point at.
    addRegion(regions, address, n * kPropertySize);
    for (std::uint64_t i = 0; i < n; ++i) {
      const unsigned char* at = bytesAt(address) + i * kPropertySize;
      addAttributeRegion(regions, at, prop::attributes, prop::attributeCount);
      std::uintptr_t entries = word(at, prop::enumEntries);
      // Enum entries are copied as eight bytes each, so five of them make a 40-byte region. The
      // count passes the same limit as the other tables.
      addRegion(regions, entries, followedCount(entries, field<std::uint64_t>(at, prop::enumCount)) * 8);
    }
  };
  auto methodTable = [&](std::size_t addressField, std::size_t countField) {
    std::uintptr_t address = word(base, addressField);
    std::uint64_t n = followedCount(address, field<std::uint64_t>(base, countField));
    addRegion(regions, address, n * kMethodSize);
    for (std::uint64_t i = 0; i < n; ++i)
      addAttributeRegion(regions, bytesAt(address) + i * kMethodSize, meth::attributes, meth::attributeCount);
  };
  // Events and constants differ only in entry size and attribute offsets, so one walker serves
  // both with these passed in.
  auto plainTable = [&](std::size_t addressField, std::size_t countField, std::size_t entrySize,
                        std::size_t attributesField, std::size_t attributeCountField) {
    std::uintptr_t address = word(base, addressField);
    std::uint64_t n = followedCount(address, field<std::uint64_t>(base, countField));
    addRegion(regions, address, n * entrySize);
    for (std::uint64_t i = 0; i < n; ++i)
      addAttributeRegion(regions, bytesAt(address) + i * entrySize, attributesField, attributeCountField);
  };
  propertyTable(cls::properties, cls::propertyCount);
  propertyTable(cls::sharedProperties, cls::sharedPropertyCount);
  methodTable(cls::methods, cls::methodCount);
  methodTable(cls::sharedMethods, cls::sharedMethodCount);
  plainTable(cls::events, cls::eventCount, kEventSize, evt::attributes, evt::attributeCount);
  plainTable(cls::constants, cls::constantCount, kConstantSize, cnst::attributes, cnst::attributeCount);
  return regions;
}

}  // namespace refhost
