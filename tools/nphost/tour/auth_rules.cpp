// nphost: the authentication answers and the current server policy, through Corbel's exports.

#include "auth_rules.h"

#include <cstdio>
#include <string>

#include "corbel/auth_rules.h"
#include "km/status.h"
#include "sd87/net_addr_text.h"

namespace nphost {
namespace {

// How many bytes of the current policy are printed: the policy data up to the 8 bytes the packet
// pipeline keeps, and those.
constexpr ULONG kShownPolicyBytes = kServerAuthPolicyPacketValueOffset + kServerAuthPolicyPacketValueSize;

// The address text is parsed first, then the port and TCP are set on the result, so any port or
// protocol the parse set is replaced.
NetAddr tcp_endpoint(const std::string& address, unsigned short port) {
  NetAddr endpoint = sd87::writer::parse_net_addr(address);
  endpoint.port = port;
  endpoint.protocol = kIpProtocolTcp;
  return endpoint;
}

// Lowercase hex without separators. For example, AB 01 gives "ab01".
std::string hex(const UCHAR* bytes, ULONG length) {
  std::string text;
  char digits[3];
  for (ULONG n = 0; n < length; ++n) {
    std::snprintf(digits, sizeof digits, "%02x", bytes[n]);
    text += digits;
  }
  return text;
}

}  // namespace

bool report_auth_rules(const DriverImage& corbel, const std::vector<AuthPairQuery>& pairs) {
  auto* is_required = corbel.routine<decltype(Config_AuthRule_Is_Auth_Required2)>("Config_AuthRule_Is_Auth_Required2");
  auto* get_current =
      corbel.routine<decltype(Config_ServerAuthPolicy_GetCurrent)>("Config_ServerAuthPolicy_GetCurrent");
  auto* free_policy = corbel.routine<decltype(Config_ServerAuthPolicy_Free)>("Config_ServerAuthPolicy_Free");

  bool ok = true;
  for (const AuthPairQuery& pair : pairs) {
    const NetAddr server = tcp_endpoint(pair.server, pair.server_port);
    const NetAddr client = tcp_endpoint(pair.client, pair.client_port);
    UCHAR required = 0;
    ULONG flags = 0;
    // The rule name is a UTF-16 literal passed as PCWSTR. The remaining inputs and the outputs not
    // shown are null or 0.
    const NTSTATUS status = is_required(nullptr, reinterpret_cast<PCWSTR>(u"NDIS_Auth"), nullptr, &server, &client, 0,
                                        0, &required, &flags, nullptr, nullptr);
    // The packet pipeline drops unauthenticated packets of a mandatory rule that is not deferred.
    const bool mandatory = (flags & AUTH_RULE_MANDATORY) != 0 && (flags & AUTH_RULE_DEFERRED) == 0;
    std::printf("nphost: auth NDIS_Auth %s tcp %u from %s tcp %u: 0x%08X, required %u, flags 0x%X%s\n",
                pair.server.c_str(), pair.server_port, pair.client.c_str(), pair.client_port,
                static_cast<unsigned>(status), required, static_cast<unsigned>(flags), mandatory ? " (mandatory)" : "");
    // A failed query marks the result false, but the remaining pairs are still queried and
    // printed.
    ok &= NT_SUCCESS(status);
  }

  UCHAR* policy = nullptr;
  const NTSTATUS status = get_current(&policy);
  // No current policy is a normal answer and does not fail the report.
  if (status == STATUS_NOT_FOUND) {
    std::printf("nphost: current server policy: none\n");
  } else if (NT_SUCCESS(status)) {
    // Prints exactly kShownPolicyBytes from the start of the policy, however long the policy data
    // is.
    std::printf("nphost: current server policy: %s\n", hex(policy, kShownPolicyBytes).c_str());
  } else {
    std::printf("nphost: current server policy: 0x%08X\n", static_cast<unsigned>(status));
    ok = false;
  }
  // The free routine gets the policy's address in every case, whatever get_current returned.
  free_policy(&policy);
  return ok;
}

}  // namespace nphost
