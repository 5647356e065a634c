// A fast pseudo-random generator for dropping packets at random (module "Initialize_SimpleRand"):
// xorshift128, one state per processor for processors 0 to 31 and one shared state under a spin
// lock, each state's output XORed with a seed word derived from the time of start-up. Not for
// anything that needs unpredictable numbers.
//
// Kernel mode: the module's steps at PASSIVE_LEVEL; SimpleRand_Next up to DISPATCH_LEVEL.
#pragma once

#include "km/types.h"

NTSTATUS Initialize_SimpleRand();
VOID Cleanup_SimpleRand();

// The next number. At DISPATCH_LEVEL on processors 0 to 31 from that processor's state without a
// lock (the thread cannot move there); otherwise from the shared state under its lock.
ULONG SimpleRand_Next();
