// The HTTP handler's contexts: the connection context with its request list, the request contexts
// tied to it through its weak reference, and the per-side inflaters they own.

#include <algorithm>
#include <atomic>

#include "common/auto_init.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/utils.h"
#include "km/rtl.h"
#include "km/status.h"
#include "trafficflt/http/http_stream.h"

namespace {

// Blocks are sized for an ObjHeader plus the context body.
FixedAlloc gHttpConnCtxBlocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(HTTPConnCtx), km::pool_tag("trHc"), 0};
FixedAlloc gHttpReqCtxBlocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(HTTPReqCtx), km::pool_tag("trHr"), 0};
const VarAlloc gHttpDecompressorAlloc = {kVarAllocDefaultNonPaged, km::pool_tag("trHd"), NormalPoolPriority, 0};

VOID HTTPCtx_ConnCtx_Destroy(PVOID body);
NTSTATUS HTTPCtx_ReqCtx_Init(PVOID body);
VOID HTTPCtx_ReqCtx_Destroy(PVOID body);

// The connection class has no init step: HTTPCtx_ConnCtx_Create zeroes the body itself after
// obj_create.
const ObjClass kHttpConnCtxClass = {kObjClassSignature, nullptr,        HTTPCtx_ConnCtx_Destroy,
                                    obj_free_fixed,     &gHttpConnCtxBlocks, nullptr};
const ObjClass kHttpReqCtxClass = {kObjClassSignature, HTTPCtx_ReqCtx_Init, HTTPCtx_ReqCtx_Destroy,
                                   obj_free_fixed,     &gHttpReqCtxBlocks,  nullptr};

OBJ_LIST_CLASS_EMBEDDED(gHttpRequestListClass, "HTTPContexts.Requests", g_RecursiveSpinLockTable, HTTPReqCtx, link);

VOID HTTPCtx_ConnCtx_Destroy(PVOID body) {
  auto* ctx = static_cast<HTTPConnCtx*>(body);
  // Null checks let this run on a context whose Create failed partway, since Create zeroed the
  // body first.
  if (ctx->requests != nullptr) {
    RemoveAllObjListItems(ctx->requests);
    obj_release(ctx->requests);
    ctx->requests = nullptr;
  }
  obj_release_and_clear(reinterpret_cast<PVOID*>(&ctx->current_request));
  obj_release_and_clear(reinterpret_cast<PVOID*>(&ctx->current_response));
  obj_weak_detach(&ctx->self);
}

NTSTATUS HTTPCtx_ReqCtx_Init(PVOID body) {
  auto* req = static_cast<HTTPReqCtx*>(body);
  // The whole body is zeroed before the match states are set up, so Destroy finds null pointers
  // for whatever was never filled.
  RtlZeroMemory(req, sizeof(*req));
  for (HTTPSideCtx& side : req->sides) {
    FM_MatchStateInit(&side.raw_match);
    FM_MatchStateInit(&side.decoded_match);
  }
  return STATUS_SUCCESS;
}

VOID HTTPCtx_ReqCtx_Destroy(PVOID body) {
  auto* req = static_cast<HTTPReqCtx*>(body);
  // Each header is freed with its side's parsed flag cleared, keeping the pair consistent.
  HttpFreeHeaderRecord(reinterpret_cast<PVOID*>(&req->request_header), &req->sides[kHttpRequestSide].parsed);
  HttpFreeHeaderRecord(reinterpret_cast<PVOID*>(&req->response_header), &req->sides[kHttpResponseSide].parsed);
  // req->connection holds the connection's weak handle, not the connection, so a request and its
  // connection hold no reference cycle.
  obj_release_and_clear(reinterpret_cast<PVOID*>(&req->connection));
  for (HTTPSideCtx& side : req->sides) {
    FM_MatchStateCleanup(&side.raw_match);
    FM_MatchStateCleanup(&side.decoded_match);
    HttpFreeDecompressor(side.decompressor);
    side.decompressor = nullptr;
  }
  HttpTransferDecoderFree(req->decoders.request);
  HttpTransferDecoderFree(req->decoders.response);
  req->decoders = {};
}

// A strong reference to the request's connection.
NTSTATUS HttpReqConnection(HTTPReqCtx* req, HTTPConnCtx** conn) {
  PVOID target = nullptr;
  // On success this gives a strong reference, which the caller must release; target stays null
  // unless the call sets it.
  const NTSTATUS status = obj_weak_get_strong(req->connection, &target);
  *conn = static_cast<HTTPConnCtx*>(target);
  return status;
}

// Connections past the pending-request bound not yet told by a warning line, and the tick from
// which the next line may come.
std::atomic<ULONG64> gHttpOverflowsUntold{0};
std::atomic<ULONG64> gHttpNextOverflowWarning{0};

NTSTATUS InitializeHTTPContexts() {
  // Module init resets the overflow count and lets the next warning come at once.
  gHttpOverflowsUntold.store(0, std::memory_order_relaxed);
  gHttpNextOverflowWarning.store(0, std::memory_order_relaxed);
  return STATUS_SUCCESS;
}
VOID CleanupHTTPContexts() {}

}  // namespace

GVI_FIXED_ALLOC("trHc", gHttpConnCtxBlocks);
GVI_FIXED_ALLOC("trHr", gHttpReqCtxBlocks);
GVI_MODULE("InitializeHTTPContexts", nullptr, InitializeHTTPContexts, "CleanupHTTPContexts", CleanupHTTPContexts);

NTSTATUS HTTPCtx_ConnCtx_Create(FFStream* stream, UCHAR inbound, HTTPConnCtx** out) {
  *out = nullptr;
  PVOID body = nullptr;
  NTSTATUS status = obj_create(&kHttpConnCtxClass, &body);
  if (!NT_SUCCESS(status)) return status;
  auto* ctx = static_cast<HTTPConnCtx*>(body);
  // Zeroed here because the class has no init step, so every field Destroy reads starts null.
  RtlZeroMemory(ctx, sizeof(*ctx));
  ctx->inbound = inbound;
  // Each step runs only if all before it succeeded; the first failure is carried to the release
  // below.
  status = CreateObjList(&gHttpRequestListClass, &ctx->requests);
  if (NT_SUCCESS(status)) status = obj_weak_create(ctx, &ctx->self);
  ctx->stream = stream;
  HTTPReqCtx* first = nullptr;
  if (NT_SUCCESS(status)) status = HTTPCtx_ReqCtx_Create(ctx, &first);
  if (NT_SUCCESS(status)) {
    // current_request takes over the reference from HTTPCtx_ReqCtx_Create, so Destroy releases it
    // even if registering fails.
    ctx->current_request = first;
    status = HTTPCtx_ReqCtx_Register(first);
  }
  if (NT_SUCCESS(status)) status = objex_assign(first, reinterpret_cast<PVOID*>(&ctx->current_response));
  if (!NT_SUCCESS(status)) {
    // Releasing the context runs its class's destroy step on the partly built body.
    obj_release(ctx);
    return status;
  }
  *out = ctx;
  return STATUS_SUCCESS;
}

NTSTATUS HTTPCtx_ReqCtx_Create(HTTPConnCtx* conn, HTTPReqCtx** out) {
  *out = nullptr;
  PVOID body = nullptr;
  NTSTATUS status = obj_create(&kHttpReqCtxClass, &body);
  if (!NT_SUCCESS(status)) return status;
  auto* req = static_cast<HTTPReqCtx*>(body);
  // The request keeps the connection's weak handle; on failure, releasing it runs
  // HTTPCtx_ReqCtx_Destroy on a body Init zeroed.
  status = objex_assign(conn->self, reinterpret_cast<PVOID*>(&req->connection));
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("HTTPCtx_ConnCtx_GetWeak", status);
    obj_release(req);
    return status;
  }
  *out = req;
  return STATUS_SUCCESS;
}

NTSTATUS HTTPCtx_ReqCtx_Register(HTTPReqCtx* req) {
  HTTPConnCtx* conn = nullptr;
  NTSTATUS status = HttpReqConnection(req, &conn);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("HTTPCtx_ReqCtx_GetConnCtx", status);
    return status;
  }
  // A request that is already listed counts as registered, so a second call is harmless.
  status = InsertObjListItem(conn->requests, TRUE, req);
  if (status == STATUS_OBJECT_NAME_EXISTS) status = STATUS_SUCCESS;
  // The strong reference taken above is dropped once the list holds the request.
  obj_release(conn);
  return status;
}

NTSTATUS HTTPCtx_ReqCtx_Remove(HTTPReqCtx* req, HTTPReqCtx** next) {
  if (next != nullptr) *next = nullptr;
  // A null request is accepted and gives no next request.
  if (req == nullptr) return STATUS_SUCCESS;
  HTTPConnCtx* conn = nullptr;
  NTSTATUS status = HttpReqConnection(req, &conn);
  if (NT_SUCCESS(status)) status = RemoveObjListItemsByObj(conn->requests, req);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("HTTPCtx_ReqCtx_Remove", status);
    obj_release(conn);
    return status;
  }
  // The oldest request left is read while conn is still held.
  if (next != nullptr) *next = HTTPCtx_ConnCtx_OldestRequest(conn);
  obj_release(conn);
  return STATUS_SUCCESS;
}

HTTPReqCtx* HTTPCtx_ConnCtx_OldestRequest(HTTPConnCtx* conn) {
  PVOID oldest = nullptr;
  // Passing no previous item asks for the first one; any failure gives nullptr.
  if (!NT_SUCCESS(GetNextObjListItem(conn->requests, TRUE, nullptr, &oldest))) return nullptr;
  return static_cast<HTTPReqCtx*>(oldest);
}

VOID HTTPCtx_NoteOverflow() {
  // Every call is counted, even those that write no line.
  gHttpOverflowsUntold.fetch_add(1, std::memory_order_relaxed);
  const ULONG64 now = CurrentTickCount();
  ULONG64 next = gHttpNextOverflowWarning.load(std::memory_order_relaxed);
  // Inside the period the call only counts: with a period of P, a line at tick 100 moves the next
  // allowed line to 100 + P.
  if (now < next) return;
  // One thread of those that find the period over writes the line; the others' connections are
  // told by it or by the next.
  if (!gHttpNextOverflowWarning.compare_exchange_strong(next, now + TicksFromInterval(kHttpOverflowWarningPeriod),
                                                        std::memory_order_relaxed)) {
    // A lost exchange means another thread took this period; this call's count waits in
    // gHttpOverflowsUntold.
    return;
  }
  // The count is taken and reset in one step, so overflows counted after it go to a later line.
  const ULONG64 untold = gHttpOverflowsUntold.exchange(0, std::memory_order_relaxed);
  if (untold == 0) return;  // a line of the period after this call's count told it
  LOG_WARN("[HTTP] %I64u connection(s) went past %u requests awaiting a response since the last such line: they stay "
           "inspected, each further request in a context of its own",
           untold, kHttpPendingRequestBound);
}

VOID HttpFreeHeaderRecord(PVOID* header, UCHAR* parsed) {
  HttpFreeBlock(*header);
  *header = nullptr;
  *parsed = 0;
}

NTSTATUS HttpPrepareDecompressor(ULONG coding, ULONG64 limit, HTTPDecompressor** slot) {
  // Each part of the holder is made only when missing, so a holder is reused across messages; a
  // failure leaves what was made in *slot for HttpFreeDecompressor.
  HTTPDecompressor* holder = *slot;
  NTSTATUS status = STATUS_SUCCESS;
  if (holder == nullptr) {
    PVOID block = nullptr;
    status = mem_alloc_n(&gHttpDecompressorAlloc, sizeof(HTTPDecompressor), &block);
    if (!NT_SUCCESS(status)) return status;
    holder = static_cast<HTTPDecompressor*>(block);
    RtlZeroMemory(holder, sizeof(*holder));
    *slot = holder;
  }
  if (holder->ctx == nullptr) {
    PVOID block = nullptr;
    status = mem_alloc_n(&gHttpDecompressorAlloc, sizeof(DecompressCtx), &block);
    if (!NT_SUCCESS(status)) return status;
    RtlZeroMemory(block, sizeof(DecompressCtx));
    holder->ctx = static_cast<DecompressCtx*>(block);
  }
  // The limit is a u64 (all ones by default): the buffer streams, so a bounded one is enough.
  const ULONG64 wanted = std::max<ULONG64>(std::min(limit, kHttpInflateBufferLimit), 1);
  // The buffer only grows: a limit of 0 still asks for one byte, and a limit past
  // kHttpInflateBufferLimit asks for that limit.
  if (holder->output_size < wanted) {
    PVOID block = nullptr;
    // The new buffer is taken before the old one is freed, so a failed allocation keeps the old
    // buffer and its size.
    status = mem_alloc_n(&gHttpDecompressorAlloc, static_cast<SIZE_T>(wanted), &block);
    if (!NT_SUCCESS(status)) return status;
    if (holder->output != nullptr) mem_free_n(&gHttpDecompressorAlloc, holder->output);
    holder->output = static_cast<PUCHAR>(block);
    holder->output_size = wanted;
  }
  // A stream still open from an earlier message is ended first.
  Decompress_ClearContext(holder->ctx);
  return Decompress_InitContext(coding, holder->output, holder->output_size, holder->ctx);
}

VOID HttpFreeDecompressor(HTTPDecompressor* holder) {
  // A null holder is accepted, as for a side that never decompressed.
  if (holder == nullptr) return;
  if (holder->output != nullptr) mem_free_n(&gHttpDecompressorAlloc, holder->output);
  if (holder->ctx != nullptr) {
    // The context's stream is ended before its memory is freed.
    Decompress_ClearContext(holder->ctx);
    mem_free_n(&gHttpDecompressorAlloc, holder->ctx);
  }
  mem_free_n(&gHttpDecompressorAlloc, holder);
}
