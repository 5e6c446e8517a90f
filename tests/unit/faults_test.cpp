// Fault injection over a whole host session with the plug-in's core linked in: the reference host
// fails its nth entry-point call (once, or from then on), answering nil or throwing each kind of
// native exception, for n = 1, 2, ... until a session runs through without a fault. After every
// session no native exception has left the plug-in, every string and object is released, every
// heap block freed, and the plug-in still builds strings and raises exceptions as before.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "diag/diag_log.h"
#include "entry/host_api.h"
#include "entry/plugin_entry.h"
#include "plugin_state.h"
#include "handle_keeper.h"
#include "refhost/refhost.h"
#include "runtime/host_exceptions.h"
#include "runtime/host_strings.h"
#include "test_platform.h"

namespace {

using refhost::Fault;
using refhost::Handle;
using refhost::Value;

// Every kind of fault the host can inject.
constexpr Fault kFaults[] = {Fault::ReturnNil,     Fault::BadAlloc,       Fault::RangeError,
                             Fault::OutOfRange,    Fault::OverflowError,  Fault::UnderflowError,
                             Fault::BadCast,       Fault::LogicError,     Fault::NonStandard};

const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::None: return "None";
    case Fault::ReturnNil: return "ReturnNil";
    case Fault::BadAlloc: return "BadAlloc";
    case Fault::RangeError: return "RangeError";
    case Fault::OutOfRange: return "OutOfRange";
    case Fault::OverflowError: return "OverflowError";
    case Fault::UnderflowError: return "UnderflowError";
    case Fault::BadCast: return "BadCast";
    case Fault::LogicError: return "LogicError";
    case Fault::NonStandard: return "NonStandard";
  }
  return "?";
}

const std::set<std::string> kUnlocks = {"REALUnlockString", "REALUnlockObject"};

// All fourteen entry points but the unlocks (the version query and the announcement included,
// which a plan counts only when named). A failed unlock leaves its reference alive whatever the
// plug-in does, so the unlocks have a loop of their own with a ledger check of its own.
std::set<std::string> EverythingButTheUnlocks() {
  std::set<std::string> names;
  for (const std::string& name : refhost::entryPointNames())
    if (kUnlocks.count(name) == 0) names.insert(name);
  return names;
}

// What the current session is, for the terminate handler: a native exception escaping a
// noexcept function of the plug-in ends the process, and this says where.
char gSessionLabel[256] = "no session yet";

[[noreturn]] void TellWhereAndAbort() {
  std::fprintf(stderr, "a native exception escaped the plug-in during: %s\n", gSessionLabel);
  std::abort();
}

// Totals over every loop of this program, written to the file named by NSN_FAULT_REPORT (when
// set) so that the hardening script can report them.
struct Totals {
  std::uint64_t sessions = 0;
  std::uint64_t faults = 0;
};

void Report(const char* loop, const Totals& totals) {
  std::printf("[ faults   ] %s: %llu faults injected over %llu sessions\n", loop,
              static_cast<unsigned long long>(totals.faults), static_cast<unsigned long long>(totals.sessions));
  if (const char* path = std::getenv("NSN_FAULT_REPORT")) {
    if (std::FILE* file = std::fopen(path, "a")) {
      std::fprintf(file, "unit %s %llu %llu\n", loop, static_cast<unsigned long long>(totals.sessions),
                   static_cast<unsigned long long>(totals.faults));
      std::fclose(file);
    }
  }
}


// A host session: the plug-in loaded into a fresh host of `version`, then string builds, raises
// and member calls of every shape, with the fault plan in force from the first call on. Every
// handle the session receives is given back to the host.
class Session {
 public:
  Session(double version, bool debug, const refhost::FaultPlan& plan) {
    ResetPluginState();
    testplatform::Reset();
    if (debug) testplatform::SetEnv("TVKDEBUG", "1");
    refhost::Options options;
    options.version = version;
    host_.emplace(options);
    host_->setFaultPlan(plan);
    keeper_.emplace(*host_);
  }
  ~Session() {
    keeper_.reset();
    host_.reset();
    testplatform::Reset();
    ResetPluginState();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  refhost::Host& host() { return *host_; }

  void Run() {
    host_->runMain(&REALPluginMain);
    BuildStrings();
    Raise();
    CallMembers();
    while (host_->takePendingException()) {
    }
  }

  // Hands a result back to the host (the test's release is not an entry-point call).
  void Drop(REALstring s) { host_->release(s); }

 private:
  void BuildStrings() {
    static const std::string utf16("h\0\xE9\0=\xD8\0\xDE", 8);  // "hé" and U+1F600 as a surrogate pair
    static const std::string utf32 = [] {
      std::string bytes;
      const std::uint32_t points[] = {0x41, 0x1F600, 0xD800, 0x110000, 0xE9};
      for (std::uint32_t c : points) bytes.append(reinterpret_cast<const char*>(&c), 4);
      return bytes;
    }();
    static const std::string longUtf32 = [] {
      std::string bytes;
      for (std::uint32_t c = 0x1F600; c < 0x1F600 + 250; ++c) bytes.append(reinterpret_cast<const char*>(&c), 4);
      return bytes;
    }();
    Drop(CString2RB("plain", kREALTextEncodingASCII));
    Drop(CString2RB("caf\xE9", kREALTextEncodingASCII));  // noted while debugging
    Drop(CString2RB("caf\xE9", kREALTextEncodingISOLatin1));
    Drop(CString2RB("pure ascii", kREALTextEncodingWindowsLatin1));
    Drop(CString2RB("h\xC3\xA9", kREALTextEncodingUTF8));
    Drop(CString2RB("odd", 0x1234));
    Drop(CString2RB("wide", kREALTextEncodingUTF16));
    Drop(REALBuildUnicodeString(utf16.data(), static_cast<std::int64_t>(utf16.size()), kREALTextEncodingUTF16));
    Drop(REALBuildUnicodeString(utf32.data(), static_cast<std::int64_t>(utf32.size()), kREALTextEncodingUTF32));
    Drop(REALBuildUnicodeString(longUtf32.data(), static_cast<std::int64_t>(longUtf32.size()),
                                kREALTextEncodingUTF32));
  }

  void Raise() {
    RaiseException("NilObjectException", "Observer is nil.");
    RaiseException("NoSuchExceptionTVK", "falls back");
    RaiseOutOfBoundsException("Index 5");
    ReportCppException(std::overflow_error("overflow"));
    ReportCppException(std::bad_alloc());
    ReportUnnamedCppException();
    Handle message = host_->makeString("made by the host", refhost::kEncUTF8);
    RaiseExceptionWithString("IllegalCastException", static_cast<REALstring>(message), 3);
    host_->release(message);
  }

  // Member calls reach the plug-in only for classes whose registration got through.
  void CallMembers() {
    keeper_->Call(nullptr, "NSNotificationTVK", "notificationWithName", {keeper_->Text("x")});
    if (Handle center = keeper_->New("NSNotificationCenterTVK")) {
      keeper_->Call(center, "NSNotificationCenterTVK", "Constructor", {});
      keeper_->Call(center, "NSNotificationCenterTVK", "addObserver", {Value::nil()});
      host_->set(center, "NSNotificationCenterTVK", "Handle", Value::ofInteger(5));
      keeper_->Call(center, "NSNotificationCenterTVK", "Constructor", {});  // a second time: raises
    }
    if (Handle notification = keeper_->New("NSNotificationTVK")) {
      keeper_->Call(notification, "NSNotificationTVK", "Constructor", {Value::ofInteger(0)});
      keeper_->Call(notification, "NSNotificationTVK", "Constructor", {keeper_->Text("name")});
      keeper_->Keep(host_->get(notification, "NSNotificationTVK", "Name"));
    }
    keeper_->ReleaseAll();
  }

  std::optional<refhost::Host> host_;
  std::optional<HandleKeeper> keeper_;  // after host_: gives its handles back first
};

// After a session with the fault plan lifted: a string build and a raise work and leave the
// ledger as it was. A translation left marked as under way, a slot left broken or a reference
// lost would show here.
void ExpectStillAnswering(Session& session) {
  refhost::Host& host = session.host();
  host.setFaultPlan({});
  const refhost::LedgerReport before = host.ledger();
  REALstring s = CString2RB("still answering", kREALTextEncodingUTF8);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(host.string(s).bytes, "still answering");
  session.Drop(s);
  RaiseException("NilObjectException", "still raising");
  const std::optional<refhost::ExceptionInfo> raised = host.takePendingException();
  ASSERT_TRUE(raised.has_value());
  EXPECT_EQ(raised->className, "NilObjectException");
  EXPECT_EQ(raised->message, "still raising");
  EXPECT_FALSE(host.takePendingException().has_value());
  // The guard translates a failing build in full again.
  refhost::FaultPlan once;
  once.nth = 1;
  once.fault = Fault::BadAlloc;
  once.only = {"REALBuildString", "REALBuildStringWithEncoding"};
  host.setFaultPlan(once);
  EXPECT_EQ(CString2RB("fails once", kREALTextEncodingUTF8), nullptr);
  host.setFaultPlan({});
  const std::optional<refhost::ExceptionInfo> translated = host.takePendingException();
  ASSERT_TRUE(translated.has_value());
  EXPECT_EQ(translated->className, "OutOfMemoryException");
  EXPECT_EQ(translated->message, std::string("Failed to allocate memory: ") + std::bad_alloc().what());
  const refhost::LedgerReport after = host.ledger();
  EXPECT_EQ(after.liveStrings, before.liveStrings) << after.describe();
  EXPECT_EQ(after.liveObjects, before.liveObjects) << after.describe();
  EXPECT_EQ(after.errors, before.errors) << after.describe();
}

struct HostCase {
  double version;
  bool debug;
};

void PrintTo(const HostCase& hostCase, std::ostream* out) {
  *out << "host " << hostCase.version << (hostCase.debug ? ", debugging" : "");
}

// Old hosts build with REALBuildString + REALSetStringEncoding and leave UTF-32 to the plug-in
// (a heap block from 200 code points); middle ones have REALBuildStringWithEncoding; new ones
// convert UTF-32 themselves.
constexpr HostCase kHosts[] = {{2011.0, true}, {2012.5, false}, {2021.02, true}};

// Runs sessions with the nth call failing for n = 1, 2, ... until one injects nothing; `check`
// judges each session. Stops at the first session that fails a check.
template <typename Check>
void LoopOverN(const char* loop, Totals& totals, const HostCase& hostCase, Fault fault, bool persistent,
               const std::set<std::string>& only, Check check) {
  for (std::uint64_t nth = 1;; ++nth) {
    std::snprintf(gSessionLabel, sizeof gSessionLabel, "%s, %s at call %llu%s", loop, FaultName(fault),
                  static_cast<unsigned long long>(nth), persistent ? " and after" : "");
    SCOPED_TRACE(gSessionLabel);
    ASSERT_LT(nth, 5000u) << "the session never ran out of entry-point calls";
    refhost::FaultPlan plan;
    plan.nth = nth;
    plan.persistent = persistent;
    plan.fault = fault;
    plan.only = only;
    Session session(hostCase.version, hostCase.debug, plan);
    session.Run();
    const std::uint64_t injected = session.host().faultsInjected();
    ++totals.sessions;
    totals.faults += injected;
    check(session, injected);
    if (::testing::Test::HasFailure()) return;
    ExpectStillAnswering(session);
    EXPECT_EQ(testplatform::Heap().taken, testplatform::Heap().freed);
    if (::testing::Test::HasFailure() || injected == 0) return;
  }
}

// One test per host kind, so that the loops run side by side under ctest -j.
class FaultLoops : public ::testing::TestWithParam<HostCase> {
 protected:
  static void SetUpTestSuite() { std::set_terminate(&TellWhereAndAbort); }
};

std::string LoopName(const char* what, const HostCase& hostCase) {
  char name[64];
  std::snprintf(name, sizeof name, "%s, host %.3f", what, hostCase.version);
  return name;
}

// Every entry point but the unlocks may fail: the plug-in releases whatever it holds on every
// path, so nothing may stay alive and the host sees no fault of use.
TEST_P(FaultLoops, EveryEntryPointCallMayFailAndNothingIsLeftBehind) {
  Totals totals;
  const std::set<std::string> only = EverythingButTheUnlocks();
  const std::string loop = LoopName("all but unlocks", GetParam());
  for (Fault fault : kFaults)
    for (bool persistent : {false, true}) {
      LoopOverN(loop.c_str(), totals, GetParam(), fault, persistent, only, [](Session& session, std::uint64_t) {
        const refhost::LedgerReport report = session.host().ledger();
        EXPECT_TRUE(report.balanced()) << report.describe();
      });
      if (HasFailure()) return;
    }
  Report(loop.c_str(), totals);
  EXPECT_GT(totals.faults, 0u);
}

// A failed unlock keeps the reference it was to drop, and at most that: an exception object kept
// alive keeps its Message string too, so each fault may leave two handles. The plug-in must never
// retry an unlock (a double release) nor use a handle after handing it back.
TEST_P(FaultLoops, FailedUnlocksAreNeverRetriedOrFollowedByAUse) {
  Totals totals;
  const std::string loop = LoopName("unlocks", GetParam());
  for (Fault fault : kFaults)
    for (bool persistent : {false, true}) {
      LoopOverN(loop.c_str(), totals, GetParam(), fault, persistent, kUnlocks,
                [](Session& session, std::uint64_t injected) {
                  const refhost::LedgerReport report = session.host().ledger();
                  EXPECT_TRUE(report.errors.empty()) << report.describe();
                  EXPECT_LE(static_cast<std::uint64_t>(report.liveStrings + report.liveObjects), 2 * injected)
                      << report.describe();
                });
      if (HasFailure()) return;
    }
  Report(loop.c_str(), totals);
  EXPECT_GT(totals.faults, 0u);
}

std::string HostCaseName(const ::testing::TestParamInfo<HostCase>& info) {
  char name[32];
  std::snprintf(name, sizeof name, "Host%d%s", static_cast<int>(info.param.version * 100.0 + 0.5),
                info.param.debug ? "Debugging" : "");
  return name;
}

INSTANTIATE_TEST_SUITE_P(Hosts, FaultLoops, ::testing::ValuesIn(kHosts), HostCaseName);

}  // namespace
