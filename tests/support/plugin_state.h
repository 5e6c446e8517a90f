// Puts the plug-in's globals back to their state at load, for unit tests that run many loads in
// one process: no resolver, no host version, no part name, debug off, every slot unresolved.
#pragma once

void ResetPluginState();
