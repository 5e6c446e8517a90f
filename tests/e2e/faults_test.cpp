// Fault injection on the built plug-in file: each session loads a fresh copy into a fresh
// reference host whose nth entry-point call fails (once, or from then on), then uses the classes
// as Xojo code would; n = 1, 2, ... until a session runs through without a fault. The loops over
// every fault kind and host version run on the statically linked core (unit faults test); each
// load here keeps its module copy in memory, so this loop takes a few kinds only.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "handle_keeper.h"
#include "refhost/refhost.h"

namespace {

using refhost::Fault;
using refhost::Handle;
using refhost::Value;


// One session on the built file. Every handle it receives goes back to the host.
class FileSession {
 public:
  FileSession(double version, bool debug, const refhost::FaultPlan& plan) {
    refhost::Options options;
    options.version = version;
    if (debug) {
      options.env = {{"TVKDEBUG", "1"}};
    } else {
      options.unsetEnv = {"TVKDEBUG"};
    }
    host_.emplace(options);
    host_->setFaultPlan(plan);
    keeper_.emplace(*host_);
  }

  refhost::Host& host() { return *host_; }

  // False when the file did not load at all (which no fault may cause).
  bool Run() {
    const refhost::LoadResult loaded = host_->load(NSN_PLUGIN_PATH);
    if (loaded.status != refhost::LoadResult::Ok) {
      ADD_FAILURE() << loaded.message;
      return false;
    }
    keeper_->Call(nullptr, "NSNotificationTVK", "notificationWithName", {keeper_->Text("x")});
    keeper_->Call(nullptr, "NSDistributedNotificationCenterTVK", "NSLocalNotificationCenterType", {});
    if (Handle center = keeper_->New("NSNotificationCenterTVK")) {
      keeper_->Call(center, "NSNotificationCenterTVK", "Constructor", {});
      keeper_->Call(center, "NSNotificationCenterTVK", "addObserver", {Value::nil(), keeper_->Text("Changed"), Value::nil()});
      host_->set(center, "NSNotificationCenterTVK", "Handle", Value::ofInteger(7));
      keeper_->Call(center, "NSNotificationCenterTVK", "Constructor", {});  // a second time: raises
    }
    if (Handle notification = keeper_->New("NSNotificationTVK")) {
      keeper_->Call(notification, "NSNotificationTVK", "Constructor", {Value::ofInteger(0)});
      keeper_->Keep(host_->get(notification, "NSNotificationTVK", "Name"));
    }
    Release();
    return true;
  }

  // With the plan lifted: a member that raises still raises its exception with its message,
  // which needs a string build and the whole raising path. False when the class never got
  // registered, so there is nothing to ask.
  bool StillAnswers() {
    host_->setFaultPlan({});
    Handle center = keeper_->New("NSNotificationCenterTVK");
    if (center == nullptr) return false;
    const refhost::CallResult result = host_->call(center, "NSNotificationCenterTVK", "addObserver", {Value::nil()});
    EXPECT_TRUE(result.called) << result.error;
    EXPECT_TRUE(result.exception.has_value());
    if (result.exception) {
      EXPECT_EQ(result.exception->className, "NilObjectException");
      EXPECT_EQ(result.exception->message, "Observer is nil.");
    }
    Release();
    return true;
  }

 private:
  void Release() {
    keeper_->ReleaseAll();
    while (host_->takePendingException()) {
    }
  }

  std::optional<refhost::Host> host_;
  std::optional<HandleKeeper> keeper_;  // after host_: gives its handles back first
};

struct FileCase {
  double version;
  bool debug;
  Fault fault;
};

const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::ReturnNil: return "Nil";
    case Fault::BadAlloc: return "BadAlloc";
    case Fault::NonStandard: return "NonStandard";
    default: return "Other";
  }
}

void PrintTo(const FileCase& c, std::ostream* out) {
  *out << FaultName(c.fault) << " on host " << c.version << (c.debug ? ", debugging" : "");
}

class FileFaults : public ::testing::TestWithParam<FileCase> {};

// All fourteen entry points but the unlocks: a failed unlock leaves its reference alive
// whatever the plug-in does (the unit loops cover the unlocks on their own).
TEST_P(FileFaults, EverySessionEndsBalancedAndThePlugInStillAnswers) {
  std::set<std::string> only;
  for (const std::string& name : refhost::entryPointNames())
    if (name != "REALUnlockString" && name != "REALUnlockObject") only.insert(name);

  std::uint64_t sessions = 0, faults = 0, answered = 0;
  for (bool persistent : {false, true}) {
    for (std::uint64_t nth = 1;; ++nth) {
      SCOPED_TRACE(testing::Message() << "call " << nth << (persistent ? " and after" : ""));
      ASSERT_LT(nth, 500u) << "the session never ran out of entry-point calls";
      refhost::FaultPlan plan;
      plan.nth = nth;
      plan.persistent = persistent;
      plan.fault = GetParam().fault;
      plan.only = only;
      FileSession session(GetParam().version, GetParam().debug, plan);
      ASSERT_TRUE(session.Run());
      const std::uint64_t injected = session.host().faultsInjected();
      ++sessions;
      faults += injected;
      const refhost::LedgerReport report = session.host().ledger();
      ASSERT_TRUE(report.balanced()) << report.describe();
      if (session.StillAnswers()) ++answered;
      const refhost::LedgerReport after = session.host().ledger();
      ASSERT_TRUE(after.balanced()) << after.describe();
      if (HasFailure() || injected == 0) break;
    }
  }
  EXPECT_GT(faults, 0u);
  EXPECT_GT(answered, 0u);
  std::printf("[ faults   ] built file: %llu faults injected over %llu sessions\n",
              static_cast<unsigned long long>(faults), static_cast<unsigned long long>(sessions));
  if (const char* path = std::getenv("NSN_FAULT_REPORT")) {
    if (std::FILE* file = std::fopen(path, "a")) {
      std::fprintf(file, "e2e file %llu %llu\n", static_cast<unsigned long long>(sessions),
                   static_cast<unsigned long long>(faults));
      std::fclose(file);
    }
  }
}

std::string FileCaseName(const ::testing::TestParamInfo<FileCase>& info) {
  return std::string(FaultName(info.param.fault)) + "Host" + std::to_string(static_cast<int>(info.param.version * 100.0 + 0.5)) +
         (info.param.debug ? "Debugging" : "");
}

// A nil answer, a standard exception and one of no standard kind, on an old host (string builds
// in two steps, UTF-32 converted by the plug-in) and a current one with the debug switch on.
INSTANTIATE_TEST_SUITE_P(Faults, FileFaults,
                         ::testing::Values(FileCase{2021.02, true, Fault::ReturnNil},
                                           FileCase{2011.0, false, Fault::BadAlloc},
                                           FileCase{2021.02, true, Fault::NonStandard}),
                         FileCaseName);

}  // namespace
