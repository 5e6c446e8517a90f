// A call through an entry-point wrapper (slot already resolved) against a direct call of the
// same host function through its address: what the cached slot costs per call. Once with the
// reference host's "REALinRuntime", and once with a host function that does nothing, where the
// difference is not hidden behind the host's own work.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench_support.h"
#include "entry/host_api.h"

namespace {

using InRuntime = RBBoolean (*)();

[[gnu::noinline]] RBBoolean MinimalInRuntime() { return 1; }

void* MinimalResolver(const char* name) {
  return std::strcmp(name, "REALinRuntime") == 0 ? reinterpret_cast<void*>(&MinimalInRuntime) : nullptr;
}

void Run(benchmark::State& state, bool direct, bool minimal) {
  bench::HostSession session;
  if (minimal) {
    session.Restart();
    gResolver = &MinimalResolver;
  }
  const auto function = reinterpret_cast<InRuntime>(gResolver("REALinRuntime"));
  benchmark::DoNotOptimize(REALinRuntime());  // the slot is resolved before the clock runs
  for (auto _ : state) {
    if (direct) {
      InRuntime call = function;
      benchmark::DoNotOptimize(call);  // an indirect call, as through the slot
      benchmark::DoNotOptimize(call());
    } else {
      benchmark::DoNotOptimize(REALinRuntime());
    }
  }
}

const int kRegistered = [] {
  benchmark::RegisterBenchmark("wrapper/refhost", [](benchmark::State& s) { Run(s, false, false); });
  benchmark::RegisterBenchmark("direct/refhost", [](benchmark::State& s) { Run(s, true, false); });
  benchmark::RegisterBenchmark("wrapper/minimal", [](benchmark::State& s) { Run(s, false, true); });
  benchmark::RegisterBenchmark("direct/minimal", [](benchmark::State& s) { Run(s, true, true); });
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
