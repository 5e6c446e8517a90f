// The loading side of the probe, run in a process of its own.
#pragma once

#include "probe_options.h"
#include "probe_report.h"

namespace probe {

// Loads `options.pluginPath` into the reference host set up as the options say and writes the
// result to standard output in the form DecodeFromChild reads. Returns the process's exit
// status: 0 when a result was written (whatever the load's verdict), kExitProbeFailed when the
// host itself failed (the reason goes to standard error).
int RunLoadingChild(const ProbeOptions& options);

}  // namespace probe
