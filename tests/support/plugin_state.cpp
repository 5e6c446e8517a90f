#include "plugin_state.h"

#include "diag/diag_log.h"
#include "entry/host_api.h"
#include "entry/plugin_entry.h"

void ResetPluginState() {
  gResolver = nullptr;
  gHostVersion = 0.0;
  gSDKVersion = 9;
  gpartname = nullptr;
  gDebug = 0;
  for (HostEntryPoint& slot : gHostEntryPoints) slot.address.store(nullptr, std::memory_order_relaxed);
}
