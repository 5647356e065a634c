// GUID texts: what parses (and into which fields), what is refused, the upper-case text and its
// buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "km/control/pool.h"
#include "km/rtl.h"
#include "km/status.h"

namespace {

// The pool tag under which the tests count and fail RtlStringFromGUID's allocations.
constexpr ULONG kGuidTextTag = km::pool_tag("RtlS");

// The Network class's GUID: every field has distinct digits, so a byte in the wrong place shows.
constexpr GUID kNetworkClass = {0x4D36E972, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// Builds a counted view over the text with Length and MaximumLength both equal to its bytes. No
// terminator is counted, so a text of 39 units gives 78 bytes.
UNICODE_STRING counted_guid_text(const std::u16string& text) {
  const auto bytes = static_cast<USHORT>(text.size() * sizeof(char16_t));
  return UNICODE_STRING{bytes, bytes, const_cast<PWCH>(text.data())};
}

// One parse case. name becomes the test's suffix, and status is what RtlGUIDFromString must return
// for text.
struct GuidTextCase {
  const char* name;
  std::u16string text;
  NTSTATUS status;
};

class RtlGUIDFromStringTest : public ::testing::TestWithParam<GuidTextCase> {};

// Each case either parses into exactly kNetworkClass or is refused.
TEST_P(RtlGUIDFromStringTest, ParsesOnlyTheBracedRegistryForm) {
  const GuidTextCase& c = GetParam();
  const UNICODE_STRING text = counted_guid_text(c.text);
  GUID guid;
  // Every byte is preset to 0xAB so a refused parse can be checked for not having written Data1.
  std::memset(&guid, 0xAB, sizeof guid);
  ASSERT_EQ(RtlGUIDFromString(&text, &guid), c.status);
  if (c.status == STATUS_SUCCESS) {
    // A byte-wise comparison catches a field parsed into the wrong place or with the wrong byte
    // order.
    EXPECT_EQ(std::memcmp(&guid, &kNetworkClass, sizeof guid), 0);
  } else {
    EXPECT_EQ(guid.Data1, 0xABABABABu) << "left untouched";
  }
}

// Only the 38-unit braced form with dashes at fixed places and hex digits elsewhere passes. A
// trailing NUL makes the length 78 bytes instead of 76. A moved dash, a non-hex digit or a space
// each fail a position check.
INSTANTIATE_TEST_SUITE_P(
    Texts, RtlGUIDFromStringTest,
    ::testing::Values(GuidTextCase{"UpperCase", u"{4D36E972-E325-11CE-BFC1-08002BE10318}", STATUS_SUCCESS},
                      GuidTextCase{"LowerAndMixedCase", u"{4d36e972-e325-11Ce-bfc1-08002bE10318}", STATUS_SUCCESS},
                      GuidTextCase{"WithoutBraces", u"4D36E972-E325-11CE-BFC1-08002BE10318", STATUS_INVALID_PARAMETER},
                      GuidTextCase{"ATrailingNul", std::u16string(u"{4D36E972-E325-11CE-BFC1-08002BE10318}\0", 39),
                                   STATUS_INVALID_PARAMETER},
                      GuidTextCase{"ADigitShort", u"{4D36E972-E325-11CE-BFC1-08002BE1031}", STATUS_INVALID_PARAMETER},
                      GuidTextCase{"AClosingParenthesis", u"{4D36E972-E325-11CE-BFC1-08002BE10318)",
                                   STATUS_INVALID_PARAMETER},
                      GuidTextCase{"ADashMoved", u"{4D36E97-2E325-11CE-BFC1-08002BE10318}", STATUS_INVALID_PARAMETER},
                      GuidTextCase{"ANonHexDigit", u"{4D36E972-E325-11CE-BFG1-08002BE10318}", STATUS_INVALID_PARAMETER},
                      GuidTextCase{"ASpaceInside", u"{4D36E972-E325-11CE-BFC1-08002BE1031 }", STATUS_INVALID_PARAMETER},
                      GuidTextCase{"Empty", u"", STATUS_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<GuidTextCase>& param) { return std::string(param.param.name); });

// A null string, a null GUID, and a null Buffer with a correct 76-byte Length are each refused.
TEST(RtlGuidTextTest, NullArgumentsAreRefused) {
  const std::u16string text = u"{4D36E972-E325-11CE-BFC1-08002BE10318}";
  const UNICODE_STRING guid_text = counted_guid_text(text);
  GUID guid;
  EXPECT_EQ(RtlGUIDFromString(nullptr, &guid), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RtlGUIDFromString(&guid_text, nullptr), STATUS_INVALID_PARAMETER);
  const UNICODE_STRING no_buffer = {76, 76, nullptr};
  EXPECT_EQ(RtlGUIDFromString(&no_buffer, &guid), STATUS_INVALID_PARAMETER);
}

// The formatted text is upper case and sits in a new tagged pool block that RtlFreeUnicodeString
// releases.
TEST(RtlGuidTextTest, StringFromGUIDWritesTheUpperCaseTextInANewBuffer) {
  // The count is taken first so the test only looks at the block this call adds.
  const uint64_t live_before = km::control::pool_stats(kGuidTextTag).live_blocks;
  UNICODE_STRING text{};
  ASSERT_EQ(RtlStringFromGUID(kNetworkClass, &text), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(text.Buffer, text.Length / sizeof(WCHAR)), u"{4D36E972-E325-11CE-BFC1-08002BE10318}");
  // 38 units plus a terminator make 39 × 2 = 78 bytes.
  EXPECT_EQ(text.MaximumLength, 78);
  EXPECT_EQ(text.Buffer[38], u'\0');
  EXPECT_EQ(km::control::pool_stats(kGuidTextTag).live_blocks, live_before + 1);

  GUID parsed{};
  // The formatted text must parse back to the same GUID.
  EXPECT_EQ(RtlGUIDFromString(&text, &parsed), STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(&parsed, &kNetworkClass, sizeof parsed), 0) << "the text parses back";
  RtlFreeUnicodeString(&text);
  EXPECT_EQ(km::control::pool_stats(kGuidTextTag).live_blocks, live_before);

  // A zero GUID still gives every digit, with no shortening.
  const GUID zero{};
  ASSERT_EQ(RtlStringFromGUID(zero, &text), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(text.Buffer, text.Length / sizeof(WCHAR)), u"{00000000-0000-0000-0000-000000000000}");
  RtlFreeUnicodeString(&text);
}

// When the tagged allocation fails, the result is STATUS_NO_MEMORY and the output string is not
// filled in.
TEST(RtlGuidTextTest, StringFromGUIDWithoutMemoryIsNoMemory) {
  UNICODE_STRING text{};
  // While this switch is on, allocations under this tag fail. It is turned off again before the
  // checks so later allocations succeed.
  km::control::fail_allocations(kGuidTextTag, true);
  EXPECT_EQ(RtlStringFromGUID(kNetworkClass, &text), STATUS_NO_MEMORY);
  km::control::fail_allocations(kGuidTextTag, false);
  EXPECT_EQ(text.Buffer, nullptr);
}

}  // namespace
