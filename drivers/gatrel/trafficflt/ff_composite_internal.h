// The composite stream handler's records (ff_composite_handler.cpp) and the buffer each of its
// sub-streams keeps per direction (ff_composite_buffer.cpp): the bytes its sub-handler has not
// decided yet, as ranges of the chunks' own items (small chunks gathered into copies).
//
// Kernel mode, up to DISPATCH_LEVEL; a direction is touched by its stream's calls alone.
#pragma once

#include "km/spinlock.h"
#include "km/types.h"
#include "trafficflt/ff_data.h"
#include "trafficflt/ff_stream.h"
#include "trafficflt/ff_traffic.h"

struct CSHComposite;
struct CSHStreamCtx;

// A sub-handler ("trci").
struct CSHEntry {
  LIST_ENTRY link;  // in the composite's entry list; cleared while off it
  const FFStreamHandler* handler;
  LIST_ENTRY substreams;  // CSHSubStream.entry_link
  ULONG64 order_key;
  ULONG64 serial;  // registration order among equal keys
  UCHAR removed;
};

// One direction of a sub-stream: the chunk that describes the buffered bytes (the composite item
// `chunk.item` from `chunk.offset` on, `chunk.size` of them, with the flags gathered), the bytes the
// sub-handler waits for, and a decision it made ahead for bytes not received yet.
struct CSHDirection {
  FFDataChunk chunk;
  ULONG64 needed;
  ULONG64 scheduled_bytes;
  ULONG scheduled_action;
  // Small chunks are copied into this linear item instead of being referenced one piece each, so a
  // wait over many tiny chunks keeps few pieces (a look-up behind the piece found last walks them
  // from the head).
  FFDataItem* gather;
  PUCHAR gather_data;
  ULONG64 gather_used;
};

// A stream as one sub-handler sees it ("trcs").
struct CSHSubStream {
  FFStream stream;          // its operations: the parent's get_param, CSHStm_InjectDataItem
  LIST_ENTRY ctx_link;      // in the context's list, in sub-handler order; cleared once off it
  LIST_ENTRY entry_link;    // in the entry's list, or the removal's own list
  UCHAR on_entry_list;      // entry_link is in the entry's list
  UCHAR removed;            // no further call into the sub-handler
  UCHAR handler_closed;     // on_stream_close given (or never due)
  LONG handler_calls;       // calls into the sub-handler under way
  CSHStreamCtx* ctx;        // referenced
  CSHEntry* entry;          // referenced
  ULONG64 order_key;        // the entry's, for the order of the context's list
  ULONG64 serial;
  ULONG64 handler_context;
  CSHDirection directions[2];  // 0 outbound, 1 inbound
};

// A stream that at least one sub-handler accepted ("trcc"); the context the provider holds.
struct CSHStreamCtx {
  CSHComposite* composite;  // referenced
  FFStream* parent;         // cleared when the stream closes
  LIST_ENTRY substreams;    // CSHSubStream.ctx_link
  LONG parent_calls;        // calls into the parent under way
};

// The composite ("trch").
struct CSHComposite {
  FFStreamHandler descriptor;
  FFCompositeHandler composite;
  KSPIN_LOCK lock;
  LIST_ENTRY entries;  // CSHEntry.link, in ascending order key, ties in registration order
  ULONG64 next_serial;
};

// Gives back the direction's items.
VOID CSHReleaseDirection(CSHDirection* direction);
// Drops the consumed bytes from the front of the block.
VOID CSHConsume(CSHDirection* direction, ULONG64 bytes);
// Appends the chunk to the block.
NTSTATUS CSHBuffer(CSHDirection* direction, const FFDataChunk* chunk);
