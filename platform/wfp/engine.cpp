// The filtering-engine stand-in: one engine per process.

#include "wfp/control/engine.h"
