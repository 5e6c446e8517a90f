// Platform services the plug-in needs from the operating system, and nothing else.
// One implementation per platform: platform_win32.cpp, platform_posix.cpp. Unit tests link a
// capturing implementation of their own in place of either.
#pragma once

#include <cstddef>

// Writes one diagnostic line to the debugger output. `line` is NUL-terminated and carries no
// newline; the platform adds what its channel needs. Never fails as far as the caller can see.
void PlatformDebugOutput(const char* line) noexcept;

// A zero-filled block of the process heap, or null when none can be had.
void* PlatformZeroedAlloc(std::size_t bytes) noexcept;
// Frees a block from PlatformZeroedAlloc; null is ignored.
void PlatformZeroedFree(void* block) noexcept;

// Looks up an environment variable. Returns false when it does not exist. Otherwise copies at
// most size - 1 bytes of its value into buffer, NUL-terminated, stores the value's full length
// in *length (which may exceed size - 1: the copy was cut) and returns true.
bool PlatformGetEnv(const char* name, char* buffer, std::size_t size, std::size_t* length) noexcept;
