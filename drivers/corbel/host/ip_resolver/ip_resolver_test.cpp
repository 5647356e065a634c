/*
 * Drives IPResolver_Resolve through the ResolverTest fixture and checks three things: the bytes of
 * the request the client receives, which sources each flag combination consults and in what order,
 * and single outcomes such as literals, replies of the wrong size, logged failures and refused
 * arguments. Each flag case comes from a table row. The row gives what the cache held and how the
 * client behaves beforehand. It then gives the status, address and request count the call must
 * produce, and the record the cache must hold afterwards. That record is read with
 * NameCache_Lookup directly, so checking it neither asks the client nor rewrites the record.
 */
#include "corbel/ip_resolver.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "km/status.h"
#include "name_cache.h"
#include "resolver_test_support.h"

namespace {

using peers::quillon::Answer;
using peers::quillon::NameTable;
using peers::quillon::resolved_address;
using resolver_testing::counted;
using resolver_testing::ipv4;
using resolver_testing::kCacheAndClient;
using resolver_testing::Resolution;
using resolver_testing::resolve;
using resolver_testing::ResolverTest;

// Not an IPv4 literal, so the literal parser fails on it and the other sources decide the outcome.
const std::u16string kServer = u"fileserver";
// The two addresses differ, so each row's expected address shows which source produced it.
constexpr ULONG kCachedAddress = ipv4(10, 1, 1, 1);
constexpr ULONG kAnsweredAddress = ipv4(192, 0, 2, 7);
// Rows expect this status to pass through unchanged, unless a later cache read replaces it.
constexpr NTSTATUS kClientFailure = STATUS_INVALID_DEVICE_REQUEST;

// ---- The request, byte for byte

std::vector<UCHAR> le32(ULONG value) {
  // Least significant byte first: le32(38) gives 38, 0, 0, 0.
  return {static_cast<UCHAR>(value), static_cast<UCHAR>(value >> 8), static_cast<UCHAR>(value >> 16),
          static_cast<UCHAR>(value >> 24)};
}

// Builds the expected request. It holds the total size and the message code as 32-bit
// little-endian values, twelve zero bytes, then the name's byte length, a zero field and the data
// area's size, and finally the data. The header is 32 bytes, so `size` is 32 plus `data_size`:
// "srv" gives 32 + 6 = 38.
std::vector<UCHAR> request_bytes(ULONG size, ULONG name_length, ULONG data_size, const std::vector<UCHAR>& data) {
  std::vector<UCHAR> bytes;
  for (ULONG field : {size, KMTOUM_MSG_RESOLVE_ADDRESS}) {
    const auto encoded = le32(field);
    bytes.insert(bytes.end(), encoded.begin(), encoded.end());
  }
  bytes.insert(bytes.end(), 12, 0);
  for (ULONG field : {name_length, 0u, data_size}) {
    const auto encoded = le32(field);
    bytes.insert(bytes.end(), encoded.begin(), encoded.end());
  }
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

// `length` overrides the Length that counted() sets. An odd value therefore sends only the first
// byte of a UTF-16 character, as the one-byte case does with u"s".
struct RequestCase {
  const char* why;
  std::u16string name;
  USHORT length;  // bytes of the name given
  std::vector<UCHAR> expected;
};

// Lets gtest print the case's `why` in failure messages instead of its raw bytes.
void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.why; }

class ResolverRequestTest : public ResolverTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(ResolverRequestTest, TheClientGetsTheNameInTheRequestLayout) {
  const RequestCase& c = GetParam();
  // Scripted, since a name table reads only names of whole characters.
  quillon().script(KMTOUM_MSG_RESOLVE_ADDRESS, Answer::immediate(resolved_address(kAnsweredAddress)));
  UNICODE_STRING name = counted(c.name);
  // Must come after counted(), which sets Length from the whole string.
  name.Length = c.length;
  ULONG address = 0;
  // Only ASK_CLIENT is set, so no literal is tried and the cache is never read before the client.
  ASSERT_EQ(IPResolver_Resolve(&name, IPRESOLVER_ASK_CLIENT, &address), STATUS_SUCCESS);
  EXPECT_EQ(address, kAnsweredAddress);
  const auto messages = quillon().messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].bytes, c.expected);
  // The reply must be exactly this size. A reply of another size fails validation, as a later test
  // shows.
  EXPECT_EQ(messages[0].response_size, sizeof(IPResolverReply));
  // One validation line per request, matching the single message above.
  EXPECT_EQ(count_lines("dbg  | KmToUmGetClientResponse result validation succeeded (0x00000000)"), 1u);
}

// The empty name keeps a length field of 0 but gets a data area of one zero byte, so its size is
// 33, the same as the one-byte name's. The two-byte name gets 34. Test names are built from the
// index because each `why` holds spaces and colons, which gtest does not accept in names.
INSTANTIATE_TEST_SUITE_P(
    Names, ResolverRequestTest,
    ::testing::Values(RequestCase{"a name", u"srv", 6, request_bytes(38, 6, 6, {'s', 0, 'r', 0, 'v', 0})},
                      RequestCase{"the empty name: a data area of one zero byte", u"", 0, request_bytes(33, 0, 1, {0})},
                      RequestCase{"a name of one byte", u"s", 1, request_bytes(33, 1, 1, {'s'})},
                      RequestCase{"a name of two bytes", u"s", 2, request_bytes(34, 2, 2, {'s', 0})}),
    [](const ::testing::TestParamInfo<RequestCase>& param_info) { return "case" + std::to_string(param_info.index); });

// ---- The sources the flags choose

enum class Cache { empty, resolved, negative };
// `any` marks a row that holds whatever the client does; flags_cases expands it into one case per
// client state. `absent` installs no answer at all.
enum class Client { answers, fails, absent, any };

const char* cache_name(Cache cache) {
  switch (cache) {
    case Cache::empty:
      return "empty cache";
    case Cache::resolved:
      return "resolved record";
    case Cache::negative:
      return "negative record";
  }
  // Reached only for a value outside the enumerators, since the switch covers every one of them.
  return "?";
}

const char* client_name(Client client) {
  switch (client) {
    case Client::answers:
      return "client answers";
    case Client::fails:
      return "client fails";
    case Client::absent:
      return "no client";
    case Client::any:
      return "any client";
  }
  return "?";
}

// One row: the cache and client before the call, the expected result and request count, and the
// cache's state afterwards. `cached_address` is compared only when `cache_after` is resolved.
struct FlagsCase {
  UCHAR flags;
  Cache cache;
  Client client;
  NTSTATUS status;
  ULONG address;
  bool asked;         // a request reached the client
  Cache cache_after;  // with the address of a resolved record below
  ULONG cached_address;
};

void PrintTo(const FlagsCase& c, std::ostream* out) {
  *out << "flags 0x" << std::hex << static_cast<int>(c.flags) << ", " << cache_name(c.cache) << ", "
       << client_name(c.client);
}

constexpr ULONG kNone = 0;
// With IPRESOLVER_PAST_NEGATIVE, a negative record no longer ends the search at the cache.
constexpr UCHAR kPastNegative = IPRESOLVER_CACHE | IPRESOLVER_PAST_NEGATIVE | IPRESOLVER_ASK_CLIENT;
// The cache is not read before the client, only after the client fails, and that read's status
// replaces the client's status.
constexpr UCHAR kClientThenCache = IPRESOLVER_ASK_CLIENT | IPRESOLVER_CACHE_AFTER_CLIENT;

// The rows, a row for any client standing for one per client.
std::vector<FlagsCase> flags_cases() {
  const Cache empty = Cache::empty;
  const Cache resolved = Cache::resolved;
  const Cache negative = Cache::negative;
  // Traced example: kClientThenCache with a resolved record and a failing client. The client fails
  // with kClientFailure, then the later lookup succeeds with kCachedAddress and replaces that
  // status. Because ASK_CLIENT is set, the record is then rewritten as resolved with the same
  // address. With an empty cache, the later lookup's STATUS_NOT_FOUND replaces kClientFailure
  // instead. With flags 0, the status keeps its initial STATUS_SUCCESS and the address stays 0.
  const std::vector<FlagsCase> rows = {
      // A name that is no literal: the literal's failure, nothing else asked or written.
      {IPRESOLVER_LITERAL, empty, Client::any, STATUS_UNSUCCESSFUL, 0, false, empty, kNone},
      {IPRESOLVER_LITERAL, resolved, Client::any, STATUS_UNSUCCESSFUL, 0, false, resolved, kCachedAddress},
      {IPRESOLVER_LITERAL, negative, Client::any, STATUS_UNSUCCESSFUL, 0, false, negative, kNone},
      // The cache alone.
      {IPRESOLVER_CACHE, empty, Client::any, STATUS_NOT_FOUND, 0, false, empty, kNone},
      {IPRESOLVER_CACHE, resolved, Client::any, STATUS_SUCCESS, kCachedAddress, false, resolved, kCachedAddress},
      {IPRESOLVER_CACHE, negative, Client::any, STATUS_NO_SUCH_FILE, 0, false, negative, kNone},
      // The cache, then the client, the outcome written back.
      {kCacheAndClient, empty, Client::answers, STATUS_SUCCESS, kAnsweredAddress, true, resolved, kAnsweredAddress},
      {kCacheAndClient, empty, Client::fails, kClientFailure, 0, true, negative, kNone},
      {kCacheAndClient, empty, Client::absent, STATUS_NOT_FOUND, 0, false, negative, kNone},
      {kCacheAndClient, resolved, Client::any, STATUS_SUCCESS, kCachedAddress, false, resolved, kCachedAddress},
      {kCacheAndClient, negative, Client::any, STATUS_NO_SUCH_FILE, 0, false, negative, kNone},
      // A negative record does not stop the client being asked.
      {kPastNegative, empty, Client::answers, STATUS_SUCCESS, kAnsweredAddress, true, resolved, kAnsweredAddress},
      {kPastNegative, empty, Client::fails, kClientFailure, 0, true, negative, kNone},
      {kPastNegative, empty, Client::absent, STATUS_NOT_FOUND, 0, false, negative, kNone},
      {kPastNegative, resolved, Client::any, STATUS_SUCCESS, kCachedAddress, false, resolved, kCachedAddress},
      {kPastNegative, negative, Client::answers, STATUS_SUCCESS, kAnsweredAddress, true, resolved, kAnsweredAddress},
      {kPastNegative, negative, Client::fails, kClientFailure, 0, true, negative, kNone},
      {kPastNegative, negative, Client::absent, STATUS_NOT_FOUND, 0, false, negative, kNone},
      // The client first; the cache only once it failed.
      {kClientThenCache, empty, Client::answers, STATUS_SUCCESS, kAnsweredAddress, true, resolved, kAnsweredAddress},
      {kClientThenCache, empty, Client::fails, STATUS_NOT_FOUND, 0, true, negative, kNone},
      {kClientThenCache, empty, Client::absent, STATUS_NOT_FOUND, 0, false, negative, kNone},
      {kClientThenCache, resolved, Client::answers, STATUS_SUCCESS, kAnsweredAddress, true, resolved, kAnsweredAddress},
      {kClientThenCache, resolved, Client::fails, STATUS_SUCCESS, kCachedAddress, true, resolved, kCachedAddress},
      {kClientThenCache, resolved, Client::absent, STATUS_SUCCESS, kCachedAddress, false, resolved, kCachedAddress},
      {kClientThenCache, negative, Client::answers, STATUS_SUCCESS, kAnsweredAddress, true, resolved, kAnsweredAddress},
      {kClientThenCache, negative, Client::fails, STATUS_NO_SUCH_FILE, 0, true, negative, kNone},
      {kClientThenCache, negative, Client::absent, STATUS_NO_SUCH_FILE, 0, false, negative, kNone},
      // No source: success with no address.
      {0, empty, Client::any, STATUS_SUCCESS, 0, false, empty, kNone},
      {0, resolved, Client::any, STATUS_SUCCESS, 0, false, resolved, kCachedAddress},
      {0, negative, Client::any, STATUS_SUCCESS, 0, false, negative, kNone},
  };
  // 30 rows, 12 of them for any client, give 18 + 12 × 3 = 54 cases.
  std::vector<FlagsCase> cases;
  for (const FlagsCase& row : rows) {
    if (row.client != Client::any) {
      cases.push_back(row);
      continue;
    }
    for (Client client : {Client::answers, Client::fails, Client::absent}) {
      FlagsCase expanded = row;
      expanded.client = client;
      cases.push_back(expanded);
    }
  }
  return cases;
}

class ResolverFlagsTest : public ResolverTest, public ::testing::WithParamInterface<FlagsCase> {
 protected:
  // A negative record is also written with kCachedAddress, but a lookup of it still returns
  // address 0. For `absent` nothing is installed, and no row with that client expects a request.
  void prepare(Cache cache, Client client) {
    const UNICODE_STRING name = counted(kServer);
    if (cache != Cache::empty) NameCache_Write(&name, cache == Cache::resolved, kCachedAddress);
    if (client == Client::answers) client_answers(NameTable().add(kServer, kAnsweredAddress));
    if (client == Client::fails) client_answers(NameTable().add(kServer, Answer::failure(kClientFailure)));
  }

  // Reads straight from the cache rather than through the resolver, so the check neither asks the
  // client nor restamps the record.
  static Resolution cached() {
    const UNICODE_STRING name = counted(kServer);
    Resolution lookup;
    lookup.status = NameCache_Lookup(&name, &lookup.address);
    return lookup;
  }
};

TEST_P(ResolverFlagsTest, TheFlagsChooseTheSourcesInOrder) {
  const FlagsCase& c = GetParam();
  prepare(c.cache, c.client);

  const Resolution result = resolve(kServer, c.flags);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.address, c.address);
  // `asked` means exactly one request reached the client; otherwise none did.
  EXPECT_EQ(requests(), c.asked ? 1u : 0u);

  const Resolution after = cached();
  switch (c.cache_after) {
    case Cache::empty:
      EXPECT_EQ(after.status, STATUS_NOT_FOUND);
      break;
    case Cache::resolved:
      EXPECT_EQ(after.status, STATUS_SUCCESS);
      EXPECT_EQ(after.address, c.cached_address);
      break;
    // Only the status is compared, because a lookup of a negative record always yields address 0.
    case Cache::negative:
      EXPECT_EQ(after.status, STATUS_NO_SUCH_FILE);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Flags, ResolverFlagsTest, ::testing::ValuesIn(flags_cases()),
                         [](const ::testing::TestParamInfo<FlagsCase>& param_info) {
                           return "case" + std::to_string(param_info.index);
                         });

// ---- Outcomes of their own

TEST_F(ResolverTest, ALiteralIsTakenWithoutAskingAndNotCached) {
  client_answers(kAnsweredAddress);
  // With every flag set, a literal still ends the call before any other source. There is no
  // request, and the later cache-only lookup misses because nothing was written.
  const Resolution result = resolve(
      u"10.0.0.1", IPRESOLVER_LITERAL | IPRESOLVER_CACHE | IPRESOLVER_ASK_CLIENT | IPRESOLVER_CACHE_AFTER_CLIENT);
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.address, ipv4(10, 0, 0, 1));
  EXPECT_EQ(requests(), 0u);
  EXPECT_EQ(resolve(u"10.0.0.1", IPRESOLVER_CACHE).status, STATUS_NOT_FOUND);
}

TEST_F(ResolverTest, ATextThatIsNoLiteralGoesOnToTheClient) {
  client_answers(kAnsweredAddress);
  // The text is not accepted as a literal, so the parser's failure is carried into the sources and
  // the client's answer replaces it.
  const Resolution result = resolve(u"1.2.3.4294967297", IPRESOLVER_LITERAL | IPRESOLVER_ASK_CLIENT);
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.address, kAnsweredAddress);
  EXPECT_EQ(requests(), 1u);
}

TEST_F(ResolverTest, AReplyOfAnotherSizeFailsAndCachesTheNameNegative) {
  // The reply is 20 bytes instead of sizeof(IPResolverReply), so validation fails. The call
  // returns STATUS_UNSUCCESSFUL with address 0, and because ASK_CLIENT is set, that failure is
  // cached as a negative record.
  quillon().script(KMTOUM_MSG_RESOLVE_ADDRESS, Answer::wrong_size(20, resolved_address(kAnsweredAddress)));
  const Resolution result = resolve(kServer, kCacheAndClient);
  EXPECT_EQ(result.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(result.address, 0u);
  EXPECT_EQ(count_lines("err  | KmToUmGetClientResponse result validation failed: 0xC0000001"), 1u);
  EXPECT_EQ(resolve(kServer, IPRESOLVER_CACHE).status, STATUS_NO_SUCH_FILE);
}

TEST_F(ResolverTest, AFailedRequestIsLogged) {
  quillon().script(KMTOUM_MSG_RESOLVE_ADDRESS, Answer::failure(kClientFailure));
  EXPECT_EQ(resolve(kServer, IPRESOLVER_ASK_CLIENT).status, kClientFailure);
  // The logged code is the status the request failed with, kClientFailure.
  EXPECT_EQ(count_lines("err  | KmToUmGetClientResponse failed: 0xC0000010"), 1u);
}

TEST_F(ResolverTest, NamesAreComparedByteForByte) {
  client_answers(NameTable().add(u"Server", kAnsweredAddress));
  ASSERT_EQ(resolve(u"Server", kCacheAndClient).status, STATUS_SUCCESS);
  // Names are matched by exact length and bytes: a case change, a trailing space (14 bytes instead
  // of 12) or a missing character each miss.
  EXPECT_EQ(resolve(u"server", IPRESOLVER_CACHE).status, STATUS_NOT_FOUND) << "another case is another name";
  EXPECT_EQ(resolve(u"Server ", IPRESOLVER_CACHE).status, STATUS_NOT_FOUND);
  EXPECT_EQ(resolve(u"Serve", IPRESOLVER_CACHE).status, STATUS_NOT_FOUND);
  // The same byte sum, so the same bucket: told apart by their bytes.
  EXPECT_EQ(resolve(u"Sevrer", IPRESOLVER_CACHE).status, STATUS_NOT_FOUND);
  // Cache-only lookups write nothing, so the misses above leave the original record intact.
  EXPECT_EQ(resolve(u"Server", IPRESOLVER_CACHE).address, kAnsweredAddress);
}

TEST_F(ResolverTest, TheEmptyNameIsAName) {
  client_answers(kAnsweredAddress);
  EXPECT_EQ(resolve(u"", IPRESOLVER_LITERAL).status, STATUS_UNSUCCESSFUL);
  // Stored and matched like any other name: two lengths of 0 compare equal without reading either
  // buffer.
  ASSERT_EQ(resolve(u"", kCacheAndClient).status, STATUS_SUCCESS);
  EXPECT_EQ(resolve(u"", IPRESOLVER_CACHE).address, kAnsweredAddress);
}

TEST_F(ResolverTest, ARecordIsRewrittenWithTheLatestOutcome) {
  // Scripted answers are used in order, one per request.
  quillon().script(KMTOUM_MSG_RESOLVE_ADDRESS, Answer::immediate(resolved_address(kAnsweredAddress)));
  quillon().script(KMTOUM_MSG_RESOLVE_ADDRESS, Answer::failure(kClientFailure));
  quillon().script(KMTOUM_MSG_RESOLVE_ADDRESS, Answer::immediate(resolved_address(ipv4(192, 0, 2, 8))));
  ASSERT_EQ(resolve(kServer, IPRESOLVER_ASK_CLIENT).status, STATUS_SUCCESS);
  ASSERT_EQ(resolve(kServer, IPRESOLVER_ASK_CLIENT).status, kClientFailure);
  // The failure overwrote the resolved record rather than leaving the older answer.
  EXPECT_EQ(resolve(kServer, IPRESOLVER_CACHE).status, STATUS_NO_SUCH_FILE);
  ASSERT_EQ(resolve(kServer, IPRESOLVER_ASK_CLIENT).status, STATUS_SUCCESS);
  EXPECT_EQ(resolve(kServer, IPRESOLVER_CACHE).address, ipv4(192, 0, 2, 8));
}

TEST_F(ResolverTest, MissingArgumentsAreRefused) {
  // A sentinel value: it shows *address is cleared before the name is checked, even when the name
  // is null.
  ULONG address = 0xDEADBEEF;
  EXPECT_EQ(IPResolver_Resolve(nullptr, IPRESOLVER_CACHE, &address), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(address, 0u);
  // Length 4 with no buffer is refused before any source, so ASK_CLIENT sends nothing.
  UNICODE_STRING without_buffer = {4, 4, nullptr};
  EXPECT_EQ(IPResolver_Resolve(&without_buffer, IPRESOLVER_ASK_CLIENT, &address), STATUS_INVALID_PARAMETER);
  const UNICODE_STRING name = counted(kServer);
  EXPECT_EQ(IPResolver_Resolve(&name, IPRESOLVER_ASK_CLIENT, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(requests(), 0u);
  // A zero length with no buffer is accepted, since nothing reads the buffer, and the cache
  // misses.
  UNICODE_STRING empty = {0, 0, nullptr};
  EXPECT_EQ(IPResolver_Resolve(&empty, IPRESOLVER_CACHE, &address), STATUS_NOT_FOUND) << "an empty name needs none";
}

}  // namespace
