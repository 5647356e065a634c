// The OEM code pages: the single-byte pages' upper halves (spot checks against the published
// tables), the multi-byte page's lead bytes, the sizes, a short buffer and the failure switch.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "km/control/routine_failures.h"
#include "km/control/system.h"
#include "km/rtl.h"
#include "km/status.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

// Fixture for the OEM conversion tests. convert() and size_of() wrap the two routines under test,
// so each case only states its bytes and the units it expects.
class OemCodePageTest : public testing_support::KernelTest {
 protected:
  // The whole text converted; the status must be a success.
  static std::u16string convert(std::string_view text) {
    // One unit per input byte is always enough. A single-byte page gives one unit per byte, and a
    // lead/trail pair on the multi-byte page gives one unit for two bytes.
    std::u16string units(text.size(), u'\0');
    ULONG written = 0;
    EXPECT_EQ(RtlOemToUnicodeN(units.data(), static_cast<ULONG>(units.size() * sizeof(WCHAR)), &written, text.data(),
                               static_cast<ULONG>(text.size())),
              STATUS_SUCCESS);
    // written counts bytes, not units, so the string is cut to written / 2 units and drops the
    // unused tail.
    units.resize(written / sizeof(WCHAR));
    return units;
  }
  static ULONG size_of(std::string_view text) {
    // Length and MaximumLength are both the text's byte count, so no terminator is counted.
    OEM_STRING oem{static_cast<USHORT>(text.size()), static_cast<USHORT>(text.size()), const_cast<PCHAR>(text.data())};
    // The tests below expect this size to include a terminator unit: 12 bytes on page 437 give (12
    // + 1) × 2 = 26.
    return RtlxOemStringToUnicodeSize(&oem);
  }
};

// One page's spot check: the page to select, its bytes, and the units those bytes must become in
// the same order.
struct PageCase {
  UINT page;
  std::string_view text;
  std::u16string_view expected;
};

TEST_F(OemCodePageTest, SingleBytePagesMapEveryByteToOneUnit) {
  // Each text starts with "Az", which must pass through unchanged, followed by upper-half bytes
  // spread across the range, including the first and last byte.
  const PageCase cases[] = {
      {437, "Az\x80\x81\x9E\xA8\xB3\xC5\xE1\xEA\xFB\xFF", u"Az\u00C7\u00FC\u20A7\u00BF\u2502\u253C\u00DF\u03A9\u221A\u00A0"},
      {866, "Az\x80\x9F\xA0\xAF\xB3\xE0\xEF\xF0\xF1\xFC\xFF", u"Az\u0410\u042F\u0430\u043F\u2502\u0440\u044F\u0401\u0451\u2116\u00A0"},
  };
  // Page 437 is expected to be selected before any test changes it.
  EXPECT_EQ(km::control::oem_code_page(), 437u);
  for (const PageCase& c : cases) {
    ASSERT_TRUE(km::control::set_oem_code_page(c.page));
    // The multi-byte tag stays false on single-byte pages.
    EXPECT_FALSE(*NlsMbOemCodePageTag) << c.page;
    EXPECT_EQ(convert(c.text), c.expected) << c.page;
    // Every byte counts as one unit plus one for the terminator. Page 866's 13 bytes give (13 + 1)
    // × 2 = 28.
    EXPECT_EQ(size_of(c.text), (c.text.size() + 1) * sizeof(WCHAR)) << c.page;
  }
}

// Page 932 has lead bytes. A lead byte and the byte after it become a single '?'.
TEST_F(OemCodePageTest, OnTheMultiBytePageALeadByteAndItsTrailByteBecomeOneQuestionMark) {
  ASSERT_TRUE(km::control::set_oem_code_page(932));
  EXPECT_TRUE(*NlsMbOemCodePageTag);
  // The five bytes are a, 82 A0 (a pair), b and 81. They give four units.
  EXPECT_EQ(convert("a\x82\xA0" "b\x81"), u"a?b?");  // the last lead byte has no trail byte
  // The size is four units plus a terminator, 5 × 2 = 10 bytes, not one unit per byte.
  EXPECT_EQ(size_of("a\x82\xA0" "b\x81"), 5 * sizeof(WCHAR));
  // Switching back to 437 must clear the multi-byte tag again.
  ASSERT_TRUE(km::control::set_oem_code_page(437));
  EXPECT_FALSE(*NlsMbOemCodePageTag);
}

// A refused page leaves the current one, 437, in place.
TEST_F(OemCodePageTest, OtherPagesAreRefused) {
  EXPECT_FALSE(km::control::set_oem_code_page(1252));
  EXPECT_FALSE(km::control::set_oem_code_page(0));
  EXPECT_EQ(km::control::oem_code_page(), 437u);
}

TEST_F(OemCodePageTest, AShortBufferTakesWhatFitsAndOverflows) {
  WCHAR units[2] = {};
  ULONG written = 0;
  // Five bytes of room hold two whole units. The third unit does not fit, so the result is
  // STATUS_BUFFER_OVERFLOW and written is 2 × 2 = 4.
  EXPECT_EQ(RtlOemToUnicodeN(units, 5, &written, "xyz", 3), STATUS_BUFFER_OVERFLOW);  // room for two units
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(std::u16string_view(units, 2), u"xy");
  // An empty source succeeds even with no written pointer.
  EXPECT_EQ(RtlOemToUnicodeN(units, sizeof units, nullptr, "", 0), STATUS_SUCCESS);
}

TEST_F(OemCodePageTest, TheFailureSwitchFailsTheConversionWithoutWriting) {
  // After this call, RtlOemToUnicodeN returns the given status instead of converting.
  ASSERT_TRUE(km::control::fail_routine("RtlOemToUnicodeN", STATUS_INSUFFICIENT_RESOURCES));
  WCHAR unit = u'-';
  ULONG written = 7;
  // The failure leaves both the output unit and written at their preset values.
  EXPECT_EQ(RtlOemToUnicodeN(&unit, sizeof unit, &written, "a", 1), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(unit, u'-');
  EXPECT_EQ(written, 7u);
  // Setting the routine's failure to STATUS_SUCCESS turns the switch off, which the conversion
  // that follows shows.
  ASSERT_TRUE(km::control::fail_routine("RtlOemToUnicodeN", STATUS_SUCCESS));
  EXPECT_EQ(convert("a"), u"a");
}

}  // namespace
