// Host exceptions: raising by class name, the translation of native exceptions, and the guard
// of string building against a host that throws or fails, once or every time.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "diag/diag_log.h"
#include "entry/host_api.h"
#include "entry/plugin_entry.h"
#include "plugin_state.h"
#include "refhost/refhost.h"
#include "runtime/host_exceptions.h"
#include "runtime/host_strings.h"
#include "test_platform.h"

namespace {

// An exception of kind Base whose description is `text` (which may be empty or null).
template <typename Base>
class Described : public Base {
 public:
  // The extra arguments go to Base's constructor, which kinds without a default constructor need.
  // Described<std::out_of_range>("at 7", "unused") builds the base with "unused" but reports "at
  // 7".
  template <typename... Args>
  explicit Described(const char* text, Args&&... args) : Base(std::forward<Args>(args)...), text_(text) {}
  const char* what() const noexcept override { return text_; }

 private:
  // Only the pointer is kept, so the text must outlive the exception; the cases pass literals or
  // null.
  const char* text_;
};

// Every entry point a fault may hit without making the host itself leak: a failed unlock leaves
// the reference alive whatever the plug-in does, so the unlocks are left alone.
const std::set<std::string> kFaultableEntryPoints = {
    "REALBuildString",        "REALBuildStringWithEncoding", "REALConvertString",       "REALSetStringEncoding",
    "PluginNewInstance",      "REALSetPropValueString",      "REALSetPropValueInteger", "RuntimeRaiseException",
};

// A fresh plug-in state and reference host per case; the ledger must balance after each.
class HostExceptions : public ::testing::Test {
 protected:
  // Every test begins with a default host of version 2021.02. A test that needs other options or
  // another version calls Start again, which replaces that host.
  void SetUp() override { Start(); }

  // Exceptions still pending are taken before the ledger is read, so that one a test left waiting
  // can't be what unbalances it. The host goes before the plug-in's state is reset.
  void TearDown() override {
    Drain();
    const refhost::LedgerReport report = host_->ledger();
    EXPECT_TRUE(report.balanced()) << report.describe();
    host_.reset();
    testplatform::Reset();
    ResetPluginState();
  }

  // Resolve is a static function that takes no host, so the old host is destroyed before the new
  // one is made; a plain assignment from make_unique would have both alive for a moment. The
  // resets also mean that gDebug and a fault plan must be set after Start, not before. The version
  // goes straight into gHostVersion and leaves options.version alone, because REALPluginMain,
  // which would ask the host, isn't run here.
  void Start(refhost::Options options = {}, double version = 2021.02) {
    host_.reset();
    ResetPluginState();
    testplatform::Reset();
    host_ = std::make_unique<refhost::Host>(std::move(options));
    gResolver = &refhost::Host::Resolve;
    gHostVersion = version;
  }

  // Every exception still pending, oldest first.
  std::vector<refhost::ExceptionInfo> Drain() {
    std::vector<refhost::ExceptionInfo> all;
    // The loop is bounded so that a host that kept answering an exception couldn't hang the test.
    // At most eight are returned.
    for (int i = 0; i < 8; ++i) {
      std::optional<refhost::ExceptionInfo> pending = host_->takePendingException();
      if (!pending) break;
      all.push_back(std::move(*pending));
    }
    return all;
  }

  // The one exception the case raised.
  refhost::ExceptionInfo TakeOnly() {
    // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a value.
    // With nothing pending, the caller gets a default ExceptionInfo and its own checks can go on;
    // with several, it gets the oldest.
    std::vector<refhost::ExceptionInfo> all = Drain();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? refhost::ExceptionInfo{} : all.front();
  }


  // The fault hits the nth call among the entry points in `only`, and with `persistent` the later
  // ones too. The plan belongs to the current host, so Start discards it, and a second call to
  // Plan replaces the first.
  void Plan(refhost::Fault fault, std::set<std::string> only, bool persistent = false, std::uint64_t nth = 1) {
    refhost::FaultPlan plan;
    plan.nth = nth;
    plan.persistent = persistent;
    plan.fault = fault;
    plan.only = std::move(only);
    host_->setFaultPlan(plan);
  }

  // Held by pointer so that Start can replace the host in the middle of a test.
  std::unique_ptr<refhost::Host> host_;
};

TEST_F(HostExceptions, RaisesTheNamedClassWithMessageAndErrorNumber) {
  const char* classes[] = {"RuntimeException",     "OutOfMemoryException", "OutOfBoundsException",
                           "IllegalCastException", "NilObjectException",   "UnsupportedOperationException"};
  for (const char* name : classes) {
    SCOPED_TRACE(name);
    REALstring message = CString2RB("Observer is nil.", kREALTextEncodingUTF8);
    ASSERT_NE(message, nullptr);
    // A nonzero number, so that it can't be mistaken for the 0 that the raisers without a number
    // argument set.
    RaiseExceptionWithString(name, message, 42);
    const refhost::ExceptionInfo raised = TakeOnly();
    EXPECT_EQ(raised.className, name);
    EXPECT_TRUE(raised.messageSet);
    EXPECT_FALSE(raised.messageNil);
    EXPECT_EQ(raised.message, "Observer is nil.");
    EXPECT_TRUE(raised.errorNumberSet);
    EXPECT_EQ(raised.errorNumber, 42);
    // The message is still the caller's.
    EXPECT_TRUE(host_->string(message).alive);
    // Counted after the exception has been taken. Only the caller's own reference may be left, and
    // the release below gives that one back; a raise that consumed the message would make it one
    // release too many.
    EXPECT_EQ(host_->string(message).refs, 1);
    host_->release(message);
  }
}

TEST_F(HostExceptions, UnknownOrNullClassFallsBackToRuntimeException) {
  // The null needs the cast so that both elements of the list have the same type.
  for (const char* name : {"NoSuchException", static_cast<const char*>(nullptr)}) {
    RaiseException(name, "caf\xC3\xA9 closed");
    const refhost::ExceptionInfo raised = TakeOnly();
    EXPECT_EQ(raised.className, "RuntimeException");
    EXPECT_EQ(raised.message, "caf\xC3\xA9 closed");
    EXPECT_EQ(raised.errorNumber, 0);
    // RaiseException takes no number, yet ErrorNumber is set to 0 explicitly instead of being left
    // out.
    EXPECT_TRUE(raised.errorNumberSet);
  }
}

// The class is fixed by the function and the number is 0; only the text comes from the caller.
TEST_F(HostExceptions, RaiseOutOfBoundsException) {
  RaiseOutOfBoundsException("Index 5 is out of bounds.");
  const refhost::ExceptionInfo raised = TakeOnly();
  EXPECT_EQ(raised.className, "OutOfBoundsException");
  EXPECT_EQ(raised.message, "Index 5 is out of bounds.");
  EXPECT_EQ(raised.errorNumber, 0);
}

TEST_F(HostExceptions, NilMessageIsSetAsNil) {
  void (*raisers[])() = {
      [] { RaiseExceptionWithString("NilObjectException", nullptr, 0); },
      [] { RaiseException("NilObjectException", nullptr); },
      [] { RaiseException("NilObjectException", ""); },  // the empty text is the nil string
  };
  for (auto raise : raisers) {
    raise();
    const refhost::ExceptionInfo raised = TakeOnly();
    EXPECT_EQ(raised.className, "NilObjectException");
    // Message is assigned nil, not skipped. A setter that was never reached or that failed would
    // leave messageSet false, as in FailingPropertySetterStillRaises.
    EXPECT_TRUE(raised.messageSet);
    EXPECT_TRUE(raised.messageNil);
  }
}

TEST_F(HostExceptions, NothingIsRaisedWhenNoClassCanBeMade) {
  Plan(refhost::Fault::ReturnNil, {"PluginNewInstance"}, /*persistent=*/true);
  RaiseException("NilObjectException", "Observer is nil.");
  EXPECT_EQ(host_->faultsInjected(), 2u);  // the named class, then "RuntimeException"
  EXPECT_TRUE(Drain().empty());
  // Lookup counts of 0 show that the raise stopped as soon as there was no object: neither a
  // setter nor the raise itself was even looked up.
  EXPECT_EQ(host_->resolveCount("REALSetPropValueString"), 0);
  EXPECT_EQ(host_->resolveCount("RuntimeRaiseException"), 0);
  EXPECT_TRUE(testplatform::TakeLines().empty());
}

TEST_F(HostExceptions, MissingRaiseEntryPointRaisesNothingAndReleasesTheObject) {
  refhost::Options options;
  options.missing = {"RuntimeRaiseException"};
  // The entry point has to be missing from the start, so the host made by SetUp is replaced.
  Start(options);
  RaiseException("NilObjectException", "Observer is nil.");
  EXPECT_TRUE(Drain().empty());
  // A lookup happens only when the wrapper is called, so this shows that the unlock was tried.
  // That the object really is gone is checked by the ledger in TearDown.
  EXPECT_GT(host_->resolveCount("REALUnlockObject"), 0);
}

// A property the host fails to set, even by throwing, does not keep the exception from being
// raised.
TEST_F(HostExceptions, FailingPropertySetterStillRaises) {
  // The fault hits once and throws out of the setter. TakeOnly below also requires that this
  // failure raise no second exception of its own.
  Plan(refhost::Fault::BadAlloc, {"REALSetPropValueString"});
  RaiseException("NilObjectException", "Observer is nil.");
  const refhost::ExceptionInfo raised = TakeOnly();
  EXPECT_EQ(raised.className, "NilObjectException");
  // Message was never set, which differs from being set to nil. The error number is a separate
  // call and still arrives.
  EXPECT_FALSE(raised.messageSet);
  EXPECT_TRUE(raised.errorNumberSet);
}

// One native exception and the host exception expected for it. throwIt is a plain function
// pointer, so the lambdas in the table capture nothing; the label only names the case in a
// failure.
struct Translation {
  std::string label;
  void (*throwIt)();
  std::string className;
  std::string message;
};

std::vector<Translation> Translations() {
  // The texts of the standard library's own exceptions differ between implementations, so the
  // expected messages are built from what this one answers.
  const std::string allocText = std::bad_alloc().what();
  const std::string arrayText = std::bad_array_new_length().what();
  const std::string castText = std::bad_cast().what();
  // A description is added after a colon and a space; if it is empty or null, the message ends
  // with a full stop instead: "C++ reports range error: range" against "C++ reports range error."
  // Derived kinds follow their base, such as bad_array_new_length with bad_alloc. range_error and
  // out_of_range share class and text though they come from different bases, while logic_error and
  // invalid_argument get the general RuntimeException.
  return {
      {"bad_alloc", [] { throw Described<std::bad_alloc>("bad allocation"); }, "OutOfMemoryException", "Failed to allocate memory: bad allocation"},
      {"bad_alloc empty", [] { throw Described<std::bad_alloc>(""); }, "OutOfMemoryException", "Failed to allocate memory."},
      {"bad_alloc own", [] { throw std::bad_alloc(); }, "OutOfMemoryException", "Failed to allocate memory: " + allocText},
      {"bad_array_new_length", [] { throw std::bad_array_new_length(); }, "OutOfMemoryException", "Failed to allocate memory: " + arrayText},
      {"range_error", [] { throw std::range_error("range"); }, "OutOfBoundsException", "C++ reports range error: range"},
      {"range_error empty", [] { throw std::range_error(""); }, "OutOfBoundsException", "C++ reports range error."},
      {"out_of_range", [] { throw std::out_of_range("index 3"); }, "OutOfBoundsException", "C++ reports range error: index 3"},
      {"out_of_range empty", [] { throw std::out_of_range(""); }, "OutOfBoundsException", "C++ reports range error."},
      {"out_of_range derived", [] { throw Described<std::out_of_range>("at 7", "unused"); }, "OutOfBoundsException", "C++ reports range error: at 7"},
      {"overflow_error", [] { throw std::overflow_error("overflow"); }, "OutOfBoundsException", "C++ reports overflow error: overflow"},
      {"overflow_error empty", [] { throw std::overflow_error(""); }, "OutOfBoundsException", "C++ reports overflow error."},
      {"underflow_error", [] { throw std::underflow_error("underflow"); }, "OutOfBoundsException", "C++ reports underflow error: underflow"},
      {"underflow_error empty", [] { throw std::underflow_error(""); }, "OutOfBoundsException", "C++ reports underflow error."},
      {"bad_cast", [] { throw Described<std::bad_cast>("not a string"); }, "IllegalCastException", "C++ Illegal Cast Exception: not a string"},
      {"bad_cast empty", [] { throw Described<std::bad_cast>(""); }, "IllegalCastException", "C++ Illegal Cast Exception."},
      {"bad_cast own", [] { throw std::bad_cast(); }, "IllegalCastException", "C++ Illegal Cast Exception: " + castText},
      {"logic_error", [] { throw std::logic_error("logic"); }, "RuntimeException", "C++ Exception: logic"},
      {"invalid_argument", [] { throw std::invalid_argument("bad arg"); }, "RuntimeException", "C++ Exception: bad arg"},
      {"runtime_error empty", [] { throw std::runtime_error(""); }, "RuntimeException", "C++ Exception."},
      {"null description", [] { throw Described<std::exception>(nullptr); }, "RuntimeException", "C++ Exception."},
      {"null description, bad_alloc", [] { throw Described<std::bad_alloc>(nullptr); }, "OutOfMemoryException", "Failed to allocate memory."},
      // The description is text, never a format.
      {"format characters", [] { throw std::runtime_error("%s%n%d"); }, "RuntimeException", "C++ Exception: %s%n%d"},
      {"UTF-8 description", [] { throw std::out_of_range("caf\xC3\xA9"); }, "OutOfBoundsException", "C++ reports range error: caf\xC3\xA9"},
  };
}

TEST_F(HostExceptions, ReportCppExceptionRaisesTheKindsClassAndMessage) {
  for (const Translation& t : Translations()) {
    SCOPED_TRACE(t.label);
    try {
      t.throwIt();
    } catch (const std::exception& e) {
      ReportCppException(e);
    }
    const refhost::ExceptionInfo raised = TakeOnly();
    EXPECT_EQ(raised.className, t.className);
    EXPECT_TRUE(raised.messageSet);
    EXPECT_EQ(raised.message, t.message);
    EXPECT_TRUE(raised.errorNumberSet);
    EXPECT_EQ(raised.errorNumber, 0);
  }
  // Checked once after the loop: none of the translations may write a line.
  EXPECT_TRUE(testplatform::TakeLines().empty());
}

// A description too long for the message is cut, but never inside a character.
TEST_F(HostExceptions, LongDescriptionIsCutAtACharacterBoundary) {
  // The lead shifts where the three-byte characters fall relative to the cut. If all 4095 bytes
  // are used, the 15-byte prefix leaves 4080: with lead 0 exactly 1360 characters fit, with lead 1
  // there is room for 1359 and two bytes over, which must stay empty rather than hold part of a
  // character.
  for (std::size_t lead : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(lead);
    std::string description(lead, 'x');
    for (int i = 0; i < 2000; ++i) description += "\xE2\x82\xAC";  // U+20AC, three bytes
    ReportCppException(std::runtime_error(description));
    const refhost::ExceptionInfo raised = TakeOnly();
    const std::string prefix = "C++ Exception: ";
    // The description is over 6000 bytes long, so a message this short would mean that far more
    // was cut than the limit asks for. It also makes the substr below valid.
    ASSERT_GT(raised.message.size(), prefix.size() + 4000);
    EXPECT_LE(raised.message.size(), 4095u);
    EXPECT_EQ(raised.message.compare(0, prefix.size(), prefix), 0);
    EXPECT_EQ(raised.message.substr(raised.message.size() - 3), "\xE2\x82\xAC");
    // What follows the prefix and the lead must be a whole number of three-byte characters.
    EXPECT_EQ((raised.message.size() - prefix.size() - lead) % 3, 0u);
  }
}

// A fault thrown by the host and the exception the guard should raise for it.
struct GuardCase {
  refhost::Fault fault;
  std::string className;
  std::string message;
};

// The same translations as for ReportCppException, but thrown inside a host call. NonStandard
// stands apart: it has no description to pass on, so its message is fixed.
std::vector<GuardCase> GuardCases() {
  return {
      {refhost::Fault::BadAlloc, "OutOfMemoryException", std::string("Failed to allocate memory: ") + std::bad_alloc().what()},
      {refhost::Fault::RangeError, "OutOfBoundsException", "C++ reports range error: range"},
      {refhost::Fault::OutOfRange, "OutOfBoundsException", "C++ reports range error: index"},
      {refhost::Fault::OverflowError, "OutOfBoundsException", "C++ reports overflow error: overflow"},
      {refhost::Fault::UnderflowError, "OutOfBoundsException", "C++ reports underflow error: underflow"},
      {refhost::Fault::BadCast, "IllegalCastException", std::string("C++ Illegal Cast Exception: ") + std::bad_cast().what()},
      {refhost::Fault::LogicError, "RuntimeException", "C++ Exception: logic"},
      {refhost::Fault::NonStandard, "RuntimeException", "Sorry, but there was an unnamed C++ Exception."},
  };
}

// A string build whose host call throws yields nil and raises the matching host exception instead.
TEST_F(HostExceptions, GuardTurnsAThrowingBuildIntoAHostException) {
  for (double version : {2011.0, 2021.02}) {
    for (const GuardCase& c : GuardCases()) {
      SCOPED_TRACE(testing::Message() << version << " " << c.className << ": " << c.message);
      // Start comes first because it resets gDebug and replaces the host that holds the plan.
      Start({}, version);
      gDebug = 1;
      // Hosts before 2012 build strings with REALBuildString, later ones with
      // REALBuildStringWithEncoding; a fault on the other one would never be hit. It strikes only
      // once, so the text's build throws while the build of the exception's message succeeds.
      Plan(c.fault, {version < 2012.0 ? "REALBuildString" : "REALBuildStringWithEncoding"});
      EXPECT_EQ(CString2RB("text", kREALTextEncodingUTF8), nullptr);
      EXPECT_EQ(host_->faultsInjected(), 1u);
      const refhost::ExceptionInfo raised = TakeOnly();
      EXPECT_EQ(raised.className, c.className);
      EXPECT_EQ(raised.message, c.message);
      EXPECT_EQ(raised.errorNumber, 0);
      const std::vector<std::string> lines = testplatform::TakeLines();
      // Debugging is on for every case, yet only the unnamed exception leaves a note; the others
      // tell what happened in their message.
      if (c.fault == refhost::Fault::NonStandard) {
        EXPECT_EQ(lines, std::vector<std::string>{"TVK Debug: Unnamed C++ Exception."});
      } else {
        EXPECT_TRUE(lines.empty());
      }
    }
  }
}

// The fixture leaves gDebug off. The exception is raised as before, and only the note is dropped.
TEST_F(HostExceptions, UnnamedExceptionNoteOnlyWhileDebugging) {
  Plan(refhost::Fault::NonStandard, {"REALBuildStringWithEncoding"});
  EXPECT_EQ(CString2RB("text", kREALTextEncodingUTF8), nullptr);
  EXPECT_EQ(TakeOnly().message, "Sorry, but there was an unnamed C++ Exception.");
  EXPECT_TRUE(testplatform::TakeLines().empty());
}

// A host whose string builds fail every time: the guard's own message build fails too, and that
// nested failure gives up instead of translating again. The outer translation still raises, with
// a nil Message, and the host is asked exactly twice.
TEST_F(HostExceptions, GuardStaysBoundedWhenTheHostKeepsThrowing) {
  for (double version : {2011.0, 2021.02}) {
    for (const GuardCase& c : GuardCases()) {
      SCOPED_TRACE(testing::Message() << version << " " << c.className << ": " << c.message);
      Start({}, version);
      const std::string build = version < 2012.0 ? "REALBuildString" : "REALBuildStringWithEncoding";
      Plan(c.fault, {build}, /*persistent=*/true);
      EXPECT_EQ(CString2RB("text", kREALTextEncodingUTF8), nullptr);
      // One fault for the text itself and one for the message the guard tries to build. A third
      // would mean that the nested failure was translated as well.
      EXPECT_EQ(host_->faultsInjected(), 2u);
      const refhost::ExceptionInfo raised = TakeOnly();
      EXPECT_EQ(raised.className, c.className);
      EXPECT_TRUE(raised.messageSet);
      EXPECT_TRUE(raised.messageNil);

      // The nested give-up is over once the translation is: the next failure is told in full.
      Plan(c.fault, {build}, /*persistent=*/false);
      // There is no Start in between, so a give-up state left over from the first failure would
      // show here as a nil message.
      EXPECT_EQ(CString2RB("text", kREALTextEncodingUTF8), nullptr);
      const refhost::ExceptionInfo next = TakeOnly();
      EXPECT_EQ(next.className, c.className);
      EXPECT_EQ(next.message, c.message);
    }
  }
}

TEST_F(HostExceptions, ReportWithAHostThatKeepsThrowingRaisesANilMessage) {
  Plan(refhost::Fault::BadAlloc, {"REALBuildStringWithEncoding"}, /*persistent=*/true);
  ReportCppException(std::out_of_range("index"));
  // The translation is entered directly here, so only the message build fails; the guarded build
  // in the test above adds a failing call of its own.
  EXPECT_EQ(host_->faultsInjected(), 1u);
  const refhost::ExceptionInfo raised = TakeOnly();
  EXPECT_EQ(raised.className, "OutOfBoundsException");
  EXPECT_TRUE(raised.messageNil);
}

// A nil answer is a result, not a native exception. It is passed on to the caller as it is,
// without a second try and without raising anything.
TEST_F(HostExceptions, BuildsThatKeepAnsweringNilRaiseNothing) {
  Plan(refhost::Fault::ReturnNil, {"REALBuildStringWithEncoding"}, /*persistent=*/true);
  EXPECT_EQ(CString2RB("text", kREALTextEncodingUTF8), nullptr);
  EXPECT_EQ(host_->faultsInjected(), 1u);
  EXPECT_TRUE(Drain().empty());
}

// Fail the nth host call, for every n until a run injects nothing, once and from then on: no
// native exception reaches the caller, every string and object is released, every heap block
// freed. Operations cover each path that holds a reference or a block across a host call.
TEST_F(HostExceptions, EveryFailingHostCallLeavesNothingBehind) {
  // One call into the plug-in, run again and again with the fault moved along its host calls. run
  // is a plain function pointer, so its lambda can't capture.
  struct Operation {
    const char* label;
    double version;
    void (*run)();
  };
  // Static so that the lambda below can use it without a capture. Setting every fourth byte to 'A'
  // makes 300 little-endian UTF-32 values of U+0041 in 1200 bytes.
  static std::string utf32(1200, '\0');
  for (std::size_t i = 0; i < utf32.size(); i += 4) utf32[i] = 'A';
  // The versions select the paths: 2011.0 builds without an encoding argument, and 2012.5 leaves
  // the conversion of UTF-32 to the plug-in, which new hosts do themselves. The built strings are
  // unlocked at once, so whatever the ledger still shows was left by the plug-in.
  const Operation operations[] = {
      {"UTF-16 on an old host", 2011.0,
       [] { REALUnlockString(REALBuildUnicodeString("h\0i\0", 4, kREALTextEncodingUTF16)); }},
      {"UTF-16", 2021.02, [] { REALUnlockString(REALBuildUnicodeString("h\0i\0", 4, kREALTextEncodingUTF16)); }},
      {"UTF-32 in a heap block", 2012.5,
       [] { REALUnlockString(REALBuildUnicodeString(utf32.data(), 1200, kREALTextEncodingUTF32)); }},
      {"Latin 1 on an old host", 2011.0, [] { REALUnlockString(CString2RB("caf\xE9", kREALTextEncodingISOLatin1)); }},
      {"raise", 2021.02, [] { RaiseException("NilObjectException", "Observer is nil."); }},
      {"raise on an old host", 2011.0, [] { RaiseOutOfBoundsException("Index 5"); }},
  };
  // One fault for each way a call can fail: a nil answer, a failed allocation, a kind with its own
  // host class, one that falls to RuntimeException, and one that isn't a std::exception.
  const refhost::Fault faults[] = {refhost::Fault::ReturnNil, refhost::Fault::BadAlloc, refhost::Fault::OutOfRange,
                                   refhost::Fault::LogicError, refhost::Fault::NonStandard};
  for (const Operation& op : operations) {
    for (refhost::Fault fault : faults) {
      for (bool persistent : {false, true}) {
        // An operation that makes three faultable calls runs with nth 1 to 4: the fourth run
        // injects nothing and ends the loop. The 64 is only an upper stop.
        for (std::uint64_t nth = 1; nth < 64; ++nth) {
          SCOPED_TRACE(testing::Message() << op.label << ", fault " << static_cast<int>(fault) << " at call " << nth
                                          << (persistent ? " on" : ""));
          Start({}, op.version);
          Plan(fault, kFaultableEntryPoints, persistent, nth);
          // There is no try around the call: a native exception that got out of the plug-in would
          // fail the test.
          op.run();
          const bool injected = host_->faultsInjected() > 0;
          // The next Start drops this host, so its ledger is read here in each round, after the
          // pending exceptions have been taken.
          Drain();
          const refhost::LedgerReport report = host_->ledger();
          EXPECT_TRUE(report.balanced()) << report.describe();
          // Equal counts mean that every heap block was freed, also when the host call between
          // taking and freeing it threw.
          EXPECT_EQ(testplatform::Heap().taken, testplatform::Heap().freed);
          if (!injected) break;
        }
      }
    }
  }
}

}  // namespace
