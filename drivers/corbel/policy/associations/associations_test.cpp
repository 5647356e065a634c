// Looking associations up and removing them: address lists as the outside driver writes them, the
// search's preferences (settled first, the unspecified local address, flags, SPI), the forms of
// the look-ups and their out records, cookies, enumeration and the removals.
#include <gtest/gtest.h>

#include <vector>

#include "associations_test_support.h"
#include "base/clock.h"
#include "km/irql.h"

namespace associations_testing {
namespace {

using association_records::AttributeListBuilder;


// ---- Lists

TEST_F(AssociationsTest, ARemoteListWrittenByteByByteIsFoundByItsAddress) {
  const Bytes remote = {
      43, 0, 0, 0,  0, 0, 0, 0,  3, 0, 0, 0,  200, 0, 0, 0,  // a larger buffer's capacity counts for nothing
      24, 0, 0, 0,  8, 0, 0, 0,  32, 0, 0, 0,  5, 0, 0, 0,  37, 0, 0, 0,  6, 0, 0, 0,
      0x02, 0x02, 0, 0,  1, 0, 0, 10,  // 10.0.0.1
      0x01, 0x03, 0, 0,  6,            // TCP
      0x02, 0x03, 0, 0,  80, 0,        // port 80
  };
  // The remote list goes in as raw bytes rather than through the list builder.
  ASSERT_EQ(add(RecordBuilder().direction(kInbound).cookie(5).local(kLocal).remote_list(remote).build()),
            STATUS_SUCCESS);
  // The right address, port and protocol find the association; another protocol finds none.
  EXPECT_EQ(lookup(kLocal, ipv4(0x0A000001, 80, 6)).cookie, 5u);
  EXPECT_EQ(lookup(kLocal, ipv4(0x0A000001, 80, 17)).result, kSaLookupNone);
  Config_Association_Clear();
}

TEST_F(AssociationsTest, AnAddressOfAnotherFamilyIsRefusedWithTheConversionLine) {
  ASSERT_EQ(add(pair_record().build()), STATUS_SUCCESS);
  NetAddr unset = kRemote;
  unset.family = kNetAddrFamilyUnset;
  SecurityAssociation* record = nullptr;
  ULONG result = 7;
  // An address that cannot be converted fails the call outright instead of reporting no match.
  EXPECT_EQ(Config_Association_LookupByAddresses(0, kInbound, &kLocal, &unset, 0, nullptr, &result, &record),
            STATUS_UNSUCCESSFUL);
  // The result is set to kSaLookupNone, and the out record stays null.
  EXPECT_EQ(result, kSaLookupNone);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(Config_Association_StorePacketsID(0, kInbound, &unset, &kRemote, 1, 2), STATUS_UNSUCCESSFUL);
  // Each of the two failing calls logs one conversion line.
  EXPECT_EQ(count_lines("| err  | Address convertation failed: 0xC0000001"), 2u);
  Config_Association_Clear();
}

// ---- The search

// Two associations of one pair, added 5 s apart: an association settles 10 s after it was added,
// and until then an older match is preferred.
TEST_F(AssociationsTest, AnAddressLookUpPrefersTheNewestSettledAssociation) {
  ASSERT_EQ(add(pair_record(0x100, 1).build()), STATUS_SUCCESS);
  advance(platform::seconds(5));
  ASSERT_EQ(add(pair_record(0x200, 2).build()), STATUS_SUCCESS);
  struct Step {
    int at_seconds;
    uint64_t cookie;
  };
  // Cookie 1 settles at 10 s and cookie 2 at 15 s. At 7 s neither is settled, so the oldest match,
  // 1, is returned. At 12 s the unsettled 2 is skipped and 1 wins. At 16 s the newest, 2, is
  // settled and comes first.
  const Step steps[] = {{7, 1}, {12, 1}, {16, 2}};
  int now = 5;
  for (const Step& step : steps) {
    advance(platform::seconds(step.at_seconds - now));
    now = step.at_seconds;
    EXPECT_EQ(lookup(kLocal, kRemote).cookie, step.cookie) << "at " << now << " s";
  }
  Config_Association_Clear();
}

TEST_F(AssociationsTest, AnUnsettledAssociationIsFoundWhenItIsTheOnlyMatch) {
  ASSERT_EQ(add(pair_record(0x100, 1).build()), STATUS_SUCCESS);
  // A different remote port, so this association does not match the pair.
  ASSERT_EQ(add(RecordBuilder().direction(kInbound).cookie(2).local(kLocal).remote(ipv4(kHostB, 81, kTcp)).build()),
            STATUS_SUCCESS);
  // Cookie 1 is still unsettled but is the only match, so it is returned.
  EXPECT_EQ(lookup(kLocal, kRemote).cookie, 1u);
  Config_Association_Clear();
}

TEST_F(AssociationsTest, AnUnspecifiedLocalAddressFindsAnAssociationUnlessItDemandsAnExactOne) {
  struct Case {
    const char* what;
    ULONG record_flags;
    ULONG query_flags;
    NetAddr local;
    bool found;
  };
  // Each case adds one association and looks it up once. The association's flags must be a subset
  // of the query's flags.
  const Case cases[] = {
      {"0.0.0.0 for a concrete address", 0, 0, ipv4(0, 49152, kTcp), true},
      {"0.0.0.0 with another port", 0, 0, ipv4(0, 1, kTcp), false},
      {"another concrete address", 0, 0, ipv4(0x0A000009, 49152, kTcp), false},
      {"0.0.0.0 where the association demands its address", kSaFlagExactLocalAddress, kSaFlagExactLocalAddress,
       ipv4(0, 49152, kTcp), false},
      {"the exact address where it demands it", kSaFlagExactLocalAddress, kSaFlagExactLocalAddress, kLocal, true},
      {"a look-up without the association's flag", kSaFlagExactLocalAddress, 0, kLocal, false},
      {"a look-up with a flag more", 0, kSaFlagExactLocalAddress | 0x2, kLocal, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(add(pair_record().flags(c.record_flags).build()), STATUS_SUCCESS);
    EXPECT_EQ(lookup(c.local, kRemote, 0, nullptr, c.query_flags).result, c.found ? kSaLookupFound : kSaLookupNone);
    Config_Association_Clear();
  }
}

// With an SPI only IPv4 address values are compared: ports and protocols may differ, and so may
// IPv6 addresses.
TEST_F(AssociationsTest, ALookUpWithAnSPIComparesOnlyIPv4Addresses) {
  ASSERT_EQ(add(pair_record(0x100, 4).build()), STATUS_SUCCESS);
  // An IPv6 association with its own SPI, to check that SPI look-ups ignore IPv6 values.
  ASSERT_EQ(add(RecordBuilder().direction(kInbound).cookie(6).spi(0x200).local(ipv6(2, 49152, kTcp))
                    .remote(ipv6(1, 500, 17)).build()),
            STATUS_SUCCESS);
  struct Case {
    const char* what;
    NetAddr local;
    NetAddr remote;
    ULONG spi;
    UCHAR direction;
    uint64_t cookie;
  };
  // Direction and SPI are compared in every case. With an SPI the IPv4 addresses must match, while
  // IPv6 values are not compared.
  const Case cases[] = {
      {"other ports and protocol", ipv4(kHostA, 1, 17), ipv4(kHostB, 2, 17), 0x100, kInbound, 4},
      {"another remote IPv4 address", kLocal, ipv4(0x0A000009, 80, kTcp), 0x100, kInbound, 0},
      {"another SPI", kLocal, kRemote, 0x101, kInbound, 0},
      {"the other direction", kLocal, kRemote, 0x100, 2, 0},
      {"other IPv6 addresses", ipv6(0x77), ipv6(0x99), 0x200, kInbound, 6},
      {"other IPv6 addresses without the SPI", ipv6(0x77, 49152, kTcp), ipv6(0x99, 500, 17), 0, kInbound, 0},
      {"an IPv4 pair for the IPv6 association's SPI", kLocal, kRemote, 0x200, kInbound, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(lookup(c.local, c.remote, c.spi, nullptr, 0, c.direction).cookie, c.cookie);
  }
  Config_Association_Clear();
}

// ---- The forms of the look-ups

TEST_F(AssociationsTest, OutRecordsAreClearedOrKeptAsEachFormSays) {
  ASSERT_EQ(add(pair_record().build()), STATUS_SUCCESS);
  // A sentinel that is only compared, never dereferenced, shows whether a form wrote its out
  // record.
  auto* const untouched = reinterpret_cast<SecurityAssociation*>(0x10);
  const Bytes local = association_records::attribute_list(kLocal);
  const Bytes other = association_records::attribute_list(ipv4(kHostB, 81, kTcp));
  const auto* local_list = reinterpret_cast<const AddressAttributeList*>(local.data());
  const auto* other_list = reinterpret_cast<const AddressAttributeList*>(other.data());

  SecurityAssociation* record = untouched;
  ULONG result = 9;
  EXPECT_EQ(Config_Association_LookupByAddressesEx(0, kInbound, local_list, other_list, 0, nullptr, &result, &record),
            STATUS_SUCCESS);
  EXPECT_EQ(record, nullptr) << "Ex clears its out record";
  EXPECT_EQ(result, kSaLookupNone);

  const NetAddr other_remote = ipv4(kHostB, 81, kTcp);
  record = untouched;
  result = 9;
  EXPECT_EQ(Config_Association_LookupByAddresses(0, kInbound, &kLocal, &other_remote, 0, nullptr, &result, &record),
            STATUS_SUCCESS);
  EXPECT_EQ(record, untouched) << "the NetAddr form writes it only when it finds one";
  EXPECT_EQ(result, kSaLookupNone);

  EXPECT_EQ(Config_Association_LookupByAddresses(0, kInbound, &kLocal, &kRemote, 0, nullptr, &result, &record),
            STATUS_SUCCESS);
  ASSERT_NE(record, untouched);
  EXPECT_EQ(record->spi, 0x100u);
  EXPECT_EQ(result, kSaLookupFound);
  // The found record holds a reference that must be released.
  obj_release(record);
  Config_Association_Clear();
}

struct CallbackCalls {
  std::vector<uint64_t> cookies;
  std::vector<KIRQL> irqls;
  NTSTATUS answer = STATUS_SUCCESS;
};

// Records each call's cookie and IRQL and answers with the preset status.
NTSTATUS record_call(PVOID context, SecurityAssociation* record) {
  auto* calls = static_cast<CallbackCalls*>(context);
  calls->cookies.push_back(record->cookie);
  calls->irqls.push_back(KeGetCurrentIrql());
  return calls->answer;
}

TEST_F(AssociationsTest, TheEx2CallbackRunsUnderTheLockOnlyForAFindAndGivesItsStatus) {
  ASSERT_EQ(add(pair_record(0x100, 3).build()), STATUS_SUCCESS);
  const Bytes local = association_records::attribute_list(kLocal);
  const Bytes remote = association_records::attribute_list(kRemote);
  const Bytes other = association_records::attribute_list(ipv4(kHostB, 81, kTcp));
  auto list = [](const Bytes& bytes) { return reinterpret_cast<const AddressAttributeList*>(bytes.data()); };

  CallbackCalls calls;
  // A distinct status shows whether Ex2 passes the callback's answer through.
  calls.answer = STATUS_NOT_SUPPORTED;
  ULONG result = 9;
  // No match: the callback is not called, and the call succeeds.
  EXPECT_EQ(Config_Association_LookupByAddressesEx2(0, kInbound, list(local), list(other), 0, nullptr, &result,
                                                    record_call, &calls),
            STATUS_SUCCESS);
  EXPECT_EQ(result, kSaLookupNone);
  EXPECT_TRUE(calls.cookies.empty());

  // A match: the callback runs once under the spin lock at DISPATCH_LEVEL, and its status becomes
  // the call's.
  EXPECT_EQ(Config_Association_LookupByAddressesEx2(0, kInbound, list(local), list(remote), 0, nullptr, &result,
                                                    record_call, &calls),
            STATUS_NOT_SUPPORTED);
  EXPECT_EQ(result, kSaLookupFound) << "the result is stored whatever the callback answers";
  EXPECT_EQ(calls.cookies, std::vector<uint64_t>{3});
  EXPECT_EQ(calls.irqls, std::vector<KIRQL>{DISPATCH_LEVEL});
  // The lock is released after the callback returns.
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

  // With a matching SPI and no callback, the find alone succeeds.
  EXPECT_EQ(Config_Association_LookupByAddressesEx2(0, kInbound, list(local), list(remote), 0x100, nullptr, &result,
                                                    nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(result, kSaLookupFound);
  Config_Association_Clear();
}

TEST_F(AssociationsTest, AHandedOutRecordOutlivesItsAssociation) {
  // 40 bytes of pipeline data to read back after the association is gone.
  ASSERT_EQ(add(pair_record(0x100, 8).pipeline_data(0, Bytes(40, 0xAB)).build()), STATUS_SUCCESS);
  SecurityAssociation* record = nullptr;
  ULONG result = 0;
  ASSERT_EQ(Config_Association_LookupByAddresses(0, kInbound, &kLocal, &kRemote, 0, nullptr, &result, &record),
            STATUS_SUCCESS);
  ASSERT_NE(record, nullptr);
  // Clear unlinks the entry and drops its reference, but the look-up's reference keeps the object.
  EXPECT_EQ(Config_Association_Clear(), STATUS_SUCCESS);
  EXPECT_EQ(entries(), 0);
  const auto* bytes = reinterpret_cast<const uint8_t*>(record);
  // The pipeline data are still readable through the handed-out copy.
  EXPECT_EQ(bytes[kSaFixedPartBytes + record->pipeline_data[0].offset + 39], 0xAB);
  EXPECT_EQ(record->cookie, 8u);
  // The last reference; the object is freed here.
  obj_release(record);
}

// ---- Cookies, enumeration, removals

TEST_F(AssociationsTest, CookiesFindTheNewestAndRemoveEveryAssociationOfTheirDirection) {
  // Two associations of direction kInbound share cookie 7, and a third of direction 2 has it too.
  ASSERT_EQ(add(pair_record(0x100, 7).sequence(1).build()), STATUS_SUCCESS);
  ASSERT_EQ(add(pair_record(0x101, 7).sequence(2).build()), STATUS_SUCCESS);
  ASSERT_EQ(add(pair_record(0x102, 7).direction(2).sequence(3).build()), STATUS_SUCCESS);

  auto sequence_of = [](UCHAR direction, uint64_t cookie) -> int64_t {
    SecurityAssociation* record = reinterpret_cast<SecurityAssociation*>(0x10);
    EXPECT_EQ(Config_Association_LookupByCookie(direction, cookie, &record), STATUS_SUCCESS);
    if (record == nullptr) return -1;
    const int64_t sequence = record->sequence;
    obj_release(record);
    return sequence;
  };
  // The newer of the two inbound associations, sequence 2, is found.
  EXPECT_EQ(sequence_of(kInbound, 7), 2);
  EXPECT_EQ(sequence_of(2, 7), 3);
  EXPECT_EQ(sequence_of(kInbound, 8), -1) << "no such cookie: success and no record";

  // Removes both inbound associations with cookie 7 but leaves the one of direction 2.
  EXPECT_EQ(Config_Association_DeleteByIntCookie(kInbound, 7), STATUS_SUCCESS);
  EXPECT_EQ(entries(), 1);
  EXPECT_EQ(sequence_of(2, 7), 3);
  Config_Association_Clear();
}

struct Enumeration {
  std::vector<uint64_t> cookies;
  size_t stop_after = SIZE_MAX;
};

NTSTATUS enumerate_one(SecurityAssociation* record, PVOID context) {
  auto* enumeration = static_cast<Enumeration*>(context);
  enumeration->cookies.push_back(record->cookie);
  // Returning a stop status ends the enumeration, and Config_Association_Enumerate passes that
  // status back.
  return enumeration->cookies.size() == enumeration->stop_after ? STATUS_NO_MORE_ENTRIES : STATUS_SUCCESS;
}

TEST_F(AssociationsTest, EnumerationGoesNewestFirstUntilTheCallbackStops) {
  Enumeration none;
  // An empty table enumerates nothing and succeeds.
  EXPECT_EQ(Config_Association_Enumerate(enumerate_one, &none), STATUS_SUCCESS);
  EXPECT_TRUE(none.cookies.empty());

  for (uint64_t cookie : {1, 2, 3}) ASSERT_EQ(add(pair_record(0x100, cookie).build()), STATUS_SUCCESS);
  Enumeration all;
  EXPECT_EQ(Config_Association_Enumerate(enumerate_one, &all), STATUS_SUCCESS);
  // Newest first, the order of insertion at the list heads.
  EXPECT_EQ(all.cookies, (std::vector<uint64_t>{3, 2, 1}));

  Enumeration two;
  two.stop_after = 2;
  // The walk stops at the callback's status and returns it.
  EXPECT_EQ(Config_Association_Enumerate(enumerate_one, &two), STATUS_NO_MORE_ENTRIES);
  EXPECT_EQ(two.cookies, (std::vector<uint64_t>{3, 2}));
  Config_Association_Clear();
}

TEST_F(AssociationsTest, DeletingBySPIRemovesEveryAssociationWithItAndNoOther) {
  // 0x500 shares 0x100's bucket.
  for (ULONG spi : {0x100, 0x500, 0x100, 0x101}) ASSERT_EQ(add(pair_record(spi, spi).build()), STATUS_SUCCESS);
  // Both associations with 0x100 go; 0x500, in the same bucket, stays.
  EXPECT_EQ(Config_Association_DeleteBySPI(0x100), STATUS_SUCCESS);
  Enumeration left;
  Config_Association_Enumerate(enumerate_one, &left);
  EXPECT_EQ(left.cookies, (std::vector<uint64_t>{0x101, 0x500}));
  EXPECT_EQ(entries(), 2);
  // An SPI with no association succeeds without removing anything.
  EXPECT_EQ(Config_Association_DeleteBySPI(0x999), STATUS_SUCCESS);
  EXPECT_EQ(entries(), 2);
  Config_Association_Clear();
}

}  // namespace
}  // namespace associations_testing
