// A small driver for counting the instructions of one load with callgrind: one load to warm up
// (lazy binding, first use of the C++ runtime), records restored, then the measured load in
// nsn_measured_load, the function scripts/callgrind.sh collects.
#include <cstdio>

#include "bench_support.h"
#include "entry/plugin_entry.h"
#include "plugin_state.h"

extern "C" void nsn_measured_load();
extern "C" [[gnu::noinline]] void nsn_measured_load() { REALPluginMain(&refhost::Host::Resolve); }

int main() {
  const bench::RecordImage pristine;
  {
    refhost::Host warmUp;
    REALPluginMain(&refhost::Host::Resolve);
  }
  pristine.Restore();
  ResetPluginState();
  refhost::Host host;
  nsn_measured_load();
  std::printf("classes registered: %zu\n", host.classes().size());
  return host.classes().size() == 5 ? 0 : 1;
}
