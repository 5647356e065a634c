/*
 * Checks Corbel's recording of outbound packet identifications from end to end, when the active
 * features ask for it. One association is pushed for a TCP pair, and a list of four outbound
 * packets is classified through the WFP engine. The association is then looked up twice by its
 * addresses with identification 11, and each answer is checked against the result expected for
 * that turn. Every step's outcome is combined into the returned flag with &=, so a later success
 * does not hide an earlier failure. The association is deleted by SPI at the end whatever the
 * look-ups answered.
 */
#include "packet_ids.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "corbel/access_tokens.h"
#include "corbel/associations.h"
#include "corbel/config.h"
#include "host/associations.h"
#include "hostauth/hostauth.h"
#include "output/report.h"
#include "packets/outbound_packets.h"
#include "records/associations.h"
#include "wfp/control/engine.h"

namespace nphost {

namespace {

using packet_lists::ipv4;
using packet_lists::tcp_packet;

// The pair with an association, and another without.
constexpr uint32_t kLocal = ipv4(10, 0, 0, 5);
constexpr uint32_t kPeer = ipv4(192, 0, 2, 80);
constexpr uint32_t kOtherPeer = ipv4(198, 51, 100, 7);
constexpr uint16_t kLocalPort = 49200;
constexpr uint16_t kPeerPort = 443;
constexpr ULONG kSpi = 0x5001;
// Active features bits 3 and 4: Gatrel records the identifications of outbound packets.
constexpr ULONG kPacketIdFeatures = 0x18;
// The flags and direction byte Gatrel stores outbound identifications with.
constexpr ULONG kOutboundFlags = 3;
constexpr UCHAR kOutboundDirection = 0;

// The host-order value is copied into address.address as raw bytes, in the same form that kLocal
// and the other constants are given to tcp_packet.
NetAddr tcp_net_addr(uint32_t host_order, uint16_t port) {
  NetAddr address{};
  std::memcpy(address.address, &host_order, sizeof host_order);
  address.protocol = packet_lists::kTcp;
  address.port = port;
  address.family = kNetAddrFamilyIPv4;
  return address;
}

// Names the three look-up results the checks expect; any other value prints as "?".
const char* result_text(ULONG result) {
  switch (result) {
    case kSaLookupNone:
      return "none";
    case kSaLookupFound:
      return "found";
    case kSaLookupFoundPacketId:
      return "found with the identification";
    default:
      return "?";
  }
}

}  // namespace

bool report_packet_ids(const DriverImage& corbel) {
  const ULONG features = corbel.routine<decltype(Config_Get_Active_Features)>("Config_Get_Active_Features")(nullptr);
  // Either bit is enough, since 0x18 masks bits 3 and 4: features 0x08 or 0x10 alone run the
  // check. Only when neither bit is set is the check skipped, and that counts as a success.
  if ((features & kPacketIdFeatures) == 0) {
    std::printf("nphost: packet identifications: the active features (0x%lX) do not ask for them\n",
                static_cast<unsigned long>(features));
    return true;
  }
  peers::hostauth::HostAuth host_auth(
      peers::hostauth::CorbelRoutines::by_name([&corbel](const char* name) { return corbel.routine<void>(name); }));
  const NetAddr local = tcp_net_addr(kLocal, kLocalPort);
  const NetAddr remote = tcp_net_addr(kPeer, kPeerPort);
  bool ok =
      report_status(host_auth.add(association_records::RecordBuilder().spi(kSpi).local(local).remote(remote).build()),
                    "association spi 0x5001 " + endpoint_text(local) + " <- " + endpoint_text(remote) + " pushed");

  // Two groups: identifications 10 to 12 to the peer, 7 to the other, each stored for its pair
  // (Corbel has no association for the other).
  std::printf("nphost: outbound packets at OUTBOUND_IPPACKET_V4, identifications 10, 11, 12 to %s, 7 to %s\n",
              endpoint_text(remote).c_str(), endpoint_text(tcp_net_addr(kOtherPeer, kPeerPort)).c_str());
  {
    // The list exists only inside this block. classify is given its first packet and the
    // association's own pair, although the last packet goes to kOtherPeer.
    ndis::control::BuiltLists list = packet_lists::outbound_list(
        {tcp_packet(kLocal, kLocalPort, kPeer, kPeerPort, 10), tcp_packet(kLocal, kLocalPort, kPeer, kPeerPort, 11),
         tcp_packet(kLocal, kLocalPort, kPeer, kPeerPort, 12),
         tcp_packet(kLocal, kLocalPort, kOtherPeer, kPeerPort, 7)});
    wfp::control::classify(packet_lists::outbound_ipv4_request(list.first(), kLocal, kPeer));
  }

  auto* lookup = corbel.routine<decltype(Config_Association_LookupByAddresses)>("Config_Association_LookupByAddresses");
  auto* release = corbel.routine<decltype(ReleaseAccessTokenRef)>("ReleaseAccessTokenRef");
  const USHORT identification = 11;
  // The two calls are identical and differ only in the result they expect, so their order matters:
  // the first is expected to use up the stored identification.
  for (ULONG expected : {kSaLookupFoundPacketId, kSaLookupFound}) {
    SecurityAssociation* record = nullptr;
    ULONG result = kSaLookupNone;
    const NTSTATUS status =
        lookup(kOutboundFlags, kOutboundDirection, &local, &remote, 0, &identification, &result, &record);
    // A found record is given back through the access-token release whatever result the look-up
    // reported.
    if (record != nullptr) release(reinterpret_cast<AccessToken*>(record));  // any object of Corbel's
    char what[160];
    std::snprintf(what, sizeof what, "look-up of identification 0x%04x: 0x%08X, result %lu (%s)", identification,
                  static_cast<ULONG>(status), static_cast<unsigned long>(result), result_text(result));
    // A look-up passes only if the call succeeded and its result is the one expected for this
    // turn.
    ok &= report(NT_SUCCESS(status) && result == expected, what);
  }
  ok &= report_status(host_auth.delete_by_spi(kSpi), "association spi 0x5001 deleted");
  return ok;
}

}  // namespace nphost
