// Where a request's body ends, as a server frames it (RFC 9112 sections 6.3 and 7.1): after a
// request header that parses, the body is Content-Length bytes, or the chunked body when the last
// transfer coding is chunked (it wins over a Content-Length), or empty; the next bytes begin the
// next request. Where a server's reading is in doubt the framing gives way to the rule that a block
// beginning "GET " or "POST " begins a request.
//
// The framing only counts: the body checks see the same bytes up to their own limit. Pure
// functions over a per-side record of the HTTP stream handler; kernel mode, up to DISPATCH_LEVEL,
// no lock (the record belongs to one side of one request, read under its connection's lock).
//
// The modes of a side, and what moves it:
//
//   mode        what the bytes are                              moves on
//   kByRule     body, unless a block begins "GET "/"POST "      (stays: a header that does not
//                                                               parse, a doubtful Content-Length,
//                                                               a last coding not chunked, the
//                                                               HTTP/2 preface, an unreadable
//                                                               chunked body)
//   kLength     `left` more bytes of body                       left 0: kEnded or kSwitching
//   kChunked    chunked body, read by `chunk` (below)           its trailer's end: kEnded or
//                                                               kSwitching; a byte it cannot
//                                                               read: kByRule from that byte
//   kEnded      CR and LF, then the next request                a byte other than CR and LF
//                                                               begins a request
//   kSwitching  as kEnded, after a CONNECT or a request         "GET " or "POST " begins a
//               asking to Upgrade                               request; anything else: kByRule
//
// The chunk reader (`chunk`), one byte at a time; a bare LF ends a line as CR LF does:
//
//   state            byte                       next
//   kSizeFirst       hex digit                  kSizeDigits
//   kSizeDigits      hex digit                  kSizeDigits (a size past 2^63 - 1: unreadable)
//                    ';', space, tab            kExtension
//                    CR / LF                    kSizeLf / the line's end
//   kExtension       CR / LF / other            kSizeLf / the line's end / kExtension
//   kSizeLf          LF                         the line's end: kData, or kTrailerStart after 0
//   kData            `left` bytes               kDataCr
//   kDataCr          CR / LF                    kDataLf / kSizeFirst
//   kDataLf          LF                         kSizeFirst
//   kTrailerStart    CR / LF / other            kTrailerEndLf / the body's end / kTrailerLine
//   kTrailerLine     CR / LF / other            kTrailerLineLf / kTrailerStart / kTrailerLine
//   kTrailerLineLf   LF                         kTrailerStart
//   kTrailerEndLf    LF                         the body's end
//
// Any other byte is unreadable.
#pragma once

#include "km/types.h"

enum HttpFramingMode : UCHAR {
  kHttpFrameByRule = 0,
  kHttpFrameLength = 1,
  kHttpFrameChunked = 2,
  kHttpFrameEnded = 3,
  kHttpFrameSwitching = 4,
};

enum HttpChunkReaderState : UCHAR {
  kHttpChunkReadSizeFirst = 0,
  kHttpChunkReadSizeDigits,
  kHttpChunkReadExtension,
  kHttpChunkReadSizeLf,
  kHttpChunkReadData,
  kHttpChunkReadDataCr,
  kHttpChunkReadDataLf,
  kHttpChunkReadTrailerStart,
  kHttpChunkReadTrailerLine,
  kHttpChunkReadTrailerLineLf,
  kHttpChunkReadTrailerEndLf,
};

// One side's framing (zero: kHttpFrameByRule).
struct HttpBodyFraming {
  UCHAR mode;        // HttpFramingMode
  UCHAR chunk;       // HttpChunkReaderState, in kHttpFrameChunked
  UCHAR may_switch;  // a CONNECT or a request asking to Upgrade: its body ends in kHttpFrameSwitching
  ULONG64 left;      // body bytes (kHttpFrameLength) or chunk data bytes (kHttpFrameChunked) to come
};

// The framing of the body behind a request header: `text` is the header (its blank line included),
// `parsed` whether the handler's parse of it succeeded.
VOID HttpFrameRequest(PCCH text, SIZE_T length, BOOLEAN parsed, HttpBodyFraming* framing);

// In kHttpFrameLength or kHttpFrameChunked: how many of the bytes belong to the body. Fewer than
// `length` when the body ends among them (the mode is then kHttpFrameEnded or kHttpFrameSwitching)
// or the chunked body cannot be read from the first byte not counted on (kHttpFrameByRule); 0 only
// with the mode changed. In any other mode, 0.
ULONG64 HttpFrameBody(HttpBodyFraming* framing, const UCHAR* data, ULONG64 length);
