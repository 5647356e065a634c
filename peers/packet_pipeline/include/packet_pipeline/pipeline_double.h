// A scriptable double of the packet filter's seam (netpkt/filtering.h) under Gatrel's per-frame
// processing: while one is installed (one at a time, for its lifetime) FastMatch, FilterPrepare and
// FilterFinalize answer as its scripts say and record what they saw; with none installed every
// packet goes to filtering and is kept unchanged, its verdict made during the call.
//
// The packet objects, records, processing contexts and the processing itself are Gatrel's own
// (netpkt/frame_processing.h): the double only decides what happens to each packet, in
// FilterPrepare (a failure or a stop code) and FilterFinalize (the verdict, with what a filter may
// do to a packet on the way: change it, hold it, send it through the host).
//
// Construct and destroy it while the test's kernel runs, at PASSIVE_LEVEL; the seam runs up to
// DISPATCH_LEVEL. It never calls into Gatrel (packets, host routines, host operations) while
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
#include "netpkt/filtering.h"
#include "netpkt/frame_processing.h"

namespace peers::packet_pipeline {

// FastMatch's answer for the NET_BUFFERs of every frame the fast check walks: each NET_BUFFER's
// position in its frame is told by the walk (the NET_BUFFER behind one that passed is the next
// position, any other starts a frame).
struct FastCheck {
  enum class Kind {
    kAllPass,     // every NET_BUFFER passes
    kFilterFrom,  // the NET_BUFFERs before `index` pass, the one at it goes to filtering
  };
  Kind kind = Kind::kFilterFrom;
  ULONG64 index = 0;

  static FastCheck all_pass() { return {Kind::kAllPass, 0}; }
  static FastCheck filter_from(ULONG64 index) { return {Kind::kFilterFrom, index}; }
};

enum class PacketAction {
  kKeep,         // the verdict lets the packet go
  kDrop,         // the verdict fails with `status`: the packet is dropped with it
  kModify,       // the payload replaced by `bytes` (one owned block), the modified bit set; kept
  kDecideLater,  // the double keeps a use (after EnableSharedReferences, when the table has it)
                 // until the test gives the verdict (give_verdict); the verdict itself lets it go
  kSend,         // the packet goes out through host operation 5 (on the frame's adapter or the
                 // script's), itself the reference packet, then the verdict fails with `status`,
                 // as the pipeline drops a packet it sent itself
  kFail,         // the preparation fails with `status`: the packet is dropped with it
  kStop,         // the preparation stops with `stop_code` (no verdict is asked)
};

// What happens to one packet.
struct PacketScript {
  PacketAction action = PacketAction::kKeep;
  std::vector<UCHAR> bytes;               // kModify: the whole payload, a synthetic header included
  UCHAR send = 1;                         // kSend: nonzero sends, 0 hands it up the receive path
  ULONG send_flags = 0;                   // kSend
  NTSTATUS status = STATUS_UNSUCCESSFUL;  // kDrop, kSend, kFail
  PVOID send_adapter = nullptr;           // kSend: the adapter to send through; null: the frame's
  ULONG stop_code = 0;                    // kStop

  static PacketScript keep() { return {}; }
  static PacketScript drop() { return {PacketAction::kDrop}; }
  static PacketScript stop(ULONG code) { return {PacketAction::kStop, {}, 1, 0, STATUS_SUCCESS, nullptr, code}; }
  static PacketScript modify(std::vector<UCHAR> bytes) { return {PacketAction::kModify, std::move(bytes)}; }
  static PacketScript decide_later() { return {PacketAction::kDecideLater}; }
  static PacketScript send_through_host(UCHAR send, ULONG flags, PVOID adapter = nullptr) {
    return {PacketAction::kSend, {}, send, flags, STATUS_UNSUCCESSFUL, adapter};
  }
  static PacketScript fail(NTSTATUS status) { return {PacketAction::kFail, {}, 1, 0, status}; }
};

// One question FastMatch was asked.
struct FastCheckCall {
  PVOID subject;  // the NET_BUFFER
  FastMatchPacketInfo info;
  NetPktProcessingContext* context;
  ULONG64 position;  // of the NET_BUFFER in its frame, as the walk told it
  BOOLEAN answer;
};

// A packet as the double found it, and what it did.
struct ProcessedPacket {
  NetPktNblRecord* record;
  ULONG64 position;  // in the record's packet array
  ExternalPacket* packet;
  PVOID adapter;  // the packet's source adapter
  UCHAR outgoing;
  NetPktProcessingContext* context;
  std::vector<UCHAR> payload;
  std::array<UCHAR, 8> private_area;
  PacketAction action;
  NTSTATUS status;       // of the preparation, else of the verdict: a failure dropped the packet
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
  // FastMatch's answers for every frame from now on; filter_from(0) by default.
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

  // ---- The seam, as the double answers it
  BOOLEAN fast_match(const FastMatchPacketInfo* info, PVOID subject, NetPktProcessingContext* context);
  NTSTATUS prepare(ExternalPacket* packet, UCHAR outgoing, NetPktProcessingContext* context,
                   FilteringContext** filtering, ULONG* stop_code);
  NTSTATUS finalize(FilteringContext* filtering);

 private:
  PacketScript next_script();

  mutable std::mutex mutex_;
  FastCheck fast_check_;
  std::deque<PacketScript> queued_;
  PacketScript standing_;
  bool empty_optional_slots_ = false;
  PVOID next_subject_ = nullptr;  // the NET_BUFFER a walk asks about next, if it goes on
  ULONG64 last_position_ = 0;
  std::vector<ExternalPacket*> waiting_;
  std::vector<FastCheckCall> fast_checks_;
  std::vector<ProcessedPacket> processed_;
};

// Replaces the whole payload (a synthetic header's 14 bytes included) with a copy of `length`
// bytes in one writable block of the packet's own (the packet's own edits: made writable, resized,
// written), and marks the packet modified. STATUS_INVALID_PARAMETER for no packet, a packet never
// set up, or no bytes; the allocator's status, the payload unchanged.
NTSTATUS set_payload_bytes(ExternalPacket* packet, const UCHAR* bytes, ULONG length);

}  // namespace peers::packet_pipeline
