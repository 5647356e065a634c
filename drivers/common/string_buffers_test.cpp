/*
 * Checks the counted-string buffers. ustr_init_alloc_n returns a zero-filled buffer of exactly the
 * requested size under the Unicode owner's tag, or an emptied string when it refuses. ustr_free
 * empties the string and returns the block. ustr_dup and astr_dup copy and terminate, and are
 * tested at their largest lengths. Allocation failures are injected through km::control on a pool
 * tag and reset afterwards. Inputs are preset to non-empty values to show that each failure
 * empties them.
 */
#include "common/string_buffers.h"

#include <cstring>
#include <string>
#include <vector>

#include "km/control/pool.h"
#include "km/status.h"
#include "testing/common/mem_test_support.h"

namespace {

using mem_testing::size_class_header;
using StringBuffersTest = mem_testing::MemUtilsTest;

TEST_F(StringBuffersTest, InitAllocGivesAnEmptyStringWithAZeroedBuffer) {
  // Even a size of 0 gets a non-null buffer, and 65534 is the largest size accepted.
  for (SIZE_T size : {SIZE_T{0}, SIZE_T{2}, SIZE_T{100}, SIZE_T{65534}}) {
    SCOPED_TRACE(testing::Message() << size << " bytes");
    UNICODE_STRING string{};
    ASSERT_EQ(ustr_init_alloc_n(&string, size), STATUS_SUCCESS);
    EXPECT_EQ(string.Length, 0);
    EXPECT_EQ(string.MaximumLength, size);
    ASSERT_NE(string.Buffer, nullptr);
    EXPECT_EQ(size_class_header(string.Buffer)->owner_tag, km::pool_tag("tUSn"));
    auto* bytes = reinterpret_cast<UCHAR*>(string.Buffer);
    // The allocator's zero flag fills the whole buffer, and the test reads every byte to confirm
    // it.
    EXPECT_EQ(std::vector<UCHAR>(bytes, bytes + size), std::vector<UCHAR>(size, 0));
    ustr_free(&string);
  }
}

TEST_F(StringBuffersTest, InitAllocRefusesWhatAStringCannotDescribe) {
  // 65535 is one byte past the largest accepted size. 2^32 + 2 would become 2 if cast to USHORT
  // first, but the size is checked as a SIZE_T, so both are refused.
  for (SIZE_T size : {SIZE_T{65535}, SIZE_T{65536}, (SIZE_T{1} << 32) + 2}) {
    SCOPED_TRACE(testing::Message() << size << " bytes");
    UNICODE_STRING string{4, 6, reinterpret_cast<PWCH>(0x1234)};
    EXPECT_EQ(ustr_init_alloc_n(&string, size), STATUS_NAME_TOO_LONG);
    EXPECT_EQ(string.Length, 0);
    EXPECT_EQ(string.MaximumLength, 0);
    EXPECT_EQ(string.Buffer, nullptr);
  }
}

TEST_F(StringBuffersTest, InitAllocWithoutMemoryLeavesAnEmptyString) {
  km::control::fail_nth_allocation(km::pool_tag("tb01"), 1);
  UNICODE_STRING string{4, 6, reinterpret_cast<PWCH>(0x1234)};
  EXPECT_EQ(ustr_init_alloc_n(&string, 20), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(string.Buffer, nullptr);
  EXPECT_EQ(string.MaximumLength, 0);
  // The string is already empty, so ustr_free has no Buffer to free.
  ustr_free(&string);
}

TEST_F(StringBuffersTest, FreeEmptiesTheString) {
  UNICODE_STRING string{};
  ASSERT_EQ(ustr_init_alloc_n(&string, 5000), STATUS_SUCCESS);
  // A nonzero Length shows that ustr_free resets it too.
  string.Length = 10;
  ustr_free(&string);
  EXPECT_EQ(string.Length, 0);
  EXPECT_EQ(string.MaximumLength, 0);
  EXPECT_EQ(string.Buffer, nullptr);
  // A live block count of 0 for the tag shows the buffer went back to the pool.
  EXPECT_EQ(km::control::pool_stats(km::pool_tag("tUSn")).live_blocks, 0u);
  // A second free of the emptied string does nothing.
  ustr_free(&string);
}

TEST_F(StringBuffersTest, DupCopiesWholeCharactersAndTerminatesThem) {
  WCHAR text[] = u"abcd";
  struct Case {
    const char* why;
    USHORT source_length;  // 0xFFFF: no source
    std::u16string copied;
  };
  // Length 7 is masked down to 6 bytes, so the odd byte is dropped and three characters, abc, are
  // copied. 0xFFFF marks the case passed as a null source.
  const Case cases[] = {{"even length", 8, u"abcd"},
                        {"odd length, the half character dropped", 7, u"abc"},
                        {"empty source", 0, u""},
                        {"no source", 0xFFFF, u""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    UNICODE_STRING source{c.source_length, sizeof text, text};
    UNICODE_STRING copy{};
    ASSERT_EQ(ustr_dup(c.source_length == 0xFFFF ? nullptr : &source, &copy), STATUS_SUCCESS);
    EXPECT_EQ(copy.Length, c.copied.size() * 2);
    // Each copy gets one character of room past its text for the terminator.
    EXPECT_EQ(copy.MaximumLength, copy.Length + 2);
    EXPECT_EQ(std::u16string(copy.Buffer, copy.Length / 2), c.copied);
    EXPECT_EQ(copy.Buffer[copy.Length / 2], u'\0');
    EXPECT_NE(copy.Buffer, text);
    ustr_free(&copy);
  }
}

TEST_F(StringBuffersTest, DupOfTheLongestStringsLeavesRoomForTheTerminatorOrRefuses) {
  std::vector<WCHAR> text(32767, u'x');
  // 65532 bytes plus a 2-byte terminator make 65534, the largest accepted size, so the terminator
  // lands at index 32766.
  UNICODE_STRING source{65532, 65534, text.data()};
  UNICODE_STRING copy{};
  ASSERT_EQ(ustr_dup(&source, &copy), STATUS_SUCCESS);
  EXPECT_EQ(copy.MaximumLength, 65534);
  EXPECT_EQ(copy.Buffer[32766], u'\0');
  ustr_free(&copy);

  // 65534 bytes of text and a terminator need a buffer no UNICODE_STRING can describe.
  source.Length = 65534;
  // 65534 + 2 = 65536 is over the limit, so ustr_init_alloc_n refuses it and empties the copy.
  EXPECT_EQ(ustr_dup(&source, &copy), STATUS_NAME_TOO_LONG);
  EXPECT_EQ(copy.Buffer, nullptr);
}

TEST_F(StringBuffersTest, AstrDupCopiesAndTerminates) {
  CHAR text[] = "hello";
  STRING source{5, 6, text};
  STRING copy{};
  ASSERT_EQ(astr_dup(&source, &copy), STATUS_SUCCESS);
  EXPECT_EQ(copy.Length, 5);
  EXPECT_EQ(copy.MaximumLength, 6);
  EXPECT_STREQ(copy.Buffer, "hello");
  EXPECT_EQ(size_class_header(copy.Buffer)->owner_tag, km::pool_tag("tASn"));
  // ANSI copies are freed with gAnsiStringAlloc, the allocator astr_dup used.
  mem_free_n(&gAnsiStringAlloc, copy.Buffer);

  // A null source still gives an allocated, terminated empty string.
  ASSERT_EQ(astr_dup(nullptr, &copy), STATUS_SUCCESS);
  EXPECT_EQ(copy.Length, 0);
  EXPECT_EQ(copy.MaximumLength, 1);
  EXPECT_STREQ(copy.Buffer, "");
  mem_free_n(&gAnsiStringAlloc, copy.Buffer);
}

TEST_F(StringBuffersTest, AstrDupRefusesLengthsAbove65533) {
  std::vector<CHAR> text(65535, 'y');
  for (USHORT length : {USHORT{65533}, USHORT{65534}, USHORT{65535}}) {
    SCOPED_TRACE(testing::Message() << length << " characters");
    STRING source{length, length, text.data()};
    STRING copy{};
    // 65533 characters and a terminator fill 65534 bytes. Longer lengths are refused.
    const NTSTATUS expected = length <= 65533 ? STATUS_SUCCESS : STATUS_NAME_TOO_LONG;
    ASSERT_EQ(astr_dup(&source, &copy), expected);
    if (expected == STATUS_SUCCESS) {
      EXPECT_EQ(copy.MaximumLength, 65534);
      EXPECT_EQ(copy.Buffer[length], '\0');
      mem_free_n(&gAnsiStringAlloc, copy.Buffer);
    } else {
      EXPECT_EQ(copy.Buffer, nullptr);
    }
  }
}

TEST_F(StringBuffersTest, DupsWithoutMemoryLeaveAnEmptyTarget) {
  km::control::fail_allocations(km::pool_tag("tb01"), true);
  UNICODE_STRING unicode_copy{2, 4, reinterpret_cast<PWCH>(0x1234)};
  EXPECT_EQ(ustr_dup(nullptr, &unicode_copy), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(unicode_copy.Buffer, nullptr);
  STRING ansi_copy{2, 4, reinterpret_cast<PCHAR>(0x1234)};
  EXPECT_EQ(astr_dup(nullptr, &ansi_copy), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(ansi_copy.Buffer, nullptr);
  // Failures are turned off again so that later tests allocate normally.
  km::control::fail_allocations(km::pool_tag("tb01"), false);
}

}  // namespace
