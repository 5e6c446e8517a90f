/*
 * Holds the resolver and the table of host entry points, and looks a service up by name when its
 * slot is still empty, so later calls skip the lookup.
 */
#include "entry/host_api.h"

#include <iterator>

HostResolver gResolver = nullptr;

// HostEntry indexes these rows by HostSlot, so a misplaced row would call one host function
// through another's signature.
HostEntryPoint gHostEntryPoints[12] = {
    {.name = "REALinRuntime", .address = nullptr},
    {.name = "PluginRegisterClass", .address = nullptr},
    {.name = "REALBuildString", .address = nullptr},
    {.name = "REALBuildStringWithEncoding", .address = nullptr},
    {.name = "REALConvertString", .address = nullptr},
    {.name = "REALSetStringEncoding", .address = nullptr},
    {.name = "REALUnlockString", .address = nullptr},
    {.name = "REALUnlockObject", .address = nullptr},
    {.name = "PluginNewInstance", .address = nullptr},
    {.name = "REALSetPropValueString", .address = nullptr},
    {.name = "REALSetPropValueInteger", .address = nullptr},
    {.name = "RuntimeRaiseException", .address = nullptr},
};
static_assert(std::size(gHostEntryPoints) == kSlotCount);

void* ResolveEntryPoint(HostEntryPoint& slot) {
  HostResolver resolver = gResolver;
  if (resolver == nullptr) return nullptr;
  void* address = resolver(slot.name);
  slot.address.store(address, std::memory_order_relaxed);
  return address;
}
