// Host strings: encoding labels, host-version branches, the UTF-32 conversion and its buffers,
// and the notes written while debugging is on.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "diag/diag_log.h"
#include "entry/host_api.h"
#include "entry/plugin_entry.h"
#include "plugin_state.h"
#include "refhost/refhost.h"
#include "runtime/host_strings.h"
#include "test_platform.h"

namespace {

// Code points as the little-endian bytes a caller hands over.
std::string Utf32(std::initializer_list<std::uint32_t> points) {
  std::string bytes(points.size() * 4, '\0');
  std::size_t at = 0;
  for (std::uint32_t c : points) {
    std::memcpy(bytes.data() + at, &c, 4);
    at += 4;
  }
  return bytes;
}

std::string Repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

const std::string kGrin = "\xF0\x9F\x98\x80";  // U+1F600 in UTF-8

// A fresh plug-in state and reference host per case; every case must leave the host's ledger
// balanced: each string the library made was either handed to the test (and released here) or
// released by the library itself.
class HostStrings : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }

  void TearDown() override {
    for (REALstring s : results_) host_->release(s);
    for (int i = 0; i < 8 && host_->takePendingException(); ++i) {
    }
    const refhost::LedgerReport report = host_->ledger();
    EXPECT_TRUE(report.balanced()) << report.describe();
    host_.reset();
    testplatform::Reset();
    ResetPluginState();
  }

  // (Re)starts the host with `options`; the plug-in sees a host of `version`.
  void Start(refhost::Options options, double version = 2021.02) {
    host_.reset();
    ResetPluginState();
    testplatform::Reset();
    host_ = std::make_unique<refhost::Host>(std::move(options));
    gResolver = &refhost::Host::Resolve;
    gHostVersion = version;
  }

  // Keeps a result for release at the end of the case.
  REALstring Keep(REALstring s) {
    if (s != nullptr) results_.push_back(s);
    return s;
  }

  REALstring Build(const std::string& bytes, std::uint32_t encoding) {
    return Keep(REALBuildUnicodeString(bytes.data(), static_cast<std::int64_t>(bytes.size()), encoding));
  }


  std::unique_ptr<refhost::Host> host_;
  std::vector<REALstring> results_;
};

TEST_F(HostStrings, NullEmptyAndOversizedInputYieldNilWithoutCallingTheHost) {
  gDebug = 1;
  const char bytes[] = "abc";
  EXPECT_EQ(CString2RB(nullptr, kREALTextEncodingASCII), nullptr);
  EXPECT_EQ(CString2RB("", kREALTextEncodingASCII), nullptr);
  EXPECT_EQ(REALBuildUnicodeString(nullptr, 3, kREALTextEncodingUTF8), nullptr);
  EXPECT_EQ(REALBuildUnicodeString(bytes, 0, kREALTextEncodingUTF8), nullptr);
  EXPECT_EQ(REALBuildUnicodeString(bytes, -1, kREALTextEncodingUTF8), nullptr);
  EXPECT_TRUE(testplatform::TakeLines().empty());
  // The count is refused before a byte is read.
  EXPECT_EQ(REALBuildUnicodeString(bytes, 0x80000000LL, kREALTextEncodingUTF8), nullptr);
  EXPECT_EQ(testplatform::TakeLines(),
            std::vector<std::string>{"TVK Debug: Count too big for REALBuildUnicodeString."});
  EXPECT_EQ(host_->entryCalls(), 0u);
}

TEST_F(HostStrings, LongestCountIsStillBuilt) {
  // 0x7FFFFFFF itself is allowed; only the host can refuse it. A host without the entry point
  // answers nil, which keeps the case from needing two gigabytes.
  refhost::Options options;
  options.missing = {"REALBuildStringWithEncoding"};
  Start(options);
  gDebug = 1;
  const char bytes[] = "abc";
  EXPECT_EQ(REALBuildUnicodeString(bytes, 0x7FFFFFFFLL, kREALTextEncodingUTF8), nullptr);
  EXPECT_TRUE(testplatform::TakeLines().empty());
  EXPECT_EQ(host_->resolveCount("REALBuildStringWithEncoding"), 1);
}

// The single-byte encodings are labelled ASCII exactly when no byte is 0x80 or above, wherever
// in the text that byte sits (the scan works a word and a block at a time).
TEST_F(HostStrings, SingleByteEncodingsOfPureAsciiAreLabelledAscii) {
  const std::uint32_t encodings[] = {kREALTextEncodingMacRoman, kREALTextEncodingISOLatin1,
                                     kREALTextEncodingWindowsLatin1, kREALTextEncodingUnspecified};
  const std::string ascii(71, 'a');
  for (std::uint32_t encoding : encodings) {
    SCOPED_TRACE(encoding);
    for (std::size_t length : {1u, 7u, 8u, 9u, 31u, 32u, 33u, 71u}) {
      REALstring s = Build(ascii.substr(0, length), encoding);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(host_->string(s).encoding, refhost::kEncASCII) << length;
      EXPECT_EQ(host_->string(s).bytes, ascii.substr(0, length));
    }
    for (std::size_t at : {0u, 6u, 7u, 8u, 15u, 31u, 32u, 39u, 63u, 64u, 70u}) {
      std::string text = ascii;
      text[at] = '\xE9';
      REALstring s = Build(text, encoding);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(host_->string(s).encoding, encoding) << "high byte at " << at;
      EXPECT_EQ(host_->string(s).bytes, text);
    }
  }
}

TEST_F(HostStrings, AsciiUtf8AndUnknownEncodingsAreBuiltUnchanged) {
  struct Case {
    std::string text;
    std::uint32_t encoding;
  };
  const Case cases[] = {
      {"plain", kREALTextEncodingASCII},
      {"caf\xC3\xA9", kREALTextEncodingUTF8},
      {"plain", kREALTextEncodingUTF8},  // UTF-8 is not relabelled, ASCII or not
      {"caf\xE9", 0x0202},
  };
  for (const Case& c : cases) {
    REALstring s = Build(c.text, c.encoding);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(host_->string(s).encoding, c.encoding);
    EXPECT_EQ(host_->string(s).bytes, c.text);
  }
  EXPECT_TRUE(testplatform::TakeLines().empty());  // debugging is off
}

TEST_F(HostStrings, UnknownEncodingIsNotedWhileDebugging) {
  gDebug = 1;
  REALstring s = Keep(CString2RB("abc", 7));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(host_->string(s).encoding, 7u);
  EXPECT_EQ(testplatform::TakeLines(),
            std::vector<std::string>{"TVK Debug: Unknown encoding in REALBuildUnicodeString 7"});
}

TEST_F(HostStrings, NonAsciiTextInAsciiIsNotedOnceAndStillBuilt) {
  const char text[] = "na\xEFve \xE9t\xE9";  // three bytes above 0x7F
  EXPECT_NE(Keep(CString2RB(text, kREALTextEncodingASCII)), nullptr);
  EXPECT_TRUE(testplatform::TakeLines().empty());  // debugging off: no note

  gDebug = 1;
  REALstring s = Keep(CString2RB(text, kREALTextEncodingASCII));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(host_->string(s).encoding, refhost::kEncASCII);
  EXPECT_EQ(host_->string(s).bytes, text);
  EXPECT_EQ(testplatform::TakeLines(), std::vector<std::string>{std::string("TVK Debug: Error: text is not ascii ") + text});

  EXPECT_NE(Keep(CString2RB("plain", kREALTextEncodingASCII)), nullptr);
  EXPECT_TRUE(testplatform::TakeLines().empty());
  // Only text that claims to be ASCII is checked.
  for (std::uint32_t encoding : {kREALTextEncodingWindowsLatin1, kREALTextEncodingUTF8, kREALTextEncodingUnspecified})
    EXPECT_NE(Keep(CString2RB(text, encoding)), nullptr);
  EXPECT_TRUE(testplatform::TakeLines().empty());
}

TEST_F(HostStrings, WideEncodingsInCTextAreNotedAndTheCallGoesOn) {
  gDebug = 1;
  struct Case {
    std::uint32_t encoding;
    const char* note;
  };
  const Case cases[] = {
      {kREALTextEncodingUTF16, "TVK Debug: Error: kREALTextEncodingUTF16 not useful for CString2RB!"},
      {kREALTextEncodingUTF32, "TVK Debug: Error: kREALTextEncodingUTF32 not useful for CString2RB!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    // The note comes before the null check: a null text is noted too.
    EXPECT_EQ(CString2RB(nullptr, c.encoding), nullptr);
    EXPECT_EQ(testplatform::TakeLines(), std::vector<std::string>{c.note});
    // "ABCD" is two UTF-16 units or one UTF-32 code point; either way it reaches the host.
    EXPECT_NE(Keep(CString2RB("ABCD", c.encoding)), nullptr);
    EXPECT_EQ(testplatform::TakeLines(), std::vector<std::string>{c.note});
  }
}

// Which host entry points each host version's branch uses, shown by what the plug-in resolved.
TEST_F(HostStrings, EachHostVersionUsesItsOwnEntryPoints) {
  struct Case {
    double version;
    std::uint32_t encoding;
    std::string input;
    std::string utf8;  // the result as UTF-8
    std::uint32_t label;
    std::vector<std::string> used, unused;
  };
  const std::vector<Case> cases = {
      {2011.99, kREALTextEncodingUTF8, "caf\xC3\xA9", "caf\xC3\xA9", refhost::kEncUTF8,
       {"REALBuildString", "REALSetStringEncoding"}, {"REALBuildStringWithEncoding"}},
      {2012.0, kREALTextEncodingUTF8, "caf\xC3\xA9", "caf\xC3\xA9", refhost::kEncUTF8,
       {"REALBuildStringWithEncoding"}, {"REALBuildString", "REALSetStringEncoding"}},
      {2011.99, kREALTextEncodingUTF16, std::string("h\0i\0", 4), "hi", refhost::kEncUTF8,
       {"REALBuildString", "REALSetStringEncoding", "REALConvertString", "REALUnlockString"},
       {"REALBuildStringWithEncoding"}},
      {2012.0, kREALTextEncodingUTF16, std::string("h\0i\0", 4), "hi", refhost::kEncUTF8,
       {"REALBuildStringWithEncoding", "REALConvertString", "REALUnlockString"},
       {"REALBuildString", "REALSetStringEncoding"}},
      // Below 2013.0 the plug-in converts UTF-32 itself and drops the lone surrogate; from 2013.0
      // the host gets the code points and makes U+FFFD of it.
      {2011.99, kREALTextEncodingUTF32, Utf32({0x41, 0xD800, 0x1F600}), "A" + kGrin, refhost::kEncUTF8,
       {"REALBuildString", "REALSetStringEncoding", "REALConvertString"}, {"REALBuildStringWithEncoding"}},
      {2012.99, kREALTextEncodingUTF32, Utf32({0x41, 0xD800, 0x1F600}), "A" + kGrin, refhost::kEncUTF8,
       {"REALBuildStringWithEncoding", "REALConvertString"}, {"REALBuildString", "REALSetStringEncoding"}},
      {2013.0, kREALTextEncodingUTF32, Utf32({0x41, 0xD800, 0x1F600}), "A\xEF\xBF\xBD" + kGrin, refhost::kEncUTF8,
       {"REALBuildStringWithEncoding", "REALConvertString"}, {"REALBuildString", "REALSetStringEncoding"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.version << " encoding " << c.encoding);
    Start({}, c.version);
    REALstring s = REALBuildUnicodeString(c.input.data(), static_cast<std::int64_t>(c.input.size()), c.encoding);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(host_->utf8(s), c.utf8);
    EXPECT_EQ(host_->string(s).encoding, c.label);
    for (const std::string& name : c.used) EXPECT_GT(host_->resolveCount(name), 0) << name;
    for (const std::string& name : c.unused) EXPECT_EQ(host_->resolveCount(name), 0) << name;
    EXPECT_EQ(testplatform::Heap().taken, 0);
    host_->release(s);
    const refhost::LedgerReport report = host_->ledger();
    EXPECT_TRUE(report.balanced()) << report.describe();
  }
}

TEST_F(HostStrings, ConvertUTF32ToUTF16) {
  struct Case {
    std::vector<std::uint32_t> points;
    std::vector<std::uint16_t> units;  // without the terminator
  };
  const std::vector<Case> cases = {
      {{0x41, 0x1F600, 0xD800, 0x110000}, {0x41, 0xD83D, 0xDE00, 0xFFFD}},
      {{}, {}},
      {{0x0}, {0x0}},  // a zero code point is a unit like any other
      {{0xD7FF, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xE000}, {0xD7FF, 0xE000}},
      {{0xFFFF, 0x10000, 0x10FFFF, 0x110000, 0xFFFFFFFF}, {0xFFFF, 0xD800, 0xDC00, 0xDBFF, 0xDFFF, 0xFFFD, 0xFFFD}},
      {{0xDE00, 0xD83D}, {}},  // surrogates are dropped even when they would pair up
      {{0x1F600, 0x1F600, 0x1F600}, {0xD83D, 0xDE00, 0xD83D, 0xDE00, 0xD83D, 0xDE00}},
  };
  for (const Case& c : cases) {
    // Input at an odd address: callers hand over raw bytes of any alignment.
    std::vector<unsigned char> input(c.points.size() * 4 + 1);
    if (!c.points.empty()) std::memcpy(input.data() + 1, c.points.data(), c.points.size() * 4);
    // Exactly the stated room, poisoned, so that a stray or missing write shows.
    std::vector<std::uint16_t> out(2 * c.points.size() + 1, 0xAAAA);
    const std::size_t written = ConvertUTF32ToUTF16(input.data() + 1, c.points.size(), out.data());
    ASSERT_EQ(written, c.units.size());
    EXPECT_EQ(std::vector<std::uint16_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(written)), c.units);
    EXPECT_EQ(out[written], 0) << "terminator";
  }
}

// Below 2013.0 the conversion buffer lives on the stack under 200 code points and on the heap
// from 200 on: 2n + 1 units.
TEST_F(HostStrings, Utf32BufferComesFromTheHeapFrom200CodePoints) {
  struct Case {
    double version;
    int points;
    int heapBlocks;
  };
  const Case cases[] = {
      {2012.5, 199, 0}, {2012.5, 200, 1}, {2011.0, 199, 0}, {2011.0, 200, 1}, {2013.0, 200, 0}, {2013.0, 5000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.version << ", " << c.points << " code points");
    Start({}, c.version);
    const std::string input = Repeat(Utf32({0x1F600}), c.points);
    REALstring s = REALBuildUnicodeString(input.data(), static_cast<std::int64_t>(input.size()), kREALTextEncodingUTF32);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(host_->utf8(s), Repeat(kGrin, c.points));
    host_->release(s);
    const testplatform::HeapCounts heap = testplatform::Heap();
    EXPECT_EQ(heap.taken, c.heapBlocks);
    EXPECT_EQ(heap.freed, c.heapBlocks);
    if (c.heapBlocks > 0) {
      EXPECT_EQ(heap.lastBytes, (2u * static_cast<unsigned>(c.points) + 1u) * 2u);
    }
  }
}

TEST_F(HostStrings, FailedHeapBlockYieldsNilAndANote) {
  Start({}, 2012.5);
  gDebug = 1;
  testplatform::SetHeapFails(true);
  const std::string input = Repeat(Utf32({0x41}), 200);
  EXPECT_EQ(Build(input, kREALTextEncodingUTF32), nullptr);
  EXPECT_EQ(testplatform::TakeLines(),
            std::vector<std::string>{"TVK Debug: Out of memory in REALBuildUnicodeStringUTF32."});
  EXPECT_EQ(host_->entryCalls(), 0u);
  EXPECT_FALSE(host_->takePendingException().has_value());
  // Short text needs no block and still converts.
  REALstring s = Build(Repeat(Utf32({0x41}), 199), kREALTextEncodingUTF32);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(host_->utf8(s), std::string(199, 'A'));
}

TEST_F(HostStrings, HeapBlockIsFreedWhenTheHostThrows) {
  for (double version : {2011.0, 2012.5}) {
    SCOPED_TRACE(version);
    Start({}, version);
    refhost::FaultPlan plan;
    plan.nth = 1;
    plan.fault = refhost::Fault::BadAlloc;
    plan.only = {version < 2012.0 ? "REALBuildString" : "REALBuildStringWithEncoding"};
    host_->setFaultPlan(plan);
    const std::string input = Repeat(Utf32({0x1F600}), 300);
    EXPECT_EQ(REALBuildUnicodeString(input.data(), static_cast<std::int64_t>(input.size()), kREALTextEncodingUTF32),
              nullptr);
    EXPECT_EQ(host_->faultsInjected(), 1u);
    EXPECT_EQ(testplatform::Heap().taken, 1);
    EXPECT_EQ(testplatform::Heap().freed, 1);
    const auto raised = host_->takePendingException();
    ASSERT_TRUE(raised.has_value());
    EXPECT_EQ(raised->className, "OutOfMemoryException");
  }
}

// Whole code points only: trailing bytes are ignored, and input that converts to nothing still
// reaches the host as an empty build.
TEST_F(HostStrings, Utf32TrailingBytesAreIgnored) {
  struct Case {
    std::string input;
    std::string utf8;
  };
  const std::vector<Case> cases = {
      {Utf32({0x41, 0x42}).substr(0, 7), "A"},
      {Utf32({0x41}).substr(0, 3), ""},
      {Utf32({0x41}).substr(0, 1), ""},
      {Utf32({0xD800, 0xDFFF}), ""},
  };
  for (double version : {2011.0, 2012.5}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << version << ", " << c.input.size() << " bytes");
      Start({}, version);
      REALstring s = REALBuildUnicodeString(c.input.data(), static_cast<std::int64_t>(c.input.size()),
                                            kREALTextEncodingUTF32);
      // An empty build may give nil (the empty string) or an empty string.
      EXPECT_EQ(host_->utf8(s), c.utf8);
      EXPECT_GT(host_->entryCalls(), 0u);
      host_->release(s);
      EXPECT_EQ(testplatform::Heap().taken, 0);
    }
  }
}

TEST_F(HostStrings, OldHostWithoutBuildStringNotesOutOfMemoryForUtf16) {
  refhost::Options options;
  options.missing = {"REALBuildString"};
  Start(options, 2011.0);
  gDebug = 1;
  EXPECT_EQ(Build(std::string("h\0i\0", 4), kREALTextEncodingUTF16), nullptr);
  EXPECT_EQ(testplatform::TakeLines(),
            std::vector<std::string>{"TVK Debug: Out of memory in REALBuildUnicodeStringUTF16."});
  EXPECT_EQ(host_->resolveCount("REALConvertString"), 0);
}

// A nil from one host call is never handed to the next one; the ledger (checked after each case)
// records nil arguments as errors.
TEST_F(HostStrings, NilFromTheHostIsNotPassedOn) {
  struct Case {
    double version;
    std::uint32_t encoding;
    std::string input;
    std::string failing;                  // answers nil
    std::vector<std::string> notCalled;   // must not be resolved afterwards
  };
  const std::vector<Case> cases = {
      {2012.0, kREALTextEncodingUTF16, std::string("h\0i\0", 4), "REALBuildStringWithEncoding", {"REALConvertString", "REALUnlockString"}},
      {2013.0, kREALTextEncodingUTF32, Utf32({0x41}), "REALBuildStringWithEncoding", {"REALConvertString", "REALUnlockString"}},
      {2011.0, kREALTextEncodingUTF16, std::string("h\0i\0", 4), "REALBuildString", {"REALSetStringEncoding", "REALConvertString"}},
      {2011.0, kREALTextEncodingUTF8, "abc", "REALBuildString", {"REALSetStringEncoding"}},
      {2012.0, kREALTextEncodingUTF16, std::string("h\0i\0", 4), "REALConvertString", {}},
      {2011.0, kREALTextEncodingUTF16, std::string("h\0i\0", 4), "REALConvertString", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.version << " " << c.failing);
    Start({}, c.version);
    refhost::FaultPlan plan;
    plan.nth = 1;
    plan.persistent = true;
    plan.fault = refhost::Fault::ReturnNil;
    plan.only = {c.failing};
    host_->setFaultPlan(plan);
    EXPECT_EQ(REALBuildUnicodeString(c.input.data(), static_cast<std::int64_t>(c.input.size()), c.encoding), nullptr);
    EXPECT_EQ(host_->faultsInjected(), 1u);
    for (const std::string& name : c.notCalled) EXPECT_EQ(host_->resolveCount(name), 0) << name;
    EXPECT_FALSE(host_->takePendingException().has_value());
    const refhost::LedgerReport report = host_->ledger();
    EXPECT_TRUE(report.balanced()) << report.describe();
  }
}

}  // namespace
