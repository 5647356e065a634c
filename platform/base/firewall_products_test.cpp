/*
 * Tests the firewall product list. Its text format must round trip and name malformed lines. A
 * ProductList kept in a scratch directory must list what add stores, until remove or the end of
 * the owning process takes it away.
 */
#include "base/firewall_products.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/shared_state.h"
#include "testing/support/scratch.h"

namespace base_firewall_products_test {

namespace fw = platform::firewall;

// The ID of a process that has ended and been reaped.
int64_t ended_process() {
  // The child exits at once and waitpid reaps it, so its ID names no running process.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(FirewallProductListTest, TextRoundTrips) {
  const std::vector<fw::Registration> registrations = {{7, 42, {0, 2}, "Tellmark"}, {9, 43, {}, "Other product"}};
  const std::string text = fw::format_list(registrations);
  // The empty category list is written as -.
  EXPECT_EQ(text, "7 42 0,2 Tellmark\n9 43 - Other product\n");
  EXPECT_EQ(fw::parse_list(text), registrations);
}

TEST(FirewallProductListTest, MalformedLinesAreNamed) {
  struct Case {
    const char* text;
    const char* what;
  };
  // Each expected what is a substring of the message, found after the line prefix.
  for (const Case& c : {Case{"1 2 - a", "line 1: the last line has no line feed"},
                        Case{"1 2 -\n", "line 1: not"},
                        Case{"x 2 - a\n", "line 1: the id is not a number"},
                        Case{"1 2 - a\n1 0 - a\n", "line 2: the owner is not a process ID"},
                        Case{"1 2 0,4 a\n", "line 1: a category is not 0 to 3"},
                        Case{"1 2 0, a\n", "line 1: a category is not 0 to 3"}}) {
    try {
      fw::parse_list(c.text);
      ADD_FAILURE() << c.text;
    } catch (const fw::MalformedList& error) {
      EXPECT_NE(std::string(error.what()).find(c.what), std::string::npos) << error.what();
    }
  }
}

TEST(FirewallProductListTest, AddedRegistrationsAreListedUntilRemoved) {
  testing_support::ScratchDir scratch;
  const fw::ProductList list(scratch.path() / "products");
  EXPECT_TRUE(list.entries().empty());
  const uint64_t first = list.add("Tellmark", {2});
  const uint64_t second = list.add("Tellmark", {0, 2});
  EXPECT_NE(first, second);
  const std::vector<fw::Registration> listed = list.entries();
  ASSERT_EQ(listed.size(), 2u);
  // The owner is the calling process, and entries keep the order in which they were added.
  EXPECT_EQ(listed[0], (fw::Registration{first, ::getpid(), {2}, "Tellmark"}));
  EXPECT_TRUE(list.remove(first));
  // A second removal finds nothing and reports false.
  EXPECT_FALSE(list.remove(first));
  ASSERT_EQ(list.entries().size(), 1u);
  EXPECT_EQ(list.entries()[0].id, second);
}

TEST(FirewallProductListTest, BadInputIsRefusedAndNothingIsAdded) {
  testing_support::ScratchDir scratch;
  const fw::ProductList list(scratch.path() / "products");
  EXPECT_THROW(list.add("two\nlines", {}), std::invalid_argument);
  EXPECT_THROW(list.add("Tellmark", {4}), std::invalid_argument);
  // Refused input throws before the file is touched, so the list stays empty.
  EXPECT_TRUE(list.entries().empty());
}

TEST(FirewallProductListTest, RegistrationsOfEndedProcessesAreGone) {
  testing_support::ScratchDir scratch;
  const fw::ProductList list(scratch.path() / "products");
  const int64_t ended = ended_process();
  // Writes the ended process's entry straight into the shared file, bypassing add.
  platform::SharedState(list.path()).update([&](std::string_view) {
    return fw::format_list({{1, ended, {2}, "Ended"}});
  });
  EXPECT_TRUE(list.entries().empty());
  // add rewrites the file, so the ended entry is gone from the stored text itself and not only
  // from entries.
  list.add("Tellmark", {});
  const std::vector<fw::Registration> kept = fw::parse_list(platform::SharedState(list.path()).read_if_changed().value());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].name, "Tellmark");
}

}  // namespace base_firewall_products_test
