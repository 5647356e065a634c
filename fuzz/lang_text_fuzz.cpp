// libFuzzer target of the typed values' text parsers (decimal, IPv4, MAC), over arbitrary bytes
// taken as UTF-16 little-endian units (an odd last byte is no unit).
//
// The units lie in a block of exactly their size, one byte off alignment, so a read past the last
// unit stops under AddressSanitizer and no read may assume aligned units. Each parser's result must
// come back unchanged through its formatter and the parser again: the formatters write the forms
// the parsers read.
//
// Links the parsers alone (Corbel's archive, of which only the text forms are taken); the seeds in
// fuzz/corpus/lang_text/ are texts the formatters write (lang_text_test.cpp, sample_texts).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "policy/lang/lang_text.h"

namespace {

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The 48-bit MAC number of octets in wire order.
ULONG64 mac_number(const UCHAR (&octets)[kLangMacBytes]) {
  ULONG64 number = 0;
  for (UCHAR octet : octets) number = number << 8 | octet;
  return number;
}

void round_trips(LangText text) {
  const LONG64 number = lang_parse_decimal(text);
  UCHAR decimal[2 * kLangDecimalMaxUnits];
  require(lang_parse_decimal({decimal, lang_format_decimal(number, decimal)}) == number,
          "the decimal text of a parsed number parses back to it");

  const ULONG address = lang_parse_ipv4(text);
  UCHAR ipv4[2 * kLangIPv4MaxUnits];
  require(lang_parse_ipv4({ipv4, lang_format_ipv4(address, ipv4)}) == address,
          "the dotted text of a parsed address parses back to it");

  UCHAR octets[kLangMacBytes];
  lang_parse_mac(text, octets);
  UCHAR mac[2 * kLangMacTextUnits];
  UCHAR again[kLangMacBytes];
  lang_parse_mac({mac, lang_format_mac(mac_number(octets), mac)}, again);
  require(std::memcmp(again, octets, sizeof octets) == 0, "the MAC text of a parsed MAC parses back to it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t count = size / 2;
  if (count > UINT32_MAX) return 0;
  const auto block = std::make_unique<UCHAR[]>(1 + 2 * count);
  if (count != 0) std::memcpy(block.get() + 1, data, 2 * count);
  round_trips({block.get() + 1, static_cast<ULONG>(count)});
  return 0;
}
