// String building over random bytes, lengths, encodings and host versions, in the reference
// host. Each result is checked against a plain model written here: the exact bytes and label
// the host holds (for UTF-16 and UTF-32 input, the exact UTF-8 the host made of what it was
// handed), the exact notes written, and a balanced ledger afterwards.
//
// Input: [host] [encoding] [mode] [tweak] [8 bytes: raw version] [4 bytes: raw encoding] payload.
//   host % 16     below 11 picks a version from kVersions; otherwise the raw 8 bytes (NaN too)
//   encoding % 16 below 8 picks from kEncodings; otherwise the raw 4 bytes
//   mode          bit 0 debug switch; bit 1 CString2RB (payload up to its first NUL); bit 4 null
//                 bytes; bits 2-3 length: whole payload, shorter by tweak % 8, above 0x7FFFFFFF
//                 (nothing may be read), zero or negative
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diag/diag_log.h"
#include "entry/host_api.h"
#include "entry/plugin_entry.h"
#include "fuzz_platform.h"
#include "plugin_state.h"
#include "refhost/refhost.h"
#include "runtime/host_strings.h"
#include "utf8_append.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using fuzzplatform::Fail;

constexpr double kVersions[] = {0.0,    2010.0,    2011.9999, 2012.0,  2012.5, 2012.9999,
                                2013.0, 2013.0299, 2013.04,   2020.02, 2021.02};
constexpr std::uint32_t kEncodings[] = {0, 0x100, 0x201, 0x500, 0x600, 0xFFFF, 0x8000100, 0xC000100};

constexpr std::uint32_t kMacRoman = 0, kUTF16 = 0x100, kISOLatin1 = 0x201, kWindowsLatin1 = 0x500,
                        kASCII = 0x600, kUnspecified = 0xFFFF, kUTF8 = 0x8000100, kUTF32 = 0xC000100;

// ---- The model -------------------------------------------------------------------------------

std::uint32_t Little(const std::string& bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i)
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

bool IsSurrogate(std::uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// UTF-16LE as the host reads it: a high unit followed by a low one is a pair; every other
// surrogate unit, and half a unit at the end, is one U+FFFD.
std::string HostUtf16ToUtf8(const std::string& bytes) {
  std::string out;
  const std::size_t units = bytes.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    const std::uint32_t u = Little(bytes, 2 * i, 2);
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
      const std::uint32_t next = Little(bytes, 2 * i + 2, 2);
      if (next >= 0xDC00 && next < 0xE000) {
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    AppendUtf8(out, IsSurrogate(u) ? 0xFFFD : u);
  }
  if (bytes.size() % 2 != 0) AppendUtf8(out, 0xFFFD);
  return out;
}

// UTF-32LE as the host reads it: surrogates and values above U+10FFFF, and a part of a value
// at the end, are one U+FFFD each.
std::string HostUtf32ToUtf8(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    const std::uint32_t c = Little(bytes, i, 4);
    AppendUtf8(out, c > 0x10FFFF || IsSurrogate(c) ? 0xFFFD : c);
  }
  if (bytes.size() % 4 != 0) AppendUtf8(out, 0xFFFD);
  return out;
}

// UTF-32 as the plug-in converts it for hosts that cannot: whole values only, surrogates
// dropped, values above U+10FFFF as U+FFFD. The host then turns the valid UTF-16 into UTF-8.
std::string PluginUtf32ToUtf8(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    const std::uint32_t c = Little(bytes, i, 4);
    if (IsSurrogate(c)) continue;
    AppendUtf8(out, c > 0x10FFFF ? 0xFFFD : c);
  }
  return out;
}

bool AnyHighByte(const std::string& bytes) {
  for (char c : bytes)
    if ((static_cast<unsigned char>(c) & 0x80) != 0) return true;
  return false;
}

// A line as DebugMessage writes it: cut to 4095 bytes.
std::string Line(std::string text) {
  if (text.size() > static_cast<std::size_t>(kDebugLineSize - 1)) text.resize(static_cast<std::size_t>(kDebugLineSize - 1));
  return text;
}

struct Expected {
  bool nil = true;
  std::string bytes;
  std::uint32_t encoding = 0;
  std::vector<std::string> lines;
};

// REALBuildUnicodeString(bytes, length, encoding) on a host of `version`.
void ModelBuild(const std::string* bytes, std::int64_t length, std::uint32_t encoding, double version, bool debug,
                Expected& e) {
  if (bytes == nullptr || length <= 0) return;
  if (length > 0x7FFFFFFF) {
    if (debug) e.lines.push_back("TVK Debug: Count too big for REALBuildUnicodeString.");
    return;
  }
  const std::string text = bytes->substr(0, static_cast<std::size_t>(length));
  e.nil = false;
  switch (encoding) {
    case kMacRoman:
    case kISOLatin1:
    case kWindowsLatin1:
    case kUnspecified:
      e.bytes = text;
      e.encoding = AnyHighByte(text) ? encoding : kASCII;
      return;
    case kASCII:
    case kUTF8:
      e.bytes = text;
      e.encoding = encoding;
      return;
    case kUTF16:
      e.bytes = HostUtf16ToUtf8(text);
      e.encoding = kUTF8;
      return;
    case kUTF32:
      e.bytes = version >= 2013.0 ? HostUtf32ToUtf8(text) : PluginUtf32ToUtf8(text);
      e.encoding = kUTF8;
      return;
    default:
      if (debug) e.lines.push_back("TVK Debug: Unknown encoding in REALBuildUnicodeString " + std::to_string(encoding));
      e.bytes = text;
      e.encoding = encoding;
      return;
  }
}

// CString2RB(text, encoding); `text` is null or NUL-free.
void ModelCString(const std::string* text, std::uint32_t encoding, double version, bool debug, Expected& e) {
  if (debug && encoding == kUTF16) e.lines.push_back("TVK Debug: Error: kREALTextEncodingUTF16 not useful for CString2RB!");
  if (debug && encoding == kUTF32) e.lines.push_back("TVK Debug: Error: kREALTextEncodingUTF32 not useful for CString2RB!");
  if (text == nullptr) return;
  if (debug && encoding == kASCII && AnyHighByte(*text)) e.lines.push_back(Line("TVK Debug: Error: text is not ascii " + *text));
  ModelBuild(text, static_cast<std::int64_t>(text->size()), encoding, version, debug, e);
}

// ---- The input ---------------------------------------------------------------------------------

struct Input {
  double version;
  std::uint32_t encoding;
  bool debug, cString, nullBytes;
  int lengthMode;
  std::uint8_t tweak;
  std::string payload;
};

Input Parse(const std::uint8_t* data, std::size_t size) {
  std::uint8_t header[16] = {};
  std::memcpy(header, data, size < sizeof header ? size : sizeof header);
  Input in{};
  if (header[0] % 16 < std::size(kVersions)) {
    in.version = kVersions[header[0] % 16];
  } else {
    std::memcpy(&in.version, header + 4, sizeof in.version);
  }
  if (header[1] % 16 < std::size(kEncodings)) {
    in.encoding = kEncodings[header[1] % 16];
  } else {
    std::memcpy(&in.encoding, header + 12, sizeof in.encoding);
  }
  in.debug = (header[2] & 1) != 0;
  in.cString = (header[2] & 2) != 0;
  in.nullBytes = (header[2] & 16) != 0;
  in.lengthMode = (header[2] >> 2) & 3;
  in.tweak = header[3];
  if (size > sizeof header) in.payload.assign(reinterpret_cast<const char*>(data) + sizeof header, size - sizeof header);
  return in;
}

std::string Show(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < 64; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  if (bytes.size() > 64) out += "...";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Input in = Parse(data, size);

  ResetPluginState();
  fuzzplatform::Reset();
  refhost::Host host;
  gResolver = &refhost::Host::Resolve;
  gHostVersion = in.version;
  gDebug = in.debug ? 1 : 0;

  // The payload in a block of exactly its size, so a read past it is an overrun.
  const std::size_t n = in.payload.size();
  std::unique_ptr<char[]> block(new char[n + 1]);
  std::memcpy(block.get(), in.payload.data(), n);
  block[n] = '\0';

  Expected expected;
  REALstring result = nullptr;
  if (in.cString) {
    const std::string text(in.payload.c_str());
    const char* pointer = in.nullBytes ? nullptr : block.get();
    ModelCString(in.nullBytes ? nullptr : &text, in.encoding, in.version, in.debug, expected);
    result = CString2RB(pointer, in.encoding);
  } else {
    std::int64_t length = static_cast<std::int64_t>(n);
    switch (in.lengthMode) {
      case 1: length -= in.tweak % 8; break;
      case 2: length = 0x80000000LL + in.tweak; break;
      case 3: length = -static_cast<std::int64_t>(in.tweak % 4); break;
      default: break;
    }
    if (in.lengthMode == 1 && length < 0) length = 0;
    const char* pointer = in.nullBytes ? nullptr : block.get();
    ModelBuild(in.nullBytes ? nullptr : &in.payload, length, in.encoding, in.version, in.debug, expected);
    result = REALBuildUnicodeString(pointer, length, in.encoding);
  }

  const std::string context = "version " + std::to_string(in.version) + ", encoding " + std::to_string(in.encoding) +
                              (in.cString ? ", CString2RB" : "") + ", payload " + Show(in.payload);
  if ((result == nullptr) != expected.nil)
    Fail(context + ": result " + (result == nullptr ? "nil" : "not nil") + ", expected the other");
  if (result != nullptr) {
    const refhost::StringInfo info = host.string(result);
    if (!info.alive || info.refs != 1) Fail(context + ": the result is not one live reference");
    if (info.bytes != expected.bytes)
      Fail(context + ": host holds " + Show(info.bytes) + ", expected " + Show(expected.bytes));
    if (info.encoding != expected.encoding)
      Fail(context + ": labelled " + std::to_string(info.encoding) + ", expected " + std::to_string(expected.encoding));
    host.release(result);
  }
  if (fuzzplatform::TakeLines() != expected.lines) Fail(context + ": notes differ from the expected ones");
  if (host.takePendingException()) Fail(context + ": an exception was raised");
  if (fuzzplatform::OutstandingBlocks() != 0) Fail(context + ": a heap block was not freed");
  const refhost::LedgerReport report = host.ledger();
  if (!report.balanced())
    Fail(context + ": ledger not balanced" + (report.errors.empty() ? std::string() : ": " + report.errors.front()));
  return 0;
}
