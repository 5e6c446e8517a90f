// POSIX platform layer: diagnostics go to standard error, one write per line.
#include "platform/platform.h"

#include <cstdlib>
#include <cstring>

#include <unistd.h>

void PlatformDebugOutput(const char* line) noexcept {
  // A line is at most 4095 bytes; with its newline it goes out in one write, so lines from
  // different threads or processes never interleave, even through a pipe.
  char buffer[4097];
  std::size_t length = ::strnlen(line, sizeof buffer - 1);
  std::memcpy(buffer, line, length);
  buffer[length++] = '\n';
  const char* at = buffer;
  while (length > 0) {
    ssize_t written = ::write(STDERR_FILENO, at, length);
    if (written <= 0) return;  // nowhere to write: diagnostics are best effort
    at += written;
    length -= static_cast<std::size_t>(written);
  }
}

void* PlatformZeroedAlloc(std::size_t bytes) noexcept { return std::calloc(1, bytes); }

void PlatformZeroedFree(void* block) noexcept { std::free(block); }

bool PlatformGetEnv(const char* name, char* buffer, std::size_t size, std::size_t* length) noexcept {
  const char* value = std::getenv(name);
  if (value == nullptr) return false;
  std::size_t full = std::strlen(value);
  *length = full;
  if (size > 0) {
    std::size_t copied = full < size - 1 ? full : size - 1;
    std::memcpy(buffer, value, copied);
    buffer[copied] = '\0';
  }
  return true;
}
