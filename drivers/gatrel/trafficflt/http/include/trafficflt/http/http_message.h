// HTTP/1.x message headers as the HTTP stream handler cuts them out of a stream (first byte to the
// blank line): the compact records of the fields inspection needs, the line walk they are read by,
// and the canonical forms of a request's host and URL path that list look-ups and signatures see.
//
// Pure functions over caller memory and the "trHH" allocator; no state, no lock. Kernel mode, any
// IRQL up to DISPATCH_LEVEL. Records and normalised texts belong to the caller, who gives them back
// with HttpFreeBlock.
#pragma once

#include <cstddef>

#include "http_normal_form/http_normal_form.h"
#include "km/types.h"
#include "trafficflt/var_record.h"

// At most this much of a header's text is read and kept.
constexpr ULONG kHttpHeaderTextLimit = 100000;
// The first record buffer; it doubles while a field does not fit.
constexpr ULONG kHttpRecordScratchSize = 20000;

// Content codings.
constexpr ULONG kHttpCodingNone = 0;
constexpr ULONG kHttpCodingDeflate = 1;
constexpr ULONG kHttpCodingGzip = 2;

// The slots of an HTTPRequestHeader by index, as the signature buffers name them.
enum HttpRequestSlot : ULONG {
  kHttpSlotMethod = 0,
  kHttpSlotScheme = 1,
  kHttpSlotHost = 2,
  kHttpSlotNormalizedHost = 3,
  kHttpSlotTarget = 4,
  kHttpSlotNormalizedPath = 5,
  kHttpSlotHeaderText = 6,
  kHttpRequestSlotCount = 7,
};

#pragma pack(push, 1)

// A parsed request header ("trHH"): the slots {u32 length, u32 offset} count from the variable area
// that follows `var_size`; texts are not NUL-terminated.
struct HTTPRequestHeader {
  VarFieldRef slots[kHttpRequestSlotCount];
  UCHAR absolute_form;      // 1 for CONNECT and for an absolute target
  ULONG64 content_length;   // all ones for CONNECT, 0 when absent or not a plain decimal number
  ULONG content_coding;     // kHttpCoding*: the last "Content-Encoding" line decides
  ULONG chunked;            // 1 when a "Transfer-Encoding" line ends with the coding "chunked"
  ULONG var_size;
};

// A parsed response header ("trHH").
struct HTTPResponseHeader {
  ULONG64 content_length;
  ULONG content_coding;
  ULONG chunked;
  VarFieldRef header_text;
  ULONG var_size;
};

#pragma pack(pop)

static_assert(offsetof(HTTPRequestHeader, absolute_form) == 56 && offsetof(HTTPRequestHeader, content_length) == 57 &&
              offsetof(HTTPRequestHeader, content_coding) == 65 && offsetof(HTTPRequestHeader, chunked) == 69 &&
              offsetof(HTTPRequestHeader, var_size) == 73 && sizeof(HTTPRequestHeader) == 77);
static_assert(offsetof(HTTPResponseHeader, header_text) == 16 && offsetof(HTTPResponseHeader, var_size) == 24 &&
              sizeof(HTTPResponseHeader) == 28);

// The variable areas.
inline const CHAR* HttpRequestArea(const HTTPRequestHeader* header) {
  return reinterpret_cast<const CHAR*>(header + 1);
}
inline const CHAR* HttpResponseArea(const HTTPResponseHeader* header) {
  return reinterpret_cast<const CHAR*>(header + 1);
}

// A line of a header text. Lines end at a carriage return or a line feed; empty lines are skipped.
struct HttpLineCursor {
  PCCH line;
  SIZE_T line_length;
  PCCH name;
  SIZE_T name_length;
  PCCH value;
  SIZE_T value_length;
  PCCH end;
};

// Parses a request header. STATUS_INVALID_PARAMETER when the text holds no line or its first line
// is empty; the allocator's status when memory is short. On success *header is a block of exactly
// the record's size; on failure it is left alone and nothing is held.
NTSTATUS HttpParseRequestHeader(PCCH text, SIZE_T length, HTTPRequestHeader** header);
NTSTATUS HttpParseResponseHeader(PCCH text, SIZE_T length, HTTPResponseHeader** header);

// The first non-empty line (name and value empty); FALSE when there is none.
BOOLEAN HttpFirstLine(PCCH text, SIZE_T length, HttpLineCursor* cursor);
// The next non-empty line after the cursor's, split at its first ':' into a name without trailing
// blanks and a value after the blanks that follow the ':'; a line without ':' is all name.
BOOLEAN HttpNextHeaderLine(HttpLineCursor* cursor);

// An absolute target "scheme://host rest": the scheme before the first ':', then "//", the longest
// run of letters, digits, '-', '.' and ':' as the host, and the rest. FALSE for an empty target,
// one that begins with '/', or an empty scheme or host; the outputs are then unspecified.
BOOLEAN HttpSplitAbsoluteURI(PCCH target, SIZE_T length, PCCH* scheme, SIZE_T* scheme_length, PCCH* host,
                             SIZE_T* host_length, PCCH* rest, SIZE_T* rest_length);

// The canonical forms (http_normal_form.h) in new blocks; the IP literals they recognise are
// declared there too.
// The canonical host: lower-case, without a scheme prefix, user information, port or trailing
// dots, "www." dropped once from a longer host, an IPv4 literal in dotted decimal and a bracketed
// IPv6 literal in the address text's form. A new "trHH" block in *text (also for an empty result).
NTSTATUS HttpNormalizeHost(PCCH host, SIZE_T length, PCHAR* text, SIZE_T* text_length);
// The host a server reads of a "Host" line's value: the canonical host with the user information
// kept, so it ends at the first ':' (a bracketed host at its ']'). A new "trHH" block in *text.
NTSTATUS HttpServerHost(PCCH host, SIZE_T length, PCHAR* text, SIZE_T* text_length);
// The canonical URL path: '/' first, the fragment cut, the path before the query percent-decoded,
// lower-cased, '\' as '/', runs of '/' collapsed and dot segments resolved, a trailing '/' dropped
// when there is no query; the query lower-cased as it came. A new "trHH" block in *text.
NTSTATUS HttpNormalizeUrlPath(PCCH target, SIZE_T length, PCHAR* text, SIZE_T* text_length);

// The value of the first line after the first whose name is `name` (without case), without
// surrounding blanks; an empty value when no line has that name. STATUS_INVALID_PARAMETER for a
// null record. The value points into the record.
NTSTATUS HttpFindHeaderValue(const HTTPRequestHeader* header, PCCH name, SIZE_T name_length, PCCH* value,
                             SIZE_T* value_length);

// Gives back a record or a normalised text; null is ignored.
VOID HttpFreeBlock(PVOID block);
