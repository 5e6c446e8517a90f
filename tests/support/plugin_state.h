// Puts the plug-in's globals back to their state at load, for unit tests that run many loads in
// one process: no resolver, no host version, no part name, debug off, every slot unresolved, and
// the five class records (which registration changes in place) as they were declared.
#pragma once

// The first call takes the pristine copy of the records: call it before the first load of a
// test program (every fixture's SetUp does).
void ResetPluginState();
