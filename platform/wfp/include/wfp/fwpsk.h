// The filtering engine's run-time interface: callout registration and the routines the engine
// calls back.
#pragma once

#include "wfp/fwp_types.h"
