// What one load of a plug-in showed, how the loading child hands it to the parent, and how the
// parent prints it for a person (a listing) or a program (JSON).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace probe {

// Exit statuses of the probe, one per way a load can end. Documented in --help.
enum ExitStatus : int {
  kExitLoaded = 0,
  kExitProbeFailed = 1,  // the probe itself could not do its work
  kExitUsage = 2,
  kExitNotFound = 3,
  kExitNotALibrary = 4,
  kExitNoEntryPoint = 5,
  kExitWrongArchitecture = 6,
  kExitCrashed = 7,
  kExitTimedOut = 8,
};

// How the load ended. The first five are the host's verdicts; the last two the parent's.
enum class Outcome { Loaded, NotFound, NotALibrary, NoEntryPoint, WrongArchitecture, Crashed, TimedOut };

// A function field of a record: null, the host's standard accessor (all-ones) or code,
// described for a reader as module plus offset where the address lies in a loaded module.
struct CodeRef {
  std::uint64_t address = 0;
  std::string where;  // "NSNotification.so+0x1a30"; empty when unknown
};

struct Attribute {
  std::string name, value;
};

// One member of a class, whatever its kind; fields that a kind lacks stay empty.
struct Member {
  enum Kind { Property, SharedProperty, Method, SharedMethod, Event, Constant } kind = Method;
  std::string text;  // property: its name; the others: the declaration as registered
  std::string type;  // property: the Xojo type name
  std::uint32_t flags = 0;
  CodeRef function;  // property: getter; method: the function (a value member's read function)
  CodeRef setter;    // property: setter; method: a value member's assignment function
  bool standardGetter = false, standardSetter = false;
  std::int64_t offset = 0;  // property with a standard accessor: offset in the instance data
  std::vector<Attribute> attributes;
};

struct ClassListing {
  std::string name;
  std::optional<std::string> superName;
  std::int32_t version = 0;
  std::uint64_t dataSize = 0;
  std::uint64_t forSystemUse = 0;
  std::uint32_t flags = 0;
  CodeRef constructor, destructor;
  int registrations = 0;
  std::vector<Attribute> attributes;
  std::vector<Member> members;  // in the order of the listing: properties, shared properties,
                                // methods, shared methods, events, constants
};

// The host as the load saw it.
struct HostSetting {
  std::string version = "2021.02";
  bool runtime = false;
  std::vector<std::string> missing;
  bool debug = false;
  bool nullResolver = false;
};

struct ProbeReport {
  std::string file;
  HostSetting host;
  Outcome outcome = Outcome::Loaded;
  std::string message;  // the host's explanation of a failed load
  std::uint32_t crashCode = 0;
  double timeoutSeconds = 0;
  std::optional<std::int32_t> announcedLevel;
  std::vector<std::pair<std::string, int>> resolved;  // every entry point the host serves, asked or not
  std::vector<ClassListing> classes;
  std::vector<std::string> changedRecords;  // records whose bytes changed after registration
  std::vector<std::string> diagnostics;
};

// The child's side: the report's load part (everything but what only the parent knows: the
// crash, the time-out and, on Windows, the diagnostic lines) as escaped tab-separated lines.
std::string EncodeForParent(const ProbeReport& report);

// The parent's side: reads what EncodeForParent wrote into `report` (the load part only).
// Lines before the protocol's first line are skipped (a plug-in may write to standard output
// too). Returns false with *error set when the output is incomplete or garbled.
bool DecodeFromChild(const std::string& text, ProbeReport& report, std::string* error);

// The listing for a person, ending in a newline.
std::string FormatListing(const ProbeReport& report);

// The same content as one JSON object, ending in a newline.
std::string FormatJson(const ProbeReport& report);

// The one line that says why a load failed, such as "x.so: not a loadable library (...)".
std::string FailureLine(const ProbeReport& report);

// The exit status for an outcome.
int ExitStatusFor(Outcome outcome);

// Flags as a reader wants them: "0x6 (console-safe | 0x2)".
std::string DescribeFlags(std::uint32_t flags);

}  // namespace probe
