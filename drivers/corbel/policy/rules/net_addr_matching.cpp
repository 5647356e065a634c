// Address matching: Matching_MatchNetAddr and the two variants the rule loops use. Every rule
// check of the system goes through these, inline in a loop over thousands of rules, so they only
// compare bytes they already have.
//
// Kernel mode, any IRQL up to DISPATCH_LEVEL; no side effects.

#include "net_addr_matching.h"

#include "km/rtl.h"

namespace {

// An IPv4 address as the number it is stored as (host order).
ULONG ipv4_number(const UCHAR* address) {
  ULONG number = 0;
  // Copying rather than casting keeps the read valid at any alignment of `address`.
  RtlCopyMemory(&number, address, sizeof number);
  return number;
}

// An IPv6 address as its two big-endian 64-bit halves.
struct Ipv6Number {
  ULONG64 high;
  ULONG64 low;
};

ULONG64 big_endian64(const UCHAR* bytes) {
  ULONG64 value = 0;
  // Each byte is shifted in below the earlier ones, so the first byte is the most significant:
  // bytes 20 01 0d b8 00 00 00 00 give 0x20010DB800000000.
  for (ULONG i = 0; i < 8; ++i) value = value << 8 | bytes[i];
  return value;
}

Ipv6Number ipv6_number(const UCHAR* address) { return {big_endian64(address), big_endian64(address + 8)}; }

// This is 128-bit unsigned a <= b. The high halves decide unless they are equal, and then the low
// halves decide.
bool ipv6_less_or_equal(Ipv6Number a, Ipv6Number b) { return a.high < b.high || (a.high == b.high && a.low <= b.low); }

bool port_passes(const NetAddrCondition* condition, const NetAddr* address) {
  // Ports 0 to 0 take every port. Otherwise the range is inclusive, so an inverted one such as 80
  // to 0 holds no port at all, not even 0 or 80.
  if (condition->lowest_port == 0 && condition->highest_port == 0) return true;
  return condition->lowest_port <= address->port && address->port <= condition->highest_port;
}

bool protocol_passes(const NetAddrCondition* condition, const NetAddr* address) {
  return condition->protocol == 0 || condition->protocol == address->protocol;
}

bool exact_passes(const NetAddrCondition* condition, const NetAddr* address) {
  switch (condition->family) {
    // This case is reached only when the address has no family either, because address_passes has
    // already required equal families.
    case kNetAddrFamilyUnset:
      return true;
    case kNetAddrFamilyIPv4:
      return ipv4_number(condition->address) == ipv4_number(address->address);
    case kNetAddrFamilyIPv6:
      return RtlEqualMemory(condition->address, address->address, kNetAddrBytes);
    default:
      return false;
  }
}

bool masked_passes(const NetAddrCondition* condition, const NetAddr* address) {
  // There is no case for an unset family, so a masked condition without a family matches nothing.
  switch (condition->family) {
    case kNetAddrFamilyIPv4: {
      const ULONG mask = ipv4_number(condition->mask);
      return (ipv4_number(condition->address) & mask) == (ipv4_number(address->address) & mask);
    }
    case kNetAddrFamilyIPv6: {
      const Ipv6Number mask = ipv6_number(condition->mask);
      const Ipv6Number wanted = ipv6_number(condition->address);
      const Ipv6Number given = ipv6_number(address->address);
      // Each half is masked on its own, so the mask need not be a prefix. A /32 mask has all its
      // ones in the high half, and the low halves then compare as 0 == 0.
      return (wanted.high & mask.high) == (given.high & mask.high) && (wanted.low & mask.low) == (given.low & mask.low);
    }
    default:
      return false;
  }
}

bool address_passes(const NetAddrCondition* condition, const NetAddr* address) {
  // Kind ANY tests the family alone. An unset family takes every address, and any other family
  // takes only addresses of that family.
  if (condition->kind == NET_ADDR_ANY) {
    return condition->family == kNetAddrFamilyUnset || condition->family == address->family;
  }
  // For every other kind the families must be equal, so the tests below only ever see an address
  // of the condition's own family.
  if (condition->family != address->family) return false;
  switch (condition->kind) {
    case NET_ADDR_EXACT:
      return exact_passes(condition, address);
    case NET_ADDR_MASKED:
      return masked_passes(condition, address);
    case NET_ADDR_RANGE:
      // A range condition keeps its lower bound in `address` and its upper bound in `mask`.
      return Matching_MatchNetAddrRange(address, condition->address, condition->mask, condition->family);
    default:
      return false;
  }
}

bool is_unspecified(const NetAddr* address) {
  static constexpr UCHAR kZero[kNetAddrBytes] = {};
  switch (address->family) {
    case kNetAddrFamilyUnset:
      return true;
    case kNetAddrFamilyIPv4:
      return ipv4_number(address->address) == 0;
    case kNetAddrFamilyIPv6:
      return RtlEqualMemory(address->address, kZero, kNetAddrBytes);
    default:
      return false;
  }
}

}  // namespace

BOOLEAN Matching_MatchNetAddrRange(const NetAddr* address, const UCHAR* lower, const UCHAR* upper, USHORT family) {
  switch (family) {
    case kNetAddrFamilyIPv4: {
      const ULONG value = ipv4_number(address->address);
      return ipv4_number(lower) <= value && value <= ipv4_number(upper);
    }
    case kNetAddrFamilyIPv6: {
      const Ipv6Number value = ipv6_number(address->address);
      // Both bounds are inclusive, and with inverted bounds no value can pass both tests.
      return ipv6_less_or_equal(ipv6_number(lower), value) && ipv6_less_or_equal(value, ipv6_number(upper));
    }
    default:
      return FALSE;
  }
}

BOOLEAN Matching_MatchNetAddrOrUnspecified(const NetAddrCondition* condition, const NetAddr* address) {
  if (is_unspecified(address)) return port_passes(condition, address) && protocol_passes(condition, address);
  return Matching_MatchNetAddr(condition, address) != 0;
}

extern "C" UCHAR Matching_MatchNetAddr(const NetAddrCondition* condition, const NetAddr* address) {
  // The order is port, then address, then protocol, and each failure skips the rest; the result is
  // 1 or 0 as a UCHAR.
  return port_passes(condition, address) && address_passes(condition, address) && protocol_passes(condition, address)
             ? 1
             : 0;
}
