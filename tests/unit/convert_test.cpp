// The vector paths of the UTF-32 conversion (both loops: the one this processor runs and the
// SSE2-only one) and of the ASCII scan, checked against plain one-value-at-a-time versions on
// random and boundary input. Input and output buffers are
// sized exactly (output: 2 * count + 1 units), so that a sanitizer build catches a read or write
// one element past either end.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "runtime/host_strings.h"
#include "runtime/utf_convert.h"

namespace {

// The conversion, one value at a time, as the interface describes it.
std::vector<std::uint16_t> ReferenceUnits(const std::vector<std::uint32_t>& points) {
  std::vector<std::uint16_t> units;
  for (std::uint32_t c : points) {
    if (c >= 0xD800u && c <= 0xDFFFu) continue;
    if (c < 0x10000u) {
      units.push_back(static_cast<std::uint16_t>(c));
    } else if (c <= 0x10FFFFu) {
      units.push_back(static_cast<std::uint16_t>(0xD800u + ((c - 0x10000u) >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00u + (c & 0x3FFu)));
    } else {
      units.push_back(0xFFFDu);
    }
  }
  return units;
}

using Converter = std::size_t (*)(const void*, std::size_t, std::uint16_t*) noexcept;

// Converts `points` with `convert`, placed `offset` bytes into an exactly sized input block, into
// an exactly sized output block poisoned beforehand, and compares with the reference.
testing::AssertionResult ConvertsLikeReference(Converter convert, const std::vector<std::uint32_t>& points,
                                               std::size_t offset) {
  std::vector<unsigned char> input(offset + 4 * points.size());
  if (!points.empty()) std::memcpy(input.data() + offset, points.data(), 4 * points.size());
  std::vector<std::uint16_t> out(2 * points.size() + 1, 0xAAAA);
  const std::vector<std::uint16_t> expected = ReferenceUnits(points);

  const std::size_t written = convert(input.data() + offset, points.size(), out.data());

  if (written != expected.size())
    return testing::AssertionFailure() << written << " units written, " << expected.size() << " expected";
  for (std::size_t i = 0; i < written; ++i) {
    if (out[i] != expected[i])
      return testing::AssertionFailure() << "unit " << i << " is " << std::hex << out[i] << ", expected " << expected[i];
  }
  if (out[written] != 0) return testing::AssertionFailure() << "no terminator after " << written << " units";
  return testing::AssertionSuccess();
}

// Both loops of the conversion against the reference: the one this processor runs, and the one
// for processors without SSE4.1.
testing::AssertionResult ConvertsLikeReference(const std::vector<std::uint32_t>& points, std::size_t offset) {
  const std::pair<const char*, Converter> converters[] = {
      {"ConvertUTF32ToUTF16", &ConvertUTF32ToUTF16},
      {"ConvertUTF32ToUTF16Baseline", &ConvertUTF32ToUTF16Baseline},
  };
  for (const auto& [name, convert] : converters) {
    testing::AssertionResult result = ConvertsLikeReference(convert, points, offset);
    if (!result) return result << " (" << name << ")";
  }
  return testing::AssertionSuccess();
}

std::string Describe(const std::vector<std::uint32_t>& points) {
  std::string text;
  char buffer[16];
  for (std::uint32_t c : points) {
    std::snprintf(buffer, sizeof buffer, "%X ", static_cast<unsigned>(c));
    text += buffer;
  }
  return text;
}

// Values on either side of every boundary the conversion (or a vector trick inside it) has.
const std::uint32_t kBoundaryValues[] = {
    0x0,        0x1,        0x7F,       0x80,       0x7FFF,     0x8000,     0xD7FF,     0xD800,
    0xDBFF,     0xDC00,     0xDFFF,     0xE000,     0xFFFD,     0xFFFE,     0xFFFF,     0x10000,
    0x1F600,    0x10FFFF,   0x110000,   0x7FFF7FFF, 0x7FFF8000, 0x7FFFFFFF, 0x80000000, 0x80007FFF,
    0x80008000, 0x800FFFFF, 0x80100000, 0xFFFF0000, 0xFFFFD800, 0xFFFFFFFF,
};

// Fillers around a boundary value: each makes the surrounding blocks take a different path.
const std::uint32_t kFillers[] = {0x41, 0x4E2D, 0x1F600, 0xD800, 0x110000};

TEST(ConvertUTF32ToUTF16, EveryBoundaryValueAtEveryPositionAndLength) {
  for (std::uint32_t filler : kFillers) {
    for (std::size_t count = 1; count <= 40; ++count) {
      for (std::size_t at = 0; at < count; ++at) {
        for (std::uint32_t value : kBoundaryValues) {
          std::vector<std::uint32_t> points(count, filler);
          points[at] = value;
          ASSERT_TRUE(ConvertsLikeReference(points, 0)) << "count " << count << ", value " << std::hex << value
                                                        << " at " << std::dec << at << ", filler " << std::hex << filler;
        }
      }
    }
  }
}

// Random text of several kinds, at every alignment: plain BMP blocks, blocks with a few
// surrogates or values above U+10FFFF, astral blocks, and everything at once.
TEST(ConvertUTF32ToUTF16, RandomInputOfEveryKindAndAlignment) {
  std::mt19937 random(20210202);
  auto pick = [&](std::uint32_t bound) { return static_cast<std::uint32_t>(random() % bound); };
  struct Kind {
    const char* name;
    bool ascii;           // plain part below U+0080, else anywhere in the BMP
    std::uint32_t rare;   // one value in `rare` is special, 0: never
    bool astral;          // the special values include astral ones
  };
  const Kind kinds[] = {
      {"ascii", true, 0, false},          {"bmp", false, 0, false},         {"bmp, 1% bad", false, 100, false},
      {"bmp, half bad", false, 2, false}, {"half astral", false, 2, true}, {"anything", false, 1, true},
  };
  for (const Kind& kind : kinds) {
    for (int round = 0; round < 300; ++round) {
      const std::size_t count = pick(round < 200 ? 70 : 1100);
      std::vector<std::uint32_t> points(count);
      for (std::uint32_t& c : points) {
        c = kind.ascii ? pick(0x80) : pick(0x10000);
        if ((c & 0xF800u) == 0xD800u) c ^= 0x4000u;  // keep the plain part free of surrogates
        if (kind.rare == 0 || pick(kind.rare) != 0) continue;
        switch (pick(kind.astral ? 5 : 3)) {
          case 0: c = 0xD800u + pick(0x800); break;
          case 1: c = 0x110000u + pick(0xFFEF0000u); break;
          case 2: c = pick(2) == 0 ? 0xFFFFFFFFu : 0x80000000u + pick(0x100000); break;
          default: c = 0x10000u + pick(0x100000); break;
        }
      }
      for (std::size_t offset = 0; offset < 4; ++offset) {
        ASSERT_TRUE(ConvertsLikeReference(points, offset)) << kind.name << ", offset " << offset << ": " << Describe(points);
      }
    }
  }
}

TEST(ConvertUTF32ToUTF16, BlocksOfOnlyDroppedOrOnlyReplacedValues) {
  for (std::size_t count : {8u, 15u, 16u, 17u, 32u, 33u}) {
    EXPECT_TRUE(ConvertsLikeReference(std::vector<std::uint32_t>(count, 0xDFFF), 0)) << count;
    EXPECT_TRUE(ConvertsLikeReference(std::vector<std::uint32_t>(count, 0xFFFFFFFF), 0)) << count;
    std::vector<std::uint32_t> alternating(count);
    for (std::size_t i = 0; i < count; ++i) alternating[i] = i % 2 == 0 ? 0xD800u + static_cast<std::uint32_t>(i) : 0x110000u;
    EXPECT_TRUE(ConvertsLikeReference(alternating, 0)) << Describe(alternating);
  }
}

bool ReferenceHasNonAscii(const std::vector<char>& bytes, std::size_t offset) {
  for (std::size_t i = offset; i < bytes.size(); ++i)
    if ((static_cast<unsigned char>(bytes[i]) & 0x80u) != 0) return true;
  return false;
}

TEST(HasNonAsciiByte, OneHighByteAtEveryPositionLengthAndAlignment) {
  for (std::size_t offset = 0; offset < 16; offset += 5) {
    for (std::size_t length = 0; length <= 200; ++length) {
      // Exactly sized block: a read past the end shows in a sanitizer build.
      std::vector<char> bytes(offset + length, 'a');
      ASSERT_FALSE(HasNonAsciiByte(bytes.data() + offset, length)) << "length " << length;
      for (std::size_t at = 0; at < length; ++at) {
        for (int high : {0x80, 0xFF}) {
          bytes[offset + at] = static_cast<char>(high);
          ASSERT_TRUE(HasNonAsciiByte(bytes.data() + offset, length)) << "length " << length << ", at " << at;
          bytes[offset + at] = 'a';
        }
      }
      // High bytes just outside the run must not count.
      if (offset > 0) {
        bytes[offset - 1] = static_cast<char>(0x80);
        EXPECT_FALSE(HasNonAsciiByte(bytes.data() + offset, length)) << "length " << length;
        bytes[offset - 1] = 'a';
      }
    }
  }
  EXPECT_FALSE(HasNonAsciiByte(nullptr, 0));
}

TEST(HasNonAsciiByte, RandomTextAgreesWithTheReference) {
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    const std::size_t length = random() % 600;
    std::vector<char> bytes(length);
    const auto highOdds = 1u + static_cast<unsigned>(random() % 400);  // one high byte in highOdds, roughly
    for (char& b : bytes) b = static_cast<char>(random() % highOdds == 0 ? 0x80 + random() % 0x80 : random() % 0x80);
    EXPECT_EQ(HasNonAsciiByte(bytes.data(), length), ReferenceHasNonAscii(bytes, 0)) << "length " << length;
  }
}

}  // namespace
