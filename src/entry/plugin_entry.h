// The plug-in's entry, the host version and SDK level, and part start-up.
#pragma once

#include <cstdint>

#include "entry/host_api.h"

// The host's version as it reports it; 0.0 until known.
extern double gHostVersion;
// The plug-in SDK level derived from gHostVersion, 9 to 13.
extern std::int32_t gSDKVersion;
// The part's name, set by PluginPartInit; null before.
extern const char* gpartname;
// Address of the version marker, kept so that the marker stays in the built library.
extern const char* gVersionMarker;

// The level the host and the library agree on for a host version (first matching row wins).
constexpr std::int32_t SDKLevelForHostVersion(double hostVersion) noexcept {
  if (hostVersion >= 2013.04) return 13;
  if (hostVersion >= 2013.03) return 12;
  if (hostVersion >= 2013.0) return 11;
  if (hostVersion >= 2012.0) return 10;
  return 9;
}

// Part start-up, run by the part's registration routine before anything is registered: stores
// the name, reads "TVKDEBUG", writes the loading line in the IDE while debugging is on, and warns
// once per space in the name.
void PluginPartInit(const char* partName) noexcept;

// The part's registration routine, supplied by the part; REALPluginMain calls it last.
void RegisterPartClasses() noexcept;

// The only export. `resolver` maps entry-point names to addresses; it may be null.
extern "C" void REALPluginMain(HostResolver resolver) noexcept;
