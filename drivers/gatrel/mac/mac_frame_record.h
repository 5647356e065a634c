// The MAC-frame callouts' side of the packet pipeline's per-frame record (module "MACFrameLayers"):
// what the callouts keep in the record's host area and the three host routines the record calls.
// The record holds the frame's clone and the adapter it was classified on; once every packet is
// complete the survivors go back onto the MAC layer as that clone, and when the record goes the
// clone gets its net buffers back and is freed.
//
// Kernel mode, up to DISPATCH_LEVEL; completions on any processor.
#pragma once

#include "km/types.h"
#include "ndis/ndis.h"
#include "netpkt/frame_processing.h"

// The record's host area: moved in by the classify, which then owns neither the clone nor the
// adapter reference.
struct MacFrameInjectionData {
  PNET_BUFFER_LIST clone;  // the classified list's clone, whose net buffers the packets wrap
  PVOID adapter;           // a reference on the WFPAdapt the frame was classified on
  ULONG if_index;          // the classification's interface index
  ULONG ndis_port;         // and NDIS port
  UCHAR incoming;          // 1: classified inbound, so injected up the stack
  USHORT layer_id;         // the classification's run-time layer id
};
static_assert(sizeof(MacFrameInjectionData) == kNetPktHostAreaSize);

// The host routines of every record the MAC-frame callouts make, in slot order.
extern const NetPktNblRecordHostOps kMacFrameRecordHostOps;

// 0: injects the packets that are not dropped as the clone, in packet order: a modified packet's
// net buffer is pointed at its rebuilt MDL chain (behind a synthetic Ethernet header, which never
// goes back to the stack) and marked rewritten. The target is the first kept packet's target
// adapter (or its source adapter), on the classification's NDIS port when that is the classified
// adapter, else port 0. The record holds one reference per injected list until its completion.
// Nothing is injected when no packet is kept or a chain cannot be rebuilt; a refused injection is
// logged and gives the references back.
VOID MacFrameInjectPackets(NetPktNblRecord* record, PVOID host_area);
// 1: puts back the saved net buffer fields of every rewritten packet and relinks every packet's net
// buffer into the clone, in packet order.
VOID MacFrameRestoreNetBuffers(NetPktNblRecord* record, PVOID host_area, ULONG_PTR, ULONG_PTR);
// 2: drops the adapter reference and frees the clone.
VOID MacFrameReleaseClone(PVOID host_area);
// Marks where the fast check stopped (`index`, -1: nowhere) in the packets' private areas: the
// packets before it are known and passed, the one at it known and to be filtered, later ones
// carry no mark. An index beyond the last packet logs "Incorrect situation (fastmatched packet not
// found)" and clears the marks of every packet.
VOID MacFrameMarkFastCheck(NetPktNblRecord* record, ULONG64 index);
// The completion of the clone's injection: one record reference per list of the chain.
VOID OnMacInjectComplete(PVOID record, PNET_BUFFER_LIST lists, BOOLEAN dispatch_level);
