// The loops of host-string building that run over whole texts: the ASCII scan that decides the
// labelling of single-byte text, and the UTF-32 to UTF-16 conversion (declared with the host
// strings, runtime/host_strings.h). Both take 16-byte vectors where the input allows and fall
// back to a scalar loop for everything else.
#pragma once

#include <cstddef>
#include <cstdint>

// True when any of the `length` bytes (any alignment; may be null when `length` is 0) is 0x80
// or above.
bool HasNonAsciiByte(const char* bytes, std::size_t length) noexcept;

// ConvertUTF32ToUTF16 as it runs on a processor without SSE4.1: SSE2 and scalar code only. The
// conversion picks its loop by the processor it runs on; tests call this one to check the other.
std::size_t ConvertUTF32ToUTF16Baseline(const void* points, std::size_t count, std::uint16_t* out) noexcept;
