// The question Corbel asks the outside driver Moriad: is its protection active?
//
// Kernel mode, PASSIVE_LEVEL (it opens a device and sends it a control).
#pragma once

// True only when \Device\Moriad_Sys opens, answers IOCTL_MORIAD_QUERY_STATE with success and
// reports a non-zero state. Every failure (no such device, a failed query) answers false, which
// opens the unload gate: without a protection driver there is nothing to guard.
bool MoriadIsProtectionActive();
