// The host routines of the MAC-frame callouts' per-frame records (see mac_frame_record.h).
//
// Kernel mode, up to DISPATCH_LEVEL; completions on any processor.

#include "mac_frame_record.h"

#include "adapters/adapter_info.h"
#include "common/log.h"
#include "common/objects.h"
#include "mac_injection.h"
#include "wfp/fwpsk.h"

namespace {

// The rebuilt chain of a modified packet: its first block with bytes and an MDL behind the header
// the packet was given (a synthetic Ethernet header on bare-IP adapters), or null when none.
PMDL rebuilt_chain(const ExternalPacket* packet) {
  // Walks the blocks keeping the running end offset of the bytes seen so far; e.g. header_size 14
  // and block lengths 14, 30, 60: block 0 ends at 14 (not past the header), so block 1's MDL is
  // returned.
  const PayloadBlockTable& table = packet->payload;
  ULONG64 end = 0;
  for (ULONG64 i = 0; i < table.block_count; ++i) {
    const PayloadBlock& block = table.blocks[i];
    end += block.length;
    // Blocks with no bytes or no MDL are passed over even when they reach past the header.
    if (block.length != 0 && block.mdl != nullptr && end > table.header_size) return block.mdl;
  }
  return nullptr;
}

// Points a modified packet's net buffer at its rebuilt chain: what the stack gets leaves the
// synthetic header out. FALSE when nothing of the packet is left to send.
BOOLEAN point_at_rebuilt_chain(ExternalPacket* packet) {
  PMDL chain = rebuilt_chain(packet);
  // With no chain past the header the net buffer is left untouched and the caller keeps the packet
  // out of the injection.
  if (chain == nullptr) return FALSE;
  PNET_BUFFER net_buffer = packet->net_buffer;
  net_buffer->MdlChain = chain;
  net_buffer->CurrentMdl = chain;
  net_buffer->CurrentMdlOffset = 0;
  net_buffer->DataOffset = 0;
  // The header bytes are subtracted, e.g. 14 + 90 payload bytes gives a DataLength of 90.
  net_buffer->DataLength = static_cast<ULONG>(packet->payload.payload_size - packet->payload.header_size);
  // The flag tells MacFrameRestoreNetBuffers to put the saved net buffer fields back.
  packet->state_flags |= kPacketRewritten;
  return TRUE;
}

}  // namespace

// Slot order: 0 injects, 1 restores net buffers, 2 releases the clone.
const NetPktNblRecordHostOps kMacFrameRecordHostOps = {MacFrameInjectPackets, MacFrameRestoreNetBuffers,
                                                       MacFrameReleaseClone};

VOID MacFrameInjectPackets(NetPktNblRecord* record, PVOID host_area) {
  const auto* data = static_cast<const MacFrameInjectionData*>(host_area);
  // Every modified chain is built before the clone is touched, so a failed build returns with the
  // clone's chain as it was.
  for (ULONG64 i = 0; i < record->packet_count; ++i) {
    ExternalPacket* packet = record->packets[i];
    if (packet == nullptr || packet->dropped || (packet->state_flags & kPacketModified) == 0) continue;
    NTSTATUS status = ExternalPacketBuildMdlChain(packet);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("ExternalPacketBuildMdlChain", status);
      return;
    }
  }

  PNET_BUFFER_LIST clone = data->clone;
  // The clone's chain is emptied and rebuilt from the kept packets only, appending through a
  // pointer to the last next-link.
  PNET_BUFFER* tail = &NET_BUFFER_LIST_FIRST_NB(clone);
  *tail = nullptr;
  PVOID target = nullptr;
  for (ULONG64 i = 0; i < record->packet_count; ++i) {
    ExternalPacket* packet = record->packets[i];
    if (packet == nullptr || packet->dropped) continue;
    // A modified packet with nothing left after its header is left out of the chain.
    if ((packet->state_flags & kPacketModified) != 0 && !point_at_rebuilt_chain(packet)) continue;
    *tail = packet->net_buffer;
    tail = &NET_BUFFER_NEXT_NB(packet->net_buffer);
    *tail = nullptr;
    // Only the first kept packet picks the adapter; later packets' targets are ignored.
    if (target == nullptr) target = packet->target_adapter != nullptr ? packet->target_adapter : packet->source_adapter;
  }
  // Nothing kept: no injection and no references taken.
  if (NET_BUFFER_LIST_FIRST_NB(clone) == nullptr) return;

  const LONG lists = MacLayerListCount(clone);
  // The references are taken before the call because the completion, which releases them, may run
  // inside MacLayerInject or on another processor.
  obj_addref_n(record, lists);
  const NDIS_PORT_NUMBER port = target == data->adapter ? data->ndis_port : 0;
  NTSTATUS status = MacLayerInject(data->incoming, data->layer_id, static_cast<const WFPAdapt*>(target)->if_index, port,
                                   clone, OnMacInjectComplete, record);
  // The completion will not run for a refused injection, so the references are given back here.
  if (!NT_SUCCESS(status)) obj_release_n(record, lists);
}

VOID MacFrameRestoreNetBuffers(NetPktNblRecord* record, PVOID host_area, ULONG_PTR, ULONG_PTR) {
  const auto* data = static_cast<const MacFrameInjectionData*>(host_area);
  // Every non-null packet, dropped ones too, goes back into the clone so it again holds all its
  // net buffers.
  PNET_BUFFER* tail = &NET_BUFFER_LIST_FIRST_NB(data->clone);
  for (ULONG64 i = 0; i < record->packet_count; ++i) {
    ExternalPacket* packet = record->packets[i];
    if (packet == nullptr) continue;
    PNET_BUFFER net_buffer = packet->net_buffer;
    if ((packet->state_flags & kPacketRewritten) != 0) {
      net_buffer->DataOffset = packet->saved_data_offset;
      net_buffer->DataLength = packet->saved_data_length;
      net_buffer->MdlChain = packet->saved_mdl_chain;
      net_buffer->CurrentMdl = packet->saved_current_mdl;
      net_buffer->CurrentMdlOffset = packet->saved_current_mdl_offset;
      packet->state_flags &= static_cast<UCHAR>(~kPacketRewritten);
    }
    *tail = net_buffer;
    tail = &NET_BUFFER_NEXT_NB(net_buffer);
  }
  *tail = nullptr;
}

VOID MacFrameReleaseClone(PVOID host_area) {
  auto* data = static_cast<MacFrameInjectionData*>(host_area);
  obj_release(data->adapter);
  data->adapter = nullptr;
  // Both fields are cleared so a second call does not free the clone again.
  if (data->clone != nullptr) FwpsFreeCloneNetBufferList0(data->clone, 0);
  data->clone = nullptr;
}

VOID MacFrameMarkFastCheck(NetPktNblRecord* record, ULONG64 index) {
  constexpr UCHAR kBits = kPacketTagFastMatchKnown | kPacketTagFastMatchFilter;
  // All ones means the fast check stopped nowhere, so no mark changes.
  if (index == ~ULONG64{0}) return;
  if (index >= record->packet_count) {
    LOG_WARN("Incorrect situation (fastmatched packet not found)");
    // Only the two fast-match bits are cleared; other bits such as the direction stay.
    for (ULONG64 i = 0; i < record->packet_count; ++i) record->packets[i]->private_area[0] &= ~kBits;
    return;
  }
  // E.g. index 1: packet 0 gets Known, packet 1 Known|Filter, packet 2 is left as it was.
  for (ULONG64 i = 0; i <= index; ++i) {
    UCHAR& flags = record->packets[i]->private_area[0];
    flags =
        static_cast<UCHAR>((flags & ~kBits) | kPacketTagFastMatchKnown | (i == index ? kPacketTagFastMatchFilter : 0));
  }
}

VOID OnMacInjectComplete(PVOID record, PNET_BUFFER_LIST lists, BOOLEAN) {
  // Counts the same chain the injection counted, releasing as many references as
  // MacFrameInjectPackets added.
  obj_release_n(record, MacLayerListCount(lists));
}
