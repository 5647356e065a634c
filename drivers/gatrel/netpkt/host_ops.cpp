// The pipeline's copy of the filter driver core's adapter operations, filled by the core at
// start-up before any adapter exists, and read without a lock from then on.

#include "netpkt/adapter_host.h"

ExternalAdaptOpsTable gExternalAdaptOps;
