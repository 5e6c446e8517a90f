// ConvertUTF32ToUTF16 on four kinds of input and three sizes, beside what bounds it and what it
// replaces, all in one run: memcpy of the same input (the floor), ICU's u_strFromUTF32WithSub,
// and the plain scalar loop the project used before the vector paths; also the SSE2-only loop
// that processors without SSE4.1 run. Throughput counts input bytes for every contender.
#include <benchmark/benchmark.h>

#include <unicode/ustring.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "runtime/host_strings.h"
#include "runtime/utf_convert.h"

namespace {

// The plain loop: one branch per value, the store index a simple increment.
[[gnu::noinline]] std::size_t ScalarConvert(const void* points, std::size_t count, std::uint16_t* out) noexcept {
  const auto* in = static_cast<const unsigned char*>(points);
  std::size_t written = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t c;
    std::memcpy(&c, in + 4 * i, sizeof c);
    if (c < 0x10000u) {
      if ((c & 0xF800u) != 0xD800u) out[written++] = static_cast<std::uint16_t>(c);
    } else if (c <= 0x10FFFFu) {
      const std::uint32_t offset = c - 0x10000u;
      out[written] = static_cast<std::uint16_t>(0xD800u + (offset >> 10));
      out[written + 1] = static_cast<std::uint16_t>(0xDC00u + (offset & 0x3FFu));
      written += 2;
    } else {
      out[written++] = 0xFFFDu;
    }
  }
  out[written] = 0;
  return written;
}

enum class Contender { Convert, Baseline, Memcpy, Icu, Scalar };

void Run(benchmark::State& state, Contender contender, bench::Utf32Kind kind, std::size_t bytes) {
  const std::size_t count = bytes / 4;
  const std::vector<std::uint32_t> input = bench::Utf32Input(kind, count);
  std::vector<std::uint16_t> units(2 * count + 1);
  std::vector<unsigned char> copy(bytes);
  for (auto _ : state) {
    switch (contender) {
      case Contender::Convert:
        benchmark::DoNotOptimize(ConvertUTF32ToUTF16(input.data(), count, units.data()));
        break;
      case Contender::Baseline:
        benchmark::DoNotOptimize(ConvertUTF32ToUTF16Baseline(input.data(), count, units.data()));
        break;
      case Contender::Scalar:
        benchmark::DoNotOptimize(ScalarConvert(input.data(), count, units.data()));
        break;
      case Contender::Memcpy:
        std::memcpy(copy.data(), input.data(), bytes);
        break;
      case Contender::Icu: {
        std::int32_t length = 0;
        UErrorCode error = U_ZERO_ERROR;
        u_strFromUTF32WithSub(reinterpret_cast<UChar*>(units.data()), static_cast<std::int32_t>(units.size()),
                              &length, reinterpret_cast<const UChar32*>(input.data()),
                              static_cast<std::int32_t>(count), 0xFFFD, nullptr, &error);
        if (U_FAILURE(error)) state.SkipWithError(u_errorName(error));
        benchmark::DoNotOptimize(length);
        break;
      }
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

const int kRegistered = [] {
  const std::pair<Contender, const char*> contenders[] = {
      {Contender::Convert, "convert"}, {Contender::Baseline, "sse2"}, {Contender::Memcpy, "memcpy"},
      {Contender::Icu, "icu"}, {Contender::Scalar, "scalar"}};
  const bench::Utf32Kind kinds[] = {bench::Utf32Kind::Ascii, bench::Utf32Kind::Bmp, bench::Utf32Kind::HalfAstral,
                                    bench::Utf32Kind::BmpWithBad};
  for (std::size_t bytes : {std::size_t{4} << 10, std::size_t{64} << 10, std::size_t{1} << 20}) {
    for (bench::Utf32Kind kind : kinds) {
      for (const auto& [contender, name] : contenders) {
        const std::string label = std::string(name) + "/" + bench::KindName(kind) + "/" + std::to_string(bytes);
        benchmark::RegisterBenchmark(label.c_str(), [=](benchmark::State& state) { Run(state, contender, kind, bytes); });
      }
    }
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
