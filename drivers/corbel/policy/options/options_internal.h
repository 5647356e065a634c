// The options module's step, for the module table and the tests.
//
// Kernel mode, PASSIVE_LEVEL.
#pragma once

#include "km/types.h"

// The module step "Initialize_Options" (argument: the AutoInitArgs of the start): the defaults,
// then "DisableNetworkAtBoot" and "ForceUseLWFForNetPacketAccessChecks" from the Parameters key
// unless the system booted in safe mode. Always 0: a key that cannot be read leaves the defaults.
NTSTATUS Initialize_Options(void* argument);
// Releases the string options.
VOID Cleanup_Options();
