// The double of the outside kernel driver that authenticates hosts and manages their security
// associations in Corbel. For tests and host programs.
//
// It pushes association records as that driver does (Config_Association_Add), removes them by
// SPI, by direction and cookie or all at once, pushes the host's RAS connections list
// (RASConnections_Update) and its local addresses (AddrInfo_SetLocalAddresses), registers and
// unregisters WAN links by their hardware addresses (AdapterConnInfo_RegisterWANConnection,
// _UnregisterWANConnection), and, once subscribed to spAssociationMgr, records every event Corbel
// publishes with the IRQL it came at ("removed" comes under Corbel's associations lock, at
// DISPATCH_LEVEL). It reaches Corbel only through a table of the routines it uses (CorbelRoutines),
// filled directly when Corbel is linked into the program, or by name from a loaded libcorbel.so.
//
// Any thread; the routines are called at the caller's IRQL.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "corbel/adapter_connections.h"
#include "corbel/associations.h"
#include "corbel/local_addresses.h"
#include "corbel/ras_connections.h"
#include "km/types.h"

namespace peers::hostauth {

// The Corbel routines the double calls.
struct CorbelRoutines {
  decltype(&Config_Association_Add) add = nullptr;
  decltype(&Config_Association_DeleteBySPI) delete_by_spi = nullptr;
  decltype(&Config_Association_DeleteByIntCookie) delete_by_cookie = nullptr;
  decltype(&Config_Association_Clear) clear = nullptr;
  decltype(&AssociationMgr_Subscribe_Events) subscribe = nullptr;
  decltype(&AssociationMgr_Unsubscribe_Events) unsubscribe = nullptr;
  decltype(&RASConnections_Update) update_ras_connections = nullptr;
  decltype(&AdapterConnInfo_RegisterWANConnection) register_wan = nullptr;
  decltype(&AdapterConnInfo_UnregisterWANConnection) unregister_wan = nullptr;
  decltype(&AddrInfo_SetLocalAddresses) set_local_addresses = nullptr;

  // Looked up by their export names; std::runtime_error naming the first that `lookup` does not
  // find (returns null for).
  static CorbelRoutines by_name(const std::function<void*(const char* name)>& lookup);
};

// For programs that link Corbel itself (its tests).
inline CorbelRoutines linked_corbel_routines() {
  return {&Config_Association_Add,    &Config_Association_DeleteBySPI,        &Config_Association_DeleteByIntCookie,
          &Config_Association_Clear,  &AssociationMgr_Subscribe_Events,       &AssociationMgr_Unsubscribe_Events,
          &RASConnections_Update,     &AdapterConnInfo_RegisterWANConnection, &AdapterConnInfo_UnregisterWANConnection,
          &AddrInfo_SetLocalAddresses};
}

// One spAssociationMgr event: what it said of which association, and at which IRQL.
struct Event {
  ULONG event;  // kAssociationAdded or kAssociationRemoved
  UCHAR direction;
  uint64_t cookie;
  ULONG spi;
  uint64_t access_token_id;
  KIRQL irql;

  friend bool operator==(const Event&, const Event&) = default;
};

class HostAuth {
 public:
  explicit HostAuth(CorbelRoutines corbel);
  // Unsubscribes; the associations pushed stay in Corbel.
  ~HostAuth();
  HostAuth(const HostAuth&) = delete;
  HostAuth& operator=(const HostAuth&) = delete;

  // Subscribes to spAssociationMgr: Corbel's status (STATUS_UNSUCCESSFUL when already subscribed).
  NTSTATUS subscribe();
  // STATUS_NOT_FOUND when not subscribed.
  NTSTATUS unsubscribe();

  // Corbel's answers.
  NTSTATUS add(const std::vector<UCHAR>& record);
  NTSTATUS delete_by_spi(ULONG spi);
  NTSTATUS delete_by_cookie(UCHAR direction, uint64_t cookie);
  NTSTATUS clear();
  // The whole RAS connections list, a buffer of tools/records (Corbel answers success also for one it
  // drops).
  NTSTATUS push_ras_connections(const std::vector<UCHAR>& buffer);
  // The host's local addresses, a list of tools/records (records/local_addresses.h).
  NTSTATUS push_local_addresses(const std::vector<UCHAR>& buffer);
  // A WAN link of the two hardware addresses (of one length) under its registration name, and its
  // end.
  NTSTATUS register_wan_link(const std::vector<UCHAR>& remote, const std::vector<UCHAR>& local,
                             const std::u16string& name);
  NTSTATUS unregister_wan_link(const std::vector<UCHAR>& remote, const std::vector<UCHAR>& local);

  // The events heard, oldest first, and a way to forget them.
  std::vector<Event> events() const;
  void clear_events();

 private:
  static VOID on_event(PVOID event_data, PVOID context);

  CorbelRoutines corbel_;
  ULONG64 subscription_ = 0;
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace peers::hostauth
