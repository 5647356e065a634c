// The options module's step, for the module table and the tests, and the tests' hook.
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

// Makes a subscription beyond `limit` subscribers fail as one beyond kOptionsMaxSubscribers does,
// and returns the limit it replaced: a test reaches the limit in a few hundred subscriptions. Only
// while no subscription is in progress.
ULONG Options_SetSubscriberLimitForTesting(ULONG limit);
