#include "entry/plugin_entry.h"

#include <cstddef>

#include "diag/diag_log.h"
#include "platform/platform.h"

#if defined(_WIN32)
#define NSN_EXPORT __declspec(dllexport)
#else
#define NSN_EXPORT __attribute__((visibility("default")))
#endif

double gHostVersion = 0.0;
std::int32_t gSDKVersion = 9;
const char* gpartname = nullptr;
const char* gVersionMarker = nullptr;

namespace {

constexpr const char kVersionMarker[] = "$$ Plugin version: 21.2 (2021) $$";

static_assert(SDKLevelForHostVersion(2013.04) == 13);
static_assert(SDKLevelForHostVersion(2013.03) == 12);
static_assert(SDKLevelForHostVersion(2013.0) == 11);
static_assert(SDKLevelForHostVersion(2012.0) == 10);
static_assert(SDKLevelForHostVersion(0.0) == 9);

// ASCII-only, case-blind comparison; the C library's tolower would follow the locale.
bool EqualsIgnoringCase(const char* text, std::size_t length, const char* lowercase) noexcept {
  std::size_t i = 0;
  for (; i < length && lowercase[i] != '\0'; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowercase[i]) return false;
  }
  return i == length && lowercase[i] == '\0';
}

bool DebugSwitchFromEnvironment() noexcept {
  char value[8];
  std::size_t length = 0;
  if (!PlatformGetEnv("TVKDEBUG", value, sizeof value, &length)) return false;
  if (length >= sizeof value) return false;  // longer than any word that turns it on
  return EqualsIgnoringCase(value, length, "1") || EqualsIgnoringCase(value, length, "true") ||
         EqualsIgnoringCase(value, length, "yes");
}

}  // namespace

void PluginPartInit(const char* partName) noexcept {
  gpartname = partName;
  gVersionMarker = kVersionMarker;
  if (DebugSwitchFromEnvironment()) gDebug = 1;
  try {
    if (gDebug != 0 && REALinRuntime() == 0)
      DebugMessage("Loading %s in Xojo %f and plugin SDK version %d...", DebugText(partName), gHostVersion,
                   static_cast<int>(gSDKVersion));
  } catch (...) {
    // A host that throws from "REALinRuntime" only loses the loading line.
  }
  if (partName == nullptr) return;
  for (const char* at = partName; *at != '\0'; ++at)
    if (*at == ' ') DebugNote("Warning: plugin name containts space character", partName);
}

extern "C" NSN_EXPORT void REALPluginMain(HostResolver resolver) noexcept {
  gResolver = resolver;
  try {
    if (resolver != nullptr) {
      if (auto getVersion = reinterpret_cast<double (*)()>(resolver("REALGetRBVersion")))
        gHostVersion = getVersion();
    }
  } catch (...) {
    // A host whose version query throws is treated as one without it.
  }
  gSDKVersion = SDKLevelForHostVersion(gHostVersion);
  if (resolver == nullptr) return;
  try {
    if (auto announce = reinterpret_cast<void (*)(std::int32_t)>(resolver("RegisterPluginVersion")))
      announce(gSDKVersion);
  } catch (...) {
    // The announcement is skipped; start-up goes on as without the entry point.
  }
  RegisterPartClasses();
}
