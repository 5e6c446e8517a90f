// Class records on their way to the host: every fault the checks report (exact lines), the flag
// rewriting for older hosts, the data-size rounding and the version stamp. Records are registered
// through the reference host's resolver, and what the host read at its own fixed offsets is
// compared with the record, so a layout that disagrees with the host's reader fails here.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "classdef/class_records.h"
#include "diag/diag_log.h"
#include "entry/host_api.h"
#include "entry/plugin_entry.h"
#include "plugin_state.h"
#include "refhost/refhost.h"
#include "test_platform.h"

namespace {

// Supplies one real, non-null address for the constructor, destructor, getter, setter, editor and
// method slots of the records. The body is empty because the cases look at whether a slot is
// filled and at the address the host reports, not at what the function does.
void InertBody() {}
// Wraps the function in the host's generic procedure type. Each call yields the same address, and
// it is not the one from REALStandardAccessor(), so a property whose getter and setter both come
// from here is outside the storage-offset check: "Mode" may carry param 100 with 8 bytes of data
// and draws no line.
REALproc Body() { return REALFunction(&InertBody); }

// Maps null to an empty string, since building a std::string from a null pointer is undefined.
// Null and "" look alike after this, so wherever the difference matters a separate comparison is
// made, such as nameNull and valueNull for attributes or hasSuper for the super class.
std::string Text(const char* text) { return text != nullptr ? text : ""; }
// The reference host reports pointers as plain integers, so the record's side is converted to the
// same form before comparing. This overload takes data addresses, such as that of the record
// itself.
std::uintptr_t Address(const void* address) { return reinterpret_cast<std::uintptr_t>(address); }
// Function pointers do not convert implicitly to const void*, so they need this overload. A null
// slot goes through it as well, which lets a missing getter or function be compared like a filled
// one.
std::uintptr_t Address(REALproc function) { return reinterpret_cast<std::uintptr_t>(function); }

// A clean class with every kind of table filled, so that a single change to it shows one fault.
// The tables are vectors so that a case can grow them past a limit. Not copyable: the record
// points into the object itself.
struct ProbeClass {
  // Two entries, so that a case can break index 0 or index 1 and the expected line proves which
  // index was reported. The messages for class attributes put the dot before the class name
  // (".Probe"), while those for members read "Probe.Ping".
  REALattribute classAttributes[2] = {
      {.name = "Author", .value = "Lead"},
      {.name = "Since", .value = "2021"},
  };
  REALattribute methodAttributes[1] = {{.name = "Note", .value = "pings"}};
  REALattribute propertyAttributes[1] = {{.name = "Unit", .value = "bytes"}};
  REALattribute constantAttributes[1] = {{.name = "Origin", .value = "fixed"}};
  REALattribute eventAttributes[1] = {{.name = "Hint", .value = "rare"}};
  // The number of names must agree with enumCount in the "Mode" property below. Cases break the
  // agreement from either side, by clearing the pointer or by setting the count to 0.
  const char* modeNames[2] = {"Small", "Large"};
  int unreadTable = 0;  // an address for the tables the library never reads

  // "Value" uses the standard accessors, so its param is a storage offset held against dataSize
  // with a width of 4: offset 0 ends at 4 and fits in 8, offset 4 ends at 8 and still fits, offset
  // 5 ends at 9 and is reported. Its flags 0x6 give 0x4 under the mask 0x70C, so it is noted when
  // the class flags are changed. "Mode" has flags 0 and its own accessors, so it takes part in
  // neither check.
  std::vector<REALproperty> properties = {
      {.name = "Value", .type = "Integer", .flags = 0x6,
       .getter = REALStandardAccessor(), .setter = REALStandardAccessor(), .param = 0,
       .attributeCount = 1, .attributes = propertyAttributes},
      {.name = "Mode", .type = "Integer", .flags = 0x0,
       .getter = Body(), .setter = Body(), .param = 0,
       .enumCount = 2, .enumEntries = modeNames},
  };
  // "Ping" carries flags 0x4 and an attribute table, "Pong" neither. The pair lets a case show
  // that one entry is reported while its neighbour is not, and makes "Pong" the plain entry to
  // repeat when the table grows, because it adds no attribute or flag lines.
  std::vector<REALmethodDefinition> methods = {
      {.function = Body(), .declaration = "Ping", .flags = 0x4,
       .attributeCount = 1, .attributes = methodAttributes},
      {.function = Body(), .declaration = "Pong(x as integer) as integer", .flags = 0x0},
  };
  std::vector<REALevent> events = {
      {.declaration = "Fired(reason as string)", .attributeCount = 1, .attributes = eventAttributes},
  };
  // The declaration is one string holding name and value, and the messages print it whole, hence
  // expected lines such as "Probe.kAnswer = 42 has an attribute without value!".
  std::vector<REALconstant> constants = {
      {.declaration = "kAnswer = 42", .attributeCount = 1, .attributes = constantAttributes},
  };
  // Shared methods go through the same messages as instance methods, so a fault here is told apart
  // only by the declaration, "Make as Probe". The flags 0x4 also make this entry appear in the
  // console notes, between the instance methods and the properties.
  std::vector<REALmethodDefinition> sharedMethods = {
      {.function = Body(), .declaration = "Make as Probe", .flags = 0x4},
  };
  // "Count" has a getter and no setter, and the clean record draws no line, so a missing setter is
  // accepted where a missing getter is not. "Debugging" has the 0x4 bit and would be noted in a
  // class with other flags but for its exact name; the lookalike case with a lower-case d shows
  // the difference.
  std::vector<REALproperty> sharedProperties = {
      {.name = "Count", .type = "Integer", .flags = 0x0, .getter = Body()},
      {.name = "Debugging", .type = "Boolean", .flags = 0x4, .getter = Body(), .setter = Body()},  // never noted
  };

  // Must stay below the tables: members are initialised in declaration order, and data() and
  // size() are read here once. Whoever resizes a vector later has to refresh the pointer and
  // count. Fields not named here, among them superName, forSystemUse, the event instances,
  // delegates and enums, keep their defaults, so those pairs agree. A dataSize of 8 is
  // deliberately no multiple of 16, so the rounding shows as 16, and mFlags 0x4 keeps the members
  // from being noted.
  REALclassDefinition record = {
      .version = kCurrentREALControlVersion,
      .name = "Probe",
      .dataSize = 8,
      .constructor = Body(),
      .destructor = Body(),
      .properties = properties.data(),
      .propertyCount = properties.size(),
      .methods = methods.data(),
      .methodCount = methods.size(),
      .events = events.data(),
      .eventCount = events.size(),
      .attributes = classAttributes,
      .attributeCount = std::size(classAttributes),
      .constants = constants.data(),
      .constantCount = constants.size(),
      .mFlags = 0x4,
      .sharedProperties = sharedProperties.data(),
      .sharedPropertyCount = sharedProperties.size(),
      .sharedMethods = sharedMethods.data(),
      .sharedMethodCount = sharedMethods.size(),
  };

  bool passNull = false;                   // hand the library a null record instead
  const char* partName = "NSNotification"; // null: register before part start-up

  // Declaring the copy constructor, even as deleted, suppresses the implicit default constructor,
  // so it has to be asked for. The deleted copies also leave the type without moves; a moved or
  // copied record would still point at the tables of the object it came from.
  ProbeClass() = default;
  ProbeClass(const ProbeClass&) = delete;
  ProbeClass& operator=(const ProbeClass&) = delete;

  // `count` methods like "Pong", pointed to by the record.
  void SetMethodCount(std::size_t count) {
    methods.assign(count, methods[1]);
    // The vector may have moved its storage while growing, which leaves the record's old pointer
    // dangling, so pointer and count are both taken again. With 1000 entries the record passes,
    // with 1001 it gets the methodCount line and nothing else.
    record.methods = methods.data();
    record.methodCount = methods.size();
  }
  // Fills the table with identical constants that have no attributes, so the count is the only
  // thing that can be reported: 2000 entries draw no line, 2001 draw one. The record's pointer and
  // count are refreshed for the same reason as in SetMethodCount.
  void SetConstantCount(std::size_t count) {
    constants.assign(count, {.declaration = "kLimit = 1"});
    record.constants = constants.data();
    record.constantCount = constants.size();
  }
  // Clears pointer and count together, since either one alone would be reported as a mismatched
  // pair. Cases with a data size of 0 need this, because "Value" at offset 0 takes 4 bytes and
  // would draw the offset line "0 0". The vector itself and the shared properties stay as they
  // are.
  void RemoveProperties() {
    record.properties = nullptr;
    record.propertyCount = 0;
  }
};

// ---- What the host read -------------------------------------------------------------------

void ExpectAttributesRead(const std::vector<refhost::AttributeInfo>& seen, const REALattribute* table,
                          std::size_t count) {
  // The host follows no null table; the library leaves such a pair to its diagnostic line.
  const std::size_t expected = table != nullptr ? count : 0;
  // An ASSERT leaves only this helper, not the calling test. It is needed before the loop, which
  // indexes `seen` up to the expected count; the callers go on to compare their remaining fields.
  ASSERT_EQ(seen.size(), expected);
  for (std::size_t i = 0; i < expected; ++i) {
    SCOPED_TRACE("attribute " + std::to_string(i));
    EXPECT_EQ(seen[i].name, Text(table[i].name));
    // Text() turns a null name into "", so the line above would accept an empty string from the
    // host in place of a null. This flag keeps the two apart, which the cases with nulled
    // attribute names depend on.
    EXPECT_EQ(seen[i].nameNull, table[i].name == nullptr);
    EXPECT_EQ(seen[i].value, Text(table[i].value));
    EXPECT_EQ(seen[i].valueNull, table[i].value == nullptr);
  }
}

// Serves the instance and the shared property tables alike; the caller's trace tells which of them
// failed. A null table with a count, as in "PropertiesNullWithCount", is expected to arrive as no
// properties at all, and a table with count 0 likewise.
void ExpectPropertiesRead(const std::vector<refhost::PropertyInfo>& seen, const REALproperty* table,
                          std::size_t count) {
  const std::size_t expected = table != nullptr ? count : 0;
  ASSERT_EQ(seen.size(), expected);
  for (std::size_t i = 0; i < expected; ++i) {
    SCOPED_TRACE("property " + std::to_string(i));
    const REALproperty& property = table[i];
    EXPECT_EQ(seen[i].name, Text(property.name));
    EXPECT_EQ(seen[i].type, Text(property.type));
    EXPECT_EQ(seen[i].flags, property.flags);
    EXPECT_EQ(seen[i].getter, Address(property.getter));
    EXPECT_EQ(seen[i].setter, Address(property.setter));
    // The host decides by itself whether an accessor is the standard one, and its answer must
    // agree with the library's IsStandardAccessor. Comparing addresses alone would not show a
    // disagreement about what the address means.
    EXPECT_EQ(seen[i].standardGetter, IsStandardAccessor(property.getter));
    EXPECT_EQ(seen[i].standardSetter, IsStandardAccessor(property.setter));
    // Compared at full width. The offset check looks at the low 32 bits only, so 0x1'0000'0004
    // passes there as 4, yet the host must still receive the whole value.
    EXPECT_EQ(seen[i].param, static_cast<std::int64_t>(property.param));
    // Each entry owns its attribute table, so the nested call runs inside this entry's trace and a
    // failure names both the property and the attribute index.
    ExpectAttributesRead(seen[i].attributes, property.attributes, property.attributeCount);
  }
}

// Used for instance and shared methods, which have the same entry type. The expected flags are
// read from the table after registration, so where an entry's flags were rewritten for the host,
// the rewritten word is what must have been read.
void ExpectMethodsRead(const std::vector<refhost::MethodInfo>& seen, const REALmethodDefinition* table,
                       std::size_t count) {
  const std::size_t expected = table != nullptr ? count : 0;
  ASSERT_EQ(seen.size(), expected);
  for (std::size_t i = 0; i < expected; ++i) {
    SCOPED_TRACE("method " + std::to_string(i));
    const REALmethodDefinition& method = table[i];
    EXPECT_EQ(seen[i].declaration, Text(method.declaration));
    EXPECT_EQ(seen[i].flags, method.flags);
    EXPECT_EQ(seen[i].function, Address(method.function));
    // None of the records here fills setterFunction, so this comparison expects an empty slot. It
    // still guards the layout: a host reading this field at a wrong offset would likely pick up a
    // neighbouring, filled field.
    EXPECT_EQ(seen[i].setter, Address(method.setterFunction));
    ExpectAttributesRead(seen[i].attributes, method.attributes, method.attributeCount);
  }
}

// Everything the host read from `record` (as it stands after registration) matches it field by
// field. The host reads raw bytes at its own offsets, so a field out of place fails here.
void ExpectHostRead(const refhost::ClassInfo& seen, const REALclassDefinition& record) {
  // The host must have been given this very record and not a copy. Registration rewrites version,
  // data size and flags in place, and the comparisons below take their expected values from the
  // same object.
  EXPECT_EQ(seen.recordAddress, Address(&record));
  EXPECT_EQ(seen.version, record.version);
  EXPECT_EQ(seen.name, Text(record.name));
  // Kept apart from the name comparison, because a null superName and an empty one both become ""
  // in Text().
  EXPECT_EQ(seen.hasSuper, record.superName != nullptr);
  EXPECT_EQ(seen.superName, Text(record.superName));
  EXPECT_EQ(seen.dataSize, record.dataSize);
  EXPECT_EQ(seen.forSystemUse, record.forSystemUse);
  EXPECT_EQ(seen.flags, record.mFlags);
  EXPECT_EQ(seen.constructor, Address(record.constructor));
  EXPECT_EQ(seen.destructor, Address(record.destructor));
  {
    // The braces end the trace after each table, so a failure in a later table is not reported
    // under an earlier heading. A fatal failure inside a helper returns here, and the other tables
    // are still compared.
    SCOPED_TRACE("properties");
    ExpectPropertiesRead(seen.properties, record.properties, record.propertyCount);
  }
  {
    SCOPED_TRACE("shared properties");
    ExpectPropertiesRead(seen.sharedProperties, record.sharedProperties, record.sharedPropertyCount);
  }
  {
    SCOPED_TRACE("methods");
    ExpectMethodsRead(seen.methods, record.methods, record.methodCount);
  }
  {
    SCOPED_TRACE("shared methods");
    ExpectMethodsRead(seen.sharedMethods, record.sharedMethods, record.sharedMethodCount);
  }
  {
    SCOPED_TRACE("class attributes");
    ExpectAttributesRead(seen.attributes, record.attributes, record.attributeCount);
  }
  // Events and constants are compared inline by declaration, under the same rule as the helpers: a
  // null table counts as empty whatever its count says. Here the ASSERT does leave this function,
  // so a wrong number of events also skips the constants.
  const std::size_t events = record.events != nullptr ? record.eventCount : 0;
  ASSERT_EQ(seen.events.size(), events);
  for (std::size_t i = 0; i < events; ++i) EXPECT_EQ(seen.events[i].declaration, Text(record.events[i].declaration));
  const std::size_t constants = record.constants != nullptr ? record.constantCount : 0;
  ASSERT_EQ(seen.constants.size(), constants);
  for (std::size_t i = 0; i < constants; ++i)
    EXPECT_EQ(seen.constants[i].declaration, Text(record.constants[i].declaration));
}

// ---- Fixture ------------------------------------------------------------------------------

class RegistrationTest : public ::testing::Test {
 protected:
  // The library's state and the platform's captured lines are global, so they are cleared before
  // each test as well as after it. Neither a test from another suite that left something behind
  // nor one that failed halfway can change the lines expected here.
  void SetUp() override {
    ResetPluginState();
    testplatform::Reset();
  }
  // Runs while host_ still exists, because the fixture's members are destroyed only after
  // TearDown. The globals that StartHost pointed at the host are therefore reset before the host
  // goes away.
  void TearDown() override {
    ResetPluginState();
    testplatform::Reset();
  }

  // A host of `version` serving the entry points, and the library's globals as REALPluginMain and
  // part start-up leave them; no line is pending afterwards.
  refhost::Host& StartHost(double version, const char* partName = "NSNotification") {
    // The order matters from here on: the old host goes first, then the library's state is
    // cleared, and only then is the new host built and the globals set. Resetting the state any
    // later would wipe the resolver and versions assigned below.
    host_.reset();
    ResetPluginState();
    refhost::Options options;
    options.version = version;
    // Built in place inside the optional, so the reference returned at the end stays valid until
    // the next StartHost or the end of the test.
    host_.emplace(options);
    gResolver = &refhost::Host::Resolve;
    gHostVersion = version;
    // Derived from the host version and not passed in, so the tests use the library's own mapping.
    // This level later replaces the version in each registered record, for example 13 for host
    // 2021.02.
    gSDKVersion = SDKLevelForHostVersion(version);
    // Comes after the resolver and versions are in place, as part start-up would in a running
    // host. With a null partName it is left out, which is the state behind the "gpartname is nil"
    // refusal.
    if (partName != nullptr) PluginPartInit(partName);
    // Discards whatever start-up wrote. The tests compare the complete list of lines, so a single
    // leftover line would fail them.
    testplatform::TakeLines();
    return *host_;
  }

  // Optional because the host's version is known only inside the test body, after the fixture has
  // been constructed.
  std::optional<refhost::Host> host_;
};

// At or above 2020.02, so 0x308 reaches the host unchanged and only 0x40000 is rewritten. The
// fault cases and the size cases run against this host, for which the version stamp is 13.
constexpr double kCurrentHost = 2021.02;

// ---- Faulty records -----------------------------------------------------------------------

struct FaultCase {
  const char* fault;                // what is wrong with the record (the case's name)
  // A plain function pointer, so the lambdas in the table cannot capture; they change only the
  // probe they are given. Each one starts from a fresh clean ProbeClass, which keeps the cases
  // independent of their order.
  void (*apply)(ProbeClass&);
  std::vector<std::string> lines;   // exactly these, in this order
  bool registered = true;           // the two refusals aside, every record reaches the host
};

// The fault text becomes the last part of the test's name, so it must be unique in the table and
// consist of letters, digits and underscores only, as GoogleTest requires.
std::string PrintCaseName(const ::testing::TestParamInfo<FaultCase>& info) { return info.param.fault; }
// GoogleTest finds this by argument-dependent lookup. Without it a failing row would be printed as
// raw bytes, since it has no printer for the struct.
void PrintTo(const FaultCase& row, std::ostream* out) { *out << row.fault; }

class FaultyRecordTest : public RegistrationTest, public ::testing::WithParamInterface<FaultCase> {};

// Drives one row through the whole path: build a clean class, break it, start the host, register,
// then compare lines and record. "Anyway" is the rule being held: a fault is reported but does not
// stop registration, except for the rows marked with registered = false.
TEST_P(FaultyRecordTest, WritesExactlyItsLinesAndRegistersAnyway) {
  const FaultCase& row = GetParam();
  auto probe = std::make_unique<ProbeClass>();
  // Must run before StartHost, because a case may clear partName, and part start-up reads it in
  // the next statement.
  row.apply(*probe);
  refhost::Host& host = StartHost(kCurrentHost, probe->partName);

  RegisterClassChecked(probe->passNull ? nullptr : &probe->record);

  // Comparing the whole vector checks wording, number and order at once, and an empty list in the
  // row means that nothing may be written. It runs before the registration checks, so the lines
  // are compared even if the host received nothing.
  EXPECT_EQ(testplatform::TakeLines(), row.lines);
  if (!row.registered) {
    EXPECT_TRUE(host.classes().empty());
    // A refused record is left exactly as declared.
    EXPECT_EQ(probe->record.version, kCurrentREALControlVersion);
    // A record that had passed through the preparation would show 16 here, the rounded form of 8.
    EXPECT_EQ(probe->record.dataSize, 8u);
    return;
  }
  // Has to be fatal, since the first class is indexed right below.
  ASSERT_EQ(host.classes().size(), 1u);
  EXPECT_EQ(host.classes()[0].registrations, 1);
  // The stamp replaces whatever was declared, including the 14 in "Version14". That declared value
  // is reported first, so the check must happen before the overwrite.
  EXPECT_EQ(probe->record.version, gSDKVersion);
  // The record is passed as it stands now, with size, version and flags already adapted. This
  // confirms that a faulty record arrives intact, null tables and odd counts included.
  ExpectHostRead(host.classes()[0], probe->record);
}

// The messages name the class "Probe" throughout; the console notes carry the prefix, the text's
// own trailing space and the note's separating space.
const FaultCase kFaultCases[] = {
    // Refusals.
    {.fault = "NullRecord", .apply = [](ProbeClass& p) { p.passNull = true; },
     .lines = {"Error: A class registered is nil."}, .registered = false},
    {.fault = "NoPartName", .apply = [](ProbeClass& p) { p.partName = nullptr; },
     .lines = {"Error: gpartname is nil!? Probe"}, .registered = false},
    {.fault = "NoPartNameNoClassName",
     .apply = [](ProbeClass& p) { p.partName = nullptr; p.record.name = nullptr; },
     .lines = {"Error: gpartname is nil!? (null)"}, .registered = false},

    // The record's own fields.
    {.fault = "Version14", .apply = [](ProbeClass& p) { p.record.version = 14; },
     .lines = {"Error: The class Probe has the wrong kCurrentREALControlVersion: 14 vs. 15"}},
    {.fault = "NoName", .apply = [](ProbeClass& p) { p.record.name = nullptr; },
     .lines = {"Error: A class without name."}},
    {.fault = "NoNameVersion14", .apply = [](ProbeClass& p) { p.record.name = nullptr; p.record.version = 14; },
     .lines = {"Error: The class (null) has the wrong kCurrentREALControlVersion: 14 vs. 15",
               "Error: A class without name."}},
    {.fault = "ForSystemUse7", .apply = [](ProbeClass& p) { p.record.forSystemUse = 7; },
     .lines = {"Error: The class Probe has the wrong forSystemUse value: 7"}},
    {.fault = "ForSystemUsePrintedAsLow32Bits",
     .apply = [](ProbeClass& p) { p.record.forSystemUse = std::size_t{0x1'0000'0005}; },
     .lines = {"Error: The class Probe has the wrong forSystemUse value: 5"}},

    // Every (table, count) pair: a count without a table, and a table without a count.
    {.fault = "PropertiesNullWithCount", .apply = [](ProbeClass& p) { p.record.properties = nullptr; },
     .lines = {"Error: The class Probe has the wrong propertyCount value: 2"}},
    {.fault = "PropertiesWithCountZero", .apply = [](ProbeClass& p) { p.record.propertyCount = 0; },
     .lines = {"Error: The class Probe has the wrong propertyCount value: 0"}},
    {.fault = "MethodsNullWithCount3",  // no entry is read: a read through null would crash here
     .apply = [](ProbeClass& p) { p.record.methods = nullptr; p.record.methodCount = 3; },
     .lines = {"Error: The class Probe has the wrong methodCount value: 3", "Error: method Probe.0 is NULL."}},
    {.fault = "MethodsNullWithCountAbove32Bits",
     .apply = [](ProbeClass& p) { p.record.methods = nullptr; p.record.methodCount = std::size_t{0x1'0000'0003}; },
     .lines = {"Error: The class Probe has the wrong methodCount value: 3", "Error: method Probe.0 is NULL."}},
    {.fault = "MethodsWithCountZero", .apply = [](ProbeClass& p) { p.record.methodCount = 0; },
     .lines = {"Error: The class Probe has the wrong methodCount value: 0"}},
    {.fault = "EventsNullWithCount", .apply = [](ProbeClass& p) { p.record.events = nullptr; p.record.eventCount = 2; },
     .lines = {"Error: The class Probe has the wrong eventCount value: 2"}},
    {.fault = "EventsWithCountZero", .apply = [](ProbeClass& p) { p.record.eventCount = 0; },
     .lines = {"Error: The class Probe has the wrong eventCount value: 0"}},
    {.fault = "EventInstancesNullWithCount", .apply = [](ProbeClass& p) { p.record.eventInstanceCount = 2; },
     .lines = {"Error: The class Probe has the wrong eventInstanceCount value: 2"}},
    {.fault = "EventInstancesWithCountZero", .apply = [](ProbeClass& p) { p.record.eventInstances = &p.unreadTable; },
     .lines = {"Error: The class Probe has the wrong eventInstanceCount value: 0"}},
    {.fault = "ConstantsNullWithCount",
     .apply = [](ProbeClass& p) { p.record.constants = nullptr; p.record.constantCount = 2; },
     .lines = {"Error: The class Probe has the wrong constantCount value: 2", "Error: Constant Probe.0 is NULL."}},
    {.fault = "ConstantsWithCountZero", .apply = [](ProbeClass& p) { p.record.constantCount = 0; },
     .lines = {"Error: The class Probe has the wrong constantCount value: 0"}},
    {.fault = "SharedPropertiesNullWithCount", .apply = [](ProbeClass& p) { p.record.sharedProperties = nullptr; },
     .lines = {"Error: The class Probe has the wrong sharedPropertyCounttionCount value: 2"}},
    {.fault = "SharedPropertiesWithCountZero", .apply = [](ProbeClass& p) { p.record.sharedPropertyCount = 0; },
     .lines = {"Error: The class Probe has the wrong sharedPropertyCounttionCount value: 0"}},
    {.fault = "SharedMethodsNullWithCount",
     .apply = [](ProbeClass& p) { p.record.sharedMethods = nullptr; p.record.sharedMethodCount = 2; },
     .lines = {"Error: The class Probe has the wrong sharedMethodCount value: 2", "Error: method Probe.0 is NULL."}},
    {.fault = "SharedMethodsWithCountZero", .apply = [](ProbeClass& p) { p.record.sharedMethodCount = 0; },
     .lines = {"Error: The class Probe has the wrong sharedMethodCount value: 0"}},
    {.fault = "AttributesNullWithCount5",  // the class-extension line follows the count line
     .apply = [](ProbeClass& p) { p.record.attributes = nullptr; p.record.attributeCount = 5; },
     .lines = {"Error: The class Probe has the wrong attributeCount value: 5",
               "Error: The class extension Probe has wrong attributes: 5"}},
    {.fault = "AttributesWithCountZero", .apply = [](ProbeClass& p) { p.record.attributeCount = 0; },
     .lines = {"Error: The class Probe has the wrong attributeCount value: 0",
               "Error: The class extension Probe has wrong attributes: 0"}},
    {.fault = "DelegatesNullWithCount", .apply = [](ProbeClass& p) { p.record.delegateCount = 2; },
     .lines = {"Error: The class Probe has the wrong delegateCount value: 2"}},
    {.fault = "DelegatesWithCountZero", .apply = [](ProbeClass& p) { p.record.delegates = &p.unreadTable; },
     .lines = {"Error: The class Probe has the wrong delegateCount value: 0"}},
    {.fault = "EnumsNullWithCount", .apply = [](ProbeClass& p) { p.record.enumCount = 2; },
     .lines = {"Error: The class Probe has the wrong enumCount value: 2"}},
    {.fault = "EnumsWithCountZero", .apply = [](ProbeClass& p) { p.record.enums = &p.unreadTable; },
     .lines = {"Error: The class Probe has the wrong enumCount value: 0"}},
    {.fault = "PairFaultsInTableOrder",
     .apply = [](ProbeClass& p) { p.record.enumCount = 1; p.record.properties = nullptr; p.record.delegateCount = 1; },
     .lines = {"Error: The class Probe has the wrong propertyCount value: 2",
               "Error: The class Probe has the wrong delegateCount value: 1",
               "Error: The class Probe has the wrong enumCount value: 1"}},

    // Limits.
    {.fault = "Methods1000Pass", .apply = [](ProbeClass& p) { p.SetMethodCount(1000); }, .lines = {}},
    {.fault = "Methods1001", .apply = [](ProbeClass& p) { p.SetMethodCount(1001); },
     .lines = {"Error: The class Probe has the wrong methodCount value: 1001"}},
    {.fault = "Constants2000Pass", .apply = [](ProbeClass& p) { p.SetConstantCount(2000); }, .lines = {}},
    {.fault = "Constants2001", .apply = [](ProbeClass& p) { p.SetConstantCount(2001); },
     .lines = {"Error: The class Probe has the wrong constantCount value: 2001"}},

    // Subclass data size.
    {.fault = "SubclassOfTVKWithoutData",
     .apply = [](ProbeClass& p) { p.record.superName = "NSNotificationCenterTVK"; p.record.dataSize = 0; p.RemoveProperties(); },
     .lines = {}},
    {.fault = "SubclassOfTVKWithData", .apply = [](ProbeClass& p) { p.record.superName = "NSNotificationCenterTVK"; },
     .lines = {"Warning: The subclass Probe of NSNotificationCenterTVK has data size: 8"}},
    {.fault = "SubclassOfInnerTVKWithData", .apply = [](ProbeClass& p) { p.record.superName = "MyTVKBase"; },
     .lines = {"Warning: The subclass Probe of MyTVKBase has data size: 8"}},
    {.fault = "SubclassOfOtherWithData", .apply = [](ProbeClass& p) { p.record.superName = "Dictionary"; },
     .lines = {}},

    // The attribute rule, for the class and each kind of member.
    {.fault = "ClassAttributeWithoutName", .apply = [](ProbeClass& p) { p.classAttributes[0].name = nullptr; },
     .lines = {"Error: .Probe has an attribute without name! Index: 0"}},
    {.fault = "ClassAttributeWithoutValue", .apply = [](ProbeClass& p) { p.classAttributes[0].value = nullptr; },
     .lines = {"Error: .Probe has an attribute without value! Name: Author Index: 0"}},
    {.fault = "ClassAttributeWithoutEither",
     .apply = [](ProbeClass& p) { p.classAttributes[1] = {.name = nullptr, .value = nullptr}; },
     .lines = {"Error: .Probe has an attribute without name! Index: 1",
               "Error: .Probe has an attribute without value! Name: (null) Index: 1"}},
    {.fault = "MethodAttributeWithoutValue", .apply = [](ProbeClass& p) { p.methodAttributes[0].value = nullptr; },
     .lines = {"Error: Probe.Ping has an attribute without value! Name: Note Index: 0"}},
    {.fault = "PropertyAttributeWithoutName", .apply = [](ProbeClass& p) { p.propertyAttributes[0].name = nullptr; },
     .lines = {"Error: Probe.Value has an attribute without name! Index: 0"}},
    {.fault = "ConstantAttributeWithoutValue", .apply = [](ProbeClass& p) { p.constantAttributes[0].value = nullptr; },
     .lines = {"Error: Probe.kAnswer = 42 has an attribute without value! Name: Origin Index: 0"}},
    {.fault = "EventAttributeWithoutName", .apply = [](ProbeClass& p) { p.eventAttributes[0].name = nullptr; },
     .lines = {"Error: Probe.Fired(reason as string) has an attribute without name! Index: 0"}},

    // Methods (and shared methods, which share the messages).
    {.fault = "MethodWithoutDeclaration", .apply = [](ProbeClass& p) { p.methods[1].declaration = nullptr; },
     .lines = {"Error: The method Probe.1 has nil declaration."}},
    {.fault = "MethodWithoutDeclarationOrFunction",
     .apply = [](ProbeClass& p) { p.methods[1].declaration = nullptr; p.methods[1].function = nullptr; },
     .lines = {"Error: The method Probe.1 has nil declaration.", "Error: The method Probe.(null) has nil function."}},
    {.fault = "MethodWithoutFunction", .apply = [](ProbeClass& p) { p.methods[0].function = nullptr; },
     .lines = {"Error: The method Probe.Ping has nil function."}},
    {.fault = "MethodAttributesNullWithCount", .apply = [](ProbeClass& p) { p.methods[0].attributes = nullptr; p.methods[0].attributeCount = 2; },
     .lines = {"Error: The method Probe.Ping has the wrong attributeCount value: 2"}},
    {.fault = "MethodAttributesWithCountZero", .apply = [](ProbeClass& p) { p.methods[0].attributeCount = 0; },
     .lines = {"Error: The method Probe.Ping has the wrong attributeCount value: 0"}},
    {.fault = "SharedMethodWithoutFunction", .apply = [](ProbeClass& p) { p.sharedMethods[0].function = nullptr; },
     .lines = {"Error: The method Probe.Make as Probe has nil function."}},

    // Properties (and shared properties, likewise).
    {.fault = "PropertyWithoutName", .apply = [](ProbeClass& p) { p.properties[1].name = nullptr; },
     .lines = {"Error: The property Probe.1 has nil name."}},
    {.fault = "PropertyWithoutGetter", .apply = [](ProbeClass& p) { p.properties[1].getter = nullptr; },
     .lines = {"Error: The property Probe.Mode has nil getter."}},
    {.fault = "PropertyWithoutType", .apply = [](ProbeClass& p) { p.properties[1].type = nullptr; },
     .lines = {"Error: The property Probe.1 has nil type."}},
    {.fault = "PropertyWithEditor", .apply = [](ProbeClass& p) { p.properties[1].editor = Body(); },
     .lines = {"Error: The property Probe.Mode has editor."}},
    {.fault = "PropertyEnumEntriesNullWithCount", .apply = [](ProbeClass& p) { p.properties[1].enumEntries = nullptr; p.properties[1].enumCount = 3; },
     .lines = {"Error: The property Probe.Mode has wrong enumCount: 3"}},
    {.fault = "PropertyEnumEntriesWithCountZero", .apply = [](ProbeClass& p) { p.properties[1].enumCount = 0; },
     .lines = {"Error: The property Probe.Mode has wrong enumCount: 0"}},
    {.fault = "PropertyAttributesNullWithCount", .apply = [](ProbeClass& p) { p.properties[0].attributes = nullptr; p.properties[0].attributeCount = 2; },
     .lines = {"Error: The property Probe.Value has attributes: 2"}},
    {.fault = "SharedPropertyWithoutType", .apply = [](ProbeClass& p) { p.sharedProperties[0].type = nullptr; },
     .lines = {"Error: The property Probe.0 has nil type."}},

    // Constants and events.
    {.fault = "ConstantWithoutDeclaration", .apply = [](ProbeClass& p) { p.constants[0].declaration = nullptr; },
     .lines = {"Error: The constant Probe.0 has nil declaration."}},
    {.fault = "ConstantAttributesNullWithCount", .apply = [](ProbeClass& p) { p.constants[0].attributes = nullptr; p.constants[0].attributeCount = 2; },
     .lines = {"Error: The constant Probe.kAnswer = 42 has the wrong attributeCount value: 2"}},
    {.fault = "EventWithoutDeclaration", .apply = [](ProbeClass& p) { p.events[0].declaration = nullptr; },
     .lines = {"Error: The event Probe.0 has nil declaration."}},
    {.fault = "EventAttributesNullWithCount", .apply = [](ProbeClass& p) { p.events[0].attributes = nullptr; p.events[0].attributeCount = 2; },
     .lines = {"Error: The event Probe.Fired(reason as string) has the wrong attributeCount value: 2"}},

    // The order of the member checks: methods, properties, constants, events, shared methods,
    // shared properties.
    {.fault = "MemberFaultsInTableOrder",
     .apply = [](ProbeClass& p) {
       // The faults are set in exactly the reverse of the expected order, so the sequence of the
       // lines can come only from the order of the checks and not from the order of these
       // assignments.
       p.sharedProperties[0].type = nullptr;
       p.sharedMethods[0].function = nullptr;
       p.events[0].declaration = nullptr;
       p.constants[0].declaration = nullptr;
       // A property without a type is named by its index, giving "Probe.1", even though its name
       // "Mode" is present. The shared property above is reported in the same form as "Probe.0".
       p.properties[1].type = nullptr;
       // A method without a function is named by its declaration instead, so the whole "Pong(x as
       // integer) as integer" appears in the first expected line.
       p.methods[1].function = nullptr;
     },
     .lines = {"Error: The method Probe.Pong(x as integer) as integer has nil function.",
               "Error: The property Probe.1 has nil type.",
               "Error: The constant Probe.0 has nil declaration.",
               "Error: The event Probe.0 has nil declaration.",
               "Error: The method Probe.Make as Probe has nil function.",
               "Error: The property Probe.0 has nil type."}},

    // Console safety: members flagged exactly 0x4 (within 0x70C) in a class with other bits.
    {.fault = "ConsoleSafeMembersInUnsafeClass", .apply = [](ProbeClass& p) { p.record.mFlags = 0x308; },
     .lines = {"TVK Debug: Console-safe method in console-unsafe class:  Probe, Ping",
               "TVK Debug: Console-safe shared method in console-unsafe class:  Probe, Make as Probe",
               "TVK Debug: Console-safe property in console-unsafe class:  Probe, Value"}},
    {.fault = "ConsoleSafeSharedPropertyInUnsafeClass",
     .apply = [](ProbeClass& p) { p.record.mFlags = 0x308; p.sharedProperties[0].flags = 0x4; },
     .lines = {"TVK Debug: Console-safe method in console-unsafe class:  Probe, Ping",
               "TVK Debug: Console-safe shared method in console-unsafe class:  Probe, Make as Probe",
               "TVK Debug: Console-safe property in console-unsafe class:  Probe, Value",
               "TVK Debug: Console-safe shared property in console-unsafe class:  Probe, Count"}},
    {.fault = "DebuggingLookalikeIsNoted",  // only the exact name is passed over
     .apply = [](ProbeClass& p) { p.record.mFlags = 0x200; p.sharedProperties[1].name = "debugging"; },
     .lines = {"TVK Debug: Console-safe method in console-unsafe class:  Probe, Ping",
               "TVK Debug: Console-safe shared method in console-unsafe class:  Probe, Make as Probe",
               "TVK Debug: Console-safe property in console-unsafe class:  Probe, Value",
               "TVK Debug: Console-safe shared property in console-unsafe class:  Probe, debugging"}},
    {.fault = "DebuggingInstancePropertyIsNoted",  // only a shared property of that name is passed over
     .apply = [](ProbeClass& p) { p.record.mFlags = 0x308; p.properties[0].name = "Debugging"; },
     .lines = {"TVK Debug: Console-safe method in console-unsafe class:  Probe, Ping",
               "TVK Debug: Console-safe shared method in console-unsafe class:  Probe, Make as Probe",
               "TVK Debug: Console-safe property in console-unsafe class:  Probe, Debugging"}},
    {.fault = "DeclaredFlagsAreChecked",  // 0x40000 is checked as declared, before it becomes 0x4
     .apply = [](ProbeClass& p) { p.record.mFlags = 0x40000; p.methods[1].flags = 0x40000; },
     .lines = {"TVK Debug: Console-safe method in console-unsafe class:  Probe, Ping",
               "TVK Debug: Console-safe shared method in console-unsafe class:  Probe, Make as Probe",
               "TVK Debug: Console-safe property in console-unsafe class:  Probe, Value"}},
    {.fault = "ConsoleSafetyMask",  // 0x80 lies outside the mask, 0x8 and 0x400 inside it
     .apply = [](ProbeClass& p) {
       // Nonzero and without the 0x4 bit, which is what makes the class one whose members are
       // noted. With 0 or with 0x4 there would be no notes and the member flags below would prove
       // nothing.
       p.record.mFlags = 0x8;
       // 0x84 & 0x70C is 0x4, an exact match, so "Ping" is noted: the extra 0x80 is ignored.
       p.methods[0].flags = 0x84;
       // 0x40C & 0x70C stays 0x40C. The 0x4 bit is set, but 0x400 and 0x8 are also inside the
       // mask, so "Pong" is not noted.
       p.methods[1].flags = 0x40C;
       // 0xC & 0x70C stays 0xC, so 0x8 alone beside 0x4 is enough to keep the shared method out of
       // the notes.
       p.sharedMethods[0].flags = 0xC;
       // 0x404 & 0x70C stays 0x404, the matching proof for the 0x400 bit by itself. It leaves
       // "Ping" as the only note of this case.
       p.properties[0].flags = 0x404;
     },
     .lines = {"TVK Debug: Console-safe method in console-unsafe class:  Probe, Ping"}},
    {.fault = "ConsoleSafeClassGetsNoNote", .apply = [](ProbeClass& p) { p.record.mFlags = 0x4; }, .lines = {}},
    {.fault = "ClassFlagsZeroGetsNoNote", .apply = [](ProbeClass& p) { p.record.mFlags = 0; }, .lines = {}},

    // Storage offsets of standard accessors, 4 bytes wide, in the declared data size.
    {.fault = "Offset4In8Passes", .apply = [](ProbeClass& p) { p.properties[0].param = 4; }, .lines = {}},
    {.fault = "Offset5In8", .apply = [](ProbeClass& p) { p.properties[0].param = 5; },
     .lines = {"Error: Offset for variable too big: Probe.Value 5 8"}},
    {.fault = "OffsetReadAsLow32Bits",
     .apply = [](ProbeClass& p) { p.properties[0].param = std::intptr_t{0x1'0000'0004}; }, .lines = {}},
    {.fault = "OffsetWithStandardSetterOnly",
     .apply = [](ProbeClass& p) { p.properties[0].getter = Body(); p.properties[0].param = 5; },
     .lines = {"Error: Offset for variable too big: Probe.Value 5 8"}},
    {.fault = "OffsetWithoutStandardAccessorIgnored", .apply = [](ProbeClass& p) { p.properties[1].param = 100; },
     .lines = {}},
    {.fault = "OffsetAgainstDeclaredSize",  // 17 rounds to 32, but the offset is held to 17
     .apply = [](ProbeClass& p) { p.record.dataSize = 17; p.properties[0].param = 14; },
     .lines = {"Error: Offset for variable too big: Probe.Value 14 17"}},
    {.fault = "OffsetWithoutData", .apply = [](ProbeClass& p) { p.record.dataSize = 0; },
     .lines = {"Error: Offset for variable too big: Probe.Value 0 0"}},
};

// Each row becomes a test of its own, named like
// registration/FaultyRecordTest.WritesExactlyItsLinesAndRegistersAnyway/NullRecord, so one fault
// can be run alone with a filter.
INSTANTIATE_TEST_SUITE_P(registration, FaultyRecordTest, ::testing::ValuesIn(kFaultCases), PrintCaseName);

// ---- A clean record -----------------------------------------------------------------------

struct LevelCase {
  // Handed to StartHost, which derives the level from it. The level in the row is written out as a
  // literal, so the mapping itself is tested and not merely compared with its own result.
  double hostVersion;
  std::int32_t level;  // what replaces the declared 15
};

void PrintTo(const LevelCase& row, std::ostream* out) { *out << "host " << row.hostVersion << ", level " << row.level; }

class CleanRecordTest : public RegistrationTest, public ::testing::WithParamInterface<LevelCase> {};

// The counterpart to the fault table: an untouched ProbeClass must be silent on old and new hosts
// alike. If the clean record ever drew a line, that line would also turn up in the fault cases, so
// look here first when many of them fail together.
TEST_P(CleanRecordTest, WritesNothingAndArrivesOnceRoundedAndStamped) {
  ProbeClass probe;
  refhost::Host& host = StartHost(GetParam().hostVersion);

  RegisterClassChecked(&probe.record);

  EXPECT_EQ(testplatform::TakeLines(), std::vector<std::string>{});
  ASSERT_EQ(host.classes().size(), 1u);
  // Looks the class up by name, which fails if the host read the name from a wrong place. The
  // ASSERT after it protects the dereferences that follow.
  const refhost::ClassInfo* seen = host.findClass("Probe");
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->registrations, 1);
  EXPECT_EQ(seen->version, GetParam().level);
  EXPECT_EQ(seen->dataSize, 16u);
  // Size and version are checked on both sides: in what the host read, and in the record itself.
  // Together they show that the record was changed in place before the host was called.
  EXPECT_EQ(probe.record.version, GetParam().level);
  EXPECT_EQ(probe.record.dataSize, 16u);
  // Nothing else about the record changes: every field as declared, read at the host's offsets.
  EXPECT_EQ(seen->flags, 0x4u);
  // Literal counts, because ExpectHostRead takes its expectations from the record after
  // registration and would accept a count changed there. Two shared properties also show that
  // "Debugging", though passed over by the notes, still reaches the host.
  EXPECT_EQ(seen->properties.size(), 2u);
  EXPECT_EQ(seen->methods.size(), 2u);
  EXPECT_EQ(seen->sharedProperties.size(), 2u);
  EXPECT_EQ(seen->sharedMethods.size(), 1u);
  EXPECT_EQ(seen->events.size(), 1u);
  EXPECT_EQ(seen->constants.size(), 1u);
  EXPECT_EQ(seen->attributes.size(), 2u);
  ExpectHostRead(*seen, probe.record);
  EXPECT_EQ(host.changedRecords(), std::vector<std::string>{});
}

// None of the expected levels equals the declared 15, so a missing stamp cannot go unnoticed. The
// rows also lie on both sides of the step from 2012.5 (level 10) to 2013.0 (level 11).
INSTANTIATE_TEST_SUITE_P(registration, CleanRecordTest,
                         ::testing::Values(LevelCase{2013.0, 11}, LevelCase{2012.5, 10}, LevelCase{kCurrentHost, 13}));

// ---- Flags for the running host -----------------------------------------------------------

struct FlagCase {
  const char* name;
  double hostVersion;
  // One word is used for the class and for one member of each kind, so a row states the rule once
  // and the test applies it in five places.
  std::uint32_t declared;
  std::uint32_t registered;
};

std::string PrintFlagCaseName(const ::testing::TestParamInfo<FlagCase>& info) { return info.param.name; }
void PrintTo(const FlagCase& row, std::ostream* out) { *out << row.name; }

class HostFlagsTest : public RegistrationTest, public ::testing::WithParamInterface<FlagCase> {};

// The same rule rewrites the class flags and those of every method, shared method, property and
// shared property; the host must read the rewritten words.
TEST_P(HostFlagsTest, ClassAndMemberFlagsArriveAdapted) {
  const FlagCase& row = GetParam();
  ProbeClass probe;
  // These assignments overwrite the probe's own flags before registration. Only the first entry of
  // each table is changed; methods[1] keeps 0x0 as the control that is checked afterwards.
  probe.record.mFlags = row.declared;
  probe.methods[0].flags = row.declared;
  probe.sharedMethods[0].flags = row.declared;
  probe.properties[0].flags = row.declared;
  probe.sharedProperties[0].flags = row.declared;
  refhost::Host& host = StartHost(row.hostVersion);

  RegisterClassChecked(&probe.record);
  testplatform::TakeLines();  // console notes, depending on the flags; not the point here

  // The record is checked against the literal from the row first, and only then against the host's
  // reading. ExpectHostRead alone compares the two sides with each other and would pass if neither
  // had been adapted.
  EXPECT_EQ(probe.record.mFlags, row.registered);
  EXPECT_EQ(probe.methods[0].flags, row.registered);
  EXPECT_EQ(probe.sharedMethods[0].flags, row.registered);
  EXPECT_EQ(probe.properties[0].flags, row.registered);
  EXPECT_EQ(probe.sharedProperties[0].flags, row.registered);
  EXPECT_EQ(probe.methods[1].flags, 0x0u);  // a member without the bits is left alone
  ASSERT_EQ(host.classes().size(), 1u);
  ExpectHostRead(host.classes()[0], probe.record);
}

// The rows stand just below and exactly at the two limits, 2010.029 and 2020.02. Below 2020.02,
// 0x388 loses 0x308 and gains 0x4, leaving 0x84, while 0x708 passes unchanged because it also
// holds 0x400. Below 2010.029, 0x40308 first loses 0x40000 and the remaining 0x308 becomes 0x4.
// From 2020.02 on, the same word becomes 0x308 plus 0x4, which is 0x30C, and 0x40002 becomes 0x6.
INSTANTIATE_TEST_SUITE_P(
    registration, HostFlagsTest,
    ::testing::Values(
        // Below 2010.029: no console-safe bit to give for 0x40000.
        FlagCase{"Below2010_029_0x308", 2010.028, 0x308, 0x4},
        FlagCase{"Below2010_029_0x30C", 2010.028, 0x30C, 0x4},
        FlagCase{"Below2010_029_0x708", 2010.028, 0x708, 0x708},
        FlagCase{"Below2010_029_0x40000", 2010.028, 0x40000, 0x0},
        FlagCase{"Below2010_029_0x40004", 2010.028, 0x40004, 0x4},
        FlagCase{"Below2010_029_0x40308", 2010.028, 0x40308, 0x4},
        // From 2010.029 on, 0x40000 becomes console-safe.
        FlagCase{"At2010_029_0x308", 2010.029, 0x308, 0x4},
        FlagCase{"At2010_029_0x30C", 2010.029, 0x30C, 0x4},
        FlagCase{"At2010_029_0x708", 2010.029, 0x708, 0x708},
        FlagCase{"At2010_029_0x40000", 2010.029, 0x40000, 0x4},
        FlagCase{"At2010_029_0x40004", 2010.029, 0x40004, 0x4},
        // Just below 2020.02: 0x308 is still rewritten; other bits pass through.
        FlagCase{"Below2020_02_0x308", 2020.019, 0x308, 0x4},
        FlagCase{"Below2020_02_0x30C", 2020.019, 0x30C, 0x4},
        FlagCase{"Below2020_02_0x708", 2020.019, 0x708, 0x708},
        FlagCase{"Below2020_02_0x388", 2020.019, 0x388, 0x84},
        FlagCase{"Below2020_02_0x40000", 2020.019, 0x40000, 0x4},
        // From 2020.02 on the host knows 0x308; only 0x40000 is still replaced.
        FlagCase{"At2020_02_0x308", 2020.02, 0x308, 0x308},
        FlagCase{"At2020_02_0x30C", 2020.02, 0x30C, 0x30C},
        FlagCase{"At2020_02_0x708", 2020.02, 0x708, 0x708},
        FlagCase{"At2020_02_0x40000", 2020.02, 0x40000, 0x4},
        FlagCase{"At2020_02_0x40004", 2020.02, 0x40004, 0x4},
        FlagCase{"At2020_02_0x40308", 2020.02, 0x40308, 0x30C},
        FlagCase{"At2020_02_0x40002", 2020.02, 0x40002, 0x6}),
    PrintFlagCaseName);

// ---- Data size ----------------------------------------------------------------------------

struct SizeCase {
  // Zero is a valid size and stays zero. Values already on a multiple of 16 stay put, and one byte
  // more moves to the next: 16 stays 16, 17 becomes 32.
  std::size_t declared;
  std::size_t registered;
};

void PrintTo(const SizeCase& row, std::ostream* out) { *out << row.declared << " -> " << row.registered; }

class DataSizeTest : public RegistrationTest, public ::testing::WithParamInterface<SizeCase> {};

// Near the top of the range the rounding has nowhere to go. The maximum minus 15 is itself a
// multiple of 16 and stays. The maximum minus 14 lies one above it, and adding 15 to round it up
// would overflow to 0, telling the host that the class has no data; it must arrive unrounded
// instead.
TEST_P(DataSizeTest, RoundedUpToSixteen) {
  ProbeClass probe;
  probe.RemoveProperties();  // no storage offset to hold against the size
  probe.record.dataSize = GetParam().declared;
  refhost::Host& host = StartHost(kCurrentHost);

  RegisterClassChecked(&probe.record);

  // Unusual sizes are not a fault in themselves: with no standard accessor left and no super class
  // set, even 0 and the near-maximum sizes must draw no line.
  EXPECT_EQ(testplatform::TakeLines(), std::vector<std::string>{});
  EXPECT_EQ(probe.record.dataSize, GetParam().registered);
  ASSERT_EQ(host.classes().size(), 1u);
  EXPECT_EQ(host.classes()[0].dataSize, GetParam().registered);
}

// A size with no multiple of 16 left below SIZE_MAX is kept as declared, never wrapped to 0.
INSTANTIATE_TEST_SUITE_P(registration, DataSizeTest,
                         ::testing::Values(SizeCase{0, 0}, SizeCase{8, 16}, SizeCase{16, 16}, SizeCase{17, 32},
                                           SizeCase{31, 32}, SizeCase{33, 48},
                                           SizeCase{std::numeric_limits<std::size_t>::max() - 15,
                                                    std::numeric_limits<std::size_t>::max() - 15},
                                           SizeCase{std::numeric_limits<std::size_t>::max() - 14,
                                                    std::numeric_limits<std::size_t>::max() - 14}));

// ---- A host that throws -------------------------------------------------------------------

class ThrowingHostTest : public RegistrationTest, public ::testing::WithParamInterface<refhost::Fault> {};

// Whatever "PluginRegisterClass" throws stays inside RegisterClassChecked; an escape would end
// the test program through noexcept.
TEST_P(ThrowingHostTest, ExceptionFromHostRegistrationStaysInside) {
  ProbeClass probe;
  refhost::Host& host = StartHost(kCurrentHost);
  refhost::FaultPlan plan;
  // Together with the filter below, this makes the first call of "PluginRegisterClass" throw,
  // while other entry points are left out of the plan.
  plan.nth = 1;
  plan.fault = GetParam();
  plan.only = {"PluginRegisterClass"};
  // Installed after StartHost, so the start-up calls are outside the plan and the fault can only
  // meet the registration below.
  host.setFaultPlan(plan);

  RegisterClassChecked(&probe.record);

  // Proves that the exception was really thrown. Without this the test would also pass if the
  // host's entry point were never called.
  EXPECT_EQ(host.faultsInjected(), 1u);
  // The failed host call leaves no line behind, so the record's own checks are all that could
  // write here, and the probe is clean.
  EXPECT_EQ(testplatform::TakeLines(), std::vector<std::string>{});
  EXPECT_EQ(probe.record.dataSize, 16u);  // the record was prepared before the host was called
}

// Runs the same test once for each kind of thrown fault, as the handling must not depend on what
// was thrown.
INSTANTIATE_TEST_SUITE_P(registration, ThrowingHostTest,
                         ::testing::Values(refhost::Fault::BadAlloc, refhost::Fault::LogicError,
                                           refhost::Fault::NonStandard));

}  // namespace
