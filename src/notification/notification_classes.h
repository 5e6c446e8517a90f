// The five notification classes: their records, member bodies and the part's registration
// routine (declared with the entry, RegisterPartClasses).
#pragma once

#include <cstdint>

#include "classdef/class_records.h"
#include "entry/host_api.h"

// A class's instance data begins this many bytes into the instance the host passes.
inline constexpr std::size_t kInstanceDataOffset = 48;

// The records, in the order RegisterPartClasses hands them over (subclass before superclass).
extern REALclassDefinition gNSNotificationObserverTVK;
extern REALclassDefinition gNSNotificationTVK;
extern REALclassDefinition gNSDistributedNotificationCenterTVK;
extern REALclassDefinition gNSNotificationCenterTVK;
extern REALclassDefinition gDRNotificationCenterTVK;

// Member bodies. The host calls them with the instance (instance members) and the declared
// parameters; the inert ones ignore whatever they are given.
void InertMethod() noexcept;
std::intptr_t NilResult() noexcept;
RBBoolean FalseResult() noexcept;
void ObserverIsNil() noexcept;
void ConstructorOnce(REALobject instance) noexcept;
void ConstructorWithHandle(REALobject instance, std::int64_t handle) noexcept;
