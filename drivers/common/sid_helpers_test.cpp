/*
 * Checks the SID helpers three ways: SIDs read from tokens made by km::control::create_token,
 * copies of parsed SIDs, and SIDs built from parts. Each result is compared through its string
 * form and freed with mem_free_n on gTbanAlloc. Failure cases preset the output to a non-null
 * pointer to show that every failing call clears it. They also use km::control's allocation
 * failures, reset after each use, to make the token query or the copy fail.
 */
#include "common/sid_helpers.h"

#include <string>
#include <vector>

#include "common/log.h"
#include "common/memory.h"
#include "km/control/pool.h"
#include "km/control/security.h"
#include "km/object.h"
#include "km/rtl.h"
#include "testing/common/mem_test_support.h"

namespace {

using SidHelpersTest = mem_testing::MemUtilsTest;

// Renders a SID in its S-1-... text form. Length counts bytes, so halving it gives the character
// count. Each character is narrowed to a char, which the digits, S and dashes of SID text survive.
std::string text_of(PSID sid) {
  UNICODE_STRING text{};
  EXPECT_EQ(RtlConvertSidToUnicodeString(&text, sid, TRUE), STATUS_SUCCESS);
  std::string narrow(text.Buffer, text.Buffer + text.Length / 2);
  RtlFreeUnicodeString(&text);
  return narrow;
}

TEST_F(SidHelpersTest, UserSidFromToken) {
  // The last case is a SID with no sub-authorities at all.
  for (const char* user : {"S-1-5-18", "S-1-5-21-1004336348-1177238915-682003330-1001", "S-1-0"}) {
    SCOPED_TRACE(user);
    PACCESS_TOKEN token = km::control::create_token(user);
    ASSERT_NE(token, nullptr);
    PSID sid = nullptr;
    ASSERT_EQ(get_sid_from_token(token, &sid), STATUS_SUCCESS);
    EXPECT_EQ(text_of(sid), user);
    mem_free_n(&gTbanAlloc, sid);
    ObDereferenceObject(token);
  }
}

TEST_F(SidHelpersTest, UserSidFailures) {
  PSID sid = reinterpret_cast<PSID>(0x1234);
  EXPECT_EQ(get_sid_from_token(nullptr, &sid), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(sid, nullptr);
  PACCESS_TOKEN token = km::control::create_token("S-1-5-18");
  EXPECT_EQ(get_sid_from_token(token, nullptr), STATUS_INVALID_PARAMETER);

  // Only allocations with this tag fail, so get_sid_from_token must return the token query's own
  // status.
  km::control::fail_allocations(km::pool_tag("SeTi"), true);
  sid = reinterpret_cast<PSID>(0x1234);
  EXPECT_EQ(get_sid_from_token(token, &sid), STATUS_INSUFFICIENT_RESOURCES) << "the token query's failure";
  EXPECT_EQ(sid, nullptr);
  km::control::reset_pool_failures();

  // With every allocation failing, either the query or the copy may be the step that fails. So
  // only failure is required, with *sid still nullptr.
  km::control::fail_all_allocations(true);
  EXPECT_FALSE(NT_SUCCESS(get_sid_from_token(token, &sid)));
  km::control::reset_pool_failures();
  EXPECT_EQ(sid, nullptr);
  ObDereferenceObject(token);
}

TEST_F(SidHelpersTest, CopyIsAnEqualBlockOfItsOwn) {
  const std::vector<UCHAR> source = *km::control::parse_sid("S-1-5-21-1-2-3");
  PSID copy = reinterpret_cast<PSID>(0x1234);
  ASSERT_EQ(sid_copy(const_cast<UCHAR*>(source.data()), &copy), STATUS_SUCCESS);
  // The copy is a distinct block with equal contents, so it does not alias the source.
  EXPECT_NE(copy, source.data());
  EXPECT_TRUE(RtlEqualSid(copy, const_cast<UCHAR*>(source.data())));
  mem_free_n(&gTbanAlloc, copy);

  copy = reinterpret_cast<PSID>(0x1234);
  EXPECT_EQ(sid_copy(nullptr, &copy), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(sid_copy(const_cast<UCHAR*>(source.data()), nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(SidHelpersTest, CreateFromParts) {
  SID_IDENTIFIER_AUTHORITY local = SECURITY_LOCAL_SID_AUTHORITY;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  struct {
    PSID_IDENTIFIER_AUTHORITY authority;
    UCHAR count;
    ULONG a, b, c;
    const char* text;
  } cases[] = {
      {&local, 1, 0, 0, 0, "S-1-2-0"},
      {&nt, 1, 4, 0, 0, "S-1-5-4"},
      {&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, "S-1-5-32-544"},
      {&nt, 3, 21, 0xFFFFFFFF, 7, "S-1-5-21-4294967295-7"},
      {&nt, 0, 0, 0, 0, "S-1-5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    PSID sid = nullptr;
    // Every case passes three sub-authorities, but sid_create reads only the first count of them,
    // so the S-1-5 case ignores all three.
    ASSERT_EQ(sid_create(&sid, c.authority, c.count, c.a, c.b, c.c), STATUS_SUCCESS);
    EXPECT_TRUE(RtlValidSid(sid));
    EXPECT_EQ(RtlLengthSid(sid), RtlLengthRequiredSid(c.count));
    EXPECT_EQ(text_of(sid), c.text);
    mem_free_n(&gTbanAlloc, sid);
  }
}

TEST_F(SidHelpersTest, CreateFailures) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID sid = reinterpret_cast<PSID>(0x1234);
  EXPECT_EQ(sid_create(&sid, &nt, SID_MAX_SUB_AUTHORITIES + 1), STATUS_INVALID_PARAMETER)
      << "more sub-authorities than a SID holds";
  EXPECT_EQ(sid, nullptr);
  EXPECT_EQ(sid_create(&sid, &nt, 256), STATUS_INVALID_PARAMETER) << "a count a byte would wrap to 0";
  EXPECT_EQ(sid_create(&sid, nullptr, 1, 0u), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(sid_create(nullptr, &nt, 1, 0u), STATUS_INVALID_PARAMETER);
  km::control::fail_all_allocations(true);
  sid = reinterpret_cast<PSID>(0x1234);
  EXPECT_EQ(sid_create(&sid, &nt, 1, 18u), STATUS_INSUFFICIENT_RESOURCES);
  km::control::reset_pool_failures();
  EXPECT_EQ(sid, nullptr);
}

}  // namespace
