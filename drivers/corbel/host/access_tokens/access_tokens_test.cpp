/*
 * Tests for the access-token exports, run against a started driver: each builds records with
 * RecordBuilder, feeds them to the exports and checks statuses, drawn IDs, the bytes of the copy
 * and its zero tail, the table's contents through lookups and enumeration, and the log lines of
 * refusals. The tests expect every test to begin with an empty table whose next ID is kFirstId.
 * The helpers wrap creation, lookup and counting. Held gives back each looked-up reference at the
 * end of its scope, so a test leaves only the table's own references behind.
 */
#include "corbel/access_tokens.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "access_token_record/record_check.h"
#include "common/bytes.h"
#include "corbel/driver.h"
#include "km/control/pool.h"
#include "km/irql.h"
#include "km/pool.h"
#include "km/status.h"
#include "records/access_tokens.h"
#include "testing/common/system_threads.h"
#include "testing/corbel/corbel_fixture.h"
#include "testing/records/faults.h"

namespace {

using access_token_records::Bytes;
using access_token_records::RecordBuilder;
using access_token_records::sid_bytes;
using access_token_testing::all_faults;
using access_token_testing::RecordFault;
using corbel_testing::CorbelTest;

// The store's base is 10000 and draw_token_id increments before it returns, so the first token
// drawn after a start gets 10001.
constexpr ULONG64 kFirstId = 10001;
// Neither 0, which a failed creation writes, nor an ID these tests ever draw, so a test can tell
// whether a call wrote its out ID.
constexpr ULONG64 kNoId = 0xDDDDDDDDDDDDDDDD;  // what an out ID holds before a call

// CreateNewAccessToken and UpdateAccessToken copy the record, so the Bytes need to live only for
// the length of the call.
const AccessTokenRecord* as_record(const Bytes& bytes) {
  return reinterpret_cast<const AccessTokenRecord*>(bytes.data());
}

// The base record has level 1. Tests read level 1 on a token as "not replaced", so updates in
// these tests use other levels.
RecordBuilder alice() {
  return RecordBuilder().user_name(u"CONTOSO\\alice").level(1).identifier({0x01}).user_sid(sid_bytes(5, {21, 1, 2}));
}

// The user name of a record as its readers read it: from its first character up to a zero one.
std::u16string read_user_name(const AccessTokenRecord* record) {
  // A zero length means no name; its offset is then ignored, as in user_name of the store.
  if (record->user_name_length == 0) return {};
  const UCHAR* name = AccessTokenRecord_VariablePart(record) + record->user_name_offset;
  std::u16string text;
  // This reads past user_name_length up to a zero character, in two-byte steps from an address
  // that may be odd. It depends on the copy's zero tail when the name carries no zero of its own.
  for (const UCHAR* unit = name; read_le16(unit) != 0; unit += 2)
    text.push_back(static_cast<char16_t>(read_le16(unit)));
  return text;
}

// A token looked up and released at the end of the scope.
struct Held {
  // Not copyable, so the one reference taken by a lookup is given back only once.
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { ReleaseAccessTokenRef(token); }

  const AccessTokenRecord* record = nullptr;
  AccessToken* token = nullptr;
};

class AccessTokensTest : public CorbelTest {
 protected:
  // Gives back whatever was written to the out ID: the drawn ID on success, or 0 on a failure
  // after the null-record check.
  static ULONG64 create(const Bytes& record) {
    ULONG64 id = kNoId;
    EXPECT_EQ(CreateNewAccessToken(as_record(record), &id), STATUS_SUCCESS);
    return id;
  }

  // On STATUS_NOT_FOUND, find_token leaves held.token null, so Held's destructor then has nothing
  // of its own to give back.
  static NTSTATUS lookup(ULONG64 id, Held& held) { return LookupAccessTokenByID(id, &held.record, &held.token); }

  static ULONG64 token_count() {
    ULONG64 total = 0;
    const NTSTATUS status = EnumAllAccessTokens(0, nullptr, nullptr, &total);
    // With no array the capacity counts as 0 and nothing is written. The status is therefore
    // STATUS_BUFFER_OVERFLOW exactly when total is above 0.
    EXPECT_EQ(status, total == 0 ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW);
    return total;
  }

  // The level of the token of `id`, which must exist.
  static ULONG level_of(ULONG64 id) {
    Held held;
    EXPECT_EQ(lookup(id, held), STATUS_SUCCESS);
    // ~0u matches no level a test expects, and no null record is read when the lookup fails.
    return held.record != nullptr ? held.record->level : ~0u;
  }
};

// ---- IDs

TEST_F(AccessTokensTest, IdsCountFrom10001AndEveryCopyDrawsOneUpdatesIncluded) {
  const ULONG64 first = create(alice().build());
  struct Step {
    const char* what;
    bool update;
    ULONG64 update_id;
    NTSTATUS status;
    ULONG64 created;  // the ID a creation gets
  };
  // Trace: the second creation gets 10002. The update draws 10003 and drops it, so the next
  // creation gets 10004 (kFirstId + 3). The update of 99 draws 10005 before its lookup fails, so
  // the last creation gets 10006.
  const Step steps[] = {
      {"a second creation", false, 0, STATUS_SUCCESS, kFirstId + 1},
      {"an update draws an ID and discards it", true, first, STATUS_SUCCESS, 0},
      {"so the next creation skips one", false, 0, STATUS_SUCCESS, kFirstId + 3},
      {"an update of an unknown ID draws one too", true, 99, STATUS_NOT_FOUND, 0},
      {"and the next creation skips it", false, 0, STATUS_SUCCESS, kFirstId + 5},
  };
  EXPECT_EQ(first, kFirstId) << "the first token after the start";
  const Bytes record = alice().level(2).build();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.update) {
      EXPECT_EQ(UpdateAccessToken(step.update_id, as_record(record)), step.status);
    } else {
      EXPECT_EQ(create(record), step.created);
    }
  }
  Held updated;
  ASSERT_EQ(lookup(first, updated), STATUS_SUCCESS);
  // UpdateAccessToken writes the old ID into both the token and the copy's token_id, overwriting
  // the one it drew.
  EXPECT_EQ(updated.record->token_id, first) << "the new token keeps the ID it replaced";
  EXPECT_EQ(updated.record->level, 2u);
}

TEST_F(AccessTokensTest, TheModuleDeletesEveryTokenAtUnloadAndTheNextStartCountsAfresh) {
  create(alice().build());
  create(alice().build());
  // Unloading runs Cleanup_AccessTokenModule. It deletes every token and sets the last ID back to
  // 10000, so the next start counts from kFirstId again.
  ASSERT_EQ(DllUnload(), STATUS_SUCCESS);
  EXPECT_EQ(km::control::pool_stats(km::pool_tag("tAat")).live_blocks, 0u) << "the tokens and their allocator are gone";
  ASSERT_EQ(corbel_testing::start_corbel(), STATUS_SUCCESS);
  EXPECT_EQ(token_count(), 0u);
  EXPECT_EQ(create(alice().build()), kFirstId);
}

// ---- The copy

TEST_F(AccessTokensTest, TheCopyOfARecordHoldingOnlyANameTakes56BytesAndEndsInZeros) {
  // Two characters and their zero make 54 bytes; the producer's buffer holds the 56 the copy takes,
  // marked past the record so the copy shows it took them.
  Bytes record = RecordBuilder().user_name(u"al").token_id(12345).build();
  // The builder pads a record that holds only a name to the minimum size. Bytes 54 and 55 lie past
  // the 54 bytes of content but inside what the copy takes.
  ASSERT_EQ(record.size(), kAccessTokenRecordMinSize);
  // The marked bytes must reappear in the copy, which shows that the copy took all 56 bytes and
  // not only the 54.
  record[54] = 0xEE;
  record[55] = 0xEE;
  const ULONG64 id = create(record);

  Held held;
  ASSERT_EQ(lookup(id, held), STATUS_SUCCESS);
  const auto* copy = reinterpret_cast<const UCHAR*>(held.record);
  // copy_record overwrites bytes 0-7 with the token's ID, so the builder's 12345 never reaches
  // readers.
  EXPECT_EQ(held.record->token_id, id) << "the producer's bytes 0-7 are replaced";
  // Bytes 8 onwards are compared, because bytes 0-7 now hold the token ID.
  EXPECT_EQ(Bytes(copy + 8, copy + kAccessTokenRecordMinSize), Bytes(record.begin() + 8, record.end()));
  // kAccessTokenRecordZeroTail zero bytes follow the copied size in the same block.
  EXPECT_EQ(Bytes(copy + kAccessTokenRecordMinSize, copy + kAccessTokenRecordMinSize + kAccessTokenRecordZeroTail),
            Bytes(kAccessTokenRecordZeroTail, 0))
      << "zeros after the copy";
  EXPECT_EQ(read_user_name(held.record), u"al");
}

TEST_F(AccessTokensTest, TheCopyCarriesEveryPieceAndTheProducersBytes) {
  const Bytes record = alice().item(9, {1, 2, 3}).producer_data(0xAAAA, 0xBBBB).build();
  const ULONG64 id = create(record);
  Held held;
  ASSERT_EQ(lookup(id, held), STATUS_SUCCESS);
  const auto* copy = reinterpret_cast<const UCHAR*>(held.record);
  // Items and producer data are copied byte for byte; only the first eight bytes differ.
  EXPECT_EQ(Bytes(copy + 8, copy + record.size()), Bytes(record.begin() + 8, record.end()));
  EXPECT_EQ(held.record->producer_data[0], 0xAAAAu);
  EXPECT_EQ(held.record->producer_data[1], 0xBBBBu);
}

TEST_F(AccessTokensTest, ANameWithoutItsZeroCharacterReadsToTheEndOfTheCopyWhateverItsAlignment) {
  struct Case {
    const char* what;
    Bytes name;
    std::u16string read;
  };
  const Case cases[] = {
      {"whole units, ending at the end", {'b', 0, 'o', 0, 'b', 0}, u"bob"},
      // The last unit is the odd byte and the first zero byte after the copy; the zero character
      // that ends it starts one byte further.
      {"a partial last unit, ending at an odd distance", {'b', 0, 'o'}, u"bo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // user_name_last places the name at the very end of the record, with no zero character after
    // it. The first thing past it is then the store's zero tail.
    const Bytes record = RecordBuilder().user_sid(sid_bytes(5, {18})).user_name_bytes(c.name).user_name_last().build();
    const ULONG64 id = create(record);
    Held held;
    ASSERT_EQ(lookup(id, held), STATUS_SUCCESS);
    // An odd offset forces read_le16 to read unaligned units. It is checked for both cases, so
    // neither case passes by alignment alone.
    ASSERT_EQ(held.record->user_name_offset % 2, 1u) << "the name starts at an odd offset";
    const std::u16string read = read_user_name(held.record);
    EXPECT_EQ(read, c.read);
    // Byte offset from the record's start to the end of the terminating zero character, taking the
    // variable part to start at kAccessTokenRecordFixedSize. For "bob" that is the name's start
    // plus 6 bytes of text plus 2 of terminator.
    const ULONG64 terminator_end = kAccessTokenRecordFixedSize + held.record->user_name_offset + 2 * read.size() + 2;
    EXPECT_LE(terminator_end, record.size() + kAccessTokenRecordZeroTail) << "the zero character lies in the zero tail";
  }
}

// ---- Malformed records

TEST_F(AccessTokensTest, EachMalformedRecordIsRefusedAndNothingIsInsertedOrReplaced) {
  // The existing token has level 1. Every refused update has to leave it in force, and every
  // refused creation has to leave the count at 1.
  const ULONG64 existing = create(alice().build());
  const RecordBuilder full = alice().level(5).item(9, {1, 2, 3});
  for (const auto& [fault, name] : all_faults()) {
    SCOPED_TRACE(name);
    // Sizes that only a 32-bit sum keeps small ask the allocator for more than it serves.
    const NTSTATUS expected =
        fault == RecordFault::SizesWrap ? STATUS_INSUFFICIENT_RESOURCES : STATUS_INVALID_PARAMETER;
    const Bytes record = access_token_testing::broken(full, fault);
    ULONG64 id = kNoId;
    // The out ID is cleared before AccessToken_CreateObject runs. It therefore reads 0 whether the
    // failure came from the allocator or from the check.
    EXPECT_EQ(CreateNewAccessToken(as_record(record), &id), expected);
    EXPECT_EQ(id, 0u) << "the out ID is cleared";
    EXPECT_EQ(UpdateAccessToken(existing, as_record(record)), expected);
    EXPECT_EQ(token_count(), 1u);
    EXPECT_EQ(level_of(existing), 1u) << "the old token stays in force";
  }
  // count_lines counts the log lines of copy_record's refusal with this verdict text.
  EXPECT_EQ(count_lines("AccessToken record refused: user name outside the variable part"), 4u)
      << "two faults, each on create and update";
}

TEST_F(AccessTokensTest, NullRecordsAreRefused) {
  const ULONG64 existing = create(alice().build());
  ULONG64 id = kNoId;
  // A null record returns before obj_create, so neither call draws an ID. The next creation
  // therefore gets kFirstId + 1 and not more.
  EXPECT_EQ(CreateNewAccessToken(nullptr, &id), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(UpdateAccessToken(existing, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(token_count(), 1u);
  EXPECT_EQ(create(alice().build()), kFirstId + 1) << "no ID was drawn";
}

TEST_F(AccessTokensTest, CreationWithoutAnOutIdStillCreates) {
  const Bytes record = alice().build();
  EXPECT_EQ(CreateNewAccessToken(as_record(record), nullptr), STATUS_SUCCESS);
  // The first token of the test, so its ID is kFirstId even though the caller never saw it.
  EXPECT_EQ(level_of(kFirstId), 1u);
}

// ---- Updates

TEST_F(AccessTokensTest, AnUpdateReplacesTheTokenOnlyForTheSamePrincipal) {
  struct Case {
    const char* what;
    RecordBuilder stored;
    RecordBuilder update;
    NTSTATUS status;
  };
  // same_principal drops one trailing zero character from each name and then compares the units
  // exactly. The explicit extra zero gives 15 units against 13 after the drop, so that case is
  // refused. Two empty names compare equal.
  const Case cases[] = {
      {"another level", alice(), alice().level(7), STATUS_SUCCESS},
      {"other identifiers", alice(), alice().identifier({0x02}).level(7), STATUS_SUCCESS},
      {"other SIDs", alice(), alice().user_sid(sid_bytes(5, {21, 9})).level(7), STATUS_SUCCESS},
      {"the name without its zero character", alice(), alice().user_name(u"CONTOSO\\alice", false).level(7),
       STATUS_SUCCESS},
      {"the name with its zero character", alice().user_name(u"CONTOSO\\alice", false), alice().level(7),
       STATUS_SUCCESS},
      {"one zero character is ignored, not two", alice(),
       alice().user_name(std::u16string_view(u"CONTOSO\\alice\0", 14)).level(7), STATUS_INVALID_PARAMETER},
      {"a name differing in letter case", alice(), alice().user_name(u"CONTOSO\\Alice").level(7),
       STATUS_INVALID_PARAMETER},
      {"a longer name", alice(), alice().user_name(u"CONTOSO\\alice2").level(7), STATUS_INVALID_PARAMETER},
      {"no name", alice(), alice().user_name(u"", false).level(7), STATUS_INVALID_PARAMETER},
      {"both without names", RecordBuilder(), RecordBuilder().level(7), STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ULONG64 id = create(c.stored.build());
    const Bytes update = c.update.build();
    EXPECT_EQ(UpdateAccessToken(id, as_record(update)), c.status);
    // A refused update must leave the base record's level 1 in place.
    EXPECT_EQ(level_of(id), c.status == STATUS_SUCCESS ? 7u : 1u);
    EXPECT_EQ(DeleteAccessTokenByID(id), STATUS_SUCCESS) << "one token under the ID";
  }
  // Four cases are refused on the principal check, and each logs once with
  // STATUS_INVALID_PARAMETER printed in hex.
  EXPECT_EQ(count_lines("Updated token belongs to the same principal check failed: 0xC000000D"), 4u);
}

TEST_F(AccessTokensTest, AnUpdateOfAnUnknownIdIsRefused) {
  create(alice().build());
  const Bytes record = alice().build();
  // This ID was never drawn. The replacement is made and then given back, and the lookup under the
  // lock logs under the name shown below.
  EXPECT_EQ(UpdateAccessToken(kFirstId + 1000, as_record(record)), STATUS_NOT_FOUND);
  EXPECT_EQ(count_lines("LookupAccessTokenObjByID failed: 0xC0000225"), 1u);
  EXPECT_EQ(token_count(), 1u);
}

// The old reference outlives the update: UpdateAccessToken drops only the table's reference. The
// old copy stays readable while the table already serves level 9.
TEST_F(AccessTokensTest, AReaderOfTheOldTokenKeepsItsRecordAcrossAnUpdate) {
  const ULONG64 id = create(alice().build());
  Held old;
  ASSERT_EQ(lookup(id, old), STATUS_SUCCESS);
  const Bytes update = alice().level(9).build();
  ASSERT_EQ(UpdateAccessToken(id, as_record(update)), STATUS_SUCCESS);
  EXPECT_EQ(old.record->level, 1u);
  EXPECT_EQ(read_user_name(old.record), u"CONTOSO\\alice");
  EXPECT_EQ(level_of(id), 9u);
}

// ---- Lookups, releases, deletions

TEST_F(AccessTokensTest, ALookupWithEitherOutNullTouchesNothing) {
  const ULONG64 id = create(alice().build());
  const auto* record_mark = reinterpret_cast<const AccessTokenRecord*>(0x1234);
  auto* token_mark = reinterpret_cast<AccessToken*>(0x5678);
  const AccessTokenRecord* record = record_mark;
  AccessToken* token = token_mark;
  // Both outs are checked before any write. A null on either side leaves the other side's marker
  // in place, and no reference is taken.
  EXPECT_EQ(LookupAccessTokenByID(id, nullptr, &token), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(token, token_mark);
  EXPECT_EQ(LookupAccessTokenByID(id, &record, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(record, record_mark);
  EXPECT_EQ(LookupAccessTokenByID(id, nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(AccessTokensTest, ALookupOfAnUnknownIdClearsBothOuts) {
  create(alice().build());
  const AccessTokenRecord* record = reinterpret_cast<const AccessTokenRecord*>(0x1234);
  AccessToken* token = reinterpret_cast<AccessToken*>(0x5678);
  // 10129 and 10001 are both 17 modulo 128, so the bucket holds the existing token and match_id
  // has to turn it down by its ID.
  EXPECT_EQ(LookupAccessTokenByID(kFirstId + 128, &record, &token), STATUS_NOT_FOUND) << "the same bucket";
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(token, nullptr);
}

TEST_F(AccessTokensTest, ATokenDeletedWhileHeldIsReadUntilReleased) {
  const ULONG64 id = create(alice().build());
  Held held;
  ASSERT_EQ(lookup(id, held), STATUS_SUCCESS);
  // Deletion drops the table's reference, but Held still has its own. The record stays readable
  // until the end of the scope.
  EXPECT_EQ(DeleteAccessTokenByID(id), STATUS_SUCCESS);
  Held after;
  EXPECT_EQ(lookup(id, after), STATUS_NOT_FOUND);
  // The second deletion finds nothing: the lookup and the removal run under one hold of the lock.
  EXPECT_EQ(DeleteAccessTokenByID(id), STATUS_NOT_FOUND);
  EXPECT_EQ(held.record->token_id, id);
  EXPECT_EQ(held.record->level, 1u);
  EXPECT_EQ(read_user_name(held.record), u"CONTOSO\\alice");
}

TEST_F(AccessTokensTest, TokensSharingABucketAreToldApartByTheirIds) {
  const Bytes record = alice().build();
  // 129 creations give IDs 10001 to 10129. The first and the last share bucket 17.
  for (int n = 0; n <= 128; ++n) create(record);
  const ULONG64 first = kFirstId;
  const ULONG64 same_bucket = kFirstId + 128;
  ASSERT_EQ(DeleteAccessTokenByID(same_bucket), STATUS_SUCCESS);
  EXPECT_EQ(level_of(first), 1u);
  Held gone;
  EXPECT_EQ(lookup(same_bucket, gone), STATUS_NOT_FOUND);
  EXPECT_EQ(token_count(), 128u);
}

TEST_F(AccessTokensTest, ReleaseAccessTokenClearsThePointerAndIgnoresNulls) {
  const ULONG64 id = create(alice().build());
  Held held;
  ASSERT_EQ(lookup(id, held), STATUS_SUCCESS);
  // The reference moves from Held to a bare PVOID, so that only ReleaseAccessToken gives it back.
  PVOID object = held.token;
  held.token = nullptr;  // given back below instead
  ReleaseAccessToken(&object);
  EXPECT_EQ(object, nullptr);
  // The pointer is already null at this point; a null PVOID* makes ReleaseAccessToken return
  // before reading it.
  ReleaseAccessToken(&object);
  ReleaseAccessToken(nullptr);
  EXPECT_EQ(level_of(id), 1u) << "the table's own reference is untouched";
}

TEST_F(AccessTokensTest, DeleteAllRemovesEveryToken) {
  const Bytes record = alice().build();
  for (int n = 0; n < 5; ++n) create(record);
  Held held;
  // The third token is held across the deletion of all tokens.
  ASSERT_EQ(lookup(kFirstId + 2, held), STATUS_SUCCESS);
  DeleteAllAccessTokens();
  EXPECT_EQ(token_count(), 0u);
  Held gone;
  EXPECT_EQ(lookup(kFirstId, gone), STATUS_NOT_FOUND);
  EXPECT_EQ(held.record->level, 1u) << "a holder keeps its token";
  // An empty table means remove_token is never called.
  DeleteAllAccessTokens();  // nothing left to remove
}

// ---- Enumeration

TEST_F(AccessTokensTest, EnumerationWritesUpToTheCapacityAndAlwaysCountsTheTotal) {
  struct Case {
    const char* what;
    int tokens;
    ULONG64 capacity;
    bool array;
    NTSTATUS status;
    ULONG64 written;
  };
  // list_token writes only while total is below the capacity, and a null array turns the capacity
  // into 0. The total keeps counting past the capacity, and STATUS_BUFFER_OVERFLOW follows
  // whenever written is below total.
  const Case cases[] = {
      {"no tokens, capacity 0", 0, 0, true, STATUS_SUCCESS, 0},
      {"no tokens, no array", 0, 4, false, STATUS_SUCCESS, 0},
      {"capacity 0", 3, 0, true, STATUS_BUFFER_OVERFLOW, 0},
      {"no array: the capacity counts as 0", 3, 4, false, STATUS_BUFFER_OVERFLOW, 0},
      {"room for fewer", 3, 2, true, STATUS_BUFFER_OVERFLOW, 2},
      {"room for all", 3, 3, true, STATUS_SUCCESS, 3},
      {"room to spare", 3, 4, true, STATUS_SUCCESS, 3},
  };
  const Bytes record = alice().build();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::set<ULONG64> created;
    for (int n = 0; n < c.tokens; ++n) created.insert(create(record));
    // Four slots marked with kNoId show that nothing is written past the number reported in
    // written.
    std::vector<ULONG64> ids(4, kNoId);
    ULONG64 written = kNoId;
    ULONG64 total = kNoId;
    EXPECT_EQ(EnumAllAccessTokens(c.capacity, c.array ? ids.data() : nullptr, &written, &total), c.status);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(total, static_cast<ULONG64>(c.tokens));
    for (ULONG64 n = 0; n < ids.size(); ++n) {
      if (n < c.written) {
        EXPECT_EQ(created.count(ids[n]), 1u) << "slot " << n;
      } else {
        EXPECT_EQ(ids[n], kNoId) << "slot " << n << " is untouched";
      }
    }
    DeleteAllAccessTokens();
  }
}

TEST_F(AccessTokensTest, EnumerationWritesEveryIdOnceAndTakesNullCounts) {
  const Bytes record = alice().build();
  std::vector<ULONG64> created;
  // 130 tokens fill all 128 buckets, with two of them holding two tokens each.
  for (int n = 0; n < 130; ++n) created.push_back(create(record));
  std::vector<ULONG64> ids(created.size());
  EXPECT_EQ(EnumAllAccessTokens(ids.size(), ids.data(), nullptr, nullptr), STATUS_SUCCESS);
  // The walk follows bucket order, not creation order. Sorting brings back the ascending order in
  // which the IDs were drawn.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, created);
}

// ---- Memory and IRQL

TEST_F(AccessTokensTest, AnAllocationFailureLeavesTheTableAsItWas) {
  struct Case {
    const char* what;
    ULONG tag;
    RecordBuilder record;
  };
  const Case cases[] = {
      {"the token", km::pool_tag("tAat"), alice()},
      {"a small copy, from the 128-byte size class", km::pool_tag("tb01"),
       RecordBuilder().user_name(u"CONTOSO\\alice")},
      {"a large copy, straight from pool", km::pool_tag("tban"), alice().item(9, Bytes(5000, 0x5A))},
  };
  const ULONG64 existing = create(alice().build());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordBuilder builder = c.record;
    const Bytes record = builder.level(8).build();
    // Makes the next allocation under this tag fail. It is set again before the update, because
    // the creation has already used it up.
    km::control::fail_nth_allocation(c.tag, 1);
    ULONG64 id = kNoId;
    EXPECT_EQ(CreateNewAccessToken(as_record(record), &id), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(id, 0u);
    km::control::fail_nth_allocation(c.tag, 1);
    EXPECT_EQ(UpdateAccessToken(existing, as_record(record)), STATUS_INSUFFICIENT_RESOURCES);
    km::control::reset_pool_failures();
    EXPECT_EQ(token_count(), 1u);
    EXPECT_EQ(level_of(existing), 1u);
  }
}

TEST_F(AccessTokensTest, EveryExportWorksAtDispatchLevel) {
  const Bytes record = alice().build();
  const Bytes update = alice().level(4).build();
  KIRQL irql;
  // The results are stored and checked only after KeLowerIrql, so every assertion runs at the
  // caller's IRQL.
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  ULONG64 id = 0;
  const NTSTATUS created = CreateNewAccessToken(as_record(record), &id);
  const NTSTATUS updated = UpdateAccessToken(id, as_record(update));
  const AccessTokenRecord* found = nullptr;
  AccessToken* token = nullptr;
  const NTSTATUS looked_up = LookupAccessTokenByID(id, &found, &token);
  const ULONG level = found != nullptr ? found->level : 0;
  ReleaseAccessTokenRef(token);
  ULONG64 total = 0;
  const NTSTATUS enumerated = EnumAllAccessTokens(0, nullptr, nullptr, &total);
  const NTSTATUS deleted = DeleteAccessTokenByID(id);
  DeleteAllAccessTokens();
  KeLowerIrql(irql);
  EXPECT_EQ(created, STATUS_SUCCESS);
  EXPECT_EQ(updated, STATUS_SUCCESS);
  EXPECT_EQ(looked_up, STATUS_SUCCESS);
  EXPECT_EQ(level, 4u);
  // Capacity 0 with one token in the table gives STATUS_BUFFER_OVERFLOW and a total of 1.
  EXPECT_EQ(enumerated, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(total, 1u);
  EXPECT_EQ(deleted, STATUS_SUCCESS);
}

// ---- Concurrency

// One thread updates a token level by level while the others look it up, each at least kRounds
// times and on until the updates are done: every lookup finds a token, and each reader sees the
// levels rise, never fall back.
struct Racer {
  ULONG64 id;
  // Only the first racer gets updates; the others read only.
  std::vector<Bytes> updates;  // the updater's records, levels 1, 2, ...; empty for a reader
  std::atomic<bool>* updated;  // set when the updates are done
  // missed counts failed lookups, refused counts failed updates, and fell_back counts levels lower
  // than the last one seen. Each must end at 0.
  int missed = 0;
  int refused = 0;
  int fell_back = 0;
};

constexpr int kRounds = 200;

void race(PVOID context) {
  auto* racer = static_cast<Racer*>(context);
  for (const Bytes& update : racer->updates) {
    if (UpdateAccessToken(racer->id, as_record(update)) != STATUS_SUCCESS) ++racer->refused;
  }
  if (!racer->updates.empty()) {
    racer->updated->store(true);
    return;
  }
  ULONG last_level = 0;
  // A reader keeps looking until it has done kRounds lookups and the updates are over, so lookups
  // overlap the whole run of updates.
  for (int round = 0; round < kRounds || !racer->updated->load(); ++round) {
    const AccessTokenRecord* record = nullptr;
    AccessToken* token = nullptr;
    if (LookupAccessTokenByID(racer->id, &record, &token) != STATUS_SUCCESS) {
      ++racer->missed;
      continue;
    }
    // Each update replaces the token under the lock with the next level. A reader that saw level n
    // can therefore only see n or above afterwards.
    if (record->level < last_level) ++racer->fell_back;
    last_level = record->level;
    ReleaseAccessTokenRef(token);
  }
}

TEST_F(AccessTokensTest, LookupsRacingUpdatesFindTheOldTokenOrTheNewNeverNone) {
  // The token starts at level 0, so the first update, to level 1, is already a rise.
  const ULONG64 id = create(alice().level(0).build());
  std::atomic<bool> updated{false};
  std::vector<Racer> racers(4);
  for (Racer& racer : racers) {
    racer.id = id;
    racer.updated = &updated;
  }
  // Levels 1 to kRounds, so the token that remains in the end has level kRounds.
  for (ULONG level = 1; level <= kRounds; ++level) racers[0].updates.push_back(alice().level(level).build());
  common_testing::run_system_threads(race, racers);
  for (const Racer& racer : racers) {
    EXPECT_EQ(racer.missed, 0);
    EXPECT_EQ(racer.refused, 0);
    EXPECT_EQ(racer.fell_back, 0);
  }
  EXPECT_EQ(level_of(id), static_cast<ULONG>(kRounds));
  EXPECT_EQ(token_count(), 1u);
}

}  // namespace
