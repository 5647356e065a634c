/*
 * Wraps one entry in the NETIO control tables. The factories register a UDP or TCP endpoint, built
 * from the simulator's Endpoint with the process id as owner, and keep the returned id. Clearing,
 * destruction and move assignment remove the entry again, and an id of 0 means nothing is held.
 */
#include "endpoint_entry.h"

namespace hostsim {
namespace {

netio::control::SocketAddress socket_address(const Endpoint& endpoint) {
  netio::control::SocketAddress address;
  address.family = endpoint.address.family;
  address.port = endpoint.port;
  address.address = endpoint.address.bytes;
  return address;
}

ULONG owner(ULONG_PTR process_id) { return static_cast<ULONG>(process_id); }

}  // namespace

EndpointEntry EndpointEntry::udp(ULONG_PTR process_id, const Endpoint& local) {
  return EndpointEntry(netio::control::add_udp_entry({socket_address(local), owner(process_id)}));
}

EndpointEntry EndpointEntry::tcp(ULONG_PTR process_id, const Endpoint& local, const Endpoint& remote,
                                 netio::control::TcpState state) {
  return EndpointEntry(
      netio::control::add_tcp_entry({socket_address(local), socket_address(remote), owner(process_id), state}));
}

// The current entry is removed before taking over the other's, and the source is zeroed so that
// only one object ever removes a given id. Self-assignment does nothing.
EndpointEntry& EndpointEntry::operator=(EndpointEntry&& other) noexcept {
  if (this != &other) {
    clear();
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void EndpointEntry::clear() {
  if (id_ != 0) netio::control::remove_entry(id_);
  id_ = 0;
}

}  // namespace hostsim
