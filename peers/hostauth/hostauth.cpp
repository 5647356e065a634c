// The host-authentication double: Corbel's association routines, called as the driver calls them,
// and the events it hears. Events may come on several threads at once, and "removed" ones under
// Corbel's spin lock: the callback only copies a few fields under a mutex of the double's own.

#include "hostauth/hostauth.h"

#include "km/irql.h"
#include "km/status.h"
#include "peers/corbel_lookup.h"

namespace peers::hostauth {

// Each find_routine throws on the first name the lookup lacks, in this order, so a table is either
// complete or never returned.
CorbelRoutines CorbelRoutines::by_name(const std::function<void*(const char* name)>& lookup) {
  CorbelRoutines routines;
  routines.add = find_routine<decltype(routines.add)>(lookup, "Config_Association_Add");
  routines.delete_by_spi = find_routine<decltype(routines.delete_by_spi)>(lookup, "Config_Association_DeleteBySPI");
  routines.delete_by_cookie =
      find_routine<decltype(routines.delete_by_cookie)>(lookup, "Config_Association_DeleteByIntCookie");
  routines.clear = find_routine<decltype(routines.clear)>(lookup, "Config_Association_Clear");
  routines.subscribe = find_routine<decltype(routines.subscribe)>(lookup, "AssociationMgr_Subscribe_Events");
  routines.unsubscribe = find_routine<decltype(routines.unsubscribe)>(lookup, "AssociationMgr_Unsubscribe_Events");
  routines.update_ras_connections =
      find_routine<decltype(routines.update_ras_connections)>(lookup, "RASConnections_Update");
  routines.register_wan =
      find_routine<decltype(routines.register_wan)>(lookup, "AdapterConnInfo_RegisterWANConnection");
  routines.unregister_wan =
      find_routine<decltype(routines.unregister_wan)>(lookup, "AdapterConnInfo_UnregisterWANConnection");
  routines.set_local_addresses =
      find_routine<decltype(routines.set_local_addresses)>(lookup, "AddrInfo_SetLocalAddresses");
  return routines;
}

HostAuth::HostAuth(CorbelRoutines corbel) : corbel_(corbel) {}

// Unsubscribing here stops Corbel from calling on_event with a pointer to a destroyed object. Its
// STATUS_NOT_FOUND, when there was no subscription, is dropped.
HostAuth::~HostAuth() { unsubscribe(); }

NTSTATUS HostAuth::subscribe() {
  // One subscription at a time: while a handle is held, a second call fails without reaching
  // Corbel.
  if (subscription_ != 0) return STATUS_UNSUCCESSFUL;
  // Corbel writes the handle into subscription_ and passes this back to on_event as its context.
  return corbel_.subscribe(on_event, this, &subscription_);
}

NTSTATUS HostAuth::unsubscribe() {
  if (subscription_ == 0) return STATUS_NOT_FOUND;
  const NTSTATUS status = corbel_.unsubscribe(subscription_);
  // Cleared whatever Corbel answered, so a failed unsubscribe is not tried again by the
  // destructor.
  subscription_ = 0;
  return status;
}

NTSTATUS HostAuth::add(const std::vector<UCHAR>& record) {
  // The vector's bytes are handed over as a SecurityAssociation record as they stand; the caller
  // lays out the record.
  return corbel_.add(reinterpret_cast<const SecurityAssociation*>(record.data()));
}

NTSTATUS HostAuth::delete_by_spi(ULONG spi) { return corbel_.delete_by_spi(spi); }

NTSTATUS HostAuth::delete_by_cookie(UCHAR direction, uint64_t cookie) {
  return corbel_.delete_by_cookie(direction, cookie);
}

NTSTATUS HostAuth::clear() { return corbel_.clear(); }

NTSTATUS HostAuth::push_ras_connections(const std::vector<UCHAR>& buffer) {
  // As with add, the buffer is read as a header followed by whatever layout the caller built.
  return corbel_.update_ras_connections(reinterpret_cast<const RASConnectionsHeader*>(buffer.data()));
}

NTSTATUS HostAuth::push_local_addresses(const std::vector<UCHAR>& buffer) {
  return corbel_.set_local_addresses(reinterpret_cast<const AddressAttributeList*>(buffer.data()));
}

NTSTATUS HostAuth::register_wan_link(const std::vector<UCHAR>& remote, const std::vector<UCHAR>& local,
                                     const std::u16string& name) {
  // remote and local are parallel arrays. Corbel is given one count, their common size, so unequal
  // sizes are refused before any call.
  if (remote.size() != local.size()) return STATUS_INVALID_PARAMETER;
  // Length in bytes: 4 UTF-16 units give 8.
  const auto bytes = static_cast<USHORT>(name.size() * sizeof(char16_t));
  const UNICODE_STRING counted = {bytes, bytes, const_cast<PWCH>(name.data())};
  return corbel_.register_wan(remote.data(), local.data(), static_cast<ULONG>(remote.size()), &counted);
}

NTSTATUS HostAuth::unregister_wan_link(const std::vector<UCHAR>& remote, const std::vector<UCHAR>& local) {
  if (remote.size() != local.size()) return STATUS_INVALID_PARAMETER;
  // Same rule as registration: one shared count for both arrays.
  return corbel_.unregister_wan(remote.data(), local.data(), static_cast<ULONG>(remote.size()));
}

std::vector<Event> HostAuth::events() const {
  // A copy, taken under the mutex the callback writes under.
  std::lock_guard lock(mutex_);
  return events_;
}

void HostAuth::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

// Events can arrive on several threads, and removals under Corbel's spin lock. The callback only
// copies the event kind, the record's direction, cookie, SPI and token id, and the current IRQL,
// so a test can check the level each event came at. self is the pointer subscribe registered.
VOID HostAuth::on_event(PVOID event_data, PVOID context) {
  const auto* event = static_cast<const AssociationMgrEvent*>(event_data);
  const SecurityAssociation* record = event->record;
  auto* self = static_cast<HostAuth*>(context);
  std::lock_guard lock(self->mutex_);
  self->events_.push_back(
      {event->event, record->direction, record->cookie, record->spi, record->access_token_id, KeGetCurrentIrql()});
}

}  // namespace peers::hostauth
