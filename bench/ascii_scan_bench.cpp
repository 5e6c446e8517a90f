// The ASCII scan that decides whether single-byte text is labelled ASCII, and the length
// measurement CString2RB makes, against strlen on the same text (ASCII, so every byte is read).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "bench_support.h"
#include "runtime/utf_convert.h"

namespace {

enum class Contender { Scan, Strlen, LengthAndScan };

void Run(benchmark::State& state, Contender contender, std::size_t bytes) {
  const std::string text = bench::AsciiText(bytes);
  for (auto _ : state) {
    const char* at = text.c_str();
    benchmark::DoNotOptimize(at);  // so that nothing is hoisted out of the loop
    switch (contender) {
      case Contender::Scan:
        benchmark::DoNotOptimize(HasNonAsciiByte(at, bytes));
        break;
      case Contender::Strlen:
        benchmark::DoNotOptimize(std::strlen(at));
        break;
      case Contender::LengthAndScan: {
        // What CString2RB does before the host build for a single-byte encoding.
        const std::size_t length = std::strlen(at);
        benchmark::DoNotOptimize(HasNonAsciiByte(at, length));
        break;
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

const int kRegistered = [] {
  const std::pair<Contender, const char*> contenders[] = {
      {Contender::Scan, "scan"}, {Contender::Strlen, "strlen"}, {Contender::LengthAndScan, "length_and_scan"}};
  for (std::size_t bytes : {std::size_t{16}, std::size_t{4} << 10, std::size_t{1} << 20}) {
    for (const auto& [contender, name] : contenders) {
      const std::string label = std::string(name) + "/" + std::to_string(bytes);
      benchmark::RegisterBenchmark(label.c_str(), [=](benchmark::State& state) { Run(state, contender, bytes); });
    }
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
