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

#include "refhost/refhost.h"

namespace {

using refhost::Fault;
using refhost::Handle;
using refhost::Value;

std::string Describe(const refhost::LedgerReport& report) {
  std::string text = "live strings " + std::to_string(report.liveStrings) + ", live objects " +
                     std::to_string(report.liveObjects);
  for (const std::string& e : report.errors) text += "; " + e;
  for (const std::string& l : report.live) text += "; live: " + l;
  return text;
}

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
  }

  refhost::Host& host() { return *host_; }

  // False when the file did not load at all (which no fault may cause).
  bool Run() {
    const refhost::LoadResult loaded = host_->load(NSN_PLUGIN_PATH);
    if (loaded.status != refhost::LoadResult::Ok) {
      ADD_FAILURE() << loaded.message;
      return false;
    }
    Call(nullptr, "NSNotificationTVK", "notificationWithName", {Text("x")});
    Call(nullptr, "NSDistributedNotificationCenterTVK", "NSLocalNotificationCenterType", {});
    if (Handle center = New("NSNotificationCenterTVK")) {
      Call(center, "NSNotificationCenterTVK", "Constructor", {});
      Call(center, "NSNotificationCenterTVK", "addObserver", {Value::nil(), Text("Changed"), Value::nil()});
      host_->set(center, "NSNotificationCenterTVK", "Handle", Value::ofInteger(7));
      Call(center, "NSNotificationCenterTVK", "Constructor", {});  // a second time: raises
    }
    if (Handle notification = New("NSNotificationTVK")) {
      Call(notification, "NSNotificationTVK", "Constructor", {Value::ofInteger(0)});
      Keep(host_->get(notification, "NSNotificationTVK", "Name"));
    }
    Release();
    return true;
  }

  // With the plan lifted: a member that raises still raises its exception with its message,
  // which needs a string build and the whole raising path. False when the class never got
  // registered, so there is nothing to ask.
  bool StillAnswers() {
    host_->setFaultPlan({});
    Handle center = New("NSNotificationCenterTVK");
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
  Handle New(const char* className) {
    if (host_->findClass(className) == nullptr) return nullptr;
    Handle instance = host_->newInstance(className);
    if (instance != nullptr) owned_.push_back(instance);
    return instance;
  }

  Value Text(const char* text) {
    Handle s = host_->makeString(text, refhost::kEncUTF8);
    owned_.push_back(s);
    return Value::ofString(s);
  }

  void Call(Handle instance, const char* className, const char* member, const std::vector<Value>& args) {
    if (host_->findClass(className) == nullptr) return;
    Keep(host_->call(instance, className, member, args));
  }

  void Keep(const refhost::CallResult& result) {
    if (result.result.kind == Value::String || result.result.kind == Value::Object)
      owned_.push_back(result.result.handle);
  }

  void Release() {
    for (Handle h : owned_) host_->release(h);
    owned_.clear();
    while (host_->takePendingException()) {
    }
  }

  std::optional<refhost::Host> host_;
  std::vector<Handle> owned_;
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
      ASSERT_TRUE(report.balanced()) << Describe(report);
      if (session.StillAnswers()) ++answered;
      const refhost::LedgerReport after = session.host().ledger();
      ASSERT_TRUE(after.balanced()) << Describe(after);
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
