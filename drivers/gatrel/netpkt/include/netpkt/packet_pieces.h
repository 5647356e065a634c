// What the packet transforms (header signing, payload encryption, marking) share about a packet:
// its effective size (the frame cut to the end of its IP datagram), a range made writable with
// room to grow, and the list of contiguous pieces a digest walks over a range of it.
//
// Kernel mode, up to DISPATCH_LEVEL; a packet and a piece list are used by one thread at a time.
#pragma once

#include "km/types.h"

// One contiguous run of packet data.
struct PacketPiece {
  const UCHAR* data;
  ULONG length;
};

// Entries a full list grows by.
constexpr ULONG kPacketPieceListGrowth = 10;

// A list of pieces in order. It starts over an array of the caller's (PacketPieceList_Init) and
// moves to blocks of its own non-paged allocator ("tPpl") when it outgrows it; PacketPieceList_Free gives such a
// block back (the owner calls it on every way out).
struct PacketPieceList {
  PacketPiece* entries;
  ULONG count;
  ULONG capacity;
  PacketPiece* initial;  // the caller's array
  ULONG initial_capacity;
};

VOID PacketPieceList_Init(PacketPieceList* list, PacketPiece* initial, ULONG capacity);
// A new entry at the end (uninitialised), growing the list by kPacketPieceListGrowth entries when it
// is full; null when memory is short (the list is as it was).
PacketPiece* PacketPieceList_Append(PacketPieceList* list);
// Frees a grown list's block and empties the list over the caller's array again.
VOID PacketPieceList_Free(PacketPieceList* list);
// Whether the list lives in a block of its own.
inline bool PacketPieceList_Grown(const PacketPieceList* list) { return list->entries != list->initial; }

// The packet's total size, cut to the end of its IP datagram when it has a MAC header: MAC header
// + IPv4 total length (when it holds at least MAC header + 20 bytes) or MAC header + 40 + IPv6
// payload length (when it holds MAC header + 40), whichever is smaller than the total size.
ULONG64 ExternalPacketGetEffectiveSize(PVOID packet);
// Makes [offset, offset + length) writable in one block: at once when it already is, else with the
// packet's MakeWritable operation (slot 23, `extra` bytes of tailroom for growing it), else with
// its make-contiguous one (slot 7). Their status; STATUS_NOT_IMPLEMENTED without either.
NTSTATUS ExternalPacketMakeWritable(PVOID packet, ULONG64 offset, ULONG64 length, ULONG64 extra);
// Appends one piece per readable run of [offset, offset + length). STATUS_INVALID_PARAMETER when
// the packet is shorter than offset + length; a failure frees a grown list.
NTSTATUS ExternalPacketCollectPieces(PVOID packet, ULONG64 offset, ULONG64 length, PacketPieceList* list);
