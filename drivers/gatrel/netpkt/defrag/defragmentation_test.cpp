// Both defragmentators over the fragment sets of the builders: the datagram each set assembles to,
// assembly only once the gap closes, overlaps, chains by key, the limits, expiry on the virtual
// clock, destruction, and the datagram's owner table reaching every fragment.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/objects.h"
#include "defrag_test_support.h"
#include "km/status.h"

namespace {

using defrag_testing::Bytes;
using defrag_testing::DefragTest;
using defrag_testing::Family;
using defrag_testing::FragmentSet;
using defrag_testing::frame_of;
namespace fs = fragment_sets;

constexpr Family kFamilies[] = {Family::kIPv4, Family::kIPv6};

// Builds one whole datagram of the family with `data_length` bytes of data. Default facts give
// every call with equal arguments the same bytes, which is why later tests can rebuild an expected
// datagram by calling it again.
Bytes datagram_of(Family family, size_t data_length, fs::Datagram facts = {}) {
  return family == Family::kIPv4 ? fs::ipv4_datagram(facts, data_length) : fs::ipv6_datagram(facts, data_length);
}

// The IPv4 builder takes no identification here, so an IPv4 key can only differ through the
// datagram's own facts. That is why the limit tests set `.identification` in the facts as well as
// passing the id.
FragmentSet fragments_of(Family family, const Bytes& datagram, size_t per_fragment, uint32_t identification = 0x1234) {
  return family == Family::kIPv4 ? fs::ipv4_fragments(datagram, per_fragment)
                                 : fs::ipv6_fragments(datagram, per_fragment, identification);
}

// Builds one fragment carrying `length` bytes of the datagram's data from `offset`, with the
// more-fragments flag set from `more`. The tests that build their own fragments use offsets that
// are multiples of 8.
Bytes fragment_of(Family family, const Bytes& datagram, size_t offset, size_t length, bool more,
                  uint32_t identification = 0x1234) {
  return family == Family::kIPv4 ? fs::ipv4_fragment(datagram, offset, length, more)
                                 : fs::ipv6_fragment(datagram, offset, length, more, identification);
}

// The status list `feed_set` returns when every fragment is accepted.
std::vector<NTSTATUS> successes(size_t count) { return std::vector<NTSTATUS>(count, STATUS_SUCCESS); }

// One way of offering a datagram's fragments.
struct SetCase {
  // Shown in the scoped trace so a failure names the arrangement.
  const char* name;
  // Builds the datagram with a hop-by-hop header. Such a case applies to IPv6 only and is skipped
  // for IPv4.
  bool hop_by_hop;
  // Reorders or extends the builder's fragments. It gets the datagram and family so a case can
  // build extra fragments of its own.
  FragmentSet (*arrange)(FragmentSet set, const Bytes& datagram, Family family);
};

const SetCase kSetCases[] = {
    {"in order", false, [](FragmentSet set, const Bytes&, Family) { return set; }},
    {"reversed", false, [](FragmentSet set, const Bytes&, Family) { return fs::reversed(std::move(set)); }},
    {"shuffled", false, [](FragmentSet set, const Bytes&, Family) { return fs::shuffled(std::move(set), 7); }},
    {"duplicated", false, [](FragmentSet set, const Bytes&, Family) { return fs::duplicated(std::move(set), 1); }},
    {"overlapping with equal bytes", false,
     [](FragmentSet set, const Bytes& datagram, Family family) {
       // Bytes 8 to 87 again, across the first two fragments' border, before the last fragment.
       set.insert(set.end() - 1, fragment_of(family, datagram, 8, 80, true));
       // The extra fragment goes before the last one, so the datagram's last gap still closes only
       // on the final feed, as the per-fragment check in the test requires.
       return set;
     }},
    {"hop-by-hop before the fragment header", true, [](FragmentSet set, const Bytes&, Family) { return set; }},
};

// Each case feeds the whole set once and checks that nothing is assembled before the final
// fragment and exactly one datagram after it.
TEST_F(DefragTest, EverySetAssemblesToTheOriginalDatagramOnceItsLastGapCloses) {
  for (Family family : kFamilies) {
    for (const SetCase& c : kSetCases) {
      // IPv4 has no hop-by-hop header to place, so those cases run for IPv6 only.
      if (c.hop_by_hop && family == Family::kIPv4) continue;
      SCOPED_TRACE(std::string(defrag_testing::family_name(family)) + ", " + c.name);
      // Both `assembled_` and the states accumulate across iterations. Clearing the list and
      // taking `first_state` keep each case's checks to its own packets.
      assembled_.clear();
      fs::Datagram facts;
      facts.hop_by_hop = c.hop_by_hop;
      const Bytes datagram = datagram_of(family, 300, facts);
      const FragmentSet set = c.arrange(fragments_of(family, datagram, 64), datagram, family);
      const size_t first_state = fragments_made();
      for (size_t i = 0; i < set.size(); ++i) {
        EXPECT_EQ(feed(family, frame_of(set[i], family)), STATUS_SUCCESS) << i;
        // Assembly must happen on the last feed and no earlier: 0 datagrams after each earlier
        // fragment, 1 after the last.
        EXPECT_EQ(assembled_.size(), i + 1 == set.size() ? 1u : 0u) << "after fragment " << i;
      }
      ASSERT_EQ(assembled_.size(), 1u);
      EXPECT_EQ(assembled_[0].frame, frame_of(datagram, family));
      // Duplicates and overlapping extras count too, so every packet fed stays part of the
      // datagram rather than being dropped as redundant.
      EXPECT_EQ(assembled_[0].fragment_count, set.size());
      // IPv4 reports no unfragmentable part. IPv6 reports its 40-byte fixed header, plus the
      // 8-byte hop-by-hop header when present: 40 + 8 = 48.
      EXPECT_EQ(assembled_[0].unfragmentable_length, family == Family::kIPv4 ? 0u : c.hop_by_hop ? 48u : 40u);
      for (size_t i = first_state; i < fragments_made(); ++i) {
        EXPECT_TRUE(fragment(i).released) << i;
        EXPECT_TRUE(fragment(i).verdicts.empty()) << i;  // the recording completion set none
      }
    }
  }
}

// A reference file of make_references.py: the datagram, scapy's fragments, scapy's reassembly.
struct Reference {
  // Filled from the `datagram` line; a later line of the same kind replaces an earlier one.
  Bytes datagram;
  // Filled from the `fragment` lines, in file order.
  FragmentSet fragments;
  Bytes reassembled;
};

// Reads two hex digits at a time. A trailing odd digit is ignored, and a non-hex pair makes
// `std::stoi` throw.
Bytes from_hex(const std::string& text) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Reads whitespace-separated kind/hex pairs and ignores unknown kinds. A file that does not open
// leaves the reference empty, which the non-empty check in the test turns into a failure.
Reference read_reference(const std::string& name) {
  Reference reference;
  std::ifstream file(std::string(FRAGMENT_REFERENCES_DIR) + "/" + name);
  EXPECT_TRUE(file.is_open()) << name;
  for (std::string kind, hex; file >> kind >> hex;) {
    if (kind == "datagram") reference.datagram = from_hex(hex);
    if (kind == "fragment") reference.fragments.push_back(from_hex(hex));
    if (kind == "reassembled") reference.reassembled = from_hex(hex);
  }
  return reference;
}

TEST_F(DefragTest, ScapysFragmentsAssembleToScapysReassembly) {
  for (const char* name : {"ipv4_1400_in_3.txt", "ipv4_4000_in_8.txt", "ipv6_1400_in_3.txt", "ipv6_hop_by_hop_3000.txt"}) {
    const Reference reference = read_reference(name);
    ASSERT_FALSE(reference.fragments.empty()) << name;
    // The family comes from the IP version nibble of the datagram's first byte: 4 means IPv4, any
    // other value IPv6.
    const Family family = (reference.datagram[0] >> 4) == 4 ? Family::kIPv4 : Family::kIPv6;
    for (int order = 0; order < 3; ++order) {
      SCOPED_TRACE(std::string(name) + (order == 0 ? ", in order" : order == 1 ? ", reversed" : ", shuffled"));
      assembled_.clear();
      const FragmentSet set = order == 0   ? reference.fragments
                              : order == 1 ? fs::reversed(reference.fragments)
                                           : fs::shuffled(reference.fragments, 11);
      EXPECT_EQ(feed_set(family, set), successes(set.size()));
      ASSERT_EQ(assembled_.size(), 1u);
      EXPECT_EQ(assembled_[0].frame, frame_of(reference.reassembled, family));
      // The reference must reassemble to its own datagram, so the frame comparison above also pins
      // the assembled bytes to the original.
      EXPECT_EQ(reference.reassembled, reference.datagram);
    }
  }
}

// The fragments go on as they came: tshark reassembles them to the datagram the filter judged.
TEST_F(DefragTest, TsharkReassemblesThePassedFragmentsToTheAssembledDatagram) {
  for (Family family : kFamilies) {
    SCOPED_TRACE(defrag_testing::family_name(family));
    assembled_.clear();
    fs::Datagram facts;
    facts.protocol = 253;  // shown by tshark as data
    // Only IPv6 gets a hop-by-hop header, so tshark has to reassemble behind an extension header
    // too.
    facts.hop_by_hop = family == Family::kIPv6;
    const Bytes datagram = datagram_of(family, 2000, facts);
    std::vector<Bytes> frames;
    // The frames are kept after feeding so that exactly the frames the defragmentator saw are
    // written to the capture.
    for (const Bytes& ip : fs::shuffled(fragments_of(family, datagram, 512), 5)) frames.push_back(frame_of(ip, family));
    for (const Bytes& frame : frames) ASSERT_EQ(feed(family, frame), STATUS_SUCCESS);
    ASSERT_EQ(assembled_.size(), 1u);
    // Skips the 14-byte Ethernet header and the IP headers the builders report, so `data` indexes
    // the datagram's data within the assembled frame.
    const size_t data = 14 + (family == Family::kIPv4 ? fs::ipv4_data_offset(datagram) : fs::ipv6_data_offset(datagram));
    const Bytes& assembled = assembled_[0].frame;
    const std::optional<std::vector<std::string>> payloads =
        defrag_testing::tshark_reassembles(sandbox_root() / "fragments.pcap", frames);
    // `GTEST_SKIP` returns from the whole test, so without tshark the IPv6 iteration does not run
    // either.
    if (!payloads) GTEST_SKIP() << capture_builders::kNoTshark;
    // tshark must report exactly one unknown-protocol datagram, whose data equals the assembled
    // frame's data.
    EXPECT_EQ(*payloads, std::vector<std::string>{defrag_testing::hex_of(assembled.data() + data, assembled.size() - data)});
  }
}

TEST_F(DefragTest, OverlappingBytesThatDifferDropTheChainAndEveryFragment) {
  for (Family family : kFamilies) {
    SCOPED_TRACE(defrag_testing::family_name(family));
    const size_t first_state = fragments_made();
    const Bytes datagram = datagram_of(family, 192);
    const FragmentSet set = fragments_of(family, datagram, 64);
    // The first two 64-byte fragments form a chain still waiting for its last fragment.
    EXPECT_EQ(feed_set(family, {set[0], set[1]}), successes(2));
    // This fragment covers data 56 to 71, across the border of the two held fragments, with one
    // byte changed, so it disagrees with bytes already held.
    const Bytes changed = fs::with_data_byte_changed(fragment_of(family, datagram, 56, 16, true), 10);
    EXPECT_EQ(feed(family, frame_of(changed, family)), STATUS_DATA_ERROR);
    // The conflicting fragment is denied by `feed` on failure; the two held ones must have been
    // denied by the defragmentator when it dropped the chain.
    for (size_t i = first_state; i < fragments_made(); ++i) {
      EXPECT_TRUE(fragment(i).released) << i;
      EXPECT_FALSE(fragment(i).permitted()) << i;
    }
    // The chain is gone: the last fragment alone opens a new one, which waits.
    EXPECT_EQ(feed(family, frame_of(set[2], family)), STATUS_SUCCESS);
    // The only chain left is the one the last fragment opened on its own.
    EXPECT_EQ(defragmentator(family)->chain_count, 1u);
    EXPECT_TRUE(assembled_.empty());
  }
}

TEST_F(DefragTest, EqualOverlapsAndDuplicatesGetTheDatagramsVerdict) {
  for (const bool permit : {true, false}) {
    // The completion denies or permits the datagram. The check below shows that this one call on
    // the datagram reaches every fragment, duplicates and overlaps included.
    on_datagram_ = [permit](LinearDataBufferPacket* datagram) {
      EXPECT_EQ(ExternalPacketSetVerdict(datagram, permit ? TRUE : FALSE), STATUS_SUCCESS);
    };
    for (Family family : kFamilies) {
      SCOPED_TRACE(std::string(defrag_testing::family_name(family)) + (permit ? ", permitted" : ", denied"));
      const size_t first_state = fragments_made();
      const Bytes datagram = datagram_of(family, 192);
      // The first fragment is offered twice.
      FragmentSet set = fs::duplicated(fragments_of(family, datagram, 64), 0);
      // A fragment covering data 32 to 95, with equal bytes, overlaps both of the first two
      // fragments.
      set.insert(set.begin() + 2, fragment_of(family, datagram, 32, 64, true));
      EXPECT_EQ(feed_set(family, set), successes(set.size()));
      for (size_t i = first_state; i < fragments_made(); ++i) {
        // Exactly one verdict per fragment: the datagram's verdict, and no other set before it.
        ASSERT_EQ(fragment(i).verdicts, std::vector<int>{permit ? 1 : 0}) << i;
        EXPECT_TRUE(fragment(i).released) << i;
      }
    }
  }
}

TEST_F(DefragTest, OneIdentificationFromTwoSourcesOpensTwoChains) {
  for (Family family : kFamilies) {
    SCOPED_TRACE(defrag_testing::family_name(family));
    assembled_.clear();
    fs::Datagram other;
    // The second datagram differs from the first only in its source address and, through the seed,
    // its bytes; its identification is the same.
    other.ipv4_source = 0xC6336408;
    other.ipv6_source[15] = 0x08;
    other.seed = 2;
    const FragmentSet first = fragments_of(family, datagram_of(family, 128), 64);
    const FragmentSet second = fragments_of(family, datagram_of(family, 128, other), 64);
    // Their equal identification still opens two chains, because the sources differ.
    EXPECT_EQ(feed_set(family, {first[0], second[0]}), successes(2));
    EXPECT_EQ(defragmentator(family)->chain_count, 2u);
    // The second source's datagram completes first, so it is `assembled_[0]`.
    EXPECT_EQ(feed_set(family, {second[1], first[1]}), successes(2));
    ASSERT_EQ(assembled_.size(), 2u);
    EXPECT_EQ(assembled_[0].frame, frame_of(datagram_of(family, 128, other), family));
    EXPECT_EQ(assembled_[1].frame, frame_of(datagram_of(family, 128), family));
  }
}

TEST_F(DefragTest, TheOwnerTableReachesEveryFragmentAndAnswersWithTheFirstArrival) {
  for (Family family : kFamilies) {
    SCOPED_TRACE(defrag_testing::family_name(family));
    assembled_.clear();
    PVOID adapter = nullptr;
    // `SetTargetAdapter` is counted on each fragment. `GetAdapter` is answered by one fragment
    // with its `FragmentState` pointer, per the owner table in the support header.
    on_datagram_ = [&adapter](LinearDataBufferPacket* datagram) {
      EXPECT_EQ(ExternalPacketSetTargetAdapter(datagram, &adapter), STATUS_SUCCESS);
      EXPECT_EQ(ExternalPacketGetAdapter(datagram, TRUE, &adapter), STATUS_SUCCESS);
    };
    const size_t first_state = fragments_made();
    // Reversed, the last fragment is fed first, so its state is `fragment(first_state)`.
    EXPECT_EQ(feed_set(family, fs::reversed(fragments_of(family, datagram_of(family, 192), 64))), successes(3));
    EXPECT_EQ(adapter, &fragment(first_state));  // the last fragment arrived first
    // Each fragment got the datagram's target adapter exactly once.
    for (size_t i = first_state; i < fragments_made(); ++i) EXPECT_EQ(fragment(i).target_adapters, 1) << i;
    ASSERT_EQ(assembled_.size(), 1u);
    // The fragment array starts with the first arrival here, even though that fragment carries the
    // highest offset.
    EXPECT_EQ(assembled_[0].fragments.front(), &fragment(first_state));
  }
}

TEST_F(DefragTest, TheDatagramCarriesTheLowestOffsetsTagAndItsDirectionsSpareCapacity) {
  for (const bool outgoing : {false, true}) {
    // Rebuilds the IPv4 defragmentator for the direction under test, keeping the recording
    // completion; `TearDown` destroys the replacement.
    DefragmentatorSettings settings;
    DefragmentatorSettings_Init(&owner_, outgoing ? TRUE : FALSE, &settings);
    settings.completion = settings_.completion;
    IPv4Defragmentator_Destroy(&ipv4_);
    ASSERT_EQ(IPv4Defragmentator_Create(&ipv4_, &settings), STATUS_SUCCESS);
    ULONG64 spare = 0;
    // Records the room left in the datagram's buffer after its data.
    on_datagram_ = [&spare](LinearDataBufferPacket* datagram) { spare = datagram->capacity - datagram->data_length; };
    const FragmentSet set = fs::ipv4_fragments(datagram_of(Family::kIPv4, 128), 64);
    // The higher-offset fragment arrives first with one tag byte. `make_packet` sets only byte 0
    // of the tag.
    LinearDataBufferPacket* second = make_packet(frame_of(set[1], Family::kIPv4), outgoing ? 0 : 1);
    ASSERT_EQ(IPv4Defragmentator_InputFragment(ipv4_, second, nullptr), STATUS_SUCCESS);
    ExternalPacketRelease(second, 0, 0);
    // The offset-0 fragment arrives last with a different tag byte.
    LinearDataBufferPacket* first = make_packet(frame_of(set[0], Family::kIPv4), outgoing ? 0x81 : 0x83);
    ASSERT_EQ(IPv4Defragmentator_InputFragment(ipv4_, first, nullptr), STATUS_SUCCESS);
    ExternalPacketRelease(first, 0, 0);
    // The spare capacity differs by direction: 62 outgoing, 60 incoming.
    EXPECT_EQ(spare, outgoing ? 62u : 60u);
    // The datagram takes the tag of the lowest-offset fragment, not the first arrival's.
    EXPECT_EQ(assembled_.back().private_tag[0], outgoing ? 0x81 : 0x83);
  }
}

// ---- Limits

TEST_F(DefragTest, AChainPastItsFragmentLimitIsDroppedWithEveryFragmentAndOthersStay) {
  for (Family family : kFamilies) {
    SCOPED_TRACE(defrag_testing::family_name(family));
    // A separate chain under identification 99, whose single fragment must survive the other
    // chain's drop.
    const Bytes other = datagram_of(family, 64, {.identification = 99});
    ASSERT_EQ(feed(family, frame_of(fragment_of(family, other, 0, 8, true, 99), family)), STATUS_SUCCESS);
    const size_t other_state = fragments_made() - 1;
    const Bytes datagram = datagram_of(family, 2048);
    // The chain is filled to its fragment limit with 8-byte fragments at offsets 0, 8, 16 and so
    // on.
    for (size_t i = 0; i < kDefragMaxFragmentsPerChain; ++i) {
      ASSERT_EQ(feed(family, frame_of(fragment_of(family, datagram, i * 8, 8, true), family)), STATUS_SUCCESS) << i;
    }
    // One fragment more is refused, and the whole chain goes with it.
    EXPECT_EQ(feed(family, frame_of(fragment_of(family, datagram, 1024, 8, true), family)),
              STATUS_INSUFFICIENT_RESOURCES);
    for (size_t i = other_state + 1; i < fragments_made(); ++i) {
      ASSERT_TRUE(fragment(i).released) << i;
      ASSERT_FALSE(fragment(i).permitted()) << i;
    }
    // The other chain's fragment stays held with no verdict. Destruction in `TearDown` then
    // releases it, which the released check there needs.
    EXPECT_FALSE(fragment(other_state).released);
    EXPECT_TRUE(fragment(other_state).verdicts.empty());
    EXPECT_EQ(defragmentator(family)->chain_count, 1u);
  }
}

TEST_F(DefragTest, AChainPastTheChainLimitIsRefusedAndTheHeldOnesStay) {
  for (Family family : kFamilies) {
    SCOPED_TRACE(defrag_testing::family_name(family));
    const size_t first_state = fragments_made();
    // Ids 1 to `kDefragMaxChains` each open one chain, filling the chain limit exactly.
    for (uint32_t id = 1; id <= kDefragMaxChains; ++id) {
      const Bytes datagram = datagram_of(family, 64, {.identification = id});
      ASSERT_EQ(feed(family, frame_of(fragment_of(family, datagram, 0, 8, true, id), family)), STATUS_SUCCESS) << id;
    }
    const Bytes refused = datagram_of(family, 64, {.identification = 5000});
    EXPECT_EQ(feed(family, frame_of(fragment_of(family, refused, 0, 8, true, 5000), family)),
              STATUS_INSUFFICIENT_RESOURCES);
    // The refused fragment is not held: once `feed` gives back its creation use it is released.
    EXPECT_TRUE(fragment(fragments_made() - 1).released);
    for (size_t i = first_state; i + 1 < fragments_made(); ++i) ASSERT_FALSE(fragment(i).released) << i;
    // A held chain still takes its fragments.
    const Bytes held = datagram_of(family, 64, {.identification = 1});
    // Data 8 to 63 completes datagram 1 (0 to 7 is already held), so the chain count drops by one.
    EXPECT_EQ(feed(family, frame_of(fragment_of(family, held, 8, 56, false, 1), family)), STATUS_SUCCESS);
    EXPECT_EQ(defragmentator(family)->chain_count, kDefragMaxChains - 1);
    // Called with TRUE it empties the defragmentator at once, without the clock; the held-bytes
    // test shows 0 bytes held right after.
    DefragExpireChains(defragmentator(family), TRUE);
  }
}

TEST_F(DefragTest, AFragmentPastTheHeldBytesLimitIsRefusedAndTheHeldOnesStay) {
  for (Family family : kFamilies) {
    SCOPED_TRACE(defrag_testing::family_name(family));
    const size_t first_state = fragments_made();
    uint32_t id = 1;
    NTSTATUS status = STATUS_SUCCESS;
    // Adds 60000-byte first fragments under new ids until one is refused; 200 is only a guard.
    for (; NT_SUCCESS(status) && id < 200; ++id) {
      const Bytes datagram = datagram_of(family, 60000, {.identification = id});
      status = feed(family, frame_of(fragment_of(family, datagram, 0, 60000, true, id), family));
    }
    // The loop stopped on a refusal, not on the id guard.
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_LE(defragmentator(family)->held_bytes, kDefragMaxHeldBytes);
    // The held bytes are within the limit, but adding the refused fragment (under 60100 bytes with
    // headers) would pass it.
    EXPECT_GT(defragmentator(family)->held_bytes + 60100, kDefragMaxHeldBytes);
    EXPECT_TRUE(fragment(fragments_made() - 1).released);
    for (size_t i = first_state; i + 1 < fragments_made(); ++i) ASSERT_FALSE(fragment(i).released) << i;
    DefragExpireChains(defragmentator(family), TRUE);
    EXPECT_EQ(defragmentator(family)->held_bytes, 0u);
  }
}

// The largest datagram each family carries assembles; one byte more fails with the family's line,
// the completing fragment is dropped and the others keep their verdict: they pass unfiltered.
TEST_F(DefragTest, ADatagramOneByteOverTheSizeLimitIsNotAssembled) {
  struct Case {
    Family family;
    size_t largest;
    const char* line;
  };
  // The IPv4 data limit is the largest total length, 65535, less a 20-byte header.
  for (const Case& c : {Case{Family::kIPv4, 65535 - 20, "SetIPTotalLength failed: 0xC000000D"},
                        Case{Family::kIPv6, 65534, "SetIPv6TotalLength failed: 0xC000000D"}}) {
    for (const size_t extra : {0, 1}) {
      SCOPED_TRACE(std::string(defrag_testing::family_name(c.family)) + (extra != 0 ? ", one byte over" : ""));
      assembled_.clear();
      clear_debug_lines();
      const size_t first_state = fragments_made();
      // With 8192 bytes per fragment, the datagram completes only on its last fragment, the one
      // expected to fail when one byte over.
      const FragmentSet set = fragments_of(c.family, datagram_of(c.family, c.largest + extra), 8192);
      std::vector<NTSTATUS> expected = successes(set.size());
      // Only the completing fragment fails; every earlier one is accepted and held.
      if (extra != 0) expected.back() = STATUS_INVALID_PARAMETER;
      EXPECT_EQ(feed_set(c.family, set), expected);
      EXPECT_EQ(assembled_.size(), extra != 0 ? 0u : 1u);
      const std::vector<std::string> lines = debug_lines();
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [&](const std::string& line) { return line.find(c.line) != std::string::npos; }),
                extra != 0 ? 1 : 0);
      for (size_t i = first_state; i < fragments_made(); ++i) {
        EXPECT_TRUE(fragment(i).released) << i;
        // When over the limit, only the last fragment is denied, by `feed` on its failure; the
        // others go back with no verdict, which means permit.
        EXPECT_EQ(fragment(i).permitted(), extra == 0 || i + 1 < fragments_made()) << i;
      }
    }
  }
}

// ---- Expiry and destruction

// The fragments of an expired chain keep the verdict they had: they pass unfiltered.
TEST_F(DefragTest, AChainExpiresTwoSecondsAfterItsFirstFragmentWithThePermitVerdict) {
  const Bytes v4 = datagram_of(Family::kIPv4, 192);
  const Bytes v6 = datagram_of(Family::kIPv6, 192);
  // Opens the IPv4 chain at 0 s.
  ASSERT_EQ(feed(Family::kIPv4, frame_of(fs::ipv4_fragment(v4, 0, 64, true), Family::kIPv4)), STATUS_SUCCESS);
  advance(platform::milliseconds(1500));
  // A later fragment does not renew the chain; the IPv6 chain opened now expires on its own time.
  ASSERT_EQ(feed(Family::kIPv4, frame_of(fs::ipv4_fragment(v4, 64, 64, true), Family::kIPv4)), STATUS_SUCCESS);
  // The IPv6 chain opens at 1.5 s, so it is due at 3.5 s.
  ASSERT_EQ(feed(Family::kIPv6, frame_of(fs::ipv6_fragment(v6, 0, 64, true, 1), Family::kIPv6)), STATUS_SUCCESS);
  clear_debug_lines();
  // 1.95 s: the IPv4 chain is not yet 2 s old.
  advance(platform::milliseconds(450));
  EXPECT_FALSE(fragment(0).released);
  advance(platform::milliseconds(1100));  // 3.05 s: a check after the 2 s have passed
  EXPECT_TRUE(fragment(0).released);
  EXPECT_TRUE(fragment(1).released);
  EXPECT_TRUE(fragment(0).verdicts.empty());
  EXPECT_TRUE(fragment(1).verdicts.empty());
  // The IPv6 chain is only 1.55 s old at this point.
  EXPECT_FALSE(fragment(2).released);
  std::vector<std::string> lines = debug_lines();
  // Exactly one expiry pass removed a chain between 1.95 s and 3.05 s.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("removed 1 chain(s)") != std::string::npos; }),
            1);
  // 4.55 s: the IPv6 chain is now 3.05 s old.
  advance(platform::milliseconds(1500));
  EXPECT_TRUE(fragment(2).released);
  EXPECT_TRUE(fragment(2).verdicts.empty());
  EXPECT_EQ(defragmentator(Family::kIPv4)->chain_count, 0u);
  EXPECT_EQ(defragmentator(Family::kIPv6)->chain_count, 0u);
}

// A shorter check period makes the chains go sooner after their 2 s, never before.
TEST_F(DefragTest, AShorterCheckPeriodExpiresChainsSoonerAfterTheirTwoSeconds) {
  DefragmentatorSettings settings = settings_;
  settings.check_period_ms = 250;
  IPv4Defragmentator_Destroy(&ipv4_);
  ASSERT_EQ(IPv4Defragmentator_Create(&ipv4_, &settings), STATUS_SUCCESS);
  // The period is kept in 100-ns units: 250 ms × 10,000 = 2,500,000.
  EXPECT_EQ(daChainExpiredChecker.params->period, 250 * 10'000);
  advance(platform::seconds(1));  // the wait under way when the period changed ends
  const Bytes v4 = datagram_of(Family::kIPv4, 192);
  ASSERT_EQ(feed(Family::kIPv4, frame_of(fs::ipv4_fragment(v4, 0, 64, true), Family::kIPv4)), STATUS_SUCCESS);
  // 1.95 s after the fragment: still held.
  advance(platform::milliseconds(1950));
  EXPECT_FALSE(fragment(0).released);
  // 2.35 s, at most two 250-ms checks past the 2 s.
  advance(platform::milliseconds(400));  // within two checks after the 2 s
  EXPECT_TRUE(fragment(0).released);
}

TEST_F(DefragTest, AfterDestroyBeginsFragmentsAreRefusedAndHeldChainsGoBackWithTheirVerdict) {
  for (Family family : kFamilies) {
    SCOPED_TRACE(defrag_testing::family_name(family));
    const size_t first_state = fragments_made();
    const FragmentSet set = fragments_of(family, datagram_of(family, 192), 64);
    EXPECT_EQ(feed(family, frame_of(set[0], family)), STATUS_SUCCESS);
    Defragmentator* held = defragmentator(family);
    // The extra reference keeps the object alive after `Destroy`, so a late fragment can still be
    // offered to it.
    obj_addref(held);
    if (family == Family::kIPv4) {
      IPv4Defragmentator_Destroy(&ipv4_);
    } else {
      IPv6Defragmentator_Destroy(&ipv6_);
    }
    // Destruction released the held fragment without setting a verdict.
    EXPECT_TRUE(fragment(first_state).released);
    EXPECT_TRUE(fragment(first_state).verdicts.empty());
    clear_debug_lines();
    LinearDataBufferPacket* late = make_packet(frame_of(set[1], family));
    EXPECT_EQ(family == Family::kIPv4
                  ? IPv4Defragmentator_InputFragment(static_cast<IPv4Defragmentator*>(held), late, nullptr)
                  : IPv6Defragmentator_InputFragment(static_cast<IPv6Defragmentator*>(held), late, nullptr),
              STATUS_DEVICE_NOT_CONNECTED);
    ExternalPacketRelease(late, 0, 0);
    const std::vector<std::string> lines = debug_lines();
    // Matched exactly as the defragmentator logs it.
    const std::string expected = "does not accept IP fragments at this monent";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.find(expected) != std::string::npos; }),
              1);
    // Drops the test's extra reference taken before `Destroy`.
    obj_release(held);
  }
}

// ---- Records refused before any chain is looked at

TEST_F(DefragTest, PacketsThatAreNotFragmentsOfTheFamilyAreRefused) {
  const Bytes v4 = datagram_of(Family::kIPv4, 64);
  const Bytes v6 = datagram_of(Family::kIPv6, 64);
  Bytes truncated = frame_of(fs::ipv4_fragment(v4, 0, 32, true), Family::kIPv4);
  // One byte shorter than the total length its IPv4 header gives.
  truncated.resize(truncated.size() - 1);
  struct Case {
    const char* name;
    Family family;
    Bytes frame;
    NTSTATUS status;
  };
  // Whole datagrams get `STATUS_NOT_SUPPORTED`; the wrong family or a short frame gets
  // `STATUS_INVALID_PARAMETER`.
  const Case cases[] = {
      {"whole IPv4 datagram", Family::kIPv4, frame_of(v4, Family::kIPv4), STATUS_NOT_SUPPORTED},
      {"IPv6 to the IPv4 defragmentator", Family::kIPv4, frame_of(v6, Family::kIPv6), STATUS_INVALID_PARAMETER},
      {"IPv4 frame shorter than its total length", Family::kIPv4, truncated, STATUS_INVALID_PARAMETER},
      {"whole IPv6 datagram", Family::kIPv6, frame_of(v6, Family::kIPv6), STATUS_NOT_SUPPORTED},
      {"IPv4 to the IPv6 defragmentator", Family::kIPv6, frame_of(v4, Family::kIPv4), STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed(c.family, c.frame), c.status);
    // Each refused packet is released, since the defragmentator keeps none of them.
    EXPECT_TRUE(fragment(fragments_made() - 1).released);
  }
  EXPECT_EQ(defragmentator(Family::kIPv4)->chain_count, 0u);
  EXPECT_EQ(defragmentator(Family::kIPv6)->chain_count, 0u);
}

TEST_F(DefragTest, TheFragmentHeaderIsFoundBehindTheHeadersBeforeIt) {
  fs::Datagram facts;
  facts.hop_by_hop = true;
  const Bytes datagram = datagram_of(Family::kIPv6, 64, facts);
  struct Case {
    const char* name;
    Bytes frame;
    bool found;
    ULONG64 offset;
  };
  Bytes cut = frame_of(fs::ipv6_fragment(datagram, 0, 8, true, 1), Family::kIPv6);
  // Keeps the Ethernet header (14), fixed header (40), hop-by-hop header (8) and only 4 of the
  // fragment header's 8 bytes.
  cut.resize(14 + 40 + 8 + 4);
  // Offsets count from the frame's start: 14 + 40 = 54 behind the fixed header, 54 + 8 = 62 behind
  // a hop-by-hop header.
  const Case cases[] = {
      {"behind the fixed header", frame_of(fs::ipv6_fragment(datagram_of(Family::kIPv6, 64), 0, 8, true, 1),
                                           Family::kIPv6),
       true, 54},
      {"behind a hop-by-hop header", frame_of(fs::ipv6_fragment(datagram, 0, 8, true, 1), Family::kIPv6), true, 62},
      {"none", frame_of(datagram, Family::kIPv6), false, 0},
      {"cut short", cut, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinearDataBufferPacket* packet = make_packet(c.frame);
    ULONG64 offset = 0;
    ULONG64 length = 0;
    // Nonzero means a fragment header was found; only then are the offset and its 8-byte length
    // checked.
    EXPECT_EQ(IPv6FindFragmentHeader(packet, &offset, &length) != 0, c.found);
    if (c.found) {
      EXPECT_EQ(offset, c.offset);
      EXPECT_EQ(length, 8u);
    }
    ExternalPacketRelease(packet, 0, 0);
  }
}

}  // namespace
