// The notification classes and the part's registration routine. (Classes not yet declared.)
#include "entry/plugin_entry.h"

void RegisterPartClasses() noexcept { PluginPartInit("NSNotification"); }
