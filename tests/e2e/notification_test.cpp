// The five notification classes, used from the reference host as Xojo code would use them, on the
// built plug-in file. Every case ends with the host's ledger balanced.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "refhost/refhost.h"

namespace {

using refhost::CallResult;
using refhost::Handle;
using refhost::Value;

// Each test gets its own host with the plug-in loaded. New, Text and Call put the handles they
// receive into owned_, and TearDown gives them back before it checks the ledger. Results of a
// direct host_->get or host_->set are not recorded, so a test that received a string or object
// that way would have to add the handle itself.
class Notification : public ::testing::Test {
 protected:
  void SetUp() override { Start(2021.02); }

  void Start(double version) {
    // Replaces the host, so a test may call it again only while owned_ is empty: TearDown releases
    // every recorded handle to the host that is current by then.
    host_.reset();
    refhost::Options options;
    options.version = version;
    options.unsetEnv = {"TVKDEBUG"};
    host_ = std::make_unique<refhost::Host>(options);
    refhost::LoadResult loaded = host_->load(NSN_PLUGIN_PATH);
    // A fatal failure leaves only this function. When SetUp made the call, gtest then skips the
    // test body; a test that calls Start itself carries on after it.
    ASSERT_EQ(loaded.status, refhost::LoadResult::Ok) << loaded.message;
    // Taking the lines here also empties the record, so whatever TearDown finds was written while
    // the test was running.
    std::vector<std::string> lines = host_->takeDiagnostics();
    EXPECT_TRUE(lines.empty()) << "registration wrote: " << lines.front();
  }

  void TearDown() override {
    // The releases have to come before the ledger is read, or the references the test still holds
    // would count against the plug-in.
    for (Handle h : owned_) host_->release(h);
    refhost::LedgerReport ledger = host_->ledger();
    EXPECT_TRUE(ledger.balanced()) << ledger.describe();
    EXPECT_TRUE(host_->takeDiagnostics().empty());
    EXPECT_TRUE(host_->changedRecords().empty());
  }


  // The fixture owns the returned instance. A test must not release it, since TearDown does so
  // once for each entry in owned_.
  Handle New(const std::string& className) {
    Handle instance = host_->newInstance(className);
    EXPECT_NE(instance, nullptr) << className;
    owned_.push_back(instance);
    return instance;
  }

  // The string stays valid until TearDown, so one handle can serve as an argument in several
  // calls.
  Handle Text(const std::string& text) {
    Handle s = host_->makeString(text, refhost::kEncUTF8);
    owned_.push_back(s);
    return s;
  }

  CallResult Call(Handle instance, const std::string& cls, const std::string& member, std::vector<Value> args = {}) {
    CallResult result = host_->call(instance, cls, member, args);
    // "called" says that the member was found and run, not that it went well: a member that raises
    // counts as called too, and its exception travels in the result for ExpectRaised or
    // ExpectQuiet to check.
    EXPECT_TRUE(result.called) << cls << "." << member << ": " << result.error;
    // Only strings and objects come with a reference to give back; nil, integer and boolean
    // results leave nothing to release.
    if (result.result.kind == Value::String || result.result.kind == Value::Object)
      owned_.push_back(result.result.handle);
    return result;
  }

  static void ExpectRaised(const CallResult& result, const char* cls, const char* message) {
    // Stops here when nothing was raised, as the lines below dereference the exception.
    ASSERT_TRUE(result.exception.has_value()) << "nothing raised, expected " << cls;
    EXPECT_EQ(result.exception->className, cls);
    EXPECT_EQ(result.exception->message, message);
    EXPECT_EQ(result.exception->errorNumber, 0);
    // Tells an error number written as 0 from one that was never written, which the comparison
    // with 0 alone would let pass.
    EXPECT_TRUE(result.exception->errorNumberSet);
  }

  static void ExpectQuiet(const CallResult& result) {
    // The message dereferences the exception, which is fine because gtest builds it only when the
    // check fails, and then there is one.
    EXPECT_FALSE(result.exception.has_value()) << result.exception->className << ": " << result.exception->message;
  }

  // Writes the property through the host without running a Constructor, which is how the tests
  // make an instance look initialised.
  void SetHandle(Handle instance, const std::string& cls, std::int64_t value) {
    CallResult set = host_->set(instance, cls, "Handle", Value::ofInteger(value));
    ASSERT_TRUE(set.called) << set.error;
    ExpectQuiet(set);
  }

  std::int64_t GetHandle(Handle instance, const std::string& cls) {
    CallResult got = host_->get(instance, cls, "Handle");
    // Non-fatal checks, since the function returns a value; after a failure the test goes on with
    // whatever integer the result holds.
    EXPECT_TRUE(got.called) << got.error;
    EXPECT_EQ(got.result.kind, Value::Integer);
    return got.result.integer;
  }

  std::unique_ptr<refhost::Host> host_;
  std::vector<Handle> owned_;
};

TEST_F(Notification, NewCenterConstructsAndAddObserverAlwaysRaises) {
  Handle center = New("NSNotificationCenterTVK");
  ExpectQuiet(Call(center, "NSNotificationCenterTVK", "Constructor"));
  Handle observer = New("NSNotificationObserverTVK");
  ExpectQuiet(Call(observer, "NSNotificationObserverTVK", "Constructor"));
  // One argument is enough because the declaration gives defaults for name and theObject.
  ExpectRaised(Call(center, "NSNotificationCenterTVK", "addObserver", {Value::nil()}), "NilObjectException",
               "Observer is nil.");
  // A real, constructed observer gets the same exception and the same message as nil does above.
  ExpectRaised(Call(center, "NSNotificationCenterTVK", "addObserver",
                    {Value::ofObject(observer), Value::ofString(Text("Changed")), Value::nil()}),
               "NilObjectException", "Observer is nil.");
  Handle distributed = New("NSDistributedNotificationCenterTVK");
  // The distributed class has its own addObserver with four parameters and no defaults. It raises
  // in the same way, here on an instance whose Constructor was never called.
  ExpectRaised(Call(distributed, "NSDistributedNotificationCenterTVK", "addObserver",
                    {Value::ofObject(observer), Value::ofString(Text("x")), Value::nil(), Value::ofInteger(4)}),
               "NilObjectException", "Observer is nil.");
}

TEST_F(Notification, ConstructorOnAnInitialisedInstanceRaises) {
  struct Case {
    const char* cls;
  } cases[] = {{"NSNotificationCenterTVK"}, {"NSNotificationObserverTVK"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls);
    Handle instance = New(c.cls);
    // The value needs more than 32 bits: cut to 32 it would read back as 0x34567890, and the next
    // line would fail.
    SetHandle(instance, c.cls, 0x1234567890);
    EXPECT_EQ(GetHandle(instance, c.cls), 0x1234567890);
    ExpectRaised(Call(instance, c.cls, "Constructor"), "UnsupportedOperationException",
                 "Constructor called too often. Object is already initialized.");
    // The refused Constructor must leave the stored handle as it was.
    EXPECT_EQ(GetHandle(instance, c.cls), 0x1234567890);
  }
  Handle notification = New("NSNotificationTVK");
  // A negative handle counts as initialised too, so the check has to be for non-zero and not for
  // greater than zero.
  SetHandle(notification, "NSNotificationTVK", -1);
  ExpectRaised(Call(notification, "NSNotificationTVK", "Constructor", {Value::ofString(Text("n"))}),
               "UnsupportedOperationException", "Constructor called too often. Object is already initialized.");
  // Zero is also refused on a fresh instance, but with another message. Expecting this one fixes
  // the order: the initialised check comes before the check of the argument.
  ExpectRaised(Call(notification, "NSNotificationTVK", "Constructor", {Value::ofInteger(0)}),
               "UnsupportedOperationException", "Constructor called too often. Object is already initialized.");
}

TEST_F(Notification, ConstructorWithHandleChecksTheHandleAndStoresNothing) {
  Handle zero = New("NSNotificationTVK");
  ExpectRaised(Call(zero, "NSNotificationTVK", "Constructor", {Value::ofInteger(0)}), "NilObjectException",
               "Handle is zero");
  // Only zero is refused; the smallest positive value, a negative one and the largest 64-bit
  // integer are all accepted.
  for (std::int64_t handle : {std::int64_t{1}, std::int64_t{-5}, std::int64_t{0x7FFFFFFFFFFFFFFF}}) {
    Handle instance = New("NSNotificationTVK");
    ExpectQuiet(Call(instance, "NSNotificationTVK", "Constructor", {Value::ofInteger(handle)}));
    // The accepted handle is checked and then dropped, so the property still reads 0 after
    // Constructor(1).
    EXPECT_EQ(GetHandle(instance, "NSNotificationTVK"), 0);
  }
  Handle named = New("NSNotificationTVK");
  // A string argument selects the other Constructor overload, whose remaining two parameters have
  // defaults.
  ExpectQuiet(Call(named, "NSNotificationTVK", "Constructor", {Value::ofString(Text("Changed"))}));
  ExpectQuiet(Call(named, "NSNotificationTVK", "Print"));
}

TEST_F(Notification, SharedFactoriesAnswerNil) {
  struct Case {
    const char* cls;
    const char* member;
    bool textArgument;
  } cases[] = {
      {"NSNotificationTVK", "notificationWithName", true},
      {"NSNotificationCenterTVK", "defaultCenter", false},
      {"NSDistributedNotificationCenterTVK", "defaultCenter", false},
      {"NSDistributedNotificationCenterTVK", "notificationCenterForType", true},
      {"NSDistributedNotificationCenterTVK", "NSLocalNotificationCenterType", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cls) + "." + c.member);
    std::vector<Value> args;
    if (c.textArgument) args.push_back(Value::ofString(Text("x")));
    // Shared methods belong to the class, so there is no instance to pass.
    CallResult result = Call(nullptr, c.cls, c.member, args);
    ExpectQuiet(result);
    // With a nil result Call records nothing in owned_, and TearDown has nothing to release for
    // it.
    EXPECT_EQ(result.result.kind, Value::Nil);
  }
}

TEST_F(Notification, NotificationPropertiesReadEmpty) {
  Handle notification = New("NSNotificationTVK");
  for (const char* property : {"Name", "Description"}) {
    CallResult got = host_->get(notification, "NSNotificationTVK", property);
    ASSERT_TRUE(got.called) << got.error;
    // An empty string arrives as a nil handle, so the kind is Nil even for a String property; the
    // next line checks that the host reads that handle as empty text.
    EXPECT_EQ(got.result.kind, Value::Nil) << property;
    EXPECT_EQ(host_->utf8(got.result.handle), "");
  }
  CallResult objectHandle = host_->get(notification, "NSNotificationTVK", "objectHandle");
  ASSERT_TRUE(objectHandle.called) << objectHandle.error;
  // Unlike the other properties here this one is a plain number, so its empty value is the integer
  // 0 and not nil.
  EXPECT_EQ(objectHandle.result.kind, Value::Integer);
  EXPECT_EQ(objectHandle.result.integer, 0);
  for (const char* property : {"userInfo", "objectVariant"}) {
    CallResult got = host_->get(notification, "NSNotificationTVK", property);
    ASSERT_TRUE(got.called) << got.error;
    EXPECT_EQ(got.result.kind, Value::Nil) << property;
  }
  // Declared as a method and not as a property, hence Call where the others use get.
  CallResult exception = Call(notification, "NSNotificationTVK", "_exception");
  EXPECT_EQ(exception.result.kind, Value::Nil);
  // Read-only properties refuse an assignment instead of calling anything.
  EXPECT_FALSE(host_->set(notification, "NSNotificationTVK", "Name", Value::ofString(Text("n"))).called);
}

TEST_F(Notification, SuspendedReadsFalseEvenAfterAssigningTrue) {
  Handle center = New("NSDistributedNotificationCenterTVK");
  ExpectQuiet(Call(center, "NSDistributedNotificationCenterTVK", "Constructor"));
  CallResult before = Call(center, "NSDistributedNotificationCenterTVK", "suspended");
  EXPECT_EQ(before.result.kind, Value::Boolean);
  EXPECT_FALSE(before.result.boolean);
  // The assignment must be accepted and run, in contrast to the read-only Name property, which
  // refuses one; it simply has no effect on the value read next.
  CallResult assign = host_->set(center, "NSDistributedNotificationCenterTVK", "suspended", Value::ofBoolean(true));
  ASSERT_TRUE(assign.called) << assign.error;
  CallResult after = Call(center, "NSDistributedNotificationCenterTVK", "suspended");
  EXPECT_EQ(after.result.kind, Value::Boolean);
  EXPECT_FALSE(after.result.boolean);
}

TEST_F(Notification, DiscRecordingCenterAddsObserversQuietly) {
  Handle center = New("DRNotificationCenterTVK");
  ExpectQuiet(Call(center, "DRNotificationCenterTVK", "Constructor"));
  Handle observer = New("NSNotificationObserverTVK");
  // The same kind of call raises on NSNotificationCenterTVK; this class takes the observer without
  // an exception.
  ExpectQuiet(Call(center, "DRNotificationCenterTVK", "addObserver", {Value::ofObject(observer)}));
  ExpectQuiet(Call(center, "DRNotificationCenterTVK", "addObserver",
                   {Value::ofObject(observer), Value::ofString(Text("n")), Value::nil()}));
  // Two arguments are the minimum here, because this class declares no removeObserver that takes
  // the observer alone.
  ExpectQuiet(Call(center, "DRNotificationCenterTVK", "removeObserver",
                   {Value::ofObject(observer), Value::ofString(Text("n"))}));
}

TEST_F(Notification, PostAndRemoveMembersDoNothing) {
  // No Constructor is called on any instance in this test, so the members must cope with objects
  // whose handle is still 0.
  Handle center = New("NSNotificationCenterTVK");
  Handle notification = New("NSNotificationTVK");
  Handle observer = New("NSNotificationObserverTVK");
  Handle name = Text("Changed");
  // One, two and three arguments reach three separately declared overloads; none of them has
  // default values.
  const std::vector<std::vector<Value>> posts = {
      {Value::ofString(name)},
      {Value::ofString(name), Value::ofObject(notification)},
      {Value::ofString(name), Value::ofObject(notification), Value::nil()},
  };
  for (const auto& args : posts) ExpectQuiet(Call(center, "NSNotificationCenterTVK", "postNotificationName", args));
  ExpectQuiet(Call(center, "NSNotificationCenterTVK", "postNotification", {Value::ofObject(notification)}));
  ExpectQuiet(Call(center, "NSNotificationCenterTVK", "removeObserver", {Value::ofObject(observer)}));
  ExpectQuiet(Call(center, "NSNotificationCenterTVK", "removeObserver",
                   {Value::ofObject(observer), Value::ofString(name)}));

  Handle distributed = New("NSDistributedNotificationCenterTVK");
  // Both distributed overloads take four arguments and differ only in the type of the last, so the
  // UInt32 here and the Boolean below decide which one runs. theObject is a string in this class,
  // which is why a text is passed for it.
  ExpectQuiet(Call(distributed, "NSDistributedNotificationCenterTVK", "postNotificationName",
                   {Value::ofString(name), Value::ofString(name), Value::nil(), Value::ofUInt32(0xFFFFFFFFu)}));
  ExpectQuiet(Call(distributed, "NSDistributedNotificationCenterTVK", "postNotificationName",
                   {Value::ofString(name), Value::ofString(name), Value::nil(), Value::ofBoolean(true)}));
  // Inherited members are reached through the superclass, as in Xojo.
  ExpectQuiet(Call(distributed, "NSNotificationCenterTVK", "postNotificationName", {Value::ofString(name)}));
  EXPECT_EQ(GetHandle(center, "NSNotificationCenterTVK"), 0);
}

// What the host reads from each record, per host version.
struct Expected {
  const char* name;
  // Null for a class that names no superclass.
  const char* super;
  std::uint64_t dataSize;
  // Expected from host version 2020.02 on; older hosts get the value in the next field.
  std::uint32_t flags2021;
  std::uint32_t flags2019;
};

TEST_F(Notification, RecordsArriveAdaptedToTheHostVersion) {
  // The rows follow the order of registration and are compared by index. The distributed class
  // comes before the superclass it names, so a row cannot be moved without a matching change in
  // the plug-in.
  const Expected classes[] = {
      {"NSNotificationObserverTVK", nullptr, 16, 0x4, 0x4},
      {"NSNotificationTVK", nullptr, 16, 0x4, 0x4},
      {"NSDistributedNotificationCenterTVK", "NSNotificationCenterTVK", 0, 0x308, 0x4},
      {"NSNotificationCenterTVK", nullptr, 16, 0x4, 0x4},
      {"DRNotificationCenterTVK", nullptr, 16, 0x200, 0x200},
  };
  for (double version : {2021.02, 2019.011}) {
    SCOPED_TRACE(version);
    // SetUp has already loaded the plug-in into a 2021.02 host, so only the second pass needs a
    // new one. Nothing has been added to owned_ by then, as Start requires.
    if (version != 2021.02) Start(version);
    // Fatal, because the loop below indexes classes() by row.
    ASSERT_EQ(host_->classes().size(), 5u);
    for (std::size_t i = 0; i < std::size(classes); ++i) {
      const Expected& e = classes[i];
      const refhost::ClassInfo& info = host_->classes()[i];  // in registration order
      EXPECT_EQ(info.name, e.name);
      EXPECT_EQ(info.hasSuper, e.super != nullptr);
      if (e.super != nullptr) {
        EXPECT_EQ(info.superName, e.super);
      }
      EXPECT_EQ(info.dataSize, e.dataSize) << e.name;
      EXPECT_EQ(info.version, 13) << e.name;
      EXPECT_EQ(info.registrations, 1) << e.name;
      // For the distributed class this gives 0x308 on 2021.02 and 0x4 on 2019.011; the other four
      // rows hold the same value in both columns.
      std::uint32_t flags = version >= 2020.02 ? e.flags2021 : e.flags2019;
      EXPECT_EQ(info.flags, flags) << e.name;
      if (std::string(e.name) == "NSDistributedNotificationCenterTVK") {
        // The adaptation has to reach each method entry as well as the class record, so the
        // methods are held to the same value.
        for (const auto& m : info.methods) EXPECT_EQ(m.flags, flags) << m.declaration;
        for (const auto& m : info.sharedMethods) EXPECT_EQ(m.flags, flags) << m.declaration;
        // These two fields of the record are separate from the Constructor that Xojo code calls:
        // the distributed class declares that one among its methods and still leaves both fields
        // at 0.
        EXPECT_EQ(info.constructor, 0u);
        EXPECT_EQ(info.destructor, 0u);
      } else {
        EXPECT_NE(info.constructor, 0u);
        EXPECT_NE(info.destructor, 0u);
      }
    }
  }
}

// Every declaration as Xojo code compiles against it, with its flags on a current host.
TEST_F(Notification, DeclarationsAreComplete) {
  // Collects declaration and flags in the order of the record, so the comparisons below also fail
  // on a changed order, a missing entry or an extra one.
  auto methods = [&](const char* cls, bool shared) {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    const refhost::ClassInfo* info = host_->findClass(cls);
    EXPECT_NE(info, nullptr) << cls;
    // An unknown class yields an empty list: the comparison then fails and the test goes on
    // without touching a null pointer.
    if (info == nullptr) return out;
    for (const auto& m : shared ? info->sharedMethods : info->methods) out.emplace_back(m.declaration, m.flags);
    return out;
  };
  using List = std::vector<std::pair<std::string, std::uint32_t>>;
  EXPECT_EQ(methods("NSNotificationObserverTVK", false), (List{{"Constructor", 0x4}, {"Destructor", 0x4}}));
  // _exception is the one method in these lists with 0x84, which is the 0x4 of its neighbours plus
  // one more bit.
  EXPECT_EQ(methods("NSNotificationTVK", false),
            (List{{"_exception as NSExceptionTVK", 0x84},
                  {"Print", 0x4},
                  {"Constructor(handle as integer)", 0x4},
                  {"Constructor(name as string, theObject as variant = nil, userInfo as dictionary = nil)", 0x4}}));
  EXPECT_EQ(methods("NSNotificationTVK", true),
            (List{{"notificationWithName(name as string, theObject as variant = nil, userInfo as dictionary = nil) "
                   "as NSNotificationTVK",
                   0x4}}));
  EXPECT_EQ(methods("NSNotificationCenterTVK", false),
            (List{{"postNotificationName(name as string)", 0x4},
                  {"postNotificationName(name as string, theObject as variant)", 0x4},
                  {"postNotificationName(name as string, theObject as variant, userInfo as dictionary)", 0x4},
                  {"Constructor", 0x4},
                  {"postNotification(notification as NSNotificationTVK)", 0x4},
                  {"removeObserver(observer as NSNotificationObserverTVK)", 0x4},
                  {"removeObserver(observer as NSNotificationObserverTVK, name as string, theObject as variant=nil)", 0x4},
                  {"addObserver(observer as NSNotificationObserverTVK, name as string=\"\", theObject as variant=nil)",
                   0x4}}));
  EXPECT_EQ(methods("NSNotificationCenterTVK", true), (List{{"defaultCenter as NSNotificationCenterTVK", 0x4}}));
  EXPECT_EQ(methods("NSDistributedNotificationCenterTVK", false),
            (List{{"postNotificationName(name as string, theObject as string, userInfo as dictionary, options as UInt32)",
                   0x308},
                  {"postNotificationName(name as string, theObject as string, userInfo as dictionary, "
                   "deliverImmediately as boolean)",
                   0x308},
                  {"Constructor", 0x308},
                  {"suspended as boolean", 0x308},
                  {"addObserver(observer as NSNotificationObserverTVK, name as string, theObject as variant, "
                   "suspensionBehavior as integer)",
                   0x308}}));
  EXPECT_EQ(methods("NSDistributedNotificationCenterTVK", true),
            (List{{"NSLocalNotificationCenterType as string", 0x308},
                  {"defaultCenter as NSDistributedNotificationCenterTVK", 0x308},
                  {"notificationCenterForType(name as string) as NSDistributedNotificationCenterTVK", 0x308}}));
  // Here only addObserver can be called with the observer alone: removeObserver gives no default
  // for name.
  EXPECT_EQ(methods("DRNotificationCenterTVK", false),
            (List{{"removeObserver(observer as NSNotificationObserverTVK, name as string, theObject as variant=nil)", 0x200},
                  {"addObserver(observer as NSNotificationObserverTVK, name as string=\"\", theObject as variant=nil)", 0x200},
                  {"Constructor", 0x200}}));

  const refhost::ClassInfo* notification = host_->findClass("NSNotificationTVK");
  ASSERT_NE(notification, nullptr);
  std::vector<std::string> properties;
  for (const auto& p : notification->properties) {
    properties.push_back(p.name + " as " + p.type);
    EXPECT_EQ(p.flags, 0x6u) << p.name;
    // Handle is the one property with the standard getter and with a setter. The other five have
    // no setter, which is why assigning Name is refused in the test of empty properties.
    EXPECT_EQ(p.standardGetter, p.name == "Handle") << p.name;
    EXPECT_EQ(p.setter != 0, p.name == "Handle") << p.name;
  }
  EXPECT_EQ(properties, (std::vector<std::string>{"Handle as Integer", "userInfo as Dictionary", "Name as String",
                                                  "Description as String", "objectHandle as Integer",
                                                  "objectVariant as Variant"}));
  const refhost::ClassInfo* observer = host_->findClass("NSNotificationObserverTVK");
  ASSERT_NE(observer, nullptr);
  // Fatal, so that events[0] is read only when it exists.
  ASSERT_EQ(observer->events.size(), 1u);
  EXPECT_EQ(observer->events[0].declaration, "GotNotification(notification as NSNotificationTVK)");
  const refhost::ClassInfo* distributed = host_->findClass("NSDistributedNotificationCenterTVK");
  ASSERT_NE(distributed, nullptr);
  std::vector<std::string> constants;
  for (const auto& c : distributed->constants) constants.push_back(c.declaration);
  // Each entry holds the name together with its value. The values 1 and 2 occur twice because two
  // sets share the list: suspension behaviours from 1 to 4, then posting options 1 and 2.
  EXPECT_EQ(constants, (std::vector<std::string>{"NSNotificationSuspensionBehaviorDrop = 1",
                                                 "NSNotificationSuspensionBehaviorCoalesce = 2",
                                                 "NSNotificationSuspensionBehaviorHold = 3",
                                                 "NSNotificationSuspensionBehaviorDeliverImmediately = 4",
                                                 "NSNotificationDeliverImmediately = 1",
                                                 "NSNotificationPostToAllSessions = 2"}));
}

}  // namespace
