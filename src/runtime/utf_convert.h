// The loops of host-string building that run over whole texts: the ASCII scan that decides the
// labelling of single-byte text, and the UTF-32 to UTF-16 conversion (declared with the host
// strings, runtime/host_strings.h). Both take 16-byte vectors where the input allows and fall
// back to a scalar loop for everything else.
#pragma once

#include <cstddef>

// True when any of the `length` bytes (any alignment; may be null when `length` is 0) is 0x80
// or above.
bool HasNonAsciiByte(const char* bytes, std::size_t length) noexcept;
