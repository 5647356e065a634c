// Addresses and address conditions for tests: `NetAddr` from its text ("10.0.0.7", "2001:db8::1",
// or "" for an address without a family) and `NetAddrCondition` built by kind, in the stored
// encoding (IPv4 as a host-order number, IPv6 in network order).
//
// Ordinary C++: values, exceptions for misuse.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "corbel/net_addr.h"

namespace sd87_testing {

using Bytes = std::vector<uint8_t>;

// The address, its port and protocol; throws std::invalid_argument for text that is neither an
// IPv4 nor an IPv6 address.
NetAddr net_addr(std::string_view text, uint16_t port = 0, uint8_t protocol = 0);

// A condition, built by kind; ports and protocol default to any.
class ConditionBuilder {
 public:
  // Kind 3, of `family` (0: any family).
  static ConditionBuilder any(uint16_t family = kNetAddrFamilyUnset);
  // Kind 0 of the address's family ("" gives family 0: only addresses without a family match).
  static ConditionBuilder exact(std::string_view address);
  // Kind 1: address and mask, of the address's family.
  static ConditionBuilder masked(std::string_view address, std::string_view mask);
  // Kind 2: lower and upper bounds, of the lower bound's family.
  static ConditionBuilder range(std::string_view lower, std::string_view upper);

  ConditionBuilder& kind(uint32_t value);
  ConditionBuilder& family(uint16_t value);
  ConditionBuilder& ports(uint16_t lowest, uint16_t highest);
  ConditionBuilder& protocol(uint8_t value);

  const NetAddrCondition& get() const { return condition_; }
  operator const NetAddrCondition&() const { return condition_; }

 private:
  ConditionBuilder() = default;
  // The address (or lower bound) and the mask (or upper bound); the family is the first one's.
  static ConditionBuilder two_addresses(uint32_t kind, std::string_view address, std::string_view second);
  NetAddrCondition condition_{};
};

}  // namespace sd87_testing
