// Text conversion between the encodings the host knows. Decoding is written out here because the
// rules for bad input are the host's own (one U+FFFD per bad unit); encoding to UTF-8 and
// validating UTF-8 input go through utfcpp.
#include <cstring>
#include <iterator>

#include <utf8.h>

#include "internal.h"

namespace refhost {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Windows Latin 1 (code page 1252) 0x80..0x9F; the five holes of the code page map to U+FFFD.
constexpr char32_t kCp1252High[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
    0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178,
};

std::uint32_t readLE(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i)
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

// Code points of `bytes` in encoding `from`; false when `from` is not a source the host knows.
bool decode(std::string_view bytes, std::uint32_t from, std::u32string& out) {
  switch (from) {
    case kEncUTF8:
    case kEncASCII:
    case kEncUnset: {
      std::string valid;
      utf8::replace_invalid(bytes.begin(), bytes.end(), std::back_inserter(valid), kReplacement);
      utf8::utf8to32(valid.begin(), valid.end(), std::back_inserter(out));
      return true;
    }
    case kEncISOLatin1:
      for (char c : bytes) out.push_back(static_cast<unsigned char>(c));
      return true;
    case kEncWindowsLatin1:
      for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        out.push_back(b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : char32_t{b});
      }
      return true;
    case kEncUTF16: {
      std::size_t units = bytes.size() / 2;
      for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t u = readLE(bytes, 2 * i, 2);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
          std::uint32_t low = readLE(bytes, 2 * (i + 1), 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            out.push_back(static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
            ++i;
            continue;
          }
        }
        out.push_back(u >= 0xD800 && u <= 0xDFFF ? kReplacement : static_cast<char32_t>(u));
      }
      if (bytes.size() % 2 != 0) out.push_back(kReplacement);  // half a unit at the end
      return true;
    }
    case kEncUTF32: {
      std::size_t points = bytes.size() / 4;
      for (std::size_t i = 0; i < points; ++i) {
        std::uint32_t c = readLE(bytes, 4 * i, 4);
        bool bad = c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF);
        out.push_back(bad ? kReplacement : static_cast<char32_t>(c));
      }
      if (bytes.size() % 4 != 0) out.push_back(kReplacement);  // part of a code point at the end
      return true;
    }
    default:
      return false;
  }
}

void appendLE(std::string& out, std::uint32_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

std::optional<std::string> convertText(std::string_view bytes, std::uint32_t from, std::uint32_t to) {
  std::u32string points;
  if (!decode(bytes, from, points)) return std::nullopt;
  std::string out;
  switch (to) {
    case kEncUTF8:
      for (char32_t c : points) utf8::append(static_cast<std::uint32_t>(c), std::back_inserter(out));
      return out;
    case kEncASCII:
      for (char32_t c : points) {
        if (c >= 0x80) return std::nullopt;  // the host does not guess a replacement for ASCII
        out.push_back(static_cast<char>(c));
      }
      return out;
    case kEncUTF16:
      for (char32_t c : points) {
        if (c >= 0x10000) {
          appendLE(out, 0xD800 + ((c - 0x10000) >> 10), 2);
          appendLE(out, 0xDC00 + (c & 0x3FF), 2);
        } else {
          appendLE(out, c, 2);
        }
      }
      return out;
    case kEncUTF32:
      for (char32_t c : points) appendLE(out, c, 4);
      return out;
    default:
      return std::nullopt;
  }
}

}  // namespace refhost
