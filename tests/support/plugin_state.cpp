/*
 * Returns the plug-in's globals to their load-time values, so that one process can run many loads.
 * The first reset copies the five class records and their member tables into a function-local
 * static. Each reset then clears the separate globals and the host entry slots and writes the
 * copies back over the live records.
 */
#include "plugin_state.h"

#include <vector>

#include "diag/diag_log.h"
#include "entry/host_api.h"
#include "entry/plugin_entry.h"
#include "notification/notification_classes.h"

namespace {

// One record with the member tables that registration rewrites (flags), as first seen.
struct RecordCopy {
  // Points at the plug-in's own global record, which a reset overwrites in place.
  REALclassDefinition* live;
  REALclassDefinition record;
  std::vector<REALmethodDefinition> methods, sharedMethods;
  std::vector<REALproperty> properties, sharedProperties;
};

template <typename Entry>
std::vector<Entry> CopyOf(const Entry* table, std::size_t count) {
  return table != nullptr ? std::vector<Entry>(table, table + count) : std::vector<Entry>{};
}

// The table must have room for the whole copy. An empty copy, as CopyOf makes for a null table,
// writes nothing.
template <typename Entry>
void RestoreInto(Entry* table, const std::vector<Entry>& copy) {
  for (std::size_t i = 0; i < copy.size(); ++i) table[i] = copy[i];
}

std::vector<RecordCopy>& PristineRecords() {
  static std::vector<RecordCopy> copies = [] {
    std::vector<RecordCopy> out;
    for (REALclassDefinition* live : {&gNSNotificationObserverTVK, &gNSNotificationTVK,
                                      &gNSDistributedNotificationCenterTVK, &gNSNotificationCenterTVK,
                                      &gDRNotificationCenterTVK}) {
      out.push_back({live, *live, CopyOf(live->methods, live->methodCount),
                     CopyOf(live->sharedMethods, live->sharedMethodCount),
                     CopyOf(live->properties, live->propertyCount),
                     CopyOf(live->sharedProperties, live->sharedPropertyCount)});
    }
    return out;
  }();
  return copies;
}

}  // namespace

void ResetPluginState() {
  gResolver = nullptr;
  gHostVersion = 0.0;
  gSDKVersion = 9;
  gpartname = nullptr;
  gDebug = 0;
  for (HostEntryPoint& slot : gHostEntryPoints) slot.address.store(nullptr, std::memory_order_relaxed);
  for (const RecordCopy& copy : PristineRecords()) {
    *copy.live = copy.record;
    // The record goes back first, so these pointers are the original tables again.
    RestoreInto(copy.live->methods, copy.methods);
    RestoreInto(copy.live->sharedMethods, copy.sharedMethods);
    RestoreInto(copy.live->properties, copy.properties);
    RestoreInto(copy.live->sharedProperties, copy.sharedProperties);
  }
}
