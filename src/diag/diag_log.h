// Diagnostic lines: one formatted line at a time to the debugger output.
#pragma once

#include <cstdint>

// The debug switch: 0 at load, turned on only by part start-up from "TVKDEBUG". Neither
// DebugMessage nor DebugNote looks at it; each caller decides.
extern std::uint8_t gDebug;

// Put before every note written through DebugNote.
inline constexpr const char kDebugPrefix[] = "TVK Debug: ";

// Size of the line buffer, terminator included: a line carries at most 4095 characters.
inline constexpr int kDebugLineSize = 4096;

// Formats one line into a zero-filled 4096-byte stack buffer (longer output is cut) and hands it
// to the debugger output. `format` is always a literal of the library, never outside text.
[[gnu::format(printf, 1, 2)]] void DebugMessage(const char* format, ...) noexcept;

// "TVK Debug: " + text [+ " " + a [+ ", " + b]] or + " " + n. Texts are arguments, never formats.
void DebugNote(const char* text) noexcept;
void DebugNote(const char* text, const char* a) noexcept;
void DebugNote(const char* text, const char* a, const char* b) noexcept;
void DebugNote(const char* text, std::uint32_t n) noexcept;

// A text argument as it is safe to hand to "%s": null becomes "(null)" on every platform, where
// the C libraries would otherwise differ (or crash).
inline const char* DebugText(const char* text) noexcept { return text != nullptr ? text : "(null)"; }
