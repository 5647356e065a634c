// What the tests of the access checks share: rules of one service told apart by their result
// word, a check with every output, and a preparation routine that counts its calls.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corbel/access_checks.h"
#include "corbel/options.h"
#include "km/status.h"
#include "rules_test_support.h"
#include "sd87/access_rule_writer.h"
#include "testing/sd87/net_addr.h"

namespace check_testing {

using sd87::writer::AccessRuleRecord;
using sd87_testing::ConditionBuilder;
using sd87_testing::net_addr;

inline constexpr char16_t kCheckService[] = u"TDI&WFP";

// A rule of the service for codes 0 and 1 and any addresses, told apart by its result word.
inline AccessRuleRecord check_rule(uint32_t result) {
  return AccessRuleRecord()
      .service(kCheckService)
      .directions({0, 1})
      .local(ConditionBuilder::any())
      .remote(ConditionBuilder::any())
      .action(1)
      .result(result);
}

inline UNICODE_STRING counted_text(const std::u16string& text) {
  const auto bytes = static_cast<USHORT>(text.size() * sizeof(char16_t));
  return UNICODE_STRING{bytes, bytes, const_cast<PWCH>(text.data())};
}

// What one check gave.
struct Outcome {
  NTSTATUS status;
  UCHAR allowed;
  ULONG result;  // the matched rule's result word; 0 for none
  const UCHAR* record;
  const UCHAR* actions;
  CfgReleaseClosure closure;
};

// Counts the preparation routine's calls and answers them as told.
struct PreparedFacts {
  AccessCheckCallbacks callbacks = {};  // first: the routine gets this block
  std::vector<UCHAR> payload;
  ULONG64 pid = 0;
  bool fail[4] = {};
  int calls[4] = {};

  static BOOLEAN prepare(ULONG code, AccessCheckCallbacks* callbacks) {
    auto* self = static_cast<PreparedFacts*>(callbacks->prepare_context);
    ++self->calls[code];
    if (self->fail[code]) return FALSE;
    switch (code) {
      case AccessCheckFetchPayload:
        callbacks->payload_window = self->payload.data();
        callbacks->payload_fetched = 1;
        break;
      case AccessCheckFillProcessId:
        callbacks->process_id = self->pid;
        callbacks->process_ready = 1;
        break;
      case AccessCheckFillAccessors:
        callbacks->accessors_ready = 1;
        break;
      default:
        callbacks->accessor_context_ready = 1;
        break;
    }
    return TRUE;
  }

  AccessCheckCallbacks* get() {
    callbacks = {};
    callbacks.prepare = prepare;
    callbacks.prepare_context = this;
    callbacks.payload_window_length = static_cast<ULONG>(payload.size());
    return &callbacks;
  }
};

class AccessCheckTest : public rules_testing::PublishingTest {
 protected:
  void SetUp() override {
    PublishingTest::SetUp();
    request_.local = &local_;
    request_.remote = &remote_;
    request_.ether_type = kEtherTypeIPv4;
  }

  void TearDown() override {
    const ULONG off = 0;
    Option_Set_Value(OPTION_STATUS_14, sizeof off, &off);
    PublishingTest::TearDown();
  }

  ServiceIdEntry* service() {
    ServiceIdEntry* entry = nullptr;
    EXPECT_EQ(Config_RegisterDicServiceID(kCheckService, &entry), STATUS_SUCCESS);
    return entry;
  }

  // A check with every output; the closure is run at once unless the caller keeps it.
  Outcome check(ULONG code, const AccessTokenRecord* user = nullptr, AccessCheckCallbacks* callbacks = nullptr,
                PCUNICODE_STRING object = nullptr, bool keep = false) {
    Outcome outcome = {};
    outcome.allowed = 7;
    outcome.status =
        Config_AccessRule_CheckEx2(nullptr, service(), object, code, &request_, user, callbacks, &outcome.allowed,
                                   &outcome.result, &outcome.record, &outcome.actions, &outcome.closure);
    if (!keep) CfgReleaseClosure_Run(&outcome.closure);
    return outcome;
  }

  // The result word of the rule that decides, 0 for none.
  ULONG decided_by(ULONG code, const AccessTokenRecord* user = nullptr, AccessCheckCallbacks* callbacks = nullptr,
                   PCUNICODE_STRING object = nullptr) {
    const Outcome outcome = check(code, user, callbacks, object);
    EXPECT_EQ(outcome.status, STATUS_SUCCESS);
    return outcome.result;
  }

  size_t logged(std::string_view message) const { return count_lines(message); }
  size_t containing(std::string_view text) const {
    size_t count = 0;
    for (const std::string& line : debug_lines()) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
  }

  NetAddr local_ = net_addr("10.0.0.1", 445, 6);
  NetAddr remote_ = net_addr("192.168.1.20", 50000, 6);
  AccessCheckRequest request_ = {};
};

}  // namespace check_testing
