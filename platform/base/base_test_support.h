// For this module's tests: readable table rows, a directory of the running test's own, and child
// processes that report back through their exit code.
#pragma once

#include <gtest/gtest.h>

#include <ostream>

#include "testing/support/scratch.h"

namespace platform::testing_support {

// Table rows print as their reason when a case fails, instead of as raw bytes. Bring it into a
// test file's namespace with a using-declaration so that GoogleTest finds it by argument lookup.
template <typename Case>
requires requires(const Case& row) { row.why; }
void PrintTo(const Case& row, std::ostream* out) { *out << row.why; }

// The scratch directory and child processes of every module's tests.
using ::testing_support::expect_child_succeeded;
using ::testing_support::ScratchDir;
using ::testing_support::start_child;

}  // namespace platform::testing_support
