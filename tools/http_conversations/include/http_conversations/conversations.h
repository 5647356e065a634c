// HTTP/1.x messages as clients and servers send them, built for the HTTP stream handler's tests and
// benchmarks: headers with their blank line, bodies coded with chunked transfer coding and with
// gzip or raw deflate content coding (by zlib), and byte strings cut anywhere into pieces.
//
// Ordinary C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace http_conversations {

using Headers = std::vector<std::pair<std::string, std::string>>;

// "<method> <target> HTTP/1.1", the headers in order, the blank line, the body as it is.
std::string request(const std::string& method, const std::string& target, const Headers& headers,
                    const std::string& body = {});
// "HTTP/1.1 <status>", the headers, the blank line, the body as it is.
std::string response(const std::string& status, const Headers& headers, const std::string& body = {});

// A GET of `target` on `host`.
std::string get(const std::string& host, const std::string& target);
// A POST with "Expect: 100-continue" and a Content-Length, without its body.
std::string post_expecting_continue(const std::string& host, const std::string& target, size_t body_size);
// "HTTP/1.1 100 Continue" and its blank line.
std::string continue_response();

// Content codings.
enum class Coding { kIdentity, kGzip, kDeflate };
// The body coded: as it is, gzip, or raw deflate (what "Content-Encoding: deflate" carries here).
std::string encode(const std::string& body, Coding coding);
// The header value of the coding ("gzip", "deflate"); empty for identity.
std::string coding_name(Coding coding);

// The body in chunked transfer coding, in chunks of `chunk_size` bytes (the last one shorter),
// then the last chunk "0\r\n\r\n". `extension` follows every size (";x" for instance).
std::string chunked(const std::string& body, size_t chunk_size, const std::string& extension = {});

// A 200 response carrying `body` coded as asked, with Content-Length or, when `chunk_size` is not 0,
// chunked in pieces of that size.
std::string body_response(const std::string& body, Coding coding, size_t chunk_size = 0);

// The text cut before each position (ascending, inside the text); empty pieces are dropped.
std::vector<std::string> cut(const std::string& text, const std::vector<size_t>& positions);
// The text cut into pieces of `size` bytes (the last one shorter).
std::vector<std::string> cut_every(const std::string& text, size_t size);

}  // namespace http_conversations
