// The replay's security associations. See replay_associations.h.

#include "replay_associations.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "corbel/access_tokens.h"
#include "inputs/list_lines.h"
#include "output/report.h"
#include "record_text/endpoint_text.h"
#include "records/access_tokens.h"
#include "records/associations.h"

namespace nphost {

// double_ is given a lookup that resolves each named routine from the Corbel image.
ReplayAssociations::ReplayAssociations(const DriverImage& corbel, const HostDescription& host)
    : corbel_(corbel), host_(host), double_(peers::hostauth::CorbelRoutines::by_name([&corbel](const char* name) {
        return corbel.routine<void>(name);
      })) {
  // Makes one access token for each association line, built from its user name and each of its
  // SIDs.
  auto* create = corbel.routine<decltype(CreateNewAccessToken)>("CreateNewAccessToken");
  for (const HostAssociation& association : host.associations) {
    access_token_records::RecordBuilder builder;
    builder.user_name(association.user_name);
    for (const CheckSid& sid : association.sids) {
      builder.user_sid(access_token_records::sid_bytes(sid.authority, sid.sub_authorities));
    }
    const std::vector<uint8_t> record = builder.build();
    ULONG64 id = 0;
    const NTSTATUS status = create(reinterpret_cast<const AccessTokenRecord*>(record.data()), &id);
    // ok_ stays false once any step fails, but the loop goes on with the remaining associations.
    ok_ &= report_status(status, "access token " + std::to_string(id) + " of " + narrow(association.user_name) +
                                     ", the user of peer " + association.recorded.text());
    // Only tokens that were created are kept, so token_of gives 0 for a failed user and push
    // refuses that peer's conversations.
    if (NT_SUCCESS(status)) tokens_.push_back({&association, id});
  }
  // Transforms are pushed after the tokens exist, so their records can carry the association's
  // token.
  for (const HostTransform& transform : host.transforms) push_transform(transform);
}

ReplayAssociations::~ReplayAssociations() {
  // The double is cleared only when at least one add was tried.
  if (pushed_) report_status(double_.clear(), "the replay's associations cleared");
  // Every kept token is deleted, whatever happened to the associations.
  auto* remove = corbel_.routine<decltype(DeleteAccessTokenByID)>("DeleteAccessTokenByID");
  for (const Token& token : tokens_)
    report_status(remove(token.id), "access token " + std::to_string(token.id) + " deleted");
}

// Matches by pointer identity, so the argument must point into the same host's association list; 0
// stands for no token.
ULONG64 ReplayAssociations::token_of(const HostAssociation* association) const {
  const auto token = std::find_if(tokens_.begin(), tokens_.end(),
                                  [association](const Token& t) { return t.association == association; });
  return token != tokens_.end() ? token->id : 0;
}

// The flow's outbound association (direction byte 0, flags 0x1 and 0x8: its packets go out
// transformed without recorded identifications) and its inbound one (1 and 0x2), both protecting
// their packets.
void ReplayAssociations::push_transform(const HostTransform& transform) {
  const HostPeer* peer = host_.peer(transform.recorded);
  const HostNic* nic = host_.nic_for(hostsim::kFamilyV4);
  const HostAssociation* association = host_.association(transform.recorded);
  // A transform with no association line gets token 0.
  const ULONG64 token = association != nullptr ? token_of(association) : 0;
  const NetAddr local = association_records::ipv4_endpoint(nic->ipv4->v4_host_order(), transform.host_port,
                                                           transform.protocol);
  const NetAddr remote =
      association_records::ipv4_endpoint(peer->address.v4_host_order(), transform.peer_port, transform.protocol);
  // Each transform yields two records, outbound first, using spi_out and then spi_in, and each SPI
  // is also its cookie.
  for (const bool inbound : {false, true}) {
    const ULONG spi = inbound ? transform.spi_in : transform.spi_out;
    const std::vector<UCHAR> record = association_records::RecordBuilder()
                                          .flags(inbound ? 0x2 : 0x9)
                                          .direction(inbound ? 1 : 0)
                                          .cookie(spi)
                                          .spi(spi)
                                          .access_token_id(token)
                                          .protection_mode(kSaProtectOutbound | kSaProtectInbound)
                                          .transforms(transform.settings)
                                          .pipeline_keys(0, transform.key1)
                                          .pipeline_keys(1, transform.key2)
                                          .local(local)
                                          .remote(remote)
                                          .build();
    // Set before the add, so the destructor still clears after a failed add.
    pushed_ = true;
    char spi_text[16];
    // A 16-byte buffer holds "0x" plus up to eight hex digits and the terminator, for example
    // "0x7001".
    std::snprintf(spi_text, sizeof spi_text, "0x%X", spi);
    ok_ &= report_status(double_.add(record), std::string(inbound ? "inbound" : "outbound") + " association " +
                                                 spi_text + " " + endpoint_text(local) + " <- " +
                                                 endpoint_text(remote) + ", transformed");
  }
}

bool ReplayAssociations::push(const hostsim::Address& recorded, bool inbound, const NetAddr& local,
                              const NetAddr& remote) {
  const HostAssociation* association = host_.association(recorded);
  // A peer with no association line needs nothing, and this counts as success.
  if (association == nullptr) return true;
  // A flow with a transform has its associations for the whole capture.
  if (host_.transform(recorded, local.protocol, local.port, remote.port) != nullptr) return true;
  const ULONG64 token = token_of(association);
  // The user's token was never created, so this conversation cannot get its association.
  if (token == 0) return false;
  // Conversation SPIs count up from 0x7001: the first push uses 0x7001 and the next 0x7002,
  // whether or not the add succeeds.
  const ULONG spi = next_spi_++;
  const std::vector<UCHAR> record = association_records::RecordBuilder()
                                        .flags(inbound ? 0x2 : 0x1)
                                        .direction(inbound ? 1 : 0)
                                        .cookie(spi)
                                        .spi(spi)
                                        .access_token_id(token)
                                        .local(local)
                                        .remote(remote)
                                        .build();
  pushed_ = true;
  const bool pushed =
      report_status(double_.add(record), "association " + std::to_string(spi) + " " + endpoint_text(local) + " <- " +
                                             endpoint_text(remote) + " for " + narrow(association->user_name));
  // A failed push both fails this call and clears ok_ for the whole replay.
  ok_ &= pushed;
  return pushed;
}

}  // namespace nphost
