// What the IPv4 and IPv6 defragmentators share: the chains of fragments of one datagram and the
// fragment records they hold, the limits on what a defragmentator keeps, the chain walk that finds a
// complete datagram, the expiry, and the reassembled datagram's private area and owner table.
//
// Kernel mode, up to DISPATCH_LEVEL. A defragmentator's chains are guarded by its spin lock.
#pragma once

#include "common/memory.h"
#include "defragmentators.h"
#include "km/list.h"
#include "km/types.h"
#include "netpkt/defrag/defragmentation.h"
#include "netpkt/frame_processing.h"
#include "netpkt/payload.h"

constexpr ULONG kDefragMacHeaderSize = 14;
constexpr ULONG kDefragKeyMaximum = 36;

// Bounds on what one defragmentator holds. A chain may have 128 fragments: 65535 bytes over the
// smallest MTU every IPv4 link carries (576) need 120. 1024 incomplete chains and 4 MiB of held
// frames a defragmentator keep a flood of fragments that never complete from exhausting memory and
// from making the sorted inserts under the spin lock long.
constexpr ULONG kDefragMaxFragmentsPerChain = 128;
constexpr ULONG kDefragMaxChains = 1024;
constexpr ULONG64 kDefragMaxHeldBytes = 4ull * 1024 * 1024;

// A chain lives 2 s from its first fragment (100-ns units).
constexpr LONG64 kDefragChainLifetime = 20'000'000;

// One fragment a chain holds (from the family's fixed allocator, zero-filled).
struct DefragFragment {
  LIST_ENTRY by_offset;   // in the chain's list sorted by offset
  LIST_ENTRY by_arrival;  // in the chain's list in arrival order
  PVOID packet;           // one use held
  ULONG data_start;       // first data byte, from the start of the frame
  ULONG offset;           // of the data in the datagram's data, in bytes
  ULONG length;           // data bytes
  ULONG64 frame_size;     // the frame's bytes, counted against the defragmentator's limit
  UCHAR last;             // no more fragments follow this one
};

// The fragments of one datagram (from the family's fixed allocator, zero-filled).
struct DefragChain {
  LIST_ENTRY link;  // in the defragmentator's list sorted by key
  LIST_ENTRY by_offset;
  LIST_ENTRY by_arrival;
  UCHAR key[kDefragKeyMaximum];
  LONG64 created;  // system tick count at the first fragment
  ULONG fragment_count;
  ULONG data_end;  // highest offset + length seen
  ULONG64 held_bytes;
  UCHAR last_seen;
  UCHAR has_mac_header;
  UCHAR mac_header[kDefragMacHeaderSize];
};

// An IP version's allocators and key size.
struct DefragFamily {
  FixedAlloc* chains;
  FixedAlloc* fragments;
  ULONG key_size;
};
extern const DefragFamily gIPv4DefragFamily;
extern const DefragFamily gIPv6DefragFamily;

// Builds the datagram of a complete chain, handed out with a use of its own.
using DefragAssembleRoutine = NTSTATUS (*)(Defragmentator* defragmentator, DefragChain* chain,
                                           LinearDataBufferPacket** datagram);
// Hands a built datagram to the settings' completion routine of the family.
using DefragCompleteRoutine = VOID (*)(Defragmentator* defragmentator, LinearDataBufferPacket* datagram,
                                       NetPktProcessingContext* context);

inline USHORT DefragRead16(const UCHAR* bytes) { return static_cast<USHORT>((bytes[0] << 8) | bytes[1]); }
inline VOID DefragWrite16(UCHAR* bytes, ULONG value) {
  bytes[0] = static_cast<UCHAR>(value >> 8);
  bytes[1] = static_cast<UCHAR>(value);
}

// Drops a fragment that a shortened datagram no longer reaches, or that cannot take its share of
// it: success, since nothing failed that the caller could mend.
NTSTATUS DefragDropFragment(PVOID fragment);

// The packet's MAC header size: 0 when it has none.
ULONG DefragMacHeaderSize(PVOID packet);

// A zero-filled fragment record of the family holding a use of `packet`; null without memory.
DefragFragment* DefragFragment_Create(const DefragFamily* family, PVOID packet);
// Releases the record's packet use and frees it.
VOID DefragFragment_Release(const DefragFamily* family, DefragFragment* fragment);

// Takes the fragment record into the chain of `key` (opening the chain when there is none) under
// the defragmentator's lock and, once the chain is complete, assembles it and hands the datagram to
// `complete` under that lock. The record is the defragmentator's afterwards, whatever the outcome.
// STATUS_DEVICE_NOT_CONNECTED when the defragmentator no longer accepts fragments;
// STATUS_INSUFFICIENT_RESOURCES when a limit (or the memory) refuses it; STATUS_DATA_ERROR when its
// bytes differ from bytes the chain already holds for the same place (the chain is dropped with
// every fragment); the assembly's failure.
NTSTATUS DefragInputFragment(Defragmentator* defragmentator, DefragFragment* fragment, const UCHAR* key,
                             NetPktProcessingContext* context, DefragAssembleRoutine assemble,
                             DefragCompleteRoutine complete);

// Drops the chains older than the chain lifetime, or every chain with `all`; their fragments go
// back with the verdict they had.
VOID DefragExpireChains(Defragmentator* defragmentator, BOOLEAN all);

// The first fragment of the chain in offset order (null for none).
DefragFragment* DefragChain_FirstByOffset(DefragChain* chain);

// ---- The reassembled datagram

// A datagram for `chain`: the private area has room for every fragment (behind `area_size` bytes),
// `length` bytes of IP datagram behind the chain's MAC header, the settings' spare capacity behind
// them, and the private tag of the chain's lowest-offset fragment. The MAC header is written.
NTSTATUS DefragDatagram_Create(Defragmentator* defragmentator, DefragChain* chain, ULONG64 area_size,
                               ULONG64 length, USHORT ether_type, LinearDataBufferPacket** datagram);
// Copies every fragment's data to `data` + its offset, then fills the fragment array in arrival
// order, each with a new use.
NTSTATUS DefragDatagram_Fill(LinearDataBufferPacket* datagram, DefragChain* chain, PUCHAR data);

// Hands the built datagram out in *out after a successful `status`; else releases it and answers
// the status.
NTSTATUS DefragDatagram_HandOut(LinearDataBufferPacket* datagram, NTSTATUS status, LinearDataBufferPacket** out);

// The completion pair that DefragmentatorSettings_Init puts into the settings.
extern const DefragmentatorCompletion gDefragmentatorCompletion;
