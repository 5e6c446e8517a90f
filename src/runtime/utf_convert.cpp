// The ASCII scan and the UTF-32 to UTF-16 conversion.
//
// The vector code uses SSE2, which every x86-64 processor has. The conversion has a second form
// of its loop with SSE4.1 (the unsigned pack, blends) and SSSE3 (table shuffles), chosen at run
// time on processors that have them. The last few values of an input, and targets without SSE2,
// go through scalar code. Every path gives the same results; tests/unit/convert_test.cpp checks
// both loops against a plain converter.
#include "runtime/utf_convert.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "runtime/host_strings.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#if defined(__GNUC__)
#include <smmintrin.h>
#define NSN_SSE41_PATH 1  // compiled with a target attribute, run only where the processor has it
#endif
#endif

namespace {

template <typename Word>
Word LoadWord(const void* at) noexcept {
  Word value;
  std::memcpy(&value, at, sizeof value);  // any alignment; one load on x86-64
  return value;
}

// One code point to UTF-16 at `out`, which has room for two units whatever the value; returns
// how many of the units written count (0 for a surrogate value).
inline std::size_t ConvertPoint(std::uint32_t c, std::uint16_t* out) noexcept {
  const std::uint32_t offset = c - 0x10000u;
  const std::uint32_t astral = offset < 0x100000u ? 1u : 0u;
  const std::uint32_t surrogate = (c & 0xFFFFF800u) == 0xD800u ? 1u : 0u;
  const std::uint32_t single = c < 0x10000u ? c : 0xFFFDu;
  out[0] = static_cast<std::uint16_t>(astral != 0 ? 0xD800u + (offset >> 10) : single);
  out[1] = static_cast<std::uint16_t>(0xDC00u + (c & 0x3FFu));
  return 1u + astral - surrogate;
}

// The values from `i` on, one at a time, then the terminator; returns the total units.
std::size_t ConvertScalarTail(const unsigned char* in, std::size_t i, std::size_t count, std::uint16_t* out,
                              std::size_t written) noexcept {
  for (; i < count; ++i) written += ConvertPoint(LoadWord<std::uint32_t>(in + 4 * i), out + written);
  out[written] = 0;
  return written;
}

#if defined(__SSE2__)

inline __m128i LoadVector(const void* at) noexcept { return _mm_loadu_si128(static_cast<const __m128i*>(at)); }
inline void StoreVector(std::uint16_t* at, __m128i value) noexcept {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(at), value);
}
inline __m128i Set16(std::uint16_t value) noexcept { return _mm_set1_epi16(static_cast<short>(value)); }
inline __m128i Set32(std::uint32_t value) noexcept { return _mm_set1_epi32(static_cast<int>(value)); }
inline __m128i SurrogateUnits(__m128i units) noexcept {
  return _mm_cmpeq_epi16(_mm_and_si128(units, Set16(0xF800u)), Set16(0xD800u));
}

// Eight values (two vectors of four) to eight 16-bit lanes holding unit - 0x8000: SSE2 packs
// only with signed saturation, which keeps every 16-bit value in that form. Values of 0x10000
// and above come out saturated, as unit 0xFFFF or 0x0000.
inline __m128i PackBiased(__m128i low, __m128i high) noexcept {
  const __m128i bias = Set32(0xFFFF8000u);
  return _mm_packs_epi32(_mm_add_epi32(bias, low), _mm_add_epi32(bias, high));
}
inline __m128i Unbias(__m128i biased) noexcept { return _mm_xor_si128(biased, Set16(0x8000u)); }
// Biased, a surrogate unit (0xD800..0xDFFF) is 0x5800..0x5FFF.
inline __m128i BiasedSurrogateLanes(__m128i biased) noexcept {
  return _mm_cmpeq_epi16(_mm_and_si128(biased, Set16(0xF800u)), Set16(0x5800u));
}
// Lanes a pack may have saturated. Units 0xFFFF and 0x0000 are rare in text, and a block that
// holds them takes the careful path, which looks at the values themselves.
inline __m128i BiasedSaturatedLanes(__m128i biased) noexcept {
  return _mm_or_si128(_mm_cmpeq_epi16(biased, Set16(0x7FFFu)), _mm_cmpeq_epi16(biased, Set16(0x8000u)));
}

// Four code points of any kind to UTF-16 at `out`, which has room for eight units; returns the
// units written. Every lane becomes one 32-bit pair of units (the value, U+FFFD, or a surrogate
// pair) and is stored whole; the next lane's store starts after the units that count.
std::size_t ConvertQuad(__m128i points, std::uint16_t* out) noexcept {
  const __m128i astral = _mm_cmplt_epi32(_mm_add_epi32(points, Set32(0x7FFF0000u)), Set32(0x80100000u));
  const __m128i surrogate = _mm_cmpeq_epi32(_mm_and_si128(points, Set32(0xFFFFF800u)), Set32(0xD800u));
  const __m128i bmp = _mm_cmpeq_epi32(_mm_and_si128(points, Set32(0xFFFF0000u)), _mm_setzero_si128());
  const __m128i single = _mm_or_si128(_mm_and_si128(bmp, points), _mm_andnot_si128(bmp, Set32(0xFFFDu)));
  const __m128i leading = _mm_add_epi32(_mm_srli_epi32(_mm_sub_epi32(points, Set32(0x10000u)), 10), Set32(0xD800u));
  const __m128i trailing = _mm_slli_epi32(_mm_and_si128(points, Set32(0x3FFu)), 16);
  const __m128i pair = _mm_or_si128(_mm_or_si128(leading, trailing), Set32(0xDC000000u));
  const __m128i lanes = _mm_or_si128(_mm_and_si128(astral, pair), _mm_andnot_si128(astral, single));
  // Where each lane's units go: the running count of units before it, one table row per
  // combination of astral and surrogate lanes.
  struct Offsets {
    unsigned char at[4];
    unsigned char total;
  };
  static constexpr auto kOffsets = [] {
    struct Table {
      Offsets row[256];
    } table{};
    for (unsigned kinds = 0; kinds < 256; ++kinds) {
      unsigned sum = 0;
      for (unsigned k = 0; k < 4; ++k) {
        table.row[kinds].at[k] = static_cast<unsigned char>(sum);
        sum += 1u + ((kinds >> k) & 1u) - ((kinds >> (k + 4)) & 1u);
      }
      table.row[kinds].total = static_cast<unsigned char>(sum);
    }
    return table;
  }();
  const auto kinds = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(astral)) |
                                           (_mm_movemask_ps(_mm_castsi128_ps(surrogate)) << 4));
  const Offsets& offsets = kOffsets.row[kinds];
  auto put = [&](__m128i lane, unsigned k) {
    const auto units = static_cast<std::uint32_t>(_mm_cvtsi128_si32(lane));
    std::memcpy(out + offsets.at[k], &units, sizeof units);
  };
  put(lanes, 0);
  put(_mm_shuffle_epi32(lanes, 1), 1);
  put(_mm_shuffle_epi32(lanes, 2), 2);
  put(_mm_shuffle_epi32(lanes, 3), 3);
  return offsets.total;
}

// Eight code points at `in` to UTF-16 at `out`, which has room for sixteen units; returns the
// units written. The blocks that are not plain BMP text: a block with an astral value goes
// through ConvertQuad; otherwise values above U+10FFFF become U+FFFD in the vector and the
// surrogate lanes are squeezed out of it one at a time (they are rare in text).
std::size_t ConvertBlock8(const unsigned char* in, std::uint16_t* out) noexcept {
  const __m128i low = LoadVector(in);
  const __m128i high = LoadVector(in + 16);
  // Astral: c - 0x10000 below 0x100000 unsigned; with the sign bit flipped, a signed compare.
  const __m128i toSigned = Set32(0x7FFF0000u);  // - 0x10000 + 0x80000000
  const __m128i astralEnd = Set32(0x80100000u);
  const __m128i astral = _mm_or_si128(_mm_cmplt_epi32(_mm_add_epi32(low, toSigned), astralEnd),
                                      _mm_cmplt_epi32(_mm_add_epi32(high, toSigned), astralEnd));
  if (_mm_movemask_epi8(astral) != 0) {
    const std::size_t written = ConvertQuad(low, out);
    return written + ConvertQuad(high, out + written);
  }
  const __m128i upperHalves = Set32(0xFFFF0000u);
  const __m128i zero = _mm_setzero_si128();
  const __m128i bmp = _mm_packs_epi32(_mm_cmpeq_epi32(_mm_and_si128(low, upperHalves), zero),
                                      _mm_cmpeq_epi32(_mm_and_si128(high, upperHalves), zero));
  __m128i units = Unbias(PackBiased(low, high));
  units = _mm_or_si128(_mm_and_si128(bmp, units), _mm_andnot_si128(bmp, Set16(0xFFFDu)));
  // Two mask bits a lane. Taken from the highest lane down, each shift moves only lanes that
  // are already final.
  auto mask = static_cast<unsigned>(_mm_movemask_epi8(SurrogateUnits(units)));
  std::size_t dropped = 0;
  const __m128i laneIndex = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
  for (; mask != 0; ++dropped) {
    const int lane = (31 - std::countl_zero(mask)) / 2;
    const __m128i below = _mm_cmplt_epi16(laneIndex, _mm_set1_epi16(static_cast<short>(lane)));
    units = _mm_or_si128(_mm_and_si128(below, units), _mm_andnot_si128(below, _mm_srli_si128(units, 2)));
    mask &= ~(3u << (2 * lane));
  }
  StoreVector(out, units);
  return 8 - dropped;
}

// After the loops over sixteen values: one more block of eight if there is one, then the last
// values one at a time and the terminator.
std::size_t ConvertVectorTail(const unsigned char* in, std::size_t i, std::size_t count, std::uint16_t* out,
                              std::size_t written) noexcept {
  if (count - i >= 8) {
    written += ConvertBlock8(in + 4 * i, out + written);
    i += 8;
  }
  return ConvertScalarTail(in, i, count, out, written);
}

// Each value gives at most two units, so in the loops below `written` never passes 2 * i: the
// room left from it is at least 2 * (count - i) + 1 units, enough for whole vectors.

std::size_t ConvertSse2(const unsigned char* in, std::size_t count, std::uint16_t* out) noexcept {
  std::size_t written = 0;
  std::size_t i = 0;
  for (; count - i >= 16; i += 16) {
    const unsigned char* at = in + 4 * i;
    const __m128i first = PackBiased(LoadVector(at), LoadVector(at + 16));
    const __m128i second = PackBiased(LoadVector(at + 32), LoadVector(at + 48));
    const __m128i flagged = _mm_or_si128(_mm_or_si128(BiasedSurrogateLanes(first), BiasedSurrogateLanes(second)),
                                         _mm_or_si128(BiasedSaturatedLanes(first), BiasedSaturatedLanes(second)));
    if (_mm_movemask_epi8(flagged) == 0) [[likely]] {
      StoreVector(out + written, Unbias(first));
      StoreVector(out + written + 8, Unbias(second));
      written += 16;
    } else {
      written += ConvertBlock8(at, out + written);
      written += ConvertBlock8(at + 32, out + written);
    }
  }
  return ConvertVectorTail(in, i, count, out, written);
}

#if defined(NSN_SSE41_PATH)
// For each set of lanes to drop from eight 16-bit lanes: the byte shuffle that moves the kept
// lanes to the front, and how many are kept.
struct SqueezeTable {
  alignas(16) unsigned char shuffle[256][16];
  unsigned char kept[256];
};
constexpr SqueezeTable kSqueeze = [] {
  SqueezeTable table{};
  for (unsigned drop = 0; drop < 256; ++drop) {
    unsigned kept = 0;
    for (unsigned lane = 0; lane < 8; ++lane) {
      if ((drop >> lane) & 1u) continue;
      table.shuffle[drop][2 * kept] = static_cast<unsigned char>(2 * lane);
      table.shuffle[drop][2 * kept + 1] = static_cast<unsigned char>(2 * lane + 1);
      ++kept;
    }
    for (unsigned at = 2 * kept; at < 16; ++at) table.shuffle[drop][at] = 0x80;  // zero; not counted
    table.kept[drop] = static_cast<unsigned char>(kept);
  }
  return table;
}();

// For each combination of astral lanes (bits 0-3) and surrogate lanes (bits 4-7) among four
// 32-bit lanes that hold a unit pair each: the byte shuffle that lines up the units that count
// (two of an astral lane, one of another, none of a surrogate), and how many there are.
struct PairTable {
  alignas(16) unsigned char shuffle[256][16];
  unsigned char units[256];
};
constexpr PairTable kPairs = [] {
  PairTable table{};
  for (unsigned kinds = 0; kinds < 256; ++kinds) {
    unsigned at = 0;
    for (unsigned lane = 0; lane < 4; ++lane) {
      const bool astral = ((kinds >> lane) & 1u) != 0;
      const bool surrogate = ((kinds >> (lane + 4)) & 1u) != 0;
      const unsigned bytes = astral ? 4 : surrogate ? 0 : 2;
      for (unsigned b = 0; b < bytes; ++b) table.shuffle[kinds][at++] = static_cast<unsigned char>(4 * lane + b);
    }
    table.units[kinds] = static_cast<unsigned char>(at / 2);
    while (at < 16) table.shuffle[kinds][at++] = 0x80;  // zero; not counted
  }
  return table;
}();

// ConvertQuad with SSE4.1's blends and one table shuffle in place of four stores.
[[gnu::target("sse4.1")]] inline std::size_t ConvertQuadSse41(__m128i points, std::uint16_t* out) noexcept {
  const __m128i astral = _mm_cmplt_epi32(_mm_add_epi32(points, Set32(0x7FFF0000u)), Set32(0x80100000u));
  const __m128i surrogate = _mm_cmpeq_epi32(_mm_and_si128(points, Set32(0xFFFFF800u)), Set32(0xD800u));
  const __m128i bmp = _mm_cmpeq_epi32(_mm_min_epu32(points, Set32(0xFFFFu)), points);
  const __m128i single = _mm_blendv_epi8(Set32(0xFFFDu), points, bmp);
  const __m128i leading = _mm_add_epi32(_mm_srli_epi32(_mm_sub_epi32(points, Set32(0x10000u)), 10), Set32(0xD800u));
  const __m128i trailing = _mm_slli_epi32(_mm_and_si128(points, Set32(0x3FFu)), 16);
  const __m128i pair = _mm_or_si128(_mm_or_si128(leading, trailing), Set32(0xDC000000u));
  const __m128i lanes = _mm_blendv_epi8(single, pair, astral);
  const auto kinds = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(astral)) |
                                           (_mm_movemask_ps(_mm_castsi128_ps(surrogate)) << 4));
  StoreVector(out, _mm_shuffle_epi8(lanes, LoadVector(kPairs.shuffle[kinds])));
  return kPairs.units[kinds];
}

// Eight BMP values or values above U+10FFFF (no astral ones), given as two vectors of four and
// their upper halves packed into eight lanes, to UTF-16 at `out` (room for eight units) without
// a branch: values above U+10FFFF become U+FFFD and surrogate lanes are squeezed out by a table
// shuffle. Returns the units written.
[[gnu::target("sse4.1")]] inline std::size_t ConvertBmp8(__m128i low, __m128i high, __m128i upper,
                                                         std::uint16_t* out) noexcept {
  const __m128i bmp = _mm_cmpeq_epi16(upper, _mm_setzero_si128());
  const __m128i units = _mm_blendv_epi8(Set16(0xFFFDu), _mm_packus_epi32(low, high), bmp);
  const __m128i surrogates = _mm_packs_epi16(SurrogateUnits(units), _mm_setzero_si128());
  const auto drop = static_cast<unsigned>(_mm_movemask_epi8(surrogates));
  StoreVector(out, _mm_shuffle_epi8(units, LoadVector(kSqueeze.shuffle[drop])));
  return kSqueeze.kept[drop];
}

// Sixteen values at `in` of any kind to UTF-16 at `out` (room for 32 units); returns the units
// written. Blocks with astral values go four values at a time through ConvertQuadSse41; all others
// through ConvertBmp8, without a branch on their values.
[[gnu::target("sse4.1")]] inline std::size_t ConvertBlock16Sse41(const unsigned char* in,
                                                                 std::uint16_t* out) noexcept {
  const __m128i a = LoadVector(in);
  const __m128i b = LoadVector(in + 16);
  const __m128i c = LoadVector(in + 32);
  const __m128i d = LoadVector(in + 48);
  // Upper halves, exact: astral values have 0x1..0x10 there, BMP values 0.
  const __m128i upperFirst = _mm_packus_epi32(_mm_srli_epi32(a, 16), _mm_srli_epi32(b, 16));
  const __m128i upperSecond = _mm_packus_epi32(_mm_srli_epi32(c, 16), _mm_srli_epi32(d, 16));
  const __m128i ones = _mm_set1_epi16(-1);
  const __m128i lowest = _mm_min_epu16(_mm_add_epi16(upperFirst, ones), _mm_add_epi16(upperSecond, ones));
  const __m128i astral = _mm_cmpeq_epi16(_mm_max_epu16(lowest, Set16(0xFu)), Set16(0xFu));
  if (_mm_testz_si128(astral, astral) == 0) {
    std::size_t written = ConvertQuadSse41(a, out);
    written += ConvertQuadSse41(b, out + written);
    written += ConvertQuadSse41(c, out + written);
    return written + ConvertQuadSse41(d, out + written);
  }
  const std::size_t written = ConvertBmp8(a, b, upperFirst, out);
  return written + ConvertBmp8(c, d, upperSecond, out + written);
}

// The loop with SSE4.1 (and SSSE3, which every processor with SSE4.1 has). Plain BMP blocks are
// packed with the unsigned pack of signed values: values from 0x10000 to 0x7FFFFFFF come out as
// unit 0xFFFF and values from 0x80000000 on as unit 0x0000, so a block with either unit (U+FFFF
// and U+0000 themselves included) or a surrogate goes to ConvertBlock16Sse41 instead.
[[gnu::target("sse4.1")]] std::size_t ConvertSse41(const unsigned char* in, std::size_t count,
                                                   std::uint16_t* out) noexcept {
  const __m128i surrogateMask = Set16(0xF800u);
  const __m128i surrogateBits = Set16(0xD800u);
  const __m128i ones = _mm_set1_epi16(-1);
  const __m128i zero = _mm_setzero_si128();
  auto surrogateLanes = [&](__m128i units) {
    return _mm_cmpeq_epi16(_mm_and_si128(units, surrogateMask), surrogateBits);
  };
  std::size_t written = 0;
  std::size_t i = 0;
  // Thirty-two values a round, one test for all of them.
  for (; count - i >= 32; i += 32) {
    const unsigned char* at = in + 4 * i;
    const __m128i u0 = _mm_packus_epi32(LoadVector(at), LoadVector(at + 16));
    const __m128i u1 = _mm_packus_epi32(LoadVector(at + 32), LoadVector(at + 48));
    const __m128i u2 = _mm_packus_epi32(LoadVector(at + 64), LoadVector(at + 80));
    const __m128i u3 = _mm_packus_epi32(LoadVector(at + 96), LoadVector(at + 112));
    const __m128i surrogates = _mm_or_si128(_mm_or_si128(surrogateLanes(u0), surrogateLanes(u1)),
                                            _mm_or_si128(surrogateLanes(u2), surrogateLanes(u3)));
    const __m128i highest = _mm_max_epu16(_mm_max_epu16(u0, u1), _mm_max_epu16(u2, u3));
    const __m128i lowest = _mm_min_epu16(_mm_min_epu16(u0, u1), _mm_min_epu16(u2, u3));
    const __m128i saturated = _mm_or_si128(_mm_cmpeq_epi16(highest, ones), _mm_cmpeq_epi16(lowest, zero));
    const __m128i flagged = _mm_or_si128(surrogates, saturated);
    if (_mm_testz_si128(flagged, flagged) != 0) [[likely]] {
      StoreVector(out + written, u0);
      StoreVector(out + written + 8, u1);
      StoreVector(out + written + 16, u2);
      StoreVector(out + written + 24, u3);
      written += 32;
    } else {
      written += ConvertBlock16Sse41(at, out + written);
      written += ConvertBlock16Sse41(at + 64, out + written);
    }
  }
  if (count - i >= 16) {
    written += ConvertBlock16Sse41(in + 4 * i, out + written);
    i += 16;
  }
  return ConvertVectorTail(in, i, count, out, written);
}
#endif  // NSN_SSE41_PATH

#endif  // __SSE2__

}  // namespace

bool HasNonAsciiByte(const char* bytes, std::size_t length) noexcept {
  const char* p = bytes;
  const char* end = bytes + length;
#if defined(__SSE2__)
  if (length >= 16) {
    // Text is mostly ASCII: one OR chain and one test per 64 bytes; the high bit of every byte
    // lands in the mask.
    for (; end - p >= 64; p += 64) {
      const __m128i any = _mm_or_si128(_mm_or_si128(LoadVector(p), LoadVector(p + 16)),
                                       _mm_or_si128(LoadVector(p + 32), LoadVector(p + 48)));
      if (_mm_movemask_epi8(any) != 0) return true;
    }
    for (; end - p >= 16; p += 16) {
      if (_mm_movemask_epi8(LoadVector(p)) != 0) return true;
    }
    // The last bytes: one load ending at the end, overlapping bytes already seen.
    return p != end && _mm_movemask_epi8(LoadVector(end - 16)) != 0;
  }
#endif
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  for (; end - p >= 8; p += 8) {
    if ((LoadWord<std::uint64_t>(p) & kHighBits) != 0) return true;
  }
  for (; p < end; ++p) {
    if ((static_cast<unsigned char>(*p) & 0x80u) != 0) return true;
  }
  return false;
}

std::size_t ConvertUTF32ToUTF16Baseline(const void* points, std::size_t count, std::uint16_t* out) noexcept {
  const auto* in = static_cast<const unsigned char*>(points);
#if defined(__SSE2__)
  return ConvertSse2(in, count, out);
#else
  return ConvertScalarTail(in, 0, count, out, 0);
#endif
}

std::size_t ConvertUTF32ToUTF16(const void* points, std::size_t count, std::uint16_t* out) noexcept {
#if defined(NSN_SSE41_PATH)
  if (__builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3"))
    return ConvertSse41(static_cast<const unsigned char*>(points), count, out);
#endif
  return ConvertUTF32ToUTF16Baseline(points, count, out);
}
