// One load of the plug-in on the reference host: REALPluginMain with the five classes, each
// iteration a true first load (records restored, plug-in state reset, a fresh host, all with
// the clock stopped). Once called directly, once through the host's runMain, which also
// captures the diagnostics and so lets each load be checked for a clean, fault-free run.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench_support.h"
#include "entry/plugin_entry.h"
#include "plugin_state.h"

namespace {

// Taken on first use, inside the first benchmark, before its first load: the records'
// initialisers have all run by then (not so while benchmarks are being registered).
const bench::RecordImage& Pristine() {
  static const bench::RecordImage image;
  return image;
}

void Run(benchmark::State& state, bool throughRunMain) {
  const bench::RecordImage& pristine = Pristine();
  std::unique_ptr<refhost::Host> host;
  for (auto _ : state) {
    state.PauseTiming();
    if (host != nullptr && (host->classes().size() != 5 || !host->takeDiagnostics().empty())) {
      state.SkipWithError("a load did not register the five classes cleanly");
      break;
    }
    host.reset();
    pristine.Restore();
    ResetPluginState();
    host = std::make_unique<refhost::Host>();
    state.ResumeTiming();
    if (throughRunMain) {
      host->runMain(&REALPluginMain);
    } else {
      REALPluginMain(&refhost::Host::Resolve);
    }
  }
}

const int kRegistered = [] {
  benchmark::RegisterBenchmark("plugin_main/direct", [](benchmark::State& s) { Run(s, false); });
  benchmark::RegisterBenchmark("plugin_main/run_main", [](benchmark::State& s) { Run(s, true); });
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
