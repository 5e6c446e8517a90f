// CString2RB end to end (length, ASCII scan where the encoding asks for it, the host-version
// branch, the exception guard, the entry-point wrapper) against the reference host's own build
// call alone on the same text with its length already known: what the plug-in adds to a host
// build.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "bench_support.h"
#include "entry/host_api.h"
#include "runtime/host_strings.h"

namespace {

using BuildWithEncoding = void* (*)(const char*, std::int32_t, std::uint32_t);

enum class Contender {
  Latin1,     // CString2RB in Windows Latin 1: length, ASCII scan, built as ASCII
  Utf8,       // CString2RB in UTF-8: length, built as it is
  HostBuild,  // "REALBuildStringWithEncoding" called directly, as ASCII
};

void Run(benchmark::State& state, Contender contender, std::size_t bytes) {
  const std::string text = bench::AsciiText(bytes);
  bench::HostSession session;
  const auto build = reinterpret_cast<BuildWithEncoding>(refhost::Host::Resolve("REALBuildStringWithEncoding"));
  const auto length = static_cast<std::int32_t>(bytes);

  // The same string either way: ASCII text labelled ASCII (UTF-8 text stays UTF-8).
  REALstring probe = contender == Contender::Utf8 ? CString2RB(text.c_str(), kREALTextEncodingUTF8)
                                                  : CString2RB(text.c_str(), kREALTextEncodingWindowsLatin1);
  const refhost::StringInfo info = session.host().string(probe);
  if (info.bytes != text || (contender != Contender::Utf8 && info.encoding != refhost::kEncASCII)) {
    state.SkipWithError("CString2RB did not build the text as expected");
    return;
  }

  // The host keeps every string it made until it is restarted: restart it, with the clock
  // stopped, after 64 MiB or 4096 strings.
  const std::size_t perHost = std::clamp<std::size_t>((std::size_t{64} << 20) / bytes, 1, 4096);
  std::size_t built = 0;
  for (auto _ : state) {
    if (built++ == perHost) {
      state.PauseTiming();
      session.Restart();
      built = 1;
      state.ResumeTiming();
    }
    switch (contender) {
      case Contender::Latin1:
        benchmark::DoNotOptimize(CString2RB(text.c_str(), kREALTextEncodingWindowsLatin1));
        break;
      case Contender::Utf8:
        benchmark::DoNotOptimize(CString2RB(text.c_str(), kREALTextEncodingUTF8));
        break;
      case Contender::HostBuild:
        benchmark::DoNotOptimize(build(text.c_str(), length, refhost::kEncASCII));
        break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

const int kRegistered = [] {
  const std::pair<Contender, const char*> contenders[] = {
      {Contender::Latin1, "cstring2rb_latin1"}, {Contender::Utf8, "cstring2rb_utf8"}, {Contender::HostBuild, "host_build"}};
  for (std::size_t bytes : {std::size_t{16}, std::size_t{1} << 10, std::size_t{1} << 20}) {
    for (const auto& [contender, name] : contenders) {
      const std::string label = std::string(name) + "/" + std::to_string(bytes);
      benchmark::RegisterBenchmark(label.c_str(), [=](benchmark::State& state) { Run(state, contender, bytes); });
    }
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
