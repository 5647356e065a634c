// IPv4 and IPv6 datagrams put back together from their fragments, as a host's stack does before its
// transport layers: fragments in any order; an exact copy of a fragment held is ignored; a datagram
// whose fragments otherwise overlap, or disagree on where it ends, is discarded (its later
// fragments dropped until its time limit ends); a datagram not whole within the time limit of its
// first fragment is dropped. Pure logic: IP packets in, whole datagrams out; the caller brings the
// clock. The datagrams held wait in the order their first fragments came, so that ending those
// whose time is up costs only what ends: any number of incomplete datagrams costs time linear in
// their fragments, and memory about what their fragments hold.
#pragma once

#include <compare>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "captures/frame.h"

namespace nphost::replay {

// The datagram a fragment belongs to: IPv4 keys it by its addresses, protocol and identification,
// IPv6 by its addresses and identification alone (what follows the fragment header is the first
// fragment's to say; the later ones' next-header bytes are not read).
struct DatagramKey {
  captures::Address source;
  captures::Address destination;
  std::uint8_t protocol = 0;  // IPv4's; 0 for IPv6
  std::uint32_t identification = 0;
  auto operator<=>(const DatagramKey&) const = default;
};

// Whether the packet is a fragment to put together: IPv4 with more fragments or an offset, IPv6 with
// a fragment header that is not an atomic fragment's (offset 0, no more fragments: whole as it is).
bool needs_reassembly(const captures::IpPart& ip);

// The datagram of a fragment to put together; nullopt for any other frame.
std::optional<DatagramKey> fragment_key(const captures::ParsedFrame& frame);

// The protocol a fragment to put together names: IPv4's, or the next header of IPv6's fragment
// header (its datagram's only in the first fragment).
std::uint8_t named_protocol(const captures::ParsedFrame& fragment);

enum class FragmentFate : std::uint8_t {
  kHeld,         // kept until its datagram is whole
  kWhole,        // it made its datagram whole
  kRepeated,     // the same data at the same place as a fragment held: ignored
  kOverlapping,  // it overlaps a fragment held otherwise, or gives the datagram another end: discarded
  kDropped,      // of a datagram discarded before, or none can hold it (not a fragment to put
                 // together, data not a multiple of 8 bytes before the last, a datagram beyond
                 // 65535 bytes)
};

struct Reassembly {
  FragmentFate fate = FragmentFate::kDropped;
  DatagramKey key;
  std::vector<std::uint8_t> datagram;  // kWhole: the IP datagram, its header that of the first fragment
};

class IpReassembler {
 public:
  explicit IpReassembler(std::uint64_t time_limit_ns) : time_limit_ns_(time_limit_ns) {}

  // Takes a fragment's IP packet at `now_ns`, which never goes back (a time before the latest one
  // counts as that one). It does not look at the clock otherwise: expire() first ends the datagrams
  // whose time is up.
  Reassembly add(std::span<const std::uint8_t> packet, std::uint64_t now_ns);

  // Drops the datagrams whose first fragment came the time limit or longer before `now_ns`, those
  // discarded too; answers their keys, oldest first.
  std::vector<DatagramKey> expire(std::uint64_t now_ns);

 private:
  struct Partial {
    std::uint64_t first_ns = 0;
    std::list<DatagramKey>::iterator in_age_order;  // its place in by_age_
    bool discarded = false;
    // The first fragment's headers up to its data (IPv6: the unfragmentable part and the fragment
    // header), and for IPv6 where the fragment header is and the byte that names it.
    std::vector<std::uint8_t> first_headers;
    captures::FragmentPart first;
    std::optional<std::uint32_t> end;                         // the data's length, from the last fragment
    std::map<std::uint32_t, std::vector<std::uint8_t>> data;  // by offset; no two overlap
    std::uint32_t held = 0;                                   // bytes of data held
  };

  // Whether [offset, offset + size) fits the pieces held: nullopt when it overlaps one otherwise
  // than as its exact copy, true when it is one's exact copy.
  static std::optional<bool> fits(const Partial& partial, std::uint32_t offset, std::span<const std::uint8_t> data);
  static std::vector<std::uint8_t> whole(const Partial& partial, bool v4);

  using Partials = std::map<DatagramKey, Partial>;

  // Forgets the datagram.
  void erase(Partials::iterator partial);

  std::uint64_t time_limit_ns_;
  std::uint64_t latest_ns_ = 0;  // the latest time add() was given
  Partials partials_;
  std::list<DatagramKey> by_age_;  // the datagrams held, oldest first
};

}  // namespace nphost::replay
