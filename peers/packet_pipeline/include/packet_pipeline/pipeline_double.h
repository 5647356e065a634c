// A scriptable double of the packet pipeline's per-frame processing: while one is installed (one
// at a time, for its lifetime) FastMatch_CheckNetBufferList and NetPkt_ProcessPackets
// (netpkt/frame_processing.h) answer as its scripts say and record what they saw; with none
// installed they answer as Gatrel's interim processing does: every frame with NET_BUFFERs is
// filtered from its first one, every packet kept unchanged, its verdict made during the call.
//
// The packet objects, records and processing contexts are Gatrel's own (netpkt/interim/
// packet_objects.h): the double only decides what happens to each packet, inside the processing
// every stand-in shares (the packet's use and record reference, its completion, the verdict).
//
// Records keep the host's routines (record->host_ops is never touched), so the host still tells
// its own records by their table; a test sees the routines run by what they do.
//
// Construct and destroy it while the test's kernel runs, at PASSIVE_LEVEL; the entry points run up
// to DISPATCH_LEVEL. It never calls into Gatrel (packets, host routines, host operations) while
// holding its own mutex. The destructor drops the packets still waiting for a verdict and gives
// back its uses of them, which may complete their records: destroy it while Gatrel's allocators
// and the host's routines still work.
#pragma once

#include <array>
#include <deque>
#include <mutex>
#include <vector>

#include "km/status.h"
#include "km/types.h"
#include "ndis/ndis.h"
#include "netpkt/frame_processing.h"

namespace peers::packet_pipeline {

// The fast check's answer. A frame without NET_BUFFERs always answers TRUE with index -1.
struct FastCheck {
  enum class Kind {
    kAllPass,       // FALSE, the last NET_BUFFER's index
    kFilterFrom,    // TRUE at `index`
    kUnreadableAt,  // TRUE at `index`: its headers could not be read
  };
  Kind kind = Kind::kFilterFrom;
  ULONG64 index = 0;  // answered as it is, also beyond the frame's last NET_BUFFER

  static FastCheck all_pass() { return {Kind::kAllPass, 0}; }
  static FastCheck filter_from(ULONG64 index) { return {Kind::kFilterFrom, index}; }
  static FastCheck unreadable_at(ULONG64 index) { return {Kind::kUnreadableAt, index}; }
};

enum class PacketAction {
  kKeep,
  kDrop,         // verdict drop
  kModify,       // the payload replaced by `bytes` (one owned block), the modified bit set
  kDecideLater,  // the double keeps a use (after EnableSharedReferences, when the table has it)
                 // until the test gives the verdict (give_verdict)
  kSend,         // the packet goes out through host operation 5 (on the frame's adapter or the
                 // script's), itself the reference packet, then is dropped, as the pipeline drops a
                 // packet it sent itself
  kFail,         // the processing fails with `status`: the packet is dropped with it
};

// What happens to one packet.
struct PacketScript {
  PacketAction action = PacketAction::kKeep;
  std::vector<UCHAR> bytes;               // kModify: the whole payload, a synthetic header included
  UCHAR send = 1;                         // kSend: nonzero sends, 0 hands it up the receive path
  ULONG send_flags = 0;                   // kSend
  NTSTATUS status = STATUS_UNSUCCESSFUL;  // kFail
  PVOID send_adapter = nullptr;           // kSend: the adapter to send through; null: the frame's

  static PacketScript keep() { return {}; }
  static PacketScript drop() { return {PacketAction::kDrop}; }
  static PacketScript modify(std::vector<UCHAR> bytes) { return {PacketAction::kModify, std::move(bytes)}; }
  static PacketScript decide_later() { return {PacketAction::kDecideLater}; }
  static PacketScript send_through_host(UCHAR send, ULONG flags, PVOID adapter = nullptr) {
    return {PacketAction::kSend, {}, send, flags, STATUS_UNSUCCESSFUL, adapter};
  }
  static PacketScript fail(NTSTATUS status) { return {PacketAction::kFail, {}, 1, 0, status}; }
};

struct FastCheckCall {
  PNET_BUFFER_LIST net_buffer_list;
  ULONG64 net_buffers;  // in the list
  UCHAR incoming;
  ULONG adapter_flags;
  NetPktProcessingContext* context;
  BOOLEAN answer;
  ULONG64 index;  // as written
};

// A packet as the double found it, and what it did.
struct ProcessedPacket {
  NetPktNblRecord* record;
  ULONG64 position;  // in the record's packet array
  ExternalPacket* packet;
  PVOID adapter;
  UCHAR outgoing;
  NetPktProcessingContext* context;
  std::vector<UCHAR> payload;
  std::array<UCHAR, 8> private_area;
  PacketAction action;
  NTSTATUS status;       // of the processing: a failure dropped the packet with it
  NTSTATUS send_status;  // kSend: what ExternalAdaptSendPacketEx answered; else 0
};

class PacketPipelineDouble {
 public:
  // Installs the double; a second one while another is installed is a test error (aborts).
  PacketPipelineDouble();
  ~PacketPipelineDouble();
  PacketPipelineDouble(const PacketPipelineDouble&) = delete;
  PacketPipelineDouble& operator=(const PacketPipelineDouble&) = delete;

  // The installed double, or null.
  static PacketPipelineDouble* installed();

  // ---- Scripts
  // The fast check's answer for every frame from now on; filter_from(0) by default.
  void fast_check(const FastCheck& answer);
  // The packets' scripts, in the order the packets are processed: the queued ones first, then the
  // standing one (keep by default).
  void process_next(const PacketScript& script);
  void process_always(const PacketScript& script);
  // Packets that get their operation table from the double from now on get a copy of Gatrel's
  // without slots 3, 4, 15, 16, 19 and 24, as a packet class that leaves them empty. Such a packet
  // is not recognised as a MAC-frame packet: the MAC-layer send tells those by their table being
  // gExternalPacketOps itself.
  void empty_optional_slots();

  // ---- Packets waiting for a verdict (kDecideLater), in the order they were held
  std::vector<ExternalPacket*> waiting() const;
  // Keeps or drops the packet and gives back the double's use: the last use completes it, which
  // may run its record's routine 0 now. False when the packet is not waiting.
  bool give_verdict(ExternalPacket* packet, bool keep);

  // ---- What it saw
  std::vector<FastCheckCall> fast_checks() const;
  std::vector<ProcessedPacket> processed() const;
  // Gatrel's packet objects and records alive now, whether a double is installed or not.
  static LONG live_packets();
  static LONG live_records();

  // ---- The entry points, as the double answers them
  BOOLEAN check(PNET_BUFFER_LIST net_buffer_list, UCHAR incoming, ULONG adapter_flags,
                NetPktProcessingContext* context, ULONG64* index);
  void process(PVOID adapter, NetPktNblRecord* record, UCHAR outgoing, NetPktProcessingContext* context);

 private:
  static NTSTATUS decide(PVOID self, PVOID adapter, ExternalPacket* packet, UCHAR outgoing,
                         NetPktProcessingContext* context);
  PacketScript next_script();

  mutable std::mutex mutex_;
  FastCheck fast_check_;
  std::deque<PacketScript> queued_;
  PacketScript standing_;
  bool empty_optional_slots_ = false;
  std::vector<ExternalPacket*> waiting_;
  std::vector<FastCheckCall> fast_checks_;
  std::vector<ProcessedPacket> processed_;
};

}  // namespace peers::packet_pipeline
