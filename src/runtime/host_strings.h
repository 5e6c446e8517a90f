// Host strings from C text or byte runs in a stated text encoding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "entry/host_api.h"

// NUL-terminated C text (may be null) in `encoding` to a host string owned by the caller, or nil
// (null or empty text included). While debugging is on, notes UTF-16/UTF-32 requests, which C
// text cannot carry, and "ASCII" text that is not.
REALstring CString2RB(const char* text, std::uint32_t encoding) noexcept;

// `length` bytes (may be null) in `encoding` to a host string owned by the caller, or nil.
// Pure-ASCII text in the single-byte encodings is labelled ASCII; UTF-16 and UTF-32 input become
// UTF-8 strings. Runs under the exception guard: a native exception from the host is raised as a
// host exception instead, and the result is nil.
REALstring REALBuildUnicodeString(const char* bytes, std::int64_t length, std::uint32_t encoding) noexcept;

// UTF-16 units, `length` in bytes, to a UTF-8 host string, or nil. Host exceptions pass through:
// call only under the guard of REALBuildUnicodeString. A length outside 0..0x7FFFFFFF yields nil.
REALstring REALBuildUnicodeStringUTF16(const char* bytes, std::int64_t length);
// UTF-32 code points, `length` in bytes (up to three trailing bytes ignored), to a UTF-8 host
// string, or nil. As above, only under the guard. Older hosts get the text converted to UTF-16
// here, in a stack buffer below 200 code points and a zero-filled heap block from 200 on.
REALstring REALBuildUnicodeStringUTF32(const char* bytes, std::int64_t length);

// Converts `count` 32-bit code points, read in machine byte order from `points` (any alignment),
// to UTF-16 units in `out` (room for 2 * count + 1 units), dropping lone surrogate values and
// writing U+FFFD for values above U+10FFFF, then a zero unit. Returns the number of units before
// the terminator.
std::size_t ConvertUTF32ToUTF16(const void* points, std::size_t count, std::uint16_t* out) noexcept;
