/*
 * Tests the options store through its set, get and subscription calls, and reads the packed block
 * directly by byte offset to check where each option lands. OptionsTest relies on the CorbelTest
 * fixture to start and unload Corbel. Each case clears the shared notifications vector, which
 * subscriber_a and subscriber_b append to, so the count, order and IRQL of callback calls can be
 * asserted. Plain options are checked against kRows, a table of id, offset, size and default;
 * string options are reference-counted objects whose pointers sit in the block. OptionsAtStartTest
 * first prepares the registry and boot mode and then starts Corbel itself.
 */
#include "corbel/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/registry.h"
#include "common/auto_init.h"
#include "common/objects.h"
#include "corbel/driver.h"
#include "km/control/pool.h"
#include "km/control/system.h"
#include "km/irql.h"
#include "km/pool.h"
#include "km/rtl.h"
#include "km/status.h"
#include "options_internal.h"
#include "testing/common/lowered_limit.h"
#include "testing/corbel/corbel_fixture.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

using corbel_testing::CorbelTest;

// Byte view of the options block: adding a kRows offset gives the option's address, which is also
// the address a subscriber is handed.
PUCHAR block_bytes() { return reinterpret_cast<PUCHAR>(GetFastOptionsTablePtr()); }

// The block is packed: its fields are copied before a check binds them (a reference to a
// misaligned field is not allowed).

// What the subscribers saw: which one was called, with which address, at which IRQL.
struct Notification {
  // 'a' or 'b', telling which of the two recording subscribers ran.
  char subscriber;
  // The address the options code passed, compared against the block's address plus the option's
  // offset.
  PVOID option;
  KIRQL irql;
};
// Shared by both subscribers and cleared in SetUp, so a test starts with no entries left over from
// the one before.
std::vector<Notification> notifications;

// Each call appends one entry, so a test can check how many times, in which order and at which
// IRQL the subscribers ran.
void subscriber_a(PVOID option) { notifications.push_back({'a', option, KeGetCurrentIrql()}); }
void subscriber_b(PVOID option) { notifications.push_back({'b', option, KeGetCurrentIrql()}); }

// Subscribers that are never called: distinct addresses only, for filling the array. A test that
// holds them subscribes nothing that a change would call.
OptionsUpdateCallback never_called(ULONG index) {
  // Index 0 gives 0x10000 and index 1 gives 0x10010. The step of 16 keeps every index up to the
  // 600 used below distinct, so each one takes its own slot and is unsubscribed by the same value.
  return reinterpret_cast<OptionsUpdateCallback>(static_cast<std::uintptr_t>(0x10000 + 16 * std::uintptr_t{index}));
}

// Length counts bytes, so it is halved to get characters: "AuthSvc" has Length 14 and gives 7
// characters.
std::u16string text_of(const OptionString* object) {
  return std::u16string(object->text.Buffer, object->text.Length / sizeof(char16_t));
}

class OptionsTest : public CorbelTest {
 protected:
  void SetUp() override {
    // Cleared before the base fixture's setup runs.
    notifications.clear();
    CorbelTest::SetUp();
  }

  // The length passed is in bytes, twice the character count, and no terminator is sent: u"first"
  // goes in as 10 bytes.
  static NTSTATUS set_text(ULONG id, const std::u16string& text) {
    return Option_Set_Value(id, text.size() * sizeof(char16_t), text.data());
  }

  static OptionString* get_object(ULONG id) {
    // The out pointer starts at a non-null address that is not an object, so a nullptr result
    // proves the call wrote it. A non-null result carries a reference the caller must obj_release.
    OptionString* object = reinterpret_cast<OptionString*>(&notifications);
    EXPECT_EQ(Option_Get_Value_Obj(id, &object), STATUS_SUCCESS);
    return object;
  }
};

// ---- The block and its defaults

struct Row {
  ULONG id;
  // Byte offset of the option inside the block.
  ULONG offset;
  // For a plain option, the exact size the set and get calls require. For a string option it is 8,
  // the width of the object pointer held in the block.
  ULONG size;
  ULONG kind;  // 0 a plain value, 1 a string object
  // Checked only for plain options; string options start with no object.
  ULONG64 default_value;
};

// The option table with each plain option's default; readers in the filter driver address the
// block by these offsets.
constexpr Row kRows[] = {
    {0, 49, 1, 0, 0},  {1, 52, 8, 0, 300000}, {2, 60, 4, 0, 5000}, {3, 64, 1, 0, 1},  {4, 68, 4, 0, 0},
    {6, 0, 4, 0, 0},   {7, 48, 1, 0, 0},      {8, 76, 4, 0, 512},  {9, 80, 4, 0, 0},  {10, 84, 1, 0, 0},
    {11, 85, 2, 0, 0}, {12, 4, 8, 1, 0},      {13, 87, 1, 0, 0},   {14, 12, 4, 0, 0}, {15, 16, 8, 1, 0},
    {16, 24, 4, 0, 0}, {17, 28, 8, 1, 0},     {18, 36, 4, 0, 0},   {19, 40, 8, 1, 0},
};

// Copies size bytes into a zeroed 64-bit value, so the unused high bytes stay 0 and the result
// compares equal to the row's default.
ULONG64 read_block(ULONG offset, ULONG size) {
  ULONG64 value = 0;
  std::memcpy(&value, block_bytes() + offset, size);
  return value;
}

TEST_F(OptionsTest, EveryOptionStartsWithItsDefault) {
  for (const Row& row : kRows) {
    SCOPED_TRACE("option " + std::to_string(row.id));
    if (row.kind == 0) {
      ULONG64 value = 0;
      // The value is read both through the API and straight from the block, so a wrong offset and
      // a wrong default show up as separate failures.
      ASSERT_EQ(Option_Get_Value(row.id, row.size, &value), STATUS_SUCCESS);
      EXPECT_EQ(value, row.default_value);
      EXPECT_EQ(read_block(row.offset, row.size), row.default_value);
    } else {
      EXPECT_EQ(get_object(row.id), nullptr) << "no string yet";
    }
  }
  // Fields with no option id are checked by name: UserModeAnswerTimeoutMs starts at 60000, and
  // every reserved byte starts at zero.
  const FastOptionsTable* block = GetFastOptionsTablePtr();
  EXPECT_EQ(ULONG{block->UserModeAnswerTimeoutMs}, 60000u);
  EXPECT_EQ(ULONG{block->ForceUseLWFForNetPacketAccessChecks}, 0u);
  for (UCHAR reserved : block->Reserved) EXPECT_EQ(reserved, 0);
}

TEST_F(OptionsTest, EachPlainOptionIsSetAtItsOffsetAndReadBack) {
  ASSERT_EQ(Options_Subscribe_Update(subscriber_a), STATUS_SUCCESS);
  for (const Row& row : kRows) {
    if (row.kind != 0) continue;
    SCOPED_TRACE("option " + std::to_string(row.id));
    // Cleared for each row, so the count below covers only this set.
    notifications.clear();
    // A pattern with no zero byte that differs from every default, so each set is a change that
    // must notify exactly once. Only the first size bytes are written: a 4-byte option ends up
    // holding 0xA5A5A5A5.
    const ULONG64 new_value = 0xA5A5A5A5A5A5A5A5ull;
    ASSERT_EQ(Option_Set_Value(row.id, row.size, &new_value), STATUS_SUCCESS);
    ULONG64 expected = 0;
    std::memcpy(&expected, &new_value, row.size);
    EXPECT_EQ(read_block(row.offset, row.size), expected);
    ULONG64 read = 0;
    EXPECT_EQ(Option_Get_Value(row.id, row.size, &read), STATUS_SUCCESS);
    EXPECT_EQ(read, expected);
    ASSERT_EQ(notifications.size(), 1u);
    // For option 1 this is block + 52.
    EXPECT_EQ(notifications[0].option, block_bytes() + row.offset) << "the option's address in the block";
  }
  EXPECT_EQ(Options_Unsubscribe_Update(subscriber_a), STATUS_SUCCESS);
}

TEST_F(OptionsTest, APlainOptionTakesExactlyItsSizeAndAValue) {
  const ULONG64 value = 7;
  ULONG64 buffer = 0;
  for (const Row& row : kRows) {
    if (row.kind != 0) continue;
    SCOPED_TRACE("option " + std::to_string(row.id));
    // For a 1-byte option size - 1 is 0, which is refused as well. No refusal writes anything, as
    // the last check of each row shows.
    EXPECT_EQ(Option_Set_Value(row.id, row.size - 1, &value), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Option_Set_Value(row.id, row.size + 1, &value), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Option_Set_Value(row.id, row.size, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Option_Get_Value(row.id, row.size + 1, &buffer), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Option_Get_Value(row.id, row.size, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(read_block(row.offset, row.size), row.default_value) << "nothing was written";
  }
}

TEST_F(OptionsTest, IdsThatAreNoOptionAreNotFound) {
  const ULONG64 value = 0;
  // Non-null sentinel, as in get_object. Only the first id starts from it; the later ids find
  // nullptr already there.
  OptionString* object = reinterpret_cast<OptionString*>(&notifications);
  // 5 is the gap in kRows, 20 the first id past its end, and 0xFFFFFFFF the largest ULONG.
  for (ULONG id : {5u, 20u, 0xFFFFFFFFu}) {
    SCOPED_TRACE("id " + std::to_string(id));
    EXPECT_EQ(Option_Set_Value(id, 4, &value), STATUS_NOT_FOUND);
    ULONG64 buffer = 0;
    EXPECT_EQ(Option_Get_Value(id, 4, &buffer), STATUS_NOT_FOUND);
    EXPECT_EQ(Option_Get_Value_Obj(id, &object), STATUS_NOT_FOUND);
    EXPECT_EQ(object, nullptr) << "the out pointer is cleared first";
  }
}

TEST_F(OptionsTest, SettingAPlainOptionToItsValueTellsNobody) {
  ASSERT_EQ(Options_Subscribe_Update(subscriber_a), STATUS_SUCCESS);
  // Option 1 is 8 bytes wide, so a ULONG holding the same 300000 is refused on size before any
  // comparison is made.
  const ULONG four_bytes = 300000;
  EXPECT_EQ(Option_Set_Value(OPTION_PACKET_ID_MATCH_WINDOW_MS, sizeof four_bytes, &four_bytes),
            STATUS_INVALID_PARAMETER);
  const ULONG64 same = 300000;
  // Equal to the default already in the block: the set is accepted, but no subscriber is called.
  EXPECT_EQ(Option_Set_Value(OPTION_PACKET_ID_MATCH_WINDOW_MS, sizeof same, &same), STATUS_SUCCESS);
  EXPECT_TRUE(notifications.empty());
  EXPECT_EQ(Options_Unsubscribe_Update(subscriber_a), STATUS_SUCCESS);
}

// ---- String options

TEST_F(OptionsTest, AStringOptionHoldsACountedZeroTerminatedCopy) {
  const std::u16string text = u"AuthSvc";
  // Row 12 keeps this option's object pointer at offset 4.
  ASSERT_EQ(set_text(OPTION_STRING_12, text), STATUS_SUCCESS);
  OptionString* object = get_object(OPTION_STRING_12);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(text_of(object), text);
  // MaximumLength adds 2 bytes for the terminator: 14 + 2 = 16.
  EXPECT_EQ(object->text.MaximumLength, object->text.Length + 2);
  EXPECT_EQ(object->text.Buffer[text.size()], u'\0');
  // The characters start right after the OptionString header, so one allocation holds both.
  EXPECT_EQ(reinterpret_cast<PUCHAR>(object->text.Buffer), reinterpret_cast<PUCHAR>(object + 1))
      << "the characters live inside the object";
  OptionString* stored;
  std::memcpy(&stored, block_bytes() + 4, sizeof stored);
  EXPECT_EQ(stored, object) << "the block holds the object at offset 4";
  // Drops the reference that get_object took.
  obj_release(object);
}

TEST_F(OptionsTest, TheSameTextKeepsItsObjectButTellsTheSubscribersEveryTime) {
  ASSERT_EQ(Options_Subscribe_Update(subscriber_a), STATUS_SUCCESS);
  // Both sets succeed and both notify, yet the option keeps its first object, and both reads
  // return that object.
  ASSERT_EQ(set_text(OPTION_STRING_15, u"first"), STATUS_SUCCESS);
  OptionString* first = get_object(OPTION_STRING_15);
  ASSERT_EQ(set_text(OPTION_STRING_15, u"first"), STATUS_SUCCESS);
  OptionString* second = get_object(OPTION_STRING_15);
  EXPECT_EQ(second, first);
  ASSERT_EQ(notifications.size(), 2u);
  for (const Notification& notification : notifications) {
    // Row 15 puts the pointer at offset 16. Subscribers get the address of that pointer slot, not
    // the object.
    EXPECT_EQ(notification.option, block_bytes() + 16) << "the address of the object pointer";
  }
  // Each get_object took its own reference, so both are released even though they point to the
  // same object.
  obj_release(first);
  obj_release(second);
  EXPECT_EQ(Options_Unsubscribe_Update(subscriber_a), STATUS_SUCCESS);
}

TEST_F(OptionsTest, AReaderKeepsItsStringWhenTheOptionChanges) {
  ASSERT_EQ(set_text(OPTION_STRING_17, u"old"), STATUS_SUCCESS);
  OptionString* old_object = get_object(OPTION_STRING_17);
  // Replacing the text makes a new object and drops the option's reference to the old one. The
  // reader's reference keeps the old text readable.
  ASSERT_EQ(set_text(OPTION_STRING_17, u"new text"), STATUS_SUCCESS);
  OptionString* new_object = get_object(OPTION_STRING_17);
  ASSERT_NE(new_object, old_object);
  EXPECT_EQ(text_of(old_object), u"old");
  EXPECT_EQ(text_of(new_object), u"new text");
  obj_release(old_object);  // the last reference: the option let go of it
  obj_release(new_object);
}

TEST_F(OptionsTest, AnEmptyTextEmptiesTheOptionAndStillTellsTheSubscribers) {
  ASSERT_EQ(Options_Subscribe_Update(subscriber_a), STATUS_SUCCESS);
  ASSERT_EQ(set_text(OPTION_STRING_15, u"something"), STATUS_SUCCESS);
  // Length 0 with a null value clears the option. Counting the "something" set, this gives three
  // notifications, the last for an option that was already empty.
  EXPECT_EQ(Option_Set_Value(OPTION_STRING_15, 0, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(get_object(OPTION_STRING_15), nullptr);
  EXPECT_EQ(Option_Set_Value(OPTION_STRING_15, 0, nullptr), STATUS_SUCCESS) << "empty again";
  EXPECT_EQ(notifications.size(), 3u);
  EXPECT_EQ(Options_Unsubscribe_Update(subscriber_a), STATUS_SUCCESS);
}

TEST_F(OptionsTest, StringLengthsAreBounded) {
  // 32766 characters are 65532 bytes. A byte length of 65534 plus the 2-byte terminator would need
  // a MaximumLength of 65536, past 16 bits, and ~0 is far beyond it, so both are refused and no
  // object is made.
  const std::u16string longest(32766, u's');
  EXPECT_EQ(Option_Set_Value(OPTION_STRING_19, 65534, longest.data()), STATUS_NAME_TOO_LONG);
  EXPECT_EQ(Option_Set_Value(OPTION_STRING_19, ~0ull, longest.data()), STATUS_NAME_TOO_LONG);
  EXPECT_EQ(get_object(OPTION_STRING_19), nullptr);
  // A non-zero length with a null value is refused, unlike length 0, which clears the option.
  EXPECT_EQ(Option_Set_Value(OPTION_STRING_19, 2, nullptr), STATUS_INVALID_PARAMETER) << "a length needs a value";

  // 65533 bytes is the largest length accepted, since 65533 + 2 = 65535. An odd byte count is
  // taken as given.
  ASSERT_EQ(Option_Set_Value(OPTION_STRING_19, 65533, longest.data()), STATUS_SUCCESS);
  OptionString* object = get_object(OPTION_STRING_19);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->text.Length, 65533);
  EXPECT_EQ(object->text.MaximumLength, 65535);
  obj_release(object);
}

TEST_F(OptionsTest, AStringThatCannotBeMadeLeavesTheOldOneAndTellsNobody) {
  ASSERT_EQ(set_text(OPTION_STRING_12, u"kept"), STATUS_SUCCESS);
  ASSERT_EQ(Options_Subscribe_Update(subscriber_a), STATUS_SUCCESS);
  // Long enough to come straight from the pool, under the string allocator's tag.
  const std::u16string long_text(3000, u'L');
  // Fails the first allocation under this tag, the one the 6000-byte copy needs.
  km::control::fail_nth_allocation(km::pool_tag("tUSn"), 1);
  EXPECT_EQ(set_text(OPTION_STRING_12, long_text), STATUS_INSUFFICIENT_RESOURCES);
  // The failed set calls no subscriber and leaves "kept" in place.
  EXPECT_TRUE(notifications.empty());
  OptionString* object = get_object(OPTION_STRING_12);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(text_of(object), u"kept");
  obj_release(object);
  EXPECT_EQ(Options_Unsubscribe_Update(subscriber_a), STATUS_SUCCESS);
}

TEST_F(OptionsTest, PlainAndStringOptionsAreReadOnlyTheirOwnWay) {
  ULONG64 buffer = 0;
  // Reading a string option as an 8-byte plain value is refused, even though 8 is its row size.
  EXPECT_EQ(Option_Get_Value(OPTION_STRING_12, 8, &buffer), STATUS_INVALID_PARAMETER);
  OptionString* object = reinterpret_cast<OptionString*>(&notifications);
  // Reading a plain option as an object is refused too, and the out pointer is still cleared.
  EXPECT_EQ(Option_Get_Value_Obj(OPTION_PACKET_ID_MATCH_WINDOW_MS, &object), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(Option_Get_Value_Obj(OPTION_STRING_12, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(OptionsTest, StringOptionsLeftSetAreReleasedAtUnload) {
  // The fixture's leak check after the unload proves the objects went.
  ASSERT_EQ(set_text(OPTION_STRING_12, u"a"), STATUS_SUCCESS);
  ASSERT_EQ(set_text(OPTION_STRING_15, u"b"), STATUS_SUCCESS);
  ASSERT_EQ(set_text(OPTION_STRING_17, u"c"), STATUS_SUCCESS);
  // The 6000-byte text takes the pool path, so both kinds of string allocation are covered by the
  // leak check.
  ASSERT_EQ(set_text(OPTION_STRING_19, std::u16string(3000, u'd')), STATUS_SUCCESS);
}

// ---- Subscribers

TEST_F(OptionsTest, SubscribersAreCalledInOrderAtDispatchLevel) {
  ASSERT_EQ(Options_Subscribe_Update(subscriber_a), STATUS_SUCCESS);
  ASSERT_EQ(Options_Subscribe_Update(subscriber_b), STATUS_SUCCESS);
  const UCHAR on = 1;
  // Option 7 is one byte at offset 48. Changing it from 0 to 1 notifies both subscribers in the
  // order they subscribed.
  ASSERT_EQ(Option_Set_Value(OPTION_DISABLE_NETWORK_AT_BOOT, 1, &on), STATUS_SUCCESS);
  ASSERT_EQ(notifications.size(), 2u);
  EXPECT_EQ(notifications[0].subscriber, 'a');
  EXPECT_EQ(notifications[1].subscriber, 'b');
  for (const Notification& notification : notifications) {
    EXPECT_EQ(notification.option, &GetFastOptionsTablePtr()->DisableNetworkAtBoot);
    EXPECT_EQ(notification.irql, DISPATCH_LEVEL);
  }

  notifications.clear();
  ASSERT_EQ(Options_Unsubscribe_Update(subscriber_a), STATUS_SUCCESS);
  const UCHAR off = 0;
  // Going back to 0 is also a change, so b alone is called once a has unsubscribed.
  ASSERT_EQ(Option_Set_Value(OPTION_DISABLE_NETWORK_AT_BOOT, 1, &off), STATUS_SUCCESS);
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_EQ(notifications[0].subscriber, 'b');
  EXPECT_EQ(Options_Unsubscribe_Update(subscriber_b), STATUS_SUCCESS);
}

TEST_F(OptionsTest, ASubscriberIsPresentAtMostOnce) {
  EXPECT_EQ(Options_Subscribe_Update(subscriber_a), STATUS_SUCCESS);
  // A second subscription of the same callback is refused rather than counted twice. Unsubscribing
  // a callback that is not in the list is refused too.
  EXPECT_EQ(Options_Subscribe_Update(subscriber_a), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Options_Unsubscribe_Update(subscriber_b), STATUS_UNSUCCESSFUL) << "never subscribed";
  EXPECT_EQ(Options_Unsubscribe_Update(subscriber_a), STATUS_SUCCESS);
  EXPECT_EQ(Options_Unsubscribe_Update(subscriber_a), STATUS_UNSUCCESSFUL) << "already gone";
  EXPECT_EQ(Options_Subscribe_Update(nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Options_Unsubscribe_Update(nullptr), STATUS_INVALID_PARAMETER);
}

// Arrays of more than 512 callbacks come straight from the pool under "tban", where a failure can
// be aimed at.
constexpr ULONG kPoolSizedArray = 600;

TEST_F(OptionsTest, AtTheLimitASubscriptionIsRefusedAndUnsubscribingWorksAtAnyCount) {
  // A limit past 512 subscribers: the arrays come from the pool, as they do at the real limit.
  constexpr ULONG kLimit = kPoolSizedArray;
  // Sets the subscriber limit to 600 for this test. replaced() gives the limit that was in force
  // before, 10000.
  common_testing::LoweredLimit<ULONG> limit(Options_SetSubscriberLimitForTesting, kLimit);
  EXPECT_EQ(limit.replaced(), 10000u) << "the limit subscriptions meet";

  for (ULONG i = 0; i < kLimit; ++i) {
    ASSERT_EQ(Options_Subscribe_Update(never_called(i)), STATUS_SUCCESS) << "subscriber " << i + 1;
  }
  // The 601st subscription is refused, and the refusal is logged once.
  EXPECT_EQ(Options_Subscribe_Update(subscriber_a), STATUS_IMPLEMENTATION_LIMIT) << "one more";
  EXPECT_EQ(count_lines("Options: too many subscribers"), 1u);

  // middle is 300, so the removal is made from inside the array, not from its end.
  const ULONG middle = kLimit / 2;
  EXPECT_EQ(Options_Unsubscribe_Update(never_called(middle)), STATUS_SUCCESS) << "from the middle of a full array";
  EXPECT_EQ(Options_Subscribe_Update(subscriber_a), STATUS_SUCCESS) << "room for one again";
  EXPECT_EQ(Options_Unsubscribe_Update(subscriber_a), STATUS_SUCCESS);
  for (ULONG i = 0; i < kLimit; ++i) {
    if (i == middle) continue;
    ASSERT_EQ(Options_Unsubscribe_Update(never_called(i)), STATUS_SUCCESS) << "subscriber " << i + 1;
  }
  // Once all 600 are gone, the list accepts a subscription again.
  EXPECT_EQ(Options_Subscribe_Update(subscriber_a), STATUS_SUCCESS) << "empty again";
  EXPECT_EQ(Options_Unsubscribe_Update(subscriber_a), STATUS_SUCCESS);
}

TEST_F(OptionsTest, ASubscriptionThatCannotGrowTheArrayChangesNothing) {
  // With 600 subscribers, a 601st needs a new array of more than 512 entries from the pool, and
  // that allocation is made to fail.
  for (ULONG i = 0; i < kPoolSizedArray; ++i) ASSERT_EQ(Options_Subscribe_Update(never_called(i)), STATUS_SUCCESS);
  km::control::fail_nth_allocation(km::pool_tag("tban"), 1);
  EXPECT_EQ(Options_Subscribe_Update(subscriber_a), STATUS_INSUFFICIENT_RESOURCES);
  // The failed subscription left no trace of a.
  EXPECT_EQ(Options_Unsubscribe_Update(subscriber_a), STATUS_UNSUCCESSFUL) << "it never got in";
  // All 600 are still present and removable, which shows the old array was kept.
  for (ULONG i = 0; i < kPoolSizedArray; ++i) ASSERT_EQ(Options_Unsubscribe_Update(never_called(i)), STATUS_SUCCESS);
}

TEST_F(OptionsTest, AnUnsubscriptionThatCannotShrinkTheArrayStillSilencesTheCallback) {
  for (ULONG i = 0; i < kPoolSizedArray; ++i) ASSERT_EQ(Options_Subscribe_Update(never_called(i)), STATUS_SUCCESS);
  // 601 entries: removing a needs a 600-entry array, again from the pool, and that allocation is
  // made to fail.
  ASSERT_EQ(Options_Subscribe_Update(subscriber_a), STATUS_SUCCESS);
  km::control::fail_nth_allocation(km::pool_tag("tban"), 1);
  // The call reports the failure, yet a's entry is cleared in the array that stays, so a second
  // unsubscribe finds nothing.
  EXPECT_EQ(Options_Unsubscribe_Update(subscriber_a), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Options_Unsubscribe_Update(subscriber_a), STATUS_UNSUCCESSFUL) << "its entry was cleared";

  // Dropping the never-called ones first: a change must call nobody but the subscribers below.
  for (ULONG i = 0; i < kPoolSizedArray; ++i) ASSERT_EQ(Options_Unsubscribe_Update(never_called(i)), STATUS_SUCCESS);
  ASSERT_EQ(Options_Subscribe_Update(subscriber_b), STATUS_SUCCESS);
  const ULONG value = 1;
  // Option 9 is 4 bytes at offset 80 with default 0, so writing 1 is a change that notifies.
  ASSERT_EQ(Option_Set_Value(OPTION_9, sizeof value, &value), STATUS_SUCCESS);
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_EQ(notifications[0].subscriber, 'b') << "a's cleared entry is skipped";
  EXPECT_EQ(Options_Unsubscribe_Update(subscriber_b), STATUS_SUCCESS);
}

TEST_F(OptionsTest, OptionsCanBeSetAndReadAtDispatchLevel) {
  ASSERT_EQ(Options_Subscribe_Update(subscriber_a), STATUS_SUCCESS);
  KIRQL irql;
  // The three calls run at DISPATCH_LEVEL. Their statuses are kept and checked only after
  // KeLowerIrql.
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  const USHORT value = 0x1234;
  const NTSTATUS set_status = Option_Set_Value(OPTION_11, sizeof value, &value);
  // 4 bytes: the two characters of "ab", without the terminator.
  const NTSTATUS text_status = Option_Set_Value(OPTION_STRING_12, 4, u"ab");
  OptionString* object = nullptr;
  const NTSTATUS get_status = Option_Get_Value_Obj(OPTION_STRING_12, &object);
  KeLowerIrql(irql);
  EXPECT_EQ(set_status, STATUS_SUCCESS);
  EXPECT_EQ(text_status, STATUS_SUCCESS);
  EXPECT_EQ(get_status, STATUS_SUCCESS);
  EXPECT_EQ(USHORT{GetFastOptionsTablePtr()->Option11}, 0x1234);
  // One notification for option 11 and one for the string.
  EXPECT_EQ(notifications.size(), 2u);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(text_of(object), u"ab");
  obj_release(object);
  EXPECT_EQ(Options_Unsubscribe_Update(subscriber_a), STATUS_SUCCESS);
}

// ---- What the start reads: Corbel is started by each test, after the registry and the boot
// mode are prepared.

class OptionsAtStartTest : public testing_support::KernelTest {
 protected:
  void TearDown() override {
    // Only a test that called start() has a running Corbel to unload.
    if (started_) {
      EXPECT_EQ(DllUnload(), STATUS_SUCCESS);
    }
    KernelTest::TearDown();
  }

  void start() {
    ASSERT_EQ(corbel_testing::start_corbel(), STATUS_SUCCESS);
    // Reached only after a successful start, because a failed ASSERT returns before this line.
    started_ = true;
  }

  static void put(const char16_t* name, platform::RegType type, std::vector<std::uint8_t> data) {
    // Writes under kCorbelParametersKey, the key the start reads its options from.
    ASSERT_EQ(platform::registry().put_value(kCorbelParametersKey, name, type, data), platform::RegStatus::Ok);
  }

 private:
  bool started_ = false;
};

struct RegistryCase {
  platform::RegType type;
  std::vector<std::uint8_t> data;
  // The DisableNetworkAtBoot byte expected after the module step has run.
  UCHAR expected;
  const char* why;
};

// Whatever the value's type, its first data byte is the option.
const RegistryCase kRegistryCases[] = {
    {platform::RegType::Dword, {0x01, 0x01, 0x00, 0x00}, 1, "REG_DWORD 0x101 gives 1"},
    {platform::RegType::Dword, {0x00, 0x01, 0x00, 0x00}, 0, "REG_DWORD 0x100 gives 0"},
    {platform::RegType::Sz, {'7', 0, 0, 0}, '7', "a string's first byte"},
    {platform::RegType::Binary, {0xFE}, 0xFE, "one byte of binary"},
    {platform::RegType::Qword, {9, 0, 0, 0, 0, 0, 0, 1}, 9, "a QWORD's low byte"},
    {platform::RegType::Binary, {}, 0, "no data: the default stays"},
};

TEST_F(OptionsAtStartTest, DisableNetworkAtBootIsTheFirstDataByteOfItsValue) {
  // Corbel is started once. Initialize_Options is then called directly for each registry value.
  start();
  // The module step runs again for each case, as a start with that registry would run it.
  UNICODE_STRING service_key;
  RtlInitUnicodeString(&service_key, kCorbelServiceKey);
  AutoInitArgs arguments{nullptr, &service_key};
  for (const RegistryCase& c : kRegistryCases) {
    SCOPED_TRACE(c.why);
    put(u"DisableNetworkAtBoot", c.type, c.data);
    // All cases share one start. The last case, after the QWORD case left 9, expects 0 from a
    // value with no data, so the step does not keep the earlier value.
    ASSERT_EQ(Initialize_Options(&arguments), STATUS_SUCCESS);
    EXPECT_EQ(GetFastOptionsTablePtr()->DisableNetworkAtBoot, c.expected);
  }
}

TEST_F(OptionsAtStartTest, BothRegistryOptionsAreReadAtStart) {
  // The bytes 01 01 00 00 make the DWORD 0x101; only the first byte, 1, is taken.
  put(u"DisableNetworkAtBoot", platform::RegType::Dword, {0x01, 0x01, 0x00, 0x00});
  // Long data takes the second query's buffer; only its first byte counts.
  std::vector<std::uint8_t> long_data(5000, 0x77);
  long_data[0] = 0x9C;
  // 5000 bytes are written, but only the first, 0x9C, lands in the option, widened to the 32-bit
  // field.
  put(u"ForceUseLWFForNetPacketAccessChecks", platform::RegType::Binary, long_data);
  start();
  EXPECT_EQ(GetFastOptionsTablePtr()->DisableNetworkAtBoot, 1);
  EXPECT_EQ(ULONG{GetFastOptionsTablePtr()->ForceUseLWFForNetPacketAccessChecks}, 0x9Cu) << "a u32 holding the byte";
  // Status6 stays 0 on a normal start, unlike in the safe-mode case below.
  EXPECT_EQ(ULONG{GetFastOptionsTablePtr()->Status6}, 0u);
}

TEST_F(OptionsAtStartTest, WithoutAParametersKeyTheDefaultsStay) {
  start();
  EXPECT_EQ(GetFastOptionsTablePtr()->DisableNetworkAtBoot, 0);
  EXPECT_EQ(ULONG{GetFastOptionsTablePtr()->ForceUseLWFForNetPacketAccessChecks}, 0u);
  // 512 is option 8's default in kRows, at offset 76.
  EXPECT_EQ(ULONG{GetFastOptionsTablePtr()->PacketIdWindowSize}, 512u);
}

TEST_F(OptionsAtStartTest, InSafeModeTheStatusWordsSayFailureAndTheRegistryIsNotRead) {
  put(u"DisableNetworkAtBoot", platform::RegType::Dword, {1, 0, 0, 0});
  put(u"ForceUseLWFForNetPacketAccessChecks", platform::RegType::Dword, {1, 0, 0, 0});
  // Safe boot mode is set before the start, so the registry values written above must be ignored.
  km::control::set_safe_boot_mode(2);
  start();
  const FastOptionsTable* block = GetFastOptionsTablePtr();
  // In safe mode all four status words take this value, while the options keep their kRows
  // defaults.
  EXPECT_EQ(ULONG{block->Status6}, 0x8007001Fu);
  EXPECT_EQ(ULONG{block->Status14}, 0x8007001Fu);
  EXPECT_EQ(ULONG{block->Status16}, 0x8007001Fu);
  EXPECT_EQ(ULONG{block->Status18}, 0x8007001Fu);
  EXPECT_EQ(block->DisableNetworkAtBoot, 0);
  EXPECT_EQ(ULONG{block->ForceUseLWFForNetPacketAccessChecks}, 0u);
  EXPECT_EQ(ULONG64{block->PacketIdMatchWindowMs}, 300000u) << "the other defaults as usual";
  EXPECT_EQ(block->Option3, 1);
}

}  // namespace
