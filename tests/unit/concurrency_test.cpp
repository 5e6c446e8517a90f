// Eight threads of Xojo code using the plug-in at once: they race the first use of every
// entry-point slot (released together by a barrier, so the first uses really overlap), then
// build strings and raise exceptions for a while. Every result must be right, and under
// ThreadSanitizer (the tsan preset) nothing may be reported: the slots are relaxed atomics by
// design, everything else the threads share is written before they start.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "classdef/class_records.h"
#include "diag/diag_log.h"
#include "entry/host_api.h"
#include "entry/plugin_entry.h"
#include "plugin_state.h"
#include "refhost/refhost.h"
#include "runtime/host_exceptions.h"
#include "runtime/host_strings.h"
#include "test_platform.h"
#include "utf8_append.h"

namespace {

constexpr int kThreads = 8;

// Releases all threads at once. A spinning barrier rather than std::barrier: the C++ runtime's
// waiting barrier can miss a wake-up under Wine, and spinning makes the released threads start
// closer together anyway.
class StartLine {
 public:
  explicit StartLine(int threads) : threads_(threads) {}
  void ArriveAndWait() {
    const int generation = generation_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == threads_) {
      arrived_.store(0, std::memory_order_relaxed);
      generation_.fetch_add(1, std::memory_order_release);
      return;
    }
    while (generation_.load(std::memory_order_acquire) == generation) std::this_thread::yield();
  }

 private:
  const int threads_;
  std::atomic<int> arrived_{0};
  std::atomic<int> generation_{0};
};

// Rounds of string building and raising per thread after the race; NSN_STRESS_ROUNDS sets another
// number for a longer soak.
int Rounds() {
  if (const char* text = std::getenv("NSN_STRESS_ROUNDS")) {
    const int rounds = std::atoi(text);
    if (rounds > 0) return rounds;
  }
  return 200;
}

void AppendLE(std::string& out, std::uint32_t value, int width) {
  for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// One text in the forms the threads hand to the plug-in.
struct Text {
  std::string utf8, utf16, utf32;
};

Text MakeText(const std::vector<std::uint32_t>& points) {
  Text text;
  for (std::uint32_t c : points) {
    AppendUtf8(text.utf8, c);
    if (c >= 0x10000) {
      AppendLE(text.utf16, 0xD800 + ((c - 0x10000) >> 10), 2);
      AppendLE(text.utf16, 0xDC00 + (c & 0x3FF), 2);
    } else {
      AppendLE(text.utf16, c, 2);
    }
    AppendLE(text.utf32, c, 4);
  }
  return text;
}

// What one thread saw go wrong; read after the threads have joined.
class Findings {
 public:
  void Expect(bool ok, const std::string& what) {
    if (!ok && lines_.size() < 20) lines_.push_back(what);
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// The record each thread registers while racing the registration slot.
struct RacerRecord {
  std::string name;
  REALclassDefinition definition{};
};

// Every wrapper once, in an order that depends on the thread, so that different slots see their
// first use from different threads at the same moment.
void FirstUses(refhost::Host& host, int thread, REALclassDefinition* record, Findings& findings) {
  const auto number = static_cast<std::int64_t>(thread);
  REALobject object = nullptr;
  if (thread % 2 == 1) {
    object = PluginNewInstance("RuntimeException");
    findings.Expect(REALSetPropValueInteger(object, "ErrorNumber", number) != 0, "ErrorNumber not set");
  }
  REALstring plain = REALBuildString("abc", 3);
  REALSetStringEncoding(plain, kREALTextEncodingASCII);
  REALstring wide = REALBuildStringWithEncoding("h\0i\0", 4, kREALTextEncodingUTF16);
  REALstring converted = REALConvertString(wide, kREALTextEncodingUTF8);
  findings.Expect(host.string(plain).bytes == "abc" && host.string(plain).encoding == kREALTextEncodingASCII,
                  "REALBuildString/REALSetStringEncoding");
  findings.Expect(host.string(converted).bytes == "hi", "REALConvertString");
  if (object == nullptr) {
    object = PluginNewInstance("RuntimeException");
    findings.Expect(REALSetPropValueInteger(object, "ErrorNumber", number) != 0, "ErrorNumber not set");
  }
  findings.Expect(REALSetPropValueString(object, "Message", converted) != 0, "Message not set");
  RuntimeRaiseException(object);
  REALUnlockObject(object);
  REALUnlockString(plain);
  REALUnlockString(wide);
  REALUnlockString(converted);
  findings.Expect(REALinRuntime() == 0, "REALinRuntime");
  PluginRegisterClass(record);
  const std::optional<refhost::ExceptionInfo> raised = host.takePendingException();
  findings.Expect(raised.has_value() && raised->className == "RuntimeException" && raised->message == "hi" &&
                      raised->errorNumber == number,
                  "the raced raise");
}

// Strings in every encoding path and exceptions by name and by translation, each checked
// against what this thread asked for. Returns the number of notes the thread caused.
int Work(refhost::Host& host, int thread, int rounds, Findings& findings) {
  int notes = 0;
  const auto letter = static_cast<std::uint32_t>('a' + thread);
  for (int round = 0; round < rounds; ++round) {
    const std::string tag = "thread " + std::to_string(thread) + " round " + std::to_string(round);
    std::vector<std::uint32_t> points(tag.begin(), tag.end());
    points.insert(points.end(), {0x20, 0xE9, 0x1F600, letter});
    const Text text = MakeText(points);
    std::vector<std::uint32_t> many(250, 0x1F600 + static_cast<std::uint32_t>(thread));
    const Text longText = MakeText(many);

    auto check = [&](REALstring s, const std::string& bytes, std::uint32_t encoding, const char* what) {
      const refhost::StringInfo info = host.string(s);
      findings.Expect(s != nullptr && info.bytes == bytes && info.encoding == encoding, tag + ": " + what);
      host.release(s);
    };
    check(CString2RB(text.utf8.c_str(), kREALTextEncodingUTF8), text.utf8, kREALTextEncodingUTF8, "UTF-8");
    check(CString2RB(tag.c_str(), kREALTextEncodingWindowsLatin1), tag, kREALTextEncodingASCII, "ASCII relabel");
    const std::string latin1 = tag + " caf\xE9";
    check(CString2RB(latin1.c_str(), kREALTextEncodingISOLatin1), latin1, kREALTextEncodingISOLatin1, "Latin 1");
    check(CString2RB(latin1.c_str(), kREALTextEncodingASCII), latin1, kREALTextEncodingASCII, "noted ASCII");
    if (gDebug != 0) ++notes;
    check(REALBuildUnicodeString(text.utf16.data(), static_cast<std::int64_t>(text.utf16.size()),
                                 kREALTextEncodingUTF16),
          text.utf8, kREALTextEncodingUTF8, "UTF-16");
    check(REALBuildUnicodeString(text.utf32.data(), static_cast<std::int64_t>(text.utf32.size()),
                                 kREALTextEncodingUTF32),
          text.utf8, kREALTextEncodingUTF8, "UTF-32");
    check(REALBuildUnicodeString(longText.utf32.data(), static_cast<std::int64_t>(longText.utf32.size()),
                                 kREALTextEncodingUTF32),
          longText.utf8, kREALTextEncodingUTF8, "long UTF-32");

    RaiseException("NilObjectException", tag.c_str());
    std::optional<refhost::ExceptionInfo> raised = host.takePendingException();
    findings.Expect(raised.has_value() && raised->className == "NilObjectException" && raised->message == tag,
                    tag + ": raise");
    ReportCppException(std::out_of_range(tag));
    raised = host.takePendingException();
    findings.Expect(raised.has_value() && raised->className == "OutOfBoundsException" &&
                        raised->message == "C++ reports range error: " + tag,
                    tag + ": translation");
  }
  return notes;
}

struct RaceCase {
  double version;
  bool debug;
};

void PrintTo(const RaceCase& c, std::ostream* out) { *out << "host " << c.version << (c.debug ? ", debugging" : ""); }

class Concurrency : public ::testing::TestWithParam<RaceCase> {
 protected:
  void SetUp() override {
    ResetPluginState();
    testplatform::Reset();
  }
  void TearDown() override {
    ResetPluginState();
    testplatform::Reset();
  }
};

TEST_P(Concurrency, ThreadsRaceFirstUsesThenBuildAndRaiseCorrectly) {
  refhost::Host host;
  // What REALPluginMain would have left, without resolving anything: every slot starts empty.
  gResolver = &refhost::Host::Resolve;
  gHostVersion = GetParam().version;
  gDebug = GetParam().debug ? 1 : 0;

  std::vector<RacerRecord> records(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    records[static_cast<std::size_t>(t)].name = "Racer" + std::to_string(t) + "TVK";
    records[static_cast<std::size_t>(t)].definition.version = kCurrentREALControlVersion;
    records[static_cast<std::size_t>(t)].definition.name = records[static_cast<std::size_t>(t)].name.c_str();
  }

  const int rounds = Rounds();
  StartLine start(kThreads);
  std::vector<Findings> findings(kThreads);
  std::vector<int> notes(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto index = static_cast<std::size_t>(t);
      start.ArriveAndWait();
      FirstUses(host, t, &records[index].definition, findings[index]);
      start.ArriveAndWait();
      notes[index] = Work(host, t, rounds, findings[index]);
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t)
    for (const std::string& line : findings[static_cast<std::size_t>(t)].lines())
      ADD_FAILURE() << "thread " << t << ": " << line;

  // Each slot holds the host's address, resolved by at least one and at most every thread.
  for (HostEntryPoint& slot : gHostEntryPoints) {
    SCOPED_TRACE(slot.name);
    const int asked = host.resolveCount(slot.name);
    EXPECT_GE(asked, 1);
    EXPECT_LE(asked, kThreads);
    EXPECT_EQ(slot.address.load(std::memory_order_relaxed), refhost::Host::Resolve(slot.name));
  }
  for (const RacerRecord& record : records) {
    const refhost::ClassInfo* info = host.findClass(record.name);
    ASSERT_NE(info, nullptr) << record.name;
    EXPECT_EQ(info->registrations, 1);
  }

  int expectedNotes = 0;
  for (int n : notes) expectedNotes += n;
  const std::vector<std::string> lines = testplatform::TakeLines();
  EXPECT_EQ(static_cast<int>(lines.size()), expectedNotes);
  for (const std::string& line : lines) EXPECT_EQ(line.rfind("TVK Debug: Error: text is not ascii thread ", 0), 0u) << line;
  EXPECT_EQ(testplatform::Heap().taken, testplatform::Heap().freed);
  const refhost::LedgerReport report = host.ledger();
  EXPECT_TRUE(report.balanced()) << report.liveStrings << " strings, " << report.liveObjects << " objects, "
                                 << report.errors.size() << " errors";
}

std::string RaceCaseName(const ::testing::TestParamInfo<RaceCase>& info) {
  return "Host" + std::to_string(static_cast<int>(info.param.version * 100.0 + 0.5)) +
         (info.param.debug ? "Debugging" : "");
}

// Old hosts take the REALBuildString path and leave UTF-32 to the plug-in (stack and heap
// buffers); middle ones build with encoding; new ones convert UTF-32 themselves.
INSTANTIATE_TEST_SUITE_P(Hosts, Concurrency,
                         ::testing::Values(RaceCase{2011.0, true}, RaceCase{2012.5, false}, RaceCase{2021.02, true}),
                         RaceCaseName);

}  // namespace
