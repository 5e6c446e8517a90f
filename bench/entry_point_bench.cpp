// A call through an entry-point wrapper (slot already resolved) against a direct call of the
// same host function through its address: what the cached slot costs per call. Once with the
// reference host's "REALinRuntime", and once with a host function that does nothing, where the
// difference is not hidden behind the host's own work. A third form does the wrapper's work
// (read the slot, test it, call through it) inline at the call site: what a wrapper the
// compiler could inline would cost.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <string>

#include "bench_support.h"
#include "entry/host_api.h"

namespace {

using InRuntime = RBBoolean (*)();

[[gnu::noinline]] RBBoolean MinimalInRuntime() { return 1; }

void* MinimalResolver(const char* name) {
  return std::strcmp(name, "REALinRuntime") == 0 ? reinterpret_cast<void*>(&MinimalInRuntime) : nullptr;
}

enum class Call { Wrapper, Direct, InlineSlot };

void Run(benchmark::State& state, Call how, bool minimal) {
  bench::HostSession session;
  if (minimal) {
    session.Restart();
    gResolver = &MinimalResolver;
  }
  const auto function = reinterpret_cast<InRuntime>(gResolver("REALinRuntime"));
  benchmark::DoNotOptimize(REALinRuntime());  // the slot is resolved before the clock runs
  HostEntryPoint* slot = nullptr;
  for (HostEntryPoint& entry : gHostEntryPoints)
    if (std::strcmp(entry.name, "REALinRuntime") == 0) slot = &entry;
  if (slot == nullptr || slot->address.load() == nullptr) {
    state.SkipWithError("no resolved slot for REALinRuntime");
    return;
  }
  for (auto _ : state) {
    switch (how) {
      case Call::Wrapper:
        benchmark::DoNotOptimize(REALinRuntime());
        break;
      case Call::Direct: {
        InRuntime call = function;
        benchmark::DoNotOptimize(call);  // an indirect call, as through the slot
        benchmark::DoNotOptimize(call());
        break;
      }
      case Call::InlineSlot: {
        const auto call = reinterpret_cast<InRuntime>(slot->address.load(std::memory_order_relaxed));
        benchmark::DoNotOptimize(call != nullptr && call() != 0);
        break;
      }
    }
  }
}

const int kRegistered = [] {
  for (bool minimal : {false, true}) {
    const std::string host = minimal ? "minimal" : "refhost";
    benchmark::RegisterBenchmark(("wrapper/" + host).c_str(), [=](benchmark::State& s) { Run(s, Call::Wrapper, minimal); });
    benchmark::RegisterBenchmark(("direct/" + host).c_str(), [=](benchmark::State& s) { Run(s, Call::Direct, minimal); });
    benchmark::RegisterBenchmark(("inline_slot/" + host).c_str(),
                                 [=](benchmark::State& s) { Run(s, Call::InlineSlot, minimal); });
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
