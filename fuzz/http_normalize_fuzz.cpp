// libFuzzer target of host and URL path normalisation and the IP literal parsers (Gatrel's
// trafficflt/http): every input is normalised as a host, read as a server reads a host, normalised
// as a path and parsed as each literal.
//
// A normalised host is lower-case and holds no '@', a server's host no port; a normalised path
// starts with '/' and holds no "//" or dot segment before its query; an address a literal parser
// accepts reads back the same from its address text. Nothing of "trHH" is held after the texts are freed.
//
// Runs inside the stand-in kernel, started once; the seeds in fuzz/corpus/http_normalize/ are the
// normalisation's own cases.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/ip_addr_text.h"
#include "http_fuzz_checks.h"
#include "km/status.h"

namespace {

using fuzz_kernel::require;

void check_ipv4(std::string_view input) {
  ULONG address;
  if (!HttpParseIPv4Literal(input.data(), input.size(), &address)) return;
  UCHAR bytes[4];
  std::memcpy(bytes, &address, sizeof(bytes));
  char text[kIPAddrTextChars];
  IPAddrToStringA(bytes, kHttpLiteralIPv4, text);
  ULONG again;
  require(HttpClassifyIPLiteral(text, std::strlen(text)) == kHttpLiteralIPv4 &&
              HttpParseIPv4Literal(text, std::strlen(text), &again) && again == address,
          "an IPv4 address whose text reads back otherwise");
}

void check_ipv6(std::string_view input) {
  UCHAR address[16];
  if (!HttpParseIPv6Literal(input.data(), input.size(), address)) return;
  char text[kIPAddrTextChars];
  IPv6AddrToStringA(address, text);
  const size_t length = std::strlen(text);
  require(length >= 2 && text[0] == '[' && text[length - 1] == ']', "an IPv6 text without brackets");
  UCHAR again[16];
  require(HttpParseIPv6Literal(text + 1, length - 2, again) && std::memcmp(again, address, 16) == 0,
          "an IPv6 address whose text reads back otherwise");
}

template <typename Normalize, typename Check>
void normalize(Normalize routine, std::string_view input, Check check) {
  PCHAR text = nullptr;
  SIZE_T length = 0;
  require(NT_SUCCESS(routine(input.data(), input.size(), &text, &length)), "a normalisation failed");
  check(http_fuzz::view(text, length));
  HttpFreeBlock(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_kernel::start_kernel_once();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  normalize(HttpNormalizeHost, input, http_fuzz::check_normalized_host);
  normalize(HttpServerHost, input, http_fuzz::check_server_host);
  normalize(HttpNormalizeUrlPath, input, http_fuzz::check_normalized_path);
  check_ipv4(input);
  check_ipv6(input);
  http_fuzz::require_nothing_held();
  return 0;
}
