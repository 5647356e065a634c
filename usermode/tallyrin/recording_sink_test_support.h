// A report sink for the tests that records what it is given and fails a test that calls one of
// the slots a report never calls.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tallyrin/report.h"

namespace tallyrin_testing {

class RecordingSink final : public IReportSink {
 public:
  void Slot0() override { ADD_FAILURE() << "slot 0 called"; }
  void Slot1() override { ADD_FAILURE() << "slot 1 called"; }
  void Slot2() override { ADD_FAILURE() << "slot 2 called"; }
  HRESULT AppendData(const WCHAR* text) override {
    data.emplace_back(text);
    return E_FAIL;
  }
  HRESULT AppendMessage(const WCHAR* text) override {
    messages.emplace_back(text);
    return E_FAIL;
  }

  std::vector<std::u16string> data;
  std::vector<std::u16string> messages;
};

}  // namespace tallyrin_testing
