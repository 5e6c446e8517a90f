// The ASCII scan and the UTF-32 to UTF-16 conversion.
//
// The vector paths use SSE2 only, which every x86-64 processor has, so nothing is detected at
// run time. Blocks the vectors do not take, the last few values of an input, and targets without
// SSE2 go through the scalar code, which gives the same results.
#include "runtime/utf_convert.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "runtime/host_strings.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

template <typename Word>
Word LoadWord(const void* at) noexcept {
  Word value;
  std::memcpy(&value, at, sizeof value);  // any alignment; one load on x86-64
  return value;
}

// One code point to UTF-16 at `out`, which has room for two units whatever the value; returns
// how many of the units written count (0 for a surrogate value). Free of branches on the value:
// the blocks that come here are the mixed ones, on which a branch per value mispredicts.
inline std::size_t ConvertPoint(std::uint32_t c, std::uint16_t* out) noexcept {
  const std::uint32_t offset = c - 0x10000u;
  const bool astral = offset < 0x100000u;
  const bool surrogate = (c & 0xFFFFF800u) == 0xD800u;
  std::uint32_t first = c < 0x10000u ? c : 0xFFFDu;
  if (astral) first = 0xD800u + (offset >> 10);
  out[0] = static_cast<std::uint16_t>(first);
  out[1] = static_cast<std::uint16_t>(0xDC00u + (c & 0x3FFu));
  return 1u + static_cast<std::size_t>(astral) - static_cast<std::size_t>(surrogate);
}

#if defined(__SSE2__)

inline __m128i LoadVector(const void* at) noexcept { return _mm_loadu_si128(static_cast<const __m128i*>(at)); }
inline void StoreVector(std::uint16_t* at, __m128i value) noexcept {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(at), value);
}
inline __m128i Set16(std::uint16_t value) noexcept { return _mm_set1_epi16(static_cast<short>(value)); }
inline __m128i Set32(std::uint32_t value) noexcept { return _mm_set1_epi32(static_cast<int>(value)); }
inline bool AllZero(__m128i value) noexcept {
  return _mm_movemask_epi8(_mm_cmpeq_epi8(value, _mm_setzero_si128())) == 0xFFFF;
}

// Eight values (two vectors of four) to eight 16-bit lanes holding unit - 0x8000: SSE2 packs
// only with signed saturation, which keeps every 16-bit value in that form. Values of 0x10000
// and above come out saturated. Biased, a surrogate unit (0xD800..0xDFFF) is 0x5800..0x5FFF.
inline __m128i PackBiased(__m128i low, __m128i high) noexcept {
  const __m128i bias = Set32(0x8000u);
  return _mm_packs_epi32(_mm_sub_epi32(low, bias), _mm_sub_epi32(high, bias));
}
inline __m128i Unbias(__m128i biased) noexcept { return _mm_xor_si128(biased, Set16(0x8000u)); }
inline __m128i BiasedSurrogateLanes(__m128i biased) noexcept {
  return _mm_cmpeq_epi16(_mm_and_si128(biased, Set16(0xF800u)), Set16(0x5800u));
}

// Eight code points at `in` to UTF-16 at `out`, which has room for sixteen units; returns the
// units written. The blocks that are not plain BMP text: a block with an astral value goes
// through the scalar code; otherwise values above U+10FFFF become U+FFFD in the vector and the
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
    std::size_t written = 0;
    for (std::size_t i = 0; i < 8; ++i) written += ConvertPoint(LoadWord<std::uint32_t>(in + 4 * i), out + written);
    return written;
  }
  const __m128i upperHalves = Set32(0xFFFF0000u);
  const __m128i zero = _mm_setzero_si128();
  const __m128i bmp = _mm_packs_epi32(_mm_cmpeq_epi32(_mm_and_si128(low, upperHalves), zero),
                                      _mm_cmpeq_epi32(_mm_and_si128(high, upperHalves), zero));
  __m128i units = Unbias(PackBiased(low, high));
  units = _mm_or_si128(_mm_and_si128(bmp, units), _mm_andnot_si128(bmp, Set16(0xFFFDu)));
  const __m128i surrogates = _mm_cmpeq_epi16(_mm_and_si128(units, Set16(0xF800u)), Set16(0xD800u));
  // Two mask bits a lane. Taken from the highest lane down, each shift moves only lanes that
  // are already final.
  auto mask = static_cast<unsigned>(_mm_movemask_epi8(surrogates));
  const std::size_t dropped = static_cast<std::size_t>(std::popcount(mask)) / 2;
  const __m128i laneIndex = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
  while (mask != 0) {
    const int lane = (31 - std::countl_zero(mask)) / 2;
    const __m128i below = _mm_cmplt_epi16(laneIndex, _mm_set1_epi16(static_cast<short>(lane)));
    units = _mm_or_si128(_mm_and_si128(below, units), _mm_andnot_si128(below, _mm_srli_si128(units, 2)));
    mask &= ~(3u << (2 * lane));
  }
  StoreVector(out, units);
  return 8 - dropped;
}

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

std::size_t ConvertUTF32ToUTF16(const void* points, std::size_t count, std::uint16_t* out) noexcept {
  const auto* in = static_cast<const unsigned char*>(points);
  // Each value gives at most two units, so `written` never passes 2 * i: the room left from it
  // is at least 2 * (count - i) + 1 units, enough for whole vectors of the blocks below.
  std::size_t written = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i upperHalves = Set32(0xFFFF0000u);
  for (; count - i >= 16; i += 16) {
    const unsigned char* at = in + 4 * i;
    const __m128i a = LoadVector(at);
    const __m128i b = LoadVector(at + 16);
    const __m128i c = LoadVector(at + 32);
    const __m128i d = LoadVector(at + 48);
    const __m128i outsideBmp = _mm_and_si128(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)), upperHalves);
    const __m128i first = PackBiased(a, b);
    const __m128i second = PackBiased(c, d);
    const __m128i surrogates = _mm_or_si128(BiasedSurrogateLanes(first), BiasedSurrogateLanes(second));
    if (AllZero(_mm_or_si128(outsideBmp, surrogates))) [[likely]] {
      StoreVector(out + written, Unbias(first));
      StoreVector(out + written + 8, Unbias(second));
      written += 16;
    } else {
      written += ConvertBlock8(at, out + written);
      written += ConvertBlock8(at + 32, out + written);
    }
  }
  if (count - i >= 8) {
    written += ConvertBlock8(in + 4 * i, out + written);
    i += 8;
  }
#endif
  for (; i < count; ++i) written += ConvertPoint(LoadWord<std::uint32_t>(in + 4 * i), out + written);
  out[written] = 0;
  return written;
}
