/*
 * Builds the tests' addresses and address conditions. Address text goes through the writer's
 * parser, which fills the family and address bytes, and the port and protocol are then set on the
 * result. ConditionBuilder's factories set the kind and fill one or two address fields through
 * set_address, each call of which also overwrites the family. The chained setters change single
 * fields and return the builder.
 */
#include "testing/sd87/net_addr.h"

#include <cstring>
#include <stdexcept>

#include "sd87/net_addr_text.h"

namespace sd87_testing {

// Whatever parse_net_addr throws for bad text propagates from here unchanged.
NetAddr net_addr(std::string_view text, uint16_t port, uint8_t protocol) {
  NetAddr address = sd87::writer::parse_net_addr(text);
  address.port = port;
  address.protocol = protocol;
  return address;
}

namespace {

// One of the condition's two addresses, and the family it gives the condition.
void set_address(NetAddrCondition& condition, UCHAR (&field)[kNetAddrBytes], std::string_view text) {
  const NetAddr address = net_addr(text);
  std::memcpy(field, address.address, kNetAddrBytes);
  condition.family = address.family;
}

}  // namespace

// Only the kind and the family are set; the address and the mask keep the zeros of condition_'s
// value initialization.
ConditionBuilder ConditionBuilder::any(uint16_t family) {
  ConditionBuilder builder;
  builder.condition_.kind = NET_ADDR_ANY;
  builder.condition_.family = family;
  return builder;
}

ConditionBuilder ConditionBuilder::exact(std::string_view address) {
  ConditionBuilder builder;
  builder.condition_.kind = NET_ADDR_EXACT;
  set_address(builder.condition_, builder.condition_.address, address);
  return builder;
}

ConditionBuilder ConditionBuilder::masked(std::string_view address, std::string_view mask) {
  return two_addresses(NET_ADDR_MASKED, address, mask);
}

ConditionBuilder ConditionBuilder::range(std::string_view lower, std::string_view upper) {
  return two_addresses(NET_ADDR_RANGE, lower, upper);
}

ConditionBuilder ConditionBuilder::two_addresses(uint32_t kind, std::string_view address, std::string_view second) {
  ConditionBuilder builder;
  builder.condition_.kind = kind;
  set_address(builder.condition_, builder.condition_.mask, second);
  set_address(builder.condition_, builder.condition_.address, address);
  return builder;
}

ConditionBuilder& ConditionBuilder::kind(uint32_t value) {
  condition_.kind = value;
  return *this;
}

ConditionBuilder& ConditionBuilder::family(uint16_t value) {
  condition_.family = value;
  return *this;
}

// The values are stored as given, with no check that lowest is at most highest.
ConditionBuilder& ConditionBuilder::ports(uint16_t lowest, uint16_t highest) {
  condition_.lowest_port = lowest;
  condition_.highest_port = highest;
  return *this;
}

ConditionBuilder& ConditionBuilder::protocol(uint8_t value) {
  condition_.protocol = value;
  return *this;
}

}  // namespace sd87_testing
