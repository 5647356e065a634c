// libFuzzer target of the ARP-spoof detector's parse and judgement (ArpParse, ArpSpoofCheck) over a
// sequence of frames cut from the input. The input: byte 0 the detector's settings (bits 0-1 the
// unsolicited-reply byte, the rest shifted down the spoofing action), byte 1 the request lifetime in
// tenths of a second, then records {flags, length (1 byte), that many bytes of an Ethernet frame};
// flags bit 0 makes the frame inbound, bit 1 lets 250 ms of virtual time pass first, bit 2 gives
// the adapter another MAC than the frame's destination.
//
// Each frame that parses as an outbound request or an inbound reply is judged against the state of
// its asked host (one state per host, as the remote hosts keep them); a verification request that
// is asked for is built, recorded and sent on a stand-in adapter. What the detector answers is held
// to what the settings allow: only the report and drop bits, an event only for a reply whose MAC
// differs from the first answer, each sent request a broadcast request for the replier's address,
// one request entry per requester. At the end every state is released and no entry, state or
// packet is left.
//
// Runs inside the stand-in kernel with the detector's allocators started once; the seeds in
// fuzz/corpus/arp_spoof/ are the frames of examples/captures/arp-spoof.pcap in the orders and
// settings scripts/write-arp-capture gives them.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "base/scheduler.h"
#include "common/objects.h"
#include "fuzz_allocators.h"
#include "fuzz_kernel.h"
#include "ids_arp_spoof.h"
#include "km/status.h"
#include "netpkt/adapter_host.h"
#include "netpkt/payload.h"

namespace {

using fuzz_kernel::require;

constexpr size_t kConfigSize = 225;
constexpr size_t kCfgLifetime = 0x54;
constexpr size_t kCfgAction = 0x58;
constexpr size_t kCfgUnsolicited = 0x5C;
constexpr uint8_t kInboundFlag = 0x01;
constexpr uint8_t kAdvanceFlag = 0x02;
constexpr uint8_t kForeignFlag = 0x04;

int64_t gLivePackets = 0;
int64_t gAdapterReferences = 0;
std::array<UCHAR, 6> gAdapterMac = {};
std::vector<std::vector<UCHAR>> gSent;

const ExternalPacketOps kOwnerOps = {
    .Release = [](PVOID, ULONG_PTR, ULONG_PTR, ULONG_PTR) { --gLivePackets; },
    .GetAdapter =
        [](PVOID, BOOLEAN, PVOID* adapter) {
          ++gAdapterReferences;
          *adapter = gAdapterMac.data();
          return STATUS_SUCCESS;
        },
};

void install_adapter() {
  gExternalAdaptOps.ExternalAdaptGetMacAddress = [](PVOID, ULONG* length) -> const UCHAR* {
    *length = 6;
    return gAdapterMac.data();
  };
  gExternalAdaptOps.ExternalAdaptRelease = [](PVOID* slot) {
    if (*slot != nullptr) --gAdapterReferences;
    *slot = nullptr;
  };
  gExternalAdaptOps.ExternalAdaptSendPacketEx = [](PVOID, UCHAR, PVOID packet, ULONG, PVOID) -> NTSTATUS {
    std::vector<UCHAR> bytes(ExternalPacketGetPayloadSize(packet));
    require(ExternalPacketCopyPayload(packet, 0, bytes.size(), bytes.data()) == STATUS_SUCCESS, "unreadable request");
    gSent.push_back(bytes);
    return STATUS_SUCCESS;
  };
}

void start_once() {
  static const char* const kSteps[] = {"tiAR", "tpar"};
  fuzz_allocators::start_once(kSteps);
  install_adapter();
}

const ArpRequestEntry* request_of(const IDSIndexedEntry* links) {
  return reinterpret_cast<const ArpRequestEntry*>(links);
}

// Checks the state's entries: one per requester, as many as counted.
void check_entries(const ArpState* state) {
  ULONG listed = 0;
  for (const IDSIndexedEntry* a = state->entries.entries; a != nullptr; a = a->next, ++listed) {
    const IDSHostKey& requester = request_of(a)->requester;
    for (const IDSIndexedEntry* b = a->next; b != nullptr; b = b->next) {
      require(std::memcmp(&requester, &request_of(b)->requester, sizeof requester) != 0, "two entries of one requester");
    }
  }
  require(listed == state->entries.count.load(), "a count other than the entries listed");
}

// The request sent for `reply`: a broadcast ARP request for the replier's address.
void check_sent(const std::vector<UCHAR>& sent, const std::vector<UCHAR>& reply) {
  require(sent.size() == 60, "request length");
  require(std::all_of(sent.begin(), sent.begin() + 6, [](UCHAR b) { return b == 0xFF; }), "not broadcast");
  require(std::equal(gAdapterMac.begin(), gAdapterMac.end(), sent.begin() + 6), "not from the adapter");
  require(sent[12] == 0x08 && sent[13] == 0x06 && sent[20] == 0 && sent[21] == 1, "not an ARP request");
  require(std::equal(reply.begin() + 28, reply.begin() + 32, sent.begin() + 38), "asks for another address");
  require(std::all_of(sent.begin() + 42, sent.end(), [](UCHAR b) { return b == 0; }), "padding not zero");
}

void judge(std::map<std::vector<UCHAR>, ArpState*>& states, const UCHAR* config, LinearDataBufferPacket* packet,
           const ArpInfo& info, const std::vector<UCHAR>& frame) {
  const bool request = (info.flags & kArpInfoRequest) != 0;
  const IDSHostKey& asked = request ? info.target : info.sender;
  const auto* key_bytes = reinterpret_cast<const UCHAR*>(&asked);
  ArpState*& state = states[std::vector<UCHAR>(key_bytes, key_bytes + sizeof asked)];
  if (state == nullptr) {
    PVOID made = nullptr;
    require(ArpStateCreate(&made) == STATUS_SUCCESS, "no state");
    state = static_cast<ArpState*>(made);
  }
  ULONG action = 0;
  bool send_request = false;
  ArpSpoofEventData event;
  require(NT_SUCCESS(ArpSpoofCheck(state, packet, &asked, &info, config, &action, &send_request, &event)),
          "check failed");
  require((action & ~ULONG{kIdsActionReport | kIdsActionDrop}) == 0, "an action beyond report and drop");
  if (event.kind != 0) {
    require(!request, "an event for a request");
    require(event.kind == kIdsDetectArpSpoof && event.length == sizeof event, "event header");
    require(action == (config[kCfgAction] & (kIdsActionReport | kIdsActionDrop)), "spoofing action");
    require(std::memcmp(event.this_reply, info.sender_mac, 6) == 0, "this reply's MAC");
    require(std::memcmp(event.first_reply, info.sender_mac, 6) != 0, "an event for the same MAC");
  }
  require(!send_request || !request, "a verification request for a request");
  if (send_request) {
    const size_t before = gSent.size();
    require(NT_SUCCESS(ArpSendVerificationRequest(state, packet)), "verification failed");
    require(gSent.size() <= before + 1, "more than one request");
    if (gSent.size() == before + 1) check_sent(gSent.back(), frame);
  }
  check_entries(state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  start_once();
  if (size < 2) return 0;
  UCHAR config[kConfigSize] = {};
  config[kCfgUnsolicited] = data[0] & 3;
  config[kCfgAction] = data[0] >> 2;
  write_le32(config + kCfgLifetime, ULONG{data[1]} * 100);
  const IDSConfigUpdate update = {nullptr, config, config, kIdsUpdateChanged};
  ArpSpoofOnConfig(&update);
  gSent.clear();
  std::map<std::vector<UCHAR>, ArpState*> states;
  for (size_t at = 2; at + 2 <= size;) {
    const uint8_t flags = data[at];
    const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
    const std::vector<UCHAR> frame(data + at + 2, data + at + 2 + length);
    at += 2 + length;
    if ((flags & kAdvanceFlag) != 0) platform::scheduler().advance(platform::milliseconds(250));
    if (frame.empty()) continue;
    LinearDataBufferPacket* packet = nullptr;
    require(LinearDataBufferPacketWrapper_Create(0, frame.size(), frame.size(), &kOwnerOps, nullptr, &packet) ==
                STATUS_SUCCESS,
            "no packet");
    ++gLivePackets;
    std::memcpy(packet->data, frame.data(), frame.size());
    std::copy_n(frame.begin(), std::min<size_t>(6, frame.size()), gAdapterMac.begin());
    if ((flags & kForeignFlag) != 0) gAdapterMac[5] ^= 0x5A;
    ArpInfo info;
    if (ArpParse(packet, &info)) {
      require(frame.size() >= 42 && frame[12] == 0x08 && frame[13] == 0x06, "parsed what is no ARP frame");
      const bool request = (info.flags & kArpInfoRequest) != 0;
      if (((flags & kInboundFlag) != 0) != request) judge(states, config, packet, info, frame);
    }
    ExternalPacketRelease(packet, 0, 0);
    require(gAdapterReferences == 0, "an adapter was not given back");
  }
  for (auto& [key, state] : states) obj_release(state);
  require(gLivePackets == 0, "a packet was never released");
  require(fuzz_allocators::live("tpar") == 0, "a request entry left");
  require(fuzz_allocators::live("tiAR") == 0, "a state left");
  return 0;
}
