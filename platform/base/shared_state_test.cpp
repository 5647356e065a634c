/*
 * Tests SharedState on a file in a scratch directory. read_if_changed must report each change
 * once, and updates from separate objects and processes must lose nothing. A throwing change must
 * leave the file and lock usable, and no temporary siblings may be left behind.
 */
#include "base/shared_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "base_test_support.h"

namespace platform {
namespace {

using testing_support::expect_child_succeeded;
using testing_support::ScratchDir;
using testing_support::start_child;

class SharedStateTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_ / "state"; }

  // Empty content counts as 0, so the first call gives "1" and "2" becomes "3".
  static std::string increment(std::string_view current) {
    return std::to_string((current.empty() ? 0 : std::stoi(std::string(current))) + 1);
  }

  ScratchDir dir_;
};

// Reading a missing file creates nothing, not even the file.
TEST_F(SharedStateTest, MissingFileReadsAsEmptyOnceThenUnchanged) {
  SharedState state(file());
  EXPECT_EQ(state.read_if_changed(), "");
  EXPECT_EQ(state.read_if_changed(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

// update remembers the stamp of its own write, so the same object sees no change.
TEST_F(SharedStateTest, OwnWriteIsNotReadAgain) {
  SharedState state(file());
  EXPECT_EQ(state.update([](std::string_view current) {
    EXPECT_EQ(current, "");
    return std::string("one");
  }),
            "one");
  EXPECT_EQ(state.read_if_changed(), std::nullopt);
}

TEST_F(SharedStateTest, AnotherObjectsWriteIsSeenOnce) {
  SharedState reader(file());
  SharedState writer(file());
  EXPECT_EQ(reader.read_if_changed(), "");
  writer.update([](std::string_view) { return std::string("first"); });
  EXPECT_EQ(reader.read_if_changed(), "first");
  EXPECT_EQ(reader.read_if_changed(), std::nullopt);
  // Same size as before, written at once: the stamp must still change.
  writer.update([](std::string_view) { return std::string("again"); });
  EXPECT_EQ(reader.read_if_changed(), "again");
}

// Same-size contents in quick succession. Each write renames a fresh file into place while the
// reader still holds the old one open, so the inode differs every round even when timestamps do
// not.
TEST_F(SharedStateTest, ManyQuickSameSizeWritesAreAllSeen) {
  SharedState reader(file());
  SharedState writer(file());
  for (int round = 0; round < 200; ++round) {
    const std::string content = "value " + std::to_string(round % 10);
    writer.update([&](std::string_view) { return content; });
    ASSERT_EQ(reader.read_if_changed(), content) << "round " << round;
  }
}

// Updates run 1, then 2 from the other object, then 3. The first object starts from the file under
// the lock, not from the 1 it last wrote.
TEST_F(SharedStateTest, UpdateStartsFromAnotherObjectsWrite) {
  SharedState first(file());
  SharedState second(file());
  first.update(increment);
  second.update(increment);
  EXPECT_EQ(first.update(increment), "3");
}

TEST_F(SharedStateTest, WriteByAnotherProgramIsSeen) {
  SharedState state(file());
  EXPECT_EQ(state.read_if_changed(), "");
  // ofstream rewrites the file in place, so the change is seen through its size and modification
  // time.
  std::ofstream(file()) << "written by hand";
  EXPECT_EQ(state.read_if_changed(), "written by hand");
  std::filesystem::remove(file());
  // Deleting the file makes the stamp read as absent, which differs from the last one, so empty
  // content comes back once.
  EXPECT_EQ(state.read_if_changed(), "") << "a deleted file reads as empty again";
}

TEST_F(SharedStateTest, ThrowingChangeLeavesFileAndLockUsable) {
  SharedState state(file());
  state.update([](std::string_view) { return std::string("kept"); });
  // The lock is released when the throw unwinds update, so the next object can lock the file
  // again.
  EXPECT_THROW(state.update([](std::string_view) -> std::string { throw std::runtime_error("no"); }),
               std::runtime_error);
  SharedState other(file());
  EXPECT_EQ(other.read_if_changed(), "kept");
  EXPECT_EQ(other.update([](std::string_view current) { return std::string(current) + "+"; }), "kept+");
}

TEST_F(SharedStateTest, IdenticalContentIsNotRewritten) {
  SharedState state(file());
  state.update([](std::string_view) { return std::string("same"); });
  // Despite its name, this returns the file's current inode each time it is called.
  const auto inode_before = [&] {
    struct stat st {};
    ::stat(file().c_str(), &st);
    return st.st_ino;
  };
  const ino_t before = inode_before();
  // Returning the current content skips the rewrite, so the file stays the same inode.
  state.update([](std::string_view current) { return std::string(current); });
  EXPECT_EQ(inode_before(), before);
}

TEST_F(SharedStateTest, LeavesOnlyTheFileAndItsLock) {
  SharedState state(file());
  for (int round = 0; round < 5; ++round) state.update(increment);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // Every temporary sibling was renamed into place, so only the file and its lock remain.
  EXPECT_EQ(names, (std::vector<std::string>{"state", "state.lock"}));
  std::ifstream in(file());
  std::string content;
  in >> content;
  EXPECT_EQ(content, "5");
}

TEST_F(SharedStateTest, ChildProcessWriteIsSeenByParent) {
  SharedState parent(file());
  EXPECT_EQ(parent.read_if_changed(), "");
  expect_child_succeeded(start_child([&] {
    SharedState child(file());
    // The child's write goes through its own SharedState object.
    return child.update([](std::string_view) { return std::string("from the child"); }) == "from the child";
  }));
  EXPECT_EQ(parent.read_if_changed(), "from the child");
}

// Both processes increment 150 times at once; the file lock serializes each read and write, so the
// total must be 300.
TEST_F(SharedStateTest, ConcurrentProcessesLoseNoUpdate) {
  constexpr int kRounds = 150;
  const pid_t child = start_child([&] {
    SharedState state(file());
    for (int round = 0; round < kRounds; ++round) state.update(increment);
    return true;
  });
  SharedState state(file());
  for (int round = 0; round < kRounds; ++round) state.update(increment);
  expect_child_succeeded(child);
  // An unchanged result reads the final value without writing the file.
  EXPECT_EQ(state.update([](std::string_view current) { return std::string(current); }), std::to_string(2 * kRounds));
}

TEST_F(SharedStateTest, MissingDirectoryFailsLoudly) {
  SharedState state(dir_ / "absent" / "state");
  // Opening the lock file in a missing directory fails, so update throws system_error.
  EXPECT_THROW(state.update(increment), std::system_error);
}

}  // namespace
}  // namespace platform
