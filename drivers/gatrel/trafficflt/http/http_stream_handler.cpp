// The HTTP stream handler ("http_stream_handler"): the stream callbacks, the walk of a chunk through
// headers and bodies, the body chain (chunked decoder, inflater, signature check) and the answer
// to a blocked request.

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/log.h"
#include "common/memory.h"
#include "corbel/ip_black_white_lists.h"
#include "http_internal.h"
#include "http_stream_internal.h"
#include "km/status.h"
#include "trafficflt/ff_ids_config.h"

namespace {

// A header's end spans at most 3 bytes from its first LF ("\n\r\n"): a search that found none goes on
// from the last 2 bytes it saw.
constexpr ULONG64 kHttpHeaderEndCarry = 2;
constexpr ULONG kHttpLoggedHeaderBytes = 512;

// Why a request is answered with the block response.
enum HttpBlockReason : ULONG {
  kHttpBlockSignature = 1,
  kHttpBlockURLList = 2,
  kHttpBlockTelemetry = 3,
};

const FFStreamHandlerCallbacks kHttpStreamCallbacks = {HttpOnStreamConnect, HttpOnStreamDisconnect,
                                                       Http_ProcessStreamData};

class HttpConnLocked {
 public:
  explicit HttpConnLocked(HTTPConnCtx* ctx) : lock_(&ctx->lock) { recursive_spinlock_acquire(lock_); }
  ~HttpConnLocked() { recursive_spinlock_release(lock_); }
  HttpConnLocked(const HttpConnLocked&) = delete;
  HttpConnLocked& operator=(const HttpConnLocked&) = delete;

 private:
  RecursiveSpinLock* lock_;
};

// A contiguous block of the chunk's item, given back when it goes.
class HttpHeldBlock {
 public:
  HttpHeldBlock() = default;
  ~HttpHeldBlock() { drop(); }
  HttpHeldBlock(const HttpHeldBlock&) = delete;
  HttpHeldBlock& operator=(const HttpHeldBlock&) = delete;

  // The block at `offset`, at most `limit` bytes; length 0 at the item's end.
  NTSTATUS take(FFDataItem* item, ULONG64 offset, ULONG64 limit) {
    drop();
    if (item->ops->piece_at == nullptr) return STATUS_NOT_SUPPORTED;
    ULONG64 available = 0;
    NTSTATUS status = item->ops->piece_at(item, offset, &data, &available, &release_);
    if (status == STATUS_FF_END_OF_DATA) status = STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) available = 0;
    contiguous = available;
    length = std::min(available, limit);
    return status;
  }
  // Keeps the block's first `n` bytes.
  VOID keep(ULONG64 n) { length = std::min(length, n); }
  VOID drop() {
    if (release_.routine != nullptr) release_.routine(release_.context);
    release_ = {};
    data = nullptr;
    length = 0;
    contiguous = 0;
  }

  PUCHAR data = nullptr;
  ULONG64 length = 0;
  ULONG64 contiguous = 0;

 private:
  FFPieceRelease release_ = {};
};

// One data call.
struct HttpDataCall {
  AuthModCfg* cfg;
  HTTPConnCtx* conn;
  const FFDataChunk* chunk;
  UCHAR request;  // a request chunk
  ULONG64 pos;
  ULONG64 end;
  ULONG* action;
  UCHAR answered;  // the request was answered with the block response; the rest is blocked
};

HTTPCheckRequest* HttpCheckOf(HttpBodyRecord* record) { return reinterpret_cast<HTTPCheckRequest*>(record); }

// The last stage: the signature check of the piece with the data the stages before it made.
NTSTATUS HttpCheckStage(HttpBodyRecord* record) {
  HTTPCheckRequest* check = HttpCheckOf(record);
  // The body buffer holds the decoded bytes when a decoder made some, else the raw piece.
  const bool decoded = record->data != check->piece && record->length != 0;
  check->decoded = decoded ? record->data : nullptr;
  check->decoded_length = decoded ? record->length : 0;
  check->decoded_offset = HttpCheckSide(check)->message.decoded_inspected;
  return HTTPSignatures_CheckPiece(check);
}

NTSTATUS HttpInflateOutput(PVOID context, PVOID data, ULONG64 length) {
  auto* check = static_cast<HTTPCheckRequest*>(context);
  check->body.data = static_cast<const UCHAR*>(data);
  check->body.length = length;
  return HttpCheckStage(&check->body);
}

// The inflater: every output buffer it fills goes to the check.
NTSTATUS HttpInflateStage(HttpBodyRecord* record) {
  HTTPCheckRequest* check = HttpCheckOf(record);
  HTTPDecompressor* holder = HttpCheckSide(check)->decompressor;
  if (holder == nullptr || holder->ctx == nullptr) return HttpCheckStage(record);
  const UCHAR* data = record->data;
  ULONG64 left = record->length;
  NTSTATUS status = STATUS_SUCCESS;
  while (left != 0 && NT_SUCCESS(status)) {
    const ULONG n = static_cast<ULONG>(std::min<ULONG64>(left, 0x40000000));
    status = Decompress_ProcessChunk(holder->ctx, data, n, kDecompressFlush, HttpInflateOutput, check);
    data += n;
    left -= n;
  }
  return status;
}

// The codings the side's parsed header names.
struct HttpCodings {
  ULONG content;
  ULONG chunked;
};
HttpCodings HttpSideCodings(const HTTPReqCtx* req, UCHAR request) {
  return request ? HttpCodings{req->request_header->content_coding, req->request_header->chunked}
                 : HttpCodings{req->response_header->content_coding, req->response_header->chunked};
}

// The first stage of the side's body chain for its current header.
HttpBodyConsumer HttpBodyChain(HTTPReqCtx* req, UCHAR request) {
  HTTPSideCtx* side = &req->sides[request ? kHttpRequestSide : kHttpResponseSide];
  if (!side->parsed) return HttpCheckStage;
  const HttpCodings codings = HttpSideCodings(req, request);
  HttpTransferDecoder* decoder = request ? req->decoders.request : req->decoders.response;
  if (codings.chunked != 0 && decoder != nullptr) return HttpTransferDecode;
  return codings.content != kHttpCodingNone ? HttpInflateStage : HttpCheckStage;
}

// Prepares the inflater and the chunked decoder the side's header asked for, once per message.
NTSTATUS HttpPrepareDecoders(HTTPReqCtx* req, UCHAR request) {
  HTTPSideCtx* side = &req->sides[request ? kHttpRequestSide : kHttpResponseSide];
  if (!side->parsed || !side->decoders_due) return STATUS_SUCCESS;
  const HttpCodings codings = HttpSideCodings(req, request);
  const ULONG64 limit = side->message.limit;
  NTSTATUS status = STATUS_SUCCESS;
  if (codings.content != kHttpCodingNone) status = HttpPrepareDecompressor(codings.content, limit, &side->decompressor);
  if (NT_SUCCESS(status) && codings.chunked != 0) {
    HttpBodyConsumer consumer = nullptr;
    status = HttpTransferDecoderSetup(request ? &req->decoders.request : &req->decoders.response, &consumer,
                                      kHttpTransferChunked,
                                      codings.content != kHttpCodingNone ? HttpInflateStage : HttpCheckStage, limit);
  }
  if (NT_SUCCESS(status)) side->decoders_due = 0;
  return status;
}

// Whether a response header's status line names an interim status (1xx other than 101): the final
// response is still to come.
bool HttpInterimResponse(PCCH text, SIZE_T length) {
  HttpLineCursor line;
  if (!HttpFirstLine(text, length, &line)) return false;
  SIZE_T i = 0;
  while (i < line.line_length && !http_is_blank(line.line[i])) ++i;
  while (i < line.line_length && http_is_blank(line.line[i])) ++i;
  if (line.line_length - i < 3 || line.line[i] != '1' || !http_is_digit(line.line[i + 1]) ||
      !http_is_digit(line.line[i + 2])) {
    return false;
  }
  return !(line.line[i + 1] == '0' && line.line[i + 2] == '1');
}

// Parses the header copy into the side's record. Its decoders wait for the body's first byte: a
// header alone, as a client may pipeline by the thousand, holds none.
NTSTATUS HttpTakeHeader(HttpDataCall* call, HTTPReqCtx* req, PCCH text, SIZE_T length, bool* interim) {
  *interim = false;
  HTTPSideCtx* side = &req->sides[call->request ? kHttpRequestSide : kHttpResponseSide];
  NTSTATUS status;
  if (call->request) {
    HttpFreeHeaderRecord(reinterpret_cast<PVOID*>(&req->request_header), &side->parsed);
    status = HttpParseRequestHeader(text, length, &req->request_header);
  } else {
    HttpFreeHeaderRecord(reinterpret_cast<PVOID*>(&req->response_header), &side->parsed);
    status = HttpParseResponseHeader(text, length, &req->response_header);
    if (NT_SUCCESS(status)) *interim = HttpInterimResponse(text, length);
  }
  // A header that does not parse is inspected without parsed fields.
  if (status == STATUS_INVALID_PARAMETER) return STATUS_SUCCESS;
  if (!NT_SUCCESS(status)) return status;
  side->parsed = 1;
  side->decoders_due = 1;
  FM_MatchStateInit(&side->decoded_match);
  return STATUS_SUCCESS;
}

HTTPCheckRequest HttpNewCheck(HttpDataCall* call, HTTPReqCtx* req, UCHAR header, ULONG64 offset,
                              const HttpHeldBlock& block) {
  HTTPCheckRequest check = {};
  check.body = {call->request, &req->decoders, block.data, block.length};
  check.cfg = call->cfg;
  check.conn = call->conn;
  check.request = call->request;
  check.header = header;
  check.stream_offset = offset;
  check.req = req;
  check.piece = block.data;
  check.piece_length = block.length;
  check.contiguous = block.contiguous;
  check.action = call->action;
  return check;
}

// Runs the signatures over the header bytes [from, to): STATUS_LOCAL_DISCONNECT when a signature
// blocked it.
NTSTATUS HttpCheckHeaderBytes(HttpDataCall* call, HTTPReqCtx* req, ULONG64 from, ULONG64 to) {
  for (ULONG64 at = from; at < to;) {
    HttpHeldBlock block;
    NTSTATUS status = block.take(call->chunk->item, at, to - at);
    if (!NT_SUCCESS(status)) return status;
    if (block.length == 0) return STATUS_FF_END_OF_DATA;
    HTTPCheckRequest check = HttpNewCheck(call, req, 1, at, block);
    status = HTTPSignatures_CheckPiece(&check);
    if (!NT_SUCCESS(status)) return status;
    at += block.length;
  }
  return STATUS_SUCCESS;
}

// Runs the side's body chain over one block of body.
NTSTATUS HttpCheckBody(HttpDataCall* call, HTTPReqCtx* req, const HttpHeldBlock& block) {
  HTTPSideCtx* side = &req->sides[call->request ? kHttpRequestSide : kHttpResponseSide];
  NTSTATUS status = HttpPrepareDecoders(req, call->request);
  if (!NT_SUCCESS(status)) return status;
  const HttpBodyConsumer chain = HttpBodyChain(req, call->request);
  HttpTransferDecoder* decoder = call->request ? req->decoders.request : req->decoders.response;
  // A stopped decoder ends the message's checks.
  if (chain == HttpTransferDecode && decoder->state == kHttpTransferStopped) return STATUS_SUCCESS;
  HTTPCheckRequest check = HttpNewCheck(call, req, 0, call->pos, block);
  check.body_offset = side->message.inspected;
  status = chain(&check.body);
  // The raw bytes are checked even when the decoders made nothing of them yet.
  if (NT_SUCCESS(status) && !check.raw_done && !(chain == HttpTransferDecode && decoder->state == kHttpTransferStopped)) {
    check.body = {call->request, &req->decoders, block.data, block.length};
    status = HttpCheckStage(&check.body);
  }
  return status;
}

// The writer of the block page: appends each piece to the item.
NTSTATUS HttpAppendToItem(PVOID context, const VOID* data, ULONG64 length) {
  if (length == 0) return STATUS_SUCCESS;
  PUCHAR out = nullptr;
  const NTSTATUS status = ff_data_buf_alloc_back(static_cast<FFDataItem*>(context), length, &out);
  if (NT_SUCCESS(status)) std::memcpy(out, data, static_cast<size_t>(length));
  return status;
}

// Answers the client with the block response (the block page for a URL black-list block).
NTSTATUS HttpSendBlockResponse(HttpDataCall* call, HTTPReqCtx* req, ULONG reason) {
  FFDataItem* item = nullptr;
  NTSTATUS status = ff_data_buf_create(&item);
  if (!NT_SUCCESS(status)) return status;
  status = HttpAppendToItem(item, kHttpBlockResponseHeader, kHttpBlockResponseHeaderSize);
  if (NT_SUCCESS(status) && reason == kHttpBlockURLList) {
    const HTTPRequestHeader* header = req->sides[kHttpRequestSide].parsed ? req->request_header : nullptr;
    status = Http_RenderURLBlockPage(call->cfg, header, item, HttpAppendToItem);
  }
  if (NT_SUCCESS(status)) {
    FFStream* stream = call->conn->stream;
    const FFDataChunk answer = {static_cast<UCHAR>(call->conn->inbound != 0 ? 0 : 1), kFFChunkDisconnect, item, 0,
                                item->ops->size(item)};
    status = stream->ops->inject_data_item(stream, &answer);
    if (!NT_SUCCESS(status)) LOG_FAILED("ff_stream_inject_data_item", status);
  }
  item->ops->release(item);
  return status;
}

// The request checks once a request header was taken: the reason to block it, or 0.
NTSTATUS HttpCheckRequestHeader(HttpDataCall* call, HTTPReqCtx* req, bool signature_blocked, ULONG* reason) {
  *reason = 0;
  if (signature_blocked) {
    *reason = kHttpBlockSignature;
    return STATUS_SUCCESS;
  }
  HTTPConnCtx* conn = call->conn;
  if (conn->inbound != 0 || conn->blocked) return STATUS_SUCCESS;
  NTSTATUS status = Http_CheckURLLists(call->cfg, conn, req, call->action);
  if (status == STATUS_LOCAL_DISCONNECT) {
    *reason = kHttpBlockURLList;
    return STATUS_SUCCESS;
  }
  if (!NT_SUCCESS(status)) return status;
  status = Http_CheckWinTMHost(call->cfg, conn, req, call->action);
  if (status == STATUS_LOCAL_DISCONNECT) {
    *reason = kHttpBlockTelemetry;
    return STATUS_SUCCESS;
  }
  return status;
}

// The search for a header's end, its first empty line: the first LF followed by LF or by CR LF
// ("\r\n\r\n", "\n\n", "\r\n\n", "\n\r\n"), as a server reads it. A lone CR ends nothing.
class HttpHeaderEndScan {
 public:
  // Goes over the bytes; true when the end is among them, *used then the bytes up to and
  // including its last LF.
  bool feed(const UCHAR* data, ULONG64 length, ULONG64* used) {
    for (ULONG64 i = 0; i < length; ++i) {
      if (seen_ == kNothing) {
        const void* lf = std::memchr(data + i, '\n', static_cast<size_t>(length - i));
        if (lf == nullptr) break;
        i = static_cast<ULONG64>(static_cast<const UCHAR*>(lf) - data);
        seen_ = kLineFeed;
      } else if (data[i] == '\n') {
        *used = i + 1;
        return true;
      } else {
        seen_ = seen_ == kLineFeed && data[i] == '\r' ? kLineFeedReturn : kNothing;
      }
    }
    return false;
  }

 private:
  enum Seen { kNothing, kLineFeed, kLineFeedReturn };
  Seen seen_ = kNothing;
};

// Looks for the end of the side's next header from `pos` on, resuming the search where the last
// call stopped. Found: *length is the header's length, blank line included.
NTSTATUS HttpFindHeaderEnd(HttpDataCall* call, HTTPSideCtx* side, ULONG64* length) {
  const ULONG64 available = call->end - call->pos;
  const ULONG64 window = std::min(available, kHttpHeaderCap);
  HttpHeaderEndScan scan;
  for (ULONG64 at = std::min(side->header_scanned, window); at < window;) {
    HttpHeldBlock block;
    const NTSTATUS status = block.take(call->chunk->item, call->pos + at, window - at);
    if (!NT_SUCCESS(status)) return status;
    if (block.length == 0) break;
    ULONG64 used = 0;
    if (scan.feed(block.data, block.length, &used)) {
      side->header_scanned = 0;
      *length = at + used;
      return STATUS_SUCCESS;
    }
    at += block.length;
  }
  if (available >= kHttpHeaderCap) return STATUS_FF_MALFORMED_DATA;
  // The next search starts where a split end could begin.
  side->header_scanned = available >= kHttpHeaderEndCarry ? available - kHttpHeaderEndCarry : 0;
  return STATUS_FF_MORE_DATA;
}

// The CR and LF bytes a request may follow, as a server skips them in front of its request line.
ULONG64 HttpLineBreakRun(const UCHAR* data, ULONG64 length) {
  ULONG64 run = 0;
  while (run < length && http_is_line_break(static_cast<CHAR>(data[run]))) ++run;
  return run;
}

// Answers the CR and LF bytes at `pos` in front of a request header as done.
NTSTATUS HttpSkipLineBreaks(HttpDataCall* call) {
  while (call->pos < call->end) {
    HttpHeldBlock block;
    const NTSTATUS status = block.take(call->chunk->item, call->pos, call->end - call->pos);
    if (!NT_SUCCESS(status)) return status;
    const ULONG64 run = HttpLineBreakRun(block.data, block.length);
    call->pos += run;
    if (run < block.length || block.length == 0) break;
  }
  return STATUS_SUCCESS;
}

// What the bytes at a request's start say of its method: "GET " or "POST ", another, or too few
// bytes to tell.
enum HttpMethodAhead { kHttpAheadGetOrPost, kHttpAheadOther, kHttpAheadUntold };
HttpMethodAhead HttpMethodOf(const UCHAR* data, ULONG64 length) {
  static constexpr std::string_view kMethods[] = {"GET ", "POST "};
  bool untold = false;
  for (const std::string_view method : kMethods) {
    const auto compared = static_cast<size_t>(std::min<ULONG64>(length, method.size()));
    if (std::memcmp(data, method.data(), compared) != 0) continue;
    if (compared == method.size()) return kHttpAheadGetOrPost;
    untold = true;
  }
  return untold ? kHttpAheadUntold : kHttpAheadOther;
}

// Whether a request-side block begins a request by the rule that reads bodies whose end is in
// doubt: "GET " or "POST " behind any CR and LF bytes, with 5 bytes or more from the method on.
bool HttpBeginsRequest(const HttpHeldBlock& block) {
  const ULONG64 run = HttpLineBreakRun(block.data, block.length);
  return block.length - run > 4 && HttpMethodOf(block.data + run, block.length - run) == kHttpAheadGetOrPost;
}

// The header of the side's current message at `pos`: copied, logged, parsed and checked. A blocked
// request is answered, and the call marked so.
NTSTATUS HttpTakeHeaderAt(HttpDataCall* call, HTTPReqCtx* req, HTTPSideCtx* side, ULONG64 length) {
  PVOID copy = nullptr;
  NTSTATUS status = mem_alloc_n(&gHttpHeaderAlloc, static_cast<SIZE_T>(length + 1), &copy);
  if (!NT_SUCCESS(status)) return status;
  auto* text = static_cast<PCHAR>(copy);
  status = ff_data_read(call->chunk->item, call->pos, text, length, nullptr);
  bool interim = false;
  if (NT_SUCCESS(status)) {
    text[length] = 0;
    const USHORT shown = static_cast<USHORT>(std::min<ULONG64>(length, kHttpLoggedHeaderBytes));
    ANSI_STRING logged = {shown, shown, text};
    LOG_DBG2("Http_ProcessStreamData: found HTTP-%s header (%Iu bytes): %Z", call->request ? "request" : "response",
             length, &logged);
    side->message = {kHttpHeaderSeen, 0, 0,
                     FFCfgU64(call->cfg, call->request ? kIDSConfigHttpRequestLimitOffset
                                                        : kIDSConfigHttpResponseLimitOffset)};
    status = HttpTakeHeader(call, req, text, static_cast<SIZE_T>(length), &interim);
    if (NT_SUCCESS(status) && call->request) {
      HttpFrameRequest(text, static_cast<SIZE_T>(length), side->parsed, &side->framing);
    }
  }
  mem_free_n(&gHttpHeaderAlloc, copy);
  if (!NT_SUCCESS(status)) return status;

  status = HttpCheckHeaderBytes(call, req, call->pos, call->pos + length);
  const bool signature_blocked = status == STATUS_LOCAL_DISCONNECT && call->request && *call->action == kFFDataBlock;
  if (!NT_SUCCESS(status) && !signature_blocked) return status;
  call->pos += length;
  if (!call->request) {
    if (interim) side->message.state = kHttpWaitHeader;
    return STATUS_SUCCESS;
  }
  ULONG reason = 0;
  status = HttpCheckRequestHeader(call, req, signature_blocked, &reason);
  if (!NT_SUCCESS(status) || *call->action != kFFDataBlock) return status;
  status = HttpSendBlockResponse(call, req, reason);
  if (!NT_SUCCESS(status)) return status;
  call->conn->blocked = 1;
  call->pos = call->end;
  call->answered = 1;
  return STATUS_SUCCESS;
}

// Whether a response has begun to answer the request: its header was found.
bool HttpResponseBegun(const HTTPReqCtx* req) {
  const HTTPSideCtx& side = req->sides[kHttpResponseSide];
  return side.message.state == kHttpHeaderSeen || side.parsed;
}

// The listed requests that no response has begun to answer: the list but the current response
// context once its response began.
ULONG HttpListedAwaiting(HTTPConnCtx* conn) {
  auto listed = static_cast<ULONG>(GetObjListItemsCount(conn->requests));
  const HTTPReqCtx* answering = conn->current_response;
  if (HTTPCtx_ReqCtx_Listed(answering) && HttpResponseBegun(answering)) --listed;
  return listed;
}

// A new request in a context of its own, the current request context: listed while fewer than the
// bound await an answer and no counted request waits (the responses keep the requests' order),
// otherwise only counted.
NTSTATUS HttpBeginRequest(HTTPConnCtx* conn, HTTPReqCtx** req) {
  HTTPReqCtx* fresh = nullptr;
  NTSTATUS status = HTTPCtx_ReqCtx_Create(conn, &fresh);
  if (!NT_SUCCESS(status)) return status;
  if (conn->unlisted_requests == 0 && HttpListedAwaiting(conn) < kHttpPendingRequestBound) {
    status = HTTPCtx_ReqCtx_Register(fresh);
    if (!NT_SUCCESS(status)) {
      obj_release(fresh);
      return status;
    }
  } else {
    if (conn->unlisted_requests == 0) HTTPCtx_NoteOverflow();
    ++conn->unlisted_requests;
  }
  LOG_DBG2("[HTTP] New request on connection detected (Ctx: %#p; Prev request: %#p; New request: %#p",
           static_cast<PVOID>(conn), static_cast<PVOID>(conn->current_request), static_cast<PVOID>(fresh));
  obj_release(conn->current_request);
  conn->current_request = fresh;
  *req = fresh;
  return STATUS_SUCCESS;
}

// The next response, when a request waits for one: the oldest listed request's, else a counted
// request's, read in a fresh context without a request. The answered context leaves the list when
// it is on it.
bool HttpBeginResponse(HTTPConnCtx* conn, HTTPReqCtx** req, NTSTATUS* status) {
  HTTPReqCtx* answered = conn->current_response;
  const bool listed = HTTPCtx_ReqCtx_Listed(answered);
  const bool listed_waits = GetObjListItemsCount(conn->requests) > (listed ? 1 : 0);
  if (!listed_waits && conn->unlisted_requests == 0) return false;
  HTTPReqCtx* next = nullptr;
  if (listed) {
    *status = HTTPCtx_ReqCtx_Remove(answered, &next);
    if (!NT_SUCCESS(*status)) return true;
  } else {
    next = HTTPCtx_ConnCtx_OldestRequest(conn);
  }
  if (next == nullptr) {
    *status = HTTPCtx_ReqCtx_Create(conn, &next);
    if (!NT_SUCCESS(*status)) return true;
    --conn->unlisted_requests;
  }
  LOG_DBG2("[HTTP] New response on connection detected (Ctx: %#p; Prev response: %#p; New response: %#p",
           static_cast<PVOID>(conn), static_cast<PVOID>(answered), static_cast<PVOID>(next));
  obj_release(answered);
  conn->current_response = next;
  *req = next;
  return true;
}

// A block that begins a new message of the side: moves the connection to its context.
bool HttpNewMessage(HttpDataCall* call, HTTPReqCtx** req, const HttpHeldBlock& block, NTSTATUS* status) {
  *status = STATUS_SUCCESS;
  HTTPConnCtx* conn = call->conn;
  const auto* data = reinterpret_cast<PCCH>(block.data);
  if (block.length <= 4) return false;
  if (call->request) {
    if (!HttpBeginsRequest(block)) return false;
    *status = HttpBeginRequest(conn, req);
    return true;
  }
  if (std::memcmp(data, "HTTP/", 5) != 0) return false;
  return HttpBeginResponse(conn, req, status);
}

// Where a request's framed body ended: CR and LF bytes are done, and the next byte begins a request.
// After a request that may switch protocols only "GET " or "POST " does (the bytes held until they
// tell, unless the client ended its side); anything else is read by the rule from there on.
NTSTATUS HttpAfterBody(HttpDataCall* call, HTTPSideCtx* side, HTTPReqCtx** req) {
  NTSTATUS status = HttpSkipLineBreaks(call);
  if (!NT_SUCCESS(status) || call->pos == call->end) return status;
  if (side->framing.mode == kHttpFrameSwitching) {
    UCHAR ahead[5];
    const ULONG64 n = std::min<ULONG64>(sizeof(ahead), call->end - call->pos);
    status = ff_data_read(call->chunk->item, call->pos, ahead, n, nullptr);
    if (!NT_SUCCESS(status)) return status;
    const HttpMethodAhead method = HttpMethodOf(ahead, n);
    if (method == kHttpAheadUntold && (call->chunk->flags & kFFChunkEndFlags) == 0) return STATUS_FF_MORE_DATA;
    if (method != kHttpAheadGetOrPost) {
      side->framing.mode = kHttpFrameByRule;
      return STATUS_SUCCESS;
    }
  }
  return HttpBeginRequest(call->conn, req);
}

// Walks the chunk from `pos` on.
NTSTATUS HttpProcessChunk(HttpDataCall* call) {
  HTTPConnCtx* conn = call->conn;
  HTTPReqCtx* req = call->request ? conn->current_request : conn->current_response;
  while (req != nullptr && call->pos < call->end) {
    HTTPSideCtx* side = &req->sides[call->request ? kHttpRequestSide : kHttpResponseSide];
    if (side->message.state == kHttpWaitHeader) {
      NTSTATUS status = STATUS_SUCCESS;
      if (call->request && side->header_scanned == 0) {
        status = HttpSkipLineBreaks(call);
        if (!NT_SUCCESS(status) || call->pos == call->end) return status;
      }
      ULONG64 length = 0;
      status = HttpFindHeaderEnd(call, side, &length);
      if (status == STATUS_FF_MORE_DATA && call->request && (call->chunk->flags & kFFChunkEndFlags) != 0) {
        // The client ended its side: what it sent is all the header there is.
        side->header_scanned = 0;
        length = call->end - call->pos;
        status = STATUS_SUCCESS;
      }
      if (!NT_SUCCESS(status)) return status;
      status = HttpTakeHeaderAt(call, req, side, length);
      if (!NT_SUCCESS(status) || call->answered) return status;
      continue;
    }
    const UCHAR framing = call->request ? side->framing.mode : static_cast<UCHAR>(kHttpFrameByRule);
    if (framing == kHttpFrameEnded || framing == kHttpFrameSwitching) {
      const NTSTATUS status = HttpAfterBody(call, side, &req);
      if (!NT_SUCCESS(status)) return status;
      continue;
    }
    HttpHeldBlock block;
    NTSTATUS status = block.take(call->chunk->item, call->pos, call->end - call->pos);
    if (!NT_SUCCESS(status)) return status;
    if (block.length == 0) break;
    if (framing != kHttpFrameByRule) {
      // Within a declared body nothing begins a request.
      block.keep(HttpFrameBody(&side->framing, block.data, block.length));
      if (block.length == 0) continue;
    } else if (HttpNewMessage(call, &req, block, &status)) {
      if (!NT_SUCCESS(status)) return status;
      continue;
    }
    LOG_DBG2("Http_ProcessStreamData: found HTTP-%s data (%Iu bytes)", call->request ? "request" : "response",
             block.length);
    if (side->message.inspected < side->message.limit && side->message.decoded_inspected < side->message.limit) {
      status = HttpCheckBody(call, req, block);
      if (!NT_SUCCESS(status)) return status;
    }
    call->pos += block.length;
  }
  return STATUS_SUCCESS;
}

}  // namespace

const FFStreamHandler gHttpStreamHandler = {"http_stream_handler", &kFFStreamTrafficGuid, kHttpHandlerOrderKey,
                                            &kHttpStreamCallbacks};

NTSTATUS HttpOnStreamConnect(const FFStreamHandler*, FFStream* stream, ULONG, ULONG* action, ULONG64* context) {
  *action = kFFCreateNotInterested;
  *context = 0;
  AuthModCfg* cfg = nullptr;
  NTSTATUS status = Config_Get_Active_Cfg(&cfg);
  if (!NT_SUCCESS(status)) return status;
  UCHAR list_byte = FFCfgByte(cfg, kIDSConfigStreamIPListOffset);
  do {
    if ((list_byte & (kIPListCheckOn | kIPListCheckWhite)) == (kIPListCheckOn | kIPListCheckWhite)) {
      NetAddr remote = {};
      status = stream->ops->get_param(stream, kFFStreamParamRemoteAddr, sizeof(remote), &remote);
      if (!NT_SUCCESS(status)) {
        LOG_FAILED("ff_stream_get_param(effsparamRemoteAddr)", status);
        break;
      }
      const ULONG listed =
          IPBlackWhiteLists_CheckAddrEx(IPBlackWhiteLists_OfConfig(cfg), remote.family, &remote, &list_byte, nullptr);
      if ((listed & kIPListWhiteListed) != 0 && (list_byte & kHttpIPListSkipWhiteListed) != 0) {
        LOG_DBG("Remote host was found in the IP whitelist => connection ispection skipped");
        break;
      }
    }
    UCHAR inbound = 0;
    status = stream->ops->get_param(stream, kFFStreamParamIsInbound, sizeof(inbound), &inbound);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("ff_stream_get_connection_params(effsparamIsInbound)", status);
      break;
    }
    HTTPConnCtx* ctx = nullptr;
    status = HTTPCtx_ConnCtx_Create(stream, inbound, &ctx);
    if (!NT_SUCCESS(status)) break;
    *action = kFFCreateHandle;
    *context = reinterpret_cast<ULONG_PTR>(ctx);
    LOG_DBG2("[HTTP] HttpOnStreamConnect(stream=%#p): created conn_ctx=%#p", static_cast<PVOID>(stream),
             static_cast<PVOID>(ctx));
  } while (false);
  Config_Release_Cfg(&cfg);
  return status;
}

NTSTATUS HttpOnStreamDisconnect(const FFStreamHandler*, FFStream* stream, ULONG64 context) {
  auto* ctx = reinterpret_cast<HTTPConnCtx*>(static_cast<ULONG_PTR>(context));
  LOG_DBG2("[HTTP] HttpOnStreamDisconnect(stream=%#p): releasing conn_ctx=%#p", static_cast<PVOID>(stream),
           static_cast<PVOID>(ctx));
  obj_release(ctx);
  return STATUS_SUCCESS;
}

NTSTATUS Http_ProcessStreamData(const FFStreamHandler*, FFStream*, ULONG64 context, const FFDataChunk* chunk,
                                ULONG* action, ULONG64* bytes) {
  *action = kFFDataPermit;
  *bytes = 0;
  auto* conn = reinterpret_cast<HTTPConnCtx*>(static_cast<ULONG_PTR>(context));
  FFDataItem* item = chunk->item;
  LOG_DBG2("Http_ProcessStreamData: is_receive=%u size=%Iu (datasize=%Iu offset=%Iu)", chunk->in,
           item != nullptr && item->ops->size != nullptr ? item->ops->size(item) : 0, chunk->size, chunk->offset);
  if (conn->blocked) {
    *action = kFFDataBlock;
    *bytes = chunk->size;
    return STATUS_SUCCESS;
  }
  AuthModCfg* cfg = nullptr;
  NTSTATUS status = Config_Get_Active_Cfg(&cfg);
  if (!NT_SUCCESS(status)) return status;
  HttpDataCall call = {cfg,          conn, chunk, static_cast<UCHAR>(chunk->in == conn->inbound ? 1 : 0),
                       chunk->offset, chunk->offset + chunk->size, action, 0};
  {
    HttpConnLocked locked(conn);
    if (item != nullptr) status = HttpProcessChunk(&call);
  }
  // What was finished in front of an incomplete header is answered as done.
  if (status == STATUS_FF_MORE_DATA && call.pos != chunk->offset) status = STATUS_SUCCESS;
  if (status == STATUS_SUCCESS || status == STATUS_FF_MORE_DATA) {
    *bytes = call.pos - chunk->offset;
  }
  Config_Release_Cfg(&cfg);
  return status;
}
