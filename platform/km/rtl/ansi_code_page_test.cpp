// The ANSI code pages: ASCII maps to itself, the upper halves follow Windows-1252 or -1251 (spot
// checks against the published tables), every byte round-trips, and a unit the code page lacks
// becomes '?'.
#include "ansi_code_page.h"

#include <gtest/gtest.h>

#include "km/control/system.h"

namespace {

// Switches the code page for one test and restores the default.
class CodePage {
 public:
  explicit CodePage(UINT number) { EXPECT_TRUE(km::control::set_ansi_code_page(number)); }
  ~CodePage() { km::control::set_ansi_code_page(1252); }
};

struct Mapping {
  UCHAR byte;
  char16_t unit;
};

void expect_mappings(std::initializer_list<Mapping> mappings) {
  for (const Mapping& m : mappings) {
    EXPECT_EQ(km::ansi_to_unicode(m.byte), m.unit) << int(m.byte);
    EXPECT_EQ(km::unicode_to_ansi(m.unit), m.byte) << int(m.unit);
  }
}

void expect_every_byte_round_trips() {
  for (int byte = 0; byte < 256; ++byte) {
    EXPECT_EQ(km::unicode_to_ansi(km::ansi_to_unicode(static_cast<UCHAR>(byte))), byte) << byte;
  }
}

TEST(AnsiCodePageTest, Windows1252IsTheDefault) {
  EXPECT_EQ(km::control::ansi_code_page(), 1252u);
  expect_mappings({
      {0x00, 0x0000},
      {'A', u'A'},
      {0x7F, 0x007F},
      {0x80, 0x20AC},  // euro sign
      {0x81, 0x0081},  // unassigned: the C1 control of the same value
      {0x8A, 0x0160},
      {0x9F, 0x0178},
      {0xA0, 0x00A0},  // Latin-1 from here on
      {0xE9, 0x00E9},
      {0xFF, 0x00FF},
  });
  expect_every_byte_round_trips();
  EXPECT_EQ(km::unicode_to_ansi(0x0416), '?');
  EXPECT_EQ(km::unicode_to_ansi(0x4E2D), '?');
}

TEST(AnsiCodePageTest, Windows1251) {
  CodePage cyrillic(1251);
  EXPECT_EQ(km::control::ansi_code_page(), 1251u);
  expect_mappings({
      {'z', u'z'},
      {0x80, 0x0402},
      {0x88, 0x20AC},
      {0x98, 0x0098},  // unassigned
      {0xA8, 0x0401},  // Ё
      {0xB8, 0x0451},  // ё
      {0xB9, 0x2116},  // numero sign
      {0xC0, 0x0410},  // А
      {0xDF, 0x042F},  // Я
      {0xE0, 0x0430},  // а
      {0xFF, 0x044F},  // я
  });
  expect_every_byte_round_trips();
  EXPECT_EQ(km::unicode_to_ansi(0x00E9), '?');
}

TEST(AnsiCodePageTest, UnknownCodePagesAreRefused) {
  EXPECT_FALSE(km::control::set_ansi_code_page(65001));
  EXPECT_FALSE(km::control::set_ansi_code_page(0));
  EXPECT_EQ(km::control::ansi_code_page(), 1252u);
}

}  // namespace
