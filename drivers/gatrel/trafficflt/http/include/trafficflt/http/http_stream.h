// The HTTP stream handler ("http_stream_handler") and its contexts: both byte streams of one TCP
// connection read as HTTP/1.x, each request and response header parsed (http_message.h), requests
// of client connections checked against the URL black list and the telemetry DNS names, the HTTP
// content signatures run over headers, raw bodies and decoded bodies (chunked transfer coding and
// deflate or gzip undone on the way), and a blocked request answered with "403 Forbidden".
//
// The handler is not registered by itself: a gate forwards the streams it selects to the three
// callbacks. A connection keeps an HTTPConnCtx ("trHc") with the list of its request contexts
// (HTTPReqCtx, "trHr"), oldest first; a request context also carries its response's state, so
// pipelined requests and their responses pair in order.
//
// Every block is reported (Report_Access, service "NDIS_SigIDS") with one of the report records
// below as binary optional data, or without data when it cannot be built.
//
// Kernel mode, up to DISPATCH_LEVEL. A data call holds the connection context's lock from the
// configuration look-up to its end; the request list has its own lock.
#pragma once

#include <cstddef>

#include "common/obj_list.h"
#include "common/objects.h"
#include "common/recursive_locks.h"
#include "corbel/config.h"
#include "corbel/decompress.h"
#include "corbel/fast_match.h"
#include "km/types.h"
#include "trafficflt/ff_stream.h"
#include "trafficflt/http/http_body_framing.h"
#include "trafficflt/http/http_message.h"
#include "trafficflt/http/http_transfer_decoder.h"
#include "trafficflt/var_record.h"

// The handler's order key, and the parser kind of its signatures.
constexpr ULONG kHttpHandlerOrderKey = 0x10100;
constexpr LONG kHttpSigParserKind = 4;

// IDSConfig 0xB0, HTTPInspectionBits.
constexpr UCHAR kHttpInspectOn = 0x01;
constexpr UCHAR kHttpInspectServer = 0x02;
constexpr UCHAR kHttpInspectClient = 0x04;
constexpr UCHAR kHttpInspectSignatures = 0x08;
constexpr UCHAR kHttpInspectURLLists = 0x10;
// IDSConfig 0x86: bit 3 skips connections whose remote host is white-listed.
constexpr UCHAR kHttpIPListSkipWhiteListed = 0x08;
// IDSConfig 0x9C: either bit blocks a black-listed URL.
constexpr UCHAR kHttpURLActionBlock = 0x06;
// IDSConfig 0xCF: both bits switch the telemetry DNS check on.
constexpr UCHAR kHttpTelemetryCheck = 0x05;

// The report codes of service "NDIS_SigIDS".
constexpr ULONG kHttpEventSignature = 0x100;
constexpr ULONG kHttpEventURLBlackList = 0x800;
constexpr ULONG kHttpEventTelemetry = 0x1000;

// A signature report's direction code: the connection's direction and the side that matched.
constexpr ULONG kHttpDirOutboundRequest = 0;
constexpr ULONG kHttpDirInboundRequest = 1;
constexpr ULONG kHttpDirInboundResponse = 2;
constexpr ULONG kHttpDirOutboundResponse = 3;

// The signature buffers (a content condition's buffer kind).
enum HttpBufferKind : ULONG {
  kHttpBufferRaw = 0,
  kHttpBufferHeader = 11,
  kHttpBufferNormalizedPath = 20,
  kHttpBufferTarget = 21,
  kHttpBufferMethod = 22,
  kHttpBufferRequestBody = 24,
  kHttpBufferNormalizedHost = 26,
  kHttpBufferHost = 27,
  kHttpBufferResponseBody = 43,
};

// A header not complete within this many bytes fails the stream.
constexpr ULONG64 kHttpHeaderCap = kHttpHeaderTextLimit;
// The requests of a connection that may await a response in contexts of the request list (those
// no response has begun to answer). A request past them is inspected all the same, in a context of
// its own that is not listed and goes when the next request begins; the connection only counts it,
// and its response is read in a fresh context without a request. So a connection holds at most the
// bound's contexts and its current request's and response's, whatever its peer sends.
constexpr ULONG kHttpPendingRequestBound = 32;
// At most one warning line per this period (100-nanosecond units) over all connections that go
// past the bound, each line with the number of such connections since the last.
constexpr ULONG64 kHttpOverflowWarningPeriod = 10'000'000;
// The inflater's output buffer: the side's limit, at most this.
constexpr ULONG64 kHttpInflateBufferLimit = 64 * 1024;

// The answer to a blocked request, sent as is.
inline constexpr char kHttpBlockResponseHeader[] =
    "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n"
    "Cache-Control: no-cache,no-store,max-age=0,must-revalidate\r\n"
    "Content-Type: text/html; charset=UTF-8\r\n\r\n";
constexpr ULONG kHttpBlockResponseHeaderSize = sizeof(kHttpBlockResponseHeader) - 1;
static_assert(kHttpBlockResponseHeaderSize == 145);

// ---- Report records

#pragma pack(push, 1)

// Of a signature block; the text's slot counts from the variable area at 28.
struct HTTPSignatureReport {
  UCHAR identifier[16];  // the signature record's identifier block
  ULONG text_length;     // with the terminating NUL
  ULONG text_offset;
  ULONG var_size;        // text length + 1 (1 for an empty text)
};

// Of a URL black-list or telemetry decision; slots count from the variable area at 85.
enum HttpURLReportSlot : ULONG {
  kHttpReportEntry1 = 0,  // URL list: the entry's first text; telemetry: the checked host
  kHttpReportEntry2 = 1,  // URL list: the entry's second text; telemetry: empty
  kHttpReportScheme = 2,
  kHttpReportHost = 3,
  kHttpReportTarget = 4,
  kHttpReportReferer = 5,
  kHttpReportImagePath = 6,  // UTF-16 bytes
  kHttpReportSlotCount = 7,
};
struct HTTPURLReport {
  UCHAR remote_address[16];
  UCHAR zero[3];
  USHORT remote_family;
  VarFieldRef slots[kHttpReportSlotCount];
  ULONG process_id;
  ULONG var_size;
};

#pragma pack(pop)

static_assert(offsetof(HTTPSignatureReport, text_length) == 16 && offsetof(HTTPSignatureReport, var_size) == 24 &&
              sizeof(HTTPSignatureReport) == 28);
static_assert(offsetof(HTTPURLReport, remote_family) == 19 && offsetof(HTTPURLReport, slots) == 21 &&
              offsetof(HTTPURLReport, process_id) == 77 && offsetof(HTTPURLReport, var_size) == 81 &&
              sizeof(HTTPURLReport) == 85);

// ---- Contexts

// One side's message inside a request context.
struct HTTPMessageState {
  ULONG state;                // kHttpWaitHeader or kHttpHeaderSeen
  ULONG64 inspected;          // header and raw body bytes given to the raw fast-match pass
  ULONG64 decoded_inspected;  // decoded body bytes given to the second pass
  ULONG64 limit;              // the side's inspection limit, copied when the header is found
};
constexpr ULONG kHttpWaitHeader = 0;
constexpr ULONG kHttpHeaderSeen = 1;

// A side's inflater ("trHd"): the zlib context, the output buffer and its size.
struct HTTPDecompressor {
  DecompressCtx* ctx;
  PUCHAR output;
  ULONG64 output_size;
};

// What a request context keeps per side (index kHttpRequestSide or kHttpResponseSide).
struct HTTPSideCtx {
  UCHAR parsed;  // the side's header record is set
  HTTPMessageState message;
  ULONG64 header_scanned;  // bytes from the header's start already searched for its end
  FastMatchState raw_match;
  FastMatchState decoded_match;
  HTTPDecompressor* decompressor;
  // The header's decoders are still to be prepared: at the body's first checked byte, so that a
  // header alone holds none.
  UCHAR decoders_due;
  // Where the request's body ends and the next request begins (the request side only).
  HttpBodyFraming framing;
};
constexpr ULONG kHttpRequestSide = 0;
constexpr ULONG kHttpResponseSide = 1;

// A request and its response ("trHr").
struct HTTPReqCtx {
  LIST_ENTRY link;        // of the connection's request list
  ObjWeakRef* connection; // referenced
  HTTPRequestHeader* request_header;
  HTTPResponseHeader* response_header;
  HTTPSideCtx sides[2];
  HttpRequestDecoders decoders;  // the chunked decoders of both sides
};

// A connection ("trHc").
struct HTTPConnCtx {
  RecursiveSpinLock lock;  // held for a whole data call
  ObjWeakRef* self;
  FFStream* stream;  // not referenced
  UCHAR inbound;
  ObjList* requests;  // not yet answered, oldest first
  HTTPReqCtx* current_request;   // referenced
  HTTPReqCtx* current_response;  // referenced
  UCHAR blocked;
  // Requests that came past kHttpPendingRequestBound and that no response has begun to answer:
  // counted, not listed. Their responses follow those of the listed requests.
  ULONG64 unlisted_requests;
};

// A new connection context with one request context, listed and both current request and
// current response; one reference for the caller. A failure releases what was made.
NTSTATUS HTTPCtx_ConnCtx_Create(FFStream* stream, UCHAR inbound, HTTPConnCtx** ctx);
// A new request context tied to the connection through its weak reference (not listed).
NTSTATUS HTTPCtx_ReqCtx_Create(HTTPConnCtx* conn, HTTPReqCtx** req);
// Appends the request to its connection's list (already listed: success, no second link); a
// connection that is gone answers STATUS_NOT_FOUND, logged.
NTSTATUS HTTPCtx_ReqCtx_Register(HTTPReqCtx* req);
// Takes the request off its connection's list; with `next`, the oldest request still listed (new
// reference) or null. A null request is success.
NTSTATUS HTTPCtx_ReqCtx_Remove(HTTPReqCtx* req, HTTPReqCtx** next);
// The oldest request the connection lists (new reference), or null.
HTTPReqCtx* HTTPCtx_ConnCtx_OldestRequest(HTTPConnCtx* conn);
// Whether the request is on its connection's list (its link is zeroed off it). Under the
// connection's lock.
inline bool HTTPCtx_ReqCtx_Listed(const HTTPReqCtx* req) { return req->link.Flink != nullptr; }
// Counts a connection that went past kHttpPendingRequestBound, and writes the warning line unless
// one was written within kHttpOverflowWarningPeriod. Any thread; the count and the period are
// shared by all connections.
VOID HTTPCtx_NoteOverflow();

// Frees a header record held in *header and clears it and *parsed.
VOID HttpFreeHeaderRecord(PVOID* header, UCHAR* parsed);
// Makes the holder, its zlib context and an output buffer of min(limit, kHttpInflateBufferLimit)
// bytes as needed, and starts an inflate stream of `coding` (kHttpCodingDeflate or ...Gzip).
NTSTATUS HttpPrepareDecompressor(ULONG coding, ULONG64 limit, HTTPDecompressor** holder);
// Ends the stream and frees the holder; null is ignored.
VOID HttpFreeDecompressor(HTTPDecompressor* holder);

// ---- The handler

extern const FFStreamHandler gHttpStreamHandler;

NTSTATUS HttpOnStreamConnect(const FFStreamHandler* handler, FFStream* stream, ULONG reserved, ULONG* action,
                             ULONG64* context);
NTSTATUS HttpOnStreamDisconnect(const FFStreamHandler* handler, FFStream* stream, ULONG64 context);
// Success or STATUS_FF_MORE_DATA with `bytes` the chunk's bytes finished (those in front of an
// incomplete header for the latter); STATUS_FF_MALFORMED_DATA for a header not complete within
// kHttpHeaderCap bytes; STATUS_LOCAL_DISCONNECT with action kFFDataBlock for a blocked response or
// body; any other failure as it came.
NTSTATUS Http_ProcessStreamData(const FFStreamHandler* handler, FFStream* stream, ULONG64 context,
                                const FFDataChunk* chunk, ULONG* action, ULONG64* bytes);

// The value of the first header line after the first whose name is `name` (without case), without
// surrounding blanks; FALSE when none.
BOOLEAN HttpHeaderLineValue(PCCH text, SIZE_T length, PCCH name, SIZE_T name_length, PCCH* value,
                            SIZE_T* value_length);
