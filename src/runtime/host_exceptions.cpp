// Host exceptions: instances of host exception classes raised by name, and the one ladder that
// turns native exceptions into them.
#include "runtime/host_exceptions.h"

#include <cstddef>
#include <cstring>
#include <iterator>
#include <new>
#include <stdexcept>
#include <typeinfo>

#include "diag/diag_log.h"
#include "runtime/host_handles.h"
#include "runtime/host_strings.h"

namespace {

constexpr const char kRuntimeException[] = "RuntimeException";
constexpr const char kOutOfBoundsException[] = "OutOfBoundsException";

// Translations under way on this thread. Raising a translated exception builds its message
// through REALBuildUnicodeString, whose guard translates again if the host fails once more; a
// translation entered while another one is under way gives up without raising. The nested build
// then yields nil and the outer translation raises its exception with a nil Message, so a host
// that fails every time costs exactly one nested attempt.
thread_local int gTranslationDepth = 0;

// Marks a translation as under way for its lifetime.
class TranslationScope {
 public:
  TranslationScope() noexcept { ++gTranslationDepth; }
  TranslationScope(const TranslationScope&) = delete;
  TranslationScope& operator=(const TranslationScope&) = delete;
  ~TranslationScope() { --gTranslationDepth; }
};

// Runs one host call whose failure must not stop the raising steps after it. True when it
// returned normally.
template <typename Call>
bool Contained(Call&& call) noexcept {
  try {
    call();
    return true;
  } catch (...) {
    return false;
  }
}

// A new instance of the named class, or nil: also when the name is null or the host throws.
REALobject NewInstanceOrNil(const char* className) noexcept {
  if (className == nullptr) return nullptr;
  REALobject object = nullptr;
  Contained([&] { object = PluginNewInstance(className); });
  return object;
}

template <typename Kind>
bool IsKind(const std::exception& exception) noexcept {
  return dynamic_cast<const Kind*>(&exception) != nullptr;
}

// Every standard exception: the last row.
bool IsAnyKind(const std::exception&) noexcept { return true; }

// One row per exception kind, most specific first; the first that matches wins.
struct Translation {
  bool (*matches)(const std::exception&) noexcept;
  const char* baseText;
  const char* className;
};

constexpr Translation kTranslations[] = {
    {.matches = IsKind<std::bad_alloc>,       .baseText = "Failed to allocate memory",   .className = "OutOfMemoryException"},
    {.matches = IsKind<std::range_error>,     .baseText = "C++ reports range error",     .className = kOutOfBoundsException},
    {.matches = IsKind<std::out_of_range>,    .baseText = "C++ reports range error",     .className = kOutOfBoundsException},
    {.matches = IsKind<std::overflow_error>,  .baseText = "C++ reports overflow error",  .className = kOutOfBoundsException},
    {.matches = IsKind<std::underflow_error>, .baseText = "C++ reports underflow error", .className = kOutOfBoundsException},
    {.matches = IsKind<std::bad_cast>,        .baseText = "C++ Illegal Cast Exception",  .className = "IllegalCastException"},
    {.matches = IsAnyKind,                    .baseText = "C++ Exception",               .className = kRuntimeException},
};

// Room for a translated message, terminator included. Composed on the stack: the exception being
// translated may well be an allocation failure.
constexpr std::size_t kMessageSize = 4096;

// Appends `text` to the NUL-terminated message of `*used` bytes in `buffer` of `size` bytes, cut to
// fit. Answers false when it had to cut.
bool Append(char* buffer, std::size_t size, std::size_t* used, const char* text) noexcept {
  const std::size_t room = size - 1 - *used;
  const std::size_t length = std::strlen(text);
  const std::size_t copied = length < room ? length : room;
  std::memcpy(buffer + *used, text, copied);
  *used += copied;
  buffer[*used] = '\0';
  return copied == length;
}

// Drops a UTF-8 sequence that a cut left incomplete at the end of the message, so that the host
// gets well-formed text.
void TrimCutSequence(char* buffer, std::size_t* used) noexcept {
  std::size_t start = *used;
  while (start > 0 && (static_cast<unsigned char>(buffer[start - 1]) & 0xC0u) == 0x80u && *used - start < 3) --start;
  if (start == 0) return;
  const auto lead = static_cast<unsigned char>(buffer[start - 1]);
  std::size_t needed = 1;
  if (lead >= 0xF0u) needed = 4;
  else if (lead >= 0xE0u) needed = 3;
  else if (lead >= 0xC0u) needed = 2;
  if (*used - (start - 1) < needed) {
    *used = start - 1;
    buffer[*used] = '\0';
  }
}

// "base: description", or "base." when the description is empty.
void ComposeMessage(char* buffer, std::size_t size, const char* baseText, const char* description) noexcept {
  std::size_t used = 0;
  buffer[0] = '\0';
  Append(buffer, size, &used, baseText);
  if (description[0] == '\0') {
    Append(buffer, size, &used, ".");
  } else if (!(Append(buffer, size, &used, ": ") && Append(buffer, size, &used, description))) {
    TrimCutSequence(buffer, &used);
  }
}

}  // namespace

void RaiseExceptionWithString(const char* className, REALstring message, std::int64_t errorNumber) noexcept {
  REALobject created = NewInstanceOrNil(className);
  if (created == nullptr) created = NewInstanceOrNil(kRuntimeException);
  if (created == nullptr) return;  // nothing the host could raise
  runtime::OwnedObject exception(created);
  // Each step is on its own: a property the host fails to set still leaves an exception to raise.
  Contained([&] { REALSetPropValueString(exception.get(), "Message", message); });
  Contained([&] { REALSetPropValueInteger(exception.get(), "ErrorNumber", errorNumber); });
  Contained([&] { RuntimeRaiseException(exception.get()); });
}

void RaiseException(const char* className, const char* text) noexcept {
  runtime::OwnedString message(CString2RB(text, kREALTextEncodingUTF8));
  RaiseExceptionWithString(className, message.get(), 0);
}

void RaiseOutOfBoundsException(const char* text) noexcept { RaiseException(kOutOfBoundsException, text); }

void ReportCppException(const std::exception& exception) noexcept {
  if (gTranslationDepth > 0) return;  // raising the outer translation failed again: give up
  TranslationScope scope;
  try {
    const char* description = exception.what();
    if (description == nullptr) description = "";
    const Translation* row = &kTranslations[std::size(kTranslations) - 1];
    for (const Translation& candidate : kTranslations) {
      if (candidate.matches(exception)) {
        row = &candidate;
        break;
      }
    }
    char message[kMessageSize];
    ComposeMessage(message, sizeof message, row->baseText, description);
    if (row->className == kOutOfBoundsException) RaiseOutOfBoundsException(message);
    else RaiseException(row->className, message);
  } catch (...) {
  }
}

void ReportUnnamedCppException() noexcept {
  if (gTranslationDepth > 0) return;
  TranslationScope scope;
  try {
    if (gDebug) DebugNote("Unnamed C++ Exception.");
    RaiseException(kRuntimeException, "Sorry, but there was an unnamed C++ Exception.");
  } catch (...) {
  }
}
