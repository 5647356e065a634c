// Packets as the stack hands them to the ALE layers: the bytes of an IP packet with its TCP or
// UDP header, and net buffer lists over them in pool memory.
#pragma once

#include <memory>
#include <vector>

#include "hostsim/life.h"
#include "ndis/ndis.h"

namespace hostsim {

// TCP flag bits.
inline constexpr UINT8 kTcpFin = 0x01;
inline constexpr UINT8 kTcpSyn = 0x02;
inline constexpr UINT8 kTcpRst = 0x04;
inline constexpr UINT8 kTcpAck = 0x10;

struct PacketBytes {
  std::vector<UINT8> bytes;
  ULONG ip_header_size = 0;
  ULONG transport_header_size = 0;
};

// An IP packet from `source` to `destination` (one family) carrying a TCP segment with
// `tcp_flags` or a UDP datagram, and `payload`; checksums filled in.
PacketBytes build_packet(Protocol protocol, const Endpoint& source, const Endpoint& destination, UINT8 tcp_flags,
                         const std::vector<UINT8>& payload);

// Net buffer lists over copies of packet bytes, from a pool of the simulator's own.
class PacketPool {
 public:
  PacketPool();
  ~PacketPool();
  PacketPool(const PacketPool&) = delete;
  PacketPool& operator=(const PacketPool&) = delete;

  struct Free {
    void operator()(NET_BUFFER_LIST* list) const;
  };
  using List = std::unique_ptr<NET_BUFFER_LIST, Free>;

  // One list with one net buffer over one MDL holding `bytes`, its data starting `data_offset`
  // bytes in (the headers before it). Null when an allocation fails.
  List make(const std::vector<UINT8>& bytes, ULONG data_offset);

 private:
  PNDIS_GENERIC_OBJECT object_ = nullptr;
  NDIS_HANDLE pool_ = nullptr;
};

}  // namespace hostsim
