// The Host object: strings, objects, the ledger, the registry's bookkeeping and fault plans.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <typeinfo>

#include "internal.h"

namespace refhost {

namespace {

// The one Host that is alive, or null. The constructor publishes its state here only after filling
// it in, and the acquire load in currentState pairs with that, so an entry point on another thread
// sees the finished options.
std::atomic<Host::State*> gCurrent{nullptr};

// Classes an object can be made of without registration. The constructor copies them into
// knownClasses, to which setKnownClass adds more.
const char* const kBuiltInClasses[] = {
    "RuntimeException",   "OutOfMemoryException", "OutOfBoundsException",
    "IllegalCastException", "NilObjectException", "UnsupportedOperationException",
};

std::string hex(const void* p) {
  // A 64-bit pointer needs "0x", up to 16 digits and the terminator, 19 bytes in all.
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
  return buffer;
}

const char* originName(Origin origin) { return origin == Origin::Plugin ? "plug-in" : "test"; }

// Printable bytes of a string for a description, cut at 60.
std::string shown(const std::string& bytes) {
  std::string out;
  for (char c : bytes.substr(0, 60)) {
    // The cast keeps bytes from 0x80 up from turning negative where char is signed. The byte 0xE9
    // then prints as \xe9 instead of a sign-extended number.
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      out.push_back(c);
    } else {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(b));
      out += buffer;
    }
  }
  // The limit counts source bytes, not output characters: 60 newlines are shown as 240 characters
  // without dots, and 61 bytes get the dots.
  if (bytes.size() > 60) out += "...";
  return out;
}

}  // namespace

Host::State* currentState() { return gCurrent.load(std::memory_order_acquire); }

// Errors count as much as leaks: a ledger with nothing alive is still unbalanced after one wrong
// release.
bool LedgerReport::balanced() const { return liveStrings == 0 && liveObjects == 0 && errors.empty(); }

std::string LedgerReport::describe() const {
  std::string text = "live strings " + std::to_string(liveStrings) + ", live objects " + std::to_string(liveObjects);
  for (const std::string& e : errors) text += "\n  error: " + e;
  for (const std::string& l : live) text += "\n  live: " + l;
  return text;
}

const std::vector<std::string>& entryPointNames() {
  static const std::vector<std::string> names = {
      "REALGetRBVersion",       "RegisterPluginVersion",  "REALinRuntime",
      "PluginRegisterClass",    "REALBuildString",        "REALBuildStringWithEncoding",
      "REALConvertString",      "REALSetStringEncoding",  "REALUnlockString",
      "REALUnlockObject",       "PluginNewInstance",      "REALSetPropValueString",
      "REALSetPropValueInteger", "RuntimeRaiseException",
  };
  return names;
}

// Returns only for None and ReturnNil; the other faults leave by exception. The caller has to
// handle ReturnNil itself.
void throwFault(Fault fault) {
  switch (fault) {
    case Fault::None:
    case Fault::ReturnNil:
      return;
    case Fault::BadAlloc:
      throw std::bad_alloc();
    case Fault::RangeError:
      throw std::range_error("range");
    case Fault::OutOfRange:
      throw std::out_of_range("index");
    case Fault::OverflowError:
      throw std::overflow_error("overflow");
    case Fault::UnderflowError:
      throw std::underflow_error("underflow");
    case Fault::BadCast:
      throw std::bad_cast();
    case Fault::LogicError:
      throw std::logic_error("logic");
    case Fault::NonStandard:
      // An int is not derived from std::exception, so a handler for that type does not catch it;
      // only catch (...) or a handler for int does.
      throw 42;
  }
}

// ---------------------------------------------------------------- State helpers

Handle Host::State::newStringLocked(std::string bytes, std::uint32_t encoding, Origin origin) {
  auto record = std::make_unique<StringRec>();
  record->bytes = std::move(bytes);
  record->encoding = encoding;
  record->origin = origin;
  record->serial = nextSerial++;
  Handle handle = record.get();
  strings.emplace(handle, std::move(record));
  return handle;
}

// Finds dead strings as well as live ones, so callers that need a live one must test alive.
StringRec* Host::State::findStringLocked(Handle h) {
  auto found = strings.find(h);
  return found == strings.end() ? nullptr : found->second.get();
}

ObjectRec* Host::State::findObjectLocked(Handle h) {
  auto found = objects.find(h);
  return found == objects.end() ? nullptr : found->second.get();
}

// Two passes let an exact name win over an earlier entry that matches only through sameName. The
// result points into the classes vector, and a later registration can overwrite or move what it
// points to.
const ClassInfo* Host::State::findClassLocked(const std::string& name) const {
  for (const ClassInfo& info : classes)
    if (info.name == name) return &info;
  for (const ClassInfo& info : classes)
    if (sameName(info.name, name)) return &info;
  return nullptr;
}

// Climbs from the object's own class through the super names. Each name is compared before it is
// looked up, so an unregistered super such as RuntimeException still matches.
bool Host::State::isAKindOfLocked(const ObjectRec& object, const std::string& className) const {
  std::string name = object.className;
  // The limit of 64 steps ends the climb when classes name each other as super in a circle.
  for (int depth = 0; depth < 64 && !name.empty(); ++depth) {
    if (sameName(name, className)) return true;
    const ClassInfo* info = findClassLocked(name);
    if (info == nullptr || !info->hasSuper) return false;
    name = info->superName;
  }
  return false;
}

std::string Host::State::utf8Locked(Handle s) const {
  if (s == nullptr) return {};
  auto found = strings.find(s);
  if (found == strings.end()) return {};
  const StringRec& record = *found->second;
  std::optional<std::string> text = convertText(record.bytes, record.encoding, kEncUTF8);
  // When the conversion fails the raw bytes are returned, so a description still shows something.
  // Dead strings are readable too, since alive is not tested.
  return text ? *text : record.bytes;
}

ExceptionInfo Host::State::describeLocked(const ObjectRec& object) const {
  ExceptionInfo info{};
  info.className = object.className;
  info.messageSet = object.messageSet;
  // Nil means that null was set on purpose. With no message set at all, both messageSet and
  // messageNil are false and the text is empty.
  info.messageNil = object.messageSet && object.message == nullptr;
  info.message = utf8Locked(object.message);
  info.errorNumber = object.errorNumber;
  info.errorNumberSet = object.errorNumberSet;
  return info;
}

bool Host::State::retainStringLocked(Handle s) {
  StringRec* record = findStringLocked(s);
  if (record == nullptr || !record->alive) return false;
  ++record->refs;
  return true;
}

// Drops one reference with the mutex held. An object that reaches 0 is only marked dead and put in
// dying; the caller must pass that list to finishDeaths after unlocking, or its destructor hooks
// do not run and its message stays referenced.
void Host::State::releaseLocked(Handle h, const char* who, std::vector<Handle>& dying) {
  if (h == nullptr) return;  // releasing nil is allowed
  // Only the two unlock entry points insist on one kind of handle. Any other name, such as
  // "release()", may release strings and objects alike.
  bool wantString = std::strcmp(who, "REALUnlockString") == 0;
  bool wantObject = std::strcmp(who, "REALUnlockObject") == 0;
  if (StringRec* s = findStringLocked(h)) {
    if (wantObject) {
      errorLocked(std::string(who) + " handed a string: \"" + shown(s->bytes) + "\"");
      return;
    }
    if (!s->alive) {
      errorLocked(std::string(who) + ": release of a dead string \"" + shown(s->bytes) + "\"");
      return;
    }
    // The record stays in the map with alive cleared, so a second release is reported as a dead
    // string and not as an unknown handle.
    if (--s->refs == 0) s->alive = false;
    return;
  }
  if (ObjectRec* o = findObjectLocked(h)) {
    if (wantString) {
      errorLocked(std::string(who) + " handed an object of class " + o->className);
      return;
    }
    if (!o->alive) {
      errorLocked(std::string(who) + ": release of a dead object of class " + o->className);
      return;
    }
    if (--o->refs == 0) {
      o->alive = false;
      dying.push_back(h);
    }
    return;
  }
  errorLocked(std::string(who) + ": release of an unknown handle " + hex(h));
}

// Works through the list until it is empty, taking the last handle first. For each object it
// collects the hooks under the lock, runs them without it, then locks again to release the
// message. Call it with the mutex free.
void Host::State::finishDeaths(std::vector<Handle> dying) {
  while (!dying.empty()) {
    Handle h = dying.back();
    dying.pop_back();
    // Names and addresses are copied because a hook runs without the lock and may register a
    // class, which can move the entries of the classes vector.
    std::vector<std::pair<std::string, std::uintptr_t>> destructors;  // leaf class first
    {
      std::lock_guard lock(mutex);
      ObjectRec* o = findObjectLocked(h);
      if (o == nullptr) continue;
      if (o->registered) {
        std::string name = o->className;
        for (int depth = 0; depth < 64 && !name.empty(); ++depth) {
          const ClassInfo* info = findClassLocked(name);
          if (info == nullptr) break;
          if (info->destructor != 0) destructors.emplace_back(info->name, info->destructor);
          if (!info->hasSuper) break;
          name = info->superName;
        }
      }
    }
    for (const auto& [name, address] : destructors) {
      auto hook = reinterpret_cast<void (*)(Handle)>(address);
      // The object is already marked dead while its destructors run, so an entry point that
      // requires a live object refuses it with a ledger error. Its memory block is still there for
      // the hook to read.
      intoPlugin(*this, "the destructor hook of " + name, [&] { hook(h); });
    }
    std::lock_guard lock(mutex);
    ObjectRec* o = findObjectLocked(h);
    if (o != nullptr && o->message != nullptr) {
      Handle message = o->message;
      // Cleared before the release so the object no longer holds a handle whose reference it has
      // given up. This comes after the hooks, which therefore run while the message is still held.
      o->message = nullptr;
      releaseLocked(message, "an object's death", dying);
    }
  }
}

void Host::State::release(Handle h, const char* who) {
  std::vector<Handle> dying;
  {
    std::lock_guard lock(mutex);
    releaseLocked(h, who, dying);
  }
  finishDeaths(std::move(dying));
}

// Makes an object of a registered or a known class and runs the constructor hooks before returning
// it. An unknown name gives null and leaves no ledger error.
Handle Host::State::makeObject(const std::string& className, Origin origin) {
  Handle handle = nullptr;
  std::vector<std::pair<std::string, std::uintptr_t>> constructors;  // root class first
  {
    std::lock_guard lock(mutex);
    // Tests may use a name that matches through sameName; the plug-in has to give the exact
    // registered name, which the loop below looks for.
    const ClassInfo* info = origin == Origin::Plugin ? nullptr : findClassLocked(className);
    if (origin == Origin::Plugin) {
      for (const ClassInfo& c : classes)
        if (c.name == className) info = &c;
    }
    std::string name;
    std::size_t dataSize = 0;
    if (info != nullptr) {
      name = info->name;
      // Every class's data begins 48 bytes in, so the block is as large as the largest data of
      // the class chain.
      std::string at = info->name;
      for (int depth = 0; depth < 64 && !at.empty(); ++depth) {
        const ClassInfo* c = findClassLocked(at);
        if (c == nullptr) break;
        // The largest size wins and the sizes are not added up: a class with 16 bytes over a super
        // with 40 needs 40.
        dataSize = std::max<std::size_t>(dataSize, static_cast<std::size_t>(c->dataSize));
        if (c->constructor != 0) constructors.emplace_back(c->name, c->constructor);
        if (!c->hasSuper) break;
        at = c->superName;
      }
      // The climb goes from leaf to root, so the list is turned round to let a super's constructor
      // run before those of the classes built on it.
      std::reverse(constructors.begin(), constructors.end());
    } else {
      for (const std::string& known : knownClasses) {
        if (origin == Origin::Plugin ? known == className : sameName(known, className)) name = known;
      }
      if (name.empty()) return nullptr;
    }
    auto record = std::make_unique<ObjectRec>();
    record->className = name;
    record->registered = info != nullptr;
    record->size = kInstanceHeader + dataSize;
    record->block = std::make_unique<unsigned char[]>(record->size);  // zero-filled
    // Only the header gets the fill pattern. The instance data after it stays zero, which is what
    // the first constructor hook finds.
    std::memset(record->block.get(), kHeaderFill, kInstanceHeader);
    record->origin = origin;
    record->serial = nextSerial++;
    // An object's handle is the address of its block, not of its record, so the plug-in can reach
    // the instance data at a fixed offset from it. The handle must be read before the record is
    // moved into the map.
    handle = record->block.get();
    objects.emplace(handle, std::move(record));
  }
  for (const auto& [name, address] : constructors) {
    auto hook = reinterpret_cast<void (*)(Handle)>(address);
    // The object is already in the map and the lock is free, so a constructor can call entry
    // points on its own object.
    intoPlugin(*this, "the constructor hook of " + name, [&] { hook(handle); });
  }
  return handle;
}

// Decides whether this call is the one that fails. Calls are counted even with no fault planned,
// so a trial run tells how many values of nth are worth trying.
Fault Host::State::countEntry(const char* name) {
  std::lock_guard lock(mutex);
  // With no explicit selection the two version calls are left out of the count. Naming them in
  // plan.only brings them in, and then only the names listed there count.
  bool counted = plan.only.empty()
                     ? std::strcmp(name, "REALGetRBVersion") != 0 && std::strcmp(name, "RegisterPluginVersion") != 0
                     : plan.only.count(name) != 0;
  if (!counted) return Fault::None;
  std::uint64_t n = ++entryCalls;
  if (plan.nth == 0 || plan.fault == Fault::None) return Fault::None;
  // With nth 3, a plan that is not persistent hits call 3 alone; a persistent one hits 3, 4, 5 and
  // so on. Counting starts at 1, so nth 0 means no fault.
  if (n != plan.nth && !(plan.persistent && n > plan.nth)) return Fault::None;
  // Only faults that throw are held back; ReturnNil needs no unwinding and still goes through.
  if (plan.fault != Fault::ReturnNil && !privateUnwinder.empty()) {
    // Thrown, it would end the process inside the plug-in's own unwinder instead of testing
    // anything; the case fails on this error instead.
    errorLocked(std::string("fault not thrown from ") + name + ": " + privateUnwinder +
                " carries its own static unwinder (no libgcc_s), which cannot unwind an exception thrown by the host");
    return Fault::None;
  }
  ++faultsInjected;
  return plan.fault;
}

void Host::State::applyEnvironment() {
  auto remember = [&](const std::string& name, std::optional<std::string> old) {
    // The first saved value is the one kept. When the environment is applied again, the value
    // swapped out is the one set by the first round, and keeping that would lose the original.
    if (savedEnv.count(name) == 0) savedEnv.emplace(name, std::move(old));
  };
  for (const auto& [name, value] : options.env) remember(name, swapEnvironment(name, value));
  for (const std::string& name : options.unsetEnv) remember(name, swapEnvironment(name, std::nullopt));
  envApplied = true;
}

void Host::State::restoreEnvironment() {
  // A saved value of nullopt is passed on as it is, the same form applyEnvironment uses to unset a
  // name.
  for (const auto& [name, value] : savedEnv) swapEnvironment(name, value);
  savedEnv.clear();
}

// ---------------------------------------------------------------- Host

Host::Host(Options options) : state_(std::make_unique<State>()) {
  state_->host = this;
  state_->options = std::move(options);
  for (const char* name : kBuiltInClasses) state_->knownClasses.insert(name);
  State* expected = nullptr;
  // Publishing comes last, when options and knownClasses are filled. If another Host holds the
  // slot the exchange fails, the constructor throws, and the other Host stays current.
  if (!gCurrent.compare_exchange_strong(expected, state_.get(), std::memory_order_acq_rel))
    throw std::logic_error("refhost::Host: another Host is still alive");
}

Host::~Host() {
  State* mine = state_.get();
  // Clears the slot only if it holds this state. From then on entry points find no Host and answer
  // their defaults, and after that the environment is put back.
  gCurrent.compare_exchange_strong(mine, nullptr, std::memory_order_acq_rel);
  state_->restoreEnvironment();
}

Host* Host::current() {
  State* state = currentState();
  return state == nullptr ? nullptr : state->host;
}

LoadResult Host::load(const std::string& path, bool freshCopy) {
  PluginMain main = nullptr;
  bool privateUnwinder = false;
  LoadResult result = loadModule(path, freshCopy, &main, &privateUnwinder);
  if (result.status != LoadResult::Ok) return result;
  if (privateUnwinder) {
    std::lock_guard lock(state_->mutex);
    // Has to be recorded before runMain, because the plug-in's main already calls entry points and
    // countEntry checks this path before throwing.
    state_->privateUnwinder = path;
  }
  runMain(main);
  return result;
}

// Sets the environment just before main runs and leaves it in place afterwards, so later calls
// into the plug-in see it too; the destructor restores it.
void Host::runMain(PluginMain main) {
  state_->applyEnvironment();
  void* (*resolver)(const char*) = state_->options.nullResolver ? nullptr : &Host::Resolve;
  intoPlugin(*state_, "REALPluginMain", [&] { main(resolver); });
}

std::optional<std::int32_t> Host::announcedLevel() const {
  std::lock_guard lock(state_->mutex);
  return state_->announcedLevel;
}

int Host::resolveCount(const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->resolveCounts.find(name);
  return found == state_->resolveCounts.end() ? 0 : found->second;
}

std::vector<std::string> Host::takeDiagnostics() {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> lines;
  // The swap hands over the collected lines and leaves the list empty, so a line is returned once.
  lines.swap(state_->diagnostics);
  return lines;
}

std::uint64_t Host::entryCalls() const {
  std::lock_guard lock(state_->mutex);
  return state_->entryCalls;
}

Handle Host::makeString(std::string_view bytes, std::uint32_t encoding) {
  std::lock_guard lock(state_->mutex);
  return state_->newStringLocked(std::string(bytes), encoding, Origin::Test);
}

StringInfo Host::string(Handle s) const {
  std::lock_guard lock(state_->mutex);
  StringRec* record = state_->findStringLocked(s);
  // An unknown handle gives zero references and not alive. A released string differs from it by
  // still showing its bytes and encoding.
  if (record == nullptr) return {"", kEncUnset, 0, false};
  return {record->bytes, record->encoding, record->refs, record->alive};
}

std::string Host::utf8(Handle s) const {
  std::lock_guard lock(state_->mutex);
  return state_->utf8Locked(s);
}

ObjectInfo Host::object(Handle o) const {
  std::lock_guard lock(state_->mutex);
  ObjectRec* record = state_->findObjectLocked(o);
  if (record == nullptr) return {"", 0, false, ExceptionInfo{}};
  return {record->className, record->refs, record->alive, state_->describeLocked(*record)};
}

void* Host::instanceData(Handle o) const {
  std::lock_guard lock(state_->mutex);
  ObjectRec* record = state_->findObjectLocked(o);
  // A dead object gives null, although its block still exists.
  if (record == nullptr || !record->alive) return nullptr;
  return record->block.get() + kInstanceHeader;
}

void Host::release(Handle h) { state_->release(h, "release()"); }

std::optional<ExceptionInfo> Host::takePendingException() {
  std::vector<Handle> dying;
  std::optional<ExceptionInfo> info;
  {
    std::lock_guard lock(state_->mutex);
    // Pending exceptions are kept per thread, so this must be called on the thread that raised the
    // exception; another thread gets nullopt.
    auto found = state_->pending.find(std::this_thread::get_id());
    if (found == state_->pending.end()) return std::nullopt;
    Handle exception = found->second;
    state_->pending.erase(found);
    // Described before the release, since that may be the last reference and finishDeaths then
    // takes the message away. The returned copy does not depend on the object.
    if (ObjectRec* record = state_->findObjectLocked(exception)) info = state_->describeLocked(*record);
    state_->releaseLocked(exception, "the pending exception", dying);
  }
  state_->finishDeaths(std::move(dying));
  return info;
}

LedgerReport Host::ledger() const {
  std::lock_guard lock(state_->mutex);
  LedgerReport report{0, 0, state_->errors, {}};
  std::vector<std::pair<std::uint64_t, std::string>> live;
  for (const auto& [handle, s] : state_->strings) {
    if (!s->alive) continue;
    ++report.liveStrings;
    // The serial goes along as the sort key. Strings and objects draw it from one counter, so the
    // sorted list shows both in the order they were made, whatever the order of the maps.
    live.emplace_back(s->serial, "string \"" + shown(s->bytes) + "\" made by the " + originName(s->origin) +
                                     ", " + std::to_string(s->refs) + " ref(s)");
  }
  for (const auto& [handle, o] : state_->objects) {
    if (!o->alive) continue;
    ++report.liveObjects;
    bool pending = false;
    // The pending slot holds a reference of its own, so an exception nobody has taken counts as
    // live. The note in its line tells it from an ordinary leak.
    for (const auto& [thread, exception] : state_->pending) pending = pending || exception == handle;
    live.emplace_back(o->serial, "object of class " + o->className + " made by the " + originName(o->origin) +
                                     ", " + std::to_string(o->refs) + " ref(s)" +
                                     (pending ? ", pending exception" : ""));
  }
  std::sort(live.begin(), live.end());
  for (auto& entry : live) report.live.push_back(std::move(entry.second));
  return report;
}

void Host::setKnownClass(const std::string& name) {
  std::lock_guard lock(state_->mutex);
  state_->knownClasses.insert(name);
}

// Returns the live vector and not a copy, so a later registration can change it or move its
// elements while the caller holds the reference.
const std::vector<ClassInfo>& Host::classes() const { return state_->classes; }

const ClassInfo* Host::findClass(const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  return state_->findClassLocked(name);
}

std::vector<std::string> Host::changedRecords() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> changed;
  for (std::size_t i = 0; i < state_->classes.size(); ++i) {
    for (const Region& region : state_->snapshots[i]) {
      const void* now = reinterpret_cast<const void*>(region.address);
      // Compares the plug-in's memory as it is now with the bytes saved at the last registration.
      // The addresses are read directly, so the plug-in must still be loaded.
      if (std::memcmp(now, region.bytes.data(), region.bytes.size()) != 0) {
        changed.push_back(state_->classes[i].name);
        // One changed region is enough; without the break a class with two changed regions would
        // be listed twice.
        break;
      }
    }
  }
  return changed;
}

Handle Host::newInstance(const std::string& className) { return state_->makeObject(className, Origin::Test); }

void Host::setFaultPlan(FaultPlan plan) {
  std::lock_guard lock(state_->mutex);
  state_->plan = std::move(plan);
  // Both counters restart with the plan, so nth counts from this call on and not from the start of
  // the Host.
  state_->entryCalls = 0;
  state_->faultsInjected = 0;
}

std::uint64_t Host::faultsInjected() const {
  std::lock_guard lock(state_->mutex);
  return state_->faultsInjected;
}

}  // namespace refhost
