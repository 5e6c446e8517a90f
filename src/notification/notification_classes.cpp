// The notification classes. On this platform every member is inert: it does nothing, answers nil,
// zero or false, guards a constructor, or raises. The declarations are complete all the same, so
// Xojo code written against them compiles and runs here too.
#include "notification/notification_classes.h"

#include <cstring>
#include <iterator>

#include "entry/plugin_entry.h"
#include "runtime/host_exceptions.h"

namespace {

constexpr std::uint32_t kConsoleSafe = 0x4;
constexpr std::uint32_t kPropertyFlags = 0x6;
// Shares the 0x200 bit with kDiscRecordingFlags and leaves out the 0x4 bit of kConsoleSafe.
constexpr std::uint32_t kDistributedFlags = 0x308;  // console-unsafe on hosts that know it
constexpr std::uint32_t kDiscRecordingFlags = 0x200;

// The first word of the instance data; for the classes with a Handle property it is Handle.
std::int64_t FirstDataWord(REALobject instance) noexcept {
  // Starting from zero makes a nil instance read as not initialised, so the constructor guards let
  // it pass instead of touching memory.
  std::int64_t word = 0;
  // Copies bytes 48 to 55 of the instance. memcpy avoids the alignment and aliasing rules a cast
  // to an integer pointer would have to meet.
  if (instance != nullptr)
    std::memcpy(&word, reinterpret_cast<const unsigned char*>(instance) + kInstanceDataOffset, sizeof word);
  return word;
}

// Answers true, after raising, when the instance has been initialised already.
bool RaiseIfInitialised(REALobject instance) noexcept {
  // A nonzero word is the sole sign of an initialised instance: 0 passes, 5 raises. The member
  // bodies here do not write that word themselves.
  if (FirstDataWord(instance) == 0) return false;
  // RaiseException is noexcept and control comes back here after it, so the true answer is what
  // tells a constructor to stop.
  RaiseException("UnsupportedOperationException", "Constructor called too often. Object is already initialized.");
  return true;
}

}  // namespace

// ---- Member bodies ---------------------------------------------------------------------------

void InertMethod() noexcept {}

// One pointer-sized zero serves several declared types: the host sees nil for an object, the empty
// string for a String and 0 for an Integer.
std::intptr_t NilResult() noexcept { return 0; }

// Kept apart from NilResult because a boolean result is one byte wide, and the body has to match
// the width the host expects.
RBBoolean FalseResult() noexcept { return 0; }

// Looks at no argument, so it raises whether or not an observer was passed. Code that calls such
// an addObserver has to expect a NilObjectException.
void ObserverIsNil() noexcept { RaiseException("NilObjectException", "Observer is nil."); }

// The guard's answer is dropped because no work follows it. It also serves a constructor declared
// with more parameters: it reads the instance alone, and the 64-bit calling conventions let a
// callee ignore further arguments.
void ConstructorOnce(REALobject instance) noexcept { RaiseIfInitialised(instance); }

// The handle is tested but not stored. On a fresh instance, handle 7 raises nothing and leaves the
// data as it was, while handle 0 raises NilObjectException.
void ConstructorWithHandle(REALobject instance, std::int64_t handle) noexcept {
  // Checked first, with an early return, so that one call raises at most one exception: an
  // initialised instance given handle 0 reports only the repeated constructor call.
  if (RaiseIfInitialised(instance)) return;
  if (handle == 0) RaiseException("NilObjectException", "Handle is zero");
}

// ---- NSNotificationObserverTVK ---------------------------------------------------------------

namespace {

// Handle occupies the word that the constructor guard tests, so an instance whose Handle is
// nonzero is refused by ConstructorOnce.
REALproperty kObserverProperties[] = {
    {.name = "Handle", .type = "Integer", .flags = kPropertyFlags,
     .getter = REALStandardAccessor(), .setter = REALStandardAccessor(), .param = 0},
};

// The destructor can be inert because no member here acquires anything that would need releasing.
REALmethodDefinition kObserverMethods[] = {
    {.function = REALFunction(&ConstructorOnce), .declaration = "Constructor", .flags = kConsoleSafe},
    {.function = REALFunction(&InertMethod),     .declaration = "Destructor",  .flags = kConsoleSafe},
};

// Declared so that Xojo subclasses can implement the handler; no member body here fires it.
REALevent kObserverEvents[] = {
    {.declaration = "GotNotification(notification as NSNotificationTVK)"},
};

}  // namespace

// The data size must stay at least 8 while ConstructorOnce is bound, since the guard reads that
// many bytes. The inert .constructor writes nothing, so the guard depends on the host handing out
// zeroed instance data.
REALclassDefinition gNSNotificationObserverTVK = {
    .version = kCurrentREALControlVersion,
    .name = "NSNotificationObserverTVK",
    .dataSize = 8,
    .constructor = REALFunction(&InertMethod),
    .destructor = REALFunction(&InertMethod),
    .properties = kObserverProperties,
    .propertyCount = std::size(kObserverProperties),
    .methods = kObserverMethods,
    .methodCount = std::size(kObserverMethods),
    .events = kObserverEvents,
    .eventCount = std::size(kObserverEvents),
    .mFlags = kConsoleSafe,
};

// ---- NSNotificationTVK -----------------------------------------------------------------------

namespace {

// Handle alone has a setter; the other rows name just a getter and so offer no way to assign.
REALproperty kNotificationProperties[] = {
    {.name = "Handle",        .type = "Integer",    .flags = kPropertyFlags,
     .getter = REALStandardAccessor(), .setter = REALStandardAccessor(), .param = 0},
    {.name = "userInfo",      .type = "Dictionary", .flags = kPropertyFlags, .getter = REALFunction(&NilResult)},
    {.name = "Name",          .type = "String",     .flags = kPropertyFlags, .getter = REALFunction(&NilResult)},
    {.name = "Description",   .type = "String",     .flags = kPropertyFlags, .getter = REALFunction(&NilResult)},
    {.name = "objectHandle",  .type = "Integer",    .flags = kPropertyFlags, .getter = REALFunction(&NilResult)},
    {.name = "objectVariant", .type = "Variant",    .flags = kPropertyFlags, .getter = REALFunction(&NilResult)},
};

// The two Constructor overloads need different bodies because only the handle form has an argument
// to reject. The flags 0x84 of _exception are kConsoleSafe plus 0x80.
REALmethodDefinition kNotificationMethods[] = {
    {.function = REALFunction(&NilResult),   .declaration = "_exception as NSExceptionTVK", .flags = 0x84},
    {.function = REALFunction(&InertMethod), .declaration = "Print", .flags = kConsoleSafe},
    {.function = REALFunction(&ConstructorWithHandle),
     .declaration = "Constructor(handle as integer)", .flags = kConsoleSafe},
    {.function = REALFunction(&ConstructorOnce),
     .declaration = "Constructor(name as string, theObject as variant = nil, userInfo as dictionary = nil)",
     .flags = kConsoleSafe},
};

// A shared method that would create an object answers nil here, so callers must test the result
// before using it.
REALmethodDefinition kNotificationSharedMethods[] = {
    {.function = REALFunction(&NilResult),
     .declaration = "notificationWithName(name as string, theObject as variant = nil, userInfo as dictionary = nil) as NSNotificationTVK",
     .flags = kConsoleSafe},
};

}  // namespace

// Counts come from std::size, so a row added to an array is picked up without touching the record.
// An array left out of a record is not offered to the host at all.
REALclassDefinition gNSNotificationTVK = {
    .version = kCurrentREALControlVersion,
    .name = "NSNotificationTVK",
    .dataSize = 8,
    .constructor = REALFunction(&InertMethod),
    .destructor = REALFunction(&InertMethod),
    .properties = kNotificationProperties,
    .propertyCount = std::size(kNotificationProperties),
    .methods = kNotificationMethods,
    .methodCount = std::size(kNotificationMethods),
    .mFlags = kConsoleSafe,
    .sharedMethods = kNotificationSharedMethods,
    .sharedMethodCount = std::size(kNotificationSharedMethods),
};

// ---- NSNotificationCenterTVK -----------------------------------------------------------------

namespace {

// NSDistributedNotificationCenterTVK lists no Handle of its own; it names this class as its
// superclass instead.
REALproperty kCenterProperties[] = {
    {.name = "Handle", .type = "Integer", .flags = kPropertyFlags,
     .getter = REALStandardAccessor(), .setter = REALStandardAccessor(), .param = 0},
};

// Posting and removing can do nothing silently, because addObserver raises and no observer is ever
// registered. The overloads share one body since it ignores its parameters; the declaration text
// is what tells them apart.
REALmethodDefinition kCenterMethods[] = {
    {.function = REALFunction(&InertMethod), .declaration = "postNotificationName(name as string)", .flags = kConsoleSafe},
    {.function = REALFunction(&InertMethod),
     .declaration = "postNotificationName(name as string, theObject as variant)", .flags = kConsoleSafe},
    {.function = REALFunction(&InertMethod),
     .declaration = "postNotificationName(name as string, theObject as variant, userInfo as dictionary)",
     .flags = kConsoleSafe},
    {.function = REALFunction(&ConstructorOnce), .declaration = "Constructor", .flags = kConsoleSafe},
    {.function = REALFunction(&InertMethod),
     .declaration = "postNotification(notification as NSNotificationTVK)", .flags = kConsoleSafe},
    {.function = REALFunction(&InertMethod),
     .declaration = "removeObserver(observer as NSNotificationObserverTVK)", .flags = kConsoleSafe},
    {.function = REALFunction(&InertMethod),
     .declaration = "removeObserver(observer as NSNotificationObserverTVK, name as string, theObject as variant=nil)",
     .flags = kConsoleSafe},
    {.function = REALFunction(&ObserverIsNil),
     .declaration = "addObserver(observer as NSNotificationObserverTVK, name as string=\"\", theObject as variant=nil)",
     .flags = kConsoleSafe},
};

REALmethodDefinition kCenterSharedMethods[] = {
    {.function = REALFunction(&NilResult), .declaration = "defaultCenter as NSNotificationCenterTVK", .flags = kConsoleSafe},
};

}  // namespace

// The distributed center refers to this record by the text of .name, so a rename has to be made in
// its .superName as well.
REALclassDefinition gNSNotificationCenterTVK = {
    .version = kCurrentREALControlVersion,
    .name = "NSNotificationCenterTVK",
    .dataSize = 8,
    .constructor = REALFunction(&InertMethod),
    .destructor = REALFunction(&InertMethod),
    .properties = kCenterProperties,
    .propertyCount = std::size(kCenterProperties),
    .methods = kCenterMethods,
    .methodCount = std::size(kCenterMethods),
    .mFlags = kConsoleSafe,
    .sharedMethods = kCenterSharedMethods,
    .sharedMethodCount = std::size(kCenterSharedMethods),
};

// ---- NSDistributedNotificationCenterTVK ------------------------------------------------------

namespace {

// Unlike the other classes, this Constructor is bound to InertMethod, so it makes no check for a
// repeated call. The suspended row pairs a reader with a setter that discards its value: after
// assigning true, reading still gives false.
REALmethodDefinition kDistributedMethods[] = {
    {.function = REALFunction(&InertMethod),
     .declaration = "postNotificationName(name as string, theObject as string, userInfo as dictionary, options as UInt32)",
     .flags = kDistributedFlags},
    {.function = REALFunction(&InertMethod),
     .declaration = "postNotificationName(name as string, theObject as string, userInfo as dictionary, deliverImmediately as boolean)",
     .flags = kDistributedFlags},
    {.function = REALFunction(&InertMethod), .declaration = "Constructor", .flags = kDistributedFlags},
    {.function = REALFunction(&FalseResult), .setterFunction = REALFunction(&InertMethod),
     .declaration = "suspended as boolean", .flags = kDistributedFlags},
    {.function = REALFunction(&ObserverIsNil),
     .declaration = "addObserver(observer as NSNotificationObserverTVK, name as string, theObject as variant, suspensionBehavior as integer)",
     .flags = kDistributedFlags},
};

// Two separate sets, which is why the values repeat. The first four are alternatives for
// suspensionBehavior; the last two are bits for options and can be combined, 1 + 2 = 3 asking for
// both.
REALconstant kDistributedConstants[] = {
    {.declaration = "NSNotificationSuspensionBehaviorDrop = 1"},
    {.declaration = "NSNotificationSuspensionBehaviorCoalesce = 2"},
    {.declaration = "NSNotificationSuspensionBehaviorHold = 3"},
    {.declaration = "NSNotificationSuspensionBehaviorDeliverImmediately = 4"},
    {.declaration = "NSNotificationDeliverImmediately = 1"},
    {.declaration = "NSNotificationPostToAllSessions = 2"},
};

// NilResult fits all three although their types differ: the type name comes back as an empty
// string, both centers as nil.
REALmethodDefinition kDistributedSharedMethods[] = {
    {.function = REALFunction(&NilResult), .declaration = "NSLocalNotificationCenterType as string", .flags = kDistributedFlags},
    {.function = REALFunction(&NilResult),
     .declaration = "defaultCenter as NSDistributedNotificationCenterTVK", .flags = kDistributedFlags},
    {.function = REALFunction(&NilResult),
     .declaration = "notificationCenterForType(name as string) as NSDistributedNotificationCenterTVK",
     .flags = kDistributedFlags},
};

}  // namespace

// Adds no instance data to that of its superclass, hence size 0 and no .constructor or
// .destructor. A member that needs storage of its own would have to change that size.
REALclassDefinition gNSDistributedNotificationCenterTVK = {
    .version = kCurrentREALControlVersion,
    .name = "NSDistributedNotificationCenterTVK",
    .superName = "NSNotificationCenterTVK",
    .dataSize = 0,
    .methods = kDistributedMethods,
    .methodCount = std::size(kDistributedMethods),
    .constants = kDistributedConstants,
    .constantCount = std::size(kDistributedConstants),
    .mFlags = kDistributedFlags,
    .sharedMethods = kDistributedSharedMethods,
    .sharedMethodCount = std::size(kDistributedSharedMethods),
};

// ---- DRNotificationCenterTVK -----------------------------------------------------------------

namespace {

// Here addObserver is inert, whereas the same declaration in NSNotificationCenterTVK raises: the
// call returns normally and the observer is simply not registered.
REALmethodDefinition kDiscRecordingMethods[] = {
    {.function = REALFunction(&InertMethod),
     .declaration = "removeObserver(observer as NSNotificationObserverTVK, name as string, theObject as variant=nil)",
     .flags = kDiscRecordingFlags},
    {.function = REALFunction(&InertMethod),
     .declaration = "addObserver(observer as NSNotificationObserverTVK, name as string=\"\", theObject as variant=nil)",
     .flags = kDiscRecordingFlags},
    {.function = REALFunction(&ConstructorOnce), .declaration = "Constructor", .flags = kDiscRecordingFlags},
};

}  // namespace

// The 8 bytes are still needed: ConstructorOnce reads them through FirstDataWord, and with a size
// of 0 it would read past the declared data.
REALclassDefinition gDRNotificationCenterTVK = {
    .version = kCurrentREALControlVersion,
    .name = "DRNotificationCenterTVK",
    .dataSize = 8,  // no property uses it
    .constructor = REALFunction(&InertMethod),
    .destructor = REALFunction(&InertMethod),
    .methods = kDiscRecordingMethods,
    .methodCount = std::size(kDiscRecordingMethods),
    .mFlags = kDiscRecordingFlags,
};

// ---- Registration ----------------------------------------------------------------------------

void RegisterPartClasses() noexcept {
  // Must come first, so that the part name and the debug switch are set before any class is
  // registered. The name contains no space, so it triggers no warning.
  PluginPartInit("NSNotification");
  // The records are handed over by address; being namespace-scope objects, they stay valid as long
  // as the library is loaded.
  RegisterClassChecked(&gNSNotificationObserverTVK);
  RegisterClassChecked(&gNSNotificationTVK);
  // The superclass is given as text in .superName, so this record holds no pointer to the one
  // registered after it.
  RegisterClassChecked(&gNSDistributedNotificationCenterTVK);  // before its superclass
  RegisterClassChecked(&gNSNotificationCenterTVK);
  RegisterClassChecked(&gDRNotificationCenterTVK);
}
