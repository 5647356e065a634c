// The composite stream handler (module FFCompositeStreamHandler): the one handler a provider of
// "StreamTraffic" talks to. It keeps the registered handlers as sub-handlers ("trci" entries, in
// ascending order key, ties in registration order), offers each new stream to every one of them and
// chains those that accept it: a stream's context ("trcc") lists one sub-stream ("trcs") per
// accepting sub-handler, in that order. Data from the provider goes to the first sub-stream; what a
// sub-handler permits (or injects itself) goes to the next one; what the last one passes goes to the
// provider's stream. Each sub-stream buffers, per direction, the bytes its sub-handler has not
// decided yet (ranges of the chunks' own items, never copied) and remembers decisions it made for
// bytes not received yet.
//
// Locking: one spin lock per composite guards the entry list, every entry's sub-stream list, every
// context's sub-stream list, the sub-streams' removed marks and their counts of calls under way, and
// each context's parent stream; it is never held across a call into a handler or a stream. A
// stream's data comes one chunk at a time (the provider's processing lock), so a sub-stream's
// direction blocks are touched by that stream's calls alone. A sub-handler may be removed at any
// time: its entry leaves the list, its sub-streams are marked removed and leave its list, and each
// sub-handler's on_stream_close runs exactly once, at once when no call into it is under way for
// that sub-stream, else when the last such call returns. A removed sub-stream stays in its
// stream's list, passing data through, until the stream's next chunk passes its buffered bytes on
// and drops it (or the stream closes).
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "ff_composite_internal.h"
#include "km/list.h"
#include "km/rtl.h"
#include "km/spinlock.h"
#include "km/status.h"
#include "trafficflt/ff_stream.h"

namespace {

FixedAlloc composite_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(CSHComposite), km::pool_tag("trch"), 0};
FixedAlloc entry_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(CSHEntry), km::pool_tag("trci"), 0};
FixedAlloc ctx_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(CSHStreamCtx), km::pool_tag("trcc"), 0};
FixedAlloc substream_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(CSHSubStream), km::pool_tag("trcs"), 0};

const char* HandlerName(const FFStreamHandler* handler) { return handler->name != nullptr ? handler->name : "?"; }

// ---- The lock

class CSHLocked {
 public:
  explicit CSHLocked(CSHComposite* composite) : lock_(&composite->lock) { KeAcquireSpinLock(lock_, &irql_); }
  ~CSHLocked() { KeReleaseSpinLock(lock_, irql_); }
  CSHLocked(const CSHLocked&) = delete;
  CSHLocked& operator=(const CSHLocked&) = delete;

 private:
  PKSPIN_LOCK lock_;
  KIRQL irql_;
};

bool CSHLinked(const LIST_ENTRY* link) { return link->Flink != nullptr; }

VOID CSHUnlink(PLIST_ENTRY link) {
  RemoveEntryList(link);
  link->Flink = nullptr;
  link->Blink = nullptr;
}

// Whether (key, serial) of `a` orders after that of `b`.
bool CSHAfter(ULONG64 a_key, ULONG64 a_serial, ULONG64 b_key, ULONG64 b_serial) {
  return a_key != b_key ? a_key > b_key : a_serial > b_serial;
}

// ---- Objects

VOID DestroySubStream(PVOID body) {
  auto* sub = static_cast<CSHSubStream*>(body);
  for (CSHDirection& direction : sub->directions) CSHReleaseDirection(&direction);
  obj_release(sub->entry);
  obj_release(sub->ctx);
}
const ObjClass substream_class = {kObjClassSignature, nullptr, DestroySubStream, obj_free_fixed, &substream_blocks,
                                  nullptr};

VOID DestroyCtx(PVOID body) { obj_release(static_cast<CSHStreamCtx*>(body)->composite); }
const ObjClass ctx_class = {kObjClassSignature, nullptr, DestroyCtx, obj_free_fixed, &ctx_blocks, nullptr};

const ObjClass entry_class = {kObjClassSignature, nullptr, nullptr, obj_free_fixed, &entry_blocks, nullptr};

VOID DestroyComposite(PVOID body) {
  auto* composite = static_cast<CSHComposite*>(body);
  while (!IsListEmpty(&composite->entries)) {
    PLIST_ENTRY link = composite->entries.Flink;
    CSHUnlink(link);
    obj_release(CONTAINING_RECORD(link, CSHEntry, link));
  }
}
const ObjClass composite_class = {kObjClassSignature, nullptr, DestroyComposite, obj_free_fixed, &composite_blocks,
                                  nullptr};

template <typename T>
NTSTATUS CSHCreate(const ObjClass* object_class, T** object) {
  PVOID body;
  NTSTATUS status = obj_create(object_class, &body);
  if (!NT_SUCCESS(status)) return status;
  RtlZeroMemory(body, sizeof(T));
  *object = static_cast<T*>(body);
  return STATUS_SUCCESS;
}

CSHComposite* CompositeOfHandler(const FFStreamHandler* handler) {
  return CONTAINING_RECORD(const_cast<FFStreamHandler*>(handler), CSHComposite, descriptor);
}
CSHComposite* CompositeOfInterface(FFCompositeHandler* composite) {
  return CONTAINING_RECORD(composite, CSHComposite, composite);
}
CSHSubStream* SubStreamOf(FFStream* stream) { return CONTAINING_RECORD(stream, CSHSubStream, stream); }

// ---- Calls into sub-handlers

// Closes the sub-handler's side of the sub-stream when it is due: removed, no call under way, not
// closed yet. Under the lock; true when the caller is to call on_stream_close after the lock.
bool CSHCloseDue(CSHSubStream* sub) {
  if (!sub->removed || sub->handler_calls != 0 || sub->handler_closed) return false;
  sub->handler_closed = 1;
  return true;
}

VOID CSHCloseHandler(CSHSubStream* sub) {
  const FFStreamHandler* handler = sub->entry->handler;
  LOG_DBG3(" - closing substream=%p subhandler '%s'", static_cast<PVOID>(sub), HandlerName(handler));
  if (handler->callbacks == nullptr || handler->callbacks->on_stream_close == nullptr) return;
  NTSTATUS status = handler->callbacks->on_stream_close(handler, &sub->stream, sub->handler_context);
  if (!NT_SUCCESS(status)) LOG_FAILED("ff_stream_handler_on_stream_close", status);
}

// Starts a call into the sub-handler: false when it was removed.
bool CSHEnterHandler(CSHComposite* composite, CSHSubStream* sub) {
  CSHLocked locked(composite);
  if (sub->removed) return false;
  ++sub->handler_calls;
  return true;
}

VOID CSHLeaveHandler(CSHComposite* composite, CSHSubStream* sub) {
  bool close;
  {
    CSHLocked locked(composite);
    --sub->handler_calls;
    close = CSHCloseDue(sub);
  }
  if (close) CSHCloseHandler(sub);
}

// Takes the sub-stream off its entry's list and, with `from_stream`, off its context's list, marks
// it removed and closes its sub-handler's side when no call is under way (else the last call
// does). The lists' references are given back.
VOID CSH_HandlerItem_RemoveSubStream(CSHComposite* composite, CSHSubStream* sub, bool from_stream) {
  bool close;
  LONG references = 0;
  {
    CSHLocked locked(composite);
    if (sub->on_entry_list) {
      CSHUnlink(&sub->entry_link);
      sub->on_entry_list = 0;
      ++references;
    }
    if (from_stream && CSHLinked(&sub->ctx_link)) {
      CSHUnlink(&sub->ctx_link);
      ++references;
    }
    sub->removed = 1;
    close = CSHCloseDue(sub);
  }
  if (close) CSHCloseHandler(sub);
  if (references > 0) obj_release_n(sub, references);
}

// ---- Walks

// The first live entry after (key, serial), or the first one with `after` null; referenced.
CSHEntry* CSHNextEntry(CSHComposite* composite, const CSHEntry* after) {
  CSHLocked locked(composite);
  for (PLIST_ENTRY link = composite->entries.Flink; link != &composite->entries; link = link->Flink) {
    CSHEntry* entry = CONTAINING_RECORD(link, CSHEntry, link);
    if (entry->removed) continue;
    if (after != nullptr && !CSHAfter(entry->order_key, entry->serial, after->order_key, after->serial)) continue;
    obj_addref(entry);
    return entry;
  }
  return nullptr;
}

// The context's first sub-stream after `after` (the first one with `after` null), removed ones
// included; referenced.
CSHSubStream* CSHNextSubStream(CSHComposite* composite, CSHStreamCtx* ctx, const CSHSubStream* after) {
  CSHLocked locked(composite);
  for (PLIST_ENTRY link = ctx->substreams.Flink; link != &ctx->substreams; link = link->Flink) {
    CSHSubStream* sub = CONTAINING_RECORD(link, CSHSubStream, ctx_link);
    if (after != nullptr && !CSHAfter(sub->order_key, sub->serial, after->order_key, after->serial)) continue;
    obj_addref(sub);
    return sub;
  }
  return nullptr;
}

// ---- The parent stream

// Runs `call(parent)` while the context's parent is set; STATUS_NOT_FOUND once the stream closed.
template <typename Call>
NTSTATUS CSHWithParent(CSHStreamCtx* ctx, Call call) {
  FFStream* parent;
  {
    CSHLocked locked(ctx->composite);
    parent = ctx->parent;
    if (parent == nullptr) return STATUS_NOT_FOUND;
    ++ctx->parent_calls;
  }
  NTSTATUS status = call(parent);
  CSHLocked locked(ctx->composite);
  --ctx->parent_calls;
  return status;
}

NTSTATUS CSHStm_GetParam(FFStream* stream, ULONG id, ULONG64 size, PVOID buffer) {
  return CSHWithParent(SubStreamOf(stream)->ctx, [&](FFStream* parent) {
    return parent->ops->get_param != nullptr ? parent->ops->get_param(parent, id, size, buffer) : STATUS_NOT_SUPPORTED;
  });
}

NTSTATUS CSH_InjectDataItemToSubStream(CSHComposite* composite, CSHStreamCtx* ctx, CSHSubStream* previous,
                                       const FFDataChunk* chunk);

NTSTATUS CSHStm_InjectDataItem(FFStream* stream, const FFDataChunk* chunk) {
  CSHSubStream* sub = SubStreamOf(stream);
  LOG_DBG("CSHStm_InjectDataItem This=%p Data=[In=%u Offset=%Iu Size=%Iu]", static_cast<PVOID>(sub), chunk->in,
          chunk->offset, chunk->size);
  NTSTATUS status = CSH_InjectDataItemToSubStream(sub->ctx->composite, sub->ctx, sub, chunk);
  if (!NT_SUCCESS(status)) LOG_FAILED("CSH_InjectDataItemToSubStream", status);
  return status;
}

const FFStreamOps kSubStreamOps = {CSHStm_GetParam, CSHStm_InjectDataItem};

// ---- Data

// Passes the block's bytes [offset, offset + bytes) on after the sub-stream with the block's flags
// but its end flags, which go only with the part that reaches the end of the buffered bytes (an
// empty one when nothing else is passed); nothing when there is neither a byte nor an end flag.
NTSTATUS CSHPassOn(CSHComposite* composite, CSHSubStream* sub, CSHDirection* direction, ULONG64 bytes, bool with_bytes) {
  const bool to_end = bytes == direction->chunk.size;
  const ULONG end_flags = to_end ? direction->chunk.flags & kFFChunkEndFlags : 0;
  FFDataChunk passed = {direction->chunk.in, (direction->chunk.flags & ~kFFChunkEndFlags) | end_flags,
                        direction->chunk.item, direction->chunk.offset, with_bytes ? bytes : 0};
  if (!with_bytes) passed.offset += bytes;
  if (passed.size == 0 && end_flags == 0) return STATUS_SUCCESS;
  if (with_bytes) {
    LOG_DBG2(" - subhandler permitted=%Iu", bytes);
  }
  NTSTATUS status = CSH_InjectDataItemToSubStream(composite, sub->ctx, sub, &passed);
  if (!NT_SUCCESS(status)) LOG_FAILED("CSH_InjectDataItemToSubStream", status);
  // An end flag travels once.
  if (NT_SUCCESS(status)) direction->chunk.flags &= ~end_flags;
  return status;
}

// Passes everything the block holds on, its flags with it, and empties it.
NTSTATUS CSHPassAll(CSHComposite* composite, CSHSubStream* sub, CSHDirection* direction) {
  NTSTATUS status = CSHPassOn(composite, sub, direction, direction->chunk.size, true);
  if (NT_SUCCESS(status)) {
    CSHConsume(direction, direction->chunk.size);
    direction->needed = 0;
    direction->scheduled_bytes = 0;
  }
  return status;
}

// A sub-stream whose sub-handler was removed: what it holds in both directions goes on, then it
// leaves the stream.
NTSTATUS CSHFlushRemoved(CSHComposite* composite, CSHSubStream* sub) {
  for (CSHDirection& direction : sub->directions) {
    NTSTATUS status = CSHPassAll(composite, sub, &direction);
    if (!NT_SUCCESS(status)) return status;
  }
  CSH_HandlerItem_RemoveSubStream(composite, sub, true);
  return STATUS_SUCCESS;
}

// Calls the sub-handler with the block; *called is false when it was removed meanwhile.
NTSTATUS CSHCallSubHandler(CSHComposite* composite, CSHSubStream* sub, CSHDirection* direction, ULONG* action,
                           ULONG64* bytes, bool* called) {
  *called = CSHEnterHandler(composite, sub);
  if (!*called) return STATUS_SUCCESS;
  const FFStreamHandler* handler = sub->entry->handler;
  NTSTATUS status = STATUS_NOT_SUPPORTED;
  if (handler->callbacks != nullptr && handler->callbacks->on_stream_data_item != nullptr) {
    status = handler->callbacks->on_stream_data_item(handler, &sub->stream, sub->handler_context, &direction->chunk,
                                                     action, bytes);
  }
  CSHLeaveHandler(composite, sub);
  return status;
}

// What the answer to a block's leading bytes calls for.
enum class CSHAnswer { kApply, kWait, kGone };

// The sub-handler waits: "more data" consumes nothing, nor does success for none of a non-empty
// block's bytes. Once its direction has ended nothing more can come, so what is buffered passes;
// otherwise the block waits for `bytes` bytes, or for one more than it holds, within the bound.
NTSTATUS CSHWait(CSHSubStream* sub, CSHDirection* direction, bool ended, ULONG* action, ULONG64* bytes,
                 CSHAnswer* answer) {
  if (ended) {
    // Nothing more can come: what is buffered passes.
    *action = kFFDataPermit;
    *bytes = direction->chunk.size;
    return STATUS_SUCCESS;
  }
  const ULONG64 wanted = *bytes > direction->chunk.size ? *bytes : direction->chunk.size + 1;
  if (wanted > kFFStreamBufferBound) {
    LOG_ERR("subhandler '%s' waits for %Iu bytes beyond the bound of %Iu", HandlerName(sub->entry->handler), wanted,
            kFFStreamBufferBound);
    return STATUS_FF_MALFORMED_DATA;
  }
  direction->needed = wanted;
  *answer = CSHAnswer::kWait;
  return STATUS_SUCCESS;
}

// The answer for the block's leading bytes, counted from its first byte: a decision the sub-handler
// made ahead for them, else its answer now (kGone when it was removed meanwhile). An answer for
// more bytes than the block holds applies to all it holds, and to the rest as they come unless the
// direction ended.
NTSTATUS CSHNextAnswer(CSHComposite* composite, CSHSubStream* sub, CSHDirection* direction, bool ended, ULONG* action,
                       ULONG64* bytes, CSHAnswer* answer) {
  *answer = CSHAnswer::kApply;
  if (direction->scheduled_bytes > 0 && direction->chunk.size > 0) {
    *bytes = direction->scheduled_bytes < direction->chunk.size ? direction->scheduled_bytes : direction->chunk.size;
    direction->scheduled_bytes -= *bytes;
    *action = direction->scheduled_action;
    LOG_DBG2(" - scheduled action=%d for %Iu bytes", *action, *bytes);
    return STATUS_SUCCESS;
  }
  bool called;
  NTSTATUS status = CSHCallSubHandler(composite, sub, direction, action, bytes, &called);
  if (!called) {
    *answer = CSHAnswer::kGone;
    return STATUS_SUCCESS;
  }
  const bool waits = status == STATUS_FF_MORE_DATA ||
                     (NT_SUCCESS(status) && *bytes == 0 && direction->chunk.size > 0 && *action != kFFDataAbandon);
  if (status == STATUS_FF_MORE_DATA) {
    LOG_DBG2(" - subhandler returned: more data required (bytes=%Iu)", *bytes);
  } else if (!NT_SUCCESS(status)) {
    LOG_FAILED("ff_stream_handler_on_stream_data_item", status);
    return status;
  } else {
    LOG_DBG2(" - subhandler returned: action=%d for %Iu bytes", *action, *bytes);
  }
  if (waits) {
    status = CSHWait(sub, direction, ended, action, bytes, answer);
    if (!NT_SUCCESS(status) || *answer == CSHAnswer::kWait) return status;
  }
  if (*bytes > direction->chunk.size && *action != kFFDataAbandon) {
    if (!ended) {
      LOG_DBG3(" - adding scheduled action=%d for %Iu bytes", *action, *bytes - direction->chunk.size);
      direction->scheduled_action = *action;
      direction->scheduled_bytes += *bytes - direction->chunk.size;
    }
    *bytes = direction->chunk.size;
  }
  return STATUS_SUCCESS;
}

// Applies the action to the block's leading `bytes` and drops them: permitted bytes go on to the
// next sub-stream, blocked or absorbed ones go no further (their end flags do); an abandon takes the
// sub-stream out of the stream, everything it holds in both directions passing on.
NTSTATUS CSHApplyAnswer(CSHComposite* composite, CSHSubStream* sub, CSHDirection* direction, ULONG action,
                        ULONG64 bytes) {
  NTSTATUS status;
  switch (action) {
    case kFFDataPermit:
      status = CSHPassOn(composite, sub, direction, bytes, true);
      break;
    case kFFDataBlock:
    case kFFDataAbsorb:
      LOG_DBG2(" - subhandler '%s' blocked=%Iu", HandlerName(sub->entry->handler), bytes);
      status = CSHPassOn(composite, sub, direction, bytes, false);
      break;
    case kFFDataAbandon: {
      LOG_DBG2(" - subhandler '%s' wants to abandon the stream", HandlerName(sub->entry->handler));
      CSH_HandlerItem_RemoveSubStream(composite, sub, true);
      status = CSHPassAll(composite, sub, direction);
      CSHDirection* other = &sub->directions[direction == &sub->directions[1] ? 0 : 1];
      if (NT_SUCCESS(status)) status = CSHPassAll(composite, sub, other);
      return status;
    }
    default:
      LOG_ERR("action validation failed: 0x%08X", static_cast<ULONG>(STATUS_UNSUCCESSFUL));
      return STATUS_UNSUCCESSFUL;
  }
  if (NT_SUCCESS(status)) CSHConsume(direction, bytes);
  return status;
}

// The sub-handler's part of a chunk that reached its sub-stream: buffer it, then, once it has what
// it waits for or its direction ended, apply its answers to the leading bytes while bytes remain.
NTSTATUS CSHProcessSubStream(CSHComposite* composite, CSHSubStream* sub, const FFDataChunk* chunk) {
  LOG_DBG2(" - dispatching to handler '%s'", HandlerName(sub->entry->handler));
  CSHDirection* direction = &sub->directions[chunk->in != 0 ? 1 : 0];
  NTSTATUS status = CSHBuffer(direction, chunk);
  if (!NT_SUCCESS(status)) return status;
  // A chunk ending its direction reaches the sub-handler whatever it waits for.
  const bool ended = (direction->chunk.flags & kFFChunkEndFlags) != 0;
  if (!ended && direction->chunk.size < direction->needed) {
    LOG_DBG2(" - still haven't received enough data (buffered: %Iu, waiting for: %Iu)", direction->chunk.size,
             direction->needed);
    return STATUS_SUCCESS;
  }
  direction->needed = 0;
  if (!ended && direction->chunk.size == 0) return STATUS_SUCCESS;

  do {
    ULONG action = kFFDataPermit;
    ULONG64 bytes = 0;
    CSHAnswer answer;
    status = CSHNextAnswer(composite, sub, direction, ended, &action, &bytes, &answer);
    if (!NT_SUCCESS(status)) return status;
    if (answer == CSHAnswer::kGone) return CSHPassAll(composite, sub, direction);
    if (answer == CSHAnswer::kWait) break;
    status = CSHApplyAnswer(composite, sub, direction, action, bytes);
    if (!NT_SUCCESS(status) || action == kFFDataAbandon) return status;
  } while (direction->chunk.size > 0);
  CSHConsume(direction, 0);
  return STATUS_SUCCESS;
}

NTSTATUS CSH_InjectDataItemToSubStream(CSHComposite* composite, CSHStreamCtx* ctx, CSHSubStream* previous,
                                       const FFDataChunk* chunk) {
  LOG_DBG("CSH_InjectDataItemToSubStream CSH=%p Stm=%p Ctx=%p PrevSubStm=%p Data=[In=%u Offset=%Iu Size=%Iu]",
          static_cast<PVOID>(composite), static_cast<PVOID>(ctx->parent), static_cast<PVOID>(ctx),
          static_cast<PVOID>(previous), chunk->in, chunk->offset, chunk->size);
  CSHSubStream* sub = CSHNextSubStream(composite, ctx, previous);
  if (sub == nullptr) {
    LOG_DBG2(" - dispatching to parent stream");
    return CSHWithParent(ctx, [&](FFStream* parent) {
      return parent->ops->inject_data_item != nullptr ? parent->ops->inject_data_item(parent, chunk) : STATUS_SUCCESS;
    });
  }
  bool removed;
  {
    CSHLocked locked(composite);
    removed = sub->removed != 0;
  }
  NTSTATUS status;
  if (removed) {
    status = CSHFlushRemoved(composite, sub);
    if (NT_SUCCESS(status)) status = CSH_InjectDataItemToSubStream(composite, ctx, sub, chunk);
  } else {
    status = CSHProcessSubStream(composite, sub, chunk);
  }
  obj_release(sub);
  return status;
}

// ---- The callbacks

NTSTATUS CSHHandler_OnStreamClose(const FFStreamHandler* handler, FFStream* stream, ULONG64 context) {
  CSHComposite* composite = CompositeOfHandler(handler);
  auto* ctx = reinterpret_cast<CSHStreamCtx*>(context);
  LOG_DBG3("CSHHandler_OnStreamClose This=%p Stm=%p Ctx=%p", static_cast<PVOID>(composite), static_cast<PVOID>(stream),
           static_cast<PVOID>(ctx));
  if (ctx == nullptr) return STATUS_SUCCESS;
  for (CSHSubStream* sub; (sub = CSHNextSubStream(composite, ctx, nullptr)) != nullptr;) {
    LOG_DBG3(" - processing substream=%p subhandler '%s'", static_cast<PVOID>(sub), HandlerName(sub->entry->handler));
    CSH_HandlerItem_RemoveSubStream(composite, sub, true);
    obj_release(sub);
  }
  // Sub-handlers closed from another thread (their removal) may still reach the parent until then.
  for (;;) {
    CSHLocked locked(composite);
    if (ctx->parent_calls == 0) {
      ctx->parent = nullptr;
      break;
    }
  }
  obj_release(ctx);
  return STATUS_SUCCESS;
}

// Gives the sub-handler that declined by disconnecting, or answered what it may not, its close.
VOID CSHCloseRefused(const FFStreamHandler* handler, CSHSubStream* pending, ULONG64 context) {
  if (handler->callbacks->on_stream_close == nullptr) return;
  NTSTATUS status = handler->callbacks->on_stream_close(handler, &pending->stream, context);
  if (!NT_SUCCESS(status)) LOG_FAILED("ff_stream_handler_on_stream_close", status);
}

// Offers the stream to the entry's sub-handler through the pending sub-stream. The stream's context
// is made before the first offer that can be answered, so a get_param during creation reaches the
// parent through it.
NTSTATUS CSHOfferStream(CSHComposite* composite, const CSHEntry* entry, FFStream* stream, ULONG value,
                        CSHStreamCtx** ctx, CSHSubStream* pending, ULONG* sub_action, ULONG64* sub_context) {
  // Data the sub-handler injects while it is asked goes to the sub-streams after its place.
  pending->order_key = entry->order_key;
  pending->serial = entry->serial;
  const FFStreamHandler* sub_handler = entry->handler;
  NTSTATUS status = STATUS_NOT_SUPPORTED;
  if (sub_handler->callbacks != nullptr && sub_handler->callbacks->on_stream_create != nullptr) {
    status = STATUS_SUCCESS;
    if (*ctx == nullptr) {
      status = CSHCreate(&ctx_class, ctx);
      if (NT_SUCCESS(status)) {
        obj_addref(composite);
        (*ctx)->composite = composite;
        (*ctx)->parent = stream;
        InitializeListHead(&(*ctx)->substreams);
      }
    }
    if (NT_SUCCESS(status)) {
      if (pending->ctx == nullptr) {
        obj_addref(*ctx);
        pending->ctx = *ctx;
      }
      status = sub_handler->callbacks->on_stream_create(sub_handler, &pending->stream, value, sub_action, sub_context);
    }
  }
  if (!NT_SUCCESS(status)) LOG_FAILED("ff_stream_handler_on_stream_create", status);
  return status;
}

// Merges one sub-handler's answer into the stream's: no interest leaves it, a handle sets it (an
// absorbing one dominating a plain one), a disconnect is the stream's answer and ends the walk, and
// any other action is refused.
NTSTATUS CSHMergeCreateAnswer(const FFStreamHandler* sub_handler, ULONG sub_action, ULONG64 sub_context,
                              ULONG* merged) {
  if (sub_action == kFFCreateDisconnect) {
    LOG_DBG3(" - subhandler '%s' asks for disconnection", HandlerName(sub_handler));
    *merged = kFFCreateDisconnect;
  } else if (sub_action == kFFCreateHandle || sub_action == kFFCreateHandleAbsorbing) {
    LOG_DBG3(" - subhandler '%s' will handle the stream (ctx=%p)", HandlerName(sub_handler),
             reinterpret_cast<PVOID>(sub_context));
    *merged = *merged == kFFCreateHandleAbsorbing ? *merged : sub_action;
  } else if (sub_action != kFFCreateNotInterested) {
    LOG_ERR(" - subhandler '%s' returned invalid action %d", HandlerName(sub_handler), sub_action);
    return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

// Puts the sub-stream of a sub-handler that accepted the stream on its entry's list and its
// context's; the walk's reference to the entry goes to the sub-stream. A sub-handler removed while
// it accepted is closed at once.
VOID CSHLinkAccepted(CSHComposite* composite, CSHEntry* entry, CSHStreamCtx* ctx, CSHSubStream* sub,
                     ULONG64 sub_context) {
  sub->entry = entry;
  sub->handler_context = sub_context;
  sub->handler_closed = 0;
  bool linked;
  {
    CSHLocked locked(composite);
    linked = entry->removed == 0;
    if (linked) {
      InsertTailList(&entry->substreams, &sub->entry_link);
      sub->on_entry_list = 1;
      InsertTailList(&ctx->substreams, &sub->ctx_link);
      obj_addref_n(sub, 2);
    } else {
      sub->removed = 1;
    }
  }
  if (!linked) {
    sub->handler_closed = 1;
    CSHCloseHandler(sub);
  }
}

NTSTATUS CSHHandler_OnStreamCreate(const FFStreamHandler* handler, FFStream* stream, ULONG value, ULONG* action,
                                   ULONG64* context) {
  CSHComposite* composite = CompositeOfHandler(handler);
  LOG_DBG3("CSHHandler_OnStreamCreate This=%p Stm=%p", static_cast<PVOID>(composite), static_cast<PVOID>(stream));
  *action = kFFCreateNotInterested;
  *context = 0;
  ULONG merged = kFFCreateNotInterested;
  CSHStreamCtx* ctx = nullptr;
  CSHSubStream* pending = nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  for (CSHEntry* entry = CSHNextEntry(composite, nullptr); entry != nullptr;) {
    if (pending == nullptr) {
      status = CSHCreate(&substream_class, &pending);
      if (!NT_SUCCESS(status)) {
        obj_release(entry);
        break;
      }
      pending->stream.ops = &kSubStreamOps;
      pending->handler_closed = 1;  // nothing to close until a sub-handler accepts it
    }
    ULONG sub_action = kFFCreateNotInterested;
    ULONG64 sub_context = 0;
    status = CSHOfferStream(composite, entry, stream, value, &ctx, pending, &sub_action, &sub_context);
    if (!NT_SUCCESS(status)) {
      obj_release(entry);
      break;
    }
    status = CSHMergeCreateAnswer(entry->handler, sub_action, sub_context, &merged);
    if (!NT_SUCCESS(status) || merged == kFFCreateDisconnect) {
      CSHCloseRefused(entry->handler, pending, sub_context);
      if (!NT_SUCCESS(status)) LOG_FAILED("ff_stream_handler_on_stream_create action handling", status);
      obj_release(entry);
      break;
    }
    CSHEntry* next;
    if (sub_action == kFFCreateNotInterested) {
      next = CSHNextEntry(composite, entry);
      obj_release(entry);
    } else {
      CSHSubStream* sub = pending;
      pending = nullptr;
      CSHLinkAccepted(composite, entry, ctx, sub, sub_context);
      next = CSHNextEntry(composite, entry);  // the sub-stream holds `entry` until then
      obj_release(sub);
    }
    entry = next;
  }
  obj_release(pending);

  const bool keep = NT_SUCCESS(status) && (merged == kFFCreateHandle || merged == kFFCreateHandleAbsorbing);
  if (!keep && ctx != nullptr) {
    // Those that accepted before are closed once; the context is not handed out.
    CSHHandler_OnStreamClose(handler, stream, reinterpret_cast<ULONG64>(ctx));
    ctx = nullptr;
  }
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("CSHHandler_OnStreamCreate", status);
    return status;
  }
  *action = merged;
  *context = reinterpret_cast<ULONG64>(ctx);
  LOG_DBG3("CSHHandler_OnStreamCreate result: action=%d ctx=%p", merged, static_cast<PVOID>(ctx));
  return STATUS_SUCCESS;
}

NTSTATUS CSHHandler_OnStreamDataItem(const FFStreamHandler* handler, FFStream*, ULONG64 context,
                                     const FFDataChunk* chunk, ULONG* action, ULONG64* bytes) {
  CSHComposite* composite = CompositeOfHandler(handler);
  if (context == 0 || chunk == nullptr) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = CSH_InjectDataItemToSubStream(composite, reinterpret_cast<CSHStreamCtx*>(context), nullptr, chunk);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("CSH_InjectDataItemToSubStream", status);
    LOG_FAILED("CSHHandler_OnStreamDataItem", status);
    return status;
  }
  // Whatever may pass went through the parent stream already.
  *action = kFFDataAbsorb;
  *bytes = chunk->size;
  return STATUS_SUCCESS;
}

const FFStreamHandlerCallbacks kCompositeCallbacks = {CSHHandler_OnStreamCreate, CSHHandler_OnStreamClose,
                                                      CSHHandler_OnStreamDataItem};

// ---- The composite's operations

LONG CSHRelease(FFCompositeHandler* composite) { return obj_release(CompositeOfInterface(composite)); }

LONG CSHAddRef(FFCompositeHandler* composite) { return obj_addref(CompositeOfInterface(composite)); }

NTSTATUS CSHGetHandlerPtr(FFCompositeHandler* composite, const FFStreamHandler** handler) {
  if (handler == nullptr) return STATUS_INVALID_PARAMETER;
  *handler = &CompositeOfInterface(composite)->descriptor;
  return STATUS_SUCCESS;
}

NTSTATUS CSHAddSubHandler(FFCompositeHandler* interface_pointer, const FFStreamHandler* handler) {
  if (handler == nullptr) return STATUS_INVALID_PARAMETER;
  CSHComposite* composite = CompositeOfInterface(interface_pointer);
  CSHEntry* entry;
  NTSTATUS status = CSHCreate(&entry_class, &entry);
  if (!NT_SUCCESS(status)) return status;
  entry->handler = handler;
  entry->order_key = handler->order_key;
  InitializeListHead(&entry->substreams);
  CSHLocked locked(composite);
  entry->serial = composite->next_serial++;
  PLIST_ENTRY before = composite->entries.Flink;
  while (before != &composite->entries && CONTAINING_RECORD(before, CSHEntry, link)->order_key <= entry->order_key) {
    before = before->Flink;
  }
  InsertTailList(before, &entry->link);  // in front of `before`
  return STATUS_SUCCESS;
}

// Closes every sub-stream of the entry: off the entry's list at once, the sub-handler's side once no
// call into it is under way.
NTSTATUS CleanupSubStreamsForHandler(CSHComposite* composite, CSHEntry* entry) {
  LIST_ENTRY taken;
  InitializeListHead(&taken);
  {
    CSHLocked locked(composite);
    while (!IsListEmpty(&entry->substreams)) {
      PLIST_ENTRY link = RemoveHeadList(&entry->substreams);
      CSHSubStream* sub = CONTAINING_RECORD(link, CSHSubStream, entry_link);
      sub->on_entry_list = 0;
      sub->removed = 1;
      InsertTailList(&taken, link);
    }
  }
  while (!IsListEmpty(&taken)) {
    CSHSubStream* sub = CONTAINING_RECORD(RemoveHeadList(&taken), CSHSubStream, entry_link);
    bool close;
    {
      CSHLocked locked(composite);
      close = CSHCloseDue(sub);
    }
    if (close) CSHCloseHandler(sub);
    obj_release(sub);  // the entry list's reference
  }
  return STATUS_SUCCESS;
}

NTSTATUS CSHRemoveSubHandler(FFCompositeHandler* interface_pointer, const FFStreamHandler* handler) {
  CSHComposite* composite = CompositeOfInterface(interface_pointer);
  CSHEntry* entry = nullptr;
  {
    CSHLocked locked(composite);
    for (PLIST_ENTRY link = composite->entries.Flink; link != &composite->entries; link = link->Flink) {
      CSHEntry* candidate = CONTAINING_RECORD(link, CSHEntry, link);
      if (candidate->handler == handler && !candidate->removed) {
        entry = candidate;
        break;
      }
    }
    if (entry == nullptr) return STATUS_NOT_FOUND;
    entry->removed = 1;
    CSHUnlink(&entry->link);  // the list's reference is the walk's now
  }
  NTSTATUS status = CleanupSubStreamsForHandler(composite, entry);
  if (!NT_SUCCESS(status)) LOG_FAILED("CleanupSubStreamsForHandler", status);
  obj_release(entry);
  return STATUS_SUCCESS;
}

const FFCompositeHandlerOps kCompositeOps = {CSHRelease, CSHAddRef, CSHGetHandlerPtr, CSHAddSubHandler,
                                             CSHRemoveSubHandler};

}  // namespace

GVI_FIXED_ALLOC("trch", composite_blocks);
GVI_FIXED_ALLOC("trci", entry_blocks);
GVI_FIXED_ALLOC("trcc", ctx_blocks);
GVI_FIXED_ALLOC("trcs", substream_blocks);

NTSTATUS CSH_CreateCompositeHandler(FFTrafficType* type, FFCompositeHandler** composite) {
  if (composite == nullptr) return STATUS_INVALID_PARAMETER;
  *composite = nullptr;
  CSHComposite* created;
  NTSTATUS status = CSHCreate(&composite_class, &created);
  if (!NT_SUCCESS(status)) return status;
  created->descriptor = {"CompositeStreamHandler", type != nullptr ? type->type_guid : &kFFStreamTrafficGuid,
                         kFFHandlerOrderKey, &kCompositeCallbacks};
  created->composite.ops = &kCompositeOps;
  KeInitializeSpinLock(&created->lock);
  InitializeListHead(&created->entries);
  *composite = &created->composite;
  return STATUS_SUCCESS;
}
