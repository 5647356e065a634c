#include "replay/ip_reassembler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fragment_sets/fragment_sets.h"

namespace nphost::replay {
namespace {

using fragment_sets::Bytes;
using fragment_sets::FragmentSet;

constexpr std::uint64_t kLimit = 60'000'000'000;
constexpr std::uint64_t kStart = 1'000'000'000;
constexpr std::uint32_t kIdentification = 0x1234;

std::string fate_text(FragmentFate fate) {
  switch (fate) {
    case FragmentFate::kHeld:
      return "held";
    case FragmentFate::kWhole:
      return "whole";
    case FragmentFate::kRepeated:
      return "repeated";
    case FragmentFate::kOverlapping:
      return "overlapping";
    case FragmentFate::kDropped:
      return "dropped";
  }
  return "?";
}

struct Played {
  std::vector<std::string> fates;
  Bytes datagram;
};

// Each fragment's fate, `step_ns` apart from `start_ns` on, the datagrams whose time is up ended
// before each, and the datagram made whole (empty when none).
Played play(IpReassembler& reassembler, const FragmentSet& set, std::uint64_t step_ns = 1'000'000,
            std::uint64_t start_ns = kStart) {
  Played played;
  std::uint64_t now = start_ns;
  for (const Bytes& fragment : set) {
    reassembler.expire(now);
    Reassembly reassembly = reassembler.add(fragment, now);
    played.fates.push_back(fate_text(reassembly.fate));
    if (reassembly.fate == FragmentFate::kWhole) played.datagram = std::move(reassembly.datagram);
    now += step_ns;
  }
  return played;
}

std::vector<std::string> held_then(size_t held, std::vector<std::string> rest) {
  std::vector<std::string> fates(held, "held");
  fates.insert(fates.end(), rest.begin(), rest.end());
  return fates;
}

fragment_sets::Datagram facts(bool hop_by_hop = false) {
  fragment_sets::Datagram facts;
  facts.identification = kIdentification;
  facts.hop_by_hop = hop_by_hop;
  return facts;
}

const Bytes kIpv4 = fragment_sets::ipv4_datagram(facts(), 4000);
const Bytes kIpv6 = fragment_sets::ipv6_datagram(facts(), 3000);
const Bytes kIpv6HopByHop = fragment_sets::ipv6_datagram(facts(true), 3000);

FragmentSet ipv4_set() { return fragment_sets::ipv4_fragments(kIpv4, 1480); }
FragmentSet ipv6_set(const Bytes& datagram = kIpv6) {
  return fragment_sets::ipv6_fragments(datagram, 1232, kIdentification);
}

// Whatever the order, the last fragment to come makes the datagram whole, as it was before it was
// cut; a fragment coming twice is ignored the second time.
TEST(IpReassemblerTest, EveryOrderGivesTheDatagramBack) {
  struct Case {
    const char* name;
    FragmentSet set;
    Bytes datagram;
    std::vector<std::string> fates;
  };
  const std::vector<Case> cases = {
      {"IPv4 in order", ipv4_set(), kIpv4, held_then(2, {"whole"})},
      {"IPv4 reversed", fragment_sets::reversed(ipv4_set()), kIpv4, held_then(2, {"whole"})},
      {"IPv4 shuffled", fragment_sets::shuffled(ipv4_set(), 7), kIpv4, held_then(2, {"whole"})},
      {"IPv4 repeated", fragment_sets::duplicated(ipv4_set(), 1), kIpv4, {"held", "held", "repeated", "whole"}},
      {"IPv6 in order", ipv6_set(), kIpv6, held_then(2, {"whole"})},
      {"IPv6 reversed", fragment_sets::reversed(ipv6_set()), kIpv6, held_then(2, {"whole"})},
      {"IPv6 repeated first", fragment_sets::duplicated(ipv6_set(), 0), kIpv6, {"held", "repeated", "held", "whole"}},
      {"IPv6 behind a hop-by-hop header", fragment_sets::shuffled(ipv6_set(kIpv6HopByHop), 3), kIpv6HopByHop,
       held_then(2, {"whole"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IpReassembler reassembler(kLimit);
    const Played played = play(reassembler, c.set);
    EXPECT_EQ(played.fates, c.fates);
    EXPECT_EQ(played.datagram, c.datagram);
    EXPECT_TRUE(reassembler.expire(kStart + kLimit).empty()) << "a whole datagram is held no more";
  }
}

// Fragments that overlap otherwise than as an exact copy, or disagree on the datagram's end,
// discard it: the fragments after that are dropped, and nothing is made whole. A fragment no
// datagram can hold is dropped alone.
TEST(IpReassemblerTest, OverlapsDiscardTheDatagramAndMalformedFragmentsAreDropped) {
  const FragmentSet set = ipv4_set();                                // data [0, 1480), [1480, 2960), [2960, 4000)
  const Bytes longer = fragment_sets::ipv4_datagram(facts(), 4096);  // the same data, 96 bytes more
  const auto with = [&](std::vector<size_t> order, const Bytes& extra, size_t at) {
    FragmentSet played;
    for (size_t index : order) played.push_back(set[index]);
    played.insert(played.begin() + static_cast<std::ptrdiff_t>(at), extra);
    return played;
  };
  struct Case {
    const char* name;
    FragmentSet set;
    std::vector<std::string> fates;
    bool whole;
  };
  const std::vector<Case> cases = {
      {"the same place, another byte",
       with({0, 1, 2}, fragment_sets::with_data_byte_changed(set[1], 5), 2),
       {"held", "held", "overlapping", "dropped"},
       false},
      {"the same bytes, shifted by 8",
       with({0, 1, 2}, fragment_sets::ipv4_fragment(kIpv4, 1488, 1480, true), 1),
       {"held", "held", "overlapping", "dropped"},
       false},
      {"an end before data held",
       with({2, 1, 0}, fragment_sets::ipv4_fragment(kIpv4, 1400, 80, false), 2),
       {"held", "held", "overlapping", "dropped"},
       false},
      {"more fragments past the end",
       with({2, 0, 1}, fragment_sets::ipv4_fragment(longer, 4000, 16, true), 2),
       {"held", "held", "overlapping", "dropped"},
       false},
      {"data not a multiple of 8 before the end",
       with({0, 1, 2}, fragment_sets::ipv4_fragment(kIpv4, 1480, 12, true), 0),
       {"dropped", "held", "held", "whole"},
       true},
      {"a whole datagram",
       with({0, 1, 2}, fragment_sets::ipv4_datagram(facts(), 100), 0),
       {"dropped", "held", "held", "whole"},
       true},
      {"an atomic fragment",
       with({0, 1, 2}, fragment_sets::ipv6_fragment(kIpv6, 0, 3000, false, 9), 0),
       {"dropped", "held", "held", "whole"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IpReassembler reassembler(kLimit);
    const Played played = play(reassembler, c.set);
    EXPECT_EQ(played.fates, c.fates);
    EXPECT_EQ(played.datagram.empty(), !c.whole);
  }

  // Data reaching past 65535 bytes of datagram.
  const Bytes large = fragment_sets::ipv4_datagram(facts(), 70000);
  IpReassembler reassembler(kLimit);
  EXPECT_EQ(reassembler.add(fragment_sets::ipv4_fragment(large, 65528, 8, false), kStart).fate, FragmentFate::kDropped);
}

// A datagram is whole only within the time limit of its first fragment; expire() ends the others,
// a discarded one's too, after which fragments of the same identification start a new datagram.
TEST(IpReassemblerTest, ADatagramIsWholeOnlyWithinItsTimeLimit) {
  const FragmentSet set = ipv4_set();
  const DatagramKey key{captures::Address::v4(198, 51, 100, 7), captures::Address::v4(192, 0, 2, 10), 17,
                        kIdentification};

  IpReassembler in_time(kLimit);
  EXPECT_EQ(play(in_time, set, kLimit / 2 - 1).datagram, kIpv4);
  IpReassembler too_slow(kLimit);
  EXPECT_EQ(play(too_slow, set, kLimit / 2).fates, held_then(3, {}));

  IpReassembler late(kLimit);
  EXPECT_EQ(late.add(set[0], kStart).fate, FragmentFate::kHeld);
  EXPECT_EQ(late.add(set[1], kStart + 1).fate, FragmentFate::kHeld);
  EXPECT_TRUE(late.expire(kStart + kLimit - 1).empty());
  EXPECT_EQ(late.expire(kStart + kLimit), std::vector<DatagramKey>{key});
  EXPECT_EQ(late.add(set[2], kStart + kLimit).fate, FragmentFate::kHeld);

  IpReassembler discarded(kLimit);
  discarded.add(set[0], kStart);
  EXPECT_EQ(discarded.add(fragment_sets::with_data_byte_changed(set[0], 1), kStart).fate, FragmentFate::kOverlapping);
  EXPECT_EQ(discarded.add(set[1], kStart + kLimit - 1).fate, FragmentFate::kDropped);
  EXPECT_EQ(discarded.expire(kStart + kLimit), std::vector<DatagramKey>{key});
  EXPECT_EQ(play(discarded, set, 1, kStart + kLimit).datagram, kIpv4);
}

// RFC 8200 keys an IPv6 datagram by its addresses and identification: later fragments whose
// fragment headers name another next header still make it whole, with the first fragment's. IPv4
// keys by the protocol too: a fragment of another protocol belongs to another datagram.
TEST(IpReassemblerTest, OnlyIpv4KeysByTheProtocol) {
  const auto later_ones_naming_tcp = [](FragmentSet set, size_t protocol_at) {
    for (size_t index = 1; index < set.size(); ++index) set[index][protocol_at] = 6;
    return set;
  };
  IpReassembler ipv6(kLimit);
  const Played whole = play(ipv6, later_ones_naming_tcp(ipv6_set(), 40));
  EXPECT_EQ(whole.fates, held_then(2, {"whole"}));
  EXPECT_EQ(whole.datagram, kIpv6);

  IpReassembler ipv4(kLimit);
  EXPECT_EQ(play(ipv4, later_ones_naming_tcp(ipv4_set(), 9)).fates, held_then(3, {}));
  EXPECT_EQ(ipv4.expire(kStart + 2 * kLimit).size(), 2u) << "a datagram of each protocol";
}

// Datagrams end in the order their first fragments came, each at its own time limit, whatever came
// between: those made whole are not ended again, and a time before the latest counts as the latest.
TEST(IpReassemblerTest, DatagramsEndInTheOrderTheyBegan) {
  const auto key_of = [](std::uint32_t identification) {
    return DatagramKey{captures::Address::v4(198, 51, 100, 7), captures::Address::v4(192, 0, 2, 10), 17,
                       identification};
  };
  const auto first_fragment = [](std::uint32_t identification) {
    fragment_sets::Datagram datagram = facts();
    datagram.identification = identification;
    return fragment_sets::ipv4_fragments(fragment_sets::ipv4_datagram(datagram, 4000), 1480);
  };
  IpReassembler reassembler(kLimit);
  EXPECT_EQ(reassembler.add(first_fragment(1)[0], kStart).fate, FragmentFate::kHeld);
  EXPECT_EQ(reassembler.add(first_fragment(2)[0], kStart + 10).fate, FragmentFate::kHeld);
  EXPECT_EQ(reassembler.add(first_fragment(3)[0], kStart + 20).fate, FragmentFate::kHeld);
  EXPECT_EQ(reassembler.add(first_fragment(4)[0], kStart + 5).fate, FragmentFate::kHeld);  // counts as + 20
  EXPECT_EQ(reassembler.add(first_fragment(2)[1], kStart + 30).fate, FragmentFate::kHeld);
  EXPECT_EQ(reassembler.add(first_fragment(2)[2], kStart + 30).fate, FragmentFate::kWhole);
  EXPECT_EQ(reassembler.add(first_fragment(1)[1], kStart + 30).fate, FragmentFate::kHeld);  // keeps its first time

  EXPECT_EQ(reassembler.expire(kStart + kLimit - 1), std::vector<DatagramKey>{});
  EXPECT_EQ(reassembler.expire(kStart + kLimit + 19), std::vector<DatagramKey>{key_of(1)});
  EXPECT_EQ(reassembler.expire(kStart + kLimit + 20), (std::vector<DatagramKey>{key_of(3), key_of(4)}));
  EXPECT_EQ(reassembler.expire(kStart + 10 * kLimit), std::vector<DatagramKey>{});
}

}  // namespace
}  // namespace nphost::replay
