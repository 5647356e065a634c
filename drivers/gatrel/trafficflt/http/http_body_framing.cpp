// Where a request's body ends: the framing a request header asks for, and the count and chunk
// reader that follow the body to its end.

#include <algorithm>

#include "http_internal.h"
#include "km/rtl.h"
#include "support/ansi_text.h"
#include "trafficflt/http/http_body_framing.h"
#include "trafficflt/http/http_message.h"

namespace {

// A Content-Length or a chunk size larger than this is not read (a server keeps sizes signed).
constexpr ULONG64 kHttpLargestBodySize = 0x7FFF'FFFF'FFFF'FFFFull;

// N counts the literal's closing NUL, so N - 1 letters are compared: for "Upgrade", N is 8 and
// seven letters are matched, case ignored.
template <SIZE_T N>
bool named(const HttpLineCursor& line, const char (&name)[N]) {
  return str_equal_nocase_a(line.name, line.name_length, name, N - 1);
}

// A Content-Length value, blanks around it dropped: all digits and not past kHttpLargestBodySize.
bool read_content_length(PCCH value, SIZE_T length, ULONG64* size) {
  HttpTrimBlanks(&value, &length);
  // A value past the bound fails even when it parses, so an accepted Content-Length always fits
  // the signed range.
  return NT_SUCCESS(str_to_u64_a(value, length, size)) && *size <= kHttpLargestBodySize;
}

// What the header's lines say of its body.
struct BodyLines {
  bool doubtful_length = false;  // a Content-Length that is no size, or two that differ
  bool has_length = false;
  ULONG64 length = 0;
  bool has_coding = false;
  bool chunked = false;  // the last transfer coding, the lines taken together
  bool upgrade = false;
};

BodyLines read_body_lines(HttpLineCursor* cursor) {
  BodyLines lines;
  while (HttpNextHeaderLine(cursor)) {
    if (named(*cursor, "Content-Length")) {
      ULONG64 size = 0;
      // One unreadable value, or two values that differ, mark the length doubtful; a repeat of the
      // same value is accepted.
      if (!read_content_length(cursor->value, cursor->value_length, &size) ||
          (lines.has_length && size != lines.length)) {
        lines.doubtful_length = true;
      }
      lines.has_length = true;
      lines.length = size;
    } else if (named(*cursor, "Transfer-Encoding")) {
      // Lines taken together form one list: the last line's last coding is the list's.
      lines.has_coding = true;
      lines.chunked = HttpLastCodingIsChunked(cursor->value, cursor->value_length);
    } else if (named(*cursor, "Upgrade")) {
      lines.upgrade = true;
    }
  }
  return lines;
}

// The first token of the request line.
bool method_is(const HttpLineCursor& first, PCCH method, SIZE_T method_length) {
  SIZE_T end = 0;
  while (end < first.line_length && !http_is_blank(first.line[end])) ++end;
  return str_equal_nocase_a(first.line, end, method, method_length);
}

bool is_http2_preface(const HttpLineCursor& first) {
  constexpr char kPreface[] = "PRI * HTTP/2.0";
  return first.line_length == sizeof(kPreface) - 1 && RtlEqualMemory(first.line, kPreface, sizeof(kPreface) - 1);
}

VOID end_body(HttpBodyFraming* framing) {
  // A CONNECT or an Upgrade request may change protocols once its body ends, so it waits in the
  // switching mode rather than ending.
  framing->mode = framing->may_switch ? kHttpFrameSwitching : kHttpFrameEnded;
  framing->left = 0;
}

// Reads the chunked body from data[0]: the bytes read, with the framing moved on.
ULONG64 read_chunked(HttpBodyFraming* framing, const UCHAR* data, ULONG64 length) {
  ULONG64 at = 0;
  while (at < length) {
    const CHAR c = static_cast<CHAR>(data[at]);
    auto next = static_cast<HttpChunkReaderState>(framing->chunk);
    bool line_end = false;
    bool body_end = false;
    bool unreadable = false;
    switch (framing->chunk) {
      case kHttpChunkReadSizeFirst:
      case kHttpChunkReadSizeDigits:
        if (http_is_hex_digit(c)) {
          const ULONG digit = http_hex_value(c);
          if (framing->chunk == kHttpChunkReadSizeFirst) framing->left = 0;
          // Checked before the multiply: left * 16 + digit stays within the bound only while left
          // <= (bound - digit) / 16, so the sixteenth digit of "8000000000000000" finds left
          // 0x0800000000000000 above 0x07FFFFFFFFFFFFFF and stops the read.
          unreadable = framing->left > (kHttpLargestBodySize - digit) / 16;
          framing->left = framing->left * 16 + digit;
          next = kHttpChunkReadSizeDigits;
        } else if (framing->chunk == kHttpChunkReadSizeFirst) {
          unreadable = true;
        } else if (c == ';' || http_is_blank(c)) {
          next = kHttpChunkReadExtension;
        } else if (c == '\r') {
          next = kHttpChunkReadSizeLf;
        } else {
          line_end = c == '\n';
          unreadable = !line_end;
        }
        break;
      case kHttpChunkReadExtension:
        if (c == '\r') next = kHttpChunkReadSizeLf;
        line_end = c == '\n';
        break;
      case kHttpChunkReadSizeLf:
        line_end = c == '\n';
        unreadable = !line_end;
        break;
      case kHttpChunkReadData: {
        // Chunk data is taken in one step, up to what this call holds; the continue skips the
        // per-byte increment because at has already moved.
        const ULONG64 n = std::min(framing->left, length - at);
        framing->left -= n;
        at += n;
        if (framing->left == 0) framing->chunk = kHttpChunkReadDataCr;
        continue;
      }
      case kHttpChunkReadDataCr:
        next = c == '\r' ? kHttpChunkReadDataLf : kHttpChunkReadSizeFirst;
        unreadable = c != '\r' && c != '\n';
        break;
      case kHttpChunkReadDataLf:
      case kHttpChunkReadTrailerLineLf:
        next = framing->chunk == kHttpChunkReadDataLf ? kHttpChunkReadSizeFirst : kHttpChunkReadTrailerStart;
        unreadable = c != '\n';
        break;
      case kHttpChunkReadTrailerStart:
        // An empty line (CRLF or a bare LF) ends the trailers and the body; any other byte opens a
        // trailer line, whose content is not checked.
        next = c == '\r' ? kHttpChunkReadTrailerEndLf : kHttpChunkReadTrailerLine;
        body_end = c == '\n';
        break;
      case kHttpChunkReadTrailerLine:
        next = c == '\r' ? kHttpChunkReadTrailerLineLf : c == '\n' ? kHttpChunkReadTrailerStart : next;
        break;
      case kHttpChunkReadTrailerEndLf:
        body_end = c == '\n';
        unreadable = !body_end;
        break;
      default:
        unreadable = true;
        break;
    }
    if (unreadable) {
      // The unreadable byte is not counted, so the caller gets the bytes up to it and the mode
      // leaves chunked for kHttpFrameByRule.
      framing->mode = kHttpFrameByRule;
      return at;
    }
    ++at;
    // The final LF is counted; bytes after it belong to what follows the body and are not taken.
    if (body_end) {
      end_body(framing);
      return at;
    }
    // A size line's end chooses the next state: "1a\r\n" leaves left at 26 and goes to the data,
    // while "0\r\n", the last chunk, leaves left 0 and goes to the trailers.
    framing->chunk = line_end ? (framing->left != 0 ? kHttpChunkReadData : kHttpChunkReadTrailerStart) : next;
  }
  return at;
}

}  // namespace

VOID HttpFrameRequest(PCCH text, SIZE_T length, BOOLEAN parsed, HttpBodyFraming* framing) {
  *framing = {};
  HttpLineCursor cursor;
  // Every early return leaves the framing as zeroed above.
  if (!parsed || !HttpFirstLine(text, length, &cursor) || is_http2_preface(cursor)) return;
  const bool connect = method_is(cursor, "CONNECT", 7);
  const BodyLines lines = read_body_lines(&cursor);
  // A coding list that does not end in chunked, or a doubtful length, gives no framing the reader
  // can follow.
  if (lines.doubtful_length || (lines.has_coding && !lines.chunked)) return;
  framing->may_switch = connect || lines.upgrade ? 1 : 0;
  // Transfer-Encoding wins over a Content-Length on the same header.
  if (lines.has_coding) {
    framing->mode = kHttpFrameChunked;
    framing->chunk = kHttpChunkReadSizeFirst;
  } else if (lines.has_length && lines.length != 0) {
    framing->mode = kHttpFrameLength;
    framing->left = lines.length;
  } else {
    end_body(framing);
  }
}

ULONG64 HttpFrameBody(HttpBodyFraming* framing, const UCHAR* data, ULONG64 length) {
  if (framing->mode == kHttpFrameChunked) return read_chunked(framing, data, length);
  if (framing->mode != kHttpFrameLength) return 0;
  // With left 100, a 40-byte call takes 40 and leaves 60; a next call of 80 takes 60 and ends the
  // body, leaving 20 for the caller.
  const ULONG64 n = std::min(framing->left, length);
  framing->left -= n;
  if (framing->left == 0) end_body(framing);
  return n;
}
