// The reference host itself: declaration parser, text conversion, ledger, record reader, fault
// plans, member calls by declaration, loader classification and diagnostics capture. Everything
// here talks to the host through its resolver and public API only, with records built byte by
// byte at the interface's offsets, so a fault in the host cannot hide behind the plug-in.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cstdlib>
#include <unistd.h>
#endif

#include "refhost/refhost.h"

namespace {

using refhost::CallResult;
using refhost::Handle;
using refhost::Host;
using refhost::Value;

// ---- the host's entry points, as a plug-in reaches them ------------------------------------

template <typename Function>
Function Entry(const char* name) {
  void* address = Host::Resolve(name);
  // EXPECT_NE records the failure but does not leave the function, so an unknown name still yields
  // a null pointer. The failure line names the entry point before a call through it crashes.
  EXPECT_NE(address, nullptr) << name;
  return reinterpret_cast<Function>(address);
}

using BuildStringFn = void* (*)(const char*, std::int32_t);
using BuildWithEncodingFn = void* (*)(const char*, std::int32_t, std::uint32_t);
using ConvertFn = void* (*)(void*, std::uint32_t);
using UnlockFn = void (*)(void*);
using NewInstanceFn = void* (*)(const char*);
using SetStringPropFn = unsigned char (*)(void*, const char*, void*);
using SetIntegerPropFn = unsigned char (*)(void*, const char*, std::int64_t);
using RaiseFn = void (*)(void*);
using RegisterClassFn = void (*)(void*);

// Flattens a ledger into one line for failure messages, counts first and then each error and each
// live handle, as in "live strings 1, live objects 0; error: ...; live: ...".
std::string Describe(const refhost::LedgerReport& ledger) {
  std::string text = "live strings " + std::to_string(ledger.liveStrings) + ", live objects " +
                     std::to_string(ledger.liveObjects);
  for (const std::string& e : ledger.errors) text += "; error: " + e;
  for (const std::string& l : ledger.live) text += "; live: " + l;
  return text;
}

// Writes each unit low byte first, so 0xD83D becomes 3D D8. Values must fit in 16 bits, since
// higher bits are dropped: a code point such as U+1F600 has to be given as its two surrogates.
std::string Units16(std::initializer_list<unsigned> units) {
  std::string bytes;
  for (unsigned u : units) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  return bytes;
}

// Writes each value as four bytes, lowest first, so 0x1F600 becomes 00 F6 01 00. Nothing is
// checked, which lets the cases below include surrogates and values above 0x10FFFF.
std::string Points32(std::initializer_list<std::uint32_t> points) {
  std::string bytes;
  for (std::uint32_t c : points)
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((c >> (8 * i)) & 0xFF));
  return bytes;
}

// ---- declaration parser --------------------------------------------------------------------

struct ParsedParameter {
  const char* name;
  const char* type;
  const char* defaultValue;  // null: none
};

// One declaration and what the parser must make of it. In the table, valueMember is true just
// where a result type comes without a parameter list: "suspended as boolean" is one, while "Print"
// lacks the type and "Constructor()" has a list.
struct DeclarationCase {
  const char* text;
  const char* name;
  // Tells "Print" from "Constructor()": both have no parameters, so the parameter vector alone
  // could not separate them.
  bool hasParameterList;
  std::vector<ParsedParameter> parameters;
  const char* resultType;
  bool valueMember;
};

TEST(RefhostDeclaration, ReadsEveryShapeOfDeclaration) {
  // Defaults are expected as source text, quotes included, so name as string="" gives two quote
  // characters and not an empty text. The last case puts a comma and parentheses inside a quoted
  // default, where splitting at every comma would find too many parameters; its stray spaces must
  // vanish and its result type must keep the "()".
  const DeclarationCase cases[] = {
      {"Print", "Print", false, {}, "", false},
      {"Constructor()", "Constructor", true, {}, "", false},
      {"suspended as boolean", "suspended", false, {}, "boolean", true},
      {"_exception as NSExceptionTVK", "_exception", false, {}, "NSExceptionTVK", true},
      {"Constructor(handle as integer)", "Constructor", true, {{"handle", "integer", nullptr}}, "", false},
      {"addObserver(observer as NSNotificationObserverTVK, name as string=\"\", theObject as variant=nil)",
       "addObserver",
       true,
       {{"observer", "NSNotificationObserverTVK", nullptr}, {"name", "string", "\"\""}, {"theObject", "variant", "nil"}},
       "",
       false},
      {"notificationWithName(name as string, theObject as variant = nil, userInfo as dictionary = nil) as "
       "NSNotificationTVK",
       "notificationWithName",
       true,
       {{"name", "string", nullptr}, {"theObject", "variant", "nil"}, {"userInfo", "dictionary", "nil"}},
       "NSNotificationTVK",
       false},
      {"  Join( a As String = \"x, (y)\" ,b as Xojo.Core.Dictionary )  As  String() ",
       "Join",
       true,
       {{"a", "String", "\"x, (y)\""}, {"b", "Xojo.Core.Dictionary", nullptr}},
       "String()",
       false},
  };
  for (const DeclarationCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    std::optional<refhost::Declaration> d = refhost::parseDeclaration(c.text, &error);
    // The optional is dereferenced from here on, so a refused declaration has to end the test,
    // with the parser's own reason in the message.
    ASSERT_TRUE(d.has_value()) << error;
    EXPECT_EQ(d->name, c.name);
    EXPECT_EQ(d->hasParameterList, c.hasParameterList);
    EXPECT_EQ(d->resultType, c.resultType);
    EXPECT_EQ(d->valueMember(), c.valueMember);
    // The loop below indexes both lists by the expected count, so a shorter parsed list must stop
    // the test here instead of being read past its end.
    ASSERT_EQ(d->parameters.size(), c.parameters.size());
    for (std::size_t i = 0; i < c.parameters.size(); ++i) {
      EXPECT_EQ(d->parameters[i].name, c.parameters[i].name);
      EXPECT_EQ(d->parameters[i].type, c.parameters[i].type);
      if (c.parameters[i].defaultValue == nullptr) {
        EXPECT_FALSE(d->parameters[i].defaultValue.has_value()) << i;
      } else {
        EXPECT_EQ(d->parameters[i].defaultValue.value_or("<none>"), c.parameters[i].defaultValue);
      }
    }
  }
}

// Each text breaks the grammar in one place: a missing name, type, default value or bracket, a
// trailing comma, or words left over after a complete declaration. Refusing is not enough: the
// parser must also fill in a reason, which is why the error starts out empty for every text.
TEST(RefhostDeclaration, RefusesMalformedText) {
  for (const char* text : {"", "   ", "(a as integer)", "f(a as integer", "f(a integer)", "f(a as)", "f(as integer)",
                           "f() as", "f(a as integer = )", "f(a as integer) trailing", "name as integer extra",
                           "f(a as integer,)"}) {
    SCOPED_TRACE(text);
    std::string error;
    EXPECT_FALSE(refhost::parseDeclaration(text, &error).has_value());
    EXPECT_FALSE(error.empty());
  }
}

// ---- text conversion -----------------------------------------------------------------------

struct ConversionCase {
  const char* what;
  std::string bytes;
  std::uint32_t from;
  std::uint32_t to;
  // nullopt means that the conversion must be refused. That differs from an empty text, which is a
  // successful result: see the empty UTF-16 case.
  std::optional<std::string> expected;
};

TEST(RefhostText, ConvertsBetweenTheHostsEncodings) {
  const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600
  const std::string bad = "\xEF\xBF\xBD";       // U+FFFD
  // Malformed input is replaced piece by piece and the text around it survives. In "a\xC3(b\xFF"
  // the C3 has no continuation byte, so it alone becomes U+FFFD and the "(" is kept. The three
  // bytes 61 00 62 read as UTF-16 give "a" and one U+FFFD for the byte left over. Unsupported
  // encodings, and text that ASCII cannot hold, refuse the whole conversion instead.
  const ConversionCase cases[] = {
      {"UTF-16 with a surrogate pair", Units16({'h', 0xE9, 0xD83D, 0xDE00}), refhost::kEncUTF16, refhost::kEncUTF8,
       "h\xC3\xA9" + grin},
      {"UTF-16 lone high surrogate", Units16({'a', 0xD83D, 'b'}), refhost::kEncUTF16, refhost::kEncUTF8, "a" + bad + "b"},
      {"UTF-16 lone low surrogate", Units16({0xDE00, 'b'}), refhost::kEncUTF16, refhost::kEncUTF8, bad + "b"},
      {"UTF-16 high surrogate at the end", Units16({'a', 0xD83D}), refhost::kEncUTF16, refhost::kEncUTF8, "a" + bad},
      {"UTF-16 odd trailing byte", std::string("a\0b", 3), refhost::kEncUTF16, refhost::kEncUTF8, "a" + bad},
      {"UTF-16 empty", "", refhost::kEncUTF16, refhost::kEncUTF8, ""},
      {"UTF-32 with bad values", Points32({0x41, 0xD800, 0x110000, 0x1F600}), refhost::kEncUTF32, refhost::kEncUTF8,
       "A" + bad + bad + grin},
      {"UTF-32 partial point at the end", Points32({0x41}) + std::string("\x42\x00", 2), refhost::kEncUTF32,
       refhost::kEncUTF8, "A" + bad},
      {"UTF-32 NUL is kept", Points32({0x41, 0, 0x42}), refhost::kEncUTF32, refhost::kEncUTF8, std::string("A\0B", 3)},
      {"Latin 1", "caf\xE9\x80", refhost::kEncISOLatin1, refhost::kEncUTF8, "caf\xC3\xA9\xC2\x80"},
      {"Windows Latin 1", "\x80\x81\x9F\xE9", refhost::kEncWindowsLatin1, refhost::kEncUTF8,
       "\xE2\x82\xAC" + bad + "\xC5\xB8\xC3\xA9"},
      {"malformed UTF-8", "a\xC3(b\xFF", refhost::kEncUTF8, refhost::kEncUTF8, "a" + bad + "(b" + bad},
      {"unset is copied as UTF-8", "h\xC3\xA9", refhost::kEncUnset, refhost::kEncUTF8, "h\xC3\xA9"},
      {"UTF-8 to UTF-16", "h" + grin, refhost::kEncUTF8, refhost::kEncUTF16, Units16({'h', 0xD83D, 0xDE00})},
      {"UTF-8 to UTF-32", "h" + grin, refhost::kEncUTF8, refhost::kEncUTF32, Points32({'h', 0x1F600})},
      {"ASCII target for ASCII text", "abc", refhost::kEncUTF8, refhost::kEncASCII, "abc"},
      {"ASCII target refuses other text", "\xC3\xA9", refhost::kEncUTF8, refhost::kEncASCII, std::nullopt},
      {"Mac Roman source is not known", "abc", refhost::kEncMacRoman, refhost::kEncUTF8, std::nullopt},
      {"unknown target", "abc", refhost::kEncUTF8, 0x1234, std::nullopt},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Both sides are optionals, so a refusal matches only an expected nullopt, and an empty result
    // cannot pass for one.
    EXPECT_EQ(refhost::convertText(c.bytes, c.from, c.to), c.expected);
  }
}

// ---- ledger --------------------------------------------------------------------------------

TEST(RefhostLedger, CountsWhatThePluginHoldsAndRecordsBadReleases) {
  // Resolve is static and answers for the host that exists at the time, so the host has to be
  // built before the entry points are fetched.
  Host host;
  auto build = Entry<BuildStringFn>("REALBuildString");
  auto unlock = Entry<UnlockFn>("REALUnlockString");
  auto unlockObject = Entry<UnlockFn>("REALUnlockObject");
  auto convert = Entry<ConvertFn>("REALConvertString");

  void* s = build("abc", 3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(host.string(s).encoding, refhost::kEncUnset);
  void* empty = build(nullptr, 0);  // an empty build is a real string the plug-in must release
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(host.ledger().liveStrings, 2);
  unlock(empty);
  unlock(nullptr);  // allowed, not an error
  EXPECT_EQ(host.ledger().liveStrings, 1);
  EXPECT_TRUE(host.ledger().errors.empty());

  unlock(s);
  // The report is a snapshot: the bad releases further down do not change it, and a second report
  // is fetched for them.
  refhost::LedgerReport clean = host.ledger();
  EXPECT_TRUE(clean.balanced()) << Describe(clean);
  EXPECT_EQ(host.string(s).bytes, "abc");  // a dead string stays readable
  EXPECT_FALSE(host.string(s).alive);

  // From here five calls are wrong on purpose, and each must add exactly one error. Their order
  // matters because the checks below look the errors up by position.
  unlock(s);                                     // dead
  int local = 0;
  unlock(&local);                                // never a host handle
  EXPECT_EQ(convert(nullptr, refhost::kEncUTF8), nullptr);
  void* object = Entry<NewInstanceFn>("PluginNewInstance")("RuntimeException");
  unlock(object);                                // an object handed to REALUnlockString
  EXPECT_EQ(build("x", -1), nullptr);
  refhost::LedgerReport faulty = host.ledger();
  EXPECT_FALSE(faulty.balanced());
  EXPECT_EQ(faulty.liveObjects, 1);  // the wrong-kind release did not drop it
  // Stops the test unless all five errors are there, since the lines below index them directly.
  ASSERT_EQ(faulty.errors.size(), 5u) << Describe(faulty);
  EXPECT_NE(faulty.errors[0].find("dead string"), std::string::npos) << faulty.errors[0];
  EXPECT_NE(faulty.errors[1].find("unknown handle"), std::string::npos) << faulty.errors[1];
  EXPECT_EQ(faulty.errors[2], "nil handed to REALConvertString");
  EXPECT_NE(faulty.errors[3].find("REALUnlockString handed an object"), std::string::npos) << faulty.errors[3];
  EXPECT_NE(faulty.errors[4].find("negative length"), std::string::npos) << faulty.errors[4];
  // The matching release still works after the wrong one, which shows that the object's reference
  // count was left alone.
  unlockObject(object);
  EXPECT_EQ(host.ledger().liveObjects, 0);
}

TEST(RefhostLedger, ExceptionObjectLivesWhilePendingAndReleasesItsMessage) {
  Host host;
  auto newInstance = Entry<NewInstanceFn>("PluginNewInstance");
  auto setString = Entry<SetStringPropFn>("REALSetPropValueString");
  auto setInteger = Entry<SetIntegerPropFn>("REALSetPropValueInteger");
  auto raise = Entry<RaiseFn>("RuntimeRaiseException");
  auto unlockObject = Entry<UnlockFn>("REALUnlockObject");
  auto unlock = Entry<UnlockFn>("REALUnlockString");
  auto withEncoding = Entry<BuildWithEncodingFn>("REALBuildStringWithEncoding");

  EXPECT_EQ(newInstance("NoSuchException"), nullptr);
  // Plug-in lookups through PluginNewInstance respect case, unlike Host::newInstance, which finds
  // "ProbeTVK" under "probetvk" in a later test.
  EXPECT_EQ(newInstance("nilobjectexception"), nullptr);  // the plug-in must spell the host's names
  void* e = newInstance("NilObjectException");
  ASSERT_NE(e, nullptr);
  // The length counts bytes, not characters: "caf" is three and the accented letter takes two in
  // UTF-8, which makes 5.
  void* message = withEncoding("caf\xC3\xA9", 5, refhost::kEncUTF8);
  EXPECT_EQ(setString(e, "Message", message), 1);
  // A wrong-case name and a property of another type are both refused with 0. A refused call must
  // not keep a reference to the message, or the string would still be alive after its object has
  // died at the end.
  EXPECT_EQ(setString(e, "message", message), 0);
  EXPECT_EQ(setString(e, "ErrorNumber", message), 0);
  EXPECT_EQ(setInteger(e, "ErrorNumber", -7), 1);
  EXPECT_EQ(setInteger(nullptr, "ErrorNumber", 1), 0);
  unlock(message);  // the object keeps its own reference
  EXPECT_TRUE(host.string(message).alive);
  raise(e);
  unlockObject(e);  // the pending exception keeps it alive
  EXPECT_EQ(host.ledger().liveObjects, 1);
  EXPECT_EQ(host.ledger().liveStrings, 1);

  // Taking the exception drops the last reference to the object. The creator gave up its own
  // above, so the object dies here, and with it the last reference to the message.
  std::optional<refhost::ExceptionInfo> taken = host.takePendingException();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->className, "NilObjectException");
  EXPECT_TRUE(taken->messageSet);
  EXPECT_FALSE(taken->messageNil);
  EXPECT_EQ(taken->message, "caf\xC3\xA9");
  EXPECT_EQ(taken->errorNumber, -7);
  EXPECT_FALSE(host.takePendingException().has_value());
  EXPECT_FALSE(host.string(message).alive);  // died with its object
  refhost::LedgerReport ledger = host.ledger();
  EXPECT_TRUE(ledger.balanced()) << Describe(ledger);
}

TEST(RefhostLedger, OnlyOneHostAtATime) {
  Host host;
  EXPECT_EQ(Host::current(), &host);
  // The failed constructor must not disturb the first host, so current() is checked again after
  // the throw.
  EXPECT_THROW(Host second, std::logic_error);
  EXPECT_EQ(Host::current(), &host);
}

TEST(RefhostLedger, TheLaterOfTwoRaisesIsPendingAndBothAreReported) {
  Host host;
  auto newInstance = Entry<NewInstanceFn>("PluginNewInstance");
  auto raise = Entry<RaiseFn>("RuntimeRaiseException");
  auto unlockObject = Entry<UnlockFn>("REALUnlockObject");
  for (const char* name : {"OutOfMemoryException", "NilObjectException"}) {
    void* e = newInstance(name);
    raise(e);
    unlockObject(e);
  }
  // Each object's creating reference is given up inside the loop, so only being pending keeps one
  // alive. The second raise displaces the first, whose object dies: one is left, not two.
  EXPECT_EQ(host.ledger().liveObjects, 1);
  EXPECT_EQ(host.takePendingException()->className, "NilObjectException");
  EXPECT_TRUE(host.ledger().balanced()) << Describe(host.ledger());
}

// Eight threads build, convert and raise at once; each thread sees only its own exceptions.
TEST(RefhostLedger, EntryPointsServeManyThreadsAtOnce) {
  Host host;
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  // One slot per thread lets the threads count without a lock, since distinct ints in a vector may
  // be written at the same time. That would not hold for a vector<bool>, whose elements share
  // bytes.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&host, &mismatches, t] {
      // Resolved inside the thread, so the resolver itself is also called by all eight threads at
      // once.
      auto withEncoding = reinterpret_cast<BuildWithEncodingFn>(Host::Resolve("REALBuildStringWithEncoding"));
      auto convert = reinterpret_cast<ConvertFn>(Host::Resolve("REALConvertString"));
      auto unlock = reinterpret_cast<UnlockFn>(Host::Resolve("REALUnlockString"));
      auto newInstance = reinterpret_cast<NewInstanceFn>(Host::Resolve("PluginNewInstance"));
      auto setString = reinterpret_cast<SetStringPropFn>(Host::Resolve("REALSetPropValueString"));
      auto raise = reinterpret_cast<RaiseFn>(Host::Resolve("RuntimeRaiseException"));
      auto unlockObject = reinterpret_cast<UnlockFn>(Host::Resolve("REALUnlockObject"));
      for (int i = 0; i < kRounds; ++i) {
        // Text such as "3:17" belongs to one thread and one round, so a message taken from another
        // thread, or left from an earlier round, cannot match.
        std::string text = std::to_string(t) + ":" + std::to_string(i);
        std::string wide;
        // Digits and the colon are ASCII, so a zero byte after each gives valid UTF-16: "3:17"
        // becomes 8 bytes.
        for (char c : text) wide += std::string{c, '\0'};
        void* utf16 = withEncoding(wide.data(), static_cast<std::int32_t>(wide.size()), refhost::kEncUTF16);
        void* message = convert(utf16, refhost::kEncUTF8);
        unlock(utf16);
        void* e = newInstance("RuntimeException");
        setString(e, "Message", message);
        // The exception object now holds its own reference to the message, so this thread's can go
        // before the raise.
        unlock(message);
        raise(e);
        unlockObject(e);
        std::optional<refhost::ExceptionInfo> taken = host.takePendingException();
        if (!taken || taken->message != text) ++mismatches[static_cast<std::size_t>(t)];
      }
    });
  }
  // The joins come first because the counters may be read only once the threads have stopped
  // writing, and because the threads use the host, which lives in this function.
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[static_cast<std::size_t>(t)], 0) << t;
  // After 1600 rounds, each with two strings and one object, a single lost or doubled count would
  // leave the ledger uneven.
  refhost::LedgerReport ledger = host.ledger();
  EXPECT_TRUE(ledger.balanced()) << Describe(ledger);
}

// ---- fault plans ---------------------------------------------------------------------------

TEST(RefhostFaults, NthCallFailsOnceOrFromThereOn) {
  Host host;
  auto build = Entry<BuildStringFn>("REALBuildString");
  auto unlock = Entry<UnlockFn>("REALUnlockString");
  auto version = Entry<double (*)()>("REALGetRBVersion");

  refhost::FaultPlan plan;
  // No fault kind is set, so the plan's default applies. The results below show it to be a nil
  // answer.
  plan.nth = 2;
  plan.only = {"REALBuildString"};
  host.setFaultPlan(plan);
  std::vector<bool> built;
  for (int i = 0; i < 4; ++i) {
    void* s = build("a", 1);
    built.push_back(s != nullptr);
    // The second round unlocks nil, which the host allows. The unlocks do not add to the four
    // counted calls, because the plan names only REALBuildString.
    unlock(s);
  }
  EXPECT_EQ(built, (std::vector<bool>{true, false, true, true}));
  EXPECT_EQ(host.faultsInjected(), 1u);
  EXPECT_EQ(host.entryCalls(), 4u);  // only the named entry point counts

  plan.persistent = true;
  // An empty set does not switch the plan off: it now covers builds and unlocks alike, though not
  // the version query called below.
  plan.only = {};
  host.setFaultPlan(plan);  // counting starts again
  EXPECT_EQ(version(), 2021.02);  // not counted unless named
  void* first = build("a", 1);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(build("a", 1), nullptr);
  EXPECT_EQ(build("a", 1), nullptr);
  unlock(first);  // the 4th counted call fails too: no effect
  // Calls 2, 3 and 4 failed: two builds and the unlock. The first build went through, which gives
  // 4 counted calls and 3 faults.
  EXPECT_EQ(host.faultsInjected(), 3u);
  EXPECT_EQ(host.entryCalls(), 4u);
  EXPECT_EQ(host.ledger().liveStrings, 1);
  // The plan has to be lifted before the string is unlocked again. The failed unlock left its
  // reference in place, so this second one is its first real release and not a double one.
  host.setFaultPlan({});
  unlock(first);
  EXPECT_TRUE(host.ledger().balanced()) << Describe(host.ledger());
}

TEST(RefhostFaults, ThrowsTheNamedStandardException) {
  struct Case {
    refhost::Fault fault;
    const char* type;  // what the catch below answers
    // Null where the text is not compared: the wording of bad_alloc and bad_cast differs between
    // standard libraries, and an int has none.
    const char* what;
  } cases[] = {
      {refhost::Fault::BadAlloc, "bad_alloc", nullptr},      {refhost::Fault::RangeError, "range_error", "range"},
      {refhost::Fault::OutOfRange, "out_of_range", "index"}, {refhost::Fault::OverflowError, "overflow_error", "overflow"},
      {refhost::Fault::UnderflowError, "underflow_error", "underflow"}, {refhost::Fault::BadCast, "bad_cast", nullptr},
      {refhost::Fault::LogicError, "logic_error", "logic"},  {refhost::Fault::NonStandard, "int 42", nullptr},
  };
  Host host;
  auto newInstance = Entry<NewInstanceFn>("PluginNewInstance");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    refhost::FaultPlan plan;
    plan.nth = 1;
    plan.fault = c.fault;
    // Setting a plan restarts the counters, so each kind fails on call 1 and reports one fault
    // instead of a running total.
    host.setFaultPlan(plan);
    std::string caught;
    std::string what;
    // The order of the handlers matters: out_of_range derives from logic_error, so it must be
    // caught before logic_error or it would be reported under the wrong name. No other pair here
    // is related in that way.
    try {
      // If the host answered instead of throwing, "caught" would stay empty and fail the
      // comparison, and the instance that nobody releases would upset the ledger check at the end.
      newInstance("RuntimeException");
    } catch (const std::bad_alloc&) {
      caught = "bad_alloc";
    } catch (const std::range_error& e) {
      caught = "range_error";
      what = e.what();
    } catch (const std::out_of_range& e) {
      caught = "out_of_range";
      what = e.what();
    } catch (const std::overflow_error& e) {
      caught = "overflow_error";
      what = e.what();
    } catch (const std::underflow_error& e) {
      caught = "underflow_error";
      what = e.what();
    } catch (const std::bad_cast&) {
      caught = "bad_cast";
    } catch (const std::logic_error& e) {
      caught = "logic_error";
      what = e.what();
    } catch (int value) {
      caught = "int " + std::to_string(value);
    }
    EXPECT_EQ(caught, c.type);
    if (c.what != nullptr) {
      EXPECT_EQ(what, c.what);
    }
    EXPECT_EQ(host.faultsInjected(), 1u);
  }
  EXPECT_TRUE(host.ledger().balanced()) << Describe(host.ledger());  // nothing was made
}

// ---- class records, built byte by byte ------------------------------------------------------

// A zero-filled block written at explicit offsets, little-endian, like the host reads it.
struct Block {
  explicit Block(std::size_t size) : bytes(size, 0) {}
  // There is no bounds check: offset + 8 must not exceed the size, so 224 is the last valid offset
  // in a 232-byte record. Copying with memcpy also allows offsets that are not aligned.
  void word(std::size_t offset, std::uint64_t value) { std::memcpy(bytes.data() + offset, &value, 8); }
  // Stores only the address, so whatever it points to must outlive every read of the record.
  // String literals do; another Block must stay alive and must not be resized.
  void ptr(std::size_t offset, const void* p) { word(offset, reinterpret_cast<std::uintptr_t>(p)); }
  void u32(std::size_t offset, std::uint32_t value) { std::memcpy(bytes.data() + offset, &value, 4); }
  void* data() { return bytes.data(); }
  std::vector<unsigned char> bytes;
};

// In a property's getter or setter slot this value asks for direct access to the instance data
// instead of naming a function. The reader reports it as standardGetter or standardSetter.
constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

TEST(RefhostRecords, ReaderTakesEveryFieldFromItsOffset) {
  // An attribute entry is 16 bytes, a name pointer followed by a value pointer, so this block
  // holds two. The property and the class record below both point to it, the class with a count of
  // 1.
  Block attributes(32);
  attributes.ptr(0, "Name1");
  attributes.ptr(8, "Value1");
  attributes.ptr(16, "Name2");  // value null
  Block properties(96 * 2);
  properties.ptr(8, "Handle");
  properties.ptr(16, "Integer");
  properties.u32(24, 0x6);
  properties.word(32, kAllOnes);
  properties.word(40, kAllOnes);
  // The upper half is set so that a reader taking only 32 bits would show up: it would answer 8.
  properties.word(48, 0x1'0000'0008);
  // Inside a property the attribute count comes before the pointer. In the class record it is the
  // other way round, pointer first and count 8 bytes later, so the two layouts must not be mixed
  // up.
  properties.word(80, 2);
  properties.ptr(88, attributes.data());
  // Entries follow each other every 96 bytes, so the second starts at 96. Its setter slot is not
  // written and stays zero, which must read as no setter.
  properties.ptr(96 + 8, "Name");
  properties.ptr(96 + 16, "String");
  properties.u32(96 + 24, 0x80);
  properties.word(96 + 32, 0x1111);
  Block methods(48);
  // Function addresses here are plain numbers. That works because reading a record only copies
  // them; a reader that called one would crash.
  methods.word(0, 0x2222);
  methods.word(8, 0x3333);
  methods.ptr(16, "suspended as boolean");
  methods.u32(24, 0x308);
  Block sharedMethods(48);
  sharedMethods.word(0, 0x4444);
  sharedMethods.ptr(16, "defaultCenter as CenterTVK");
  sharedMethods.u32(24, 0x4);
  Block sharedProperties(96);
  sharedProperties.ptr(8, "Debugging");
  sharedProperties.ptr(16, "Boolean");
  sharedProperties.word(32, 0x5555);
  Block events(32);
  events.ptr(0, "GotNotification(n as NoteTVK)");
  // Two entries of 40 bytes. The second, at offset 40, shows that the reader steps by the right
  // size, since any other step would miss its text.
  Block constants(80);
  constants.ptr(0, "kOne = 1");
  constants.ptr(40, "kTwo = 2");
  // The record holds addresses into the blocks above, so they must stay alive until it has been
  // read. Bytes that are not written stay zero.
  Block record(232);
  record.u32(0, 13);
  record.ptr(8, "ProbeTVK");
  record.ptr(16, "BaseTVK");
  record.word(24, 32);
  record.word(32, 0x1'0000'0005);
  record.word(40, 0x6666);
  record.word(48, 0x7777);
  record.ptr(56, properties.data());
  record.word(64, 2);
  record.ptr(72, methods.data());
  record.word(80, 1);
  record.ptr(88, events.data());
  record.word(96, 1);
  record.ptr(128, attributes.data());
  record.word(136, 1);
  record.ptr(144, constants.data());
  record.word(152, 2);
  record.u32(160, 0x308);
  record.ptr(168, sharedProperties.data());
  record.word(176, 1);
  record.ptr(184, sharedMethods.data());
  record.word(192, 1);

  refhost::ClassInfo info = refhost::readClassRecord(record.data());
  EXPECT_EQ(info.version, 13);
  EXPECT_EQ(info.name, "ProbeTVK");
  EXPECT_TRUE(info.hasSuper);
  EXPECT_EQ(info.superName, "BaseTVK");
  EXPECT_EQ(info.dataSize, 32u);
  EXPECT_EQ(info.forSystemUse, 0x1'0000'0005u);
  EXPECT_EQ(info.constructor, 0x6666u);
  EXPECT_EQ(info.destructor, 0x7777u);
  EXPECT_EQ(info.flags, 0x308u);
  EXPECT_EQ(info.recordAddress, reinterpret_cast<std::uintptr_t>(record.data()));
  // The counts are asserted before any entry is indexed, here and for the other tables, so a table
  // read too short ends the test instead of being read out of range.
  ASSERT_EQ(info.properties.size(), 2u);
  EXPECT_EQ(info.properties[0].name, "Handle");
  EXPECT_EQ(info.properties[0].type, "Integer");
  EXPECT_EQ(info.properties[0].flags, 0x6u);
  EXPECT_TRUE(info.properties[0].standardGetter);
  EXPECT_TRUE(info.properties[0].standardSetter);
  EXPECT_EQ(info.properties[0].param, 0x1'0000'0008);
  ASSERT_EQ(info.properties[0].attributes.size(), 2u);
  EXPECT_EQ(info.properties[0].attributes[0].name, "Name1");
  EXPECT_EQ(info.properties[0].attributes[0].value, "Value1");
  EXPECT_FALSE(info.properties[0].attributes[1].nameNull);
  // The second value pointer was left zero. The flag reports the null itself, which must not pass
  // for an empty text.
  EXPECT_TRUE(info.properties[0].attributes[1].valueNull);
  EXPECT_EQ(info.properties[1].name, "Name");
  EXPECT_EQ(info.properties[1].flags, 0x80u);
  EXPECT_EQ(info.properties[1].getter, 0x1111u);
  EXPECT_FALSE(info.properties[1].standardGetter);
  EXPECT_EQ(info.properties[1].setter, 0u);
  ASSERT_EQ(info.methods.size(), 1u);
  EXPECT_EQ(info.methods[0].function, 0x2222u);
  EXPECT_EQ(info.methods[0].setter, 0x3333u);
  EXPECT_EQ(info.methods[0].declaration, "suspended as boolean");
  EXPECT_EQ(info.methods[0].flags, 0x308u);
  ASSERT_EQ(info.sharedMethods.size(), 1u);
  EXPECT_EQ(info.sharedMethods[0].declaration, "defaultCenter as CenterTVK");
  ASSERT_EQ(info.sharedProperties.size(), 1u);
  EXPECT_EQ(info.sharedProperties[0].name, "Debugging");
  EXPECT_EQ(info.sharedProperties[0].getter, 0x5555u);
  ASSERT_EQ(info.events.size(), 1u);
  EXPECT_EQ(info.events[0].declaration, "GotNotification(n as NoteTVK)");
  ASSERT_EQ(info.constants.size(), 2u);
  EXPECT_EQ(info.constants[1].declaration, "kTwo = 2");
  ASSERT_EQ(info.attributes.size(), 1u);
  EXPECT_EQ(info.attributes[0].name, "Name1");
}

TEST(RefhostRecords, TablesThatCannotBeFollowedReadAsEmpty) {
  Block record(232);
  record.ptr(8, "FaultyTVK");
  record.word(64, 3);        // properties null with a count
  record.word(80, 200000);   // methods: a count no table has
  // One 48-byte entry stands behind a claimed count of 200000, so following the count would read
  // far past the block. The reader must drop the whole table, not return the entry that exists.
  Block methods(48);
  record.ptr(72, methods.data());
  refhost::ClassInfo info = refhost::readClassRecord(record.data());
  EXPECT_FALSE(info.hasSuper);
  EXPECT_TRUE(info.properties.empty());
  EXPECT_TRUE(info.methods.empty());
}

// ---- member calls on a class registered through the entry point -----------------------------

// Members of the probe class; each records what it received.
struct Seen {
  std::vector<std::int64_t> integers;
  std::vector<std::uintptr_t> words;
  int constructed = 0;
  int destroyed = 0;
};
// Global because the host calls the probe functions by bare address, with no room for a context
// pointer. The fixture's constructor clears it, so what one case recorded does not reach the next.
Seen gSeen;

void ProbeConstruct(void* instance) {
  ++gSeen.constructed;
  // The data begins 48 bytes into the instance, so this is byte 63 of the block. Two cases look
  // for the 0x77: one to see that all 16 data bytes exist, the other to see that writes to Flag
  // stay within their byte.
  static_cast<unsigned char*>(instance)[48 + 15] = 0x77;  // the last byte of the data
}
void ProbeDestruct(void*) { ++gSeen.destroyed; }
// The three Pick overloads return 1, 2 and 3, so the result alone tells which one the host chose.
std::int64_t PickInteger(void*, std::int64_t a) {
  gSeen.integers.push_back(a);
  return 1;
}
std::int64_t PickString(void*, void* a, unsigned char b) {
  gSeen.words.push_back(reinterpret_cast<std::uintptr_t>(a));
  gSeen.integers.push_back(b);
  return 2;
}
std::int64_t PickUInt32(void*, std::uint32_t a) {
  // Widening from an unsigned type keeps 0xFFFFFFFF as 4294967295; an argument read as signed
  // would arrive as -1.
  gSeen.integers.push_back(a);
  return 3;
}
// Runs only if the host passes an integer where a double is declared. Calling conventions put the
// two in different registers, so the value would be garbage; the host must refuse the call.
void Scale(void*, double) { ADD_FAILURE() << "called with a guessed double"; }
std::int64_t Six(void*, std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d, std::int64_t e, std::int64_t f) {
  // Gives every argument its own decimal digit, so 1 to 6 come back as 654321 and a swapped or
  // lost argument can be read off the result.
  return a + 10 * b + 100 * c + 1000 * d + 10000 * e + 100000 * f;
}
// Reads the same byte, data offset 8, that the standard property Flag uses, so the test can write
// through one and read through the other.
unsigned char ReadFlag(void* instance) { return static_cast<unsigned char*>(instance)[48 + 8]; }
void AssignFlag(void* instance, unsigned char value) { static_cast<unsigned char*>(instance)[48 + 8] = value; }
std::int64_t ComputedGet(void* instance, std::intptr_t param) {
  gSeen.words.push_back(reinterpret_cast<std::uintptr_t>(instance));
  // The param comes from the property's record: Computed is set up with 21, so the getter answers
  // 42.
  return param * 2;
}
void ComputedSet(void*, std::intptr_t param, std::int64_t value) {
  gSeen.integers.push_back(param);
  gSeen.integers.push_back(value);
}
void* TitleGet(void*, std::intptr_t) {
  // The new string's reference passes to the caller, so whoever reads Title has to release the
  // result.
  return reinterpret_cast<BuildStringFn>(Host::Resolve("REALBuildString"))("title", 5);
}
void RaiseNil(void*) {
  void* e = reinterpret_cast<NewInstanceFn>(Host::Resolve("PluginNewInstance"))("NilObjectException");
  reinterpret_cast<RaiseFn>(Host::Resolve("RuntimeRaiseException"))(e);
  // Raising leaves an exception pending and returns normally, so the creator's reference must
  // still be given back here. The pending exception keeps the object alive.
  reinterpret_cast<UnlockFn>(Host::Resolve("REALUnlockObject"))(e);
}
// Shared members get no instance pointer, so the first parameter is already the declared name.
void* Make(void* name, std::int64_t n) {
  gSeen.words.push_back(reinterpret_cast<std::uintptr_t>(name));
  gSeen.integers.push_back(n);
  return nullptr;
}
// With the top bit set, a result widened as signed would come out as -2 instead of 4294967294.
std::uint32_t Version() { return 0xFFFFFFFEu; }
void Throws(void*) { throw std::runtime_error("out of the plug-in"); }
#if !defined(_WIN32)
void Writes(void*) {
  const char lines[] = "first line\nsecond line\n";
  // Goes straight to descriptor 2, past the stdio buffers, so capturing has to work at descriptor
  // level. The sizeof - 1 leaves out the terminating zero.
  EXPECT_EQ(::write(2, lines, sizeof lines - 1), static_cast<ssize_t>(sizeof lines - 1));
  const char tail[] = "tail without newline";
  EXPECT_EQ(::write(2, tail, sizeof tail - 1), static_cast<ssize_t>(sizeof tail - 1));
}
#endif

template <typename Function>
std::uintptr_t Address(Function* function) {
  return reinterpret_cast<std::uintptr_t>(function);
}

// The probe class: 16 bytes of data; Count (Integer, standard, offset 0), Flag byte at 8 behind a
// value member and a Boolean standard property, a property whose storage lies outside the data.
class RefhostCalls : public ::testing::Test {
 protected:
  RefhostCalls() : properties_(96 * 5), methods_(48 * 10), shared_(48 * 2), record_(232) {
    gSeen = {};
    // Fills entry i of the property table. With kAllOnes as accessor, param holds the offset into
    // the instance data; with a function address it is handed to that function.
    auto property = [&](std::size_t i, const char* name, const char* type, std::uint64_t getter, std::uint64_t setter,
                        std::uint64_t param) {
      properties_.ptr(96 * i + 8, name);
      properties_.ptr(96 * i + 16, type);
      properties_.word(96 * i + 32, getter);
      properties_.word(96 * i + 40, setter);
      properties_.word(96 * i + 48, param);
    };
    // Storage access uses only the low half of param as the offset. If the high half counted too,
    // the offset would lie far outside the 16 bytes.
    property(0, "Count", "Integer", kAllOnes, kAllOnes, 0xFFFF'FFFF'0000'0000);  // low 32 bits: 0
    property(1, "Flag", "Boolean", kAllOnes, kAllOnes, 8);
    property(2, "Wide", "Integer", kAllOnes, kAllOnes, 12);                       // 12 + 8 > 16
    property(3, "Computed", "Integer", Address(&ComputedGet), Address(&ComputedSet), 21);
    // A zero setter makes Title read-only, and setting it must be refused.
    property(4, "Title", "String", Address(&TitleGet), 0, 0);
    auto method = [&](Block& table, std::size_t i, std::uintptr_t function, std::uintptr_t setter, const char* text) {
      table.word(48 * i, function);
      table.word(48 * i + 8, setter);
      table.ptr(48 * i + 16, text);
    };
    method(methods_, 0, Address(&PickInteger), 0, "Pick(a as integer) as integer");
    method(methods_, 1, Address(&PickString), 0, "Pick(a as string, b as boolean = true) as integer");
    method(methods_, 2, Address(&PickUInt32), 0, "Pick(a as UInt32) as Integer");
    method(methods_, 3, Address(&Scale), 0, "Scale(factor as double)");
    method(methods_, 4, Address(&Six), 0,
           "Six(a as integer, b as integer, c as integer, d as integer, e as integer, f as integer) as integer");
    method(methods_, 5, Address(&ReadFlag), Address(&AssignFlag), "raised as boolean");
    method(methods_, 6, Address(&RaiseNil), 0, "RaiseNil");
    method(methods_, 7, Address(&Throws), 0, "Throws()");
#if !defined(_WIN32)
    method(methods_, 8, Address(&Writes), 0, "Writes");
#else
    // Only keeps slot 8 filled so that the count of ten below stays true. The case that calls
    // Writes is not built on Windows.
    method(methods_, 8, Address(&RaiseNil), 0, "Writes");
#endif
    // The missing bracket is deliberate. The class must still register with its other members
    // usable, and only a call to Broken is refused.
    method(methods_, 9, Address(&PickInteger), 0, "Broken(a as integer");
    method(shared_, 0, Address(&Make), 0, "Make(name as string = \"\", n as integer = 7) as ProbeTVK");
    method(shared_, 1, Address(&Version), 0, "Version as UInt32");
    record_.u32(0, 13);
    record_.ptr(8, "ProbeTVK");
    record_.word(24, 16);
    record_.word(40, Address(&ProbeConstruct));
    record_.word(48, Address(&ProbeDestruct));
    record_.ptr(56, properties_.data());
    record_.word(64, 5);
    record_.ptr(72, methods_.data());
    // Must match the number of entries filled in above, as must the 5 properties and 2 shared
    // members, because the host walks the tables by these counts.
    record_.word(80, 10);
    record_.ptr(184, shared_.data());
    record_.word(192, 2);
    Entry<RegisterClassFn>("PluginRegisterClass")(record_.data());
  }

  void TearDown() override {
    // The handles a case kept are released first, so whatever is still alive afterwards is a real
    // leak. The error count must match exactly: an expected error that fails to appear is a
    // failure too.
    for (Handle h : owned_) host_.release(h);
    refhost::LedgerReport ledger = host_.ledger();
    EXPECT_EQ(ledger.liveStrings + ledger.liveObjects, 0) << Describe(ledger);
    EXPECT_EQ(ledger.errors.size(), expectedErrors_) << Describe(ledger);
  }

  // Hands the instance to owned_ for TearDown to release. A case that releases its instance itself
  // must use host_.newInstance instead, or the handle would be released twice.
  Handle New() {
    Handle instance = host_.newInstance("ProbeTVK");
    owned_.push_back(instance);
    return instance;
  }

  Host host_;
  Block properties_, methods_, shared_, record_;
  std::vector<Handle> owned_;
  std::size_t expectedErrors_ = 0;  // ledger errors a case causes on purpose
};

TEST_F(RefhostCalls, InstanceHasHeaderThenDataAndRunsItsHooks) {
  Handle instance = host_.newInstance("probetvk");  // Xojo code names classes without regard to case
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(gSeen.constructed, 1);
  EXPECT_EQ(host_.instanceData(instance), static_cast<unsigned char*>(instance) + 48);
  const auto* data = static_cast<const unsigned char*>(host_.instanceData(instance));
  EXPECT_EQ(data[15], 0x77);
  // The constructor hook writes only byte 15, so the other fifteen must still be zero from the
  // host's allocation.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(data[i], 0) << i;
  EXPECT_EQ(host_.object(instance).className, "ProbeTVK");
  ASSERT_EQ(host_.classes().size(), 1u);
  EXPECT_EQ(host_.classes()[0].registrations, 1);
  // Releasing the only reference must run the destructor hook at once. The instance was made
  // without New(), so TearDown does not release it again.
  host_.release(instance);
  EXPECT_EQ(gSeen.destroyed, 1);
  EXPECT_EQ(host_.newInstance("NoSuchTVK"), nullptr);
}

TEST_F(RefhostCalls, OverloadIsPickedByArgumentKindsAndDefaults) {
  Handle instance = New();
  Handle text = host_.makeString("x", refhost::kEncUTF8);
  owned_.push_back(text);
  struct Case {
    std::vector<Value> args;
    std::int64_t picked;
  } cases[] = {
      {{Value::ofInteger(-5)}, 1},
      {{Value::ofString(text)}, 2},
      {{Value::nil()}, 2},
      {{Value::ofString(text), Value::ofBoolean(false)}, 2},
      {{Value::ofUInt32(0xFFFFFFFFu)}, 3},
  };
  for (const Case& c : cases) {
    // The lower-case "pick" must find Pick: member names, like class names, are matched without
    // regard to case.
    CallResult r = host_.call(instance, "ProbeTVK", "pick", c.args);
    ASSERT_TRUE(r.called) << r.error;
    EXPECT_EQ(r.result.kind, Value::Integer);
    EXPECT_EQ(r.result.integer, c.picked);
  }
  // One entry per call in table order: -5 from the integer overload, then b from the string
  // overload as 1, 1 and 0, where both 1s are the declared default true, and last the UInt32. Nil
  // picks the string overload too and arrives there as a null handle, the 0 in the word list.
  EXPECT_EQ(gSeen.integers, (std::vector<std::int64_t>{-5, 1, 1, 0, 0xFFFFFFFF}));
  EXPECT_EQ(gSeen.words, (std::vector<std::uintptr_t>{reinterpret_cast<std::uintptr_t>(text), 0,
                                                      reinterpret_cast<std::uintptr_t>(text)}));
  // No overload starts with a boolean, so nothing may be called, and the error must quote the
  // declarations that were tried. The host does not turn a boolean into an integer to make it fit.
  CallResult none = host_.call(instance, "ProbeTVK", "Pick", {Value::ofBoolean(true)});
  EXPECT_FALSE(none.called);
  EXPECT_NE(none.error.find("Pick(a as integer) as integer"), std::string::npos) << none.error;
  CallResult six = host_.call(instance, "ProbeTVK", "Six",
                              {Value::ofInteger(1), Value::ofInteger(2), Value::ofInteger(3), Value::ofInteger(4),
                               Value::ofInteger(5), Value::ofInteger(6)});
  ASSERT_TRUE(six.called) << six.error;
  EXPECT_EQ(six.result.integer, 654321);  // every argument in its own place, the stack ones too
}

TEST_F(RefhostCalls, WhatCannotBePassedExactlyIsRefusedNotGuessed) {
  Handle instance = New();
  CallResult scale = host_.call(instance, "ProbeTVK", "Scale", {Value::ofInteger(2)});
  EXPECT_FALSE(scale.called);
  EXPECT_NE(scale.error.find("Scale(factor as double)"), std::string::npos) << scale.error;
  EXPECT_NE(scale.error.find("double"), std::string::npos) << scale.error;
  CallResult broken = host_.call(instance, "ProbeTVK", "Broken", {Value::ofInteger(2)});
  EXPECT_FALSE(broken.called);
  EXPECT_NE(broken.error.find("Broken(a as integer"), std::string::npos) << broken.error;
  // Reading 8 bytes at offset 12 would end at 20, past the 16 bytes of data, so the access itself
  // is refused although the record registered.
  CallResult wide = host_.get(instance, "ProbeTVK", "Wide");
  EXPECT_FALSE(wide.called);
  EXPECT_NE(wide.error.find("outside the instance data"), std::string::npos) << wide.error;
  CallResult noInstance = host_.call(nullptr, "ProbeTVK", "Pick", {Value::ofInteger(1)});
  EXPECT_FALSE(noInstance.called);
  EXPECT_FALSE(host_.call(instance, "NoSuchTVK", "Pick", {Value::ofInteger(1)}).called);
  EXPECT_FALSE(host_.set(instance, "ProbeTVK", "Title", Value::nil()).called);  // read-only
  // A live handle, but to a string: the host has to check the kind of the handle as well as
  // whether it is nil.
  Handle other = host_.makeString("not an instance", refhost::kEncUTF8);
  owned_.push_back(other);
  EXPECT_FALSE(host_.call(other, "ProbeTVK", "Pick", {Value::ofInteger(1)}).called);
  // None of the refused calls reached a probe function. They add no ledger errors either, since
  // expectedErrors_ stays 0 and TearDown compares it.
  EXPECT_TRUE(gSeen.integers.empty());
}

TEST_F(RefhostCalls, PropertiesUseStorageOrTheirAccessors) {
  Handle instance = New();
  // All eight bytes differ, so a store of the wrong width or at the wrong offset cannot read back
  // the same through memcpy.
  ASSERT_TRUE(host_.set(instance, "ProbeTVK", "Count", Value::ofInteger(0x0102030405060708)).called);
  std::int64_t stored = 0;
  std::memcpy(&stored, host_.instanceData(instance), 8);
  EXPECT_EQ(stored, 0x0102030405060708);
  EXPECT_EQ(host_.get(instance, "ProbeTVK", "count").result.integer, 0x0102030405060708);

  ASSERT_TRUE(host_.set(instance, "ProbeTVK", "Flag", Value::ofBoolean(true)).called);
  CallResult raised = host_.get(instance, "ProbeTVK", "raised");  // the value member reads the same byte
  ASSERT_TRUE(raised.called) << raised.error;
  EXPECT_EQ(raised.result.kind, Value::Boolean);
  EXPECT_TRUE(raised.result.boolean);
  ASSERT_TRUE(host_.set(instance, "ProbeTVK", "raised", Value::ofBoolean(false)).called);
  EXPECT_FALSE(host_.get(instance, "ProbeTVK", "Flag").result.boolean);
  // Flag lies at offset 8, so an 8-byte store there would cover bytes 8 to 15 and wipe the
  // constructor's mark.
  EXPECT_EQ(static_cast<const unsigned char*>(host_.instanceData(instance))[15], 0x77);  // untouched

  CallResult computed = host_.get(instance, "ProbeTVK", "Computed");
  EXPECT_EQ(computed.result.integer, 42);
  EXPECT_EQ(gSeen.words, (std::vector<std::uintptr_t>{reinterpret_cast<std::uintptr_t>(instance)}));
  ASSERT_TRUE(host_.set(instance, "ProbeTVK", "Computed", Value::ofInteger(-3)).called);
  // The setter receives the record's param first and then the new value.
  EXPECT_EQ(gSeen.integers, (std::vector<std::int64_t>{21, -3}));

  CallResult title = host_.get(instance, "ProbeTVK", "Title");
  ASSERT_EQ(title.result.kind, Value::String);
  owned_.push_back(title.result.handle);  // a result string is the caller's
  EXPECT_EQ(host_.utf8(title.result.handle), "title");
}

TEST_F(RefhostCalls, SharedMembersTakeNoInstanceAndDefaultsFillIn) {
  CallResult made = host_.call(nullptr, "ProbeTVK", "Make", {});
  ASSERT_TRUE(made.called) << made.error;
  EXPECT_EQ(made.result.kind, Value::Nil);
  EXPECT_EQ(gSeen.words, (std::vector<std::uintptr_t>{0}));  // "" is the nil string
  EXPECT_EQ(gSeen.integers, (std::vector<std::int64_t>{7}));
  CallResult version = host_.get(nullptr, "ProbeTVK", "Version");
  ASSERT_TRUE(version.called) << version.error;
  EXPECT_EQ(version.result.kind, Value::UInt32);
  EXPECT_EQ(version.result.integer, 0xFFFFFFFE);
}

TEST_F(RefhostCalls, CallReportsTheExceptionItRaisedAndNativeOnesThatEscaped) {
  Handle instance = New();
  CallResult r = host_.call(instance, "ProbeTVK", "RaiseNil", {});
  // "called" says that the function ran, not that it succeeded: it is true here although an
  // exception was raised, and again below where a native one escaped.
  ASSERT_TRUE(r.called) << r.error;
  ASSERT_TRUE(r.exception.has_value());
  EXPECT_EQ(r.exception->className, "NilObjectException");
  // RaiseNil sets no Message, and the host must report that as unset, not as a text that happens
  // to be empty.
  EXPECT_FALSE(r.exception->messageSet);
  ASSERT_EQ(r.raised.size(), 1u);
  EXPECT_EQ(host_.ledger().liveObjects, 1);  // only the instance: the exception was taken

  CallResult thrown = host_.call(instance, "ProbeTVK", "Throws", {});
  EXPECT_TRUE(thrown.called);
  EXPECT_NE(thrown.error.find("native exception"), std::string::npos) << thrown.error;
  refhost::LedgerReport ledger = host_.ledger();
  ASSERT_EQ(ledger.errors.size(), 1u);
  EXPECT_NE(ledger.errors[0].find("out of the plug-in"), std::string::npos) << ledger.errors[0];
  // The escaped native exception stays in the ledger as an error, so TearDown has to expect it.
  expectedErrors_ = 1;
}

TEST_F(RefhostCalls, RecordChangedAfterRegistrationIsReported) {
  EXPECT_TRUE(host_.changedRecords().empty());
  // 48 * 3 + 24 is the flags field of the fourth method entry, Scale. The record itself is
  // untouched, so a change has to be noticed in the tables it points to as well.
  methods_.u32(48 * 3 + 24, 0x4);  // a member's flags rewritten after registration
  EXPECT_EQ(host_.changedRecords(), std::vector<std::string>{"ProbeTVK"});
  // Putting the old value back clears the report, so the host compares the present contents with
  // those at registration and does not remember that a change took place.
  methods_.u32(48 * 3 + 24, 0);
  EXPECT_TRUE(host_.changedRecords().empty());
}

#if !defined(_WIN32)
TEST_F(RefhostCalls, LinesWrittenToStandardErrorDuringACallAreCaptured) {
  Handle instance = New();
  // Drops whatever was captured before, so that only the lines of the call below are compared.
  host_.takeDiagnostics();
  ASSERT_TRUE(host_.call(instance, "ProbeTVK", "Writes", {}).called);
  // The tail was written without a newline and must still be delivered as a line of its own once
  // the call is over.
  EXPECT_EQ(host_.takeDiagnostics(),
            (std::vector<std::string>{"first line", "second line", "tail without newline"}));
  EXPECT_TRUE(host_.takeDiagnostics().empty());
}
#endif

// ---- loader and environment -----------------------------------------------------------------

std::string WriteFile(const std::string& name, const std::string& bytes) {
  std::string path = ::testing::TempDir() + name;
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the caller hands its path to the loader.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(RefhostLoader, ClassifiesFilesByTheirHeader) {
  std::string elf(64, '\0');
  // The literal is split because "\x7fE" would be read as one longer hex escape, E being a hex
  // digit.
  std::memcpy(elf.data(), "\x7f" "ELF", 4);
  elf[4] = 2;
  elf[16] = 3;                       // ET_DYN
  elf[18] = static_cast<char>(183);  // EM_AARCH64
  std::string pe(512, '\0');
  pe[0] = 'M';
  pe[1] = 'Z';
  // The field at 0x3C holds the offset of the PE header, here 0x80. The machine then follows at
  // 0x84, low byte first (0x014C), and the flags at 0x80 + 22, here 0x2002.
  pe[0x3C] = static_cast<char>(0x80);
  std::memcpy(pe.data() + 0x80, "PE\0\0", 4);
  pe[0x84] = 0x4C;  // IMAGE_FILE_MACHINE_I386
  pe[0x85] = 0x01;
  pe[0x80 + 22] = 0x02;
  pe[0x80 + 23] = 0x20;  // IMAGE_FILE_DLL
#if defined(_WIN32)
  auto foreign = refhost::LoadResult::NotALibrary;  // an ELF file is no library here
  auto native = pe;
#else
  auto foreign = refhost::LoadResult::NotALibrary;  // nor is a PE file
  auto native = elf;
#endif
  struct Case {
    std::string name;
    std::string bytes;
    refhost::LoadResult::Status status;
  } cases[] = {
      {"refhost-text.bin", "just some text, long enough to be looked at as a header at all....", refhost::LoadResult::NotALibrary},
      {"refhost-empty.bin", "", refhost::LoadResult::NotALibrary},
      {"refhost-native-other-machine.bin", native, refhost::LoadResult::WrongArchitecture},
#if defined(_WIN32)
      {"refhost-foreign.bin", elf, foreign},
#else
      {"refhost-foreign.bin", pe, foreign},
#endif
  };
  Host host;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    refhost::LoadResult result = host.load(WriteFile(c.name, c.bytes));
    EXPECT_EQ(result.status, c.status) << result.message;
    EXPECT_FALSE(result.message.empty());
  }
  EXPECT_EQ(host.load(::testing::TempDir() + "refhost-no-such-file.so").status, refhost::LoadResult::NotFound);
#if defined(_WIN32)
  const char* library = "C:\\windows\\system32\\version.dll";
#else
  const char* library = "/lib/x86_64-linux-gnu/libm.so.6";
#endif
  // Runs only where this system library exists at that path. It is a genuine library for the
  // running machine, so loading gets as far as looking for the plug-in's entry point, and fails
  // there.
  if (std::ifstream(library).good()) {
    refhost::LoadResult result = host.load(library, false);
    EXPECT_EQ(result.status, refhost::LoadResult::NoEntryPoint) << result.message;
  }
  EXPECT_TRUE(host.classes().empty());
}

std::optional<std::string> ReadEnv(const char* name) {
#if defined(_WIN32)
  char buffer[256];
  ::SetLastError(ERROR_SUCCESS);
  DWORD length = ::GetEnvironmentVariableA(name, buffer, sizeof buffer);
  // The length is 0 for an empty variable as well as for a missing one; only the error code
  // separates them. It is cleared before the call so that an old code cannot be taken for this
  // one's.
  if (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  return std::string(buffer, length);
#else
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
#endif
}

// Filled in by EnvironmentMain, which is handed nothing but the resolver and so cannot return what
// it saw. Each run overwrites all of them.
std::optional<std::string> gSeenSet, gSeenEmpty, gSeenUnset;
void* (*gSeenResolver)(const char*) = nullptr;

void EnvironmentMain(void* (*resolver)(const char*)) {
  gSeenResolver = resolver;
  gSeenSet = ReadEnv("REFHOST_TEST_SET");
  gSeenEmpty = ReadEnv("REFHOST_TEST_EMPTY");
  gSeenUnset = ReadEnv("REFHOST_TEST_UNSET");
}

TEST(RefhostLoader, MainSeesTheEnvironmentOfItsOptionsWhichIsPutBackAfterwards) {
  {
    refhost::Options outside;
    outside.env = {{"REFHOST_TEST_UNSET", "before"}};
    // Kept in a scope of its own, because a second Host cannot be built while this one lives and
    // because the check after the scope needs it gone.
    Host setUp(outside);
    setUp.runMain(&EnvironmentMain);
  }
  EXPECT_EQ(ReadEnv("REFHOST_TEST_UNSET"), std::nullopt);  // put back by the first Host
  refhost::Options options;
  options.env = {{"REFHOST_TEST_SET", "1"}, {"REFHOST_TEST_EMPTY", ""}};
  options.unsetEnv = {"REFHOST_TEST_UNSET"};
  options.nullResolver = true;
  {
    Host host(options);
    host.runMain(&EnvironmentMain);
    EXPECT_EQ(gSeenSet, "1");
    // A variable set to nothing must still be present: ReadEnv answers an empty text for it and
    // nullopt only for a missing one.
    EXPECT_EQ(gSeenEmpty, "");
    EXPECT_EQ(gSeenUnset, std::nullopt);
    EXPECT_EQ(gSeenResolver, nullptr);
  }
  EXPECT_EQ(ReadEnv("REFHOST_TEST_SET"), std::nullopt);
  Host plain;
  plain.runMain(&EnvironmentMain);
  EXPECT_EQ(gSeenResolver, &Host::Resolve);
  EXPECT_EQ(Host::Resolve("NoSuchEntryPoint"), nullptr);
  // Lookups that find nothing are counted too, so a test can see which names a plug-in asked for
  // in vain.
  EXPECT_EQ(plain.resolveCount("NoSuchEntryPoint"), 1);
  for (const std::string& name : refhost::entryPointNames()) EXPECT_NE(Host::Resolve(name.c_str()), nullptr) << name;
  EXPECT_EQ(refhost::entryPointNames().size(), 14u);
}

TEST(RefhostLoader, MissingEntryPointsAnswerNull) {
  refhost::Options options;
  // These names are known to the host but withheld, which lets a host without them be imitated.
  // The other entry points must still resolve.
  options.missing = {"REALConvertString", "RegisterPluginVersion"};
  Host host(options);
  EXPECT_EQ(Host::Resolve("REALConvertString"), nullptr);
  EXPECT_EQ(Host::Resolve("RegisterPluginVersion"), nullptr);
  EXPECT_NE(Host::Resolve("REALBuildString"), nullptr);
  EXPECT_EQ(host.resolveCount("REALConvertString"), 1);
}

}  // namespace
