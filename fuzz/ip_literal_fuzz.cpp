// libFuzzer target of the name resolver's dotted-quad literal parser, over arbitrary bytes taken as
// a name of exactly that many bytes (an odd count included).
//
// The name's units lie in a block of just the units its length touches, so a read past them stops
// under AddressSanitizer. The parser's answer is held to the literal's definition, read here
// another way: the name splits at "." into exactly four non-empty runs of decimal digits, each
// worth at most 255 however many leading zeros it has, and the address is their value.
//
// Links the parser alone (Corbel's archive, of which only its object is taken); the seeds in
// fuzz/corpus/ip_literal/ are texts of the parser's tests (ip_literal_test.cpp, sample_literals).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "host/ip_resolver/ip_literal.h"
#include "km/status.h"

namespace {

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The value of a run of decimal digits when it is at most 255.
std::optional<ULONG> octet_of(std::u16string_view run) {
  if (run.empty()) return std::nullopt;
  for (char16_t unit : run) {
    if (unit < u'0' || unit > u'9') return std::nullopt;
  }
  while (run.size() > 1 && run.front() == u'0') run.remove_prefix(1);
  if (run.size() > 3) return std::nullopt;
  ULONG value = 0;
  for (char16_t unit : run) value = value * 10 + (unit - u'0');
  if (value > 255) return std::nullopt;
  return value;
}

std::optional<ULONG> literal_of(std::u16string_view text) {
  std::vector<std::u16string_view> runs;
  for (size_t start = 0;;) {
    const size_t dot = text.find(u'.', start);
    runs.push_back(text.substr(start, dot == std::u16string_view::npos ? dot : dot - start));
    if (dot == std::u16string_view::npos) break;
    start = dot + 1;
  }
  if (runs.size() != 4) return std::nullopt;
  ULONG address = 0;
  for (std::u16string_view run : runs) {
    const auto octet = octet_of(run);
    if (!octet) return std::nullopt;
    address = address << 8 | *octet;
  }
  return address;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT16_MAX) return 0;
  const size_t units = (size + 1) / 2;
  const auto block = std::make_unique<WCHAR[]>(units);
  if (size != 0) std::memcpy(block.get(), data, size);
  const UNICODE_STRING name = {static_cast<USHORT>(size), static_cast<USHORT>(size), block.get()};

  ULONG address = 0;
  const NTSTATUS status = IPResolver_ParseLiteral(&name, &address);
  require(status == STATUS_SUCCESS || status == STATUS_UNSUCCESSFUL, "a literal either parses or is refused");

  const auto expected =
      size % 2 == 0 ? literal_of({reinterpret_cast<const char16_t*>(block.get()), size / 2}) : std::nullopt;
  require(NT_SUCCESS(status) == expected.has_value(), "exactly the dotted quads of octets up to 255 parse");
  if (expected) require(address == *expected, "the address is the octets' value, the first most significant");
  return 0;
}
