// Host strings. (Being written.)
#include "runtime/host_strings.h"
