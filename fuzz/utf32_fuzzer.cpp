// The UTF-32 to UTF-16 converter (the loop this processor runs and the baseline one) and the
// ASCII scan, all with vector paths, against plain converters written here. Input and output live in blocks of exactly the size the contract
// gives (4 * count bytes in at any alignment, 2 * count + 1 units out), so that a read or write
// of one unit too many is an overrun.
//
// Input: [alignment] code points as little-endian bytes (up to three trailing bytes ignored).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_platform.h"
#include "runtime/host_strings.h"
#include "runtime/utf_convert.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using fuzzplatform::Fail;

// Each value in turn: a surrogate value gives nothing, a value above U+10FFFF gives U+FFFD, an
// astral value gives its pair, anything else itself.
std::vector<std::uint16_t> PlainConvert(const unsigned char* in, std::size_t count) {
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t c = static_cast<std::uint32_t>(in[4 * i]) | static_cast<std::uint32_t>(in[4 * i + 1]) << 8 |
                            static_cast<std::uint32_t>(in[4 * i + 2]) << 16 |
                            static_cast<std::uint32_t>(in[4 * i + 3]) << 24;
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (c > 0x10FFFF) {
      out.push_back(0xFFFD);
    } else if (c >= 0x10000) {
      out.push_back(static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<std::uint16_t>(c));
    }
  }
  return out;
}

bool PlainHasNonAscii(const unsigned char* bytes, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i)
    if (bytes[i] >= 0x80) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t shift = data[0] % 4;
  const std::size_t count = (size - 1) / 4;
  const std::size_t bytes = 4 * count;

  // The input at `shift` bytes past a block start, the block ending right after it.
  std::unique_ptr<unsigned char[]> inBlock(new unsigned char[shift + bytes]);
  unsigned char* in = inBlock.get() + shift;
  std::memcpy(in, data + 1, bytes);
  const std::vector<std::uint16_t> expected = PlainConvert(in, count);

  // The loop this processor runs, and the one for processors without SSE4.1.
  using Converter = std::size_t (*)(const void*, std::size_t, std::uint16_t*) noexcept;
  const struct {
    const char* name;
    Converter convert;
  } converters[] = {{"ConvertUTF32ToUTF16", &ConvertUTF32ToUTF16},
                    {"ConvertUTF32ToUTF16Baseline", &ConvertUTF32ToUTF16Baseline}};
  for (const auto& converter : converters) {
    std::unique_ptr<std::uint16_t[]> out(new std::uint16_t[2 * count + 1]);
    const std::size_t written = converter.convert(in, count, out.get());
    const std::string what = std::string(converter.name) + ", " + std::to_string(count) + " code points: ";
    if (written != expected.size())
      Fail(what + std::to_string(written) + " units, expected " + std::to_string(expected.size()));
    for (std::size_t i = 0; i < written; ++i)
      if (out[i] != expected[i]) Fail(what + "unit " + std::to_string(i) + " of " + std::to_string(written) + " differs");
    if (out[written] != 0) Fail(what + "no terminating zero unit");
  }

  // The same bytes as single-byte text, whole and cut at every length the vector loop treats
  // differently.
  const char* text = reinterpret_cast<const char*>(in);
  for (std::size_t length : {bytes, bytes > 0 ? bytes - 1 : 0, bytes / 2}) {
    const char* start = text + (bytes - length);  // ends where the block ends
    if (HasNonAsciiByte(start, length) !=
        PlainHasNonAscii(reinterpret_cast<const unsigned char*>(start), length))
      Fail("the ASCII scan is wrong for " + std::to_string(length) + " bytes");
  }
  return 0;
}
