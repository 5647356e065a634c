// HTTP/1.x conversations.

#include "http_conversations/conversations.h"

#include <algorithm>
#include <cstdio>
#include <span>
#include <stdexcept>

#include "content/compressed_streams.h"

namespace http_conversations {

namespace {

// Lines end in CRLF, and a blank line separates the headers from the body. Headers go out in the
// given order, duplicates included. No length header is added here.
std::string message(const std::string& first_line, const Headers& headers, const std::string& body) {
  std::string text = first_line + "\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  return text + "\r\n" + body;
}

}  // namespace

std::string request(const std::string& method, const std::string& target, const Headers& headers,
                    const std::string& body) {
  return message(method + " " + target + " HTTP/1.1", headers, body);
}

std::string response(const std::string& status, const Headers& headers, const std::string& body) {
  return message("HTTP/1.1 " + status, headers, body);
}

std::string get(const std::string& host, const std::string& target) {
  return request("GET", target, {{"Host", host}, {"Accept", "*/*"}});
}

// The body is left out: Content-Length announces body_size for a body sent after the server's 100
// Continue.
std::string post_expecting_continue(const std::string& host, const std::string& target, size_t body_size) {
  return request("POST", target,
                 {{"Host", host}, {"Content-Length", std::to_string(body_size)}, {"Expect", "100-continue"}});
}

std::string continue_response() { return response("100 Continue", {}); }

// Identity returns the body unchanged. Any other coding that is not gzip gets raw deflate framing,
// with no zlib wrapper.
std::string encode(const std::string& body, Coding coding) {
  if (coding == Coding::kIdentity) return body;
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  const std::vector<uint8_t> coded = content_making::compress(
      bytes, coding == Coding::kGzip ? content_making::StreamFraming::kGzip : content_making::StreamFraming::kRawDeflate);
  return std::string(coded.begin(), coded.end());
}

// Identity falls out of the switch and returns an empty string.
std::string coding_name(Coding coding) {
  switch (coding) {
    case Coding::kGzip:
      return "gzip";
    case Coding::kDeflate:
      return "deflate";
    case Coding::kIdentity:
      break;
  }
  return {};
}

// Sizes are lowercase hex with no leading zeros. A 20-byte body in chunks of 16 gives "10\r\n" +
// 16 bytes + "\r\n4\r\n" + 4 bytes + "\r\n0\r\n\r\n". An empty body gives only the last chunk, and
// the extension follows that chunk's size too.
std::string chunked(const std::string& body, size_t chunk_size, const std::string& extension) {
  if (chunk_size == 0) throw std::invalid_argument("chunk size 0");
  std::string text;
  for (size_t at = 0; at < body.size(); at += chunk_size) {
    const size_t n = std::min(chunk_size, body.size() - at);
    char size[32];
    std::snprintf(size, sizeof size, "%zx", n);
    text += size + extension + "\r\n" + body.substr(at, n) + "\r\n";
  }
  return text + "0" + extension + "\r\n\r\n";
}

// Headers come in this order: Content-Type, Content-Encoding when coded, then Transfer-Encoding or
// Content-Length. Content-Length counts the coded bytes.
std::string body_response(const std::string& body, Coding coding, size_t chunk_size) {
  const std::string coded = encode(body, coding);
  Headers headers = {{"Content-Type", "text/html"}};
  if (coding != Coding::kIdentity) headers.emplace_back("Content-Encoding", coding_name(coding));
  if (chunk_size != 0) {
    headers.emplace_back("Transfer-Encoding", "chunked");
    return response("200 OK", headers, chunked(coded, chunk_size));
  }
  headers.emplace_back("Content-Length", std::to_string(coded.size()));
  return response("200 OK", headers, coded);
}

// A position that is not above the previous cut, or that lies at or beyond the end, is skipped, so
// repeats, position 0 and out-of-order positions drop out. "abcdef" with {2, 2, 9} gives "ab" and
// "cdef".
std::vector<std::string> cut(const std::string& text, const std::vector<size_t>& positions) {
  std::vector<std::string> pieces;
  size_t from = 0;
  for (size_t position : positions) {
    if (position <= from || position >= text.size()) continue;
    pieces.push_back(text.substr(from, position - from));
    from = position;
  }
  if (from < text.size()) pieces.push_back(text.substr(from));
  return pieces;
}

// "abcde" with size 2 gives "ab", "cd" and "e"; empty text gives no pieces.
std::vector<std::string> cut_every(const std::string& text, size_t size) {
  if (size == 0) throw std::invalid_argument("piece size 0");
  std::vector<std::string> pieces;
  for (size_t at = 0; at < text.size(); at += size) pieces.push_back(text.substr(at, size));
  return pieces;
}

}  // namespace http_conversations
