// Host strings: which entry points build a string in which host version, ASCII labelling of
// the single-byte encodings, and UTF-16 / UTF-32 input turned into UTF-8 host strings.
#include "runtime/host_strings.h"

#include <cstring>
#include <exception>

#include "diag/diag_log.h"
#include "entry/plugin_entry.h"
#include "platform/platform.h"
#include "runtime/host_exceptions.h"
#include "runtime/host_handles.h"
#include "runtime/utf_convert.h"

namespace {

// The host takes 32-bit byte counts.
constexpr std::int64_t kMaxHostLength = 0x7FFFFFFF;

// Host versions from which an entry point does the work the library otherwise does itself.
constexpr double kHostWithEncodingBuild = 2012.0;  // REALBuildStringWithEncoding exists
constexpr double kHostWithUTF32 = 2013.0;          // the host converts UTF-32 itself

// UTF-32 input below this many code points converts into a stack buffer (no heap block).
constexpr std::size_t kStackCodePoints = 200;

// Builds the bytes as they are, marked with `encoding`, by whatever the host version offers.
// `length` is 1..0x7FFFFFFF.
REALstring BuildDirectly(const char* bytes, std::int64_t length, std::uint32_t encoding) {
  const auto count = static_cast<std::int32_t>(length);
  if (gHostVersion >= kHostWithEncodingBuild) return REALBuildStringWithEncoding(bytes, count, encoding);
  runtime::OwnedString built(REALBuildString(bytes, count));
  if (built.get() != nullptr) REALSetStringEncoding(built.get(), encoding);
  return built.Take();
}

// The body of REALBuildUnicodeString, without the guard.
REALstring BuildUnicodeString(const char* bytes, std::int64_t length, std::uint32_t encoding) {
  if (bytes == nullptr || length <= 0) return nullptr;
  if (length > kMaxHostLength) {
    if (gDebug) DebugNote("Count too big for REALBuildUnicodeString.");
    return nullptr;
  }
  switch (encoding) {
    case kREALTextEncodingMacRoman:
    case kREALTextEncodingISOLatin1:
    case kREALTextEncodingWindowsLatin1:
    case kREALTextEncodingUnspecified:
      // Pure ASCII is the same text in all of them; saying so lets the host skip conversions.
      if (!HasNonAsciiByte(bytes, static_cast<std::size_t>(length))) encoding = kREALTextEncodingASCII;
      return BuildDirectly(bytes, length, encoding);
    case kREALTextEncodingASCII:
    case kREALTextEncodingUTF8:
      return BuildDirectly(bytes, length, encoding);
    case kREALTextEncodingUTF16:
      return REALBuildUnicodeStringUTF16(bytes, length);
    case kREALTextEncodingUTF32:
      return REALBuildUnicodeStringUTF32(bytes, length);
    default:
      if (gDebug) DebugNote("Unknown encoding in REALBuildUnicodeString", encoding);
      return BuildDirectly(bytes, length, encoding);
  }
}

// Builds `length` bytes in `encoding` (UTF-16 or UTF-32), then has the host convert them to
// UTF-8. Only the converted string goes to the caller.
REALstring BuildAndConvert(const char* bytes, std::int32_t length, std::uint32_t encoding) {
  runtime::OwnedString source(REALBuildStringWithEncoding(bytes, length, encoding));
  if (source.get() == nullptr) return nullptr;  // nothing to convert
  runtime::OwnedString converted(REALConvertString(source.get(), kREALTextEncodingUTF8));
  source.Release();
  return converted.Take();
}

// A zero-filled heap block (none until Allocate), freed when the holder goes out of scope on
// whatever path.
class ZeroedBlock {
 public:
  ZeroedBlock() noexcept = default;
  ZeroedBlock(const ZeroedBlock&) = delete;
  ZeroedBlock& operator=(const ZeroedBlock&) = delete;
  ~ZeroedBlock() { PlatformZeroedFree(block_); }
  // The block, or null when the heap has none to give.
  void* Allocate(std::size_t bytes) noexcept { return block_ = PlatformZeroedAlloc(bytes); }

 private:
  void* block_ = nullptr;
};

}  // namespace

REALstring CString2RB(const char* text, std::uint32_t encoding) noexcept {
  if (gDebug) {
    if (encoding == kREALTextEncodingUTF16) DebugNote("Error: kREALTextEncodingUTF16 not useful for CString2RB!");
    if (encoding == kREALTextEncodingUTF32) DebugNote("Error: kREALTextEncodingUTF32 not useful for CString2RB!");
  }
  if (text == nullptr) return nullptr;
  const std::size_t length = std::strlen(text);
  if (gDebug && encoding == kREALTextEncodingASCII && HasNonAsciiByte(text, length))
    DebugNote("Error: text is not ascii", text);
  return REALBuildUnicodeString(text, static_cast<std::int64_t>(length), encoding);
}

// The guard. Scratch memory is held by scope-bound holders inside the body, so it is already
// freed when an arm runs. The arms raise through RaiseException, which builds its message through
// this very function; ReportCppException and ReportUnnamedCppException give up when they are
// entered again on the same thread, so a host whose string builds keep failing costs one nested
// build (whose failure yields a nil message) instead of endless recursion.
REALstring REALBuildUnicodeString(const char* bytes, std::int64_t length, std::uint32_t encoding) noexcept {
  try {
    return BuildUnicodeString(bytes, length, encoding);
  } catch (const std::exception& exception) {
    ReportCppException(exception);
  } catch (...) {
    ReportUnnamedCppException();
  }
  return nullptr;
}

REALstring REALBuildUnicodeStringUTF16(const char* bytes, std::int64_t length) {
  if (length < 0 || length > kMaxHostLength) return nullptr;
  const auto count = static_cast<std::int32_t>(length);
  if (gHostVersion >= kHostWithEncodingBuild) return BuildAndConvert(bytes, count, kREALTextEncodingUTF16);

  runtime::OwnedString source(REALBuildString(bytes, count));
  if (source.get() == nullptr) {
    if (gDebug) DebugNote("Out of memory in REALBuildUnicodeStringUTF16.");
    return nullptr;
  }
  REALSetStringEncoding(source.get(), kREALTextEncodingUTF16);
  runtime::OwnedString converted(REALConvertString(source.get(), kREALTextEncodingUTF8));
  source.Release();
  return converted.Take();
}

REALstring REALBuildUnicodeStringUTF32(const char* bytes, std::int64_t length) {
  if (length < 0 || length > kMaxHostLength) return nullptr;
  if (gHostVersion >= kHostWithUTF32)
    return BuildAndConvert(bytes, static_cast<std::int32_t>(length), kREALTextEncodingUTF32);

  const auto points = static_cast<std::size_t>(length) / 4;
  std::uint16_t stackUnits[2 * (kStackCodePoints - 1) + 1];
  std::uint16_t* units = stackUnits;
  ZeroedBlock heapUnits;
  if (points >= kStackCodePoints) {
    units = static_cast<std::uint16_t*>(heapUnits.Allocate((2 * points + 1) * sizeof(std::uint16_t)));
    if (units == nullptr) {
      if (gDebug) DebugNote("Out of memory in REALBuildUnicodeStringUTF32.");
      return nullptr;
    }
  }
  const std::size_t written = ConvertUTF32ToUTF16(bytes, points, units);
  // At most two units per four input bytes: the byte count never exceeds `length`.
  return REALBuildUnicodeStringUTF16(reinterpret_cast<const char*>(units),
                                     static_cast<std::int64_t>(written * sizeof(std::uint16_t)));
}
