/*
 * Checks the registry helpers against the registry that the tests fill and change through
 * platform::registry(). Each test creates the Parameters key of the driver Test and holds it open
 * for reading in key_. put writes one value under that key, and the table tests overwrite the same
 * value name once per case. The open and query helpers are expected to clear their output before
 * failing, which the tests show by filling it with a sentinel first.
 */
#include "common/registry_helpers.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/registry.h"
#include "common/string_buffers.h"
#include "km/control/pool.h"
#include "km/object.h"
#include "km/registry.h"
#include "testing/common/mem_test_support.h"

namespace {

using platform::RegType;

// The service key of the driver "Test", the library's own in these tests.
constexpr std::u16string_view kServiceKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Test";
constexpr std::u16string_view kParametersKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Test\\Parameters";

// Wraps a view that has no terminating zero: Length and MaximumLength are both its size in bytes,
// two per character. The const_cast is only there because Buffer is not const. The USHORT casts
// need the text to be under 32768 characters.
UNICODE_STRING counted(std::u16string_view text) {
  return {static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2), const_cast<PWCH>(text.data())};
}

std::u16string text_of(const UNICODE_STRING& string) { return std::u16string(string.Buffer, string.Length / 2); }

// A fresh kernel and registry with the allocators started; the Parameters key exists and the
// test holds it open for reading.
class RegistryHelpersTest : public mem_testing::MemUtilsTest {
 protected:
  void SetUp() override {
    MemUtilsTest::SetUp();
    // Requiring Created, not just success, means each test starts with a key that has no values.
    ASSERT_EQ(platform::registry().create_key(kParametersKey), platform::RegStatus::Created);
    UNICODE_STRING path = counted(kParametersKey);
    ASSERT_EQ(RegOpenKeyRead(&key_, &path), STATUS_SUCCESS);
  }
  void TearDown() override {
    if (key_ != nullptr) ZwClose(key_);
    MemUtilsTest::TearDown();
  }

  static void put(std::u16string_view name, RegType type, std::vector<std::uint8_t> data) {
    ASSERT_EQ(platform::registry().put_value(kParametersKey, name, type, data), platform::RegStatus::Ok);
  }

  HANDLE key_ = nullptr;
};

// The suffix, backslash and Parameters, adds 11 characters or 22 bytes. The allocation holds two
// more for the terminating zero, which is written too, and opening the result shows the path works
// as it is.
TEST_F(RegistryHelpersTest, ParametersKeyPath) {
  UNICODE_STRING service = counted(kServiceKey);
  UNICODE_STRING parameters{};
  ASSERT_EQ(BuildParametersKeyPath(&service, &parameters), STATUS_SUCCESS);
  EXPECT_EQ(text_of(parameters), kParametersKey);
  EXPECT_EQ(parameters.MaximumLength, parameters.Length + 2) << "room for the path and its terminating zero";
  EXPECT_EQ(parameters.Buffer[parameters.Length / 2], u'\0');
  HANDLE key = nullptr;
  EXPECT_EQ(RegOpenKeyRead(&key, &parameters), STATUS_SUCCESS) << "the path opens the key";
  ZwClose(key);
  ustr_free(&parameters);
}

TEST_F(RegistryHelpersTest, ParametersKeyPathFailures) {
  UNICODE_STRING parameters{};
  EXPECT_EQ(BuildParametersKeyPath(nullptr, &parameters), STATUS_INVALID_PARAMETER);
  UNICODE_STRING service = counted(kServiceKey);
  EXPECT_EQ(BuildParametersKeyPath(&service, nullptr), STATUS_INVALID_PARAMETER);
  // 32760 characters are 65520 bytes. With the 22-byte suffix and the 2-byte zero that is 65544,
  // past what a USHORT length holds, and the output gets no buffer.
  std::u16string long_path(32760, u'x');
  UNICODE_STRING too_long = counted(long_path);
  EXPECT_EQ(BuildParametersKeyPath(&too_long, &parameters), STATUS_NAME_TOO_LONG)
      << "a path the suffix would push past what a UNICODE_STRING holds";
  EXPECT_EQ(parameters.Buffer, nullptr);
}

TEST_F(RegistryHelpersTest, OpenKeyRead) {
  std::u16string other_case(kParametersKey);
  // Lowercase ASCII letters become uppercase by subtracting 32. The key still opens because
  // RegOpenKeyRead asks for a case-insensitive name.
  for (char16_t& c : other_case) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  UNICODE_STRING path = counted(other_case);
  HANDLE key = nullptr;
  ASSERT_EQ(RegOpenKeyRead(&key, &path), STATUS_SUCCESS) << "names compare without regard to case";
  ULONG data = 1;
  UNICODE_STRING name = counted(u"Written");
  EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &data, sizeof data), STATUS_ACCESS_DENIED) << "read access only";
  ZwClose(key);

  // A non-null sentinel handle shows that each failure writes nullptr to it, even the null-path
  // case, which clears it before checking the path.
  key = reinterpret_cast<HANDLE>(0x1234);
  EXPECT_EQ(RegOpenKeyRead(&key, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(key, nullptr) << "a null path clears the handle";
  UNICODE_STRING missing = counted(u"\\Registry\\Machine\\System\\Missing");
  key = reinterpret_cast<HANDLE>(0x1234);
  EXPECT_EQ(RegOpenKeyRead(&key, &missing), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(RegOpenKeyRead(nullptr, &path), STATUS_INVALID_PARAMETER);
}

struct DwordCase {
  const char* why;
  RegType type;
  std::vector<std::uint8_t> data;
  NTSTATUS status;
  ULONG value;
};

// The partial-information answer has room for 8 data bytes. Four to 8 bytes of REG_DWORD or
// REG_BINARY give their first four bytes, so {1, 2, 3, 4, 5, 6} reads as 0x04030201. Fewer than 4
// bytes is an invalid parameter and more than 8 an overflow. The type is checked before the
// length, so a 10-byte REG_SZ fails on type.
const DwordCase kDwordCases[] = {
    {"a REG_DWORD", RegType::Dword, {7, 0, 0, 0}, STATUS_SUCCESS, 7},
    {"a REG_SZ", RegType::Sz, {u'a', 0, 0, 0}, STATUS_INVALID_PARAMETER, 0},
    {"a REG_SZ longer than 8 bytes: the type decides",
     RegType::Sz,
     {u'a', 0, u'b', 0, u'c', 0, u'd', 0, 0, 0},
     STATUS_INVALID_PARAMETER,
     0},
    {"a REG_QWORD", RegType::Qword, {1, 0, 0, 0, 0, 0, 0, 0}, STATUS_INVALID_PARAMETER, 0},
    {"REG_BINARY of 4 bytes", RegType::Binary, {1, 2, 3, 4}, STATUS_SUCCESS, 0x04030201},
    {"REG_BINARY of 6 bytes: the first 4", RegType::Binary, {1, 2, 3, 4, 5, 6}, STATUS_SUCCESS, 0x04030201},
    {"REG_BINARY of 8 bytes: the first 4", RegType::Binary, {1, 2, 3, 4, 5, 6, 7, 8}, STATUS_SUCCESS, 0x04030201},
    {"REG_BINARY of 3 bytes", RegType::Binary, {1, 2, 3}, STATUS_INVALID_PARAMETER, 0},
    {"REG_BINARY of nothing", RegType::Binary, {}, STATUS_INVALID_PARAMETER, 0},
    {"REG_BINARY of 9 bytes", RegType::Binary, {1, 2, 3, 4, 5, 6, 7, 8, 9}, STATUS_BUFFER_OVERFLOW, 0},
    {"a REG_DWORD of 2 bytes", RegType::Dword, {1, 2}, STATUS_INVALID_PARAMETER, 0},
    {"a REG_DWORD of 12 bytes", RegType::Dword, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, STATUS_BUFFER_OVERFLOW, 0},
};

TEST_F(RegistryHelpersTest, DwordByValueType) {
  for (const DwordCase& c : kDwordCases) {
    SCOPED_TRACE(c.why);
    put(u"Value", c.type, c.data);
    // Sentinel: every case, failing or not, must leave exactly the expected value, which is 0 on
    // failure.
    ULONG value = 0xDEADBEEF;
    EXPECT_EQ(RegQueryDwordValue(key_, u"Value", &value), c.status);
    EXPECT_EQ(value, c.value);
  }
}

TEST_F(RegistryHelpersTest, DwordMissingOrDefaultOrNull) {
  ULONG value = 0xDEADBEEF;
  // 1 is the status the helper returns for a missing value, and the value is zeroed all the same.
  EXPECT_EQ(RegQueryDwordValue(key_, u"Missing", &value), 1) << "missing is told apart from failing";
  EXPECT_EQ(value, 0u);
  // A null name becomes the empty name, which is the key's default value; it is missing until the
  // empty-named value is put.
  EXPECT_EQ(RegQueryDwordValue(key_, nullptr, &value), 1) << "no default value yet";
  put(u"", RegType::Dword, {9, 0, 0, 0});
  EXPECT_EQ(RegQueryDwordValue(key_, nullptr, &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 9u) << "a null name reads the default value";
  value = 0xDEADBEEF;
  EXPECT_EQ(RegQueryDwordValue(nullptr, u"Value", &value), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(RegQueryDwordValue(key_, u"Value", nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(RegistryHelpersTest, DwordOfADeletedKeyFails) {
  // key_ was opened before the delete. The query through it passes STATUS_KEY_DELETED on, and the
  // value was already zeroed on entry.
  ASSERT_EQ(platform::registry().delete_key(kParametersKey), platform::RegStatus::Ok);
  ULONG value = 0xDEADBEEF;
  EXPECT_EQ(RegQueryDwordValue(key_, u"Value", &value), STATUS_KEY_DELETED);
  EXPECT_EQ(value, 0u);
}

struct StringCase {
  const char* why;
  RegType type;
  std::vector<std::uint8_t> data;
  NTSTATUS status;
};

// Length is the stored data length, so a REG_SZ's own zero is counted: abc and its zero give
// Length 8 and MaximumLength 10. Odd or empty data is kept byte for byte, and only REG_SZ,
// REG_EXPAND_SZ and REG_BINARY are accepted.
const StringCase kStringCases[] = {
    {"REG_SZ, its stored zero counted", RegType::Sz, {u'a', 0, u'b', 0, u'c', 0, 0, 0}, STATUS_SUCCESS},
    {"REG_EXPAND_SZ, not expanded", RegType::ExpandSz, {u'%', 0, u'W', 0, u'%', 0, 0, 0}, STATUS_SUCCESS},
    {"REG_BINARY", RegType::Binary, {0x41, 0, 0x42, 0}, STATUS_SUCCESS},
    {"REG_BINARY of an odd length", RegType::Binary, {1, 2, 3}, STATUS_SUCCESS},
    {"REG_SZ with no data", RegType::Sz, {}, STATUS_SUCCESS},
    {"REG_DWORD", RegType::Dword, {1, 0, 0, 0}, STATUS_INVALID_PARAMETER},
    {"REG_MULTI_SZ", RegType::MultiSz, {u'a', 0, 0, 0, 0, 0}, STATUS_INVALID_PARAMETER},
};

TEST_F(RegistryHelpersTest, StringByValueType) {
  for (const StringCase& c : kStringCases) {
    SCOPED_TRACE(c.why);
    put(u"Value", c.type, c.data);
    // The non-empty sentinel shows that the helper overwrites the output with an empty string
    // before anything can fail.
    UNICODE_STRING value{5, 5, reinterpret_cast<PWCH>(0x1234)};
    ASSERT_EQ(RegQueryStringValue(key_, u"Value", &value), c.status);
    if (c.status != STATUS_SUCCESS) {
      EXPECT_EQ(value.Buffer, nullptr);
      EXPECT_EQ(value.Length, 0);
      EXPECT_EQ(value.MaximumLength, 0);
      continue;
    }
    ASSERT_NE(value.Buffer, nullptr);
    EXPECT_EQ(value.Length, c.data.size());
    EXPECT_EQ(value.MaximumLength, c.data.size() + 2);
    EXPECT_EQ(std::vector<std::uint8_t>(reinterpret_cast<UCHAR*>(value.Buffer),
                                        reinterpret_cast<UCHAR*>(value.Buffer) + value.Length),
              c.data);
    const auto* after = reinterpret_cast<UCHAR*>(value.Buffer) + value.Length;
    EXPECT_EQ(after[0], 0);
    EXPECT_EQ(after[1], 0) << "a zero character after the data";
    ustr_free(&value);
  }
}

TEST_F(RegistryHelpersTest, StringLargerThanTheFirstBuffer) {
  // 5000 characters plus the stored zero are 10002 bytes. The first query, sized for the header
  // alone, reports the length it needs, and the second reads it all.
  std::u16string long_text(5000, u'x');
  put(u"Long", RegType::Sz, platform::sz_data(long_text));
  UNICODE_STRING value{};
  ASSERT_EQ(RegQueryStringValue(key_, u"Long", &value), STATUS_SUCCESS);
  EXPECT_EQ(value.Length, (long_text.size() + 1) * 2);
  EXPECT_EQ(text_of(value).substr(0, long_text.size()), long_text);
  ustr_free(&value);
}

TEST_F(RegistryHelpersTest, StringMissingOrDefaultOrNull) {
  UNICODE_STRING value{5, 5, reinterpret_cast<PWCH>(0x1234)};
  EXPECT_EQ(RegQueryStringValue(key_, u"Missing", &value), 1);
  EXPECT_EQ(value.Buffer, nullptr);
  EXPECT_EQ(value.Length, 0);
  put(u"", RegType::Sz, platform::sz_data(u"default"));
  ASSERT_EQ(RegQueryStringValue(key_, nullptr, &value), STATUS_SUCCESS);
  // The stored zero is part of the result, hence eight characters for seven letters.
  EXPECT_EQ(text_of(value), std::u16string(u"default", 8));
  ustr_free(&value);
  value = UNICODE_STRING{5, 5, reinterpret_cast<PWCH>(0x1234)};
  EXPECT_EQ(RegQueryStringValue(nullptr, u"Value", &value), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(value.Buffer, nullptr);
  EXPECT_EQ(RegQueryStringValue(key_, u"Value", nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(RegistryHelpersTest, StringTooLongForAUnicodeString) {
  // The output asks for the data plus a 2-byte zero. 65533 bytes make 65535, which is refused as
  // too long, while 65532 bytes make 65534, the largest shown here to succeed.
  put(u"Huge", RegType::Binary, std::vector<std::uint8_t>(65533, 1));
  UNICODE_STRING value{};
  EXPECT_EQ(RegQueryStringValue(key_, u"Huge", &value), STATUS_NAME_TOO_LONG);
  EXPECT_EQ(value.Buffer, nullptr);
  put(u"Largest", RegType::Binary, std::vector<std::uint8_t>(65532, 1));
  ASSERT_EQ(RegQueryStringValue(key_, u"Largest", &value), STATUS_SUCCESS);
  EXPECT_EQ(value.Length, 65532);
  EXPECT_EQ(value.MaximumLength, 65534);
  ustr_free(&value);
}

TEST_F(RegistryHelpersTest, StringAllocationFailureLeavesItEmpty) {
  put(u"Value", RegType::Sz, platform::sz_data(u"abc"));
  // With allocations under this tag failing, the helper reports the failure and leaves the output
  // empty. Failures are reset straight after the call, so nothing after it is affected.
  km::control::fail_allocations(km::pool_tag("tb01"), true);  // the size class of a short string
  UNICODE_STRING value{};
  EXPECT_EQ(RegQueryStringValue(key_, u"Value", &value), STATUS_INSUFFICIENT_RESOURCES);
  km::control::reset_pool_failures();
  EXPECT_EQ(value.Buffer, nullptr);
  EXPECT_EQ(value.Length, 0);
}

}  // namespace
