// What the MAC layer's tests share: Gatrel running with its layers up (the MAC injection handle,
// the NDIS pools), adapters built from interface rows, a packet kind of the tests' own, the MAC
// injections seen as they happen, and the figures that show what a send left behind.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "adapters/adapter_info.h"
#include "adapters/interface_rows_test_support.h"
#include "common/memory.h"
#include "km/control/pool.h"
#include "km/status.h"
#include "ndis/control/ledger.h"
#include "ndis/control/shapes.h"
#include "netpkt/packets.h"
#include "settings/gatrel_test_support.h"
#include "testing/common/mem_test_support.h"
#include "testing/frames/frames.h"
#include "wfp/control/engine.h"
#include "wfp/control/injection.h"
#include "wfp/wfp_objects.h"

namespace mac_testing {

using frames::Bytes;

constexpr frames::Mac kPeerMac = {0x02, 0x50, 0x50, 0x50, 0x50, 0x01};
constexpr frames::Mac kOwnMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// The slots a packet kind may leave empty, each present or not.
struct Slots {
  bool get_block = true;    // 3
  bool copy = true;         // 4
  bool is_ipv6 = true;      // 15
  bool ipv6_header = true;  // 16
  bool get_adapter = true;  // 19
  bool shared = true;       // 24
};

// A packet kind of the tests, not an ExternalPacket: a frame's bytes in one buffer, handed out in
// runs that begin at the splits, with its headers found as the pipeline's packets find them (the
// MAC header when the first run holds it, the IP header at offset 14 when contiguous) and its uses
// counted. Its source adapter (may be null) is what slot 19 reports, with a new reference.
class TestPacket {
 public:
  explicit TestPacket(Bytes frame, std::vector<ULONG> splits = {}, Slots slots = {}, PVOID source_adapter = nullptr)
      : bytes_(std::move(frame)), slots_(slots), source_adapter_(source_adapter) {
    starts_.push_back(0);
    starts_.insert(starts_.end(), splits.begin(), splits.end());
    starts_.push_back(bytes_.size());
    ops_.Release = [](PVOID packet, ULONG_PTR, ULONG_PTR, ULONG_PTR) { --of(packet).uses_; };
    ops_.AddRef = [](PVOID packet) { ++of(packet).uses_; };
    ops_.GetPayloadSize = [](PVOID packet) -> ULONG64 { return of(packet).bytes_.size(); };
    if (slots.get_block) ops_.GetPayloadBlock = &TestPacket::get_block;
    if (slots.copy) ops_.CopyPayload = &TestPacket::copy;
    ops_.GetMacHeader = [](PVOID packet) { return of(packet).header_at(0, 14); };
    ops_.GetMacHeaderSize = [](PVOID) -> ULONG { return 14; };
    ops_.IsIPv4 = [](PVOID packet) -> BOOLEAN { return of(packet).ipv4_header() != nullptr; };
    ops_.GetIPv4Header = [](PVOID packet) { return of(packet).ipv4_header(); };
    if (slots.is_ipv6) ops_.IsIPv6 = [](PVOID packet) -> BOOLEAN { return of(packet).ipv6_header() != nullptr; };
    if (slots.ipv6_header) ops_.GetIPv6Header = [](PVOID packet) { return of(packet).ipv6_header(); };
    if (slots.get_adapter) ops_.GetAdapter = &TestPacket::get_adapter;
    if (slots.shared) ops_.EnableSharedReferences = [](PVOID packet) { ++of(packet).shared_calls_; };
  }
  TestPacket(const TestPacket&) = delete;
  TestPacket& operator=(const TestPacket&) = delete;

  PVOID handle() { return &object_; }
  const Bytes& bytes() const { return bytes_; }
  // Whether `address` lies in the packet's own buffer.
  bool holds(const void* address) const {
    const auto* byte = static_cast<const UCHAR*>(address);
    return byte >= bytes_.data() && byte < bytes_.data() + bytes_.size();
  }
  LONG uses() const { return uses_; }
  int shared_calls() const { return shared_calls_; }
  size_t block_calls() const { return block_calls_; }

  // The run at `offset` answers empty, breaking the packet's contract.
  void answer_empty_run_at(ULONG64 offset) { empty_at_ = offset; }
  // Get block at `offset` fails with `status`.
  void fail_block_at(ULONG64 offset, NTSTATUS status) {
    fail_at_ = offset;
    fail_status_ = status;
  }

 private:
  // More get-block calls than any packet of the tests needs end in a failure, so a collection that
  // would never end fails instead.
  static constexpr size_t kBlockCallLimit = 10000;

  struct Object {
    const ExternalPacketOps* ops;
    TestPacket* self;
  };

  static TestPacket& of(PVOID packet) { return *static_cast<Object*>(packet)->self; }

  static NTSTATUS get_block(PVOID packet, ULONG, ULONG64 offset, PUCHAR* data, ULONG64* length) {
    TestPacket& self = of(packet);
    if (++self.block_calls_ > kBlockCallLimit) return STATUS_UNSUCCESSFUL;
    if (offset == self.fail_at_) return self.fail_status_;
    if (offset >= self.bytes_.size()) return STATUS_UNSUCCESSFUL;
    *data = self.bytes_.data() + offset;
    *length = offset == self.empty_at_ ? 0 : self.run_end(offset) - offset;
    return STATUS_SUCCESS;
  }

  static NTSTATUS copy(PVOID packet, ULONG64 offset, ULONG64 length, PVOID destination) {
    const TestPacket& self = of(packet);
    if (offset + length > self.bytes_.size()) return STATUS_UNSUCCESSFUL;
    std::memcpy(destination, self.bytes_.data() + offset, length);
    return STATUS_SUCCESS;
  }

  static NTSTATUS get_adapter(PVOID packet, BOOLEAN, PVOID* adapter) {
    const TestPacket& self = of(packet);
    if (self.source_adapter_ != nullptr) obj_addref(self.source_adapter_);
    *adapter = self.source_adapter_;
    return STATUS_SUCCESS;
  }

  size_t run_end(size_t offset) const { return *std::upper_bound(starts_.begin(), starts_.end(), offset); }

  // `length` bytes at `offset` when one run holds them, else null.
  PUCHAR header_at(size_t offset, size_t length) {
    if (offset + length > bytes_.size() || run_end(offset) < offset + length) return nullptr;
    return bytes_.data() + offset;
  }

  USHORT ether_type() const { return bytes_.size() < 14 ? 0 : static_cast<USHORT>((bytes_[12] << 8) | bytes_[13]); }

  PUCHAR ipv4_header() {
    if (ether_type() != frames::kEtherTypeIpv4) return nullptr;
    PUCHAR header = header_at(14, 20);
    return header != nullptr && header_at(14, (header[0] & 0x0F) * 4u) != nullptr ? header : nullptr;
  }

  PUCHAR ipv6_header() { return ether_type() == frames::kEtherTypeIpv6 ? header_at(14, 40) : nullptr; }

  ExternalPacketOps ops_{};
  Object object_{&ops_, this};
  Bytes bytes_;
  std::vector<size_t> starts_;
  Slots slots_;
  PVOID source_adapter_;
  LONG uses_ = 0;
  int shared_calls_ = 0;
  size_t block_calls_ = 0;
  ULONG64 empty_at_ = ~ULONG64{0};
  ULONG64 fail_at_ = ~ULONG64{0};
  NTSTATUS fail_status_ = STATUS_SUCCESS;
};

// An Ethernet frame from the peer to this host carrying `payload` of that EtherType.
inline Bytes ethernet_frame(uint16_t ether_type, const Bytes& payload) {
  return frames::ethernet(kOwnMac, kPeerMac, ether_type, payload);
}

// An IPv4 packet of `payload` bytes with no transport header (protocol 253), its options and flags.
inline Bytes ipv4_packet(size_t payload, const Bytes& options = {}, uint16_t flags_and_offset = 0,
                         uint8_t protocol = 253) {
  frames::Ipv4 ip;
  ip.packet.protocol = protocol;
  ip.packet.source = packet_lists::ipv4(10, 0, 0, 1);
  ip.packet.destination = packet_lists::ipv4(10, 0, 0, 2);
  ip.packet.identification = 0x1234;
  ip.packet.payload.resize(payload);
  for (size_t i = 0; i < payload; ++i) ip.packet.payload[i] = static_cast<uint8_t>(i * 7 + i / 251);
  ip.options = options;
  ip.flags_and_offset = flags_and_offset;
  return ip.bytes();
}

// A bare-IP adapter's packet: the synthetic Ethernet header (twelve zero bytes, the EtherType) in
// front of the IP packet.
inline Bytes synthetic_frame(uint16_t ether_type, const Bytes& ip_packet) {
  return frames::ethernet({}, {}, ether_type, ip_packet);
}

// In-use blocks of a fixed-size allocator of the driver, by its name.
inline LONG64 fixed_blocks_in_use(const char* name) {
  return mem_testing::fixed_blocks_in_use(mem_testing::registered_fixed_alloc(name));
}

// The same over the size classes every small allocation of the driver comes from (the request,
// the fragment headers and the run arrays among them).
inline LONG64 size_class_blocks_in_use() {
  LONG64 in_use = 0;
  for (const char* name : {"tb01", "tb02", "tb05", "tb10", "tb20", "tb40"}) in_use += fixed_blocks_in_use(name);
  return in_use;
}

// What one MAC injection carried, read while the platform had its list.
struct SeenInjection {
  wfp::control::MacDirection direction;
  UINT16 layer_id;
  IF_INDEX interface_index;
  NDIS_PORT_NUMBER port;
  UINT32 flags;
  HANDLE injection_context;
  PVOID completion_context;
  bool alone;  // a single list
  ULONG nbl_flags;
  Bytes data;
  std::vector<const void*> mdl_addresses;
};

// Gatrel loaded with its layers built (the engine runs, the MAC-frame layers are on), its adapters
// made from rows, every MAC injection seen by an observer. A test may change the system before
// the load (before_load).
class MacLayerTest : public gatrel_testing::GatrelTest {
 protected:
  bool filter_engine_running() const override { return true; }

  void SetUp() override {
    GatrelTest::SetUp();
    if (HasFatalFailure()) return;
    before_load();
    ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
    ASSERT_NE(gWFPLayers.macInjectionHandle, nullptr);
    ASSERT_NE(gWFPLayers.netBufferListPool, nullptr);
    wfp::control::set_mac_injection_observer([this](const wfp::control::MacInjection& injection) {
      seen_.push_back(read(injection));
      if (on_injection_) on_injection_(injection);
    });
  }

  void TearDown() override {
    wfp::control::set_mac_injection_observer(nullptr);
    adapters_.clear();
    GatrelTest::TearDown();
  }

  virtual void before_load() {}

  // An adapter made from the interface's rows (an IPv4 interface), held by the test.
  WFPAdapt* adapter(const adapters_testing::Nic& nic) {
    EXPECT_EQ(adapters_testing::add(nic, AF_INET), STATUS_SUCCESS);
    adapters_.push_back(adapters_testing::get(nic.luid));
    EXPECT_NE(adapters_.back(), nullptr);
    return adapters_.back().get();
  }

  static adapters_testing::Nic ethernet_nic(ULONG mtu = 1500, ULONG index = 7) {
    const GUID guid = {0x3A3B3C3D, 0x0001, 0x4001, {0x80, 1, 0, 0, 0, 0, 0, static_cast<UCHAR>(index)}};
    adapters_testing::Nic nic{0x6000100 + index, index, guid, u"lan"};
    nic.mtu = mtu;
    return nic;
  }
  static adapters_testing::Nic wireless_wan_nic(ULONG mtu = 1500, ULONG index = 9) {
    adapters_testing::Nic nic = ethernet_nic(mtu, index);
    nic.media = NdisMediumWirelessWan;
    return nic;
  }

  static LONG references(const WFPAdapt* adapter) { return obj_header(const_cast<WFPAdapt*>(adapter))->count; }

  // The injections seen since the load (or the last clear).
  const std::vector<SeenInjection>& seen() const { return seen_; }
  void clear_seen() { seen_.clear(); }
  // Called inside each accepted injection, after it was read.
  void on_injection(std::function<void(const wfp::control::MacInjection&)> call) { on_injection_ = std::move(call); }

 private:
  static SeenInjection read(const wfp::control::MacInjection& injection) {
    SeenInjection seen{injection.direction, injection.layer_id, injection.interface_index, injection.port_number,
                       injection.flags, injection.injection_context, injection.completion_context,
                       NET_BUFFER_LIST_NEXT_NBL(injection.net_buffer_lists) == nullptr,
                       NET_BUFFER_LIST_NBL_FLAGS(injection.net_buffer_lists),
                       ndis::control::data_of(injection.net_buffer_lists), {}};
    const NET_BUFFER* net_buffer = NET_BUFFER_LIST_FIRST_NB(injection.net_buffer_lists);
    for (const MDL* mdl = net_buffer->MdlChain; mdl != nullptr; mdl = mdl->Next) {
      seen.mdl_addresses.push_back(MmGetMdlVirtualAddress(mdl));
    }
    return seen;
  }

  std::vector<adapters_testing::Held> adapters_;
  std::vector<SeenInjection> seen_;
  std::function<void(const wfp::control::MacInjection&)> on_injection_;
};

}  // namespace mac_testing
