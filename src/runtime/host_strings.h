// Host strings from C text or byte runs in a stated text encoding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "entry/host_api.h"

// NUL-terminated C text (may be null) in `encoding` to a host string owned by the caller, or nil.
REALstring CString2RB(const char* text, std::uint32_t encoding) noexcept;

// `length` bytes (may be null) in `encoding` to a host string owned by the caller, or nil.
// Runs under the exception guard: no native exception leaves it.
REALstring REALBuildUnicodeString(const char* bytes, std::int64_t length, std::uint32_t encoding) noexcept;

// UTF-16 units, `length` in bytes, to a UTF-8 host string, or nil.
REALstring REALBuildUnicodeStringUTF16(const char* bytes, std::int64_t length);
// UTF-32 code points, `length` in bytes (trailing bytes ignored), to a UTF-8 host string, or nil.
REALstring REALBuildUnicodeStringUTF32(const char* bytes, std::int64_t length);

// Converts `count` 32-bit code points to UTF-16 units in `out` (room for 2 * count + 1 units),
// dropping lone surrogate values and writing U+FFFD for values above U+10FFFF, then a zero unit.
// Returns the number of units before the terminator.
std::size_t ConvertUTF32ToUTF16(const std::uint32_t* points, std::size_t count, std::uint16_t* out) noexcept;
