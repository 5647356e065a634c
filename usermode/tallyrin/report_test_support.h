// What the report tests share: the Rovan stand-in answering from a fixture folder of the test's
// own, the module's logger printing to the console, a builder of a given table and a report
// call's context over the stand-in's proxies.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "recording_sink_test_support.h"
#include "rovan/fixture_writer.h"
#include "rovan/rovan.h"
#include "tallyrin/report.h"
#include "tallyrin/report_builders.h"
#include "testing/support/scratch.h"
#include "testing/um_common/console_log.h"

namespace tallyrin_testing {

// A builder of the test's table.
class TableBuilder final : public CReportBuilderBase {
 public:
  explicit TableBuilder(std::vector<DataRequest> rows) : rows_(std::move(rows)), table_{rows_.data(), rows_.size()} {}
  const DataRequestTable& GetRequestTable() override { return table_; }

 private:
  std::vector<DataRequest> rows_;
  DataRequestTable table_;
};

// A report call's context over the proxies of the component and "NETPROTECTION" (their folders
// must exist), with the root element named by the component; the proxies are released with it.
class ProxiedContext {
 public:
  explicit ProxiedContext(uint32_t filterMask, const std::string& component = "FW") {
    context.args = nullptr;
    context.componentProxy = CreateComponentProxyV2(std::u16string(component.begin(), component.end()).c_str(), 0);
    context.netProtectionProxy = CreateComponentProxyV2(u"NETPROTECTION", 0);
    context.filterMask = filterMask;
    context.report.InsertEndChild(context.report.NewElement(component.c_str()));
    EXPECT_NE(context.componentProxy, nullptr);
    EXPECT_NE(context.netProtectionProxy, nullptr);
  }
  ~ProxiedContext() {
    if (context.componentProxy != nullptr) context.componentProxy->Release(context.componentProxy);
    if (context.netProtectionProxy != nullptr) context.netProtectionProxy->Release(context.netProtectionProxy);
  }
  ProxiedContext(const ProxiedContext&) = delete;
  ProxiedContext& operator=(const ProxiedContext&) = delete;

  ReportBuildContext context;
};

// The UTF-16LE bytes of a text, as a byte-buffer or file answer holds it and a sink's text is kept.
inline std::string Utf16LeBytes(std::u16string_view text) {
  std::string bytes;
  for (const char16_t unit : text) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

// A document printed compactly.
inline std::string Compact(const tinyxml2::XMLDocument& document) {
  tinyxml2::XMLPrinter printer(nullptr, true);
  document.Print(&printer);
  return printer.CStr();
}

// Every case gets a fixture folder of its own, no Rovan calls recorded, the logger printing to the
// console at the limit the case sets (none: nothing), and must leave no Rovan object behind.
class ReportTest : public console_log_testing::ConsoleLoggerTest {
 protected:
  void SetUp() override {
    ConsoleLoggerTest::SetUp();
    peers::rovan::set_fixture_directory(fixtures_.path());
    peers::rovan::clear_calls();
  }
  void TearDown() override {
    EXPECT_EQ(peers::rovan::live_objects(), 0u);
    peers::rovan::set_fixture_directory({});
    ConsoleLoggerTest::TearDown();
  }

  void Component(const std::string& name, const std::string& manifest,
                 const std::vector<std::pair<std::string, std::string>>& files = {}) const {
    peers::rovan::write_component(fixtures_.path(), name, manifest, files);
  }

  // The calls of one operation, in order, as "<component> <request>".
  static std::vector<std::string> Calls(peers::rovan::Operation operation) {
    std::vector<std::string> found;
    for (const peers::rovan::Call& call : peers::rovan::calls()) {
      if (call.operation != operation) continue;
      std::string text(call.component.begin(), call.component.end());
      if (!call.request.empty()) text += " " + std::string(call.request.begin(), call.request.end());
      found.push_back(text);
    }
    return found;
  }

  // The logger's statements while the action runs, at the limit.
  template <class Action>
  static std::string Logged(LogLevel limit, Action action) {
    SetLimit(limit);
    ::testing::internal::CaptureStdout();
    action();
    return console_log_testing::Statements(::testing::internal::GetCapturedStdout());
  }

 private:
  testing_support::ScratchDir fixtures_;
};

}  // namespace tallyrin_testing
