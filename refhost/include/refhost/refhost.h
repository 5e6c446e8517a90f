// The reference host: the Xojo host's side of the plug-in interface, written from the interface
// description alone (it shares no header with the plug-in). Tests and plugin-probe load the
// plug-in into it, look at what the plug-in registered and call its members.
//
// One Host per process at a time: the resolver handed to REALPluginMain has no context argument,
// so every entry point works on the current Host. Constructing a Host makes it current;
// constructing a second one while the first lives throws std::logic_error.
//
// Ownership (every handle has one reference count, whoever holds the references):
//  - A string or object that an entry point hands to the plug-in ("REALBuildString",
//    "REALBuildStringWithEncoding", "REALConvertString", "PluginNewInstance") carries one reference
//    that the plug-in owns and gives back with "REALUnlockString" / "REALUnlockObject". If the
//    plug-in returns it from a member call, that reference passes to the test (CallResult).
//  - A handle the test makes (makeString, newInstance) or receives (a String or Object result of
//    call/get) carries one reference the test owns and gives back with release().
//  - Arguments are borrowed: a handle passed to a member call, or to "REALSetPropValueString",
//    stays its owner's. An object keeps its own reference on each string property value and drops
//    it when the object dies.
//  - "RuntimeRaiseException" takes the host's own reference on the exception object; the object
//    stays pending (per thread) until takePendingException() drops that reference.
//  - ledger() counts every handle still alive, whoever made it, so a case that released
//    everything ends balanced. Releasing nil is allowed and does nothing. Releasing a dead or an
//    unknown handle never crashes: released memory is never reused while the Host lives
//    (quarantine), and such a release is recorded as a ledger error.
//
// Ledger errors (faults of use; each makes balanced() false): a release of a dead or unknown
// handle, or of a string through "REALUnlockObject" (and the reverse, which releases nothing);
// nil, dead or unknown strings handed to "REALConvertString", "REALSetStringEncoding" or as the
// value of "REALSetPropValueString"; a negative length, or null bytes with a length, handed to
// the build entry points; a conversion the host cannot make; a nil record handed to
// "PluginRegisterClass"; a member result handle that is not a live string/object; a native
// exception that escaped from the plug-in into the host. Not errors, because their answer says
// it: an unknown class for "PluginNewInstance" (nil), an unknown property or a nil object for
// "REALSetPropValue..." (0), a missing entry point (null from the resolver).
//
// Names the plug-in hands over (class names, property names) match exactly: the plug-in is bound
// to the host's spelling. Names a test hands over (call/get/set/newInstance/findClass) match
// without regard to case, as Xojo code does.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace refhost {

using Handle = void*;  // a host string or object handle as the plug-in sees it
using PluginMain = void (*)(void* (*)(const char*));

// Text-encoding numbers (the host's numbering). A string made by "REALBuildString" has none yet.
inline constexpr std::uint32_t kEncUnset = 0xFFFFFFFF;
inline constexpr std::uint32_t kEncMacRoman = 0;
inline constexpr std::uint32_t kEncUTF16 = 0x100;          // UTF-16, little-endian units
inline constexpr std::uint32_t kEncISOLatin1 = 0x201;
inline constexpr std::uint32_t kEncWindowsLatin1 = 0x500;
inline constexpr std::uint32_t kEncASCII = 0x600;
inline constexpr std::uint32_t kEncUnspecified = 0xFFFF;
inline constexpr std::uint32_t kEncUTF8 = 0x8000100;
inline constexpr std::uint32_t kEncUTF32 = 0xC000100;      // UTF-32, little-endian code points

// What a fault plan does to the entry-point call it hits.
enum class Fault {
  None,           // counts, injects nothing
  ReturnNil,      // the call has no effect and answers nil / 0 / false / 0.0
  BadAlloc,       // throws std::bad_alloc
  RangeError,     // throws std::range_error("range")
  OutOfRange,     // throws std::out_of_range("index")
  OverflowError,  // throws std::overflow_error("overflow")
  UnderflowError, // throws std::underflow_error("underflow")
  BadCast,        // throws std::bad_cast
  LogicError,     // throws std::logic_error("logic"): a std::exception of a kind the plug-in has no row for
  NonStandard     // throw 42; not a std::exception
};

// Fails the nth counted entry-point call (and every later one when persistent). Counted are all
// served entry-point calls except "REALGetRBVersion" and "RegisterPluginVersion"; with `only`
// set, exactly the calls of the named entry points (the two included when named).
// A Throw* fault is never thrown into a loaded module that carries its own static unwinder
// (POSIX: a module that does not need libgcc_s): the exception would abort the process inside
// that unwinder. Such a call goes on unfaulted, is not counted as injected, and the ledger
// records why. Statically linked plug-ins (runMain) and Windows DLLs (SEH) take every fault.
struct FaultPlan {
  std::uint64_t nth = 0;          // 1-based number of the entry-point call to fail; 0 = off
  bool persistent = false;        // fail every counted call from nth on
  Fault fault = Fault::ReturnNil; // ReturnNil: nil/0/false result and no effect; Throw*: throw it
  std::set<std::string> only;     // if not empty: count only calls of these entry points
};

struct Options {
  double version = 2021.02;       // what "REALGetRBVersion" answers
  bool runtime = false;           // "REALinRuntime": false = IDE, true = built application
  std::set<std::string> missing;  // entry points the resolver answers null for (any of the 14)
  bool nullResolver = false;      // hand REALPluginMain a null resolver
  std::map<std::string, std::string> env; // environment set (SetEnvironmentVariableA on Windows,
                                  // setenv on POSIX) before the plug-in's main runs; "" sets empty
  std::set<std::string> unsetEnv; // variables removed before main runs (e.g. "TVKDEBUG")
  // The environment is put back as it was when the Host is destroyed.
};

struct LoadResult {
  enum Status { Ok, NotALibrary, NoEntryPoint, WrongArchitecture, NotFound } status;
  std::string message;            // what was found, for a human; empty when Ok
};

// A string as the host holds it. A dead string keeps its last bytes (quarantine).
struct StringInfo {
  std::string bytes;              // raw bytes, in `encoding`
  std::uint32_t encoding;         // kEncUnset until labelled
  int refs;                       // references still held
  bool alive;                     // false: released to 0, unknown, or nil
};

// What an exception object carried when it was raised (or when it was looked at).
struct ExceptionInfo {
  std::string className;
  bool messageSet;                // "Message" was assigned
  bool messageNil;                // ... and the assigned string was nil
  std::string message;            // the Message text as UTF-8 ("" when nil or unset)
  std::int64_t errorNumber;       // "ErrorNumber" (0 when unset)
  bool errorNumberSet = false;    // "ErrorNumber" was assigned
};

struct LedgerReport {
  int liveStrings;                // strings with references left, whoever holds them
  int liveObjects;                // objects with references left, pending exceptions included
  std::vector<std::string> errors;// faults of use, in order: bad releases, nil arguments, ...
  std::vector<std::string> live = {}; // one description per live handle, to show in a failure
  bool balanced() const;          // nothing alive and no errors
  std::string describe() const;   // the counts, then one line per error and per live handle
};

// Registry: what the host read from each record, raw bytes at fixed offsets. Texts that were
// null read as "" with the matching ...Null flag (or hasSuper false).
struct AttributeInfo { std::string name, value; bool nameNull, valueNull; };
struct PropertyInfo {
  std::string name, type;
  std::uint32_t flags;
  std::uintptr_t getter, setter;  // all-ones: the standard accessor; setter 0: read-only
  std::int64_t param;             // storage offset for the standard accessor
  bool standardGetter, standardSetter;
  std::vector<AttributeInfo> attributes;
};
struct MethodInfo {
  std::string declaration;
  std::uint32_t flags;
  std::uintptr_t function, setter;
  std::vector<AttributeInfo> attributes;
};
struct EventInfo { std::string declaration; };
struct ConstantInfo { std::string declaration; };
struct ClassInfo {
  std::string name; std::string superName; bool hasSuper;
  std::int32_t version;           // as registered (the plug-in stamps its SDK level)
  std::uint64_t dataSize;         // instance data bytes as registered
  std::uint64_t forSystemUse;
  std::uint32_t flags;
  std::uintptr_t constructor, destructor, recordAddress;
  std::vector<PropertyInfo> properties, sharedProperties;
  std::vector<MethodInfo> methods, sharedMethods;
  std::vector<EventInfo> events; std::vector<ConstantInfo> constants;
  std::vector<AttributeInfo> attributes;
  int registrations;              // how often a record of this name reached "PluginRegisterClass"
};

// A value passed to or returned from a member call.
struct Value {
  enum Kind {
    Void,      // no value (a method without result)
    Nil,       // a null handle: nil object, nil (empty) string; a null String/Object result too
    Integer,   // `integer`: int64
    UInt32,    // `uint32`
    Boolean,   // `boolean`: passed and returned as a byte 0/1
    String,    // a host string handle
    Object     // a host object handle (also for `variant` and `dictionary`)
  } kind = Void;
  std::int64_t integer = 0;       // Integer and UInt32
  bool boolean = false;           // Boolean
  Handle handle = nullptr;        // String and Object

  static Value ofInteger(std::int64_t v) { return {Integer, v, false, nullptr}; }
  static Value ofUInt32(std::uint32_t v) { return {UInt32, static_cast<std::int64_t>(v), false, nullptr}; }
  static Value ofBoolean(bool v) { return {Boolean, 0, v, nullptr}; }
  static Value ofString(Handle h) { return {String, 0, false, h}; }
  static Value ofObject(Handle h) { return {Object, 0, false, h}; }
  static Value nil() { return {Nil, 0, false, nullptr}; }
};

struct CallResult {
  bool called;                    // false: refused (see error), nothing was called
  std::string error;              // why it was refused, naming the declaration; or a native
                                  // exception that escaped the plug-in (called stays true)
  Value result;                   // owned by the caller when String/Object
  std::optional<ExceptionInfo> exception;  // the exception pending after the call (taken)
  std::vector<ExceptionInfo> raised = {};  // every "RuntimeRaiseException" during the call, in order
};

// An object as the host holds it.
struct ObjectInfo {
  std::string className;          // "" for an unknown handle
  int refs;
  bool alive;
  ExceptionInfo properties;       // its "Message" and "ErrorNumber" (for classes that have them)
};

// A parsed Xojo member declaration:
//   name                      a method without parameters or result
//   name(p as T, q as U = d)  [as R]
//   name as T                 a value member (read function + assignment function)
// Types keep their spelling; compare them without regard to case.
struct Parameter {
  std::string name, type;
  std::optional<std::string> defaultValue;  // text after '=', trimmed: `""`, `nil`, `0`, ...
  bool byRef = false;
};
struct Declaration {
  std::string name;
  bool hasParameterList = false;  // written with parentheses
  std::vector<Parameter> parameters;
  std::string resultType;         // "" when none
  bool valueMember() const { return !hasParameterList && !resultType.empty(); }
};
// Parses one declaration; nullopt with *error set (when given) on malformed text.
std::optional<Declaration> parseDeclaration(std::string_view text, std::string* error = nullptr);

// Converts text between encodings the host knows: UTF-8, ASCII and unset (taken as UTF-8),
// UTF-16LE, UTF-32LE, ISO Latin 1 and Windows Latin 1 as sources; UTF-8, UTF-16LE and UTF-32LE as
// targets (and ASCII for pure-ASCII text). Invalid input becomes U+FFFD: one per lone surrogate
// unit, per odd trailing byte or partial code point, per UTF-32 value that is a surrogate or
// above U+10FFFF, and per malformed UTF-8 sequence. A byte-order mark is kept as U+FEFF. nullopt
// when the pair is not supported (Mac Roman and 0xFFFF "unspecified" are not sources here).
std::optional<std::string> convertText(std::string_view bytes, std::uint32_t from, std::uint32_t to);

// Reads a class-definition record from raw memory at the interface's fixed offsets (64-bit,
// record version 15). Null table addresses read as empty tables; counts above 100000 are not
// followed (the table reads as empty). `registrations` is 0.
ClassInfo readClassRecord(const void* record);

// The fourteen entry-point names the resolver serves.
const std::vector<std::string>& entryPointNames();

class Host {
 public:
  explicit Host(Options options = {});   // becomes the current host
  ~Host();                               // stops being current; loaded modules stay loaded (their
                                         // runtime may hold thread-exit hooks), env is restored
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  static Host* current();                // null when no Host lives
  static void* Resolve(const char* name);// the resolver (a plain C-compatible static function)

  // Loading: copy the file to a fresh temporary name first (freshCopy) so each load gets its own
  // globals (the plug-in's globals are never reset); dlopen / LoadLibraryA; check the file header
  // first to classify: not a library (no ELF/PE header of this platform's kind, or not a shared
  // object / DLL), another architecture (ELF e_machine or PE Machine not x86-64), no
  // "REALPluginMain" export. Then call it with Resolve (or null), capturing its diagnostics.
  LoadResult load(const std::string& path, bool freshCopy = true);
  void runMain(PluginMain main);         // for a statically linked plug-in (unit tests)

  // What the plug-in did
  std::optional<std::int32_t> announcedLevel() const;
  int resolveCount(const std::string& name) const;   // how often the resolver was asked for it
  // Lines captured since the last call. POSIX: whatever reaches fd 2 while a call into the
  // plug-in runs (main, hooks, members, accessors), split at '\n'. Windows: every line the loaded
  // module hands to its import of OutputDebugStringA (forwarded to the real one as well); nothing
  // for a statically linked plug-in, whose platform layer captures its own lines.
  std::vector<std::string> takeDiagnostics();
  std::uint64_t entryCalls() const;                  // entry-point calls served (counted by FaultPlan)

  // Strings and objects (host-made handles the test owns; release with release())
  Handle makeString(std::string_view bytes, std::uint32_t encoding);
  StringInfo string(Handle s) const;
  std::string utf8(Handle s) const;   // the text as UTF-8 (converted if needed); "" for nil
  ObjectInfo object(Handle o) const;
  void* instanceData(Handle o) const; // o + 48 for a live object, else null
  void release(Handle h);             // string or object; nil is ignored
  std::optional<ExceptionInfo> takePendingException(); // this thread's; drops the host's ref on it
  LedgerReport ledger() const;        // live strings/objects + errors
  void setKnownClass(const std::string& name);  // an extra class PluginNewInstance can make,
                                      // with "Message" and "ErrorNumber" like the built-in ones

  // Registry
  const std::vector<ClassInfo>& classes() const;  // in order of first registration
  const ClassInfo* findClass(const std::string& name) const;
  std::vector<std::string> changedRecords() const; // names of registered records whose bytes changed

  // Instances and member calls. Member names match without regard to case, as in Xojo code.
  // An instance is 48 header bytes (filled with 0xA5, so a member that reads the header instead
  // of its data sees garbage) + zero-filled data. Every class's data begins 48 bytes in, so a
  // subclass instance has the largest data size of its class chain. Constructor hooks run root
  // class first, destructor hooks leaf class first, when the last reference goes.
  Handle newInstance(const std::string& className);  // 48 header bytes + registered data size;
                                      // runs the constructor hook; release() runs the destructor hook
  // Calls pick among the overloads of the class and its superclasses (instance members need an
  // instance; shared ones work with or without). Arguments fit a parameter by kind: String or Nil
  // for `string`, Object or Nil for `variant`, `dictionary` and class names, Integer for
  // `integer`/`int64`, UInt32 for `uint32`, Boolean for `boolean`; missing trailing arguments take
  // their declared defaults ("" and nil pass a null handle). The overload needing the fewest
  // defaults wins, the first declared on a tie. A value member (`name as T`) reads with no
  // argument and assigns with one; a property reached through call() likewise. Refused without a
  // call: floating-point and other types the host cannot pass exactly, ByRef parameters, a
  // malformed declaration, more than six parameters, an instance of another class, standard
  // storage outside the instance data. A String/Object result is the caller's to release; a null
  // one comes back as Value::Nil. The call's exception is taken (CallResult::exception).
  CallResult call(Handle instanceOrNull, const std::string& className, const std::string& memberName,
                  const std::vector<Value>& args);   // picks the overload by arguments
  CallResult get(Handle instance, const std::string& className, const std::string& property);
  CallResult set(Handle instance, const std::string& className, const std::string& property, Value v);

  // Fault injection. Setting a plan starts counting (entryCalls, faultsInjected) from zero.
  void setFaultPlan(FaultPlan plan);
  std::uint64_t faultsInjected() const;

  struct State;                        // everything behind the entry points

 private:
  std::unique_ptr<State> state_;
};

}  // namespace refhost
