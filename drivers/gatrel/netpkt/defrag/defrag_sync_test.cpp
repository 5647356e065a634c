// A changed datagram copied back into its fragments: each fragment ends up as the fragment-set
// builder cuts the changed datagram, a fragment behind the new end is dropped, and the one in which
// the datagram now ends becomes the last.

#include <gtest/gtest.h>

#include <string>

#include "captures/checksums.h"
#include "defrag_test_support.h"
#include "km/status.h"

namespace {

using defrag_testing::Bytes;
using defrag_testing::DefragTest;
using defrag_testing::Family;
using defrag_testing::FragmentSet;
using defrag_testing::frame_of;
namespace fs = fragment_sets;

constexpr uint32_t kIdentification = 0x1234;

// Writes a 16-bit value big-endian, in network byte order.
void put16(Bytes& bytes, size_t at, size_t value) {
  bytes[at] = static_cast<uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<uint8_t>(value);
}

// IPv4: the datagram cut to `data_length` bytes of data, with `options` bytes of options.
Bytes changed_ipv4(const Bytes& datagram, size_t data_length, const Bytes& options) {
  // Assumes the original has a bare 20-byte header; everything behind byte 20 is taken as data.
  const size_t header = 20 + options.size();
  Bytes changed(header + data_length);
  std::copy_n(datagram.begin(), 20, changed.begin());
  std::copy(options.begin(), options.end(), changed.begin() + 20);
  std::copy_n(datagram.begin() + 20, data_length, changed.begin() + static_cast<std::ptrdiff_t>(header));
  // Version 4 with the header length in 32-bit words: options {1,1,1,0} give a 24-byte header and
  // 0x46.
  changed[0] = static_cast<uint8_t>(0x40 | (header / 4));
  // The total length covers header and data, for example 24 + 192 = 216.
  put16(changed, 2, changed.size());
  captures::fill_ipv4_header_checksum(std::span<UINT8>(changed.data(), 20 + options.size()));
  return changed;
}

// IPv6: the datagram cut to `data_length` bytes behind its unfragmentable part, another destination.
Bytes changed_ipv6(const Bytes& datagram, size_t data_length) {
  const size_t unfragmentable = fs::ipv6_data_offset(datagram);
  Bytes changed(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(unfragmentable + data_length));
  // Byte 39 is the last byte of the destination address, which takes bytes 24 to 39.
  changed[39] = 0x63;
  // The payload length excludes the 40-byte fixed header; for example, 40 + 100 gives 100.
  put16(changed, 4, changed.size() - 40);
  return changed;
}

struct SyncCase {
  const char* name;
  Family family;
  bool hop_by_hop;
  size_t data_length;  // of the changed datagram
  Bytes options;       // IPv4: the changed datagram's options
};

class DefragSyncTest : public DefragTest {
 protected:
  // Assembles the datagram of three 64-byte fragments, copies `changed` back into every fragment
  // in the completion and answers each fragment's bytes afterwards (dropped ones included).
  std::vector<Bytes> synchronise(const SyncCase& c, const Bytes& original, const Bytes& changed) {
    // 192 bytes of data cut into 64-byte pieces give three fragments, at offsets 0, 64 and 128.
    const FragmentSet set = c.family == Family::kIPv4 ? fs::ipv4_fragments(original, 64)
                                                      : fs::ipv6_fragments(original, 64, kIdentification);
    std::vector<Bytes> after;
    on_datagram_ = [&](LinearDataBufferPacket* datagram) {
      DefragDatagramArea* area = DefragDatagram_Area(datagram);
      // IPv4 passes no offset; IPv6 passes where the changed datagram's fragmentable part begins.
      const ULONG64 unfragmentable = c.family == Family::kIPv4 ? 0 : fs::ipv6_data_offset(changed);
      for (ULONG64 i = 0; i < area->fragment_count; ++i) {
        PVOID fragment = area->fragments[i];
        EXPECT_EQ(c.family == Family::kIPv4
                      ? SynchronizeFragmentPacketDataWithModifiedFullIPPacket(fragment, changed.data())
                      : SynchronizeFragmentPacketDataWithModifiedFullIPv6Packet(fragment, changed.data(),
                                                                                 unfragmentable),
                  STATUS_SUCCESS)
            << i;
        auto* linear = static_cast<LinearDataBufferPacket*>(fragment);
        // Recorded after synchronisation, including fragments that were dropped.
        after.emplace_back(linear->data, linear->data + linear->data_length);
      }
    };
    std::vector<NTSTATUS> statuses;
    for (const Bytes& ip : set) statuses.push_back(feed(c.family, frame_of(ip, c.family)));
    EXPECT_EQ(statuses, std::vector<NTSTATUS>(set.size(), STATUS_SUCCESS));
    return after;
  }
};

TEST_F(DefragSyncTest, EachFragmentBecomesItsShareOfTheChangedDatagram) {
  const SyncCase cases[] = {
      {"IPv4 ending inside the second fragment", Family::kIPv4, false, 100, {}},
      {"IPv4 ending where the third fragment begins", Family::kIPv4, false, 128, {}},
      {"IPv4 with a longer header", Family::kIPv4, false, 192, {1, 1, 1, 0}},
      {"IPv4 with a longer header, ending at the second fragment's end", Family::kIPv4, false, 128, {1, 1, 1, 0}},
      {"IPv6 ending inside the second fragment", Family::kIPv6, false, 100, {}},
      {"IPv6 with hop-by-hop, ending inside the second fragment", Family::kIPv6, true, 100, {}},
      {"IPv6 with hop-by-hop, unchanged length", Family::kIPv6, true, 192, {}},
  };
  for (const SyncCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t first_state = fragments_made();
    fs::Datagram facts;
    facts.protocol = 253;  // shown by tshark as data
    facts.hop_by_hop = c.hop_by_hop;
    const Bytes original = c.family == Family::kIPv4 ? fs::ipv4_datagram(facts, 192) : fs::ipv6_datagram(facts, 192);
    const Bytes changed =
        c.family == Family::kIPv4 ? changed_ipv4(original, c.data_length, c.options) : changed_ipv6(original, c.data_length);
    const std::vector<Bytes> after = synchronise(c, original, changed);
    ASSERT_EQ(after.size(), 3u);
    std::vector<Bytes> passed;
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE("fragment " + std::to_string(i));
      const size_t offset = i * 64;
      defrag_testing::FragmentState& state = fragment(first_state + i);
      // The strict > keeps the third fragment (offset 128) when data_length is 128, as an empty
      // fragment with no more flag; with data_length 100 it is dropped with verdict 0.
      if (offset > c.data_length) {
        EXPECT_EQ(state.verdicts, std::vector<int>{0});
        continue;
      }
      // A fragment that is kept gets no verdict at all.
      EXPECT_TRUE(state.verdicts.empty());
      // For example, data_length 100 leaves the second fragment 36 bytes with more false, so it
      // becomes the last.
      const size_t length = std::min<size_t>(64, c.data_length - offset);
      const bool more = offset + length < c.data_length;
      const Bytes expected = c.family == Family::kIPv4
                                 ? fs::ipv4_fragment(changed, offset, length, more)
                                 : fs::ipv6_fragment(changed, offset, length, more, kIdentification);
      EXPECT_EQ(after[i], frame_of(expected, c.family));
      passed.push_back(after[i]);
    }
    // tshark reassembles the fragments that pass to the changed datagram.
    const std::optional<std::vector<std::string>> payloads =
        defrag_testing::tshark_reassembles(sandbox_root() / "synchronised.pcap", fs::shuffled(passed, 3));
    // With no result from tshark the comparison is skipped for this case.
    if (!payloads) continue;
    const size_t data =
        c.family == Family::kIPv4 ? fs::ipv4_data_offset(changed) : fs::ipv6_data_offset(changed);
    EXPECT_EQ(*payloads, std::vector<std::string>{defrag_testing::hex_of(changed.data() + data, changed.size() - data)});
  }
}

TEST_F(DefragSyncTest, AFragmentThatNoLongerHoldsAFragmentHeaderIsDroppedWithALine) {
  // A whole datagram, so the packet holds no fragment header.
  const Bytes whole = fs::ipv6_datagram({}, 64);
  LinearDataBufferPacket* packet = make_packet(frame_of(whole, Family::kIPv6));
  clear_debug_lines();
  // Success even though the packet is dropped: the drop is reported by the verdict and a debug
  // line, not by the status.
  EXPECT_EQ(SynchronizeFragmentPacketDataWithModifiedFullIPv6Packet(packet, whole.data(), 40), STATUS_SUCCESS);
  EXPECT_EQ(fragment(fragments_made() - 1).verdicts, std::vector<int>{0});
  const std::vector<std::string> lines = debug_lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("Invalid IPv6 fragment failed: 0xC000000D") != std::string::npos;
                          }),
            1);
  ExternalPacketRelease(packet, 0, 0);
}

}  // namespace
