// Test control of the filtering-engine stand-in: its service state, failure and wait knobs, the
// classify driver and a read-out of the objects it holds.
#pragma once

#include "wfp/fwpmk.h"
#include "wfp/fwpsk.h"
