// The built plug-in file loaded into the reference host: SDK level, announcement, debug switch
// and loading line, seen through the plug-in's real diagnostic channel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "refhost/refhost.h"

namespace {

// NSN_PLUGIN_PATH is a macro the build has to define as a C string; the last test appends a suffix
// to it to get a path that is not there.
const char* const kPlugin = NSN_PLUGIN_PATH;

// Loads a fresh copy of the plug-in (its globals start at their load values) and returns the
// diagnostic lines it wrote while loading.
std::vector<std::string> Load(refhost::Host& host) {
  refhost::LoadResult result = host.load(kPlugin);
  // EXPECT rather than ASSERT: gtest's fatal assertions return without a value, so they do not
  // compile in a function that returns one.
  EXPECT_EQ(result.status, refhost::LoadResult::Ok) << result.message;
  return host.takeDiagnostics();
}

// Keeps a TVKDEBUG set in the shell that runs the tests from adding a loading line where a test
// expects no diagnostics.
refhost::Options Quiet() {
  refhost::Options options;
  options.unsetEnv = {"TVKDEBUG"};
  return options;
}

struct LevelCase {
  double version;
  int level;
};

TEST(PluginEntry, AnnouncesTheLevelOfEachHostVersion) {
  // The rows sit on both sides of each step: 2013.04 gives 13 and 2013.0399 gives 12, 2013.03
  // gives 12 and 2013.0299 gives 11, and so on down to 9 for everything under 2012.0.
  const LevelCase cases[] = {{2021.02, 13}, {2013.04, 13}, {2013.0399, 12}, {2013.03, 12}, {2013.0299, 11},
                             {2013.0, 11},  {2012.9999, 10}, {2012.0, 10}, {2011.9999, 9}, {0.0, 9}};
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.version);
    refhost::Options options = Quiet();
    options.version = c.version;
    refhost::Host host(options);
    EXPECT_TRUE(Load(host).empty());
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(host.announcedLevel().has_value());
    EXPECT_EQ(*host.announcedLevel(), c.level);
    EXPECT_EQ(host.classes().size(), 5u);
  }
}

TEST(PluginEntry, HostWithoutVersionQueryGetsLevelNine) {
  refhost::Options options = Quiet();
  options.missing = {"REALGetRBVersion"};
  refhost::Host host(options);
  EXPECT_TRUE(Load(host).empty());
  ASSERT_TRUE(host.announcedLevel().has_value());
  EXPECT_EQ(*host.announcedLevel(), 9);
  EXPECT_EQ(host.classes().size(), 5u);
}

TEST(PluginEntry, NullResolverRegistersAndWritesNothing) {
  refhost::Options options;
  options.nullResolver = true;
  // With the switch on, a normal load would write its line, so the silence expected below cannot
  // come from the switch being off.
  options.env = {{"TVKDEBUG", "1"}};
  refhost::Host host(options);
  EXPECT_TRUE(Load(host).empty());
  EXPECT_FALSE(host.announcedLevel().has_value());
  EXPECT_TRUE(host.classes().empty());
}

TEST(PluginEntry, HostWithoutAnnouncementStillGetsTheClasses) {
  refhost::Options options = Quiet();
  options.missing = {"RegisterPluginVersion"};
  refhost::Host host(options);
  EXPECT_TRUE(Load(host).empty());
  EXPECT_FALSE(host.announcedLevel().has_value());
  EXPECT_EQ(host.classes().size(), 5u);
}

TEST(PluginEntry, DebugSwitchFromTheEnvironment) {
  // The whole value has to match, in any letter case: "11" and "trueish" merely begin like
  // accepted values and stay off.
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"1", true},   {"TRUE", true}, {"yEs", true},  {"", false},
               {"0", false},  {"on", false},  {"11", false},  {"trueish", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    refhost::Options options;
    options.env = {{"TVKDEBUG", c.value}};
    refhost::Host host(options);
    std::vector<std::string> lines = Load(host);
    if (c.on) {
      ASSERT_EQ(lines.size(), 1u);
      // No version is set above, so this text relies on the host's default being 2021.02, printed
      // with six decimals.
      EXPECT_EQ(lines[0], "Loading NSNotification in Xojo 2021.020000 and plugin SDK version 13...");
    } else {
      // gtest evaluates the streamed message only on failure, so front() is not called on an empty
      // vector.
      EXPECT_TRUE(lines.empty()) << lines.front();
    }
  }
}

TEST(PluginEntry, LoadingLineInTheIdeOrWithoutRuntimeQueryNotInBuiltApplications) {
  struct Case {
    bool runtime;
    bool queryMissing;
    double version;
    // Null means that no line is expected. The second row is a runtime host lacking the query, and
    // the line is still due there.
    const char* line;
  } cases[] = {
      {false, false, 2019.011, "Loading NSNotification in Xojo 2019.011000 and plugin SDK version 13..."},
      {true, true, 2012.5, "Loading NSNotification in Xojo 2012.500000 and plugin SDK version 10..."},
      {true, false, 2021.02, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    refhost::Options options;
    options.env = {{"TVKDEBUG", "yes"}};
    options.runtime = c.runtime;
    options.version = c.version;
    if (c.queryMissing) options.missing = {"REALinRuntime"};
    refhost::Host host(options);
    std::vector<std::string> lines = Load(host);
    if (c.line != nullptr) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.line);
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST(PluginEntry, EachEntryPointResolvedOnceWhenTheHostHasIt) {
  refhost::Host host(Quiet());
  Load(host);
  EXPECT_EQ(host.resolveCount("REALGetRBVersion"), 1);
  EXPECT_EQ(host.resolveCount("RegisterPluginVersion"), 1);
  EXPECT_EQ(host.resolveCount("PluginRegisterClass"), 1);  // five classes, one lookup
}

TEST(PluginEntry, BadFilesAreClassifiedNotLoaded) {
  refhost::Host host(Quiet());
  // Calls the host directly because Load() expects the status Ok.
  EXPECT_EQ(host.load(std::string(kPlugin) + ".does-not-exist").status, refhost::LoadResult::NotFound);
  EXPECT_TRUE(host.classes().empty());
}

}  // namespace
