// The URL black and white lists: label keys, the domain modes and path bits of a rule, suffix
// boundaries, compressed blocks and their inflate rounds, both halves together, and the reload's
// cases (refused lists that keep the current base, an unchanged half, a newly disabled one).

#include "policy/bases/url_lists/url_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corbel/config.h"
#include "km/control/system.h"
#include "km/irql.h"
#include "km/status.h"
#include "sd87/url_list_writer.h"
#include "testing/corbel/corbel_fixture.h"
#include "testing/sd87/faults.h"
#include "testing/sd87/samples.h"
#include "testing/support/fuzz_seeds.h"
#include "url_lists_test_support.h"

namespace {

using namespace url_lists_testing;
using sd87::writer::URLListRecord;
using sd87_testing::URLListFault;

// Fixture for reload-and-check tests. TearDown undoes the safe boot mode that one test turns on,
// and load_black_blob alternates between two value names for the black pointer.
class URLBlackWhiteListsTest : public corbel_testing::CorbelTest {
 protected:
  void TearDown() override {
    // Safe boot mode switches every rule off on reload, so it is reset before the base TearDown to
    // keep it from reaching later tests.
    km::control::set_safe_boot_mode(0);
    CorbelTest::TearDown();
  }

  void load_black_blob(const Bytes& blob) {
    // Flipping the name on each call points "USN-ULB" at a different value than the last load did,
    // as the file's loops do so that every blob is read.
    other_name_ = !other_name_;
    publish(false, other_name_ ? kOtherName : kBlackName, blob);
    ASSERT_EQ(URLBlackWhiteLists_Reload(nullptr, TRUE, FALSE), STATUS_SUCCESS);
  }

  // Loads the rules as the black list, under a value name other than the current one.
  void load_black(const std::vector<URLRule>& rules, const URLListOptions& options = {}) {
    load_black_blob(list_blob(rules, options));
  }

 private:
  bool other_name_ = false;
};

// Label key computed by the same writer that builds the lists, so the tests compare keys rather
// than spelling out their numbers.
ULONG key(const std::string& text) { return sd87::writer::url_label_key(text); }

// ---- Label keys

TEST(URLLabelKeyTest, ShortLabelsArePaddedAndLongOnesKeepTheirLastSixBytes) {
  struct Case {
    std::string a;
    std::string b;
  };
  // The escaped byte and "bc" are split into two literals because a hex escape would otherwise
  // swallow the following hex digits b and c.
  const Case cases[] = {{"abc", "---abc"},
                        {"abcdefg", "bcdefg"},
                        {"x.abc", "-x-abc"},
                        {"", "------"},
                        {"\xE9"
                         "bc",
                         "-bc"}};
  // Each pair keys alike: short labels are padded in front with '-', long ones keep their last six
  // bytes, and '.' and a byte that is neither a digit nor a small letter count as '-'.
  for (const Case& c : cases) EXPECT_EQ(key(c.a), key(c.b)) << c.a;
  // The empty label pads to six '-' and keys 0, so '-' is the zero digit of a base-37 number.
  EXPECT_EQ(key(""), 0u);
  // Digits give 1 to 10 and small letters 11 to 36, the first byte the lowest digit.
  EXPECT_EQ(key("-----0"), 1u * 37 * 37 * 37 * 37 * 37);
  EXPECT_EQ(key("z-----"), 36u);
  // 'a' is 11 in the lowest digit and '9' is 10 in the next one, so the key is 11 + 10 × 37 = 381.
  EXPECT_EQ(key("a9----"), 11u + 10u * 37);
  EXPECT_NE(key("abc"), key("abd"));
}

// ---- Rules

struct ModeCase {
  // One domain mode, a host to check, and the answer the single rule "e" under suffix "c" gives
  // for it.
  UCHAR mode;
  const char* host;
  ULONG answer;
};

// The bool parameter selects plain or compressed rule blocks, so every mode is checked through
// both paths.
class URLModeTest : public URLBlackWhiteListsTest, public testing::WithParamInterface<bool> {};

// With labels written as single letters, under the suffix c.
TEST_P(URLModeTest, DomainModesDecideWhichHostsARuleCovers) {
  // Mode 0 covers "e.c" only, mode 1 adds its subdomains, mode 2 covers subdomains only, and mode
  // 3 covers any label ending in "e", such as "we.c". The last row shows that a bare suffix or
  // another suffix is never covered.
  const ModeCase cases[] = {
      {0, "e.c", kURLBlackListed}, {0, "w.e.c", kURLNotListed},   {0, "we.c", kURLNotListed},
      {1, "e.c", kURLBlackListed}, {1, "w.e.c", kURLBlackListed}, {1, "we.c", kURLNotListed},
      {2, "e.c", kURLNotListed},   {2, "w.e.c", kURLBlackListed}, {2, "we.c", kURLNotListed},
      {3, "e.c", kURLBlackListed}, {3, "w.e.c", kURLBlackListed}, {3, "we.c", kURLBlackListed},
      {1, "c", kURLNotListed},     {1, "e.d", kURLNotListed},     {1, "x.w.e.c", kURLBlackListed},
  };
  for (const ModeCase& c : cases) {
    URLListOptions options = GetParam() ? compressed() : URLListOptions{};
    // Each case reloads a one-rule list, so no rule from an earlier case can answer.
    load_black({{"c", "e", c.mode, "", kURLRulePathAnyUnder, 0}}, options);
    EXPECT_EQ(check(c.host, "/any"), c.answer) << int{c.mode} << " " << c.host;
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndCompressed, URLModeTest, testing::Bool());

TEST_F(URLBlackWhiteListsTest, PathBitsDecideWhichPathsARuleCovers) {
  struct Case {
    const char* rule;
    UCHAR bits;
    const char* path;
    ULONG answer;
  };
  // kURLRulePathToSlash matches the path itself or the path followed by '/'. Bits 0 match the
  // exact path, and an empty rule path then matches only "/" or "". kURLRulePathAnyUnder matches
  // any path that starts with the rule's, "/ab" included.
  const Case cases[] = {
      {"/a", kURLRulePathToSlash, "/a", kURLBlackListed},
      {"/a", kURLRulePathToSlash, "/a/b", kURLBlackListed},
      {"/a", kURLRulePathToSlash, "/ab", kURLNotListed},
      {"/a", 0, "/a", kURLBlackListed},
      {"/a", 0, "/a/b", kURLNotListed},
      {"/a", 0, "/ab", kURLNotListed},
      {"", 0, "/", kURLBlackListed},
      {"", 0, "", kURLBlackListed},
      {"", 0, "/x", kURLNotListed},
      {"/a", kURLRulePathAnyUnder, "/ab", kURLBlackListed},
      {"/a", kURLRulePathAnyUnder, "/b", kURLNotListed},
      {"/a", 0, "", kURLNotListed},
  };
  for (const Case& c : cases) {
    load_black({{"c", "e", 0, c.rule, c.bits, 0}});
    EXPECT_EQ(check("e.c", c.path), c.answer) << c.rule << " " << int{c.bits} << " " << c.path;
  }
}

// Labels longer than six bytes: the partial steps reach only mode-3 rules, and only through the
// label's last six bytes.
TEST_F(URLBlackWhiteListsTest, PartialStepsReachOnlyAnyEndingRules) {
  struct Case {
    const char* domain;
    UCHAR mode;
    const char* host;
    ULONG answer;
  };
  const Case cases[] = {
      {"abc", 3, "defgabc.c", kURLBlackListed},          // partial step 4
      {"abc", 1, "defgabc.c", kURLNotListed},            // the same step, not mode 3
      {"abcdef", 3, "ghijklabcdef.c", kURLBlackListed},  // twelve letters: the last six
      {"cdef", 3, "ghijklabcdef.c", kURLNotListed},      // steps 0 to 5 all key the last six
      {"zabc", 3, "defgabc.c", kURLNotListed},           // the key is found, the ending is not
      {"abc", 3, "x.abc.c", kURLBlackListed},
  };
  // One rule per case, reloaded each time, so a miss cannot be hidden by another case's rule.
  for (const Case& c : cases) {
    load_black({{"c", c.domain, c.mode, "", kURLRulePathAnyUnder, 0}});
    EXPECT_EQ(check(c.host, "/"), c.answer) << c.domain << " " << c.host;
  }
}

TEST_F(URLBlackWhiteListsTest, ASuffixAppliesOnlyAfterADot) {
  // The second rule lists host "co.uk" under suffix "uk", so that host is found through it and not
  // through the "co.uk" suffix.
  load_black({{"co.uk", "w", 0, "", kURLRulePathAnyUnder, 0}, {"uk", "co", 0, "", kURLRulePathAnyUnder, 0}});
  EXPECT_EQ(check("w.co.uk", "/"), kURLBlackListed);
  // "wxco.uk" ends with "co.uk" but has no dot before it, and the "uk" rule wants the exact label
  // "co", so neither rule covers it.
  EXPECT_EQ(check("wxco.uk", "/"), kURLNotListed);
  EXPECT_EQ(check("co.uk", "/"), kURLBlackListed);
  // The empty label before ".co.uk" and the bare "uk" have no label to look up, so neither is
  // listed.
  EXPECT_EQ(check(".co.uk", "/"), kURLNotListed);
  EXPECT_EQ(check("uk", "/"), kURLNotListed);
}

TEST_F(URLBlackWhiteListsTest, TheFirstMatchingRuleGivesItsInformation) {
  URLListOptions options;
  options.name = u"ads";
  options.information = {{"first", "one"}, {"second", "two"}};
  // The first rule carries information 1 and the third carries 7. With two information entries,
  // indexes 0 and 1 resolve to "first" and "second", and 7 resolves to nothing.
  load_black({{"c", "e", 0, "/x", 0, 1}, {"c", "e", 1, "", kURLRulePathAnyUnder, 0}, {"c", "f", 0, "", 0, 7}}, options);
  Current current;
  struct Case {
    const char* host;
    const char* path;
    const char* text1;  // null: no entry
  };
  // "e.c/x" meets the first rule before the second and gets its entry. "/y" skips to the mode-1
  // rule with index 0.
  const Case cases[] = {{"e.c", "/x", "second"}, {"e.c", "/y", "first"}, {"f.c", "/", nullptr}};
  for (const Case& c : cases) {
    const URLRuleInformation* information = nullptr;
    EXPECT_EQ(check(current.base, c.host, c.path, &information), kURLBlackListed) << c.host << c.path;
    if (c.text1 == nullptr) {
      EXPECT_EQ(information, nullptr);
      continue;
    }
    ASSERT_NE(information, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(information->text1), information->text1_length), c.text1);
    // The list name "ads" is stored as UTF-16, so three characters take six bytes.
    EXPECT_EQ(information->list_name_bytes, 6u);
    EXPECT_EQ(information->list_name[0], 'a');
  }
  // A pointer that is not null beforehand shows that a miss writes null back rather than leaving
  // the pointer as it was.
  const URLRuleInformation* information = reinterpret_cast<const URLRuleInformation*>(1);
  EXPECT_EQ(check(current.base, "g.c", "/", &information), kURLNotListed);
  EXPECT_EQ(information, nullptr);
}

// 12-byte rules: the one at 341 spans the first two 4096-byte rounds.
TEST_F(URLBlackWhiteListsTest, ARuleAcrossTwoInflateRoundsIsJoined) {
  std::vector<URLRule> rules;
  for (int i = 0; i < 700; ++i) {
    char path[16];
    std::snprintf(path, sizeof(path), "/p%04d", i);
    rules.push_back({"c", "e", 0, path, 0, 0});
  }
  // The sizes of the rounds depend on every rule being exactly 12 bytes. With 700 of them the
  // block is about 8400 bytes, so it takes three 4096-byte rounds.
  ASSERT_EQ(sd87::writer::url_rule("e", 0, 0, "/p0000").size(), 12u);
  load_black(rules, compressed());
  // 340 and 342 sit next to the first boundary. 682 covers bytes 8184 to 8195 and so spans the
  // second boundary at 8192, and 699 is the last rule.
  for (const char* path : {"/p0000", "/p0340", "/p0341", "/p0342", "/p0682", "/p0699"}) {
    EXPECT_EQ(check("e.c", path), kURLBlackListed) << path;
  }
  EXPECT_EQ(check("e.c", "/p0700"), kURLNotListed);
}

// Blocks written by hand: a rule whose patterns run past it, or past the block, ends the scan.
TEST_F(URLBlackWhiteListsTest, AMalformedRuleEndsTheScan) {
  const Bytes good = sd87::writer::url_rule("e", kURLRulePathAnyUnder, 0, "");
  Bytes no_path_end = sd87::writer::url_rule("e", kURLRulePathAnyUnder, 0, "");
  // From byte 5 on the rule is overwritten with 'x', so its path never ends inside the rule.
  std::fill(no_path_end.begin() + 5, no_path_end.end(), 'x');
  Bytes no_domain_end = good;
  std::fill(no_domain_end.begin() + 1, no_domain_end.end(), 'e');
  Bytes cut = good;
  // A first byte of 100 makes the rule claim more bytes than the block holds.
  cut[0] = 100;
  struct Case {
    const char* name;
    std::vector<Bytes> rules;
    ULONG answer;
  };
  // Where the bad rule comes first, the good rule after it is never reached, so the host reads as
  // not listed.
  const std::vector<Case> cases = {
      {"good", {good}, kURLBlackListed},
      {"path runs past", {no_path_end, good}, kURLNotListed},
      {"domain runs past", {no_domain_end, good}, kURLNotListed},
      {"rule runs past the block", {cut}, kURLNotListed},
  };
  for (const Case& c : cases) {
    Bytes block = {0};
    for (const Bytes& rule : c.rules) block.insert(block.end(), rule.begin(), rule.end());
    const uint32_t k = key("e");
    URLListRecord record;
    record.suffix_keys({key("c")})
        .suffix_entries({sd87::writer::url_suffix_entry("c", {{k, k, 0, 1, 0}})})
        .label_keys({k})
        .rule_blocks({block});
    // The record is built by hand because the writer from rules would not emit these broken rules.
    load_black_blob(ContainerBuilder().add(record).build());
    EXPECT_EQ(check("e.c", "/"), c.answer) << c.name;
  }
}

// ---- Both halves

TEST_F(URLBlackWhiteListsTest, AWhiteListLetsABlackListedHostThrough) {
  publish(false, kBlackName, list_blob({{"c", "e", 1, "", kURLRulePathAnyUnder, 0}}));
  publish(true, kWhiteName, list_blob({{"c", "w.e", 0, "", kURLRulePathAnyUnder, 0}}, compressed()));
  ASSERT_EQ(URLBlackWhiteLists_Reload(nullptr, TRUE, TRUE), STATUS_SUCCESS);
  struct Case {
    const char* host;
    ULONG answer;
  };
  const Case cases[] = {{"e.c", kURLBlackListed}, {"w.e.c", kURLBlackAndWhiteListed}, {"x.c", kURLNotListed}};
  for (const Case& c : cases) EXPECT_EQ(check(c.host, "/"), c.answer) << c.host;
  // A white list alone lists nothing.
  ASSERT_EQ(URLBlackWhiteLists_Reload(nullptr, FALSE, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(check("w.e.c", "/"), kURLNotListed);
}

TEST_F(URLBlackWhiteListsTest, AnUnchangedBlackHalfIsKeptWhenTheWhiteOneIsDisabled) {
  publish(false, kBlackName, list_blob({{"c", "e", 1, "", kURLRulePathAnyUnder, 0}}));
  // Both halves list "e.c", so the answer shows which halves a base holds.
  publish(true, kWhiteName, list_blob({{"c", "e", 1, "", kURLRulePathAnyUnder, 0}}));
  ASSERT_EQ(URLBlackWhiteLists_Reload(nullptr, TRUE, TRUE), STATUS_SUCCESS);
  Current before;
  ASSERT_EQ(before.base->black.count, 1u);
  ASSERT_EQ(before.base->white.count, 1u);
  ASSERT_EQ(URLBlackWhiteLists_Reload(nullptr, TRUE, FALSE), STATUS_SUCCESS);
  Current after;
  ASSERT_NE(after.base, before.base);
  ASSERT_EQ(after.base->black.count, 1u);
  // The new base shares the unchanged black list object with the old one instead of rebuilding it.
  EXPECT_EQ(after.base->black.lists[0], before.base->black.lists[0]);
  EXPECT_EQ(after.base->white.count, 0u);
  EXPECT_EQ(after.base->white.has_lists, 0);
  EXPECT_EQ(after.base->white.name.Length, 0u);
  EXPECT_EQ(check(after.base, "e.c", "/"), kURLBlackListed);
  // The old base, still referenced by `before`, keeps answering with both halves after it is
  // replaced.
  EXPECT_EQ(check(before.base, "e.c", "/"), kURLBlackAndWhiteListed);
  // Both unchanged now: nothing is replaced.
  ASSERT_EQ(URLBlackWhiteLists_Reload(nullptr, TRUE, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(Current().base, after.base);
}

// ---- Refused lists

TEST_F(URLBlackWhiteListsTest, RefusedListsKeepTheCurrentBase) {
  struct Case {
    URLListFault fault;
    NTSTATUS status;
    const char* line;  // null: none of its own
  };
  // Each fault breaks one layout field of an otherwise valid list. The last one fails with its own
  // status and logs no corruption line.
  const Case cases[] = {
      {URLListFault::RangeCountWraps, STATUS_UNSUCCESSFUL, "Corrupted URL BWL configuration (2)"},
      {URLListFault::RangeFirstBeyondKeys, STATUS_UNSUCCESSFUL, "Corrupted URL BWL configuration (2)"},
      {URLListFault::RangeBlockBeyond, STATUS_UNSUCCESSFUL, "Corrupted URL BWL configuration (2)"},
      {URLListFault::EntryTextBeyond, STATUS_UNSUCCESSFUL, "Corrupted URL BWL configuration (1)"},
      {URLListFault::EntryTooShort, STATUS_UNSUCCESSFUL, "Corrupted URL BWL configuration (1)"},
      {URLListFault::RuleInformationOutside, STATUS_INVALID_PARAMETER, nullptr},
  };
  const std::vector<URLRule> rules = {{"c", "e", 1, "", kURLRulePathAnyUnder, 0},
                                      {"d", "e", 1, "", kURLRulePathAnyUnder, 0}};
  load_black(rules);
  Current kept;
  for (const Case& c : cases) {
    clear_debug_lines();
    URLListOptions options;
    options.information = {{"a", "b"}};
    // The refused list goes under a name not used before, so the reload reads it and does not take
    // it as unchanged.
    publish(
        false, kRefusedName,
        ContainerBuilder()
            .add(URLListInformationRecord())
            .add(URLListRecord::kType, sd87_testing::broken(sd87::writer::url_list_from_rules(rules, options), c.fault))
            .build());
    EXPECT_EQ(URLBlackWhiteLists_Reload(nullptr, TRUE, FALSE), c.status) << static_cast<int>(c.fault);
    // A refused reload leaves the current base in place, as the final check of "e.c" confirms.
    EXPECT_EQ(Current().base, kept.base);
    if (c.line != nullptr) {
      EXPECT_EQ(count_lines(c.line), 1u) << c.line;
    }
    char failed[64];
    // Every failure also logs one generic line carrying the reload's status in hex.
    std::snprintf(failed, sizeof(failed), "URLBlackWhiteLists_Reload failed: 0x%08X", static_cast<ULONG>(c.status));
    EXPECT_EQ(count_lines(failed), 1u);
  }
  EXPECT_EQ(check("e.c", "/"), kURLBlackListed);
}

TEST_F(URLBlackWhiteListsTest, BlobsThatBreakTheContainerOrALayoutAreRefused) {
  load_black({{"c", "e", 1, "", kURLRulePathAnyUnder, 0}});
  Current kept;
  // Record type 34 is not one the lists accept, while the other two blobs hold records cut below
  // their minimum size.
  const Bytes unknown = ContainerBuilder().add(URLListInformationRecord()).add(34, URLListRecord()).build();
  const Bytes short_list =
      ContainerBuilder()
          .add(URLListRecord::kType, broken(URLListRecord(), sd87_testing::RecordFault::BelowMinimumSize))
          .build();
  const Bytes short_information =
      ContainerBuilder()
          .add(URLListInformationRecord::kType,
               broken(URLListInformationRecord(), sd87_testing::RecordFault::BelowMinimumSize))
          .build();
  for (const Bytes* blob : {&unknown, &short_list, &short_information}) {
    clear_debug_lines();
    publish(false, kRefusedName, *blob);
    EXPECT_EQ(URLBlackWhiteLists_Reload(nullptr, TRUE, FALSE), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Current().base, kept.base);
    // 0xC0000001 is STATUS_UNSUCCESSFUL, the same status the reload returns.
    EXPECT_EQ(count_lines("DeserializeAuthModConfiguration failed: 0xC0000001"), 1u);
  }
  clear_debug_lines();
  publish(false, kRefusedName, unknown);
  // The status is not checked here; the reload is run again only to count its error-info line.
  URLBlackWhiteLists_Reload(nullptr, TRUE, FALSE);
  EXPECT_EQ(count_lines("URL BWL deserialization error info: 11 {1-34}"), 1u);
}

// A list without suffix entries is skipped; one whose keys are fewer than its entries uses as many
// entries as it has keys.
TEST_F(URLBlackWhiteListsTest, EmptyListsAreSkipped) {
  // Two records without suffix entries load without error but add no list.
  publish(false, kBlackName, ContainerBuilder().add(URLListRecord()).add(URLListRecord()).build());
  ASSERT_EQ(URLBlackWhiteLists_Reload(nullptr, TRUE, FALSE), STATUS_SUCCESS);
  Current current;
  EXPECT_EQ(current.base->black.count, 0u);
  EXPECT_EQ(current.base->black.has_lists, 0);
  const uint32_t k = key("e");
  URLListRecord record;
  // The record has a suffix entry and a rule but no suffix keys, so it holds as many entries as
  // keys: none.
  record.suffix_entries({sd87::writer::url_suffix_entry("c", {{k, k, 0, 1, 0}})}).label_keys({k}).rule_blocks({{0}});
  publish(false, kOtherName, ContainerBuilder().add(record).build());
  ASSERT_EQ(URLBlackWhiteLists_Reload(nullptr, TRUE, FALSE), STATUS_SUCCESS);
  Current keyless;
  ASSERT_EQ(keyless.base->black.count, 1u);
  EXPECT_EQ(keyless.base->black.lists[0]->suffix_count, 0u);
  // The list is kept but counts no suffix, so the half still reports that it has no lists.
  EXPECT_EQ(keyless.base->black.has_lists, 0);
}

// ---- The reload

TEST_F(URLBlackWhiteListsTest, ReloadsRunOnlyAtPassiveLevelAndNotInSafeMode) {
  KIRQL previous = 0;
  KeRaiseIrql(DISPATCH_LEVEL, &previous);
  // A reload at DISPATCH_LEVEL is refused before it reads anything.
  EXPECT_EQ(URLBlackWhiteLists_Reload(nullptr, TRUE, TRUE), STATUS_INVALID_LEVEL);
  KeLowerIrql(previous);
  publish(false, kBlackName, list_blob({{"c", "e", 1, "", kURLRulePathAnyUnder, 0}}));
  km::control::set_safe_boot_mode(1);
  // In safe mode the reload succeeds but leaves every rule off, so the published list answers
  // nothing.
  EXPECT_EQ(URLBlackWhiteLists_Reload(nullptr, TRUE, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(count_lines("We are in safe mode => all rules are turned off"), 1u);
  EXPECT_EQ(check("e.c", "/"), kURLNotListed);
}

TEST_F(URLBlackWhiteListsTest, AMissingPointerValueFailsTheLoad) {
  // Clearing first leaves only this reload's lines to count. No pointer value is published in this
  // test.
  clear_debug_lines();  // the start's own read of the configuration
  EXPECT_NE(URLBlackWhiteLists_Reload(nullptr, TRUE, FALSE), STATUS_SUCCESS);
  // 0xC0000034 is STATUS_OBJECT_NAME_NOT_FOUND from the registry read of the missing value.
  EXPECT_EQ(count_lines("Config_ReadConfigValueFromRegistry failed: 0xC0000034"), 1u);
  Current current;
  ASSERT_NE(current.base, nullptr);  // the empty base the start installed
  EXPECT_EQ(current.base->black.count, 0u);
}

TEST_F(URLBlackWhiteListsTest, ChecksRunAtDispatchLevel) {
  load_black({{"c", "e", 1, "", kURLRulePathAnyUnder, 0}}, compressed());
  Current current;
  KIRQL previous = 0;
  KeRaiseIrql(DISPATCH_LEVEL, &previous);
  EXPECT_EQ(check(current.base, "e.c", "/"), kURLBlackListed);
  KeLowerIrql(previous);
  // A null base answers "not listed" instead of failing.
  EXPECT_EQ(check(nullptr, "e.c", "/"), kURLNotListed);
}

// ---- Snapshots

// Loads a configuration whose IDSConfig has bytes 155 and 176 as given; the snapshot's base.
struct SnapshotCase {
  // Byte 155 of the IDSConfig. In the cases, 0x01 gates both halves, 0x02 the white one and 0x04
  // the black one.
  UCHAR url_flags;
  // Byte 176 of the IDSConfig. Lists load only when both 0x01 and 0x10 are set.
  UCHAR inspection;
  ULONG black_lists;
  ULONG white_lists;
};

TEST_F(URLBlackWhiteListsTest, EachSnapshotReloadsWithItsFlagsAndHoldsTheBase) {
  publish(false, kBlackName, list_blob({{"c", "e", 1, "", kURLRulePathAnyUnder, 0}}));
  publish(true, kWhiteName, list_blob({{"c", "w.e", 0, "", kURLRulePathAnyUnder, 0}}));
  // The last case repeats the first, showing the lists return after the cases that turned them
  // off.
  const SnapshotCase cases[] = {
      {0x07, 0x11, 1, 1}, {0x05, 0x11, 1, 0}, {0x03, 0x11, 0, 1}, {0x06, 0x11, 0, 0},
      {0x07, 0x01, 0, 0}, {0x07, 0x10, 0, 0}, {0x07, 0x11, 1, 1},
  };
  bool other = false;
  for (const SnapshotCase& c : cases) {
    // A new value name each time, so that every configuration is read.
    other = !other;
    const char* config_name = other ? kOtherName : kRefusedName;
    sd87::writer::IDSConfigRecord ids;
    ids.url_list_flags(c.url_flags).inspection_flags(c.inspection);
    const Bytes blob = ContainerBuilder().add(sd87::writer::CurrentServerPolicyRecord().IDSConfig(ids)).build();
    ASSERT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, config_name, blob), platform::RegStatus::Ok);
    ASSERT_EQ(platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN", config_name), platform::RegStatus::Ok);
    // Writing the blob and pointing "USN" at it is not enough; the refresh is what reads it and
    // reloads the lists.
    ASSERT_EQ(Config_Refresh(), STATUS_SUCCESS);
    AuthModCfg* cfg = nullptr;
    ASSERT_EQ(Config_Get_Active_Cfg(&cfg), STATUS_SUCCESS);
    // The snapshot carries its own base, and it must be the same one the lists report as current.
    const URLBlackWhiteLists* base = URLBlackWhiteLists_OfConfig(cfg);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base, Current().base);
    EXPECT_EQ(base->black.count, c.black_lists) << int{c.url_flags} << " " << int{c.inspection};
    EXPECT_EQ(base->white.count, c.white_lists) << int{c.url_flags} << " " << int{c.inspection};
    // Each snapshot reference taken by Config_Get_Active_Cfg is released before the next refresh
    // replaces it.
    Config_Release_Cfg(&cfg);
  }
}

// The samples load, and the fuzz seeds are the samples. With NP_UPDATE_URL_LISTS_SEEDS=1 in the
// environment the test writes the seeds instead.
TEST_F(URLBlackWhiteListsTest, TheSamplesLoadAndAreTheFuzzSeeds) {
  bool other = false;
  for (const auto& [name, payload] : sd87_testing::sample_url_lists()) {
    // A new value name each time, so that every sample is read.
    other = !other;
    publish(false, other ? kOtherName : kBlackName,
            ContainerBuilder().add(URLListInformationRecord()).add(URL_LISTS_LIST, payload).build());
    EXPECT_EQ(URLBlackWhiteLists_Reload(nullptr, TRUE, FALSE), STATUS_SUCCESS) << name;
    // Every sample loads one list except "no_entries", which, like an empty record, adds none.
    EXPECT_EQ(Current().base->black.count, name == "no_entries" ? 0u : 1u) << name;
  }
  // The seed files in the directory must match the samples byte for byte unless the environment
  // variable asks to rewrite them.
  testing_support::expect_seeds_are_samples(URL_LISTS_SEED_DIR, ".record", "NP_UPDATE_URL_LISTS_SEEDS",
                                            sd87_testing::sample_url_lists());
}

}  // namespace
