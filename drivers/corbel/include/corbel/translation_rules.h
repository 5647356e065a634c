// Corbel's export of the translation rules: the lookup the packet pipeline makes for a packet it
// may translate. A rule names the traffic by an address condition and two endpoints, A and B; a
// packet endpoint equal to the one the direction expects is translated to the other.
//
// Kernel mode. The lookup at up to DISPATCH_LEVEL, on the active configuration snapshot.
#pragma once

#include <cstddef>

#include "common/export.h"
#include "corbel/access_checks.h"
#include "corbel/net_addr.h"
#include "km/types.h"

constexpr ULONG kHardwareAddressBytes = 6;

#pragma pack(push, 1)

// One endpoint of a rule as its record stores it: the network address, then the hardware (MAC)
// address, which lookups hand out but never compare.
struct TranslationEndpoint {
  NetAddr address;
  UCHAR hardware_address[kHardwareAddressBytes];
};

#pragma pack(pop)

static_assert(sizeof(TranslationEndpoint) == 27);
static_assert(offsetof(TranslationEndpoint, hardware_address) == sizeof(NetAddr));

extern "C" {

// The first rule of the active snapshot, in load order, whose address condition matches `address`,
// whose enable byte for (direction AND 1) is set, and whose expected endpoint (A for direction 1,
// B for any other code) has the network address of `endpoint`; a rule endpoint of port 0 stands
// for every port. Only endpoint->address is read, so a caller may pass a bare NetAddr there.
// On a match *translated gets the rule's other endpoint (all 27 bytes), *actions its RuleActions
// block and *closure what keeps that block valid until it runs; a rule without a block gives a
// null block and an empty closure. *actions and *closure are cleared first.
// STATUS_NOT_FOUND, *translated untouched, when no rule matches; STATUS_INVALID_PARAMETER for a
// null argument or no active snapshot.
DRIVER_EXPORT NTSTATUS Config_TranslationRule_Lookup(const NetAddr* address, const TranslationEndpoint* endpoint,
                                                     ULONG direction, TranslationEndpoint* translated,
                                                     const UCHAR** actions, CfgReleaseClosure* closure);

}  // extern "C"
