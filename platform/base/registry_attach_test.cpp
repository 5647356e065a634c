/*
 * Tests Registry::attach and the live file behind it. A store attaching to a missing or empty file
 * writes its own content there, while one attaching to a file with content adopts that content and
 * drops its own. Stores attached to one file, in one process or across a parent and a forked
 * child, see each other's changes, because each change starts from the file's current content
 * under the file lock. Failures are covered too: a failed load or a change that alters nothing
 * leaves the file byte for byte as it was, and a broken file makes every read and write throw
 * until it is replaced. The fixture reads the file's bytes directly and replaces it through its
 * own SharedState, as an unrelated program would.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/registry.h"
#include "base/shared_state.h"
#include "base_test_support.h"

namespace platform {
namespace {

using testing_support::expect_child_succeeded;
using testing_support::ScratchDir;
using testing_support::start_child;

// The UTF-8 helpers take this short-root spelling; the UTF-16 calls below spell the same key out
// as u"HKLM\\Software\\Demo".
constexpr const char* kKey = "HKLM\\Software\\Demo";

class RegistryAttachTest : public ::testing::Test {
 protected:
  std::filesystem::path live_file() const { return dir_ / "registry.live"; }

  std::string file_content() const {
    std::ifstream in(live_file(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }

  // Replaces the live file the way another program would.
  void write_file(const std::string& content) const {
    // A new SharedState each time, so this is a whole-file replacement with a fresh stamp; the
    // lambda ignores the current content and always returns `content`.
    SharedState(live_file()).update([&](std::string_view) { return content; });
  }

  ScratchDir dir_;
};

// The value is put before attaching; since the file does not exist yet, attach writes the store's
// own text, so the file equals to_text().
TEST_F(RegistryAttachTest, MissingFileReceivesTheStoresContent) {
  Registry store;
  store.put_dword(kKey, "Mask", 15);
  store.attach(live_file());
  EXPECT_EQ(file_content(), store.to_text());
  EXPECT_EQ(store.get_dword(kKey, "Mask"), 15u);
}

// The file already holds first's text, so second's own values disappear on attach, including the
// whole HKLM\Software\Other key it alone had made.
TEST_F(RegistryAttachTest, ExistingFileIsTheTruth) {
  Registry first;
  first.put_dword(kKey, "Mask", 15);
  first.attach(live_file());

  Registry second;
  second.put_dword(kKey, "OnlyInSecond", 1);
  second.put_dword("HKLM\\Software\\Other", "V", 1);
  second.attach(live_file());
  EXPECT_EQ(second.get_dword(kKey, "Mask"), 15u);
  EXPECT_EQ(second.get_dword(kKey, "OnlyInSecond"), std::nullopt);
  EXPECT_FALSE(second.key_exists(u"HKLM\\Software\\Other"));
}

// attach treats zero bytes like a missing file: the store's text is written rather than an empty
// tree adopted.
TEST_F(RegistryAttachTest, EmptyFileCountsAsNoStoreYet) {
  std::ofstream(live_file()).flush();
  Registry store;
  store.put_dword(kKey, "Mask", 15);
  store.attach(live_file());
  EXPECT_EQ(file_content(), store.to_text());
}

// Two stores attached to one file, as two processes would be.
class TwoAttachedStores : public RegistryAttachTest {
 protected:
  // a_ attaches to a missing file and writes the empty tree's text; b_ then finds content and
  // adopts it.
  void SetUp() override {
    a_.attach(live_file());
    b_.attach(live_file());
  }
  Registry a_;
  Registry b_;
};

TEST_F(TwoAttachedStores, SeeEachOthersChanges) {
  a_.put_sz(kKey, "Name", "from a");
  // Lower-case "name" still finds "Name": value names compare without regard to case.
  EXPECT_EQ(b_.get_sz(kKey, "name"), "from a");

  EXPECT_EQ(b_.delete_value(u"HKLM\\Software\\Demo", u"Name"), RegStatus::Ok);
  EXPECT_EQ(a_.get_sz(kKey, "Name"), std::nullopt);

  EXPECT_EQ(b_.create_key(u"HKLM\\Software\\Demo\\Sub"), RegStatus::Created);
  EXPECT_EQ(a_.subkeys(u"HKLM\\Software\\Demo"), std::vector<std::u16string>{u"Sub"});
  // a_ takes in b_'s write before applying its own change, so it finds Sub already there and
  // reports Ok rather than Created.
  EXPECT_EQ(a_.create_key(u"HKLM\\Software\\Demo\\Sub"), RegStatus::Ok)
      << "a change starts from what the other store wrote";

  EXPECT_EQ(a_.delete_tree(u"HKLM\\Software\\Demo"), RegStatus::Ok);
  EXPECT_FALSE(b_.key_exists(u"HKLM\\Software\\Demo"));
  EXPECT_EQ(b_.to_text(), a_.to_text());
}

// Each put reads the file's current text first, so a later write by one store keeps what the other
// wrote before it.
TEST_F(TwoAttachedStores, InterleavedWritesAllSurvive) {
  a_.put_dword(kKey, "FromA1", 1);
  b_.put_dword(kKey, "FromB", 2);
  a_.put_dword(kKey, "FromA2", 3);
  for (const Registry* store : {&a_, &b_}) {
    EXPECT_EQ(store->get_dword(kKey, "FromA1"), 1u);
    EXPECT_EQ(store->get_dword(kKey, "FromB"), 2u);
    EXPECT_EQ(store->get_dword(kKey, "FromA2"), 3u);
  }
}

// load_text goes through the same change path as a put, so b_'s loaded sections are merged into
// the file and reach a_.
TEST_F(TwoAttachedStores, LoadingAfterAttachingMergesIntoTheLiveStore) {
  a_.put_dword(kKey, "Kept", 1);
  b_.load_text("[HKLM\\Software\\Demo]\n\"Loaded\"=dword:2\n", "extra.reg");
  EXPECT_EQ(a_.get_dword(kKey, "Kept"), 1u);
  EXPECT_EQ(a_.get_dword(kKey, "Loaded"), 2u);
}

// The whole text is parsed before anything is applied, so the valid Mask=2 line before the bad one
// is not applied either.
TEST_F(RegistryAttachTest, FailedLoadLeavesTheLiveFileAlone) {
  Registry a;
  a.put_dword(kKey, "Mask", 1);
  a.attach(live_file());
  const std::string before = file_content();
  EXPECT_THROW(a.load_text("[HKLM\\Software\\Demo]\n\"Mask\"=dword:2\n\"Bad\"=dword:xyz\n", "bad.reg"),
               RegistryFileError);
  EXPECT_EQ(file_content(), before);
  EXPECT_EQ(a.get_dword(kKey, "Mask"), 1u);
}

// All three calls end with nothing changed (key not found, key has subkeys, key already there), so
// update writes nothing and the hand-written spelling survives.
TEST_F(RegistryAttachTest, FailedChangeWritesNothing) {
  // Not in the writer's canonical form: any write would show as a rewritten file.
  const std::string hand_written = "[HKLM\\Software\\Demo]\n\"Mask\"=dword:1\n";
  write_file(hand_written);
  Registry store;
  store.attach(live_file());
  EXPECT_EQ(store.set_value(u"HKLM\\Missing", u"V", RegType::Dword, dword_data(1)), RegStatus::KeyNotFound);
  EXPECT_EQ(store.delete_key(u"HKLM\\Software"), RegStatus::HasSubkeys);
  EXPECT_EQ(store.create_key(u"HKLM\\Software\\Demo"), RegStatus::Ok);
  EXPECT_EQ(file_content(), hand_written);
  EXPECT_EQ(store.get_dword(kKey, "Mask"), 1u);
}

// The store notices each replacement by the file's changed stamp, without being told.
TEST_F(RegistryAttachTest, FileReplacedByAnotherProgramIsReadAgain) {
  Registry store;
  store.attach(live_file());
  write_file("[HKLM\\Software\\Demo]\n\"Mask\"=dword:7\n");
  EXPECT_EQ(store.get_dword(kKey, "Mask"), 7u);
  write_file("[HKLM\\Software\\Demo]\n\"Mask\"=dword:8\n");
  EXPECT_EQ(store.get_dword(kKey, "Mask"), 8u);
}

// After the first failure the store forgets what it saw, so the next read parses the file again
// and throws again; a put throws as well, because a change also parses the file first.
TEST_F(RegistryAttachTest, BrokenLiveFileFailsLoudlyUntilRepaired) {
  Registry store;
  store.put_dword(kKey, "Mask", 1);
  store.attach(live_file());
  write_file("[HKLM\\Software\\Demo]\n\"Mask\"=dword:zz\n");
  try {
    store.get_value(u"HKLM\\Software\\Demo", u"Mask");
    ADD_FAILURE() << "a broken live file was read";
  } catch (const RegistryFileError& error) {
    EXPECT_EQ(error.origin(), live_file().string());
    EXPECT_EQ(error.line(), 2u);
  }
  EXPECT_THROW(store.get_dword(kKey, "Mask"), RegistryFileError) << "still broken: no stale answer";
  EXPECT_THROW(store.put_dword(kKey, "Mask", 2), RegistryFileError);
  write_file("[HKLM\\Software\\Demo]\n\"Mask\"=dword:3\n");
  EXPECT_EQ(store.get_dword(kKey, "Mask"), 3u);
}

// "[Nowhere]" names no known root, so parsing fails inside attach's update: the file stays as it
// was, and the store stays detached and keeps working on its own tree.
TEST_F(RegistryAttachTest, AttachingToABrokenFileKeepsTheStoreDetached) {
  write_file("[Nowhere]\n");
  Registry store;
  store.put_dword(kKey, "Mask", 1);
  EXPECT_THROW(store.attach(live_file()), RegistryFileError);
  store.put_dword(kKey, "Mask", 2);
  EXPECT_EQ(store.get_dword(kKey, "Mask"), 2u);
  EXPECT_EQ(file_content(), "[Nowhere]\n");
}

// The save must round-trip through both loading and attaching, including a value whose type 0x99
// matches no named RegType.
TEST_F(RegistryAttachTest, SavedFileCanBeAttachedAndLoaded) {
  Registry original;
  original.put_multi_sz(kKey, "List", {"a", "b"});
  original.put_value(u"HKLM\\Software\\Demo", u"Odd", static_cast<RegType>(0x99), dword_data(5));
  original.save_file(dir_ / "saved.reg");

  Registry loaded;
  loaded.load_file(dir_ / "saved.reg");
  EXPECT_EQ(loaded.to_text(), original.to_text());
  Registry attached;
  attached.attach(dir_ / "saved.reg");
  EXPECT_EQ(attached.to_text(), original.to_text());
}

// The child runs in its own process with its own store; the parent never re-attaches, since each
// read checks whether the file changed.
TEST_F(RegistryAttachTest, ChildProcessChangesAreSeenByTheParent) {
  Registry parent;
  parent.put_dword(kKey, "Mask", 1);
  parent.attach(live_file());
  expect_child_succeeded(start_child([&] {
    Registry child;
    child.attach(live_file());
    return child.get_dword(kKey, "Mask") == 1u && succeeded(child.put_dword(kKey, "Mask", 2)) &&
           succeeded(child.put_sz(kKey, "Child", "was here"));
  }));
  EXPECT_EQ(parent.get_dword(kKey, "Mask"), 2u);
  EXPECT_EQ(parent.get_sz(kKey, "Child"), "was here");
}

// Both processes write 40 differently named values at the same time; the file lock serializes the
// writes and each starts from the other's latest text, so all 80 must be present.
TEST_F(RegistryAttachTest, ConcurrentProcessesLoseNoValue) {
  constexpr int kValues = 40;
  Registry parent;
  parent.attach(live_file());
  const pid_t child = start_child([&] {
    Registry store;
    store.attach(live_file());
    for (int v = 0; v < kValues; ++v) {
      if (!succeeded(store.put_dword(kKey, "Child" + std::to_string(v), 1))) return false;
    }
    return true;
  });
  for (int v = 0; v < kValues; ++v) parent.put_dword(kKey, "Parent" + std::to_string(v), 1);
  expect_child_succeeded(child);
  EXPECT_EQ(parent.value_count(u"HKLM\\Software\\Demo"), static_cast<std::size_t>(2 * kValues));
}

}  // namespace
}  // namespace platform
