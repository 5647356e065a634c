// Values the drivers could never act on are refused with their JSON pointer: a key given twice,
// reversed ranges, URL-list patterns and telemetry names no request's host or path reaches in the
// HTTP gate's forms; the forms themselves are what the blobs hold.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "policy.h"
#include "sd87/record_layout.h"
#include "testing/sd87/reached_patterns.h"
#include "telemetry_json.h"
#include "url_lists_json.h"

namespace sd87c {
namespace {

// What `sd87c compile` does with a policy's text.
void compile_policy_text(const std::string& text) {
  const Json policy = parse_policy(text);
  compile_policy(policy);
  compile_side_containers(policy);
}

TEST(Sd87cUnreachable, RefusedWithThePointerOfTheValue) {
  const struct {
    const char* policy;
    const char* path;
    const char* reason;  // a part of it
  } cases[] = {
      // A key given twice: the parse would keep the last value alone.
      {R"({"AccessRules": [{"action": "allow"}], "AccessRules": [{"action": "deny"}]})", "/AccessRules",
       "the key is given twice in its object"},
      {R"({"AccessRules": [{}, {"action": "allow", "action": "deny"}]})", "/AccessRules/1/action", "given twice"},
      {R"({"CurrentServerPolicy": {"IDSConfig": {"flags": 1}, "IDSConfig": {}}})", "/CurrentServerPolicy/IDSConfig",
       "given twice"},
      {R"({"url_black": {"rules": [{"suffix": "com"}, {"suffix": "com", "domain": "a", "domain": "b"}]}})",
       "/url_black/rules/1/domain", "given twice"},
      {R"({"a/b~": 1, "a/b~": 2})", "/a~1b~0", "given twice"},
      // Reversed ranges.
      {R"({"AccessRules": [{"remote": "198.51.100.80 tcp port 81-79"}]})", "/AccessRules/0/remote",
       "'198.51.100.80 tcp port 81-79': the port range ends below its start"},
      {R"({"AccessRules": [{"local": "10.0.0.9-10.0.0.1"}]})", "/AccessRules/0/local",
       "the address range ends below its start"},
      {R"({"translation_rules": [{"condition": "2001:db8::ff-2001:db8::1 udp"}]})", "/translation_rules/0/condition",
       "the address range ends below its start"},
      {R"({"auth_rules": [{"second": "any udp port 500-499"}]})", "/auth_rules/0/second", "port range ends below"},
      {R"({"stream_rules": [{"side1": ["any", "192.0.2.0/24 tcp port 8080-80"]}]})", "/stream_rules/0/side1/1",
       "port range ends below"},
      {R"({"CurrentServerPolicy": {"connection_tracking_addresses": ["any4 tcp port 90-80"]}})",
       "/CurrentServerPolicy/connection_tracking_addresses/0", "port range ends below"},
      {R"({"AccessRules": [{"schedule": ["mon 08:00-17:00", "tue 17:00-08:00"]}]})", "/AccessRules/0/schedule/1",
       "'tue 17:00-08:00' ends before it starts"},
      {R"({"ip_lists": [{"addresses": ["192.0.2.1", "192.0.2.9-192.0.2.1"]}]})", "/ip_lists/0/addresses/1",
       "the range's last address is below its first"},
      // URL-list patterns no request's forms in the gate reach (the table below has more).
      {R"({"url_black": {"rules": [{"suffix": "Com.", "domain": "x", "mode": 1}]}})", "/url_black/rules/0/suffix",
       "'Com.' is never matched: no request's host ends in it; the gate compares it as 'com'"},
      {R"({"url_black": {"rules": [{"suffix": "com", "domain": "Evil:8080", "mode": 2}]}})",
       "/url_black/rules/0/domain",
       "'Evil:8080.com' is never matched: no request's host ends in a dot and it; the gate compares it as 'evil'"},
      {R"({"url_black": {"rules": [{"suffix": "com", "domain": "x", "path": "Private"}]}})", "/url_black/rules/0/path",
       "'Private' is never matched: no request's path is it; the gate compares it as '/private'"},
      {R"({"url_black": {"rules": [{"suffix": "com", "domain": "x", "path": "/A//b", "path_bits": 16}]}})",
       "/url_black/rules/0/path", "'/A//b' is never matched: no request's path begins with it; the gate compares it as "
       "'/a/b'"},
      {R"({"url_black": {"rules": [{"suffix": "com", "domain": "x", "path": "/a/./b", "path_bits": 8}]}})",
       "/url_black/rules/0/path", "no request's path is it or begins with it and a '/'; the gate compares it as '/a/b'"},
      {R"({"url_black": {"rules": [{"suffix": "com", "domain": "x", "path": "/a/../b", "path_bits": 16}]}})",
       "/url_black/rules/0/path", "the gate compares it as '/b'"},
      {R"({"url_black": {"rules": [{"suffix": "com", "domain": "x", "path": "/private/"}]}})",
       "/url_black/rules/0/path", "the gate compares it as '/private'"},
      {R"({"url_black": {"rules": [{"suffix": "com", "domain": "x", "path": "/a\\b", "path_bits": 16}]}})",
       "/url_black/rules/0/path", "the gate compares it as '/a/b'"},
      // Telemetry names.
      {R"({"telemetry": {"dns_lists": [{"name": "n", "names": [{"name": "Telemetry.Example.", "flags": ["end"]}]}]}})",
       "/telemetry/dns_lists/0/names/0/name",
       "'Telemetry.Example.' is never matched: no request's host ends in it; the gate compares it as "
       "'telemetry.example'"},
      {R"({"telemetry": {"dns_lists": [{"name": "n", "names": [{"name": "t.example:80", "flags": 1}]}]}})",
       "/telemetry/dns_lists/0/names/0/name", "no request's host is it; the gate compares it as 't.example'"},
      {R"({"telemetry": {"dns_lists": [{"name": "n", "names": [{"name": "t.example", "flags": []}]}]}})",
       "/telemetry/dns_lists/0/names/0/flags", "a name with neither \"exact\" nor \"end\" never matches"},
      {R"({"telemetry": {"dns_lists": [{"name": "n", "names": [{"name": "t.example"}]}]}})",
       "/telemetry/dns_lists/0/names/0", "never matches"},
  };
  for (const auto& c : cases) {
    try {
      compile_policy_text(c.policy);
      ADD_FAILURE() << "compiled: " << c.policy;
    } catch (const PolicyError& error) {
      EXPECT_EQ(error.path(), c.path) << c.policy << "\n" << error.what();
      EXPECT_NE(error.reason().find(c.reason), std::string::npos) << c.policy << "\n" << error.what();
    }
  }
}

// What the format allows and a request's form can reach stays accepted.
TEST(Sd87cUnreachable, ReachableValuesStayAccepted) {
  for (const char* policy : {
           R"({"AccessRules": [{"remote": "198.51.100.80 tcp port 80-80", "local": "10.0.0.1-10.0.0.1"}]})",
           R"({"AccessRules": [{"schedule": ["mon 08:00-08:00"]}], "ip_lists": [{"addresses": ["192.0.2.1-192.0.2.1"]}]})",
           // Subdomains of "www.example.com" keep their "www.".
           R"({"url_black": {"rules": [{"suffix": "com", "domain": "www.example", "mode": 1}]}})",
           // A '%' without two hex digits stays in the gate's form, and so does a query as it came.
           R"({"url_black": {"rules": [{"suffix": "com", "domain": "x", "path": "/100%"}]}})",
           R"({"url_black": {"rules": [{"suffix": "com", "domain": "x", "path": "/a/?q=%41"}]}})",
           // Paths under "/a/", and under "/a/." ("/a/.hidden").
           R"({"url_black": {"rules": [{"suffix": "com", "domain": "x", "path": "/a/", "path_bits": 16}]}})",
           R"({"url_black": {"rules": [{"suffix": "com", "domain": "x", "path": "/a/.", "path_bits": 16}]}})",
           R"({"url_black": {"rules": [], "information": []}, "url_white": {}})",
           R"({"telemetry": {"dns_lists": [{"name": "n", "names": [{"name": "www.t.example", "flags": ["end"]}]}]}})",
       }) {
    EXPECT_NO_THROW(compile_policy_text(policy)) << policy;
  }
}

// Compiles a black list of the one rule: 'A' expects it accepted, 'R' refused as never matched,
// with the pointer of the rule and `refused_at` under it.
void expect_verdict(const Json& rule, char verdict, const std::string& refused_at) {
  SCOPED_TRACE(rule.dump());
  const Json policy = {{"url_black", {{"rules", Json::array({rule})}}}};
  if (verdict == 'A') {
    EXPECT_NO_THROW(compile_url_list(policy, kURLBlackName));
    return;
  }
  try {
    compile_url_list(policy, kURLBlackName);
    ADD_FAILURE() << "compiled";
  } catch (const PolicyError& error) {
    EXPECT_EQ(error.path(), "/url_black/rules/0" + refused_at) << error.what();
    EXPECT_NE(error.reason().find("never matched"), std::string::npos) << error.what();
  }
}

// Each URL-list rule is refused exactly where no request's forms in the gate reach it: a row's
// verdicts are those of domain modes 0 to 3 (A accepted, R refused), of a host with any path.
TEST(Sd87cUnreachable, AHostIsRefusedInAModeExactlyWhenNoRequestReachesIt) {
  const struct {
    const char* suffix;
    const char* domain;  // null: none given
    const char* verdicts;
    const char* refused_at;  // under /url_black/rules/0
  } rows[] = {
      {"com", "x", "AAAA", ""},
      // A scheme, a port and user information: the form drops the scheme and cuts the port, and
      // a server's reading of a "Host" line whose port an '@' follows keeps the user information.
      {"com", "http://evil", "RRRR", "/domain"},
      {"com", "evil:8080", "RRRR", "/domain"},
      {"example", "user@host", "AAAA", ""},
      // The gate finds a rule by its domain's last label: never an empty one, except for mode 3's
      // empty domain, under the key a label of bytes below '0' has.
      {"com", "evil.", "RRRR", "/domain"},
      {"com", nullptr, "RRRA", ""},
      {"com.", "x", "RRRR", "/suffix"},
      // "www." goes from the front of a host once: "www.www.example.com" is compared as
      // www.example.com, and "www.010.0.0.1" as 010.0.0.1.
      {"com", "www", "AAAA", ""},
      {"com", "WWW.Example", "AAAA", ""},
      {"1", "010.0.0", "AAAA", ""},
  };
  for (const auto& row : rows) {
    for (unsigned mode = 0; mode < 4; ++mode) {
      Json rule = {{"suffix", row.suffix}, {"mode", mode}};
      if (row.domain != nullptr) rule["domain"] = row.domain;
      expect_verdict(rule, row.verdicts[mode], row.refused_at);
    }
  }
}

// The same for paths: a row's verdicts are those of path bits 0, 8 and 16.
TEST(Sd87cUnreachable, APathIsRefusedUnderPathBitsExactlyWhenNoRequestReachesIt) {
  const struct {
    const char* path;
    const char* verdicts;
  } rows[] = {
      // Escapes and '#' the form holds once a request escapes their '%' or the '#'.
      {"/a%2fb", "AAA"},
      {"/a%23b", "AAA"},
      {"/a#b", "AAA"},
      {"/a?b#c", "AAA"},
      {"/a/?q=%41", "AAA"},
      {"/100%", "AAA"},
      // Forms the gate never gives: a trailing '/' before no query, '\\', "//", dot segments, no
      // '/' first.
      {"/a/", "RRA"},
      {"/a/.", "RRA"},
      {"/a\\b", "RRR"},
      {"/a//b", "RRR"},
      {"/a/../b", "RRR"},
      {"a", "RRR"},
  };
  const unsigned bits[] = {0, kURLRulePathToSlash, kURLRulePathAnyUnder};
  for (const auto& row : rows) {
    for (int i = 0; i < 3; ++i) {
      expect_verdict({{"suffix", "com"}, {"domain", "x"}, {"path", row.path}, {"path_bits", bits[i]}},
                     row.verdicts[i], "/path");
    }
  }
}

// The rules and names the gate reaches only through its forms are kept as they are written: the
// HTTP gate's tests block a request that reaches each (testing/sd87/reached_patterns.h).
TEST(Sd87cUnreachable, ARuleReachedOnlyThroughTheFormsIsKeptAsWritten) {
  for (const sd87_testing::ReachedURLRule& reached : sd87_testing::reached_url_rules()) {
    const ::sd87::writer::URLRule& rule = reached.rule;
    Json written = {{"suffix", rule.suffix}, {"domain", rule.domain}, {"mode", rule.mode},
                    {"path", rule.path}, {"path_bits", rule.path_bits}, {"information", rule.information}};
    SCOPED_TRACE(written.dump());
    const Json policy = {{"url_black", {{"rules", Json::array({written})}}}};
    std::optional<Bytes> blob;
    ASSERT_NO_THROW(blob = compile_url_list(policy, kURLBlackName));
    EXPECT_EQ(dump_url_list(*blob, kURLBlackName)["rules"], Json::array({written}));
  }
  for (const sd87_testing::ReachedTelemetryName& reached : sd87_testing::reached_telemetry_names()) {
    SCOPED_TRACE(reached.name);
    const Json policy = {
        {"telemetry", {{"dns_lists", Json::array({{{"name", "n"}, {"names", Json::array({{{"name", reached.name},
                                                                                       {"flags", {"exact"}}}})}}})}}}};
    std::optional<Bytes> blob;
    ASSERT_NO_THROW(blob = compile_telemetry(policy));
    EXPECT_EQ(dump_telemetry(*blob)["dns_lists"][0]["names"][0]["name"], reached.name);
  }
}

// The blobs hold the folded forms, and dump prints them.
TEST(Sd87cUnreachable, PatternsAreStoredFolded) {
  const Json policy = parse_policy(R"({
    "url_black": {"rules": [{"suffix": "Example", "domain": "Blocked", "path": "/Private/A", "path_bits": 16}]},
    "telemetry": {"dns_lists": [{"name": "n", "names": [{"name": "Telemetry.EXAMPLE", "flags": ["exact"]}]}]}})");
  const Json rule = dump_url_list(*compile_url_list(policy, kURLBlackName), kURLBlackName)["rules"][0];
  EXPECT_EQ(rule["suffix"], "example");
  EXPECT_EQ(rule["domain"], "blocked");
  EXPECT_EQ(rule["path"], "/private/a");
  EXPECT_EQ(dump_telemetry(*compile_telemetry(policy))["dns_lists"][0]["names"][0]["name"], "telemetry.example");
}

}  // namespace
}  // namespace sd87c
