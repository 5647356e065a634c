// The line walk over a header text, the split of an absolute target and the look-up of a header
// line in a parsed request.

#include "http_internal.h"
#include "km/pool.h"
#include "km/status.h"
#include "support/ansi_text.h"
#include "trafficflt/http/http_message.h"

// Non-paged allocator with pool tag "trHH". HttpFreeBlock frees through it, so any block handed to
// that function must be allocated with this allocator.
const VarAlloc gHttpHeaderAlloc = {kVarAllocDefaultNonPaged, km::pool_tag("trHH"), NormalPoolPriority, 0};

namespace {

// The first non-empty line from `from` on: cursor's line set, name and value cleared.
BOOLEAN take_line(HttpLineCursor* cursor, PCCH from) {
  while (from < cursor->end && http_is_line_break(*from)) ++from;
  // Line breaks were skipped first, so an empty line in the middle of the text is never returned.
  // Only the end of the text yields a zero length.
  PCCH stop = from;
  while (stop < cursor->end && !http_is_line_break(*stop)) ++stop;
  cursor->line = from;
  cursor->line_length = static_cast<SIZE_T>(stop - from);
  cursor->name = from;
  cursor->name_length = 0;
  // The value points at the line's end with length zero, so a line without ':' still has a valid
  // empty value.
  cursor->value = stop;
  cursor->value_length = 0;
  // Zero only when nothing but line breaks remains before end; the caller treats that as the end
  // of the lines.
  return cursor->line_length != 0 ? TRUE : FALSE;
}

// Letters, digits, '-', '.' and ':' only. The host in HttpSplitAbsoluteURI therefore keeps its
// port and stops at '/', '?', '@', '[' or any other byte.
bool is_host_char(CHAR c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || http_is_digit(c) || c == '-' || c == '.' || c == ':';
}

}  // namespace

VOID HttpTrimBlanks(PCCH* text, SIZE_T* length) {
  while (*length != 0 && http_is_blank(**text)) {
    ++*text;
    --*length;
  }
  while (*length != 0 && http_is_blank((*text)[*length - 1])) --*length;
}

// Walks back to the last ',' so only the final coding counts: "gzip, chunked" matches, "chunked,
// gzip" does not. A value without a comma is taken whole.
bool HttpLastCodingIsChunked(PCCH value, SIZE_T length) {
  SIZE_T start = length;
  while (start > 0 && value[start - 1] != ',') --start;
  PCCH coding = value + start;
  SIZE_T coding_length = length - start;
  HttpTrimBlanks(&coding, &coding_length);
  return str_equal_nocase_a(coding, coding_length, "chunked", 7);
}

VOID HttpFreeBlock(PVOID block) {
  if (block != nullptr) mem_free_n(&gHttpHeaderAlloc, block);
}

// Sets end, which every later HttpNextHeaderLine call relies on. The first line (request or status
// line) gets no name/value split.
BOOLEAN HttpFirstLine(PCCH text, SIZE_T length, HttpLineCursor* cursor) {
  cursor->end = text + length;
  return take_line(cursor, text);
}

BOOLEAN HttpNextHeaderLine(HttpLineCursor* cursor) {
  // Scanning starts after the current line, so cursor->line must already have been set by
  // HttpFirstLine or an earlier call.
  if (!take_line(cursor, cursor->line + cursor->line_length)) return FALSE;
  PCCH line_end = cursor->line + cursor->line_length;
  PCCH colon = cursor->line;
  while (colon < line_end && *colon != ':') ++colon;
  PCCH name_end = colon;
  while (name_end > cursor->line && http_is_blank(name_end[-1])) --name_end;
  cursor->name_length = static_cast<SIZE_T>(name_end - cursor->line);
  // Without a ':' the whole line, trailing blanks trimmed, is the name, and the value stays empty.
  if (colon == line_end) return TRUE;
  PCCH value = colon + 1;
  while (value < line_end && http_is_blank(*value)) ++value;
  cursor->value = value;
  // Trailing blanks stay in the value here, unlike HttpFindHeaderValue, which trims them.
  cursor->value_length = static_cast<SIZE_T>(line_end - value);
  return TRUE;
}

BOOLEAN HttpSplitAbsoluteURI(PCCH target, SIZE_T length, PCCH* scheme, SIZE_T* scheme_length, PCCH* host,
                             SIZE_T* host_length, PCCH* rest, SIZE_T* rest_length) {
  // A target beginning with '/' is origin-form, not absolute.
  if (length == 0 || target[0] == '/') return FALSE;
  SIZE_T colon = 0;
  while (colon < length && target[colon] != ':') ++colon;
  if (colon == 0 || length - colon < 3 || target[colon + 1] != '/' || target[colon + 2] != '/') return FALSE;
  const SIZE_T host_start = colon + 3;
  SIZE_T host_end = host_start;
  while (host_end < length && is_host_char(target[host_end])) ++host_end;
  if (host_end == host_start) return FALSE;
  *scheme = target;
  *scheme_length = colon;
  *host = target + host_start;
  *host_length = host_end - host_start;
  *rest = target + host_end;
  *rest_length = length - host_end;
  return TRUE;
}

NTSTATUS HttpFindHeaderValue(const HTTPRequestHeader* header, PCCH name, SIZE_T name_length, PCCH* value,
                             SIZE_T* value_length) {
  // A null header is the only error. A missing name still succeeds, with value null and length
  // zero.
  if (header == nullptr) return STATUS_INVALID_PARAMETER;
  *value = nullptr;
  *value_length = 0;
  const VarFieldRef slot = header->slots[kHttpSlotHeaderText];
  PCCH text = HttpRequestArea(header) + slot.offset;
  HttpLineCursor cursor;
  // The first line is skipped; only the lines after it are searched as header lines.
  if (!HttpFirstLine(text, slot.length, &cursor)) return STATUS_SUCCESS;
  PCCH at = cursor.line + cursor.line_length;
  const PCCH end = cursor.end;
  while (at < end) {
    while (at < end && (http_is_blank(*at) || http_is_line_break(*at))) ++at;
    PCCH line_name = at;
    while (at < end && !http_is_line_break(*at) && *at != ':') ++at;
    PCCH name_end = at;
    while (name_end > line_name && http_is_blank(name_end[-1])) --name_end;
    PCCH line_value = at;
    // A line without ':' keeps an empty value but is still compared by its name.
    if (at < end && *at == ':') {
      ++at;
      while (at < end && http_is_blank(*at)) ++at;
      line_value = at;
      while (at < end && !http_is_line_break(*at)) ++at;
    }
    PCCH value_end = at;
    while (value_end > line_value && http_is_blank(value_end[-1])) --value_end;
    // Empty names never match, and the first matching line wins, so a repeated header yields its
    // first value.
    if (name_end != line_name &&
        str_equal_nocase_a(line_name, static_cast<SIZE_T>(name_end - line_name), name, name_length)) {
      *value = line_value;
      *value_length = static_cast<SIZE_T>(value_end - line_value);
      return STATUS_SUCCESS;
    }
  }
  return STATUS_SUCCESS;
}
