/*
 * Plays the host authentication side of Corbel's association manager, through a double built from
 * Corbel's exports. The constructor subscribes the double. push builds association records, adds
 * them through the double and lists what Corbel holds. peer_token asks Corbel for the association
 * of an address pair and returns its token ID. clear removes the associations and unsubscribes.
 * After adding or clearing, the events the double collected are printed and then dropped, so each
 * print shows only new ones. Calls go in that order: construct, push, query, then clear.
 */
#include "host/associations.h"

#include <cstdio>
#include <cstring>

#include "corbel/access_tokens.h"
#include "corbel/associations.h"
#include "km/status.h"
#include "output/report.h"
#include "records/associations.h"

namespace nphost {

namespace {

// The look-up selectors the virtual-connection manager passes.
constexpr ULONG kInboundSelector = 50;
constexpr ULONG kOutboundSelector = 13;

// "none" when the attribute list carries no address.
std::string list_text(const AddressAttributeList* list) {
  const std::optional<NetAddr> address = association_records::net_addr_of(list);
  return address ? endpoint_text(*address) : "none";
}

// Enumeration callback that prints one held record and returns success; the context argument is
// unused.
NTSTATUS print_held(SecurityAssociation* record, PVOID) {
  std::printf("nphost:   spi 0x%X, cookie %llu, direction %u, flags 0x%X, token %llu: %s <- %s\n", record->spi,
              static_cast<unsigned long long>(record->cookie), record->direction, record->flags,
              static_cast<unsigned long long>(record->access_token_id),
              list_text(association_records::local_list_of(record)).c_str(),
              list_text(association_records::remote_list_of(record)).c_str());
  return STATUS_SUCCESS;
}

}  // namespace

ExampleAssociations::ExampleAssociations(const DriverImage& corbel)
    : corbel_(corbel),
      double_(peers::hostauth::CorbelRoutines::by_name([&corbel](const char* name) { return corbel.routine<void>(name); })) {
  // A failed subscription is only reported; construction still completes.
  report_status(double_.subscribe(), "host authentication double subscribed to spAssociationMgr");
}

bool ExampleAssociations::push(const std::vector<AssociationEntry>& entries,
                               const std::function<ULONG64(const std::string&)>& token_of) {
  bool ok = true;
  for (const AssociationEntry& entry : entries) {
    // Token 0 for entries with no user, or whose user got no token (token_of returns 0 then).
    const ULONG64 token = entry.user.empty() ? 0 : token_of(entry.user);
    const std::vector<UCHAR> record = association_records::RecordBuilder()
                                          .flags(entry.flags)
                                          .direction(entry.direction)
                                          .cookie(entry.cookie)
                                          .spi(entry.spi)
                                          .access_token_id(token)
                                          .local(entry.local)
                                          .remote(entry.remote)
                                          .build();
    // snprintf truncates the label to 159 characters plus its terminator.
    char what[160];
    std::snprintf(what, sizeof what, "association spi 0x%X %s <- %s for %s pushed", entry.spi,
                  endpoint_text(entry.local).c_str(), endpoint_text(entry.remote).c_str(),
                  entry.user.empty() ? "no user" : entry.user.c_str());
    // Each add's status is folded in, and one failure does not stop later entries.
    ok &= report_status(double_.add(record), what);
  }
  print_events();
  std::printf("nphost: associations held, newest first:\n");
  auto* enumerate = corbel_.routine<decltype(Config_Association_Enumerate)>("Config_Association_Enumerate");
  // report_status runs first, so the enumeration is reported even after a failed add. The result
  // is true only if every add and the enumeration succeeded.
  return report_status(enumerate(print_held, nullptr), "Config_Association_Enumerate") && ok;
}

ULONG64 ExampleAssociations::peer_token(bool inbound, const NetAddr& local, const NetAddr& remote) const {
  auto* lookup = corbel_.routine<decltype(Config_Association_LookupByAddresses)>("Config_Association_LookupByAddresses");
  auto* release = corbel_.routine<decltype(ReleaseAccessTokenRef)>("ReleaseAccessTokenRef");
  SecurityAssociation* record = nullptr;
  ULONG result = 0;
  // Inbound uses kInboundSelector with flag 1; outbound uses kOutboundSelector with flag 0.
  const NTSTATUS status = lookup(inbound ? kInboundSelector : kOutboundSelector, inbound ? 1 : 0, &local, &remote, 0,
                                 nullptr, &result, &record);
  ULONG64 token = 0;
  // A null record yields token 0. A found record holds a reference, dropped right after its token
  // ID is read.
  if (record != nullptr) {
    token = record->access_token_id;
    release(reinterpret_cast<AccessToken*>(record));  // any object of Corbel's
  }
  std::printf("nphost: association of %s <- %s: 0x%08X, result %lu, token %llu\n", endpoint_text(local).c_str(),
              endpoint_text(remote).c_str(), static_cast<ULONG>(status), static_cast<unsigned long>(result),
              static_cast<unsigned long long>(token));
  return token;
}

bool ExampleAssociations::clear() {
  // Only the clear's status is returned; unsubscribing is reported but does not affect the result.
  const bool ok = report_status(double_.clear(), "associations cleared");
  print_events();
  report_status(double_.unsubscribe(), "host authentication double unsubscribed");
  return ok;
}

void ExampleAssociations::print_events() {
  for (const peers::hostauth::Event& event : double_.events()) {
    std::printf("nphost: association event %s: spi 0x%X, cookie %llu, at IRQL %u\n",
                event.event == kAssociationAdded ? "added" : "removed", event.spi,
                static_cast<unsigned long long>(event.cookie), event.irql);
  }
  // Dropping the printed events keeps the next print_events to later events only.
  double_.clear_events();
}

}  // namespace nphost
