// Control of the endpoint tables NETIO.SYS answers (TCP connections and UDP endpoints), for tests,
// the host simulator and host programs: entries added and removed by hand, reads made to fail, and
// the tables handed out and not yet freed. Any thread; not for driver code.
//
// Every kernel start begins with empty tables, no failure switched on and nothing handed out.
// The kernel's stop reports the tables a driver did not free (their blocks stay with the pool's
// leak accounting) and forgets them.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "km/pool.h"
#include "km/types.h"

namespace netio::control {

inline constexpr USHORT kFamilyV4 = 2;   // AF_INET
inline constexpr USHORT kFamilyV6 = 23;  // AF_INET6

// The pool tag of the tables' parts, for failing their allocations.
inline constexpr ULONG kTablePoolTag = km::pool_tag("NsiT");

// A socket address as a table key holds it (28 bytes): u16 family, u16 port in network order,
// then for IPv4 the address in network order, for any other family the u32 flow information and
// the 16 address bytes; zero-padded.
struct SocketAddress {
  USHORT family = kFamilyV4;
  USHORT port = 0;  // host order
  // Network order; an IPv4 address in the first four bytes.
  std::array<UINT8, 16> address{};
  ULONG flow_info = 0;  // IPv6 and other families only

  static SocketAddress v4(UINT8 a, UINT8 b, UINT8 c, UINT8 d, USHORT port);
  static SocketAddress v6(const std::array<UINT8, 16>& address, USHORT port);
  bool operator==(const SocketAddress&) const = default;
};

// The connection states of the TCP table (the first u32 of a dynamic entry).
enum class TcpState : ULONG {
  kClosed = 1,
  kListen = 2,
  kSynSent = 3,
  kSynReceived = 4,
  kEstablished = 5,
  kFinWait1 = 6,
  kFinWait2 = 7,
  kCloseWait = 8,
  kClosing = 9,
  kLastAck = 10,
  kTimeWait = 11,
  kDeleteTcb = 12,
};

struct TcpEntry {
  SocketAddress local;
  SocketAddress remote;  // all zero (port included) for a listener
  ULONG process_id = 0;
  TcpState state = TcpState::kEstablished;
  bool operator==(const TcpEntry&) const = default;
};

struct UdpEntry {
  SocketAddress local;
  ULONG process_id = 0;
  bool operator==(const UdpEntry&) const = default;
};

// Names one entry for its removal; never 0. Equal entries (two sockets of one process on one
// address) are distinct entries.
using EntryId = UINT64;

EntryId add_tcp_entry(const TcpEntry& entry);
EntryId add_udp_entry(const UdpEntry& entry);
// False when no entry has that id (removed already, or from before the kernel started).
bool remove_entry(EntryId id);

// What the tables hold now, in the order the entries were added (the order reads give them).
std::vector<TcpEntry> tcp_entries();
std::vector<UdpEntry> udp_entries();

// Which reads a failure switch applies to.
enum class ReadKind { kAny, kTcp, kUdp };

// The next `count` reads of that kind that would succeed answer `status` instead and allocate
// nothing (a request refused for its arguments or entry sizes is not counted). A count of 0
// switches it off.
void fail_next_reads(ULONG count, NTSTATUS status, ReadKind kind = ReadKind::kAny);

// Tables NsiAllocateAndGetTable handed out whose parts NsiFreeTable has not all freed.
size_t tables_outstanding();

}  // namespace netio::control
