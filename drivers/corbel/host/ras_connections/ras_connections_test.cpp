// The RAS connections list: what readers see before and after pushes, the subscribers, what a
// refused or uncopyable push leaves (the old list, nobody told), lists held across updates, and
// pushes racing enumerations.
#include "corbel/ras_connections.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/objects.h"
#include "km/control/pool.h"
#include "km/pool.h"
#include "km/status.h"
#include "records/ras_buffers.h"
#include "testing/common/system_threads.h"
#include "testing/corbel/corbel_fixture.h"
#include "testing/records/faults.h"

namespace {

using corbel_testing::CorbelTest;
using ras_records::BufferBuilder;
using ras_records::Bytes;
using ras_records::numbered_guid;
using ras_records::utf16;
using ras_testing::BufferFault;

// This is the tag of the module's list allocator, so pool statistics count list objects alone: the
// current list plus any a reader or listener still holds.
const ULONG kListTag = km::pool_tag("tArc");

// RASConnections_Update answers STATUS_SUCCESS for dropped buffers too, so whether a push took
// effect shows only through names() and the listeners.
NTSTATUS push(const Bytes& buffer) { return RASConnections_Update(ras_records::as_buffer(buffer)); }

BOOLEAN collect_name(PVOID context, const RASConnectionEntry* entry) {
  // read_entry gives the name as pushed, its NUL character included when the entry has one; TRUE
  // asks for the next entry.
  static_cast<std::vector<std::u16string>*>(context)->push_back(utf16(ras_records::read_entry(entry).name));
  return TRUE;
}

// The names of the list's entries (of the current list for null), in the order presented.
std::vector<std::u16string> names(const RASConnectionsList* list = nullptr) {
  std::vector<std::u16string> seen;
  // For a null list Enum references the current list for the call; a list whose data size is 0
  // yields no names.
  EXPECT_EQ(RASConnections_Enum(list, &seen, collect_name), STATUS_SUCCESS);
  return seen;
}

using Names = std::vector<std::u16string>;

// The names of office_and_dialup(): the first keeps its NUL character, the second has none.
const Names kOfficeAndDialup = {std::u16string(u"Office VPN\0", 11), u"Dial-up"};

// A subscriber that keeps every list it is told of, with a reference, and the context it got.
struct Listener {
  std::vector<RASConnectionsList*> lists;
  std::vector<PVOID> contexts;

  // This runs inside SubscriptionPointNotify, before the update drops its creator's reference. The
  // addref keeps the list alive after that, and the destructor gives it back.
  static VOID on_update(PVOID list, PVOID context) {
    auto* self = static_cast<Listener*>(context);
    obj_addref(list);
    self->lists.push_back(static_cast<RASConnectionsList*>(list));
    self->contexts.push_back(context);
  }

  ~Listener() {
    for (RASConnectionsList* list : lists) obj_release(list);
  }
};

class RasConnectionsTest : public CorbelTest {
 protected:
  // cookie_ is nonzero only after listen() subscribed, so tests that subscribe by hand, or not at
  // all, skip this unsubscribe.
  void TearDown() override {
    if (cookie_ != 0) {
      EXPECT_EQ(RASConnections_Updates_Unsubscribe(cookie_), STATUS_SUCCESS);
    }
    CorbelTest::TearDown();
  }

  void listen(Listener& listener) {
    ASSERT_EQ(RASConnections_Updates_Subsribe(Listener::on_update, &listener, &cookie_), STATUS_SUCCESS);
  }

  // The second entry is built with false, which leaves its texts without a NUL; the first keeps
  // them, as kOfficeAndDialup expects.
  static BufferBuilder office_and_dialup() {
    return BufferBuilder()
        .entry(numbered_guid(1), u"Office VPN", u"vpn.example.org")
        .entry(numbered_guid(2), u"Dial-up", u"555-0100", false);
  }

  ULONG64 cookie_ = 0;
};

// ---- Before the first push

TEST_F(RasConnectionsTest, BeforeAnyPushTheListIsEmpty17BytesAndFindsNothing) {
  // Module start installs an empty list rather than none, so Enum and LookupByGUID work before any
  // push and find nothing.
  EXPECT_TRUE(names().empty());
  const GUID guid = numbered_guid(1);
  bool called = false;
  EXPECT_EQ(RASConnections_LookupByGUID(nullptr, &guid, &called,
                                        [](PVOID context, const RASConnectionEntry*) {
                                          *static_cast<bool*>(context) = true;
                                          return BOOLEAN{TRUE};
                                        }),
            STATUS_NOT_FOUND);
  // The callback runs only on a GUID match, so it was never called.
  EXPECT_FALSE(called);
  const km::control::TagStats lists = km::control::pool_stats(kListTag);
  EXPECT_EQ(lists.live_blocks, 1u);
  // The 17 bytes are a zeroed 16-byte header plus the empty list's extra byte, with the object's
  // own header in front.
  EXPECT_EQ(lists.live_bytes, sizeof(ObjHeader) + 17);
}

// ---- Pushes

TEST_F(RasConnectionsTest, APushBecomesTheCurrentListAndIsAnnouncedWithItAndTheSubscribersContext) {
  Listener listener;
  listen(listener);
  ASSERT_EQ(push(office_and_dialup().build()), STATUS_SUCCESS);
  // One sound push gives exactly one notification to the one subscriber.
  ASSERT_EQ(listener.lists.size(), 1u);
  // The context handed over is the pointer given at subscription.
  EXPECT_EQ(listener.contexts[0], &listener);
  EXPECT_EQ(names(listener.lists[0]), kOfficeAndDialup);
  EXPECT_EQ(names(), kOfficeAndDialup);

  // The entries as pushed: the NUL characters are part of the texts that have them.
  std::vector<ras_records::EntryView> entries;
  RASConnections_Enum(listener.lists[0], &entries, [](PVOID context, const RASConnectionEntry* entry) {
    static_cast<std::vector<ras_records::EntryView>*>(context)->push_back(ras_records::read_entry(entry));
    return BOOLEAN{TRUE};
  });
  ASSERT_EQ(entries.size(), 2u);
  const GUID second = numbered_guid(2);
  // Compared as bytes, as the module does, since entries may lie at odd offsets.
  EXPECT_EQ(memcmp(&entries[1].guid, &second, sizeof(GUID)), 0);
  EXPECT_EQ(utf16(entries[0].string), std::u16string(u"vpn.example.org\0", 16));
  EXPECT_EQ(utf16(entries[1].string), u"555-0100");

  // The next push replaces the list whole, whatever its layout.
  ASSERT_EQ(
      push(BufferBuilder().entry(numbered_guid(3), u"Mobile", u"*99#").gap(1).index_last().string_first().build()),
      STATUS_SUCCESS);
  // The second push was sound despite its odd offsets, index last and strings first, so it was
  // announced too.
  ASSERT_EQ(listener.lists.size(), 2u);
  EXPECT_EQ(names(), (Names{std::u16string(u"Mobile\0", 7)}));
  // The listener's reference keeps the first list, and updates copy into a new object, so its
  // names stay as they were.
  EXPECT_EQ(names(listener.lists[0]), kOfficeAndDialup) << "a held list never changes";
}

TEST_F(RasConnectionsTest, DataSize0WithACountIsAListWithoutEntries) {
  Listener listener;
  listen(listener);
  ASSERT_EQ(push(office_and_dialup().build()), STATUS_SUCCESS);
  // no_data writes a data size of 0 and builds the header alone, though the count still says 2.
  const Bytes header_alone = office_and_dialup().no_data().build();
  ASSERT_EQ(header_alone.size(), sizeof(RASConnectionsHeader)) << "only the header is read";
  ASSERT_EQ(push(header_alone), STATUS_SUCCESS);
  ASSERT_EQ(listener.lists.size(), 2u);
  // The count is copied as pushed, but Enum skips the index whenever data_size is 0, so no names
  // come out.
  EXPECT_EQ(listener.lists[1]->header.count, 2u);
  EXPECT_TRUE(names(listener.lists[1]).empty());
  EXPECT_TRUE(names().empty());
  const GUID guid = numbered_guid(1);
  // No entry matches, so the callback never runs.
  EXPECT_EQ(RASConnections_LookupByGUID(nullptr, &guid, nullptr, collect_name), STATUS_NOT_FOUND);
}

// ---- Look-ups and stopping callbacks

struct Stopper {
  ULONG calls_left;  // answers FALSE on the last
  Names seen;
};

BOOLEAN see_until_stopped(PVOID context, const RASConnectionEntry* entry) {
  auto* stopper = static_cast<Stopper*>(context);
  stopper->seen.push_back(utf16(ras_records::read_entry(entry).name));
  // Pre-decrement: with calls_left 1 the first call answers FALSE; with 3, the third does.
  return --stopper->calls_left != 0;
}

TEST_F(RasConnectionsTest, ALookUpPresentsEveryEntryOfTheGuidInIndexOrderWhileTheCallbackGoesOn) {
  ASSERT_EQ(push(BufferBuilder()
                     .entry(numbered_guid(7), u"first", u"", false)
                     .entry(numbered_guid(8), u"other", u"", false)
                     .entry(numbered_guid(7), u"second", u"", false)
                     .build()),
            STATUS_SUCCESS);
  struct Case {
    ULONG calls_left;
    Names seen;
  };
  // A count of 100 outlasts the entries, so both GUID 7 entries are seen in index order, with
  // "other" skipped. A count of 1 stops at the first match, which still counts as found.
  const Case cases[] = {{100, {u"first", u"second"}}, {1, {u"first"}}};
  const GUID twice = numbered_guid(7);
  for (const Case& c : cases) {
    Stopper stopper{c.calls_left, {}};
    EXPECT_EQ(RASConnections_LookupByGUID(nullptr, &twice, &stopper, see_until_stopped), STATUS_SUCCESS);
    EXPECT_EQ(stopper.seen, c.seen);
  }
  const GUID absent = numbered_guid(9);
  // Nothing matches, so the callback never runs and its null context is never used.
  EXPECT_EQ(RASConnections_LookupByGUID(nullptr, &absent, nullptr, see_until_stopped), STATUS_NOT_FOUND);
}

TEST_F(RasConnectionsTest, AnEnumerationStopsAfterTheCallbackAnswersFalse) {
  ASSERT_EQ(push(office_and_dialup().entry(numbered_guid(3), u"third", u"", false).build()), STATUS_SUCCESS);
  // With three entries, answering FALSE on call 1, 2 or 3 leaves exactly that many names seen.
  for (ULONG calls : {1u, 2u, 3u}) {
    Stopper stopper{calls, {}};
    EXPECT_EQ(RASConnections_Enum(nullptr, &stopper, see_until_stopped), STATUS_SUCCESS);
    EXPECT_EQ(stopper.seen.size(), calls);
  }
}

TEST_F(RasConnectionsTest, MissingArgumentsAreRefused) {
  const GUID guid = numbered_guid(1);
  ULONG64 cookie = 5;
  // Each null argument is refused before any copy or subscription is made.
  EXPECT_EQ(RASConnections_Update(nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RASConnections_Enum(nullptr, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RASConnections_LookupByGUID(nullptr, nullptr, nullptr, collect_name), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RASConnections_LookupByGUID(nullptr, &guid, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RASConnections_Updates_Subsribe(Listener::on_update, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  // Cookie 5 was never issued, and the subscription point refuses it.
  EXPECT_EQ(RASConnections_Updates_Unsubscribe(cookie), STATUS_UNSUCCESSFUL);
}

// ---- Subscriptions

TEST_F(RasConnectionsTest, ASubscriptionIsRefusedTwiceAndEndsWithItsCookie) {
  Listener listener;
  ULONG64 cookie = 5;
  ASSERT_EQ(RASConnections_Updates_Subsribe(Listener::on_update, &listener, &cookie), STATUS_SUCCESS);
  EXPECT_NE(cookie, 0u);
  ULONG64 again = 5;
  // A second subscription with the same callback and context is refused.
  EXPECT_EQ(RASConnections_Updates_Subsribe(Listener::on_update, &listener, &again), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(again, 0u) << "the cookie is cleared first";
  Listener other;
  ULONG64 other_cookie = 0;
  ASSERT_EQ(RASConnections_Updates_Subsribe(Listener::on_update, &other, &other_cookie), STATUS_SUCCESS);

  ASSERT_EQ(push(office_and_dialup().build()), STATUS_SUCCESS);
  // Once a cookie is used to unsubscribe it is no longer known, so a second unsubscribe with it
  // fails.
  EXPECT_EQ(RASConnections_Updates_Unsubscribe(cookie), STATUS_SUCCESS);
  EXPECT_EQ(RASConnections_Updates_Unsubscribe(cookie), STATUS_UNSUCCESSFUL);
  ASSERT_EQ(push(BufferBuilder().build()), STATUS_SUCCESS);
  // The first listener saw only the push before its unsubscribe; the other saw both.
  EXPECT_EQ(listener.lists.size(), 1u);
  EXPECT_EQ(other.lists.size(), 2u);
  EXPECT_EQ(RASConnections_Updates_Unsubscribe(other_cookie), STATUS_SUCCESS);
}

// ---- Refused and failed pushes

TEST_F(RasConnectionsTest, EachMalformedBufferIsDroppedWithALineTheOldListKeptAndNobodyTold) {
  Listener listener;
  listen(listener);
  ASSERT_EQ(push(office_and_dialup().build()), STATUS_SUCCESS);
  struct Case {
    BufferFault fault;
    const char* line;
  };
  const Case cases[] = {
      {BufferFault::IndexBeyondEnd, "RAS connections update dropped: index outside the data"},
      {BufferFault::IndexCountWraps, "RAS connections update dropped: index outside the data"},
      {BufferFault::EntryBeyondEnd, "RAS connections update dropped: entry outside the data"},
      {BufferFault::EntryOffsetWraps, "RAS connections update dropped: entry outside the data"},
      {BufferFault::EntryTooShort, "RAS connections update dropped: entry shorter than its fixed part"},
      {BufferFault::NameBeyondEntry, "RAS connections update dropped: text outside its entry"},
      {BufferFault::StringOffsetWraps, "RAS connections update dropped: text outside its entry"},
  };
  ASSERT_EQ(std::size(cases), ras_testing::all_faults().size()) << "every fault has its case";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Cleared before each push, so count_lines sees only this push's log line.
    clear_debug_lines();
    EXPECT_EQ(push(ras_testing::broken(BufferBuilder().entry(numbered_guid(5), u"broken", u"x"), c.fault)),
              STATUS_SUCCESS);
    EXPECT_EQ(count_lines(c.line), 1u);
    // The refused copy is released and the current list stays as it was.
    EXPECT_EQ(names(), kOfficeAndDialup);
  }
  // No refused buffer was announced.
  EXPECT_EQ(listener.lists.size(), 1u);
  // Each refused copy was freed, so only one list object remains.
  EXPECT_EQ(km::control::pool_stats(kListTag).live_blocks, 1u) << "the current list, which the listener holds too";
}

TEST_F(RasConnectionsTest, APushThatCannotBeCopiedIsDroppedSilently) {
  Listener listener;
  listen(listener);
  ASSERT_EQ(push(office_and_dialup().build()), STATUS_SUCCESS);
  clear_debug_lines();
  // Every allocation under the list tag now fails, so create_list fails and Update returns before
  // any check, log line or notification.
  km::control::fail_allocations(kListTag, true);
  EXPECT_EQ(push(BufferBuilder().entry(numbered_guid(5), u"new", u"").build()), STATUS_SUCCESS);
  EXPECT_EQ(km::control::pool_stats(kListTag).failures, 1u);
  // Later allocations under the tag succeed again.
  km::control::reset_pool_failures();
  EXPECT_EQ(names(), kOfficeAndDialup);
  EXPECT_EQ(listener.lists.size(), 1u);
  // An allocation failure writes no line, unlike a refused verdict.
  EXPECT_EQ(count_lines_containing("RAS connections"), 0u);
}

// ---- Lists held across updates

// A reader that enumerates a list it was given keeps it whole while the list is replaced under it:
// the callback of the first list's enumeration pushes the next list.
TEST_F(RasConnectionsTest, AListBeingEnumeratedOutlivesItsReplacement) {
  ASSERT_EQ(push(office_and_dialup().build()), STATUS_SUCCESS);
  Names seen;
  // Enum on null references the current list for the whole walk. The push from the first callback
  // swaps the current list and drops the module's reference, yet the walk still reads the old
  // list's second entry.
  RASConnections_Enum(nullptr, &seen, [](PVOID context, const RASConnectionEntry* entry) {
    auto* names_seen = static_cast<Names*>(context);
    if (names_seen->empty()) {
      EXPECT_EQ(push(BufferBuilder().build()), STATUS_SUCCESS);
    }
    names_seen->push_back(utf16(ras_records::read_entry(entry).name));
    return BOOLEAN{TRUE};
  });
  EXPECT_EQ(seen, kOfficeAndDialup);
  // The current list is now the empty one pushed from the callback.
  EXPECT_TRUE(names().empty());
  // The old list was freed when Enum released its reference, leaving only the new current list.
  EXPECT_EQ(km::control::pool_stats(kListTag).live_blocks, 1u) << "the old list went with the last reader";
}

// ---- Many threads at once

// One thread pushes generations of lists; generation g holds g % 7 entries, each named "g.<n>".
// Readers enumerate the current list and the lists they are told of, and every list they see must
// be one generation, whole.
constexpr ULONG kGenerations = 300;

// For example, generation 9 has 9 % 7 = 2 entries: "9.0" with its NUL kept and "9.1" without,
// after a gap of 9 % 3 = 0 bytes.
Bytes generation(ULONG g) {
  BufferBuilder builder;
  for (ULONG n = 0; n < g % 7; ++n) {
    const std::string name = std::to_string(g) + "." + std::to_string(n);
    builder.entry(numbered_guid(n), std::u16string(name.begin(), name.end()), u"string", n % 2 == 0);
  }
  return builder.gap(g % 3).build();
}

// The generation a list's names make, or -1 when they are not one whole generation.
long generation_of(const Names& seen) {
  // An empty list counts as generation 0. The starting list and any generation whose number is a
  // multiple of 7 look alike, and none of them is torn.
  if (seen.empty()) return 0;
  const std::u16string& first = seen[0];
  // The digits before the first '.' of the first name give g. For "12.0" that is 12, which must
  // come with 12 % 7 = 5 names, 12.0 through 12.4, each even one ending in NUL.
  const long g = std::stol(std::string(first.begin(), first.begin() + static_cast<long>(first.find(u'.'))));
  if (seen.size() != static_cast<size_t>(g % 7)) return -1;
  for (size_t n = 0; n < seen.size(); ++n) {
    const std::string name = std::to_string(g) + "." + std::to_string(n);
    std::u16string expected(name.begin(), name.end());
    if (n % 2 == 0) expected.push_back(u'\0');
    if (seen[n] != expected) return -1;
  }
  return g;
}

struct RaceThread {
  // Thread 0 pushes every generation; the others read until it signals it is done.
  ULONG index;  // 0 pushes
  std::atomic<bool>* pushing_done;
  std::atomic<ULONG>* torn;  // lists seen that were not one whole generation
};

VOID on_race_update(PVOID list, PVOID context) {
  auto* thread = static_cast<RaceThread*>(context);
  // This runs during the push, before the update drops its creator's reference, so the announced
  // list is alive for this enumeration.
  if (generation_of(names(static_cast<RASConnectionsList*>(list))) < 0) thread->torn->fetch_add(1);
}

VOID run_race_thread(PVOID context) {
  auto* thread = static_cast<RaceThread*>(context);
  if (thread->index == 0) {
    for (ULONG g = 1; g <= kGenerations; ++g) EXPECT_EQ(push(generation(g)), STATUS_SUCCESS);
    thread->pushing_done->store(true);
    return;
  }
  ULONG64 cookie = 0;
  // Each reader subscribes with its own RaceThread as context, and counts torn lists through the
  // shared counter.
  EXPECT_EQ(RASConnections_Updates_Subsribe(on_race_update, thread, &cookie), STATUS_SUCCESS);
  while (!thread->pushing_done->load()) {
    // Each pass references whatever list is current at that moment and checks that it is one whole
    // generation.
    if (generation_of(names()) < 0) thread->torn->fetch_add(1);
  }
  EXPECT_EQ(RASConnections_Updates_Unsubscribe(cookie), STATUS_SUCCESS);
}

TEST_F(RasConnectionsTest, ConcurrentPushesAndEnumerationsSeeWholeLists) {
  std::atomic<bool> pushing_done{false};
  std::atomic<ULONG> torn{0};
  std::vector<RaceThread> threads;
  // Four threads: one pusher and three readers.
  for (ULONG index = 0; index < 4; ++index) threads.push_back({index, &pushing_done, &torn});
  common_testing::run_system_threads(run_race_thread, threads);
  EXPECT_EQ(torn.load(), 0u);
  // With all threads done, the current list is generation 300, which holds 300 % 7 = 6 entries.
  EXPECT_EQ(generation_of(names()), static_cast<long>(kGenerations));
  // Every replaced list was freed once its last reader or notification let go.
  EXPECT_EQ(km::control::pool_stats(kListTag).live_blocks, 1u);
}

}  // namespace
