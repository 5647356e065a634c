// The HTTP content signatures: the fast-match passes over each piece (raw bytes, and decoded body
// bytes), the full check of a proposed signature over the buffers of the piece, and the block and
// report of a match.

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "common/log.h"
#include "common/memory.h"
#include "corbel/audit.h"
#include "corbel/regex.h"
#include "http_stream_internal.h"
#include "km/status.h"
#include "support/ansi_text.h"
#include "trafficflt/ff_ids_config.h"
#include "trafficflt/ff_proxy_component.h"
#include "trafficflt/ff_report.h"

namespace {

// The fields of a signature record and of its contents that the full check reads (the policy
// engine checked the framing of every record when it loaded it).
constexpr ULONG kHttpSigContentsRef = 45;  // {u32 length, u32 offset, u32 count}
// The content table is named by a {length, offset, count} triple at 45 and the description text by
// a {length, offset} pair at 57. Both offsets count from the variable part at 69, and each
// content-table element is 8 bytes whose first u32 is again a variable-part offset.
constexpr ULONG kHttpSigTextRef = 57;      // {u32 length, u32 offset}
constexpr ULONG kHttpSigVariablePart = 69;
// These are offsets inside one content record. The pattern offset counts from the content's own
// variable part at 33. Depth, distance and within are read as signed 32-bit values, and offset as
// unsigned.
constexpr ULONG kHttpContentPatternLength = 0;
constexpr ULONG kHttpContentPatternOffset = 4;
constexpr ULONG kHttpContentOptions = 8;
constexpr ULONG kHttpContentPlacement = 9;
constexpr ULONG kHttpContentBufferKind = 12;
constexpr ULONG kHttpContentDepth = 13;
constexpr ULONG kHttpContentOffset = 17;
constexpr ULONG kHttpContentDistance = 21;
constexpr ULONG kHttpContentWithin = 25;
constexpr ULONG kHttpContentVariablePart = 33;

// A content's options and placement.
constexpr UCHAR kHttpContentNegated = 0x01;
constexpr UCHAR kHttpContentNoCase = 0x02;
constexpr UCHAR kHttpContentHasDepth = 0x04;
constexpr UCHAR kHttpContentHasOffset = 0x08;
constexpr UCHAR kHttpContentHasDistance = 0x10;
constexpr UCHAR kHttpContentHasWithin = 0x20;
constexpr UCHAR kHttpContentRegex = 0x40;
// With neither placement bit set, the window is the whole buffer. An absolute content is tested
// before a relative one, so with both bits set the absolute placement wins.
constexpr UCHAR kHttpPlacementRelative = 0x01;
constexpr UCHAR kHttpPlacementAbsolute = 0x02;

// The least RuleActions block the audit takes: only the report bit at 16.
constexpr ULONG kHttpRuleActionsSize = 56;
constexpr ULONG kHttpRuleActionsFlags = 16;

// What a signature is matched against.
struct HTTPBuffer {
  ULONG kind;
  // This is the position of data[0] in the buffer's own coordinates: the stream offset for raw
  // bytes, the body or decoded offset for bodies, and 0 for the header and the request slots.
  // HttpContentHolds subtracts it to index data.
  ULONG64 offset;
  const UCHAR* data;
  ULONG length;
};

// The search of one HTTPSignatures_CheckPiece call.
struct HttpSigSearch {
  HTTPCheckRequest* check;
  // This is the first signature whose full check held. Once it is set, or once status fails,
  // neither the fast-match callback nor the listed loop checks any more signatures.
  IDSSignature* matched;
  NTSTATUS status;  // a failure of the full check ends the search
};

// Saturates a 64-bit length to 32 bits: 0x100000005 becomes 0xFFFFFFFF, while 5 stays 5.
ULONG HttpClip(ULONG64 length) { return length > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(length); }

// The buffer of `kind` for the piece; FALSE when the piece offers none.
BOOLEAN HttpSelectBuffer(HTTPCheckRequest* check, ULONG kind, HTTPBuffer* buffer) {
  *buffer = {kind, 0, nullptr, 0};
  HTTPReqCtx* req = check->req;
  switch (kind) {
    case kHttpBufferRaw:
      *buffer = {kind, check->stream_offset, check->piece, HttpClip(check->piece_length)};
      return TRUE;
    case kHttpBufferHeader: {
      // The header buffer exists only once the side of this piece has been parsed. A request reads
      // its header text slot and a response its header_text field, each inside its own area.
      if (!HttpCheckSide(check)->parsed) return FALSE;
      const VarFieldRef ref = check->request ? req->request_header->slots[kHttpSlotHeaderText]
                                             : req->response_header->header_text;
      const CHAR* area =
          check->request ? HttpRequestArea(req->request_header) : HttpResponseArea(req->response_header);
      *buffer = {kind, 0, reinterpret_cast<const UCHAR*>(area + ref.offset), ref.length};
      return TRUE;
    }
    case kHttpBufferNormalizedPath:
    case kHttpBufferTarget:
    case kHttpBufferMethod:
    case kHttpBufferNormalizedHost:
    case kHttpBufferHost: {
      const ULONG slot = kind == kHttpBufferNormalizedPath ? kHttpSlotNormalizedPath
                         : kind == kHttpBufferTarget       ? kHttpSlotTarget
                         : kind == kHttpBufferMethod       ? kHttpSlotMethod
                         : kind == kHttpBufferNormalizedHost ? kHttpSlotNormalizedHost
                                                             : kHttpSlotHost;
      // These slots always come from the request, even for a response piece. When the request side
      // is not parsed, a null header is passed and the buffer is still offered.
      const HttpText text = HttpRequestSlotText(req->sides[kHttpRequestSide].parsed ? req->request_header : nullptr,
                                                slot);
      *buffer = {kind, 0, reinterpret_cast<const UCHAR*>(text.data), HttpClip(text.length)};
      return TRUE;
    }
    case kHttpBufferRequestBody:
    case kHttpBufferResponseBody:
      // Body buffers exist only for body pieces, and only for the body of the piece's own
      // direction: a request piece never sees the response body, nor the reverse.
      if (check->header || (kind == kHttpBufferRequestBody) != (check->request != 0)) return FALSE;
      // When the decoders produced output, it takes the place of the raw piece and brings its own
      // offset.
      if (check->decoded != nullptr) {
        *buffer = {kind, check->decoded_offset, check->decoded, HttpClip(check->decoded_length)};
      } else {
        *buffer = {kind, check->body_offset, check->piece, HttpClip(check->piece_length)};
      }
      return TRUE;
    default:
      return FALSE;
  }
}

// Whether one content holds, moving the cursor (in the buffer's coordinates).
BOOLEAN HttpContentHolds(HTTPCheckRequest* check, const UCHAR* content, ULONG64* cursor) {
  const UCHAR options = content[kHttpContentOptions];
  const UCHAR placement = content[kHttpContentPlacement];
  const ULONG pattern_length = read_le32(content + kHttpContentPatternLength);
  const UCHAR* pattern = content + kHttpContentVariablePart + read_le32(content + kHttpContentPatternOffset);
  BOOLEAN matched = FALSE;
  HTTPBuffer buffer;
  // A buffer the piece does not offer counts as no match, so a negated content over it holds and
  // the cursor is left as it was.
  if (HttpSelectBuffer(check, content[kHttpContentBufferKind], &buffer)) {
    // The window [start, start + length), length ~0 for unbounded; a negative distance or length
    // makes it empty.
    ULONG64 start = buffer.offset;
    ULONG64 length = ~0ull;
    bool empty = false;
    if ((placement & kHttpPlacementAbsolute) != 0) {
      // An absolute offset replaces the start outright rather than adding to the buffer's offset.
      // A start before the buffer is lifted to the buffer's offset when the window is cut below.
      if ((options & kHttpContentHasOffset) != 0) start = read_le32(content + kHttpContentOffset);
      if ((options & kHttpContentHasDepth) != 0) {
        const LONG depth = static_cast<LONG>(read_le32(content + kHttpContentDepth));
        empty = depth < 0;
        length = static_cast<ULONG64>(depth < 0 ? 0 : depth);
      }
    } else if ((placement & kHttpPlacementRelative) != 0) {
      // A relative content starts at the cursor, which is the end of the previous content's match.
      // A negative distance moves back but stops at 0: cursor 10 with distance -4 starts at 6, and
      // with distance -20 starts at 0.
      start = *cursor;
      if ((options & kHttpContentHasDistance) != 0) {
        const LONG distance = static_cast<LONG>(read_le32(content + kHttpContentDistance));
        const ULONG64 back = static_cast<ULONG64>(-static_cast<LONG64>(distance));
        start = distance >= 0 ? start + static_cast<ULONG64>(distance) : (start >= back ? start - back : 0);
      }
      if ((options & kHttpContentHasWithin) != 0) {
        const LONG within = static_cast<LONG>(read_le32(content + kHttpContentWithin));
        empty = within < 0;
        length = static_cast<ULONG64>(within < 0 ? 0 : within);
      }
    }
    // Cut to the buffer.
    const ULONG64 buffer_end = buffer.offset + buffer.length;
    const ULONG64 window_start = std::max(start, buffer.offset);
    // length > ~start is true exactly when start + length would pass 2^64 - 1, so the end
    // saturates instead of wrapping. An unbounded window (length ~0) therefore ends at buffer_end.
    const ULONG64 window_end = std::min<ULONG64>(length > ~start ? ~0ull : start + length, buffer_end);
    const ULONG window_length =
        empty || window_start >= window_end ? 0 : static_cast<ULONG>(window_end - window_start);
    const UCHAR* window = buffer.data == nullptr ? nullptr : buffer.data + (window_start - buffer.offset);
    // A window that starts past the buffer's end gets no pointer, so a non-empty literal or any
    // regex fails there. A window starting exactly at the end keeps its pointer with length 0.
    if (window_length == 0 && start > buffer_end) window = nullptr;
    if ((options & kHttpContentRegex) != 0) {
      SigMatchSpan span = {};
      // A regex hit moves the cursor to the window start plus the span's end; a miss sets it to 0.
      matched = window != nullptr && SRE_Match_Simple(pattern, pattern_length, 0, window, window_length, &span);
      *cursor = matched ? window_start + span.end : 0;
    } else {
      const LONG_PTR at = window == nullptr && pattern_length != 0
                              ? -1
                              : str_find_a(reinterpret_cast<PCCH>(window), window_length,
                                           reinterpret_cast<PCCH>(pattern), pattern_length,
                                           (options & kHttpContentNoCase) != 0 ? kStrFindNoCase : 0);
      // On a hit the cursor moves past the match: a 3-byte pattern found at 5 in a window starting
      // at 100 leaves it at 108. On a miss it drops to 0, and a negated content that holds passes
      // that 0 on, so the next relative content starts at its buffer's offset.
      matched = at >= 0;
      *cursor = matched ? window_start + static_cast<ULONG64>(at) + pattern_length : 0;
    }
  }
  // Negation flips the search result: a pattern that is absent makes a negated content hold.
  return matched != ((options & kHttpContentNegated) != 0);
}

// The full check of one signature: its contents in order, then its address test.
NTSTATUS HttpSignatureMatches(HTTPCheckRequest* check, IDSSignature* signature, BOOLEAN* matched) {
  *matched = FALSE;
  const UCHAR* record = IDSSignature_Record(signature);
  const UCHAR* variable = record + kHttpSigVariablePart;
  const ULONG table = read_le32(record + kHttpSigContentsRef + 4);
  const ULONG count = read_le32(record + kHttpSigContentsRef + 8);
  ULONG64 cursor = 0;
  // Every content must hold, in table order, and all of them share one cursor that starts at 0.
  // The first content that fails ends the check with success and no match, before any address is
  // read.
  for (ULONG i = 0; i < count; ++i) {
    const UCHAR* element = variable + table + static_cast<ULONG64>(i) * 8;
    if (!HttpContentHolds(check, variable + read_le32(element), &cursor)) return STATUS_SUCCESS;
  }
  NetAddr local = {};
  NetAddr remote = {};
  FFStream* stream = check->conn->stream;
  // Failing to read either address is an error, not a mismatch. The status goes back to the
  // search, which then stops.
  NTSTATUS status = stream->ops->get_param(stream, kFFStreamParamLocalAddr, sizeof(local), &local);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("ff_stream_get_param(effsparamLocalAddr)", status);
    return status;
  }
  status = stream->ops->get_param(stream, kFFStreamParamRemoteAddr, sizeof(remote), &remote);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("ff_stream_get_param(effsparamRemoteAddr)", status);
    return status;
  }
  UCHAR address_ok = 0;
  // The address test is told whether the connection is inbound and whether the piece is a
  // response. Only a nonzero address_ok turns the held contents into a match.
  SigIDS_MatchSignatureAddr(check->cfg, signature, kHttpSigParserKind, TRUE, check->conn->inbound,
                            check->request ? FALSE : TRUE, &local, &remote, FALSE, &address_ok);
  if (address_ok != 0) {
    // A signature is named by the u64 at the record's start and the u16 after it.
    LOG_DBG3("HTTPSignatures: found match for signature %I64u-%u", read_le64(record),
             static_cast<ULONG>(read_le16(record + 8)));
    *matched = TRUE;
  }
  return STATUS_SUCCESS;
}

// This is the callback for each signature FM_Match proposes. It runs the full check and returns
// TRUE only while no signature has matched and no check has failed.
BOOLEAN HttpFastMatchProposed(IDSSignature* signature, PVOID context, FastMatchCallbackFrame*, ULONG) {
  auto* search = static_cast<HttpSigSearch*>(context);
  // Proposals after a match or a failure are refused without a check, so the first match wins.
  if (search->matched != nullptr || !NT_SUCCESS(search->status)) return FALSE;
  const UCHAR* record = IDSSignature_Record(signature);
  LOG_DBG3("HTTPSignatures: FastMatch for signature %I64u-%u", read_le64(record),
           static_cast<ULONG>(read_le16(record + 8)));
  BOOLEAN matched = FALSE;
  search->status = HttpSignatureMatches(search->check, signature, &matched);
  if (matched) search->matched = signature;
  return search->matched == nullptr && NT_SUCCESS(search->status);
}

VOID HttpFastMatch(FastMatchState* state, const FastMatchObject* object, const UCHAR* data, ULONG64 length,
                   HttpSigSearch* search) {
  const FastMatchChunk chunk = {data, static_cast<ULONG>(length)};
  // The piece goes in as a single chunk, with the match state the caller keeps for this side; the
  // raw and decoded passes each have their own state.
  FM_Match(state, object, &chunk, 1, HttpFastMatchProposed, search);
}

// The report data of a signature block: a new "trHp" block of *size bytes, or null.
PUCHAR HttpSignatureReportData(IDSSignature* signature, ULONG* size) {
  const UCHAR* record = IDSSignature_Record(signature);
  ULONG text_length = read_le32(record + kHttpSigTextRef);
  const UCHAR* text = record + kHttpSigVariablePart + read_le32(record + kHttpSigTextRef + 4);
  // One trailing NUL is dropped, the text is capped at 0xFFFF bytes, and one NUL is written after
  // it. For example, text "abcde\0" of length 6 gives text_length 5, a size of
  // sizeof(HTTPSignatureReport) + 6, and a length field of 6.
  if (text_length != 0 && text[text_length - 1] == 0) --text_length;
  text_length = std::min<ULONG>(text_length, 0xFFFF);
  *size = sizeof(HTTPSignatureReport) + text_length + 1;
  PVOID block = nullptr;
  // If the allocation fails, the caller still reports the access, just without this data.
  if (!NT_SUCCESS(mem_alloc_n(&gFFReportAlloc, *size, &block))) return nullptr;
  auto* report = static_cast<HTTPSignatureReport*>(block);
  std::memcpy(report->identifier, record, sizeof(report->identifier));
  report->text_length = text_length + 1;
  report->text_offset = 0;
  report->var_size = text_length + 1;
  // The text sits right after the fixed struct, at text_offset 0 of that area, and var_size counts
  // its NUL.
  auto* area = reinterpret_cast<PUCHAR>(report + 1);
  std::memcpy(area, text, text_length);
  area[text_length] = 0;
  return static_cast<PUCHAR>(block);
}

VOID HttpBlockOnSignature(HTTPCheckRequest* check, IDSSignature* signature) {
  HTTPConnCtx* conn = check->conn;
  // The connection is marked and the action set to block before the report, so the block holds
  // even when the report cannot be built or sent.
  conn->blocked = 1;
  LOG_DBG2("HTTP connection blocked: %p", static_cast<PVOID>(conn->stream));
  *check->action = kFFDataBlock;
  ff_signature_detection_count_add();

  ULONG size = 0;
  PUCHAR data = HttpSignatureReportData(signature, &size);
  NetAddr local = {};
  NetAddr remote = {};
  FFStream* stream = conn->stream;
  // The report needs both addresses. If either cannot be read, the report is skipped without a log
  // line, while the block stands.
  if (NT_SUCCESS(stream->ops->get_param(stream, kFFStreamParamRemoteAddr, sizeof(remote), &remote)) &&
      NT_SUCCESS(stream->ops->get_param(stream, kFFStreamParamLocalAddr, sizeof(local), &local))) {
    const ULONG direction = conn->inbound != 0 ? (check->request ? kHttpDirInboundRequest : kHttpDirInboundResponse)
                                               : (check->request ? kHttpDirOutboundRequest : kHttpDirOutboundResponse);
    UCHAR actions[kHttpRuleActionsSize] = {};
    // Only the flags byte is set, asking the audit to write an event; the rest of the block stays
    // zero.
    actions[kHttpRuleActionsFlags] = kAuditActionWriteEvent;
    const AuditOptionalData optional = {nullptr, 0, data, data != nullptr ? size : 0};
    const NTSTATUS status = Report_Access(u"NDIS_SigIDS", nullptr, direction, &local, &remote, nullptr, 0,
                                          kHttpEventSignature, &optional, actions);
    if (!NT_SUCCESS(status)) LOG_FAILED("Report_Access", status);
  }
  // The report data is freed here whether or not the report went out.
  if (data != nullptr) mem_free_n(&gFFReportAlloc, data);
}

}  // namespace

NTSTATUS HTTPSignatures_CheckPiece(HTTPCheckRequest* check) {
  HTTPConnCtx* conn = check->conn;
  const UCHAR bits = FFCfgByte(check->cfg, kIDSConfigHttpInspectionOffset);
  // Nothing is checked on a connection that is already blocked, or when the inspection bits turn
  // HTTP inspection or its signatures off; both cases return success.
  if (conn->blocked || (bits & kHttpInspectOn) == 0 || (bits & kHttpInspectSignatures) == 0) return STATUS_SUCCESS;
  ULONG64 count = 0;
  IDSSignature** signatures = nullptr;
  PVOID object = nullptr;
  // This lists the signatures to check one by one and, through object, a fast-match automaton. The
  // choice depends on direction, side and whether this piece is a header (1) or not (2), and a
  // failure here is returned as is.
  const NTSTATUS listed = SigIDS_GetSignataturesForParser(check->cfg, kHttpSigParserKind, conn->inbound,
                                                          check->request ? FALSE : TRUE, check->header ? 1 : 2,
                                                          &count, &signatures, &object);
  if (!NT_SUCCESS(listed)) return listed;

  HTTPBuffer header;
  HTTPBuffer body;
  // These two buffers only feed the log line below.
  const BOOLEAN has_header = HttpSelectBuffer(check, kHttpBufferHeader, &header);
  const BOOLEAN has_body =
      HttpSelectBuffer(check, check->request ? kHttpBufferRequestBody : kHttpBufferResponseBody, &body);
  LOG_DBG3(
      "HTTPSignatures: checking %s%u additional signatures. DataChunk: %u bytes; SteamBuf%c:{Ofs:%I64u;Size:%u} "
      "HttpHdrBuf%c:{Ofs:%I64u;Size:%u} HttpBodyBuf%c:{Ofs:%I64u;Size:%u}",
      object != nullptr ? "FastMatch + " : "", static_cast<ULONG>(count), HttpClip(check->contiguous), '+',
      check->stream_offset, HttpClip(check->piece_length), has_header ? '+' : '-', header.offset, header.length,
      has_body ? '+' : '-', body.offset, body.length);

  HttpSigSearch search = {check, nullptr, STATUS_SUCCESS};
  HTTPSideCtx* side = HttpCheckSide(check);
  const auto* automaton = static_cast<const FastMatchObject*>(object);
  // A piece that the decoders split into several outputs goes through the raw pass once.
  if (!check->raw_done) {
    // The raw pass runs once per piece: raw_done guards a piece that comes back once for each
    // decoder output. The inspected count grows once by the raw length, even without an automaton.
    if (automaton != nullptr) HttpFastMatch(&side->raw_match, automaton, check->piece, check->piece_length, &search);
    side->message.inspected += check->piece_length;
    check->raw_done = 1;
  }
  // The decoded pass covers body output only while the decoded count is below the message limit.
  // The count grows even when no automaton ran or when a match already stopped the search.
  if (!check->header && check->decoded != nullptr && side->message.decoded_inspected < side->message.limit) {
    if (automaton != nullptr && search.matched == nullptr && NT_SUCCESS(search.status)) {
      HttpFastMatch(&side->decoded_match, automaton, check->decoded, check->decoded_length, &search);
    }
    side->message.decoded_inspected += check->decoded_length;
  }
  // The listed signatures are then checked in order after any fast-match result, and the loop
  // stops at the first match or failure.
  for (ULONG64 i = 0; i < count && search.matched == nullptr && NT_SUCCESS(search.status); ++i) {
    BOOLEAN matched = FALSE;
    search.status = HttpSignatureMatches(check, signatures[i], &matched);
    if (matched) search.matched = signatures[i];
  }
  // A failed check returns its status and blocks nothing.
  if (!NT_SUCCESS(search.status)) return search.status;
  if (search.matched != nullptr) HttpBlockOnSignature(check, search.matched);
  // A connection blocked in this call yields STATUS_LOCAL_DISCONNECT; otherwise the listing's own
  // status is passed on.
  return conn->blocked ? STATUS_LOCAL_DISCONNECT : listed;
}
