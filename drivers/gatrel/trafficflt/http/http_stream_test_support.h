// What the HTTP stream handler's tests share: Corbel running with configurations, signature bases,
// URL lists and telemetry names of the tests' own, signatures built from readable contents, and the
// reports that reached the audit.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/registry.h"
#include "common/auto_init.h"
#include "fast_match/compiler.h"
#include "http_conversations/conversations.h"
#include "km/control/pool.h"
#include "km/pool.h"
#include "sd87/ids_base_writer.h"
#include "sd87/stream_rule_writer.h"
#include "sd87/telemetry_writer.h"
#include "sd87/url_list_writer.h"
#include "sd87/writer.h"
#include "testing/common/mem_test_support.h"
#include "testing/corbel/audit_fixture.h"
#include "testing/http/http_harness.h"
#include "testing/sd87/ip_lists.h"
#include "testing/sd87/net_addr.h"
#include "trafficflt/ff_proxy_component.h"
#include "trafficflt/http/http_proxy.h"
#include "trafficflt/http/http_stream.h"

namespace http_stream_testing {

using sd87::writer::Bytes;
using sd87::writer::ContainerBuilder;
using sd87::writer::IDSSigContentRecord;
using sd87::writer::IDSSignatureRecord;

// Every HTTP inspection bit.
constexpr UCHAR kAllInspection =
    kHttpInspectOn | kHttpInspectServer | kHttpInspectClient | kHttpInspectSignatures | kHttpInspectURLLists;

// The IDSConfig bytes a configuration sets.
struct Settings {
  UCHAR inspection = kHttpInspectOn | kHttpInspectServer | kHttpInspectClient | kHttpInspectSignatures;
  UCHAR url_list = 0;
  UCHAR url_action = 0;
  UCHAR ip_list = 0;
  UCHAR telemetry_flags = 0;
  ULONG telemetry_action = 0;
  ULONG64 request_limit = ~0ull;
  ULONG64 response_limit = ~0ull;
  UCHAR ip_list_action = 0;
  bool prevention = true;  // IDSConfig 0x81 bit 0
  // The HTTP port ranges the gate selects by, {first, last} inclusive: every port by default.
  std::vector<std::pair<USHORT, USHORT>> port_ranges = {{1, 0xFFFF}};
};

// The IDSConfig port-range list of the ranges.
inline Bytes port_range_bytes(const std::vector<std::pair<USHORT, USHORT>>& ranges) {
  Bytes bytes;
  for (const auto& [first, last] : ranges) {
    for (USHORT port : {first, last}) {
      bytes.push_back(static_cast<uint8_t>(port & 0xFF));
      bytes.push_back(static_cast<uint8_t>(port >> 8));
    }
  }
  return bytes;
}

// A signature of the HTTP parser for every direction whose sides pass unconditionally.
struct Signature {
  uint8_t id;
  std::vector<IDSSigContentRecord> contents;
  std::string text = "HTTP test signature";
  uint8_t flags = 0;                // 1: only the automaton proposes it
  std::string fast_pattern = {};    // its automaton pattern, when any
  uint16_t directions = 0xFF;
  bool address_fails = false;  // both sides hold only an address no connection has
  uint8_t action = 2;          // the record's action (2 block, others report)
};

inline IDSSigContentRecord content(std::string_view pattern, ULONG buffer, uint8_t options = 0, uint8_t placement = 0) {
  return IDSSigContentRecord().pattern(pattern).buffer_kind(static_cast<uint8_t>(buffer)).options(options).placement(
      placement);
}

// The signature number the log lines print: the identifier's first eight bytes.
inline sd87::writer::Identifier identifier_of(uint8_t id) {
  sd87::writer::Identifier identifier{};
  identifier[0] = id;
  identifier[8] = 1;  // the revision
  return identifier;
}

inline Bytes signature_record(const Signature& s) {
  IDSSignatureRecord record;
  record.id(identifier_of(s.id))
      .flags(s.flags)
      .parser_kind(static_cast<uint8_t>(kHttpSigParserKind))
      .action(s.action)
      .direction_bits(s.directions)
      .contents(s.contents)
      .text(s.text, true);
  if (s.address_fails) {
    const NetAddrCondition nowhere = sd87_testing::ConditionBuilder::exact("203.0.113.99");
    record.side0_mode(3).side1_mode(3).side0({nowhere}).side1({nowhere});
  } else {
    record.side0_mode(0, 1).side1_mode(0, 1);
  }
  return record.build();
}

class HttpStreamTest : public corbel_testing::AuditedCorbelTest {
 protected:
  std::vector<const char*> module_items() const override {
    return {"tbWp", "tbol", "trHc", "trHr", "trdC", "trdM", "trdm", "trdc", "gvObjListClasses",
            "HTTPContexts.Requests", "InitializeHTTPContexts"};
  }
  void TearDown() override {
    km::control::fail_allocations(km::pool_tag("trHp"), false);
    ff_signature_detection_count_reset();
    AuditedCorbelTest::TearDown();
  }

  // Publishes a configuration with the settings, the signatures (in one base, with an automaton of
  // their fast patterns for every direction kind), and the lists given.
  void publish(const Settings& settings, const std::vector<Signature>& signatures = {}) {
    std::vector<Bytes> records;
    std::vector<fast_match_compiling::Pattern> patterns;
    for (size_t i = 0; i < signatures.size(); ++i) {
      records.push_back(signature_record(signatures[i]));
      if (!signatures[i].fast_pattern.empty()) {
        patterns.push_back({signatures[i].fast_pattern, static_cast<uint32_t>(i)});
      }
    }
    sd87::writer::IDSBaseRecord base;
    base.signatures(records);
    if (!patterns.empty()) {
      base.automata({fast_match_compiling::compile({patterns, false, 1})}).assignments({{0xFF, 0}});
    }
    put("USN-IDSSIG", ContainerBuilder().add(sd87::writer::IDSBaseInformationRecord()).add(base).build());

    sd87::writer::IDSConfigRecord ids;
    ids.signature_intrusion_detection_on(settings.prevention)
        .inspection_flags(settings.inspection)
        .url_list_flags(settings.url_list)
        .url_list_actions(settings.url_action)
        .second_ip_list_group_flags(settings.ip_list)
        .second_ip_list_group_actions(settings.ip_list_action)
        .http_port_ranges(port_range_bytes(settings.port_ranges))
        .telemetry_bases_on((settings.telemetry_flags & 1) != 0)
        .telemetry_name_check((settings.telemetry_flags & 4) != 0)
        .telemetry_action(settings.telemetry_action)
        .http_request_inspection_limit(settings.request_limit)
        .http_response_inspection_limit(settings.response_limit);
    put("USN", ContainerBuilder()
                   .add(sd87::writer::ConfigInformationRecord())
                   .add(sd87::writer::CurrentServerPolicyRecord().audit_repeat_window(0).IDSConfig(ids))
                   .build());
    ASSERT_EQ(Config_Refresh(), STATUS_SUCCESS);
  }

  // A black list of one host, any path, with the rule information texts given.
  void publish_url_black_list(const std::string& suffix, const std::string& domain, const std::string& text1,
                              const std::string& text2) {
    publish_url_list("USN-ULB", suffix, domain, text1, text2);
  }
  // A white list of one host, any path.
  void publish_url_white_list(const std::string& suffix, const std::string& domain) {
    publish_url_list("USN-ULW", suffix, domain, "", "");
  }
  // A black list of the rules given, without rule information.
  void publish_url_black_rules(const std::vector<sd87::writer::URLRule>& rules) {
    put("USN-ULB", url_list_blob(rules, {}));
  }
  void publish_telemetry_name(const std::string& name) {
    put("USN-WINTM", ContainerBuilder()
                         .add(sd87::writer::TelemetryInformationRecord())
                         .add(sd87::writer::TelemetryDNSListRecord().list_name("names").names(
                             {{name, kNameTrieExact}}))
                         .build());
  }
  void publish_ip_white_list(const std::string& address) { publish_ip_lists({}, {address}); }
  // A black list "blocked" (its text "black-list text") and a white list "trusted" of the
  // addresses given; a list without addresses is left out.
  void publish_ip_lists(const std::vector<std::string>& black, const std::vector<std::string>& white) {
    put("USN-ILBW", sd87_testing::ip_lists_blob(black, white));
  }

  size_t reports(std::initializer_list<std::string_view> parts) { return audit_lines_with(parts).size(); }

  // The audit messages sent to user mode holding the bytes of `text`.
  size_t audit_messages_holding(const std::string& text) {
    return AuditedCorbelTest::audit_messages_holding(std::vector<UCHAR>(text.begin(), text.end()));
  }

 private:
  void publish_url_list(const char* pointer, const std::string& suffix, const std::string& domain,
                        const std::string& text1, const std::string& text2) {
    sd87::writer::URLListOptions options;
    options.information = {{text1, text2}};
    put(pointer, url_list_blob({{suffix, domain, 0, "", kURLRulePathAnyUnder, 0}}, options));
  }
  static Bytes url_list_blob(const std::vector<sd87::writer::URLRule>& rules,
                             const sd87::writer::URLListOptions& options) {
    return ContainerBuilder()
        .add(sd87::writer::URLListInformationRecord())
        .add(sd87::writer::url_list_from_rules(rules, options))
        .build();
  }
  void put(const char* pointer, const Bytes& blob) {
    const std::string name = "{00000000-0000-0000-0000-0000000066" + std::to_string(10 + generation_++) + "}";
    ASSERT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, name, blob), platform::RegStatus::Ok);
    ASSERT_EQ(platform::registry().put_sz(kCorbelParametersKeyUtf8, pointer, name), platform::RegStatus::Ok);
  }

  int generation_ = 0;
};

// The bytes of a value, as a string.
template <typename T>
std::string bytes_of(const T& value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

}  // namespace http_stream_testing
