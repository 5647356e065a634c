// Request and response headers parsed into their packed records.
//
// A record is built in a scratch buffer of kHttpRecordScratchSize bytes, started again in one twice
// as large whenever a field does not fit, and copied at the end into a block of exactly its size;
// the scratch buffer and the normalised texts are freed on every path.

#include <algorithm>
#include <cstddef>

#include "http_internal.h"
#include "km/rtl.h"
#include "km/status.h"
#include "support/ansi_text.h"
#include "trafficflt/http/http_message.h"

namespace {

constexpr ULONG kRequestSlotOffsets[kHttpRequestSlotCount] = {0, 8, 16, 24, 32, 40, 48};
constexpr VarRecordLayout kRequestLayout = {0, offsetof(HTTPRequestHeader, var_size), kHttpRequestSlotCount,
                                            kRequestSlotOffsets};
constexpr ULONG kResponseSlotOffsets[] = {offsetof(HTTPResponseHeader, header_text)};
constexpr VarRecordLayout kResponseLayout = {0, offsetof(HTTPResponseHeader, var_size), 1, kResponseSlotOffsets};

struct Text {
  PCCH data = nullptr;
  SIZE_T length = 0;
};

template <SIZE_T N>
constexpr Text literal(const char (&text)[N]) {
  return {text, N - 1};
}

bool equal_nocase(Text text, Text other) { return str_equal_nocase_a(text.data, text.length, other.data, other.length); }

// What the lines after the first say, for requests and responses alike.
struct BodyFields {
  ULONG64 content_length = 0;
  ULONG content_coding = kHttpCodingNone;
  ULONG chunked = 0;
};

// The text without the spaces and tabs around it.
Text without_blanks(Text text) {
  HttpTrimBlanks(&text.data, &text.length);
  return text;
}

// Whether the line was one of the body's: "Content-Length", "Content-Encoding",
// "Transfer-Encoding".
bool read_body_line(const HttpLineCursor& line, BodyFields* fields) {
  const Text name = {line.name, line.name_length};
  const Text value = {line.value, line.value_length};
  if (equal_nocase(name, literal("Content-Length"))) {
    ULONG64 length;
    if (NT_SUCCESS(str_to_u64_a(value.data, value.length, &length))) fields->content_length = length;
    return true;
  }
  if (equal_nocase(name, literal("Content-Encoding"))) {
    const Text coding = without_blanks(value);
    fields->content_coding = equal_nocase(coding, literal("deflate")) ? kHttpCodingDeflate
                             : equal_nocase(coding, literal("gzip")) ? kHttpCodingGzip
                                                                     : kHttpCodingNone;
    return true;
  }
  if (equal_nocase(name, literal("Transfer-Encoding"))) {
    if (HttpLastCodingIsChunked(value.data, value.length)) fields->chunked = 1;
    return true;
  }
  return false;
}

// Appends a field and stores its reference in slot `index` of the layout (records are packed, so
// the reference is copied in).
bool append_slot(PUCHAR record, const VarRecordLayout& layout, ULONG index, Text text) {
  VarFieldRef ref;
  if (!VarRecord_AppendField(record, &layout, &ref, text.data, static_cast<ULONG>(text.length))) return false;
  RtlCopyMemory(record + layout.field_offsets[index], &ref, sizeof(ref));
  return true;
}

// A scratch record of `capacity` bytes with an empty fixed part of `fixed` bytes.
NTSTATUS new_scratch(ULONG capacity, ULONG fixed, const VarRecordLayout& layout, PUCHAR* record) {
  PVOID block;
  const NTSTATUS status = mem_alloc_n(&gHttpHeaderAlloc, capacity, &block);
  if (!NT_SUCCESS(status)) return status;
  *record = static_cast<PUCHAR>(block);
  RtlZeroMemory(*record, fixed);
  const ULONG area = capacity - fixed;
  RtlCopyMemory(*record + layout.size_offset, &area, sizeof(area));
  return STATUS_SUCCESS;
}

// The record copied into a block of exactly its size: the fixed part, then the fields.
NTSTATUS copy_exact(PUCHAR scratch, ULONG fixed, const VarRecordLayout& layout, PVOID* out) {
  ULONG used = 0;
  for (ULONG i = 0; i < layout.field_count; ++i) {
    VarFieldRef ref;
    RtlCopyMemory(&ref, scratch + layout.field_offsets[i], sizeof(ref));
    used += ref.length;
  }
  PVOID block;
  const NTSTATUS status = mem_alloc_n(&gHttpHeaderAlloc, SIZE_T{fixed} + used, &block);
  if (!NT_SUCCESS(status)) return status;
  auto* record = static_cast<PUCHAR>(block);
  RtlCopyMemory(record, scratch, fixed + used);
  RtlCopyMemory(record + layout.size_offset, &used, sizeof(used));
  *out = record;
  return STATUS_SUCCESS;
}

// What a request header names, pointing into its text.
struct RequestFields {
  Text header_text;
  Text method;
  bool one_token = false;  // the request line has no second token: the method is "GET"
  Text scheme;
  Text host;
  bool host_known = false;
  Text target;
  UCHAR absolute_form = 0;
  BodyFields body;
};


bool read_request(PCCH text, SIZE_T length, RequestFields* fields) {
  HttpLineCursor cursor;
  if (!HttpFirstLine(text, length, &cursor)) return false;
  fields->header_text = {text, length};

  PCCH line = cursor.line;
  const SIZE_T line_length = cursor.line_length;
  SIZE_T method_end = 0;
  while (method_end < line_length && !http_is_blank(line[method_end])) ++method_end;
  SIZE_T target_start = method_end;
  while (target_start < line_length && http_is_blank(line[target_start])) ++target_start;
  SIZE_T target_end = target_start;
  while (target_end < line_length && !http_is_blank(line[target_end])) ++target_end;
  if (target_start == target_end) {
    fields->one_token = true;
    fields->method = literal("GET");
    fields->target = {line, line_length};
  } else {
    fields->method = {line, method_end};
    fields->target = {line + target_start, target_end - target_start};
  }

  if (equal_nocase(fields->method, literal("CONNECT"))) {
    fields->host = fields->target;
    fields->host_known = true;
    fields->body.content_length = ~ULONG64{0};
    fields->absolute_form = 1;
    fields->target = {};
  } else {
    Text scheme, host, rest;
    if (HttpSplitAbsoluteURI(fields->target.data, fields->target.length, &scheme.data, &scheme.length, &host.data,
                             &host.length, &rest.data, &rest.length)) {
      fields->scheme = scheme;
      fields->host = host;
      fields->host_known = true;
      fields->target = rest.length != 0 ? rest : literal("/");
      fields->absolute_form = 1;
    }
  }

  while (HttpNextHeaderLine(&cursor)) {
    if (read_body_line(cursor, &fields->body)) continue;
    if (!fields->host_known && equal_nocase({cursor.name, cursor.name_length}, literal("Host"))) {
      fields->host = {cursor.value, cursor.value_length};
      fields->host_known = true;
    }
  }
  if (fields->scheme.length == 0) fields->scheme = literal("http");
  return true;
}

// The request's fields appended to a scratch record; false when one does not fit.
bool fill_request(PUCHAR record, const RequestFields& fields, Text normalized_host, Text normalized_path) {
  if (!append_slot(record, kRequestLayout, kHttpSlotHeaderText, fields.header_text) ||
      !append_slot(record, kRequestLayout, kHttpSlotMethod, fields.method) ||
      !append_slot(record, kRequestLayout, kHttpSlotScheme, fields.scheme) ||
      !append_slot(record, kRequestLayout, kHttpSlotHost, fields.host) ||
      !append_slot(record, kRequestLayout, kHttpSlotTarget, fields.target) ||
      !append_slot(record, kRequestLayout, kHttpSlotNormalizedHost, normalized_host) ||
      !append_slot(record, kRequestLayout, kHttpSlotNormalizedPath, normalized_path)) {
    return false;
  }
  auto* header = reinterpret_cast<HTTPRequestHeader*>(record);
  const VarFieldRef method = header->slots[kHttpSlotMethod];
  str_upper_a(reinterpret_cast<PCHAR>(record) + sizeof(HTTPRequestHeader) + method.offset, method.length);
  header->absolute_form = fields.absolute_form;
  header->content_length = fields.body.content_length;
  header->content_coding = fields.body.content_coding;
  header->chunked = fields.body.chunked;
  return true;
}

// Fills a scratch record: success with *fits false when a field does not fit (the record is then
// built again in a buffer twice as large), or the failure that ends the parse.
typedef NTSTATUS (*FillRecord)(PUCHAR record, PVOID context, bool* fits);

// A record built by `fill` and copied into a block of exactly its size; the scratch buffer is
// freed on every path.
NTSTATUS build_record(ULONG fixed, const VarRecordLayout& layout, FillRecord fill, PVOID context, PVOID* out) {
  PUCHAR scratch = nullptr;
  NTSTATUS status;
  for (ULONG capacity = kHttpRecordScratchSize;; capacity *= 2) {
    status = new_scratch(capacity, fixed, layout, &scratch);
    if (!NT_SUCCESS(status)) break;
    bool fits = false;
    status = fill(scratch, context, &fits);
    if (!NT_SUCCESS(status)) break;
    if (fits) {
      status = copy_exact(scratch, fixed, layout, out);
      break;
    }
    HttpFreeBlock(scratch);
    scratch = nullptr;
  }
  HttpFreeBlock(scratch);
  return status;
}

// A request's fields and its normalised host and path, made once, at the first fill.
struct RequestBuild {
  RequestFields fields;
  PCHAR host = nullptr;
  SIZE_T host_length = 0;
  PCHAR path = nullptr;
  SIZE_T path_length = 0;
};

NTSTATUS fill_request_record(PUCHAR record, PVOID context, bool* fits) {
  auto* build = static_cast<RequestBuild*>(context);
  NTSTATUS status;
  if (build->host == nullptr) {
    status = HttpNormalizeHost(build->fields.host.data, build->fields.host.length, &build->host, &build->host_length);
    if (!NT_SUCCESS(status)) return status;
  }
  if (build->path == nullptr) {
    status = HttpNormalizeUrlPath(build->fields.target.data, build->fields.target.length, &build->path,
                                  &build->path_length);
    if (!NT_SUCCESS(status)) return status;
  }
  *fits = fill_request(record, build->fields, {build->host, build->host_length}, {build->path, build->path_length});
  return STATUS_SUCCESS;
}

struct ResponseBuild {
  Text header_text;
  BodyFields body;
};

NTSTATUS fill_response_record(PUCHAR record, PVOID context, bool* fits) {
  const auto* build = static_cast<const ResponseBuild*>(context);
  *fits = append_slot(record, kResponseLayout, 0, build->header_text);
  if (!*fits) return STATUS_SUCCESS;
  auto* header = reinterpret_cast<HTTPResponseHeader*>(record);
  header->content_length = build->body.content_length;
  header->content_coding = build->body.content_coding;
  header->chunked = build->body.chunked;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS HttpParseRequestHeader(PCCH text, SIZE_T length, HTTPRequestHeader** header) {
  length = std::min<SIZE_T>(length, kHttpHeaderTextLimit);
  RequestBuild build;
  if (text == nullptr || header == nullptr || !read_request(text, length, &build.fields)) {
    return STATUS_INVALID_PARAMETER;
  }
  PVOID record;
  const NTSTATUS status =
      build_record(sizeof(HTTPRequestHeader), kRequestLayout, fill_request_record, &build, &record);
  if (NT_SUCCESS(status)) *header = static_cast<HTTPRequestHeader*>(record);
  HttpFreeBlock(build.host);
  HttpFreeBlock(build.path);
  return status;
}

NTSTATUS HttpParseResponseHeader(PCCH text, SIZE_T length, HTTPResponseHeader** header) {
  length = std::min<SIZE_T>(length, kHttpHeaderTextLimit);
  HttpLineCursor cursor;
  if (text == nullptr || header == nullptr || !HttpFirstLine(text, length, &cursor)) return STATUS_INVALID_PARAMETER;
  ResponseBuild build = {{text, length}, {}};
  while (HttpNextHeaderLine(&cursor)) read_body_line(cursor, &build.body);
  PVOID record;
  const NTSTATUS status =
      build_record(sizeof(HTTPResponseHeader), kResponseLayout, fill_response_record, &build, &record);
  if (NT_SUCCESS(status)) *header = static_cast<HTTPResponseHeader*>(record);
  return status;
}
