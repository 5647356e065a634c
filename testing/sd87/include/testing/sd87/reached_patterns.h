// URL-list rules and telemetry names that no request spells as they are written, yet a request's
// forms in the HTTP gate reach, each with such a request: the policy compiler accepts each as it
// is written here, and the gate blocks the request with the rule in a black list, or answers it
// with the name (matched whole) in a telemetry DNS list.
//
// Ordinary C++.
#pragma once

#include <string>
#include <vector>

#include "sd87/url_list_writer.h"

namespace sd87_testing {

struct ReachedURLRule {
  sd87::writer::URLRule rule;  // folded, as the compiler stores it
  std::string host;            // the request's "Host" line
  std::string target;          // and its target
};

inline std::vector<ReachedURLRule> reached_url_rules() {
  constexpr uint8_t kUnder = kURLRulePathAnyUnder;
  constexpr uint8_t kToSlash = kURLRulePathToSlash;
  return {
      // Escapes that stay in the path's form once their '%' is escaped.
      {{"com", "x", 0, "/a%2fb", 0, 0}, "x.com", "/a%252fb"},
      {{"com", "x", 0, "/a%2fb", kToSlash, 0}, "x.com", "/a%252fb/c"},
      {{"com", "x", 0, "/a%23b", 0, 0}, "x.com", "/a%2523b"},
      {{"com", "x", 0, "/a%42c", kUnder, 0}, "x.com", "/a%2542cd"},
      // A '#' or '?' in the path's form, from an escape.
      {{"com", "x", 0, "/a#b", 0, 0}, "x.com", "/a%23b"},
      {{"com", "x", 0, "/a?b#c", 0, 0}, "x.com", "/a%3Fb%23c"},
      // A query after a '/' the form keeps before it.
      {{"com", "x", 0, "/a/?q=%41", 0, 0}, "x.com", "/a/?Q=%41"},
      // Hosts the form gives once a "www." head is dropped: an exact "www." host and a literal
      // spelled otherwise than its address text.
      {{"com", "www.example", 0, "", kUnder, 0}, "www.www.example.com", "/"},
      {{"com", "www", 0, "", kUnder, 0}, "www.www.com", "/"},
      {{"1", "010.0.0", 0, "", kUnder, 0}, "www.010.0.0.1", "/"},
      // User information in a "Host" line's host, read as a server reads a port an '@' follows.
      {{"example", "user@host", 2, "", kUnder, 0}, "z.user@host.example:80@other.example", "/"},
      // An empty mode-3 domain, found under the key of a label of bytes below '0'.
      {{"com", "", 3, "", kUnder, 0}, "-.com", "/"},
  };
}

struct ReachedTelemetryName {
  std::string name;  // folded, matched whole
  std::string host;  // the request's "Host" line
};

inline std::vector<ReachedTelemetryName> reached_telemetry_names() {
  return {
      {"www.t.example", "www.www.t.example"},
      {"user@t.example", "user@t.example:80@other.example"},
  };
}

}  // namespace sd87_testing
