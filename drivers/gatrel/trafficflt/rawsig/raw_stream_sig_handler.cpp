// The raw-stream handler ("raw_stream_handler", module RAWStreamSigStreamHandler): a context per
// connection ("trRs") holding Corbel's search context of the connection's direction, both
// directions' data fed to the signature search, every confirmed hit reported and counted, and the
// connection disconnected once a blocking signature has matched.

#include <cstring>

#include "common/auto_init.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "common/recursive_locks.h"
#include "corbel/access_checks.h"
#include "corbel/audit.h"
#include "corbel/ids_signatures.h"
#include "km/rtl.h"
#include "km/status.h"
#include "rawsig/raw_stream_sig.h"
#include "raw_stream_sig_internal.h"
#include "trafficflt/ff_report_user.h"

namespace {

// The least RuleActions block the audit takes: the identifier at 0, the flags at 16, an empty
// variable part (its length at 48) and the record's padding.
constexpr ULONG kRawStreamSigRuleActionsSize = 56;

// Per-connection state. lock serialises the search of both directions. self is the weak reference
// made at creation and detached on destruction. inbound is the connection's direction as read at
// connect. blocked sticks once a blocking signature has matched. search is Corbel's search
// context, released on destruction.
struct RAWStreamSigConnCtx {
  RecursiveSpinLock lock;
  ObjWeakRef* self;
  FFStream* stream;
  UCHAR inbound;
  UCHAR blocked;
  SigStreamSearchCtx* search;
};

// Each block holds the object header and the context, allocated from non-paged pool under the tag
// "trRs".
FixedAlloc gRawStreamSigCtxBlocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(RAWStreamSigConnCtx),
                                     km::pool_tag("trRs"), 0};

// This is the class's destroy routine. It releases the search context and detaches the weak
// reference; the block itself is freed by the class's obj_free_fixed on gRawStreamSigCtxBlocks. It
// also runs on a partly built context from a failed connect, where search may still be null.
VOID DestroyRAWStreamSigConnCtx(PVOID body) {
  auto* ctx = static_cast<RAWStreamSigConnCtx*>(body);
  SigIDS_ReleaseStreamSearchCtx(&ctx->search);
  ctx->search = nullptr;
  obj_weak_detach(&ctx->self);
}

const ObjClass kRawStreamSigCtxClass = {kObjClassSignature, nullptr,  DestroyRAWStreamSigConnCtx,
                                        obj_free_fixed,     &gRawStreamSigCtxBlocks, nullptr};

// Holds the context's recursive spin lock for the guard's scope. Copying is deleted so that each
// acquisition is released exactly once.
class RAWStreamSigCtxLocked {
 public:
  explicit RAWStreamSigCtxLocked(RAWStreamSigConnCtx* ctx) : lock_(&ctx->lock) { recursive_spinlock_acquire(lock_); }
  ~RAWStreamSigCtxLocked() { recursive_spinlock_release(lock_); }
  RAWStreamSigCtxLocked(const RAWStreamSigCtxLocked&) = delete;
  RAWStreamSigCtxLocked& operator=(const RAWStreamSigCtxLocked&) = delete;

 private:
  RecursiveSpinLock* lock_;
};

// What the search's routines see of one data call.
struct RAWStreamSigSearch {
  AuthModCfg* cfg;
  RAWStreamSigConnCtx* ctx;
  UCHAR reverse;
  UCHAR blocked;
};

// The address test of a signature for the connection, in the search's direction; a parameter that
// cannot be read fails it.
BOOLEAN RAWStreamSigMatchAddr(RAWStreamSigSearch* search, IDSSignature* signature) {
  NetAddr local = {};
  NetAddr remote = {};
  if (!NT_SUCCESS(RAWStreamSigGetAddresses(search->ctx->stream, &local, &remote))) return FALSE;
  UCHAR matched = 0;
  const NTSTATUS status = SigIDS_StreamSearch_MatchSignatureAddr(search->cfg, signature, search->ctx->search,
                                                                 search->reverse, &local, &remote, &matched);
  return NT_SUCCESS(status) && matched != 0;
}

// Adapts the address test to SigIDS_SearchSignature's callback shape. The two offsets are ignored.
BOOLEAN RAWStreamSigAddressRoutine(PVOID context, IDSSignature* signature, ULONG64, ULONG64) {
  return RAWStreamSigMatchAddr(static_cast<RAWStreamSigSearch*>(context), signature);
}

// Maps direction and reverse to a report code. For example, an inbound connection (inbound 1)
// searching sent data (chunk in 0) has reverse 1, giving kRawStreamSigInboundReverse, which is 2.
ULONG RAWStreamSigDirectionCode(UCHAR inbound, UCHAR reverse) {
  if (inbound != 0) return reverse != 0 ? kRawStreamSigInboundReverse : kRawStreamSigInbound;
  return reverse != 0 ? kRawStreamSigOutboundReverse : kRawStreamSigOutbound;
}

// Runs for each signature hit. The hit is dropped unless the connection's addresses can be read
// and pass the signature's address test.
VOID RAWStreamSigMatchRoutine(PVOID context, IDSSignature* signature, ULONG64 start, ULONG64) {
  auto* search = static_cast<RAWStreamSigSearch*>(context);
  RAWStreamSigConnCtx* ctx = search->ctx;
  NetAddr local = {};
  NetAddr remote = {};
  if (!NT_SUCCESS(RAWStreamSigGetAddresses(ctx->stream, &local, &remote))) return;
  UCHAR matched = 0;
  if (!NT_SUCCESS(SigIDS_StreamSearch_MatchSignatureAddr(search->cfg, signature, ctx->search, search->reverse, &local,
                                                         &remote, &matched)) ||
      matched == 0) {
    return;
  }
  const UCHAR* record = IDSSignature_Record(signature);
  UCHAR verdict = 1;
  // An action byte below kIDSSignatureActionBlock only reports, with verdict 1. Anything at or
  // above it marks this call and the connection as blocked and reports verdict 0.
  if (record[kIDSSignatureRecordActionOffset] < kIDSSignatureActionBlock) {
    LOG_DBG2("RAWStreamSig signature found for connection: %p", static_cast<PVOID>(ctx->stream));
  } else {
    search->blocked = 1;
    ctx->blocked = 1;
    verdict = 0;
    LOG_DBG2("RAWStreamSig connection blocked: %p", static_cast<PVOID>(ctx->stream));
  }
  // Only signatures that come from the base are counted as detections. Rule-based hits are
  // reported but not counted.
  if (signature->origin == IDS_SIGNATURE_FROM_BASE) ff_signature_detection_count_add();

  // The first data block is the 29-byte hit: the identifier followed by zeros. Despite the WCHAR
  // cast, it is passed as the text part of the optional data, and the match's start offset (a u64)
  // is passed as the binary part.
  UCHAR hit[kRawStreamSigHitDataSize] = {};
  std::memcpy(hit, record + kIDSSignatureRecordIdentifierOffset, kIDSSignatureRecordIdentifierSize);
  UCHAR actions[kRawStreamSigRuleActionsSize] = {};
  std::memcpy(actions, hit, kIDSSignatureRecordIdentifierSize);
  // Base signatures always ask the audit to write the event. A rule-origin signature that has a
  // rule takes only the write-event bit of the rule's own flags, so its event may not be written.
  actions[kRuleActionsFlagsOffset] = kAuditActionWriteEvent;
  if (signature->origin == IDS_SIGNATURE_FROM_RULE && signature->rule != nullptr) {
    actions[kRuleActionsFlagsOffset] = signature->rule[kIDSSignatureRuleFlagsOffset] & kAuditActionWriteEvent;
  }
  const AuditOptionalData data = {reinterpret_cast<const WCHAR*>(hit), sizeof(hit),
                                  reinterpret_cast<const UCHAR*>(&start), sizeof(start)};
  const FFReportUser user(ctx->inbound, &local, &remote);
  const NTSTATUS status = Report_Access(kRawStreamSigAuditService, nullptr,
                                        RAWStreamSigDirectionCode(ctx->inbound, search->reverse), &local, &remote,
                                        user.name, verdict, kRawStreamSigEventHit, &data, actions);
  if (!NT_SUCCESS(status)) LOG_FAILED("Report_Access", status);
}

// Searches [offset, offset + size) of the chunk's item piece by piece.
NTSTATUS RAWStreamSigSearchChunk(RAWStreamSigSearch* search, const FFDataChunk* chunk) {
  FFDataItem* item = chunk->item;
  if (item->ops->piece_at == nullptr) return STATUS_NOT_SUPPORTED;
  for (ULONG64 done = 0; done < chunk->size;) {
    PUCHAR data = nullptr;
    ULONG64 length = 0;
    FFPieceRelease release = {};
    NTSTATUS status = item->ops->piece_at(item, chunk->offset + done, &data, &length, &release);
    // A piece of length 0 ends the loop as STATUS_FF_END_OF_DATA; without this check the loop
    // would never advance.
    if (NT_SUCCESS(status) && length == 0) status = STATUS_FF_END_OF_DATA;
    if (NT_SUCCESS(status)) {
      // Each piece is clipped to what remains of the chunk. For example, with a chunk of size 100
      // and pieces of 64 bytes, the first piece searches 64 bytes and the second only 36.
      if (length > chunk->size - done) length = chunk->size - done;
      status = SigIDS_SearchSignature(search->cfg, search->ctx->search, search->reverse, data, length, search,
                                      RAWStreamSigMatchRoutine, RAWStreamSigAddressRoutine);
      done += length;
    }
    // Every piece is released, even when the read or the search has failed, and the release
    // happens before the status is checked.
    if (release.routine != nullptr) release.routine(release.context);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

// The module steps have nothing to set up or tear down.
NTSTATUS InitializeRAWStreamSigContexts() { return STATUS_SUCCESS; }
VOID CleanupRAWStreamSigContexts() {}

const FFStreamHandlerCallbacks kRawStreamHandlerCallbacks = {RAWStreamSigOnStreamConnect, RAWStreamSigOnStreamDisconnect,
                                                             RAWStreamSig_ProcessStreamData};

}  // namespace

GVI_FIXED_ALLOC("trRs", gRawStreamSigCtxBlocks);
GVI_MODULE("InitializeRAWStreamSigContexts", nullptr, InitializeRAWStreamSigContexts, "CleanupRAWStreamSigContexts",
           CleanupRAWStreamSigContexts);

const FFStreamHandler gRawStreamHandler = {"raw_stream_handler", &kFFStreamTrafficGuid, kFFHandlerOrderKey,
                                           &kRawStreamHandlerCallbacks};

// Sets up a connection's context and hands it back as the handler's context. The reference taken
// here is dropped only by RAWStreamSigOnStreamDisconnect.
NTSTATUS RAWStreamSigOnStreamConnect(const FFStreamHandler*, FFStream* stream, ULONG, ULONG* action,
                                     ULONG64* context) {
  *action = kFFCreateNotInterested;
  *context = 0;
  UCHAR inbound = 0;
  // The direction is read directly through the stream's ops, and a failure leaves the action
  // not-interested.
  NTSTATUS status = stream->ops->get_param(stream, kFFStreamParamIsInbound, sizeof(inbound), &inbound);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("ff_stream_get_connection_params(effsparamIsInbound)", status);
    return status;
  }
  PVOID body = nullptr;
  status = obj_create(&kRawStreamSigCtxClass, &body);
  if (!NT_SUCCESS(status)) return status;
  auto* ctx = static_cast<RAWStreamSigConnCtx*>(body);
  RtlZeroMemory(ctx, sizeof(*ctx));
  ctx->stream = stream;
  ctx->inbound = inbound;
  // If either the weak reference or the search context fails, obj_release triggers
  // DestroyRAWStreamSigConnCtx on the partly built context.
  status = obj_weak_create(ctx, &ctx->self);
  if (NT_SUCCESS(status)) status = SigIDS_CreateStreamSearchCtx(kRawStreamSigParserKind, inbound, &ctx->search);
  if (!NT_SUCCESS(status)) {
    obj_release(ctx);
    return status;
  }
  LOG_DBG2("[RAWStreamSig] RAWStreamSigOnStreamConnect(stream=%#p): created conn_ctx=%#p", static_cast<PVOID>(stream),
           static_cast<PVOID>(ctx));
  *action = kFFCreateHandle;
  *context = reinterpret_cast<ULONG_PTR>(ctx);
  return STATUS_SUCCESS;
}

NTSTATUS RAWStreamSigOnStreamDisconnect(const FFStreamHandler*, FFStream* stream, ULONG64 context) {
  auto* ctx = reinterpret_cast<RAWStreamSigConnCtx*>(static_cast<ULONG_PTR>(context));
  LOG_DBG2("[RAWStreamSig] RAWStreamSigOnStreamDisconnect(stream=%#p): releasing conn_ctx=%#p",
           static_cast<PVOID>(stream), static_cast<PVOID>(ctx));
  obj_release(ctx);
  return STATUS_SUCCESS;
}

// Permits each chunk by default, searches it under the connection's lock, and blocks the
// connection once any hit has blocked.
NTSTATUS RAWStreamSig_ProcessStreamData(const FFStreamHandler*, FFStream*, ULONG64 context, const FFDataChunk* chunk,
                                        ULONG* action, ULONG64* bytes) {
  *action = kFFDataPermit;
  *bytes = 0;
  LOG_DBG2("RAWStreamSig_ProcessStreamData: is_receive=%u size=%Iu (datasize=%Iu offset=%Iu)", chunk->in,
           chunk->item != nullptr && chunk->item->ops->size != nullptr ? chunk->item->ops->size(chunk->item) : 0,
           chunk->size, chunk->offset);
  auto* ctx = reinterpret_cast<RAWStreamSigConnCtx*>(static_cast<ULONG_PTR>(context));
  AuthModCfg* cfg = nullptr;
  NTSTATUS status = Config_Get_Active_Cfg(&cfg);
  // If the active configuration cannot be taken, the call returns before anything needs releasing.
  if (!NT_SUCCESS(status)) return status;
  {
    RAWStreamSigCtxLocked locked(ctx);
    RAWStreamSigSearch search = {cfg, ctx, static_cast<UCHAR>(ctx->inbound != chunk->in ? 1 : 0), 0};
    // Once a connection is blocked, it is no longer searched. Empty or item-less chunks are also
    // not searched.
    if (!ctx->blocked && chunk->item != nullptr && chunk->size > 0) status = RAWStreamSigSearchChunk(&search, chunk);
    // Every chunk after a blocking hit is also blocked with STATUS_LOCAL_DISCONNECT. Because that
    // status is a failure, bytes stays 0.
    if (search.blocked || ctx->blocked) {
      *action = kFFDataBlock;
      status = STATUS_LOCAL_DISCONNECT;
    }
  }
  // An item that ends before the chunk does permits the chunk as a searched one would.
  if (status == STATUS_FF_END_OF_DATA) status = STATUS_SUCCESS;
  // A chunk is consumed whole only when the call succeeds.
  if (NT_SUCCESS(status)) *bytes = chunk->size;
  // The configuration is held for the whole call, including the search routines that read it, and
  // is released on every path after it was taken.
  Config_Release_Cfg(&cfg);
  return status;
}
