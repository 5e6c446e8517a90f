// Windows platform layer: the debugger output channel and the process heap.
#include "platform/platform.h"

#include <windows.h>

void PlatformDebugOutput(const char* line) noexcept { ::OutputDebugStringA(line); }

void* PlatformZeroedAlloc(std::size_t bytes) noexcept { return ::GlobalAlloc(GPTR, bytes); }

void PlatformZeroedFree(void* block) noexcept {
  if (block != nullptr) ::GlobalFree(block);
}

bool PlatformGetEnv(const char* name, char* buffer, std::size_t size, std::size_t* length) noexcept {
  // GetEnvironmentVariableA answers the length without the NUL when the value fits, and the
  // size needed with the NUL when it does not.
  DWORD capacity = size > 0xFFFF ? 0xFFFF : static_cast<DWORD>(size);
  ::SetLastError(ERROR_SUCCESS);
  DWORD answer = ::GetEnvironmentVariableA(name, buffer, capacity);
  if (answer == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
    if (capacity > 0) buffer[0] = '\0';
    *length = 0;  // exists and is empty
    return true;
  }
  if (answer < capacity) {
    *length = answer;
    return true;
  }
  *length = answer - 1;  // cut: report the full length, copy what fits
  char* whole = static_cast<char*>(::GlobalAlloc(GPTR, answer));
  if (whole != nullptr && capacity > 0) {
    DWORD got = ::GetEnvironmentVariableA(name, whole, answer);
    DWORD copied = got < capacity - 1 ? got : capacity - 1;
    for (DWORD i = 0; i < copied; ++i) buffer[i] = whole[i];
    buffer[copied] = '\0';
  } else if (capacity > 0) {
    buffer[0] = '\0';
  }
  if (whole != nullptr) ::GlobalFree(whole);
  return true;
}
