// Addresses and address conditions as text, for the policy compiler and the tests.
//
// An address: "10.0.0.7", "2001:db8::1", or "" for an address without a family. A condition:
//
//   <address part> [tcp | udp | proto N] [port P | port P-Q]
//
// where the address part is `any` (any family), `any4`, `any6`, `unspec` (only an address without
// a family), `A` (exactly A), `A/len` or `A mask M` (A under a mask), or `A-B` (A to B inclusive),
// IPv4 or IPv6. Protocol and ports left out mean any. A translation rule's endpoint:
//
//   <address | unspec> [tcp | udp | proto N] [port P] [mac XX:XX:XX:XX:XX:XX]
//
// where a port left out is 0 (in a rule: every port) and a hardware address left out is zero.
//
// Ordinary C++: values, exceptions for malformed text.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corbel/net_addr.h"
#include "corbel/translation_rules.h"

namespace sd87::writer {

// Malformed address or condition text: the message says what is wrong.
class MalformedAddress : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The address in the stored encoding, with its family; port and protocol 0.
NetAddr parse_net_addr(std::string_view text);

NetAddrCondition parse_net_addr_condition(std::string_view text);

// The text parse_net_addr_condition turns back into the same condition, the reserved bytes aside
// ("A/len" for a mask of leading ones); nullopt for a condition no text gives (an unknown kind or
// family, address bytes a kind does not read that are not zero).
std::optional<std::string> format_net_addr_condition(const NetAddrCondition& condition);

TranslationEndpoint parse_translation_endpoint(std::string_view text);
// The text that parses back to the same 27 bytes; nullopt when none does (an unknown family,
// address bytes the family does not use that are not zero).
std::optional<std::string> format_translation_endpoint(const TranslationEndpoint& endpoint);

}  // namespace sd87::writer
