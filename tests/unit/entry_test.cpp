// Plug-in entry, SDK level, part start-up, entry-point slots and diagnostic lines, with the
// plug-in's core linked in and the reference host serving the entry points.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag/diag_log.h"
#include "entry/host_api.h"
#include "entry/plugin_entry.h"
#include "plugin_state.h"
#include "refhost/refhost.h"
#include "test_platform.h"

namespace {

// The plug-in keeps its state in globals such as gResolver, gDebug and gSDKVersion, so both resets
// run before and after each test; otherwise one test's host or switch would decide the next one's
// result. Tests either go through the whole start-up with runMain(&REALPluginMain) or set
// gResolver by hand to reach only the wrappers.
class EntryTest : public ::testing::Test {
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

// ---- SDK level ------------------------------------------------------------------------------

struct LevelCase {
  double version;
  int level;
};

// EntryTest already is a ::testing::Test, so only WithParamInterface is added; TestWithParam would
// bring in a second Test base.
class SdkLevelTest : public EntryTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(SdkLevelTest, HostVersionGivesLevelAnnouncedToHost) {
  refhost::Options options;
  options.version = GetParam().version;
  refhost::Host host(options);
  host.runMain(&REALPluginMain);
  // The version has to arrive unchanged, so the doubles are compared exactly.
  EXPECT_EQ(gHostVersion, GetParam().version);
  EXPECT_EQ(gSDKVersion, GetParam().level);
  // Stops the test here when nothing was announced, because the next line dereferences the
  // optional.
  ASSERT_TRUE(host.announcedLevel().has_value());
  EXPECT_EQ(*host.announcedLevel(), GetParam().level);
}

// The values sit in pairs around each threshold, and the lower bound belongs to the higher level:
// 2013.04 gives 13 but 2013.0399 gives 12, 2013.03 gives 12 but 2013.0299 gives 11, 2012.0 gives
// 10 but 2011.9999 gives 9. Below 2012 the level stays 9, down to 0.0.
INSTANTIATE_TEST_SUITE_P(Thresholds, SdkLevelTest,
                         ::testing::Values(LevelCase{2021.02, 13}, LevelCase{2013.04, 13}, LevelCase{2013.0399, 12},
                                           LevelCase{2013.03, 12}, LevelCase{2013.0299, 11}, LevelCase{2013.0, 11},
                                           LevelCase{2012.9999, 10}, LevelCase{2012.0, 10}, LevelCase{2011.9999, 9},
                                           LevelCase{2010.029, 9}, LevelCase{0.0, 9}));

// Without the query the version stays 0.0, which falls to the lowest level. Registration must not
// depend on the answer, so all five classes are still expected.
TEST_F(EntryTest, HostWithoutVersionQueryGetsLevelNineAndStillRegisters) {
  refhost::Options options;
  options.missing = {"REALGetRBVersion"};
  refhost::Host host(options);
  host.runMain(&REALPluginMain);
  EXPECT_EQ(gHostVersion, 0.0);
  ASSERT_TRUE(host.announcedLevel().has_value());
  EXPECT_EQ(*host.announcedLevel(), 9);
  EXPECT_EQ(host.classes().size(), 5u);
}

// The version and the switch are set on purpose: 2021.02 would give level 13 and TVKDEBUG would
// cause a loading line, so level 9 and an empty log show that neither took effect.
TEST_F(EntryTest, NullResolverAnnouncesNothingAndWritesNothing) {
  refhost::Options options;
  options.nullResolver = true;
  options.version = 2021.02;
  refhost::Host host(options);
  testplatform::SetEnv("TVKDEBUG", "1");
  host.runMain(&REALPluginMain);
  EXPECT_FALSE(host.announcedLevel().has_value());
  EXPECT_EQ(gSDKVersion, 9);
  EXPECT_EQ(gResolver, nullptr);
  EXPECT_EQ(gpartname, nullptr);
  EXPECT_TRUE(host.classes().empty());
  EXPECT_TRUE(testplatform::TakeLines().empty());
  // A wrapper called while there is no resolver answers its default and calls nothing.
  EXPECT_EQ(REALBuildString("x", 1), nullptr);
  EXPECT_EQ(REALinRuntime(), 0);
}

// The level is worked out from the version even if it can't be announced, and the steps after the
// announcement, part name and class registration, still run.
TEST_F(EntryTest, HostWithoutAnnouncementStillStartsUp) {
  refhost::Options options;
  options.missing = {"RegisterPluginVersion"};
  refhost::Host host(options);
  host.runMain(&REALPluginMain);
  EXPECT_FALSE(host.announcedLevel().has_value());
  EXPECT_EQ(gSDKVersion, 13);
  EXPECT_STREQ(gpartname, "NSNotification");
  EXPECT_EQ(host.classes().size(), 5u);
}

// ---- Debug switch and the loading line -------------------------------------------------------

struct SwitchCase {
  const char* value;  // null: no variable
  bool on;
};

class DebugSwitchTest : public EntryTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(DebugSwitchTest, OnlyOneTrueOrYesInAnyCaseTurnsItOn) {
  // Null leaves the variable unset, while "" sets it to an empty text; both must leave the switch
  // off.
  if (GetParam().value != nullptr) testplatform::SetEnv("TVKDEBUG", std::string(GetParam().value));
  refhost::Host host;
  host.runMain(&REALPluginMain);
  EXPECT_EQ(gDebug, GetParam().on ? 1 : 0);
  std::vector<std::string> lines = testplatform::TakeLines();
  if (GetParam().on) {
    ASSERT_EQ(lines.size(), 1u);
    // The host is made with default options, so the line shows their version, printed with six
    // decimals.
    EXPECT_EQ(lines[0], "Loading NSNotification in Xojo 2021.020000 and plugin SDK version 13...");
  } else {
    EXPECT_TRUE(lines.empty());
  }
}

// The whole value has to match. "11", "trueish" and "yesyesyesyes" would pass a comparison of the
// beginning only, and " yes" and "yes " would pass if blanks were trimmed.
INSTANTIATE_TEST_SUITE_P(Values, DebugSwitchTest,
                         ::testing::Values(SwitchCase{"1", true}, SwitchCase{"TRUE", true}, SwitchCase{"yEs", true},
                                           SwitchCase{"true", true}, SwitchCase{nullptr, false},
                                           SwitchCase{"", false}, SwitchCase{"0", false}, SwitchCase{"on", false},
                                           SwitchCase{"11", false}, SwitchCase{"trueish", false},
                                           SwitchCase{" yes", false}, SwitchCase{"yes ", false},
                                           SwitchCase{"yesyesyesyes", false}));

// The third case is a runtime host that lacks REALinRuntime: the wrapper then answers its default
// 0, so the plug-in takes the host for the IDE and writes the line. Only the fourth case, where
// the host can say that it is a runtime, stays silent.
TEST_F(EntryTest, LoadingLineOnlyInTheIde) {
  struct Case {
    bool runtime;
    bool inRuntimeMissing;
    double version;
    const char* line;  // null: none
  } cases[] = {
      {false, false, 2021.02, "Loading NSNotification in Xojo 2021.020000 and plugin SDK version 13..."},
      {false, false, 2012.5, "Loading NSNotification in Xojo 2012.500000 and plugin SDK version 10..."},
      {true, true, 2013.03, "Loading NSNotification in Xojo 2013.030000 and plugin SDK version 12..."},
      {true, false, 2021.02, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // SetUp runs once per test, not once per case, so the loop repeats its resets before it sets
    // the switch again.
    ResetPluginState();
    testplatform::Reset();
    testplatform::SetEnv("TVKDEBUG", "1");
    refhost::Options options;
    options.version = c.version;
    options.runtime = c.runtime;
    if (c.inRuntimeMissing) options.missing = {"REALinRuntime"};
    refhost::Host host(options);
    host.runMain(&REALPluginMain);
    std::vector<std::string> lines = testplatform::TakeLines();
    if (c.line == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.line);
    }
  }
}

// The part start-up is called directly, without a host. "0" is a value that doesn't turn debugging
// on, and it must not clear a switch that is already set either.
TEST_F(EntryTest, DebugSwitchIsNeverTurnedOffAgain) {
  gDebug = 1;
  testplatform::SetEnv("TVKDEBUG", "0");
  PluginPartInit("NSNotification");
  EXPECT_EQ(gDebug, 1);
}

TEST_F(EntryTest, PartNameWarnsOncePerSpaceWhateverTheSwitch) {
  // The name has two spaces, so two equal lines are expected, each with the full name. gDebug is
  // not set here, which shows that the warning ignores the switch.
  PluginPartInit("NS Noti fication");
  std::vector<std::string> lines = testplatform::TakeLines();
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines)
    EXPECT_EQ(line, "TVK Debug: Warning: plugin name containts space character NS Noti fication");
  // A second start-up with a clean name warns about nothing and replaces the part name.
  PluginPartInit("NSNotification");
  EXPECT_TRUE(testplatform::TakeLines().empty());
  EXPECT_STREQ(gpartname, "NSNotification");
  EXPECT_STREQ(gVersionMarker, "$$ Plugin version: 21.2 (2021) $$");
}

// ---- Diagnostic line formats ----------------------------------------------------------------

TEST_F(EntryTest, EveryNoteFormWritesPrefixAndItsArguments) {
  // DebugNote writes here although no test line sets gDebug, so callers that want notes only while
  // debugging have to check the switch themselves. Two texts are joined by a comma, and a space
  // always follows the first argument, hence the double space after "class:". Numbers are
  // unsigned: 0xFFFFFFFF must not come out as -1.
  DebugNote("Error: kREALTextEncodingUTF16 not useful for CString2RB!");
  DebugNote("Error: text is not ascii", "caf\xC3\xA9");
  DebugNote("Console-safe method in console-unsafe class: ", "NSNotificationTVK", "Print");
  DebugNote("Unknown encoding in REALBuildUnicodeString", std::uint32_t{7});
  DebugNote("big", std::uint32_t{0xFFFFFFFF});
  DebugNote("Error: text is not ascii", static_cast<const char*>(nullptr));
  DebugNote("100% %s %n", "%d");  // texts are arguments, never formats
  std::vector<std::string> expected = {
      "TVK Debug: Error: kREALTextEncodingUTF16 not useful for CString2RB!",
      "TVK Debug: Error: text is not ascii caf\xC3\xA9",
      "TVK Debug: Console-safe method in console-unsafe class:  NSNotificationTVK, Print",
      "TVK Debug: Unknown encoding in REALBuildUnicodeString 7",
      "TVK Debug: big 4294967295",
      "TVK Debug: Error: text is not ascii (null)",
      "TVK Debug: 100% %s %n %d",
  };
  EXPECT_EQ(testplatform::TakeLines(), expected);
}

TEST_F(EntryTest, LongLineIsCutTo4095Characters) {
  std::string text(5000, 'x');
  // Index 4094 is character number 4095.
  text[4094] = 'E';  // the last character kept
  DebugMessage("%s", text.c_str());
  DebugNote(text.c_str());
  std::vector<std::string> lines = testplatform::TakeLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 4095u);
  EXPECT_EQ(lines[0].back(), 'E');
  EXPECT_EQ(lines[1].size(), 4095u);
  // The prefix counts towards the limit: its 11 characters leave room for 4084 of the text.
  EXPECT_EQ(lines[1].substr(0, 11), "TVK Debug: ");
  // A line of exactly 4095 characters must pass uncut, so cutting starts with the 4096th.
  std::string exact(4095, 'y');
  DebugMessage("%s", exact.c_str());
  EXPECT_EQ(testplatform::TakeLines().at(0), exact);
}

// ---- Entry-point slots -----------------------------------------------------------------------

TEST_F(EntryTest, EntryPointResolvedOnceWhenPresentAndAskedAgainWhileMissing) {
  refhost::Options options;
  options.missing = {"REALConvertString"};
  refhost::Host host(options);
  // Setting the resolver directly skips REALPluginMain, so the counts below come from this test's
  // own calls.
  gResolver = &refhost::Host::Resolve;
  for (int i = 0; i < 3; ++i) {
    REALstring s = REALBuildString("abc", 3);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(REALConvertString(s, kREALTextEncodingUTF8), nullptr);
    REALUnlockString(s);
  }
  // A found address stays in its slot, so three calls cost one lookup. A missing entry point
  // leaves the slot empty, so each of the three calls asks again.
  EXPECT_EQ(host.resolveCount("REALBuildString"), 1);
  EXPECT_EQ(host.resolveCount("REALUnlockString"), 1);
  EXPECT_EQ(host.resolveCount("REALConvertString"), 3);
  EXPECT_TRUE(host.ledger().balanced());
}

TEST_F(EntryTest, WrappersPassArgumentsWithTheirFullWidths) {
  refhost::Host host;
  gResolver = &refhost::Host::Resolve;
  REALstring s = REALBuildStringWithEncoding("h\xC3\xA9", 3, kREALTextEncodingUTF8);
  refhost::StringInfo info = host.string(s);
  EXPECT_EQ(info.bytes, "h\xC3\xA9");
  EXPECT_EQ(info.encoding, kREALTextEncodingUTF8);
  REALSetStringEncoding(s, kREALTextEncodingUTF32);
  EXPECT_EQ(host.string(s).encoding, kREALTextEncodingUTF32);
  REALUnlockString(s);

  REALobject e = PluginNewInstance("RuntimeException");
  ASSERT_NE(e, nullptr);
  // The number needs more than 32 bits; cut to 32 it would arrive as 0x456789AB.
  EXPECT_NE(REALSetPropValueInteger(e, "ErrorNumber", std::int64_t{0x123456789AB}), 0);
  EXPECT_EQ(host.object(e).properties.errorNumber, std::int64_t{0x123456789AB});
  // The setter's result tells success from failure: nonzero above, 0 for a property the class
  // doesn't have.
  EXPECT_EQ(REALSetPropValueInteger(e, "NoSuchProperty", 1), 0);
  REALUnlockObject(e);
  EXPECT_EQ(PluginNewInstance("NoSuchClassTVK"), nullptr);
  EXPECT_TRUE(host.ledger().balanced());
}

}  // namespace
