// The fourteen entry points the resolver serves, with the exact 64-bit signatures of the host's
// plug-in interface. Each works on the current Host; with none alive it answers its default.
// Each counts itself for the fault plan first and, when the plan hits, answers nil without
// effect or throws the planned exception, before touching any state.
#include <cstdio>
#include <cstring>

#include "internal.h"

namespace refhost {

namespace {

using State = Host::State;

// Counts the call; true when the plan makes it answer nil. Throws for the Throw* faults.
bool failed(State& state, const char* name) {
  // countEntry takes and drops the mutex itself, so throwFault throws with no lock held.
  // Fault::None and Fault::ReturnNil both come back from throwFault, and only ReturnNil makes the
  // caller give its default answer.
  Fault fault = state.countEntry(name);
  throwFault(fault);
  return fault == Fault::ReturnNil;
}

double REALGetRBVersion() {
  State* state = currentState();
  // The null test has to stay to the left of failed(), which is handed the dereferenced state. The
  // other entry points depend on the same short-circuit.
  if (state == nullptr || failed(*state, "REALGetRBVersion")) return 0.0;
  return state->options.version;
}

void RegisterPluginVersion(std::int32_t level) {
  State* state = currentState();
  if (state == nullptr || failed(*state, "RegisterPluginVersion")) return;
  std::lock_guard lock(state->mutex);
  state->announcedLevel = level;
}

unsigned char REALinRuntime() {
  State* state = currentState();
  if (state == nullptr || failed(*state, "REALinRuntime")) return 0;
  return state->options.runtime ? 1 : 0;
}

// Adds a class or, when the exact name is already registered, replaces its entry in place. The
// vectors classes and snapshots run in parallel: index i must mean the same class in both, because
// Host::changedRecords pairs them by index.
void PluginRegisterClass(void* record) {
  State* state = currentState();
  if (state == nullptr || failed(*state, "PluginRegisterClass")) return;
  if (record == nullptr) {
    state->error("nil handed to PluginRegisterClass");
    return;
  }
  // The plug-in's memory is read outside the lock: it is the plug-in's, not the host's.
  ClassInfo info = readClassRecord(record);
  std::vector<Region> snapshot = snapshotRecord(record);
  std::lock_guard lock(state->mutex);
  for (std::size_t i = 0; i < state->classes.size(); ++i) {
    if (state->classes[i].name != info.name) continue;
    // The old count has to be read before the move below overwrites the entry. A first
    // registration stores 1, a second one under the same name stores 2.
    info.registrations = state->classes[i].registrations + 1;
    state->classes[i] = std::move(info);
    state->snapshots[i] = std::move(snapshot);
    return;
  }
  info.registrations = 1;
  state->classes.push_back(std::move(info));
  state->snapshots.push_back(std::move(snapshot));
}

// A string built from the plug-in's bytes; a negative length or null bytes with a length is
// refused as a fault of use. A length of 0 makes a real (empty) string.
void* buildString(State& state, const char* who, const char* bytes, std::int32_t byteCount, std::uint32_t encoding) {
  std::lock_guard lock(state.mutex);
  if (byteCount < 0) {
    state.errorLocked(std::string(who) + " handed a negative length " + std::to_string(byteCount));
    return nullptr;
  }
  // Null bytes with length 0 pass this test and give an empty string; null bytes with length 5 are
  // an error.
  if (bytes == nullptr && byteCount > 0) {
    state.errorLocked(std::string(who) + " handed null bytes with length " + std::to_string(byteCount));
    return nullptr;
  }
  // The length decides how much is copied, not a terminating zero, so the bytes 'a', 0, 'b' with
  // length 3 keep all three. The separate empty branch keeps a null pointer away from the
  // std::string constructor.
  std::string copy = byteCount > 0 ? std::string(bytes, static_cast<std::size_t>(byteCount)) : std::string();
  return state.newStringLocked(std::move(copy), encoding, Origin::Plugin);
}

void* REALBuildString(const char* bytes, std::int32_t byteCount) {
  State* state = currentState();
  if (state == nullptr || failed(*state, "REALBuildString")) return nullptr;
  return buildString(*state, "REALBuildString", bytes, byteCount, kEncUnset);
}

void* REALBuildStringWithEncoding(const char* bytes, std::int32_t byteCount, std::uint32_t encoding) {
  State* state = currentState();
  if (state == nullptr || failed(*state, "REALBuildStringWithEncoding")) return nullptr;
  return buildString(*state, "REALBuildStringWithEncoding", bytes, byteCount, encoding);
}

// A live string of the plug-in's, or null with a ledger error naming `who`.
StringRec* liveString(State& state, const char* who, void* s) {
  if (s == nullptr) {
    state.errorLocked(std::string("nil handed to ") + who);
    return nullptr;
  }
  StringRec* record = state.findStringLocked(s);
  if (record == nullptr) {
    state.errorLocked(std::string(who) + " handed an unknown handle");
    return nullptr;
  }
  // A released string keeps its record with alive cleared, which is how a stale handle gets a
  // different error from one that was never a string. The caller must already hold the mutex.
  if (!record->alive) {
    state.errorLocked(std::string(who) + " handed a dead string");
    return nullptr;
  }
  return record;
}

std::string encodingName(std::uint32_t encoding) {
  // The longest result is "0x" plus eight hex digits and the terminator, 11 bytes, so 16 are
  // enough. The value 255 gives "0xFF".
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%X", static_cast<unsigned>(encoding));
  return buffer;
}

// Leaves the source string as it was and stores the converted bytes under a new handle, which has
// its own reference count. A failed conversion is a ledger error and answers null.
void* REALConvertString(void* s, std::uint32_t encoding) {
  State* state = currentState();
  if (state == nullptr || failed(*state, "REALConvertString")) return nullptr;
  // One lock covers the lookup, the conversion and the new string, so another thread going through
  // the mutex cannot release or relabel the source halfway.
  std::lock_guard lock(state->mutex);
  StringRec* record = liveString(*state, "REALConvertString", s);
  if (record == nullptr) return nullptr;
  std::optional<std::string> converted = convertText(record->bytes, record->encoding, encoding);
  if (!converted) {
    state->errorLocked("REALConvertString cannot convert from " + encodingName(record->encoding) + " to " +
                       encodingName(encoding));
    return nullptr;
  }
  return state->newStringLocked(std::move(*converted), encoding, Origin::Plugin);
}

void REALSetStringEncoding(void* s, std::uint32_t encoding) {
  State* state = currentState();
  if (state == nullptr || failed(*state, "REALSetStringEncoding")) return;
  std::lock_guard lock(state->mutex);
  // Only the encoding label changes; the bytes stay as they are. To get the bytes re-encoded the
  // plug-in has to go through REALConvertString.
  if (StringRec* record = liveString(*state, "REALSetStringEncoding", s)) record->encoding = encoding;
}

void REALUnlockString(void* s) {
  State* state = currentState();
  if (state == nullptr || failed(*state, "REALUnlockString")) return;
  // The name is more than text for the ledger: releaseLocked compares it to refuse an object
  // handed to the string release, and the reverse for REALUnlockObject.
  state->release(s, "REALUnlockString");
}

void REALUnlockObject(void* o) {
  State* state = currentState();
  if (state == nullptr || failed(*state, "REALUnlockObject")) return;
  state->release(o, "REALUnlockObject");
}

void* PluginNewInstance(const char* className) {
  State* state = currentState();
  if (state == nullptr || failed(*state, "PluginNewInstance")) return nullptr;
  if (className == nullptr) {
    state->error("nil handed to PluginNewInstance");
    return nullptr;
  }
  // Origin::Plugin makes the class lookup exact. A name that is neither registered nor known gives
  // null without a ledger error.
  return state->makeObject(className, Origin::Plugin);
}

// The object a property is set on: live, or null with a ledger error.
ObjectRec* liveObject(State& state, const char* who, void* o) {
  if (o == nullptr) return nullptr;  // answered with 0, as for an unknown property
  ObjectRec* record = state.findObjectLocked(o);
  if (record == nullptr) {
    state.errorLocked(std::string(who) + " handed an unknown handle");
    return nullptr;
  }
  if (!record->alive) {
    state.errorLocked(std::string(who) + " handed a dead object of class " + record->className);
    return nullptr;
  }
  return record;
}

// Objects of unregistered classes, such as the built-in exceptions, are handled right here and
// have only the property Message. For a registered class the checks run here and setFromPlugin
// does the setting.
unsigned char REALSetPropValueString(void* o, const char* propName, void* value) {
  State* state = currentState();
  if (state == nullptr || failed(*state, "REALSetPropValueString")) return 0;
  {
    // The inner scope drops the lock before setFromPlugin is called at the end, so that call does
    // not run under this guard.
    std::lock_guard lock(state->mutex);
    ObjectRec* object = liveObject(*state, "REALSetPropValueString", o);
    if (object == nullptr) return 0;
    if (propName == nullptr) {
      state->errorLocked("nil property name handed to REALSetPropValueString");
      return 0;
    }
    // Null is a legal value and skips the check. The check stands before the split, so a bad
    // string handle is refused for registered classes too.
    if (value != nullptr && liveString(*state, "REALSetPropValueString", value) == nullptr) return 0;
    if (!object->registered) {
      // The comparison is exact, case included: "message" is answered with 0 and changes nothing.
      if (std::strcmp(propName, "Message") != 0) return 0;  // no such property: the answer says it
      // The new string must be retained before the old one is released. When the same string with
      // one reference is set again, the count goes 1, 2, 1; the other way round it would reach 0
      // and the string would be marked dead while still in use.
      if (value != nullptr) state->retainStringLocked(value);
      Handle old = object->message;
      object->message = value;
      // Set for a null value as well, so describeLocked can tell a message set to nil from one
      // that was not set.
      object->messageSet = true;
      std::vector<Handle> none;  // strings never run hooks
      state->releaseLocked(old, "REALSetPropValueString", none);
      return 1;
    }
  }
  return setFromPlugin(*state, o, propName, Value{Value::String, 0, false, value}, "REALSetPropValueString") ? 1 : 0;
}

// Works like the string setter, with ErrorNumber as the one property of an unregistered class. An
// integer has no references to count, so the value is simply stored.
unsigned char REALSetPropValueInteger(void* o, const char* propName, std::int64_t value) {
  State* state = currentState();
  if (state == nullptr || failed(*state, "REALSetPropValueInteger")) return 0;
  {
    std::lock_guard lock(state->mutex);
    ObjectRec* object = liveObject(*state, "REALSetPropValueInteger", o);
    if (object == nullptr) return 0;
    if (propName == nullptr) {
      state->errorLocked("nil property name handed to REALSetPropValueInteger");
      return 0;
    }
    if (!object->registered) {
      if (std::strcmp(propName, "ErrorNumber") != 0) return 0;
      object->errorNumber = value;
      object->errorNumberSet = true;
      return 1;
    }
  }
  return setFromPlugin(*state, o, propName, Value::ofInteger(value), "REALSetPropValueInteger") ? 1 : 0;
}

// Records the exception for the calling thread and returns normally; nothing is thrown here.
// Host::takePendingException later hands it out on the same thread and gives back the reference
// taken below.
void RuntimeRaiseException(void* exception) {
  State* state = currentState();
  if (state == nullptr || failed(*state, "RuntimeRaiseException")) return;
  std::vector<Handle> dying;
  {
    std::lock_guard lock(state->mutex);
    ObjectRec* object = liveObject(*state, "RuntimeRaiseException", exception);
    if (object == nullptr) return;
    ++object->refs;  // the host's own reference while it is pending
    std::thread::id thread = std::this_thread::get_id();
    // The description is copied at the moment of the raise, so later changes to the object do not
    // show in this log.
    state->raised[thread].push_back(state->describeLocked(*object));
    auto found = state->pending.find(thread);
    if (found != state->pending.end()) {
      // A second raise before the Xojo code saw the first: the later one is the one it sees.
      Handle earlier = found->second;
      found->second = exception;
      // Gives back the reference the earlier raise took. Raising the same object twice also works
      // out: from 1 reference the count goes to 2, then 3, then back to 2, which leaves one for
      // the single pending slot.
      state->releaseLocked(earlier, "RuntimeRaiseException", dying);
    } else {
      state->pending.emplace(thread, exception);
    }
  }
  // Destructor hooks may run here, so the lock must be gone: a hook can call entry points that
  // take the mutex.
  state->finishDeaths(std::move(dying));
}

struct Entry {
  const char* name;
  void* address;
};

// Addresses are stored untyped, so whoever resolves one must cast it back to the exact signature.
// The same names are listed in entryPointNames in host.cpp, and a new entry belongs in both.
const Entry kEntries[] = {
    {"REALGetRBVersion", reinterpret_cast<void*>(&REALGetRBVersion)},
    {"RegisterPluginVersion", reinterpret_cast<void*>(&RegisterPluginVersion)},
    {"REALinRuntime", reinterpret_cast<void*>(&REALinRuntime)},
    {"PluginRegisterClass", reinterpret_cast<void*>(&PluginRegisterClass)},
    {"REALBuildString", reinterpret_cast<void*>(&REALBuildString)},
    {"REALBuildStringWithEncoding", reinterpret_cast<void*>(&REALBuildStringWithEncoding)},
    {"REALConvertString", reinterpret_cast<void*>(&REALConvertString)},
    {"REALSetStringEncoding", reinterpret_cast<void*>(&REALSetStringEncoding)},
    {"REALUnlockString", reinterpret_cast<void*>(&REALUnlockString)},
    {"REALUnlockObject", reinterpret_cast<void*>(&REALUnlockObject)},
    {"PluginNewInstance", reinterpret_cast<void*>(&PluginNewInstance)},
    {"REALSetPropValueString", reinterpret_cast<void*>(&REALSetPropValueString)},
    {"REALSetPropValueInteger", reinterpret_cast<void*>(&REALSetPropValueInteger)},
    {"RuntimeRaiseException", reinterpret_cast<void*>(&RuntimeRaiseException)},
};

}  // namespace

void* Host::Resolve(const char* name) {
  State* state = currentState();
  if (state == nullptr || name == nullptr) return nullptr;
  {
    std::lock_guard lock(state->mutex);
    // Counted before the lookup, so names that are withheld or unknown show up in
    // Host::resolveCount as well.
    ++state->resolveCounts[name];
    // A name listed in options.missing is answered with null although the table has it, just like
    // a name the table lacks.
    if (state->options.missing.count(name) != 0) return nullptr;
  }
  for (const Entry& entry : kEntries)
    if (std::strcmp(entry.name, name) == 0) return entry.address;
  return nullptr;
}

}  // namespace refhost
