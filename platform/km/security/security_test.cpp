/*
 * Tests the kernel's SID routines, the token queries and the checks on token handles, each against
 * a running test kernel from KernelTest. SIDs come from text through km::control::parse_sid, so
 * the parser and RtlConvertSidToUnicodeString check each other. Tokens come from
 * km::control::create_token and are reached either by pointer (SeQueryInformationToken) or through
 * a handle from ObOpenObjectByPointer (ZwQueryInformationToken). Allocation failures are forced by
 * pool tag with km::control::fail_nth_allocation, and a death test checks the IRQL rule on token
 * queries.
 */
#include "km/security.h"

#include <cstring>
#include <string>
#include <vector>

#include "km/control/pool.h"
#include "km/control/security.h"
#include "km/irql.h"
#include "km/pool.h"
#include "km/rtl.h"
#include "km/status.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

using SecurityTest = testing_support::KernelTest;

// Parses SID text for a test's input; on a parse failure it records a test failure and returns an
// empty vector, so the caller gets no exception from value().
std::vector<UCHAR> sid_bytes(std::string_view text) {
  std::optional<std::vector<UCHAR>> sid = km::control::parse_sid(text);
  EXPECT_TRUE(sid.has_value()) << text;
  return sid.value_or(std::vector<UCHAR>{});
}

// Length counts bytes, so dividing by sizeof(WCHAR) gives the units; the copy stops there and
// never relies on a terminator.
std::u16string unicode_text(const UNICODE_STRING& string) {
  return std::u16string(string.Buffer, string.Length / sizeof(WCHAR));
}

// --- SIDs ---------------------------------------------------------------------------------------

struct SidShape {
  // name becomes the suffix of the test's name; revision and sub_authorities go into the SID
  // header; valid and length are the expected results.
  const char* name;
  UCHAR revision;
  UCHAR sub_authorities;
  bool valid;
  ULONG length;
};

class SecuritySidShapeTest : public SecurityTest, public ::testing::WithParamInterface<SidShape> {};

TEST_P(SecuritySidShapeTest, ValidityAndLength) {
  const SidShape& c = GetParam();
  // 88 bytes has room for 20 sub-authorities, so even the 16-sub-authority case stays inside the
  // buffer when the routines read or measure it.
  alignas(ULONG) UCHAR sid[8 + 4 * 20] = {};
  // Only the header is written: byte 0 is the revision, byte 1 the count, and bytes 2-7 the
  // identifier authority, whose last byte becomes 5. The sub-authorities stay zero.
  sid[0] = c.revision;
  sid[1] = c.sub_authorities;
  sid[7] = 5;
  EXPECT_EQ(RtlValidSid(sid), c.valid ? TRUE : FALSE);
  EXPECT_EQ(RtlLengthSid(sid), c.length) << "the length follows the count, valid or not";
  // The length is 8 + 4 * count: 0 gives 8, 1 gives 12, 5 gives 28, 15 gives 68 and 16 gives 72,
  // the last one even though that SID is invalid.
  EXPECT_EQ(RtlLengthRequiredSid(c.sub_authorities), c.length);
}

INSTANTIATE_TEST_SUITE_P(Security, SecuritySidShapeTest,
                         ::testing::Values(SidShape{"NoSubAuthority", 1, 0, true, 8},  // S-1-5
                                           SidShape{"LocalSystem", 1, 1, true, 12},    // S-1-5-18
                                           SidShape{"DomainUser", 1, 5, true, 28},     // S-1-5-21-a-b-c-rid
                                           SidShape{"Longest", 1, 15, true, 68},       // SECURITY_MAX_SID_SIZE
                                           SidShape{"TooManySubAuthorities", 1, 16, false, 72},
                                           SidShape{"RevisionZero", 0, 1, false, 12},
                                           SidShape{"RevisionTwo", 2, 1, false, 12}),
                         [](const ::testing::TestParamInfo<SidShape>& param) { return param.param.name; });

TEST_F(SecurityTest, NullIsNotAValidSid) { EXPECT_EQ(RtlValidSid(nullptr), FALSE); }

TEST_F(SecurityTest, InitializeAndFillASid) {
  // 16 bytes fits exactly a SID with two sub-authorities: 8 + 2 * 4.
  alignas(ULONG) UCHAR sid[16];
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  ASSERT_EQ(RtlInitializeSid(sid, &nt, 2), STATUS_SUCCESS);
  *RtlSubAuthoritySid(sid, 0) = SECURITY_BUILTIN_DOMAIN_RID;
  *RtlSubAuthoritySid(sid, 1) = DOMAIN_ALIAS_RID_ADMINS;
  EXPECT_EQ(*RtlSubAuthorityCountSid(sid), 2);
  // Value[5] is the last of the six authority bytes, the one that holds SECURITY_NT_AUTHORITY's 5.
  EXPECT_EQ(RtlIdentifierAuthoritySid(sid)->Value[5], 5);
  // The SID built field by field has to match the parser's bytes for the same text, byte for byte.
  EXPECT_EQ(std::vector<UCHAR>(sid, sid + RtlLengthSid(sid)), sid_bytes("S-1-5-32-544"));
  // A count one above the maximum is refused before anything is written for it.
  EXPECT_EQ(RtlInitializeSid(sid, &nt, SID_MAX_SUB_AUTHORITIES + 1), STATUS_INVALID_PARAMETER);
}

TEST_F(SecurityTest, EqualAndCopy) {
  std::vector<UCHAR> system = sid_bytes("S-1-5-18");
  std::vector<UCHAR> service = sid_bytes("S-1-5-19");
  std::vector<UCHAR> longer = sid_bytes("S-1-5-18-0");
  EXPECT_TRUE(RtlEqualSid(system.data(), system.data()));
  EXPECT_FALSE(RtlEqualSid(system.data(), service.data()));
  // S-1-5-18-0 has a count of 2 against 1, so the lengths differ and the SIDs are unequal even
  // though the extra value is zero.
  EXPECT_FALSE(RtlEqualSid(system.data(), longer.data())) << "a trailing zero sub-authority still counts";

  alignas(ULONG) UCHAR copy[12] = {};
  // S-1-5-18 needs 12 bytes, so a length of 11 is one short.
  EXPECT_EQ(RtlCopySid(11, copy, system.data()), STATUS_BUFFER_TOO_SMALL);
  ASSERT_EQ(RtlCopySid(sizeof copy, copy, system.data()), STATUS_SUCCESS);
  EXPECT_TRUE(RtlEqualSid(copy, system.data()));
}

// SIDs sit inside records at any offset; nothing may assume they are aligned.
TEST_F(SecurityTest, SidsNeedNoAlignment) {
  const std::vector<UCHAR> sid = sid_bytes("S-1-5-21-7-8-9");
  alignas(8) UCHAR record[64] = {};
  // The record is 8-aligned, so record + 1 is an odd address; each routine below has to read the
  // SID from it without relying on alignment.
  UCHAR* odd = record + 1;
  std::memcpy(odd, sid.data(), sid.size());
  EXPECT_TRUE(RtlValidSid(odd));
  // Four sub-authorities (21, 7, 8, 9): 8 + 4 * 4 = 24.
  EXPECT_EQ(RtlLengthSid(odd), 24u);
  EXPECT_TRUE(RtlEqualSid(odd, const_cast<UCHAR*>(sid.data())));
  UNICODE_STRING text{};
  // TRUE has the routine allocate the text, which RtlFreeUnicodeString releases afterwards.
  ASSERT_EQ(RtlConvertSidToUnicodeString(&text, odd, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(unicode_text(text), u"S-1-5-21-7-8-9");
  RtlFreeUnicodeString(&text);
}

struct SidText {
  const char* text;
  bool parses;
};

class SecuritySidTextTest : public SecurityTest, public ::testing::WithParamInterface<SidText> {};

// What parses converts back to the same text: the conversion and the parser agree.
TEST_P(SecuritySidTextTest, ParseAndConvertBack) {
  // A parse succeeds or fails exactly as the parameter says; on a failure there is nothing to
  // convert back.
  const std::optional<std::vector<UCHAR>> sid = km::control::parse_sid(GetParam().text);
  ASSERT_EQ(sid.has_value(), GetParam().parses) << GetParam().text;
  if (!sid) return;
  UNICODE_STRING text{};
  ASSERT_EQ(RtlConvertSidToUnicodeString(&text, const_cast<UCHAR*>(sid->data()), TRUE), STATUS_SUCCESS);
  const std::string expected = GetParam().text;
  // The texts are ASCII, so widening each char gives the expected UTF-16.
  EXPECT_EQ(unicode_text(text), std::u16string(expected.begin(), expected.end()));
  // The unit just past Length must be zero, so the allocation is at least one unit larger than the
  // text.
  EXPECT_EQ(text.Buffer[text.Length / sizeof(WCHAR)], u'\0') << "an allocated string is terminated";
  RtlFreeUnicodeString(&text);
}

// The authority above 32 bits comes back in the same hex form. 17 sub-authorities is one over the
// maximum, and 4294967296 does not fit in a 32-bit sub-authority. Empty fields, trailing junk, a
// revision other than 1 and a missing authority are all refused.
INSTANTIATE_TEST_SUITE_P(Security, SecuritySidTextTest,
                         ::testing::Values(SidText{"S-1-5-18", true}, SidText{"S-1-5", true},
                                           SidText{"S-1-5-21-3623811015-3361044348-30300820-1013", true},
                                           SidText{"S-1-1-0", true}, SidText{"S-1-4294967295-4294967295", true},
                                           SidText{"S-1-0x010000000000-7", true},  // authority above 32 bits
                                           SidText{"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", true},
                                           SidText{"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", false},
                                           SidText{"S-2-5-18", false}, SidText{"X-1-5-18", false},
                                           SidText{"S-1-5-4294967296", false}, SidText{"S-1-5-", false},
                                           SidText{"S-1--18", false}, SidText{"S-1-5-18x", false},
                                           SidText{"S-1", false}, SidText{"", false}));

TEST_F(SecurityTest, ConvertIntoTheCallersBuffer) {
  std::vector<UCHAR> sid = sid_bytes("S-1-5-18");
  WCHAR room[8];
  // MaximumLength counts bytes, so 14 gives seven units, but "S-1-5-18" has eight.
  UNICODE_STRING text{0, 14, room};  // seven units: one short
  EXPECT_EQ(RtlConvertSidToUnicodeString(&text, sid.data(), FALSE), STATUS_BUFFER_OVERFLOW);
  // 16 bytes holds the eight units exactly, so the caller's buffer needs no room for a terminator.
  text.MaximumLength = 16;
  ASSERT_EQ(RtlConvertSidToUnicodeString(&text, sid.data(), FALSE), STATUS_SUCCESS);
  EXPECT_EQ(unicode_text(text), u"S-1-5-18");

  // Revision 2 makes the SID invalid, and the conversion reports that instead of writing text.
  sid[0] = 2;
  EXPECT_EQ(RtlConvertSidToUnicodeString(&text, sid.data(), FALSE), STATUS_INVALID_SID);
}

TEST_F(SecurityTest, ConvertReportsAnAllocationFailure) {
  std::vector<UCHAR> sid = sid_bytes("S-1-5-18");
  // The next allocation tagged RtlS is made to fail, which is the allocation the conversion makes
  // for the text.
  km::control::fail_nth_allocation(km::pool_tag("RtlS"), 1);
  UNICODE_STRING text{};
  EXPECT_EQ(RtlConvertSidToUnicodeString(&text, sid.data(), TRUE), STATUS_NO_MEMORY);
  // On that failure the string is left without a buffer, so the caller has nothing to free.
  EXPECT_EQ(text.Buffer, nullptr);
}

// --- Tokens -------------------------------------------------------------------------------------

TEST_F(SecurityTest, SeQueryInformationTokenAllocatesTheUser) {
  PACCESS_TOKEN token = km::control::create_token("S-1-5-21-1-2-3-1001");
  ASSERT_NE(token, nullptr);
  PVOID information = nullptr;
  // The result is one pool allocation holding the TOKEN_USER with the SID right after it, so the
  // single ExFreePool below releases both.
  ASSERT_EQ(SeQueryInformationToken(token, TokenUser, &information), STATUS_SUCCESS);
  const auto* user = static_cast<const TOKEN_USER*>(information);
  EXPECT_EQ(user->User.Sid, static_cast<const UCHAR*>(information) + sizeof(TOKEN_USER)) << "the SID follows";
  EXPECT_TRUE(RtlValidSid(user->User.Sid));
  std::vector<UCHAR> expected = sid_bytes("S-1-5-21-1-2-3-1001");
  EXPECT_TRUE(RtlEqualSid(user->User.Sid, expected.data()));
  ExFreePool(information);

  // Only TokenUser is served; other classes are refused as not supported.
  EXPECT_EQ(SeQueryInformationToken(token, TokenPrivileges, &information), STATUS_NOT_SUPPORTED);
  ObDereferenceObject(token);
}

TEST_F(SecurityTest, SeQueryInformationTokenReportsAnAllocationFailure) {
  PACCESS_TOKEN token = km::control::create_token("S-1-5-18");
  // Here the tag is SeTi, which belongs to the query's allocation; on the failure the out pointer
  // stays null.
  km::control::fail_nth_allocation(km::pool_tag("SeTi"), 1);
  PVOID information = nullptr;
  EXPECT_EQ(SeQueryInformationToken(token, TokenUser, &information), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(information, nullptr);
  ObDereferenceObject(token);
}

// create_token returns null when the text does not parse, so callers must check it before use.
TEST_F(SecurityTest, CreateTokenRefusesTextThatIsNotASid) { EXPECT_EQ(km::control::create_token("S-1-5-x"), nullptr); }

struct TokenBuffer {
  ULONG length;
  NTSTATUS status;
};

class SecurityTokenBufferTest : public SecurityTest, public ::testing::WithParamInterface<TokenBuffer> {};

// S-1-5-18 is 12 bytes, after the 16 of TOKEN_USER.
constexpr ULONG kSystemUserLength = 16 + 12;

TEST_P(SecurityTokenBufferTest, ZwQueryInformationTokenSaysHowMuchItNeeds) {
  PACCESS_TOKEN token = km::control::create_token("S-1-5-18");
  HANDLE handle = nullptr;
  ASSERT_EQ(
      ObOpenObjectByPointer(token, OBJ_KERNEL_HANDLE, nullptr, TOKEN_QUERY, *SeTokenObjectType, KernelMode, &handle),
      STATUS_SUCCESS);
  // From here on the handle's reference is the only one keeping the token alive, until ZwClose.
  ObDereferenceObject(token);  // the handle holds it

  alignas(8) UCHAR buffer[64];
  // 0xEE fills the buffer so that a refused call can be shown to have written nothing.
  std::memset(buffer, 0xEE, sizeof buffer);
  ULONG needed = 0;
  EXPECT_EQ(
      ZwQueryInformationToken(handle, TokenUser, GetParam().length == 0 ? nullptr : buffer, GetParam().length, &needed),
      GetParam().status);
  // The needed size comes back on every outcome, refused or not.
  EXPECT_EQ(needed, kSystemUserLength);
  if (GetParam().status == STATUS_SUCCESS) {
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer);
    EXPECT_EQ(user->User.Sid, buffer + sizeof(TOKEN_USER)) << "the SID points into the caller's buffer";
    std::vector<UCHAR> expected = sid_bytes("S-1-5-18");
    EXPECT_TRUE(RtlEqualSid(user->User.Sid, expected.data()));
  } else {
    EXPECT_EQ(buffer[0], 0xEE) << "nothing written";
  }
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

// The lengths are 0, the header alone (16), one byte short (27), exact (28) and larger (64). Only
// the last two succeed.
INSTANTIATE_TEST_SUITE_P(Security, SecurityTokenBufferTest,
                         ::testing::Values(TokenBuffer{0, STATUS_BUFFER_TOO_SMALL},
                                           TokenBuffer{sizeof(TOKEN_USER), STATUS_BUFFER_TOO_SMALL},
                                           TokenBuffer{kSystemUserLength - 1, STATUS_BUFFER_TOO_SMALL},
                                           TokenBuffer{kSystemUserLength, STATUS_SUCCESS},
                                           TokenBuffer{64, STATUS_SUCCESS}));

struct TokenAccess {
  const char* name;
  ACCESS_MASK access;
  NTSTATUS status;
};

class SecurityTokenAccessTest : public SecurityTest, public ::testing::WithParamInterface<TokenAccess> {};

TEST_P(SecurityTokenAccessTest, QueryNeedsTokenQuery) {
  PACCESS_TOKEN token = km::control::create_token("S-1-5-18");
  HANDLE handle = nullptr;
  // No object type is given, so the handle opens with whatever access the parameter asks for, and
  // the check comes at query time.
  ASSERT_EQ(ObOpenObjectByPointer(token, 0, nullptr, GetParam().access, nullptr, KernelMode, &handle), STATUS_SUCCESS);
  ObDereferenceObject(token);
  alignas(8) UCHAR buffer[64];
  ULONG needed = 0;
  EXPECT_EQ(ZwQueryInformationToken(handle, TokenUser, buffer, sizeof buffer, &needed), GetParam().status);
  ZwClose(handle);
}

// TOKEN_READ and GENERIC_READ (through the token type's mapping) both include TOKEN_QUERY;
// TOKEN_DUPLICATE and GENERIC_WRITE do not, so the query is denied.
INSTANTIATE_TEST_SUITE_P(Security, SecurityTokenAccessTest,
                         ::testing::Values(TokenAccess{"Query", TOKEN_QUERY, STATUS_SUCCESS},
                                           TokenAccess{"Read", TOKEN_READ, STATUS_SUCCESS},
                                           TokenAccess{"GenericRead", GENERIC_READ, STATUS_SUCCESS},
                                           TokenAccess{"All", TOKEN_ALL_ACCESS, STATUS_SUCCESS},
                                           TokenAccess{"Duplicate", TOKEN_DUPLICATE, STATUS_ACCESS_DENIED},
                                           TokenAccess{"GenericWrite", GENERIC_WRITE, STATUS_ACCESS_DENIED}),
                         [](const ::testing::TestParamInfo<TokenAccess>& param) { return param.param.name; });

TEST_F(SecurityTest, TokenHandlesAreChecked) {
  ULONG needed = 0;
  UCHAR buffer[64];
  // A handle value that this test never opened is refused.
  EXPECT_EQ(ZwQueryInformationToken(reinterpret_cast<HANDLE>(0x1234), TokenUser, buffer, sizeof buffer, &needed),
            STATUS_INVALID_HANDLE);
  PACCESS_TOKEN token = km::control::create_token("S-1-5-18");
  HANDLE handle = nullptr;
  // Asking for the thread type on a token fails and leaves the out handle null.
  EXPECT_EQ(ObOpenObjectByPointer(token, 0, nullptr, TOKEN_QUERY, *PsThreadType, KernelMode, &handle),
            STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(handle, nullptr);
  ASSERT_EQ(ObOpenObjectByPointer(token, 0, nullptr, TOKEN_ALL_ACCESS, nullptr, KernelMode, &handle), STATUS_SUCCESS);
  EXPECT_EQ(ZwQueryInformationToken(handle, TokenPrivileges, buffer, sizeof buffer, &needed), STATUS_NOT_SUPPORTED);
  PVOID object = nullptr;
  ASSERT_EQ(ObReferenceObjectByHandle(handle, TOKEN_QUERY, *SeTokenObjectType, KernelMode, &object, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(object, token);
  ObDereferenceObject(object);
  ZwClose(handle);
  ObDereferenceObject(token);
}

TEST_F(SecurityTest, GenericRightsMapToTheTypesOwn) {
  // The mapping's fields are read, write, execute and all, in that order. GENERIC_READ becomes 0x1
  // and GENERIC_EXECUTE becomes 0x4, the generic bits are cleared, and SYNCHRONIZE passes through
  // unchanged.
  const GENERIC_MAPPING mapping = {0x1, 0x2, 0x4, 0xF};
  ACCESS_MASK mask = GENERIC_READ | GENERIC_EXECUTE | SYNCHRONIZE;
  RtlMapGenericMask(&mask, &mapping);
  EXPECT_EQ(mask, static_cast<ACCESS_MASK>(0x1 | 0x4 | SYNCHRONIZE));
  mask = GENERIC_ALL;
  RtlMapGenericMask(&mask, &mapping);
  EXPECT_EQ(mask, 0xFu);
}

using SecurityDeathTest = SecurityTest;

TEST_F(SecurityDeathTest, TokenQueriesAbovePassiveLevelStop) {
  // The threadsafe style starts the test binary afresh for the death test instead of only forking
  // a process that already has kernel threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Raising to DISPATCH_LEVEL before the query must stop the process with this message; the token
  // is never released, because the process ends.
  EXPECT_DEATH(
      {
        PACCESS_TOKEN token = km::control::create_token("S-1-5-18");
        KIRQL old_irql;
        KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
        PVOID information = nullptr;
        SeQueryInformationToken(token, TokenUser, &information);
      },
      "SeQueryInformationToken above PASSIVE_LEVEL");
}

}  // namespace
