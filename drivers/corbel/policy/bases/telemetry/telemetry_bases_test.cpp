// The telemetry bases: DNS names against the lists' tries in both stored forms, addresses through
// the range table, the IDSConfig switches and action, the list entries a hit gives, refused blobs
// that keep the current base, and the reload's cases.

#include "policy/bases/telemetry/telemetry_bases.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "km/control/pool.h"
#include "km/control/system.h"
#include "km/irql.h"
#include "km/status.h"
#include "telemetry_test_support.h"
#include "testing/corbel/corbel_fixture.h"
#include "testing/corbel/held_cfg.h"
#include "testing/sd87/faults.h"
#include "testing/sd87/samples.h"
#include "testing/support/fuzz_seeds.h"

namespace {

using namespace telemetry_testing;
using corbel_testing::HeldCfg;
using sd87::writer::IPv4Span;
using sd87::writer::IPv6Span;
using sd87_testing::RecordFault;

// Fixture that resets the two global test switches a test may leave behind (safe boot mode and
// injected pool failures) before the base fixture's own teardown, so no later test starts in safe
// mode or with an allocation set to fail.
class WinTMBasesTest : public corbel_testing::CorbelTest {
 protected:
  void TearDown() override {
    km::control::set_safe_boot_mode(0);
    km::control::reset_pool_failures();
    CorbelTest::TearDown();
  }

  // Publishes the blob under a value name of its own and reloads it enabled.
  NTSTATUS load(const Bytes& blob) {
    // A fresh value name is needed because reloading under an unchanged pointer keeps the current
    // base, as the unchanged-pointer test shows; reusing a name would leave the new blob unread.
    publish(next_name().c_str(), blob);
    // The second argument enables the load; with FALSE the reload instead installs an empty base.
    // The status is returned so callers can compare it with STATUS_SUCCESS or STATUS_UNSUCCESSFUL.
    return WinTMBases_Reload(nullptr, TRUE);
  }

  // Publishes the blob and a configuration with `flags` at 207 and `action` at 208, and refreshes:
  // the new snapshot reloads the base.
  void configure(const Bytes& blob, UCHAR flags, ULONG action) {
    publish(next_name().c_str(), blob);
    publish_configuration(next_name().c_str(), flags, action);
    ASSERT_EQ(Config_Refresh(), STATUS_SUCCESS);
  }

 private:
  // A value name not used before, so that every blob is read.
  std::string next_name() {
    char name[64];
    // The counter is pre-incremented, so the first name ends in 0001 and each later call gets the
    // next four-digit hex value.
    std::snprintf(name, sizeof(name), "{00000000-0000-0000-0000-00000057%04X}", ++names_);
    return name;
  }

  unsigned names_ = 0;
};

// The action written at IDSConfig offset 208. The check code returns it unchanged on every hit, so
// tests expect this same value back in listed answers.
constexpr ULONG kBlock = 0x06;

// Two address lists (the second overlapping the first's range) and four DNS lists.
Bytes sample_base(TrieForm form) {
  return ContainerBuilder()
      .add(TelemetryInformationRecord())
      .add(TelemetryAddressListRecord()
               .name("hosts")
               .ipv4_addresses({ipv4("192.0.2.1")})
               .ipv4_ranges({{ipv4("198.51.100.0"), ipv4("198.51.100.255")}})
               .ipv6_addresses({ipv6("2001:db8::1")})
               .ipv6_ranges({{ipv6("2001:db8:1::"), ipv6("2001:db8:1::ffff")}}))
      .add(TelemetryAddressListRecord().name("overlap").ipv4_ranges({{ipv4("198.51.100.128"), ipv4("198.51.101.0")}}))
      .add(dns_list("suffixes", {{"a.example", kExact}, {"example", kExact | kEnd}}, form))
      .add(dns_list("exact", {{"a.test", kExact}, {"b.a.test", kExact}}, form))
      .add(dns_list("ends", {{"tracker.test", kEnd}, {"dup.example", kExact}}, form))
      .add(dns_list("empty", {}, form))
      .build();
}

// ---- DNS names

struct NameCase {
  const char* name;
  Answer answer;
};

// Runs the name cases once per stored trie form, so both encodings must give the same answers.
class WinTMNameTest : public WinTMBasesTest, public ::testing::WithParamInterface<TrieForm> {};

TEST_P(WinTMNameTest, NamesMatchAsTheFlagsOfTheirListsSay) {
  configure(sample_base(GetParam()), kAllChecks, kBlock);
  // In suffixes, "example" carries kExact | kEnd, so it matches itself and any name ending in it,
  // even without a dot ("xexample"). "dup.example" is also exact in ends, but suffixes comes first
  // and CheckDNSName returns on the first list that matches. Matching is case-sensitive, so
  // "EXAMPLE" is allowed. An empty name returns TRUE before any trie is consulted because its
  // length is 0.
  const NameCase cases[] = {
      {"example", listed(kBlock, "suffixes")},    // exactly
      {"b.example", listed(kBlock, "suffixes")},  // by its end
      {"xexample", listed(kBlock, "suffixes")},   // no dot needed
      {"example.org", allowed()},
      {"a.example", listed(kBlock, "suffixes")},
      // Only a.example is kept as the deepest name here, which is exact only; example's end flag
      // still covers the name.
      {"b.a.example", listed(kBlock, "suffixes")},
      // The node reached with the name's first character ends a.test.
      {"a.test", listed(kBlock, "exact")},
      {"b.a.test", listed(kBlock, "exact")},
      {"x.a.test", allowed()},      // exact names cover no longer name
      {"tracker.test", allowed()},  // an end-only name does not match itself
      {"xtracker.test", listed(kBlock, "ends")},
      {"dup.example", listed(kBlock, "suffixes")},  // the first list that matches gives the entry
      {"EXAMPLE", allowed()},
      {"", allowed()},
  };
  HeldCfg cfg;
  for (const NameCase& c : cases) EXPECT_EQ(check_name(cfg.get(), c.name), c.answer) << c.name;
}

// The generator gives each instance a readable suffix instead of the parameter's index.
INSTANTIATE_TEST_SUITE_P(BothForms, WinTMNameTest, ::testing::Values(TrieForm::Tails, TrieForm::Chains),
                         [](const ::testing::TestParamInfo<TrieForm>& param_info) {
                           return param_info.param == TrieForm::Tails ? "Tails" : "Chains";
                         });

// ---- Addresses

TEST_F(WinTMBasesTest, AddressesAreCheckedThroughTheRangeTable) {
  configure(sample_base(TrieForm::Tails), kAllChecks, kBlock);
  const struct {
    const char* address;
    Answer answer;
  } cases[] = {
      {"192.0.2.1", listed(kBlock, "hosts")},
      {"192.0.2.2", allowed()},
      {"198.51.100.0", listed(kBlock, "hosts")},    // a range's first address
      {"198.51.100.255", listed(kBlock, "hosts")},  // and its last
      {"198.51.100.200", listed(kBlock, "hosts")},  // the earlier range keeps the overlap
      {"198.51.101.0", listed(kBlock, "overlap")},
      {"198.51.101.1", allowed()},
      {"2001:db8::1", listed(kBlock, "hosts")},
      {"2001:db8::2", allowed()},
      {"2001:db8:1::", listed(kBlock, "hosts")},
      {"2001:db8:1::ffff", listed(kBlock, "hosts")},
      {"2001:db8:1::1:0", allowed()},
  };
  HeldCfg cfg;
  for (const auto& c : cases) EXPECT_EQ(check_address(cfg.get(), c.address), c.answer) << c.address;
  // The address bytes of a listed IPv4 address, asked as another family.
  NetAddr address = sd87_testing::net_addr("192.0.2.1");
  // Preset to a nonzero value so the test can see that the call cleared it.
  ULONG action = 7;
  // CheckAddrEx clears its outputs first and only returns FALSE on a table hit. The IPv4 bytes
  // asked as IPv6, or under family 0, find nothing, so both calls allow and action stays 0.
  EXPECT_TRUE(WinTMBases_CheckAddrEx(cfg.get(), kNetAddrFamilyIPv6, &address, &action, nullptr));
  EXPECT_TRUE(WinTMBases_CheckAddrEx(cfg.get(), 0, &address, &action, nullptr));
  EXPECT_EQ(action, 0u);
}

// A trailing part shorter than one element is ignored: six bytes hold one IPv4 address, 31 bytes
// no IPv6 range.
TEST_F(WinTMBasesTest, TrailingPartsOfAddressArraysAreIgnored) {
  TelemetryAddressListRecord list;
  Bytes six = {0x01, 0x02, 0x00, 0xC0, 0xFF, 0xFF};  // 192.0.2.1, little-endian
  // An IPv6 range is two 16-byte addresses, 32 bytes, so 31 bytes hold no whole range and the
  // all-ones address below is allowed.
  Bytes ranges(31, 0xFF);
  list.name("hosts").blob(kTelemetryIPv4AddressesRef, six).blob(kTelemetryIPv6RangesRef, ranges);
  configure(ContainerBuilder().add(list).build(), kAllChecks, kBlock);
  HeldCfg cfg;
  EXPECT_EQ(check_address(cfg.get(), "192.0.2.1"), listed(kBlock, "hosts"));
  EXPECT_EQ(check_address(cfg.get(), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), allowed());
  Current current;
  // Only the IPv4 address group survives: the truncated IPv6 range array adds neither a group nor
  // a presence bit.
  ASSERT_EQ(current.base->address_table_count, 1u);
  EXPECT_EQ(current.base->address_tables[0]->presence, ULONG{kIPRangePresentIPv4Addresses});
  EXPECT_EQ(current.base->address_tables[0]->groups[IP_RANGE_GROUP_IPV4_ADDRESSES].count, 1u);
}

// Lists without addresses build no table; the check then allows every address.
TEST_F(WinTMBasesTest, AddressListsWithoutAddressesKeepNoTable) {
  configure(ContainerBuilder().add(TelemetryAddressListRecord().name("none")).build(), kAllChecks, kBlock);
  Current current;
  ASSERT_NE(current.base, nullptr);
  EXPECT_EQ(current.base->address_list_count, 1u);
  EXPECT_EQ(current.base->address_table_count, 0u);
  HeldCfg cfg;
  EXPECT_EQ(check_address(cfg.get(), "192.0.2.1"), allowed());
}

// ---- Switches and action

TEST_F(WinTMBasesTest, EachCheckHasItsSwitchAndTheBasesTheirs) {
  // Byte 207 flags: bit 0 turns the bases on, and the cases show 0x02 enabling address checks and
  // 0x04 name checks. 0x01 loads the base but runs neither check, and 0x06, with bit 0 clear,
  // neither checks nor loads. The final 0x07 repeats the first case to show that turning the bases
  // back on restores everything.
  const struct {
    UCHAR flags;
    bool addresses;
    bool names;
    bool loaded;
  } cases[] = {
      {0x07, true, true, true},   {0x03, true, false, true},   {0x05, false, true, true},
      {0x01, false, false, true}, {0x06, false, false, false}, {0x07, true, true, true},
  };
  for (const auto& c : cases) {
    configure(sample_base(TrieForm::Tails), c.flags, kBlock);
    HeldCfg cfg;
    const std::string why = "flags " + std::to_string(c.flags);
    EXPECT_EQ(check_address(cfg.get(), "192.0.2.1").allowed, !c.addresses) << why;
    EXPECT_EQ(check_name(cfg.get(), "example").allowed, !c.names) << why;
    // With bit 0 clear the load empties the base.
    const WinTMBases* base = WinTMBases_OfConfig(cfg.get());
    ASSERT_NE(base, nullptr) << why;
    // A base is still installed when bit 0 is clear, but it holds no entries.
    EXPECT_EQ(base->entry_count != 0, c.loaded) << why;
  }
}

TEST_F(WinTMBasesTest, AHitAnswersTheConfiguredAction) {
  // Includes 0 and the all-ones u32. A hit is reported by the FALSE return, not by a nonzero
  // action, so action 0 still gives a listed answer.
  for (ULONG action : {0u, 1u, 2u, 5u, 0xFFFFFFFFu}) {
    configure(sample_base(TrieForm::Tails), kAllChecks, action);
    HeldCfg cfg;
    EXPECT_EQ(check_address(cfg.get(), "192.0.2.1"), listed(action, "hosts"));
    EXPECT_EQ(check_name(cfg.get(), "example"), listed(action, "suffixes"));
  }
}

TEST_F(WinTMBasesTest, MissingArgumentsAndOutputsAreAllowed) {
  configure(sample_base(TrieForm::Tails), kAllChecks, kBlock);
  HeldCfg cfg;
  const NetAddr address = sd87_testing::net_addr("192.0.2.1");
  const std::string name = "example";
  const auto* text = reinterpret_cast<const UCHAR*>(name.data());
  // Both outputs are preset to 9 so the checks below show they are cleared to 0 before any early
  // return.
  ULONG action = 9;
  ULONG64 entry = 9;
  // A null configuration, a null address, or a null name each return TRUE (allowed) after the
  // outputs are cleared.
  EXPECT_TRUE(WinTMBases_CheckAddrEx(nullptr, address.family, &address, &action, &entry));
  EXPECT_EQ(action, 0u);
  EXPECT_EQ(entry, 0u);
  EXPECT_TRUE(WinTMBases_CheckAddrEx(cfg.get(), address.family, nullptr, &action, &entry));
  EXPECT_TRUE(WinTMBases_CheckDNSName(nullptr, text, name.size(), &action, &entry));
  EXPECT_TRUE(WinTMBases_CheckDNSName(cfg.get(), nullptr, name.size(), &action, &entry));
  // Without outputs a hit is still a hit.
  EXPECT_FALSE(WinTMBases_CheckAddrEx(cfg.get(), address.family, &address, nullptr, nullptr));
  EXPECT_FALSE(WinTMBases_CheckDNSName(cfg.get(), text, name.size(), nullptr, nullptr));
  // With only the entry pointer null, refuse() still writes the configured action into the action
  // output.
  EXPECT_FALSE(WinTMBases_CheckDNSName(cfg.get(), text, name.size(), &action, nullptr));
  EXPECT_EQ(action, kBlock);
}

TEST_F(WinTMBasesTest, ChecksRunAtDispatchLevel) {
  configure(sample_base(TrieForm::Chains), kAllChecks, kBlock);
  HeldCfg cfg;
  KIRQL previous = 0;
  // The checks take no locks and allocate nothing; they only read the immutable base that the held
  // snapshot keeps alive, so they must give the same answers at DISPATCH_LEVEL.
  KeRaiseIrql(DISPATCH_LEVEL, &previous);
  const Answer address = check_address(cfg.get(), "198.51.100.7");
  const Answer name = check_name(cfg.get(), "b.a.example");
  KeLowerIrql(previous);
  EXPECT_EQ(address, listed(kBlock, "hosts"));
  EXPECT_EQ(name, listed(kBlock, "suffixes"));
}

// ---- List names

TEST_F(WinTMBasesTest, ListNamesLoseOneFinalZeroAndKeepAtMost65535Bytes) {
  // 70000 bytes exceeds the 65535 a list name keeps, so the expected entry is the first 65535
  // 'n's.
  const std::string long_name(70000, 'n');
  configure(ContainerBuilder()
                .add(TelemetryAddressListRecord().name("plain", false).ipv4_addresses({ipv4("10.0.0.1")}))
                .add(TelemetryAddressListRecord().name(std::string("two\0", 4)).ipv4_addresses({ipv4("10.0.0.2")}))
                .add(TelemetryAddressListRecord().ipv4_addresses({ipv4("10.0.0.3")}))
                .add(dns_list(long_name, {{"long.example", kExact}}))
                .add(dns_list("", {{"zero.example", kExact}}))
                .build(),
            kAllChecks, kBlock);
  HeldCfg cfg;
  EXPECT_EQ(check_address(cfg.get(), "10.0.0.1"), listed(kBlock, "plain"));
  EXPECT_EQ(check_address(cfg.get(), "10.0.0.2"), listed(kBlock, std::string("two\0", 4)));
  EXPECT_EQ(check_address(cfg.get(), "10.0.0.3"), listed(kBlock, ""));
  EXPECT_EQ(check_name(cfg.get(), "long.example"), listed(kBlock, long_name.substr(0, 65535)));
  // The empty DNS list name is stored as a single zero byte, which is dropped, leaving an empty
  // entry.
  EXPECT_EQ(check_name(cfg.get(), "zero.example"), listed(kBlock, ""));  // its one byte was the zero
  Current current;
  // Five entries: three address lists first, then two DNS lists, which is the order CheckDNSName's
  // index address_list_count + i assumes. entries[2] is the unnamed list, whose buffer stays null.
  ASSERT_EQ(current.base->entry_count, 5u);
  EXPECT_EQ(current.base->address_list_count, 3u);
  EXPECT_EQ(current.base->entries[2].Buffer, nullptr);
}

// ---- Refused blobs

TEST_F(WinTMBasesTest, BrokenTriesRefuseTheBlobAndKeepTheCurrentBase) {
  ASSERT_EQ(load(sample_base(TrieForm::Tails)), STATUS_SUCCESS);
  Current kept;
  // Shared names that each faulty tails or chains encoding below is built from.
  const std::vector<TrieName> names = {{"example", kExact | kEnd}, {"a.example", kExact}, {"mple.org", kEnd}};
  const struct {
    const char* why;
    TelemetryDNSListRecord list;
  } cases[] = {
      {"depth 257", dns_list("deep", {{std::string(257, 'd'), kExact}}, TrieForm::Chains)},
      {"entries out of order", dns_list("list", names, TrieForm::Tails, TrieFault::OutOfOrder)},
      {"a tail without its zero", dns_list("list", names, TrieForm::Tails, TrieFault::TailWithoutZero)},
      {"a tail without its flags", dns_list("list", names, TrieForm::Tails, TrieFault::TailWithoutFlags)},
      {"a part outside the variable part", dns_list("list", names, TrieForm::Chains, TrieFault::PartOutside)},
      {"a wrong name count", dns_list("list", names, TrieForm::Tails, TrieFault::WrongCount)},
      {"one node shared by many entries", dns_list("list", {}, TrieForm::Tails, TrieFault::SharedNode)},
      {"no list name", TelemetryDNSListRecord().names(names)},
  };
  for (const auto& c : cases) {
    clear_debug_lines();
    const Bytes blob = ContainerBuilder()
                           .add(TelemetryInformationRecord())
                           .add(dns_list("good", {{"good.example", kExact}}))
                           .add(c.list)
                           .build();
    // The good list before the faulty one does not save the blob: the whole load fails.
    EXPECT_EQ(load(blob), STATUS_UNSUCCESSFUL) << c.why;
    EXPECT_EQ(Current().base, kept.base) << c.why;
    // In the error line, the record index is 2 (information record, then the good list, then the
    // broken one) and the type is 82, the DNS list type. Each failure is logged once, at the
    // deserializer and at the reload.
    EXPECT_EQ(count_lines("WTM deserialization error info: 11 {2-82}"), 1u) << c.why;
    EXPECT_EQ(count_lines("DeserializeAuthModConfiguration failed: 0xC0000001"), 1u) << c.why;
    EXPECT_EQ(count_lines("WinTMBases_Reload failed: 0xC0000001"), 1u) << c.why;
  }
}

TEST_F(WinTMBasesTest, UnknownTypesAndBrokenLayoutsRefuseTheBlob) {
  ASSERT_EQ(load(sample_base(TrieForm::Tails)), STATUS_SUCCESS);
  Current kept;
  const struct {
    const char* why;
    Bytes blob;
    const char* line;
  } cases[] = {
      {"type 83", ContainerBuilder().add(TelemetryInformationRecord()).add(83, TelemetryAddressListRecord()).build(),
       "WTM deserialization error info: 11 {1-83}"},
      {"type 16", ContainerBuilder().add(16, TelemetryAddressListRecord()).build(),
       "WTM deserialization error info: 11 {0-16}"},
      {"a short information record",
       ContainerBuilder()
           .add(TelemetryInformationRecord::kType, broken(TelemetryInformationRecord(), RecordFault::BelowMinimumSize))
           .build(),
       "WTM deserialization error info: 11 {0-80}"},
      {"an information reference beyond the end",
       ContainerBuilder()
           .add(TelemetryInformationRecord::kType,
                broken(TelemetryInformationRecord(), RecordFault::ReferenceBeyondEnd))
           .build(),
       "WTM deserialization error info: 11 {0-80}"},
      {"a short address list",
       ContainerBuilder()
           .add(TelemetryAddressListRecord::kType, broken(TelemetryAddressListRecord(), RecordFault::BelowMinimumSize))
           .build(),
       "WTM deserialization error info: 11 {0-81}"},
      {"an address array beyond the end",
       ContainerBuilder()
           .add(TELEMETRY_ADDRESS_LIST, broken(TelemetryAddressListRecord().ipv6_ranges({{ipv6("::1"), ipv6("::2")}}),
                                               RecordFault::ReferenceBeyondEnd, kTelemetryIPv6RangesRef))
           .build(),
       "WTM deserialization error info: 11 {0-81}"},
      {"a short DNS list",
       ContainerBuilder().add(TELEMETRY_DNS_LIST, broken(dns_list("d", {}), RecordFault::BelowMinimumSize)).build(),
       "WTM deserialization error info: 11 {0-82}"},
      {"a bad checksum",
       broken(ContainerBuilder().add(TelemetryInformationRecord()), sd87_testing::ContainerFault::BadChecksum),
       "WTM deserialization error info: 3 {0-0}"},
  };
  for (const auto& c : cases) {
    clear_debug_lines();
    EXPECT_EQ(load(c.blob), STATUS_UNSUCCESSFUL) << c.why;
    EXPECT_EQ(Current().base, kept.base) << c.why;
    EXPECT_EQ(count_lines(c.line), 1u) << c.why;
  }
}

// Every allocation of a load, failed in turn, keeps the current base and leaves nothing behind.
TEST_F(WinTMBasesTest, AnAllocationFailureKeepsTheCurrentBase) {
  // A base must already be installed so each failed attempt can be checked against it.
  ASSERT_EQ(load(sample_base(TrieForm::Tails)), STATUS_SUCCESS);
  const struct {
    const char* tag;
    ULONG value;
  } tags[] = {{"tWtm", km::pool_tag("tWtm")},
              {"tMdn", km::pool_tag("tMdn")},
              {"tist", km::pool_tag("tist")},
              {"tilt", km::pool_tag("tilt")},
              {"tArc", km::pool_tag("tArc")}};
  for (const auto& [tag, value] : tags) {
    bool loaded = false;
    unsigned failed_loads = 0;
    // Fails the nth allocation under one tag for n = 1, 2, … until a load succeeds, which is when
    // n passes that tag's allocation count. Every allocation of that tag is thereby failed once.
    for (uint64_t n = 1; n < 100 && !loaded; ++n) {
      Current kept;
      const uint64_t failures = km::control::pool_stats(value).failures;
      km::control::fail_nth_allocation(value, n);
      // Alternates the trie form on each attempt so failures are met while building both
      // encodings.
      const NTSTATUS status = load(sample_base(n % 2 == 0 ? TrieForm::Tails : TrieForm::Chains));
      km::control::reset_pool_failures();
      // The tag's failure counter changing shows the injected failure was actually reached during
      // this load.
      const bool injected = km::control::pool_stats(value).failures != failures;
      // A load that met the failure must not have swallowed it.
      EXPECT_EQ(NT_SUCCESS(status), !injected) << tag << " " << n;
      if (NT_SUCCESS(status)) {
        loaded = true;
        EXPECT_NE(Current().base, kept.base) << tag << " " << n;
      } else {
        ++failed_loads;
        // A failed load must leave the base that was installed before it, not a partly built one.
        EXPECT_EQ(Current().base, kept.base) << tag << " " << n;
      }
    }
    // Each tag must have been failed at least once and then loaded, or it was never allocated by
    // the load.
    EXPECT_TRUE(loaded) << tag;
    EXPECT_GT(failed_loads, 0u) << tag;
  }
}

// ---- The reload

TEST_F(WinTMBasesTest, WithoutAnEnabledLoadThereIsNoBase) {
  // The fixture's start runs a disabled load, which installs no base here.
  EXPECT_EQ(Current().base, nullptr);  // the start's disabled load leaves none
  EXPECT_EQ(WinTMBases_Reload(nullptr, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(Current().base, nullptr);
  HeldCfg cfg;
  EXPECT_EQ(check_address(cfg.get(), "192.0.2.1"), allowed());
  EXPECT_EQ(check_name(cfg.get(), "example"), allowed());
}

TEST_F(WinTMBasesTest, AnUnchangedPointerKeepsTheBaseAndADisabledLoadEmptiesIt) {
  // A fixed value name, so the second enabled reload sees the same pointer and keeps the loaded
  // base.
  publish(kBaseName, sample_base(TrieForm::Tails));
  ASSERT_EQ(WinTMBases_Reload(nullptr, TRUE), STATUS_SUCCESS);
  Current loaded;
  ASSERT_NE(loaded.base, nullptr);
  // Six entries: the two address lists and the four DNS lists of the sample base.
  EXPECT_EQ(loaded.base->entry_count, 6u);
  ASSERT_EQ(WinTMBases_Reload(nullptr, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(Current().base, loaded.base);

  // A disabled load replaces the base with an empty one: zero entries and an empty name. A second
  // disabled load keeps that same empty base.
  ASSERT_EQ(WinTMBases_Reload(nullptr, FALSE), STATUS_SUCCESS);
  Current emptied;
  ASSERT_NE(emptied.base, loaded.base);
  EXPECT_EQ(emptied.base->entry_count, 0u);
  EXPECT_EQ(emptied.base->name.Length, 0u);
  ASSERT_EQ(WinTMBases_Reload(nullptr, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(Current().base, emptied.base);
  // Enabled again, the same value is read anew.
  ASSERT_EQ(WinTMBases_Reload(nullptr, TRUE), STATUS_SUCCESS);
  Current reloaded;
  EXPECT_NE(reloaded.base, emptied.base);
  EXPECT_EQ(reloaded.base->entry_count, 6u);
}

// A held snapshot keeps the base it took even after a refresh installs another, so the before and
// after snapshots answer differently.
TEST_F(WinTMBasesTest, SnapshotsKeepTheBaseTheyTook) {
  configure(sample_base(TrieForm::Tails), kAllChecks, kBlock);
  HeldCfg before;
  configure(ContainerBuilder().add(dns_list("later", {{"later.invalid", kExact}})).build(), kAllChecks, kBlock);
  HeldCfg after;
  EXPECT_EQ(check_name(before.get(), "example"), listed(kBlock, "suffixes"));
  EXPECT_EQ(check_name(before.get(), "later.invalid"), allowed());
  EXPECT_EQ(check_name(after.get(), "example"), allowed());
  EXPECT_EQ(check_name(after.get(), "later.invalid"), listed(kBlock, "later"));
  // Only the newest snapshot shares the currently installed base.
  EXPECT_EQ(WinTMBases_OfConfig(after.get()), Current().base);
}

TEST_F(WinTMBasesTest, ReloadsRunOnlyAtPassiveLevelAndNotInSafeMode) {
  publish(kBaseName, sample_base(TrieForm::Tails));
  KIRQL previous = 0;
  KeRaiseIrql(DISPATCH_LEVEL, &previous);
  // A reload above passive level is refused with STATUS_INVALID_LEVEL and changes nothing.
  EXPECT_EQ(WinTMBases_Reload(nullptr, TRUE), STATUS_INVALID_LEVEL);
  KeLowerIrql(previous);
  km::control::set_safe_boot_mode(1);
  // In safe mode the reload reports success but installs no base and logs that rules are off.
  EXPECT_EQ(WinTMBases_Reload(nullptr, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(count_lines("We are in safe mode => all rules are turned off"), 1u);
  EXPECT_EQ(Current().base, nullptr);
}

TEST_F(WinTMBasesTest, AMissingPointerValueFailsTheLoad) {
  clear_debug_lines();
  // No blob was published under the pointer value, so the registry read fails with
  // STATUS_OBJECT_NAME_NOT_FOUND (0xC0000034), which is logged by both the reader and the reload.
  EXPECT_EQ(WinTMBases_Reload(nullptr, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(count_lines("Config_ReadConfigValueFromRegistry failed: 0xC0000034"), 1u);
  EXPECT_EQ(count_lines("WinTMBases_Reload failed: 0xC0000034"), 1u);
  EXPECT_EQ(Current().base, nullptr);
}

// The samples load, and the fuzz seeds are the samples. With NP_UPDATE_TELEMETRY_SEEDS=1 in the
// environment the test writes the seeds instead.
TEST_F(WinTMBasesTest, TheSamplesLoadAndAreTheFuzzSeeds) {
  // Each sample is loaded under a fresh value name, so every one is actually read.
  for (const auto& [name, blob] : sd87_testing::sample_telemetry_bases()) {
    EXPECT_EQ(load(blob), STATUS_SUCCESS) << name;
  }
  testing_support::expect_seeds_are_samples(TELEMETRY_SEED_DIR, ".sd87", "NP_UPDATE_TELEMETRY_SEEDS",
                                            sd87_testing::sample_telemetry_bases());
}

}  // namespace
