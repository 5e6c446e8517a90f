#include "diag/diag_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

std::uint8_t gDebug = 0;

void DebugMessage(const char* format, ...) noexcept {
  char line[kDebugLineSize];
  std::memset(line, 0, sizeof line);
  va_list args;
  va_start(args, format);
  // vsnprintf always terminates and cuts what does not fit; the buffer is zeroed first so a
  // formatting failure still leaves an empty, terminated line.
#if defined(__clang__) || defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
  std::vsnprintf(line, sizeof line, format, args);
#if defined(__clang__) || defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
  va_end(args);
  line[kDebugLineSize - 1] = '\0';
  PlatformDebugOutput(line);
}

void DebugNote(const char* text) noexcept { DebugMessage("%s%s", kDebugPrefix, DebugText(text)); }

void DebugNote(const char* text, const char* a) noexcept {
  DebugMessage("%s%s %s", kDebugPrefix, DebugText(text), DebugText(a));
}

void DebugNote(const char* text, const char* a, const char* b) noexcept {
  DebugMessage("%s%s %s, %s", kDebugPrefix, DebugText(text), DebugText(a), DebugText(b));
}

void DebugNote(const char* text, std::uint32_t n) noexcept {
  DebugMessage("%s%s %u", kDebugPrefix, DebugText(text), static_cast<unsigned>(n));
}
