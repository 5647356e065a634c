/*
 * Tests the parsers and formatters of the text forms. Each parser reads its text from a heap block
 * cut to the text's exact size and placed one byte off alignment. A fixed-seed run of random texts
 * repeats that check for every parser. Formatter tests compare the units written into buffers of
 * the header's sizes. The last test checks that the fuzz seeds are the formatters' own texts.
 */
#include "policy/lang/lang_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testing/support/fuzz_seeds.h"

namespace {

// A text in a heap block of exactly its size, one byte off alignment: a read past its last unit
// is an AddressSanitizer error, and no read may assume aligned units.
class ExactText {
 public:
  // Stores each unit little-endian after one pad byte, so the block holds 1 + 2n bytes and an
  // empty text still gets a one-byte block.
  explicit ExactText(const std::u16string& units)
      : block_(new std::uint8_t[1 + 2 * units.size()]), count_(units.size()) {
    for (size_t i = 0; i < units.size(); ++i) {
      block_[1 + 2 * i] = static_cast<std::uint8_t>(units[i]);
      block_[2 + 2 * i] = static_cast<std::uint8_t>(units[i] >> 8);
    }
  }
  // The text starts after the pad byte, at an odd address, and its count is in units, not bytes.
  LangText text() const { return {block_.get() + 1, static_cast<ULONG>(count_)}; }

 private:
  std::unique_ptr<std::uint8_t[]> block_;
  size_t count_;
};

// Reads `count` little-endian units back out of a formatter buffer, stopping at the buffer's end
// even if `count` is too large.
template <size_t N>
std::u16string units_of(const UCHAR (&buffer)[N], ULONG count) {
  std::u16string units;
  for (ULONG i = 0; i < count && 2 * i + 1 < N; ++i) {
    units.push_back(static_cast<char16_t>(buffer[2 * i] | (buffer[2 * i + 1] << 8)));
  }
  return units;
}

// Keeps only the low byte of each unit, which is enough to label the ASCII test texts in a trace.
std::string narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// ---- Parsers: each reads its text's units and nothing after them.

// A text and what a parser makes of it.
template <typename Result>
struct ParseCase {
  std::u16string text;
  Result result;
};

// Each case gets its own exact block, so a parser that reads one unit too far fails on that case.
template <typename Result, size_t N, typename Parse>
void expect_parses(const ParseCase<Result> (&cases)[N], Parse parse) {
  for (const ParseCase<Result>& c : cases) {
    SCOPED_TRACE(narrow(c.text));
    ExactText text(c.text);
    EXPECT_EQ(parse(text.text()), c.result);
  }
}

TEST(LangValueTextTest, DecimalParse) {
  // "9223372036854775808" builds a magnitude of 2^63, which casts to the minimum. In "-12-3" the
  // first minus is skipped, and the second minus stops the digits at 12.
  const ParseCase<std::int64_t> cases[] = {
      {u"0", 0},
      {u"007", 7},
      {u"-0", 0},
      {u"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {u"9223372036854775808", std::numeric_limits<std::int64_t>::min()},             // wraps, no overflow check
      {u"99999999999999999999999", static_cast<std::int64_t>(0x2C7E14AF67FFFFFull)},  // modulo 2^64
      {u"12-3", 12},
      {u"-12-3", -12},
      {u"1 2", 1},
      {u"", 0},
  };
  expect_parses(cases, lang_parse_decimal);
}

TEST(LangValueTextTest, IPv4ParseStopsWhereTheTextEnds) {
  const ParseCase<ULONG> cases[] = {
      {u"1.2.3.4", 0x01020304},
      {u"1.2.3.", 0x01020300},
      {u"1.", 0x01000000},
      {u"1", 0x01000000},
      {u"", 0},
      {u".", 0},
      {u"255.255.255.2555", 0xFFFFFFFB},
      {u"256.0.0.0", 0},
      {u"0001.2", 0x01000000},
      {u"1.2.3.4.", 0x01020304},
  };
  expect_parses(cases, lang_parse_ipv4);
}

TEST(LangValueTextTest, MacParseStopsWhereTheTextEnds) {
  using Octets = std::array<UCHAR, kLangMacBytes>;
  // In "ab:cd:ef:01:23:4" the sixth octet has one unit left, so it stays 0; lower-case digits read
  // like upper case. ":AB" fails at the first octet, so every octet stays 0.
  const ParseCase<Octets> cases[] = {
      {u"AB:CD:EF:01:23:45", {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45}},
      {u"ab:cd:ef:01:23:4", {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x00}},
      {u"AB:", {0xAB, 0, 0, 0, 0, 0}},
      {u"A", {0, 0, 0, 0, 0, 0}},
      {u"", {0, 0, 0, 0, 0, 0}},
      {u":AB", {0, 0, 0, 0, 0, 0}},
  };
  expect_parses(cases, [](LangText text) {
    UCHAR octets[kLangMacBytes];
    lang_parse_mac(text, octets);
    Octets result;
    std::copy(std::begin(octets), std::end(octets), result.begin());
    return result;
  });
}

TEST(LangValueTextTest, ParsersStayInsideAnyText) {
  // Texts from the parsers' own alphabet and a few strangers, every length up to 24, from a fixed
  // seed: whatever they hold, no parser reads past them.
  const char16_t alphabet[] = u"0123456789.:-aAfFgGx \uFFFF\u0000";
  // The fixed seed repeats the same texts on every run. round % 25 gives lengths 0 through 24, and
  // std::size also counts the literal's terminating zero unit.
  std::mt19937 generator(20240101);
  std::uniform_int_distribution<size_t> pick(0, std::size(alphabet) - 1);
  for (int round = 0; round < 2000; ++round) {
    std::u16string units;
    for (size_t length = static_cast<size_t>(round % 25); length > 0; --length)
      units.push_back(alphabet[pick(generator)]);
    ExactText text(units);
    // The results are discarded, because only the reads matter here.
    lang_parse_decimal(text.text());
    lang_parse_ipv4(text.text());
    UCHAR octets[6];
    lang_parse_mac(text.text(), octets);
  }
}

// ---- Formatters

TEST(LangValueTextTest, DecimalText) {
  struct Case {
    std::int64_t number;
    std::u16string text;
  };
  const Case cases[] = {
      {0, u"0"},
      {7, u"7"},
      {-7, u"-7"},
      {1000000, u"1000000"},
      {std::numeric_limits<std::int64_t>::max(), u"9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), u"-9223372036854775808"},
  };
  for (const Case& c : cases) {
    UCHAR units[2 * kLangDecimalMaxUnits];
    const ULONG count = lang_format_decimal(c.number, units);
    EXPECT_EQ(units_of(units, count), c.text) << c.number;
  }
}

TEST(LangValueTextTest, DottedIPv4Text) {
  UCHAR units[2 * kLangIPv4MaxUnits];
  EXPECT_EQ(units_of(units, lang_format_ipv4(0xFFFFFFFF, units)), u"255.255.255.255");
  EXPECT_EQ(units_of(units, lang_format_ipv4(0x0A000001, units)), u"10.0.0.1");
  EXPECT_EQ(units_of(units, lang_format_ipv4(0x00640A00, units)), u"0.100.10.0");
}

TEST(LangValueTextTest, MacText) {
  UCHAR units[2 * kLangMacTextUnits];
  EXPECT_EQ(units_of(units, lang_format_mac(0x001A2B3C4D5E, units)), u"00:1A:2B:3C:4D:5E");
  // The formatter shifts from bit 40 down, so the top 16 bits of the number never appear.
  EXPECT_EQ(units_of(units, lang_format_mac(0xFFFFFFFFFFFFFFFF, units)), u"FF:FF:FF:FF:FF:FF")
      << "only the 48 bits of the address";
}

TEST(LangValueTextTest, HexadecimalText) {
  const UCHAR bytes[] = {0x00, 0x09, 0xA0, 0xFF};
  // Each input byte becomes two units of two bytes each.
  UCHAR units[4 * sizeof bytes];
  lang_format_hex(bytes, sizeof bytes, units);
  EXPECT_EQ(units_of(units, 2 * sizeof bytes), u"0009A0FF");
  // A zero length runs no loop iteration, so the null source is never read.
  lang_format_hex(nullptr, 0, units);  // nothing to write
}

// ---- The fuzz target's seeds: texts the formatters write, as the parsers read them

testing_support::NamedSamples sample_texts() {
  // Copies the raw little-endian units, two bytes per unit, which is the form the parsers read.
  const auto bytes = [](const UCHAR* units, ULONG count) {
    return std::vector<std::uint8_t>(units, units + 2 * count);
  };
  UCHAR decimal[2 * kLangDecimalMaxUnits];
  UCHAR ipv4[2 * kLangIPv4MaxUnits];
  UCHAR mac[2 * kLangMacTextUnits];
  testing_support::NamedSamples samples;
  samples.emplace_back("decimal_most_negative",
                       bytes(decimal, lang_format_decimal(std::numeric_limits<LONG64>::min(), decimal)));
  samples.emplace_back("decimal_port", bytes(decimal, lang_format_decimal(443, decimal)));
  samples.emplace_back("ipv4", bytes(ipv4, lang_format_ipv4(0xC0A80001, ipv4)));
  samples.emplace_back("mac", bytes(mac, lang_format_mac(0x001A2B3C4D5E, mac)));
  return samples;
}

// With NP_UPDATE_LANG_TEXT_SEEDS=1 in the environment the test writes the seeds instead.
TEST(LangTextSeeds, TheFuzzSeedsAreTheFormattersTexts) {
  testing_support::expect_seeds_are_samples(LANG_TEXT_SEED_DIR, ".text", "NP_UPDATE_LANG_TEXT_SEEDS", sample_texts());
}

}  // namespace
