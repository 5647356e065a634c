// Values the drivers could never act on are refused with their JSON pointer: a key given twice,
// reversed ranges, URL-list patterns and telemetry names no request's host or path reaches in the
// HTTP gate's forms; the forms themselves are what the blobs hold.

#include <gtest/gtest.h>

#include <string>

#include "policy.h"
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
      // URL-list patterns the gate's forms of a host never reach.
      {R"({"url_black": {"rules": [{"suffix": "Com.", "domain": "x", "mode": 1}]}})", "/url_black/rules/0/suffix",
       "'Com.' is never matched: a host has no trailing dot; the gate compares it as 'com'"},
      {R"({"url_black": {"rules": [{"suffix": "com", "domain": "WWW.Example"}]}})", "/url_black/rules/0/domain",
       "'WWW.Example.com' is never matched: the gate gives this host another form; the gate compares it as "
       "'example.com'"},
      {R"({"url_white": {"rules": [{"suffix": "com", "domain": "www"}]}})", "/url_white/rules/0/domain",
       "the gate compares it as 'com'"},
      {R"({"url_black": {"rules": [{"suffix": "1", "domain": "010.0.0"}]}})", "/url_black/rules/0/domain",
       "the gate compares it as '8.0.0.1'"},
      {R"({"url_black": {"rules": [{"suffix": "example", "domain": "user@host", "mode": 2}]}})",
       "/url_black/rules/0/domain", "a host has no user information; the gate compares it as 'host'"},
      // ... and paths.
      {R"({"url_black": {"rules": [{"suffix": "com", "domain": "x", "path": "Private"}]}})", "/url_black/rules/0/path",
       "'Private' is never matched: a request's path begins with '/'; the gate compares it as '/private'"},
      {R"({"url_black": {"rules": [{"suffix": "com", "domain": "x", "path": "/a%42c"}]}})", "/url_black/rules/0/path",
       "the gate compares it as '/abc'"},
      {R"({"url_black": {"rules": [{"suffix": "com", "domain": "x", "path": "/A//b", "path_bits": 16}]}})",
       "/url_black/rules/0/path", "'/A//b' is never matched: the form the gate gives a longer path never begins with "
       "it; the gate compares it as '/a/b'"},
      {R"({"url_black": {"rules": [{"suffix": "com", "domain": "x", "path": "/a/./b", "path_bits": 8}]}})",
       "/url_black/rules/0/path", "the gate compares it as '/a/b'"},
      {R"({"url_black": {"rules": [{"suffix": "com", "domain": "x", "path": "/a/../b", "path_bits": 16}]}})",
       "/url_black/rules/0/path", "the gate compares it as '/b'"},
      {R"({"url_black": {"rules": [{"suffix": "com", "domain": "x", "path": "/private/"}]}})",
       "/url_black/rules/0/path", "the gate compares it as '/private'"},
      {R"({"url_black": {"rules": [{"suffix": "com", "domain": "x", "path": "/a\\b", "path_bits": 16}]}})",
       "/url_black/rules/0/path", "the gate compares it as '/a/b'"},
      {R"({"url_black": {"rules": [{"suffix": "com", "domain": "x", "path": "/a#top", "path_bits": 16}]}})",
       "/url_black/rules/0/path", "the gate compares it as '/a'"},
      // Telemetry names.
      {R"({"telemetry": {"dns_lists": [{"name": "n", "names": [{"name": "Telemetry.Example.", "flags": ["end"]}]}]}})",
       "/telemetry/dns_lists/0/names/0/name",
       "'Telemetry.Example.' is never matched: a host has no trailing dot; the gate compares it as "
       "'telemetry.example'"},
      {R"({"telemetry": {"dns_lists": [{"name": "n", "names": [{"name": "www.t.example", "flags": ["exact"]}]}]}})",
       "/telemetry/dns_lists/0/names/0/name", "the gate compares it as 't.example'"},
      {R"({"telemetry": {"dns_lists": [{"name": "n", "names": [{"name": "t.example:80", "flags": 1}]}]}})",
       "/telemetry/dns_lists/0/names/0/name", "the gate compares it as 't.example'"},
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
