// What a token answers: each information class through SeQueryInformationToken (one block per
// answer, or none for TokenSessionId) and through ZwQueryInformationToken (the caller's buffer),
// and the failures a test can make either return.

#include <cstring>
#include <string>
#include <vector>

#include "km/control/pool.h"
#include "km/control/security.h"
#include "km/pool.h"
#include "km/rtl.h"
#include "km/security.h"
#include "km/status.h"
#include "testing/kernel/kernel_fixture.h"
#include "testing/kernel/token_fixtures.h"

namespace {

using testing_support::ObjectHolder;

// Pool tag under which SeQueryInformationToken's answer blocks are counted; the tests read
// pool_stats for it and make its allocations fail through it.
const ULONG kInformationTag = km::pool_tag("SeTi");

// The logon session the tests' user token belongs to; the token does not need it to exist.
constexpr LUID kTokenLogonId = {0x51a2c, 0};

// Lets RtlConvertSidToUnicodeString allocate the text (TRUE), narrows each WCHAR to a char, then
// frees the buffer. Length is in bytes, so a Length of 24 gives 12 characters.
std::string text_of_sid(PSID sid) {
  UNICODE_STRING text{};
  EXPECT_EQ(RtlConvertSidToUnicodeString(&text, sid, TRUE), STATUS_SUCCESS);
  std::string result(text.Buffer, text.Buffer + text.Length / sizeof(WCHAR));
  RtlFreeUnicodeString(&text);
  return result;
}

// True when pointer lies in [block, block + length), which shows that a SID the answer points to
// sits inside the same answer block.
bool within(const void* pointer, const UCHAR* block, size_t length) {
  const auto* bytes = static_cast<const UCHAR*>(pointer);
  return bytes >= block && bytes < block + length;
}

// The token every case queries: the interactive user of the fixtures, impersonation type so that
// every field differs from its default.
km::control::TokenSpec queried_spec() {
  // The 3 is the session the TokenSessionId tests expect back from this token.
  km::control::TokenSpec spec = testing_support::interactive_token_spec(kTokenLogonId, 3);
  // check_source expects exactly these LowPart and HighPart values.
  spec.source_id = LUID{0x1234, 0x5};
  spec.type = TokenImpersonation;
  spec.impersonation_level = SecurityImpersonation;
  return spec;
}

// Byte size of the binary SID parsed from the text, used to predict how long an answer is.
ULONG sid_length(const std::string& text) { return static_cast<ULONG>(km::control::parse_sid(text).value().size()); }

// --- One case per class ----------------------------------------------------------------------

ULONG user_length() { return sizeof(TOKEN_USER) + sid_length(queried_spec().user_sid); }

// memcpy rather than a cast, because the ZwQuery test hands over a buffer that starts one byte
// past an allocation and so may be misaligned.
void check_user(const UCHAR* block, ULONG length) {
  TOKEN_USER user;
  std::memcpy(&user, block, sizeof user);
  EXPECT_TRUE(within(user.User.Sid, block, length));
  EXPECT_EQ(text_of_sid(user.User.Sid), queried_spec().user_sid);
}

// Header up to the Groups array, then one SID_AND_ATTRIBUTES and the SID's bytes per group; with
// two groups whose SIDs take 12 and 28 bytes, that is the offset plus two entries plus 40.
ULONG groups_length() {
  ULONG length = offsetof(TOKEN_GROUPS, Groups);
  for (const km::control::TokenGroup& group : queried_spec().groups) {
    length += sizeof(SID_AND_ATTRIBUTES) + sid_length(group.sid);
  }
  return length;
}

// Reads the count and each entry with memcpy, as check_user does; the ASSERT on count stops the
// loop before it can index past expected.
void check_groups(const UCHAR* block, ULONG length) {
  const std::vector<km::control::TokenGroup> expected = queried_spec().groups;
  ULONG count;
  std::memcpy(&count, block, sizeof count);
  ASSERT_EQ(count, expected.size());
  for (ULONG i = 0; i < count; ++i) {
    SID_AND_ATTRIBUTES group;
    std::memcpy(&group, block + offsetof(TOKEN_GROUPS, Groups) + i * sizeof group, sizeof group);
    EXPECT_TRUE(within(group.Sid, block, length)) << i;
    // The first SID must start at or after the end of the entry array, so the array comes first
    // and the SIDs follow.
    EXPECT_GE(static_cast<const UCHAR*>(group.Sid), block + offsetof(TOKEN_GROUPS, Groups) + count * sizeof group)
        << "the SIDs follow the array";
    EXPECT_EQ(text_of_sid(group.Sid), expected[i].sid);
    EXPECT_EQ(group.Attributes, expected[i].attributes);
  }
}

// The fixed-size classes need exactly their structure size, with nothing appended.
ULONG source_length() { return sizeof(TOKEN_SOURCE); }

void check_source(const UCHAR* block, ULONG) {
  TOKEN_SOURCE source;
  std::memcpy(&source, block, sizeof source);
  // Compares all TOKEN_SOURCE_LENGTH characters, including the two padding spaces; the refused
  // specs show the name must be exactly that long.
  EXPECT_EQ(std::string(source.SourceName, TOKEN_SOURCE_LENGTH), "User32  ");
  EXPECT_EQ(source.SourceIdentifier.LowPart, 0x1234u);
  EXPECT_EQ(source.SourceIdentifier.HighPart, 0x5);
}

ULONG statistics_length() { return sizeof(TOKEN_STATISTICS); }

void check_statistics(const UCHAR* block, ULONG) {
  TOKEN_STATISTICS statistics;
  std::memcpy(&statistics, block, sizeof statistics);
  EXPECT_NE(statistics.TokenId.LowPart, 0u) << "the kernel gives every token an ID";
  EXPECT_EQ(statistics.AuthenticationId.LowPart, kTokenLogonId.LowPart);
  EXPECT_EQ(statistics.AuthenticationId.HighPart, kTokenLogonId.HighPart);
  EXPECT_EQ(statistics.TokenType, TokenImpersonation);
  EXPECT_EQ(statistics.ImpersonationLevel, SecurityImpersonation);
  EXPECT_EQ(statistics.GroupCount, queried_spec().groups.size());
  // For this token the test expects ModifiedId to equal TokenId.
  EXPECT_EQ(statistics.ModifiedId.LowPart, statistics.TokenId.LowPart);
}

ULONG type_length() { return sizeof(TOKEN_TYPE); }

void check_type(const UCHAR* block, ULONG) {
  TOKEN_TYPE type;
  std::memcpy(&type, block, sizeof type);
  EXPECT_EQ(type, TokenImpersonation);
}

// One row per class answered in an allocated block: a name for the test suffix, the expected
// answer length, and a checker given the block and that length.
struct QueryClass {
  const char* name;
  TOKEN_INFORMATION_CLASS information_class;
  ULONG (*length)();
  void (*check)(const UCHAR* block, ULONG length);
};

// Each row runs every TEST_P of TokenQueryTest. TokenSessionId is not listed, because its answer
// is not an allocated block.
const QueryClass kAllocatedClasses[] = {
    {"User", TokenUser, &user_length, &check_user},
    {"Groups", TokenGroups, &groups_length, &check_groups},
    {"Source", TokenSource, &source_length, &check_source},
    {"Statistics", TokenStatistics, &statistics_length, &check_statistics},
    {"Type", TokenType, &type_length, &check_type},
};

// Turns the row's name into the instance suffix, for example .../Groups.
std::string class_name(const ::testing::TestParamInfo<QueryClass>& param) { return param.param.name; }

class TokenQueryTest : public testing_support::KernelTest, public ::testing::WithParamInterface<QueryClass> {
 protected:
  // Each test gets a fresh token; the ASSERT in SetUp stops the test if make_token fails.
  void SetUp() override {
    KernelTest::SetUp();
    token_ = testing_support::make_token(queried_spec());
    ASSERT_NE(token_, nullptr);
  }
  void TearDown() override {
    // Drops the token before KernelTest's own teardown runs.
    token_.reset();
    KernelTest::TearDown();
  }

  // A kernel handle with the requested access. If opening fails, the EXPECT records it and nullptr
  // is returned.
  HANDLE open(ACCESS_MASK access) {
    HANDLE handle = nullptr;
    EXPECT_EQ(ObOpenObjectByPointer(token_.get(), OBJ_KERNEL_HANDLE, nullptr, access, nullptr, KernelMode, &handle),
              STATUS_SUCCESS);
    return handle;
  }

  ObjectHolder token_;
};

// The answer and all it points to are one paged block of exactly the answer's length.
TEST_P(TokenQueryTest, SeQueryAllocatesOneBlockHoldingTheAnswer) {
  const QueryClass& c = GetParam();
  PVOID information = nullptr;
  ASSERT_EQ(SeQueryInformationToken(token_.get(), c.information_class, &information), STATUS_SUCCESS);
  ASSERT_NE(information, nullptr);
  // A single live block under the tag whose size is exactly the predicted length shows that the
  // SIDs are not separate allocations.
  const km::control::TagStats stats = km::control::pool_stats(kInformationTag);
  EXPECT_EQ(stats.live_blocks, 1u);
  EXPECT_EQ(stats.live_bytes, c.length());
  c.check(static_cast<const UCHAR*>(information), c.length());
  ExFreePool(information);
}

TEST_P(TokenQueryTest, SeQueryReportsAFailedAllocation) {
  // The first allocation under the tag fails; the routine must pass on the status and leave the
  // output pointer null.
  km::control::fail_nth_allocation(kInformationTag, 1);
  PVOID information = nullptr;
  EXPECT_EQ(SeQueryInformationToken(token_.get(), GetParam().information_class, &information),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(information, nullptr);
}

// The caller's buffer, which need not be aligned: too short by one byte, then exactly long enough.
TEST_P(TokenQueryTest, ZwQueryWritesIntoTheCallersBuffer) {
  const QueryClass& c = GetParam();
  HANDLE handle = open(TOKEN_QUERY | TOKEN_QUERY_SOURCE);
  // One spare byte, so buffer can start at room.data() + 1; the 0xEE filler shows whether anything
  // was written.
  std::vector<UCHAR> room(c.length() + 1, 0xEE);
  UCHAR* buffer = room.data() + 1;
  ULONG needed = 0;
  // One byte short: the routine still reports the full needed length.
  EXPECT_EQ(ZwQueryInformationToken(handle, c.information_class, buffer, c.length() - 1, &needed),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, c.length());
  EXPECT_EQ(buffer[0], 0xEE) << "nothing written";
  needed = 0;
  ASSERT_EQ(ZwQueryInformationToken(handle, c.information_class, buffer, c.length(), &needed), STATUS_SUCCESS);
  EXPECT_EQ(needed, c.length());
  c.check(buffer, c.length());
  // The Zw path writes straight into the caller's buffer and makes no allocation under the tag.
  EXPECT_EQ(km::control::pool_stats(kInformationTag).allocations, 0u);
  ZwClose(handle);
}

// A failure a test asks for, per class, in both routines, until reset.
TEST_P(TokenQueryTest, InjectedFailuresApplyToTheirClassUntilReset) {
  const QueryClass& c = GetParam();
  // The injected status applies to this class in both routines until reset_token_query_failures.
  km::control::fail_token_query(c.information_class, STATUS_ACCESS_DENIED);
  PVOID information = nullptr;
  EXPECT_EQ(SeQueryInformationToken(token_.get(), c.information_class, &information), STATUS_ACCESS_DENIED);
  EXPECT_EQ(information, nullptr);
  HANDLE handle = open(TOKEN_ALL_ACCESS);
  alignas(8) UCHAR buffer[512];
  ULONG needed = 0;
  EXPECT_EQ(ZwQueryInformationToken(handle, c.information_class, buffer, sizeof buffer, &needed), STATUS_ACCESS_DENIED);
  ULONG session = 0;
  // TokenSessionId writes its ULONG into session itself, so no pointer comes back to free.
  EXPECT_EQ(SeQueryInformationToken(token_.get(), TokenSessionId, reinterpret_cast<PVOID*>(&session)), STATUS_SUCCESS)
      << "other classes still answer";

  // After the reset, the same class answers again through both routines; the block it returns is
  // freed.
  km::control::reset_token_query_failures();
  ASSERT_EQ(SeQueryInformationToken(token_.get(), c.information_class, &information), STATUS_SUCCESS);
  ExFreePool(information);
  EXPECT_EQ(ZwQueryInformationToken(handle, c.information_class, buffer, sizeof buffer, &needed), STATUS_SUCCESS);
  ZwClose(handle);
}

INSTANTIATE_TEST_SUITE_P(Token, TokenQueryTest, ::testing::ValuesIn(kAllocatedClasses), class_name);

using TokenTest = testing_support::KernelTest;

// As on Windows: the session's ULONG goes over the variable whose address is passed, and nothing
// is allocated.
TEST_F(TokenTest, SessionIdIsWrittenThroughThePointerItself) {
  ObjectHolder token = testing_support::make_token(queried_spec());
  // A sentinel, so the assertion below proves the ULONG was written over the variable.
  ULONG session = 0xEEEEEEEE;
  ASSERT_EQ(SeQueryInformationToken(token.get(), TokenSessionId, reinterpret_cast<PVOID*>(&session)), STATUS_SUCCESS);
  EXPECT_EQ(session, 3u);
  EXPECT_EQ(km::control::pool_stats(kInformationTag).allocations, 0u);

  // Failure injection also covers TokenSessionId, even though it allocates nothing.
  km::control::fail_token_query(TokenSessionId, STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(SeQueryInformationToken(token.get(), TokenSessionId, reinterpret_cast<PVOID*>(&session)),
            STATUS_NOT_IMPLEMENTED);
}

TEST_F(TokenTest, ZwQuerySessionIdIsAULong) {
  ObjectHolder token = testing_support::make_token(queried_spec());
  HANDLE handle = nullptr;
  ASSERT_EQ(ObOpenObjectByPointer(token.get(), 0, nullptr, TOKEN_QUERY, nullptr, KernelMode, &handle), STATUS_SUCCESS);
  ULONG session = 0;
  ULONG needed = 0;
  // Three bytes is one short of a ULONG.
  EXPECT_EQ(ZwQueryInformationToken(handle, TokenSessionId, &session, 3, &needed), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, sizeof(ULONG));
  ASSERT_EQ(ZwQueryInformationToken(handle, TokenSessionId, &session, sizeof session, &needed), STATUS_SUCCESS);
  EXPECT_EQ(session, 3u);
  ZwClose(handle);
}

// Each handle holds a single right: TOKEN_QUERY alone is refused TokenSource, and
// TOKEN_QUERY_SOURCE alone is refused TokenGroups.
TEST_F(TokenTest, SourceNeedsQuerySourceAccess) {
  ObjectHolder token = testing_support::make_token(queried_spec());
  HANDLE query = nullptr;
  HANDLE source = nullptr;
  ASSERT_EQ(ObOpenObjectByPointer(token.get(), 0, nullptr, TOKEN_QUERY, nullptr, KernelMode, &query), STATUS_SUCCESS);
  ASSERT_EQ(ObOpenObjectByPointer(token.get(), 0, nullptr, TOKEN_QUERY_SOURCE, nullptr, KernelMode, &source),
            STATUS_SUCCESS);
  alignas(8) UCHAR buffer[512];
  ULONG needed = 0;
  EXPECT_EQ(ZwQueryInformationToken(query, TokenSource, buffer, sizeof buffer, &needed), STATUS_ACCESS_DENIED);
  EXPECT_EQ(ZwQueryInformationToken(source, TokenSource, buffer, sizeof buffer, &needed), STATUS_SUCCESS);
  EXPECT_EQ(ZwQueryInformationToken(source, TokenGroups, buffer, sizeof buffer, &needed), STATUS_ACCESS_DENIED);
  ZwClose(query);
  ZwClose(source);
}

// Classes the token does not keep fail with STATUS_NOT_SUPPORTED and leave the output pointer
// null.
TEST_F(TokenTest, ClassesNotKeptAreNotSupported) {
  ObjectHolder token = testing_support::make_token(queried_spec());
  for (TOKEN_INFORMATION_CLASS information_class :
       {TokenPrivileges, TokenOwner, TokenImpersonationLevel, TokenOrigin}) {
    PVOID information = nullptr;
    EXPECT_EQ(SeQueryInformationToken(token.get(), information_class, &information), STATUS_NOT_SUPPORTED)
        << information_class;
    EXPECT_EQ(information, nullptr);
  }
}

TEST_F(TokenTest, EveryTokenHasItsOwnId) {
  ObjectHolder first = testing_support::make_token(queried_spec());
  ObjectHolder second = testing_support::make_token(queried_spec());
  PVOID one = nullptr;
  PVOID two = nullptr;
  ASSERT_EQ(SeQueryInformationToken(first.get(), TokenStatistics, &one), STATUS_SUCCESS);
  ASSERT_EQ(SeQueryInformationToken(second.get(), TokenStatistics, &two), STATUS_SUCCESS);
  // Two tokens built from the same spec still get different TokenIds.
  EXPECT_NE(static_cast<TOKEN_STATISTICS*>(one)->TokenId.LowPart, static_cast<TOKEN_STATISTICS*>(two)->TokenId.LowPart);
  ExFreePool(one);
  ExFreePool(two);
}

// The token a SID text alone makes takes the spec's defaults.
TEST_F(TokenTest, ATokenFromAUserSidAloneIsASystemLogonsPrimaryToken) {
  // Built from the SID text alone, so the statistics and source show the spec's defaults: a
  // primary token, no groups, and the source "*SYSTEM*".
  ObjectHolder token(km::control::create_token("S-1-5-21-1-2-3-1001"));
  PVOID information = nullptr;
  ASSERT_EQ(SeQueryInformationToken(token.get(), TokenStatistics, &information), STATUS_SUCCESS);
  const auto* statistics = static_cast<const TOKEN_STATISTICS*>(information);
  EXPECT_EQ(statistics->AuthenticationId.LowPart, 0x3e7u);
  EXPECT_EQ(statistics->TokenType, TokenPrimary);
  EXPECT_EQ(statistics->GroupCount, 0u);
  ExFreePool(information);
  ASSERT_EQ(SeQueryInformationToken(token.get(), TokenSource, &information), STATUS_SUCCESS);
  EXPECT_EQ(std::string(static_cast<const TOKEN_SOURCE*>(information)->SourceName, TOKEN_SOURCE_LENGTH), "*SYSTEM*");
  ExFreePool(information);
}

// A named case plus a function that breaks one field of a valid spec.
struct RefusedSpec {
  const char* name;
  void (*spoil)(km::control::TokenSpec& spec);
};

class TokenRefusedSpecTest : public testing_support::KernelTest, public ::testing::WithParamInterface<RefusedSpec> {};

// For a broken spec, create_token returns nullptr.
TEST_P(TokenRefusedSpecTest, CreateTokenReturnsNull) {
  km::control::TokenSpec spec = queried_spec();
  GetParam().spoil(spec);
  EXPECT_EQ(km::control::create_token(spec), nullptr);
}

// Malformed or empty SID texts, an invalid group SID at index 2, and source names shorter and
// longer than TOKEN_SOURCE_LENGTH.
INSTANTIATE_TEST_SUITE_P(
    Token, TokenRefusedSpecTest,
    ::testing::Values(RefusedSpec{"UserNotASid", [](km::control::TokenSpec& spec) { spec.user_sid = "S-1-5-x"; }},
                      RefusedSpec{"EmptyUser", [](km::control::TokenSpec& spec) { spec.user_sid.clear(); }},
                      RefusedSpec{"GroupNotASid", [](km::control::TokenSpec& spec) { spec.groups[2].sid = "S-2-5-4"; }},
                      RefusedSpec{"SourceNameShort", [](km::control::TokenSpec& spec) { spec.source_name = "User32"; }},
                      RefusedSpec{"SourceNameLong",
                                  [](km::control::TokenSpec& spec) { spec.source_name = "User32   "; }}),
    [](const ::testing::TestParamInfo<RefusedSpec>& param) { return param.param.name; });

}  // namespace
