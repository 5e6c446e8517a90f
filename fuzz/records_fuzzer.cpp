// Record checking over records that are memory safe but arbitrarily faulty: every table null or
// real (each in a block of exactly its entries), counts within their tables or anything at all
// with a null table, texts null or not (with '%' in them now and then), flags, sizes and
// offsets random. The checks must read nothing outside the record and its tables, write only
// well-formed lines, adapt every flags word by the host rule, round the data size, stamp the
// SDK level and register the record exactly once.
//
// The input is read front to back as a stream of decisions; once it runs out every decision
// reads as 0 (tables empty and null, texts null).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "classdef/class_records.h"
#include "diag/diag_log.h"
#include "entry/host_api.h"
#include "entry/plugin_entry.h"
#include "fuzz_platform.h"
#include "plugin_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using fuzzplatform::Fail;

constexpr double kVersions[] = {0.0, 2010.0, 2010.029, 2011.0, 2012.0, 2013.0, 2013.03, 2013.04, 2020.0199, 2020.02, 2021.02};

class Decisions {
 public:
  Decisions(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint32_t Word32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | Byte();
    return value;
  }
  std::uint64_t Word64() { return static_cast<std::uint64_t>(Word32()) << 32 | Word32(); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

void SomeFunction() {}

// Owns every block of one record; each block is exactly as large as what it holds.
class Arena {
 public:
  explicit Arena(Decisions& d) : d_(d) {}

  const char* Text() {
    static const char* const kTexts[] = {"NSNotificationTVK", "NSNotificationCenterTVK", "Debugging", "Handle",
                                         "Constructor(handle as integer)", "%s%s%s%n", "%d %99999d", "",
                                         "name as string", "TVK"};
    const std::uint8_t kind = d_.Byte();
    if (kind % 4 == 0) return nullptr;
    if (kind % 4 == 1) return kTexts[(kind >> 2) % std::size(kTexts)];
    // Printable bytes, high ones included; no control characters, which a record's texts never carry.
    const std::size_t length = d_.Byte() % 48;
    texts_.emplace_back(new char[length + 1]);
    char* text = texts_.back().get();
    for (std::size_t i = 0; i < length; ++i) {
      std::uint8_t b = d_.Byte();
      if (b < 0x20 || b == 0x7F) b = static_cast<std::uint8_t>('%');
      text[i] = static_cast<char>(b);
    }
    text[length] = '\0';
    return text;
  }

  REALproc Function() {
    switch (d_.Byte() % 3) {
      case 0: return nullptr;
      case 1: return REALStandardAccessor();
      default: return REALFunction(&SomeFunction);
    }
  }

  // A table of `T` and its count: null with any count, or real with a count of at most its size.
  // Mostly a few entries; now and then just past a limit.
  template <typename T, typename Fill>
  T* Table(std::size_t& count, std::size_t limit, Fill fill) {
    const std::uint8_t kind = d_.Byte();
    if (kind % 4 == 0) {
      count = 0;
      return nullptr;
    }
    if (kind % 4 == 1) {
      count = (kind & 4) != 0 ? static_cast<std::size_t>(d_.Word64()) : d_.Byte() % 8;
      return nullptr;
    }
    const std::uint8_t size = d_.Byte();
    std::size_t entries = size % 5;
    count = (kind & 4) != 0 && entries > 0 ? entries - 1 : entries;
    // A table at its limit or one past it, only on two marker bytes: every entry is checked and
    // may write lines, so such tables are slow and kept rare.
    if (kind >= 0xFE && size == 0xFF) count = entries = kind == 0xFF ? limit + 1 : limit;
    auto block = std::make_unique<T[]>(entries);
    T* table = block.get();
    for (std::size_t i = 0; i < entries; ++i) fill(table[i]);
    Keep(std::move(block));
    return table;
  }

  // A table the library never reads: real or null, any count with a block of that many bytes
  // up to 64, so that any read of it shows.
  void* Opaque(std::size_t& count) {
    const std::uint8_t kind = d_.Byte();
    count = kind % 8;
    if ((kind & 8) == 0) return nullptr;
    auto block = std::make_unique<unsigned char[]>(count);
    void* table = block.get();
    Keep(std::move(block));
    return table;
  }

  REALattribute* Attributes(std::size_t& count) {
    return Table<REALattribute>(count, kREALMaxEntries, [this](REALattribute& a) {
      a.name = Text();
      a.value = Text();
    });
  }

  void Fill(REALproperty& p) {
    p.group = Text();
    p.name = Text();
    p.type = Text();
    p.flags = d_.Word32();
    p.getter = Function();
    p.setter = Function();
    p.param = static_cast<std::intptr_t>(d_.Word64());
    p.editor = d_.Byte() % 4 == 3 ? REALFunction(&SomeFunction) : nullptr;
    p.enumEntries = Table<const char*>(p.enumCount, kREALMaxEntries, [this](const char*& e) { e = Text(); });
    p.attributes = Attributes(p.attributeCount);
  }

  void Fill(REALmethodDefinition& m) {
    m.function = Function();
    m.setterFunction = Function();
    m.declaration = Text();
    m.flags = d_.Word32();
    m.attributes = Attributes(m.attributeCount);
  }

  void Fill(REALevent& e) {
    e.declaration = Text();
    e.attributes = Attributes(e.attributeCount);
  }

  void Fill(REALconstant& c) {
    c.declaration = Text();
    c.attributes = Attributes(c.attributeCount);
  }

  template <typename T>
  T* Members(std::size_t& count, std::size_t limit) {
    return Table<T>(count, limit, [this](T& member) { Fill(member); });
  }

 private:
  template <typename T>
  void Keep(std::unique_ptr<T[]> block) {
    blocks_.push_back(std::shared_ptr<void>(block.release(), [](void* p) { delete[] static_cast<T*>(p); }));
  }

  Decisions& d_;
  std::vector<std::unique_ptr<char[]>> texts_;
  std::vector<std::shared_ptr<void>> blocks_;
};

// The host rule for one flags word, written out again.
std::uint32_t AdaptedFlags(std::uint32_t flags, double version) {
  if (version < 2020.02 && (flags & 0x708u) == 0x308u) flags = (flags & ~0x308u) | 0x4u;
  if ((flags & 0x40000u) != 0) {
    flags &= ~0x40000u;
    if (version >= 2010.029) flags |= 0x4u;
  }
  return flags;
}

REALclassDefinition* gRegistered = nullptr;
int gRegistrations = 0;

void RegisterForTheFuzzer(REALclassDefinition* definition) {
  gRegistered = definition;
  ++gRegistrations;
}

void* Resolver(const char* name) {
  if (std::strcmp(name, "PluginRegisterClass") == 0) return reinterpret_cast<void*>(&RegisterForTheFuzzer);
  return nullptr;
}

template <typename Member>
std::vector<std::uint32_t> FlagsOf(const Member* table, std::size_t count) {
  std::vector<std::uint32_t> flags;
  if (table != nullptr)
    for (std::size_t i = 0; i < count; ++i) flags.push_back(table[i].flags);
  return flags;
}

template <typename Member>
void CheckAdapted(const char* what, const Member* table, std::size_t count, const std::vector<std::uint32_t>& before,
                  double version) {
  const std::vector<std::uint32_t> after = FlagsOf(table, count);
  for (std::size_t i = 0; i < after.size(); ++i)
    if (after[i] != AdaptedFlags(before[i], version))
      Fail(std::string(what) + " " + std::to_string(i) + ": flags " + std::to_string(before[i]) + " became " +
           std::to_string(after[i]));
}

bool StartsWith(const std::string& line, const char* prefix) { return line.rfind(prefix, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Decisions d(data, size);
  ResetPluginState();
  fuzzplatform::Reset();
  gRegistered = nullptr;
  gRegistrations = 0;

  const std::uint8_t setting = d.Byte();
  const double version = kVersions[(setting >> 1) % std::size(kVersions)];
  gResolver = &Resolver;
  gHostVersion = version;
  gSDKVersion = SDKLevelForHostVersion(version);
  gDebug = static_cast<std::uint8_t>(setting & 1);
  const bool noPartName = setting >= 0xF8;
  const bool noRecord = setting == 0xF7;
  gpartname = noPartName ? nullptr : "NSNotification";

  Arena arena(d);
  REALclassDefinition record{};
  const std::uint8_t versionKind = d.Byte();
  record.version = versionKind % 8 == 0 ? static_cast<std::int32_t>(d.Word32()) : kCurrentREALControlVersion;
  record.name = arena.Text();
  record.superName = arena.Text();
  switch (d.Byte() % 4) {
    case 0: record.dataSize = 0; break;
    case 1: record.dataSize = d.Byte(); break;
    case 2: record.dataSize = std::numeric_limits<std::size_t>::max() - d.Byte() % 32; break;
    default: record.dataSize = static_cast<std::size_t>(d.Word64()); break;
  }
  record.forSystemUse = d.Byte() % 8 == 0 ? static_cast<std::size_t>(d.Word64()) : 0;
  record.constructor = arena.Function();
  record.destructor = arena.Function();
  record.properties = arena.Members<REALproperty>(record.propertyCount, kREALMaxEntries);
  record.methods = arena.Members<REALmethodDefinition>(record.methodCount, kREALMaxEntries);
  record.events = arena.Members<REALevent>(record.eventCount, kREALMaxEntries);
  record.eventInstances = arena.Opaque(record.eventInstanceCount);
  std::size_t interfaces = 0;
  record.interfaces = arena.Opaque(interfaces);
  record.attributes = arena.Attributes(record.attributeCount);
  record.constants = arena.Members<REALconstant>(record.constantCount, kREALMaxConstants);
  record.mFlags = d.Word32();
  record.sharedProperties = arena.Members<REALproperty>(record.sharedPropertyCount, kREALMaxEntries);
  record.sharedMethods = arena.Members<REALmethodDefinition>(record.sharedMethodCount, kREALMaxEntries);
  record.delegates = arena.Opaque(record.delegateCount);
  record.enums = arena.Opaque(record.enumCount);

  const REALclassDefinition before = record;
  const std::vector<std::uint32_t> methodFlags = FlagsOf(record.methods, record.methodCount);
  const std::vector<std::uint32_t> sharedMethodFlags = FlagsOf(record.sharedMethods, record.sharedMethodCount);
  const std::vector<std::uint32_t> propertyFlags = FlagsOf(record.properties, record.propertyCount);
  const std::vector<std::uint32_t> sharedPropertyFlags = FlagsOf(record.sharedProperties, record.sharedPropertyCount);

  RegisterClassChecked(noRecord ? nullptr : &record);

  const std::vector<std::string> lines = fuzzplatform::TakeLines();
  for (const std::string& line : lines) {
    if (!StartsWith(line, "Error: ") && !StartsWith(line, "Warning: ") && !StartsWith(line, "TVK Debug: "))
      Fail("a line without a known prefix: " + line);
    for (char c : line)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) Fail("a control character in a line: " + line);
  }

  if (noRecord || noPartName) {
    if (gRegistrations != 0) Fail("a refused record was registered");
    if (lines.size() != 1) Fail("a refused record wrote " + std::to_string(lines.size()) + " lines");
    if (std::memcmp(&before, &record, sizeof record) != 0) Fail("a refused record was changed");
    return 0;
  }
  if (gRegistrations != 1 || gRegistered != &record) Fail("the record was not registered exactly once");
  if (record.version != gSDKVersion) Fail("the version was not stamped");
  const std::size_t declared = before.dataSize;
  if (declared > std::numeric_limits<std::size_t>::max() - 15) {
    if (record.dataSize != declared) Fail("a data size near the top was changed");
  } else if (record.dataSize % 16 != 0 || record.dataSize < declared || record.dataSize - declared >= 16) {
    Fail("data size " + std::to_string(declared) + " became " + std::to_string(record.dataSize));
  }
  if (record.mFlags != AdaptedFlags(before.mFlags, version)) Fail("the class flags were not adapted by the rule");
  CheckAdapted("method", record.methods, record.methodCount, methodFlags, version);
  CheckAdapted("shared method", record.sharedMethods, record.sharedMethodCount, sharedMethodFlags, version);
  CheckAdapted("property", record.properties, record.propertyCount, propertyFlags, version);
  CheckAdapted("shared property", record.sharedProperties, record.sharedPropertyCount, sharedPropertyFlags, version);

  // Nothing else of the record is the library's to change.
  REALclassDefinition rest = record;
  rest.version = before.version;
  rest.dataSize = before.dataSize;
  rest.mFlags = before.mFlags;
  if (std::memcmp(&rest, &before, sizeof rest) != 0) Fail("a field other than version, size and flags changed");
  return 0;
}
