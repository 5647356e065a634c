// Corbel running with Quillon's double and an audit file, for tests of Gatrel's modules that look at
// the events their code reported: the memory module and the items a test names started after
// Corbel (and cleaned up before it), the file's lines holding given texts, and the audit messages
// sent to user mode holding given bytes. Its users link np_testing_common.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/registry.h"
#include "corbel/driver.h"
#include "corbel/kmtoum.h"
#include "common/auto_init.h"
#include "km/status.h"
#include "testing/common/mem_test_support.h"
#include "testing/corbel/audit_file.h"
#include "testing/corbel/quillon_fixture.h"

namespace corbel_testing {

class AuditedCorbelTest : public CorbelWithQuillonTest {
 protected:
  // The items started after the memory module's steps, in order.
  virtual std::vector<const char*> module_items() const = 0;

  void SetUp() override {
    CorbelWithQuillonTest::SetUp();
    std::vector<const char*> names = mem_testing::kMemUtilsTable;
    for (const char* name : module_items()) names.push_back(name);
    table_ = mem_testing::registered_table(names);
    ASSERT_EQ(table_.size(), names.size());
    ASSERT_EQ(process_auto_init_table(table_, AutoInitStepInit, nullptr, FALSE), STATUS_SUCCESS);
    quillon();
  }
  void TearDown() override {
    process_auto_init_table(table_, AutoInitStepCleanup, nullptr, TRUE);
    CorbelWithQuillonTest::TearDown();
  }

  // The audit writes its lines to C:\audit.log.
  void prepare_system() override {
    platform::registry().put_sz(kCorbelParametersKeyUtf8, "AuditFile", "C:\\audit.log");
  }

  // The audit file's lines holding every part, once the writer has run.
  std::vector<std::string> audit_lines_with(std::initializer_list<std::string_view> parts) {
    run_until_idle();
    return audit_file_lines_with(sandbox_root() / "c" / "audit.log", parts);
  }

  // The audit messages sent to user mode holding `bytes`.
  size_t audit_messages_holding(const std::vector<UCHAR>& bytes) {
    run_until_idle();
    size_t found = 0;
    for (const auto& message : quillon().messages()) {
      if (message.type != KMTOUM_MSG_AUDIT) continue;
      found += std::search(message.bytes.begin(), message.bytes.end(), bytes.begin(), bytes.end()) !=
               message.bytes.end();
    }
    return found;
  }

 private:
  std::vector<const AutoInitEntry*> table_;
};

}  // namespace corbel_testing
