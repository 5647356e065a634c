// The filtering engine's management interface as kernel-mode callers see it: engine state and its
// notices, sessions, transactions, providers, sublayers, callout objects and filters.
#pragma once

#include "wfp/fwp_types.h"
