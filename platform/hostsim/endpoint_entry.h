// An endpoint's entry in the system's endpoint tables (NETIO.SYS's TCP and UDP tables), held for
// as long as the socket it stands for is there.
#pragma once

#include "hostsim/life.h"
#include "netio/control/endpoints.h"

namespace hostsim {

class EndpointEntry {
 public:
  EndpointEntry() = default;
  static EndpointEntry udp(ULONG_PTR process_id, const Endpoint& local);
  // A listener has a zero remote (of the local family).
  static EndpointEntry tcp(ULONG_PTR process_id, const Endpoint& local, const Endpoint& remote,
                           netio::control::TcpState state);
  ~EndpointEntry() { clear(); }
  EndpointEntry(EndpointEntry&& other) noexcept : id_(other.id_) { other.id_ = 0; }
  EndpointEntry& operator=(EndpointEntry&& other) noexcept;
  EndpointEntry(const EndpointEntry&) = delete;
  EndpointEntry& operator=(const EndpointEntry&) = delete;

  // The entry leaves its table now (nothing when there is none).
  void clear();

 private:
  explicit EndpointEntry(netio::control::EntryId id) : id_(id) {}
  netio::control::EntryId id_ = 0;
};

}  // namespace hostsim
