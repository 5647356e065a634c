#include "support/unicode_conv.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/log.h"
#include "common/string_buffers.h"
#include "km/control/pool.h"
#include "km/control/routine_failures.h"
#include "km/control/system.h"
#include "km/irql.h"
#include "km/status.h"
#include "testing/common/log_mask.h"
#include "testing/common/mem_test_support.h"

namespace {

// The library's memory started; the module is started by each case, once it has picked the OEM
// code page.
class UnicodeConvTest : public mem_testing::MemUtilsTest {
 protected:
  void SetUp() override {
    MemUtilsTest::SetUp();
    saved_mask_ = common_testing::set_log_mask(LOG_LEVEL_ERR);
  }
  void TearDown() override {
    Cleanup_UnicodeConv();
    common_testing::set_log_mask(saved_mask_);
    MemUtilsTest::TearDown();
  }

  static void start_on_page(UINT page) {
    ASSERT_TRUE(km::control::set_oem_code_page(page));
    ASSERT_EQ(Initialize_UnicodeConv(), STATUS_SUCCESS);
  }

  // The text converted at `irql`; empty with a failure of the test when the conversion fails.
  static std::u16string convert_at(KIRQL irql, std::string_view text) {
    UNICODE_STRING converted{};
    KIRQL old_irql;
    KeRaiseIrql(irql, &old_irql);
    const NTSTATUS status = conv_oem_to_ustr_n(text.data(), text.size(), &converted);
    KeLowerIrql(old_irql);
    EXPECT_EQ(status, STATUS_SUCCESS);
    if (!NT_SUCCESS(status)) return {};
    EXPECT_GE(converted.MaximumLength, converted.Length + sizeof(WCHAR));
    EXPECT_EQ(converted.Buffer[converted.Length / sizeof(WCHAR)], u'\0');
    std::u16string units(converted.Buffer, converted.Length / sizeof(WCHAR));
    ustr_free(&converted);
    return units;
  }

  // A conversion of `length` bytes of 'a' at `irql`: its status, the string freed.
  static NTSTATUS convert_long_at(KIRQL irql, SIZE_T length, char byte = 'a') {
    const std::string text(length, byte);
    UNICODE_STRING converted{};
    KIRQL old_irql;
    KeRaiseIrql(irql, &old_irql);
    const NTSTATUS status = conv_oem_to_ustr_n(text.data(), text.size(), &converted);
    KeLowerIrql(old_irql);
    if (NT_SUCCESS(status)) ustr_free(&converted);
    return status;
  }

 private:
  ULONG saved_mask_ = 0;
};

TEST_F(UnicodeConvTest, BothWaysConvertByTheSystemsPageWhenItHasNotChanged) {
  start_on_page(437);
  for (KIRQL irql : {PASSIVE_LEVEL, APC_LEVEL, DISPATCH_LEVEL}) {
    EXPECT_EQ(convert_at(irql, "Az\x80\xE1\xFF"), u"Az\u00C7\u00DF\u00A0") << int(irql);
    EXPECT_EQ(convert_at(irql, ""), u"") << int(irql);
  }
}

TEST_F(UnicodeConvTest, TheTableServesAboveApcLevelAndTheSystemBelow) {
  start_on_page(437);
  ASSERT_TRUE(km::control::set_oem_code_page(866));  // the system's page changes after start-up
  EXPECT_EQ(convert_at(PASSIVE_LEVEL, "a\x80\xE0"), u"a\u0410\u0440");
  EXPECT_EQ(convert_at(APC_LEVEL, "a\x80\xE0"), u"a\u0410\u0440");
  EXPECT_EQ(convert_at(DISPATCH_LEVEL, "a\x80\xE0"), u"a\u00C7\u03B1");  // the table keeps 437
  ASSERT_TRUE(km::control::fail_routine("RtlOemToUnicodeN", STATUS_UNSUCCESSFUL));
  EXPECT_EQ(convert_at(DISPATCH_LEVEL, "a\x80"), u"a\u00C7");  // the system is not asked
}

TEST_F(UnicodeConvTest, AMultiBytePageLeavesTheTableAllQuestionMarks) {
  start_on_page(932);
  std::string upper_half;
  for (int byte = 0x80; byte <= 0xFF; ++byte) upper_half.push_back(static_cast<char>(byte));
  EXPECT_EQ(convert_at(DISPATCH_LEVEL, "a" + upper_half), u"a" + std::u16string(128, u'?'));
  // The system takes a lead byte and its trail byte as one character.
  EXPECT_EQ(convert_at(PASSIVE_LEVEL, "a\x82\xA0z"), u"a?z");
}

TEST_F(UnicodeConvTest, AFailedTableConversionIsLoggedAndTheModuleStillStarts) {
  ASSERT_TRUE(km::control::fail_routine("RtlOemToUnicodeN", STATUS_INSUFFICIENT_RESOURCES));
  start_on_page(437);
  ASSERT_TRUE(km::control::fail_routine("RtlOemToUnicodeN", STATUS_SUCCESS));
  EXPECT_EQ(convert_at(DISPATCH_LEVEL, "a\x80\xFF"), u"a??");
  const auto lines = debug_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("err  | RtlOemToUnicodeN failed: 0xC000009A"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("err  | Initialize_UnicodeConv failed: 0xC000009A"), std::string::npos) << lines[1];
}

TEST_F(UnicodeConvTest, FailuresLeaveTheStringAsItWasAndFreeWhatWasTaken) {
  start_on_page(437);
  WCHAR held[] = u"held";
  UNICODE_STRING converted{8, 10, held};
  const auto expect_untouched = [&] {
    EXPECT_EQ(converted.Buffer, held);
    EXPECT_EQ(converted.Length, 8);
    EXPECT_EQ(converted.MaximumLength, 10);
  };

  ASSERT_TRUE(km::control::fail_routine("RtlOemToUnicodeN", STATUS_UNSUCCESSFUL));
  EXPECT_EQ(conv_oem_to_ustr_n("abc", 3, &converted), STATUS_UNSUCCESSFUL);  // its buffer is freed
  expect_untouched();
  ASSERT_TRUE(km::control::fail_routine("RtlOemToUnicodeN", STATUS_SUCCESS));

  km::control::fail_all_allocations(true);
  for (KIRQL irql : {PASSIVE_LEVEL, DISPATCH_LEVEL}) {
    KIRQL old_irql;
    KeRaiseIrql(irql, &old_irql);
    EXPECT_EQ(conv_oem_to_ustr_n("abc", 3, &converted), STATUS_INSUFFICIENT_RESOURCES) << int(irql);
    KeLowerIrql(old_irql);
    expect_untouched();
  }
  km::control::fail_all_allocations(false);

  EXPECT_EQ(conv_oem_to_ustr_n(nullptr, 1, &converted), STATUS_INVALID_PARAMETER);
  expect_untouched();
  EXPECT_EQ(conv_oem_to_ustr_n("abc", 3, nullptr), STATUS_INVALID_PARAMETER);
}

// A UNICODE_STRING holds 65534 bytes. The table's buffer is two bytes a character and one more
// character; the system's is the size it computes (with a terminator) and two bytes more. A longer
// conversion is refused, never given a size or length that wrapped.
TEST_F(UnicodeConvTest, TextsTooLongForAUnicodeStringAreRefused) {
  start_on_page(437);
  EXPECT_EQ(convert_long_at(DISPATCH_LEVEL, 32766), STATUS_SUCCESS);
  EXPECT_EQ(convert_long_at(DISPATCH_LEVEL, 32767), STATUS_NAME_TOO_LONG);
  EXPECT_EQ(convert_long_at(PASSIVE_LEVEL, 32765), STATUS_SUCCESS);
  EXPECT_EQ(convert_long_at(PASSIVE_LEVEL, 32766), STATUS_NAME_TOO_LONG);
  for (KIRQL irql : {PASSIVE_LEVEL, DISPATCH_LEVEL}) {
    EXPECT_EQ(convert_long_at(irql, 65536 + 3), STATUS_NAME_TOO_LONG) << int(irql);  // 16 bits: 3
  }
  // Sizes that wrap at 32 bits are refused before a byte is read.
  const char byte = 'a';
  UNICODE_STRING converted{};
  for (SIZE_T length : {SIZE_T{1} << 31, (SIZE_T{1} << 32) + 1, ~SIZE_T{0}}) {
    for (KIRQL irql : {PASSIVE_LEVEL, DISPATCH_LEVEL}) {
      KIRQL old_irql;
      KeRaiseIrql(irql, &old_irql);
      EXPECT_EQ(conv_oem_to_ustr_n(&byte, length, &converted), STATUS_NAME_TOO_LONG) << length;
      KeLowerIrql(old_irql);
    }
  }
  EXPECT_EQ(converted.Buffer, nullptr);
}

TEST_F(UnicodeConvTest, OnAMultiBytePageTheSystemMeasuresTheText) {
  start_on_page(932);
  // Pairs of bytes are single characters there.
  EXPECT_EQ(convert_long_at(PASSIVE_LEVEL, 40000, '\x82'), STATUS_SUCCESS);
  EXPECT_EQ(convert_long_at(PASSIVE_LEVEL, 65530, '\x82'), STATUS_SUCCESS);  // 32765 characters
  EXPECT_EQ(convert_long_at(PASSIVE_LEVEL, 65532, '\x82'), STATUS_NAME_TOO_LONG);
  EXPECT_EQ(convert_long_at(PASSIVE_LEVEL, 65536, '\x82'), STATUS_NAME_TOO_LONG);
  // Above APC_LEVEL every byte is a character of its own.
  EXPECT_EQ(convert_long_at(DISPATCH_LEVEL, 40000, '\x82'), STATUS_NAME_TOO_LONG);
}

}  // namespace
