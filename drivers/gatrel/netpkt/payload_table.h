// The block table inside an ExternalPacket: buffer records, the search for an offset, and
// replace-range, on which every edit of the payload is built.
//
// Kernel mode, up to DISPATCH_LEVEL; one thread at a time per packet.
#pragma once

#include "km/types.h"
#include "netpkt/packets.h"

// The packet's own memory ("tLpd", variable size).
NTSTATUS PayloadTable_AllocateMemory(ULONG64 size, PUCHAR* memory);
VOID PayloadTable_FreeMemory(PUCHAR memory);

// A free buffer record over `base` with one block reference and the given kind, or null when all
// 16 are in use.
PayloadBuffer* PayloadTable_TakeBuffer(PayloadBlockTable* table, PUCHAR base, ULONG size, USHORT kind);
// One block reference less: the last frees memory the packet owns and the record.
VOID PayloadTable_UnreferenceBuffer(PayloadBuffer* buffer);
// Every block released, sizes and counts reset (the table stays initialised).
VOID PayloadTable_ReleaseAll(PayloadBlockTable* table);

// A block over a new owned buffer of headroom + length + tailroom bytes, at `headroom`.
// STATUS_INVALID_PARAMETER for sizes a buffer record cannot hold; STATUS_NOT_IMPLEMENTED when no
// buffer record is free; the allocator's status.
NTSTATUS PayloadTable_NewOwnedBlock(PayloadBlockTable* table, ULONG64 headroom, ULONG64 length, ULONG64 tailroom,
                                    PayloadBlock* block);

// The block holding `offset` and the offset within it; null at or beyond the payload's end.
PayloadBlock* PayloadTable_Find(PayloadBlockTable* table, ULONG64 offset, ULONG64* inside);

// Puts `new_block` (optional; a block of PayloadTable_NewOwnedBlock) in place of [offset, offset +
// length): blocks inside the range are released, blocks across its edges cut, a block around it
// split. The payload size follows, the header cache is cleared, `mark_modified` sets the modified
// bit. On failure nothing changes and the new block is released: STATUS_INVALID_PARAMETER for a range
// past the payload, STATUS_NOT_IMPLEMENTED when the result needs more than 16 blocks,
// STATUS_UNSUCCESSFUL for a table whose lengths do not add up to its size.
NTSTATUS PayloadTable_ReplaceRange(ExternalPacket* packet, ULONG64 offset, ULONG64 length, PayloadBlock* new_block,
                                   bool mark_modified);
