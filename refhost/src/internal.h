// The host's state behind the entry points, shared by the host's source files.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "refhost/refhost.h"

namespace refhost {

// Who made a handle, for the ledger's descriptions.
enum class Origin { Plugin, Test };

struct StringRec {
  std::string bytes;
  std::uint32_t encoding = kEncUnset;
  int refs = 1;
  bool alive = true;
  Origin origin = Origin::Test;
  std::uint64_t serial = 0;       // order of making, so descriptions read in order
};

// A stretch of the plug-in's memory as it was at registration.
struct Region {
  std::uintptr_t address;
  std::vector<unsigned char> bytes;
};

struct ObjectRec {
  std::string className;
  bool registered = false;                  // a class of the plug-in (else exception-like)
  std::unique_ptr<unsigned char[]> block;   // 48 header bytes + instance data; never freed while
  std::size_t size = 0;                     // the Host lives, so dead handles stay readable
  int refs = 1;
  bool alive = true;
  Origin origin = Origin::Test;
  std::uint64_t serial = 0;
  // "Message" and "ErrorNumber" of the exception-like classes.
  bool messageSet = false;
  Handle message = nullptr;                 // the object's own reference
  bool errorNumberSet = false;
  std::int64_t errorNumber = 0;
};

inline constexpr std::size_t kInstanceHeader = 48;
inline constexpr unsigned char kHeaderFill = 0xA5;  // a member reading the header instead of its
                                                    // data sees this, not zeros

struct Host::State {
  Host* host = nullptr;
  Options options;
  mutable std::mutex mutex;                 // guards everything below

  std::map<const void*, std::unique_ptr<StringRec>> strings;
  std::map<const void*, std::unique_ptr<ObjectRec>> objects;
  std::uint64_t nextSerial = 1;
  std::vector<std::string> errors;

  std::set<std::string> knownClasses;       // exception-like classes PluginNewInstance can make
  std::vector<ClassInfo> classes;           // registered, in order of first registration
  std::vector<std::vector<Region>> snapshots;  // parallel to classes

  std::map<std::thread::id, Handle> pending;   // the pending exception of each thread's Xojo code
  std::map<std::thread::id, std::vector<ExceptionInfo>> raised;

  std::optional<std::int32_t> announcedLevel;
  std::map<std::string, int> resolveCounts;
  std::uint64_t entryCalls = 0;
  std::uint64_t faultsInjected = 0;
  FaultPlan plan;
  std::string privateUnwinder;              // a loaded module an exception from here would abort in

  std::vector<std::string> diagnostics;

  // Environment as it was before the Host changed it: name -> old value (nullopt: was unset).
  std::map<std::string, std::optional<std::string>> savedEnv;
  bool envApplied = false;

  // --- helpers; the ...Locked ones expect `mutex` held ---
  void errorLocked(std::string text) { errors.push_back(std::move(text)); }
  void error(std::string text) {
    std::lock_guard lock(mutex);
    errorLocked(std::move(text));
  }
  Handle newStringLocked(std::string bytes, std::uint32_t encoding, Origin origin);
  StringRec* findStringLocked(Handle h);
  ObjectRec* findObjectLocked(Handle h);
  const ClassInfo* findClassLocked(const std::string& name) const;
  bool isAKindOfLocked(const ObjectRec& object, const std::string& className) const;
  ExceptionInfo describeLocked(const ObjectRec& object) const;
  std::string utf8Locked(Handle s) const;
  // Adds a reference to a live string; false for nil, dead or unknown.
  bool retainStringLocked(Handle s);
  // Drops one reference. Returns the objects whose destructor hooks must run, and strings die
  // at once. `who` names the caller in ledger errors.
  void releaseLocked(Handle h, const char* who, std::vector<Handle>& dying);
  // Finishes the death of objects collected by releaseLocked: runs destructor hooks (without the
  // lock), then drops their property references.
  void finishDeaths(std::vector<Handle> dying);
  void release(Handle h, const char* who);

  // Makes an object of a known or registered class: null for an unknown class. Runs the
  // constructor hooks, root class first.
  Handle makeObject(const std::string& className, Origin origin);

  // Fault plan: counts the call of entry point `name` and returns the fault to apply (None for
  // no fault). The caller throws or answers nil.
  Fault countEntry(const char* name);

  void applyEnvironment();
  void restoreEnvironment();
};

// Throws the exception a Throw* fault stands for. Fault::None and ReturnNil do nothing.
void throwFault(Fault fault);

// The current Host's state, or null.
Host::State* currentState();

// --- platform layer (platform_posix.cpp / platform_win32.cpp) ---

// Captures the plug-in's diagnostic lines written while it lives, across threads and nesting:
// on POSIX fd 2 goes to a temporary file while at least one scope is open. On Windows the lines
// come through the patched import of OutputDebugStringA, and the scope does nothing.
class CaptureScope {
 public:
  CaptureScope();
  ~CaptureScope();
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;
};

// Appends captured lines to the current Host's diagnostics.
void addDiagnostics(std::vector<std::string> lines);

// Classifies, copies and loads the module at `path`; on success *main is its REALPluginMain and
// *privateUnwinder tells whether the module carries its own copy of the unwinder instead of the
// system's (POSIX: no libgcc_s among its needed libraries), which a C++ exception thrown by the
// host cannot pass through. Patches the diagnostic output on Windows.
LoadResult loadModule(const std::string& path, bool freshCopy, PluginMain* main, bool* privateUnwinder);

// Sets or removes one environment variable of the process; answers its value before.
std::optional<std::string> swapEnvironment(const std::string& name, const std::optional<std::string>& value);

// --- member calls (calls.cpp) ---

// Runs `body` as a call into the plug-in: diagnostics captured, any native exception stopped and
// recorded as a ledger error naming `what`. Returns false when an exception escaped.
bool intoPlugin(Host::State& state, const std::string& what, const std::function<void()>& body);

// Sets property `property` (exact name) of an object of a registered class for an entry point
// named `who`; false with a ledger error when the host cannot.
bool setFromPlugin(Host::State& state, Handle object, const char* property, Value value, const char* who);

// --- record reader (records.cpp) ---

// The memory a record and its tables cover, as it is now.
std::vector<Region> snapshotRecord(const void* record);

// Case-blind ASCII comparison, as Xojo compares names.
bool sameName(std::string_view a, std::string_view b);

}  // namespace refhost
