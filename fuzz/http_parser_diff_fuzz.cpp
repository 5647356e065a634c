// Differential libFuzzer target of the HTTP parsing (Gatrel's trafficflt/http) against http_parser
// (libhttp-parser-dev), over request headers and chunked bodies; they are held to agree where both
// accept the input.
//
// - As a request header (the input up to its first blank line, every line ended by CR LF): when
//   http_parser reaches the end of the header without an error, ours accepts it too, with the same
//   method, the same target (origin form, without a tab, which the packaged build of http_parser
//   takes inside a target) or host (CONNECT), and, when ours read a length, the same length.
// - As a chunked response body: when http_parser completes the message, ours decodes a prefix of
//   its body bytes (ours stops at a chunk extension, which http_parser skips, and at any byte
//   where a CR or LF belongs, which the packaged build of http_parser does not check).
// - As the chunks of a sound chunked body built from it: both accept it and decode the same bytes.
//
// Runs inside the stand-in kernel, started once; the seeds in fuzz/corpus/http_parser_diff/ are
// headers and chunked bodies recorded from curl and nginx on the loopback.

#include <http_parser.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_kernel.h"
#include "km/status.h"
#include "trafficflt/http/http_message.h"
#include "trafficflt/http/http_transfer_decoder.h"

namespace {

using fuzz_kernel::require;

// What http_parser reported.
struct Reference {
  std::string url;
  std::string body;
  bool headers_complete = false;
  bool message_complete = false;
};

int on_url(http_parser* parser, const char* at, size_t length) {
  static_cast<Reference*>(parser->data)->url.append(at, length);
  return 0;
}
int on_body(http_parser* parser, const char* at, size_t length) {
  static_cast<Reference*>(parser->data)->body.append(at, length);
  return 0;
}
int on_headers_complete(http_parser* parser) {
  static_cast<Reference*>(parser->data)->headers_complete = true;
  return 0;
}
int on_message_complete(http_parser* parser) {
  static_cast<Reference*>(parser->data)->message_complete = true;
  http_parser_pause(parser, 1);  // one message only
  return 0;
}

// http_parser over `text`; its parser state for the fields it keeps.
Reference reference_parse(http_parser_type type, std::string_view text, http_parser* parser) {
  Reference reference;
  http_parser_settings settings;
  http_parser_settings_init(&settings);
  settings.on_url = on_url;
  settings.on_body = on_body;
  settings.on_headers_complete = on_headers_complete;
  settings.on_message_complete = on_message_complete;
  http_parser_init(parser, type);
  parser->data = &reference;
  http_parser_execute(parser, &settings, text.data(), text.size());
  const auto error = HTTP_PARSER_ERRNO(parser);
  if (error != HPE_OK && error != HPE_PAUSED) reference.headers_complete = reference.message_complete = false;
  parser->data = nullptr;
  return reference;
}

// Every line ends with CR LF: no lone CR or LF, so both parsers see the same lines.
bool crlf_lines_only(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return false;
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
  }
  return true;
}

std::string_view slot(const HTTPRequestHeader* header, ULONG index) {
  const VarFieldRef ref = header->slots[index];
  return {HttpRequestArea(header) + ref.offset, ref.length};
}

void compare_request(std::string_view input) {
  const size_t end = input.find("\r\n\r\n");
  if (end == std::string_view::npos) return;
  const std::string_view text = input.substr(0, end + 4);
  if (!crlf_lines_only(text)) return;
  http_parser parser;
  const Reference reference = reference_parse(HTTP_REQUEST, text, &parser);
  if (!reference.headers_complete) return;

  HTTPRequestHeader* header = nullptr;
  require(HttpParseRequestHeader(text.data(), text.size(), &header) == STATUS_SUCCESS,
          "a request header http_parser accepts is refused");
  const std::string_view method = http_method_str(static_cast<http_method>(parser.method));
  require(slot(header, kHttpSlotMethod) == method, "the methods differ");
  if (method == "CONNECT") {
    require(slot(header, kHttpSlotHost) == reference.url, "the CONNECT authorities differ");
  } else if (!reference.url.empty() && reference.url[0] == '/' && reference.url.find('\t') == std::string::npos) {
    require(slot(header, kHttpSlotTarget) == reference.url, "the targets differ");
  }
  const ULONG64 length = header->content_length;
  if (method != "CONNECT" && length != 0 && (parser.flags & F_CONTENTLENGTH) != 0) {
    require(length == parser.content_length, "the content lengths differ");
  }
  HttpFreeBlock(header);
}

std::string* g_decoded = nullptr;

NTSTATUS collect(HttpBodyRecord* record) {
  g_decoded->append(reinterpret_cast<const char*>(record->data), record->length);
  return STATUS_SUCCESS;
}

// Ours over a whole body.
std::string decode(std::string_view body) {
  std::string decoded;
  g_decoded = &decoded;
  HttpRequestDecoders decoders = {};
  HttpBodyConsumer consumer = nullptr;
  require(NT_SUCCESS(HttpTransferDecoderSetup(&decoders.response, &consumer, kHttpTransferChunked, collect,
                                              ~ULONG64{0})),
          "the decoder's set-up failed");
  HttpBodyRecord record = {0, &decoders, reinterpret_cast<const UCHAR*>(body.data()), body.size()};
  require(consumer(&record) == STATUS_SUCCESS, "the chain failed");
  HttpTransferDecoderFree(decoders.response);
  g_decoded = nullptr;
  return decoded;
}

Reference reference_body(std::string_view body) {
  const std::string message = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(body);
  http_parser parser;
  return reference_parse(HTTP_RESPONSE, message, &parser);
}

// Any bytes as a body: ours is stricter (no extensions, CR LF where the build of http_parser takes
// any byte), so what it decodes is a prefix of what http_parser does.
void compare_raw_body(std::string_view body) {
  const Reference reference = reference_body(body);
  if (!reference.message_complete) return;
  const std::string decoded = decode(body);
  require(reference.body.compare(0, decoded.size(), decoded) == 0 && decoded.size() <= reference.body.size(),
          "decoded bytes that are no prefix of http_parser's");
}

// The input as chunks of a sound body: each control byte gives a chunk of its top six bits' length
// (0: none), its size in capitals (bit 0) and with leading zeros (bit 1); the chunk's bytes follow.
// Both must accept it and agree.
void compare_sound_body(std::string_view input) {
  std::string body;
  for (size_t at = 0; at < input.size();) {
    const auto control = static_cast<unsigned char>(input[at++]);
    const size_t length = std::min<size_t>(control >> 2, input.size() - at);
    if (length == 0) continue;
    char size[16];
    std::snprintf(size, sizeof(size), (control & 1) != 0 ? "%s%zX\r\n" : "%s%zx\r\n", (control & 2) != 0 ? "000" : "",
                  length);
    body += size;
    body.append(input.substr(at, length));
    body += "\r\n";
    at += length;
  }
  body += "0\r\n\r\n";
  const Reference reference = reference_body(body);
  require(reference.message_complete, "http_parser refused a sound body");
  require(decode(body) == reference.body, "a sound body decodes otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_kernel::start_kernel_once();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  compare_request(input);
  compare_raw_body(input);
  compare_sound_body(input);
  return 0;
}
