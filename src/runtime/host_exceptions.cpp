// Host exceptions. (Being written.)
#include "runtime/host_exceptions.h"
